// Sanitised names must be one safe path component of valid UTF-8 that
// still fits NAME_MAX with " (999).part" appended.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transfer/file_name.h"

namespace {

bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xD8 masked with 0xE0 is 0xC0, so 2. A
    // stray continuation byte such as 0x80 gives 0 and is refused.
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name = SanitizeFileName({reinterpret_cast<const char*>(data), size});
  // The suffix takes 11 bytes, and 255 - 11 = 244. The explicit length 3 keeps the NUL in the set
  // of forbidden characters.
  if (name.empty() || name.size() > 244 || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos || name.back() == '.' || name.back() == ' ' ||
      name.front() == ' ' || !ValidUtf8(name))
    std::abort();
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  return 0;
}
