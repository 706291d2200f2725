// The file channel: files to the agent (one at a time, paced on the
// channel's queue) and files from the agent (collected, then downloaded).
export const CHUNK = 16384;
export const MAX_FILE = 1073741824;
const PACE_BYTES = 1048576;

function quoted(name) { return '«' + name + '»'; }

function chunk(id, data) {
  const out = new Uint8Array(4 + data.length);
  new DataView(out.buffer).setUint32(0, id, true);
  out.set(data, 4);
  return out;
}

// A name a browser download may use: no folders, no control characters.
export function safeName(name) {
  let n = String(name ?? '').split(/[\\/]/).pop().replace(/[\u0000-\u001f<>:"|?*]/g, '_');
  n = n.replace(/[. ]+$/, '').replace(/^ +/, '');
  return (n || 'file').slice(0, 150);
}

export class FileEngine {
  // io: {sendText(text), sendBinary(bytes) -> bool, buffered() -> bytes,
  //      status(text, warn), progress(direction, name, percent|null), save(name, blob)}
  constructor(io) {
    this.io = io;
    this.nextId = 1;
    this.queue = [];
    this.sending = false;
    this.stopped = false;
    this.pending = new Map();     // id -> name, waiting for file-ok/file-error
    this.failed = new Set();
    this.receive = null;          // {id, name, size, received, parts}
  }

  stop() {
    this.stopped = true;
    this.queue = [];
    this.receive = null;
  }

  send(file) {
    if (file.size > MAX_FILE) {
      this.io.status('فایل ' + quoted(file.name) + ' بزرگ‌تر از ۱ گیگابایت است و فرستاده نمی‌شود.', true);
      return;
    }
    this.queue.push(file);
    if (!this.sending) this.pump();
  }

  async pump() {
    this.sending = true;
    while (this.queue.length && !this.stopped) {
      const file = this.queue.shift();
      try {
        await this.sendOne(file, this.nextId++);
      } catch {
        this.io.status('خواندن فایل ' + quoted(file.name) + ' ممکن نشد.', true);
      }
    }
    this.sending = false;
  }

  async sendOne(file, id) {
    const name = file.name;
    this.pending.set(id, name);
    this.io.sendText(JSON.stringify({ t: 'file-start', id, name, size: file.size }));
    this.io.progress('out', name, 0);
    let sent = 0, last = 0;
    const reader = file.stream().getReader();
    let buffer = new Uint8Array(0);
    for (;;) {
      while (buffer.length < CHUNK) {
        const { value, done } = await reader.read();
        if (done) break;
        const joined = new Uint8Array(buffer.length + value.length);
        joined.set(buffer);
        joined.set(value, buffer.length);
        buffer = joined;
      }
      if (buffer.length === 0) break;
      while (this.io.buffered() > PACE_BYTES && !this.stopped && !this.failed.has(id)) {
        await new Promise((r) => setTimeout(r, 5));
      }
      if (this.stopped || this.failed.has(id)) { reader.cancel().catch(() => {}); return; }
      const piece = buffer.subarray(0, CHUNK);
      buffer = buffer.subarray(piece.length);
      if (!this.io.sendBinary(chunk(id, piece))) { reader.cancel().catch(() => {}); return; }
      sent += piece.length;
      const percent = Math.floor((sent * 100) / file.size);
      if (percent !== last) { last = percent; this.io.progress('out', name, percent); }
    }
    if (sent !== file.size) {
      this.io.sendText(JSON.stringify({ t: 'file-cancel', id }));
      this.io.status('خواندن فایل ' + quoted(name) + ' ممکن نشد.', true);
      return;
    }
    this.io.sendText(JSON.stringify({ t: 'file-end', id }));
    this.io.status('فایل ' + quoted(name) + ' فرستاده شد؛ منتظر تأیید دریافت…', false);
  }

  onText(text) {
    if (typeof text !== 'string' || text.length > 8192) return;
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    const id = m.id;
    if (!Number.isInteger(id) || id <= 0 || id > 0xffffffff) return;
    switch (m.t) {
      case 'file-start': return this.onStart(id, m);
      case 'file-end': return this.onEnd(id);
      case 'file-cancel':
        if (this.receive?.id === id) {
          this.io.status('کاربر ارسال فایل ' + quoted(this.receive.name) + ' را لغو کرد.', true);
          this.io.progress('in', this.receive.name, null);
          this.receive = null;
        }
        return;
      default: return this.onAnswer(id, m);
    }
  }

  onStart(id, m) {
    const name = safeName(typeof m.name === 'string' ? m.name : '');
    const size = Number.isInteger(m.size) && m.size >= 0 ? m.size : 0;
    const refuse = (reason) => this.io.sendText(JSON.stringify({ t: 'file-error', id, reason }));
    if (size > MAX_FILE) return refuse('too-large');
    if (this.receive) return refuse('busy');
    this.receive = { id, name, size, received: 0, parts: [], last: -1 };
    this.io.progress('in', name, 0);
  }

  onBinary(bytes) {
    if (!(bytes instanceof Uint8Array) || bytes.length <= 4) return;
    const id = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, true);
    const r = this.receive;
    if (!r || r.id !== id) return;
    const data = bytes.slice(4);
    if (r.received + data.length > r.size) {
      this.io.sendText(JSON.stringify({ t: 'file-error', id, reason: 'too-large' }));
      this.io.status('دریافت فایل ' + quoted(r.name) + ' متوقف شد: داده بیش از اندازه اعلام‌شده بود.', true);
      this.io.progress('in', r.name, null);
      this.receive = null;
      return;
    }
    r.parts.push(data);
    r.received += data.length;
    const percent = r.size ? Math.floor((r.received * 100) / r.size) : 100;
    if (percent !== r.last) { r.last = percent; this.io.progress('in', r.name, percent); }
  }

  onEnd(id) {
    const r = this.receive;
    if (!r || r.id !== id) return;
    this.receive = null;
    if (r.received !== r.size) {
      this.io.sendText(JSON.stringify({ t: 'file-error', id, reason: 'incomplete' }));
      this.io.status('فایل ' + quoted(r.name) + ' کامل نرسید.', true);
      this.io.progress('in', r.name, null);
      return;
    }
    this.io.save(r.name, new Blob(r.parts, { type: 'application/octet-stream' }));
    this.io.sendText(JSON.stringify({ t: 'file-ok', id, name: r.name }));
    this.io.progress('in', r.name, null);
    this.io.status('فایل ' + quoted(r.name) + ' دریافت شد.', false);
  }

  onAnswer(id, m) {
    const name = this.pending.get(id);
    if (name === undefined) return;
    this.pending.delete(id);
    this.io.progress('out', name, null);
    if (m.t === 'file-ok') {
      this.io.status('فایل ' + quoted(name) + ' به کاربر رسید.', false);
    } else if (m.t === 'file-error') {
      this.failed.add(id);
      const why = {
        'not-allowed': 'کاربر اجازه کنترل صفحه‌کلید نداده است',
        'too-large': 'فایل بزرگ‌تر از حد مجاز است',
        'busy': 'فایل دیگری در حال دریافت است',
        'disk-full': 'فضای دیسک کاربر کافی نیست',
        'cancelled': 'کاربر دریافت را لغو کرد',
      }[m.reason];
      this.io.status('ارسال فایل ' + quoted(name) + ' ناموفق بود' + (why ? ': ' + why + '.' : '.'), true);
    }
  }
}
