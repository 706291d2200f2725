// libdatachannel against itself in one process: echo throughput of 64 KiB
// binary messages and round trips of small messages, as JSON on stdout.
//   node peer_bench.js <totalBytes> <roundTrips>
'use strict';
const ndc = require('node-datachannel');

const total = Number(process.argv[2] || 64 * 1024 * 1024);
const trips = Number(process.argv[3] || 1000);
const config = { iceServers: [], bindAddress: '127.0.0.1', enableIceUdpMux: false };
const a = new ndc.PeerConnection('a', config);
const b = new ndc.PeerConnection('b', config);
// Candidates may be delivered before the description they belong to: hold
// them until it is applied.
function signal(from, to) {
  let described = false;
  const early = [];
  from.onLocalDescription((sdp, type) => {
    to.setRemoteDescription(sdp, type);
    described = true;
    for (const [c, mid] of early.splice(0)) to.addRemoteCandidate(c, mid);
  });
  from.onLocalCandidate((c, mid) => {
    if (described) to.addRemoteCandidate(c, mid); else early.push([c, mid]);
  });
}
signal(a, b);
signal(b, a);
const held = [];
b.onDataChannel((dc) => {
  held.push(dc);
  dc.onMessage((m) => { if (typeof m === 'string') dc.sendMessage(m); else dc.sendMessageBinary(m); });
});
const bulk = a.createDataChannel('bulk');
const ping = a.createDataChannel('ping');
const chunk = Buffer.alloc(65536, 7);
const window = 4 * 1024 * 1024;

let opened = 0;
const onOpen = () => { if (++opened === 2) runBulk(); };
bulk.onOpen(onOpen);
ping.onOpen(onOpen);

function runBulk() {
  let sent = 0, received = 0;
  const start = process.hrtime.bigint();
  const pump = () => {
    while (sent < total && sent - received < window && bulk.bufferedAmount() < window) {
      bulk.sendMessageBinary(chunk);
      sent += chunk.length;
    }
  };
  bulk.onMessage((m) => {
    received += m.length;
    if (received >= total) {
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      runPing(total / seconds / 1e6);
    } else {
      pump();
    }
  });
  pump();
}

function runPing(mbps) {
  let n = 0;
  const rtts = [];
  let t0;
  const next = () => { t0 = process.hrtime.bigint(); ping.sendMessage('ping ' + n); };
  ping.onMessage(() => {
    rtts.push(Number(process.hrtime.bigint() - t0) / 1e3);
    if (++n < trips) { next(); return; }
    rtts.sort((x, y) => x - y);
    process.stdout.write(JSON.stringify({ mbps, rttMedianUs: rtts[rtts.length >> 1] }) + '\n');
    a.close(); b.close(); ndc.cleanup(); process.exit(0);
  });
  next();
}
setTimeout(() => { process.stdout.write(JSON.stringify({ error: 'timeout' }) + '\n'); process.exit(1); }, 120000);
