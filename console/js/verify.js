// The commitments behind the verification codes, on the technician's side.
// The agent commits first and reveals only after our answer, so nobody in
// the middle can pick its answer to make the two screens agree.
//   Direct: the offer's "commit" is SHA-256("Tandriel code commit" + the
//   agent's 32-byte nonce); our answer carries our own fresh nonce; the
//   agent's "reveal" gives its nonce; the code is SHA-256("Tandriel code v2"
//   + agent nonce + our nonce + the two "sha-256 HEX" fingerprints sorted and
//   joined by "\n").
//   Relay: the first "relay-key" carries SHA-256("Tandriel relay commit" +
//   the agent's 65-byte key) instead of the key; the key that follows our
//   own must open it.
import { sdpFingerprint } from './fingerprint.js';
import { sixDigitCode, NO_CODE } from './digits.js';

const enc = new TextEncoder();
const CODE_COMMIT = enc.encode('Tandriel code commit');
const CODE_LABEL = enc.encode('Tandriel code v2');
const RELAY_COMMIT = enc.encode('Tandriel relay commit');

function toBase64(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

// Exactly `size` bytes from canonical padded Base64, else null.
export function decodeExact(text, size) {
  if (typeof text !== 'string' || text.length !== 4 * Math.ceil(size / 3) || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  let bin;
  try { bin = atob(text); } catch { return null; }
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return bytes.length === size && toBase64(bytes) === text ? bytes : null;
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

async function opens(subtle, label, commitText, value) {
  const want = decodeExact(commitText, 32);
  if (!want || !value || !subtle) return false;
  const got = new Uint8Array(await subtle.digest('SHA-256', concat(label, value)));
  let diff = 0;
  for (let i = 0; i < 32; i++) diff |= got[i] ^ want[i];
  return diff === 0;
}

// A fresh nonce for our answer, as its Base64 text.
export function newNonce() {
  return toBase64(globalThis.crypto.getRandomValues(new Uint8Array(32)));
}

// The direct code once the agent's nonce opens its commitment; NO_CODE otherwise.
export async function revealedCode(commitText, agentNonceText, ownNonceText, localSdp, remoteSdp,
  subtle = globalThis.crypto?.subtle) {
  const agentNonce = decodeExact(agentNonceText, 32), ownNonce = decodeExact(ownNonceText, 32) ?? new Uint8Array(32);
  const a = sdpFingerprint(localSdp), b = sdpFingerprint(remoteSdp);
  try {
    if (!a || !b || a === b || !(await opens(subtle, CODE_COMMIT, commitText, agentNonce))) return NO_CODE;
    const entries = enc.encode(['sha-256 ' + a, 'sha-256 ' + b].sort().join('\n'));
    return sixDigitCode(new Uint8Array(await subtle.digest('SHA-256', concat(CODE_LABEL, agentNonce, ownNonce, entries))));
  } catch {
    return NO_CODE;
  }
}

// Does the agent's revealed relay key open its commitment?
export async function relayKeyOpens(commitText, keyText, subtle = globalThis.crypto?.subtle) {
  const key = decodeExact(keyText, 65);
  try {
    return !!key && key[0] === 4 && (await opens(subtle, RELAY_COMMIT, commitText, key));
  } catch {
    return false;
  }
}
