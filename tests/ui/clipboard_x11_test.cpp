// The clipboard against xclip, another X client, on a real X server.
#include "ui/clipboard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tests/ui/xclip.h"

namespace {

// Holds the one QApplication that the tests here share. Nothing is created without an X server;
// the tests then skip in their own SetUp.
class QtEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (!XclipMissingReason().empty()) return;  // Qt aborts without a display
    hold_ = std::make_unique<DisplayHold>();
    // QApplication keeps references to argc and argv, so both must live as long as it does; hence
    // the statics.
    static int argc = 3;
    static char name[] = "clipboard_x11_test", platform[] = "-platform", xcb[] = "xcb";
    static char* argv[] = {name, platform, xcb, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    // The reverse of SetUp: the application ends while hold_ still exists.
    app_.reset();
    hold_.reset();
  }

 private:
  std::unique_ptr<DisplayHold> hold_;
  std::unique_ptr<QApplication> app_;
};
// Runs before main, so the environment is registered when the tests start; googletest owns and
// deletes it.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new QtEnvironment);

// An owner that hands out its text in pieces (the INCR protocol), as
// programs with large selections do. Serves on a thread of its own.
class IncrOwner {
 public:
  IncrOwner(std::string text, size_t piece) : text_(std::move(text)), piece_(piece) {
    thread_ = std::thread([this] { Serve(); });
    // Waits up to 5 s (500 times 10 ms) for the selection to be taken. Without a display ready_
    // stays false, which the caller sees through Ready().
    for (int i = 0; i < 500 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~IncrOwner() {
    stop_ = true;
    thread_.join();
  }
  bool Ready() const { return ready_; }

 private:
  // Serves one transfer at a time. A request for UTF8_STRING is answered with an INCR property;
  // from then on each deletion of that property by the requestor asks for the next piece, and an
  // empty piece ends the text. The display connection is used by this thread alone.
  void Serve() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
               incr = XInternAtom(d, "INCR", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    // The round trip makes the server process the ownership before ready_ is set.
    XSync(d, False);
    ready_ = true;
    Window requestor = 0;
    Atom property = None;
    size_t offset = 0;
    bool sending = false;
    while (!stop_) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionRequest) {
          const XSelectionRequestEvent& r = ev.xselectionrequest;
          XEvent reply{};
          reply.xselection.type = SelectionNotify;
          reply.xselection.requestor = r.requestor;
          reply.xselection.selection = r.selection;
          reply.xselection.target = r.target;
          reply.xselection.time = r.time;
          // None means refused, and it stays so for any target but UTF8_STRING.
          reply.xselection.property = None;
          if (r.target == utf8) {
            // Deletions on another client's window are reported only after selecting for them, so
            // this comes before the requestor can learn of the property.
            XSelectInput(d, r.requestor, PropertyChangeMask);
            // Xlib takes format 32 data as an array of long, whatever the size of a long.
            const long size = static_cast<long>(text_.size());
            XChangeProperty(d, r.requestor, r.property, incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            requestor = r.requestor;
            property = r.property;
            offset = 0;
            sending = true;
            reply.xselection.property = r.property;
          }
          XSendEvent(d, r.requestor, False, NoEventMask, &reply);
          XFlush(d);
        } else if (ev.type == PropertyNotify && sending && ev.xproperty.window == requestor &&
                   ev.xproperty.atom == property && ev.xproperty.state == PropertyDelete) {
          // Once offset reaches the end n is 0: the empty property is still written, as the end
          // mark, and sending stops. 120000 bytes in pieces of 4096 make 29 full ones, one of 1216
          // and the empty one.
          const size_t n = std::min(piece_, text_.size() - offset);
          XChangeProperty(d, requestor, property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data() + offset), static_cast<int>(n));
          offset += n;
          sending = n > 0;
          XFlush(d);
        }
      }
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      // An idle loop looks at stop_ again after at most 10 ms, which keeps the destructor's join
      // short.
      poll(&fd, 1, 10);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
  }

  std::string text_;
  size_t piece_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::thread thread_;
};

class ClipboardTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = XclipMissingReason(); !why.empty()) GTEST_SKIP() << why;
    board = std::make_unique<Clipboard>([this] { ++announced; });
  }
  void TearDown() override {
    copier.Stop();
    board.reset();
  }

  std::unique_ptr<Clipboard> board;
  XclipCopier copier;
  int announced = 0;
};

TEST_F(ClipboardTest, ReadsAnotherProgramsCopyOnceAnnounced) {
  const std::string text = "سلام 😀 hello\nline two";
  ASSERT_TRUE(copier.Copy(text));
  ASSERT_TRUE(PumpQtUntil([&] { return announced > 0; }));
  EXPECT_EQ(board->ReadText(), text);

  // A text of the largest size synchronised: 60000 UTF-16 units.
  std::string big;
  // 59998 units plus a surrogate pair, which counts 2, make 60000; in UTF-8 that is 120000 bytes.
  for (int i = 0; i < 59998; ++i) big += "ش";
  big += "😀";
  const uint32_t before = board->Sequence();
  ASSERT_TRUE(copier.Copy(big));
  ASSERT_TRUE(PumpQtUntil([&] { return board->Sequence() != before; }));
  EXPECT_EQ(board->ReadText(), big);
}

TEST_F(ClipboardTest, OwnWriteIsCountedAtOnceAnnouncedLaterAndServedToOthers) {
  // The end of an earlier test's copier is a change of its own.
  PumpQtUntil([] { return false; }, 300);
  const uint32_t before = board->Sequence();
  const int announcedBefore = announced;
  const std::string text = "متن کارشناس 😀";
  ASSERT_TRUE(board->WriteText(text));
  EXPECT_EQ(board->Sequence(), before + 1) << "the caller can note its own write";
  EXPECT_EQ(announced, announcedBefore) << "announced only after the write returned";
  ASSERT_TRUE(PumpQtUntil([&] { return announced > announcedBefore; }));
  EXPECT_EQ(board->Sequence(), before + 1);
  EXPECT_EQ(board->ReadText(), text);
  // Other programs paste it, also when it is large.
  EXPECT_EQ(XclipPaste(), text);
  std::string big(180000, 'a');
  ASSERT_TRUE(board->WriteText(big));
  EXPECT_EQ(XclipPaste(), big);

  // Another program's copy replaces ours and is announced.
  const uint32_t mine = board->Sequence();
  ASSERT_TRUE(copier.Copy("از برنامه دیگر"));
  ASSERT_TRUE(PumpQtUntil([&] { return board->Sequence() != mine; }));
  EXPECT_EQ(board->ReadText(), "از برنامه دیگر");
}

TEST_F(ClipboardTest, NonTextAndTooLongAreNotRead) {
  uint32_t seen = board->Sequence();
  ASSERT_TRUE(copier.Copy("\x89PNG not really", "image/png"));
  ASSERT_TRUE(PumpQtUntil([&] { return board->Sequence() != seen; }));
  // A picture still moves the sequence, so a caller that reacts to changes must take nullopt as an
  // ordinary answer.
  EXPECT_EQ(board->ReadText(), std::nullopt);

  seen = board->Sequence();
  // One byte over the limit is refused whole, not cut.
  ASSERT_TRUE(copier.Copy(std::string(Clipboard::kMaxReadBytes + 1, 'z')));
  // The copier of the picture ends when it loses the selection: wait for
  // both changes.
  ASSERT_TRUE(PumpQtUntil([&] { return board->Sequence() != seen; }));
  PumpQtUntil([] { return false; }, 200);
  EXPECT_EQ(board->ReadText(), std::nullopt);
}

TEST_F(ClipboardTest, TextHandedOutInPiecesIsJoined) {
  std::string text;
  // Each round adds 6 bytes and 4096 is no multiple of 6: the first piece holds 682 rounds and 4
  // bytes, so it ends inside an emoji. The bytes must be joined before they are decoded.
  for (int i = 0; i < 20000; ++i) text += "م😀";  // 120000 bytes
  const uint32_t seen = board->Sequence();
  IncrOwner owner(text, 4096);
  ASSERT_TRUE(owner.Ready());
  ASSERT_TRUE(PumpQtUntil([&] { return board->Sequence() != seen; }));
  EXPECT_EQ(board->ReadText(), text);
}

TEST_F(ClipboardTest, OwnerThatNeverAnswersIsGivenUpQuickly) {
  // Takes the selection and never serves a request.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), w, CurrentTime);
  XSync(dpy, False);
  const uint32_t seen = board->Sequence();
  ASSERT_TRUE(PumpQtUntil([&] { return board->Sequence() != seen; }));

  // Only the read is timed; the wait for the change before it depends on the server.
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(board->ReadText(), std::nullopt);
  EXPECT_LT(t.elapsed(), 1000) << "ten waits of 15 ms, not Qt's seconds";
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

}  // namespace
