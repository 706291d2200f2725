// Profile files come from disk and may hold anything: decoding, lookup and
// editing must never crash, and an edit changes exactly the key it writes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ProfileText decoded = DecodeProfileBytes(bytes);
  auto mouseBefore = FindProfileValue(decoded.text, u"Agent", u"AllowMouse");
  auto otherBefore = FindProfileValue(decoded.text, u"Other", u"ClinicId");

  std::u16string edited = SetProfileValue(decoded.text, u"Agent", u"ClinicId", u"x-1");
  if (FindProfileValue(edited, u"Agent", u"ClinicId") != u"x-1") std::abort();
  if (FindProfileValue(edited, u"Agent", u"AllowMouse") != mouseBefore) std::abort();
  if (FindProfileValue(edited, u"Other", u"ClinicId") != otherBefore) std::abort();

  ProfileText again = DecodeProfileBytes(EncodeProfileUtf16(edited));
  if (!again.valid || again.text != edited) std::abort();
  return 0;
}
