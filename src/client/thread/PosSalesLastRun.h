#pragma once
// The time of day at which the Pos Controle sales download last ended: the start of its next
// request window. One value for the whole process, 00:00:00 after start-up.
#include "shared/DateTime.h"

namespace qv {

// The stored time of day (a fraction of a day, no date part).
TDateTime PosSalesLastRun();
// Stores the time of day of the given moment (its date part is dropped).
void SetPosSalesLastRun(TDateTime moment);
// Back to 00:00:00; the program's start does this.
void ResetPosSalesLastRun();

}  // namespace qv
