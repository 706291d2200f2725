#include "app/peer_mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"

namespace {

// However much a peer sends, one UI task waits, and it carries only the
// latest clipboard text.
TEST(PeerMailbox, OneWakePerTakeAndTheLatestClip) {
  int wakes = 0;
  PeerMailbox box([&] { ++wakes; });
  for (int i = 0; i < 1000; ++i) {
    box.PutClip("text " + std::to_string(i));
    box.NoteInputHeldBack();
  }
  EXPECT_EQ(wakes, 1);
  PeerMailbox::Batch b = box.Take();
  EXPECT_TRUE(b.inputHeldBack);
  EXPECT_EQ(b.clip, "text 999");
  b = box.Take();
  EXPECT_FALSE(b.inputHeldBack);
  EXPECT_FALSE(b.clip);
  box.NoteInputHeldBack();
  EXPECT_EQ(wakes, 2);
}

// File status lines: only the latest waits; the first file to reveal is kept.
TEST(PeerMailbox, LatestStatusAndFirstReveal) {
  int wakes = 0;
  PeerMailbox box([&] { ++wakes; });
  box.PutStatus("a", false, "/d/a");
  box.PutStatus("b", true, "/d/b");
  box.PutStatus("c", false, "");
  EXPECT_EQ(wakes, 1);
  PeerMailbox::Batch b = box.Take();
  ASSERT_TRUE(b.status);
  EXPECT_EQ(b.status->text, "c");
  EXPECT_FALSE(b.status->warning);
  EXPECT_EQ(b.revealPath, "/d/a");
}

TEST(PeerMailbox, TooLongClipIsNotSynchronised) {
  int wakes = 0;
  PeerMailbox box([&] { ++wakes; });
  box.PutClip(std::string(PeerMailbox::kMaxClipUnits + 1, 'a'));
  EXPECT_EQ(wakes, 0);
  std::string persian;
  for (size_t i = 0; i < PeerMailbox::kMaxClipUnits; ++i) persian += "\u0633";  // 2 bytes, 1 unit each
  box.PutClip(persian);
  EXPECT_EQ(box.Take().clip, persian);
}

TEST(PeerMailbox, Utf16Length) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0}, {"abc", 3}, {"\u0633\u0644\u0627\u0645", 4}, {"\u20ac", 1}, {"\U0001F600", 2}, {"\xff\xfe", 2},
  };
  for (const auto& [text, units] : cases) EXPECT_EQ(Utf16Length(text), units) << text;
}

// Producers on two threads against a consumer: every wake is matched by a
// take, and nothing put after a take is lost.
TEST(PeerMailbox, ConcurrentPutsNeverLoseTheLastText) {
  std::atomic<int> wakes{0};
  PeerMailbox box([&] { ++wakes; });
  std::atomic<bool> stop{false};
  int takes = 0;
  std::string last;
  std::thread consumer([&] {
    while (!stop) {
      if (auto b = box.Take(); b.clip) last = *b.clip;
      ++takes;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < 20000; ++i) box.PutClip(std::to_string(p));
    });
  for (auto& t : producers) t.join();
  stop = true;
  consumer.join();
  box.PutClip("end");
  if (auto b = box.Take(); b.clip) last = *b.clip;
  EXPECT_EQ(last, "end");
  EXPECT_LE(wakes.load(), takes + 2);
}

}  // namespace
