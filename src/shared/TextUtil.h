#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Blanks (code 32 and below) removed from both ends, as the ERP's "trim" does.
std::string Trim(std::string_view s);
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);
bool SameText(std::string_view a, std::string_view b);  // ASCII case-insensitive equality
bool StartsWith(std::string_view s, std::string_view prefix);
// A text as the lines a memo shows: split at each LF, a CR just before it dropped. A text
// without a line break is one line; an empty text is one empty line.
std::vector<std::string> MemoLinesOf(std::string_view text);

// UTF-8 <-> code points. Invalid bytes decode as U+FFFD. Lone surrogates are encoded like
// any other code point (so UTF-16 arithmetic on text round-trips).
std::u32string Utf8ToUtf32(std::string_view s);
std::string Utf32ToUtf8(std::u32string_view s);
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// Windows-1252 text of UTF-8 input; characters it cannot hold become '?'.
std::string Utf8ToCp1252(std::string_view s);

}  // namespace qv
