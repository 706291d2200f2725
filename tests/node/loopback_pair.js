// Two node-datachannel peers in one process, signalled to each other on
// loopback: the reference the benchmarks measure the library against.
'use strict';
const ndc = require('node-datachannel');

const config = { iceServers: [], bindAddress: '127.0.0.1', enableIceUdpMux: false };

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

// The offerer `a` and the answerer `b`; `b`'s incoming channels go to
// `onChannel` and are held so that they are not collected.
function loopbackPair(onChannel = () => {}) {
  const a = new ndc.PeerConnection('a', config);
  const b = new ndc.PeerConnection('b', config);
  signal(a, b);
  signal(b, a);
  const held = [];
  b.onDataChannel((dc) => { held.push(dc); onChannel(dc); });
  return { a, b, held };
}

// Prints the result as one JSON line and exits, or reports a timeout. No
// ndc.cleanup() first: right after connections close it can crash the
// process, and exiting ends the library's threads anyway.
function finish(result) {
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}
function exitAfter(ms) {
  setTimeout(() => { process.stdout.write(JSON.stringify({ error: 'timeout' }) + '\n'); process.exit(1); }, ms);
}

module.exports = { ndc, loopbackPair, finish, exitAfter };
