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
//                   {"cmd":"tech-stop"}, {"cmd":"quit"}
// Arguments: --cert FILE --key FILE [--bind ADDR] [--port N]
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const ndc = require('node-datachannel');
const WebSocket = require('ws');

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
    this.pc.onLocalDescription((sdp, type) => {
      emit({ ev: 'tech-answer', sdp, type });
      this.sendToAgent({ type: 'answer', sdp });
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
    dc.onMessage((msg) => {
      if (label === 'ctrl') {
        emit({ ev: 'tech-ctrl', text: typeof msg === 'string' ? msg : '<binary>' });
        if (this.dump && typeof msg === 'string') this.writeDump(0, Buffer.from(msg, 'utf8'));
      } else if (label === 'screen') {
        this.onScreen(msg);
      } else {
        emit({ ev: 'tech-file', text: typeof msg === 'string' ? msg : null, bytes: typeof msg === 'string' ? msg.length : msg.length });
      }
    });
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
    const dc = this.channels.get('file');
    if (!dc || !dc.isOpen()) return false;
    try {
      return typeof text === 'string' ? dc.sendMessage(text) : dc.sendMessageBinary(Buffer.from(hex || '', 'hex'));
    } catch (e) {
      return false;
    }
  }

  sendCtrl(text) {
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
      emit({ ev: 'tech-offer', sdp: msg.sdp });
      this.pc.setRemoteDescription(msg.sdp, 'offer');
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
      emit({ ev: 'agent-binary', conn: id, bytes: data.length });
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
    }
    if (state.tech && (msg.type === 'offer' || msg.type === 'ice')) state.tech.onAgentMessage(msg);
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
