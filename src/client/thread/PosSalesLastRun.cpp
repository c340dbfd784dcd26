/*
 * Keeps the Pos Controle sales window as one process-wide copy in memory, guarded by a mutex and
 * tied to the path it was read from, and converts between local, zoned and Unix times. Carregada
 * reads the JSON state file the first time it is needed, or again when PosSalesWindowPath changes,
 * and falls back to today's local midnight when no readable file exists. PosSalesWindow copies the
 * cached window out, while SetPosSalesWindow overwrites it and rewrites the file atomically.
 * ReadPosClock skips the cache and parses the file afresh. The time helpers turn Pos Controle
 * timestamps and HTTP Date headers into Unix seconds.
 */
#include "client/thread/PosSalesLastRun.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

#include "shared/AppConfig.h"
#include "shared/AtomicFile.h"
#include "shared/Clock.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace {

// Subtracting 25569 * 86400000 ms from a TDateTime's milliseconds gives milliseconds since the
// Unix epoch, as ZoneToUnix and UnixToZone do.
constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 as days since the zero date

// Guards gWindow and gPath together; every function that reads or replaces them locks it before
// calling Carregada.
std::mutex gMutex;
std::optional<TPosSalesWindow> gWindow;  // the stored window, once read
// Compared with the current PosSalesWindowPath on each access, so a changed home folder makes
// Carregada read again.
std::filesystem::path gPath;             // the file it was read from

// Gives the text that IsoDateTimeToDateTime reads back in DeJson, with the 'T' joined between the
// two formatted halves.
std::string Texto(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd", t) + "T" + FormatDateTime("hh:nn:ss", t);
}

// Stored is not written; DeJson sets it on every successful read instead.
std::string ParaJson(const TPosSalesWindow& w) {
    TJsonObject o;
    JsonPut(o, "inicio", w.Inicio);
    JsonPut(o, "inicioLocal", Texto(UnixToLocal(w.Inicio)));  // for people reading the file
    if (w.Fuso) JsonPut(o, "fuso", static_cast<int64_t>(*w.Fuso));
    JsonPut(o, "diaRevisto", Texto(w.DiaRevisto));
    // The zero date means never measured, so both keys are left out and ReadPosClock then answers
    // nullopt.
    if (w.DiferencaEm.Value != 0) {
        JsonPut(o, "diferenca", w.Diferenca);
        JsonPut(o, "diferencaEm", Texto(w.DiferencaEm));
    }
    JsonPut(o, "diferencaLogada", Texto(w.DiferencaLogada));
    return JsonToString(o) + "\n";
}

// Parses the state file strictly: a missing or mistyped inicio, diaRevisto or diferencaLogada
// throws, and Carregada catches and logs it.
TPosSalesWindow DeJson(const std::string& text) {
    const TJsonObject o = JsonParseObject(text);
    TPosSalesWindow w;
    const TJsonValue& inicio = JsonGet(o, "inicio");
    if (!inicio.is_int64()) throw EConvertError("\"inicio\" is not a whole number");
    w.Inicio = inicio.as_int64();
    // A null fuso counts as absent, leaving Fuso empty.
    if (const TJsonValue* f = JsonFind(o, "fuso"); f && !f->is_null()) {
        // 14 * 60 = 840 minutes is the widest offset accepted: -180 passes, 900 throws.
        if (!f->is_int64() || std::llabs(f->as_int64()) > 14 * 60)
            throw EConvertError("\"fuso\" is not an offset from UTC");
        w.Fuso = static_cast<int>(f->as_int64());
    }
    w.DiaRevisto = IsoDateTimeToDateTime(JsonAsString(JsonGet(o, "diaRevisto")));
    // A missing or non-integer diferenca leaves Diferenca 0 and DiferencaEm at the zero date,
    // which reads as never measured.
    if (const TJsonValue* d = JsonFind(o, "diferenca"); d && d->is_int64()) {
        w.Diferenca = d->as_int64();
        w.DiferencaEm = IsoDateTimeToDateTime(JsonAsString(JsonGet(o, "diferencaEm")));
    }
    w.DiferencaLogada = IsoDateTimeToDateTime(JsonAsString(JsonGet(o, "diferencaLogada")));
    w.Stored = true;
    return w;
}

// The window in memory, read from the file when needed (the caller holds the mutex).
TPosSalesWindow& Carregada() {
    // Recomputed on every call so that a change of home folder is noticed.
    const std::filesystem::path path = PosSalesWindowPath();
    if (gWindow && gPath == path) return *gWindow;
    TPosSalesWindow w;
    // Fallback when no file or a bad one: today's 00:00:00 here, as Unix time, with Stored false.
    w.Inicio = LocalToUnix(DateOf(Now()));
    try {
        // No file leaves the fallback silently; w is assigned only after DeJson returns, so a
        // throwing parse also keeps the fallback.
        if (const auto text = ReadStateFile(path)) w = DeJson(*text);
    } catch (const std::exception& e) {
        // The log write is guarded itself so that a failing log cannot stop the window from
        // loading.
        try {
            WriteErrorLog("Janela de vendas do Pos Controle ilegível (" + path.string() + ") - " + e.what());
        } catch (const std::exception&) {
        }
    }
    // The fallback is cached too, so an unreadable file is logged once per path until a reset.
    gWindow = std::move(w);
    gPath = path;
    return *gWindow;
}

// Reads exactly n decimal digits from position at, without sign or spaces; Digits("0530", 2, 2) is
// 30, and reading past the end or a non-digit throws EConvertError.
int Digits(const std::string& s, size_t at, size_t n) {
    if (at + n > s.size()) throw EConvertError("'" + s + "' is not a valid date and time");
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') throw EConvertError("'" + s + "' is not a valid date and time");
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

std::filesystem::path PosSalesWindowPath() {
    return HomeDir() / "state" / "pos_sales_window.json";
}

// Returns a copy, so callers never hold a reference into the shared window once the lock is
// released.
TPosSalesWindow PosSalesWindow() {
    std::lock_guard<std::mutex> lock(gMutex);
    return Carregada();
}

void SetPosSalesWindow(const TPosSalesWindow& window) {
    std::lock_guard<std::mutex> lock(gMutex);
    // Carregada runs first so that gPath names the current file before the write.
    TPosSalesWindow& w = Carregada();
    w = window;
    w.Stored = true;
    // Memory already holds the new window, so if this write throws, memory and file differ until
    // the next successful write.
    AtomicWriteFile(gPath, ParaJson(w));
}

TDateTime PosSalesLastRun() {
    return UnixToLocal(PosSalesWindow().Inicio);
}

// Clearing gPath as well makes the next Carregada read the file again even if gWindow were set.
void ResetPosSalesLastRun() {
    std::lock_guard<std::mutex> lock(gMutex);
    gWindow.reset();
    gPath.clear();
}

// Reads neither the cache nor the mutex; any parse or read error becomes nullopt.
std::optional<TPosClockReading> ReadPosClock() {
    try {
        const auto text = ReadStateFile(PosSalesWindowPath());
        if (!text) return std::nullopt;
        const TPosSalesWindow w = DeJson(*text);
        if (w.DiferencaEm.Value == 0) return std::nullopt;
        return TPosClockReading{w.Diferenca, w.DiferencaEm};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- time -------------------------------------------------------------------------------------

int64_t LocalToUnix(TDateTime local) {
    const TDateParts p = DecodeDateTime(local);
    std::tm tm{};
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    // With -1, mktime itself decides whether daylight saving applies on that date.
    tm.tm_isdst = -1;  // the zone's rule for that date
    return static_cast<int64_t>(std::mktime(&tm));
}

TDateTime UnixToLocal(int64_t unix) {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    localtime_r(&t, &tm);
    // A leap second reported as 60 is clamped to 59.
    return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec == 60 ? 59 : tm.tm_sec);
}

int64_t ZoneToUnix(TDateTime wall, int offset) {
    // Wall time as milliseconds since the Unix epoch, as if it were UTC.
    const int64_t ms = ToMilliseconds(wall) - kUnixEpochDays * 86400000LL;
    // floor rounds instants before 1970 down to whole seconds; subtracting the offset gives UTC,
    // so 10:00 at offset -180 becomes 13:00 UTC.
    return static_cast<int64_t>(std::floor(ms / 1000.0)) - static_cast<int64_t>(offset) * 60;
}

TDateTime UnixToZone(int64_t unix, int offset) {
    // Inverse of ZoneToUnix in whole seconds: adds the offset and the epoch days back.
    return FromMilliseconds((unix + static_cast<int64_t>(offset) * 60 + kUnixEpochDays * 86400) * 1000);
}

TPosTime ParsePosTime(const std::string& text) {
    TPosTime t;
    // date and time first (the fraction is left out: the ERP keeps whole seconds)
    t.Wall = IsoDateTimeToDateTime(text.substr(0, 19));
    // Position 10 must hold the date-time separator, either 'T' or a space.
    if (text.size() < 19 || (text[10] != 'T' && text[10] != ' '))
        throw EConvertError("'" + text + "' is not a valid date and time");
    size_t i = 19;
    // A fraction after '.' or ',' needs at least one digit and is skipped.
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        const size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == from) throw EConvertError("'" + text + "' is not a valid date and time");
    }
    if (i == text.size()) return t;
    // 'Z' is accepted only as the last character and means UTC.
    if ((text[i] == 'Z' || text[i] == 'z') && i + 1 == text.size()) {
        t.Offset = 0;
        return t;
    }
    if (text[i] != '+' && text[i] != '-') throw EConvertError("'" + text + "' is not a valid date and time");
    const int sign = text[i] == '-' ? -1 : 1;
    const std::string zone = text.substr(i + 1);
    int h = 0, m = 0;
    // The zone may be hh, hhmm or hh:mm; any other length throws.
    if (zone.size() == 2) {
        h = Digits(zone, 0, 2);
    } else if (zone.size() == 4) {
        h = Digits(zone, 0, 2);
        m = Digits(zone, 2, 2);
    } else if (zone.size() == 5 && zone[2] == ':') {
        h = Digits(zone, 0, 2);
        m = Digits(zone, 3, 2);
    } else {
        throw EConvertError("'" + text + "' is not a valid date and time");
    }
    if (h > 14 || m > 59) throw EConvertError("'" + text + "' is not a valid date and time");
    // "+05:30" gives 330 and "-03" gives -180.
    t.Offset = sign * (h * 60 + m);
    return t;
}

TDateTime PosTimeToLocal(const TPosTime& t) {
    // With no zone written, the wall time is taken as this machine's local time unchanged.
    if (!t.Offset) return t.Wall;
    return UnixToLocal(ZoneToUnix(t.Wall, *t.Offset));
}

std::optional<int64_t> ParseHttpDate(const std::string& text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const size_t comma = text.find(", ");
    if (comma == std::string::npos) return std::nullopt;
    // After ", " the rest must be exactly "dd Mon yyyy hh:mm:ss GMT", 24 characters; the day name
    // itself is not checked.
    const std::string s = text.substr(comma + 2);
    if (s.size() != 24 || s[2] != ' ' || s[6] != ' ' || s[11] != ' ' || s.substr(20) != " GMT")
        return std::nullopt;
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (s.compare(3, 3, kMonths[m]) == 0) month = m + 1;
    if (!month) return std::nullopt;
    try {
        const int day = Digits(s, 0, 2), year = Digits(s, 7, 4);
        if (s[14] != ':' || s[17] != ':') return std::nullopt;
        const int h = Digits(s, 12, 2), n = Digits(s, 15, 2), sec = Digits(s, 18, 2);
        // A leap second 60 is clamped to 59; any Digits or EncodeDateTime error below becomes
        // nullopt.
        return ZoneToUnix(EncodeDateTime(year, month, day, h, n, sec > 59 ? 59 : sec), 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace qv
