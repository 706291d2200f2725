// The console's pure parts in Node: the key table, the verification code's
// selection rules, the relay against an agent written on Node's own crypto,
// and the file protocol.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { KEY_NAMES, keyNameForCode, CHORDS } = await import(root + '/console/js/keys.js');
const { fingerprintCode, sdpFingerprint } = await import(root + '/console/js/fingerprint.js');
const { RelayCrypto, RelayTransport } = await import(root + '/console/js/relay.js');
const { FileEngine, safeName } = await import(root + '/console/js/files.js');
const { revealedCode, relayKeyOpens, newNonce, decodeExact } = await import(root + '/console/js/verify.js');
const { AgentSession } = await import(root + '/console/js/session.js');

test('every key name the agent knows is the code of its physical key, and nothing else maps', () => {
  const source = fs.readFileSync(root + '/input/key_codes.cpp', 'utf8');
  const agentNames = [...source.matchAll(/\{"(\w+)", \d+, (?:true|false), 0x[0-9A-F]+\}/g)].map((m) => m[1]);
  assert.equal(agentNames.length, 117);
  assert.deepEqual([...KEY_NAMES].sort(), [...agentNames].sort());
  for (const name of agentNames) assert.equal(keyNameForCode(name), name, name);
  const cases = [['OSLeft', 'MetaLeft'], ['OSRight', 'MetaRight'], ['Fn', null], ['Lang1', null], ['NumpadEqual', null],
    ['keya', null], ['', null], [undefined, null], ['Unidentified', null]];
  for (const [code, name] of cases) assert.equal(keyNameForCode(code), name, String(code));
  for (const c of CHORDS) for (const k of c.keys) assert.ok(agentNames.includes(k), c.label);
});

const FP_A = '4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3A:5F:E6:F2:6D:0B:87:31:E0:7C:9E:4F';
const FP_B = 'E2:12:1A:90:22:7B:6D:3A:05:66:2C:9B:5D:84:61:3F:10:AA:00:E1:77:C3:09:DE:45:61:1F:02:B7:8A:33:C5';
const sdp = (...lines) => ['v=0', 'o=- 1 2 IN IP4 127.0.0.1', 's=-', 't=0 0', ...lines].join('\r\n') + '\r\n';
const data = 'm=application 9 UDP/DTLS/SCTP webrtc-datachannel';

test('the verification code follows the agent\'s selection of fingerprints', async () => {
  const offer = sdp(data, 'a=fingerprint:sha-256 ' + FP_A, 'a=setup:actpass');
  const answer = sdp('a=fingerprint:sha-256 ' + FP_B, data, 'a=setup:active');
  const code = await fingerprintCode(answer, offer);
  assert.match(code, /^\d{3} \d{3}$/);
  // By hand: the sorted entries joined by a newline, SHA-256, 4 bytes mod 10^6.
  const d = crypto.createHash('sha256').update(['sha-256 ' + FP_A, 'sha-256 ' + FP_B].sort().join('\n')).digest();
  const digits = String(d.readUInt32BE(0) % 1000000).padStart(6, '0');
  assert.equal(code, digits.slice(0, 3) + ' ' + digits.slice(3));
  const cases = [
    ['either side may be local', answer, offer, code, offer, answer],
    ['case of algorithm and digits does not matter', offer, sdp(data, '  a=fingerprint:SHA-256 ' + FP_B.toLowerCase() + '  '), code],
    ['other hashes are not used', offer, sdp(data, 'a=fingerprint:sha-1 AA:BB', 'a=fingerprint:sha-256 ' + FP_B), code],
    ['a later media section is not ours', offer, sdp(data, 'a=fingerprint:sha-256 ' + FP_B, 'm=audio 9 RTP/AVP 0', 'a=fingerprint:sha-256 ' + FP_A), code],
    ['the same fingerprint on both sides', offer, sdp(data, 'a=fingerprint:sha-256 ' + FP_A), '------'],
    ['two fingerprints in one description', offer, sdp('a=fingerprint:sha-256 ' + FP_A, data, 'a=fingerprint:sha-256 ' + FP_B), '------'],
    ['a malformed fingerprint', offer, sdp(data, 'a=fingerprint:sha-256 ' + FP_B.slice(3)), '------'],
    ['no fingerprint', offer, sdp(data), '------'],
    ['no description', offer, undefined, '------'],
  ];
  for (const [what, local, remote, want] of cases) assert.equal(await fingerprintCode(local, remote), want, what);
  assert.equal(sdpFingerprint(sdp(data, 'a=fingerprint:sha-256 ' + FP_A.toLowerCase())), FP_A);
});

// The same vectors as the agent's unit test (tests/session/session_units_test.cpp).
test('the committed code and the relay commitment follow the agent\'s definition', async () => {
  const ones = 'AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=', twos = 'AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=';
  const commit = 'S0WiOtUuwXSc9P3msWnBw+qpCzcKnzjre2GV7MfeNks=';
  const offer = sdp(data, 'a=fingerprint:sha-256 ' + FP_A), answer = sdp(data, 'a=fingerprint:sha-256 ' + FP_B);
  assert.equal(await revealedCode(commit, ones, twos, answer, offer), '685 904');
  assert.equal(await revealedCode(commit, ones, undefined, answer, offer), '123 285');
  const refused = [['another nonce', commit, twos], ['no nonce', commit, undefined], ['no commitment', undefined, ones],
    ['a non-canonical pad', commit, ones.slice(0, 42) + 'F='], ['the commitment as the nonce', commit, commit]];
  for (const [what, c, n] of refused) assert.equal(await revealedCode(c, n, twos, answer, offer), '------', what);
  assert.equal(await revealedCode(commit, ones, twos, offer, offer), '------', 'one fingerprint on both sides');
  const key = 'BAMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=';
  assert.equal(await relayKeyOpens('vpAi6vXLsNoZocX6LgbYP1mBfFfCk1TzazhVVEmGjPU=', key), true);
  assert.equal(await relayKeyOpens(commit, key), false);
  assert.equal(await relayKeyOpens('vpAi6vXLsNoZocX6LgbYP1mBfFfCk1TzazhVVEmGjPU=', key.slice(0, 86) + 'Q='), false);
  // The Node technicians of the agent's tests.
  const node = (await import('node:module')).createRequire(import.meta.url)(root + '/tests/node/verify_code.js');
  assert.equal(node.codeCommit(ones), commit);
  assert.equal(node.committedCode(offer, answer, ones, twos), '685 904');
  assert.equal(node.relayCommit(key), 'vpAi6vXLsNoZocX6LgbYP1mBfFfCk1TzazhVVEmGjPU=');
  const fresh = newNonce();
  assert.equal(decodeExact(fresh, 32).length, 32);
  assert.notEqual(fresh, newNonce());
});

// The agent's side of the relay, on Node's crypto.
class NodeAgent {
  constructor() {
    this.ecdh = crypto.createECDH('prime256v1');
    this.ecdh.generateKeys();
    this.send = 0n;
    this.recv = 0n;
  }
  key() { return this.ecdh.getPublicKey(null, 'uncompressed').toString('base64'); }
  derive(techText) {
    const tech = Buffer.from(techText, 'base64');
    const shared = this.ecdh.computeSecret(tech);
    const h = crypto.createHash('sha256').update(this.ecdh.getPublicKey(null, 'uncompressed')).update(tech).digest();
    this.kat = Buffer.from(crypto.hkdfSync('sha256', shared, h, 'Tandriel relay v1 agent->tech', 32));
    this.kta = Buffer.from(crypto.hkdfSync('sha256', shared, h, 'Tandriel relay v1 tech->agent', 32));
    const s = crypto.createHash('sha256').update('Tandriel relay SAS').update(h).digest();
    const digits = String(s.readUInt32BE(0) % 1000000).padStart(6, '0');
    this.sas = digits.slice(0, 3) + ' ' + digits.slice(3);
  }
  nonce(n) { const b = Buffer.alloc(12); b.writeBigUInt64BE(n, 4); return b; }
  seal(channel, payload) {
    const c = crypto.createCipheriv('aes-256-gcm', this.kat, this.nonce(this.send++));
    const body = Buffer.concat([c.update(Buffer.from([channel])), c.update(payload), c.final()]);
    return new Uint8Array(Buffer.concat([body, c.getAuthTag()]));
  }
  open(frame) {
    const f = Buffer.from(frame);
    const d = crypto.createDecipheriv('aes-256-gcm', this.kta, this.nonce(this.recv++));
    d.setAuthTag(f.subarray(f.length - 16));
    const p = Buffer.concat([d.update(f.subarray(0, f.length - 16)), d.final()]);
    return { channel: p[0], payload: p.subarray(1) };
  }
}

async function relayPair() {
  const agent = new NodeAgent();
  const tech = new RelayCrypto();
  const techKey = await tech.generate();
  assert.equal(await tech.derive(agent.key()), true);
  agent.derive(techKey);
  const toAgent = [];
  const got = { ctrl: [], fileText: [], fileBinary: [], screen: [], broken: [] };
  const transport = new RelayTransport(tech, (f) => { toAgent.push(f); return true; }, {
    screen: (b) => got.screen.push(Buffer.from(b)), ctrl: (t) => got.ctrl.push(t),
    fileText: (t) => got.fileText.push(t), fileBinary: (b) => got.fileBinary.push(Buffer.from(b)),
    broken: (why) => got.broken.push(why),
  });
  return { agent, tech, transport, toAgent, got };
}

test('the relay agrees with an agent on Node\'s crypto: SAS, frames both ways, credits', async () => {
  const { agent, tech, transport, toAgent, got } = await relayPair();
  assert.equal(tech.sas, agent.sas);
  transport.receive(agent.seal(2, Buffer.from('{"t":"screen","w":8,"h":8,"monitors":1,"monitor":0}')));
  transport.receive(agent.seal(1, Buffer.from([2, 1, 0, 0, 0])));
  transport.receive(agent.seal(3, Buffer.from('{"t":"file-ok","id":1}')));
  transport.receive(agent.seal(4, Buffer.from([1, 0, 0, 0, 9])));
  transport.receive(agent.seal(7, Buffer.from('ignored')));
  await transport.receiveChain;
  assert.equal(got.ctrl[0], '{"t":"screen","w":8,"h":8,"monitors":1,"monitor":0}');
  assert.deepEqual(got.screen[0], Buffer.from([2, 1, 0, 0, 0]));
  assert.equal(got.fileText.length, 1);
  assert.equal(got.fileBinary.length, 1);

  transport.sendText(2, '{"t":"ack","id":1}');
  transport.send(4, new Uint8Array(262144));
  assert.equal(transport.send(4, new Uint8Array(262145)), false);
  await transport.sendChain;
  const opened = toAgent.map((f) => agent.open(f));
  assert.equal(opened[0].channel, 2);
  assert.equal(opened[0].payload.toString(), '{"t":"ack","id":1}');
  assert.equal(opened[1].payload.length, 262144);
  assert.equal(transport.unacknowledged, (18 + 17) + (262144 + 17));  // frame sizes, the credit-free channels

  // More than 64 KiB received: one credit with the running total.
  toAgent.length = 0;
  for (let i = 0; i < 5; i++) transport.receive(agent.seal(1, Buffer.alloc(16384)));
  await transport.receiveChain;
  await transport.sendChain;
  const credits = toAgent.map((f) => agent.open(f)).filter((m) => m.channel === 0);
  assert.equal(credits.length, 1);
  assert.ok(credits[0].payload.readUInt32LE(0) > 65535);
  // The agent's credit lowers what is outstanding.
  transport.receive(agent.seal(0, Buffer.from(new Uint32Array([transport.sent]).buffer)));
  await transport.receiveChain;
  assert.equal(transport.unacknowledged, 0);
  assert.deepEqual(got.broken, []);
});

test('a changed, reordered or malformed relay frame breaks the relay', async () => {
  const cases = [
    ['changed', (a) => { const f = a.seal(2, Buffer.from('x')); f[0] ^= 1; return [f]; }, 'frame failed to decrypt'],
    ['reordered', (a) => { const f1 = a.seal(2, Buffer.from('1')); const f2 = a.seal(2, Buffer.from('2')); return [f2, f1]; }, 'frame failed to decrypt'],
    ['short', () => [new Uint8Array(16)], 'frame failed to decrypt'],
    ['bad credit', (a) => [a.seal(0, Buffer.from([1, 2, 3]))], 'bad credit frame'],
  ];
  for (const [what, frames, reason] of cases) {
    const { agent, transport, got } = await relayPair();
    for (const f of frames(agent)) transport.receive(f);
    await transport.receiveChain;
    assert.deepEqual(got.broken, [reason], what);
    assert.equal(transport.send(2, new Uint8Array(1)), false, what);
  }
});

// The session's side of the relay's commitment: the key goes out only after
// the commitment, the revealed key must open it, and frames right behind the
// key wait for the keys.
test('the console answers the relay commitment and takes only the key that opens it', async () => {
  const run = async (revealOf) => {
    const agent = new NodeAgent();
    const commit = crypto.createHash('sha256').update('Tandriel relay commit').update(Buffer.from(agent.key(), 'base64')).digest('base64');
    const sent = [], events = { failed: [], code: [], open: 0, ctrl: [] };
    const s = new AgentSession([], (m) => sent.push(m), () => true, {
      failed: (r) => events.failed.push(r), code: (k, t) => events.code.push(t), open: () => events.open++,
      ctrl: (t) => events.ctrl.push(t),
    });
    s.onRelayKey({ type: 'relay-key', commit });
    await until(() => sent.length === 1);
    assert.equal(typeof sent[0].key, 'string');
    agent.derive(sent[0].key);
    const reveal = s.onRelayReveal(revealOf(agent));
    s.onRelayFrame(agent.seal(2, Buffer.from('{"t":"screen"}')));
    await reveal;
    await s.relay.receiveChain;
    return { agent, events };
  };
  const until = async (f) => { for (let i = 0; i < 200 && !f(); i++) await new Promise((r) => setTimeout(r, 5)); };
  const good = await run((a) => a.key());
  assert.deepEqual(good.events.failed, []);
  assert.deepEqual(good.events.code, [good.agent.sas]);
  assert.equal(good.events.open, 1);
  assert.deepEqual(good.events.ctrl, ['{"t":"screen"}']);
  const other = new NodeAgent();
  const bad = await run(() => other.key());
  assert.equal(bad.events.failed[0], 'relay-bad-key');
  assert.equal(bad.events.open, 0);
  assert.deepEqual(bad.events.code, []);
  assert.deepEqual(bad.events.ctrl, []);
});

test('only a canonical uncompressed P-256 key is accepted', async () => {
  const agent = new NodeAgent();
  const good = agent.key();
  const compressed = Buffer.from(good, 'base64');
  compressed[0] = 2;
  const notOnCurve = Buffer.from(good, 'base64');
  notOnCurve[64] ^= 1;
  const cases = [[good, true], [compressed.toString('base64'), false], [Buffer.alloc(68, 4).toString('base64'), false],
    [good.slice(0, 86) + '==', false], [good.replace(/=$/, 'A'), false], ['', false], [null, false], [notOnCurve.toString('base64'), false]];
  for (const [text, ok] of cases) {
    const tech = new RelayCrypto();
    await tech.generate();
    assert.equal(await tech.derive(text), ok, String(text));
  }
});

function engine() {
  const sent = [], statuses = [], saved = [];
  const e = new FileEngine({
    sendText: (t) => sent.push(JSON.parse(t)), sendBinary: (b) => { sent.push(Buffer.from(b)); return true; },
    buffered: () => 0, status: (t, warn) => statuses.push([t, warn]), progress: () => {}, save: (n, b) => saved.push([n, b]),
  });
  return { e, sent, statuses, saved };
}
const chunkOf = (id, bytes) => { const b = Buffer.alloc(4 + bytes.length); b.writeUInt32LE(id); Buffer.from(bytes).copy(b, 4); return new Uint8Array(b); };

test('files from the agent: stored when complete, refused or dropped otherwise', async () => {
  const { e, sent, saved } = engine();
  e.onText('{"t":"file-start","id":3,"name":"..\\\\..\\\\x\\\\re:port.txt","size":5}');
  e.onText('{"t":"file-start","id":4,"name":"b","size":1}');
  e.onBinary(chunkOf(9, [1]));          // another transfer: ignored
  e.onBinary(chunkOf(3, [104, 101]));
  e.onBinary(chunkOf(3, [108, 108, 111]));
  e.onText('{"t":"file-end","id":3}');
  assert.deepEqual(sent, [{ t: 'file-error', id: 4, reason: 'busy' }, { t: 'file-ok', id: 3, name: 're_port.txt' }]);
  assert.equal(saved[0][0], 're_port.txt');
  assert.equal(Buffer.from(await saved[0][1].arrayBuffer()).toString(), 'hello');
  sent.length = 0;
  e.onText('{"t":"file-start","id":5,"name":"a","size":1073741825}');
  e.onText('{"t":"file-start","id":0,"name":"a","size":1}');
  e.onText('{"t":"file-start","id":6,"name":"a","size":2}');
  e.onBinary(chunkOf(6, [1, 2, 3]));
  e.onText('{"t":"file-start","id":7,"name":"a","size":2}');
  e.onBinary(chunkOf(7, [1]));
  e.onText('{"t":"file-end","id":7}');
  e.onText('{"t":"file-start","id":8,"name":"empty","size":0}');
  e.onText('{"t":"file-end","id":8}');
  assert.deepEqual(sent, [{ t: 'file-error', id: 5, reason: 'too-large' }, { t: 'file-error', id: 6, reason: 'too-large' },
    { t: 'file-error', id: 7, reason: 'incomplete' }, { t: 'file-ok', id: 8, name: 'empty' }]);
  for (const [name, want] of [['con.txt', 'con.txt'], ['   ', 'file'], ['report. ', 'report'], ['a/b\\c?.txt', 'c_.txt']]) assert.equal(safeName(name), want);
});

test('files to the agent: numbered, chunked, ended, and stopped by the agent\'s refusal', async () => {
  const { e, sent, statuses } = engine();
  const file = (name, size) => new File([Buffer.alloc(size, 7)], name);
  e.send(file('a.bin', 40000));
  e.send(file('empty.bin', 0));
  await new Promise((r) => setTimeout(r, 50));
  const texts = sent.filter((m) => !Buffer.isBuffer(m));
  const chunks = sent.filter((m) => Buffer.isBuffer(m));
  assert.deepEqual(texts, [{ t: 'file-start', id: 1, name: 'a.bin', size: 40000 }, { t: 'file-end', id: 1 },
    { t: 'file-start', id: 2, name: 'empty.bin', size: 0 }, { t: 'file-end', id: 2 }]);
  assert.deepEqual(chunks.map((c) => c.length - 4), [16384, 16384, 7232]);
  assert.ok(chunks.every((c) => c.readUInt32LE(0) === 1));
  e.onText('{"t":"file-error","id":2,"reason":"not-allowed"}');
  assert.equal(statuses.at(-1)[1], true);
  e.onText('{"t":"file-ok","id":1,"name":"a.bin"}');
  assert.match(statuses.at(-1)[0], /رسید/);
});
