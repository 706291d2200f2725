#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextFrame>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "platform/version.h"
#include "ui/resources.h"
#include "ui/settings_lock_state.h"
#include "ui/styled_button.h"
#include "ui/ui_style.h"
#include "ui/ui_texts.h"

namespace {

namespace t = ui_text;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string U(const QString& s) { return s.toStdString(); }

template <class F, class... A>
void Fire(const F& f, A&&... args) {
  if (f) f(std::forward<A>(args)...);
}

// Positions at 96 DPI.
constexpr QRect kPrimarySlot{176, 420, 244, 36};
constexpr QRect kSecondarySlot{20, 420, 144, 36};
constexpr QRect kHalfRight{226, 364, 194, 40};
constexpr QRect kHalfLeft{20, 364, 194, 40};
constexpr int kClientWidth = 440;
constexpr int kClientHeight = 520;
constexpr int kProblemLimit = 1000;

QString ButtonName(MainButton id) {
  const int n = static_cast<int>(id);
  const bool toggle = n >= 110 && n <= 112;
  return QString::fromLatin1(toggle ? "toggle%1" : "button%1").arg(n);
}

}  // namespace

struct MainWindow::Impl {
  struct Canvas;
  struct Controls;

  // One view: where its controls go and what its buttons do (`layout`), what
  // it draws (`paint`), its Escape and window-close reactions, where the
  // keyboard focus goes when it is shown, and what entering and leaving it
  // switch on and off. Buttons a view does not bind do nothing there.
  struct ViewPage {
    bool gear = false;
    std::function<void(Controls&)> layout;
    std::function<void(Canvas&)> paint;
    std::function<void()> escape;
    std::function<void()> close;
    std::function<QWidget*()> focus;
    std::function<void()> enter;
    std::function<void()> leave;
  };

  MainWindow* q;
  UiCallbacks cb;
  MainWindowOptions opt;
  Scale s;
  FontSet fonts;
  QImage logo;

  int view = kViewConnecting;
  int settingsReturnView = kViewConnecting;
  bool keepTopmost = false;
  bool destroying = false;

  // Texts handed over by the application.
  std::string clinicName, clinicId, code, password;
  std::string clinicSetupMessage;
  bool problemRequired = false;
  std::string technician, lanComputer;
  int32_t countdown = 0;
  bool sessionLanOffered = false;
  std::string supportNumber, sessionNote;
  bool sessionNoteWarning = false;
  std::string lanPassword;
  int lanPort = 0;
  std::string lanInfo;
  // Under the LAN mode view's text: someone tried to guess the LAN password.
  std::string lanNotice;
  bool lanRetry = false, lanCompact = false;
  std::vector<std::string> addresses;
  int serverStatus = kServerConnecting;
  UiPerms perms;
  bool clinicChangeAllowed = true;
  std::string settingsMessage;
  bool settingsMessageOk = false;
  SettingsLockState lock;
  std::string lanViewerStatus;
  bool lanViewerStatusError = false, lanViewerConnected = false;

  // Children.
  QLineEdit *editClinicId, *editClinicName, *editServer, *editPort, *editCaFile, *editLanIp, *editLanPassword,
      *editCode;
  QTextEdit* editProblem;
  std::map<MainButton, StyledButton*> buttons;
  std::array<StyledButton*, 3> toggles{};
  QTimer consentTimer;

  std::array<ViewPage, 9> pages;
  // What the buttons of the current view do; rebuilt by every layout.
  std::map<MainButton, std::function<void()>> actions;

  Impl(MainWindow* owner, UiCallbacks callbacks, MainWindowOptions options)
      : q(owner), cb(std::move(callbacks)), opt(std::move(options)), s{ResolveDpi(opt.dpi)}, fonts(s.dpi) {
    if (!opt.clock) opt.clock = [] { return TickCountMs(); };
    if (!opt.listAddresses) opt.listAddresses = [] { return ListIPv4Addresses(); };
    if (!opt.beep) opt.beep = [](UiBeep) { QApplication::beep(); };
    if (!opt.chooseCertificateFile) {
      opt.chooseCertificateFile = [](QWidget* owner) -> std::optional<std::string> {
        const QString path =
            QFileDialog::getOpenFileName(owner, QString::fromUtf8(t::kCaFileLabel), QString(),
                                         QStringLiteral("Certificate (*.pem *.crt *.cer);;All files (*)"));
        if (path.isEmpty()) return std::nullopt;
        return U(path);
      };
    }
    const QImage source = LogoImage();
    if (!source.isNull() && source.height() > 0) {
      const int h = s(30);
      const int w = source.width() * h / source.height();
      logo = source.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    BuildPages();
  }

  StyledButton* Button(MainButton id) const { return buttons.at(id); }
  const QFont& Font(FontRole role) const { return fonts.Get(role); }

  // --- children --------------------------------------------------------------

  QLineEdit* MakeEdit(const char* name, int limit, bool digitsOnly, bool rightToLeft) {
    auto* e = new QLineEdit(q);
    e->setObjectName(QString::fromLatin1(name));
    e->setFont(fonts.Get(FontRole::Body));
    if (limit > 0) e->setMaxLength(limit);
    if (digitsOnly)
      e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
    e->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    e->setAlignment(rightToLeft ? (Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter)
                                : (Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter));
    e->hide();
    return e;
  }

  StyledButton* MakeButton(MainButton id, ButtonStyle style, const char* text = nullptr) {
    auto* b = new StyledButton(style, fonts, s.dpi, q);
    b->setObjectName(ButtonName(id));
    if (text) b->setText(QString::fromUtf8(text));
    b->hide();
    buttons[id] = b;
    QObject::connect(b, &QAbstractButton::clicked, q, [this, id] { OnButton(id); });
    return b;
  }

  void CreateChildren() {
    // Creation order is the tab order: top to bottom, right to left.
    editClinicId = MakeEdit("editClinicId", 64, false, false);
    editClinicName = MakeEdit("editClinicName", 128, false, true);
    editProblem = new QTextEdit(q);
    editProblem->setObjectName(QStringLiteral("editProblem"));
    editProblem->setAcceptRichText(false);
    editProblem->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editProblem->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editProblem->setFont(fonts.Get(FontRole::Problem));
    editProblem->setLayoutDirection(Qt::RightToLeft);
    editProblem->setTabChangesFocus(true);
    editProblem->document()->setDocumentMargin(s(2));
    QTextOption rtl = editProblem->document()->defaultTextOption();
    rtl.setTextDirection(Qt::RightToLeft);
    rtl.setAlignment(Qt::AlignRight | Qt::AlignAbsolute);
    editProblem->document()->setDefaultTextOption(rtl);
    TightenProblemLines();
    editProblem->hide();
    toggles[0] = MakeButton(MainButton::ToggleMouse, ButtonStyle::Toggle, t::kToggleMouse);
    toggles[1] = MakeButton(MainButton::ToggleKeyboard, ButtonStyle::Toggle, t::kToggleKeyboard);
    toggles[2] = MakeButton(MainButton::ToggleAdmin, ButtonStyle::Toggle, t::kToggleAdmin);
    editServer = MakeEdit("editServer", 0, false, false);
    editPort = MakeEdit("editPort", 5, true, false);
    editCaFile = MakeEdit("editCaFile", 0, false, false);
    MakeButton(MainButton::ChooseFile, ButtonStyle::Secondary, t::kChooseFile);
    editLanIp = MakeEdit("editLanIp", 64, false, false);
    editLanPassword = MakeEdit("editLanPassword", 6, true, false);
    editCode = MakeEdit("editCode", 64, false, false);
    editCode->setEchoMode(QLineEdit::Password);
    MakeButton(MainButton::Primary, ButtonStyle::Primary);
    MakeButton(MainButton::Secondary, ButtonStyle::Secondary);
    MakeButton(MainButton::Third, ButtonStyle::Secondary);
    MakeButton(MainButton::Fourth, ButtonStyle::Secondary);
    StyledButton* gear = MakeButton(MainButton::Gear, ButtonStyle::Gear);
    gear->SetGearFallback(!fonts.HasGearGlyph());
    if (!fonts.HasGearGlyph()) gear->setText(QString::fromUtf8(t::kGearFallback));

    const QString editStyle = QStringLiteral(
                                  "QLineEdit, QTextEdit { background: #FFFFFF; color: #212529;"
                                  " border: %1px solid #C8CED6; border-radius: %2px; padding: 0 %3px; }"
                                  " QLineEdit:focus, QTextEdit:focus { border-color: #1E3F77; }")
                                  .arg(std::max(1, s(1)))
                                  .arg(s(6))
                                  .arg(s(2));
    for (QWidget* w :
         std::initializer_list<QWidget*>{editClinicId, editClinicName, editProblem, editServer, editPort,
                                         editCaFile, editLanIp, editLanPassword, editCode})
      w->setStyleSheet(editStyle);

    for (int i = 0; i < 3; ++i)
      QObject::connect(toggles[i], &QAbstractButton::clicked, q, [this, i] { FlipPermission(i); });
    QObject::connect(editProblem, &QTextEdit::textChanged, q, [this] { OnProblemChanged(); });

    consentTimer.setInterval(1000);
    QObject::connect(&consentTimer, &QTimer::timeout, q, [this] { Fire(cb.tick); });
  }

  // Places, shows and binds the controls of one view. Everything the view
  // does not ask for is hidden afterwards.
  struct Controls {
    Impl& d;
    std::vector<QWidget*> shown;

    void Box(QWidget* w, const QRect& r96) {
      d.Place(w, r96);
      shown.push_back(w);
    }
    void Button(MainButton id, ButtonStyle style, const char* text, const QRect& r96,
                std::function<void()> action) {
      StyledButton* b = d.Button(id);
      b->SetStyle(style);
      b->setText(QString::fromUtf8(text));
      Box(b, r96);
      d.actions[id] = std::move(action);
    }
    void Toggles(int firstRow) {
      for (int i = 0; i < 3; ++i) {
        Box(d.toggles[i], QRect(20, firstRow + 24 * i, 400, 24));
        d.toggles[i]->SetOn(d.PermissionAt(i));
      }
    }
  };

  // --- the views ---------------------------------------------------------------

  void BuildPages() {
    {
      ViewPage& p = pages[kViewClinicSetup];
      p.gear = true;
      p.layout = [this](Controls& c) {
        c.Box(editClinicId, {20, 188, 400, 34});
        c.Box(editClinicName, {20, 256, 400, 34});
        c.Button(MainButton::Primary, ButtonStyle::Primary, t::kContinue, kPrimarySlot,
                 [this] { Fire(cb.submitIdentity, U(editClinicId->text()), U(editClinicName->text())); });
      };
      p.paint = [this](Canvas& c) {
        const QFont &body = Font(FontRole::Body), &title = Font(FontRole::Title);
        c.Text({20, 86, 400, 26}, t::kClinicTitle, title, colors::kText);
        c.Text({20, 116, 400, 42}, t::kClinicHint, body, colors::kSecondaryText, kWordWrap);
        c.Text({20, 166, 400, 20}, t::kClinicIdLabel, body, colors::kText);
        c.Text({20, 234, 400, 20}, t::kClinicNameLabel, body, colors::kText);
        c.Text({20, 302, 400, 44}, clinicSetupMessage, body, colors::kRed, kWordWrap);
      };
      p.focus = [this]() -> QWidget* {
        return editClinicId->text().isEmpty() ? static_cast<QWidget*>(editClinicId) : editClinicName;
      };
    }

    {
      ViewPage& p = pages[kViewConnecting];
      p.gear = true;
      p.layout = [this](Controls& c) {
        c.Button(MainButton::Secondary, ButtonStyle::Secondary, t::kClose, kSecondarySlot,
                 [this] { Fire(cb.closeWindow); });
      };
      p.paint = [this](Canvas& c) {
        const QFont& body = Font(FontRole::Body);
        c.Text({20, 230, 400, 30}, t::kConnecting, body, colors::kSecondaryText, kAlignCenter | kVCenter);
      };
    }

    {
      ViewPage& p = pages[kViewRequestForm];
      p.gear = true;
      p.layout = [this](Controls& c) {
        c.Box(editProblem, {20, 257, 400, 44});
        c.Toggles(324);
        c.Button(MainButton::Primary, ButtonStyle::Primary, t::kSendRequest, kPrimarySlot,
                 [this] { SubmitProblem(); });
        c.Button(MainButton::Third, ButtonStyle::Secondary, t::kLanConnect, kSecondarySlot,
                 [this] { Fire(cb.openLanViewer); });
      };
      p.paint = [this](Canvas& c) {
        const QFont& body = Font(FontRole::Body);
        PaintClinic(c, true);
        if (problemRequired)
          c.Text({20, 232, 400, 24}, t::kProblemRequired, body, colors::kErrorText);
        else
          c.Text({20, 232, 400, 24}, t::kProblemLabel, body, colors::kText);
        c.Text({20, 304, 400, 20}, t::kPermsHeading, body, colors::kText);
      };
      p.focus = [this]() -> QWidget* { return editProblem; };
    }

    {
      ViewPage& p = pages[kViewWaiting];
      p.gear = true;
      p.layout = [this](Controls& c) {
        c.Button(MainButton::Secondary, ButtonStyle::Secondary, t::kCancelRequest, kSecondarySlot,
                 [this] { Fire(cb.cancelRequest); });
      };
      p.paint = [this](Canvas& c) {
        const QFont &body = Font(FontRole::Body), &title = Font(FontRole::Title);
        PaintClinic(c, true);
        c.Text({20, 236, 400, 26}, t::kRegisteredTitle, title, colors::kText, kAlignCenter);
        c.Text({20, 268, 400, 42}, t::kRegisteredHint, body, colors::kSecondaryText,
               kAlignCenter | kWordWrap);
        c.Text({20, 318, 400, 40}, t::kPermsPrefix + PermissionSummary(perms), body, colors::kText,
               kAlignCenter | kWordWrap);
      };
    }

    {
      ViewPage& p = pages[kViewConsent];
      p.layout = [this](Controls& c) {
        c.Button(MainButton::Primary, ButtonStyle::Success, t::kAllow, kPrimarySlot,
                 [this] { Fire(cb.acceptConsent); });
        c.Button(MainButton::Secondary, ButtonStyle::Danger, t::kDeny, kSecondarySlot,
                 [this] { Fire(cb.denyConsent); });
      };
      p.paint = [this](Canvas& c) {
        const QFont &body = Font(FontRole::Body), &title = Font(FontRole::Title);
        c.Text({20, 88, 400, 26}, ConsentTitle(lanComputer), title, colors::kText);
        c.FittedText({20, 122, 400, 48}, body, colors::kText, kWordWrap, [this](size_t n) {
          return ConsentBody(CapText(technician, n), CapText(lanComputer, n));
        });
        c.Text({20, 176, 400, 44}, t::kConsentPermsPrefix + PermissionSummary(perms), body,
               colors::kSecondaryText, kWordWrap);
        c.Text({20, 224, 400, 24}, t::kConsentDenyHint, body, colors::kSecondaryText);
        if (lanComputer.empty()) c.Text({20, 252, 400, 24}, t::kConsentRecorded, body, colors::kAmber);
        c.Text({20, 290, 400, 30}, CountdownText(countdown), fonts.Get(FontRole::Button), colors::kAmber,
               kAlignCenter | kVCenter);
      };
      p.escape = [this] { Fire(cb.denyConsent); };
      p.close = [this] { Fire(cb.denyConsent); };
      p.focus = [this]() -> QWidget* { return Button(MainButton::Primary); };
      p.enter = [this] { consentTimer.start(); };
      p.leave = [this] {
        consentTimer.stop();
        if (keepTopmost) {
          SetTopmost(false);
          keepTopmost = false;
        }
      };
    }

    {
      ViewPage& p = pages[kViewSession];
      p.layout = [this](Controls& c) {
        auto sendFile = [this] { Fire(cb.sendFile); };
        if (sessionLanOffered) {
          c.Button(MainButton::Fourth, ButtonStyle::Secondary, t::kSendFile, kHalfRight, sendFile);
          c.Button(MainButton::Third, ButtonStyle::Secondary, t::kLanConnectInSession, kHalfLeft,
                   [this] { Fire(cb.openLanViewer); });
        } else {
          c.Button(MainButton::Fourth, ButtonStyle::Secondary, t::kSendFile, QRect(20, 364, 400, 40),
                   sendFile);
        }
        c.Button(MainButton::Primary, ButtonStyle::Danger, t::kEndSession, kPrimarySlot,
                 [this] { Fire(cb.endSession); });
      };
      p.paint = [this](Canvas& c) {
        const QFont &body = Font(FontRole::Body), &title = Font(FontRole::Title);
        c.FittedText({20, 86, 400, 50}, title, colors::kText, kWordWrap,
                     [this](size_t n) { return SessionTitle(CapText(technician, n)); });
        c.Text({20, 140, 400, 112}, SessionBody(lanComputer), body, colors::kSecondaryText, kWordWrap);
        c.Text({20, 262, 400, 40}, t::kPermsPrefix + PermissionSummary(perms), body, colors::kText,
               kWordWrap);
        if (lanComputer.empty() && !supportNumber.empty())
          c.Text({20, 306, 400, 24}, SupportNumberLine(supportNumber), body, colors::kSecondaryText,
                 kAlignCenter);
        c.Text({20, 332, 400, 28}, sessionNote, body, sessionNoteWarning ? colors::kRed : colors::kText,
               kEllipsis);
      };
      p.focus = [this]() -> QWidget* { return Button(MainButton::Primary); };
    }

    {
      ViewPage& p = pages[kViewLanMode];
      p.gear = true;
      p.layout = [this](Controls& c) {
        if (lanCompact) c.Toggles(266);
        if (lanRetry)
          c.Button(MainButton::Primary, ButtonStyle::Primary, t::kRetry, kPrimarySlot,
                   [this] { Fire(cb.restart); });
        // LAN-ready: this computer may also give support on the network.
        else if (lanCompact)
          c.Button(MainButton::Third, ButtonStyle::Secondary, t::kLanConnect, kPrimarySlot,
                   [this] { Fire(cb.openLanViewer); });
        c.Button(MainButton::Secondary, ButtonStyle::Secondary, t::kClose, kSecondarySlot,
                 [this] { Fire(cb.closeWindow); });
      };
      p.paint = [this](Canvas& c) {
        const QFont& body = Font(FontRole::Body);
        const std::string info = lanNotice.empty() ? lanInfo : lanInfo + "\r\n\r\n" + lanNotice;
        if (lanCompact) {
          c.Text({30, 96, 380, 140}, info, body, colors::kText, kWordWrap);
          c.Text({20, 244, 400, 20}, t::kPermsHeading, body, colors::kText);
          if (lanPort > 0)
            c.Text({30, 342, 380, 70}, LanActiveText(addresses, lanPassword, lanPort), body,
                   colors::kSecondaryText, kWordWrap);
        } else {
          PaintClinic(c, false);
          c.Text({30, 110, 380, 200}, info, body, colors::kText, kWordWrap);
          if (lanPort > 0)
            c.Text({30, 316, 380, 90}, LanActiveText(addresses, lanPassword, lanPort), body,
                   colors::kSecondaryText, kWordWrap);
        }
      };
      // "Close" must not keep the focus it had in the connecting view:
      // Enter on a notice retries, or does nothing.
      p.focus = [this]() -> QWidget* { return lanRetry ? Button(MainButton::Primary) : nullptr; };
    }

    {
      ViewPage& p = pages[kViewSettings];
      p.layout = [this](Controls& c) { LayoutSettings(c); };
      p.paint = [this](Canvas& c) { PaintSettings(c); };
      p.escape = [this] { Leave(); };
      p.focus = [this]() -> QWidget* { return lock.Locked() ? editCode : editServer; };
    }

    {
      ViewPage& p = pages[kViewLanViewer];
      p.layout = [this](Controls& c) {
        c.Box(editLanIp, {200, 208, 220, 34});
        c.Box(editLanPassword, {300, 272, 120, 34});
        editLanIp->setReadOnly(lanViewerConnected);
        editLanPassword->setReadOnly(lanViewerConnected);
        if (lanViewerConnected)
          c.Button(MainButton::Primary, ButtonStyle::Primary, t::kLanViewerDisconnect, kPrimarySlot,
                   [this] { Fire(cb.lanDisconnect); });
        else
          c.Button(MainButton::Primary, ButtonStyle::Primary, t::kLanViewerConnect, kPrimarySlot,
                   [this] { Fire(cb.lanConnect, U(editLanIp->text()), U(editLanPassword->text())); });
        c.Button(MainButton::Secondary, ButtonStyle::Secondary, t::kBack, kSecondarySlot,
                 [this] { Fire(cb.back); });
      };
      p.paint = [this](Canvas& c) {
        const QFont &body = Font(FontRole::Body), &title = Font(FontRole::Title);
        c.Text({20, 86, 400, 26}, t::kLanViewerTitle, title, colors::kText);
        c.Text({20, 116, 400, 66}, t::kLanViewerHint, body, colors::kSecondaryText, kWordWrap);
        c.Text({20, 186, 400, 20}, t::kLanViewerIpLabel, body, colors::kText);
        c.Text({20, 250, 400, 20}, t::kLanViewerPasswordLabel, body, colors::kText, kEllipsis);
        c.Text({20, 314, 400, 92}, lanViewerStatus, body, lanViewerStatusError ? colors::kRed : colors::kText,
               kWordWrap);
      };
      p.escape = [this] { Fire(cb.back); };
      p.focus = [this]() -> QWidget* {
        if (lanViewerConnected) return Button(MainButton::Primary);
        editLanIp->selectAll();
        return editLanIp;
      };
    }
  }

  void LayoutSettings(Controls& c) {
    if (lock.Locked()) {
      c.Box(editCode, {200, 194, 220, 34});
      c.Button(MainButton::Primary, ButtonStyle::Primary, t::kUnlock, kPrimarySlot, [this] { TryUnlock(); });
      c.Button(MainButton::Third, ButtonStyle::Secondary, t::kBack, kSecondarySlot, [this] { Leave(); });
      return;
    }
    c.Box(editServer, {20, 140, 400, 34});
    c.Box(editPort, {300, 206, 120, 34});
    c.Box(editCaFile, {130, 272, 290, 34});
    c.Button(MainButton::ChooseFile, ButtonStyle::Secondary, t::kChooseFile, {20, 272, 100, 34}, [this] {
      if (auto path = opt.chooseCertificateFile(q)) editCaFile->setText(Q(*path));
    });
    c.Button(MainButton::Primary, ButtonStyle::Primary, t::kSave, kHalfRight,
             [this] { Fire(cb.saveSettings, SettingsTexts()); });
    c.Button(MainButton::Secondary, ButtonStyle::Secondary, t::kTestConnection, kHalfLeft,
             [this] { Fire(cb.testSettings, SettingsTexts()); });
    if (clinicChangeAllowed) {
      c.Button(MainButton::Third, ButtonStyle::Secondary, t::kBack, {226, 416, 194, 40}, [this] { Leave(); });
      c.Button(MainButton::Fourth, ButtonStyle::Secondary, t::kChangeClinic, {20, 416, 194, 40},
               [this] { Fire(cb.changeClinic); });
    } else {
      c.Button(MainButton::Third, ButtonStyle::Secondary, t::kBack, kSecondarySlot, [this] { Leave(); });
    }
  }

  // --- switching views ---------------------------------------------------------

  const ViewPage& Page() const { return pages[view]; }

  void SetView(int v, bool leavingSettings = false) {
    if (view == kViewSettings && !leavingSettings && v >= kViewClinicSetup && v <= kViewWaiting) {
      settingsReturnView = v;
      return;
    }
    if (v != view) Fire(Page().leave);
    const bool entering = v != view;
    view = v;
    if (entering) Fire(Page().enter);
    Layout();
    q->update();
    FocusView();
  }

  void Place(QWidget* w, const QRect& r) { w->setGeometry(s(r.x(), r.y(), r.width(), r.height())); }

  // Places the controls of the current view and shows only them; controls
  // that stay visible keep their focus.
  void Layout() {
    actions.clear();
    Controls c{*this, {}};
    if (Page().gear) {
      c.Button(MainButton::Gear, ButtonStyle::Gear, "", {12, 20, fonts.HasGearGlyph() ? 34 : 70, 32},
               [this] { Fire(cb.openSettings); });
      if (!fonts.HasGearGlyph()) Button(MainButton::Gear)->setText(QString::fromUtf8(t::kGearFallback));
    }
    Fire(Page().layout, c);

    std::vector<QWidget*> all{editClinicId, editClinicName, editProblem,     editServer, editPort,
                              editCaFile,   editLanIp,      editLanPassword, editCode};
    for (const auto& [id, b] : buttons) all.push_back(b);
    for (QWidget* w : all)
      if (std::find(c.shown.begin(), c.shown.end(), w) == c.shown.end()) w->hide();
    for (QWidget* w : c.shown) w->show();
  }

  // The view's own focus, or the window itself so that a button of an
  // earlier view cannot keep Enter.
  void FocusView() {
    QWidget* target = Page().focus ? Page().focus() : nullptr;
    Focus(target ? target : q);
  }

  void Focus(QWidget* w) {
    if (w->isVisible() || !q->isVisible()) w->setFocus(Qt::OtherFocusReason);
  }

  void RefreshAddresses() {
    if (opt.listAddresses) addresses = opt.listAddresses();
  }

  // --- actions -----------------------------------------------------------------

  // Runs what the button does in the current view. The action is copied out
  // first: the application's reaction may switch views and rebind them.
  void OnButton(MainButton id) {
    const auto it = actions.find(id);
    if (it == actions.end() || !it->second) return;
    const auto action = it->second;
    action();
  }

  void Primary() {
    if (actions.count(MainButton::Primary) && Button(MainButton::Primary)->isVisibleTo(q))
      OnButton(MainButton::Primary);
  }

  void Escape() { Fire(Page().escape); }

  void Close() {
    if (Page().close)
      Page().close();
    else
      Fire(cb.closeWindow);
  }

  UiSettings SettingsTexts() const {
    return UiSettings{U(editServer->text()), U(editPort->text()), U(editCaFile->text())};
  }

  void SubmitProblem() {
    const std::string text = U(editProblem->toPlainText());
    if (IsBlankProblemText(text)) {
      problemRequired = true;
      q->update();
      opt.beep(UiBeep::Warning);
      editProblem->setFocus(Qt::OtherFocusReason);
      return;
    }
    Fire(cb.sendRequest, text);
  }

  void TryUnlock() {
    const std::string typed = U(editCode->text());
    const bool provisioned = opt.settingsCodeProvisioned;
    const auto& verify = opt.verifySettingsCode;
    lock.TryUnlock(typed, opt.clock(), [provisioned, &verify](const std::string& c) {
      return provisioned && verify && verify(c);
    });
    editCode->clear();
    Layout();
    q->update();
    FocusView();
  }

  void Leave() {
    if (view != kViewSettings) return;
    SetView(settingsReturnView == kViewSettings ? kViewConnecting : settingsReturnView, true);
  }

  bool PermissionAt(int i) const { return i == 0 ? perms.mouse : i == 1 ? perms.keyboard : perms.admin; }

  void FlipPermission(int i) {
    bool& flag = i == 0 ? perms.mouse : i == 1 ? perms.keyboard : perms.admin;
    flag = !flag;
    UpdateToggles();
    Fire(cb.changePermissions, perms);
  }

  void UpdateToggles() {
    for (int i = 0; i < 3; ++i) toggles[i]->SetOn(PermissionAt(i));
    q->update();
  }

  void OnProblemChanged() {
    const QString text = editProblem->toPlainText();
    if (text.size() > kProblemLimit) {
      // Pasting can overshoot the limit; keep the first characters.
      QTextCursor cursor = editProblem->textCursor();
      const int pos = std::min<int>(cursor.position(), kProblemLimit);
      QSignalBlocker block(editProblem);
      editProblem->setPlainText(text.left(kProblemLimit));
      cursor = editProblem->textCursor();
      cursor.setPosition(pos);
      editProblem->setTextCursor(cursor);
    }
    TightenProblemLines();
    if (problemRequired) {
      problemRequired = false;
      q->update();
    }
  }

  // The fallback Persian face has a far taller line than Tahoma; without
  // this the 44 px box would show a single line. Lines step at about the
  // Windows spacing and the text moves up into the face's empty ascent.
  void TightenProblemLines() {
    const QFont& font = fonts.Get(FontRole::Problem);
    const QFontMetricsF fm(font);
    const qreal step = std::ceil(font.pixelSize() * 1.3);
    if (fm.lineSpacing() <= step) return;
    QTextDocument* doc = editProblem->document();
    bool needed = false;
    for (QTextBlock b = doc->begin(); b.isValid() && !needed; b = b.next())
      needed = b.blockFormat().lineHeightType() != QTextBlockFormat::FixedHeight;
    if (!needed) return;
    QSignalBlocker block(editProblem);
    QTextFrameFormat frame = doc->rootFrame()->frameFormat();
    frame.setTopMargin(-std::max<qreal>(0, fm.ascent() - font.pixelSize() * 1.1));
    doc->rootFrame()->setFrameFormat(frame);
    QTextBlockFormat format;
    format.setLineHeight(step, QTextBlockFormat::FixedHeight);
    QTextCursor all(doc);
    all.select(QTextCursor::Document);
    all.mergeBlockFormat(format);
  }

  void SetTopmost(bool on) {
    Qt::WindowFlags flags = q->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    if (flags == q->windowFlags()) return;
    if (QWindow* w = q->windowHandle()) {
      // Changing the widget's flags would recreate and hide the window.
      q->overrideWindowFlags(flags);
      w->setFlags(flags);
    } else {
      q->setWindowFlags(flags);
    }
  }

  void Restore() {
    if (q->isMinimized())
      q->showNormal();
    else if (!q->isVisible())
      q->show();
  }

  // --- painting ----------------------------------------------------------------

  struct Canvas {
    QPainter& p;
    const Scale& s;
    std::vector<std::string>* record;
    // `shown`, when given, is what is drawn in place of `text`.
    void Text(const QRect& r96, const std::string& text, const QFont& font, const QColor& color,
              unsigned flags = kAlignRight, const std::string& shown = {}) {
      if (text.empty()) return;
      if (record) record->push_back(text);
      DrawUiText(p, s(r96.x(), r96.y(), r96.width(), r96.height()), Q(shown.empty() ? text : shown), font,
                 color, flags);
    }
    // A text with outside names in it (`compose` given the longest name
    // length to use): long, wide names are shortened further until the text
    // fits its box instead of running over the lines below.
    void FittedText(const QRect& r96, const QFont& font, const QColor& color, unsigned flags,
                    const std::function<std::string(size_t)>& compose) {
      const QRect box = s(r96.x(), r96.y(), r96.width(), r96.height());
      size_t chars = kMaxShownNameChars;
      std::string text = compose(chars);
      while (chars > 8 && UiTextHeight(p.device(), box, Q(text), font, flags) > box.height() + 1) {
        chars = chars * 3 / 4;
        text = compose(chars);
      }
      Text(r96, text, font, color, flags);
    }
  };

  // The common frame around the view's own drawing.
  void Paint(QPainter& p, std::vector<std::string>* record) const {
    Canvas c{p, s, record};
    p.fillRect(QRect(0, 0, s(kClientWidth), s(kClientHeight)), colors::kWhite);
    p.fillRect(QRect(0, 0, s(kClientWidth), s(72)), colors::kPrimary);
    if (!logo.isNull()) p.drawImage(QPoint(s(kClientWidth) - s(20) - logo.width(), s(10)), logo);
    c.Text({20, 46, 400, 20}, t::kSubtitle, fonts.Get(FontRole::Body), colors::kSubtitle);
    p.setRenderHint(QPainter::Antialiasing);
    Fire(Page().paint, c);
    PaintStatusBar(c);
  }

  // The clinic card; with `codes` also the code and password boxes and the
  // address lines under them.
  void PaintClinic(Canvas& c, bool codes) const {
    QPainter& p = c.p;
    const QFont& body = fonts.Get(FontRole::Body);
    const QFont& small = fonts.Get(FontRole::Small);
    p.setPen(Qt::NoPen);
    p.setBrush(colors::kCard);
    p.drawRoundedRect(QRectF(s(20, 78, 400, 26)), s(8), s(8));
    // A Latin name such as "Clinic (North)" keeps its own order.
    c.Text({176, 78, 232, 26}, t::kClinicPrefix + clinicName, body, colors::kText, kVCenter | kEllipsis,
           t::kClinicPrefix + ("\u2068" + clinicName + "\u2069"));
    c.Text({32, 78, 136, 26}, t::kClinicIdPrefix + clinicId, small, colors::kSecondaryText,
           kVCenter | kEllipsis | kAlignLeft);
    if (!codes) return;

    auto box = [&](const QRect& r, const char* label, const std::string& value) {
      p.setPen(QPen(colors::kSeparator, std::max(1, s(1))));
      p.setBrush(colors::kWhite);
      p.drawRoundedRect(QRectF(s(r.x(), r.y(), r.width(), r.height())).adjusted(0.5, 0.5, -0.5, -0.5), s(10),
                        s(10));
      c.Text({r.x() + 10, r.y() + 4, r.width() - 20, 18}, label, small, colors::kSecondaryText);
      c.Text({r.x() + 4, r.y() + 20, r.width() - 8, 36}, value.empty() ? t::kNoValueYet : value,
             fonts.Get(FontRole::Digits), colors::kPrimary,
             kAlignCenter | kVCenter | kLeftToRight | kEllipsis);
    };
    box({226, 114, 194, 60}, t::kCodeLabel, code);
    box({20, 114, 194, 60}, t::kPasswordLabel, password);
    c.Text({20, 180, 400, 20}, IpLine(addresses), small, colors::kSecondaryText, kEllipsis);
    if (!lanPassword.empty())
      c.Text({20, 200, 400, 20}, t::kLanPasswordPrefix + lanPassword, small, colors::kSecondaryText);
  }

  void PaintSettings(Canvas& c) const {
    const QFont& body = fonts.Get(FontRole::Body);
    const QFont& title = fonts.Get(FontRole::Title);
    if (lock.Locked()) {
      c.Text({20, 86, 400, 26}, t::kSettingsLockedTitle, title, colors::kText);
      c.Text({20, 118, 400, 44}, t::kSettingsLockedHint, body, colors::kSecondaryText, kWordWrap);
      c.Text({20, 172, 400, 20}, t::kSecurityCodeLabel, body, colors::kText);
      c.Text({20, 240, 400, 44}, lock.Message(), body, colors::kRed, kWordWrap);
      if (!settingsMessageOk)
        c.Text({20, 292, 400, 64}, settingsMessage, body, colors::kSecondaryText, kWordWrap);
      return;
    }
    c.Text({20, 86, 400, 26}, t::kSettingsTitle, title, colors::kText);
    c.Text({20, 118, 400, 20}, t::kServerAddressLabel, body, colors::kText);
    c.Text({20, 184, 400, 20}, t::kPortLabel, body, colors::kText);
    c.Text({20, 250, 400, 20}, t::kCaFileLabel, body, colors::kText);
    c.Text({20, 314, 400, 46}, settingsMessage, body, settingsMessageOk ? colors::kGreen : colors::kRed,
           kWordWrap);
  }

  void PaintStatusBar(Canvas& c) const {
    QPainter& p = c.p;
    const int lineY = kClientHeight - 28;
    p.fillRect(QRect(0, s(lineY), s(kClientWidth), std::max(1, s(1))), colors::kSeparator);
    const char* text = nullptr;
    QColor color;
    switch (serverStatus) {
      case kServerConnecting:
        text = t::kServerConnecting, color = colors::kAmber;
        break;
      case kServerConnected:
        text = t::kServerConnected, color = colors::kGreen;
        break;
      case kServerDisconnected:
        text = t::kServerDisconnected, color = colors::kRed;
        break;
      case kServerLan:
        text = t::kServerLan, color = colors::kGreen;
        break;
      default:
        break;
    }
    if (text) {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      const QPointF center(s(kClientWidth - 24), s(lineY + 14));
      p.drawEllipse(center, s(4), s(4));
      c.Text({120, lineY, 286, 28}, text, fonts.Get(FontRole::Small), color, kVCenter);
    }
    c.Text({20, lineY, 100, 28}, std::string("v") + kProgramVersion, fonts.Get(FontRole::Small), colors::kSecondaryText,
           kVCenter | kAlignLeft | kLeftToRight);
  }
};

MainWindow::MainWindow(UiCallbacks callbacks, MainWindowOptions options)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      d(std::make_unique<Impl>(this, std::move(callbacks), std::move(options))) {
  setObjectName(QStringLiteral("RavoRemoteAgentMain"));
  setWindowTitle(QString::fromUtf8(ui_text::kWindowTitle));
  setWindowIcon(AppIcon());
  setLayoutDirection(Qt::RightToLeft);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  setFixedSize(d->s(kClientWidth), d->s(kClientHeight));
  d->CreateChildren();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect work = screen->availableGeometry();
    move(work.x() + (work.width() - width()) / 2, work.y() + (work.height() - height()) / 3);
  }
  d->Layout();
  d->FocusView();
}

MainWindow::~MainWindow() = default;

void MainWindow::ShowClinicSetup(const std::string& clinicId, const std::string& clinicName,
                                 const std::string& message) {
  if (d->view != kViewClinicSetup) {
    d->editClinicId->setText(Q(clinicId));
    d->editClinicName->setText(Q(clinicName));
  }
  d->clinicSetupMessage = message;
  d->SetView(kViewClinicSetup);
}

void MainWindow::ShowConnecting() { d->SetView(kViewConnecting); }

void MainWindow::ShowRequestForm() {
  d->RefreshAddresses();
  if (d->view != kViewRequestForm) d->problemRequired = false;
  d->SetView(kViewRequestForm);
}

void MainWindow::ShowRequestRegistered() {
  d->RefreshAddresses();
  d->SetView(kViewWaiting);
}

void MainWindow::ShowConsent(const std::string& technicianName, const std::string& lanComputerName,
                             int32_t seconds) {
  d->technician = CapName(technicianName);
  d->lanComputer = CapName(lanComputerName);
  d->countdown = seconds;
  d->SetView(kViewConsent);
  BringToFront(true);
  QApplication::alert(this, 0);
  d->opt.beep(UiBeep::Question);
  d->FocusView();
}

void MainWindow::SetCountdown(int32_t seconds) {
  d->countdown = seconds;
  if (d->view == kViewConsent) update();
}

void MainWindow::ShowSession(const std::string& technicianName, bool lanOffered,
                             const std::string& lanComputerName) {
  const bool wasThere = d->view == kViewSession || d->view == kViewLanViewer;
  d->technician = CapName(technicianName);
  d->sessionLanOffered = lanOffered;
  d->lanComputer = CapName(lanComputerName);
  d->SetView(kViewSession);
  if (!wasThere) showMinimized();
}

void MainWindow::ShowLanMode(const std::string& infoText, bool retryOffered, bool compact) {
  d->RefreshAddresses();
  d->lanInfo = CapNotice(infoText);
  d->lanRetry = retryOffered;
  d->lanCompact = compact;
  d->SetView(kViewLanMode);
  d->Restore();
}

void MainWindow::SetLanInfo(int port, const std::vector<std::string>& addresses,
                            const std::string& password) {
  d->lanPort = port;
  d->addresses = addresses;
  d->lanPassword = password;
  update();
}

void MainWindow::ShowLanViewer(const std::string& ip, const std::string& statusText, bool statusIsError,
                               bool connected) {
  const bool wasThere = d->view == kViewLanViewer;
  if (!ip.empty()) d->editLanIp->setText(Q(ip));
  if (!wasThere) d->editLanPassword->clear();
  d->lanViewerStatus = CapNotice(statusText);
  d->lanViewerStatusError = statusIsError;
  d->lanViewerConnected = connected;
  d->SetView(kViewLanViewer);
}

void MainWindow::SetLanViewerStatus(const std::string& statusText, bool statusIsError, bool connected) {
  d->lanViewerStatus = CapNotice(statusText);
  d->lanViewerStatusError = statusIsError;
  d->lanViewerConnected = connected;
  if (d->view == kViewLanViewer) {
    d->Layout();
    update();
  }
}

void MainWindow::SetClinic(const std::string& name, const std::string& clinicId) {
  d->clinicName = name;
  d->clinicId = clinicId;
  update();
}

void MainWindow::SetCode(const std::string& code, const std::string& password) {
  d->code = CapReason(code);
  d->password = CapReason(password);
  update();
}

void MainWindow::SetSupportNumber(const std::string& text, bool isNote) {
  if (isNote) {
    d->sessionNote = CapNotice(text);
    d->sessionNoteWarning = false;
  } else {
    d->supportNumber = CapReason(text);
  }
  update();
}

void MainWindow::SetSessionNote(const std::string& text, bool warning) {
  d->sessionNote = CapNotice(text);
  d->sessionNoteWarning = warning;
  update();
}

void MainWindow::SetLanNotice(const std::string& text) {
  d->lanNotice = CapNotice(text);
  update();
}

void MainWindow::ClearLanViewerPassword() { d->editLanPassword->clear(); }

void MainWindow::SetLanPassword(const std::string& password) {
  d->lanPassword = password;
  update();
}

void MainWindow::SetLanPort(int port) {
  d->lanPort = port;
  update();
}

void MainWindow::SetServerStatus(int indicator) {
  d->serverStatus = indicator;
  update();
}

void MainWindow::SetPerms(UiPerms perms) {
  d->perms = perms;
  d->UpdateToggles();
}

void MainWindow::ShowSettings(const UiSettings& current, bool clinicChangeAllowed,
                              const std::string& message) {
  if (d->view != kViewSettings) {
    d->settingsReturnView = d->view;
    d->lock.Lock();
    d->editCode->clear();
  }
  d->clinicChangeAllowed = clinicChangeAllowed;
  d->settingsMessage = CapNotice(message);
  d->settingsMessageOk = false;
  d->editServer->setText(Q(current.serverAddress));
  d->editPort->setText(Q(current.port));
  d->editCaFile->setText(Q(current.caFile));
  d->SetView(kViewSettings);
  d->Restore();
  d->FocusView();
}

void MainWindow::SetSettingsMessage(bool ok, const std::string& text) {
  d->settingsMessageOk = ok;
  d->settingsMessage = CapNotice(text);
  if (d->view == kViewSettings) update();
}

void MainWindow::LeaveSettings() { d->Leave(); }

void MainWindow::BringToFront(bool keepTopmost) {
  d->Restore();
  d->SetTopmost(true);
  show();
  raise();
  activateWindow();
  d->keepTopmost = keepTopmost;
  if (!keepTopmost) d->SetTopmost(false);
}

void MainWindow::Destroy() {
  d->destroying = true;
  d->consentTimer.stop();
  close();
  QCoreApplication::quit();
}

int MainWindow::CurrentView() const { return d->view; }

UiPerms MainWindow::Perms() const { return d->perms; }

std::vector<std::string> MainWindow::DrawnTexts() const {
  std::vector<std::string> texts;
  QImage scratch(width(), height(), QImage::Format_ARGB32_Premultiplied);
  QPainter p(&scratch);
  d->Paint(p, &texts);
  return texts;
}

void MainWindow::paintEvent(QPaintEvent*) {
  // Qt double-buffers widgets already.
  QPainter p(this);
  d->Paint(p, nullptr);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // A focused button takes Enter for itself, as in a dialog.
      if (auto* b = qobject_cast<QAbstractButton*>(focusWidget());
          b && b->parentWidget() == this && b->isVisible()) {
        b->click();
      } else {
        d->Primary();
      }
      event->accept();
      return;
    case Qt::Key_Escape:
      d->Escape();
      event->accept();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (d->destroying) {
    event->accept();
    return;
  }
  event->ignore();
  QPointer<MainWindow> self(this);
  d->Close();
  // The application's reaction may have been to close for good.
  if (self && d->destroying) event->accept();
}
