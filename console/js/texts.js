// The console's own texts for what the server and the agent report.
export const LOGIN_FAILED = {
  'bad-credentials': 'نام کاربری یا گذرواژه درست نیست.',
  'locked': 'به دلیل تلاش‌های ناموفق، ورود موقتاً بسته شده است.',
  'disabled': 'این حساب غیرفعال شده است.',
  'bad-token': 'نشست شما منقضی شده است؛ دوباره وارد شوید.',
};

export const CONNECT_FAILED = {
  'not-found': 'این درخواست دیگر در صف نیست (کارشناس دیگری آن را برداشته یا کاربر آن را پس گرفته است).',
  'bad-code': 'کد اتصال یا رمز درست نیست.',
  'locked': 'به دلیل کدهای نادرست پیاپی، اتصال با کد موقتاً بسته شده است.',
  'busy': 'این رایانه هم‌اکنون در جلسه دیگری است یا از کاربر برای کارشناس دیگری اجازه می‌خواهد.',
  'already-connecting': 'یک اتصال دیگر از همین صفحه در جریان است.',
  'bad-message': 'درخواست اتصال نادرست بود.',
};

export const RESULTS = {
  denied: ['اتصال رد شد', 'کاربر اجازه اتصال نداد.'],
  timeout: ['بدون پاسخ', 'کاربر در مهلت ۶۰ ثانیه پاسخی نداد.'],
  'technician-ended': ['جلسه پایان یافت', 'شما جلسه را پایان دادید.'],
  cancelled: ['درخواست لغو شد', 'درخواست اتصال را لغو کردید.'],
  'agent-ended': ['جلسه پایان یافت', 'کاربر جلسه را پایان داد.'],
  'connection-lost': ['ارتباط قطع شد', 'ارتباط با رایانه کاربر برقرار نشد یا قطع شد.'],
  'agent-disconnected': ['ارتباط قطع شد', 'رایانه کاربر از سرور جدا شد.'],
  'server-shutdown': ['ارتباط قطع شد', 'سرور در حال خاموش شدن است.'],
  'server-lost': ['ارتباط قطع شد', 'ارتباط با سرور قطع شد.'],
  'direct-lost': ['ارتباط قطع شد', 'ارتباط مستقیم با رایانه کاربر قطع شد.'],
  'relay-bad-key': ['ارتباط امن برقرار نشد', 'برقراری ارتباط امن با رایانه کاربر ممکن نشد.'],
  relay: ['ارتباط قطع شد', 'رله رمزنگاری‌شده قطع شد.'],
  'bad-screen': ['جلسه پایان یافت', 'رایانه کاربر تصویری فرستاد که کنسول نمی‌تواند نشان دهد (اندازه یا حجم آن بیش از حد بود).'],
};

export function persianDigits(text) {
  return String(text).replace(/[0-9]/g, (d) => '۰۱۲۳۴۵۶۷۸۹'[d]);
}

export function waitingText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const m = Math.floor(s / 60), h = Math.floor(m / 60);
  if (h > 0) return persianDigits(h + ':' + String(m % 60).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0'));
  return persianDigits(m + ':' + String(s % 60).padStart(2, '0'));
}
