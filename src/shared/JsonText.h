#pragma once
#include <string>
#include <string_view>

namespace qv {

enum class THexCase { Upper, Lower };

// Appends the JSON string literal of UTF-8 text: quote, backslash and slash escaped by a
// backslash; \b \t \n \f \r; every other character below 32 and every character above 127 as
// \u with four hexadecimal digits of its UTF-16 code unit(s), in the case given.
void AppendJsonString(std::string& out, std::string_view text, THexCase hexCase);
// The same without the quotes around it, for text written piece by piece. Each piece must end
// on a character boundary.
void AppendJsonEscaped(std::string& out, std::string_view text, THexCase hexCase);
std::string JsonString(std::string_view text, THexCase hexCase);

// A floating-point value as the shortest general text with at most 15 significant digits and
// "." as decimal separator; exponent form ("1E20", "1.5E-7") only for very large or very small
// magnitudes. 10 gives "10", 12.5 "12.5", 0.1 "0.1". NaN and infinities give "0".
std::string FormatJsonFloat(double v);
// The same, appended.
void AppendJsonFloat(std::string& out, double v);

}  // namespace qv
