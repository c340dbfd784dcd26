/*
 * Encodes with OpenSSL's EVP_EncodeBlock over pieces of whole three-byte groups, then optionally
 * cuts the text into CR LF separated lines.
 */
#include "shared/Base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace qv {

std::string Base64Encode(std::string_view bytes, size_t lineLength) {
    // Encoded in pieces of whole three-byte groups (EVP_EncodeBlock takes an int length).
    constexpr size_t kPiece = 3 * (1u << 20);
    // Four characters per three bytes, rounded up, plus one for the terminator EVP_EncodeBlock
    // writes: 10 bytes reserve 16 + 1.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    size_t written = 0;
    for (size_t pos = 0; pos < bytes.size(); pos += kPiece) {
        const size_t len = std::min(kPiece, bytes.size() - pos);
        written += static_cast<size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(text.data() + written),
            reinterpret_cast<const unsigned char*>(bytes.data() + pos), static_cast<int>(len)));
    }
    text.resize(written);
    // 200 characters at 76 per line give lines of 76, 76 and 48 joined by two CR LF.
    if (lineLength == 0 || text.size() <= lineLength) return text;

    std::string out;
    out.reserve(text.size() + text.size() / lineLength * 2);
    for (size_t pos = 0; pos < text.size(); pos += lineLength) {
        if (pos > 0) out += "\r\n";
        out.append(text, pos, lineLength);
    }
    return out;
}

}  // namespace qv
