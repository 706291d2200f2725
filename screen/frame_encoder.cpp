#include "screen/frame_encoder.h"

#include "platform/log.h"
#include "screen/image_encoder.h"

namespace {

class TileFrameEncoder final : public FrameEncoder {
 public:
  explicit TileFrameEncoder(const EncoderSettings& settings) : tiles_(images_, settings) {
    if (!images_.Available()) WriteLog("screen: image encoder unavailable");
  }
  void SetQualities(float jpeg, float refine) override {
    tiles_.Settings().jpegQuality = jpeg;
    tiles_.Settings().refineQuality = refine;
  }
  void Reset() override { tiles_.Reset(); }
  bool WorkPending() const override { return tiles_.FullFramePending() || tiles_.RefinementPending(); }
  bool EncodeFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                   ScreenMessageList& out, const CaptureChanges* changes, uint64_t nowMs) override {
    return tiles_.EncodeFrame(pixels, width, height, stride, out, changes, nowMs);
  }
  EncoderStats Stats() const override { return tiles_.Stats(); }

 private:
  ImageEncoder images_;  // before tiles_, which holds on to it
  TileEncoder tiles_;
};

}  // namespace

std::unique_ptr<FrameEncoder> MakeTileFrameEncoder(const EncoderSettings& settings) {
  return std::make_unique<TileFrameEncoder>(settings);
}
