/*
 * Checks the date-time, JSON text, INI and code-page helpers against fixed expectations. A
 * TDateTime holds a day count as a double: whole days from day zero, plus the fraction of a day
 * for the time. The encode, decode and format calls are checked to agree with one another, and to
 * refuse any value that has no calendar moment. The fast JSON writers are compared, over seeded
 * random input, with reference forms kept in this file, which are built one character or one
 * printf call at a time.
 */
#include "shared/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "shared/Exceptions.h"
#include "shared/IniFile.h"
#include "shared/JsonText.h"
#include "shared/TextUtil.h"

using namespace qv;

TEST(DateTime, ZeroDateAndFractions) {
    // Day zero is the base date and noon is half a day, so 14:30 is 14.5 / 24 = 0.6041666…, which
    // is written with 15 significant digits as the last check expects.
    EXPECT_EQ(EncodeDate(1899, 12, 30).Value, 0.0);
    EXPECT_EQ(EncodeTime(12, 0, 0).Value, 0.5);
    EXPECT_EQ(DateTimeToIsoZ(TDateTime()), "1899-12-30T00:00:00.000Z");
    EXPECT_EQ(DateTimeToIsoZ(EncodeDateTime(2025, 3, 5, 14, 30, 0, 123)), "2025-03-05T14:30:00.123Z");
    EXPECT_EQ(FormatJsonFloat(EncodeTime(14, 30, 0).Value), "0.604166666666667");
}

TEST(DateTime, RoundTripsAcrossCalendar) {
    struct Case { int y, m, d, h, n, s, ms; };
    // The cases cover day zero, a value before day zero (a negative day count), a leap day, the
    // last day of the calendar, and milliseconds up to 999. Each must come back unchanged through
    // encoding and decoding.
    for (const Case c : {Case{1899, 12, 30, 0, 0, 0, 0}, Case{1900, 2, 28, 23, 59, 59, 999},
                         Case{2024, 2, 29, 12, 0, 0, 1}, Case{1850, 6, 15, 6, 30, 0, 0},
                         Case{9999, 12, 31, 23, 59, 59, 0}, Case{2025, 12, 31, 23, 59, 59, 0}}) {
        const auto p = DecodeDateTime(EncodeDateTime(c.y, c.m, c.d, c.h, c.n, c.s, c.ms));
        EXPECT_EQ(p.Year, c.y);
        EXPECT_EQ(p.Month, c.m);
        EXPECT_EQ(p.Day, c.d);
        EXPECT_EQ(p.Hour, c.h);
        EXPECT_EQ(p.Minute, c.n);
        EXPECT_EQ(p.Second, c.s);
        EXPECT_EQ(p.MilliSecond, c.ms);
    }
}

TEST(DateTime, WeekdayAndInvalidDates) {
    // DayOfWeek counts from 1 on Sunday, so a Wednesday gives 4.
    EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 13)), 1);  // a Sunday
    EXPECT_EQ(DayOfWeek(EncodeDate(2025, 3, 5)), 4);    // a Wednesday
    // Impossible days, month 13 and hour 24 throw EConvertError instead of giving a value.
    EXPECT_THROW(EncodeDate(2025, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(2025, 13, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0), EConvertError);
}

TEST(JsonText, EscapesAndNumbers) {
    EXPECT_EQ(JsonString("a\"b\\c/d\n\x01\xC3\xA7", THexCase::Upper), R"("a\"b\\c\/d\n\u0001\u00E7")");
    EXPECT_EQ(JsonString("\xC3\xA7\xF0\x9F\x98\x80", THexCase::Lower), R"("\u00e7\ud83d\ude00")");
    // Whole values lose the point. Very large or very small magnitudes switch to an E exponent
    // that has no plus sign and no leading zeros.
    EXPECT_EQ(FormatJsonFloat(10), "10");
    EXPECT_EQ(FormatJsonFloat(12.5), "12.5");
    EXPECT_EQ(FormatJsonFloat(0.1), "0.1");
    EXPECT_EQ(FormatJsonFloat(-3.25), "-3.25");
    EXPECT_EQ(FormatJsonFloat(1e20), "1E20");
    EXPECT_EQ(FormatJsonFloat(1.5e-7), "1.5E-7");
}

namespace {

// The written forms as first defined, one character or one printf call at a time: the fast
// writers must give exactly these texts (the inbox and the held files keep them, and a record
// written again must compare equal to its stored text).
std::string ReferenceEscaped(std::string_view text, THexCase hexCase) {
    std::string out;
    auto unit = [&](unsigned u) {
        char b[8];
        std::snprintf(b, sizeof b, hexCase == THexCase::Upper ? "\\u%04X" : "\\u%04x", u & 0xFFFF);
        out += b;
    };
    size_t i = 0;
    while (i < text.size()) {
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
        // The lead byte gives the sequence length: 110xxxxx means two bytes, 1110xxxx three, and
        // 11110xxx four. A continuation byte, or any lead byte from 0xF8 up, counts as one byte on
        // its own.
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is taken one byte at a time, so the slice
        // never reaches past the end.
        if (i + len > text.size()) len = 1;
        // Every code point that Utf8ToUtf32 yields for the slice is written. For broken bytes, the
        // reference follows what that function returns.
        for (char32_t cp : Utf8ToUtf32(text.substr(i, len))) {
            // Subtract 0x10000, then add the high ten bits to 0xD800 and the low ten to 0xDC00.
            // For 0x10000 itself this gives 0xD800 followed by 0xDC00.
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
    return out;
}

std::string ReferenceFloat(double v) {
    // NaN, both infinities, 0 and -0.0 all give "0".
    if (!std::isfinite(v) || v == 0) return "0";
    char buf[40];
    // %.15G keeps 15 significant digits and switches to an exponent for large or small values, so
    // 1e20 prints as 1E+20 and 1.5e-7 as 1.5E-07.
    std::snprintf(buf, sizeof buf, "%.15G", v);
    std::string s(buf);
    const auto e = s.find('E');
    std::string mant = e == std::string::npos ? s : s.substr(0, e);
    // Zeros after the point, and then a bare point, are dropped. A mantissa without a point keeps
    // its zeros, so 100 stays 100.
    if (mant.find('.') != std::string::npos) {
        while (!mant.empty() && mant.back() == '0') mant.pop_back();
        if (!mant.empty() && mant.back() == '.') mant.pop_back();
    }
    if (e == std::string::npos) return mant;
    // atoi drops the plus sign and the exponent's leading zeros: E+20 becomes E20, and E-07
    // becomes E-7.
    return mant + "E" + std::to_string(std::atoi(s.c_str() + e + 1));
}

}  // namespace

TEST(JsonText, WritersGiveTheTextsOfTheirReferenceForms) {
    // A fixed seed gives every run the same inputs, so the round number in a failure message
    // points at one repeatable case.
    std::mt19937_64 rng(20261214);
    // texts: random bytes (broken UTF-8 included), weighted towards the bytes that need care,
    // long enough to cross the writer's buffer
    const std::string special =
        "\"\\/\b\t\n\f\r\x01\x1F\x7F\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80\x80\xBF\xF8\xFF";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Rounds 0 to 1999 draw lengths below 40; rounds 2000 to 2999 draw lengths below 3000.
        const size_t len = rng() % (round < 2000 ? 40 : 3000);
        for (size_t k = 0; k < len; ++k) {
            // One byte in four comes from the special set, one in four is any byte, and half are
            // lower-case letters.
            const unsigned pick = rng() % 4;
            text += pick == 0   ? special[rng() % special.size()]
                    : pick == 1 ? static_cast<char>(rng() % 256)
                                : static_cast<char>('a' + rng() % 26);
        }
        // Starting from non-empty text checks that the writer appends instead of replacing. The
        // lower-case pass starts from an empty string.
        std::string got = "prefix";
        AppendJsonEscaped(got, text, THexCase::Upper);
        ASSERT_EQ(got, "prefix" + ReferenceEscaped(text, THexCase::Upper)) << "round " << round;
        std::string lower;
        AppendJsonEscaped(lower, text, THexCase::Lower);
        ASSERT_EQ(lower, ReferenceEscaped(text, THexCase::Lower)) << "round " << round;
    }

    // numbers: edge values, then random bit patterns and values of money and time
    const double edges[] = {1,
                            -1,
                            0.1,
                            1e15,
                            1e16,
                            999999999999999.0,
                            1234567890123456.0,
                            1e-4,
                            1e-5,
                            0.00012345,
                            1.5e-7,
                            1e20,
                            1e308,
                            -1e-308,
                            5e-324,
                            2.2250738585072014e-308,
                            0.604166666666667,
                            12.5,
                            99.995,
                            1e21,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::infinity(),
                            -0.0};
    for (double v : edges) EXPECT_EQ(FormatJsonFloat(v), ReferenceFloat(v)) << v;
    for (int round = 0; round < 200000; ++round) {
        double v;
        // Every third value is a random bit pattern, so NaNs, infinities and subnormals occur. The
        // rest are cents between -10,000,000.00 and 9,999,999.99, or millisecond fractions of a
        // day.
        if (round % 3 == 0) {
            const uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
        } else if (round % 3 == 1) {
            v = static_cast<double>(static_cast<int64_t>(rng() % 2000000000) - 1000000000) / 100.0;
        } else {
            v = static_cast<double>(rng() % 86400000) / 86400000.0;
        }
        std::string got = "x";
        AppendJsonFloat(got, v);
        ASSERT_EQ(got, "x" + ReferenceFloat(v)) << round;
    }

    // dates as the pattern formatter writes them, first and last days and millisecond rounding
    for (double v : {-693593.0, 0.0, 1.5, 45000.123456789, 2958465.99999, 2958465.999999999,
                     36526.0 + 1.0 / 86400000.0}) {
        const TDateTime dt(v);
        EXPECT_EQ(DateTimeToIsoZ(dt), FormatDateTime("yyyy-mm-ddThh:nn:ss.zzzZ", dt)) << v;
    }
    for (int round = 0; round < 20000; ++round) {
        // Day numbers are drawn in steps of 1/100000 of a day across the calendar: 365205800000 /
        // 100000 = 3652058 days, so the values run from -693593 to just below 2958465.
        const TDateTime dt(-693593.0 + static_cast<double>(rng() % 365205800000ULL) / 100000.0);
        ASSERT_EQ(DateTimeToIsoZ(dt), FormatDateTime("yyyy-mm-ddThh:nn:ss.zzzZ", dt)) << dt.Value;
        std::string parts;
        // The three calls append date only, time only, and then date and time joined by a space,
        // which the concatenated pattern mirrors.
        AppendDateTimeText(parts, dt, true, false);
        AppendDateTimeText(parts, dt, false, true);
        AppendDateTimeText(parts, dt, true, true);
        ASSERT_EQ(parts, FormatDateTime("yyyy-mm-ddhh:nn:ss.zzzyyyy-mm-dd hh:nn:ss.zzz", dt)) << dt.Value;
    }
}

TEST(IniFile, CaseInsensitiveTrimmedWithDefaults) {
    // Section and key names match in any case, and spaces around keys and values are cut. CRLF and
    // LF line ends both work, and a line starting with ';' is skipped. A missing key gives the
    // default passed in.
    const auto ini = TIniFile::FromText("[conexao]\r\n  BASE =  erp \r\nhost=10.0.0.1\n; note\n[Other]\nx=1\n");
    EXPECT_EQ(ini.ReadString("CONEXAO", "Base"), "erp");
    EXPECT_EQ(ini.ReadString("Conexao", "HOST"), "10.0.0.1");
    EXPECT_EQ(ini.ReadString("CONEXAO", "Port", "5432"), "5432");
    EXPECT_EQ(ini.ReadInteger("other", "X", 7), 1);
    EXPECT_EQ(ini.ReadInteger("other", "missing", 7), 7);
    // A file that cannot be read still gives an object, one that reports not Loaded.
    EXPECT_FALSE(TIniFile("/nonexistent/config.ini").Loaded());
}

TEST(TextUtil, Cp1252) {
    // A character that has a code-page form maps to one byte; one that has none becomes '?'.
    EXPECT_EQ(Utf8ToCp1252("a\xC3\xA7\xE2\x82\xAC\xE4\xB8\xAD"), std::string("a\xE7\x80?"));
}

TEST(DateTime, ValuesWithoutACalendarMomentAreAConversionError) {
    // Every reading of a date-time refuses what has no calendar date instead of overflowing.
    const double outside[] = {1e308,
                              -1e308,
                              2958466.0,
                              -693594.0,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    for (const double v : outside) {
        const TDateTime dt(v);
        EXPECT_FALSE(IsValidDateTime(dt)) << v;
        EXPECT_THROW(DecodeDateTime(dt), EConvertError) << v;
        EXPECT_THROW(FormatDateTime("yyyy-mm-dd hh:nn:ss", dt), EConvertError) << v;
        EXPECT_THROW(ToMilliseconds(dt), EConvertError) << v;
        EXPECT_THROW(DateOf(dt), EConvertError) << v;
        EXPECT_THROW(TimeOf(dt), EConvertError) << v;
        EXPECT_THROW(DayOfWeek(dt), EConvertError) << v;
    }
    try {
        DecodeDateTime(TDateTime(1e308));
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        // The message shows the value with an exponent and its sign.
        EXPECT_STREQ(e.what(), "Date and time value 1E+308 is out of range");
    }
    // the first and the last moment of the calendar
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", EncodeDateTime(1, 1, 1, 0, 0, 0, 0)),
              "0001-01-01 00:00:00.000");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", EncodeDateTime(9999, 12, 31, 23, 59, 59, 999)),
              "9999-12-31 23:59:59.999");
    // The last millisecond of the first day is still a valid value.
    EXPECT_TRUE(IsValidDateTime(EncodeDateTime(1, 1, 1, 23, 59, 59, 999)));
    // A millisecond count round-trips even in the first year, where the day number is most
    // negative.
    EXPECT_EQ(FromMilliseconds(ToMilliseconds(EncodeDateTime(1, 1, 1, 6, 0, 0))),
              EncodeDateTime(1, 1, 1, 6, 0, 0));
}
