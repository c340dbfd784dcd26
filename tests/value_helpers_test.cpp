#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shared/DateTime.h"
#include "shared/Exceptions.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"
#include "support/TestSupport.h"

namespace {

using qv::TDateTime;

// ---------------------------------------------------------------------------------------------
// Flags and blanks

TEST(FlagSN, OnlyExactUpperCaseSIsTrue) {
    const struct {
        const char* Value;
        bool Expected;
    } cases[] = {{"S", true}, {"N", false}, {"s", false}, {" S", false}, {"S ", false}, {"", false}, {"SS", false}};
    for (const auto& c : cases) EXPECT_EQ(qv::FlagSN(c.Value), c.Expected) << "'" << c.Value << "'";
}

TEST(DefaultIfBlank, BlankGivesDefaultOtherwiseValueUntouched) {
    const struct {
        const char* Value;
        const char* Default;
        const char* Expected;
    } cases[] = {
        {"  x ", "y", "  x "}, {"   ", "y", "y"},    {"", "y", "y"},
        {"\t\r\n ", "d", "d"}, {"0", "y", "0"},      {"Açaí", "", "Açaí"},
        {"", "", ""},          {" . ", "y", " . "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::DefaultIfBlank(c.Value, c.Default), c.Expected) << "'" << c.Value << "'";
}

// ---------------------------------------------------------------------------------------------
// ISO date texts

TEST(IsoDateToDate, ReadsFixedPositions) {
    const struct {
        const char* Text;
        int Y, M, D;
    } cases[] = {
        {"2025-03-05", 2025, 3, 5},
        {"2025-03-05T14:30:00", 2025, 3, 5},  // the time is ignored
        {"2024-02-29", 2024, 2, 29},
        {"2025/12/31", 2025, 12, 31},  // separators are not looked at
        {"1899-12-30", 1899, 12, 30},
        {"1850-01-01xyz", 1850, 1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::ToMilliseconds(qv::IsoDateToDate(c.Text)), qv::ToMilliseconds(qv::EncodeDate(c.Y, c.M, c.D)))
            << c.Text;
}

TEST(IsoDateToDate, NoValidDateIsAConversionError) {
    for (const char* text : {"", "2025-3-5", "2025-03-0", "2025-13-01", "2025-00-10", "2025-02-29", "2025-04-31",
                             "abcd-03-05", "2025-03-3x", "2025- 3-05"})
        EXPECT_THROW(qv::IsoDateToDate(text), qv::EConvertError) << "'" << text << "'";
}

TEST(IsoDateTimeToDateTime, ReadsDateAndTimeIgnoringTheRest) {
    const struct {
        const char* Text;
        int Y, Mo, D, H, Mi, S;
    } cases[] = {
        {"2025-03-05T14:30:00.000Z", 2025, 3, 5, 14, 30, 0},
        {"2025-12-31T23:59:59", 2025, 12, 31, 23, 59, 59},
        {"2025-03-05 08:07:06-03:00", 2025, 3, 5, 8, 7, 6},  // no zone conversion
        {"2024-02-29T00:00:00.999", 2024, 2, 29, 0, 0, 0},   // fractions ignored
        {"1899-12-29T06:00:00", 1899, 12, 29, 6, 0, 0},      // before the zero date
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::ToMilliseconds(qv::IsoDateTimeToDateTime(c.Text)),
                  qv::ToMilliseconds(qv::EncodeDateTime(c.Y, c.Mo, c.D, c.H, c.Mi, c.S)))
            << c.Text;
    // 31 December 2025 23:59:59 as a date-time value: whole days plus the fraction of the day.
    const TDateTime v = qv::IsoDateTimeToDateTime("2025-12-31T23:59:59");
    EXPECT_EQ(qv::FormatDateTime("dd/mm/yyyy hh:nn:ss", v), "31/12/2025 23:59:59");
}

TEST(IsoDateTimeToDateTime, NoValidDateOrTimeIsAConversionError) {
    for (const char* text : {"", "2025-03-05", "2025-03-05T14:30", "2025-03-05T14:30:0", "2025-13-05T14:30:00",
                             "2025-02-30T10:00:00", "2025-03-05T24:00:00", "2025-03-05T12:60:00",
                             "2025-03-05T12:00:60", "2025-03-05Tab:cd:ef"})
        EXPECT_THROW(qv::IsoDateTimeToDateTime(text), qv::EConvertError) << "'" << text << "'";
}

// ---------------------------------------------------------------------------------------------
// Letter case and names

TEST(CapitalizeName, WordsParticlesAndAccents) {
    const struct {
        const char* Name;
        const char* Expected;
    } cases[] = {
        {"PÃO DE QUEIJO E CAFÉ", "Pão de Queijo e Café"},
        {"SUCO DE DE UVA", "Suco de De Uva"},  // adjacent particles share a blank: only the first
        {"PÉ-DE-MOLEQUE DO SUL", "Pé-de-moleque do Sul"},
        {"", ""},
        {"JOÃO DA SILVA DOS SANTOS", "João da Silva dos Santos"},
        {"MARIA DAS DORES E SOUZA", "Maria das Dores e Souza"},
        {"PÃO E E MEL", "Pão e E Mel"},
        {"ÇÃO ÂNGELO ÉDEN ÜBER ÓTICA ÍNDIO ÚRSULA ÕES ÀS", "Ção Ângelo Éden Über Ótica Índio Úrsula Ões Às"},
        {"açaí com guaraná", "Açaí Com Guaraná"},
        {"D'ÁVILA DE SOUZA", "D'ávila de Souza"},  // apostrophe and full stop do not start a word
        {"S.A. COMÉRCIO", "S.a. Comércio"},
        {"DE SOUZA", "De Souza"},  // a particle needs a blank on both sides
        {"CASA DE", "Casa De"},
        {"ANA  DE SOUZA", "Ana  de Souza"},
        {" DA SILVA", " da Silva"},
        {"ŁÓDŹ E ŒUVRE ŠŽ", "Łódź e Œuvre Šž"},  // Latin Extended-A
        {"ÿVES ÆRØ ÞOR", "Ÿves Ærø Þor"},
        {"ΩMEGA 3 ß", "Ωmega 3 ß"},  // letters outside the tables stay as they are
    };
    for (const auto& c : cases) EXPECT_EQ(qv::CapitalizeName(c.Name), c.Expected) << c.Name;
}

TEST(CapitalizeName, DoesNotDependOnTheProcessLocale) {
    // The C locale knows no accented letters; the result must not change.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(qv::CapitalizeName("ÉRICA DA CONCEIÇÃO"), "Érica da Conceição");
    std::setlocale(LC_ALL, "");
    EXPECT_EQ(qv::CapitalizeName("ÉRICA DA CONCEIÇÃO"), "Érica da Conceição");
}

TEST(UpperLowerText, LatinLettersBothWays) {
    const struct {
        const char* Lower;
        const char* Upper;
    } cases[] = {
        {"ação é ñ ü ç", "AÇÃO É Ñ Ü Ç"},
        {"àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþ", "ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞ"},
        {"āăąćĉċčďđēĕėęěĝğġģĥħĩīĭįĳĵķĺļľŀłńņňŋōŏőœŕŗřśŝşšţťŧũūŭůűųŵŷźżž",
         "ĀĂĄĆĈĊČĎĐĒĔĖĘĚĜĞĠĢĤĦĨĪĬĮĲĴĶĹĻĽĿŁŃŅŇŊŌŎŐŒŔŖŘŚŜŞŠŢŤŦŨŪŬŮŰŲŴŶŹŻŽ"},
        {"x × ÷ 1", "X × ÷ 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::UpperText(c.Lower), c.Upper) << c.Lower;
        EXPECT_EQ(qv::LowerText(c.Upper), c.Lower) << c.Upper;
    }
    // One-way mappings.
    EXPECT_EQ(qv::UpperText("ÿ ß µ"), "Ÿ ß µ");
    EXPECT_EQ(qv::LowerText("Ÿ İ"), "ÿ i");
}

// ---------------------------------------------------------------------------------------------
// MD5

TEST(Md5Hex, Rfc1321Vectors) {
    const struct {
        const char* Text;
        const char* Digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::Md5Hex(c.Text), c.Digest) << c.Text;
}

// ---------------------------------------------------------------------------------------------
// Scrambler

TEST(Scramble, HandComputedResults) {
    const struct {
        const char* Text;
        const char* Key;
        const char* Mode;
        const char* Expected;
    } cases[] = {
        // Key "KEY" read backwards: 'Y' 89 mod 36 = 17, 'E' 69 mod 36 = 33. A+17 = R, B+33 = c.
        {"ab", "KEY", "CRIPT", "Rc"},
        {"Rc", "KEY", "DCRIPT", "AB"},
        // Text longer than key: the upper-cased text "CASA" is the key, read backwards (A S A C):
        // C+29 = '`', A+11 = 'L', S+29 = 'p', A+31 = '`'.
        {"casa", "K", "CRIPT", "`Lp`"},
        // Unscrambling uses its own input as key in that case, so it is not the inverse.
        {"`Lp`", "K", "DCRIPT", "HHlH"},
        // Unscrambling leaves the case alone: a-11 = V, b-17 = Q, c-33 = B.
        {"abc", "KEYS", "DCRIPT", "VQB"},
        // Only exactly "CRIPT" scrambles.
        {"abc", "KEYS", "cript", "VQB"},
        // Key characters beyond ASCII count by their 16-bit code: 'É' 201 mod 36 = 21.
        {"A", "É", "CRIPT", "V"},
        {"", "KEY", "CRIPT", ""},
        {"", "", "DCRIPT", ""},
        // 16-bit wrap-around: U+FFFF + ('Z' 90 mod 36 = 18) = U+0011, and back.
        {"\xEF\xBF\xBF", "Z", "CRIPT", "\x11"},
        {"\x11", "Z", "DCRIPT", "\xEF\xBF\xBF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::Scramble(c.Text, c.Key, c.Mode), c.Expected) << c.Text << " / " << c.Key << " / " << c.Mode;
}

TEST(Scramble, RoundTripWithKeyAtLeastAsLongAsText) {
    const std::string key = "QWERTYUIOPASDFGHJKLZXCVBNMQWERTYUIO";  // 35 letters
    for (const std::string text :
         {"Rua das Flores, 123 - Centro", "açaí & pão de queijo", "12.345.678/0001-90", "x",
          "QWERTYUIOPASDFGHJKLZXCVBNMQWERTYUIO", "emoji 😀 ok", "\xED\x9F\xB0 hangul edge"}) {
        const std::string scrambled = qv::Scramble(text, key, "CRIPT");
        EXPECT_EQ(qv::Utf8ToUtf16(scrambled).size(), qv::Utf8ToUtf16(text).size()) << text;
        EXPECT_NE(scrambled, qv::UpperText(text)) << text;
        EXPECT_EQ(qv::Scramble(scrambled, key, "DCRIPT"), qv::UpperText(text)) << text;
    }
}

TEST(Scramble, ShiftIntoSurrogateRangeSurvivesTheRoundTrip) {
    // U+D7F0 + 18 lands on a lone high surrogate; the result must still unscramble exactly.
    const std::string text = "\xED\x9F\xB0";
    const std::string scrambled = qv::Scramble(text, "Z", "CRIPT");
    ASSERT_EQ(qv::Utf8ToUtf16(scrambled), std::u16string(1, static_cast<char16_t>(0xD802)));
    EXPECT_EQ(qv::Scramble(scrambled, "Z", "DCRIPT"), text);
}

// ---------------------------------------------------------------------------------------------
// JPEG stretching

struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};

// A w x h picture whose left half is red and right half blue, as JPEG at quality 95.
std::vector<unsigned char> MakeJpeg(int w, int h) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            const bool left = x < w / 2;
            p[0] = left ? 220 : 20;
            p[1] = 20;
            p[2] = left ? 20 : 220;
        }
    std::unique_ptr<void, TjDeleter> enc(tjInitCompress());
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(enc.get(), rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0) != 0)
        throw std::runtime_error(tjGetErrorStr2(enc.get()));
    std::vector<unsigned char> jpeg(out, out + size);
    tjFree(out);
    return jpeg;
}

void WriteBytes(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first four entries (zig-zag order) of the first quantisation table.
std::vector<int> FirstQuantEntries(const std::vector<unsigned char>& jpeg) {
    for (size_t i = 0; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) {
            const size_t v = i + 5;  // marker, length (2), precision/table id
            return {jpeg[v], jpeg[v + 1], jpeg[v + 2], jpeg[v + 3]};
        }
    return {};
}

TEST(ResizeJpeg, StretchesToExactlyTheSizeAskedAtQuality90) {
    qvtest::TempHome home;
    const struct {
        int SrcW, SrcH, W, H;
    } cases[] = {
        {64, 48, 30, 90},     // narrower and taller: aspect not kept
        {16, 16, 100, 20},    // enlarged one way, nearly kept the other
        {800, 600, 50, 40},   // far smaller: the decoder's own down-scaling does most of the work
        {640, 480, 640, 480}, // same size
        {333, 251, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.SrcW) + "x" + std::to_string(c.SrcH) + " -> " + std::to_string(c.W) + "x" +
                     std::to_string(c.H));
        const auto src = home.Path() / "origem.jpg";
        const auto dst = home.Path() / "destino.jpg";
        std::filesystem::remove(dst);
        WriteBytes(src, MakeJpeg(c.SrcW, c.SrcH));

        qv::ResizeJpeg(c.W, c.H, src, dst);
        ASSERT_TRUE(std::filesystem::exists(dst));
        const std::vector<unsigned char> jpeg = ReadBytes(dst);

        std::unique_ptr<void, TjDeleter> dec(tjInitDecompress());
        int w = 0, h = 0, subsamp = 0, cs = 0;
        ASSERT_EQ(tjDecompressHeader3(dec.get(), jpeg.data(), jpeg.size(), &w, &h, &subsamp, &cs), 0);
        EXPECT_EQ(w, c.W);
        EXPECT_EQ(h, c.H);
        // libjpeg's luminance table at quality 90: 16, 11, 12, 14 scaled by 20% and rounded.
        EXPECT_EQ(FirstQuantEntries(jpeg), (std::vector<int>{3, 2, 2, 3}));

        if (c.W >= 8) {
            // Stretched, not cropped: red on the left edge, blue on the right edge, each row.
            std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
            ASSERT_EQ(tjDecompress2(dec.get(), jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
            for (int y : {0, h / 2, h - 1}) {
                const unsigned char* left = &rgb[static_cast<size_t>(y) * w * 3];
                const unsigned char* right = &rgb[(static_cast<size_t>(y) * w + w - 1) * 3];
                EXPECT_GT(left[0], 180) << "row " << y;
                EXPECT_LT(left[2], 60) << "row " << y;
                EXPECT_LT(right[0], 60) << "row " << y;
                EXPECT_GT(right[2], 180) << "row " << y;
            }
        }
    }
}

TEST(ResizeJpeg, FailuresLeaveNoTargetAndRaiseNothing) {
    qvtest::TempHome home;
    const auto good = home.Path() / "bom.jpg";
    WriteBytes(good, MakeJpeg(40, 30));
    const auto notJpeg = home.Path() / "texto.jpg";
    std::ofstream(notJpeg) << "isto nao e um jpeg";
    const auto truncated = home.Path() / "cortado.jpg";
    {
        std::vector<unsigned char> bytes = MakeJpeg(40, 30);
        bytes.resize(20);
        WriteBytes(truncated, bytes);
    }
    const struct {
        const char* Name;
        std::filesystem::path Source, Target;
        int W, H;
    } cases[] = {
        {"missing source", home.Path() / "nao_existe.jpg", home.Path() / "a.jpg", 10, 10},
        {"not a JPEG", notJpeg, home.Path() / "b.jpg", 10, 10},
        {"truncated JPEG", truncated, home.Path() / "c.jpg", 10, 10},
        {"target folder missing", good, home.Path() / "sem_pasta" / "d.jpg", 10, 10},
        {"zero width", good, home.Path() / "e.jpg", 0, 10},
        {"negative height", good, home.Path() / "f.jpg", 10, -3},
    };
    for (const auto& c : cases) {
        EXPECT_NO_THROW(qv::ResizeJpeg(c.W, c.H, c.Source, c.Target)) << c.Name;
        EXPECT_FALSE(std::filesystem::exists(c.Target)) << c.Name;
    }
}

}  // namespace
