#pragma once
// The Pos Controle sales window: where the next sales request starts, and the sales that could
// not be recorded. Kept in state/pos_sales_window.json in the home folder, written atomically,
// so that neither midnight nor a restart loses a sale. One state for the whole process.
#include <filesystem>
#include <string>
#include <vector>

#include "shared/DateTime.h"

namespace qv {

// A sale the download could not record.
struct TVendaPendente {
    std::string SaleId;
    TDateTime Momento;        // its "DatetimeSale"; the zero date when that could not be read
    TDateTime PrimeiraFalha;  // when it first failed (the program's clock)
    // Its writing failed (not its reading): the window keeps starting at or before Momento, so
    // that the sale is asked for again, until it is recorded or given up.
    bool Retem = false;
};

struct TPosSalesWindow {
    TDateTime Inicio;  // date and time the next request window starts
    std::vector<TVendaPendente> Pendentes;
};

// The stored window, read from the state file at the first call after start-up (and whenever the
// home folder changes). No state file yet: the window starts at today's 00:00:00. A state file
// that cannot be read is written to the error log and treated the same way.
TPosSalesWindow PosSalesWindow();
// Stores the window, in memory and in the state file. Raises EInOutError when the file cannot be
// written (memory holds the new window all the same; after a restart the older stored window
// only makes the next request ask for more).
void SetPosSalesWindow(const TPosSalesWindow& window);

// The start of the next request window: PosSalesWindow().Inicio.
TDateTime PosSalesLastRun();
// Forgets the copy in memory, so that the next call reads the state file again. The program's
// start does this.
void ResetPosSalesLastRun();

// HomeDir()/state/pos_sales_window.json
std::filesystem::path PosSalesWindowPath();

}  // namespace qv
