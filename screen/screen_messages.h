#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Binary messages of the "screen" channel (little-endian) and the geometry
// header sent on "ctrl".
enum ScreenKind : uint8_t {
  kScreenJpeg = 1,
  kScreenFrameEnd = 2,
  kScreenPng = 3,
  kScreenCopy = 4,
};

constexpr size_t kRectHeaderSize = 9;
constexpr size_t kFrameEndSize = 5;
constexpr size_t kCopySize = 13;

inline void PutU16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v));
  m.push_back(static_cast<uint8_t>(v >> 8));
}

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void AppendRectHeader(std::vector<uint8_t>& m, uint8_t kind, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  m.push_back(kind);
  PutU16(m, x);
  PutU16(m, y);
  PutU16(m, w);
  PutU16(m, h);
}

inline std::vector<uint8_t> CopyMessage(uint16_t srcX, uint16_t srcY, uint16_t w, uint16_t h, uint16_t dstX,
                                        uint16_t dstY) {
  std::vector<uint8_t> m;
  m.reserve(kCopySize);
  m.push_back(kScreenCopy);
  PutU16(m, srcX);
  PutU16(m, srcY);
  PutU16(m, w);
  PutU16(m, h);
  PutU16(m, dstX);
  PutU16(m, dstY);
  return m;
}

inline std::vector<uint8_t> FrameEndMessage(uint32_t seq) {
  return {kScreenFrameEnd, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq >> 16),
          static_cast<uint8_t>(seq >> 24)};
}

// Member order is fixed; viewers may match on it.
inline std::string ScreenHeaderText(int32_t w, int32_t h, int32_t monitors, int32_t monitor) {
  return "{\"t\":\"screen\",\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) +
         ",\"monitors\":" + std::to_string(monitors) + ",\"monitor\":" + std::to_string(monitor) + "}";
}
