#pragma once
// What one step of a worker's run came to, as the operator's status shows it, and how the step's
// error line is caught on its way to the memo or the error log.
#include <string>
#include <vector>

#include "shared/DateTime.h"

namespace qv {

enum class TStepResult {
    Ok,        // ran and wrote no error line
    Failed,    // ran and wrote an error line
    Skipped,   // its switch was on, but an earlier step had ended the run
    WouldAsk,  // a dry run: a download, not made (asking has effects on the peer)
    NotRun,    // a dry run: neither an upload nor a download (it writes the ERP or a file server)
};

struct TStepOutcome {
    std::string Step;  // the step's name
    TStepResult Result = TStepResult::Ok;
    std::string Error;                  // the first error line it wrote (WouldAsk: the resource)
    int ErrorLines = 0;                 // how many it wrote
    std::vector<std::string> Requests;  // a dry run: the files its requests went to
    // Stock movements that failed in records the step committed, each as "VENDA 12: produto 4,
    // estoque 1" (the movement's description and record, the product and the stock location).
    std::vector<std::string> StockFailures;
};

// One run of a channel's worker: when it started and ended and what each step whose switch was
// on came to, in the run's order.
struct TChannelRun {
    TDateTime Start, End;
    std::vector<TStepOutcome> Steps;
    // Fully successful: no step failed and none was skipped.
    bool Ok() const;
};

// While a scope is alive on a thread, every memo line and error log line written on that thread
// whose text begins with "Erro" (the form of every error text the workers and the shared
// services write: "Erro Grupo - ...", "Erro ao Enviar Solicitação - ...") is noted as an error
// line of the scope's step. Scopes do not nest; a second one on the same thread replaces the
// first until it ends.
class TStepScope {
public:
    explicit TStepScope(TStepOutcome& outcome);
    ~TStepScope();
    TStepScope(const TStepScope&) = delete;
    TStepScope& operator=(const TStepScope&) = delete;

private:
    TStepOutcome* FPrevious;
};

// Called by the memo's and the error log's writers with the line's text (without time stamp).
void NoteStepLine(const std::string& line);
// Called by a dry run's sink with the file a request of the running step went to.
void NoteStepRequest(const std::string& file);

// A stock movement that failed inside the transaction open on this thread: it counts for the
// running step once that transaction is committed (SettleStockFailures(true), which every
// TTransaction calls as it ends), and not at all when it is rolled back.
void NoteStockFailure(const std::string& what);
void SettleStockFailures(bool committed);

}  // namespace qv
