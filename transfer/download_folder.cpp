#include "transfer/download_folder.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/paths.h"
#include "platform/safe_folder.h"

namespace {

// Value of one `XDG_DOWNLOAD_DIR="..."` line with its backslash escapes
// undone; nullopt for any other line.
std::optional<std::string> QuotedValue(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line[i] == '#') return std::nullopt;
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
  if (line.substr(i, key.size()) != key) return std::nullopt;
  i += key.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  ++i;
  std::string value;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      if (line.find_first_not_of(" \t", i + 1) != std::string_view::npos) return std::nullopt;
      return value;
    }
    if (c == '\\') {
      if (++i >= line.size()) return std::nullopt;
      c = line[i];
    } else if (c == '$' || c == '`') {
      // Only a leading $HOME is understood; other expansions are refused.
      if (!(value.empty() && line.substr(i, 5) == "$HOME")) return std::nullopt;
      value += "$HOME";
      i += 4;
      continue;
    }
    if (c == '\0') return std::nullopt;
    value.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

std::optional<std::string> ParseUserDirsDownload(std::string_view text, const std::string& home) {
  std::optional<std::string> result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto v = QuotedValue(line)) {
      std::string path;
      if (v->rfind("$HOME", 0) == 0 && (v->size() == 5 || (*v)[5] == '/')) {
        if (!home.empty() && home.front() == '/') path = home + v->substr(5);
      } else if (!v->empty() && v->front() == '/') {
        path = *v;
      }
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      if (!path.empty()) result = path;
    }
    start = end + 1;
  }
  return result;
}

std::string DefaultDownloadPath() {
  std::string home = HomeFolder();
  std::string downloads;
  std::string config = ConfigHome();
  if (!config.empty()) {
    std::ifstream in(config + "/user-dirs.dirs", std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (auto d = ParseUserDirsDownload(text.str(), home)) downloads = *d;
    }
  }
  if (downloads.empty()) {
    if (home.empty() || home.front() != '/') return {};
    downloads = home + "/Downloads";
  }
  return (downloads == "/" ? std::string() : downloads) + "/Tandriel";
}

std::string DefaultDownloadFolder() {
  std::string folder = DefaultDownloadPath();
  if (int fd = OpenFolderForWriting(folder, 2); fd >= 0) ::close(fd);
  return folder;
}
