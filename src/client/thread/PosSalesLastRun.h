#pragma once
// The Pos Controle sales window: where the next sales request starts, the service's time zone as
// its sales show it, the day whose previous day was last asked again, and how far the service's
// clock lies from ours. Kept in state/pos_sales_window.json in the home folder, written
// atomically, so that neither midnight nor a restart loses a sale. One state for the whole
// process.
//
// The start is kept as a moment (Unix time), not as a time of day: requests are written in the
// service's own local time, which need not be this machine's (a server left on UTC while the
// terminals sell on Brazil time).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/DateTime.h"

namespace qv {

struct TPosSalesWindow {
    // Whether a readable state file gave it. Without one the start is today's 00:00:00 here and
    // the sales download rebuilds it from the sales the ERP holds.
    bool Stored = false;
    int64_t Inicio = 0;  // Unix time the next request window starts
    // The service's offset from UTC in minutes, as the last sales carrying one showed it; none
    // yet: requests are written in this machine's local time.
    std::optional<int> Fuso;
    // The service's date on which the previous day was last asked again whole (the zero date:
    // never).
    TDateTime DiaRevisto;
    // The service's clock less ours, in seconds, from the "Date" header of the last reply that
    // had one, and when that was (our clock; the zero date: never measured).
    int64_t Diferenca = 0;
    TDateTime DiferencaEm;
    TDateTime DiferencaLogada;  // the date a difference over two minutes was last logged
};

// The stored window, read from the state file at the first call after start-up (and whenever the
// home folder changes). No state file, or one that cannot be read (written to the error log):
// Stored false and the start at today's 00:00:00.
TPosSalesWindow PosSalesWindow();
// Stores the window, in memory and in the state file. Raises EInOutError when the file cannot be
// written (memory holds the new window all the same).
void SetPosSalesWindow(const TPosSalesWindow& window);

// The start of the next request window in this machine's local time.
TDateTime PosSalesLastRun();
// Forgets the copy in memory, so that the next call reads the state file again. The program's
// start does this.
void ResetPosSalesLastRun();

// HomeDir()/state/pos_sales_window.json
std::filesystem::path PosSalesWindowPath();

// The clock comparison as the state file holds it, read afresh (for the status of another
// process); nullopt when it was never measured or the file cannot be read.
struct TPosClockReading {
    int64_t Difference = 0;  // seconds, the service's clock less ours
    TDateTime Measured;      // local time
};
std::optional<TPosClockReading> ReadPosClock();

// ---- time -------------------------------------------------------------------------------------

// This machine's local date and time <-> Unix time (through the C library's time zone, TZ).
int64_t LocalToUnix(TDateTime local);
TDateTime UnixToLocal(int64_t unix);
// The wall clock of a zone `offset` minutes from UTC <-> Unix time.
int64_t ZoneToUnix(TDateTime wall, int offset);
TDateTime UnixToZone(int64_t unix, int offset);

// A date and time as Pos Controle writes it: "yyyy-mm-ddThh:nn:ss", optionally with a fraction
// and a zone ("Z", "+hh:mm", "-hhmm", "-hh"). EConvertError when it is none.
struct TPosTime {
    TDateTime Wall;             // as written
    std::optional<int> Offset;  // minutes from UTC, when a zone was written
};
TPosTime ParsePosTime(const std::string& text);
// The moment in this machine's local time: converted when a zone was written, as written otherwise.
TDateTime PosTimeToLocal(const TPosTime& t);

// An HTTP "Date" header (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") as Unix time; nullopt when
// it is not one.
std::optional<int64_t> ParseHttpDate(const std::string& text);

}  // namespace qv
