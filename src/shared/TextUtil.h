#pragma once
#include <string>
#include <string_view>

namespace qv {

// Blanks (code 32 and below) removed from both ends, as the ERP's "trim" does.
std::string Trim(std::string_view s);
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);
bool SameText(std::string_view a, std::string_view b);  // ASCII case-insensitive equality
bool StartsWith(std::string_view s, std::string_view prefix);

// UTF-8 <-> code points. Invalid bytes decode as U+FFFD. Lone surrogates are encoded like
// any other code point (so UTF-16 arithmetic on text round-trips).
std::u32string Utf8ToUtf32(std::string_view s);
std::string Utf32ToUtf8(std::u32string_view s);
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// Windows-1252 text of UTF-8 input; characters it cannot hold become '?'.
std::string Utf8ToCp1252(std::string_view s);

}  // namespace qv
