// The console's first full frame at 1920 × 1080 in chromium: decoding and
// drawing every rectangle through the console's screen view, against
// decoding the same images alone (createImageBitmap, all in parallel).
// Prints the median of 7 rounds of each and their ratio.
//   node bench/console/decode_bench.mjs
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const consoleDir = path.resolve(here, '../../console');
const require = createRequire(path.resolve(here, '../../tests/console/package.json'));
const { chromium } = require('playwright-core');
const exe = spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).stdout.trim();
if (!exe) { console.log('chromium is not on PATH'); process.exit(1); }

const browser = await chromium.launch({ executablePath: exe, headless: true, args: ['--disable-background-networking', '--no-first-run'] });
const page = await browser.newPage();
await page.route('http://localhost/**', (route) => {
  const rel = new URL(route.request().url()).pathname.replace(/^\/+/, '');
  if (rel === 'blank.html') return route.fulfill({ contentType: 'text/html', body: '<!doctype html><body></body>' });
  const file = path.join(consoleDir, rel);
  if (!file.startsWith(consoleDir + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404 });
  route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(file) });
});
await page.goto('http://localhost/blank.html');
const result = await page.evaluate(async () => {
  const { ScreenView } = await import('/js/screen.js');
  const W = 1920, H = 1080;
  // A desktop-like picture: flat panels with text-like noise (PNG) and a photo-like band (JPEG).
  const src = new OffscreenCanvas(W, H);
  const g = src.getContext('2d');
  g.fillStyle = '#f3f3f3'; g.fillRect(0, 0, W, H);
  for (let i = 0; i < 4000; i++) { g.fillStyle = i % 3 ? '#222' : '#1E3F77'; g.fillRect((i * 37) % W, (i * 53) % 700, 6 + (i % 9), 9); }
  const grad = g.createLinearGradient(0, 700, W, H);
  grad.addColorStop(0, '#a33'); grad.addColorStop(0.5, '#3a6'); grad.addColorStop(1, '#36c');
  g.fillStyle = grad; g.fillRect(0, 700, W, 380);
  for (let i = 0; i < 3000; i++) { g.fillStyle = `hsl(${i % 360} 60% 50% / 0.3)`; g.beginPath(); g.arc((i * 71) % W, 700 + (i * 13) % 380, 8, 0, 7); g.fill(); }
  // Rectangles of 256 × 64, as runs of changed tiles.
  const rects = [];
  for (let y = 0; y < H; y += 64) for (let x = 0; x < W; x += 256) {
    const w = Math.min(256, W - x), h = Math.min(64, H - y);
    const c = new OffscreenCanvas(w, h);
    c.getContext('2d').drawImage(src, x, y, w, h, 0, 0, w, h);
    const jpeg = y >= 700;
    const blob = await c.convertToBlob(jpeg ? { type: 'image/jpeg', quality: 0.5 } : { type: 'image/png' });
    const body = new Uint8Array(await blob.arrayBuffer());
    const m = new Uint8Array(9 + body.length);
    const v = new DataView(m.buffer);
    m[0] = jpeg ? 1 : 3; v.setUint16(1, x, true); v.setUint16(3, y, true); v.setUint16(5, w, true); v.setUint16(7, h, true);
    m.set(body, 9);
    rects.push(m);
  }
  const bytes = rects.reduce((s, r) => s + r.length, 0);
  const canvas = document.createElement('canvas');
  document.body.append(canvas);
  const median = (a) => a.sort((p, q) => p - q)[a.length >> 1];
  const full = [], alone = [];
  for (let round = 0; round < 7; round++) {
    let t = performance.now();
    await Promise.all(rects.map((r) => createImageBitmap(new Blob([r.subarray(9)], { type: r[0] === 1 ? 'image/jpeg' : 'image/png' })).then((b) => b.close())));
    alone.push(performance.now() - t);
    t = performance.now();
    await new Promise((resolve) => {
      const view = new ScreenView(canvas, resolve);
      view.resize(W, H);
      for (const r of rects) view.push(r);
      view.push(new Uint8Array([2, 1, 0, 0, 0]));
    });
    canvas.getContext('2d').getImageData(0, 0, 1, 1);   // the drawing is done, not just queued
    full.push(performance.now() - t);
  }
  return { rects: rects.length, bytes, full: median(full), alone: median(alone) };
});
await browser.close();
console.log(`first frame 1920x1080: ${result.rects} rectangles, ${(result.bytes / 1024).toFixed(0)} KiB`);
console.log(`decode + draw (console): ${result.full.toFixed(1)} ms; decode alone: ${result.alone.toFixed(1)} ms; ratio ${(result.full / result.alone).toFixed(2)}`);
