// Draws the agent's screen messages into a canvas at full resolution.
// Rectangles are decoded in parallel but drawn strictly in arrival order, so
// copies and later rectangles always see the picture as the agent meant it.
//
// The agent is not trusted: a rectangle is decoded only when the size its
// image file declares is the size of the message and lies inside the
// announced picture; decodes run a few at a time within a pixel budget, and a
// backlog past its bound ends the picture (onOverload) instead of the tab.
export const KIND_JPEG = 1, KIND_FRAME_END = 2, KIND_PNG = 3, KIND_COPY = 4;

export const MAX_SIDE = 16384;
// 256 MiB of canvas at 4 bytes a pixel: three 4K monitors side by side fit.
export const MAX_PIXELS = 64 * 1024 * 1024;
export const MAX_DECODES = 8;
export const MAX_DECODE_PIXELS = 32 * 1024 * 1024;
// Encoded bytes waiting to be decoded or drawn.
export const MAX_PENDING_BYTES = 64 * 1024 * 1024;

// True when a picture of w × h may be made at all.
export function screenSizeAllowed(w, h) {
  return Number.isInteger(w) && Number.isInteger(h) && w >= 1 && h >= 1 &&
    w <= MAX_SIDE && h <= MAX_SIDE && w * h <= MAX_PIXELS;
}

// Width and height an image file declares, read from its header without
// decoding it; null when the header is not one of the kind.
export function imageSize(kind, b) {
  if (kind === KIND_PNG) {
    // Signature, then the IHDR chunk first: length, type, width, height.
    const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
    if (b.length < 24 || sig.some((v, i) => b[i] !== v)) return null;
    if (b[12] !== 0x49 || b[13] !== 0x48 || b[14] !== 0x44 || b[15] !== 0x52) return null;
    const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
    return { w: v.getUint32(16, false), h: v.getUint32(20, false) };
  }
  if (kind === KIND_JPEG) {
    if (b.length < 4 || b[0] !== 0xff || b[1] !== 0xd8) return null;
    let p = 2;
    while (p + 4 <= b.length) {
      if (b[p] !== 0xff) return null;
      const marker = b[p + 1];
      if (marker === 0xff) { p++; continue; }                       // fill byte
      if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) { p += 2; continue; }
      if (marker === 0xd9 || marker === 0xda) return null;           // no frame header before the data
      const len = (b[p + 2] << 8) | b[p + 3];
      if (len < 2) return null;
      // Start of frame: every SOFn but DHT, JPG and DAC.
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        if (p + 9 > b.length || len < 7) return null;
        return { w: (b[p + 7] << 8) | b[p + 8], h: (b[p + 5] << 8) | b[p + 6] };
      }
      p += 2 + len;
    }
    return null;
  }
  return null;
}

export class ScreenView {
  // onFrame(sequence) runs after everything of a frame has been drawn;
  // onOverload() once, when the agent sends faster than any viewer could draw.
  constructor(canvas, onFrame, onOverload) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.onFrame = onFrame;
    this.onOverload = onOverload;
    this.chain = Promise.resolve();
    this.width = 0;
    this.height = 0;
    // The size announced last, which rectangles are checked against as they
    // arrive (the canvas follows in order).
    this.announced = { w: 0, h: 0 };
    this.frames = 0;
    this.dropped = 0;
    this.pendingBytes = 0;
    this.decoding = 0;
    this.decodingPixels = 0;
    this.waiting = [];           // decodes not yet started, in arrival order
    this.overloaded = false;
  }

  // The geometry header: the picture takes the new size (and is cleared).
  // False (and nothing changes) for a size no screen has.
  resize(w, h) {
    if (this.overloaded || !screenSizeAllowed(w, h)) return false;
    this.announced = { w, h };
    this.chain = this.chain.then(() => {
      if (this.overloaded) return;
      this.width = w;
      this.height = h;
      this.canvas.width = w;
      this.canvas.height = h;
      this.ctx.fillStyle = '#000';
      this.ctx.fillRect(0, 0, w, h);
    });
    return true;
  }

  push(bytes) {
    if (this.overloaded || !(bytes instanceof Uint8Array) || bytes.length < 1) return;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const kind = bytes[0];
    if (kind === KIND_JPEG || kind === KIND_PNG) {
      if (bytes.length < 10) return;
      const x = view.getUint16(1, true), y = view.getUint16(3, true);
      const w = view.getUint16(5, true), h = view.getUint16(7, true);
      const file = bytes.subarray(9);
      const declared = imageSize(kind, file);
      const { w: sw, h: sh } = this.announced;
      if (!declared || declared.w !== w || declared.h !== h || w === 0 || h === 0 || x + w > sw || y + h > sh) {
        this.dropped++;
        return;
      }
      if (this.pendingBytes + file.length > MAX_PENDING_BYTES) { this.overload(); return; }
      this.pendingBytes += file.length;
      const blob = new Blob([file], { type: kind === KIND_JPEG ? 'image/jpeg' : 'image/png' });
      const decoded = this.decode(blob, w * h);
      this.chain = this.chain.then(async () => {
        const bitmap = await decoded;
        this.pendingBytes -= file.length;
        if (!bitmap) return;
        if (!this.overloaded && bitmap.width === w && bitmap.height === h) this.ctx.drawImage(bitmap, x, y);
        bitmap.close();
      });
    } else if (kind === KIND_FRAME_END) {
      if (bytes.length < 5) return;
      const seq = view.getUint32(1, true);
      this.chain = this.chain.then(() => {
        if (this.overloaded) return;
        this.frames++;
        this.onFrame?.(seq);
      });
    } else if (kind === KIND_COPY) {
      if (bytes.length < 13) return;
      const sx = view.getUint16(1, true), sy = view.getUint16(3, true);
      const w = view.getUint16(5, true), h = view.getUint16(7, true);
      const dx = view.getUint16(9, true), dy = view.getUint16(11, true);
      this.chain = this.chain.then(() => {
        const fits = (px, py) => px + w <= this.width && py + h <= this.height;
        if (this.overloaded || w === 0 || h === 0 || !fits(sx, sy) || !fits(dx, dy)) return;
        // Drawing a canvas onto itself reads a snapshot of the source first,
        // so overlapping rows stay intact.
        this.ctx.drawImage(this.canvas, sx, sy, w, h, dx, dy, w, h);
      });
    }
  }

  // Starts the decode when a slot and the pixel budget allow (one decode
  // always may run); resolves to the bitmap or null.
  decode(blob, pixels) {
    return new Promise((resolve) => {
      this.waiting.push({ blob, pixels, resolve });
      this.startDecodes();
    });
  }

  startDecodes() {
    while (this.waiting.length && this.decoding < MAX_DECODES) {
      const next = this.waiting[0];
      if (this.decoding > 0 && this.decodingPixels + next.pixels > MAX_DECODE_PIXELS) return;
      this.waiting.shift();
      this.decoding++;
      this.decodingPixels += next.pixels;
      const done = (bitmap) => {
        this.decoding--;
        this.decodingPixels -= next.pixels;
        next.resolve(this.overloaded ? (bitmap?.close(), null) : bitmap);
        this.startDecodes();
      };
      if (this.overloaded) { done(null); continue; }
      createImageBitmap(next.blob).then(done, () => done(null));
    }
  }

  overload() {
    if (this.overloaded) return;
    this.overloaded = true;
    for (const w of this.waiting.splice(0)) w.resolve(null);
    this.onOverload?.();
  }

  // Resolves when everything pushed so far is drawn.
  settled() { return this.chain; }
}
