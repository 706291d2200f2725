// The technician's side of the relay, written on Node's own crypto from the
// wire description as an independent reference for the agent's code.
//
// As a module:
//   new RelayTechnician(): .publicKeyText(), .derive(agentKeyText), .sas,
//     .seal(channel, payload) -> frame, .open(frame) -> {channel, payload} | null.
//   new RelayLink(tech, sendFrame, {onMessage(channel, payload), onBroken(reason)}):
//     the transport with credits: .send(channel, payload) -> bool,
//     .receive(frame), .unacked(), .credits (false withholds them), .counters.
//
// Run directly, it talks over stdin/stdout one line at a time:
//   prints its key text; reads the agent's key text; prints the SAS (or
//   "bad-key"); then answers "open <base64 frame>" with "ok <channel> <base64
//   payload>" or "fail", and "seal <channel> <base64 payload>" with the base64
//   frame, until stdin closes.
// With --link it runs a RelayLink instead (see runLink below).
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

const MAX_PAYLOAD = 262144;
const CREDIT_STEP = 65535;

// Credits: the receiver reports its running total of opened non-credit frame
// bytes (unsigned 32-bit, wrapping) once it grew by more than CREDIT_STEP.
class RelayLink {
  constructor(tech, sendFrame, handlers) {
    this.tech = tech;
    this.sendFrame = sendFrame;
    this.handlers = handlers || {};
    this.counters = { sent: 0, acked: 0, received: 0, credited: 0 };
    this.credits = true;
    this.broken = null;
  }

  startCounters(sent, received) {
    this.counters = { sent: sent >>> 0, acked: sent >>> 0, received: received >>> 0, credited: received >>> 0 };
  }

  unacked() {
    return (this.counters.sent - this.counters.acked) >>> 0;
  }

  send(channel, payload) {
    if (this.broken || !this.tech.sendKey || payload.length > MAX_PAYLOAD) return false;
    const frame = this.tech.seal(channel, payload);
    this.sendFrame(frame);
    if (channel !== 0) this.counters.sent = (this.counters.sent + frame.length) >>> 0;
    return true;
  }

  creditIfDue() {
    const c = this.counters;
    if (!this.credits || ((c.received - c.credited) >>> 0) <= CREDIT_STEP) return;
    c.credited = c.received;
    const value = Buffer.alloc(4);
    value.writeUInt32LE(c.received, 0);
    this.send(0, value);
  }

  setCredits(on) {
    this.credits = on;
    this.creditIfDue();
  }

  fail(reason) {
    if (this.broken) return;
    this.broken = reason;
    if (this.handlers.onBroken) this.handlers.onBroken(reason);
  }

  receive(frame) {
    if (this.broken) return;
    const r = this.tech.open(frame);
    if (!r) return this.fail('decrypt');
    if (r.channel === 0) {
      if (r.payload.length !== 4) return this.fail('bad credit frame');
      this.counters.acked = r.payload.readUInt32LE(0);
      if (this.handlers.onCredit) this.handlers.onCredit(this.counters.acked);
      return;
    }
    this.counters.received = (this.counters.received + frame.length) >>> 0;
    this.creditIfDue();
    if (this.handlers.onMessage) this.handlers.onMessage(r.channel, r.payload);
  }
}

module.exports = { RelayTechnician, RelayLink, MAX_PAYLOAD };

// --link: one line per event or command.
//   out:  "key <text>", "sas <sas>" | "bad-key", "out <base64 frame>" (to the
//         agent), "msg <channel> <base64 payload>", "screen <kind> <bytes>"
//         (channel 1, when screen summaries are on), "credit <value>",
//         "broken <reason>", "stats <sent> <acked> <received> <credited>", "ok", "refused"
//   in:   "agent-key <text>", "in <base64 frame>" (from the agent),
//         "send <channel> <base64 payload>", "sendn <channel> <count> <size>"
//         (count frames of size zero bytes), "credits on|off",
//         "counters <sent> <received>", "autoack on|off", "stats"
function runLink() {
  const tech = new RelayTechnician();
  const out = (line) => process.stdout.write(line + '\n');
  let autoAck = false;
  const link = new RelayLink(tech, (frame) => out('out ' + frame.toString('base64')), {
    onMessage: (channel, payload) => {
      if (channel === 1) {
        out(`screen ${payload.length ? payload[0] : -1} ${payload.length}`);
        if (autoAck && payload.length >= 5 && payload[0] === 2)
          link.send(2, Buffer.from(JSON.stringify({ t: 'ack', id: payload.readUInt32LE(1) })));
        return;
      }
      out(`msg ${channel} ${payload.toString('base64')}`);
    },
    onCredit: (value) => out(`credit ${value}`),
    onBroken: (reason) => out(`broken ${reason}`),
  });
  out('key ' + tech.publicKeyText());
  const rl = require('readline').createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const [verb, a, b, c] = line.trim().split(' ');
    switch (verb) {
      case 'agent-key': out(tech.derive(a || '') ? 'sas ' + tech.sas : 'bad-key'); break;
      case 'in': link.receive(Buffer.from(a || '', 'base64')); break;
      case 'send': out(link.send(Number(a), Buffer.from(b || '', 'base64')) ? 'ok' : 'refused'); break;
      case 'sendn': {
        let ok = true;
        for (let i = 0; i < Number(b); i++) ok = link.send(Number(a), Buffer.alloc(Number(c))) && ok;
        out(ok ? 'ok' : 'refused');
        break;
      }
      case 'credits': link.setCredits(a === 'on'); out('ok'); break;
      case 'counters': link.startCounters(Number(a), Number(b)); out('ok'); break;
      case 'autoack': autoAck = a === 'on'; out('ok'); break;
      case 'stats': {
        const k = link.counters;
        out(`stats ${k.sent} ${k.acked} ${k.received} ${k.credited}`);
        break;
      }
      default: out('refused');
    }
  });
  rl.on('close', () => process.exit(0));
}

if (require.main === module && process.argv.includes('--link')) {
  runLink();
} else if (require.main === module) {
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
