// The input chain's stages one at a time, without a display.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "input/admin_window_filter.h"
#include "input/desktop_injector.h"
#include "input/held_input_tracker.h"
#include "input/input_event.h"
#include "input/move_coalescer.h"
#include "input/permission_filter.h"
#include "input/desktop_spy.h"
#include "input/fake_desktop.h"

using Kind = InputEvent::Kind;

// The table settles only acceptance; the checks after it look at the fields of accepted messages.
TEST(InputMessage, ParsesEachKindAndRefusesWhatTheRulesRefuse) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The rows sit on the edges: x and y accept both 0 and 1, button 2.9 passes but 3 and -1 do not,
  // and a wheel step of 240 is too large. A missing coordinate or one of the wrong type refuses
  // the whole message.
  const Case cases[] = {
      {R"({"t":"mm","x":0.5,"y":1})", true},
      {R"({"t":"md","b":2.9,"x":0,"y":0})", true},
      {R"({"t":"mu","b":0,"x":1,"y":1})", true},
      {R"({"t":"wh","d":-120.5})", true},
      {R"({"t":"kd","c":"KeyA"})", true},
      {R"({"t":"ku","c":"ShiftLeft"})", true},
      {R"({"t": "mm", "x": 0.5, "y": 0.5})", true},  // the general parser's path
      {R"({"t":"mm","x":1.2,"y":0})", false},
      {R"({"t":"mm","x":-0.1,"y":0})", false},
      {R"({"t":"mm","x":0.5})", false},
      {R"({"t":"mm","x":true,"y":0})", false},
      {R"({"t":"md","b":3,"x":0,"y":0})", false},
      {R"({"t":"md","b":-1,"x":0,"y":0})", false},
      {R"({"t":"wh","d":240})", false},
      {R"({"t":"kd","c":"NoSuchKey"})", false},
      {R"({"t":"kd","c":1})", false},
      {R"({"t":"xx"})", false},
      {R"(["t","mm"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInputMessage(c.text).has_value(), c.ok) << c.text;

  auto md = ParseInputMessage(R"({"t":"md","b":2.9,"x":0.25,"y":0.75})");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->kind, Kind::ButtonDown);
  // The fraction is cut off, not rounded: 2.9 becomes 2.
  EXPECT_EQ(md->button, 2);
  EXPECT_TRUE(md->positioned);
  EXPECT_DOUBLE_EQ(md->x, 0.25);
  // Enters with JSON that is already parsed, so the text parsers play no part here.
  auto key = ParseInputJson(nlohmann::json{{"t", "kd"}, {"c", "Enter"}});
  ASSERT_TRUE(key);
  EXPECT_NE(key->xKey, 0);
  EXPECT_FALSE(key->positioned);
}

// One filter goes through all four combinations, so each Set must replace both earlier flags.
TEST(PermissionFilter, MouseAndKeyboardGateTheirOwnKinds) {
  RecordingStub next;
  PermissionFilter filter(next);
  for (bool mouse : {false, true}) {
    for (bool keyboard : {false, true}) {
      filter.Set(mouse, keyboard);
      next.events.clear();
      for (Kind k : {Kind::Move, Kind::ButtonDown, Kind::ButtonUp, Kind::Wheel, Kind::KeyDown, Kind::KeyUp})
        filter.Inject(Event(k));
      // Four of the six kinds belong to the mouse and two to the keyboard: with the mouse alone 4
      // events arrive, with both 6.
      EXPECT_EQ(next.events.size(), (mouse ? 4u : 0u) + (keyboard ? 2u : 0u)) << mouse << keyboard;
    }
  }
}

// Runs tracker, injector and fake desktop together, because the release order shows only in the
// calls that reach the desktop.
TEST(HeldInputTracker, ReleasesWhatIsStillDownInOrder) {
  FakeDesktop desktop;
  DesktopInjector injector(desktop);
  HeldInputTracker held(injector);
  auto key = [](Kind kind, const char* name) {
    // Goes through the real parser so that virtualKey and xKey are filled in as for a real
    // message. The result is dereferenced unchecked, so the name must be one the parser knows.
    return *ParseInputMessage(std::string(R"({"t":")") + (kind == Kind::KeyDown ? "kd" : "ku") + R"(","c":")" + name + "\"}");
  };
  const InputEvent enter = key(Kind::KeyDown, "Enter"), numpadEnter = key(Kind::KeyDown, "NumpadEnter");
  // The case depends on this: two physical keys share one virtual key, and letting go of one must
  // not count as letting go of the other.
  ASSERT_EQ(enter.key.virtualKey, numpadEnter.key.virtualKey);
  held.Inject(key(Kind::KeyDown, "ShiftLeft"));
  held.Inject(enter);
  held.Inject(numpadEnter);
  held.Inject(key(Kind::KeyUp, "Enter"));
  // NumpadEnter still holds the shared virtual key.
  ASSERT_EQ(held.HeldKeys().size(), 2u);
  InputEvent down = Event(Kind::ButtonDown);
  down.button = 2;
  held.Inject(down);
  EXPECT_EQ(held.HeldButtons(), std::vector<int>{2});

  // Forgets the presses and the Enter release, so that the list below holds only what the two
  // release calls send.
  desktop.calls.clear();
  held.ReleaseKeys();
  // Called after ReleaseKeys, which puts the button last in the list. Button 2 of the event is
  // button 3 at the desktop.
  held.ReleaseButtons();
  // Ascending virtual keys: Enter (13) before ShiftLeft (160); the button
  // goes up where the pointer is.
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"key " + std::to_string(numpadEnter.xKey) + " up",
                                                     "key " + std::to_string(key(Kind::KeyDown, "ShiftLeft").xKey) + " up",
                                                     "button 3 up"}));
  EXPECT_TRUE(held.HeldKeys().empty());
  EXPECT_TRUE(held.HeldButtons().empty());
}

TEST(MoveCoalescer, FloodEndsAtTheLatestPositionAndKeepsItsOrder) {
  RecordingStub next;
  // The caller holds this lock around Inject, Drop and HasPending, and it also guards next.events.
  // Lock, clock and stub are declared before the coalescer so that they outlive it.
  std::mutex lock;
  std::atomic<uint64_t> now{1000};
  MoveCoalescer moves(next, lock, [&now] { return now.load(); });
  auto move = [](int x) {
    InputEvent e = Event(Kind::Move);
    e.point = ScreenPoint{x, 0};
    return e;
  };
  {
    // The clock stays at 1000 for the whole block, so no interval can run out between these calls.
    std::lock_guard guard(lock);
    moves.Inject(move(1));  // the first goes at once
    moves.Inject(move(2));
    moves.Inject(move(3));  // replaces 2
    moves.Inject(Event(Kind::KeyDown));  // sends 3 first
    moves.Inject(move(4));
    // Move 4 is thrown away, which leaves three events: move 1, move 3 and the key.
    moves.Drop();
  }
  ASSERT_EQ(next.events.size(), 3u);
  EXPECT_EQ(next.events[0].point.x, 1);
  EXPECT_EQ(next.events[1].point.x, 3);
  EXPECT_EQ(next.events[2].kind, Kind::KeyDown);

  {
    std::lock_guard guard(lock);
    moves.Inject(move(5));  // waits for its turn
  }
  // Moves the fake clock on by one full interval, after which move 5 must go out without another
  // Inject.
  now += MoveCoalescer::kMoveIntervalMs;
  // The deadline uses the real clock, since the fake one no longer moves. If the move never goes
  // out, the loop ends after 5 seconds and the size check below fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      // Held only for the look at HasPending and released before the sleep, as the waiting move
      // needs the lock to be sent.
      std::lock_guard guard(lock);
      if (!moves.HasPending() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard guard(lock);
  ASSERT_EQ(next.events.size(), 4u);
  EXPECT_EQ(next.events[3].point.x, 5);
}

// Sets up one window of an ordinary user, one of root and one whose owner's uid cannot be read,
// with a clock that moves only when a test changes it.
class AdminWindowFilterTest : public testing::Test {
 protected:
  static constexpr int kOwnPid = 100, kUserPid = 200, kRootPid = 300;
  static constexpr WindowId kUserWindow = 1, kRootWindow = 2, kUnknownWindow = 3;

  void SetUp() override {
    // Pid 999 is missing from the process table on purpose: the window has a known owner, but the
    // uid lookup returns nothing.
    desktop.owners = {{kUserWindow, kUserPid}, {kRootWindow, kRootPid}, {kUnknownWindow, 999}};
  }
  // The filter keeps using the fixture's members, and its clock reads now at each call, so a test
  // moves time by changing now. It must not outlive the fixture.
  std::unique_ptr<AdminWindowFilter> Make(bool elevated, bool restrict) {
    auto filter = std::make_unique<AdminWindowFilter>(
        next, desktop, processes, elevated, [this] { return now; },
        AdminWindowFilter::Hooks{[](int) {}, [] { return true; }});
    filter->SetRestrictElevated(restrict);
    return filter;
  }

  FakeDesktop desktop;
  FakeProcessTable processes{kOwnPid, 1000, {{kUserPid, {1000, "editor"}}, {kRootPid, {0, "root-tool"}}}};
  RecordingStub next;
  uint64_t now = 5000;
};

// Looks at two separate results: reported is what Inject returns, passed is whether the event
// reached the next stage. An unknown owner gives both.
TEST_F(AdminWindowFilterTest, WhoMayReachRootWindows) {
  struct Case {
    bool elevated, restrict;
    WindowId foreground;
    bool reported, passed;
  };
  const Case cases[] = {
      {false, false, kUserWindow, false, true},
      {false, false, kRootWindow, true, false},    // not elevated: held back
      {true, true, kRootWindow, true, false},      // elevated without the user's leave
      {true, false, kRootWindow, false, true},     // elevated with it
      {false, false, kUnknownWindow, true, true},  // nobody vouches: sent and reported
  };
  for (const auto& c : cases) {
    // A new filter for each row, so the time of an earlier check cannot affect the next one.
    auto filter = Make(c.elevated, c.restrict);
    desktop.foreground = c.foreground;
    next.events.clear();
    // RecordingStub returns false for every event, so a true here comes from the filter itself.
    EXPECT_EQ(filter->Inject(Event(Kind::KeyDown)), c.reported) << c.elevated << c.restrict << c.foreground;
    EXPECT_EQ(next.events.size(), c.passed ? 1u : 0u) << c.elevated << c.restrict << c.foreground;
    // Releases always go out.
    next.events.clear();
    filter->Inject(Event(Kind::KeyUp));
    EXPECT_EQ(next.events.size(), 1u);
  }
}

TEST_F(AdminWindowFilterTest, ClickLeavesARootForegroundAndMovesAreCheckedEvery500Ms) {
  auto filter = Make(false, false);
  desktop.foreground = kRootWindow;
  desktop.underPointer = kUserWindow;
  // The filter activates the user's window under the pointer before it checks the foreground, so
  // the click is passed on and not reported.
  EXPECT_FALSE(filter->Inject(Event(Kind::ButtonDown)));
  EXPECT_EQ(desktop.foreground, kUserWindow);
  ASSERT_EQ(next.events.size(), 1u);

  // The click was checked after its switch; moves wait 500 ms for the next.
  desktop.foreground = kRootWindow;
  // The click was checked at 5000. At 5499 a move still passes, although root's window is in front
  // again; at 5500 the check is due and the move is held back.
  now += 499;
  EXPECT_FALSE(filter->Inject(Event(Kind::Move)));
  EXPECT_EQ(next.events.size(), 2u);
  now += 1;
  EXPECT_TRUE(filter->Inject(Event(Kind::Move)));
  EXPECT_EQ(next.events.size(), 2u);  // held back
}
