#pragma once
// The rows of an upload step that the peer refuses run after run are held: left out of the
// step's selection so that the rows behind them go ahead, until the row changes in the ERP (a new
// row version) or the operator releases them (`quorvel-headless --release-held KIND [ID]`).
//
// A row is known by the step's kind ("EnviaPessoa", "PosProduto" ...), its local id and its row
// version (xmin). A run in which the peer answered and left the row unconfirmed counts one failed
// run for it; at five in a row it is held (state/held.json, one line in the error log). A run in
// which the peer took no row of the step at all (it was down, failed the exchange, or refused
// everything) counts nothing: that is the peer's fault, not the rows'.
//
//   THeldUploads retidos(HeldOfRun(), "EnviaPessoa");
//   q->SetSQL(THeldUploads::LeaveOut(kSelecao)); retidos.Bind(*q); q->Open();
//   for each row: retidos.Selected(id, version); wb.Sent(id, version);
//   after each answered batch: retidos.Answered(wb);
//   retidos.Finish();
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv {

class THeldRecords;
class TQuery;
class TWriteBack;

class THeldUploads {
public:
    // `held` is the run's view of the counts; `kind` names the step's rows among the held records.
    THeldUploads(THeldRecords& held, std::string kind);
    // Counts what was not counted yet (Finish), quietly.
    ~THeldUploads();
    THeldUploads(const THeldUploads&) = delete;
    THeldUploads& operator=(const THeldUploads&) = delete;

    // The selection with its held rows left out: "AND NOT (<id column> || '/' || <xmin> =
    // ANY(:qv_retidos::text[]))" added to its WHERE clause, before its ORDER BY (or at its end).
    // `alias` is the table's alias in the selection ("" when it has none).
    static std::string LeaveOut(const std::string& select, const std::string& alias = "");
    // Binds the held rows ({"id/version",...}) to the selection's :qv_retidos.
    void Bind(TQuery& q) const;

    // A row the selection took: held with another version, it has changed and is released.
    void Selected(int64_t id, const std::string& version);

    // The peer answered a batch: each row the write-back confirms is cleared, each one it
    // does not is refused with `error` (or the peer's own word for it from `errors`).
    void Answered(const TWriteBack& wb, const std::string& error,
                  const std::map<int64_t, std::string>& errors = {});

    // Ends the step: the refusals count a failed run each, when the peer took at least one row
    // of the step in this run. Nothing is counted in a dry run.
    void Finish();

private:
    struct TRefused {
        int64_t Id;
        std::string Version, Error;
    };
    THeldRecords& FHeld;
    std::string FKind;
    std::vector<TRefused> FRefused;
    bool FAccepted = false;  // the peer took at least one row of the step
    bool FFinished = false;
};

// The runs in a row in which an upload step's whole exchange failed (the peer failed it, answered
// "success" false, or a reply that cannot be read), by the step's kind (state/failed_batches.json).
// At kLimit the step looks for the row that fails the exchange (sending its batch in halves).
// Nothing is counted in a dry run.
class TFailedBatches {
public:
    static constexpr int kLimit = 3;
    static int Count(const std::string& kind);
    static void Failed(const std::string& kind);     // one run more
    static void Succeeded(const std::string& kind);  // back to none
};

}  // namespace qv
