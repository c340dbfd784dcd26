/*
 * Converts between calendar values and TDateTime, whose Value counts days from 1899-12-30 with the
 * time of day as a fraction. Dates map through day counts from 1970-01-01 (DaysFromCivil,
 * CivilFromDays), offset by kZeroDateDays. Before the zero date the whole part is negative while
 * the fraction still adds time, so -1.25 is 1899-12-29 06:00. DecodeDateTime is the one path from
 * a value to its parts. The formatters, DateOf, TimeOf and DayOfWeek all use it, so all of them
 * raise EConvertError for values outside years 1 to 9999.
 */
#include "shared/DateTime.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "shared/Exceptions.h"

namespace qv {
namespace {

// 24 × 60 × 60 × 1000 milliseconds in one day.
constexpr int64_t kMsPerDay = 86400000;

// Days from 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so February is the last month and its leap day ends the counted
    // year; January 2000 becomes month 11 of 1999.
    y -= m <= 2;
    // An era is 400 years, or 146097 days; subtracting 399 makes the division round down for
    // negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: March 1 gives 0, and (153·k + 2)/5 gives the days in the first
    // k months counted from March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01; subtracting it moves the count
    // to the Unix epoch.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: splits the day count into era, year of era and day of year, then
// returns to a January-based year.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// 1899-12-30 lies 25569 days before 1970-01-01; adding this to a TDateTime's whole part gives
// DaysFromCivil's count.
const int64_t kZeroDateDays = DaysFromCivil(1899, 12, 30);

// Whole days of 0001-01-01 and of 9999-12-31 from the zero date.
constexpr double kFirstDay = -693593.0;
constexpr double kLastDay = 2958465.0;

// Throws EConvertError naming the value with up to 15 significant digits.
void CheckRange(TDateTime dt) {
    if (IsValidDateTime(dt)) return;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.15G", dt.Value);
    throw EConvertError(std::string("Date and time value ") + buf + " is out of range");
}

}  // namespace

bool IsValidDateTime(TDateTime dt) {
    // Before the zero date the whole part counts days backwards and the fraction adds time, so
    // the first day's moments lie between -693593 and -693594 (NaN fails both comparisons).
    return dt.Value > kFirstDay - 1.0 && dt.Value < kLastDay + 1.0;
}

bool IsValidDate(int year, int month, int day) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years are limited to 1..9999, the same range IsValidDateTime accepts.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int max = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= max;
}

TDateTime EncodeDate(int year, int month, int day) {
    if (!IsValidDate(year, month, day)) throw EConvertError("Invalid argument to date encode");
    return TDateTime(static_cast<double>(DaysFromCivil(year, month, day) - kZeroDateDays));
}

TDateTime EncodeTime(int hour, int minute, int second, int ms) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 || ms > 999)
        throw EConvertError("Invalid argument to time encode");
    // The time as a fraction of a day: 06:00:00.000 is 21600000 / 86400000 = 0.25.
    return TDateTime((hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + ms) / kMsPerDay);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
    const double date = EncodeDate(year, month, day).Value;
    const double time = EncodeTime(hour, minute, second, ms).Value;
    // Before the zero date the time is subtracted so the fraction still reads as time of day:
    // 1899-12-29 06:00 is -1 - 0.25 = -1.25.
    return TDateTime(date < 0 ? date - time : date + time);
}

int64_t ToMilliseconds(TDateTime dt) {
    CheckRange(dt);
    // Whole days carry the sign; the fraction is always a time of day added to that day.
    const double whole = std::trunc(dt.Value);
    // The absolute fraction is the time of day for both signs: -1.25 gives whole -1 and fraction
    // 0.25, so -86400000 + 21600000 = -64800000 ms.
    const double frac = std::fabs(dt.Value - whole);
    int64_t ms = static_cast<int64_t>(std::llround(frac * kMsPerDay));
    return static_cast<int64_t>(whole) * kMsPerDay + ms;
}

TDateTime FromMilliseconds(int64_t ms) {
    // Integer division truncates toward zero, so -21600000 ms (6 hours before the zero date) first
    // gives days 0 and rest -21600000.
    int64_t days = ms / kMsPerDay;
    int64_t rest = ms % kMsPerDay;
    if (rest < 0) {
        // a time before the zero date: keep the day count negative and the fraction positive
        days -= 1;
        // That example becomes day -1 with rest 64800000, which is 18:00 on 1899-12-29, stored as
        // -1.75.
        rest += kMsPerDay;
    }
    const double frac = static_cast<double>(rest) / kMsPerDay;
    if (days < 0) return TDateTime(static_cast<double>(days) - frac);
    return TDateTime(static_cast<double>(days) + frac);
}

TDateParts DecodeDateTime(TDateTime dt) {
    CheckRange(dt);
    const double whole = std::trunc(dt.Value);
    int64_t days = static_cast<int64_t>(whole);
    int64_t rest = static_cast<int64_t>(std::llround(std::fabs(dt.Value - whole) * kMsPerDay));
    // A fraction within half a millisecond of a whole day rounds to 86400000 and carries into the
    // next day's midnight, so Hour never reaches 24.
    if (rest >= kMsPerDay) {  // rounded up to the next midnight
        days += 1;
        rest -= kMsPerDay;
    }
    TDateParts p;
    CivilFromDays(days + kZeroDateDays, p.Year, p.Month, p.Day);
    p.Hour = static_cast<int>(rest / 3600000);
    p.Minute = static_cast<int>(rest / 60000 % 60);
    p.Second = static_cast<int>(rest / 1000 % 60);
    p.MilliSecond = static_cast<int>(rest % 1000);
    return p;
}

TDateTime DateOf(TDateTime dt) {
    const TDateParts p = DecodeDateTime(dt);
    return EncodeDate(p.Year, p.Month, p.Day);
}

TDateTime TimeOf(TDateTime dt) {
    const TDateParts p = DecodeDateTime(dt);
    return EncodeTime(p.Hour, p.Minute, p.Second, p.MilliSecond);
}

int DayOfWeek(TDateTime dt) {
    const TDateParts p = DecodeDateTime(dt);
    // DaysFromCivil gives 0 for 1970-01-01; adding 4 makes it 4, so that day returns 5 (1 is
    // Sunday, 7 is Saturday).
    const int64_t days = DaysFromCivil(p.Year, p.Month, p.Day);  // 1970-01-01 was a Thursday
    int64_t w = (days + 4) % 7;                                  // 0 = Sunday
    // The % operator keeps the sign of a negative day count, so before 1970 the remainder is moved
    // back into 0..6.
    if (w < 0) w += 7;
    return static_cast<int>(w) + 1;
}

std::string FormatDateTime(const std::string& pattern, TDateTime dt) {
    const TDateParts p = DecodeDateTime(dt);
    std::string out;
    char buf[16];
    auto put = [&](const char* fmt, int v) {
        std::snprintf(buf, sizeof buf, fmt, v);
        out += buf;
    };
    for (size_t i = 0; i < pattern.size();) {
        auto at = [&](const char* tok) {
            return pattern.compare(i, std::char_traits<char>::length(tok), tok) == 0;
        };
        // Longer tokens are tried first, so "yyyy" is not read as two "yy". "mm" is always the
        // month, since minutes are "nn", and any other character, a lone "y" included, is copied
        // as it is.
        if (at("yyyy")) {
            put("%04d", p.Year);
            i += 4;
        } else if (at("yy")) {
            put("%02d", p.Year % 100);
            i += 2;
        } else if (at("mm")) {
            put("%02d", p.Month);
            i += 2;
        } else if (at("dd")) {
            put("%02d", p.Day);
            i += 2;
        } else if (at("hh")) {
            put("%02d", p.Hour);
            i += 2;
        } else if (at("nn")) {
            put("%02d", p.Minute);
            i += 2;
        } else if (at("ss")) {
            put("%02d", p.Second);
            i += 2;
        } else if (at("zzz")) {
            put("%03d", p.MilliSecond);
            i += 3;
        } else {
            out += pattern[i];
            ++i;
        }
    }
    return out;
}

namespace {

// The number as printf's "%0*d" writes it.
void PutPadded(std::string& out, int v, int width) {
    // Negative values go to snprintf, which puts the sign before the zero padding.
    if (v < 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%0*d", width, v);
        out += buf;
        return;
    }
    char buf[12];
    char* end = buf + sizeof buf;
    char* p = end;
    // Writes digits backwards from the buffer's end, then pads with zeros to the width: 7 at width
    // 3 gives "007". A value wider than the width is not cut.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (end - p < width) *--p = '0';
    out.append(p, end);
}

}  // namespace

void AppendDateTimeText(std::string& out, TDateTime dt, bool date, bool time, char between) {
    const TDateParts p = DecodeDateTime(dt);
    if (date) {
        PutPadded(out, p.Year, 4);
        out += '-';
        PutPadded(out, p.Month, 2);
        out += '-';
        PutPadded(out, p.Day, 2);
    }
    // The separator is written only when both halves are, so a date-only or time-only text has
    // none.
    if (date && time) out += between;
    if (time) {
        PutPadded(out, p.Hour, 2);
        out += ':';
        PutPadded(out, p.Minute, 2);
        out += ':';
        PutPadded(out, p.Second, 2);
        out += '.';
        PutPadded(out, p.MilliSecond, 3);
    }
}

void AppendDateTimeIsoZ(std::string& out, TDateTime dt) {
    AppendDateTimeText(out, dt, true, true, 'T');
    out += 'Z';
}

std::string DateTimeToIsoZ(TDateTime dt) {
    std::string out;
    // The text is 24 characters: ten for the date, the 'T', twelve for hh:nn:ss.zzz and the 'Z'.
    out.reserve(24);
    AppendDateTimeIsoZ(out, dt);
    return out;
}

}  // namespace qv
