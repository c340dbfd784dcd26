#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Base64 (RFC 4648, with "=" padding) of raw bytes. With a line length, the text is cut into
// lines of that many characters joined by CR LF (no break after the last line); 0 gives one line.
std::string Base64Encode(std::string_view bytes, size_t lineLength = 0);

// The line length used where the program writes Base64 with line breaks.
inline constexpr size_t kBase64LineLength = 76;

}  // namespace qv
