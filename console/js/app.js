// The console's pages and its conversation with the support server.
import { AgentSession } from './session.js';
import { ScreenView, screenSizeAllowed } from './screen.js';
import { InputCapture } from './input.js';
import { FileEngine, plainText } from './files.js';
import { CHORDS } from './keys.js';
import { LOGIN_FAILED, CONNECT_FAILED, RESULTS, waitingText, persianDigits } from './texts.js';

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = 'ravo.token';
const CLIP_LIMIT = 60000;
const VIEW_KEY = 'ravo.view';
const ZOOMS = [0.25, 0.33, 0.5, 0.67, 0.75, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 3];

const state = {
  ws: null,
  loggedIn: false,
  queue: [],
  pending: null,         // the target of a connect waiting for its answer
  target: null,          // the "connecting" message
  perms: { mouse: false, keyboard: false, admin: false },
  session: null,
  screen: null,
  input: null,
  files: null,
  reconnectDelay: 1000,
  lastAdminNotice: 0,
  countdown: null,
  view: loadView(),
};

function show(page) {
  for (const p of document.querySelectorAll('.page')) p.hidden = p.id !== 'page-' + page;
  state.page = page;
}

function setServerState(kind, text) {
  $('server-dot').className = 'dot ' + (kind === 'ok' ? 'ok' : kind === 'bad' ? 'bad' : '');
  $('server-state').textContent = text;
}

// ---- server socket ---------------------------------------------------------

function connectServer() {
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws/tech');
  ws.binaryType = 'arraybuffer';
  state.ws = ws;
  setServerState('wait', 'در حال اتصال به سرور…');
  ws.onopen = () => {
    state.reconnectDelay = 1000;
    setServerState('ok', 'متصل به سرور');
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (token) send({ type: 'resume', token });
    else show('login');
  };
  ws.onmessage = (e) => {
    if (typeof e.data !== 'string') { state.session?.onRelayFrame(new Uint8Array(e.data)); return; }
    let m;
    try { m = JSON.parse(e.data); } catch { return; }
    if (m && typeof m === 'object' && typeof m.type === 'string') {
      if (state.timing) state.timing['msg-' + m.type] ??= performance.now();
      handle(m);
    }
  };
  ws.onclose = () => {
    if (state.ws !== ws) return;
    state.ws = null;
    state.loggedIn = false;
    setServerState('bad', 'ارتباط با سرور قطع شد؛ تلاش دوباره…');
    if (state.session || state.target) finish('server-lost');
    setTimeout(connectServer, state.reconnectDelay);
    state.reconnectDelay = Math.min(state.reconnectDelay * 2, 30000);
  };
}

function send(m) {
  if (state.ws?.readyState !== WebSocket.OPEN) return false;
  state.ws.send(JSON.stringify(m));
  return true;
}

function sendBinary(bytes) {
  if (state.ws?.readyState !== WebSocket.OPEN) return false;
  state.ws.send(bytes);
  return true;
}

function handle(m) {
  switch (m.type) {
    case 'login-ok':
      state.loggedIn = true;
      if (typeof m.token === 'string') sessionStorage.setItem(TOKEN_KEY, m.token);
      $('who').hidden = false;
      $('who-name').textContent = m.displayName || m.name || '';
      $('login-password').value = '';
      if (!state.session && !state.target) show('queue');
      break;
    case 'login-failed':
      sessionStorage.removeItem(TOKEN_KEY);
      show('login');
      $('login-submit').disabled = false;
      $('login-error').textContent = (LOGIN_FAILED[m.reason] ?? 'ورود ممکن نشد.') +
        (Number.isInteger(m.retryAfterSeconds) ? ' (' + persianDigits(Math.ceil(m.retryAfterSeconds / 60)) + ' دقیقه دیگر)' : '');
      break;
    case 'queue':
      state.queue = Array.isArray(m.requests) ? m.requests : [];
      renderQueue();
      break;
    case 'connecting':
      state.target = m;
      state.pending = null;
      startWaiting(m);
      break;
    case 'connect-failed':
      state.pending = null;
      $('queue-notice').textContent = CONNECT_FAILED[m.reason] ?? 'اتصال ممکن نشد.';
      break;
    case 'consent':
      state.timing = { consent: performance.now() };
      stopCountdown();
      if (m.result === 'accepted') startSession(m);
      else finish(m.result === 'denied' ? 'denied' : 'timeout');
      break;
    case 'offer':
      if (state.timing) state.timing.offer ??= performance.now();
      state.session?.onOffer(m.sdp, m.commit);
      break;
    case 'reveal': state.session?.onReveal(m.nonce); break;
    case 'ice': state.session?.onIce(m); break;
    case 'relay-key': state.session?.onRelayKey(m); break;
    case 'ended': finish(m.reason); break;
    case 'error':
      if (m.reason === 'not-logged-in') show('login');
      break;
    default: break;
  }
}

// ---- login and queue -------------------------------------------------------

function renderQueue() {
  const body = $('queue-body');
  body.replaceChildren();
  for (const r of state.queue) {
    const tr = document.createElement('tr');
    // The agent's texts: controls and reordering marks removed, each in an
    // isolate so that it cannot reorder what stands around it.
    const cell = (text, cls) => {
      const td = document.createElement('td');
      const b = document.createElement('bdi');
      b.textContent = plainText(text);
      td.append(b);
      if (cls) td.className = cls;
      tr.append(td);
      return td;
    };
    cell(persianDigits(r.requestNo));
    const clinic = cell(r.clinicName);
    if (r.clinicId) { const small = document.createElement('div'); small.className = 'secondary'; small.dir = 'ltr'; small.textContent = plainText(r.clinicId); clinic.append(small); }
    const pc = cell(r.machineName); pc.dir = 'ltr';
    cell(r.userName || r.windowsUser);
    cell(r.problem, 'problem');
    const wait = cell('', 'wait');
    wait.dataset.filed = String(r.waitingSeconds ?? 0);
    const td = document.createElement('td');
    const b = document.createElement('button');
    b.className = 'success';
    b.textContent = 'اتصال';
    b.addEventListener('click', () => connect({ type: 'connect', requestNo: r.requestNo }, r));
    td.append(b);
    tr.append(td);
    body.append(tr);
  }
  $('queue-empty').hidden = state.queue.length > 0;
  $('queue-count').textContent = persianDigits(state.queue.length);
  state.queueReceived = Date.now();
  tickQueue();
}

function tickQueue() {
  const elapsed = (Date.now() - (state.queueReceived ?? Date.now())) / 1000;
  for (const td of document.querySelectorAll('td.wait')) {
    const s = Number(td.dataset.filed) + elapsed;
    td.textContent = waitingText(s);
    td.classList.toggle('long', s >= 600);
  }
}

function connect(message, request) {
  if (state.pending || state.target || state.session) return;
  $('queue-notice').textContent = '';
  state.pending = request ?? {};
  send(message);
}

// ---- waiting for consent ---------------------------------------------------

// Clinic, computer and user, each isolated so that mixed scripts keep their order.
function describe(el, m) {
  const who = m.userName || m.windowsUser || '';
  el.replaceChildren();
  for (const t of [m.clinicName, m.machineName, who].map(plainText).filter(Boolean)) {
    if (el.childNodes.length) el.append(' · ');
    const b = document.createElement('bdi');
    b.textContent = '«' + t + '»';
    el.append(b);
  }
}

function startWaiting(m) {
  show('waiting');
  describe($('waiting-target'), m);
  const total = Number.isInteger(m.consentSeconds) && m.consentSeconds > 0 ? m.consentSeconds : 60;
  const until = Date.now() + total * 1000;
  const tick = () => {
    const left = Math.max(0, Math.ceil((until - Date.now()) / 1000));
    $('waiting-seconds').textContent = persianDigits(left);
  };
  tick();
  stopCountdown();
  state.countdown = setInterval(tick, 250);
}

function stopCountdown() {
  if (state.countdown) clearInterval(state.countdown);
  state.countdown = null;
}

// ---- the session -----------------------------------------------------------

function startSession(consent) {
  const target = state.target ?? {};
  state.perms = { mouse: consent.mouse === true, keyboard: consent.keyboard === true, admin: consent.admin === true };
  show('session');
  describe($('session-target'), target);
  $('session-code').textContent = '--- ---';
  $('session-mode').textContent = '';
  $('stage-wait').hidden = false;
  $('notices').replaceChildren();
  // Administrator windows are a kind of control: without mouse or keyboard
  // the session is view only, whatever else was granted.
  const control = [state.perms.mouse && 'ماوس', state.perms.keyboard && 'صفحه‌کلید'].filter(Boolean);
  if (control.length && state.perms.admin) control.push('پنجره‌های مدیر');
  $('session-perms').textContent = control.length ? 'اجازه‌ها: ' + control.join('، ') : 'فقط مشاهده';
  $('clip-send').disabled = !state.perms.keyboard;
  $('file-button').disabled = !state.perms.keyboard;

  const canvas = $('screen');
  state.screen = new ScreenView(canvas, (seq) => {
    if (state.timing) state.timing.firstFrame ??= performance.now();
    sendCtrl({ t: 'ack', id: seq });
    $('stage-wait').hidden = true;
  }, () => {
    if (state.session !== session) return;
    send({ type: 'end' });
    finish('bad-screen');
  });
  // TURN credentials come with the consent, not before.
  const ice = Array.isArray(consent.iceServers) ? consent.iceServers : target.iceServers;
  const session = new AgentSession(ice, send, sendBinary, {
    screen: (b) => {
      if (state.timing) state.timing.firstMessage ??= performance.now();
      state.screen?.push(b);
    },
    ctrl: (t) => onCtrl(t),
    fileText: (t) => state.files?.onText(t),
    fileBinary: (b) => state.files?.onBinary(b),
    open: (mode) => {
      if (state.timing) state.timing.open ??= performance.now();
      $('session-mode').textContent = mode === 'relay' ? 'از راه رله رمزنگاری‌شده' : 'ارتباط مستقیم';
      $('stage-wait').textContent = 'در انتظار تصویر…';
      sendCtrl({ t: 'quality', q: Number($('quality').value) });
      canvas.focus({ preventScroll: true });
    },
    answered: () => { if (state.timing) state.timing.answer ??= performance.now(); },
    // When each step of the connection first happened (the benchmark reads them).
    state: (what) => { if (state.timing) state.timing[what] ??= performance.now(); },
    code: (kind, text) => {
      $('session-code').textContent = text === '------' ? '--- ---' : persianDigits(text);
      $('session-code').dataset.code = text;
      $('session-code').dataset.kind = kind;
    },
    failed: (reason) => {
      if (state.session !== session) return;
      send({ type: 'end' });
      finish(reason.startsWith('relay:') ? 'relay' : reason);
    },
  });
  state.session = session;
  state.files = new FileEngine({
    sendText: (t) => session.sendFileText(t),
    sendBinary: (b) => session.sendFileBinary(b),
    buffered: () => session.fileBuffered(),
    status: (text, warn) => transferNote(text, warn),
    progress: (dir, name, percent) => {
      // A transfer that ended takes its open question with it.
      if (percent === null) { if (dir === 'in') $('notices').querySelector('[data-key="pick"]')?.remove(); return; }
      transferNote([dir === 'out' ? 'در حال ارسال ' : 'در حال دریافت ', quotedName(name), ': ' + persianDigits(percent) + '٪'], false);
    },
    save: (name, blob, risky) => offerSave(name, blob, risky),
    pick: typeof window.showSaveFilePicker === 'function' ? (name, size) => pickSaveFile(name, size) : null,
  });
  state.input?.releaseAll();
}

function sendCtrl(m) {
  return state.session?.sendCtrl(JSON.stringify(m)) ?? false;
}

function onCtrl(text) {
  let m;
  try { m = JSON.parse(text); } catch { return; }
  if (!m || typeof m !== 'object') return;
  if (m.t === 'screen') {
    const w = m.w, h = m.h;
    if (!screenSizeAllowed(w, h)) {
      send({ type: 'end' });
      finish('bad-screen');
      return;
    }
    state.screen.resize(w, h);
    layoutPicture();
    fillMonitors(Number.isInteger(m.monitors) ? m.monitors : 1, Number.isInteger(m.monitor) ? m.monitor : 0);
  } else if (m.t === 'clip' && typeof m.text === 'string') {
    receiveClip(m.text);
  } else if (m.t === 'notice' && m.code === 'admin-window') {
    const text = m.system === true
      ? 'ورودی شما به پنجره‌ای در سطح سیستم رسید که حتی با دسترسی مدیر قابل کنترل نیست.'
      : m.elevated === true
        ? 'ورودی شما به پنجره‌ای با دسترسی مدیر نرسید: کاربر اجازه کنترل پنجره‌های مدیر را نداده است.'
        : 'ورودی شما به پنجره‌ای با دسترسی مدیر (Administrator) نرسید: برنامه کاربر با دسترسی عادی اجرا می‌شود.';
    note('admin', 'warn', [text], [], 10000);
  }
}

function fillMonitors(count, current) {
  const select = $('monitor');
  select.replaceChildren();
  const add = (value, label) => {
    const o = document.createElement('option');
    o.value = String(value);
    o.textContent = label;
    select.append(o);
  };
  for (let i = 0; i < Math.min(count, 16); i++) add(i, i === 0 ? 'اصلی' : persianDigits(i + 1));
  if (count > 1) add(-1, 'همه');
  select.value = String(current);
  select.disabled = count < 2;
}

// ---- the picture's size ----------------------------------------------------

function loadView() {
  try {
    const v = JSON.parse(localStorage.getItem(VIEW_KEY) ?? '{}');
    return { fit: v.fit !== false, zoom: ZOOMS.includes(v.zoom) ? v.zoom : 1 };
  } catch { return { fit: true, zoom: 1 }; }
}

function saveView() {
  try { localStorage.setItem(VIEW_KEY, JSON.stringify(state.view)); } catch {}
}

// Fit: the whole picture inside the stage, never enlarged. Otherwise the
// chosen zoom of the actual size, scrolled inside the stage.
function layoutPicture() {
  const canvas = $('screen'), stage = $('stage'), scroller = $('scroller');
  const w = state.screen?.announced.w || canvas.width, h = state.screen?.announced.h || canvas.height;
  const fit = state.view.fit;
  const scale = fit ? Math.min(1, stage.clientWidth / w, stage.clientHeight / h) || 1 : state.view.zoom;
  canvas.style.width = Math.max(1, Math.floor(w * scale)) + 'px';
  canvas.style.height = Math.max(1, Math.floor(h * scale)) + 'px';
  scroller.classList.toggle('fit', fit);
  $('view-fit').setAttribute('aria-pressed', String(fit));
  $('zoom-level').textContent = persianDigits(Math.round(scale * 100)) + '٪';
}

function setView(change) {
  Object.assign(state.view, change);
  saveView();
  // Settle the picture after the screen header's resize has run.
  (state.screen?.settled() ?? Promise.resolve()).then(layoutPicture);
  layoutPicture();
}

function zoomStep(dir) {
  const canvas = $('screen');
  const current = state.view.fit ? canvas.clientWidth / (state.screen?.announced.w || canvas.width) : state.view.zoom;
  const next = dir > 0 ? ZOOMS.find((z) => z > current + 0.001) : [...ZOOMS].reverse().find((z) => z < current - 0.001);
  setView({ fit: false, zoom: next ?? (dir > 0 ? ZOOMS.at(-1) : ZOOMS[0]) });
}

// ---- notices over the picture ---------------------------------------------

// One notice per key, replaced when the same key comes again; each closes
// with its own button (and after timeoutMs when given). parts are texts of
// the console's own or elements; buttons [{label, action}] close it first.
function note(key, kind, parts, buttons = [], timeoutMs = 0) {
  const strip = $('notices');
  strip.querySelector(`[data-key="${key}"]`)?.remove();
  const box = document.createElement('div');
  box.className = 'note ' + kind;
  box.dataset.key = key;
  box.setAttribute('role', kind === 'warn' ? 'alert' : 'status');
  const text = document.createElement('span');
  text.className = 'text';
  if (key === 'transfer') text.id = 'transfer-status';
  text.append(...parts);
  box.append(text);
  const close = () => { clearTimeout(box.timer); box.remove(); };
  for (const b of buttons) {
    const el = document.createElement('button');
    el.textContent = b.label;
    el.dataset.action = b.id ?? '';
    el.addEventListener('click', () => { close(); b.action(); });
    box.append(el);
  }
  const x = document.createElement('button');
  x.className = 'close';
  x.textContent = '×';
  x.title = 'بستن';
  x.setAttribute('aria-label', 'بستن');
  x.addEventListener('click', () => { close(); buttons.find((b) => b.onClose)?.onClose(); });
  box.append(x);
  if (timeoutMs) box.timer = setTimeout(close, timeoutMs);
  strip.append(box);
  return box;
}

function transferNote(parts, warn) {
  note('transfer', warn ? 'warn' : 'info', Array.isArray(parts) ? parts : [parts]);
}

// Text from the agent, cleaned and isolated, cut short for a notice.
function isolated(text, max = 200) {
  const b = document.createElement('bdi');
  const t = plainText(text);
  b.textContent = t.length > max ? t.slice(0, max) + '…' : t;
  return b;
}

function quotedName(name) {
  const b = isolated(name, 150);
  b.textContent = '«' + b.textContent + '»';
  return b;
}

// ---- clipboard and received files -----------------------------------------

// The agent's clipboard goes into the technician's only while this window
// has the focus; otherwise it waits behind a button.
function receiveClip(text) {
  if (text.length > CLIP_LIMIT) return;
  state.lastClip = text;
  const offer = () => note('clip', 'info', ['کلیپ‌بورد کاربر رسید (در کلیپ‌بورد شما نوشته نشد): ', isolated(text, 120)],
    [{ id: 'clip-copy', label: 'کپی در کلیپ‌بورد من', action: () => copyClip(text) }]);
  if (!document.hasFocus() || document.visibilityState !== 'visible' || !navigator.clipboard) { offer(); return; }
  navigator.clipboard.writeText(text).then(() => {
    state.clipWritten = text;
    note('clip', 'info', ['کلیپ‌بورد کاربر در کلیپ‌بورد شما نوشته شد: ', isolated(text, 120)], [], 15000);
  }, offer);
}

function copyClip(text) {
  navigator.clipboard?.writeText(text).then(() => {
    state.clipWritten = text;
    note('clip', 'info', ['کلیپ‌بورد کاربر در کلیپ‌بورد شما نوشته شد: ', isolated(text, 120)], [], 15000);
  }, () => note('clip', 'warn', ['مرورگر اجازه نوشتن در کلیپ‌بورد را نداد.']));
}

// A complete file from the agent: saved at once, or, for a type that can
// run, only after the technician says so.
function offerSave(name, blob, risky) {
  if (!risky) {
    download(name, blob);
    transferNote(['فایل ', quotedName(name), ' دریافت شد.'], false);
    return;
  }
  transferNote(['فایل ', quotedName(name), ' از نوعی است که می‌تواند اجرا شود. ذخیره شود؟'], true);
  const box = $('notices').querySelector('[data-key="transfer"]');
  const decided = (save) => {
    box.remove();
    if (save) download(name, blob);
    transferNote(['فایل ', quotedName(name), save ? ' ذخیره شد.' : ' ذخیره نشد.'], !save);
  };
  for (const [id, label, save] of [['file-save', 'ذخیره', true], ['file-discard', 'دور انداختن', false]]) {
    const b = document.createElement('button');
    b.dataset.action = id;
    b.textContent = label;
    b.addEventListener('click', () => decided(save));
    box.insertBefore(b, box.lastChild);
  }
}

// A large file goes straight to disk: the technician picks the file (the
// browser asks for a click first).
function pickSaveFile(name, size) {
  return new Promise((resolve) => {
    const mb = persianDigits(Math.ceil(size / 1048576));
    note('pick', 'warn', ['کاربر فایل بزرگ ', quotedName(name), ` (${mb} مگابایت) را می‌فرستد؛ جای ذخیره را انتخاب کنید.`], [
      { id: 'file-pick', label: 'ذخیره…', action: async () => {
        try {
          const handle = await window.showSaveFilePicker({ suggestedName: name });
          resolve(await handle.createWritable());
        } catch { resolve(null); }
      }, onClose: () => resolve(null) },
      { id: 'file-discard', label: 'رد', action: () => resolve(null) },
    ]);
  });
}

function sendClip(text) {
  if (!state.perms.keyboard || typeof text !== 'string' || text.length < 1 || text.length > CLIP_LIMIT) return false;
  if (text === state.lastClip) return true;
  state.lastClip = text;
  return sendCtrl({ t: 'clip', text });
}

function download(name, blob) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// Ends whatever is running and shows why.
function finish(reason) {
  stopCountdown();
  const had = state.session || state.target;
  state.input?.releaseAll();
  state.session?.close();
  state.files?.stop();
  state.session = null;
  state.files = null;
  state.screen = null;
  state.target = null;
  state.pending = null;
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  navigator.keyboard?.unlock?.();
  if (!had && reason !== 'server-lost') return;
  const [title, text] = RESULTS[reason] ?? ['جلسه پایان یافت', 'ارتباط پایان یافت.'];
  $('result-title').textContent = title;
  $('result-text').textContent = text;
  $('result-text').dataset.reason = reason ?? '';
  show('result');
}

// ---- wiring ----------------------------------------------------------------

function wire() {
  $('login-form').addEventListener('submit', (e) => {
    e.preventDefault();
    $('login-error').textContent = '';
    if (!send({ type: 'login', name: $('login-name').value.trim(), password: $('login-password').value })) {
      $('login-error').textContent = 'ارتباط با سرور برقرار نیست.';
    }
  });
  $('logout').addEventListener('click', () => {
    send({ type: 'logout' });
    sessionStorage.removeItem(TOKEN_KEY);
    $('who').hidden = true;
    show('login');
  });
  $('code-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const code = $('code-code').value.replace(/[\s-]/g, '');
    const password = $('code-password').value.trim();
    if (!/^[0-9]{9}$/.test(code)) { $('queue-notice').textContent = 'کد اتصال نه رقم است.'; return; }
    connect({ type: 'connect', code, password });
    $('code-password').value = '';
  });
  $('waiting-cancel').addEventListener('click', () => send({ type: 'cancel' }));
  $('session-end').addEventListener('click', () => send({ type: 'end' }));
  $('result-back').addEventListener('click', () => show(state.loggedIn ? 'queue' : 'login'));
  $('quality').addEventListener('change', (e) => sendCtrl({ t: 'quality', q: Number(e.target.value) }));
  $('monitor').addEventListener('change', (e) => sendCtrl({ t: 'monitor', i: Number(e.target.value) }));

  const canvas = $('screen');
  state.input = new InputCapture(canvas, (m) => sendCtrl(m), () => (state.session ? state.perms : { mouse: false, keyboard: false }));
  state.input.onPaste = () => state.perms.keyboard;
  document.addEventListener('paste', (e) => {
    if (state.page !== 'session' || document.activeElement !== canvas) return;
    const text = e.clipboardData?.getData('text/plain');
    if (text) sendClip(text);
    e.preventDefault();
    state.input.pasted();
  });
  for (const c of CHORDS) {
    const b = document.createElement('button');
    b.textContent = c.label;
    b.addEventListener('click', () => { state.input.chord(c.keys); canvas.focus({ preventScroll: true }); });
    $('chords').append(b);
  }
  $('clip-send').addEventListener('click', async () => {
    try {
      const text = await navigator.clipboard.readText();
      if (!sendClip(text)) note('clip', 'warn', ['کلیپ‌بورد شما متنی برای ارسال ندارد.'], [], 8000);
      else note('clip', 'info', ['متن کلیپ‌بورد شما برای کاربر فرستاده شد.'], [], 8000);
    } catch {
      note('clip', 'warn', ['مرورگر اجازه خواندن کلیپ‌بورد را نداد؛ روی تصویر Ctrl+V بزنید.'], [], 10000);
    }
  });
  $('file-button').addEventListener('click', () => $('file-input').click());
  $('file-input').addEventListener('change', (e) => {
    for (const f of e.target.files) state.files?.send(f);
    e.target.value = '';
  });
  const stage = $('stage');
  stage.addEventListener('dragover', (e) => {
    if (!state.files || !state.perms.keyboard) return;
    e.preventDefault();
    stage.classList.add('drop');
  });
  stage.addEventListener('dragleave', () => stage.classList.remove('drop'));
  stage.addEventListener('drop', (e) => {
    e.preventDefault();
    stage.classList.remove('drop');
    if (!state.files || !state.perms.keyboard) return;
    for (const f of e.dataTransfer.files) state.files.send(f);
  });
  $('fullscreen').addEventListener('click', async () => {
    try {
      await stage.requestFullscreen();
      // Lets Escape, Alt+Tab and the Windows key reach the agent.
      await navigator.keyboard?.lock?.();
    } catch {}
    canvas.focus({ preventScroll: true });
  });
  new ResizeObserver(() => { if (state.screen?.announced.w) layoutPicture(); }).observe(stage);
  $('view-fit').addEventListener('click', () => setView({ fit: !state.view.fit }));
  $('zoom-in').addEventListener('click', () => zoomStep(1));
  $('zoom-out').addEventListener('click', () => zoomStep(-1));
  const more = $('tb-more');
  $('more-toggle').addEventListener('click', (e) => {
    e.stopPropagation();
    const open = more.classList.toggle('open');
    $('more-toggle').setAttribute('aria-expanded', String(open));
  });
  document.addEventListener('click', (e) => {
    if (more.classList.contains('open') && !more.contains(e.target)) {
      more.classList.remove('open');
      $('more-toggle').setAttribute('aria-expanded', 'false');
    }
  });
  document.addEventListener('fullscreenchange', () => { if (!document.fullscreenElement) navigator.keyboard?.unlock?.(); });
  setInterval(tickQueue, 1000);
  window.addEventListener('beforeunload', (e) => { if (state.session) e.preventDefault(); });
}

wire();
connectServer();
// For the tests and the benchmark: the console's live state, read only.
window.ravoConsole = { state };
