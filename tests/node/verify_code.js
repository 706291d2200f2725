'use strict';
// The verification codes' commitments, written on Node's own crypto from
// docs/technician-protocol.md as an independent reference for the agent's
// code and for the test technicians.
//   codeNonce() -> Base64 of 32 fresh bytes
//   codeCommit(nonceText) -> Base64 of SHA-256("Tandriel code commit" + nonce)
//   codeCommitMatches(commitText, nonceText) -> bool
//   sdpFingerprints(sdp) -> set of "sha-256 HEX" entries (as the agent reads them)
//   committedCode(offerSdp, answerSdp, agentNonceText, techNonceText) -> "123 456" | "------"
//   relayCommit(keyText), relayCommitMatches(commitText, keyText)
const crypto = require('crypto');

const CODE_COMMIT = Buffer.from('Tandriel code commit');
const CODE_LABEL = Buffer.from('Tandriel code v2');
const RELAY_COMMIT = Buffer.from('Tandriel relay commit');

function strictBase64(text, size) {
  if (typeof text !== 'string') return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.length === size && bytes.toString('base64') === text ? bytes : null;
}

const sha256 = (...parts) => {
  const h = crypto.createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
};

function sixDigits(digest) {
  const digits = String(digest.readUInt32BE(0) % 1000000).padStart(6, '0');
  return digits.slice(0, 3) + ' ' + digits.slice(3);
}

function codeNonce() {
  return crypto.randomBytes(32).toString('base64');
}

function codeCommit(nonceText) {
  const nonce = strictBase64(nonceText, 32);
  return nonce ? sha256(CODE_COMMIT, nonce).toString('base64') : null;
}

function codeCommitMatches(commitText, nonceText) {
  const want = strictBase64(commitText, 32);
  const got = codeCommit(nonceText);
  return !!want && !!got && crypto.timingSafeEqual(want, Buffer.from(got, 'base64'));
}

function sdpFingerprints(sdp) {
  const out = new Set();
  for (const raw of String(sdp).split('\n')) {
    const line = raw.replace(/[\r \t]+$/, '').replace(/^[ \t]+/, '');
    if (line.length < 15 || line.slice(0, 14).toLowerCase() !== 'a=fingerprint:') continue;
    const words = line.slice(14).split(/[ \t]+/).filter(Boolean);
    if (words.length < 2) continue;
    out.add(words[0].toLowerCase() + ' ' + words[1].toUpperCase());
  }
  return out;
}

function committedCode(offerSdp, answerSdp, agentNonceText, techNonceText) {
  const agentNonce = strictBase64(agentNonceText, 32);
  const a = sdpFingerprints(offerSdp), b = sdpFingerprints(answerSdp);
  if (!agentNonce || a.size > 1 || b.size > 1) return '------';
  const entries = [...new Set([...a, ...b])].sort();
  if (entries.length < 2) return '------';
  const techNonce = strictBase64(techNonceText, 32) || Buffer.alloc(32);
  return sixDigits(sha256(CODE_LABEL, agentNonce, techNonce, Buffer.from(entries.join('\n'), 'utf8')));
}

function relayCommit(keyText) {
  const key = strictBase64(keyText, 65);
  return key && key[0] === 4 ? sha256(RELAY_COMMIT, key).toString('base64') : null;
}

function relayCommitMatches(commitText, keyText) {
  const want = strictBase64(commitText, 32);
  const got = relayCommit(keyText);
  return !!want && !!got && crypto.timingSafeEqual(want, Buffer.from(got, 'base64'));
}

module.exports = { codeNonce, codeCommit, codeCommitMatches, sdpFingerprints, committedCode, relayCommit, relayCommitMatches, sixDigits };
