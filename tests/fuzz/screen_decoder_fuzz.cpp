// The viewer's canvas fed with arbitrary headers and screen messages.
// Input: records of [op][length, 16-bit little-endian][payload]; op bit 0
// picks a header text (0) or a binary screen message (1).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "screen/screen_canvas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScreenCanvas canvas(1024);  // keeps canvases small enough to fuzz quickly
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t op = data[pos];
    size_t len = size_t(data[pos + 1]) | (size_t(data[pos + 2]) << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    const uint8_t* p = data + pos;
    pos += len;
    if (op & 1)
      canvas.ApplyMessage(p, len);
    else
      canvas.ApplyHeaderText(std::string_view(reinterpret_cast<const char*>(p), len));
  }
  return 0;
}
