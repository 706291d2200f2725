// The technician's mouse and keyboard over the picture, as the agent's input
// messages. Positions are fractions of the picture's width − 1 and height − 1.
import { keyNameForCode } from './keys.js';

const WHEEL_STEP_PIXELS = 100;

export class InputCapture {
  // send(obj) sends one ctrl message; allowed() -> {mouse, keyboard}.
  constructor(canvas, send, allowed) {
    this.canvas = canvas;
    this.send = send;
    this.allowed = allowed;
    this.held = new Set();
    this.buttons = new Set();
    this.last = null;
    this.wheel = 0;
    this.onPaste = null;       // set by the owner: () => bool (sent the clipboard first)
    const on = (target, type, fn, opts) => target.addEventListener(type, fn, opts);
    // Pointer events carry fractions of a CSS pixel; mouse events are whole
    // pixels, which on a shrunken picture miss the agent's pixel.
    on(canvas, 'pointermove', (e) => this.move(e));
    on(canvas, 'pointerdown', (e) => { this.client = { x: e.clientX, y: e.clientY }; });
    on(canvas, 'mousedown', (e) => this.button(e, 'md'));
    on(window, 'mouseup', (e) => this.button(e, 'mu'));
    on(canvas, 'wheel', (e) => this.wheelEvent(e), { passive: false });
    on(canvas, 'contextmenu', (e) => e.preventDefault());
    on(canvas, 'keydown', (e) => this.key(e, 'kd'));
    on(canvas, 'keyup', (e) => this.key(e, 'ku'));
    on(canvas, 'blur', () => this.releaseAll());
    on(window, 'blur', () => this.releaseAll());
    on(document, 'visibilitychange', () => { if (document.hidden) this.releaseAll(); });
  }

  position(e) {
    if (e.type !== 'pointermove' && this.client) e = { clientX: this.client.x, clientY: this.client.y };
    const r = this.canvas.getBoundingClientRect();
    const w = this.canvas.width, h = this.canvas.height;
    if (r.width <= 0 || r.height <= 0 || w < 2 || h < 2) return null;
    // The picture's own pixel under the pointer, then its fraction.
    const px = Math.min(w - 1, Math.max(0, Math.floor(((e.clientX - r.left) * w) / r.width)));
    const py = Math.min(h - 1, Math.max(0, Math.floor(((e.clientY - r.top) * h) / r.height)));
    return { px, py, x: px / (w - 1), y: py / (h - 1) };
  }

  move(e) {
    this.client = { x: e.clientX, y: e.clientY };
    if (!this.allowed().mouse) return;
    const p = this.position(e);
    if (!p || (this.last && this.last.px === p.px && this.last.py === p.py)) return;
    this.last = p;
    this.send({ t: 'mm', x: p.x, y: p.y });
  }

  button(e, t) {
    if (e.button < 0 || e.button > 2) return;
    if (t === 'md') {
      this.canvas.focus({ preventScroll: true });
      if (!this.allowed().mouse) return;
      e.preventDefault();
      const p = this.position(e);
      if (!p) return;
      this.last = p;
      this.buttons.add(e.button);
      this.send({ t: 'md', b: e.button, x: p.x, y: p.y });
    } else {
      // A release always goes out for a button pressed over the picture.
      if (!this.buttons.delete(e.button)) return;
      const p = this.position(e) ?? this.last;
      if (!p) return;
      this.send({ t: 'mu', b: e.button, x: p.x, y: p.y });
    }
  }

  wheelEvent(e) {
    e.preventDefault();
    if (!this.allowed().mouse) return;
    const unit = e.deltaMode === 1 ? WHEEL_STEP_PIXELS / 3 : e.deltaMode === 2 ? WHEEL_STEP_PIXELS : 1;
    this.wheel += e.deltaY * unit;
    // One message per notch, away from the user (scrolling up) is +120.
    let notches = 0;
    while (Math.abs(this.wheel) >= WHEEL_STEP_PIXELS && notches < 20) {
      const up = this.wheel < 0;
      this.send({ t: 'wh', d: up ? 120 : -120 });
      this.wheel += up ? WHEEL_STEP_PIXELS : -WHEEL_STEP_PIXELS;
      notches++;
    }
    if (notches === 20) this.wheel = 0;
  }

  key(e, t) {
    const name = keyNameForCode(e.code);
    if (!name) return;
    if (!this.allowed().keyboard) return;
    if (t === 'kd' && name === 'KeyV' && (e.ctrlKey || e.metaKey) && this.onPaste) {
      // Let the browser raise its paste event first so that the agent has
      // the technician's text before it sees the V.
      this.pasteKey = true;
      setTimeout(() => { if (this.pasteKey) { this.pasteKey = false; this.press(name); } }, 100);
      return;
    }
    e.preventDefault();
    if (t === 'kd') this.press(name);
    else if (this.held.delete(name)) this.send({ t: 'ku', c: name });
  }

  pasted() {
    if (!this.pasteKey) return;
    this.pasteKey = false;
    this.press('KeyV');
  }

  press(name) {
    this.held.add(name);
    this.send({ t: 'kd', c: name });
  }

  // Keys in order, then released in reverse.
  chord(names) {
    if (!this.allowed().keyboard) return;
    for (const n of names) this.send({ t: 'kd', c: n });
    for (const n of [...names].reverse()) this.send({ t: 'ku', c: n });
  }

  releaseAll() {
    for (const name of this.held) this.send({ t: 'ku', c: name });
    this.held.clear();
    const p = this.last;
    if (p) for (const b of this.buttons) this.send({ t: 'mu', b, x: p.x, y: p.y });
    this.buttons.clear();
  }
}
