#include "screen/image_encoder.h"

#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kSlots = 1024;  // four times the palette limit keeps probes short
// Run-length matching only: several times faster than full deflate and,
// on screen content (flat areas, palette indices), about as small.
constexpr int kPngLevel = 1;
constexpr int kPngStrategy = Z_RLE;
}  // namespace

ImageEncoder::ImageEncoder() : tj_(tjInitCompress()) {}

ImageEncoder::~ImageEncoder() {
  if (jpegBuf_) tjFree(jpegBuf_);
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

int ImageEncoder::JpegQuality(float quality) {
  if (!(quality > 0.0f)) return 1;
  return std::clamp(static_cast<int>(std::lround(quality * 100.0f)), 1, 100);
}

bool ImageEncoder::EncodeJpeg(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h,
                              float quality, std::vector<uint8_t>& out) {
  if (!tj_ || !pixels || w <= 0 || h <= 0 || x < 0 || y < 0) return false;
  unsigned long need = tjBufSize(w, h, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return false;
  if (jpegCap_ < need) {
    if (jpegBuf_) tjFree(jpegBuf_);
    jpegBuf_ = tjAlloc(static_cast<int>(need));
    jpegCap_ = jpegBuf_ ? need : 0;
    if (!jpegBuf_) return false;
  }
  unsigned long size = jpegCap_;
  const uint8_t* src = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
  // TurboJPEG reads the BGRX rows in place; the fourth byte is ignored.
  if (tjCompress2(static_cast<tjhandle>(tj_), src, w, stride, h, TJPF_BGRX, &jpegBuf_, &size, TJSAMP_420,
                  JpegQuality(quality), TJFLAG_NOREALLOC) != 0)
    return false;
  out.insert(out.end(), jpegBuf_, jpegBuf_ + size);
  return true;
}

bool ImageEncoder::BuildPalette(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (slotStamp_.empty()) {
    slotStamp_.assign(kSlots, 0);
    slotColour_.assign(kSlots, 0);
    slotIndex_.assign(kSlots, 0);
  }
  if (++stamp_ == 0) {
    std::fill(slotStamp_.begin(), slotStamp_.end(), 0);
    stamp_ = 1;
  }
  paletteColours_.clear();
  rows_.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  uint8_t* idx = rows_.data();
  for (int32_t row = 0; row < h; ++row) {
    const uint8_t* p = pixels + static_cast<size_t>(y + row) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
    uint32_t prevColour = 0;
    uint8_t prevIndex = 0;
    bool havePrev = false;
    for (int32_t col = 0; col < w; ++col, p += 4) {
      uint32_t c;
      std::memcpy(&c, p, 4);
      c |= 0xFF000000u;
      if (havePrev && c == prevColour) {
        *idx++ = prevIndex;
        continue;
      }
      uint32_t slot = (c * 0x9E3779B1u) >> 22;  // top 10 bits
      while (slotStamp_[slot] == stamp_ && slotColour_[slot] != c) slot = (slot + 1) & (kSlots - 1);
      uint8_t index;
      if (slotStamp_[slot] == stamp_) {
        index = slotIndex_[slot];
      } else {
        if (paletteColours_.size() == 256) return false;
        index = static_cast<uint8_t>(paletteColours_.size());
        paletteColours_.push_back(c);
        slotStamp_[slot] = stamp_;
        slotColour_[slot] = c;
        slotIndex_[slot] = index;
      }
      *idx++ = index;
      prevColour = c;
      prevIndex = index;
      havePrev = true;
    }
  }
  return true;
}

bool ImageEncoder::EncodePng(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h,
                             std::vector<uint8_t>& out) {
  if (!pixels || w <= 0 || h <= 0 || x < 0 || y < 0) return false;
  bool palette = BuildPalette(pixels, stride, x, y, w, h);
  if (!palette) {
    rows_.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    uint8_t* d = rows_.data();
    for (int32_t row = 0; row < h; ++row) {
      const uint8_t* p =
          pixels + static_cast<size_t>(y + row) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
      for (int32_t col = 0; col < w; ++col, p += 4, d += 3) {
        d[0] = p[2];
        d[1] = p[1];
        d[2] = p[0];
      }
    }
  }
  return palette ? WritePng(rows_.data(), rows_.size(), paletteColours_.data(), paletteColours_.size(), w, h, out)
                 : WritePng(rows_.data(), rows_.size(), nullptr, 0, w, h, out);
}

bool ImageEncoder::EncodeIndexedPng(const uint8_t* indices, const uint32_t* palette, size_t colours, int32_t w,
                                    int32_t h, std::vector<uint8_t>& out) {
  if (!indices || !palette || colours == 0 || colours > 256 || w <= 0 || h <= 0) return false;
  return WritePng(indices, static_cast<size_t>(w) * static_cast<size_t>(h), palette, colours, w, h, out);
}

// Palette image when palette is given, else RGB rows.
bool ImageEncoder::WritePng(const uint8_t* rows, size_t size, const uint32_t* paletteColours, size_t colours, int32_t w,
                            int32_t h, std::vector<uint8_t>& out) {
  const bool palette = paletteColours != nullptr;
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return false;
  bool ok = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1) == 0 &&
            spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, kPngLevel) == 0 &&
            spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, kPngStrategy) == 0 &&
            spng_set_option(ctx, SPNG_FILTER_CHOICE, palette ? SPNG_DISABLE_FILTERING : SPNG_FILTER_CHOICE_SUB) == 0;
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(w);
  ihdr.height = static_cast<uint32_t>(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = palette ? SPNG_COLOR_TYPE_INDEXED : SPNG_COLOR_TYPE_TRUECOLOR;
  ok = ok && spng_set_ihdr(ctx, &ihdr) == 0;
  if (ok && palette) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(colours);
    for (size_t i = 0; i < colours; ++i) {
      uint32_t c = paletteColours[i];
      plte.entries[i].red = static_cast<uint8_t>(c >> 16);
      plte.entries[i].green = static_cast<uint8_t>(c >> 8);
      plte.entries[i].blue = static_cast<uint8_t>(c);
    }
    ok = spng_set_plte(ctx, &plte) == 0;
  }
  ok = ok && spng_encode_image(ctx, const_cast<uint8_t*>(rows), size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
  if (ok) {
    size_t len = 0;
    int err = 0;
    void* png = spng_get_png_buffer(ctx, &len, &err);
    ok = png && err == 0;
    if (ok) {
      const uint8_t* b = static_cast<const uint8_t*>(png);
      out.insert(out.end(), b, b + len);
    }
    std::free(png);
  }
  spng_ctx_free(ctx);
  return ok;
}
