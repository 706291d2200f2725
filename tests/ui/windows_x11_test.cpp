// The windows on a real X server: close requests from the window system,
// the banner's stacking and focus hints.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/main_window.h"
#include "ui/session_banner.h"
#include "ui/shell_dialogs.h"
#include "support/display.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "support/x_events.h"

namespace {

const auto* const kEnv = testing::AddGlobalTestEnvironment(new QtAppEnvironment("windows_x11_test", "xcb"));

class X11Test : public testing::Test {
 protected:
  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "needs $DISPLAY";
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }

  // What a window manager sends for Alt+F4 or the title bar's close button.
  void SendDelete(WId window) { events.RequestClose(window); }

  std::vector<std::string> Atoms(WId window, const char* property) {
    std::vector<std::string> names;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, XInternAtom(dpy, property, False), 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* n = XGetAtomName(dpy, atoms[i]);
        names.emplace_back(n ? n : "");
        if (n) XFree(n);
      }
      XFree(data);
    }
    return names;
  }

  template <class Pred>
  bool WaitFor(Pred done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 5000) QTest::qWait(20);
    return done();
  }
  // Lets the X server deliver and Qt process whatever is pending.
  void Settle() {
    XSync(dpy, False);
    QTest::qWait(200);
  }

  Display* dpy = nullptr;
  XEvents events;
};

bool Has(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST_F(X11Test, WindowSystemCloseDeniesConsentOrAsksTheApplication) {
  std::vector<std::string> calls;
  UiCallbacks cb;
  cb.denyConsent = [&] { calls.push_back("denyConsent"); };
  cb.closeWindow = [&] { calls.push_back("closeWindow"); };
  MainWindowOptions o;
  o.beep = [](UiBeep) {};
  MainWindow w(cb, o);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

  w.ShowConsent("مریم", "", 60);
  SendDelete(w.winId());
  ASSERT_TRUE(WaitFor([&] { return !calls.empty(); }));
  EXPECT_EQ(calls, std::vector<std::string>{"denyConsent"});
  EXPECT_TRUE(w.isVisible());

  calls.clear();
  w.ShowConnecting();
  SendDelete(w.winId());
  ASSERT_TRUE(WaitFor([&] { return !calls.empty(); }));
  EXPECT_EQ(calls, std::vector<std::string>{"closeWindow"});
  EXPECT_TRUE(w.isVisible()) << "the application decides";

  // The native window survives the stacking changes of the consent prompt.
  const WId id = w.winId();
  w.ShowConsent("مریم", "", 60);
  w.ShowSession("مریم", false, "");
  EXPECT_EQ(w.winId(), id);
  w.Destroy();
  EXPECT_FALSE(w.isVisible());
}

// The technician's keys reach the agent's own windows too: in the session
// view none of them may press a button (Space or Enter on a focused "end
// session" would end it); the user's mouse still does.
TEST_F(X11Test, KeysOnTheSessionViewPressNothing) {
  std::vector<std::string> calls;
  UiCallbacks cb;
  cb.endSession = [&] { calls.push_back("endSession"); };
  cb.sendFile = [&] { calls.push_back("sendFile"); };
  cb.openLanViewer = [&] { calls.push_back("openLanViewer"); };
  MainWindowOptions o;
  o.beep = [](UiBeep) {};
  MainWindow w(cb, o);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.ShowSession("مریم", true, "");
  w.showNormal();  // as the user restores it, say to send a file
  w.raise();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  XSetInputFocus(dpy, w.winId(), RevertToParent, CurrentTime);
  Settle();
  ASSERT_TRUE(WaitFor([&] { return w.isActiveWindow(); }));
  auto* end = w.findChild<QAbstractButton*>(QStringLiteral("button101"));
  ASSERT_NE(end, nullptr);
  EXPECT_FALSE(end->hasFocus());

  for (KeySym sym : {XK_space, XK_Return, XK_KP_Enter, XK_Tab, XK_space, XK_Tab, XK_Return, XK_Escape}) {
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    ASSERT_NE(code, 0);
    events.Key(code, true);
    events.Key(code, false);
    Settle();
  }
  EXPECT_TRUE(calls.empty()) << calls.front();
  EXPECT_EQ(w.CurrentView(), kViewSession);
  for (auto* b : w.findChildren<QAbstractButton*>()) EXPECT_FALSE(b->hasFocus()) << b->objectName().toStdString();

  // The mouse ends the session on purpose.
  const QPoint centre = end->mapToGlobal(end->rect().center());
  events.MoveTo(centre.x(), centre.y());
  events.Button(1, true);
  events.Button(1, false);
  ASSERT_TRUE(WaitFor([&] { return !calls.empty(); }));
  EXPECT_EQ(calls, std::vector<std::string>{"endSession"});
  w.Destroy();
}

TEST_F(X11Test, BannerStaysOnTopTakesNoFocusAndRefusesClose) {
  int ended = 0;
  SessionBanner banner([&] { ++ended; });
  banner.BannerShow("مریم", "123 456");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&banner));
  Settle();

  EXPECT_TRUE(Has(Atoms(banner.winId(), "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
  const auto types = Atoms(banner.winId(), "_NET_WM_WINDOW_TYPE");
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "_NET_WM_WINDOW_TYPE_UTILITY") << "a tool window, not a normal one";
  XWMHints* hints = XGetWMHints(dpy, banner.winId());
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE((hints->flags & InputHint) && !hints->input) << "never takes the keyboard focus";
  XFree(hints);

  SendDelete(banner.winId());
  Settle();
  EXPECT_TRUE(banner.isVisible()) << "Alt+F4 does not close the banner";
  EXPECT_EQ(ended, 0);

  banner.findChild<QAbstractButton*>(QStringLiteral("button201"))->click();
  EXPECT_EQ(ended, 1);
  banner.BannerHide();
  EXPECT_FALSE(banner.isVisible());
}

TEST_F(X11Test, BannerHasItsOwnX11Class) {
  auto classOf = [&](WId window) {
    XClassHint hint{};
    std::string name;
    if (XGetClassHint(dpy, window, &hint)) {
      name = hint.res_class ? hint.res_class : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    return name;
  };
  SessionBanner banner([] {});
  banner.BannerShow("مریم", "123 456");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&banner));
  Settle();
  EXPECT_EQ(classOf(banner.winId()), "RavoRemoteAgentBanner");
  MainWindowOptions o;
  o.beep = [](UiBeep) {};
  MainWindow w(UiCallbacks{}, o);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_NE(classOf(w.winId()), "RavoRemoteAgentBanner") << "the main window keeps the program's class";
  banner.BannerHide();
  w.Destroy();
}

}  // namespace

// Showing a received file starts the user's file manager or xdg-open, a
// program the user's own settings choose: never as root. A stand-in
// xdg-open first on PATH leaves a mark when it runs.
TEST(Reveal, RootStartsNoProgramToShowAFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string bin = dir.File("bin"), mark = dir.File("started"), file = dir.File("note.txt");
  ::mkdir(bin.c_str(), 0755);
  WriteBytes(bin + "/xdg-open", "#!/bin/sh\necho \"$@\" > '" + mark + "'\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  WriteBytes(file, "hello");
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  RevealInExplorer(file);
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 1500 && ::access(mark.c_str(), F_OK) != 0) QTest::qWait(20);
  setenv("PATH", path.c_str(), 1);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a program was started as root: " << ReadBytes(mark);
}
