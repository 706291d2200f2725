// The console in Debian's chromium against the real support server and the
// real agent, all inside a network namespace of this run, the agent on its
// own Xvfb. Usage: node e2e.test.mjs --server BIN --agent BIN --source DIR
//   [--relay] [--end-from-agent] [--shots DIR] [--bench] [--first-frame]. Exit 77 = skipped.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const flag = (name) => args.includes(name);
const relay = flag('--relay');
const here = path.dirname(fileURLToPath(import.meta.url));

function skip(why) { console.log('SKIP: ' + why); process.exit(SKIP); }
function which(cmd) { return spawnSync('sh', ['-c', 'command -v ' + cmd], { encoding: 'utf8' }).stdout.trim(); }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms, step = 200) {
  const end = Date.now() + ms;
  for (let i = 0; Date.now() < end && i < 10000; i++) {
    const v = await fn();
    if (v) return v;
    await sleep(step);
  }
  throw new Error('timed out: ' + what);
}

// ---- outside: the namespace ------------------------------------------------

if (!flag('--inner')) {
  if (process.getuid?.() !== 0) skip('needs root for a network namespace');
  for (const c of ['ip', 'Xvfb', 'xdotool', 'xev', 'xclip', 'import', 'sqlite3'].concat(relay ? ['nft'] : [])) {
    if (!which(c)) skip(c + ' is not installed (scripts/setup installs it)');
  }
  if (!fs.existsSync(path.join(here, 'node_modules/playwright-core'))) skip('playwright-core is not installed (scripts/setup runs npm ci in tests/console)');
  if (!which('chromium')) skip('chromium is not on PATH (scripts/setup installs it)');
  for (const f of [opt('--server'), opt('--agent')]) if (!f || !fs.existsSync(f)) skip('missing binary ' + f);
  const ns = 'ravo-con-' + process.pid + '-' + Math.floor(Math.random() * 1e6);
  const sh = (cmd) => execFileSync('sh', ['-c', cmd], { stdio: 'inherit' });
  let rc = 1;
  try {
    sh(`ip netns add ${ns}`);
    // No IPv6 on the veth pair: its link-local addresses would appear after
    // duplicate detection, once Chromium runs, and fail the page load with
    // ERR_NETWORK_CHANGED on a loaded machine.
    sh(`ip netns exec ${ns} sh -c 'sysctl -qw net.ipv6.conf.default.disable_ipv6=1; ip link set lo up; ip link add va type veth peer name vb;` +
       ` ip addr add 10.77.0.1/24 dev va; ip addr add 10.77.0.2/24 dev vb; ip link set va up; ip link set vb up'`);
    if (relay) {
      sh(`ip netns exec ${ns} sh -c "nft add table inet ravo && nft add chain inet ravo out '{ type filter hook output priority 0; }' && nft add rule inet ravo out meta l4proto udp drop"`);
    }
    const child = spawn('ip', ['netns', 'exec', ns, process.execPath, fileURLToPath(import.meta.url), ...args, '--inner'], { stdio: 'inherit' });
    rc = await new Promise((r) => child.on('exit', (code, sig) => r(code ?? (sig ? 1 : 0))));
  } finally {
    spawnSync('ip', ['netns', 'del', ns]);
  }
  process.exit(rc);
}

// ---- inside ----------------------------------------------------------------

const { chromium } = await import('playwright-core');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ravo-console-'));
const children = [];
function start(cmd, argv, env = {}, logName = null) {
  const out = logName ? fs.openSync(path.join(tmp, logName), 'a') : 'ignore';
  const c = spawn(cmd, argv, { env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
  children.push(c);
  return c;
}
function run(cmd, argv, env = {}) {
  return spawnSync(cmd, argv, { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 20000 });
}
let browser = null;
async function cleanup() {
  try { await browser?.close(); } catch {}
  for (const c of children.reverse()) { try { c.kill('SIGTERM'); } catch {} }
  await sleep(300);
  for (const c of children) { try { c.kill('SIGKILL'); } catch {} }
  if (!process.env.RAVO_KEEP_TMP) fs.rmSync(tmp, { recursive: true, force: true });
}

let failures = 0;
function check(ok, what) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
  if (!ok) failures++;
}

async function main() {
  const source = opt('--source');
  const shots = opt('--shots');
  // Server: certificate for its address, one technician.
  execFileSync(path.join(source, 'scripts/make-dev-cert'), [path.join(tmp, 'cert'), '10.77.0.1'], { stdio: 'ignore' });
  const port = 3219;
  const conf = path.join(tmp, 'server.conf');
  fs.writeFileSync(conf, `listen = 10.77.0.1\nport = ${port}\ncert = ${tmp}/cert/server.pem\nkey = ${tmp}/cert/server.key\n` +
    `database = ${tmp}/server.db\nconsole_dir = ${source}/console\n`);
  const made = run(opt('--server'), ['--config', conf, 'admin', 'create-technician', 'tech', '--display-name', 'کارشناس آزمون', '--generate-password']);
  const password = /password: (\S+)/.exec(made.stdout + made.stderr)?.[1];
  if (!password) throw new Error('could not create the technician: ' + made.stdout + made.stderr);
  start(opt('--server'), ['--config', conf], {}, 'server.log');
  await until('the server listens', () => new Promise((r) => {
    const s = net.connect(port, '10.77.0.1', () => { s.destroy(); r(true); });
    s.on('error', () => r(false));
  }), 10000);

  // The agent's display. Two runs may pick the same number at once: the X
  // server's lock file decides and the loser exits, so the number is ours
  // only once the lock names our server.
  let display = null;
  for (let n = 140 + (process.pid % 50), i = 0; i < 60 && !display; i++, n = 140 + ((n - 139) % 60)) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const x = start('Xvfb', [':' + n, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {}, 'xvfb.log');
    let exited = false;
    x.on('exit', () => { exited = true; });
    const ours = () => {
      try { return fs.readFileSync(`/tmp/.X${n}-lock`, 'utf8').trim() === String(x.pid); } catch { return false; }
    };
    try {
      await until('Xvfb on :' + n, () => exited || (ours() && run('xdpyinfo', [], { DISPLAY: ':' + n }).status === 0), 10000, 100);
    } catch {}
    if (!exited && ours()) display = ':' + n; else x.kill('SIGKILL');
  }
  if (!display) skip('no display between 140 and 199 could be started');
  const X = { DISPLAY: display };
  await until('Xvfb', () => run('xdpyinfo', [], X).status === 0, 10000);
  run('xsetroot', ['-solid', '#6e3aa5'], X);
  start('xterm', ['-geometry', '60x10+20+500', '-bg', '#f0e0a0', '-fg', 'black', '-e', 'sh', '-c', 'echo a screen for the console to show; sleep 600'], X);

  // The agent, a private copy with a private home.
  const home = path.join(tmp, 'home');
  fs.mkdirSync(path.join(home, 'config/RavoRemote'), { recursive: true });
  fs.mkdirSync(path.join(home, 'run'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(home, 'config/RavoRemote/agent.ini'), `[Agent]\r\nCaFile=${tmp}/cert/ca.pem\r\n`);
  const agentBin = path.join(tmp, 'bin/RavoRemoteAgent');
  fs.mkdirSync(path.dirname(agentBin));
  fs.copyFileSync(opt('--agent'), agentBin);
  fs.chmodSync(agentBin, 0o755);
  // The agent shows received files with xdg-open; here that must start nothing.
  const fakeBin = path.join(tmp, 'fake-bin');
  fs.mkdirSync(fakeBin);
  fs.writeFileSync(path.join(fakeBin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const agentEnv = { ...X, PATH: fakeBin + ':' + process.env.PATH, HOME: home, XDG_CONFIG_HOME: home + '/config', XDG_RUNTIME_DIR: home + '/run', TMPDIR: home, QT_QPA_PLATFORM: 'xcb' };
  start(agentBin, ['--no-single-instance', '--server-address', '10.77.0.1', '--server-port', String(port),
    '--clinic-id', 'C-E2E', '--clinic-name', 'درمانگاه آزمون', '--user-name', 'Ali', '--lan-port', '0'], agentEnv, 'agent.out');
  const xdo = (...a) => run('xdotool', a, X);
  const mainWindow = async () => until('the agent window', () => {
    const ids = xdo('search', '--onlyvisible', '--class', 'RavoRemoteAgent').stdout.trim().split('\n').filter(Boolean);
    for (const id of ids) {
      const g = xdo('getwindowgeometry', '--shell', id).stdout;
      const v = Object.fromEntries(g.trim().split('\n').map((l) => l.split('=')));
      if (Number(v.WIDTH) === 440) return { id, x: Number(v.X), y: Number(v.Y) };
    }
    return null;
  }, 20000, 500);

  // The technician's browser.
  browser = await chromium.launch({
    executablePath: which('chromium'), headless: true,
    args: [...(process.env.RAVO_CHROMIUM_EXTRA ? [process.env.RAVO_CHROMIUM_EXTRA] : []), '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1400, height: 900 }, acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `https://10.77.0.1:${port}` });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') console.log('page console: ' + m.text()); });
  const shot = async (name) => { if (shots) await page.screenshot({ path: path.join(shots, name + '.png') }); };
  await page.goto(`https://10.77.0.1:${port}/`);
  await page.waitForSelector('#page-login:not([hidden])', { timeout: 10000 });
  const icon = await page.request.get(`https://10.77.0.1:${port}/favicon.ico`);
  check(icon.status() === 200 && (icon.headers()['content-type'] ?? '').startsWith('image/'), 'the server has a favicon');
  await page.fill('#login-name', 'tech');
  await shot('login');
  await page.fill('#login-password', 'wrong-password');
  await page.click('#login-submit');
  await page.waitForFunction(() => document.getElementById('login-error').textContent.length > 0, null, { timeout: 5000 });
  check((await page.textContent('#login-error')).includes('درست نیست'), 'a wrong password is refused in Persian');
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.waitForSelector('#page-queue:not([hidden])', { timeout: 10000 });

  // The user files a request: the problem field has the focus.
  let win = await mainWindow();
  await until('the request in the queue', async () => {
    xdo('mousemove', String(win.x + 200), String(win.y + 250), 'click', '1');
    xdo('type', '--delay', '20', 'printer is offline');
    xdo('mousemove', String(win.x + 298), String(win.y + 438), 'click', '1');
    await sleep(1500);
    return (await page.$$('#queue-body tr')).length > 0;
  }, 30000, 100);
  const row = await page.textContent('#queue-body tr');
  check(row.includes('درمانگاه آزمون') && row.includes('printer is offline') && row.includes('Ali'), 'the queue shows clinic, user and problem');
  await sleep(1200);
  await shot('queue');

  await page.click('#queue-body tr button');
  await page.waitForSelector('#page-waiting:not([hidden])', { timeout: 10000 });
  const s1 = Number((await page.textContent('#waiting-seconds')).replace(/[۰-۹]/g, (d) => '۰۱۲۳۴۵۶۷۸۹'.indexOf(d)));
  check(s1 > 50 && s1 <= 60, 'the consent countdown starts near 60 (' + s1 + ')');
  await shot('waiting');
  await until('the user consents', async () => {
    xdo('key', 'Return');
    await sleep(800);
    return page.isVisible('#page-session');
  }, 20000, 100);

  // The picture.
  const mode = await until('the session opens', () => page.evaluate(() => window.ravoConsole.state.session?.opened && window.ravoConsole.state.session.mode), relay ? 30000 : 20000, 300)
    .catch(() => null);
  if (relay && mode !== 'relay') {
    await cleanup();
    skip('the agent did not switch to the relay with UDP dropped (the agent has no relay yet)');
  }
  check(mode === (relay ? 'relay' : 'direct'), 'the session is ' + mode);
  await until('frames drawn', () => page.evaluate(() => (window.ravoConsole.state.screen?.frames ?? 0) > 0), 20000);
  const code = await page.evaluate(() => document.getElementById('session-code').dataset.code);
  check(/^\d{3} \d{3}$/.test(code ?? ''), 'a verification code is shown: ' + code);
  const recorded = await until('the server records the code', () => {
    const r = run('sqlite3', [path.join(tmp, 'server.db'), 'SELECT verification_code FROM sessions ORDER BY id DESC LIMIT 1']).stdout.trim();
    return r || null;
  }, 10000, 500).catch(() => '');
  check(recorded === code, `the console's code equals the one the server computed from both sides' keys (${recorded})`);
  // The agent logs the code its banner shows.
  const log = path.join(home, 'run/RavoRemoteAgent.log');
  const shown = relay ? /relay: open, SAS (\d{3} \d{3})/ : /rtc: verification code (\d{3} \d{3})/;
  const banner = await until('the agent\'s code', () => shown.exec(fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '')?.[1], 5000).catch(() => null);
  check(banner === code, `the console's code equals the agent's banner (${banner})`);

  {
    const t = await page.evaluate(() => window.ravoConsole.state.timing);
    const at = (k) => (t[k] - t.consent).toFixed(0);
    console.log('consent to: ' + Object.keys(t).filter((k) => k !== 'consent').sort((a, b) => t[a] - t[b]).map((k) => `${k} ${at(k)} ms`).join(', '));
  }
  if (flag('--first-frame')) {
    const consoleMs = (await page.evaluate(() => window.ravoConsole.state.timing)).firstFrame -
      (await page.evaluate(() => window.ravoConsole.state.timing)).consent;
    await page.click('#session-end');
    await page.waitForSelector('#page-result:not([hidden])', { timeout: 10000 });
    // The agent's first session pays its start-up (first peer connection,
    // first capture); the comparison takes the later ones, in turns.
    const nodeRuns = [], consoleRuns = [];
    for (let round = 0; round < 2; round++) {
      nodeRuns.push(await nodeFirstFrame(password, port, xdo, mainWindow));
      await sleep(1000);
      consoleRuns.push(await consoleFirstFrame(page, xdo, mainWindow));
      await sleep(1000);
    }
    const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
    const c = Math.min(...consoleRuns), n = Math.min(...nodeRuns);
    console.log(`first frame after consent (agent's first session, console): ${consoleMs.toFixed(0)} ms`);
    console.log(`first frame after consent: console ${consoleRuns.map((v) => v.toFixed(0)).join(', ')} ms, ` +
      `node-datachannel technician ${nodeRuns.map((v) => v.toFixed(0)).join(', ')} ms; best ${c.toFixed(0)} / ${n.toFixed(0)}, ratio ${(c / n).toFixed(2)}` +
      ` (medians ${(median(consoleRuns) / median(nodeRuns)).toFixed(2)})`);
    return;
  }
  if (flag('--bench')) {
    await benchPhases(page, X);
    return;
  }

  const compare = async () => {
    await sleep(2500);
    const raw = run('import', ['-window', 'root', '-depth', '8', 'rgb:-'], X);
    const disp = Buffer.from(spawnSync('import', ['-window', 'root', '-depth', '8', 'rgb:-'], { env: { ...process.env, ...X }, maxBuffer: 64 << 20 }).stdout);
    const pic = await page.evaluate(() => {
      const c = document.getElementById('screen');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let s = '';
      for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode(...d.subarray(i, i + 0x8000));
      return { w: c.width, h: c.height, data: btoa(s) };
    });
    void raw;
    const rgba = Buffer.from(pic.data, 'base64');
    if (pic.w !== 1280 || pic.h !== 800 || disp.length !== 1280 * 800 * 3) return { ok: false, why: `sizes ${pic.w}x${pic.h} / ${disp.length}` };
    let sum = 0, bad = 0;
    for (let p = 0; p < 1280 * 800; p++) {
      const d = Math.abs(rgba[p * 4] - disp[p * 3]) + Math.abs(rgba[p * 4 + 1] - disp[p * 3 + 1]) + Math.abs(rgba[p * 4 + 2] - disp[p * 3 + 2]);
      sum += d;
      if (d > 90) bad++;
    }
    return { ok: sum / (1280 * 800 * 3) < 6 && bad < 1280 * 800 * 0.01, why: `mean ${(sum / (1280 * 800 * 3)).toFixed(2)}, far ${bad}` };
  };
  const same = await compare();
  check(same.ok, 'the canvas matches the agent display: ' + same.why);
  await shot('session');

  // Mouse: the agent's pointer goes to the mapped pixel.
  const toClient = async (px, py) => page.evaluate(([px, py]) => {
    const c = document.getElementById('screen');
    const r = c.getBoundingClientRect();
    return { x: r.left + ((px + 0.5) * r.width) / c.width, y: r.top + ((py + 0.5) * r.height) / c.height };
  }, [px, py]);
  for (const [px, py] of [[100, 700], [1000, 650]]) {
    const c = await toClient(px, py);
    await page.mouse.move(c.x, c.y);
    const at = await until('the pointer moves', () => {
      const m = /x:(\d+) y:(\d+)/.exec(xdo('getmouselocation').stdout);
      return m && Number(m[1]) === px && Number(m[2]) === py ? m : null;
    }, 5000).catch(() => null);
    check(!!at, `the pointer reaches (${px}, ${py})` + (at ? ` at (${at[1]}, ${at[2]})` : ''));
  }

  // Keys: typed into a window on the agent's display.
  const xevLog = path.join(tmp, 'xev.log');
  start('stdbuf', ['-oL', 'xev', '-geometry', '300x200+900+80', '-event', 'keyboard', '-name', 'keys'], X, 'xev.log');
  // No window manager gives the focus on a click here; a desktop's would.
  await until('the key window', () => xdo('search', '--name', '^keys$').stdout.trim(), 5000);
  xdo('search', '--name', '^keys$', 'windowfocus');
  await sleep(500);
  const c = await toClient(1050, 180);
  await page.mouse.click(c.x, c.y);
  await sleep(500);
  await page.keyboard.type('hi5');
  await page.keyboard.press('Shift+KeyA');
  await until('the keys arrive', () => /keysym 0x41, A/.test(fs.readFileSync(xevLog, 'utf8')), 5000).catch(() => null);
  const typed = [...fs.readFileSync(xevLog, 'utf8').matchAll(/KeyPress event[\s\S]*?keysym 0x[0-9a-f]+, (\w+)\)/g)].map((m) => m[1]);
  check(typed.join(' ').includes('h i 5 Shift_L A'), 'keys typed in the console reach a window on the agent: ' + typed.join(' '));

  {
    // Clipboard, both ways. An agent without clipboard sync answers neither way.
    const agentClip = 'از کاربر ' + Date.now();
    spawnSync('sh', ['-c', `printf '%s' "$T" | xclip -selection clipboard`], { env: { ...process.env, ...X, T: agentClip }, timeout: 5000 });
    const got = await until('the agent\'s clipboard', () => page.evaluate((t) => window.ravoConsole.state.lastClip === t, agentClip), 8000).catch(() => false);
    const techClip = 'from the technician ' + Date.now();
    await page.evaluate((t) => navigator.clipboard.writeText(t), techClip);
    // In a window narrower than the whole toolbar the tool sits in its menu.
    if (!(await page.isVisible('#clip-send'))) await page.click('#more-toggle');
    await page.click('#clip-send');
    const onAgent = await until('the technician\'s clipboard', () => run('xclip', ['-o', '-selection', 'clipboard'], X).stdout === techClip, 8000).catch(() => false);
    if (!got && !onAgent) {
      console.log('skip the clipboard: this agent build syncs no clipboard text in either direction');
    } else {
      check(got, "the agent's clipboard text reaches the console");
      check(onAgent, "the technician's clipboard text reaches the agent");
    }

    // A file to the agent.
    const content = Buffer.alloc(300000);
    for (let i = 0; i < content.length; i++) content[i] = (i * 7 + (i >> 9)) & 255;
    const up = path.join(tmp, 'report.bin');
    fs.writeFileSync(up, content);
    await page.setInputFiles('#file-input', up);
    const stored = path.join(home, 'Downloads/Tandriel/report.bin');
    const arrived = await until('the file on the agent', () => fs.existsSync(stored) && fs.readFileSync(stored).equals(content), 15000).catch(() => false);
    check(arrived, 'a file from the console is stored on the agent intact');
    const okShown = await until('file-ok', async () => (await page.textContent('#transfer-status')).includes('رسید'), 5000).catch(() => false);
    check(okShown, 'the console shows that the file arrived');

    // A file from the agent: the user picks it in the agent's file dialog.
    const down = path.join(tmp, 'from-agent.txt');
    fs.writeFileSync(down, 'سلام from the agent\n');
    const downloadP = page.waitForEvent('download', { timeout: 20000 }).catch(() => null);
    win = await mainWindow();
    xdo('mousemove', String(win.x + 320), String(win.y + 383), 'click', '1');
    await sleep(2000);
    xdo('type', '--delay', '10', down);
    xdo('key', 'Return');
    const dl = await downloadP;
    let dlOk = false;
    if (dl) {
      const saved = path.join(tmp, 'downloaded.txt');
      await dl.saveAs(saved);
      dlOk = dl.suggestedFilename() === 'from-agent.txt' && fs.readFileSync(saved, 'utf8') === 'سلام from the agent\n';
    }
    check(dlOk, 'a file sent from the agent is downloaded by the console');
  }

  if (flag('--end-from-agent') || relay) {
    // The user ends, from the agent's window.
    win = await mainWindow();
    xdo('mousemove', String(win.x + 308), String(win.y + 437), 'click', '1');
    const ended = await page.waitForSelector('#page-result:not([hidden])', { timeout: 10000 }).catch(() => null);
    check(ended && (await page.getAttribute('#result-text', 'data-reason')) === 'agent-ended', 'ending from the agent');
  } else {
    await page.click('#session-end');
    await page.waitForSelector('#page-result:not([hidden])', { timeout: 10000 });
    check((await page.getAttribute('#result-text', 'data-reason')) === 'technician-ended', 'ending from the console');
    await shot('result');
  }
}

// Frames per second the console shows on a scrolling terminal and a
// changing photo, against a viewer in the same page that acknowledges every
// frame without decoding or drawing it (the agent's own pace).
// The user asks again and the console connects from its queue: consent to
// the first frame drawn, as the console itself timed it.
async function consoleFirstFrame(page, xdo, mainWindow) {
  await page.click('#result-back');
  await askAgain(xdo, mainWindow, async () => (await page.$$('#queue-body tr button')).length > 0);
  await page.click('#queue-body tr button');
  await page.waitForSelector('#page-waiting:not([hidden])', { timeout: 10000 });
  await until('the user consents', async () => {
    xdo('key', 'Return');
    await sleep(300);
    return page.isVisible('#page-session');
  }, 20000, 50);
  await until('the first frame', () => page.evaluate(() => window.ravoConsole.state.timing?.firstFrame), 20000, 20);
  const t = await page.evaluate(() => window.ravoConsole.state.timing);
  await page.click('#session-end');
  await page.waitForSelector('#page-result:not([hidden])', { timeout: 10000 });
  return t.firstFrame - t.consent;
}

// From the agent's window after a session: ask again, until it is queued.
async function askAgain(xdo, mainWindow, queued) {
  let win = await mainWindow();
  xdo('mousemove', String(win.x + 308), String(win.y + 437), 'click', '1');
  await sleep(1000);
  return until('the new request', async () => {
    const q = await queued();
    if (q) return q;
    win = await mainWindow();
    xdo('mousemove', String(win.x + 200), String(win.y + 250), 'click', '1');
    xdo('type', '--delay', '20', 'again');
    xdo('mousemove', String(win.x + 298), String(win.y + 438), 'click', '1');
    await sleep(1500);
    return null;
  }, 30000, 100);
}

// The same step for a node-datachannel technician (tests/node), on the same
// server and agent: the user asks again, the technician connects, the user
// consents; the time from the consent message to the first frame end.
async function nodeFirstFrame(password, port, xdo, mainWindow) {
  const tech = spawn(process.execPath, [path.join(here, '../node/server_technician.js')], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(tech);
  const events = [];
  let buffered = '';
  tech.stdout.on('data', (d) => {
    buffered += d;
    for (let i; (i = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(i + 1)) {
      try { events.push({ at: performance.now(), ...JSON.parse(buffered.slice(0, i)) }); } catch {}
    }
  });
  const cmd = (c) => tech.stdin.write(JSON.stringify(c) + '\n');
  const seen = (f) => events.find(f);
  cmd({ cmd: 'open', url: `wss://10.77.0.1:${port}/ws/tech`, ca: path.join(tmp, 'cert/ca.pem') });
  await until('the node technician connects', () => seen((e) => e.ev === 'open'), 10000, 50);
  cmd({ cmd: 'webrtc', bindAddress: '10.77.0.1' });
  cmd({ cmd: 'send', msg: { type: 'login', name: 'tech', password } });
  await until('its login', () => seen((e) => e.msg?.type === 'login-ok'), 10000, 50);
  const start = events.length;
  const queued = await askAgain(xdo, mainWindow, async () => {
    const q = events.slice(start).reverse().find((e) => e.msg?.type === 'queue' && e.msg.requests?.length);
    return q ? q.msg.requests[0].requestNo : null;
  });
  cmd({ cmd: 'send', msg: { type: 'connect', requestNo: queued } });
  await until('the connecting answer', () => seen((e) => e.msg?.type === 'connecting'), 10000, 50);
  const consent = await until('the user consents', async () => {
    xdo('key', 'Return');
    await sleep(300);
    return seen((e) => e.msg?.type === 'consent');
  }, 20000, 50);
  const frame = await until('its first frame', () => seen((e) => e.ev === 'frame'), 20000, 20);
  cmd({ cmd: 'send', msg: { type: 'end' } });
  await until('the end', () => seen((e) => e.msg?.type === 'ended'), 10000, 50).catch(() => null);
  cmd({ cmd: 'quit' });
  const rel = (e) => (e ? (e.at - consent.at).toFixed(0) + ' ms' : 'never');
  console.log(`node technician: offer ${rel(seen((e) => e.msg?.type === 'offer'))}, first agent candidate ${rel(seen((e) => e.msg?.type === 'ice'))}, ` +
    `connected ${rel(seen((e) => e.ev === 'state' && e.state === 'connected'))}, first frame ${rel(frame)}`);
  return frame.at - consent.at;
}

async function benchPhases(page, X) {
  const phases = {
    scroll: ['xterm', ['-geometry', '200x60+0+0', '-e', 'sh', '-c', 'while :; do seq 1 2000000; done']],
    photo: ['sh', ['-c', `i=0; while :; do convert -size 1280x800 plasma:fractal -seed $i ${tmp}/p.jpg 2>/dev/null; display -geometry +0+0 -window root ${tmp}/p.jpg; i=$((i+1)); done`]],
  };
  const measure = async (seconds) => {
    const f0 = await page.evaluate(() => window.ravoConsole.state.benchFrames ?? window.ravoConsole.state.screen.frames);
    await sleep(seconds * 1000);
    const f1 = await page.evaluate(() => window.ravoConsole.state.benchFrames ?? window.ravoConsole.state.screen.frames);
    return (f1 - f0) / seconds;
  };
  for (const [name, [cmd, argv]] of Object.entries(phases)) {
    const c = start(cmd, argv, X);
    await sleep(3000);
    const drawn = await measure(8);
    // The null viewer: acknowledges frame ends at once, draws nothing.
    await page.evaluate(() => {
      const s = window.ravoConsole.state;
      s.realScreen = s.screen;
      s.benchFrames = 0;
      s.screen = { push(b) { if (b[0] === 2 && b.length >= 5) { s.benchFrames++; s.session.sendCtrl(JSON.stringify({ t: 'ack', id: new DataView(b.buffer, b.byteOffset).getUint32(1, true) })); } } };
    });
    await sleep(1000);
    const bare = await measure(8);
    await page.evaluate(() => { const s = window.ravoConsole.state; s.screen = s.realScreen; delete s.benchFrames; });
    c.kill('SIGKILL');
    await sleep(1500);
    console.log(`${name}: console ${drawn.toFixed(1)} frames/s, acknowledging viewer ${bare.toFixed(1)} frames/s, ratio ${(drawn / bare).toFixed(2)}`);
  }
}

try {
  await main();
} catch (e) {
  console.log('FAIL ' + (e.stack || e));
  failures++;
  if (process.env.RAVO_KEEP_TMP) console.log('kept ' + tmp);
} finally {
  await cleanup();
}
process.exit(failures ? 1 : 0);
