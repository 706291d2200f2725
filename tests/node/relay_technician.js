// The technician's side of the relay key agreement and frame cipher, written
// on Node's own crypto as an independent reference for the agent's code.
//
// As a module: new RelayTechnician(), .publicKeyText(), .derive(agentKeyText),
// .sas, .seal(channel, payload) -> frame, .open(frame) -> {channel, payload} | null.
//
// Run directly, it talks over stdin/stdout one line at a time:
//   prints its key text; reads the agent's key text; prints the SAS (or
//   "bad-key"); then answers "open <base64 frame>" with "ok <channel> <base64
//   payload>" or "fail", and "seal <channel> <base64 payload>" with the base64
//   frame, until stdin closes.
'use strict';
const crypto = require('crypto');

const INFO_AT = Buffer.from('Tandriel relay v1 agent->tech');
const INFO_TA = Buffer.from('Tandriel relay v1 tech->agent');
const SAS_LABEL = Buffer.from('Tandriel relay SAS');

function strictKey(text) {
  if (typeof text !== 'string' || text.length !== 88 || !/^[A-Za-z0-9+/]+=$/.test(text)) return null;
  const bytes = Buffer.from(text, 'base64');
  if (bytes.length !== 65 || bytes[0] !== 4 || bytes.toString('base64') !== text) return null;
  return bytes;
}

function nonce(counter) {
  const iv = Buffer.alloc(12);
  iv.writeBigUInt64BE(counter, 4);
  return iv;
}

class RelayTechnician {
  constructor() {
    this.ecdh = crypto.createECDH('prime256v1');
    this.ecdh.generateKeys();
    this.sendCounter = 0n;
    this.receiveCounter = 0n;
    this.sas = '';
  }

  publicKeyText() {
    return this.ecdh.getPublicKey(null, 'uncompressed').toString('base64');
  }

  derive(agentKeyText) {
    const agentKey = strictKey(agentKeyText);
    if (!agentKey) return false;
    let shared;
    try {
      shared = this.ecdh.computeSecret(agentKey);
    } catch (e) {
      return false;
    }
    const own = this.ecdh.getPublicKey(null, 'uncompressed');
    const transcript = crypto.createHash('sha256').update(agentKey).update(own).digest();
    this.sendKey = Buffer.from(crypto.hkdfSync('sha256', shared, transcript, INFO_TA, 32));
    this.receiveKey = Buffer.from(crypto.hkdfSync('sha256', shared, transcript, INFO_AT, 32));
    const digest = crypto.createHash('sha256').update(SAS_LABEL).update(transcript).digest();
    const digits = String(digest.readUInt32BE(0) % 1000000).padStart(6, '0');
    this.sas = digits.slice(0, 3) + ' ' + digits.slice(3);
    return true;
  }

  seal(channel, payload) {
    const cipher = crypto.createCipheriv('aes-256-gcm', this.sendKey, nonce(this.sendCounter++));
    const body = Buffer.concat([cipher.update(Buffer.from([channel])), cipher.update(payload), cipher.final()]);
    return Buffer.concat([body, cipher.getAuthTag()]);
  }

  open(frame) {
    if (frame.length < 17) return null;
    try {
      const decipher = crypto.createDecipheriv('aes-256-gcm', this.receiveKey, nonce(this.receiveCounter));
      decipher.setAuthTag(frame.subarray(frame.length - 16));
      const plain = Buffer.concat([decipher.update(frame.subarray(0, frame.length - 16)), decipher.final()]);
      this.receiveCounter++;
      return { channel: plain[0], payload: plain.subarray(1) };
    } catch (e) {
      return null;
    }
  }
}

module.exports = { RelayTechnician };

if (require.main === module) {
  const tech = new RelayTechnician();
  const readline = require('readline');
  const rl = readline.createInterface({ input: process.stdin });
  let keyed = false;
  process.stdout.write(tech.publicKeyText() + '\n');
  rl.on('line', (line) => {
    if (!keyed) {
      keyed = true;
      process.stdout.write((tech.derive(line.trim()) ? tech.sas : 'bad-key') + '\n');
      return;
    }
    const [verb, a, b] = line.trim().split(' ');
    if (verb === 'open') {
      const r = tech.open(Buffer.from(a || '', 'base64'));
      process.stdout.write(r ? `ok ${r.channel} ${r.payload.toString('base64')}\n` : 'fail\n');
    } else if (verb === 'seal') {
      process.stdout.write(tech.seal(Number(a), Buffer.from(b || '', 'base64')).toString('base64') + '\n');
    }
  });
  rl.on('close', () => process.exit(0));
}
