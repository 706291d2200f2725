'use strict';
// Scripted LAN viewer for the tests: any number of plain WebSocket
// connections to an agent's LAN listener (the ws module), and one answering
// peer (node-datachannel) that takes the agent's offer on the connection it
// is attached to, acknowledges screen frames and reports what arrives.
//
// Driven over stdio, one JSON object per line.
//   stdin:  {"cmd":"open","conn":N,"url":U[,"localAddress":A][,"peer":{bindAddress?,dropCandidates?}]}
//           {"cmd":"send","conn":N,"msg":{...}}  {"cmd":"send-raw","conn":N,"text":"..."}
//           {"cmd":"send-binary","conn":N,"hex":"..."}
//           {"cmd":"flood","conns":[N...],"count":C,"msg":{...}}
//           {"cmd":"guess","url":U,"addresses":[A...],"perAddress":K,"ms":T[,"password":P]}
//           {"cmd":"close","conn":N}  {"cmd":"terminate","conn":N}
//           {"cmd":"ctrl","text":"..."}  {"cmd":"quit"}
//   stdout: {"ev":"ready"} {"ev":"open","conn"} {"ev":"msg","conn","msg","raw"}
//           {"ev":"closed","conn","code"} {"ev":"error","conn","text"}
//           {"ev":"flooded","sent"} {"ev":"guessed","attempts","replies":{type:count},"ms"}
//           {"ev":"peer-state","state"}
//           {"ev":"peer-channel","label"} {"ev":"frame","seq","frames","bytes"}
//           {"ev":"ctrl","text"} {"ev":"code","code"} (at the agent's reveal;
//           "------" when it does not open the offer's commitment)
const readline = require('readline');
const ndc = require('node-datachannel');
const WebSocket = require('ws');
const verify = require('./verify_code');

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const conns = new Map();
let peer = null;

class Peer {
  constructor(conn, options) {
    this.conn = conn;
    this.options = options;
    this.channels = new Map();  // kept referenced: a collected channel closes
    this.frames = 0;
    this.bytes = 0;
    this.pc = new ndc.PeerConnection('lan-viewer', {
      iceServers: [],
      bindAddress: options.bindAddress || '127.0.0.1',
      enableIceUdpMux: false,
    });
    this.nonce = verify.codeNonce();
    this.pc.onLocalDescription((sdp, type) => {
      this.answer = sdp;
      send(conn, { type: 'answer', sdp, nonce: this.nonce });
    });
    this.pc.onLocalCandidate((candidate, mid) => {
      if (!options.dropCandidates) send(conn, { type: 'ice', candidate, sdpMid: mid, sdpMLineIndex: 0 });
    });
    this.pc.onStateChange((state) => emit({ ev: 'peer-state', state }));
    this.pc.onDataChannel((dc) => this.attach(dc));
  }

  attach(dc) {
    const label = dc.getLabel();
    this.channels.set(label, dc);
    emit({ ev: 'peer-channel', label });
    dc.onMessage((msg) => {
      if (label === 'ctrl') {
        emit({ ev: 'ctrl', text: typeof msg === 'string' ? msg : '<binary>' });
      } else if (label === 'screen' && typeof msg !== 'string') {
        this.bytes += msg.length;
        // A frame end: type 2 and the frame's sequence number.
        if (msg.length >= 5 && msg[0] === 2) {
          const seq = msg.readUInt32LE(1);
          this.frames++;
          emit({ ev: 'frame', seq, frames: this.frames, bytes: this.bytes });
          this.ctrl(JSON.stringify({ t: 'ack', id: seq }));
        }
      }
    });
  }

  ctrl(text) {
    const dc = this.channels.get('ctrl');
    if (!dc || !dc.isOpen()) return false;
    try { return dc.sendMessage(text); } catch (e) { return false; }
  }

  onAgent(msg) {
    try {
      if (msg.type === 'offer' && typeof msg.sdp === 'string') {
        this.offer = msg.sdp;
        this.commit = msg.commit;
        this.pc.setRemoteDescription(msg.sdp, 'offer');
      } else if (msg.type === 'reveal' && this.answer && !this.code) {
        this.code = verify.codeCommitMatches(this.commit, msg.nonce)
          ? verify.committedCode(this.offer, this.answer, msg.nonce, this.nonce) : '------';
        emit({ ev: 'code', code: this.code });
      } else if (msg.type === 'ice' && typeof msg.candidate === 'string' && !this.options.dropCandidates)
        this.pc.addRemoteCandidate(msg.candidate, msg.sdpMid || '0');
    } catch (e) {
      emit({ ev: 'peer-error', text: String(e) });
    }
  }

  close() {
    for (const dc of this.channels.values()) { try { dc.close(); } catch (e) { /* closed */ } }
    try { this.pc.close(); } catch (e) { /* closed */ }
  }
}

function send(id, data) {
  const c = conns.get(id);
  if (!c || c.readyState !== WebSocket.OPEN) return false;
  c.send(typeof data === 'string' ? data : JSON.stringify(data));
  return true;
}

function open(id, url, peerOptions, localAddress) {
  const options = { maxPayload: 1 << 20 };
  if (localAddress) options.localAddress = localAddress;
  const ws = new WebSocket(url, options);
  conns.set(id, ws);
  ws.on('open', () => emit({ ev: 'open', conn: id }));
  ws.on('message', (data, isBinary) => {
    const raw = data.toString('utf8');
    let msg = null;
    try { msg = JSON.parse(raw); } catch (e) { /* reported raw */ }
    emit({ ev: 'msg', conn: id, msg, raw, binary: isBinary });
    if (peerOptions && msg && (msg.type === 'offer' || msg.type === 'ice' || (msg.type === 'reveal' && peer && peer.conn === id))) {
      if (!peer || peer.conn !== id) {
        if (peer) peer.close();
        peer = new Peer(id, peerOptions);
      }
      peer.onAgent(msg);
    }
  });
  ws.on('close', (code) => emit({ ev: 'closed', conn: id, code }));
  ws.on('error', (e) => emit({ ev: 'error', conn: id, text: String(e) }));
}

// A password guesser at full speed: K sockets from each address, each asking
// again as soon as its last one is answered or closed, for T milliseconds.
// Replies are counted by type ("denied:bad-password" for a checked guess).
function guess(cmd) {
  const started = Date.now();
  const replies = {};
  let attempts = 0;
  let running = 0;
  const worker = (address) => {
    if (Date.now() - started >= cmd.ms) {
      if (--running === 0) emit({ ev: 'guessed', attempts, replies, ms: Date.now() - started });
      return;
    }
    attempts++;
    const ws = new WebSocket(cmd.url, address ? { localAddress: address } : {});
    let done = false;
    const next = () => { if (!done) { done = true; setImmediate(() => worker(address)); } };
    ws.on('open', () => {
      const password = cmd.password || String(Math.floor(Math.random() * 1e6)).padStart(6, '0');
      ws.send(JSON.stringify({ type: 'lan-hello', machine: 'guess', user: 'u', technician: '', agentVersion: '0.2.0',
                               password }));
    });
    ws.on('message', (data) => {
      let msg = {};
      try { msg = JSON.parse(data.toString('utf8')); } catch (e) { /* counted as is */ }
      const key = msg.reason ? msg.type + ':' + msg.reason : String(msg.type);
      replies[key] = (replies[key] || 0) + 1;
      ws.terminate();
      next();
    });
    ws.on('close', () => {
      if (!done) replies.closed = (replies.closed || 0) + 1;
      next();
    });
    ws.on('error', () => {
      if (!done) replies.error = (replies.error || 0) + 1;
      next();
    });
  };
  for (const address of cmd.addresses)
    for (let k = 0; k < (cmd.perAddress || 1); k++) { running++; worker(address); }
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { return; }
  switch (cmd.cmd) {
    case 'open': open(cmd.conn, cmd.url, cmd.peer, cmd.localAddress); break;
    case 'send': send(cmd.conn, cmd.msg); break;
    case 'send-raw': send(cmd.conn, cmd.text); break;
    case 'send-binary': {
      const c = conns.get(cmd.conn);
      if (c && c.readyState === WebSocket.OPEN) c.send(Buffer.from(cmd.hex || '', 'hex'), { binary: true });
      break;
    }
    case 'flood': {
      const text = JSON.stringify(cmd.msg);
      let sent = 0;
      for (let i = 0; i < cmd.count; i++)
        for (const id of cmd.conns) if (send(id, text)) sent++;
      emit({ ev: 'flooded', sent });
      break;
    }
    case 'guess': guess(cmd); break;
    case 'close': { const c = conns.get(cmd.conn); if (c) c.close(); break; }
    case 'terminate': { const c = conns.get(cmd.conn); if (c) c.terminate(); break; }
    case 'ctrl': emit({ ev: 'ctrl-sent', ok: peer ? peer.ctrl(cmd.text) : false }); break;
    case 'quit': shutdown(); break;
  }
});
rl.on('close', shutdown);

let stopping = false;
function shutdown() {
  if (stopping) return;
  stopping = true;
  if (peer) peer.close();
  for (const c of conns.values()) { try { c.terminate(); } catch (e) { /* gone */ } }
  setTimeout(() => { ndc.cleanup(); process.exit(0); }, 100);
}
emit({ ev: 'ready' });
