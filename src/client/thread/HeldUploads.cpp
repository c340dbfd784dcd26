#include "client/thread/HeldUploads.h"

#include "shared/AppConfig.h"
#include "shared/AtomicFile.h"
#include "shared/DBConnection.h"
#include "shared/DryRun.h"
#include "shared/HeldRecords.h"
#include "shared/JsonToolkit.h"
#include "shared/TextUtil.h"
#include "shared/WriteBack.h"

namespace qv {

THeldUploads::THeldUploads(THeldRecords& held, std::string kind) : FHeld(held), FKind(std::move(kind)) {}

THeldUploads::~THeldUploads() {
    try {
        Finish();
    } catch (...) {
        // A count that cannot be written is counted again when the row fails next time.
    }
}

std::string THeldUploads::LeaveOut(const std::string& select, const std::string& alias) {
    const std::string p = alias.empty() ? std::string() : alias + ".";
    const std::string condition =
        " AND NOT (" + p + "ID || '/' || " + p + "xmin::text = ANY(:qv_retidos::text[]))";
    std::string out = select;
    const size_t order = UpperAscii(out).rfind("ORDER BY");
    if (order == std::string::npos) return out + condition;
    // the condition goes before the ORDER BY, the blank or line break before it kept
    size_t at = order;
    while (at > 0 && (out[at - 1] == ' ' || out[at - 1] == '\n')) --at;
    out.insert(at, condition);
    return out;
}

void THeldUploads::Bind(TQuery& q) const {
    std::string list = "{";
    for (const auto& [id, version] : FHeld.Held(FKind)) {
        if (list.size() > 1) list += ',';
        list += '"' + id + '/' + version + '"';  // digits and '/' only
    }
    q.ParamByName("qv_retidos").AsString(list + "}");
}

void THeldUploads::Selected(int64_t id, const std::string& version) {
    if (DryRunSink()) return;  // a dry run writes nothing
    // A held row is selected only when its version is not the one it was held with.
    FHeld.IsHeld(FKind, std::to_string(id), version);
}

void THeldUploads::Answered(const TWriteBack& wb, const std::string& error,
                            const std::map<int64_t, std::string>& errors) {
    if (DryRunSink()) return;
    for (const auto& [id, version] : wb.SentRows()) {
        if (wb.WasConfirmed(id)) {
            FAccepted = true;
            FHeld.Succeeded(FKind, std::to_string(id));
        } else {
            const auto own = errors.find(id);
            FRefused.push_back({id, version, own == errors.end() ? error : own->second});
        }
    }
}

void THeldUploads::Finish() {
    if (FFinished) return;
    FFinished = true;
    if (!FAccepted || DryRunSink()) return;
    for (const TRefused& r : FRefused) FHeld.Failed(FKind, std::to_string(r.Id), r.Error, r.Version);
}

namespace {

std::filesystem::path FailedBatchesPath() {
    return HomeDir() / "state" / "failed_batches.json";
}

TJsonObject FailedBatches() {
    const std::optional<std::string> text = ReadStateFile(FailedBatchesPath());
    if (!text) return {};
    try {
        return JsonParseObject(*text);
    } catch (const std::exception&) {
        return {};  // a damaged file counts nothing: the counting starts again
    }
}

void SetFailedBatches(const std::string& kind, int64_t n) {
    if (DryRunSink()) return;
    TJsonObject all = FailedBatches();
    if (n == 0 && !JsonFind(all, kind)) return;
    if (n == 0)
        all.erase(kind);
    else
        JsonPut(all, kind, n);
    AtomicWriteFile(FailedBatchesPath(), JsonToString(all));
}

}  // namespace

int TFailedBatches::Count(const std::string& kind) {
    const TJsonObject all = FailedBatches();
    const TJsonValue* n = JsonFind(all, kind);
    return n && n->is_int64() ? static_cast<int>(n->get_int64()) : 0;
}

void TFailedBatches::Failed(const std::string& kind) {
    SetFailedBatches(kind, Count(kind) + 1);
}

void TFailedBatches::Succeeded(const std::string& kind) {
    SetFailedBatches(kind, 0);
}

}  // namespace qv
