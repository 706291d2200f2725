// The viewer window's pure parts: picture rectangle, point mapping,
// toolbar, title, monitor menu and the address rules.
#include <gtest/gtest.h>

#include "lan/viewer_layout.h"
#include "lan/viewer_texts.h"

namespace t = viewer_text;

namespace {

TEST(ViewerLayout, PictureRect) {
  struct Case {
    int cw, ch, w, h;
    ViewerRect want;
  };
  const Case cases[] = {
      {1280, 758, 1920, 1080, {0, 38, 1280, 758}},   // fills the area under the bar
      {1280, 758, 800, 600, {240, 98, 1040, 698}},   // never enlarged
      {1000, 538, 1080, 1920, {359, 38, 640, 538}},  // bars left and right
      {1000, 938, 1920, 1080, {0, 207, 1000, 769}},  // bars above and below
      {640, 400, 0, 0, {0, 0, 640, 400}},            // no picture yet: the whole client area
      {1, 39, 100, 100, {0, 38, 1, 39}},             // one pixel
      {300, 20, 100, 100, {150, 20, 150, 20}},       // shorter than the bar
      {0, 0, 100, 100, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cw << "x" << c.ch << " " << c.w << "x" << c.h);
    EXPECT_EQ(PictureRect(c.cw, c.ch, c.w, c.h), c.want);
  }
}

TEST(ViewerLayout, MapPoint) {
  const ViewerRect p{0, 38, 1280, 758};
  struct Case {
    int x, y;
    double fx, fy;
  };
  const Case cases[] = {
      {0, 38, 0, 0},       {1279, 757, 1, 1},   {-50, 2000, 0, 1},  // outside: clamped
      {65535, 38, 0, 0},   // 16-bit -1
      {1279, 397, 1, 359.0 / 719.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    auto m = MapPoint(p, c.x, c.y);
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(m->first, c.fx);
    EXPECT_DOUBLE_EQ(m->second, c.fy);
  }
  // One pixel wide or high, or empty: nothing is sent.
  for (const ViewerRect& r : {ViewerRect{0, 38, 1, 758}, ViewerRect{0, 38, 1280, 39}, ViewerRect{}})
    EXPECT_FALSE(MapPoint(r, 0, 38));
  EXPECT_TRUE(MapPoint({0, 38, 2, 40}, 1, 39));
}

TEST(ViewerLayout, ToolbarLayoutAndHitTest) {
  auto items = ToolbarItems(1280, {1, 0, true, false, 1});
  std::vector<int> ids;
  for (auto& i : items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<int>{200, 201, 202, 204, 300, 301, 302, 203}));
  EXPECT_EQ(items[0].rect, (ViewerRect{10, 6, 206, 32}));
  EXPECT_EQ(items[3].rect, (ViewerRect{366, 6, 450, 32}));
  EXPECT_EQ(items[4].rect, (ViewerRect{470, 6, 554, 32}));
  EXPECT_EQ(items[7].rect, (ViewerRect{1166, 6, 1270, 32}));
  EXPECT_TRUE(items[7].accent);
  EXPECT_TRUE(items[5].checked);
  EXPECT_FALSE(items[3].enabled);  // no file channel yet
  struct Hit {
    int x, y, id;
  };
  for (const Hit& h : {Hit{10, 6, 200}, Hit{205, 31, 200}, Hit{206, 20, -1}, Hit{9, 20, -1}, Hit{400, 20, -1},
                       Hit{1200, 20, 203}, Hit{1200, 38, -1}, Hit{620, 10, 302}, Hit{20, 5, -1}}) {
    SCOPED_TRACE(testing::Message() << h.x << "," << h.y);
    EXPECT_EQ(HitTest(items, h.x, h.y), h.id);
  }
  // Without keyboard control the key buttons and the file button do nothing.
  auto viewOnly = ToolbarItems(1280, {1, 0, false, true, 1});
  EXPECT_EQ(HitTest(viewOnly, 20, 20), -1);
  EXPECT_EQ(HitTest(viewOnly, 400, 20), -1);
  EXPECT_EQ(HitTest(viewOnly, 500, 20), 300);
}

TEST(ViewerLayout, MonitorButtonsNarrowWindowAndOverlay) {
  auto items = ToolbarItems(1280, {3, 0, true, true, 0});
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(items[0].label, "1");
  EXPECT_TRUE(items[0].checked);
  EXPECT_FALSE(items[1].checked);
  EXPECT_EQ(items[3].id, 100);
  EXPECT_EQ(items[3].label, t::kAll);
  EXPECT_EQ(items[3].rect, (ViewerRect{130, 6, 182, 32}));
  EXPECT_EQ(items[4].rect.left, 202);
  EXPECT_EQ(HitTest(items, 60, 20), 102);
  EXPECT_TRUE(ToolbarItems(1280, {3, -1, true, true, 0})[3].checked);
  // 20 monitors show 16 buttons.
  EXPECT_EQ(ToolbarItems(3000, {20, 0, true, true, 0})[15].id, 116);
  EXPECT_EQ(ToolbarItems(3000, {20, 0, true, true, 0})[16].id, 100);

  // The overlay strip lies between the last button and the end button.
  auto wide = ToolbarItems(1280, {1, 0, true, true, 1});
  EXPECT_EQ(OverlayRect(wide, 1280), (ViewerRect{674, 0, 1156, 38}));
  // Too narrow for the end button: it is left out; then too narrow for the text.
  auto narrow = ToolbarItems(700, {1, 0, true, true, 1});
  EXPECT_EQ(narrow.back().id, 302);
  EXPECT_TRUE(OverlayRect(narrow, 700).Empty());
  EXPECT_EQ(OverlayRect(narrow, 725), (ViewerRect{674, 0, 715, 38}));  // exactly 41
  EXPECT_TRUE(OverlayRect(narrow, 724).Empty());
}

TEST(ViewerLayout, ButtonColours) {
  ToolbarItem end{{}, 203, "", false, true, true}, checked{{}, 301, "", true, false, true},
      plain{{}, 201, "", false, false, true}, disabled{{}, 204, "", false, false, false};
  EXPECT_EQ(ButtonFill(end, -1), (Rgb{200, 40, 40}));
  EXPECT_EQ(ButtonFill(end, 203), (Rgb{225, 60, 60}));
  EXPECT_EQ(ButtonFill(checked, -1), (Rgb{251, 173, 26}));
  EXPECT_EQ(ButtonFill(checked, 301), (Rgb{255, 190, 60}));
  EXPECT_EQ(ButtonFill(plain, 201), (Rgb{72, 110, 178}));
  EXPECT_EQ(ButtonFill(disabled, 204), (Rgb{52, 88, 150}));  // no hover when disabled
  EXPECT_EQ(ButtonLabel(checked), (Rgb{30, 30, 30}));
  EXPECT_EQ(ButtonLabel(plain), (Rgb{255, 255, 255}));
  EXPECT_EQ(ButtonLabel(disabled), (Rgb{140, 155, 185}));
}

TitleState Title(std::string code = "", bool mouse = true, bool keyboard = true, bool notice = false,
                 bool system = false, int monitors = 1, int monitor = 0) {
  return {"10.0.0.5", std::move(code), mouse, keyboard, notice, system, monitors, monitor};
}

TEST(ViewerLayout, TitleParts) {
  const std::string base = std::string(t::kTitlePrefix) + "10.0.0.5";
  struct Case {
    TitleState s;
    std::string want;
  };
  const Case cases[] = {
      {Title(), base},
      // The code is isolated left to right, as in the agent's banner.
      {Title("123 456"), base + " — کد امنیتی \u2066123 456\u2069"},
      {Title("", false, false), base + t::kTitleViewOnly},
      {Title("", false, true), base},
      {Title("", true, true, true, true), base + t::kTitleSystemWindow},
      {Title("", true, true, true, false), base + t::kTitleAdminWindow},
      {Title("", true, true, false, false, 3, 0), base + " — مانیتور 1 از 3"},
      {Title("", true, true, false, false, 2, -1), base + t::kTitleAllMonitors},
      {Title("1 2", false, false, true, false, 2, 1),
       base + " — کد امنیتی \u20661 2\u2069" + t::kTitleViewOnly + t::kTitleAdminWindow + " — مانیتور 2 از 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ViewerTitle(c.s), c.want);
}

TEST(ViewerLayout, MonitorMenu) {
  EXPECT_TRUE(MonitorMenu(1, 0).empty());
  auto m = MonitorMenu(3, 0);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].label, "مانیتور 1 (اصلی)");
  EXPECT_TRUE(m[0].checked);
  EXPECT_EQ(m[2].label, "مانیتور 3");
  EXPECT_EQ(m[3].label, t::kMenuAllMonitors);
  EXPECT_EQ(m[3].monitor, -1);
  EXPECT_TRUE(MonitorMenu(2, -1)[2].checked);
  EXPECT_EQ(MonitorMenu(40, 0).size(), 17u);
}

TEST(ViewerLayout, AddressRules) {
  struct Case {
    const char* text;
    int lanPort;
    const char* url;  // nullptr: rejected
  };
  const Case cases[] = {
      {"192.168.1.20", 47800, "ws://192.168.1.20:47800/lan"},
      {"192.168.1.20", 0, "ws://192.168.1.20:47800/lan"},
      {"192.168.1.20", 5100, "ws://192.168.1.20:5100/lan"},
      {"  192.168.1.20:5000 ", 47800, "ws://192.168.1.20:5000/lan"},
      {"192.168.1.20: +81x", 47800, "ws://192.168.1.20:81/lan"},
      {"fe80::1", 47800, "ws://[fe80::1]:47800/lan"},
      {"clinic-pc.local", 47800, "ws://clinic-pc.local:47800/lan"},
      {"", 47800, nullptr},
      {"   ", 47800, nullptr},
      {"192.168.1.20:0", 47800, nullptr},
      {"192.168.1.20:70000", 47800, nullptr},
      {"192.168.1.20:", 47800, nullptr},
      {"192.168.1.20:-5", 47800, nullptr},
      {"192.168.1.20:99999999999999999999", 47800, nullptr},
      {":5000", 47800, nullptr},
      {"192.168 .1.20", 47800, nullptr},
      {"fe80::1%eth0", 47800, nullptr},
      {"host/evil", 47800, nullptr},
      {"کامپیوتر", 47800, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseLanAddress(c.text, c.lanPort);
    if (!c.url) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(LanUrl(a->host, a->port), c.url);
  }
  EXPECT_TRUE(ParseLanAddress(std::string(63, 'a'), 1));
  EXPECT_FALSE(ParseLanAddress(std::string(64, 'a'), 1));
}

}  // namespace

#include "lan/lan_viewer.h"
#include "screen/image_encoder.h"
#include "screen/screen_messages.h"

namespace {

// The screen and control handlers on their own (no connection: nothing is sent).
TEST(ViewerScreenHandler, HeadersTilesAndCopiesOutsideTheCanvasAreIgnored) {
  LanViewer v([](std::function<void()>) { return true; }, [](const std::string&) {}, [](const std::string&, bool) {});
  v.OnCtrlMessage(ScreenHeaderText(64, 48, 2, 1));
  ASSERT_TRUE(v.Canvas().HasCanvas());
  EXPECT_EQ(v.MonitorCount(), 2);
  // Out of range: the canvas stays; the monitors follow the header.
  for (const char* h : {R"({"t":"screen","w":0,"h":48,"monitors":3,"monitor":-1})",
                        R"({"t":"screen","w":16385,"h":48,"monitors":3,"monitor":-1})",
                        R"({"t":"screen","w":64,"h":-1,"monitors":3,"monitor":-1})"}) {
    v.OnCtrlMessage(h);
    EXPECT_EQ(v.Canvas().Width(), 64);
    EXPECT_EQ(v.Canvas().Height(), 48);
  }
  EXPECT_EQ(v.MonitorIndex(), -1);
  // Not numbers, not an object, not JSON: ignored altogether.
  for (const char* h : {R"({"t":"screen","w":"64","h":48,"monitors":5})", R"({"t":"screen","h":48,"monitors":5})",
                        R"(["t","screen"])", "{", ""})
    v.OnCtrlMessage(h);
  EXPECT_EQ(v.MonitorCount(), 3);

  std::vector<uint8_t> white(16 * 16 * 4, 255);
  ImageEncoder enc;
  std::vector<uint8_t> png;
  ASSERT_TRUE(enc.EncodePng(white.data(), 16 * 4, 0, 0, 16, 16, png));
  auto tile = [&](uint16_t x, uint16_t y) {
    std::vector<uint8_t> m;
    AppendRectHeader(m, kScreenPng, x, y, 16, 16);
    m.insert(m.end(), png.begin(), png.end());
    return m;
  };
  v.OnScreenMessage(tile(49, 0));   // one pixel past the right edge
  v.OnScreenMessage(tile(0, 33));   // one past the bottom
  v.OnScreenMessage(CopyMessage(0, 0, 16, 16, 48, 33));
  v.OnScreenMessage({kScreenFrameEnd, 1, 2, 3});  // short
  v.OnScreenMessage({});
  const uint8_t* px = v.Canvas().Pixels();
  EXPECT_TRUE(std::all_of(px, px + 64 * 48 * 4, [](uint8_t b) { return b == 0; }));
  v.OnScreenMessage(tile(48, 32));  // exactly in the corner
  EXPECT_EQ(px[(47 * 64 + 63) * 4], 255);
}

}  // namespace
