#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextFrame>
#include <QTextEdit>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <array>
#include <cmath>

#include "config/settings_lock.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "platform/version.h"
#include "ui/resources.h"
#include "ui/settings_lock_state.h"
#include "ui/styled_button.h"
#include "ui/ui_style.h"
#include "ui/ui_texts.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string U(const QString& s) { return s.toStdString(); }

template <class F, class... A>
void Fire(const F& f, A&&... args) {
  if (f) f(std::forward<A>(args)...);
}

// Positions at 96 DPI.
constexpr QRect kPrimarySlot{176, 420, 244, 36};
constexpr QRect kSecondarySlot{20, 420, 144, 36};
constexpr int kClientWidth = 440;
constexpr int kClientHeight = 520;
constexpr int kProblemLimit = 1000;

const char* const kToggleLabels[3] = {"کنترل ماوس", "کنترل صفحهکلید",
                                      "دسترسی مدیر ویندوز (Administrator)"};

}  // namespace

struct MainWindow::Impl {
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
  QLineEdit *editClinicId, *editClinicName, *editServer, *editPort, *editCaFile, *editLanIp,
      *editLanPassword, *editCode;
  QTextEdit* editProblem;
  StyledButton *btnGear, *btn101, *btn102, *btn103, *btn104, *btn120;
  std::array<StyledButton*, 3> toggles{};
  QTimer consentTimer;

  Impl(MainWindow* owner, UiCallbacks callbacks, MainWindowOptions options)
      : q(owner), cb(std::move(callbacks)), opt(std::move(options)), s{ResolveDpi(opt.dpi)},
        fonts(s.dpi) {
    if (!opt.clock) opt.clock = [] { return TickCountMs(); };
    if (!opt.verifySettingsCode) {
      auto provision = ReadProgramSettingsLockProvision();
      opt.verifySettingsCode = [provision](const std::string& c) {
        return provision && VerifySettingsCode(provision->prefix, provision->digest, c);
      };
    }
    if (!opt.listAddresses) opt.listAddresses = [] { return ListIPv4Addresses(); };
    if (!opt.beep) opt.beep = [](UiBeep) { QApplication::beep(); };
    if (!opt.chooseCertificateFile) {
      opt.chooseCertificateFile = [](QWidget* owner) -> std::optional<std::string> {
        const QString path = QFileDialog::getOpenFileName(
            owner, QString::fromUtf8("فایل گواهی سرور (ca.pem)"), QString(),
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
  }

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

  StyledButton* MakeButton(const char* name, ButtonStyle style) {
    auto* b = new StyledButton(style, fonts, s.dpi, q);
    b->setObjectName(QString::fromLatin1(name));
    b->hide();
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
    for (int i = 0; i < 3; ++i) {
      toggles[i] = MakeButton(i == 0 ? "toggle110" : i == 1 ? "toggle111" : "toggle112", ButtonStyle::Toggle);
      toggles[i]->setText(QString::fromUtf8(kToggleLabels[i]));
    }
    editServer = MakeEdit("editServer", 0, false, false);
    editPort = MakeEdit("editPort", 5, true, false);
    editCaFile = MakeEdit("editCaFile", 0, false, false);
    btn120 = MakeButton("button120", ButtonStyle::Secondary);
    btn120->setText(QString::fromUtf8("انتخاب…"));
    editLanIp = MakeEdit("editLanIp", 64, false, false);
    editLanPassword = MakeEdit("editLanPassword", 6, true, false);
    editCode = MakeEdit("editCode", 64, false, false);
    editCode->setEchoMode(QLineEdit::Password);
    btn101 = MakeButton("button101", ButtonStyle::Primary);
    btn102 = MakeButton("button102", ButtonStyle::Secondary);
    btn103 = MakeButton("button103", ButtonStyle::Secondary);
    btn104 = MakeButton("button104", ButtonStyle::Secondary);
    btnGear = MakeButton("button100", ButtonStyle::Gear);
    btnGear->SetGearFallback(!fonts.HasGearGlyph());
    if (!fonts.HasGearGlyph()) btnGear->setText(QString::fromUtf8("تنظیمات"));

    const QString editStyle = QStringLiteral(
                                  "QLineEdit, QTextEdit { background: #FFFFFF; color: #212529;"
                                  " border: %1px solid #C8CED6; border-radius: %2px; padding: 0 %3px; }"
                                  " QLineEdit:focus, QTextEdit:focus { border-color: #1E3F77; }")
                                  .arg(std::max(1, s(1)))
                                  .arg(s(6))
                                  .arg(s(2));
    for (QWidget* w : std::initializer_list<QWidget*>{editClinicId, editClinicName, editProblem, editServer,
                                                      editPort, editCaFile, editLanIp, editLanPassword,
                                                      editCode})
      w->setStyleSheet(editStyle);

    QObject::connect(btnGear, &QAbstractButton::clicked, q, [this] { OnButton(100); });
    QObject::connect(btn101, &QAbstractButton::clicked, q, [this] { OnButton(101); });
    QObject::connect(btn102, &QAbstractButton::clicked, q, [this] { OnButton(102); });
    QObject::connect(btn103, &QAbstractButton::clicked, q, [this] { OnButton(103); });
    QObject::connect(btn104, &QAbstractButton::clicked, q, [this] { OnButton(104); });
    QObject::connect(btn120, &QAbstractButton::clicked, q, [this] { OnButton(120); });
    for (int i = 0; i < 3; ++i)
      QObject::connect(toggles[i], &QAbstractButton::clicked, q, [this, i] { OnButton(110 + i); });
    QObject::connect(editProblem, &QTextEdit::textChanged, q, [this] { OnProblemChanged(); });

    consentTimer.setInterval(1000);
    QObject::connect(&consentTimer, &QTimer::timeout, q, [this] { Fire(cb.tick); });
  }

  // --- views ---------------------------------------------------------------

  void SetView(int v, bool leavingSettings = false) {
    if (view == kViewSettings && !leavingSettings && v >= kViewClinicSetup && v <= kViewWaiting) {
      settingsReturnView = v;
      return;
    }
    if (view == kViewConsent && v != kViewConsent) {
      consentTimer.stop();
      if (keepTopmost) {
        SetTopmost(false);
        keepTopmost = false;
      }
    }
    if (v == kViewConsent) consentTimer.start();
    view = v;
    Layout();
    q->update();
  }

  void Place(QWidget* w, int x, int y, int width, int height) { w->setGeometry(s(x, y, width, height)); }
  void Place(QWidget* w, const QRect& r) { Place(w, r.x(), r.y(), r.width(), r.height()); }

  void SetButton(StyledButton* b, ButtonStyle style, const char* text, const QRect& r) {
    b->SetStyle(style);
    b->setText(QString::fromUtf8(text));
    Place(b, r);
  }

  bool ShowsGear() const {
    return view == kViewClinicSetup || view == kViewConnecting || view == kViewRequestForm ||
           view == kViewWaiting || view == kViewLanMode;
  }
  bool ShowsClinicCard() const {
    return view == kViewRequestForm || view == kViewWaiting || (view == kViewLanMode && !lanCompact);
  }

  // Places the controls of the current view and shows only them; controls
  // that stay visible keep their focus.
  void Layout() {
    std::vector<QWidget*> shown;
    auto show = [&shown](QWidget* w) { shown.push_back(w); };

    if (ShowsGear()) {
      Place(btnGear, 12, 20, fonts.HasGearGlyph() ? 34 : 70, 32);
      show(btnGear);
    }
    auto placeToggles = [&](int firstRow) {
      for (int i = 0; i < 3; ++i) {
        Place(toggles[i], 20, firstRow + 24 * i, 400, 24);
        toggles[i]->SetOn(i == 0 ? perms.mouse : i == 1 ? perms.keyboard : perms.admin);
        show(toggles[i]);
      }
    };

    switch (view) {
      case kViewClinicSetup:
        Place(editClinicId, 20, 188, 400, 34);
        Place(editClinicName, 20, 256, 400, 34);
        SetButton(btn101, ButtonStyle::Primary, "ادامه", kPrimarySlot);
        show(editClinicId), show(editClinicName), show(btn101);
        break;
      case kViewConnecting:
        SetButton(btn102, ButtonStyle::Secondary, "بستن", kSecondarySlot);
        show(btn102);
        break;
      case kViewRequestForm:
        Place(editProblem, 20, 257, 400, 44);
        placeToggles(324);
        SetButton(btn101, ButtonStyle::Primary, "ارسال درخواست پشتیبانی", kPrimarySlot);
        SetButton(btn103, ButtonStyle::Secondary, "اتصال در شبکه داخلی", kSecondarySlot);
        show(editProblem), show(btn101), show(btn103);
        break;
      case kViewWaiting:
        SetButton(btn102, ButtonStyle::Secondary, "لغو درخواست", kSecondarySlot);
        show(btn102);
        break;
      case kViewConsent:
        SetButton(btn101, ButtonStyle::Success, "اجازه میدهم", kPrimarySlot);
        SetButton(btn102, ButtonStyle::Danger, "رد", kSecondarySlot);
        show(btn101), show(btn102);
        break;
      case kViewSession:
        if (sessionLanOffered) {
          SetButton(btn104, ButtonStyle::Secondary, "ارسال فایل برای کارشناس…", QRect(226, 364, 194, 40));
          SetButton(btn103, ButtonStyle::Secondary, "اتصال در شبکه داخلی…", QRect(20, 364, 194, 40));
          show(btn103);
        } else {
          SetButton(btn104, ButtonStyle::Secondary, "ارسال فایل برای کارشناس…", QRect(20, 364, 400, 40));
        }
        SetButton(btn101, ButtonStyle::Danger, "پایان جلسه", kPrimarySlot);
        show(btn104), show(btn101);
        break;
      case kViewLanMode:
        if (lanCompact) placeToggles(266);
        if (lanRetry) {
          SetButton(btn101, ButtonStyle::Primary, "درخواست دوباره", kPrimarySlot);
          show(btn101);
        }
        SetButton(btn102, ButtonStyle::Secondary, "بستن", kSecondarySlot);
        show(btn102);
        break;
      case kViewSettings:
        if (lock.Locked()) {
          Place(editCode, 200, 194, 220, 34);
          SetButton(btn101, ButtonStyle::Primary, "ورود به تنظیمات", kPrimarySlot);
          SetButton(btn103, ButtonStyle::Secondary, "بازگشت", kSecondarySlot);
          show(editCode), show(btn101), show(btn103);
        } else {
          Place(editServer, 20, 140, 400, 34);
          Place(editPort, 300, 206, 120, 34);
          Place(editCaFile, 130, 272, 290, 34);
          Place(btn120, 20, 272, 100, 34);
          SetButton(btn101, ButtonStyle::Primary, "ذخیره", QRect(226, 364, 194, 40));
          SetButton(btn102, ButtonStyle::Secondary, "آزمایش اتصال", QRect(20, 364, 194, 40));
          if (clinicChangeAllowed) {
            SetButton(btn103, ButtonStyle::Secondary, "بازگشت", QRect(226, 416, 194, 40));
            SetButton(btn104, ButtonStyle::Secondary, "تغییر مرکز", QRect(20, 416, 194, 40));
            show(btn104);
          } else {
            SetButton(btn103, ButtonStyle::Secondary, "بازگشت", kSecondarySlot);
          }
          show(editServer), show(editPort), show(editCaFile), show(btn120), show(btn101), show(btn102),
              show(btn103);
        }
        break;
      case kViewLanViewer:
        Place(editLanIp, 200, 208, 220, 34);
        Place(editLanPassword, 300, 272, 120, 34);
        editLanIp->setReadOnly(lanViewerConnected);
        editLanPassword->setReadOnly(lanViewerConnected);
        SetButton(btn101, ButtonStyle::Primary, lanViewerConnected ? "قطع اتصال" : "اتصال", kPrimarySlot);
        SetButton(btn102, ButtonStyle::Secondary, "بازگشت", kSecondarySlot);
        show(editLanIp), show(editLanPassword), show(btn101), show(btn102);
        break;
      default:
        break;
    }

    const std::initializer_list<QWidget*> all{editClinicId, editClinicName, editProblem, toggles[0], toggles[1],
                                              toggles[2],   editServer,     editPort,    editCaFile, btn120,
                                              editLanIp,    editLanPassword, editCode,   btn101,     btn102,
                                              btn103,       btn104,          btnGear};
    for (QWidget* w : all)
      if (std::find(shown.begin(), shown.end(), w) == shown.end()) w->hide();
    for (QWidget* w : shown) w->show();
  }

  void Focus(QWidget* w) {
    if (w->isVisible() || !q->isVisible()) w->setFocus(Qt::OtherFocusReason);
  }

  void RefreshAddresses() {
    if (opt.listAddresses) addresses = opt.listAddresses();
  }

  // --- actions -------------------------------------------------------------

  UiSettings SettingsTexts() const {
    return UiSettings{U(editServer->text()), U(editPort->text()), U(editCaFile->text())};
  }

  void Primary() {
    switch (view) {
      case kViewClinicSetup:
        Fire(cb.submitIdentity, U(editClinicId->text()), U(editClinicName->text()));
        break;
      case kViewRequestForm: {
        const std::string text = U(editProblem->toPlainText());
        if (IsBlankProblemText(text)) {
          problemRequired = true;
          q->update();
          opt.beep(UiBeep::Warning);
          editProblem->setFocus(Qt::OtherFocusReason);
          return;
        }
        Fire(cb.sendRequest, text);
        break;
      }
      case kViewConsent:
        Fire(cb.acceptConsent);
        break;
      case kViewSession:
        Fire(cb.endSession);
        break;
      case kViewLanMode:
        if (lanRetry) Fire(cb.restart);
        break;
      case kViewSettings:
        if (lock.Locked())
          TryUnlock();
        else
          Fire(cb.saveSettings, SettingsTexts());
        break;
      case kViewLanViewer:
        if (lanViewerConnected)
          Fire(cb.lanDisconnect);
        else
          Fire(cb.lanConnect, U(editLanIp->text()), U(editLanPassword->text()));
        break;
      default:
        break;
    }
  }

  void TryUnlock() {
    const std::string code = U(editCode->text());
    lock.TryUnlock(code, opt.clock(), opt.verifySettingsCode);
    editCode->clear();
    Layout();
    q->update();
    if (lock.Locked())
      editCode->setFocus(Qt::OtherFocusReason);
    else
      editServer->setFocus(Qt::OtherFocusReason);
  }

  void Leave() {
    if (view != kViewSettings) return;
    SetView(settingsReturnView == kViewSettings ? kViewConnecting : settingsReturnView, true);
  }

  void OnButton(int id) {
    switch (id) {
      case 100:
        if (ShowsGear()) Fire(cb.openSettings);
        return;
      case 101:
        Primary();
        return;
      case 102:
        if (view == kViewConnecting || view == kViewLanMode) Fire(cb.closeWindow);
        else if (view == kViewWaiting) Fire(cb.cancelRequest);
        else if (view == kViewConsent) Fire(cb.denyConsent);
        else if (view == kViewSettings && !lock.Locked()) Fire(cb.testSettings, SettingsTexts());
        else if (view == kViewLanViewer) Fire(cb.back);
        return;
      case 103:
        if (view == kViewRequestForm || (view == kViewSession && sessionLanOffered)) Fire(cb.openLanViewer);
        else if (view == kViewSettings) Leave();
        return;
      case 104:
        if (view == kViewSession) Fire(cb.sendFile);
        else if (view == kViewSettings && !lock.Locked() && clinicChangeAllowed) Fire(cb.changeClinic);
        return;
      case 110:
      case 111:
      case 112: {
        bool& flag = id == 110 ? perms.mouse : id == 111 ? perms.keyboard : perms.admin;
        flag = !flag;
        UpdateToggles();
        Fire(cb.changePermissions, perms);
        return;
      }
      case 120:
        if (view == kViewSettings && !lock.Locked()) {
          if (auto path = opt.chooseCertificateFile(q)) editCaFile->setText(Q(*path));
        }
        return;
      default:
        return;
    }
  }

  void Escape() {
    if (view == kViewConsent) Fire(cb.denyConsent);
    else if (view == kViewSettings) Leave();
    else if (view == kViewLanViewer) Fire(cb.back);
  }

  void UpdateToggles() {
    toggles[0]->SetOn(perms.mouse);
    toggles[1]->SetOn(perms.keyboard);
    toggles[2]->SetOn(perms.admin);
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

  // --- painting ------------------------------------------------------------

  struct Canvas {
    QPainter& p;
    const Scale& s;
    std::vector<std::string>* record;
    // `shown`, when given, is what is drawn in place of `text`.
    void Text(const QRect& r96, const std::string& text, const QFont& font, const QColor& color,
              unsigned flags = kAlignRight, const std::string& shown = {}) {
      if (text.empty()) return;
      if (record) record->push_back(text);
      DrawUiText(p, s(r96.x(), r96.y(), r96.width(), r96.height()), Q(shown.empty() ? text : shown), font, color,
                 flags);
    }
  };

  void Paint(QPainter& p, std::vector<std::string>* record) const {
    Canvas c{p, s, record};
    const QFont& body = fonts.Get(FontRole::Body);
    const QFont& title = fonts.Get(FontRole::Title);
    p.fillRect(QRect(0, 0, s(kClientWidth), s(kClientHeight)), colors::kWhite);

    // Header band.
    p.fillRect(QRect(0, 0, s(kClientWidth), s(72)), colors::kPrimary);
    if (!logo.isNull()) p.drawImage(QPoint(s(kClientWidth) - s(20) - logo.width(), s(10)), logo);
    c.Text({20, 46, 400, 20}, "پشتیبانی از راه دور", body, colors::kSubtitle);

    p.setRenderHint(QPainter::Antialiasing);
    if (ShowsClinicCard()) PaintClinic(c);

    switch (view) {
      case kViewClinicSetup:
        c.Text({20, 86, 400, 26}, "مشخصات مرکز", title, colors::kText);
        c.Text({20, 116, 400, 42},
               "شناسه مرکز (ClinicID) و نام مرکز را وارد کنید. این اطلاعات برای دفعههای بعد ذخیره میشود.",
               body, colors::kSecondaryText, kWordWrap);
        c.Text({20, 166, 400, 20}, "شناسه مرکز (ClinicID)", body, colors::kText);
        c.Text({20, 234, 400, 20}, "نام مرکز", body, colors::kText);
        c.Text({20, 302, 400, 44}, clinicSetupMessage, body, colors::kRed, kWordWrap);
        break;
      case kViewConnecting:
        c.Text({20, 230, 400, 30}, "در حال اتصال به سرور پشتیبانی…", body, colors::kSecondaryText,
               kAlignCenter | kVCenter);
        break;
      case kViewRequestForm:
        if (problemRequired)
          c.Text({20, 232, 400, 24}, "شرح مشکل را بنویسید؛ الزامی است!", body, colors::kErrorText);
        else
          c.Text({20, 232, 400, 24}, "شرح مشکل (الزامی)", body, colors::kText);
        c.Text({20, 304, 400, 20}, "اجازههای کارشناس", body, colors::kText);
        break;
      case kViewWaiting:
        c.Text({20, 236, 400, 26}, "درخواست شما ثبت شد", title, colors::kText, kAlignCenter);
        c.Text({20, 268, 400, 42},
               "کارشناسان پشتیبانی بهزودی وصل میشوند. قبل از اتصال از شما اجازه گرفته میشود.", body,
               colors::kSecondaryText, kAlignCenter | kWordWrap);
        c.Text({20, 318, 400, 40}, "اجازهها: " + PermissionSummary(perms), body, colors::kText,
               kAlignCenter | kWordWrap);
        break;
      case kViewConsent:
        c.Text({20, 88, 400, 26}, ConsentTitle(lanComputer), title, colors::kText);
        c.Text({20, 122, 400, 48}, ConsentBody(technician, lanComputer), body, colors::kText, kWordWrap);
        c.Text({20, 176, 400, 44}, "با این اجازهها: " + PermissionSummary(perms), body,
               colors::kSecondaryText, kWordWrap);
        c.Text({20, 224, 400, 24}, "اگر شما درخواست پشتیبانی ندادهاید، «رد» را بزنید.", body,
               colors::kSecondaryText);
        if (lanComputer.empty())
          c.Text({20, 252, 400, 24}, "تصویر این جلسه برای کنترل کیفیت پشتیبانی ضبط میشود.", body, colors::kAmber);
        c.Text({20, 290, 400, 30}, CountdownText(countdown), fonts.Get(FontRole::Button), colors::kAmber,
               kAlignCenter | kVCenter);
        break;
      case kViewSession:
        c.Text({20, 86, 400, 50}, SessionTitle(technician), title, colors::kText, kWordWrap);
        c.Text({20, 140, 400, 112}, SessionBody(lanComputer), body, colors::kSecondaryText, kWordWrap);
        c.Text({20, 262, 400, 40}, "اجازهها: " + PermissionSummary(perms), body, colors::kText, kWordWrap);
        if (lanComputer.empty() && !supportNumber.empty())
          c.Text({20, 306, 400, 24}, SupportNumberLine(supportNumber), body, colors::kSecondaryText,
                 kAlignCenter);
        c.Text({20, 332, 400, 28}, sessionNote, body, sessionNoteWarning ? colors::kRed : colors::kText,
               kEllipsis);
        break;
      case kViewLanMode:
        if (lanCompact) {
          c.Text({30, 96, 380, 140}, lanInfo, body, colors::kText, kWordWrap);
          c.Text({20, 244, 400, 20}, "اجازههای کارشناس", body, colors::kText);
          if (lanPort > 0)
            c.Text({30, 342, 380, 70}, LanActiveText(addresses, lanPassword), body, colors::kSecondaryText,
                   kWordWrap);
        } else {
          c.Text({30, 110, 380, 200}, lanInfo, body, colors::kText, kWordWrap);
          if (lanPort > 0)
            c.Text({30, 316, 380, 90}, LanActiveText(addresses, lanPassword), body, colors::kSecondaryText,
                   kWordWrap);
        }
        break;
      case kViewSettings:
        PaintSettings(c);
        break;
      case kViewLanViewer:
        c.Text({20, 86, 400, 26}, "اتصال به کامپیوتر دیگر در شبکه داخلی", title, colors::kText);
        c.Text({20, 116, 400, 66},
               "برنامه پشتیبانی راوو باید روی آن کامپیوتر باز باشد. آدرس IP آن کامپیوتر در صفحه برنامه، زیر "
               "کد اتصال نوشته شده است. کاربر آن کامپیوتر باید اجازه اتصال را بدهد.",
               body, colors::kSecondaryText, kWordWrap);
        c.Text({20, 186, 400, 20}, "آدرس IP آن کامپیوتر (مثلاً 192.168.1.20)", body, colors::kText);
        c.Text({20, 250, 400, 20}, "رمز شبکه داخلی آن کامپیوتر (اختیاری: با رمز، تأیید کاربر لازم نیست)", body,
               colors::kText, kEllipsis);
        c.Text({20, 314, 400, 92}, lanViewerStatus, body, lanViewerStatusError ? colors::kRed : colors::kText,
               kWordWrap);
        break;
      default:
        break;
    }
    PaintStatusBar(c);
  }

  void PaintClinic(Canvas& c) const {
    QPainter& p = c.p;
    const QFont& body = fonts.Get(FontRole::Body);
    const QFont& small = fonts.Get(FontRole::Small);
    p.setPen(Qt::NoPen);
    p.setBrush(colors::kCard);
    p.drawRoundedRect(QRectF(s(20, 78, 400, 26)), s(8), s(8));
    // A Latin name such as "Clinic (North)" keeps its own order.
    c.Text({176, 78, 232, 26}, "مرکز: " + clinicName, body, colors::kText, kVCenter | kEllipsis,
           "مرکز: \u2068" + clinicName + "\u2069");
    c.Text({32, 78, 136, 26}, "ClinicID " + clinicId, small, colors::kSecondaryText,
           kVCenter | kEllipsis | kAlignLeft);
    if (view != kViewRequestForm && view != kViewWaiting) return;

    auto box = [&](const QRect& r, const char* label, const std::string& value) {
      p.setPen(QPen(colors::kSeparator, std::max(1, s(1))));
      p.setBrush(colors::kWhite);
      p.drawRoundedRect(QRectF(s(r.x(), r.y(), r.width(), r.height())).adjusted(0.5, 0.5, -0.5, -0.5), s(10),
                        s(10));
      c.Text({r.x() + 10, r.y() + 4, r.width() - 20, 18}, label, small, colors::kSecondaryText);
      c.Text({r.x() + 4, r.y() + 20, r.width() - 8, 36}, value.empty() ? "…" : value, fonts.Get(FontRole::Digits),
             colors::kPrimary, kAlignCenter | kVCenter | kLeftToRight);
    };
    box({226, 114, 194, 60}, "کد اتصال", code);
    box({20, 114, 194, 60}, "رمز", password);
    c.Text({20, 180, 400, 20}, IpLine(addresses), small, colors::kSecondaryText, kEllipsis);
    if (!lanPassword.empty())
      c.Text({20, 200, 400, 20}, "رمز شبکه داخلی:   " + lanPassword, small, colors::kSecondaryText);
  }

  void PaintSettings(Canvas& c) const {
    const QFont& body = fonts.Get(FontRole::Body);
    const QFont& title = fonts.Get(FontRole::Title);
    if (lock.Locked()) {
      c.Text({20, 86, 400, 26}, "تنظیمات", title, colors::kText);
      c.Text({20, 118, 400, 44}, "تنظیمات فقط برای کارشناسان پشتیبانی راوو است. کد امنیتی تنظیمات را وارد کنید.",
             body, colors::kSecondaryText, kWordWrap);
      c.Text({20, 172, 400, 20}, "کد امنیتی", body, colors::kText);
      c.Text({20, 240, 400, 44}, lock.Message(), body, colors::kRed, kWordWrap);
      if (!settingsMessageOk)
        c.Text({20, 292, 400, 64}, settingsMessage, body, colors::kSecondaryText, kWordWrap);
      return;
    }
    c.Text({20, 86, 400, 26}, "تنظیمات اتصال", title, colors::kText);
    c.Text({20, 118, 400, 20}, "آدرس سرور (دامنه یا IP)", body, colors::kText);
    c.Text({20, 184, 400, 20}, "پورت", body, colors::kText);
    c.Text({20, 250, 400, 20}, "فایل گواهی سرور (ca.pem)", body, colors::kText);
    c.Text({20, 314, 400, 46}, settingsMessage, body, settingsMessageOk ? colors::kGreen : colors::kRed, kWordWrap);
  }

  void PaintStatusBar(Canvas& c) const {
    QPainter& p = c.p;
    const int lineY = kClientHeight - 28;
    p.fillRect(QRect(0, s(lineY), s(kClientWidth), std::max(1, s(1))), colors::kSeparator);
    const char* text = nullptr;
    QColor color;
    switch (serverStatus) {
      case kServerConnecting: text = "در حال اتصال…", color = colors::kAmber; break;
      case kServerConnected: text = "متصل به سرور", color = colors::kGreen; break;
      case kServerDisconnected: text = "قطع از سرور", color = colors::kRed; break;
      case kServerLan: text = "حالت شبکه داخلی (بدون اینترنت)", color = colors::kGreen; break;
      default: break;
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
  setWindowTitle(QString::fromUtf8("Tandriel — پشتیبانی از راه دور"));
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
  d->SetView(kViewConnecting);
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
  if (d->view != kViewClinicSetup) return;
  update();
  if (d->editClinicId->text().isEmpty())
    d->Focus(d->editClinicId);
  else
    d->Focus(d->editClinicName);
}

void MainWindow::ShowConnecting() { d->SetView(kViewConnecting); }

void MainWindow::ShowRequestForm() {
  d->RefreshAddresses();
  if (d->view != kViewRequestForm) d->problemRequired = false;
  d->SetView(kViewRequestForm);
  if (d->view == kViewRequestForm) d->Focus(d->editProblem);
}

void MainWindow::ShowRequestRegistered() {
  d->RefreshAddresses();
  d->SetView(kViewWaiting);
}

void MainWindow::ShowConsent(const std::string& technicianName, const std::string& lanComputerName,
                             int32_t seconds) {
  d->technician = technicianName;
  d->lanComputer = lanComputerName;
  d->countdown = seconds;
  d->SetView(kViewConsent);
  BringToFront(true);
  QApplication::alert(this, 0);
  d->opt.beep(UiBeep::Question);
  d->btn101->setFocus(Qt::OtherFocusReason);
}

void MainWindow::SetCountdown(int32_t seconds) {
  d->countdown = seconds;
  if (d->view == kViewConsent) update();
}

void MainWindow::ShowSession(const std::string& technicianName, bool lanOffered,
                             const std::string& lanComputerName) {
  const bool wasThere = d->view == kViewSession || d->view == kViewLanViewer;
  d->technician = technicianName;
  d->sessionLanOffered = lanOffered;
  d->lanComputer = lanComputerName;
  d->SetView(kViewSession);
  if (!wasThere) showMinimized();
}

void MainWindow::ShowLanMode(const std::string& infoText, bool retryOffered, bool compact) {
  d->RefreshAddresses();
  d->lanInfo = infoText;
  d->lanRetry = retryOffered;
  d->lanCompact = compact;
  d->SetView(kViewLanMode);
  d->Restore();
}

void MainWindow::ShowLanViewer(const std::string& ip, const std::string& statusText, bool statusIsError,
                               bool connected) {
  const bool wasThere = d->view == kViewLanViewer;
  if (!ip.empty()) d->editLanIp->setText(Q(ip));
  if (!wasThere) d->editLanPassword->clear();
  d->lanViewerStatus = statusText;
  d->lanViewerStatusError = statusIsError;
  d->lanViewerConnected = connected;
  d->SetView(kViewLanViewer);
  if (!connected) {
    d->Focus(d->editLanIp);
    d->editLanIp->selectAll();
  }
}

void MainWindow::SetLanViewerStatus(const std::string& statusText, bool statusIsError, bool connected) {
  d->lanViewerStatus = statusText;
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
  d->code = code;
  d->password = password;
  update();
}

void MainWindow::SetSupportNumber(const std::string& text, bool isNote) {
  if (isNote) {
    d->sessionNote = text;
    d->sessionNoteWarning = false;
  } else {
    d->supportNumber = text;
  }
  update();
}

void MainWindow::SetSessionNote(const std::string& text, bool warning) {
  d->sessionNote = text;
  d->sessionNoteWarning = warning;
  update();
}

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

void MainWindow::ShowSettings(const UiSettings& current, bool clinicChangeAllowed, const std::string& message) {
  if (d->view != kViewSettings) {
    d->settingsReturnView = d->view;
    d->lock.Lock();
    d->editCode->clear();
  }
  d->clinicChangeAllowed = clinicChangeAllowed;
  d->settingsMessage = message;
  d->settingsMessageOk = false;
  d->editServer->setText(Q(current.serverAddress));
  d->editPort->setText(Q(current.port));
  d->editCaFile->setText(Q(current.caFile));
  d->SetView(kViewSettings);
  d->Restore();
  if (d->lock.Locked())
    d->Focus(d->editCode);
  else
    d->Focus(d->editServer);
}

void MainWindow::SetSettingsMessage(bool ok, const std::string& text) {
  d->settingsMessageOk = ok;
  d->settingsMessage = text;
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
  if (d->view == kViewConsent)
    Fire(d->cb.denyConsent);
  else
    Fire(d->cb.closeWindow);
  // The application's reaction may have been to close for good.
  if (self && d->destroying) event->accept();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) { return QWidget::eventFilter(watched, event); }
