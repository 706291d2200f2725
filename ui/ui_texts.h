#pragma once
// Every Persian text of the windows, and the few that are built from parts.
// Qt-free so the wording can be checked without a display.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ui_types.h"

namespace ui_text {

// Frame.
inline constexpr char kWindowTitle[] = "Tandriel — پشتیبانی از راه دور";
inline constexpr char kSubtitle[] = "پشتیبانی از راه دور";
inline constexpr char kGearFallback[] = "تنظیمات";
inline constexpr char kNoValueYet[] = "…";
inline constexpr char kClinicPrefix[] = "مرکز: ";
inline constexpr char kClinicIdPrefix[] = "ClinicID ";
inline constexpr char kCodeLabel[] = "کد اتصال";
inline constexpr char kPasswordLabel[] = "رمز";
inline constexpr char kLanPasswordPrefix[] = "رمز شبکه داخلی:   ";

// Status bar, by ServerIndicator.
inline constexpr char kServerConnecting[] = "در حال اتصال…";
inline constexpr char kServerConnected[] = "متصل به سرور";
inline constexpr char kServerDisconnected[] = "قطع از سرور";
inline constexpr char kServerLan[] = "حالت شبکه داخلی (بدون اینترنت)";

// Permissions.
inline constexpr char kToggleMouse[] = "کنترل ماوس";
inline constexpr char kToggleKeyboard[] = "کنترل صفحهکلید";
inline constexpr char kToggleAdmin[] = "دسترسی مدیر ویندوز (Administrator)";
inline constexpr char kPermsHeading[] = "اجازههای کارشناس";
inline constexpr char kPermsPrefix[] = "اجازهها: ";

// View 0: clinic setup.
inline constexpr char kClinicTitle[] = "مشخصات مرکز";
inline constexpr char kClinicHint[] =
    "شناسه مرکز (ClinicID) و نام مرکز را وارد کنید. این اطلاعات برای دفعههای بعد ذخیره میشود.";
inline constexpr char kClinicIdLabel[] = "شناسه مرکز (ClinicID)";
inline constexpr char kClinicNameLabel[] = "نام مرکز";
inline constexpr char kContinue[] = "ادامه";

// View 1: connecting.
inline constexpr char kConnecting[] = "در حال اتصال به سرور پشتیبانی…";
inline constexpr char kClose[] = "بستن";

// View 2: request form.
inline constexpr char kProblemLabel[] = "شرح مشکل (الزامی)";
inline constexpr char kProblemRequired[] = "شرح مشکل را بنویسید؛ الزامی است!";
inline constexpr char kSendRequest[] = "ارسال درخواست پشتیبانی";
inline constexpr char kLanConnect[] = "اتصال در شبکه داخلی";

// View 3: waiting.
inline constexpr char kRegisteredTitle[] = "درخواست شما ثبت شد";
inline constexpr char kRegisteredHint[] =
    "کارشناسان پشتیبانی بهزودی وصل میشوند. قبل از اتصال از شما اجازه گرفته میشود.";
inline constexpr char kCancelRequest[] = "لغو درخواست";

// View 4: consent.
inline constexpr char kConsentPermsPrefix[] = "با این اجازهها: ";
inline constexpr char kConsentDenyHint[] = "اگر شما درخواست پشتیبانی ندادهاید، «رد» را بزنید.";
inline constexpr char kConsentRecorded[] = "تصویر این جلسه برای کنترل کیفیت پشتیبانی ضبط میشود.";
inline constexpr char kAllow[] = "اجازه میدهم";
inline constexpr char kDeny[] = "رد";

// View 5: session.
inline constexpr char kSendFile[] = "ارسال فایل برای کارشناس…";
inline constexpr char kLanConnectInSession[] = "اتصال در شبکه داخلی…";
inline constexpr char kEndSession[] = "پایان جلسه";

// View 6: notice and LAN mode.
inline constexpr char kRetry[] = "درخواست دوباره";

// View 7: settings.
inline constexpr char kSettingsLockedTitle[] = "تنظیمات";
inline constexpr char kSettingsLockedHint[] =
    "تنظیمات فقط برای کارشناسان پشتیبانی راوو است. کد امنیتی تنظیمات را وارد کنید.";
inline constexpr char kSecurityCodeLabel[] = "کد امنیتی";
inline constexpr char kUnlock[] = "ورود به تنظیمات";
inline constexpr char kSettingsTitle[] = "تنظیمات اتصال";
inline constexpr char kServerAddressLabel[] = "آدرس سرور (دامنه یا IP)";
inline constexpr char kPortLabel[] = "پورت";
inline constexpr char kCaFileLabel[] = "فایل گواهی سرور (ca.pem)";
inline constexpr char kChooseFile[] = "انتخاب…";
inline constexpr char kSave[] = "ذخیره";
inline constexpr char kTestConnection[] = "آزمایش اتصال";
inline constexpr char kBack[] = "بازگشت";
inline constexpr char kChangeClinic[] = "تغییر مرکز";
inline constexpr char kWrongCode[] = "کد امنیتی اشتباه است.";
inline constexpr char kWrongCodeLockedOut[] = "کد امنیتی اشتباه است. تا ۶۰ ثانیه امکان امتحان دوباره نیست.";
inline constexpr char kLockoutPrefix[] = "چند بار کد اشتباه وارد شد. ";
inline constexpr char kLockoutSuffix[] = " ثانیه دیگر دوباره امتحان کنید.";

// View 8: LAN viewer.
inline constexpr char kLanViewerTitle[] = "اتصال به کامپیوتر دیگر در شبکه داخلی";
inline constexpr char kLanViewerHint[] =
    "برنامه پشتیبانی راوو باید روی آن کامپیوتر باز باشد. آدرس IP آن کامپیوتر در صفحه برنامه، زیر "
    "کد اتصال نوشته شده است. کاربر آن کامپیوتر باید اجازه اتصال را بدهد.";
inline constexpr char kLanViewerIpLabel[] = "آدرس IP آن کامپیوتر (مثلاً 192.168.1.20)";
inline constexpr char kLanViewerPasswordLabel[] =
    "رمز شبکه داخلی آن کامپیوتر (اختیاری: با رمز، تأیید کاربر لازم نیست)";
inline constexpr char kLanViewerConnect[] = "اتصال";
inline constexpr char kLanViewerDisconnect[] = "قطع اتصال";

// Dialogs.
inline constexpr char kAllFilesFilter[] = "همه فایلها (*)";

// The LAN listener's usual port; other ports are shown beside the addresses.
inline constexpr int kDefaultLanPort = 47800;

}  // namespace ui_text

// Texts from outside (a server, a peer) are cut to these many characters
// before they are shown: a name of 250 KB would otherwise cover the buttons
// and take seconds to lay out on every repaint.
inline constexpr std::size_t kMaxShownNameChars = 64;
// Reasons, codes and numbers.
inline constexpr std::size_t kMaxShownReasonChars = 200;
// Whole notices and status lines: a fixed text of at most a few lines with
// at most one outside reason in it.
inline constexpr std::size_t kMaxShownNoticeChars = 500;

// `text` cut to `maxChars` code points, the cut marked with "…". Invalid
// UTF-8 bytes count as one character each and are kept as they are.
std::string CapText(std::string_view text, std::size_t maxChars);
inline std::string CapName(std::string_view name) { return CapText(name, kMaxShownNameChars); }
inline std::string CapReason(std::string_view text) { return CapText(text, kMaxShownReasonChars); }
inline std::string CapNotice(std::string_view text) { return CapText(text, kMaxShownNoticeChars); }

// Granted permissions joined by "، ", or the view-only text when none is.
std::string PermissionSummary(UiPerms perms);

// Consent view (view 4).
std::string ConsentTitle(const std::string& lanComputerName);
std::string ConsentBody(const std::string& technicianName, const std::string& lanComputerName);
std::string CountdownText(int32_t seconds);

// Session view (view 5).
std::string SessionTitle(const std::string& technicianName);
std::string SessionBody(const std::string& lanComputerName);
std::string SupportNumberLine(const std::string& number);

// "IP این سیستم:   " + the addresses, or the no-network text.
std::string IpLine(const std::vector<std::string>& addresses);
// The LAN block of view 6. A port other than the usual one is written after
// each address, as the LAN viewer expects it typed.
std::string LanActiveText(const std::vector<std::string>& addresses, const std::string& lanPassword,
                          int port = ui_text::kDefaultLanPort);

// The settings lock's waiting message.
std::string LockoutText(uint64_t seconds);

// True when the text has no character other than space, tab, CR and LF.
bool IsBlankProblemText(const std::string& text);

// Banner label.
std::string BannerText(const std::string& technicianName, const std::string& code);
