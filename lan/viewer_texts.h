#pragma once
// Texts of the LAN viewer: the connection's status and finish reports, the
// window's title parts, toolbar labels and overlay notices.

namespace viewer_text {

inline constexpr char kConnectingPrefix[] = "در حال اتصال به ";
inline constexpr char kConnectingSuffix[] = " …";
inline constexpr char kBadAddress[] = "آدرس IP را درست وارد کنید (مثلاً 192.168.1.20).";
inline constexpr char kUrlRefused[] = "آدرس وارد شده درست نیست.";
inline constexpr char kSocketOpen[] = "وصل شد. منتظر اجازه کاربر آن کامپیوتر…";
inline constexpr char kWaiting[] = "منتظر اجازه کاربر آن کامپیوتر… (کاربر باید «اجازه میدهم» را بزند)";
inline constexpr char kAccepted[] = "اجازه داده شد. در حال برقراری تصویر…";
inline constexpr char kBusy[] = "آن کامپیوتر الان در یک جلسه پشتیبانی دیگر است.";
inline constexpr char kDeniedTimeout[] = "کاربر آن کامپیوتر پاسخی نداد.";
inline constexpr char kDeniedPassword[] =
    "رمز شبکه داخلی اشتباه است. رمز را از صفحه برنامه روی آن کامپیوتر دوباره بپرسید.";
inline constexpr char kDenied[] = "کاربر آن کامپیوتر اجازه اتصال نداد.";
inline constexpr char kAgentEnded[] = "کاربر آن کامپیوتر جلسه را پایان داد.";
inline constexpr char kLost[] = "ارتباط با آن کامپیوتر قطع شد.";
inline constexpr char kScreenOverload[] = "آن کامپیوتر تصویر را تندتر از آنچه نمایش‌دادنی است فرستاد؛ ارتباط قطع شد.";
inline constexpr char kPeerFailed[] = "ارتباط مستقیم با آن کامپیوتر برقرار نشد (احتمالاً فایروال آن کامپیوتر).";
inline constexpr char kNotEstablishedPrefix[] = "اتصال به ";
inline constexpr char kNotEstablishedSuffix[] =
    " برقرار نشد.\r\nبرنامه پشتیبانی راوو روی آن کامپیوتر باز است؟ آدرس IP درست است؟ فایروال آن کامپیوتر اجازه داده؟";
inline constexpr char kYouEndedPrefix[] = "اتصال به ";
inline constexpr char kYouEndedSuffix[] = " را قطع کردید.";

// The remote computer as the file engine names it.
inline constexpr char kFilePeerName[] = "آن کامپیوتر";

inline constexpr char kTitlePrefix[] = "Tandriel — شبکه داخلی — ";
inline constexpr char kTitleCode[] = " — کد امنیتی ";
inline constexpr char kTitleViewOnly[] = " — فقط مشاهده";
inline constexpr char kTitleSystemWindow[] = " — ⚠ پنجره یک برنامه سیستمی جلوست: روی دسکتاپ یا taskbar کلیک کنید";
inline constexpr char kTitleAdminWindow[] =
    " — ⚠ برنامه با دسترسی مدیر: کاربر آن کامپیوتر باید «دسترسی مدیر» را بدهد";
inline constexpr char kTitleAllMonitors[] = " — همه مانیتورها";
inline constexpr char kTitleMonitor[] = " — مانیتور ";
inline constexpr char kTitleOf[] = " از ";

inline constexpr char kReceiving[] = "در حال دریافت تصویر…";

inline constexpr char kAll[] = "همه";
inline constexpr char kTaskManager[] = "Ctrl+Alt+Del (Task Manager)";
inline constexpr char kWin[] = "Win";
inline constexpr char kAltTab[] = "Alt+Tab";
inline constexpr char kSendFile[] = "ارسال فایل…";
inline constexpr char kQualityLow[] = "کیفیت پایین";
inline constexpr char kQualityMedium[] = "متوسط";
inline constexpr char kQualityHigh[] = "عالی";
inline constexpr char kEnd[] = "پایان جلسه";

inline constexpr char kMenuMonitor[] = "مانیتور ";
inline constexpr char kMenuPrimary[] = " (اصلی)";
inline constexpr char kMenuAllMonitors[] = "همه مانیتورها";

inline constexpr char kChooseFiles[] = "انتخاب فایل برای ارسال به آن کامپیوتر";
inline constexpr char kNoFileChannel[] = "برنامه آن کامپیوتر کپی فایل را پشتیبانی نمیکند؛ آن را بهروز کنید.";
inline constexpr char kNoKeyboard[] = "ارسال فایل ممکن نیست: کاربر آن کامپیوتر اجازه کنترل صفحهکلید نداده است.";
inline constexpr char kFolder[] = "پوشه فرستاده نمیشود؛ فایلهای داخل آن را انتخاب کنید (یا پوشه را zip کنید).";

}  // namespace viewer_text
