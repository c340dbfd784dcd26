#include "shared/JsonText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/TextUtil.h"

namespace qv {

void AppendJsonString(std::string& out, std::string_view text, THexCase hexCase) {
    out += '"';
    AppendJsonEscaped(out, text, hexCase);
    out += '"';
}

namespace {

// Bytes written as they are: printable ASCII other than quote, backslash and slash.
constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 32; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '/';
    return t;
}();

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view text, THexCase hexCase) {
    static const char* kUpper = "0123456789ABCDEF";
    static const char* kLower = "0123456789abcdef";
    const char* hex = hexCase == THexCase::Upper ? kUpper : kLower;
    // Escapes gather in a small buffer and go out in one append with the plain run before them:
    // a record's text breaks its plain runs at every quote.
    char buf[512];
    size_t n = 0;
    auto flush = [&] {
        out.append(buf, n);
        n = 0;
    };
    auto room = [&](size_t k) {
        if (n + k > sizeof buf) flush();
    };
    auto unit = [&](unsigned u) {
        buf[n++] = '\\';
        buf[n++] = 'u';
        buf[n++] = hex[(u >> 12) & 0xF];
        buf[n++] = hex[(u >> 8) & 0xF];
        buf[n++] = hex[(u >> 4) & 0xF];
        buf[n++] = hex[u & 0xF];
    };
    auto codePoint = [&](char32_t cp) {
        room(12);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(static_cast<unsigned>(cp));
        }
    };
    const char* s = text.data();
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        size_t plain = i;
        while (plain < size && kPlain[static_cast<unsigned char>(s[plain])]) ++plain;
        if (plain > i) {
            const size_t len = plain - i;
            if (len > sizeof buf / 2) {
                flush();
                out.append(s + i, len);
            } else {
                room(len);
                std::memcpy(buf + n, s + i, len);
                n += len;
            }
            i = plain;
            if (i == size) break;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            room(6);
            const char* esc = nullptr;
            switch (c) {
                case '"':
                    esc = "\\\"";
                    break;
                case '\\':
                    esc = "\\\\";
                    break;
                case '/':
                    esc = "\\/";
                    break;
                case '\b':
                    esc = "\\b";
                    break;
                case '\t':
                    esc = "\\t";
                    break;
                case '\n':
                    esc = "\\n";
                    break;
                case '\f':
                    esc = "\\f";
                    break;
                case '\r':
                    esc = "\\r";
                    break;
                default:
                    break;
            }
            if (esc) {
                buf[n++] = esc[0];
                buf[n++] = esc[1];
            } else if (c < 32) {
                unit(c);
            } else {
                buf[n++] = static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // One multi-byte character: decode it and write its UTF-16 units.
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > size) len = 1;
        char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool whole = len > 1;
        for (size_t k = 1; whole && k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            whole = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (whole) {
            codePoint(cp);
        } else {
            // a broken sequence: its bytes as the decoder reads them on their own
            for (char32_t each : Utf8ToUtf32(text.substr(i, len))) codePoint(each);
        }
        i += len;
    }
    flush();
}

std::string JsonString(std::string_view text, THexCase hexCase) {
    std::string out;
    out.reserve(text.size() + 2);
    AppendJsonString(out, text, hexCase);
    return out;
}

void AppendJsonFloat(std::string& out, double v) {
    if (!std::isfinite(v) || v == 0) {
        out += '0';
        return;
    }
    // printf's "%.15G" (to_chars in general form with a precision is specified as that
    // conversion, and skips the locale and the stream machinery); trailing zeros of the
    // fraction and the point dropped, the exponent without "+" and leading zeros.
    char buf[48];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    const char* begin = buf;
    const char* end = r.ptr;
    const char* e = std::find(begin, end, 'e');
    const char* mantEnd = e;
    if (std::find(begin, mantEnd, '.') != mantEnd) {
        while (mantEnd > begin && mantEnd[-1] == '0') --mantEnd;
        if (mantEnd > begin && mantEnd[-1] == '.') --mantEnd;
    }
    out.append(begin, mantEnd);
    if (e == end) return;
    int exp = 0;
    const char* digits = e + 1;
    if (*digits == '+') ++digits;
    std::from_chars(digits, end, exp);
    out += 'E';
    char expBuf[8];
    const auto x = std::to_chars(expBuf, expBuf + sizeof expBuf, exp);
    out.append(expBuf, x.ptr);
}

std::string FormatJsonFloat(double v) {
    std::string out;
    AppendJsonFloat(out, v);
    return out;
}

}  // namespace qv
