// The console's decoder, input and WebCrypto relay inside Debian's chromium: the
// screen messages drawn into a canvas against a reference applied by hand,
// and the relay handshake and frames against an agent on Node's crypto.
import crypto from 'node:crypto';
import { check, fail, failures, launchChromium, serveConsole } from './harness.mjs';

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await serveConsole(page, { 'blank.html': { contentType: 'text/html', body: '<!doctype html><body></body>' } });
  await page.goto('http://localhost/blank.html');

  // ---- the screen channel ----
  const screen = await page.evaluate(async () => {
    const { ScreenView } = await import('/js/screen.js');
    const W = 64, H = 48;
    const rect = (kind, x, y, w, h, bytes) => {
      const m = new Uint8Array(9 + bytes.length);
      const v = new DataView(m.buffer);
      m[0] = kind; v.setUint16(1, x, true); v.setUint16(3, y, true); v.setUint16(5, w, true); v.setUint16(7, h, true);
      m.set(bytes, 9);
      return m;
    };
    const encode = async (w, h, fill, type) => {
      const c = new OffscreenCanvas(w, h);
      const g = c.getContext('2d');
      const img = g.createImageData(w, h);
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) img.data.set([...fill(x, y), 255], (y * w + x) * 4);
      g.putImageData(img, 0, 0);
      return new Uint8Array(await (await c.convertToBlob({ type, quality: 0.95 })).arrayBuffer());
    };
    const pattern = (x, y) => [x * 4, y * 5, (x * y) & 255];
    const canvas = document.createElement('canvas');
    document.body.append(canvas);
    const frames = [];
    const view = new ScreenView(canvas, (seq) => frames.push(seq));
    view.resize(W, H);
    view.push(rect(3, 0, 0, W, H, await encode(W, H, pattern, 'image/png')));
    // Copy rows 0..31 down by 8 (overlapping), as a scroll.
    const copy = new Uint8Array(13); const cv = new DataView(copy.buffer);
    copy[0] = 4; cv.setUint16(1, 0, true); cv.setUint16(3, 0, true); cv.setUint16(5, W, true); cv.setUint16(7, 32, true); cv.setUint16(9, 0, true); cv.setUint16(11, 8, true);
    view.push(copy);
    const bad = copy.slice(); new DataView(bad.buffer).setUint16(11, 40, true);   // would leave the picture
    view.push(bad);
    view.push(copy.subarray(0, 12));                                               // short: ignored
    view.push(rect(3, 40, 4, 8, 6, await encode(8, 6, () => [250, 10, 10], 'image/png')));
    view.push(rect(1, 8, 40, 16, 8, await encode(16, 8, () => [20, 200, 40], 'image/jpeg')));
    view.push(new Uint8Array([2, 7, 0, 0]));                                       // short frame end: ignored
    view.push(new Uint8Array([2, 7, 0, 0, 0]));
    await view.settled();
    // The reference, by hand.
    const ref = [];
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) ref.push(pattern(x, y));
    const moved = ref.slice(0, 32 * W);
    for (let i = 0; i < moved.length; i++) ref[8 * W + i] = moved[i];
    for (let y = 4; y < 10; y++) for (let x = 40; x < 48; x++) ref[y * W + x] = [250, 10, 10];
    const got = canvas.getContext('2d').getImageData(0, 0, W, H).data;
    let exact = 0, jpegOff = 0;
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
      const p = (y * W + x) * 4;
      if (y >= 40 && x >= 8 && x < 24) {
        jpegOff = Math.max(jpegOff, Math.abs(got[p] - 20) + Math.abs(got[p + 1] - 200) + Math.abs(got[p + 2] - 40));
      } else if (got[p] === ref[y * W + x][0] && got[p + 1] === ref[y * W + x][1] && got[p + 2] === ref[y * W + x][2]) exact++;
    }
    return { frames, exact, expected: W * H - 16 * 8, jpegOff, size: [canvas.width, canvas.height] };
  });
  check(screen.size[0] === 64 && screen.size[1] === 48, 'the header sizes the picture');
  check(screen.exact === screen.expected, `PNG rectangles and an overlapping copy are exact (${screen.exact}/${screen.expected})`);
  check(screen.jpegOff < 30, 'a JPEG rectangle lands where it belongs (largest difference ' + screen.jpegOff + ')');
  check(JSON.stringify(screen.frames) === '[7]', 'one frame end is reported after its drawing, short ones are not');

  // ---- input: real browser events on a scaled picture ----
  await page.evaluate(async () => {
    const { InputCapture } = await import('/js/input.js');
    const c = document.createElement('canvas');
    c.width = 1001; c.height = 501;              // fractions are then px / 1000 and py / 500
    c.style = 'position:absolute;left:0;top:0;width:500px;height:250px';
    c.tabIndex = 0;
    document.body.append(c);
    window.sent = [];
    window.perms = { mouse: true, keyboard: true };
    window.capture = new InputCapture(c, (m) => window.sent.push(m), () => window.perms);
  });
  const sent = async () => page.evaluate(() => window.sent.splice(0));
  await page.mouse.move(249.9, 124.9);   // whole-pixel mouse events would miss pixel (500, 250)
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  let m = await sent();
  check(JSON.stringify(m) === JSON.stringify([{ t: 'mm', x: 0.5, y: 0.5 }, { t: 'md', b: 2, x: 0.5, y: 0.5 }, { t: 'mu', b: 2, x: 0.5, y: 0.5 }]),
    'a pointer position maps to the picture\'s own pixel: ' + JSON.stringify(m));
  await page.mouse.wheel(0, -250);
  await page.mouse.wheel(0, 60);
  await page.waitForTimeout(100);
  m = await sent();
  check(JSON.stringify(m.map((x) => x.d)) === '[120,120]', 'a wheel of 2.5 notches up sends two notches, the rest carried over: ' + JSON.stringify(m));
  await page.keyboard.down('Shift');
  await page.keyboard.down('KeyQ');
  await page.evaluate(() => { window.capture.canvas.blur(); });
  m = await sent();
  check(JSON.stringify(m) === JSON.stringify([{ t: 'kd', c: 'ShiftLeft' }, { t: 'kd', c: 'KeyQ' }, { t: 'ku', c: 'ShiftLeft' }, { t: 'ku', c: 'KeyQ' }]),
    'held keys are released when the picture loses the focus: ' + JSON.stringify(m));
  await page.keyboard.up('KeyQ');
  await page.keyboard.up('Shift');
  await page.evaluate(() => { window.perms = { mouse: false, keyboard: false }; });
  await page.mouse.move(10, 10);
  await page.mouse.click(20, 20);
  await page.keyboard.press('KeyA');
  check((await sent()).length === 0, 'without the user\'s permission nothing is sent');

  // ---- the relay through the browser's WebCrypto ----
  const agent = crypto.createECDH('prime256v1');
  agent.generateKeys();
  const agentKey = agent.getPublicKey(null, 'uncompressed');
  const first = await page.evaluate(async (agentKeyText) => {
    const { RelayCrypto } = await import('/js/relay.js');
    const r = new RelayCrypto();
    window.relay = r;
    const own = await r.generate();
    const ok = await r.derive(agentKeyText);
    const frame = await r.seal(2, new TextEncoder().encode('{"t":"ack","id":1}'));
    return { own, ok, sas: r.sas, frame: btoa(String.fromCharCode(...frame)) };
  }, agentKey.toString('base64'));
  const tech = Buffer.from(first.own, 'base64');
  const shared = agent.computeSecret(tech);
  const h = crypto.createHash('sha256').update(agentKey).update(tech).digest();
  const kat = Buffer.from(crypto.hkdfSync('sha256', shared, h, 'Tandriel relay v1 agent->tech', 32));
  const kta = Buffer.from(crypto.hkdfSync('sha256', shared, h, 'Tandriel relay v1 tech->agent', 32));
  const s = crypto.createHash('sha256').update('Tandriel relay SAS').update(h).digest();
  const digits = String(s.readUInt32BE(0) % 1000000).padStart(6, '0');
  check(first.ok && first.sas === digits.slice(0, 3) + ' ' + digits.slice(3), 'the browser and the agent show the same SAS: ' + first.sas);
  const iv0 = Buffer.alloc(12);
  const frame = Buffer.from(first.frame, 'base64');
  const d = crypto.createDecipheriv('aes-256-gcm', kta, iv0);
  d.setAuthTag(frame.subarray(frame.length - 16));
  let plain = null;
  try { plain = Buffer.concat([d.update(frame.subarray(0, frame.length - 16)), d.final()]); } catch {}
  check(plain && plain[0] === 2 && plain.subarray(1).toString() === '{"t":"ack","id":1}', 'the agent opens a frame the browser sealed');
  const c = crypto.createCipheriv('aes-256-gcm', kat, iv0);
  const sealed = Buffer.concat([c.update(Buffer.from([1, 2, 9, 0, 0, 0])), c.final(), c.getAuthTag()]);
  const opened = await page.evaluate(async (b64) => {
    const f = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
    const o = await window.relay.open(f);
    const again = await window.relay.open(f);   // the counter moved on: a replay fails
    return { channel: o?.channel, payload: o ? [...o.payload] : null, replay: again };
  }, sealed.toString('base64'));
  check(opened.channel === 1 && JSON.stringify(opened.payload) === '[2,9,0,0,0]' && opened.replay === null,
    'the browser opens the agent\'s frame once, and not a replay');
} catch (e) {
  fail(e);
} finally {
  await browser.close();
}
process.exit(failures() ? 1 : 0);
