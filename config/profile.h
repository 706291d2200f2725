#pragma once
#include <optional>
#include <string>
#include <string_view>

// Reader and writer of Windows profile (ini) files such as agent.ini.
//
// Reading understands UTF-16LE and UTF-16BE with a byte-order mark, UTF-8
// with or without a mark, and Windows-1256 (the Persian ANSI code page) for
// anything that is not valid UTF-8. Section and key names match ignoring
// ASCII case; values lose surrounding white space and one pair of matching
// surrounding quotes, and are cut at 1023 UTF-16 units.
//
// Writing always leaves the file as UTF-16LE with a byte-order mark,
// converting an existing UTF-8 or ANSI file first; every other line, section
// and key survives unchanged. The new content goes to a temporary file in
// the same folder which is flushed to disk and renamed over the old one, so
// a crash leaves either the old or the new file. A file that exists but is
// 1 MiB or larger, cannot be read whole, or is not a regular file is never
// rewritten: the write is refused (false) and the file kept as it is.

// UTF-8 value of `key` in `section`; nullopt when the file, the section or
// the key is absent. A key with an empty value is present.
std::optional<std::string> ReadProfileString(const std::string& path, std::string_view section,
                                             std::string_view key);

// Sets `key` in `section` to `value` (UTF-8), creating the file, section or
// key as needed. Line breaks and NUL characters in `value` become spaces so
// that a value cannot add lines. False when nothing was written.
bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);

// Files this size or larger are not rewritten.
inline constexpr size_t kProfileMaxRewriteBytes = 1024 * 1024;

// In-memory halves of the above, for tests and fuzzing.
struct ProfileText {
  std::u16string text;
  bool valid = true;  // false when the bytes cannot be represented losslessly (odd UTF-16 length)
};
ProfileText DecodeProfileBytes(std::string_view bytes);
std::optional<std::u16string> FindProfileValue(const std::u16string& text, std::u16string_view section,
                                               std::u16string_view key);
std::u16string SetProfileValue(const std::u16string& text, std::u16string_view section,
                               std::u16string_view key, std::u16string_view value);
// FF FE followed by `text` in UTF-16LE.
std::string EncodeProfileUtf16(const std::u16string& text);
