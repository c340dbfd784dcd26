#pragma once
// The write-back of an upload: the ids a peer's reply gives for the rows of one batch go back
// into the ERP in one statement.
//
// Two rules keep it honest:
// - A reply can only write back what was sent: an item whose row id was not in the batch, or
//   whose ids are not whole numbers (1.9, true, "x"), is written to the error log and ignored.
// - No edit is lost between the selection and the write-back: the selection reads each row's
//   version (the system column xmin, as text) beside the columns it sends; the write-back always
//   stores the peer's id, but clears the row's change flags only where the version is still the
//   one selected. A row the ERP changed while it was in flight keeps its flags and goes again in
//   the next run. Storing the id and clearing the flags is one statement, so the version compared
//   is the one the row had before this write-back touched it.
//
//   TWriteBack wb("GRUPO", "ID_SERVIDOR", "integer", {QV_FLAG_INSERT, QV_FLAG_UPDATE}, "EnviaGrupo");
//   for each selected row: wb.Sent(id, q->FieldByName(QV_VERSAO).AsString());
//   for each reply item:   ConfirmIds(wb, idValue, "id", idServidorValue, "idServidor");
//   wb.Execute(*q);
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JsonToolkit.h"

namespace qv {

class TQuery;
class TRecordInfo;

// The row version a selection reads after its own columns: ",xmin::text AS QV_VERSAO".
#define QV_VERSAO "QV_VERSAO"
#define QV_SELECT_VERSAO ",xmin::text AS " QV_VERSAO

// A whole number as a reply gives it: a JSON number without a fraction (7, 7.0), or text holding
// one ("7", as the program's JSON reading takes numbers given as text), within [lo, hi]. Anything
// else (1.9, "1.9", true, null, no value at all) gives nothing.
std::optional<int64_t> WholeNumber(const TJsonValue* value, int64_t lo = INT32_MIN, int64_t hi = INT32_MAX);

// A reply value as a log line shows it: its JSON text, or "(none)".
std::string ReplyValueText(const TJsonValue* value);
// Why a value is no id: " is not a whole number", or " is out of range" for a whole number
// outside the 32-bit ids of the ERP.
std::string NotAnId(const TJsonValue* value);

class TWriteBack {
public:
    // `table` and the columns as statements write them (bare); `valueColumn` receives the peer's
    // id and `valueType` is its SQL type (an empty `valueColumn`: the flags alone are cleared); `flags` are
    // the change-flag columns set to 'N' (none: the id alone is stored); `what` names the exchange in log
    // lines ("EnviaGrupo").
    TWriteBack(std::string table, std::string valueColumn, std::string valueType,
               std::vector<std::string> flags, std::string what);

    // A row of the batch, with its version as selected (not needed when there are no flags).
    void Sent(int64_t id, std::string version = "");
    bool WasSent(int64_t id) const { return FSent.count(id) != 0; }
    size_t SentCount() const { return FSent.size(); }
    // The rows of the batch, each with its version as selected.
    const std::map<int64_t, std::string>& SentRows() const { return FSent; }

    // A row the reply confirms and the value to store for it (nothing: the stored value stays).
    // A row named again replaces its earlier value (the last item wins). A row that was not sent
    // is logged and ignored: false.
    bool Confirm(int64_t id, std::optional<std::string> value);
    size_t ConfirmedCount() const { return FConfirmed.size(); }
    bool WasConfirmed(int64_t id) const { return FConfirmed.count(id) != 0; }

    // Logs "<what>: reply item ignored, <reason>".
    void Ignore(const std::string& reason) const;
    const std::string& What() const { return FWhat; }

    // The one statement writing every confirmed row: UPDATE <table> AS t SET ... FROM
    // unnest(:<prefix>IDS, ...) AS r(...) WHERE t.ID = r.ID. Its parameters carry `prefix`, so
    // that two write-backs can share one statement (one in a WITH clause of the other).
    std::string Statement(const std::string& prefix = "") const;
    void Bind(TQuery& q, const std::string& prefix = "") const;
    // Sets the query to the statement, binds and runs it; returns the rows updated (0 without
    // running anything when no row was confirmed).
    int64_t Execute(TQuery& q) const;
    // Several write-backs as one statement (each but the last in a WITH clause of the last), so
    // that they succeed or fail together; those without confirmed rows are left out. Returns the
    // rows the last one present updated.
    static int64_t ExecuteAll(TQuery& q, std::initializer_list<const TWriteBack*> all);

private:
    struct TRow {
        std::string Version;
        std::optional<std::string> Value;
    };
    std::string FTable, FValueColumn, FValueType;
    std::vector<std::string> FFlags;
    std::string FWhat;
    std::map<int64_t, std::string> FSent;  // id -> version as selected
    std::map<int64_t, TRow> FConfirmed;
};

// Reads one reply item's row id and web id into the write-back: both must be whole numbers and
// the row one of the batch; anything else is logged (naming the item's keys `idKey`, `valueKey`)
// and ignored. Returns whether the item was kept.
bool ConfirmIds(TWriteBack& wb, const TJsonValue* id, std::string_view idKey, const TJsonValue* value,
                std::string_view valueKey);

// A reply in the list form of the records, parsed for reading its ids: null for empty text or
// "null"; EConvertError "The input value is not a valid Object" for any other text that is not
// a JSON object (the JSON-to-list reader's rule).
TJsonValue ParseListReply(std::string_view text);
// The same for a reply's "data" already parsed (null where the text would be empty).
TJsonValue ListReply(TJsonValue data);
// The items of such a list: those of "listHelper", or of "items" right after it, as the
// JSON-to-list reader finds them (none when there is no such member or it is null). Items that
// are not an array of objects raise EConvertError naming the record class of `info`.
std::vector<const TJsonObject*> ReplyListItems(const TJsonValue& list, const TRecordInfo& info);
// The value that fills the record field named `field` ("FIdServidor") in one item, matched as
// the JSON-to-list reader matches members (the last matching member wins); nullptr when none.
const TJsonValue* ReplyMember(const TJsonObject& item, const TRecordInfo& info, std::string_view field);

}  // namespace qv
