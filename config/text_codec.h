#pragma once
#include <string>
#include <string_view>

// Conversions between the encodings agent.ini and the command line use.

// Strict UTF-8 check: no overlong forms, surrogates or values past U+10FFFF.
bool IsValidUtf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);
// Windows-1256, the Persian ANSI code page.
std::u16string Cp1256ToUtf16(std::string_view s);

// The longest prefix of `s` that is at most `units` UTF-16 code units and
// does not split a character.
std::string CutUtf16Units(std::string_view s, size_t units);

// ASCII-only case folding and comparison.
std::string AsciiLower(std::string_view s);
bool AsciiIEquals(std::string_view a, std::string_view b);
bool AsciiIStartsWith(std::string_view s, std::string_view prefix);
