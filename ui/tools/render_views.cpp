// Renders every view of the main window, the consent prompt and the banner
// with sample texts into PNG files, at 96 and 144 DPI:
//   QT_QPA_PLATFORM=offscreen render_views <output folder>
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QTextEdit>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ui/main_window.h"
#include "ui/session_banner.h"

namespace {

struct Shot {
  const char* name;
  std::function<void(MainWindow&)> setUp;
};

void Click(MainWindow& w, const char* button) {
  if (auto* b = w.findChild<QAbstractButton*>(QString::fromLatin1(button))) b->click();
}

void Type(MainWindow& w, const char* edit, const std::string& text) {
  if (auto* e = w.findChild<QLineEdit*>(QString::fromLatin1(edit))) e->setText(QString::fromStdString(text));
  if (auto* e = w.findChild<QTextEdit*>(QString::fromLatin1(edit)))
    e->setPlainText(QString::fromStdString(text));
}

void Sample(MainWindow& w) {
  w.SetClinic("درمانگاه تخصصی شفا", "CLN1042");
  w.SetCode("482 913 705", "7391");
  w.SetLanPassword("052817");
  w.SetLanPort(47800);
  w.SetServerStatus(kServerConnected);
  w.SetPerms({true, true, false});
}

const UiSettings kSettings{"support.example.org", "3219", "/etc/ravo/ca.pem"};

const Shot kShots[] = {
    {"view0-clinic-setup",
     [](MainWindow& w) {
       w.SetServerStatus(kServerDisconnected);
       w.ShowClinicSetup("CLN-1042", "درمانگاه شفا", "شناسه مرکز را درست وارد کنید (فقط عدد و حروف انگلیسی).");
     }},
    {"view1-connecting",
     [](MainWindow& w) {
       w.SetServerStatus(kServerConnecting);
       w.ShowConnecting();
     }},
    {"view2-request-form",
     [](MainWindow& w) {
       w.ShowRequestForm();
       Type(w, "editProblem", "چاپگر وصل نمی‌شود.\nبرنامه نوبت‌دهی هم از صبح پیغام خطا می‌دهد.");
     }},
    {"view2-request-required",
     [](MainWindow& w) {
       w.SetCode("", "");
       w.ShowRequestForm();
       Type(w, "editProblem", "  \n ");
       Click(w, "button101");
     }},
    {"view3-waiting", [](MainWindow& w) { w.ShowRequestRegistered(); }},
    {"view4-consent", [](MainWindow& w) { w.ShowConsent("مریم احمدی", "", 60); }},
    {"view4-consent-lan",
     [](MainWindow& w) {
       w.SetPerms({false, false, false});
       w.ShowConsent("", "RECEPTION-PC (192.168.1.30)", 42);
     }},
    {"view4-consent-long-name",
     [](MainWindow& w) { w.ShowConsent(std::string(250000, 'M'), "", 60); }},
    {"view5-session",
     [](MainWindow& w) {
       w.SetSupportNumber("1042");
       w.ShowSession("مریم احمدی", true, "");
       w.SetSessionNote("فایل «report.pdf» دریافت شد.", false);
     }},
    {"view5-session-lan",
     [](MainWindow& w) {
       w.ShowSession("", false, "RECEPTION-PC (192.168.1.30)");
       w.SetSessionNote("ارسال فایل «scan.jpg» ممکن نشد.", true);
     }},
    {"view6-ended",
     [](MainWindow& w) {
       w.SetServerStatus(kServerDisconnected);
       w.ShowLanMode(
           "ارتباط با سرور پشتیبانی برقرار نشد یا قطع شد.\r\n\r\nاتصال اینترنت را بررسی کنید. اگر آدرس سرور "
           "تغییر کرده، از «تنظیمات» بالای پنجره آن را اصلاح کنید.",
           true, false);
     }},
    {"view6-long-reason",
     [](MainWindow& w) {
       w.SetServerStatus(kServerDisconnected);
       w.ShowLanMode("سرور درخواست را نپذیرفت (" + std::string(250000, 'r') + ").", true, false);
     }},
    {"view6-lan-ready",
     [](MainWindow& w) {
       w.SetServerStatus(kServerLan);
       w.ShowLanMode(
           "این کامپیوتر آماده دریافت پشتیبانی از شبکه داخلی است.\r\n\r\nاین پنجره را باز نگه دارید. اتصال "
           "فقط با اجازه شما برقرار میشود.",
           false, true);
     }},
    {"view7-settings-locked",
     [](MainWindow& w) {
       w.ShowRequestForm();
       w.ShowSettings(kSettings, true, "آدرس سرور را وارد کنید.");
       Type(w, "editCode", "0000");
       Click(w, "button101");
     }},
    {"view7-settings",
     [](MainWindow& w) {
       w.ShowRequestForm();
       w.ShowSettings(kSettings, true, "");
       Type(w, "editCode", "1234");
       Click(w, "button101");
       w.SetSettingsMessage(true, "اتصال به سرور برقرار شد و گواهی سرور معتبر است.");
     }},
    {"view7-settings-no-clinic-change",
     [](MainWindow& w) {
       w.ShowRequestForm();
       w.ShowSettings(kSettings, false, "");
       Type(w, "editCode", "1234");
       Click(w, "button101");
       w.SetSettingsMessage(false, "اتصال برقرار نشد: certificate verify failed");
     }},
    {"view8-lan-viewer",
     [](MainWindow& w) {
       w.ShowLanViewer("192.168.1.30", "منتظر اجازه کاربر آن کامپیوتر… (کاربر باید «اجازه میدهم» را بزند)", false,
                       true);
     }},
    {"view8-lan-viewer-error",
     [](MainWindow& w) {
       w.ShowLanViewer("192.168.1.300", "آدرس IP را درست وارد کنید (مثلاً 192.168.1.20).", true, false);
     }},
};

}  // namespace

int main(int argc, char** argv) {
  // The offscreen platform warns on every raise(); the pictures do not care.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (message.contains(QLatin1String("does not support raise"))) return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type == QtFatalMsg) std::abort();
  });
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_views <output folder>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "render_views: cannot create %s\n", argv[1]);
    return 1;
  }
  int written = 0, failed = 0;
  auto save = [&](const QPixmap& pixmap, const QString& name) {
    const QString path = QStringLiteral("%1/%2.png").arg(folder, name);
    if (pixmap.save(path)) ++written;
    else {
      ++failed;
      std::fprintf(stderr, "render_views: cannot write %s\n", qPrintable(path));
    }
  };
  for (int dpi : {96, 144}) {
    for (const Shot& shot : kShots) {
      MainWindowOptions options;
      options.dpi = dpi;
      options.beep = [](UiBeep) {};
      options.listAddresses = [] { return std::vector<std::string>{"192.168.1.24", "10.0.0.7"}; };
      options.settingsCodeProvisioned = true;
      options.verifySettingsCode = [](const std::string& code) { return code == "1234"; };
      options.clock = [] { return uint64_t{1000000}; };
      MainWindow window(UiCallbacks{}, options);
      Sample(window);
      shot.setUp(window);
      save(window.grab(), QStringLiteral("%1-%2").arg(QString::fromLatin1(shot.name)).arg(dpi));
    }
    SessionBanner banner([] {}, dpi);
    banner.BannerShow("مریم احمدی", "318 504");
    save(banner.grab(), QStringLiteral("banner-%1").arg(dpi));
    banner.Destroy();
  }
  std::printf("render_views: %d pictures in %s\n", written, argv[1]);
  return failed == 0 ? 0 : 1;
}
