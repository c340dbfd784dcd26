#include "shared/ValueHelpers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "shared/Exceptions.h"
#include "shared/FileUtil.h"
#include "shared/Images.h"
#include "shared/TextUtil.h"

namespace qv {

bool FlagSN(const std::string& value) {
    return value == "S";
}

std::string DefaultIfBlank(const std::string& value, const std::string& def) {
    return Trim(value).empty() ? def : value;
}

namespace {

// The number written in text[pos, pos + len) (0-based); digits only, else a conversion error.
int DigitsAt(const std::string& text, size_t pos, size_t len) {
    int n = 0;
    for (size_t i = pos; i < pos + len; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') throw EConvertError("'" + text + "' is not a valid date");
        n = n * 10 + (c - '0');
    }
    return n;
}

struct TIsoDate {
    int Year, Month, Day;
};

TIsoDate IsoDateParts(const std::string& text) {
    if (text.size() < 10) throw EConvertError("'" + text + "' is not a valid date");
    // Positions 1-4, 6-7 and 9-10; the separators between them are not looked at.
    return {DigitsAt(text, 0, 4), DigitsAt(text, 5, 2), DigitsAt(text, 8, 2)};
}

}  // namespace

TDateTime IsoDateToDate(const std::string& text) {
    const TIsoDate d = IsoDateParts(text);
    if (!IsValidDate(d.Year, d.Month, d.Day)) throw EConvertError("'" + text + "' is not a valid date");
    return EncodeDate(d.Year, d.Month, d.Day);
}

TDateTime IsoDateTimeToDateTime(const std::string& text) {
    const TIsoDate d = IsoDateParts(text);
    if (text.size() < 19) throw EConvertError("'" + text + "' is not a valid date and time");
    // hh:nn:ss at positions 12-19.
    const int h = DigitsAt(text, 11, 2), n = DigitsAt(text, 14, 2), s = DigitsAt(text, 17, 2);
    if (!IsValidDate(d.Year, d.Month, d.Day) || h > 23 || n > 59 || s > 59)
        throw EConvertError("'" + text + "' is not a valid date and time");
    return EncodeDateTime(d.Year, d.Month, d.Day, h, n, s);
}

// ---------------------------------------------------------------------------------------------
// Letter case. Own tables (simple one-to-one mappings) for ASCII, Latin-1 Supplement and
// Latin Extended-A, so that results never depend on the machine's locale. Letters outside these
// blocks are left as they are.

namespace {

char32_t UpperChar(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c < 0x80) return c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;  // à..þ except ÷
    if (c == 0xFF) return 0x178;                               // ÿ -> Ÿ
    if (c < 0x100 || c > 0x17F) return c;
    // Latin Extended-A: pairs upper/lower, with a few exceptions.
    if (c == 0x131) return U'I';  // dotless i
    if (c == 0x17F) return U'S';  // long s
    if (c == 0x130 || c == 0x138 || c == 0x149 || c == 0x178) return c;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c - 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
    return c;
}

char32_t LowerChar(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    if (c < 0x80) return c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // À..Þ except ×
    if (c < 0x100 || c > 0x17F) return c;
    if (c == 0x130) return U'i';  // capital I with dot above
    if (c == 0x178) return 0xFF;  // Ÿ -> ÿ
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c : c + 1;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    return c;
}

std::u32string Lower32(std::u32string s) {
    for (char32_t& c : s) c = LowerChar(c);
    return s;
}

}  // namespace

std::string UpperText(const std::string& text) {
    std::u32string s = Utf8ToUtf32(text);
    for (char32_t& c : s) c = UpperChar(c);
    return Utf32ToUtf8(s);
}

std::string LowerText(const std::string& text) {
    return Utf32ToUtf8(Lower32(Utf8ToUtf32(text)));
}

std::string CapitalizeName(const std::string& name) {
    std::u32string s = Lower32(Utf8ToUtf32(name));
    // Only a blank starts a word: "pé-de-moleque" keeps its lower-case "de".
    for (size_t i = 0; i < s.size(); ++i)
        if (i == 0 || s[i - 1] == U' ') s[i] = UpperChar(s[i]);

    // Each particle in turn, every occurrence regardless of case, searched left to right and
    // resumed after the replaced text (so "de de" lowers only the first).
    static const std::u32string kParticles[] = {U" da ", U" de ", U" do ", U" das ", U" dos ", U" e "};
    for (const std::u32string& p : kParticles) {
        std::u32string out;
        out.reserve(s.size());
        size_t i = 0;
        while (i < s.size()) {
            bool match = i + p.size() <= s.size();
            for (size_t k = 0; match && k < p.size(); ++k) match = LowerChar(s[i + k]) == p[k];
            if (match) {
                out += p;
                i += p.size();
            } else {
                out += s[i++];
            }
        }
        s = std::move(out);
    }
    return Utf32ToUtf8(s);
}

// ---------------------------------------------------------------------------------------------
// JPEG stretching.

namespace {

void ResizeJpegOrThrow(int width, int height, const std::filesystem::path& source,
                       const std::filesystem::path& target, std::vector<std::string>* warnings) {
    if (width <= 0 || height <= 0) return;
    std::string jpeg;
    if (!TryReadWholeFile(source, jpeg) || jpeg.empty()) return;
    // The decoder shrinks in the DCT domain as far as it can while the picture stays at least as
    // large as the target; the filter does the rest.
    TJpegDecode how;
    how.MinWidth = width;
    how.MinHeight = height;
    how.Upright = true;
    how.Warnings = warnings;
    const std::string encoded = EncodeJpeg(StretchBitmap(DecodeJpeg(jpeg, how), width, height), 90);
    try {
        WriteWholeFile(target, encoded);
    } catch (const EInOutError&) {
        // A half-written picture is worse than none: the caller tests for the file.
        std::error_code ec;
        std::filesystem::remove(target, ec);
    }
}

}  // namespace

void ResizeJpeg(int width, int height, const std::filesystem::path& source,
                const std::filesystem::path& target, std::vector<std::string>* warnings) {
    try {
        ResizeJpegOrThrow(width, height, source, target, warnings);
    } catch (...) {
        // Every failure is silent; the caller checks that Target exists.
    }
}

// ---------------------------------------------------------------------------------------------

std::string Md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1)
        throw Exception("MD5 digest failed");
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

std::string Scramble(const std::string& text, const std::string& key, const std::string& mode) {
    const bool scramble = mode == "CRIPT";
    const std::u16string t = Utf8ToUtf16(scramble ? UpperText(text) : text);
    std::u16string k = Utf8ToUtf16(key);
    if (k.size() < t.size()) k = t;
    const size_t n = t.size(), m = k.size();
    std::u16string out(n, u'\0');
    for (size_t i = 0; i < n; ++i) {
        // The key is read from its last character backwards.
        const unsigned shift = static_cast<unsigned>(k[m - 1 - i]) % 36u;
        const unsigned code = static_cast<unsigned>(t[i]);
        out[i] = static_cast<char16_t>((scramble ? code + shift : code + 65536u - shift) & 0xFFFFu);
    }
    return Utf16ToUtf8(out);
}

bool IsJpeg(const std::string& bytes) {
    try {
        const TJpegInfo info = ReadJpegInfo(bytes);
        return info.Width > 0 && info.Height > 0;
    } catch (const EConvertError&) {
        return false;
    }
}

}  // namespace qv
