// The technician's end of the relay: ECDH P-256 key agreement, HKDF-SHA256
// per-direction keys, AES-256-GCM frames with implicit counter nonces.
// Frame = seal(channel byte + payload) + 16-byte tag; nonce = 4 zero bytes +
// the direction's 64-bit counter, big-endian.
import { sixDigitCode } from './digits.js';

const enc = new TextEncoder();
const INFO_AT = enc.encode('Tandriel relay v1 agent->tech');
const INFO_TA = enc.encode('Tandriel relay v1 tech->agent');
const SAS_LABEL = enc.encode('Tandriel relay SAS');
export const MAX_PAYLOAD = 262144;

function toBase64(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

// Exactly 65 bytes of an uncompressed point in canonical padded Base64.
export function decodeKeyText(text) {
  if (typeof text !== 'string' || text.length !== 88 || !/^[A-Za-z0-9+/]{87}=$/.test(text)) return null;
  let bin;
  try { bin = atob(text); } catch { return null; }
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  if (bytes.length !== 65 || bytes[0] !== 4 || toBase64(bytes) !== text) return null;
  return bytes;
}

function nonce(counter) {
  const iv = new Uint8Array(12);
  new DataView(iv.buffer).setBigUint64(4, counter, false);
  return iv;
}

export class RelayCrypto {
  constructor(subtle = globalThis.crypto.subtle) {
    this.subtle = subtle;
    this.sendCounter = 0n;
    this.receiveCounter = 0n;
    this.sas = '';
    this.ready = false;
  }

  // Own key pair; returns the "relay-key" text.
  async generate() {
    this.keyPair = await this.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
    this.ownPublic = new Uint8Array(await this.subtle.exportKey('raw', this.keyPair.publicKey));
    return toBase64(this.ownPublic);
  }

  // Derives both keys and the SAS from the agent's key text; false when the
  // key is malformed or not a point on the curve.
  async derive(agentKeyText) {
    if (this.ready || !this.keyPair) return false;
    const agentKey = decodeKeyText(agentKeyText);
    if (!agentKey) return false;
    try {
      const peer = await this.subtle.importKey('raw', agentKey, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
      const shared = await this.subtle.deriveBits({ name: 'ECDH', public: peer }, this.keyPair.privateKey, 256);
      const transcript = new Uint8Array(65 + 65);
      transcript.set(agentKey, 0);
      transcript.set(this.ownPublic, 65);
      const salt = await this.subtle.digest('SHA-256', transcript);
      const ikm = await this.subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
      const aes = (info, usage) => this.subtle.deriveKey(
        { name: 'HKDF', hash: 'SHA-256', salt, info }, ikm, { name: 'AES-GCM', length: 256 }, false, [usage]);
      this.sendKey = await aes(INFO_TA, 'encrypt');
      this.receiveKey = await aes(INFO_AT, 'decrypt');
      const sasInput = new Uint8Array(SAS_LABEL.length + 32);
      sasInput.set(SAS_LABEL, 0);
      sasInput.set(new Uint8Array(salt), SAS_LABEL.length);
      this.sas = sixDigitCode(new Uint8Array(await this.subtle.digest('SHA-256', sasInput)));
      this.ready = true;
      return true;
    } catch {
      return false;
    }
  }

  // Callers must seal and open one frame at a time, in order: the counters
  // are the nonces. The send counter advances whether or not sealing works.
  async seal(channel, payload) {
    const plain = new Uint8Array(1 + payload.length);
    plain[0] = channel;
    plain.set(payload, 1);
    const iv = nonce(this.sendCounter++);
    return new Uint8Array(await this.subtle.encrypt({ name: 'AES-GCM', iv }, this.sendKey, plain));
  }

  // {channel, payload} or null for a frame that is short, changed, lost or out of order.
  async open(frame) {
    if (!this.ready || frame.length < 17) return null;
    try {
      const plain = new Uint8Array(await this.subtle.decrypt(
        { name: 'AES-GCM', iv: nonce(this.receiveCounter) }, this.receiveKey, frame));
      this.receiveCounter++;
      return { channel: plain[0], payload: plain.subarray(1) };
    } catch {
      return null;
    }
  }
}

// Orders sealing and opening, counts bytes for the credit scheme, and turns
// the relay into the same three logical channels as the peer connection.
export class RelayTransport {
  constructor(crypto, sendBinary, handlers) {
    this.crypto = crypto;
    this.sendBinary = sendBinary;   // (Uint8Array) => bool
    this.handlers = handlers;       // {screen, ctrl, fileText, fileBinary, broken}
    this.sent = 0;                  // counted bytes sent, modulo 2^32
    this.acked = 0;
    this.received = 0;
    this.credited = 0;
    this.broken = false;
    this.sendChain = Promise.resolve();
    this.receiveChain = Promise.resolve();
  }

  // Bytes sent that the agent has not yet credited, like a channel's buffered amount.
  get unacknowledged() { return (this.sent - this.acked) >>> 0; }

  send(channel, payload, counted = true) {
    if (this.broken || payload.length > MAX_PAYLOAD) return false;
    this.sendChain = this.sendChain.then(async () => {
      if (this.broken) return;
      const frame = await this.crypto.seal(channel, payload);
      if (this.sendBinary(frame) && counted) this.sent = (this.sent + frame.length) >>> 0;
    }).catch(() => this.fail('seal failed'));
    return true;
  }

  sendText(channel, text) { return this.send(channel, enc.encode(text)); }

  receive(frame) {
    this.receiveChain = this.receiveChain.then(() => this.process(frame)).catch(() => this.fail('handler failed'));
  }

  async process(frame) {
    if (this.broken) return;
    const opened = await this.crypto.open(frame);
    if (!opened) return this.fail('frame failed to decrypt');
    const { channel, payload } = opened;
    if (channel === 0) {
      if (payload.length !== 4) return this.fail('bad credit frame');
      this.acked = new DataView(payload.buffer, payload.byteOffset, 4).getUint32(0, true);
      return;
    }
    this.received = (this.received + frame.length) >>> 0;
    if (((this.received - this.credited) >>> 0) > 65535) {
      this.credited = this.received;
      const credit = new Uint8Array(4);
      new DataView(credit.buffer).setUint32(0, this.received, true);
      this.send(0, credit, false);
    }
    const h = this.handlers;
    if (channel === 1) h.screen?.(payload);
    else if (channel === 2) h.ctrl?.(new TextDecoder().decode(payload));
    else if (channel === 3) h.fileText?.(new TextDecoder().decode(payload));
    else if (channel === 4) h.fileBinary?.(payload);
  }

  fail(reason) {
    if (this.broken) return;
    this.broken = true;
    this.handlers.broken?.(reason);
  }
}
