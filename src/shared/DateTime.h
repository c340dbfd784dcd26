#pragma once
#include <cstdint>
#include <string>

namespace qv {

// The program's date-time value: days since 1899-12-30 00:00 (the zero date), the time of day
// as the fraction of a day. A time of day alone is a value below 1 (12:00 is 0.5).
// Before the zero date the whole part counts days backwards and the fraction still adds time.
struct TDateTime {
    double Value = 0.0;

    constexpr TDateTime() = default;
    constexpr explicit TDateTime(double v) : Value(v) {}

    friend constexpr bool operator==(TDateTime a, TDateTime b) { return a.Value == b.Value; }
    friend constexpr auto operator<=>(TDateTime a, TDateTime b) { return a.Value <=> b.Value; }
};

struct TDateParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

bool IsValidDate(int year, int month, int day);
// Whether the value names a moment from 0001-01-01 00:00 to the end of 9999-12-31: a finite
// number whose whole part lies between -693593 and 2958465. Values outside it (a huge number
// or a non-number from a peer) have no calendar date; every conversion below refuses them with
// EConvertError.
bool IsValidDateTime(TDateTime dt);
// Raise EConvertError on an impossible date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int ms = 0);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms = 0);

// Split into calendar parts, rounded to the millisecond. EConvertError outside the range above
// (as for every function below that reads a date-time).
TDateParts DecodeDateTime(TDateTime dt);
TDateTime DateOf(TDateTime dt);  // midnight of the same day
TDateTime TimeOf(TDateTime dt);  // the time of day alone (a fraction of a day)
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime dt);

// Milliseconds since the zero date, for exact comparisons and arithmetic.
int64_t ToMilliseconds(TDateTime dt);
TDateTime FromMilliseconds(int64_t ms);

// Formats with the tokens yyyy, yy, mm, dd, hh, nn, ss, zzz; anything else is copied as is.
// ("mm" is the month, "nn" the minutes.)
std::string FormatDateTime(const std::string& pattern, TDateTime dt);
// "yyyy-mm-ddThh:nn:ss.zzzZ": the stored value unchanged with a literal Z.
std::string DateTimeToIsoZ(TDateTime dt);
// The same, appended.
void AppendDateTimeIsoZ(std::string& out, TDateTime dt);
// Appends what FormatDateTime writes for "yyyy-mm-dd", "hh:nn:ss.zzz", or both with `between`
// in the middle, without reading a pattern (a batch or a record carries many dates).
void AppendDateTimeText(std::string& out, TDateTime dt, bool date, bool time, char between = ' ');

}  // namespace qv
