/*
 * Keeps per-thread bookkeeping: TStepScope points the thread at one TStepOutcome, lines and
 * requests noted meanwhile land in it, and stock failures wait in a thread-local list until
 * SettleStockFailures either moves them into that outcome or drops them.
 */
#include "shared/StepOutcome.h"

namespace qv {
namespace {
thread_local TStepOutcome* tCurrent = nullptr;
thread_local std::vector<std::string> tStockFailures;  // of the open transaction
}  // namespace

void NoteStockFailure(const std::string& what) {
    tStockFailures.push_back(what);
}

void SettleStockFailures(bool committed) {
    if (committed && tCurrent)
        tCurrent->StockFailures.insert(tCurrent->StockFailures.end(), tStockFailures.begin(),
                                       tStockFailures.end());
    // Cleared in every case, so a rollback, or a commit with no scope open, leaves nothing behind
    // for the next transaction.
    tStockFailures.clear();
}

TStepScope::TStepScope(TStepOutcome& outcome) : FPrevious(tCurrent) {
    tCurrent = &outcome;
}

TStepScope::~TStepScope() {
    tCurrent = FPrevious;
}

void NoteStepLine(const std::string& line) {
    TStepOutcome* o = tCurrent;
    if (!o || line.rfind("Erro", 0) != 0) return;
    if (o->ErrorLines++ == 0) o->Error = line;
    o->Result = TStepResult::Failed;
}

void NoteStepRequest(const std::string& file) {
    if (TStepOutcome* o = tCurrent) o->Requests.push_back(file);
}

bool TChannelRun::Ok() const {
    for (const auto& s : Steps)
        if (s.Result == TStepResult::Failed || s.Result == TStepResult::Skipped) return false;
    return true;
}

}  // namespace qv
