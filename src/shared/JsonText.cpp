#include "shared/JsonText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "shared/TextUtil.h"

namespace qv {

void AppendJsonString(std::string& out, std::string_view text, THexCase hexCase) {
    out += '"';
    AppendJsonEscaped(out, text, hexCase);
    out += '"';
}

void AppendJsonEscaped(std::string& out, std::string_view text, THexCase hexCase) {
    static const char* kUpper = "0123456789ABCDEF";
    static const char* kLower = "0123456789abcdef";
    const char* hex = hexCase == THexCase::Upper ? kUpper : kLower;
    auto unit = [&](unsigned u) {
        out += "\\u";
        out += hex[(u >> 12) & 0xF];
        out += hex[(u >> 8) & 0xF];
        out += hex[(u >> 4) & 0xF];
        out += hex[u & 0xF];
    };
    size_t i = 0;
    while (i < text.size()) {
        // Runs of characters written as they are go in one append.
        size_t plain = i;
        while (plain < text.size()) {
            const unsigned char p = static_cast<unsigned char>(text[plain]);
            if (p < 32 || p >= 0x80 || p == '"' || p == '\\' || p == '/') break;
            ++plain;
        }
        if (plain > i) {
            out.append(text.data() + i, plain - i);
            i = plain;
            if (i == text.size()) break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '/':
                    out += "\\/";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    if (c < 32)
                        unit(c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // One multi-byte character: decode it and write its UTF-16 units.
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > text.size()) len = 1;
        const std::u32string cps = Utf8ToUtf32(text.substr(i, len));
        for (char32_t cp : cps) {
            if (cp >= 0x10000) {
                cp -= 0x10000;
                unit(0xD800 + (cp >> 10));
                unit(0xDC00 + (cp & 0x3FF));
            } else {
                unit(static_cast<unsigned>(cp));
            }
        }
        i += len;
    }
}

std::string JsonString(std::string_view text, THexCase hexCase) {
    std::string out;
    out.reserve(text.size() + 2);
    AppendJsonString(out, text, hexCase);
    return out;
}

std::string FormatJsonFloat(double v) {
    if (!std::isfinite(v)) return "0";
    if (v == 0) return "0";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15G", v);
    std::string s(buf);
    // %G gives "1.5E-07" / "1E+20": write the exponent without "+" and leading zeros.
    const auto e = s.find('E');
    std::string mant = e == std::string::npos ? s : s.substr(0, e);
    if (mant.find('.') != std::string::npos) {
        while (!mant.empty() && mant.back() == '0') mant.pop_back();
        if (!mant.empty() && mant.back() == '.') mant.pop_back();
    }
    if (e == std::string::npos) return mant;
    const int exp = std::atoi(s.c_str() + e + 1);
    return mant + "E" + std::to_string(exp);
}

}  // namespace qv
