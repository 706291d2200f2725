// What the console's browser tests share: Debian's chromium through
// playwright-core (a skip when either is missing), the console's own files
// served on http://localhost, and the tally of checks.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const consoleDir = path.resolve(here, '../../console');

let failed = 0;
export const check = (ok, what) => { console.log((ok ? 'ok   ' : 'FAIL ') + what); if (!ok) failed++; };
export const fail = (e) => { console.log('FAIL ' + (e.stack || e)); failed++; };
export const failures = () => failed;

export async function launchChromium() {
  const chromiumPath = spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).stdout.trim();
  if (!chromiumPath) { console.log('SKIP: chromium is not on PATH (scripts/setup installs it)'); process.exit(77); }
  if (!fs.existsSync(path.join(here, 'node_modules/playwright-core'))) { console.log('SKIP: playwright-core is not installed (scripts/setup)'); process.exit(77); }
  const { chromium } = await import('playwright-core');
  return chromium.launch({ executablePath: chromiumPath, headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'] });
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.ico': 'image/x-icon' };

// The console's files on http://localhost (a secure context, so WebCrypto is
// there; nothing leaves the browser); `extra` names further pages by path.
export async function serveConsole(page, extra = {}) {
  await page.route('http://localhost/**', (route) => {
    const rel = new URL(route.request().url()).pathname.replace(/^\/+/, '') || 'index.html';
    if (extra[rel]) return route.fulfill(extra[rel]);
    const file = path.join(consoleDir, rel);
    if (!file.startsWith(consoleDir + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404 });
    route.fulfill({ contentType: types[path.extname(file)] ?? 'application/octet-stream', body: fs.readFileSync(file) });
  });
}
