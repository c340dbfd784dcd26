#include "shared/Inbox.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <utility>

#include "shared/AppConfig.h"
#include "shared/AtomicFile.h"
#include "shared/Clock.h"
#include "shared/CrashPoint.h"
#include "shared/DateTime.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr size_t kSeqDigits = 12;

// The sequence number of "<digits>.json" or "<digits>.json.tmp"; 0 for any other name.
uint64_t SeqOf(const fs::path& p) {
    std::string name = p.filename().string();
    if (IsAtomicTempPath(name)) name = name.substr(0, name.size() - 4);
    if (name.size() != kSeqDigits + 5 || name.compare(kSeqDigits, 5, ".json") != 0) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < kSeqDigits; ++i) {
        const char c = name[i];
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

void LogQuietly(const std::string& message) {
    try {
        WriteErrorLog(message);
    } catch (...) {
        // The log is a report; keeping the records matters more.
    }
}

}  // namespace

TInbox::TInbox(std::string kind) : FKind(std::move(kind)), FFolder(HomeDir() / "inbox" / FKind) {}

fs::path TInbox::PathOf(uint64_t seq) const {
    char name[32];
    std::snprintf(name, sizeof name, "%0*llu.json", static_cast<int>(kSeqDigits),
                  static_cast<unsigned long long>(seq));
    return FFolder / name;
}

bool TInbox::Parse(const std::string& bytes, std::vector<TEntry>& entries, uint64_t seq,
                   std::string* received) {
    entries.clear();
    json::error_code ec;
    const json::value v = json::parse(bytes, ec);
    if (ec || !v.is_object()) return false;
    if (received) {
        const json::value* r = v.as_object().if_contains("received");
        *received = r && r->is_string() ? std::string(r->as_string()) : std::string();
    }
    const json::value* records = v.as_object().if_contains("records");
    if (!records || !records->is_array()) return false;
    for (const json::value& r : records->as_array()) {
        if (!r.is_object()) return false;
        const json::object& o = r.as_object();
        const json::value* id = o.if_contains("id");
        const json::value* index = o.if_contains("index");
        const json::value* digest = o.if_contains("digest");
        const json::value* record = o.if_contains("record");
        if (!id || !id->is_string() || !digest || !digest->is_string() || !record || !record->is_string() ||
            !index || !(index->is_uint64() || (index->is_int64() && index->as_int64() >= 0)))
            return false;
        TEntry e;
        e.Seq = seq;
        e.Index = static_cast<size_t>(index->to_number<uint64_t>());
        e.Id = std::string(id->as_string());
        e.Digest = std::string(digest->as_string());
        e.Text = std::string(record->as_string());
        // A record whose text no longer matches its digest was damaged: the file is not whole.
        if (Md5Hex(e.Text) != e.Digest) return false;
        // Indexes grow through a file: a record is found again by a binary search.
        if (!entries.empty() && entries.back().Index >= e.Index) return false;
        entries.push_back(std::move(e));
    }
    return true;
}

void TInbox::Load() {
    if (FLoaded) return;
    FLoaded = true;
    std::error_code ec;
    if (!fs::exists(FFolder, ec)) return;
    std::vector<fs::path> temps, finals;
    for (fs::directory_iterator it(FFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const uint64_t seq = SeqOf(p);
        if (seq == 0) continue;
        if (seq >= FNextSeq) FNextSeq = seq + 1;
        (IsAtomicTempPath(p) ? temps : finals).push_back(p);
    }
    if (ec) throw EInOutError("Cannot read the folder " + FFolder.string() + ": " + ec.message());

    // A temporary file is what a write had finished, or had not: whole, it is newer than (or
    // stands in for) its target; torn, it is dropped and the target keeps what it held.
    bool renamed = false;
    for (const fs::path& t : temps) {
        std::string bytes;
        std::vector<TEntry> entries;
        const fs::path target = t.parent_path() / t.stem();
        if (ReadFileIfExists(t, bytes) && Parse(bytes, entries, SeqOf(t))) {
            if (::rename(t.c_str(), target.c_str()) != 0) throw EInOutError("Cannot rename " + t.string());
            finals.push_back(target);
        } else {
            fs::remove(t, ec);
        }
        renamed = true;
    }
    if (renamed) SyncFolder(FFolder);

    for (const fs::path& p : finals) {
        const uint64_t seq = SeqOf(p);
        if (FFiles.count(seq)) continue;
        std::string bytes;
        TFile f;
        if (!ReadFileIfExists(p, bytes)) continue;
        if (!Parse(bytes, f.Entries, seq, &f.Received)) {
            // Never thrown away: kept aside for whoever looks into it.
            fs::path bad = p;
            bad += ".bad";
            fs::rename(p, bad, ec);
            LogQuietly("Unreadable inbox file, kept as " + bad.string());
            continue;
        }
        f.Settled.assign(f.Entries.size(), false);
        if (f.Entries.empty()) {
            RemoveFileDurably(p);
            continue;
        }
        FFiles.emplace(seq, std::move(f));
    }
}

std::vector<TInbox::TEntry> TInbox::Pending() {
    Load();
    std::vector<TEntry> out;
    for (const auto& [seq, f] : FFiles)
        for (size_t i = 0; i < f.Entries.size(); ++i)
            if (!f.Settled[i]) out.push_back(f.Entries[i]);
    return out;
}

void TInbox::Write(uint64_t seq, const TFile& file) {
    json::array records;
    for (size_t i = 0; i < file.Entries.size(); ++i) {
        if (file.Settled[i]) continue;
        const TEntry& e = file.Entries[i];
        records.push_back(json::object{{"id", e.Id},
                                       {"index", static_cast<uint64_t>(e.Index)},
                                       {"digest", e.Digest},
                                       {"record", e.Text}});
    }
    const json::object doc{{"kind", FKind}, {"received", file.Received}, {"records", std::move(records)}};
    WriteFileAtomic(PathOf(seq), json::serialize(doc), [](const fs::path&) { CrashPoint("inbox.written"); });
}

std::vector<TInbox::TEntry> TInbox::Store(const std::vector<TRecord>& records) {
    Load();
    std::vector<TEntry> out;
    out.reserve(records.size());
    const std::string received = FormatDateTime("yyyy-mm-ddThh:nn:ss", Now());
    // A long reply is kept in several files, one after the other: a batch of records that commits
    // together then mostly leaves by the removal of a whole file rather than a rewrite of the rest.
    for (size_t first = 0; first < records.size();) {
        const uint64_t seq = FNextSeq++;
        TFile f;
        f.Received = received;
        size_t bytes = 0;
        for (size_t i = first;
             i < records.size() && (i == first || (i - first < kChunkRecords && bytes < kChunkBytes)); ++i) {
            TEntry e;
            e.Seq = seq;
            e.Index = i - first;
            e.Position = i;
            e.Id = records[i].Id;
            e.Text = records[i].Text;
            e.Digest = Md5Hex(e.Text);
            bytes += e.Text.size();
            f.Entries.push_back(std::move(e));
        }
        first += f.Entries.size();
        f.Settled.assign(f.Entries.size(), false);
        Write(seq, f);
        out.insert(out.end(), f.Entries.begin(), f.Entries.end());
        FFiles.emplace(seq, std::move(f));
    }
    if (!out.empty()) CrashPoint("inbox.stored");
    return out;
}

void TInbox::MarkDone(const TEntry& entry) {
    const auto it = FFiles.find(entry.Seq);
    if (it == FFiles.end()) return;
    TFile& f = it->second;
    const auto pos = std::lower_bound(f.Entries.begin(), f.Entries.end(), entry.Index,
                                      [](const TEntry& e, size_t index) { return e.Index < index; });
    if (pos == f.Entries.end() || pos->Index != entry.Index) return;
    const size_t i = static_cast<size_t>(pos - f.Entries.begin());
    if (f.Settled[i]) return;
    f.Settled[i] = true;
    f.Dirty = true;
}

void TInbox::Flush() {
    bool any = false;
    for (const auto& [seq, f] : FFiles) any = any || f.Dirty;
    if (!any) return;
    CrashPoint("inbox.done");
    for (auto it = FFiles.begin(); it != FFiles.end();) {
        TFile& f = it->second;
        if (!f.Dirty) {
            ++it;
            continue;
        }
        bool left = false;
        for (bool s : f.Settled) left = left || !s;
        if (left) {
            Write(it->first, f);
            f.Dirty = false;
            ++it;
        } else {
            RemoveFileDurably(PathOf(it->first));
            it = FFiles.erase(it);
        }
    }
}

void TInbox::Done(const TEntry& entry) {
    MarkDone(entry);
    Flush();
}

size_t TInbox::Count() const {
    size_t n = 0;
    for (const auto& [seq, f] : FFiles)
        for (bool s : f.Settled) n += s ? 0 : 1;
    return n;
}

}  // namespace qv
