#pragma once
// Persian texts the support flow shows. Fixed wording: change none of them
// without changing the windows' texts in step.

inline constexpr const char* kUnknownClinicId = "UNKNOWN";
inline constexpr const char* kUnknownClinicName = "ناشناس";
inline constexpr const char* kBadClinicFromCommandLine = "شناسه مرکزی که برنامه پذیرش فرستاد معتبر نیست.";
inline constexpr const char* kLanReady =
    "این کامپیوتر آماده دریافت پشتیبانی از شبکه داخلی است.\r\n\r\nاین پنجره را باز نگه دارید. اتصال فقط با اجازه شما برقرار میشود.";
inline constexpr const char* kLanOff = "اتصال از شبکه داخلی در تنظیمات خاموش است (LanPort=0).";
inline constexpr const char* kLanPortPrefix = "پورت ";
inline constexpr const char* kLanPortSuffix =
    " روی این کامپیوتر در دسترس نیست؛ اتصال از شبکه داخلی ممکن نیست.\r\nشاید برنامه دیگری از آن استفاده میکند.";
inline constexpr const char* kLanReadyAgain = "\r\n\r\nاین کامپیوتر دوباره آماده دریافت پشتیبانی از شبکه داخلی است.";
inline constexpr const char* kConfigIncomplete = "تنظیمات اتصال کامل نیست.\r\n";
inline constexpr const char* kServerLost =
    "ارتباط با سرور پشتیبانی برقرار نشد یا قطع شد.\r\n\r\nاتصال اینترنت را بررسی کنید. اگر آدرس سرور تغییر کرده، از «تنظیمات» بالای پنجره آن را اصلاح کنید.";
// The first line of kServerLost, kept when the reason is known and said after it.
inline constexpr const char* kServerLostFirstLine = "ارتباط با سرور پشتیبانی برقرار نشد یا قطع شد.";
// Each reason, around the server's «host:port».
inline constexpr const char* kFailNameNotFound[2] = {"نام سرور «", "» پیدا نشد. آدرس سرور را در «تنظیمات» بالای پنجره بررسی کنید."};
inline constexpr const char* kFailRefused[2] = {
    "سرور «", "» اتصال را نپذیرفت: برنامه سرور روی این پورت اجرا نمیشود. پورت و روشن بودن سرور را بررسی کنید."};
inline constexpr const char* kFailUnreachable[2] = {"راهی در شبکه به سرور «", "» پیدا نشد. اتصال شبکه را بررسی کنید."};
inline constexpr const char* kFailTimedOut[2] = {"سرور «",
                                                  "» در ۱۵ ثانیه پاسخ نداد. اتصال شبکه و آدرس سرور را بررسی کنید."};
inline constexpr const char* kFailUntrusted[2] = {
    "گواهی سرور «",
    "» معتبر شناخته نشد: صادرکننده آن برای این برنامه مورد اعتماد نیست. فایل گواهی سرور (ca.pem) را کنار برنامه "
    "بگذارید یا در «تنظیمات» انتخاب کنید."};
inline constexpr const char* kFailExpired[2] = {
    "گواهی سرور «", "» منقضی شده یا هنوز معتبر نیست. تاریخ و ساعت این کامپیوتر را بررسی کنید."};
inline constexpr const char* kFailWrongHost[2] = {
    "گواهی سرور برای نام «", "» صادر نشده است. آدرس سرور را با همان نامی بنویسید که در گواهی آمده است."};
// The first start without a server: the LAN-ready view says so first.
inline constexpr const char* kNoServer =
    "سرور پشتیبانی تنظیم نشده است. آدرس سرور را در «تنظیمات» بالای پنجره وارد کنید، یا برنامه را با "
    "\u200E--server https://HOST:3219 اجرا کنید.";
inline constexpr const char* kSecureLinkFailed = "برقراری ارتباط امن با کارشناس ممکن نشد.";
inline constexpr const char* kEndedDenied = "درخواست اتصال رد شد.";
inline constexpr const char* kEndedTimeout = "درخواست اتصال به دلیل عدم پاسخ رد شد.";
inline constexpr const char* kEndedTechnicianLeft = "ارتباط کارشناس قطع شد.";
inline constexpr const char* kEndedGeneric = "جلسه پشتیبانی پایان یافت.";
inline constexpr const char* kServerRefusedPrefix = "سرور درخواست را نپذیرفت (";
inline constexpr const char* kServerRefusedSuffix = ").";
inline constexpr const char* kBadClinicId = "شناسه مرکز را درست وارد کنید (فقط عدد و حروف انگلیسی).";
inline constexpr const char* kClinicNameMissing = "نام مرکز را وارد کنید.";
inline constexpr const char* kDeniedByTimeout = "درخواست اتصال به دلیل عدم پاسخ رد شد.";
inline constexpr const char* kDeniedByUser = "درخواست اتصال را رد کردید.";
inline constexpr const char* kEndedByUser = "جلسه پشتیبانی را پایان دادید.";
inline constexpr const char* kAdminRefused =
    "دسترسی مدیر (Administrator) داده نشد.\r\nبدون این دسترسی، کارشناس نمیتواند برنامههایی را که با دسترسی مدیر اجرا شدهاند کنترل کند.";
inline constexpr const char* kTestingPrefix = "در حال آزمایش اتصال به ";
inline constexpr const char* kTestOk = "اتصال به سرور برقرار شد و گواهی سرور معتبر است.";
inline constexpr const char* kTestFailedPrefix = "اتصال برقرار نشد: ";
inline constexpr const char* kChooseFilesTitle = "انتخاب فایل برای ارسال به کارشناس";
inline constexpr const char* kLanViewerConnectedPrefix = "متصل به ";
inline constexpr const char* kLanViewerConnectedSuffix = " — تصویر در پنجره جداگانه است.";
inline constexpr const char* kLanViewerDisconnected = "اتصال قطع شد.";
inline constexpr const char* kPeerUnreachable = "برقراری ارتباط با کارشناس ممکن نشد.";
inline constexpr const char* kPeerLost = "ارتباط با کارشناس قطع شد.";
inline constexpr const char* kFilePeerName = "کارشناس";
inline constexpr const char* kCodePlaceholder = "--- ---";
inline constexpr const char* kLanTechnicianEnded = "کارشناس جلسه پشتیبانی را پایان داد.";
inline constexpr const char* kLanRequestWithdrawn = "درخواست اتصال لغو شد.";
inline constexpr const char* kLanDirectFailed = "برقراری ارتباط مستقیم با آن کامپیوتر ممکن نشد.";
inline constexpr const char* kLanLinkLost = "ارتباط قطع شد.";
inline constexpr const char* kLanGuessingNotice =
    "هشدار: رمز شبکه داخلی چند بار اشتباه وارد شد؛ شاید کسی آن را حدس میزند. تا یک ساعت هر اتصال، حتی با رمز درست، اجازه شما را میخواهد.";
