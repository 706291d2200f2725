// The six-digit codes people read to each other: the first four bytes of a
// SHA-256 digest, big-endian, modulo 10^6, "123 456".
export function sixDigitCode(digest) {
  const v = new DataView(digest instanceof ArrayBuffer ? digest : digest.buffer, digest.byteOffset ?? 0).getUint32(0, false);
  const text = String(v % 1000000).padStart(6, '0');
  return text.slice(0, 3) + ' ' + text.slice(3);
}

export const NO_CODE = '------';
