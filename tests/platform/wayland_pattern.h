#pragma once
#include <cstdint>

// What the test client draws at (x, y), 0x00RRGGBB: coloured blocks with
// gradients inside them, so that shifts, swapped channels and scaling all
// show in the comparison.
inline uint32_t WaylandPatternPixel(int x, int y) {
  const uint32_t block = uint32_t((x / 80) * 7 + (y / 80) * 13);
  const uint32_t r = (block * 53 + uint32_t(x % 80) * 3) & 0xff;
  const uint32_t g = (block * 97 + uint32_t(y % 80) * 3) & 0xff;
  const uint32_t b = (block * 31 + uint32_t((x + y) % 64) * 4) & 0xff;
  return (r << 16) | (g << 8) | b;
}

// The square the client paints white on "mark".
constexpr int kMarkX = 400, kMarkY = 304, kMarkSize = 64;
