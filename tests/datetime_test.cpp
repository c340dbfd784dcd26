#include "shared/DateTime.h"

#include <gtest/gtest.h>

#include <limits>

#include "shared/Exceptions.h"
#include "shared/IniFile.h"
#include "shared/JsonText.h"
#include "shared/TextUtil.h"

using namespace qv;

TEST(DateTime, ZeroDateAndFractions) {
    EXPECT_EQ(EncodeDate(1899, 12, 30).Value, 0.0);
    EXPECT_EQ(EncodeTime(12, 0, 0).Value, 0.5);
    EXPECT_EQ(DateTimeToIsoZ(TDateTime()), "1899-12-30T00:00:00.000Z");
    EXPECT_EQ(DateTimeToIsoZ(EncodeDateTime(2025, 3, 5, 14, 30, 0, 123)), "2025-03-05T14:30:00.123Z");
    EXPECT_EQ(FormatJsonFloat(EncodeTime(14, 30, 0).Value), "0.604166666666667");
}

TEST(DateTime, RoundTripsAcrossCalendar) {
    struct Case { int y, m, d, h, n, s, ms; };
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
    EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 13)), 1);  // a Sunday
    EXPECT_EQ(DayOfWeek(EncodeDate(2025, 3, 5)), 4);    // a Wednesday
    EXPECT_THROW(EncodeDate(2025, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(2025, 13, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0), EConvertError);
}

TEST(JsonText, EscapesAndNumbers) {
    EXPECT_EQ(JsonString("a\"b\\c/d\n\x01\xC3\xA7", THexCase::Upper), R"("a\"b\\c\/d\n\u0001\u00E7")");
    EXPECT_EQ(JsonString("\xC3\xA7\xF0\x9F\x98\x80", THexCase::Lower), R"("\u00e7\ud83d\ude00")");
    EXPECT_EQ(FormatJsonFloat(10), "10");
    EXPECT_EQ(FormatJsonFloat(12.5), "12.5");
    EXPECT_EQ(FormatJsonFloat(0.1), "0.1");
    EXPECT_EQ(FormatJsonFloat(-3.25), "-3.25");
    EXPECT_EQ(FormatJsonFloat(1e20), "1E20");
    EXPECT_EQ(FormatJsonFloat(1.5e-7), "1.5E-7");
}

TEST(IniFile, CaseInsensitiveTrimmedWithDefaults) {
    const auto ini = TIniFile::FromText("[conexao]\r\n  BASE =  erp \r\nhost=10.0.0.1\n; note\n[Other]\nx=1\n");
    EXPECT_EQ(ini.ReadString("CONEXAO", "Base"), "erp");
    EXPECT_EQ(ini.ReadString("Conexao", "HOST"), "10.0.0.1");
    EXPECT_EQ(ini.ReadString("CONEXAO", "Port", "5432"), "5432");
    EXPECT_EQ(ini.ReadInteger("other", "X", 7), 1);
    EXPECT_EQ(ini.ReadInteger("other", "missing", 7), 7);
    EXPECT_FALSE(TIniFile("/nonexistent/config.ini").Loaded());
}

TEST(TextUtil, Cp1252) {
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
        EXPECT_STREQ(e.what(), "Date and time value 1E+308 is out of range");
    }
    // the first and the last moment of the calendar
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", EncodeDateTime(1, 1, 1, 0, 0, 0, 0)),
              "0001-01-01 00:00:00.000");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", EncodeDateTime(9999, 12, 31, 23, 59, 59, 999)),
              "9999-12-31 23:59:59.999");
    EXPECT_TRUE(IsValidDateTime(EncodeDateTime(1, 1, 1, 23, 59, 59, 999)));
    EXPECT_EQ(FromMilliseconds(ToMilliseconds(EncodeDateTime(1, 1, 1, 6, 0, 0))),
              EncodeDateTime(1, 1, 1, 6, 0, 0));
}
