// Reference WebSocket peer for the interop tests (libdatachannel's own
// WebSocket and WebSocketServer through node-datachannel).
//   node ws_peer.js server [certFile keyFile]  -> prints "port N", echoes every message
//   node ws_peer.js client URL [caFile]        -> sends a text and a binary message,
//                                                 expects them back, prints "ok"
const nodeDataChannel = require('node-datachannel');

const mode = process.argv[2];
const limitMs = 30000;
setTimeout(() => { console.log('fail: time limit'); process.exit(2); }, limitMs).unref();

if (mode === 'server') {
  const config = { port: 0, bindAddress: '127.0.0.1' };
  if (process.argv[3]) {
    config.enableTls = true;
    config.certificatePemFile = process.argv[3];
    config.keyPemFile = process.argv[4];
  }
  const server = new nodeDataChannel.WebSocketServer(config);
  const clients = [];  // kept referenced while in use
  server.onClient((ws) => {
    clients.push(ws);
    ws.onOpen(() => console.log('client ' + ws.remoteAddress() + ' ' + ws.path()));
    ws.onMessage((msg) => {
      if (typeof msg === 'string') ws.sendMessage(msg);
      else ws.sendMessageBinary(msg);
    });
  });
  console.log('port ' + server.port());
  // The test closes our stdin when it is done.
  process.stdin.on('end', () => { server.stop(); process.exit(0); });
  process.stdin.resume();
} else if (mode === 'client') {
  const config = {};
  if (process.argv[4]) config.caCertificatePemFile = process.argv[4];
  const ws = new nodeDataChannel.WebSocket(config);
  const got = [];
  ws.onOpen(() => {
    ws.sendMessage('hello from node');
    ws.sendMessageBinary(Buffer.from([0, 1, 2, 255]));
  });
  ws.onError((err) => { console.log('fail: ' + err); process.exit(1); });
  ws.onMessage((msg) => {
    got.push(msg);
    if (got.length < 2) return;
    const textOk = got[0] === 'hello from node';
    const binOk = Buffer.isBuffer(got[1]) && got[1].equals(Buffer.from([0, 1, 2, 255]));
    console.log(textOk && binOk ? 'ok' : 'fail: echoed ' + JSON.stringify(got));
    ws.close();
    setTimeout(() => process.exit(textOk && binOk ? 0 : 1), 100);
  });
  ws.open(process.argv[3]);
} else {
  console.log('usage: ws_peer.js server|client ...');
  process.exit(2);
}
