// The file channel: files to the agent (one at a time, paced on the
// channel's queue) and files from the agent (collected, then downloaded, or
// written straight to a file the technician picked).
export const CHUNK = 16384;
export const MAX_FILE = 1073741824;
const PACE_BYTES = 1048576;

// A name inside first-strong isolate marks, so that it cannot reorder the
// sentence around it.
function quoted(name) { return '«\u2068' + name + '\u2069»'; }

function chunk(id, data) {
  const out = new Uint8Array(4 + data.length);
  new DataView(out.buffer).setUint32(0, id, true);
  out.set(data, 4);
  return out;
}

// C0 and C1 controls, and the marks that reorder text (embeddings,
// overrides, isolates, the directional and Arabic letter marks): none belongs
// in a file name or a line of text the agent sends.
const CONTROLS = /[\u0000-\u001f\u007f-\u009f]/g;
const REORDERING = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\ufeff]/g;

// Text from the agent to show: reordering marks gone, controls and runs of
// white space one space.
export function plainText(text) {
  return String(text ?? '').replace(REORDERING, '').replace(CONTROLS, ' ').replace(/\s+/g, ' ').trim();
}

// A name a browser download may use: no folders, no control or reordering
// characters, nothing a file system refuses.
export function safeName(name) {
  let n = String(name ?? '').replace(REORDERING, '').replace(CONTROLS, '').split(/[\\/]/).pop().replace(/[<>:"|?*]/g, '_');
  n = n.replace(/[. ]+$/, '').replace(/^[. ]+/, '');
  return (n || 'file').slice(0, 150);
}

// Types a double click can run: programs, installers, scripts, shortcuts
// and desktop entries.
const RUNNABLE = new Set(('exe msi msp com scr pif bat cmd ps1 psm1 vbs vbe js jse mjs wsf wsh hta cpl msc jar ' +
  'lnk url reg inf scf application gadget appx msix sh bash zsh csh ksh fish command run bin elf out ' +
  'appimage desktop py pyw pl rb php deb rpm apk dmg pkg app dll so xpi crx iso img vhd').split(' '));

// True when the name or the first bytes say the file can run.
export function runnable(name, head) {
  const dot = name.lastIndexOf('.');
  if (dot >= 0 && RUNNABLE.has(name.slice(dot + 1).toLowerCase())) return true;
  if (!head || head.length < 2) return false;
  const b = head;
  if (b[0] === 0x4d && b[1] === 0x5a) return true;                                // MZ
  if (b[0] === 0x23 && b[1] === 0x21) return true;                                // #!
  if (b.length >= 4 && b[0] === 0x7f && b[1] === 0x45 && b[2] === 0x4c && b[3] === 0x46) return true;  // ELF
  return false;
}

// Files up to this size are collected in memory, then saved; larger ones go
// straight to a file the technician picks, where the browser can do that.
export const MEMORY_FILE = 256 * 1048576;
// What may wait in memory while the technician picks the file, or behind a
// slow disk.
export const HOLD_BYTES = 32 * 1048576;

export class FileEngine {
  // io: {sendText(text), sendBinary(bytes) -> bool, buffered() -> bytes,
  //      status(text, warn), progress(direction, name, percent|null),
  //      save(name, blob, runnable): hands a complete file to the technician,
  //      pick(name, size) -> Promise of a writable stream, or null when the
  //      technician declines or the browser cannot write to disk}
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
    const r = { id, name, size, received: 0, parts: [], held: 0, last: -1, head: null, sink: null, writes: Promise.resolve() };
    if (size > MEMORY_FILE) {
      if (!this.io.pick) {
        this.io.status('فایل ' + quoted(name) + ' بزرگ‌تر از ۲۵۶ مگابایت است و این مرورگر نمی‌تواند آن را مستقیم روی دیسک بنویسد؛ دریافت نشد.', true);
        return refuse('too-large');
      }
      r.sink = 'waiting';
      this.io.pick(name, size).then((sink) => this.onSink(r, sink), () => this.onSink(r, null));
    }
    this.receive = r;
    this.io.progress('in', name, 0);
  }

  // The technician picked where a large file goes (or declined): what waited
  // in memory is written first.
  onSink(r, sink) {
    if (this.receive !== r) { sink?.abort?.().catch(() => {}); return; }
    if (!sink) return this.abandon(r, 'cancelled', 'دریافت فایل ' + quoted(r.name) + ' لغو شد.');
    r.sink = sink;
    const parts = r.parts.splice(0);
    for (const p of parts) this.write(r, p);
    if (r.ended) this.finishStream(r);
  }

  write(r, data) {
    r.writes = r.writes.then(() => r.sink.write(data)).then(() => { r.held -= data.length; }, (e) => {
      if (this.receive === r) this.abandon(r, 'disk-full', 'نوشتن فایل ' + quoted(r.name) + ' روی دیسک ممکن نشد.');
      throw e;
    });
  }

  abandon(r, reason, text) {
    this.io.sendText(JSON.stringify({ t: 'file-error', id: r.id, reason }));
    this.io.status(text, true);
    this.io.progress('in', r.name, null);
    if (r.sink && r.sink !== 'waiting') r.sink.abort?.().catch(() => {});
    r.parts = [];
    if (this.receive === r) this.receive = null;
  }

  onBinary(bytes) {
    if (!(bytes instanceof Uint8Array) || bytes.length <= 4) return;
    const id = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, true);
    const r = this.receive;
    if (!r || r.id !== id) return;
    const data = bytes.slice(4);
    if (r.received + data.length > r.size) {
      return this.abandon(r, 'too-large', 'دریافت فایل ' + quoted(r.name) + ' متوقف شد: داده بیش از اندازه اعلام‌شده بود.');
    }
    if (!r.head) r.head = data.subarray(0, 4);
    r.received += data.length;
    if (r.sink) {
      r.held += data.length;
      if (r.held > HOLD_BYTES) {
        return this.abandon(r, 'too-large', 'دریافت فایل ' + quoted(r.name) + ' متوقف شد: جای ذخیره آن به موقع انتخاب نشد یا دیسک کند است.');
      }
      if (r.sink === 'waiting') r.parts.push(data);
      else this.write(r, data);
    } else {
      r.parts.push(data);
    }
    const percent = r.size ? Math.floor((r.received * 100) / r.size) : 100;
    if (percent !== r.last) { r.last = percent; this.io.progress('in', r.name, percent); }
  }

  onEnd(id) {
    const r = this.receive;
    if (!r || r.id !== id) return;
    if (r.received !== r.size) {
      return this.abandon(r, 'incomplete', 'فایل ' + quoted(r.name) + ' کامل نرسید.');
    }
    if (r.sink) {
      r.ended = true;
      if (r.sink !== 'waiting') this.finishStream(r);
      return;
    }
    this.receive = null;
    this.io.save(r.name, new Blob(r.parts, { type: 'application/octet-stream' }), runnable(r.name, r.head));
    this.received(r);
  }

  finishStream(r) {
    r.writes.then(() => r.sink.close()).then(() => {
      if (this.receive !== r) return;
      this.receive = null;
      this.received(r);
    }, () => {});
  }

  received(r) {
    this.io.sendText(JSON.stringify({ t: 'file-ok', id: r.id, name: r.name }));
    this.io.progress('in', r.name, null);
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
