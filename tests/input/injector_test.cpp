// The input injector against a real X server (a private Xvfb), with a
// recording client and a fake process table.
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <X11/Xlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include "input/desktop_spy.h"
#include "input/input_injector.h"
#include "input/x_test_client.h"
#include "input/xvfb_server.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace {

constexpr int kScreenWidth = 3840;
constexpr int kScreenHeight = 1080;
constexpr int32_t kGeneration = 7;

// Processes of the fake table.
constexpr int kOwnPid = 1000;
constexpr int kUserPid = 2001;     // "editor", an ordinary user's
constexpr int kRootPid = 2002;     // "rootshell", root's
constexpr int kHiddenPid = 2003;   // not readable
constexpr int kDesktopPid = 2004;  // "desktop", an ordinary user's

const std::string& TestDisplay() {
  static std::unique_ptr<XvfbServer> server;
  static std::string name = [] {
    // Log lines and the key-repeat state go to a private folder, where the
    // tests read them.
    static TempDir folder;
    setenv("TMPDIR", folder.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    server = XvfbServer::Start(kScreenWidth, kScreenHeight);
    return server ? server->DisplayName() : std::string();
  }();
  return name;
}

std::string ReadLog() {
  std::ifstream in(LogFilePath());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestDisplay().empty()) GTEST_SKIP() << "no X display: Xvfb could not be started";
    client_ = std::make_unique<XTestClient>(TestDisplay());
    ASSERT_TRUE(client_->ok());
    // A full-screen window of an ordinary user's program takes the input.
    background_ = client_->CreateWindow(0, 0, kScreenWidth, kScreenHeight, kUserPid);
    client_->Focus(background_);
    client_->DeleteActiveProperty();
    client_->Drain();
    logBefore_ = ReadLog().size();
  }

  std::unique_ptr<InputInjector> MakeInjector(bool elevated, bool restrict, InputInjector::Clock clock = {}) {
    auto real = OpenX11DesktopInput(TestDisplay().c_str());
    EXPECT_TRUE(real);
    auto spy = std::make_unique<DesktopSpy>(std::move(real));
    spy_ = spy.get();
    // Every window here is this test's; the rules are tried with the owners
    // the windows claim. The X server's own answer has a test of its own.
    spy_->owners = [this](WindowId w) -> std::optional<int> {
      WindowId app = spy_->TopLevel(w);
      return app ? client_->ClaimedPid(static_cast<Window>(app)) : 0;
    };
    std::map<int, FakeProcessTable::Entry> table = {
        {kUserPid, {1000, "editor"}}, {kRootPid, {0, "rootshell"}}, {kDesktopPid, {1000, "desktop"}}};
    auto processes = std::make_unique<FakeProcessTable>(kOwnPid, elevated ? 0 : 1000, table);
    auto injector = std::make_unique<InputInjector>(std::move(spy), std::move(processes), elevated, std::move(clock));
    injector->SetGeneration(kGeneration);
    injector->SetPermissions(true, true, restrict);
    return injector;
  }

  std::string NewLog() { return ReadLog().substr(logBefore_); }

  std::unique_ptr<XTestClient> client_;
  Window background_ = 0;
  DesktopSpy* spy_ = nullptr;
  size_t logBefore_ = 0;
};

TEST_F(InjectorTest, MovesLandOnTheMappedPixel) {
  struct Case {
    MonitorRect rect;
    const char* message;
    int x, y;
  } cases[] = {
      // A 1920 x 1080 monitor right of the primary one.
      {{1920, 0, 3840, 1080}, R"({"t":"mm","x":1,"y":1})", 3839, 1079},
      {{1920, 0, 3840, 1080}, R"({"t":"mm","x":0,"y":0})", 1920, 0},
      {{1920, 0, 3840, 1080}, R"({"t":"mm","x":0.5,"y":0.5})", 2880, 540},  // 959.5 and 539.5 round up
      {{0, 0, 1920, 1080}, R"({"t":"mm","x":1,"y":0})", 1919, 0},
      // Nothing captured yet: the whole screen.
      {{}, R"({"t":"mm","x":1,"y":1})", 3839, 1079},
      {{}, R"({"t":"mm","x":0.5,"y":0.25})", 1920, 270},  // 1919.5 -> 1920, 269.5 -> 270
      {{100, 50, 1124, 818}, R"({"t":"mm","x":0.25,"y":0.75})", 356, 625},
      {{10, 10, 11, 11}, R"({"t":"mm","x":0.7,"y":0.3})", 10, 10},
      {{1920, 0, 3840, 1080}, R"({"t":"md","b":0,"x":1,"y":0})", 3839, 0},
      {{1920, 0, 3840, 1080}, R"({"t":"mu","b":0,"x":0,"y":1})", 1920, 1079},
  };
  auto injector = MakeInjector(false, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    injector->SetCaptureRect(c.rect);
    spy_->calls.clear();
    EXPECT_FALSE(injector->Handle(c.message, kGeneration));
    // A move right after another waits its turn (a few milliseconds).
    EXPECT_TRUE(client_->WaitPointer(c.x, c.y));
    ASSERT_FALSE(spy_->calls.empty());
    EXPECT_EQ(spy_->calls.front(), "move " + std::to_string(c.x) + "," + std::to_string(c.y));
  }
}

TEST_F(InjectorTest, ButtonsAndWheelReachTheWindowUnderThePointer) {
  auto injector = MakeInjector(false, false);
  injector->SetCaptureRect({1920, 0, 3840, 1080});
  const char* messages[] = {
      R"({"t":"md","b":0,"x":0.5,"y":0.5})", R"({"t":"mu","b":0,"x":0.5,"y":0.5})",
      R"({"t":"md","b":1,"x":0.5,"y":0.5})", R"({"t":"mu","b":1,"x":0.5,"y":0.5})",
      R"({"t":"md","b":2,"x":0.5,"y":0.5})", R"({"t":"mu","b":2,"x":0.5,"y":0.5})",
      R"({"t":"wh","d":120})",               R"({"t":"wh","d":-120})",
  };
  for (const char* m : messages) EXPECT_FALSE(injector->Handle(m, kGeneration)) << m;

  std::vector<std::pair<int, unsigned>> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < 10 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : client_->WaitEvents(1, std::chrono::milliseconds(200))) {
      if (e.type == ButtonPress || e.type == ButtonRelease) {
        seen.emplace_back(e.type, e.detail);
        EXPECT_EQ(e.x, 2880);
        EXPECT_EQ(e.y, 540);
      }
    }
  }
  std::vector<std::pair<int, unsigned>> expected = {
      {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 2}, {ButtonRelease, 2}, {ButtonPress, 3},
      {ButtonRelease, 3}, {ButtonPress, 4}, {ButtonRelease, 4}, {ButtonPress, 5}, {ButtonRelease, 5},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(injector->HeldButtons().empty());
}

// Each name must press the physical key of that name; XKB's key names
// describe the same physical positions, independently of our tables.
TEST_F(InjectorTest, EveryKeyNamePressesItsPhysicalKey) {
  std::vector<std::pair<std::string, std::string>> keys;
  const char* rowQ = "QWERTYUIOP";
  const char* rowA = "ASDFGHJKL";
  const char* rowZ = "ZXCVBNM";
  auto pos = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  for (int i = 0; rowQ[i]; ++i) keys.push_back({std::string("Key") + rowQ[i], "AD" + pos(i + 1)});
  for (int i = 0; rowA[i]; ++i) keys.push_back({std::string("Key") + rowA[i], "AC" + pos(i + 1)});
  for (int i = 0; rowZ[i]; ++i) keys.push_back({std::string("Key") + rowZ[i], "AB" + pos(i + 1)});
  for (int d = 1; d <= 9; ++d) keys.push_back({"Digit" + std::to_string(d), "AE" + pos(d)});
  keys.push_back({"Digit0", "AE10"});
  for (int d = 0; d <= 9; ++d) keys.push_back({"Numpad" + std::to_string(d), "KP" + std::to_string(d)});
  for (int f = 1; f <= 24; ++f) keys.push_back({"F" + std::to_string(f), "FK" + pos(f)});
  std::vector<std::pair<std::string, std::string>> singles = {
      {"Enter", "RTRN"},         {"NumpadEnter", "KPEN"},   {"Escape", "ESC"},         {"Backspace", "BKSP"},
      {"Tab", "TAB"},            {"Space", "SPCE"},         {"Minus", "AE11"},         {"Equal", "AE12"},
      {"BracketLeft", "AD11"},   {"BracketRight", "AD12"},  {"Backslash", "BKSL"},     {"Semicolon", "AC10"},
      {"Quote", "AC11"},         {"Backquote", "TLDE"},     {"Comma", "AB08"},         {"Period", "AB09"},
      {"Slash", "AB10"},         {"IntlBackslash", "LSGT"}, {"CapsLock", "CAPS"},      {"ScrollLock", "SCLK"},
      {"NumLock", "NMLK"},       {"Pause", "PAUS"},         {"PrintScreen", "PRSC"},   {"ShiftLeft", "LFSH"},
      {"ShiftRight", "RTSH"},    {"ControlLeft", "LCTL"},   {"ControlRight", "RCTL"},  {"AltLeft", "LALT"},
      {"AltRight", "RALT"},      {"MetaLeft", "LWIN"},      {"MetaRight", "RWIN"},     {"ContextMenu", "COMP"},
      {"Insert", "INS"},         {"Delete", "DELE"},        {"Home", "HOME"},          {"End", "END"},
      {"PageUp", "PGUP"},        {"PageDown", "PGDN"},      {"ArrowUp", "UP"},         {"ArrowDown", "DOWN"},
      {"ArrowLeft", "LEFT"},     {"ArrowRight", "RGHT"},    {"NumpadDivide", "KPDV"},  {"NumpadMultiply", "KPMU"},
      {"NumpadSubtract", "KPSU"}, {"NumpadAdd", "KPAD"},    {"NumpadDecimal", "KPDL"},
  };
  keys.insert(keys.end(), singles.begin(), singles.end());
  ASSERT_EQ(keys.size(), 117u);

  auto injector = MakeInjector(false, false);
  for (const auto& [name, xkbName] : keys) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(injector->Handle(R"({"t":"kd","c":")" + name + R"("})", kGeneration));
    EXPECT_FALSE(injector->Handle(R"({"t":"ku","c":")" + name + R"("})", kGeneration));
    auto events = client_->WaitEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, KeyPress);
    EXPECT_EQ(events[1].type, KeyRelease);
    EXPECT_EQ(events[0].detail, events[1].detail);
    EXPECT_EQ(client_->KeyName(events[0].detail), xkbName);
  }
  EXPECT_TRUE(injector->HeldKeys().empty());
}

// A flood of moves (a hostile or broken viewer) reaches X coalesced: the
// pointer ends where the last move said, a key after the flood comes after
// that last move, and the clients get a bounded number of motion events.
TEST_F(InjectorTest, MoveFloodIsCoalescedAndKeepsItsOrderWithKeys) {
  Display* watcher = XOpenDisplay(TestDisplay().c_str());
  ASSERT_NE(watcher, nullptr);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = PointerMotionMask;
  Window pad = XCreateWindow(watcher, DefaultRootWindow(watcher), 0, 0, kScreenWidth, kScreenHeight, 0,
                             CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(watcher, pad);
  XSync(watcher, False);

  auto injector = MakeInjector(false, false);
  injector->SetCaptureRect({0, 0, kScreenWidth, kScreenHeight});
  constexpr int kMoves = 100000;
  std::vector<std::string> messages;
  for (int i = 0; i < 64; ++i)
    messages.push_back(R"({"t":"mm","x":)" + std::to_string((i % 61) / 60.0) + R"(,"y":)" +
                       std::to_string((i % 53) / 52.0) + "}");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMoves; ++i) injector->Handle(messages[static_cast<size_t>(i) % messages.size()], kGeneration);
  ASSERT_FALSE(injector->Handle(R"({"t":"mm","x":0.25,"y":0.5})", kGeneration));  // (960, 540)
  ASSERT_FALSE(injector->Handle(R"({"t":"kd","c":"KeyA"})", kGeneration));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto events = client_->WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, KeyPress);
  EXPECT_EQ(events[0].x, 960);
  EXPECT_EQ(events[0].y, 540);
  ASSERT_FALSE(injector->Handle(R"({"t":"ku","c":"KeyA"})", kGeneration));

  XSync(watcher, False);
  int motions = 0;
  while (XPending(watcher) > 0) {
    XEvent e;
    XNextEvent(watcher, &e);
    motions += e.type == MotionNotify;
  }
  XCloseDisplay(watcher);
  size_t sent = 0;
  for (const auto& call : spy_->calls) sent += call.rfind("move ", 0) == 0;
  // At most one move per 2 ms, plus the last.
  EXPECT_LE(sent, static_cast<size_t>(seconds * 500) + 2) << kMoves << " moves in " << seconds << " s";
  EXPECT_LE(motions, static_cast<int>(sent));
  injector->ReleaseAll();
}

// --- Held keys and the server's auto-repeat ---------------------------------

bool KeyRepeats(Display* display, unsigned code) {
  XKeyboardState state{};
  XGetKeyboardControl(display, &state);
  return state.global_auto_repeat == AutoRepeatModeOn && ((state.auto_repeats[code / 8] >> (code % 8)) & 1);
}

std::string KeyRepeatStateFile() { return StateFolder() + "/RavoRemoteAgent.keyrepeat"; }

TEST_F(InjectorTest, HeldKeyTypesOnceAndTheUserSettingReturns) {
  constexpr unsigned kKeyA = 38;
  ASSERT_TRUE(KeyRepeats(client_->display(), kKeyA)) << "the server should repeat keys by default";
  auto injector = MakeInjector(false, false);
  // Held past the server's repeat delay (660 ms on Xvfb), as a slow "ku" would.
  ASSERT_FALSE(injector->Handle(R"({"t":"kd","c":"KeyA"})", kGeneration));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(KeyRepeats(client_->display(), kKeyA));
  ASSERT_FALSE(injector->Handle(R"({"t":"ku","c":"KeyA"})", kGeneration));
  auto events = client_->WaitEvents(1000, std::chrono::milliseconds(500));
  size_t presses = 0, releases = 0;
  for (const auto& e : events) {
    presses += e.type == KeyPress;
    releases += e.type == KeyRelease;
  }
  EXPECT_EQ(presses, 1u);
  EXPECT_EQ(releases, 1u);
  EXPECT_TRUE(KeyRepeats(client_->display(), kKeyA));
  // Other keys keep repeating for the user meanwhile; the session's end
  // forgets the saved setting.
  EXPECT_EQ(access(KeyRepeatStateFile().c_str(), F_OK), 0);
  injector->ReleaseAll();
  EXPECT_NE(access(KeyRepeatStateFile().c_str(), F_OK), 0);
}

TEST_F(InjectorTest, KeyRepeatComesBackAtTheNextStartAfterACrash) {
  constexpr unsigned kKeyB = 56;
  ASSERT_TRUE(KeyRepeats(client_->display(), kKeyB));
  pid_t child = fork();
  if (child == 0) {
    // Holds a key and dies without cleaning up.
    auto desktop = OpenX11DesktopInput(TestDisplay().c_str());
    if (desktop) {
      desktop->Key(kKeyB, true);
      desktop->Flush();
      XSync(XOpenDisplay(TestDisplay().c_str()), False);
    }
    _exit(desktop ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(KeyRepeats(client_->display(), kKeyB));
  EXPECT_EQ(access(KeyRepeatStateFile().c_str(), F_OK), 0);

  auto desktop = OpenX11DesktopInput(TestDisplay().c_str());
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(KeyRepeats(client_->display(), kKeyB));
  EXPECT_NE(access(KeyRepeatStateFile().c_str(), F_OK), 0);
  desktop->Key(kKeyB, false);  // the dead run's key is still down on the server
  desktop->Flush();
  EXPECT_EQ(CountOf(NewLog(), "input: key auto-repeat restored after an earlier run"), 1u);
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  auto injector = MakeInjector(false, false);
  injector->SetCaptureRect({0, 0, 1920, 1080});
  ASSERT_FALSE(injector->Handle(R"({"t":"kd","c":"ShiftLeft"})", kGeneration));
  ASSERT_FALSE(injector->Handle(R"({"t":"kd","c":"ControlRight"})", kGeneration));
  // Enter and NumpadEnter share a virtual key but are two keys on X.
  ASSERT_FALSE(injector->Handle(R"({"t":"kd","c":"NumpadEnter"})", kGeneration));
  ASSERT_FALSE(injector->Handle(R"({"t":"kd","c":"Enter"})", kGeneration));
  ASSERT_FALSE(injector->Handle(R"({"t":"ku","c":"Enter"})", kGeneration));
  ASSERT_FALSE(injector->Handle(R"({"t":"md","b":2,"x":0,"y":0})", kGeneration));
  EXPECT_EQ(injector->HeldKeys(), (std::vector<uint16_t>{13, 160, 163}));
  EXPECT_EQ(injector->HeldButtons(), (std::vector<int>{2}));
  client_->WaitEvents(6);

  spy_->calls.clear();
  injector->ReleaseAll();
  EXPECT_EQ(spy_->calls, (std::vector<std::string>{"key 104 up", "key 50 up", "key 105 up", "button 3 up"}));
  auto events = client_->WaitEvents(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].type, KeyRelease);
  EXPECT_EQ(events[1].detail, 50u);  // Shift_L
  EXPECT_EQ(events[3].type, ButtonRelease);
  EXPECT_EQ(events[3].detail, 3u);
  EXPECT_TRUE(injector->HeldKeys().empty());
  EXPECT_TRUE(injector->HeldButtons().empty());

  // The ended session's input is refused from now on.
  spy_->calls.clear();
  EXPECT_FALSE(injector->Handle(R"({"t":"kd","c":"KeyA"})", kGeneration));
  EXPECT_TRUE(spy_->calls.empty());
}

TEST_F(InjectorTest, WithdrawnPermissionReleasesWhatItHeld) {
  auto injector = MakeInjector(false, false);
  ASSERT_FALSE(injector->Handle(R"({"t":"kd","c":"ShiftLeft"})", kGeneration));
  ASSERT_FALSE(injector->Handle(R"({"t":"md","b":0,"x":0.5,"y":0.5})", kGeneration));
  spy_->calls.clear();
  injector->SetPermissions(true, false, false);
  EXPECT_EQ(spy_->calls, (std::vector<std::string>{"key 50 up"}));
  injector->SetPermissions(false, false, false);
  EXPECT_EQ(spy_->calls, (std::vector<std::string>{"key 50 up", "button 1 up"}));
}

TEST_F(InjectorTest, IgnoredMessagesSendNothing) {
  struct Case {
    std::string message;
    bool sent;
    int32_t generation = kGeneration;
    bool mouse = true;
    bool keyboard = true;
  } cases[] = {
      {R"({"t":"mm","x":0.5,"y":0.5})", true},
      {R"({"t":"mm","x":0.5,"y":0.5})", false, 6},  // an earlier session's
      {R"({"t":"mm","x":0.5,"y":0.5})", false, 0},
      {R"({"t":"mm","x":0.5,"y":0.5})", false, kGeneration, false, true},
      {R"({"t":"kd","c":"KeyA"})", false, kGeneration, true, false},
      {R"({"t":"ku","c":"KeyA"})", false, kGeneration, true, false},
      {R"({"t":"mm","x":0.5,"y":0.5})", true, kGeneration, true, false},
      {R"({"t":"kd","c":"KeyA"})", true, kGeneration, false, true},
      {R"({"t":"mm","x":0.5)", false},
      {R"([{"t":"mm","x":0.5,"y":0.5}])", false},
      {R"("mm")", false},
      {"", false},
      {R"({"x":0.5,"y":0.5})", false},
      {R"({"t":5,"x":0.5,"y":0.5})", false},
      {R"({"t":"MM","x":0.5,"y":0.5})", false},
      {R"({"t":"mx","x":0.5,"y":0.5})", false},
      {R"({"t":"mm","x":1.2,"y":0.5})", false},
      {R"({"t":"mm","x":-0.1,"y":0.5})", false},
      {R"({"t":"mm","x":0.5})", false},
      {R"({"t":"mm","x":"0.5","y":0.5})", false},
      {R"({"t":"mm","x":true,"y":0.5})", false},
      {R"({"t":"mm","x":null,"y":0.5})", false},
      {R"({"t":"mm","x":0.5,"y":1e400})", false},
      {R"({"t":"mm","x":1,"y":0})", true},
      {R"({"t":"md","b":3,"x":0.5,"y":0.5})", false},
      {R"({"t":"md","b":-1,"x":0.5,"y":0.5})", false},
      {R"({"t":"md","b":"0","x":0.5,"y":0.5})", false},
      {R"({"t":"md","x":0.5,"y":0.5})", false},
      {R"({"t":"md","b":0,"y":0.5})", false},
      {R"({"t":"md","b":2.9,"x":0.5,"y":0.5})", true},
      {R"({"t":"mu","b":-0.9,"x":0.5,"y":0.5})", true},
      {R"({"t":"wh","d":240})", false},
      {R"({"t":"wh","d":119.9})", false},
      {R"({"t":"wh","d":"120"})", false},
      {R"({"t":"wh"})", false},
      {R"({"t":"wh","d":-120.5})", true},
      {R"({"t":"kd","c":"keya"})", false},
      {R"({"t":"kd","c":65})", false},
      {R"({"t":"kd"})", false},
      {R"({"t":"ku","c":"KeyA "})", false},
      // Shapes outside the parser's fast path read the same.
      {R"({"t":"m\u006d","x":0.5,"y":0.5})", true},
      {R"( { "t" : "mm" , "x" : 5e-1 , "y" : 0.5 } )", true},
      {R"({"t":"mm","x":0.5,"y":0.5,"z":{"a":[1,2]},"n":null})", true},
      {R"({"t":"mm","x":2,"x":0.5,"y":0.5})", true},  // the last of a name counts
      {R"({"t":"mm","x":0.5,"y":0.5,"x":2})", false},
      {R"({"t":"mm","x":0.5,"y":0.5,"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})", true},
      {R"({"t":"mm","x":1e-400,"y":0.5})", true},
      {R"({"t":"mm","x":0.5,"y":0.5} x)", false},
      {R"({"t":"mm","x":0.5,"y":0.5,})", false},
      {R"({"t":"mm","x":.5,"y":0.5})", false},
      {R"({"t":"mm","x":0.5,"y":01})", false},
      {"{\"t\":\"kd\",\"c\":\"Key\xff\"}", false},
      {"\xef\xbb\xbf{\"t\":\"mm\",\"x\":0.5,\"y\":0.5}", true},  // a byte-order mark is allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " generation " + std::to_string(c.generation));
    auto injector = MakeInjector(false, false);
    injector->SetPermissions(c.mouse, c.keyboard, false);
    EXPECT_FALSE(injector->Handle(c.message, c.generation));
    EXPECT_EQ(!spy_->calls.empty(), c.sent);
    injector->ReleaseAll();
  }
}

// --- Windows of a higher level -------------------------------------------

TEST_F(InjectorTest, WindowQueriesLookInsideWindowManagerFrames) {
  // frame (no pid) > application window (WM_STATE, pid) > a widget.
  Window frame = client_->CreateWindow(100, 100, 400, 300, 0);
  Window app = client_->CreateChild(frame, 5, 20, 390, 275, kRootPid, true);
  Window widget = client_->CreateChild(app, 10, 10, 50, 50, 0, false);
  auto desktop = OpenX11DesktopInput(TestDisplay().c_str());
  ASSERT_TRUE(desktop);
  WindowId at = desktop->WindowAt({100 + 5 + 10 + 1, 100 + 20 + 10 + 1});
  EXPECT_EQ(at, widget);
  EXPECT_EQ(desktop->TopLevel(at), app);
  EXPECT_EQ(desktop->TopLevel(frame), app);
  // The owner is the application's, whichever of its windows is asked,
  // and the X server names it: this test, whatever the window claims.
  EXPECT_EQ(desktop->WindowOwner(widget), getpid());
  EXPECT_EQ(desktop->WindowOwner(frame), getpid());
  EXPECT_EQ(desktop->WindowAt({50, 50}), background_);
  EXPECT_EQ(desktop->WindowOwner(background_), getpid());
  // Focus inside the application counts as the application in front.
  client_->Focus(widget);
  EXPECT_EQ(desktop->ForegroundWindow(), app);
  // A window that is gone answers nothing, without an X error ending us.
  client_->DestroyWindow(frame);
  EXPECT_EQ(desktop->WindowOwner(widget), 0);
  EXPECT_EQ(desktop->TopLevel(widget), 0u);
}

TEST_F(InjectorTest, ElevatedWithoutAdminHoldsBackInputForRootWindows) {
  Window root = client_->CreateWindow(100, 100, 400, 300, kRootPid);
  Window own = client_->CreateWindow(600, 100, 400, 300, kOwnPid);
  client_->Focus(root);
  auto injector = MakeInjector(true, true);
  injector->SetCaptureRect({0, 0, kScreenWidth, kScreenHeight});

  EXPECT_TRUE(injector->Handle(R"({"t":"kd","c":"KeyA"})", kGeneration));
  EXPECT_TRUE(injector->Handle(R"({"t":"md","b":0,"x":0.0781,"y":0.2315})", kGeneration));  // (300, 250)
  EXPECT_TRUE(spy_->calls.empty());
  // Moving over the window is harmless and goes out; the wheel there does not.
  EXPECT_FALSE(injector->Handle(R"({"t":"mm","x":0.0781,"y":0.2315})", kGeneration));
  ASSERT_TRUE(client_->WaitPointer(300, 250));
  EXPECT_TRUE(injector->Handle(R"({"t":"wh","d":120})", kGeneration));
  EXPECT_EQ(spy_->calls, (std::vector<std::string>{"move 300,250"}));
  // Releases always go out.
  spy_->calls.clear();
  EXPECT_FALSE(injector->Handle(R"({"t":"ku","c":"KeyA"})", kGeneration));
  EXPECT_EQ(spy_->calls, (std::vector<std::string>{"key 38 up"}));

  // The agent's own windows and ordinary ones are fine.
  for (Window w : {own, background_}) {
    client_->Focus(w);
    spy_->calls.clear();
    EXPECT_FALSE(injector->Handle(R"({"t":"kd","c":"KeyA"})", kGeneration));
    EXPECT_EQ(spy_->calls, (std::vector<std::string>{"key 38 down"}));
  }
  injector->ReleaseAll();
}

TEST_F(InjectorTest, NotElevatedReportsRootWindowsAndHoldsInputBack) {
  Window root = client_->CreateWindow(100, 100, 400, 300, kRootPid);
  client_->Focus(root);
  auto injector = MakeInjector(false, false);
  injector->SetCaptureRect({0, 0, kScreenWidth, kScreenHeight});

  EXPECT_TRUE(injector->Handle(R"({"t":"kd","c":"KeyA"})", kGeneration));
  // A click straight into the root window is not switched away from.
  EXPECT_TRUE(injector->Handle(R"({"t":"md","b":0,"x":0.0781,"y":0.2315})", kGeneration));  // (300, 250)
  EXPECT_TRUE(injector->Handle(R"({"t":"mm","x":0.5,"y":0.5})", kGeneration));
  EXPECT_TRUE(injector->Handle(R"({"t":"kd","c":"KeyB"})", kGeneration));
  EXPECT_TRUE(spy_->calls.empty());
  EXPECT_EQ(client_->FocusedWindow(), root);
  EXPECT_TRUE(injector->HeldButtons().empty());
  // Logged once per blocking window.
  EXPECT_EQ(CountOf(NewLog(), "input blocked by Windows: foreground window of rootshell runs at a higher level"), 1u);
}

TEST_F(InjectorTest, ElevatedWithAdminReachesRootButReportsUnreadable) {
  Window root = client_->CreateWindow(100, 100, 400, 300, kRootPid);
  Window hidden = client_->CreateWindow(600, 100, 400, 300, kHiddenPid);
  auto injector = MakeInjector(true, false);

  client_->Focus(root);
  EXPECT_FALSE(injector->Handle(R"({"t":"kd","c":"KeyA"})", kGeneration));
  EXPECT_EQ(spy_->calls, (std::vector<std::string>{"key 38 down"}));

  client_->Focus(hidden);
  spy_->calls.clear();
  EXPECT_TRUE(injector->Handle(R"({"t":"kd","c":"KeyB"})", kGeneration));
  EXPECT_EQ(spy_->calls, (std::vector<std::string>{"key 56 down"}));
  EXPECT_EQ(CountOf(NewLog(), "foreground window of pid 2003 runs at a higher level"), 1u);
  injector->ReleaseAll();
}

TEST_F(InjectorTest, WheelIsCheckedAgainstTheWindowUnderThePointer) {
  client_->CreateWindow(100, 100, 400, 300, kRootPid);
  auto injector = MakeInjector(false, false);
  injector->SetCaptureRect({0, 0, kScreenWidth, kScreenHeight});
  ASSERT_FALSE(injector->Handle(R"({"t":"mm","x":0.0781,"y":0.2315})", kGeneration));  // over the root window
  ASSERT_TRUE(client_->WaitPointer(300, 250));
  spy_->calls.clear();
  EXPECT_TRUE(injector->Handle(R"({"t":"wh","d":-120})", kGeneration));
  EXPECT_TRUE(spy_->calls.empty());

  ASSERT_FALSE(injector->Handle(R"({"t":"mm","x":0.5,"y":0.5})", kGeneration));
  ASSERT_TRUE(client_->WaitPointer(1920, 540));
  spy_->calls.clear();
  EXPECT_FALSE(injector->Handle(R"({"t":"wh","d":-120})", kGeneration));
  EXPECT_EQ(spy_->calls, (std::vector<std::string>{"button 5 down", "button 5 up"}));
}

TEST_F(InjectorTest, MovesAreCheckedAtMostEvery500Ms) {
  Window root = client_->CreateWindow(100, 100, 400, 300, kRootPid);
  client_->Focus(root);
  uint64_t now = 10000;
  auto injector = MakeInjector(false, false, [&now] { return now; });
  const char* move = R"({"t":"mm","x":0.5,"y":0.5})";
  struct Step {
    uint64_t at;
    bool blocked;
  } steps[] = {{10000, true}, {10100, false}, {10499, false}, {10500, true}, {10600, false}, {11200, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    now = s.at;
    spy_->calls.clear();
    EXPECT_EQ(injector->Handle(move, kGeneration), s.blocked);
    EXPECT_EQ(spy_->calls.empty(), s.blocked);
  }
}

TEST_F(InjectorTest, ClickSwitchesAwayFromRootForegroundWithoutWindowManager) {
  Window root = client_->CreateWindow(100, 100, 400, 300, kRootPid);
  Window editor = client_->CreateWindow(1000, 100, 400, 300, kUserPid);
  client_->Focus(root);
  auto injector = MakeInjector(false, false);
  injector->SetCaptureRect({0, 0, kScreenWidth, kScreenHeight});

  // (1200, 250) lies in the editor.
  EXPECT_FALSE(injector->Handle(R"({"t":"md","b":0,"x":0.3126,"y":0.2317})", kGeneration));
  EXPECT_EQ(client_->FocusedWindow(), editor);
  EXPECT_EQ(spy_->calls, (std::vector<std::string>{"move 1200,250", "button 1 down"}));
  EXPECT_EQ(CountOf(NewLog(), "click: foreground rootshell (higher level) -> switched to editor"), 1u);
  injector->ReleaseAll();
}

TEST_F(InjectorTest, ClickSwitchesThroughTheWindowManager) {
  FakeWindowManager wm(TestDisplay());
  Window root = client_->CreateWindow(100, 100, 400, 300, kRootPid);
  Window editor = client_->CreateWindow(1000, 100, 400, 300, kUserPid);
  client_->SetActiveProperty(root);
  auto injector = MakeInjector(false, false);
  injector->SetCaptureRect({0, 0, kScreenWidth, kScreenHeight});

  EXPECT_FALSE(injector->Handle(R"({"t":"md","b":0,"x":0.3126,"y":0.2317})", kGeneration));
  EXPECT_GE(wm.Requests(), 1);
  EXPECT_EQ(spy_->calls, (std::vector<std::string>{"move 1200,250", "button 1 down"}));
  EXPECT_EQ(CountOf(NewLog(), "click: foreground rootshell (higher level) -> switched to editor"), 1u);
  (void)editor;
  injector->ReleaseAll();
}

TEST_F(InjectorTest, RefusedSwitchFallsBackToTheDesktopWindow) {
  FakeWindowManager wm(TestDisplay());
  Window desktop = client_->CreateWindow(0, 0, kScreenWidth, kScreenHeight, kDesktopPid);
  client_->SetDesktopType(desktop);
  Window root = client_->CreateWindow(100, 100, 400, 300, kRootPid);
  Window editor = client_->CreateWindow(1000, 100, 400, 300, kUserPid);
  client_->SetActiveProperty(root);
  wm.Refuse(editor);
  auto injector = MakeInjector(false, false);
  injector->SetCaptureRect({0, 0, kScreenWidth, kScreenHeight});

  EXPECT_FALSE(injector->Handle(R"({"t":"md","b":0,"x":0.3126,"y":0.2317})", kGeneration));
  EXPECT_EQ(CountOf(NewLog(), "click: foreground rootshell (higher level) -> switched to desktop"), 1u);
  injector->ReleaseAll();

  // With the desktop refused as well, the click stays held back.
  client_->SetActiveProperty(root);
  wm.Refuse(desktop);
  injector->SetGeneration(kGeneration);
  spy_->calls.clear();
  EXPECT_TRUE(injector->Handle(R"({"t":"md","b":0,"x":0.3126,"y":0.2317})", kGeneration));
  EXPECT_TRUE(spy_->calls.empty());
  EXPECT_EQ(CountOf(NewLog(), "click: foreground rootshell (higher level) -> could not switch"), 1u);
}

// The window manager's answer is awaited without the injector's lock (the
// capture thread and the UI thread keep going) and for a bounded time.
TEST_F(InjectorTest, RefusedSwitchLeavesTheLockFreeAndEndsInTime) {
  FakeWindowManager wm(TestDisplay());
  Window root = client_->CreateWindow(100, 100, 400, 300, kRootPid);
  Window editor = client_->CreateWindow(1000, 100, 400, 300, kUserPid);
  client_->SetActiveProperty(root);
  wm.Refuse(editor);
  auto injector = MakeInjector(false, false);
  injector->SetCaptureRect({0, 0, kScreenWidth, kScreenHeight});

  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::thread other([&] {
    for (int i = 0; i < 4000 && !done; ++i) {
      injector->SetCaptureRect({0, 0, kScreenWidth, kScreenHeight});
      ++served;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(injector->Handle(R"({"t":"md","b":0,"x":0.3126,"y":0.2317})", kGeneration));
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  other.join();
  EXPECT_GE(served.load(), 10) << "the injector's lock was held while waiting";
  EXPECT_LT(took, std::chrono::milliseconds(1500));  // it took 2 s and more per refused window
  EXPECT_EQ(CountOf(NewLog(), "click: foreground rootshell (higher level) -> could not switch"), 1u);
}

}  // namespace
