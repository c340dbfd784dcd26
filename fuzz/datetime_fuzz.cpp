// The date and time conversions: the ISO texts of peers (IsoDateToDate, IsoDateTimeToDateTime, the
// record reader's ISO 8601 with zones) and date-time numbers of any value. Oracles: only
// EConvertError escapes; what is read names a calendar moment whose text gives back the digits
// read; numbers outside the calendar are refused by every conversion; encoding and decoding agree.
#include <cstring>

#include "FuzzSupport.h"
#include "records/Secao.h"
#include "shared/DateTime.h"
#include "shared/Exceptions.h"
#include "shared/RecordJson.h"
#include "shared/ValueHelpers.h"

namespace {

using namespace qv;
using qvfuzz::Check;

// The digits of text at the positions IsoDateToDate reads, with the separators of pattern.
void CheckDigits(const std::string& text, TDateTime dt, const char* pattern, size_t length) {
    const std::string written = FormatDateTime(pattern, dt);
    for (size_t i = 0; i < length; ++i) {
        if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16) continue;  // separators, not read
        Check(written[i] == text[i],
              "the date read does not give back its digits: " + text + " / " + written);
    }
}

void IsoTexts(const std::string& text) {
    try {
        const TDateTime d = IsoDateToDate(text);
        Check(IsValidDateTime(d), "IsoDateToDate gave a value outside the calendar");
        CheckDigits(text, d, "yyyy-mm-dd", 10);
    } catch (const EConvertError&) {
    }
    try {
        const TDateTime d = IsoDateTimeToDateTime(text);
        Check(IsValidDateTime(d), "IsoDateTimeToDateTime gave a value outside the calendar");
        CheckDigits(text, d, "yyyy-mm-ddThh:nn:ss", 19);
    } catch (const EConvertError&) {
    }
    // The record reader's ISO 8601, with zones, through a date-time field.
    std::string quoted;
    for (const char c : text) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 32) return;
        quoted += c;
    }
    try {
        const auto list = JsonToList<TSecao>(R"({"listHelper":[{"dtCancelamento":")" + quoted + R"("}]})");
        Check(list && list->Count() == 1, "one item read as another count");
        Check(IsValidDateTime((*list)[0].DtCancelamento()), "an ISO date read outside the calendar");
        (void)DateTimeToIsoZ((*list)[0].DtCancelamento());
    } catch (const EConvertError&) {
    }
}

void Number(double v) {
    const TDateTime dt(v);
    if (!IsValidDateTime(dt)) {
        bool refused = false;
        try {
            (void)DecodeDateTime(dt);
        } catch (const EConvertError&) {
            refused = true;
        }
        Check(refused, "a value outside the calendar was decoded");
        return;
    }
    const TDateParts p = DecodeDateTime(dt);
    Check(p.Year >= 1 && p.Year <= 10000, "decoded year out of range");
    (void)FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt);
    (void)DayOfWeek(dt);
    // milliseconds and back name the same moment
    const TDateParts q = DecodeDateTime(FromMilliseconds(ToMilliseconds(dt)));
    Check(p.Year == q.Year && p.Month == q.Month && p.Day == q.Day && p.Hour == q.Hour &&
              p.Minute == q.Minute && p.Second == q.Second && p.MilliSecond == q.MilliSecond,
          "milliseconds and back changed the moment");
    try {
        const TDateTime day = DateOf(dt);
        const TDateTime time = TimeOf(dt);
        Check(IsValidDateTime(day) && time.Value >= 0 && time.Value < 1, "DateOf / TimeOf out of range");
    } catch (const EConvertError&) {
        // the last moment of 9999-12-31 rounds into a year the calendar does not have
        Check(p.Year == 10000, "DateOf / TimeOf refused a calendar moment");
    }
}

void Parts(const uint8_t* b) {
    const int y = (b[0] | b[1] << 8) % 10050, m = b[2] % 14, d = b[3] % 33, h = b[4] % 26, n = b[5] % 62,
              s = b[6] % 62, ms = (b[7] | b[8] << 8) % 1002;
    TDateTime dt;
    try {
        dt = EncodeDateTime(y, m, d, h, n, s, ms);
    } catch (const EConvertError&) {
        Check(!IsValidDate(y, m, d) || h > 23 || n > 59 || s > 59 || ms > 999,
              "a valid date and time refused");
        return;
    }
    const TDateParts p = DecodeDateTime(dt);
    Check(p.Year == y && p.Month == m && p.Day == d && p.Hour == h && p.Minute == n && p.Second == s &&
              p.MilliSecond == ms,
          "encode then decode changed the date and time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IsoTexts(std::string(qvfuzz::Text(data, size)));
    if (size >= 8) {
        double v;
        std::memcpy(&v, data, sizeof v);
        Number(v);
    }
    if (size >= 9) Parts(data);
    return 0;
}
