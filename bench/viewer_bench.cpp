// The LAN viewer's handling of a full 1920x1080 first frame (the geometry
// header, every tile and copy decoded into its canvas, the frame end) against
// decoding the same JPEG and PNG bytes with TurboJPEG and libspng alone into
// one buffer. Goal: at most 1.3x. Best of alternating runs.
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "lan/lan_viewer.h"
#include "screen/image_encoder.h"
#include "screen/screen_messages.h"
#include "screen/tile_encoder.h"
#include "bench/timing.h"
#include "tests/screen/frames.h"

namespace {

constexpr int W = 1920, H = 1080;

// The libraries alone: each image decoded to BGRA in a buffer of the frame.
void DecodeAlone(const ScreenMessageList& msgs, tjhandle tj, std::vector<uint8_t>& out) {
  for (const auto& m : msgs) {
    if (m.size() < kRectHeaderSize || (m[0] != kScreenJpeg && m[0] != kScreenPng)) continue;
    const uint8_t* img = m.data() + kRectHeaderSize;
    const size_t n = m.size() - kRectHeaderSize;
    if (m[0] == kScreenJpeg) {
      int w = 0, h = 0, ss = 0, cs = 0;
      tjDecompressHeader3(tj, img, n, &w, &h, &ss, &cs);
      tjDecompress2(tj, img, n, out.data(), w, W * 4, h, TJPF_BGRA, 0);
    } else {
      spng_ctx* ctx = spng_ctx_new(0);
      spng_set_png_buffer(ctx, img, n);
      size_t size = 0;
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
      spng_decode_image(ctx, out.data(), std::min(size, out.size()), SPNG_FMT_RGBA8, 0);
      spng_ctx_free(ctx);
    }
  }
}

}  // namespace

int main() {
  std::printf("LAN viewer: first 1920x1080 frame into the canvas vs TurboJPEG/libspng alone (goal <= 1.3x)\n");
  struct Content {
    const char* name;
    Frame frame;
  };
  Content contents[] = {{"desktop", MakeDesktop(W, H)}, {"text", MakeDocument(W, H)}, {"photo", MakePhoto(W, H)}};
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> out(static_cast<size_t>(W) * H * 4);
  int failures = 0;
  for (const Content& c : contents) {
    ImageEncoder images;
    TileEncoder enc(images, EncoderSettings{});
    ScreenMessageList msgs;
    enc.EncodeFrame(c.frame.px.data(), W, H, W * 4, msgs);
    msgs.push_back(FrameEndMessage(1));
    size_t bytes = 0, jpeg = 0, png = 0;
    for (auto& m : msgs) {
      bytes += m.size();
      jpeg += m[0] == kScreenJpeg;
      png += m[0] == kScreenPng;
    }
    auto makeViewer = [] {
      return std::make_unique<LanViewer>([](std::function<void()>) { return true; }, [](const std::string&) {},
                                         [](const std::string&, bool) {});
    };
    std::unique_ptr<LanViewer> viewer = makeViewer();
    const std::string header = ScreenHeaderText(W, H, 1, 0);
    viewer->OnCtrlMessage(header);
    // A true first frame (a new viewer: the header allocates its canvas) and
    // the same tiles into the canvas already there (what decoding adds).
    double ref = 1e18, sub = 1e18, tiles = 1e18;
    for (int i = 0; i < 15; ++i) {
      ref = std::min(ref, MicrosOnce([&] { DecodeAlone(msgs, tj, out); }));
      std::unique_ptr<LanViewer> fresh = makeViewer();
      sub = std::min(sub, MicrosOnce([&] {
        fresh->OnCtrlMessage(header);
        for (const auto& m : msgs) fresh->OnScreenMessage(m);
      }));
      tiles = std::min(tiles, MicrosOnce([&] {
        for (const auto& m : msgs) viewer->OnScreenMessage(m);
      }));
    }
    const double ratio = sub / ref, tileRatio = tiles / ref;
    failures += ratio > 1.3 || tileRatio > 1.3;
    std::printf("  %-8s %7zu B (%2zu jpeg, %2zu png)  libraries %6.0f us  first frame %6.0f us (%.2fx)  "
                "tiles only %6.0f us (%.2fx)%s\n",
                c.name, bytes, jpeg, png, ref, sub, ratio, tiles, tileRatio, ratio > 1.3 || tileRatio > 1.3 ? "  above the goal" : "");
  }
  tjDestroy(tj);
  return failures ? 1 : 0;
}
