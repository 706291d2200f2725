/*
 * Trims Unicode white space from both ends of UTF-8 and UTF-16 text. The UTF-8 version decodes
 * whole code points, so multi-byte spaces go as a unit.
 */
#include "common/text.h"

#include <cstdint>

#include "common/utf8.h"

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // This range holds the typographic spaces; U+200B, the zero-width space, lies just past it.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string TrimWhiteSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    char32_t cp = NextCodePoint(s, i);
    if (!IsWhiteSpace(cp)) break;
    begin = i;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t i = start;
    char32_t cp = NextCodePoint(s, i);
    // The decode must end exactly at end. Otherwise the tail is malformed, for example a stray
    // continuation byte, and trimming stops there.
    if (i != end || !IsWhiteSpace(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::u16string TrimWhiteSpace(std::u16string_view s) {
  // Every white-space character is in the basic plane.
  size_t begin = 0, end = s.size();
  while (begin < end && IsWhiteSpace(s[begin])) ++begin;
  while (end > begin && IsWhiteSpace(s[end - 1])) --end;
  return std::u16string(s.substr(begin, end - begin));
}
