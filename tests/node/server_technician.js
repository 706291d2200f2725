'use strict';
// A technician's client for the support server's technician protocol, with
// a node-datachannel peer that answers the agent's offer. Driven over stdio,
// one JSON object per line.
//   stdin:  {"cmd":"open","url":"wss://host:port/ws/tech","ca":FILE[,"origin":O]},
//           {"cmd":"send","msg":{...}}, {"cmd":"send-raw","text":"..."},
//           {"cmd":"send-binary","hex":"..."}, {"cmd":"webrtc","bindAddress":A},
//           {"cmd":"relay"} (answer the agent's relay key and read the relayed screen),
//           {"cmd":"get","url":U,"ca":FILE[,"method":M]},
//           {"cmd":"close"}, {"cmd":"quit"}
//   stdout: {"ev":"open"}, {"ev":"msg","msg":{...}}, {"ev":"binary","hex":"..."},
//           {"ev":"closed","code":N}, {"ev":"error","text":"..."},
//           {"ev":"channel","label":L}, {"ev":"frame","seq":N,"frames":N,"bytes":N},
//           {"ev":"state","state":S}, {"ev":"http","status":N,"headers":{...},"body":"..."},
//           {"ev":"relay-open","sas":"123 456"}, {"ev":"relay-broken"},
//           {"ev":"code","code":"123 456"} (the direct code, at the agent's reveal)
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const ndc = require('node-datachannel');
const WebSocket = require('ws');
const { RelayTechnician } = require('./relay_technician');
const verify = require('./verify_code');

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

let ws = null;
let rtc = null;  // { bindAddress } once asked to answer offers
let pc = null;
const channels = new Map();
let frames = 0;
let screenBytes = 0;
let relayWanted = false;
let relay = null;  // { tech, received, credited } once keys are agreed
let relayPending = null;  // { tech, commit } between the agent's commitment and its key
const direct = {};  // offer, commit, answer, nonce of the direct code

// One screen message, from a data channel or the relay: frame ends are
// reported and acknowledged.
function onScreen(m, sendCtrl) {
  screenBytes += m.length;
  if (m.length >= 5 && m[0] === 2) {
    const seq = m.readUInt32LE(1);
    frames++;
    emit({ ev: 'frame', seq, frames, bytes: screenBytes });
    sendCtrl(JSON.stringify({ t: 'ack', id: seq }));
  }
}

function relaySend(channel, payload) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(relay.tech.seal(channel, payload), { binary: true });
}

function onRelayFrame(frame) {
  const r = relay.tech.open(frame);
  if (!r) {
    emit({ ev: 'relay-broken' });
    relay = null;
    return;
  }
  if (r.channel === 0) return;
  // Credits as the agent counts them: every 64 KiB of frames received.
  relay.received = (relay.received + frame.length) >>> 0;
  if (((relay.received - relay.credited) >>> 0) > 65535) {
    relay.credited = relay.received;
    const credit = Buffer.alloc(4);
    credit.writeUInt32LE(relay.received, 0);
    relaySend(0, credit);
  }
  if (r.channel === 1) onScreen(r.payload, (text) => relaySend(2, Buffer.from(text, 'utf8')));
  else if (r.channel === 2) emit({ ev: 'ctrl', text: r.payload.toString('utf8') });
}

function send(obj) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
}

function startPeer(offer, iceServers) {
  if (pc) try { pc.close(); } catch (e) { /* closed */ }
  channels.clear();
  pc = new ndc.PeerConnection('tech', {
    iceServers: iceServers || [],
    bindAddress: rtc.bindAddress || '127.0.0.1',
    enableIceUdpMux: false,
    iceTransportPolicy: rtc.turnOnly ? 'relay' : 'all',
  });
  direct.nonce = verify.codeNonce();
  pc.onLocalDescription((sdp) => {
    direct.answer = sdp;
    send({ type: 'answer', sdp, nonce: direct.nonce });
  });
  pc.onLocalCandidate((candidate, mid) => send({ type: 'ice', candidate, sdpMid: mid }));
  pc.onStateChange((s) => {
    let pair = null;
    if (s === 'connected') try { pair = pc.getSelectedCandidatePair(); } catch (e) { /* not offered */ }
    emit({ ev: 'state', state: s, pair });
  });
  pc.onDataChannel((dc) => {
    const label = dc.getLabel();
    channels.set(label, dc);
    emit({ ev: 'channel', label });
    dc.onMessage((m) => {
      if (label === 'ctrl') {
        emit({ ev: 'ctrl', text: typeof m === 'string' ? m : '<binary>' });
      } else if (label === 'screen' && typeof m !== 'string') {
        onScreen(m, (text) => {
          const ctrl = channels.get('ctrl');
          if (ctrl && ctrl.isOpen()) try { ctrl.sendMessage(text); } catch (e) { /* closed */ }
        });
      }
    });
  });
  pc.setRemoteDescription(offer, 'offer');
}

let lastIce = [];
function onMessage(data, isBinary) {
  if (isBinary) {
    if (relay) onRelayFrame(Buffer.from(data));
    else emit({ ev: 'binary', hex: Buffer.from(data).toString('hex') });
    return;
  }
  let msg;
  try { msg = JSON.parse(data.toString('utf8')); } catch (e) { emit({ ev: 'bad', text: String(data) }); return; }
  emit({ ev: 'msg', msg });
  if (msg.type === 'connecting') lastIce = msg.iceServers || [];
  // TURN credentials come with the consent (and its renewals), not before.
  if ((msg.type === 'consent' || msg.type === 'ice-servers') && Array.isArray(msg.iceServers)) lastIce = msg.iceServers;
  if (msg.type === 'relay-key' && relayWanted && !relay && !relayPending && typeof msg.commit === 'string') {
    relayPending = { tech: new RelayTechnician(), commit: msg.commit };
    send({ type: 'relay-key', key: relayPending.tech.publicKeyText() });
    return;
  }
  if (msg.type === 'relay-key' && relayPending && !relay) {
    const { tech, commit } = relayPending;
    if (!verify.relayCommitMatches(commit, msg.key) || !tech.derive(msg.key)) { emit({ ev: 'relay-broken' }); return; }
    relay = { tech, received: 0, credited: 0 };
    emit({ ev: 'relay-open', sas: tech.sas });
    return;
  }
  if (msg.type === 'reveal' && direct.answer && !direct.code) {
    direct.code = verify.codeCommitMatches(direct.commit, msg.nonce)
      ? verify.committedCode(direct.offer, direct.answer, msg.nonce, direct.nonce) : '------';
    emit({ ev: 'code', code: direct.code });
    return;
  }
  if (!rtc) return;
  if (msg.type === 'offer') {
    // node-datachannel takes ICE servers as URL strings.
    const servers = [];
    for (const s of lastIce) {
      for (const u of s.urls || []) {
        if (s.username) {
          const m = /^(turns?):([^?]+)(\?.*)?$/.exec(u);
          if (m) servers.push(`${m[1]}:${encodeURIComponent(s.username)}:${encodeURIComponent(s.credential)}@${m[2]}${m[3] || ''}`);
        } else {
          servers.push(u);
        }
      }
    }
    direct.offer = msg.sdp;
    direct.commit = msg.commit;
    startPeer(msg.sdp, rtc.turnOnly ? servers.filter((u) => u.startsWith('turn')) : servers);
  } else if (msg.type === 'ice' && pc && typeof msg.candidate === 'string') {
    try { pc.addRemoteCandidate(msg.candidate, msg.sdpMid || '0'); } catch (e) { emit({ ev: 'error', text: String(e) }); }
  }
}

function httpGet(cmd) {
  const u = new URL(cmd.url);
  const req = https.request({
    host: u.hostname, port: u.port, path: cmd.rawPath || (u.pathname + u.search), method: cmd.method || 'GET',
    ca: fs.readFileSync(cmd.ca), headers: cmd.headers || {},
  }, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => emit({ ev: 'http', status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
  });
  req.on('error', (e) => emit({ ev: 'http', status: 0, error: String(e) }));
  req.end();
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { emit({ ev: 'bad-command', line }); return; }
  switch (cmd.cmd) {
    case 'open': {
      const headers = cmd.origin ? { Origin: cmd.origin } : {};
      ws = new WebSocket(cmd.url, { ca: fs.readFileSync(cmd.ca), headers, maxPayload: 1 << 20 });
      ws.on('open', () => emit({ ev: 'open' }));
      ws.on('message', onMessage);
      ws.on('close', (code) => emit({ ev: 'closed', code }));
      ws.on('error', (e) => emit({ ev: 'error', text: String(e) }));
      ws.on('unexpected-response', (req, res) => emit({ ev: 'refused', status: res.statusCode }));
      break;
    }
    case 'send': send(cmd.msg); break;
    case 'send-raw': send(cmd.text); break;
    case 'send-binary': if (ws && ws.readyState === WebSocket.OPEN) ws.send(Buffer.from(cmd.hex, 'hex'), { binary: true }); break;
    case 'webrtc': rtc = { bindAddress: cmd.bindAddress, turnOnly: !!cmd.turnOnly }; break;
    case 'relay': relayWanted = true; break;
    case 'get': httpGet(cmd); break;
    case 'close': if (ws) ws.close(); break;
    case 'terminate': if (ws) ws.terminate(); break;
    case 'quit': shutdown(); break;
    default: emit({ ev: 'bad-command', line });
  }
});
rl.on('close', shutdown);

let stopping = false;
function shutdown() {
  if (stopping) return;
  stopping = true;
  for (const dc of channels.values()) try { dc.close(); } catch (e) { /* closed */ }
  if (pc) try { pc.close(); } catch (e) { /* closed */ }
  if (ws) try { ws.terminate(); } catch (e) { /* gone */ }
  setTimeout(() => { ndc.cleanup(); process.exit(0); }, 100);
}
