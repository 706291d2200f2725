#include "screen/screen_canvas.h"

#include <nlohmann/json.hpp>
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "screen/screen_messages.h"

namespace {

std::optional<int64_t> AsInteger(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d > -9.0e18 && d < 9.0e18)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// RGBA to BGRA in place, four pixels per step in vector registers.
void SwapRedBlue(uint8_t* px, size_t count) {
  using U32x4 = uint32_t __attribute__((vector_size(16)));
  static_assert(std::endian::native == std::endian::little);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    U32x4 v;
    std::memcpy(&v, px + i * 4, sizeof v);
    v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    std::memcpy(px + i * 4, &v, sizeof v);
  }
  for (; i < count; ++i) std::swap(px[i * 4], px[i * 4 + 2]);
}

int32_t ClampInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

ScreenCanvas::ScreenCanvas(int32_t maxSide) : maxSide_(std::clamp(maxSide, 1, kMaxSide)) {}

ScreenCanvas::~ScreenCanvas() {
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

std::optional<ScreenHeaderInfo> ScreenCanvas::ApplyHeaderText(std::string_view text) {
  nlohmann::json msg = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  return ApplyHeader(msg);
}

std::optional<ScreenHeaderInfo> ScreenCanvas::ApplyHeader(const nlohmann::json& msg) {
  if (!msg.is_object()) return std::nullopt;
  auto wIt = msg.find("w"), hIt = msg.find("h");
  if (wIt == msg.end() || hIt == msg.end() || !wIt->is_number() || !hIt->is_number()) return std::nullopt;
  ScreenHeaderInfo info;
  std::optional<int64_t> w = AsInteger(*wIt), h = AsInteger(*hIt);
  if (w && h && *w >= 1 && *w <= maxSide_ && *h >= 1 && *h <= maxSide_ &&
      static_cast<uint64_t>(*w) * static_cast<uint64_t>(*h) <= kMaxPixels) {
    if (*w == width_ && *h == height_) {
      // Same size: clearing the buffer we have is cheaper than a new one.
      std::fill(pixels_.begin(), pixels_.end(), 0);
      info.canvasReplaced = true;
    } else {
      pixels_.clear();
      pixels_.shrink_to_fit();
      width_ = height_ = 0;
      try {
        pixels_.assign(static_cast<size_t>(*w) * static_cast<size_t>(*h) * 4, 0);
        width_ = static_cast<int32_t>(*w);
        height_ = static_cast<int32_t>(*h);
        info.canvasReplaced = true;
      } catch (const std::bad_alloc&) {
        pixels_.clear();
      }
    }
  }
  info.width = w ? ClampInt32(*w) : 0;
  info.height = h ? ClampInt32(*h) : 0;
  auto mIt = msg.find("monitors");
  info.monitors = (mIt != msg.end() && mIt->is_number_integer()) ? ClampInt32(*AsInteger(*mIt)) : 1;
  auto iIt = msg.find("monitor");
  info.monitor = (iIt != msg.end() && iIt->is_number_integer()) ? ClampInt32(*AsInteger(*iIt)) : 0;
  return info;
}

std::optional<uint32_t> ScreenCanvas::ApplyMessage(const uint8_t* data, size_t size) {
  if (!data || size == 0) return std::nullopt;
  switch (data[0]) {
    case kScreenJpeg:
    case kScreenPng:
      if (size >= kRectHeaderSize + 1)
        DrawTile(GetU16(data + 1), GetU16(data + 3), GetU16(data + 5), GetU16(data + 7), data + kRectHeaderSize,
                 size - kRectHeaderSize);
      break;
    case kScreenCopy:
      if (size >= kCopySize)
        Copy(GetU16(data + 1), GetU16(data + 3), GetU16(data + 5), GetU16(data + 7), GetU16(data + 9),
             GetU16(data + 11));
      break;
    case kScreenFrameEnd:
      if (size >= kFrameEndSize) return GetU32(data + 1);
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool ScreenCanvas::Copy(uint16_t srcX, uint16_t srcY, uint16_t w, uint16_t h, uint16_t dstX, uint16_t dstY) {
  if (!HasCanvas() || w == 0 || h == 0) return false;
  // 32-bit sums: 16-bit values cannot overflow them.
  if (srcX + w > width_ || dstX + w > width_ || srcY + h > height_ || dstY + h > height_) return false;
  const size_t stride = static_cast<size_t>(width_) * 4, n = static_cast<size_t>(w) * 4;
  uint8_t* base = pixels_.data();
  auto row = [&](int32_t k) {
    std::memmove(base + static_cast<size_t>(dstY + k) * stride + static_cast<size_t>(dstX) * 4,
                 base + static_cast<size_t>(srcY + k) * stride + static_cast<size_t>(srcX) * 4, n);
  };
  if (srcY >= dstY) {
    for (int32_t k = 0; k < h; ++k) row(k);
  } else {
    for (int32_t k = h - 1; k >= 0; --k) row(k);
  }
  return true;
}

bool ScreenCanvas::DrawTile(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* image, size_t size) {
  if (!HasCanvas() || !image || x < 0 || y < 0 || w <= 0 || h <= 0) return false;
  if (static_cast<int64_t>(x) + w > width_ || static_cast<int64_t>(y) + h > height_) return false;
  if (size >= 8 && std::memcmp(image, "\x89PNG\r\n\x1a\n", 8) == 0) return DrawPng(x, y, w, h, image, size);
  if (size >= 3 && image[0] == 0xFF && image[1] == 0xD8 && image[2] == 0xFF) return DrawJpeg(x, y, w, h, image, size);
  return false;
}

bool ScreenCanvas::DrawJpeg(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* image, size_t size) {
  if (!tj_) tj_ = tjInitDecompress();
  if (!tj_ || size > 0xFFFFFFFFu) return false;
  tjhandle tj = static_cast<tjhandle>(tj_);
  int iw = 0, ih = 0, subsamp = 0, colourspace = 0;
  if (tjDecompressHeader3(tj, image, static_cast<unsigned long>(size), &iw, &ih, &subsamp, &colourspace) != 0)
    return false;
  if (iw != w || ih != h) return false;
  const size_t stride = static_cast<size_t>(width_) * 4;
  uint8_t* dst = pixels_.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
  return tjDecompress2(tj, image, static_cast<unsigned long>(size), dst, iw, static_cast<int>(stride), ih, TJPF_BGRA,
                       TJFLAG_LIMITSCANS) == 0;
}

bool ScreenCanvas::DrawPng(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* image, size_t size) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) return false;
  struct Free {
    spng_ctx* c;
    ~Free() { spng_ctx_free(c); }
  } guard{ctx};
  spng_set_image_limits(ctx, kMaxSide * 4, kMaxSide * 4);
  spng_set_chunk_limits(ctx, 1u << 20, 4u << 20);
  if (spng_set_png_buffer(ctx, image, size) != 0) return false;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0 || ihdr.width != static_cast<uint32_t>(w) ||
      ihdr.height != static_cast<uint32_t>(h))
    return false;
  const size_t stride = static_cast<size_t>(width_) * 4;
  uint8_t* dst = pixels_.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
    // Row by row, straight into the canvas.
    if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0)
      return false;
    for (int32_t r = 0; r < h; ++r) {
      uint8_t* row = dst + static_cast<size_t>(r) * stride;
      int rc = spng_decode_row(ctx, row, rowBytes);
      if (rc != 0 && rc != SPNG_EOI) return false;
      SwapRedBlue(row, static_cast<size_t>(w));
      if (rc == SPNG_EOI) break;
    }
    return true;
  }
  // Interlaced: through a buffer of the rectangle's size, no larger than
  // the canvas.
  size_t need = 0;
  if (spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &need) != 0 || need != rowBytes * static_cast<size_t>(h))
    return false;
  try {
    scratch_.resize(need);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (spng_decode_image(ctx, scratch_.data(), need, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) return false;
  for (int32_t r = 0; r < h; ++r) {
    uint8_t* row = dst + static_cast<size_t>(r) * stride;
    std::memcpy(row, scratch_.data() + static_cast<size_t>(r) * rowBytes, rowBytes);
    SwapRedBlue(row, static_cast<size_t>(w));
  }
  return true;
}
