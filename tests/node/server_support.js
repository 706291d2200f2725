'use strict';
// Scriptable support server for the tests: a TLS WebSocket server (the ws
// module over https) that plays
// the server's side of the agent protocol on "/ws/agent", with a built-in
// technician (a node-datachannel peer) that answers the agent's offer.
//
// Driven over stdio, one JSON object per line.
//   stdout events:  {"ev":"listening","port":N}, {"ev":"connected","conn":id,"path":p},
//                   {"ev":"agent","conn":id,"msg":{...}}, {"ev":"agent-closed","conn":id},
//                   {"ev":"tech-*",...} (see Technician below)
//   stdin commands: {"cmd":"send","msg":{...}[,"conn":id]}, {"cmd":"send-raw","text":"..."},
//                   {"cmd":"send-binary","hex":"..."}, {"cmd":"close"[,"conn":id]},
//                   {"cmd":"set-code","code":"...","password":"..."},
//                   {"cmd":"auto-code","on":bool}, {"cmd":"tech", ...Technician options},
//                   {"cmd":"tech-send","text":"..."}, {"cmd":"tech-file","text":"..."|"hex":"..."},
//                   {"cmd":"tech-close"}, {"cmd":"tech-ack","on":bool},
//                   {"cmd":"tech-flood","texts":["..."],"count":N[,"maxMs":T]},
//                   {"cmd":"tech-stop"}, {"cmd":"quit"},
//                   {"cmd":"relay-fault","dir":"to-agent"|"to-tech","nth":k,
//                    "op":"drop"|"alter"|"dup"|"swap"|"delay"[,"ms":M]}
//                     (the k-th binary frame from now in that direction, 1-based;
//                     "swap" sends it after the next one, "delay" holds the
//                     stream, order kept), {"cmd":"relay-stats"},
//                   {"cmd":"tech-relay-send","channel":c,"hex":"..."}, {"cmd":"tech-credits","on":bool}
// Relay: binary frames pass between the agent and the technician through
// the fault stage above. The technician answers the agent's committed
// "relay-key" with its key (option relay: "answer" (default), "silent" or
// "bad-key"), checks the key the agent reveals against the commitment and
// from then on carries its channels as relay frames
// (tests/node/relay_technician.js); events tech-relay-key (the commitment),
// tech-relay-open {sas}, tech-relay-bad-key.
// Direct: the answer carries the technician's code nonce (none with option
// plainAnswer); the agent's
// reveal gives {"ev":"tech-code","code":C} ("------" when it does not open
// the offer's commitment).
// Arguments: --cert FILE --key FILE [--bind ADDR] [--port N]
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const ndc = require('node-datachannel');
const WebSocket = require('ws');
const { RelayTechnician, RelayLink } = require('./relay_technician');
const verify = require('./verify_code');

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const state = {
  code: '123456789',
  password: '4321',
  autoCode: true,
  conns: new Map(),
  lastConn: 0,
  nextConn: 1,
  tech: null,
  techOptions: null,
};

// The technician: answers the agent's offer, keeps every channel referenced,
// acknowledges frame ends, and reports what arrives.
class Technician {
  constructor(options, sendToAgent) {
    this.options = options;
    this.link = null;
    this.sendToAgent = sendToAgent;
    this.autoAck = options.autoAck !== false;
    this.channels = new Map();
    this.frames = 0;
    this.screenBytes = 0;
    this.messages = 0;
    this.dump = options.dumpFile ? fs.openSync(options.dumpFile, 'w') : null;
    this.pc = new ndc.PeerConnection('tech', {
      iceServers: [],
      bindAddress: options.bindAddress || '127.0.0.1',
      enableIceUdpMux: false,
    });
    // plainAnswer: a technician that does not speak the commitments.
    this.nonce = options.plainAnswer ? undefined : verify.codeNonce();
    this.pc.onLocalDescription((sdp, type) => {
      this.answerSdp = sdp;
      emit({ ev: 'tech-answer', sdp, type, nonce: this.nonce });
      this.sendToAgent({ type: 'answer', sdp, nonce: this.nonce });
    });
    this.pc.onLocalCandidate((candidate, mid) => {
      // Dropping candidates both ways leaves ICE without a path.
      if (this.options.dropCandidates) return;
      this.sendToAgent({ type: 'ice', candidate, sdpMid: this.options.emptyMid ? '' : mid });
    });
    this.pc.onStateChange((s) => emit({ ev: 'tech-state', state: s }));
    this.pc.onDataChannel((dc) => this.attach(dc));
  }

  attach(dc) {
    const label = dc.getLabel();
    this.channels.set(label, dc);
    emit({ ev: 'tech-channel', label });
    dc.onClosed(() => emit({ ev: 'tech-channel-closed', label }));
    dc.onMessage((msg) => this.onChannelMessage(label, msg));
  }

  onChannelMessage(label, msg) {
    if (label === 'ctrl') {
      emit({ ev: 'tech-ctrl', text: typeof msg === 'string' ? msg : '<binary>' });
      if (this.dump && typeof msg === 'string') this.writeDump(0, Buffer.from(msg, 'utf8'));
    } else if (label === 'screen') {
      this.onScreen(msg);
    } else {
      emit({ ev: 'tech-file', text: typeof msg === 'string' ? msg : null, bytes: msg.length });
    }
  }

  // The agent gave up the direct path and committed to its relay key:
  // answer with our key.
  onRelayCommit(commit) {
    const mode = this.options.relay || 'answer';
    emit({ ev: 'tech-relay-key', commit });
    if (mode === 'silent' || this.relayTech) return;
    this.relayTech = new RelayTechnician();
    this.relayCommit = commit;
    if (mode === 'bad-key') {
      this.sendToAgent({ type: 'relay-key', key: 'A'.repeat(87) + '=' });
      return;
    }
    this.sendToAgent({ type: 'relay-key', key: this.relayTech.publicKeyText() });
  }

  // The agent's key, revealed: it must open the commitment. Then carry the
  // channels as relay frames.
  onRelayKey(agentKey) {
    const tech = this.relayTech;
    if (!tech || this.link) return;
    if (!verify.relayCommitMatches(this.relayCommit, agentKey) || !tech.derive(agentKey)) {
      emit({ ev: 'tech-relay-bad-key' });
      return;
    }
    this.link = new RelayLink(tech, (frame) => this.relayOut(frame), {
      onMessage: (channel, payload) => {
        if (channel === 1) this.onScreen(payload);
        else if (channel === 2) this.onChannelMessage('ctrl', payload.toString('utf8'));
        else if (channel === 3) this.onChannelMessage('file', payload.toString('utf8'));
        else if (channel === 4) this.onChannelMessage('file', payload);
      },
      onBroken: (reason) => emit({ ev: 'tech-relay-broken', reason }),
    });
    if (this.options.counters) this.link.startCounters(this.options.counters[0], this.options.counters[1]);
    // The peer connection is abandoned, as the agent abandoned its own.
    for (const dc of this.channels.values()) {
      try { dc.close(); } catch (e) { /* already closed */ }
    }
    this.channels.clear();
    try { this.pc.close(); } catch (e) { /* already closed */ }
    emit({ ev: 'tech-relay-open', sas: tech.sas });
  }

  // A binary frame from the agent, after the fault stage.
  relayIn(frame) {
    if (this.link) this.link.receive(frame);
  }

  writeDump(kind, buf) {
    const head = Buffer.alloc(5);
    head.writeUInt8(kind, 0);
    head.writeUInt32LE(buf.length, 1);
    fs.writeSync(this.dump, head);
    fs.writeSync(this.dump, buf);
  }

  onScreen(msg) {
    if (typeof msg === 'string') return;
    this.messages++;
    this.screenBytes += msg.length;
    if (this.dump) this.writeDump(1, msg);
    if (msg.length >= 5 && msg[0] === 2) {
      const seq = msg.readUInt32LE(1);
      this.frames++;
      emit({ ev: 'tech-frame', seq, frames: this.frames, messages: this.messages, bytes: this.screenBytes });
      if (this.autoAck) this.sendCtrl(JSON.stringify({ t: 'ack', id: seq }));
    } else if (msg.length >= 10 && (msg[0] === 1 || msg[0] === 3)) {
      if (this.options.reportRects)
        emit({ ev: 'tech-rect', kind: msg[0], x: msg.readUInt16LE(1), y: msg.readUInt16LE(3), w: msg.readUInt16LE(5), h: msg.readUInt16LE(7) });
    }
  }

  sendFile(text, hex) {
    if (this.link) {
      return typeof text === 'string' ? this.link.send(3, Buffer.from(text, 'utf8'))
        : this.link.send(4, Buffer.from(hex || '', 'hex'));
    }
    const dc = this.channels.get('file');
    if (!dc || !dc.isOpen()) return false;
    try {
      return typeof text === 'string' ? dc.sendMessage(text) : dc.sendMessageBinary(Buffer.from(hex || '', 'hex'));
    } catch (e) {
      return false;
    }
  }

  sendCtrl(text) {
    if (this.link) return this.link.send(2, Buffer.from(text, 'utf8'));
    const dc = this.channels.get('ctrl');
    if (!dc || !dc.isOpen()) return false;
    try {
      return dc.sendMessage(text);
    } catch (e) {
      return false;
    }
  }

  onAgentMessage(msg) {
    if (msg.type === 'offer') {
      emit({ ev: 'tech-offer', sdp: msg.sdp, commit: msg.commit });
      this.offerSdp = msg.sdp;
      this.offerCommit = msg.commit;
      this.pc.setRemoteDescription(msg.sdp, 'offer');
    } else if (msg.type === 'reveal' && this.answerSdp && !this.code && !this.options.plainAnswer) {
      const ok = verify.codeCommitMatches(this.offerCommit, msg.nonce);
      this.code = ok ? verify.committedCode(this.offerSdp, this.answerSdp, msg.nonce, this.nonce) : '------';
      emit({ ev: 'tech-code', code: this.code });
    } else if (msg.type === 'relay-key' && typeof msg.commit === 'string') {
      this.onRelayCommit(msg.commit);
    } else if (msg.type === 'relay-key' && typeof msg.key === 'string') {
      this.onRelayKey(msg.key);
    } else if (msg.type === 'ice' && typeof msg.candidate === 'string' && !this.options.dropCandidates) {
      try {
        this.pc.addRemoteCandidate(msg.candidate, msg.sdpMid || '0');
      } catch (e) {
        emit({ ev: 'tech-error', text: String(e) });
      }
    }
  }

  // A hostile technician: sends `count` control messages, cycling through
  // `texts`, as fast as the channel takes them (at most 4 MiB queued here),
  // then reports how many went out.
  flood(texts, count, maxMs) {
    const dc = this.channels.get('ctrl');
    const until = Date.now() + (maxMs || 60000);
    let sent = 0;
    const done = (error) => emit({ ev: 'tech-flooded', sent, error });
    if (!dc || !dc.isOpen() || !Array.isArray(texts) || texts.length === 0) return done('no channel or texts');
    const step = () => {
      try {
        while (sent < count && dc.isOpen() && dc.bufferedAmount() < 4 * 1048576) {
          dc.sendMessage(texts[sent % texts.length]);
          sent++;
        }
      } catch (e) {
        return done(String(e));
      }
      if (sent >= count || !dc.isOpen() || Date.now() > until) return done();
      setTimeout(step, 1);
    };
    step();
  }

  close() {
    if (this.dump !== null) {
      fs.closeSync(this.dump);
      this.dump = null;
    }
    for (const dc of this.channels.values()) {
      try { dc.close(); } catch (e) { /* already closed */ }
    }
    try { this.pc.close(); } catch (e) { /* already closed */ }
  }
}

// The relay path through the server, one stage per direction: frames are
// forwarded unread, except the ones a test chose to drop, alter, duplicate,
// swap or delay.
class FaultStage {
  constructor(name, deliver) {
    this.name = name;
    this.deliver = deliver;
    this.faults = [];
    this.frames = 0;
    this.bytes = 0;
    this.swapped = null;
    this.held = null;  // frames waiting behind a delayed one
  }

  add(fault) {
    this.faults.push({ op: fault.op, left: Math.max(1, fault.nth | 0), ms: fault.ms | 0 });
  }

  push(frame) {
    this.frames++;
    this.bytes += frame.length;
    if (this.held) {
      this.held.push(frame);
      return;
    }
    let op = null;
    for (const f of this.faults) {
      if (--f.left === 0) op = f;
    }
    this.faults = this.faults.filter((f) => f.left > 0);
    if (op) emit({ ev: 'relay-fault', dir: this.name, op: op.op, bytes: frame.length });
    if (op && op.op === 'drop') return;
    if (op && op.op === 'alter') {
      frame = Buffer.from(frame);
      frame[frame.length >> 1] ^= 0x20;
    }
    if (op && op.op === 'swap') {
      this.swapped = frame;
      return;
    }
    if (op && op.op === 'delay') {
      this.held = [frame];
      setTimeout(() => {
        const frames = this.held;
        this.held = null;
        for (const f of frames) this.out(f);
      }, op.ms);
      return;
    }
    this.out(frame);
    if (op && op.op === 'dup') this.out(frame);
  }

  out(frame) {
    this.deliver(frame);
    if (this.swapped) {
      const later = this.swapped;
      this.swapped = null;
      this.deliver(later);
    }
  }
}

const toTech = new FaultStage('to-tech', (frame) => { if (state.tech) state.tech.relayIn(frame); });
const toAgent = new FaultStage('to-agent', (frame) => {
  const conn = connById(state.techConn);
  if (isOpen(conn)) conn.ws.send(frame, { binary: true });
});

function connById(id) {
  return state.conns.get(id === undefined ? state.lastConn : id);
}

function isOpen(conn) {
  return !!conn && conn.ws.readyState === WebSocket.OPEN;
}

function sendTo(conn, msg) {
  if (!isOpen(conn)) return false;
  conn.ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
  return true;
}

// TLS WebSocket server: frames are handled strictly in arrival order, so a
// message that comes together with the close is never lost.
const httpsServer = https.createServer({
  cert: fs.readFileSync(arg('--cert')),
  key: fs.readFileSync(arg('--key')),
});
const wss = new WebSocket.Server({ server: httpsServer, maxPayload: 263168 });

wss.on('connection', (ws, req) => {
  const id = state.nextConn++;
  const conn = { id, ws };
  state.conns.set(id, conn);
  state.lastConn = id;
  const path = (req.url || '').split('?')[0];
  emit({ ev: 'connected', conn: id, path });
  if (path !== '/ws/agent') {
    ws.close();
    return;
  }
  ws.on('close', () => {
    emit({ ev: 'agent-closed', conn: id });
    state.conns.delete(id);
  });
  ws.on('error', (e) => emit({ ev: 'agent-error', conn: id, text: String(e) }));
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      if (state.tech && state.tech.link) toTech.push(data);
      else emit({ ev: 'agent-binary', conn: id, bytes: data.length });
      return;
    }
    const text = data.toString('utf8');
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      emit({ ev: 'agent-bad', conn: id, text });
      return;
    }
    emit({ ev: 'agent', conn: id, msg, raw: text });
    if (msg.type === 'hello' && state.autoCode) sendTo(conn, { type: 'code', code: state.code, password: state.password });
    if (msg.type === 'new-code') sendTo(conn, { type: 'code', code: state.code, password: state.password });
    if (msg.type === 'consent' && msg.accepted === true && state.techOptions) {
      if (state.tech) state.tech.close();
      state.tech = new Technician(state.techOptions, (m) => sendTo(conn, m));
      state.tech.relayOut = (frame) => toAgent.push(frame);
      state.techConn = id;
    }
    if (state.tech && ['offer', 'ice', 'relay-key', 'reveal'].includes(msg.type)) state.tech.onAgentMessage(msg);
  });
});

httpsServer.listen(Number(arg('--port', '0')), arg('--bind', '127.0.0.1'), () => {
  emit({ ev: 'listening', port: httpsServer.address().port });
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    emit({ ev: 'bad-command', line });
    return;
  }
  const conn = connById(cmd.conn);
  switch (cmd.cmd) {
    case 'send': emit({ ev: 'sent', ok: sendTo(conn, cmd.msg) }); break;
    case 'send-raw': emit({ ev: 'sent', ok: sendTo(conn, cmd.text) }); break;
    case 'send-binary':
      if (isOpen(conn)) conn.ws.send(Buffer.from(cmd.hex || '', 'hex'), { binary: true });
      emit({ ev: 'sent', ok: isOpen(conn) });
      break;
    case 'close': if (conn) conn.ws.close(); break;
    case 'set-code': state.code = cmd.code; state.password = cmd.password; break;
    case 'auto-code': state.autoCode = !!cmd.on; break;
    case 'tech': state.techOptions = cmd; break;
    case 'tech-send': emit({ ev: 'tech-sent', ok: state.tech ? state.tech.sendCtrl(cmd.text) : false }); break;
    case 'tech-file': emit({ ev: 'tech-sent', ok: state.tech ? state.tech.sendFile(cmd.text, cmd.hex) : false }); break;
    case 'tech-flood':
      if (state.tech) state.tech.flood(cmd.texts, cmd.count, cmd.maxMs);
      else emit({ ev: 'tech-flooded', sent: 0, error: 'no technician' });
      break;
    case 'tech-ack': if (state.tech) state.tech.autoAck = !!cmd.on; break;
    case 'tech-close': if (state.tech) { state.tech.close(); } break;
    case 'relay-fault': (cmd.dir === 'to-tech' ? toTech : toAgent).add(cmd); break;
    case 'relay-stats': {
      const link = state.tech && state.tech.link;
      emit({ ev: 'relay-stats', toTech: { frames: toTech.frames, bytes: toTech.bytes },
        toAgent: { frames: toAgent.frames, bytes: toAgent.bytes },
        counters: link ? link.counters : null, unacked: link ? link.unacked() : 0, broken: link ? link.broken : null });
      break;
    }
    case 'tech-relay-send':
      emit({ ev: 'tech-sent', ok: !!(state.tech && state.tech.link && state.tech.link.send(cmd.channel | 0, Buffer.from(cmd.hex || '', 'hex'))) });
      break;
    case 'tech-credits': if (state.tech && state.tech.link) state.tech.link.setCredits(!!cmd.on); break;
    case 'tech-stats':
      emit({ ev: 'tech-stats', frames: state.tech ? state.tech.frames : 0, bytes: state.tech ? state.tech.screenBytes : 0 });
      break;
    case 'quit': shutdown(); break;
    default: emit({ ev: 'bad-command', line });
  }
});
rl.on('close', shutdown);

let stopping = false;
function shutdown() {
  if (stopping) return;
  stopping = true;
  if (state.tech) state.tech.close();
  for (const c of state.conns.values()) {
    try { c.ws.terminate(); } catch (e) { /* gone */ }
  }
  wss.close();
  httpsServer.close();
  setTimeout(() => {
    ndc.cleanup();
    process.exit(0);
  }, 200);
}
