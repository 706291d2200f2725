#include "transfer/file_name.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "common/utf8.h"

namespace {

constexpr size_t kMaxNameUnits = 150;     // UTF-16 units, as the peer counts them
constexpr size_t kMaxExtensionUnits = 16;
// NAME_MAX is 255 bytes; leave room for " (999)" and ".part".
constexpr size_t kMaxNameBytes = 255 - 6 - 5;

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = NextCodePoint(s, i);
    out.push_back(cp == kInvalidCodePoint ? char32_t(0xFFFD) : cp);
  }
  return out;
}

std::string EncodeUtf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendUtf8(out, c);
  return out;
}

size_t Utf16Units(char32_t c) { return c >= 0x10000 ? 2 : 1; }
size_t Utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

template <class Measure>
size_t Measured(const std::u32string& s, size_t from, size_t to, Measure m) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) n += m(s[i]);
  return n;
}

// Keeps the extension (last '.' to the end, if short) and cuts the rest so
// that the whole fits `limit` as measured by `m`, never splitting a character.
template <class Measure>
void Shorten(std::u32string& name, size_t limit, Measure m) {
  if (Measured(name, 0, name.size(), m) <= limit) return;
  std::u32string ext;
  size_t dot = name.rfind(U'.');
  if (dot != std::u32string::npos && Measured(name, dot, name.size(), Utf16Units) <= kMaxExtensionUnits)
    ext = name.substr(dot);
  size_t budget = limit - Measured(ext, 0, ext.size(), m);
  size_t used = 0, keep = 0;
  while (keep < name.size() && used + m(name[keep]) <= budget) used += m(name[keep++]);
  name.resize(keep);
  name += ext;
}

// C0 and C1 controls, DEL, and the line and paragraph separators: they
// break status lines and terminals.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// Direction marks, embeddings, overrides and isolates reorder what is shown
// ("gpj.exe" reading as "exe.jpg"); zero-width spaces and joiners hide
// differences between names. The zero-width non-joiner and joiner stay:
// Persian words need them.
bool IsInvisibleFormat(char32_t c) {
  return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool IsReservedDeviceName(const std::u32string& name) {
  size_t dot = name.find(U'.');
  std::u32string stem = name.substr(0, dot);
  std::string upper;
  for (char32_t c : stem) {
    if (c >= 0x80) return false;
    upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  static const std::array<const char*, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (const char* r : plain)
    if (upper == r) return true;
  if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
      upper[3] >= '1' && upper[3] <= '9')
    return true;
  return false;
}

void TrimTrailingDotsAndSpaces(std::u32string& name) {
  while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();
}

// The first candidate name for which `taken` holds neither for it nor for
// it with ".part".
template <typename Taken>
std::optional<std::string> FirstFreeName(const std::string& name, Taken taken) {
  std::string base = name, ext;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int i = 1; i <= 999; ++i) {
    std::string candidate = i == 1 ? name : base + " (" + std::to_string(i) + ")" + ext;
    if (!taken(candidate) && !taken(candidate + ".part")) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string SanitizeFileName(std::string_view raw) {
  std::u32string name = DecodeUtf8(raw);
  size_t sep = name.find_last_of(U"/\\");
  if (sep != std::u32string::npos) name.erase(0, sep + 1);

  static constexpr std::u32string_view bad = U"<>:\"/\\|?*";
  for (char32_t& c : name)
    if (IsControl(c) || bad.find(c) != std::u32string_view::npos) c = U'_';
  std::erase_if(name, IsInvisibleFormat);

  TrimTrailingDotsAndSpaces(name);
  size_t lead = name.find_first_not_of(U' ');
  name.erase(0, lead == std::u32string::npos ? name.size() : lead);

  if (name.empty()) name = U"file";
  if (IsReservedDeviceName(name)) name.insert(name.begin(), U'_');

  Shorten(name, kMaxNameUnits, Utf16Units);
  Shorten(name, kMaxNameBytes, Utf8Bytes);
  // A cut can end on a dot or space, which other systems drop silently; a
  // name of nothing else is left empty by it.
  TrimTrailingDotsAndSpaces(name);
  if (name.empty()) name = U"file";
  return EncodeUtf8(name);
}

std::optional<std::string> UniqueFilePath(const std::string& folder, const std::string& name) {
  auto free = FirstFreeName(name, [&](const std::string& candidate) {
    struct stat st {};
    return ::lstat((folder + "/" + candidate).c_str(), &st) == 0;
  });
  if (!free) return std::nullopt;
  return folder + "/" + *free;
}

std::optional<std::string> UniqueFileName(int folder, const std::string& name) {
  return FirstFreeName(name, [&](const std::string& candidate) {
    struct stat st {};
    return ::fstatat(folder, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  });
}

std::string LastPathComponent(std::string_view path) {
  size_t sep = path.rfind('/');
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}
