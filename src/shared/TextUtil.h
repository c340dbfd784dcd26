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

// Windows-1252 bytes as UTF-8. The five bytes the code page leaves undefined (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) become the control characters of the same number, so every byte string survives
// the way there and back through Utf8ToCp1252Exact.
std::string Cp1252ToUtf8(std::string_view bytes);
// Windows-1252 bytes of UTF-8 text, character for character; false (out unspecified) when the
// text holds a character the code page cannot hold or bytes that are not UTF-8. `bad` receives
// the UTF-8 bytes of the first such character.
bool Utf8ToCp1252Exact(std::string_view s, std::string& out, std::string* bad = nullptr);

}  // namespace qv
