#include "ui/ui_texts.h"

std::string PermissionSummary(UiPerms perms) {
  std::string out;
  auto add = [&out](const char* text) {
    if (!out.empty()) out += "، ";
    out += text;
  };
  if (perms.mouse) add(ui_text::kToggleMouse);
  if (perms.keyboard) add(ui_text::kToggleKeyboard);
  if (perms.admin) add("دسترسی مدیر");
  return out.empty() ? "فقط مشاهده صفحه (بدون کنترل)" : out;
}

std::string ConsentTitle(const std::string& lanComputerName) {
  return lanComputerName.empty() ? "درخواست اتصال کارشناس" : "درخواست اتصال از شبکه داخلی";
}

std::string ConsentBody(const std::string& technicianName, const std::string& lanComputerName) {
  static const std::string kTail = " میخواهد برای پشتیبانی به رایانه شما متصل شود.";
  if (lanComputerName.empty()) return "کارشناس «" + technicianName + "»" + kTail;
  std::string who = technicianName.empty() ? "کاربری" : "کارشناس «" + technicianName + "»";
  return who + " از کامپیوتر «" + lanComputerName + "»" + kTail;
}

std::string CountdownText(int32_t seconds) {
  return std::to_string(seconds) + " ثانیه تا رد خودکار";
}

std::string SessionTitle(const std::string& technicianName) {
  std::string who = technicianName.empty() ? "کاربری" : "کارشناس «" + technicianName + "»";
  return who + " به رایانه شما متصل است";
}

std::string SessionBody(const std::string& lanComputerName) {
  std::string out;
  if (!lanComputerName.empty())
    out = "از طریق کامپیوتر «" + lanComputerName + "» در شبکه داخلی. ";
  return out +
         "تا پایان جلسه، نوار قرمز بالای صفحه نمایش داده میشود. برای پایان دادن، «پایان جلسه» را "
         "بزنید.";
}

std::string SupportNumberLine(const std::string& number) {
  return "شماره پشتیبانی: " + number + "   ·   تصویر جلسه ضبط میشود";
}

namespace {
std::string JoinAddresses(const std::vector<std::string>& addresses, const std::string& suffix = {}) {
  if (addresses.empty()) return "شبکه پیدا نشد";
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += "   ";
    out += a + suffix;
  }
  return out;
}
constexpr char kIpPrefix[] = "IP این سیستم:   ";
}  // namespace

std::string IpLine(const std::vector<std::string>& addresses) { return kIpPrefix + JoinAddresses(addresses); }

std::string LanActiveText(const std::vector<std::string>& addresses, const std::string& lanPassword, int port) {
  const std::string suffix = port > 0 && port != ui_text::kDefaultLanPort ? ":" + std::to_string(port) : "";
  std::string out = "اتصال از شبکه داخلی فعال است.\r\n" + (kIpPrefix + JoinAddresses(addresses, suffix));
  if (!lanPassword.empty()) out += "\r\n" + (ui_text::kLanPasswordPrefix + lanPassword);
  return out;
}

std::string LockoutText(uint64_t seconds) {
  return ui_text::kLockoutPrefix + std::to_string(seconds) + ui_text::kLockoutSuffix;
}

std::string CapText(std::string_view text, std::size_t maxChars) {
  // Counts code points by their lead bytes; a run of more than three
  // continuation bytes (invalid UTF-8) counts on as further characters.
  std::size_t chars = 0, lastStart = 0;
  int tail = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80 && i > 0 && tail < 3) {
      ++tail;
      continue;
    }
    tail = 0;
    if (chars == maxChars)  // the ellipsis takes the last character's place
      return std::string(text.substr(0, maxChars == 0 ? 0 : lastStart)) + ui_text::kNoValueYet;
    lastStart = i;
    ++chars;
  }
  return std::string(text);
}

bool IsBlankProblemText(const std::string& text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

std::string BannerText(const std::string& technicianName, const std::string& code) {
  return "در حال پشتیبانی توسط " + technicianName + "   |   کد امنیتی: " + code;
}
