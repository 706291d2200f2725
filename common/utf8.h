#pragma once
#include <string>
#include <string_view>

// Code-point level UTF-8, shared by the text conversions of the program.

inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point at s[i] and advances i past it. A malformed
// sequence (overlong, surrogate, past U+10FFFF, truncated) yields
// kInvalidCodePoint and advances i by one byte.
char32_t NextCodePoint(std::string_view s, size_t& i);

void AppendUtf8(std::string& out, char32_t cp);

// UTF-16 code units of a UTF-8 text, as clipboard limits count them
// (a malformed byte counts as one).
size_t Utf16Length(std::string_view utf8);
