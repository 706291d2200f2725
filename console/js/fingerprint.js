// The verification code of a direct session, computed from the sha-256 DTLS
// fingerprints of both descriptions exactly as the agent does: one canonical
// fingerprint per description (media section of the data channel first,
// else session level), "sha-256 AB:CD:..", both sorted, joined by "\n",
// hashed. Anything else gives "------".
import { sixDigitCode, NO_CODE } from './digits.js';

const HEX_FP = /^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}$/;

function trim(s) {
  return s.replace(/^[ \t\r]+|[ \t\r]+$/g, '');
}

// The description's one sha-256 fingerprint in canonical form, or null when
// it has none, a malformed one, or more than one distinct.
export function sdpFingerprint(sdp) {
  if (typeof sdp !== 'string') return null;
  let session = null, media = null, inMedia = false, inData = false, haveData = false;
  const all = new Set();
  for (const raw of sdp.split('\n')) {
    const line = trim(raw);
    if (line.length < 2 || line[1] !== '=') continue;
    if (line[0] === 'm') {
      inMedia = true;
      const words = line.slice(2).split(/[ \t]+/).filter(Boolean);
      const isData = words.length >= 3 && words[0] === 'application' && words[2].includes('SCTP');
      inData = isData && !haveData;
      if (inData) haveData = true;
      continue;
    }
    if (line[0] !== 'a' || (inMedia && !inData)) continue;
    const attr = line.slice(2);
    const colon = attr.indexOf(':');
    const name = colon < 0 ? attr : attr.slice(0, colon);
    if (name !== 'fingerprint') continue;
    const words = trim(colon < 0 ? '' : attr.slice(colon + 1)).split(/[ \t]+/).filter(Boolean);
    if (words.length !== 2 || words[0].toLowerCase() !== 'sha-256') continue;
    if (!HEX_FP.test(words[1])) return null;
    const canonical = words[1].toUpperCase();
    all.add(canonical);
    if (inMedia) media = canonical; else session = canonical;
  }
  if (all.size > 1) return null;
  return media ?? session;
}

export async function fingerprintCode(localSdp, remoteSdp, subtle = globalThis.crypto?.subtle) {
  const a = sdpFingerprint(localSdp), b = sdpFingerprint(remoteSdp);
  if (!a || !b || a === b || !subtle) return NO_CODE;
  const entries = ['sha-256 ' + a, 'sha-256 ' + b].sort();
  try {
    const digest = await subtle.digest('SHA-256', new TextEncoder().encode(entries.join('\n')));
    return sixDigitCode(new Uint8Array(digest));
  } catch {
    return NO_CODE;
  }
}
