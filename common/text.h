#pragma once
#include <string>
#include <string_view>

// Unicode White_Space: the ASCII spaces and controls tab to carriage
// return, NEL, no-break space and the other Unicode spaces and separators.
// Zero-width characters are not white space.
bool IsWhiteSpace(char32_t c);

// Texts from the user, the command line and agent.ini, without white space
// at either end. Malformed UTF-8 is not white space and stays.
std::string TrimWhiteSpace(std::string_view s);
std::u16string TrimWhiteSpace(std::u16string_view s);
