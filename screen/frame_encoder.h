#pragma once
// The encoder part of the frame pump: turns captured frames into screen
// messages. Created and used on the capture thread only.
#include <cstdint>
#include <memory>

#include "screen/tile_encoder.h"

struct CaptureChanges;

class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // The JPEG qualities of ordinary and refining rectangles.
  virtual void SetQualities(float jpeg, float refine) = 0;
  // The next frame is sent whole.
  virtual void Reset() = 0;
  // Whether the next frame has something to send even if nothing changed
  // (a whole frame, or refinement of lossy tiles).
  virtual bool WorkPending() const = 0;
  // Appends the frame's messages to `out`; true when it appended any.
  // `changes` (null: anything may have changed) narrows the comparison;
  // nowMs is a steady clock for the encoder's timing.
  virtual bool EncodeFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                           ScreenMessageList& out, const CaptureChanges* changes, uint64_t nowMs) = 0;
  virtual EncoderStats Stats() const = 0;
};

// The tile encoder over JPEG and PNG; logs when the image encoder is
// missing (rectangles then fail and only copies can be sent).
std::unique_ptr<FrameEncoder> MakeTileFrameEncoder(const EncoderSettings& settings);
