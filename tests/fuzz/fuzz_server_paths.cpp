// The server's parsers of outside text: request paths and its configuration.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/codes.h"
#include "server/config.h"
#include "server/static_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto path = CleanRequestPath(text)) {
    // What comes out is relative and free of "." and ".." segments.
    if (path->empty() || (*path)[0] == '/' || path->find("..") == 0 || path->find("/..") != std::string::npos)
      __builtin_trap();
  }
  NormaliseCode(text);
  ParseServerConfig(text, "/etc");
  return 0;
}
