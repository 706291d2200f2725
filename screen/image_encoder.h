#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// JPEG and PNG files from rectangles of a BGRA frame. Owned and used by one
// thread; the buffers and the deflate stream are kept between calls.
class ImageEncoder {
 public:
  ImageEncoder();
  ~ImageEncoder();
  ImageEncoder(const ImageEncoder&) = delete;
  ImageEncoder& operator=(const ImageEncoder&) = delete;

  // False when the JPEG or deflate codec could not be set up.
  bool Available() const { return tj_ != nullptr && zs_ != nullptr; }

  // 24-bit, 4:2:0 JPEG; quality 0..1 as the viewer's quality levels use it.
  // Appends the complete file to out; false (out unchanged) on failure.
  bool EncodeJpeg(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h, float quality,
                  std::vector<uint8_t>& out);

  // Lossless PNG: a palette (colours in order of first appearance; 1, 2, 4
  // or 8 bits per pixel, the fewest that hold them) when the rectangle has
  // at most 256 colours, else 24-bit. Small rectangles are compressed
  // harder than large ones.
  bool EncodePng(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h,
                 std::vector<uint8_t>& out);

  // The same PNG from a ready palette (0xFFRRGGBB, at most 256) and its
  // scanlines: h rows of 1 + w bytes, a 0 (no filter) byte then the indices.
  bool EncodeIndexedPng(const uint8_t* scanlines, const uint32_t* palette, size_t colours, int32_t w, int32_t h,
                        std::vector<uint8_t>& out);

  // The libjpeg quality used for a quality value.
  static int JpegQuality(float quality);

 private:
  struct ZStream;
  bool WritePng(const uint8_t* scanlines, size_t size, const uint32_t* palette, size_t colours, int32_t w, int32_t h,
                std::vector<uint8_t>& out);
  bool BuildPalette(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);

  void* tj_ = nullptr;
  unsigned char* jpegBuf_ = nullptr;
  unsigned long jpegCap_ = 0;
  std::unique_ptr<ZStream> zs_;
  std::vector<uint8_t> idat_;          // compressed scanlines
  std::vector<uint8_t> rows_;          // scanlines: palette indices or SUB-filtered RGB
  std::vector<uint8_t> packed_;        // palette scanlines at 1, 2 or 4 bits
  std::vector<uint32_t> paletteColours_;
  // Colour -> index lookup, open addressing with stamps (no clearing).
  std::vector<uint32_t> slotStamp_, slotColour_;
  std::vector<uint8_t> slotIndex_;
  uint32_t stamp_ = 0;
};
