#include "screen/image_encoder.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr uint32_t kSlots = 1024;  // four times the palette limit keeps probes short
// Deflate settings by rectangle area. Large rectangles (a first frame, a
// window opening) use run-length matching only, several times faster than
// full deflate and about as small on flat areas; small ones (a keystroke,
// a cursor) cost microseconds at any level and are mostly framing, so
// every byte the best level saves counts.
struct DeflateClass {
  int64_t maxPixels;
  int level;
  int strategy;
};
constexpr DeflateClass kDeflate[] = {
    {4096, 9, Z_DEFAULT_STRATEGY},
    {16384, 6, Z_DEFAULT_STRATEGY},
    {INT64_MAX, 1, Z_RLE},
};
constexpr size_t kDeflateClasses = sizeof kDeflate / sizeof kDeflate[0];

size_t DeflateClassFor(int64_t pixels) {
  size_t i = 0;
  while (pixels > kDeflate[i].maxPixels) ++i;
  return i;
}

// Bits per palette index: the fewest PNG allows for that many colours.
int PaletteDepth(size_t colours) { return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8; }

// One scanline of values below 2^kDepth, packed most significant first;
// the depth is a constant so that the inner loop unrolls.
template <int kDepth>
void PackRow(const uint8_t* src, uint8_t* dst, int32_t w) {
  constexpr int kPerByte = 8 / kDepth;
  int32_t x = 0;
  for (; x + kPerByte <= w; x += kPerByte, src += kPerByte) {
    unsigned v = 0;
    for (int k = 0; k < kPerByte; ++k) v = (v << kDepth) | src[k];
    *dst++ = static_cast<uint8_t>(v);
  }
  if (x < w) {
    unsigned v = 0;
    int k = 0;
    for (; x < w; ++x, ++k) v |= static_cast<unsigned>(src[k]) << (8 - kDepth * (k + 1));
    *dst = static_cast<uint8_t>(v);
  }
}

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

// Length, type, data, then the CRC of type and data.
void PutChunk(std::vector<uint8_t>& out, const char (&type)[5], const uint8_t* data, size_t size) {
  PutBe32(out, static_cast<uint32_t>(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  PutBe32(out, static_cast<uint32_t>(crc32_z(0, out.data() + start, out.size() - start)));
}
}  // namespace

struct ImageEncoder::ZStream {
  z_stream z[kDeflateClasses]{};
  bool ready[kDeflateClasses]{};
  ZStream() {
    for (size_t i = 0; i < kDeflateClasses; ++i)
      ready[i] = deflateInit2(&z[i], kDeflate[i].level, Z_DEFLATED, 15, 8, kDeflate[i].strategy) == Z_OK;
  }
  bool AllReady() const { return std::all_of(std::begin(ready), std::end(ready), [](bool r) { return r; }); }
  ~ZStream() {
    for (size_t i = 0; i < kDeflateClasses; ++i)
      if (ready[i]) deflateEnd(&z[i]);
  }
};

ImageEncoder::ImageEncoder() : tj_(tjInitCompress()) {
  auto zs = std::make_unique<ZStream>();
  if (zs->AllReady()) zs_ = std::move(zs);
}

ImageEncoder::~ImageEncoder() {
  if (jpegBuf_) tjFree(jpegBuf_);
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

int ImageEncoder::JpegQuality(float quality) {
  if (!(quality > 0.0f)) return 1;
  return std::clamp(static_cast<int>(std::lround(quality * 100.0f)), 1, 100);
}

bool ImageEncoder::EncodeJpeg(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h,
                              float quality, std::vector<uint8_t>& out, bool fullChroma) {
  if (!tj_ || !pixels || w <= 0 || h <= 0 || x < 0 || y < 0) return false;
  const int sampling = fullChroma ? TJSAMP_444 : TJSAMP_420;
  unsigned long need = tjBufSize(w, h, sampling);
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
  if (tjCompress2(static_cast<tjhandle>(tj_), src, w, stride, h, TJPF_BGRX, &jpegBuf_, &size, sampling,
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
  rows_.resize(static_cast<size_t>(w + 1) * static_cast<size_t>(h));
  uint8_t* idx = rows_.data();
  for (int32_t row = 0; row < h; ++row) {
    const uint8_t* p = pixels + static_cast<size_t>(y + row) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
    *idx++ = 0;  // no filter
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
    // RGB rows with the SUB filter: each byte minus the same byte of the
    // pixel before it.
    const size_t line = static_cast<size_t>(w) * 3 + 1;
    rows_.resize(line * static_cast<size_t>(h));
    uint8_t* d = rows_.data();
    for (int32_t row = 0; row < h; ++row) {
      const uint8_t* p =
          pixels + static_cast<size_t>(y + row) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
      *d++ = 1;
      uint8_t r = 0, g = 0, b = 0;
      for (int32_t col = 0; col < w; ++col, p += 4, d += 3) {
        d[0] = static_cast<uint8_t>(p[2] - r);
        d[1] = static_cast<uint8_t>(p[1] - g);
        d[2] = static_cast<uint8_t>(p[0] - b);
        r = p[2];
        g = p[1];
        b = p[0];
      }
    }
  }
  return palette ? WritePng(rows_.data(), rows_.size(), paletteColours_.data(), paletteColours_.size(), w, h, out)
                 : WritePng(rows_.data(), rows_.size(), nullptr, 0, w, h, out);
}

bool ImageEncoder::EncodeIndexedPng(const uint8_t* scanlines, const uint32_t* palette, size_t colours, int32_t w,
                                    int32_t h, std::vector<uint8_t>& out) {
  if (!scanlines || !palette || colours == 0 || colours > 256 || w <= 0 || h <= 0) return false;
  return WritePng(scanlines, static_cast<size_t>(w + 1) * static_cast<size_t>(h), palette, colours, w, h, out);
}

// Palette image when palette is given, else SUB-filtered RGB scanlines.
// Palette scanlines hold one index per byte. A palette of greys that a
// grey image of no more bits can hold goes out as that grey image, without
// the palette chunk; small ones try both and keep the smaller.
bool ImageEncoder::WritePng(const uint8_t* scanlines, size_t size, const uint32_t* paletteColours, size_t colours,
                            int32_t w, int32_t h, std::vector<uint8_t>& out) {
  if (!zs_ || size > 0x7FFFFFFFu) return false;
  if (!paletteColours) return WritePngAs(scanlines, size, nullptr, 0, 8, w, h, out);
  const int paletteDepth = PaletteDepth(colours);
  int greyDepth = 0;
  bool grey = true;
  for (size_t i = 0; i < colours && grey; ++i) {
    const uint32_t c = paletteColours[i] & 0xFFFFFF;
    grey = (c >> 16) == (c & 0xFF) && ((c >> 8) & 0xFF) == (c & 0xFF);
  }
  if (grey) {
    greyDepth = 1;
    for (size_t i = 0; i < colours; ++i) {
      const uint32_t v = paletteColours[i] & 0xFF;
      while (v % (255u / ((1u << greyDepth) - 1u)) != 0) greyDepth *= 2;
    }
  }
  const bool small = static_cast<int64_t>(w) * h <= kDeflate[0].maxPixels;
  if (!grey || (greyDepth > paletteDepth && !small))
    return WritePngAs(scanlines, size, paletteColours, colours, paletteDepth, w, h, out);
  // Indices to grey levels.
  uint8_t level[256];
  for (size_t i = 0; i < colours; ++i)
    level[i] = static_cast<uint8_t>((paletteColours[i] & 0xFF) / (255u / ((1u << greyDepth) - 1u)));
  greyRows_.resize(size);
  for (size_t k = 0; k < size; ++k) greyRows_[k] = scanlines[k];
  const size_t line = static_cast<size_t>(w) + 1;
  for (int32_t row = 0; row < h; ++row)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t& v = greyRows_[static_cast<size_t>(row) * line + 1 + static_cast<size_t>(x)];
      v = level[v];
    }
  if (greyDepth <= paletteDepth) return WritePngAs(greyRows_.data(), size, nullptr, 0, greyDepth, w, h, out, true);
  const size_t start = out.size();
  if (!WritePngAs(greyRows_.data(), size, nullptr, 0, greyDepth, w, h, out, true)) return false;
  const size_t greySize = out.size() - start;
  std::vector<uint8_t> other;
  if (WritePngAs(scanlines, size, paletteColours, colours, paletteDepth, w, h, other) && other.size() < greySize) {
    out.resize(start);
    out.insert(out.end(), other.begin(), other.end());
  }
  return true;
}

// One PNG: palette (colour type 3), grey (0) or RGB (2); palette and grey
// scanlines hold one value per byte and are packed below 8 bits.
bool ImageEncoder::WritePngAs(const uint8_t* scanlines, size_t size, const uint32_t* paletteColours, size_t colours,
                              int depth, int32_t w, int32_t h, std::vector<uint8_t>& out, bool grey) {
  if (depth < 8) {
    const int perByte = 8 / depth;
    const size_t line = 1 + (static_cast<size_t>(w) + perByte - 1) / perByte;
    packed_.resize(line * static_cast<size_t>(h));
    for (int32_t row = 0; row < h; ++row) {
      const uint8_t* src = scanlines + static_cast<size_t>(row) * (static_cast<size_t>(w) + 1);
      uint8_t* dst = &packed_[static_cast<size_t>(row) * line];
      dst[0] = src[0];
      if (depth == 1) PackRow<1>(src + 1, dst + 1, w);
      else if (depth == 2) PackRow<2>(src + 1, dst + 1, w);
      else PackRow<4>(src + 1, dst + 1, w);
    }
    scanlines = packed_.data();
    size = packed_.size();
  }
  z_stream& z = zs_->z[DeflateClassFor(static_cast<int64_t>(w) * h)];
  if (deflateReset(&z) != Z_OK) return false;
  const size_t bound = deflateBound(&z, static_cast<uLong>(size));
  if (idat_.size() < bound) idat_.resize(bound);
  z.next_in = const_cast<Bytef*>(scanlines);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = idat_.data();
  z.avail_out = static_cast<uInt>(idat_.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return false;
  const size_t compressed = z.total_out;

  const bool palette = paletteColours != nullptr;
  const uint32_t uw = static_cast<uint32_t>(w), uh = static_cast<uint32_t>(h);
  const uint8_t ihdr[13] = {static_cast<uint8_t>(uw >> 24), static_cast<uint8_t>(uw >> 16),
                            static_cast<uint8_t>(uw >> 8),  static_cast<uint8_t>(uw),
                            static_cast<uint8_t>(uh >> 24), static_cast<uint8_t>(uh >> 16),
                            static_cast<uint8_t>(uh >> 8),  static_cast<uint8_t>(uh),
                            static_cast<uint8_t>(depth),
                            static_cast<uint8_t>(palette ? 3 : grey ? 0 : 2),
                            0, 0, 0};  // deflate, adaptive filters, no interlace
  uint8_t plte[256 * 3];
  for (size_t i = 0; i < colours; ++i) {
    const uint32_t c = paletteColours[i];
    plte[3 * i] = static_cast<uint8_t>(c >> 16);
    plte[3 * i + 1] = static_cast<uint8_t>(c >> 8);
    plte[3 * i + 2] = static_cast<uint8_t>(c);
  }

  out.reserve(out.size() + sizeof kSignature + (12 + sizeof ihdr) + (palette ? 12 + 3 * colours : 0) +
              (12 + compressed) + 12);
  out.insert(out.end(), kSignature, kSignature + sizeof kSignature);
  PutChunk(out, "IHDR", ihdr, sizeof ihdr);
  if (palette) PutChunk(out, "PLTE", plte, 3 * colours);
  PutChunk(out, "IDAT", idat_.data(), compressed);
  PutChunk(out, "IEND", nullptr, 0);
  return true;
}
