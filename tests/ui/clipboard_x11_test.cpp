// The clipboard against xclip, another X client, on a real X server.
#include "ui/clipboard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "tests/ui/xclip.h"

namespace {

class QtEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (!XclipUsable()) return;
    static int argc = 3;
    static char name[] = "clipboard_x11_test", platform[] = "-platform", xcb[] = "xcb";
    static char* argv[] = {name, platform, xcb, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};
const auto* const kEnv = testing::AddGlobalTestEnvironment(new QtEnvironment);

class ClipboardTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!XclipUsable()) GTEST_SKIP() << "needs $DISPLAY and xclip";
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
  ASSERT_TRUE(PumpUntil([&] { return announced > 0; }));
  EXPECT_EQ(board->ReadText(), text);

  // A text of the largest size synchronised: 60000 UTF-16 units.
  std::string big;
  for (int i = 0; i < 59998; ++i) big += "ش";
  big += "😀";
  const uint32_t before = board->Sequence();
  ASSERT_TRUE(copier.Copy(big));
  ASSERT_TRUE(PumpUntil([&] { return board->Sequence() != before; }));
  EXPECT_EQ(board->ReadText(), big);
}

TEST_F(ClipboardTest, OwnWriteIsCountedAtOnceAnnouncedLaterAndServedToOthers) {
  // The end of an earlier test's copier is a change of its own.
  PumpUntil([] { return false; }, 300);
  const uint32_t before = board->Sequence();
  const int announcedBefore = announced;
  const std::string text = "متن کارشناس 😀";
  ASSERT_TRUE(board->WriteText(text));
  EXPECT_EQ(board->Sequence(), before + 1) << "the caller can note its own write";
  EXPECT_EQ(announced, announcedBefore) << "announced only after the write returned";
  ASSERT_TRUE(PumpUntil([&] { return announced > announcedBefore; }));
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
  ASSERT_TRUE(PumpUntil([&] { return board->Sequence() != mine; }));
  EXPECT_EQ(board->ReadText(), "از برنامه دیگر");
}

TEST_F(ClipboardTest, NonTextAndTooLongAreNotRead) {
  uint32_t seen = board->Sequence();
  ASSERT_TRUE(copier.Copy("\x89PNG not really", "image/png"));
  ASSERT_TRUE(PumpUntil([&] { return board->Sequence() != seen; }));
  EXPECT_EQ(board->ReadText(), std::nullopt);

  seen = board->Sequence();
  ASSERT_TRUE(copier.Copy(std::string(Clipboard::kMaxReadBytes + 1, 'z')));
  // The copier of the picture ends when it loses the selection: wait for
  // both changes.
  ASSERT_TRUE(PumpUntil([&] { return board->Sequence() != seen; }));
  PumpUntil([] { return false; }, 200);
  EXPECT_EQ(board->ReadText(), std::nullopt);
}

TEST_F(ClipboardTest, OwnerThatNeverAnswersIsGivenUpQuickly) {
  // Takes the selection and never serves a request.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), w, CurrentTime);
  XSync(dpy, False);
  const uint32_t seen = board->Sequence();
  ASSERT_TRUE(PumpUntil([&] { return board->Sequence() != seen; }));

  QElapsedTimer t;
  t.start();
  EXPECT_EQ(board->ReadText(), std::nullopt);
  EXPECT_LT(t.elapsed(), 1000) << "ten waits of 15 ms, not Qt's seconds";
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

}  // namespace
