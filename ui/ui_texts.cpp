#include "ui/ui_texts.h"

std::string PermissionSummary(UiPerms perms) {
  std::string out;
  auto add = [&out](const char* text) {
    if (!out.empty()) out += "، ";
    out += text;
  };
  if (perms.mouse) add("کنترل ماوس");
  if (perms.keyboard) add("کنترل صفحهکلید");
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
std::string JoinAddresses(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "شبکه پیدا نشد";
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += "   ";
    out += a;
  }
  return out;
}
}  // namespace

std::string IpLine(const std::vector<std::string>& addresses) {
  return "IP این سیستم:   " + JoinAddresses(addresses);
}

std::string LanActiveText(const std::vector<std::string>& addresses, const std::string& lanPassword) {
  std::string out = "اتصال از شبکه داخلی فعال است.\r\n" + IpLine(addresses);
  if (!lanPassword.empty()) out += "\r\nرمز شبکه داخلی:   " + lanPassword;
  return out;
}

bool IsBlankProblemText(const std::string& text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

std::string BannerText(const std::string& technicianName, const std::string& code) {
  return "در حال پشتیبانی توسط " + technicianName + "   |   کد امنیتی: " + code;
}
