// libdatachannel against itself in one process: echo throughput of 64 KiB
// binary messages and round trips of small messages, as JSON on stdout.
//   node peer_bench.js <totalBytes> <roundTrips>
'use strict';
const { loopbackPair, finish, exitAfter } = require('./loopback_pair.js');

const total = Number(process.argv[2] || 64 * 1024 * 1024);
const trips = Number(process.argv[3] || 1000);
const { a, b } = loopbackPair((dc) => {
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
    a.close(); b.close();
    finish({ mbps, rttMedianUs: rtts[rtts.length >> 1] });
  });
  next();
}
exitAfter(120000);
