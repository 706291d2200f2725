// libdatachannel against itself in one process: the time from creating the
// offerer's two channels until both are open, over a number of fresh
// connections. Prints {"medianMs":...} on stdout.
//   node rtc_connect_bench.js <connections>
'use strict';
const ndc = require('node-datachannel');

const count = Number(process.argv[2] || 20);
const config = { iceServers: [], bindAddress: '127.0.0.1', enableIceUdpMux: false };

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

function once() {
  return new Promise((resolve) => {
    const a = new ndc.PeerConnection('a', config);
    const b = new ndc.PeerConnection('b', config);
    signal(a, b);
    signal(b, a);
    const held = [];
    b.onDataChannel((dc) => held.push(dc));
    const start = process.hrtime.bigint();
    const screen = a.createDataChannel('screen');
    const ctrl = a.createDataChannel('ctrl');
    let opened = 0;
    const onOpen = () => {
      if (++opened < 2) return;
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      setTimeout(() => { screen.close(); ctrl.close(); a.close(); b.close(); resolve(ms); }, 10);
    };
    screen.onOpen(onOpen);
    ctrl.onOpen(onOpen);
  });
}

(async () => {
  const times = [];
  for (let i = 0; i < count; i++) times.push(await once());
  times.sort((x, y) => x - y);
  process.stdout.write(JSON.stringify({ medianMs: times[times.length >> 1] }) + '\n');
  ndc.cleanup();
  process.exit(0);
})();
setTimeout(() => { process.stdout.write(JSON.stringify({ error: 'timeout' }) + '\n'); process.exit(1); }, 120000);
