#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// What a geometry header announced.
struct ScreenHeaderInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t monitors = 1;
  int32_t monitor = 0;
  bool canvasReplaced = false;  // false: size out of range or no memory; the old canvas stays
};

// The viewer's copy of the remote screen: applies geometry headers and the
// binary messages of the "screen" channel. BGRA rows top-down, stride
// width * 4. Nothing outside the canvas is ever written, whatever arrives.
class ScreenCanvas {
 public:
  static constexpr int32_t kMaxSide = 16384;
  // The canvas's memory is estimated before it is made: at most 256 MiB
  // (three 4K monitors side by side need 100 MiB).
  static constexpr uint64_t kMaxPixels = 64u * 1024u * 1024u;

  // maxSide lowers the accepted header size (fuzzing, tests).
  explicit ScreenCanvas(int32_t maxSide = kMaxSide);
  ~ScreenCanvas();
  ScreenCanvas(const ScreenCanvas&) = delete;
  ScreenCanvas& operator=(const ScreenCanvas&) = delete;

  // A {"t":"screen",...} object; nullopt when "w" or "h" is missing or not a
  // number (the message is ignored).
  std::optional<ScreenHeaderInfo> ApplyHeader(const nlohmann::json& msg);
  // The same from text; anything but a JSON object is ignored.
  std::optional<ScreenHeaderInfo> ApplyHeaderText(std::string_view text);

  // One binary message; returns the sequence number when it was a frame end
  // (the caller acknowledges it). Malformed messages are ignored.
  std::optional<uint32_t> ApplyMessage(const uint8_t* data, size_t size);

  // Decodes a JPEG or PNG (detected from the data) and draws it at (x, y).
  // Dropped (false) unless the size its header declares is exactly w x h,
  // inside the canvas: a hostile header costs a header read, never a decode.
  bool DrawTile(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* image, size_t size);
  bool Copy(uint16_t srcX, uint16_t srcY, uint16_t w, uint16_t h, uint16_t dstX, uint16_t dstY);

  bool HasCanvas() const { return !pixels_.empty(); }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  const uint8_t* Pixels() const { return pixels_.data(); }
  uint8_t* MutablePixels() { return pixels_.data(); }

 private:
  bool DrawJpeg(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* image, size_t size);
  bool DrawPng(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* image, size_t size);

  int32_t maxSide_;
  int32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
  std::vector<uint8_t> scratch_;
  void* tj_ = nullptr;
};
