// Tile encoder, image encoder and the viewer's canvas, exercised together:
// every frame goes through the encoder and is decoded again.
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "screen/image_encoder.h"
#include "screen/screen_canvas.h"
#include "screen/screen_messages.h"
#include "screen/tile_encoder.h"
#include "tests/screen/frames.h"

namespace {

struct Rect {
  uint8_t kind;
  int32_t x, y, w, h;
};

Rect RectOf(const ScreenMessage& m) { return {m[0], GetU16(&m[1]), GetU16(&m[3]), GetU16(&m[5]), GetU16(&m[7])}; }

// Colour planes equal (the fourth byte carries nothing).
bool SameColours(const uint8_t* a, const uint8_t* b, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i)
    if ((GetU32(a + 4 * i) & 0xFFFFFF) != (GetU32(b + 4 * i) & 0xFFFFFF)) return false;
  return true;
}

int MaxChannelError(const uint8_t* a, const uint8_t* b, size_t pixels) {
  int e = 0;
  for (size_t i = 0; i < pixels * 4; ++i)
    if (i % 4 != 3) e = std::max(e, std::abs(int(a[i]) - int(b[i])));
  return e;
}

class RoundTrip : public ::testing::Test {
 protected:
  ImageEncoder images;
  TileEncoder encoder{images};
  ScreenCanvas canvas;
  ScreenMessageList msgs;

  // Encodes a frame and applies its messages to the canvas.
  void Send(const Frame& f) {
    if (canvas.Width() != f.w || canvas.Height() != f.h) {
      ASSERT_TRUE(canvas.ApplyHeaderText(ScreenHeaderText(f.w, f.h, 1, 0)));
    }
    msgs.clear();
    encoder.EncodeFrame(f.px.data(), f.w, f.h, f.Stride(), msgs);
    for (const ScreenMessage& m : msgs) canvas.ApplyMessage(m.data(), m.size());
  }
  bool CanvasIs(const Frame& f) { return SameColours(canvas.Pixels(), f.px.data(), size_t(f.w) * f.h); }
  bool ReferenceIsCanvas() {
    return SameColours(encoder.Reference(), canvas.Pixels(), size_t(canvas.Width()) * canvas.Height());
  }
  size_t Bytes() const {
    size_t n = 0;
    for (const auto& m : msgs) n += m.size();
    return n;
  }
};

Frame UiOnly(int32_t w, int32_t h) {
  Frame f = MakeDesktop(w, h);
  f.Fill(1440, 260, 240, 180, Rgb(200, 60, 60));  // cover the picture
  return f;
}

TEST_F(RoundTrip, FirstFullHdFrameIsCutIntoTilesOfAtMost256) {
  Frame f = MakePhoto(1920, 1080);
  Send(f);
  ASSERT_EQ(msgs.size(), 40u);  // 8 columns x 5 rows
  std::vector<uint8_t> covered(size_t(1920) * 1080, 0);
  for (const auto& m : msgs) {
    Rect r = RectOf(m);
    EXPECT_LE(r.w, 256);
    EXPECT_LE(r.h, 256);
    EXPECT_EQ(r.x % 256, 0);
    EXPECT_EQ(r.y % 256, 0);
    EXPECT_EQ(r.h, r.y == 1024 ? 56 : 256);
    EXPECT_EQ(r.w, r.x == 1792 ? 128 : 256);
    for (int32_t y = r.y; y < r.y + r.h; ++y)
      for (int32_t x = r.x; x < r.x + r.w; ++x) ++covered[size_t(y) * 1920 + x];
  }
  EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](uint8_t c) { return c == 1; }));
  EXPECT_EQ(encoder.TilesX(), 120);
  EXPECT_EQ(encoder.TilesY(), 68);
  EXPECT_LE(MaxChannelError(canvas.Pixels(), f.px.data(), f.px.size() / 4), 80);
}

TEST_F(RoundTrip, UiContentIsReproducedExactlyFrameAfterFrame) {
  Frame f = UiOnly(1280, 800);
  std::mt19937 rng(5);
  for (int step = 0; step < 6; ++step) {
    Send(f);
    ASSERT_FALSE(msgs.empty());
    for (const auto& m : msgs) EXPECT_EQ(m[0], kScreenPng);
    ASSERT_TRUE(CanvasIs(f)) << "step " << step;
    ASSERT_TRUE(ReferenceIsCanvas()) << "step " << step;
    // Typing, a button press, a dialog.
    DrawText(f, 120, 200 + step * 18, 20 + step, rng);
    f.Fill(300 + step * 30, 500, 85, 30, Rgb(0, 90, 180));
    if (step == 3) f.Fill(400, 300, 420, 260, Rgb(240, 240, 240));
  }
  Send(f);
  msgs.clear();
  EXPECT_FALSE(encoder.EncodeFrame(f.px.data(), f.w, f.h, f.Stride(), msgs)) << "unchanged frame sends nothing";
  EXPECT_TRUE(msgs.empty());
}

TEST_F(RoundTrip, PaddedRowsAndOddSizes) {
  Frame f = UiOnly(333, 197);
  std::vector<uint8_t> padded(size_t(333 * 4 + 12) * 197, 0xAB);
  for (int32_t y = 0; y < 197; ++y) std::memcpy(&padded[size_t(y) * (333 * 4 + 12)], f.At(0, y), 333 * 4);
  ASSERT_TRUE(canvas.ApplyHeaderText(ScreenHeaderText(333, 197, 1, 0)));
  ASSERT_TRUE(encoder.EncodeFrame(padded.data(), 333, 197, 333 * 4 + 12, msgs));
  for (const auto& m : msgs) canvas.ApplyMessage(m.data(), m.size());
  EXPECT_TRUE(CanvasIs(f));
  EXPECT_TRUE(ReferenceIsCanvas());
}

TEST_F(RoundTrip, JpegTilesAreRefinedInTheThirdUnchangedFrame) {
  Frame f(320, 240, Rgb(250, 250, 250));
  Send(f);
  DrawPhoto(f, 64, 64, 64, 64);
  Send(f);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0][0], kScreenJpeg);
  const auto& st = encoder.TileStates();
  EXPECT_EQ(st[4 * 20 + 4], 1) << "photo tile sent as JPEG";
  EXPECT_EQ(st[0], 0) << "flat tile sent as PNG";
  const int coarse = MaxChannelError(canvas.Pixels(), f.px.data(), f.px.size() / 4);
  for (int unchanged = 1; unchanged <= 2; ++unchanged) {
    Send(f);
    EXPECT_TRUE(msgs.empty()) << "unchanged frame " << unchanged;
  }
  Send(f);
  ASSERT_EQ(msgs.size(), 1u) << "third unchanged frame refines";
  Rect r = RectOf(msgs[0]);
  EXPECT_EQ(r.kind, kScreenJpeg);
  EXPECT_EQ(std::make_tuple(r.x, r.y, r.w, r.h), std::make_tuple(64, 64, 64, 64));
  EXPECT_EQ(encoder.Stats().refinedRects, 1u);
  EXPECT_EQ(st[4 * 20 + 4], 0);
  EXPECT_LT(MaxChannelError(canvas.Pixels(), f.px.data(), f.px.size() / 4), coarse);
  Send(f);
  EXPECT_TRUE(msgs.empty()) << "refined tiles are not sent again";
}

TEST_F(RoundTrip, RefinementWaitsWhileManyTilesChange) {
  Frame f(640, 480, Rgb(250, 250, 250));
  Send(f);
  DrawPhoto(f, 0, 0, 32, 32);
  Send(f);
  Send(f);
  Send(f);
  // 65 changed tiles in the frame where the photo becomes due.
  for (int i = 0; i < 65; ++i) f.Fill(16 * (i % 40), 160 + 16 * (i / 40), 16, 16, Rgb(uint8_t(i), 0, 0));
  Send(f);
  for (const auto& m : msgs) EXPECT_EQ(m[0], kScreenPng);
  EXPECT_EQ(encoder.Stats().refinedRects, 0u);
  Send(f);  // quiet again: the photo is refined now
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0][0], kScreenJpeg);
  EXPECT_EQ(encoder.Stats().refinedRects, 1u);
}

TEST(CountColours, StopsAboveTheLimit) {
  ImageEncoder images;
  TileEncoder enc(images);
  Frame f(64, 64);
  auto paint = [&](int colours) {
    for (int i = 0; i < 64 * 64; ++i) {
      int c = i % colours;
      f.Set(i % 64, i / 64, Rgb(uint8_t(c * 7), uint8_t(c >> 3), uint8_t(c)));
    }
  };
  for (auto [colours, expected] : std::vector<std::pair<int, uint32_t>>{{1, 1}, {255, 255}, {256, 256}, {257, 257}, {4000, 257}}) {
    paint(colours);
    EXPECT_EQ(enc.CountColours(f.px.data(), f.Stride(), 0, 0, 64, 64, 256), expected) << colours;
  }
  // Colours that differ in red alone (the hardest case for the table).
  for (int i = 0; i < 64 * 64; ++i) f.Set(i % 64, i / 64, Rgb(uint8_t(i * 5), 40, 40));
  EXPECT_EQ(enc.CountColours(f.px.data(), f.Stride(), 0, 0, 64, 64, 256), 256u);
  // The fourth byte does not make a colour.
  Frame g(16, 16, Rgb(1, 2, 3));
  g.At(5, 5)[3] = 0;
  EXPECT_EQ(enc.CountColours(g.px.data(), g.Stride(), 0, 0, 16, 16, 256), 1u);
}

// PNG colour type is byte 25 of the file (after signature and IHDR fields).
uint8_t PngColourType(const ScreenMessage& m) { return m[kRectHeaderSize + 25]; }

TEST_F(RoundTrip, PaletteLimitIs256Colours) {
  struct Case {
    int colours, limit;
    uint8_t kind, colourType;
  } cases[] = {
      {256, 256, kScreenPng, 3},    // 8-bit palette
      {257, 256, kScreenJpeg, 0},
      {4000, 4096, kScreenPng, 2},  // a raised limit allows 24-bit PNG
  };
  for (const Case& c : cases) {
    Frame f(64, 64);
    for (int i = 0; i < 64 * 64; ++i) {
      int k = (c.colours > 256 ? i : i / 8) % c.colours;  // runs of 8: a 24-bit PNG would be small
      f.Set(i % 64, i / 64, Rgb(uint8_t(k), uint8_t(k >> 8), uint8_t(9 + k * 3)));
    }
    encoder.Settings().pngColourLimit = c.limit;
    encoder.Reset();
    Send(f);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0][0], c.kind) << c.colours;
    if (c.kind == kScreenPng) {
      EXPECT_EQ(PngColourType(msgs[0]), c.colourType) << c.colours;
      EXPECT_TRUE(CanvasIs(f)) << c.colours;
    }
  }
}

// Few colours take fewer bits; odd widths leave a part-filled last byte.
TEST_F(RoundTrip, PaletteDepthFollowsTheColourCount) {
  struct Case {
    int colours, w, h;
    uint8_t depth;
  } cases[] = {
      {1, 16, 16, 1}, {2, 13, 5, 1}, {3, 7, 9, 2}, {4, 17, 3, 2}, {5, 33, 16, 4},
      {16, 15, 15, 4}, {17, 16, 16, 8}, {256, 64, 64, 8},
  };
  for (const Case& c : cases) {
    Frame f(c.w, c.h);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const int k = (x * 7 + y * 3) % c.colours;
        f.Set(x, y, Rgb(uint8_t(k * 11), uint8_t(255 - k), uint8_t(k * 37)));
      }
    if (c.colours <= c.w * c.h) {
      for (int k = 0; k < c.colours; ++k) f.Set(k % c.w, k / c.w, Rgb(uint8_t(k * 11), uint8_t(255 - k), uint8_t(k * 37)));
    }
    encoder.Reset();
    Send(f);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0][0], kScreenPng) << c.colours;
    EXPECT_EQ(PngColourType(msgs[0]), 3) << c.colours;
    EXPECT_EQ(msgs[0][kRectHeaderSize + 24], c.depth) << c.colours;
    EXPECT_TRUE(CanvasIs(f)) << c.colours << " colours, " << c.w << " wide";
  }
}

// Greys that a grey image holds in as few bits need no palette chunk.
TEST_F(RoundTrip, GreysTravelAsGreyImages) {
  struct Case {
    std::vector<uint8_t> levels;
    uint8_t colourType, depth;
  } cases[] = {
      {{0, 255}, 0, 1},
      {{0, 85, 170, 255}, 0, 2},
      {{0, 17, 34, 51, 68, 255}, 0, 4},
      {{0, 100}, 0xFF, 0},  // 8 grey bits or a 1-bit palette: the smaller
  };
  for (const Case& c : cases) {
    Frame f(24, 20);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 24; ++x) {
        const uint8_t v = c.levels[size_t(x + y * 3) % c.levels.size()];
        f.Set(x, y, Rgb(v, v, v));
      }
    encoder.Reset();
    Send(f);
    ASSERT_EQ(msgs.size(), 1u);
    if (c.colourType != 0xFF) {
      EXPECT_EQ(PngColourType(msgs[0]), c.colourType) << int(c.levels[1]);
      EXPECT_EQ(msgs[0][kRectHeaderSize + 24], c.depth) << int(c.levels[1]);
    }
    EXPECT_TRUE(CanvasIs(f)) << int(c.levels[1]);
  }
}

TEST(ImageEncoder, PaletteInOrderOfFirstAppearance) {
  ImageEncoder images;
  Frame f(8, 2, Rgb(9, 9, 9));
  f.Set(0, 0, Rgb(200, 0, 0));
  f.Set(1, 0, Rgb(0, 200, 0));
  f.Set(5, 1, Rgb(0, 0, 200));
  std::vector<uint8_t> png;
  ASSERT_TRUE(images.EncodePng(f.px.data(), f.Stride(), 0, 0, 8, 2, png));
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_plte plte{};
  ASSERT_EQ(spng_get_plte(ctx, &plte), 0);
  spng_ctx_free(ctx);
  ASSERT_EQ(plte.n_entries, 4u);
  std::vector<std::tuple<int, int, int>> got;
  for (uint32_t i = 0; i < 4; ++i) got.emplace_back(plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue);
  EXPECT_EQ(got, (std::vector<std::tuple<int, int, int>>{{200, 0, 0}, {0, 200, 0}, {9, 9, 9}, {0, 0, 200}}));
}

// A few small rectangles go out as one when that is smaller, never at the
// price of making lossless content lossy; each is cut to what changed.
TEST_F(RoundTrip, SmallRectanglesMergeWhenSmaller) {
  struct Case {
    bool photoBetween;
    std::vector<std::pair<int, int>> rects;  // x, w
  } cases[] = {
      {false, {{19, 53}}},  // cut to what changed
      {true, {{19, 5}, {67, 5}}},
  };
  for (const Case& c : cases) {
    Frame f(160, 16, Rgb(255, 255, 255));
    if (c.photoBetween) DrawPhoto(f, 32, 0, 32, 16);
    encoder.Reset();
    Send(f);
    for (int i = 0; i < 10; ++i) Send(f);  // refined
    for (int t : {1, 4}) f.Fill(16 * t + 3, 4, 5, 5, Rgb(0, 0, 0));
    Send(f);
    std::vector<std::pair<int, int>> got;
    for (const auto& m : msgs) {
      got.emplace_back(RectOf(m).x, RectOf(m).w);
      EXPECT_EQ(m[0], kScreenPng);
    }
    EXPECT_EQ(got, c.rects) << c.photoBetween;
    if (!c.photoBetween) {
      EXPECT_TRUE(CanvasIs(f));  // the photo stays lossy
    }
  }
}

TEST(ImageEncoder, JpegQualityMapping) {
  EXPECT_EQ(ImageEncoder::JpegQuality(0.5f), 50);
  EXPECT_EQ(ImageEncoder::JpegQuality(0.92f), 92);
  EXPECT_EQ(ImageEncoder::JpegQuality(0.0f), 1);
  EXPECT_EQ(ImageEncoder::JpegQuality(2.0f), 100);
}

TEST_F(RoundTrip, OneCleanTileIsBridgedTwoAreNot) {
  struct Case {
    std::vector<int> tiles;
    std::vector<std::pair<int, int>> rects;  // x, w
  } cases[] = {
      {{1, 3}, {{16, 48}}},
      {{1, 4}, {{16, 16}, {64, 16}}},
      {{0, 2, 4}, {{0, 80}}},
      {{8, 9}, {{128, 32}}},  // reaches the right edge
  };
  encoder.Settings().mergeSmall = false;  // the plan alone
  encoder.Settings().shrinkSmall = false;
  for (const Case& c : cases) {
    Frame f(160, 16, Rgb(255, 255, 255));
    encoder.Reset();
    Send(f);
    for (int t : c.tiles) f.Fill(16 * t + 3, 4, 5, 5, Rgb(0, 0, 0));
    Send(f);
    std::vector<std::pair<int, int>> got;
    for (const auto& m : msgs) got.emplace_back(RectOf(m).x, RectOf(m).w);
    EXPECT_EQ(got, c.rects);
    EXPECT_TRUE(CanvasIs(f));
  }
}

TEST_F(RoundTrip, ScrollSendsOneCopyThenTheExposedStrip) {
  const Frame doc = MakeDocument(1920, 1080 + 200);
  for (int shift : {54, -54}) {
    const int top0 = shift > 0 ? 0 : 100, top1 = top0 + shift;
    Frame a = View(doc, top0, 1080), b = View(doc, top1, 1080);
    encoder.Reset();
    Send(a);
    const uint32_t copies = encoder.Stats().scrollCopies;
    Send(b);
    ASSERT_FALSE(msgs.empty());
    ASSERT_EQ(msgs[0][0], kScreenCopy) << shift;
    EXPECT_EQ(encoder.Stats().scrollCopies, copies + 1);
    const int32_t srcY = GetU16(&msgs[0][3]), h = GetU16(&msgs[0][7]), dstY = GetU16(&msgs[0][11]);
    EXPECT_EQ(srcY - dstY, shift);
    EXPECT_GE(h, 1080 - 54 - 32);
    for (size_t i = 1; i < msgs.size(); ++i) {
      Rect r = RectOf(msgs[i]);
      EXPECT_NE(r.kind, kScreenCopy);
      // Only the exposed strip (plus tile rounding) goes out as pixels.
      if (shift > 0)
        EXPECT_GE(r.y, 1080 - 54 - 16) << i;
      else
        EXPECT_LE(r.y + r.h, 54 + 16) << i;
    }
    EXPECT_TRUE(CanvasIs(b));
    EXPECT_TRUE(ReferenceIsCanvas());
  }
}

TEST_F(RoundTrip, SmallChangesAreNotTakenForScrolling) {
  const Frame doc = MakeDocument(640, 480 + 100);
  Frame a = View(doc, 0, 480);
  Send(a);
  // 4 rows of tiles changed (too few rows), scrolled content.
  Frame b = a;
  for (int32_t y = 100; y < 160; ++y) std::memcpy(b.At(0, y), doc.At(0, y + 18), 640 * 4);
  Send(b);
  for (const auto& m : msgs) EXPECT_NE(m[0], kScreenCopy);
  EXPECT_TRUE(CanvasIs(b));
}

// A window moved sideways is seen as such at once, without row hashing;
// one moved up still makes a copy.
TEST_F(RoundTrip, SidewaysMoveSkipsScrollDetection) {
  struct Case {
    int dx, dy;
    bool skipped, copy;
  } cases[] = {{12, 0, true, false}, {-40, 0, true, false}, {0, -24, false, true}};
  for (const Case& c : cases) {
    Frame a = MakeDesktop(960, 640), b = MakeDesktop(960, 640);
    std::mt19937 ra(1), rb(1);
    DrawPhoto(a, 200, 200, 400, 300, 4);
    DrawText(a, 210, 210, 40, ra);
    DrawPhoto(b, 200 + c.dx, 200 + c.dy, 400, 300, 4);
    DrawText(b, 210 + c.dx, 210 + c.dy, 40, rb);
    encoder.Reset();
    Send(a);
    const uint32_t skips = encoder.Stats().sidewaysSkips, copies = encoder.Stats().scrollCopies;
    Send(b);
    EXPECT_EQ(encoder.Stats().sidewaysSkips > skips, c.skipped) << c.dx << "," << c.dy;
    EXPECT_EQ(encoder.Stats().scrollCopies > copies, c.copy) << c.dx << "," << c.dy;
  }
}

TEST_F(RoundTrip, CopiedJpegTilesAreRefinedLater) {
  Frame doc = MakeDocument(640, 700);
  DrawPhoto(doc, 200, 300, 96, 48);
  Frame a = View(doc, 0, 600), b = View(doc, 36, 600);
  Send(a);
  Send(b);
  ASSERT_FALSE(msgs.empty());
  ASSERT_EQ(msgs[0][0], kScreenCopy);
  // The photo now sits at rows 264..312 and came there by the copy.
  const auto& st = encoder.TileStates();
  const int32_t tx = encoder.TilesX();
  EXPECT_NE(st[size_t(17) * tx + 13], 0);
  const uint32_t refined = encoder.Stats().refinedRects;
  bool photoRefined = false;
  for (int i = 0; i < 3; ++i) {
    Send(b);
    for (const auto& m : msgs) {
      Rect r = RectOf(m);
      photoRefined |= r.kind == kScreenJpeg && r.x <= 208 && r.x + r.w >= 224 && r.y <= 272 && r.y + r.h >= 288;
    }
  }
  EXPECT_GT(encoder.Stats().refinedRects, refined);
  EXPECT_TRUE(photoRefined);
}

// Moving content is not refined; once still it is refined, and later sent
// losslessly, so a still photo ends exact.
TEST_F(RoundTrip, OnlyStillContentIsRefinedAndEndsLossless) {
  encoder.Settings().refineStableMs = 300;
  encoder.Settings().losslessAfterMs = 1000;
  Frame f(64, 32, Rgb(255, 255, 255));
  auto sendAt = [&](uint64_t ms) {
    msgs.clear();
    encoder.EncodeFrame(f.px.data(), f.w, f.h, f.Stride(), msgs, nullptr, ms);
    for (const ScreenMessage& m : msgs) canvas.ApplyMessage(m.data(), m.size());
  };
  ASSERT_TRUE(canvas.ApplyHeaderText(ScreenHeaderText(f.w, f.h, 1, 0)));
  sendAt(0);  // white: exact at once
  uint64_t t = 66;
  for (uint32_t seed = 1; seed <= 8; ++seed, t += 66) {  // a moving picture
    DrawPhoto(f, 0, 0, 32, 32, seed);
    sendAt(t);
    ASSERT_EQ(msgs.size(), 1u) << "only the change, no refinement, at " << t;
    EXPECT_EQ(msgs[0][0], kScreenJpeg);
  }
  const uint64_t still = t - 66;
  uint64_t refinedAt = 0, losslessAt = 0;
  for (; t < still + 2000 && !losslessAt; t += 66) {
    sendAt(t);
    for (const ScreenMessage& m : msgs) {
      if (m[0] == kScreenJpeg && !refinedAt) refinedAt = t;
      if (m[0] == kScreenPng && RectOf(m).x == 0 && RectOf(m).w >= 32) losslessAt = t;
    }
  }
  EXPECT_GE(refinedAt, still + 300);
  EXPECT_LT(refinedAt, still + 500);
  EXPECT_GE(losslessAt, still + 1000);
  EXPECT_TRUE(CanvasIs(f)) << "the still photo ends exact";
  sendAt(t + 1000);
  EXPECT_TRUE(msgs.empty()) << "and nothing more is sent";
  EXPECT_FALSE(encoder.RefinementPending());
}

// Rectangles encoded on worker threads come out exactly as encoded one
// after another: same messages, same order, same tile states.
TEST(Lanes, OutputDoesNotDependOnThreadCount) {
  const Frame doc = MakeDocument(1280, 900);
  Frame a = MakeDesktop(1280, 720);
  std::vector<Frame> frames{a};
  Frame b = a;
  DrawPhoto(b, 100, 100, 600, 400, 11);  // a large lossy change
  frames.push_back(b);
  frames.push_back(b);
  frames.push_back(b);
  frames.push_back(b);  // refinement is due
  frames.push_back(View(doc, 0, 720));
  frames.push_back(View(doc, 90, 720));  // scroll copy plus strips
  struct Run {
    std::vector<ScreenMessageList> out;
    std::vector<uint8_t> states;
    EncoderStats stats;
  };
  auto run = [&](int threads) {
    ImageEncoder images;
    EncoderSettings settings;
    settings.threads = threads;
    TileEncoder enc(images, settings);
    Run r;
    for (const Frame& f : frames) {
      ScreenMessageList msgs;
      enc.EncodeFrame(f.px.data(), f.w, f.h, f.Stride(), msgs);
      r.out.push_back(std::move(msgs));
    }
    r.states = enc.TileStates();
    r.stats = enc.Stats();
    return r;
  };
  const Run one = run(1);
  for (int threads : {2, 4}) {
    for (int rep = 0; rep < 3; ++rep) {
      const Run many = run(threads);
      ASSERT_EQ(many.out.size(), one.out.size());
      for (size_t i = 0; i < one.out.size(); ++i) EXPECT_TRUE(many.out[i] == one.out[i]) << threads << " frame " << i;
      EXPECT_EQ(many.states, one.states);
      EXPECT_EQ(std::make_tuple(many.stats.bytes, many.stats.pngRects, many.stats.jpegRects, many.stats.refinedRects,
                                many.stats.scrollCopies),
                std::make_tuple(one.stats.bytes, one.stats.pngRects, one.stats.jpegRects, one.stats.refinedRects,
                                one.stats.scrollCopies));
    }
  }
  EXPECT_GT(one.stats.refinedRects, 0u);
  EXPECT_GT(one.stats.scrollCopies, 0u);
}

TEST(Canvas, HeaderSizesAndDefaults) {
  ScreenCanvas canvas;
  EXPECT_FALSE(canvas.ApplyHeaderText("[1,2]"));
  EXPECT_FALSE(canvas.ApplyHeaderText("{\"t\":\"screen\",\"w\":\"10\",\"h\":10}"));
  EXPECT_FALSE(canvas.ApplyHeaderText("{\"t\":\"screen\",\"h\":10}"));
  auto info = canvas.ApplyHeaderText("{\"t\":\"screen\",\"w\":40,\"h\":30,\"monitors\":3,\"monitor\":-1}");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->canvasReplaced);
  EXPECT_EQ(std::make_tuple(info->monitors, info->monitor), std::make_tuple(3, -1));
  EXPECT_EQ(std::make_tuple(canvas.Width(), canvas.Height()), std::make_tuple(40, 30));
  for (const char* bad : {"{\"w\":0,\"h\":10}", "{\"w\":16385,\"h\":10}", "{\"w\":-5,\"h\":10}", "{\"w\":1e300,\"h\":10}",
                          "{\"w\":18446744073709551615,\"h\":10}",
                          "{\"w\":16384,\"h\":16384}", "{\"w\":16384,\"h\":4097}"}) {
    auto r = canvas.ApplyHeaderText(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_FALSE(r->canvasReplaced) << bad;
    EXPECT_EQ(canvas.Width(), 40) << "old canvas kept: " << bad;
    EXPECT_EQ(r->monitors, 1);
    EXPECT_EQ(r->monitor, 0);
  }
  info = canvas.ApplyHeaderText("{\"w\":12.7,\"h\":8,\"monitors\":\"2\",\"monitor\":1.5}");
  ASSERT_TRUE(info && info->canvasReplaced);
  EXPECT_EQ(canvas.Width(), 12);
  EXPECT_EQ(std::make_tuple(info->monitors, info->monitor), std::make_tuple(1, 0));
}

TEST(Canvas, HostileMessagesNeverWriteOutsideOrCrash) {
  ImageEncoder images;
  Frame tile(16, 16, Rgb(10, 20, 30));
  std::vector<uint8_t> png, jpeg;
  ASSERT_TRUE(images.EncodePng(tile.px.data(), tile.Stride(), 0, 0, 16, 16, png));
  ASSERT_TRUE(images.EncodeJpeg(tile.px.data(), tile.Stride(), 0, 0, 16, 16, 0.5f, jpeg));
  auto rect = [&](uint8_t kind, int x, int y, int w, int h, const std::vector<uint8_t>& img) {
    ScreenMessage m;
    AppendRectHeader(m, kind, uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h));
    m.insert(m.end(), img.begin(), img.end());
    return m;
  };
  std::vector<uint8_t> truncated(png.begin(), png.begin() + png.size() / 2);
  // The same image whose header claims 32768 x 32768 pixels (a gigabyte
  // decoded), and one of the right size sent for a smaller rectangle.
  std::vector<uint8_t> huge = png;
  for (int at : {16, 20}) huge[at] = 0, huge[at + 1] = 0, huge[at + 2] = 0x80, huge[at + 3] = 0;
  const std::vector<ScreenMessage> hostile = {
      rect(kScreenPng, 40, 0, 16, 16, png),       // past the right edge
      rect(kScreenPng, 0, 20, 16, 16, png),       // past the bottom
      rect(kScreenJpeg, 65535, 65535, 16, 16, jpeg),
      rect(kScreenPng, 0, 0, 0, 16, png),
      rect(kScreenPng, 0, 0, 16, 16, {1, 2, 3}),  // not an image
      rect(kScreenPng, 0, 0, 16, 16, truncated),
      rect(kScreenPng, 0, 0, 16, 16, huge),       // declares more than its rectangle
      rect(kScreenPng, 0, 0, 48, 32, huge),
      rect(kScreenPng, 32, 16, 8, 4, png),        // a 16 x 16 image for 8 x 4
      rect(kScreenJpeg, 0, 0, 8, 8, jpeg),
      CopyMessage(0, 0, 48, 1, 1, 0),             // source wider than the canvas
      CopyMessage(0, 0, 8, 8, 0, 30),             // destination below
      CopyMessage(65535, 0, 2, 2, 0, 0),
      CopyMessage(0, 0, 0, 5, 0, 0),
      {kScreenCopy, 0, 0},                        // short
      {kScreenFrameEnd, 1, 2},                    // short frame end
      {kScreenPng, 0, 0, 0, 0, 16, 0, 16, 0},     // header only
      {9, 1, 2, 3},
      {},
  };
  ScreenCanvas canvas;
  for (const auto& m : hostile) EXPECT_FALSE(canvas.ApplyMessage(m.data(), m.size())) << "no canvas yet";
  ASSERT_TRUE(canvas.ApplyHeaderText("{\"w\":48,\"h\":32}"));
  std::vector<uint8_t> before(canvas.Pixels(), canvas.Pixels() + 48 * 32 * 4);
  for (const auto& m : hostile) canvas.ApplyMessage(m.data(), m.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), canvas.Pixels()));

  // Within bounds, at the size they declare, they do draw.
  auto ok = rect(kScreenPng, 32, 16, 16, 16, png);
  canvas.ApplyMessage(ok.data(), ok.size());
  EXPECT_EQ(GetU32(canvas.Pixels() + (16 * 48 + 32) * 4) & 0xFFFFFF, 0x0A141Eu);
  EXPECT_EQ(GetU32(canvas.Pixels() + (31 * 48 + 47) * 4) & 0xFFFFFF, 0x0A141Eu);
  EXPECT_EQ(GetU32(canvas.Pixels() + (15 * 48 + 32) * 4) & 0xFFFFFF, 0u);
  auto okJpeg = rect(kScreenJpeg, 0, 0, 16, 16, jpeg);
  canvas.ApplyMessage(okJpeg.data(), okJpeg.size());
  EXPECT_NE(GetU32(canvas.Pixels()) & 0xFFFFFF, 0u);
  auto end = FrameEndMessage(0xA1B2C3D4u);
  EXPECT_EQ(canvas.ApplyMessage(end.data(), end.size()), 0xA1B2C3D4u);
}

TEST(Canvas, EveryHeaderStartsFromABlankCanvas) {
  ImageEncoder images;
  Frame tile(7, 3, Rgb(200, 100, 50));  // odd width: the per-pixel tail of the colour swap
  std::vector<uint8_t> png;
  ASSERT_TRUE(images.EncodePng(tile.px.data(), tile.Stride(), 0, 0, 7, 3, png));
  ScreenMessage m;
  AppendRectHeader(m, kScreenPng, 1, 1, 7, 3);
  m.insert(m.end(), png.begin(), png.end());
  ScreenCanvas canvas;
  for (const char* header : {"{\"w\":9,\"h\":5}", "{\"w\":9,\"h\":5}", "{\"w\":5,\"h\":9}"}) {
    ASSERT_TRUE(canvas.ApplyHeaderText(header)->canvasReplaced) << header;
    EXPECT_TRUE(std::all_of(canvas.Pixels(), canvas.Pixels() + 45 * 4, [](uint8_t b) { return b == 0; })) << header;
    canvas.ApplyMessage(m.data(), m.size());
  }
  ASSERT_TRUE(canvas.ApplyHeaderText("{\"w\":9,\"h\":5}"));
  canvas.ApplyMessage(m.data(), m.size());
  for (int x = 1; x < 8; ++x) EXPECT_EQ(GetU32(canvas.Pixels() + (3 * 9 + x) * 4) & 0xFFFFFF, 0xC86432u) << x;
  EXPECT_EQ(GetU32(canvas.Pixels() + (3 * 9 + 8) * 4), 0u);
}

TEST(Canvas, OverlappingCopiesMoveLikeMemmove) {
  for (int dir : {1, -1}) {
    ScreenCanvas canvas;
    ASSERT_TRUE(canvas.ApplyHeaderText("{\"w\":4,\"h\":10}"));
    uint8_t* p = canvas.MutablePixels();
    for (int y = 0; y < 10; ++y) p[y * 16 + 4] = uint8_t(y);  // column 1 holds the row number
    auto m = dir > 0 ? CopyMessage(1, 3, 2, 6, 1, 0) : CopyMessage(1, 0, 2, 6, 1, 3);
    canvas.ApplyMessage(m.data(), m.size());
    for (int k = 0; k < 6; ++k) {
      int dst = dir > 0 ? k : k + 3, src = dir > 0 ? k + 3 : k;
      EXPECT_EQ(canvas.Pixels()[dst * 16 + 4], src) << dir << " row " << dst;
    }
  }
}

}  // namespace
