#include "common/text.h"

#include <gtest/gtest.h>

namespace {

// The same definition serves the form, the command line and agent.ini, so
// a clinic name typed with a no-break or ideographic space is stored alike.
TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  مرکز  ", "مرکز"},
      {"\u00A0مرکز درمانی\u3000", "مرکز درمانی"},       // inner space stays
      {"\u2007\u202F\u205F\u2028x\u2029\u0085\u1680", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},               // zero-width space is not white space
      {"\uFEFFx", "\uFEFFx"},
      {"\xA0x\xA0", "\xA0x\xA0"},                       // stray bytes are not U+00A0
      {" \xE3\x80", "\xE3\x80"},                        // a truncated sequence stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimWhiteSpace(c.in), c.out);
    std::u16string wide;
    // The UTF-16 form agrees on the basic plane.
    bool ascii = true;
    for (char ch : c.in) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) {
      for (char ch : c.in) wide.push_back(static_cast<char16_t>(ch));
      std::u16string expect;
      for (char ch : c.out) expect.push_back(static_cast<char16_t>(ch));
      EXPECT_EQ(TrimWhiteSpace(std::u16string_view(wide)), expect);
    }
  }
  EXPECT_EQ(TrimWhiteSpace(std::u16string_view(u"\u3000\u00A0نام\u2003")), u"نام");
}

}  // namespace
