// Draws the agent's screen messages into a canvas at full resolution.
// Rectangles are decoded in parallel but drawn strictly in arrival order, so
// copies and later rectangles always see the picture as the agent meant it.
export const KIND_JPEG = 1, KIND_FRAME_END = 2, KIND_PNG = 3, KIND_COPY = 4;

export class ScreenView {
  // onFrame(sequence) runs after everything of a frame has been drawn.
  constructor(canvas, onFrame) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.onFrame = onFrame;
    this.chain = Promise.resolve();
    this.width = 0;
    this.height = 0;
    this.frames = 0;
  }

  // The geometry header: the picture takes the new size (and is cleared).
  resize(w, h) {
    this.chain = this.chain.then(() => {
      this.width = w;
      this.height = h;
      this.canvas.width = w;
      this.canvas.height = h;
      this.ctx.fillStyle = '#000';
      this.ctx.fillRect(0, 0, w, h);
    });
  }

  push(bytes) {
    if (!(bytes instanceof Uint8Array) || bytes.length < 1) return;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const kind = bytes[0];
    if (kind === KIND_JPEG || kind === KIND_PNG) {
      if (bytes.length < 10) return;
      const x = view.getUint16(1, true), y = view.getUint16(3, true);
      const blob = new Blob([bytes.subarray(9)], { type: kind === KIND_JPEG ? 'image/jpeg' : 'image/png' });
      const decoded = createImageBitmap(blob).catch(() => null);
      this.chain = this.chain.then(async () => {
        const bitmap = await decoded;
        if (!bitmap) return;
        this.ctx.drawImage(bitmap, x, y);
        bitmap.close();
      });
    } else if (kind === KIND_FRAME_END) {
      if (bytes.length < 5) return;
      const seq = view.getUint32(1, true);
      this.chain = this.chain.then(() => {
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
        if (w === 0 || h === 0 || !fits(sx, sy) || !fits(dx, dy)) return;
        // Drawing a canvas onto itself reads a snapshot of the source first,
        // so overlapping rows stay intact.
        this.ctx.drawImage(this.canvas, sx, sy, w, h, dx, dy, w, h);
      });
    }
  }

  // Resolves when everything pushed so far is drawn.
  settled() { return this.chain; }
}
