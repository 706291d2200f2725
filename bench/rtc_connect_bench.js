// libdatachannel against itself in one process: the time from creating the
// offerer's two channels until both are open, over a number of fresh
// connections. Prints {"medianMs":...} on stdout.
//   node rtc_connect_bench.js <connections>
'use strict';
const { loopbackPair, finish, exitAfter } = require('../tests/node/loopback_pair.js');

const count = Number(process.argv[2] || 20);

function once() {
  return new Promise((resolve) => {
    const { a, b } = loopbackPair();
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
  finish({ medianMs: times[times.length >> 1] });
})();
exitAfter(120000);
