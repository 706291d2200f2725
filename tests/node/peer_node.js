// A libdatachannel peer driven over stdin/stdout with one JSON object per
// line. Used by the rtc interop tests and benchmarks.
//   node peer_node.js <offer|answer> [options as JSON]
// Options: { echo: bool (default true), labels: [...] (offerer's channels),
//            iceServers: [...], relayOnly: bool }
// In: {type:"description",sdp,descType} {type:"candidate",candidate,mid}
//     {type:"send",label,text?|base64?} {type:"burst",label,count,size}
//     {type:"close",label} {type:"closePeer"} {type:"exit"}
// Out: {type:"description"|"candidate"|"state"|"channel"|"open"|"closed"|
//       "message"|"burstDone"|"ready"}
'use strict';
const readline = require('readline');
const crypto = require('crypto');
const ndc = require('node-datachannel');

const role = process.argv[2] || 'answer';
const options = process.argv[3] ? JSON.parse(process.argv[3]) : {};
const echo = options.echo !== false;
const quiet = options.quiet === true;  // no per-message reports (benchmarks)

function out(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

const config = {
  iceServers: options.iceServers || [],
  bindAddress: '127.0.0.1',
  enableIceUdpMux: false,
};
if (options.relayOnly) config.iceTransportPolicy = 'relay';
const pc = new ndc.PeerConnection(role, config);
const channels = new Map();  // label -> channel; kept referenced on purpose

pc.onLocalDescription((sdp, type) => out({ type: 'description', sdp, descType: type }));
pc.onLocalCandidate((candidate, mid) => out({ type: 'candidate', candidate, mid }));
pc.onStateChange((state) => out({ type: 'state', state }));

// The pattern a burst carries: byte i of message n is (n + i) & 255.
function pattern(n, size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (n + i) & 255;
  return b;
}

function wire(dc) {
  const label = dc.getLabel();
  channels.set(label, dc);
  dc.onOpen(() => out({ type: 'open', label }));
  dc.onClosed(() => out({ type: 'closed', label }));
  dc.onMessage((msg) => {
    if (typeof msg === 'string') {
      if (!quiet) out({ type: 'message', label, kind: 'text', size: Buffer.byteLength(msg),
            sha: crypto.createHash('sha256').update(msg).digest('hex') });
      if (echo && dc.isOpen()) dc.sendMessage(msg);
    } else {
      if (!quiet) out({ type: 'message', label, kind: 'binary', size: msg.length,
            sha: crypto.createHash('sha256').update(msg).digest('hex') });
      if (echo && dc.isOpen()) dc.sendMessageBinary(msg);
    }
  });
}

if (role === 'offer') {
  for (const label of options.labels || ['screen', 'ctrl', 'file']) wire(pc.createDataChannel(label));
} else {
  pc.onDataChannel((dc) => { out({ type: 'channel', label: dc.getLabel() }); wire(dc); });
}

function burst(label, count, size) {
  const dc = channels.get(label);
  let n = 0;
  const step = () => {
    while (n < count) {
      if (!dc.isOpen()) return;
      if (dc.bufferedAmount() > 4 * 1024 * 1024) { setTimeout(step, 2); return; }
      dc.sendMessageBinary(pattern(n, size));
      n++;
    }
    out({ type: 'burstDone', label, count });
  };
  step();
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch (e) { return; }
  try {
    switch (m.type) {
      case 'description': pc.setRemoteDescription(m.sdp, m.descType); break;
      case 'candidate': pc.addRemoteCandidate(m.candidate, m.mid); break;
      case 'send': {
        const dc = channels.get(m.label);
        if (!dc || !dc.isOpen()) break;
        if (m.text !== undefined) dc.sendMessage(m.text);
        else dc.sendMessageBinary(Buffer.from(m.base64 || '', 'base64'));
        break;
      }
      case 'burst': burst(m.label, m.count, m.size); break;
      case 'close': { const dc = channels.get(m.label); if (dc) dc.close(); break; }
      case 'closePeer': pc.close(); break;
      case 'exit': pc.close(); ndc.cleanup(); process.exit(0); break;
    }
  } catch (e) {
    out({ type: 'error', text: String(e) });
  }
});
rl.on('close', () => { try { pc.close(); } catch (e) {} process.exit(0); });
out({ type: 'ready' });
