/*
 * Drives MainWindow through its Show and Set methods and through clicks, typing and key presses,
 * then checks what comes out: the texts it reports as drawn, the state of child widgets found by
 * object name, and the callbacks it fires. The fixture swaps the clock, code check, address list,
 * beep and file chooser for members that a test can change, and the callbacks end up as strings in
 * one list. The order of views matters, because showing the current view again keeps typed texts
 * and errors that a detour through another view resets. Separate tests cover the text helpers and
 * the session banner.
 */
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTextEdit>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/session_banner.h"
#include "ui/ui_texts.h"
#include "support/qt_app.h"

namespace {

// Registered before main runs; googletest then owns the environment and sets it up before the
// first test.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new QtAppEnvironment("main_window_test"));

// Digits in the order mouse, keyboard, admin: mouse and keyboard without admin give "110".
std::string Join(const UiPerms& p) {
  return std::string(p.mouse ? "1" : "0") + (p.keyboard ? "1" : "0") + (p.admin ? "1" : "0");
}

// Every callback records its name and arguments.
UiCallbacks Recording(std::vector<std::string>& calls) {
  // The callbacks hold calls by reference, so the vector must outlive each window built with them.
  // Texts go in untrimmed and unescaped, which lets an expected string show stray blanks or line
  // breaks that the window passed on.
  UiCallbacks cb;
  // Builds a recorder for callbacks without arguments. It keeps only the pointer to the name,
  // which is enough for string literals.
  auto plain = [&calls](const char* name) { return [&calls, name] { calls.push_back(name); }; };
  cb.submitIdentity = [&calls](const std::string& id, const std::string& name) {
    calls.push_back("submitIdentity(" + id + "," + name + ")");
  };
  cb.sendRequest = [&calls](const std::string& t) { calls.push_back("sendRequest(" + t + ")"); };
  cb.cancelRequest = plain("cancelRequest");
  cb.changePermissions = [&calls](UiPerms p) { calls.push_back("changePermissions(" + Join(p) + ")"); };
  cb.acceptConsent = plain("acceptConsent");
  cb.denyConsent = plain("denyConsent");
  cb.endSession = plain("endSession");
  cb.sendFile = plain("sendFile");
  cb.restart = plain("restart");
  cb.closeWindow = plain("closeWindow");
  cb.tick = plain("tick");
  cb.openSettings = plain("openSettings");
  cb.saveSettings = [&calls](const UiSettings& s) {
    calls.push_back("saveSettings(" + s.serverAddress + "," + s.port + "," + s.caFile + ")");
  };
  cb.testSettings = [&calls](const UiSettings& s) {
    calls.push_back("testSettings(" + s.serverAddress + "," + s.port + "," + s.caFile + ")");
  };
  cb.changeClinic = plain("changeClinic");
  cb.openLanViewer = plain("openLanViewer");
  cb.lanConnect = [&calls](const std::string& ip, const std::string& pw) {
    calls.push_back("lanConnect(" + ip + "," + pw + ")");
  };
  cb.lanDisconnect = plain("lanDisconnect");
  cb.back = plain("back");
  return cb;
}

// The blanks around the address are deliberate test data: they must come back in the save and test
// callbacks, which shows that the window does not trim.
const UiSettings kSettings{" example.org ", "3219", "ca.pem"};
constexpr const char* kGoodCode = "2468";

// One window per test at 96 dpi, with its outside world replaced by the members below. The option
// lambdas capture this and read the members when they are called, so a test can change now,
// addresses or chosenFile after the window exists and the next use sees it.
class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override { Make(96); }

  void Make(int dpi) {
    // The old window goes before calls is cleared, so nothing it records while being destroyed can
    // leak into the next checks. beeps, verifications and now carry over.
    window.reset();
    calls.clear();
    MainWindowOptions o;
    o.dpi = dpi;
    o.clock = [this] { return now; };
    o.settingsCodeProvisioned = true;
    o.verifySettingsCode = [this](const std::string& code) {
      ++verifications;
      return code == kGoodCode;
    };
    o.listAddresses = [this] { return addresses; };
    o.beep = [this](UiBeep b) { beeps.push_back(b); };
    o.chooseCertificateFile = [this](QWidget*) { return chosenFile; };
    window = std::make_unique<MainWindow>(Recording(calls), o);
    window->show();
  }

  template <class T = QWidget>
  T* Child(const char* name) {
    // Looks up by type and object name. A miss is recorded as a failure but the null pointer is
    // still returned, because ASSERT cannot be used in a function that returns a value; helpers
    // that dereference the result need a name that exists.
    T* w = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // The window's focus child (the focus once the window is active).
  bool Focused(const char* name) { return window->focusWidget() == Child(name); }
  // isHidden reports only whether this widget itself was hidden. isVisible would also depend on
  // its parents, and so on whether the window as a whole is on screen.
  bool Visible(const char* name) { return !Child(name)->isHidden(); }
  std::string Label(const char* name) { return Child<QAbstractButton>(name)->text().toStdString(); }
  void Click(const char* name) {
    auto* b = Child<QAbstractButton>(name);
    // click() works on hidden buttons too, so without this check a test could press something the
    // user cannot see. The ASSERT leaves only this helper; the test itself goes on.
    ASSERT_FALSE(b->isHidden()) << name << " is not shown";
    b->click();
  }
  void Type(const char* name, const std::string& text) {
    // Replaces the whole content in one step, for single-line and multi-line boxes alike. setText
    // does not consult a validator, so tests of which characters can be typed use QTest::keyClicks
    // instead.
    if (auto* e = window->findChild<QLineEdit*>(QString::fromLatin1(name))) {
      e->setText(QString::fromStdString(text));
    } else if (auto* p = window->findChild<QTextEdit*>(QString::fromLatin1(name))) {
      p->setPlainText(QString::fromStdString(text));
    } else {
      ADD_FAILURE() << "no edit " << name;
    }
  }
  void Key(const char* target, Qt::Key key) {
    // A null target sends the key to the window itself, as when no child takes it.
    QWidget* w = target ? Child(target) : static_cast<QWidget*>(window.get());
    QTest::keyClick(w, key);
  }
  bool Drawn(const std::string& text) {
    // Compares whole texts: a match inside a longer drawn text does not count, so an expected
    // sentence must be complete, with its spaces and line breaks.
    auto texts = window->DrawnTexts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // Empty when nothing was recorded, so a missing callback fails the comparison instead of reading
  // from an empty vector.
  std::string Last() { return calls.empty() ? "" : calls.back(); }
  // Needs the settings page on its locked face, where button101 submits the code. After that the
  // same button saves the settings, so calling this twice would record a save.
  void Unlock() {
    Type("editCode", kGoodCode);
    Click("button101");
  }

  std::vector<std::string> calls;
  std::vector<UiBeep> beeps;
  std::vector<std::string> addresses{"192.168.1.24", "10.0.0.7"};
  std::optional<std::string> chosenFile;
  // Milliseconds, as the lockout test shows; time stands still unless a test moves it.
  uint64_t now = 5'000'000;
  int verifications = 0;
  // Declared last and so destroyed first, while the members its callbacks write to still exist.
  std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, ClientAreaAndFontsScaleWithDpi) {
  struct Case {
    int dpi, width, height, bodyPx;
  } cases[] = {{96, 440, 520, 12}, {144, 660, 780, 18}, {120, 550, 650, 15}};
  // Sizes are given for 96 dpi and grow by dpi / 96: at 144 the factor is 1.5, so 440 x 520
  // becomes 660 x 780 and the 12 pixel font 18; at 120 it is 1.25, giving 550, 650 and 15.
  for (const auto& c : cases) {
    Make(c.dpi);
    EXPECT_EQ(window->width(), c.width) << c.dpi;
    EXPECT_EQ(window->height(), c.height) << c.dpi;
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "fixed size";
    EXPECT_EQ(Child("editClinicId")->font().pixelSize(), c.bodyPx) << c.dpi;
    // The primary action slot (176, 420)-(420, 456) scales too.
    window->ShowRequestForm();
    // Multiplied before dividing, so the integers stay exact: at 144 dpi the slot is (264, 630)
    // with size 366 x 54, at 120 dpi (220, 525) with 305 x 45.
    EXPECT_EQ(Child("button101")->geometry(),
              QRect(c.width * 176 / 440, c.height * 420 / 520, c.width * 244 / 440, c.height * 36 / 520));
  }
  EXPECT_EQ(window->objectName().toStdString(), "RavoRemoteAgentMain");
  EXPECT_EQ(window->windowTitle().toStdString(), "Tandriel — پشتیبانی از راه دور");
  EXPECT_EQ(window->layoutDirection(), Qt::RightToLeft);
}

TEST_F(MainWindowTest, StartsInConnectingView) {
  // No Show method has been called yet, so this is the view that the constructor chose.
  EXPECT_EQ(window->CurrentView(), kViewConnecting);
  EXPECT_TRUE(Drawn("در حال اتصال به سرور پشتیبانی…"));
  EXPECT_TRUE(Drawn("v0.2.0"));
  EXPECT_EQ(Label("button102"), "بستن");
  EXPECT_FALSE(Visible("button101"));
  Click("button102");
  EXPECT_EQ(Last(), "closeWindow");
}

TEST_F(MainWindowTest, ServerIndicatorTexts) {
  const std::pair<int, const char*> cases[] = {{kServerConnecting, "در حال اتصال…"},
                                               {kServerConnected, "متصل به سرور"},
                                               {kServerDisconnected, "قطع از سرور"},
                                               {kServerLan, "حالت شبکه داخلی (بدون اینترنت)"}};
  for (const auto& [state, text] : cases) {
    // The connecting view stays up throughout. Its own message begins much like the first
    // indicator text, but Drawn compares whole texts and keeps the two apart.
    window->SetServerStatus(state);
    EXPECT_TRUE(Drawn(text)) << text;
  }
}

TEST_F(MainWindowTest, ClinicSetupSubmitsWithButtonAndEnter) {
  window->ShowClinicSetup("CLN1", "", "نام مرکز را وارد کنید.");
  EXPECT_EQ(window->CurrentView(), kViewClinicSetup);
  EXPECT_TRUE(Drawn("مشخصات مرکز"));
  EXPECT_TRUE(Drawn("نام مرکز را وارد کنید."));
  EXPECT_EQ(Child<QLineEdit>("editClinicId")->text().toStdString(), "CLN1");
  EXPECT_TRUE(Focused("editClinicName")) << "the id is filled, so the name gets the focus";
  EXPECT_EQ(Label("button101"), "ادامه");
  Type("editClinicName", "درمانگاه شفا");
  Click("button101");
  EXPECT_EQ(Last(), "submitIdentity(CLN1,درمانگاه شفا)");
  Type("editClinicId", " CLN2 ");
  // Enter in either box submits both texts, here with the id that was changed last.
  Key("editClinicName", Qt::Key_Return);
  EXPECT_EQ(Last(), "submitIdentity( CLN2 ,درمانگاه شفا)") << "texts go out as typed";

  // Redisplay keeps what the user typed; coming from elsewhere refills.
  window->ShowClinicSetup("X", "Y", "");
  // The view was already current, so "X" and "Y" are ignored and the typed id stays, while the
  // error text does follow the new call. The detour through the connecting view is what makes the
  // next call fill the boxes, even with empty texts.
  EXPECT_EQ(Child<QLineEdit>("editClinicId")->text().toStdString(), " CLN2 ");
  EXPECT_FALSE(Drawn("نام مرکز را وارد کنید."));
  window->ShowConnecting();
  window->ShowClinicSetup("", "", "");
  EXPECT_EQ(Child<QLineEdit>("editClinicId")->text().toStdString(), "");
  EXPECT_TRUE(Focused("editClinicId"));
  EXPECT_EQ(Child<QLineEdit>("editClinicId")->maxLength(), 64);
  EXPECT_EQ(Child<QLineEdit>("editClinicName")->maxLength(), 128);
}

TEST_F(MainWindowTest, RequestFormShowsCodeCardAndSends) {
  window->SetClinic("درمانگاه شفا", "CLN1");
  window->ShowRequestForm();
  EXPECT_TRUE(Drawn("مرکز: درمانگاه شفا"));
  EXPECT_TRUE(Drawn("ClinicID CLN1"));
  EXPECT_TRUE(Drawn("…")) << "no code yet";
  EXPECT_TRUE(Drawn("IP این سیستم:   192.168.1.24   10.0.0.7"));
  EXPECT_FALSE(Drawn("رمز شبکه داخلی:   123456"));
  window->SetCode("123 456 789", "4321");
  window->SetLanPassword("123456");
  // Code and password appear without showing the view again.
  EXPECT_TRUE(Drawn("123 456 789"));
  EXPECT_TRUE(Drawn("4321"));
  EXPECT_TRUE(Drawn("رمز شبکه داخلی:   123456"));
  EXPECT_TRUE(Drawn("شرح مشکل (الزامی)"));
  EXPECT_TRUE(Focused("editProblem"));
  EXPECT_EQ(Label("button101"), "ارسال درخواست پشتیبانی");
  EXPECT_EQ(Label("button103"), "اتصال در شبکه داخلی");
  EXPECT_TRUE(Visible("button100"));

  Type("editProblem", "  چاپگر کار نمی‌کند\n");
  Click("button101");
  EXPECT_EQ(Last(), "sendRequest(  چاپگر کار نمی‌کند\n)") << "the text goes out unchanged";
  Click("button103");
  EXPECT_EQ(Last(), "openLanViewer");
  Click("button100");
  EXPECT_EQ(Last(), "openSettings");

  addresses.clear();
  // Showing a view reads the address list anew, so the emptied list is replaced by the "no
  // network" text.
  window->ShowRequestRegistered();
  EXPECT_TRUE(Drawn("IP این سیستم:   شبکه پیدا نشد"));
}

TEST_F(MainWindowTest, BlankProblemTextIsRefusedWithBeep) {
  window->ShowRequestForm();
  // Spaces, tabs and line breaks alone count as blank. Only beeps is cleared per round: calls must
  // stay empty over all three, because showing the form and refusing the text record nothing.
  for (const char* blank : {"", "   ", " \r\n\t\n"}) {
    beeps.clear();
    Type("editProblem", blank);
    Click("button101");
    EXPECT_TRUE(calls.empty()) << "nothing sent for [" << blank << "]";
    // ASSERT, because the next line reads the first element.
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_EQ(beeps[0], UiBeep::Warning);
    EXPECT_TRUE(Drawn("شرح مشکل را بنویسید؛ الزامی است!"));
    EXPECT_FALSE(Drawn("شرح مشکل (الزامی)"));
    EXPECT_TRUE(Focused("editProblem"));
  }
  // Typing clears the error at once.
  QTest::keyClicks(Child("editProblem"), "x");
  EXPECT_TRUE(Drawn("شرح مشکل (الزامی)"));
  // So does coming back from another view, but not a refresh of this one.
  Type("editProblem", "");
  Click("button101");
  window->ShowRequestForm();
  // The form was already current, so showing it again must not wipe an error the user has not
  // dealt with yet.
  EXPECT_TRUE(Drawn("شرح مشکل را بنویسید؛ الزامی است!"));
  window->ShowRequestRegistered();
  window->ShowRequestForm();
  EXPECT_TRUE(Drawn("شرح مشکل (الزامی)"));
}

TEST_F(MainWindowTest, ProblemTextIsLimited) {
  window->ShowRequestForm();
  Type("editProblem", std::string(1200, 'a'));
  // The text was set by program, not typed, so the limit of 1000 covers pasted or assigned text as
  // well: 1200 characters are cut, not refused.
  EXPECT_EQ(Child<QTextEdit>("editProblem")->toPlainText().size(), 1000);
}

TEST_F(MainWindowTest, PermissionTogglesReportAllThree) {
  window->SetPerms({true, false, false});
  window->ShowRequestForm();
  EXPECT_EQ(Label("toggle110"), "کنترل ماوس");
  EXPECT_EQ(Label("toggle111"), "کنترل صفحهکلید");
  EXPECT_EQ(Label("toggle112"), "دسترسی مدیر ویندوز (Administrator)");
  // A click flips one permission and reports all three. From 100 the keyboard toggle gives 110,
  // the mouse toggle then 010 and the admin toggle 011, so each report builds on the state left by
  // the one before.
  Click("toggle111");
  EXPECT_EQ(Last(), "changePermissions(110)");
  Click("toggle110");
  EXPECT_EQ(Last(), "changePermissions(010)");
  Click("toggle112");
  EXPECT_EQ(Last(), "changePermissions(011)");
  // The application may refuse and reset the display.
  window->SetPerms({true, true, false});
  EXPECT_EQ(Join(window->Perms()), "110");
  // Starts from the state just set from outside, 110, and not from the user's last choice, 011:
  // the mouse toggle therefore gives 010. SetPerms itself fires no callback.
  Click("toggle110");
  EXPECT_EQ(Last(), "changePermissions(010)");
}

TEST(PermissionSummary, Forms) {
  const std::pair<UiPerms, const char*> cases[] = {
      {{false, false, false}, "فقط مشاهده صفحه (بدون کنترل)"},
      {{true, false, false}, "کنترل ماوس"},
      {{false, true, false}, "کنترل صفحهکلید"},
      {{true, true, false}, "کنترل ماوس، کنترل صفحهکلید"},
      {{false, false, true}, "دسترسی مدیر"},
      {{true, true, true}, "کنترل ماوس، کنترل صفحهکلید، دسترسی مدیر"},
  };
  // The parts are joined in a fixed order, mouse, keyboard, admin. The "view only" text stands in
  // only when all three are off; admin alone is enough to replace it.
  for (const auto& [perms, text] : cases) EXPECT_EQ(PermissionSummary(perms), text);
}

TEST_F(MainWindowTest, WaitingViewCancels) {
  window->SetPerms({false, false, false});
  window->ShowRequestRegistered();
  EXPECT_TRUE(Drawn("درخواست شما ثبت شد"));
  EXPECT_TRUE(Drawn("اجازهها: فقط مشاهده صفحه (بدون کنترل)"));
  EXPECT_EQ(Label("button102"), "لغو درخواست");
  Click("button102");
  EXPECT_EQ(Last(), "cancelRequest");
}

TEST_F(MainWindowTest, ConsentViewTextsAndAnswers) {
  window->SetPerms({true, true, false});
  // An empty second argument selects the wording for a technician coming through the server; the
  // last argument is the first countdown value to draw.
  window->ShowConsent("مریم", "", 60);
  EXPECT_EQ(window->CurrentView(), kViewConsent);
  EXPECT_TRUE(Drawn("درخواست اتصال کارشناس"));
  EXPECT_TRUE(Drawn("کارشناس «مریم» میخواهد برای پشتیبانی به رایانه شما متصل شود."));
  EXPECT_TRUE(Drawn("با این اجازهها: کنترل ماوس، کنترل صفحهکلید"));
  EXPECT_TRUE(Drawn("اگر شما درخواست پشتیبانی ندادهاید، «رد» را بزنید."));
  EXPECT_TRUE(Drawn("تصویر این جلسه برای کنترل کیفیت پشتیبانی ضبط میشود."));
  EXPECT_TRUE(Drawn("60 ثانیه تا رد خودکار"));
  ASSERT_EQ(beeps.size(), 1u);
  EXPECT_EQ(beeps[0], UiBeep::Question);
  EXPECT_TRUE(Focused("button101"));
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(Visible("button100")) << "no gear while asking";
  EXPECT_EQ(Label("button101"), "اجازه میدهم");
  EXPECT_EQ(Label("button102"), "رد");

  window->SetCountdown(7);
  EXPECT_TRUE(Drawn("7 ثانیه تا رد خودکار"));
  // The number is drawn as given, with no floor at zero: expiry is left to the application.
  window->SetCountdown(-2);
  EXPECT_TRUE(Drawn("-2 ثانیه تا رد خودکار"));

  Click("button101");
  // An answer is only reported. The view stays until the application shows another, which is why
  // denying still works here right after accepting.
  EXPECT_EQ(Last(), "acceptConsent");
  Click("button102");
  EXPECT_EQ(Last(), "denyConsent");
  calls.clear();
  Key(nullptr, Qt::Key_Escape);
  EXPECT_EQ(Last(), "denyConsent");
  // Enter belongs to the focused button: on "رد" it denies, never allows.
  calls.clear();
  Child("button102")->setFocus();
  Key("button102", Qt::Key_Return);
  // Compares the whole list, so an extra acceptConsent beside the denial would fail too.
  EXPECT_EQ(calls, std::vector<std::string>{"denyConsent"});
  Child("button101")->setFocus();
  Key("button101", Qt::Key_Return);
  EXPECT_EQ(Last(), "acceptConsent");
  calls.clear();
  window->close();
  EXPECT_EQ(calls, std::vector<std::string>{"denyConsent"}) << "closing denies instead of closing";
  EXPECT_TRUE(window->isVisible());

  // Leaving the view drops the always-on-top state.
  window->ShowSession("مریم", false, "");
  EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(MainWindowTest, LanConsentTexts) {
  // A computer name as second argument switches to the LAN wording, with another title and no
  // notice about recording. Without a person's name the sentence speaks of a user; the second call
  // below gives both name and computer.
  window->ShowConsent("", "PC-2 (192.168.1.30)", 60);
  EXPECT_TRUE(Drawn("درخواست اتصال از شبکه داخلی"));
  EXPECT_TRUE(Drawn("کاربری از کامپیوتر «PC-2 (192.168.1.30)» میخواهد برای پشتیبانی به رایانه شما متصل شود."));
  EXPECT_FALSE(Drawn("تصویر این جلسه برای کنترل کیفیت پشتیبانی ضبط میشود."));
  window->ShowConsent("علی", "PC-2", 60);
  EXPECT_TRUE(Drawn("کارشناس «علی» از کامپیوتر «PC-2» میخواهد برای پشتیبانی به رایانه شما متصل شود."));
}

TEST_F(MainWindowTest, ConsentTimerTicksOnlyInConsentView) {
  window->ShowConsent("مریم", "", 60);
  // Waits for two ticks, since one alone would not show that the timer repeats. The 10 s cap ends
  // the loop if none come, and qWait keeps the event loop running, without which no timer fires.
  QElapsedTimer t;
  t.start();
  while (std::count(calls.begin(), calls.end(), "tick") < 2 && t.elapsed() < 10000) QTest::qWait(50);
  EXPECT_GE(std::count(calls.begin(), calls.end(), "tick"), 2);
  window->ShowLanMode("x", true, false);
  // Cleared after the view has changed, so ticks from the consent view are not counted.
  calls.clear();
  QTest::qWait(1500);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "tick"), 0);
}

TEST_F(MainWindowTest, SessionViewButtonsAndTexts) {
  window->SetSupportNumber("1042");
  window->ShowSession("مریم", true, "");
  // Entering the session view minimises the window, out of the way of the shared screen.
  EXPECT_TRUE(window->isMinimized());
  EXPECT_TRUE(Drawn("کارشناس «مریم» به رایانه شما متصل است"));
  // The expected text comes from the same function the product offers, so this checks which body
  // is shown, not how it is worded.
  EXPECT_TRUE(Drawn(SessionBody("")));
  EXPECT_TRUE(Drawn("شماره پشتیبانی: 1042   ·   تصویر جلسه ضبط میشود"));
  EXPECT_EQ(Label("button101"), "پایان جلسه");
  EXPECT_EQ(Label("button103"), "اتصال در شبکه داخلی…");
  EXPECT_EQ(Label("button104"), "ارسال فایل برای کارشناس…");
  Click("button104");
  EXPECT_EQ(Last(), "sendFile");
  Click("button103");
  EXPECT_EQ(Last(), "openLanViewer");
  Click("button101");
  EXPECT_EQ(Last(), "endSession");
  window->SetSessionNote("فایل ارسال شد", false);
  EXPECT_TRUE(Drawn("فایل ارسال شد"));
  window->SetSessionNote("", false);
  EXPECT_FALSE(Drawn("فایل ارسال شد"));

  // Without LAN the file button spans the row; LAN sessions name the computer.
  window->showNormal();
  window->ShowSession("", false, "PC-2");
  // Only the change into the view minimises. An update during a session must not take away a
  // window the user has restored.
  EXPECT_FALSE(window->isMinimized()) << "already in the session view";
  EXPECT_FALSE(Visible("button103"));
  EXPECT_EQ(Child("button104")->geometry(), QRect(20, 364, 400, 40));
  EXPECT_TRUE(Drawn("کاربری به رایانه شما متصل است"));
  EXPECT_TRUE(Drawn(SessionBody("PC-2")));
  EXPECT_FALSE(Drawn("شماره پشتیبانی: 1042   ·   تصویر جلسه ضبط میشود")) << "LAN sessions are not recorded";
}

TEST_F(MainWindowTest, LanModeNotice) {
  window->SetLanPort(47800);
  window->SetLanPassword("052817");
  window->ShowLanMode("جلسه پشتیبانی را پایان دادید.", true, false);
  EXPECT_EQ(window->CurrentView(), kViewLanMode);
  EXPECT_TRUE(Drawn("جلسه پشتیبانی را پایان دادید."));
  // One drawn text with CRLF between its three lines, so it has to match as a whole. Port 47800 is
  // not written out; the SetLanInfo test shows another port appended to each address.
  EXPECT_TRUE(Drawn("اتصال از شبکه داخلی فعال است.\r\nIP این سیستم:   192.168.1.24   10.0.0.7\r\nرمز شبکه داخلی:   052817"));
  EXPECT_FALSE(Visible("toggle110"));
  EXPECT_EQ(Label("button101"), "درخواست دوباره");
  Click("button101");
  EXPECT_EQ(Last(), "restart");
  Click("button102");
  EXPECT_EQ(Last(), "closeWindow");

  // The LAN-ready form offers the toggles and no retry.
  calls.clear();
  window->SetLanPort(0);
  // The second argument decides whether button101 offers a retry, the third whether the permission
  // toggles are shown. Port 0 means that no LAN server listens, so the address block is left out
  // although the password is still set.
  window->ShowLanMode("آماده", false, true);
  EXPECT_TRUE(Visible("toggle110"));
  EXPECT_FALSE(Visible("button101"));
  EXPECT_TRUE(Drawn("اجازههای کارشناس"));
  EXPECT_FALSE(Drawn(LanActiveText(addresses, "052817"))) << "no LAN line without a LAN server";
  Key(nullptr, Qt::Key_Return);
  EXPECT_TRUE(calls.empty()) << "Enter does not restart without a retry button";
  window->close();
  EXPECT_EQ(Last(), "closeWindow");
}

TEST_F(MainWindowTest, LanViewerPage) {
  window->ShowRequestForm();
  // The last argument tells whether a connection is running or being made: with true button101
  // disconnects, with false it connects. The password box is never filled by a call.
  window->ShowLanViewer("192.168.1.20", "", false, false);
  EXPECT_TRUE(Drawn("اتصال به کامپیوتر دیگر در شبکه داخلی"));
  EXPECT_TRUE(Focused("editLanIp"));
  EXPECT_EQ(Label("button101"), "اتصال");
  Type("editLanPassword", "123456");
  Click("button101");
  EXPECT_EQ(Last(), "lanConnect(192.168.1.20,123456)");
  Key("editLanIp", Qt::Key_Return);
  EXPECT_EQ(Last(), "lanConnect(192.168.1.20,123456)");

  // Staying on the page keeps the password; an empty ip keeps the box.
  window->ShowLanViewer("", "در حال اتصال به 192.168.1.20 …", false, true);
  // The view did not change, so what the user typed survives the status update; the empty ip means
  // "leave it", not "clear it".
  EXPECT_EQ(Child<QLineEdit>("editLanPassword")->text().toStdString(), "123456");
  EXPECT_EQ(Child<QLineEdit>("editLanIp")->text().toStdString(), "192.168.1.20");
  EXPECT_TRUE(Drawn("در حال اتصال به 192.168.1.20 …"));
  EXPECT_EQ(Label("button101"), "قطع اتصال");
  Click("button101");
  EXPECT_EQ(Last(), "lanDisconnect");
  window->SetLanViewerStatus("اتصال قطع شد.", false, false);
  EXPECT_EQ(Label("button101"), "اتصال");
  Click("button102");
  EXPECT_EQ(Last(), "back");
  calls.clear();
  Key(nullptr, Qt::Key_Escape);
  EXPECT_EQ(Last(), "back");

  // Coming from another view clears the password.
  window->ShowRequestForm();
  window->ShowLanViewer("", "", false, false);
  // The box is emptied on entry from another view, so a password does not linger for the next user
  // of the page.
  EXPECT_EQ(Child<QLineEdit>("editLanPassword")->text().toStdString(), "");
}

TEST_F(MainWindowTest, DigitBoxesAcceptDigitsOnly) {
  window->ShowLanViewer("", "", false, false);
  QTest::keyClicks(Child("editLanPassword"), "12a3-45678");
  // The letter and the dash are dropped and six digits fit: 12345678 becomes 123456.
  EXPECT_EQ(Child<QLineEdit>("editLanPassword")->text().toStdString(), "123456");
  window->ShowSettings(kSettings, true, "");
  Unlock();
  Child<QLineEdit>("editPort")->clear();
  QTest::keyClicks(Child("editPort"), "7x0 0009");
  // The digits are 7, 0, 0, 0, 0, 9 and five fit, so 70000 remains. The box limits characters, not
  // the range: a port above 65535 can be typed and must be refused elsewhere.
  EXPECT_EQ(Child<QLineEdit>("editPort")->text().toStdString(), "70000");
}

TEST_F(MainWindowTest, SettingsUnlockedFace) {
  window->ShowRequestForm();
  window->ShowSettings(kSettings, true, "");
  EXPECT_EQ(window->CurrentView(), kViewSettings);
  EXPECT_TRUE(Drawn("تنظیمات"));
  EXPECT_TRUE(Visible("editCode"));
  EXPECT_FALSE(Visible("editServer"));
  EXPECT_TRUE(Focused("editCode"));
  EXPECT_TRUE(Drawn("تنظیمات فقط برای کارشناسان پشتیبانی راوو است. کد امنیتی تنظیمات را وارد کنید."));
  EXPECT_EQ(Label("button101"), "ورود به تنظیمات");
  EXPECT_EQ(Label("button103"), "بازگشت");
  for (const char* hidden : {"button102", "button104", "button120", "button100"}) EXPECT_FALSE(Visible(hidden)) << hidden;
  Unlock();
  EXPECT_TRUE(Drawn("تنظیمات اتصال"));
  EXPECT_EQ(Label("button101"), "ذخیره");
  EXPECT_EQ(Label("button102"), "آزمایش اتصال");
  EXPECT_EQ(Label("button104"), "تغییر مرکز");
  EXPECT_EQ(Label("button120"), "انتخاب…");
  EXPECT_TRUE(Focused("editServer"));
  EXPECT_FALSE(Visible("editCode"));
  EXPECT_EQ(Child<QLineEdit>("editServer")->text().toStdString(), " example.org ");

  Type("editPort", "70000");
  Click("button101");
  // The page checks nothing itself: blanks and an impossible port go out as typed. The application
  // answers through SetSettingsMessage, as further down.
  EXPECT_EQ(Last(), "saveSettings( example.org ,70000,ca.pem)");
  Key("editPort", Qt::Key_Return);
  EXPECT_EQ(Last(), "saveSettings( example.org ,70000,ca.pem)");
  Click("button102");
  EXPECT_EQ(Last(), "testSettings( example.org ,70000,ca.pem)");
  Click("button104");
  EXPECT_EQ(Last(), "changeClinic");

  // Read by the file chooser when button120 is clicked; an empty optional stands for a cancelled
  // dialog.
  chosenFile = "/etc/ssl/ours.pem";
  Click("button120");
  EXPECT_EQ(Child<QLineEdit>("editCaFile")->text().toStdString(), "/etc/ssl/ours.pem");
  chosenFile.reset();
  Click("button120");
  EXPECT_EQ(Child<QLineEdit>("editCaFile")->text().toStdString(), "/etc/ssl/ours.pem") << "cancel keeps the box";

  window->SetSettingsMessage(false, "پورت باید عددی بین ۱ تا ۶۵۵۳۵ باشد.");
  EXPECT_TRUE(Drawn("پورت باید عددی بین ۱ تا ۶۵۵۳۵ باشد."));
  EXPECT_EQ(Child<QLineEdit>("editPort")->text().toStdString(), "70000") << "typed texts stay";

  calls.clear();
  Click("button103");
  // The back button is handled inside the window: it returns to the view that was open before the
  // settings and no callback hears of it.
  EXPECT_TRUE(calls.empty()) << "going back saves nothing";
  EXPECT_EQ(window->CurrentView(), kViewRequestForm);
}

TEST_F(MainWindowTest, SettingsWithoutClinicChange) {
  window->ShowSettings(kSettings, false, "");
  Unlock();
  EXPECT_FALSE(Visible("button104"));
  EXPECT_EQ(Child("button103")->geometry(), QRect(20, 420, 144, 36)) << "back sits in the action row";
  // The page is already open and unlocked, so this call keeps it that way and only changes whether
  // the clinic button is offered. With it, the back button moves from the action row to the row it
  // shares with button104.
  window->ShowSettings(kSettings, true, "");
  EXPECT_TRUE(Visible("button104"));
  EXPECT_EQ(Child("button103")->geometry(), QRect(226, 416, 194, 40));
}

TEST_F(MainWindowTest, SettingsReturnToNewestRequestedView) {
  window->ShowRequestRegistered();
  window->ShowSettings(kSettings, true, "");
  window->ShowRequestForm();  // the application moves on meanwhile
  // The requested view is only remembered while the settings are open. The button below then leads
  // to this newer view, not to the one the settings were opened from.
  EXPECT_EQ(window->CurrentView(), kViewSettings) << "the settings stay on screen";
  Click("button103");
  EXPECT_EQ(window->CurrentView(), kViewRequestForm);

  // Escape leaves too, from either face.
  window->ShowSettings(kSettings, true, "");
  Unlock();
  Key(nullptr, Qt::Key_Escape);
  EXPECT_EQ(window->CurrentView(), kViewRequestForm);

  // Leaving when the settings were opened from themselves falls back to view 1.
  window->ShowSettings(kSettings, true, "");
  window->LeaveSettings();
  EXPECT_EQ(window->CurrentView(), kViewRequestForm);
  window->LeaveSettings();
  EXPECT_EQ(window->CurrentView(), kViewRequestForm) << "only leaves view 7";

  // Views other than 0-3 replace the settings.
  window->ShowSettings(kSettings, true, "");
  // A consent question cannot wait behind the settings, so it takes the screen at once.
  window->ShowConsent("مریم", "", 60);
  EXPECT_EQ(window->CurrentView(), kViewConsent);
}

TEST_F(MainWindowTest, ReopeningAsksForTheCodeAgain) {
  window->ShowRequestForm();
  window->ShowSettings(kSettings, true, "");
  Unlock();
  EXPECT_TRUE(Visible("editServer"));
  // A second ShowSettings while open keeps it unlocked.
  window->ShowSettings(kSettings, true, "خطا");
  EXPECT_TRUE(Visible("editServer"));
  window->LeaveSettings();
  window->ShowSettings(kSettings, true, "");
  // Leaving locks the page again, and the box must not show the code from before.
  EXPECT_TRUE(Visible("editCode"));
  EXPECT_FALSE(Visible("editServer"));
  EXPECT_EQ(Child<QLineEdit>("editCode")->text().toStdString(), "");
}

TEST_F(MainWindowTest, FailureMessageIsGreyUnderTheLock) {
  window->ShowSettings(kSettings, true, "آدرس سرور را وارد کنید.");
  EXPECT_TRUE(Drawn("آدرس سرور را وارد کنید.")) << "a pending failure shows under the lock";
  // The first argument is false for a failure. A neutral message is kept off the locked face, so
  // its text does not reach someone without the code.
  window->SetSettingsMessage(true, "در حال آزمایش");
  EXPECT_FALSE(Drawn("در حال آزمایش")) << "only failures show while locked";
  window->SetSettingsMessage(false, "آدرس سرور را وارد کنید.");
  Unlock();
  // Unlocking keeps a failure set by the application; only the lock's own message about a wrong
  // code is removed by a right one.
  EXPECT_TRUE(Drawn("آدرس سرور را وارد کنید."));
}

// Walks the lock through its whole cycle on the fake clock: four wrong codes, a fifth that shuts
// it for 60 s, attempts during the lockout, and a fresh count after it. No real time passes, so
// the limits can be tested to the millisecond.
TEST_F(MainWindowTest, LockSequenceWithLockout) {
  const std::string wrong = "کد امنیتی اشتباه است.";
  const std::string locked = "کد امنیتی اشتباه است. تا ۶۰ ثانیه امکان امتحان دوباره نیست.";
  window->ShowSettings(kSettings, true, "");
  auto attempt = [&](const std::string& code) {
    Type("editCode", code);
    Key("editCode", Qt::Key_Return);
    EXPECT_EQ(Child<QLineEdit>("editCode")->text().toStdString(), "") << "the box is cleared";
  };
  for (int i = 1; i <= 4; ++i) {
    attempt(i == 2 ? "" : "1111");  // an empty code counts as wrong
    EXPECT_TRUE(Drawn(wrong)) << i;
  }
  attempt("1111");
  EXPECT_TRUE(Drawn(locked));
  // Five attempts, five checks: the empty code in round 2 went to the verifier like any other.
  EXPECT_EQ(verifications, 5);

  // 49,500 ms of the 60,000 are left, and the display rounds up to 50 seconds. The right code is
  // tried on purpose: during the lockout it must not open the page either.
  now += 10'500;
  attempt(kGoodCode);
  EXPECT_TRUE(Drawn("چند بار کد اشتباه وارد شد. 50 ثانیه دیگر دوباره امتحان کنید."));
  EXPECT_EQ(verifications, 5) << "no code is checked during the lockout";
  EXPECT_TRUE(Visible("editCode"));

  // Reopening does not reset the lockout.
  window->LeaveSettings();
  window->ShowSettings(kSettings, true, "");
  // 59,999 ms have passed and 1 ms is left, which still shows as 1 second and not 0. The attempt
  // at 10.5 s did not prolong the lockout.
  now += 49'499;
  attempt(kGoodCode);
  EXPECT_TRUE(Drawn("چند بار کد اشتباه وارد شد. 1 ثانیه دیگر دوباره امتحان کنید."));

  // After the lockout the count starts from 0.
  now += 1;
  // Exactly 60,000 ms after the fifth wrong code the lock accepts attempts again. Four wrong ones
  // bring only the plain message, so nothing was left over from the first round.
  for (int i = 1; i <= 4; ++i) {
    attempt("9999");
    EXPECT_TRUE(Drawn(wrong)) << i;
  }
  attempt(kGoodCode);
  EXPECT_TRUE(Visible("editServer"));
  EXPECT_FALSE(Drawn(wrong)) << "a right code clears the message";
  EXPECT_TRUE(Focused("editServer"));
}

TEST_F(MainWindowTest, UnprovisionedLockStaysShut) {
  MainWindowOptions o;  // default: no code provisioned
  o.dpi = 96;
  o.beep = [](UiBeep) {};
  MainWindow w(Recording(calls), o);
  w.ShowSettings(kSettings, true, "");
  auto* code = w.findChild<QLineEdit*>(QStringLiteral("editCode"));
  auto* ok = w.findChild<QAbstractButton*>(QStringLiteral("button101"));
  auto* server = w.findChild<QLineEdit*>(QStringLiteral("editServer"));
  // Tries nothing, a simple guess and the code that opens the fixture's own window. With nothing
  // provisioned none of them may open the page.
  for (const char* c : {"", "0000", "2468"}) {
    code->setText(QString::fromLatin1(c));
    ok->click();
    EXPECT_TRUE(server->isHidden()) << c;
  }
}

TEST_F(MainWindowTest, GearOnlyWhereOffered) {
  const std::pair<std::function<void()>, bool> cases[] = {
      {[&] { window->ShowClinicSetup("", "", ""); }, true},
      {[&] { window->ShowConnecting(); }, true},
      {[&] { window->ShowRequestRegistered(); }, true},
      {[&] { window->ShowLanMode("x", false, false); }, true},
      {[&] { window->ShowSession("a", false, ""); }, false},
      {[&] { window->ShowLanViewer("", "", false, false); }, false},
  };
  for (const auto& [show, gear] : cases) {
    // The views run in table order on one window, so this also covers the gear coming and going
    // between views.
    show();
    EXPECT_EQ(Visible("button100"), gear) << window->CurrentView();
  }
}

TEST_F(MainWindowTest, CloseOutsideConsentAsksTheApplication) {
  window->ShowRequestForm();
  window->close();
  EXPECT_EQ(calls, std::vector<std::string>{"closeWindow"});
  EXPECT_TRUE(window->isVisible()) << "the application decides";
  // Unlike close(), this is the application's own decision and asks nobody.
  window->Destroy();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowTest, CloseReactionMayDestroyAtOnce) {
  MainWindowOptions o;
  o.dpi = 96;
  o.beep = [](UiBeep) {};
  // The callback has to exist before the window it destroys, so it goes through a pointer that is
  // set afterwards.
  MainWindow* target = nullptr;
  UiCallbacks cb;
  cb.closeWindow = [&target] { target->Destroy(); };
  MainWindow w(cb, o);
  target = &w;
  w.show();
  // Destroy runs here while close() is still being handled, so the window must not touch anything
  // Destroy has torn down. The object itself lives on the stack and has to survive the call.
  w.close();
  EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowTest, EmptyCallbacksAreNoOps) {
  MainWindowOptions o;
  o.dpi = 96;
  o.beep = [](UiBeep) {};
  o.settingsCodeProvisioned = true;
  o.verifySettingsCode = [](const std::string&) { return true; };
  MainWindow w(UiCallbacks{}, o);
  w.ShowRequestForm();
  for (const char* b : {"button101", "button103", "toggle110", "button100"})
    w.findChild<QAbstractButton*>(QString::fromLatin1(b))->click();
  w.ShowConsent("a", "", 60);
  w.close();
  w.ShowSettings(kSettings, true, "");
  // The verifier accepts anything, so the first click unlocks with an empty box. The second click
  // then presses the same button as "save", with no saveSettings callback set. Getting past both
  // without a crash is the whole check.
  w.findChild<QAbstractButton*>(QStringLiteral("button101"))->click();
  w.findChild<QAbstractButton*>(QStringLiteral("button101"))->click();
  SUCCEED();
}

TEST_F(MainWindowTest, EachViewFocusesItsPrimaryActionWhenShown) {
  // "" is the window itself: the view has no primary action, Enter does nothing.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { window->ShowClinicSetup("", "", ""); }, "editClinicId"},
      {[&] { window->ShowClinicSetup("CLN1", "", ""); }, "editClinicName"},
      {[&] { window->ShowConnecting(); }, ""},
      {[&] { window->ShowRequestForm(); }, "editProblem"},
      {[&] { window->ShowRequestRegistered(); }, ""},
      {[&] { window->ShowConsent("مریم", "", 60); }, "button101"},
      // The technician's keys reach the session view: no button holds them.
      {[&] { window->ShowSession("مریم", false, ""); }, ""},
      {[&] { window->ShowLanMode("x", true, false); }, "button101"},
      {[&] { window->ShowLanMode("x", false, true); }, ""},
      {[&] { window->ShowSettings(kSettings, true, ""); }, "editCode"},
      {[&] { window->ShowLanViewer("", "", false, false); }, "editLanIp"},
      {[&] { window->ShowLanViewer("", "", false, true); }, "button101"},
  };
  for (const auto& [show, focus] : cases) {
    // Each case starts from the same notice with the focus on its close button. A view that forgot
    // to set the focus would leave it there, and Enter could close the program.
    window->ShowLanMode("x", false, false);
    Child("button102")->setFocus();  // a button of the view before
    show();
    // An empty name expects the window itself to hold the focus.
    QWidget* expected = *focus ? Child(focus) : window.get();
    EXPECT_EQ(window->focusWidget(), expected) << window->CurrentView() << " " << focus;
  }
}

TEST_F(MainWindowTest, ServerLostNoticeAfterRetryTakesEnterAsRetry) {
  // Retry: the connecting view, whose only button is "close", has the focus.
  window->ShowLanMode("x", true, false);
  // The click only reports "restart"; the move to the connecting view is the application's part,
  // played by the next call.
  Click("button101");
  window->ShowConnecting();
  Child("button102")->setFocus();
  // The connection drops before "code": the notice returns.
  window->ShowLanMode("ارتباط با سرور پشتیبانی برقرار نشد یا قطع شد.", true, false);
  calls.clear();
  // Goes to whatever has the focus, as a real key press would. Naming the button would hide a
  // wrong focus.
  QTest::keyClick(window->focusWidget(), Qt::Key_Return);
  EXPECT_EQ(calls, std::vector<std::string>{"restart"}) << "Enter must not close the program";
  // Without a retry Enter does nothing at all.
  window->ShowConnecting();
  Child("button102")->setFocus();
  window->ShowLanMode("x", false, false);
  calls.clear();
  QTest::keyClick(window->focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(calls.empty());
}

TEST(CapText, CutsCodePointsWithAnEllipsis) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"مریم", 4, "مریم"},
      {"مریم احمدی", 4, "مری…"},
      {astral + astral + astral, 2, astral + "…"},
      {"ab", 0, "…"},
      // A long run of stray continuation bytes is no single character.
      {"a" + std::string(12, '\x80'), 3, "a" + std::string(7, '\x80') + "…"},
  };
  // max counts characters, not bytes, and the ellipsis takes one of them: "abcd" with 3 keeps two
  // letters, and two emoji of four bytes each count as 2. With 0 the ellipsis alone is left. Stray
  // continuation bytes are taken in groups of at most four bytes: from the last input two such
  // characters remain, "a" with three and then four more, which makes seven.
  for (const auto& c : cases) EXPECT_EQ(CapText(c.in, c.max), c.out) << c.in << " " << c.max;
  // The limit for names is 64: a name of exactly 64 passes whole, one of 65 keeps 63 and gets the
  // ellipsis.
  EXPECT_EQ(CapName(std::string(64, 'n')), std::string(64, 'n'));
  EXPECT_EQ(CapName(std::string(65, 'n')), std::string(63, 'n') + "…");
}

TEST_F(MainWindowTest, TextsFromOutsideAreCapped) {
  const std::string huge(250'000, 'x');
  const std::string name = std::string(63, 'x') + "…";
  const std::string reason = std::string(kMaxShownReasonChars - 1, 'x') + "…";
  const std::string notice = std::string(kMaxShownNoticeChars - 1, 'x') + "…";
  // Names inside a sentence may be cut shorter still so that the sentence
  // fits its box: only the cut is checked there.
  struct Case {
    std::function<void()> show;
    std::string drawn;
  } cases[] = {
      {[&] { window->ShowConsent(huge, "", 60); }, "xx…» میخواهد برای پشتیبانی"},
      {[&] { window->ShowConsent("", huge, 60); }, "xx…» میخواهد برای پشتیبانی"},
      {[&] { window->ShowConsent(std::string(250'000, 'M'), "", 60); }, "MM…» میخواهد برای پشتیبانی"},
      {[&] { window->ShowSession(huge, false, ""); }, "xx…» به رایانه شما متصل است"},
      {[&] { window->ShowSession("", false, huge); }, SessionBody(name)},
      {[&] { window->ShowLanMode(huge, true, false); }, notice},
      {[&] { window->ShowLanViewer("", huge, true, false); }, notice},
      {[&] {
         window->ShowSettings(kSettings, true, "");
         Unlock();
         window->SetSettingsMessage(false, huge);
       },
       notice},
      {[&] {
         window->ShowRequestForm();
         window->SetCode(huge, "1");
       },
       reason},
      {[&] {
         window->SetSupportNumber(huge);
         window->ShowSession("a", false, "");
       },
       SupportNumberLine(reason)},
      {[&] {
         window->ShowSession("a", false, "");
         window->SetSessionNote(huge, true);
       },
       notice},
  };
  for (auto& c : cases) {
    // The order matters: while the settings are open, ShowConnecting would only change the view to
    // return to. Leaving them first puts each case on the same starting view, so that its own view
    // is newly entered.
    window->LeaveSettings();
    window->ShowConnecting();
    c.show();
    const auto texts = window->DrawnTexts();
    // Looks for a part of a drawn text, because the names stand inside sentences and their cut may
    // vary.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return t.find(c.drawn) != std::string::npos; }))
        << window->CurrentView() << ": " << c.drawn.substr(0, 80);
    // Checks each drawn text, not just the one the case is about, so a long value that slips uncut
    // into another place on the view is caught too. The size is in bytes.
    for (const auto& text : texts) EXPECT_LT(text.size(), 2000u) << window->CurrentView();
  }

  SessionBanner banner([] {});
  banner.BannerShow(huge, huge);
  // The banner cuts both values itself: the name to the limit for names, the code to the one for
  // reasons.
  EXPECT_EQ(banner.Text(), BannerText(name, reason));
  banner.Destroy();
}

TEST_F(MainWindowTest, LanBlockFollowsSetLanInfo) {
  // Sets port, addresses and password in one call, before the view is shown. The empty password
  // leaves out its line, while the addresses stay.
  window->SetLanInfo(47800, addresses, "");
  window->ShowLanMode("آماده", false, true);
  EXPECT_TRUE(Drawn(LanActiveText(addresses, "")));
  EXPECT_TRUE(Drawn("اتصال از شبکه داخلی فعال است.\r\nIP این سیستم:   192.168.1.24   10.0.0.7"));
  // A new password shows at once; a port other than the usual one is
  // written where the LAN viewer needs it typed.
  window->SetLanInfo(47900, addresses, "918273");
  EXPECT_TRUE(Drawn("اتصال از شبکه داخلی فعال است.\r\nIP این سیستم:   192.168.1.24:47900   10.0.0.7:47900\r\n"
                    "رمز شبکه داخلی:   918273"));
  window->ShowRequestRegistered();
  EXPECT_TRUE(Drawn("رمز شبکه داخلی:   918273")) << "the code card shows it too";
  // Port 0 switches the block off even though addresses are given.
  window->SetLanInfo(0, addresses, "");
  window->ShowLanMode("آماده", false, true);
  EXPECT_FALSE(Drawn(LanActiveText(addresses, ""))) << "no listener, no LAN block";
}

TEST_F(MainWindowTest, SettingsCodeCheckedOnlyWhenProvisioned) {
  MainWindowOptions o;
  o.dpi = 96;
  o.beep = [](UiBeep) {};
  // Would accept any code, so only the provisioned flag can keep the page shut. The count of 0
  // below shows that the flag is looked at first and the verifier is not even asked.
  o.verifySettingsCode = [this](const std::string&) {
    ++verifications;
    return true;
  };
  MainWindow w(Recording(calls), o);  // settingsCodeProvisioned left false
  w.ShowSettings(kSettings, true, "");
  w.findChild<QLineEdit*>(QStringLiteral("editCode"))->setText(QString::fromLatin1(kGoodCode));
  w.findChild<QAbstractButton*>(QStringLiteral("button101"))->click();
  EXPECT_TRUE(w.findChild<QLineEdit*>(QStringLiteral("editServer"))->isHidden());
  EXPECT_EQ(verifications, 0);
  const auto texts = w.DrawnTexts();
  // The user sees the ordinary message for a wrong code, with no hint that none is set up.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "کد امنیتی اشتباه است."), texts.end());
}

TEST(SessionBanner, GeometryTextAndClose) {
  for (int dpi : {96, 144}) {
    int ended = 0;
    SessionBanner banner([&ended] { ++ended; }, dpi);
    // 620 x 40 at 96 dpi, so 930 x 60 at 144.
    EXPECT_EQ(banner.size(), QSize(620 * dpi / 96, 40 * dpi / 96));
    EXPECT_EQ(banner.objectName().toStdString(), "RavoRemoteAgentBanner");
    const Qt::WindowFlags f = banner.windowFlags();
    EXPECT_TRUE(f & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(f & Qt::FramelessWindowHint);
    EXPECT_TRUE(f & Qt::WindowDoesNotAcceptFocus);
    // The window type is a value made of several bits, some shared with other types. Testing with
    // & alone would also succeed for those, so the type part is cut out and compared as a whole.
    EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(banner.testAttribute(Qt::WA_ShowWithoutActivating));

    banner.BannerShow("مریم", "--- ---");
    EXPECT_TRUE(banner.isVisible());
    EXPECT_EQ(banner.Text(), "در حال پشتیبانی توسط مریم   |   کد امنیتی: --- ---");
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(banner.y(), screen.y());
    // Centred along the top edge. The screen's own origin is added because it need not be (0, 0)
    // with several monitors.
    EXPECT_EQ(banner.x(), screen.x() + (screen.width() - banner.width()) / 2);

    auto* end = banner.findChild<QAbstractButton*>(QStringLiteral("button201"));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->text().toStdString(), "پایان جلسه");
    EXPECT_LT(end->geometry().center().x(), banner.width() / 2) << "the button sits at the left";
    end->click();
    // The click reports the end and no more; hiding the banner is a separate call.
    EXPECT_EQ(ended, 1);
    banner.BannerHide();
    EXPECT_FALSE(banner.isVisible());
    banner.Destroy();
  }
}

}  // namespace
