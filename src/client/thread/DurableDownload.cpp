/*
 * Implements TDurableDownload's inbox life cycle: arriving records are stored in the inbox first,
 * then admitted (held copies left out, older copies of the same id marked done), and written
 * records are marked done and flushed. Replay hands back what earlier runs left, minus held
 * records. A record's writing transaction is noted through a thread-local stack of TCommitNote
 * objects, and Committed later asks the server about that transaction. With `remember`, id and
 * digest pairs go to a JSON file under state/, expired by age and capped by count.
 */
#include "client/thread/DurableDownload.h"

#include <algorithm>
#include <boost/json.hpp>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "shared/AppConfig.h"
#include "shared/AtomicFile.h"
#include "shared/CrashPoint.h"
#include "shared/DBConnection.h"
#include "shared/ErrorLog.h"

namespace qv {

namespace {

// Records written are remembered this long, and at most this many per kind (the newest).
constexpr int64_t kRememberSeconds = 14 * 24 * 3600;
constexpr size_t kRememberMost = 50000;

// The innermost TCommitNote open on this thread; each note keeps the one it covers in FOuter, so
// notes must end in reverse order of opening.
thread_local TCommitNote* tOpenNote = nullptr;

std::filesystem::path RememberedPath(const std::string& kind) {
    return HomeDir() / "state" / ("applied-" + kind + ".json");
}

}  // namespace

TDurableDownload::TDurableDownload(std::string kind, bool remember)
    : FKind(std::move(kind)), FRemember(remember), FInbox(FKind) {}

TDurableDownload::TCommitted TDurableDownload::Committed(IDBConnection& con, const TInbox::TEntry& entry) {
    // A Txid of 0 means no transaction was noted, so the record is written again.
    if (entry.Txid == 0) return TCommitted::No;
    auto q = con.GetQruery();
    q->SetSQL("SELECT txid_status(:TXID) AS STATUS");
    q->ParamByName("TXID").AsInteger(entry.Txid);
    q->Open();
    const std::string status = q->FieldByName("STATUS").AsString();
    if (status == "committed") return TCommitted::Yes;
    if (status == "in progress") return TCommitted::Unknown;
    // "aborted", or too old for the server to tell: written again (by its identity, an update)
    return TCommitted::No;
}

void TDurableDownload::NoteCommit(IDBConnection& con, const std::vector<TInbox::TEntry>& entries) {
    if (entries.empty()) return;
    auto q = con.GetQruery();
    // This must run inside the writing transaction, so the noted id is the one whose commit
    // follows.
    q->SetSQL("SELECT txid_current() AS TXID");
    q->Open();
    FInbox.NoteTransaction(entries, q->FieldByName("TXID").AsInteger());
    CrashPoint("download.noted");
}

void TDurableDownload::Remember(const TInbox::TEntry& entry) {
    if (!FRemember || entry.Digest.empty()) return;
    // Loads the file first; otherwise SaveRemembered would overwrite it with only this run's
    // records.
    AppliedBefore(entry);  // loads what is remembered
    FRemembered[entry.Id] = {entry.Digest, static_cast<int64_t>(std::time(nullptr))};
    FRememberedDirty = true;
}

bool TDurableDownload::AppliedBefore(const TInbox::TEntry& entry) {
    if (!FRemember) return false;
    if (!FRememberedLoaded) {
        // Set before reading, so a file that fails to read is tried once per object, not on every
        // lookup.
        FRememberedLoaded = true;
        try {
            const std::optional<std::string> text = ReadStateFile(RememberedPath(FKind));
            if (text) {
                boost::json::error_code ec;
                const boost::json::value v = boost::json::parse(*text, ec);
                if (!ec && v.is_array())
                    for (const boost::json::value& r : v.as_array()) {
                        // Rows that are not [id, digest, time] are skipped, not fatal.
                        if (!r.is_array() || r.as_array().size() != 3) continue;
                        const auto& a = r.as_array();
                        if (!a[0].is_string() || !a[1].is_string() || !a[2].is_int64()) continue;
                        FRemembered[std::string(a[0].as_string())] = {std::string(a[1].as_string()),
                                                                      a[2].as_int64()};
                    }
            }
        } catch (const std::exception& e) {
            // Only a shortcut is lost: a copy sent again is written again, as before.
            try {
                WriteErrorLog("The records written before could not be read: " + std::string(e.what()));
            } catch (...) {
            }
        }
    }
    const auto it = FRemembered.find(entry.Id);
    // An empty digest never matches, so such records are always written.
    return it != FRemembered.end() && it->second.first == entry.Digest && !entry.Digest.empty();
}

void TDurableDownload::SaveRemembered() {
    if (!FRememberedDirty) return;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::vector<std::pair<int64_t, const std::string*>> order;
    // Entries older than 14 days (1,209,600 seconds) are dropped first.
    for (auto it = FRemembered.begin(); it != FRemembered.end();) {
        if (now - it->second.second > kRememberSeconds) {
            it = FRemembered.erase(it);
            continue;
        }
        order.emplace_back(it->second.second, &it->first);
        ++it;
    }
    // With 50,010 left, sorting by time puts the 10 oldest first, and those are dropped. Ids are
    // copied into a set before erasing because `order` points at map keys that erasing would free.
    if (order.size() > kRememberMost) {
        std::sort(order.begin(), order.end());
        std::set<std::string> drop;
        for (size_t i = 0; i < order.size() - kRememberMost; ++i) drop.insert(*order[i].second);
        for (const std::string& id : drop) FRemembered.erase(id);
    }
    boost::json::array a;
    a.reserve(FRemembered.size());
    for (const auto& [id, r] : FRemembered) a.push_back(boost::json::array{id, r.first, r.second});
    // Written atomically, so a crash leaves the old file or the new one whole.
    WriteFileAtomic(RememberedPath(FKind), boost::json::serialize(a));
    FRememberedDirty = false;
}

TCommitNote::TCommitNote(TDurableDownload& box, std::vector<TInbox::TEntry> entries)
    : FBox(box), FEntries(std::move(entries)), FOuter(tOpenNote) {
    tOpenNote = this;
}

TCommitNote::~TCommitNote() {
    tOpenNote = FOuter;
}

void NoteCommit(IDBConnection& con) {
    // With no note open, nothing is noted and the commit goes ahead unnoted.
    if (tOpenNote) tOpenNote->FBox.NoteCommit(con, tOpenNote->FEntries);
}

std::vector<TInbox::TEntry> TDurableDownload::Replay() {
    std::vector<TInbox::TEntry> out;
    for (TInbox::TEntry& e : FInbox.Pending(false)) {
        // Held records are counted in LeftOut and not replayed.
        if (FHeld.IsHeld(FKind, e.Id, e.Digest)) {
            ++FLeftOut;
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<TInbox::TEntry> TDurableDownload::Receive(const std::vector<TInbox::TRecord>& records) {
    // What earlier replies left, by id (before this reply joins them).
    std::multimap<std::string, TInbox::TEntry> older;
    // Gathered before Store, so this reply's own records are not among the older copies.
    for (TInbox::TEntry& e : FInbox.Pending()) older.emplace(e.Id, std::move(e));

    const std::vector<TInbox::TEntry> stored = FInbox.Store(records);
    return Admit(stored, older);
}

std::vector<TInbox::TEntry> TDurableDownload::Admit(const std::vector<TInbox::TEntry>& stored,
                                                    std::multimap<std::string, TInbox::TEntry>& older) {
    std::vector<TInbox::TEntry> out;
    for (const TInbox::TEntry& e : stored) {
        const auto range = older.equal_range(e.Id);
        if (FHeld.IsHeld(FKind, e.Id, e.Digest)) {
            // The same content as the held copy: one copy in the inbox is enough.
            if (range.first != range.second) FInbox.MarkDone(e);
            ++FLeftOut;
            continue;
        }
        // Older copies are erased once marked, so a later record with the same id in this reply
        // marks nothing twice.
        for (auto it = range.first; it != range.second; ++it) FInbox.MarkDone(it->second);
        older.erase(range.first, range.second);
        out.push_back(e);
    }
    // One flush covers every mark made above.
    FInbox.Flush();
    return out;
}

void TDurableDownload::BeginReceive() {
    FOlder.clear();
    for (TInbox::TEntry& e : FInbox.Pending()) {
        // Only the entry's place in the inbox is needed for replacing, so a large backlog holds no
        // texts.
        e.Text.clear();  // only where it is kept matters here
        e.Text.shrink_to_fit();
        FOlder.emplace(e.Id, std::move(e));
    }
    FInbox.BeginStore();
}

std::vector<TInbox::TEntry> TDurableDownload::EndReceive() {
    const std::vector<TInbox::TEntry> stored = FInbox.CommitStore();
    std::vector<TInbox::TEntry> out = Admit(stored, FOlder);
    FOlder.clear();
    return out;
}

void TDurableDownload::LeaveReceive() {
    FInbox.LeaveStore();
    FOlder.clear();
}

void TDurableDownload::AbortReceive() {
    FInbox.AbortStore();
    FOlder.clear();
}

void TDurableDownload::Written(const TInbox::TEntry& entry) {
    Written(std::vector<TInbox::TEntry>{entry});
}

void TDurableDownload::Written(const std::vector<TInbox::TEntry>& entries) {
    CrashPoint("download.written");
    // Remembered before the records leave the inbox: a crash in between leaves them there with
    // their committed transaction, which the replay recognises.
    for (const TInbox::TEntry& e : entries) Remember(e);
    SaveRemembered();
    // The records leave the inbox only after the remembered file is saved.
    for (const TInbox::TEntry& e : entries) FInbox.MarkDone(e);
    FInbox.Flush();
    // Held counts are cleared only after the inbox flush has removed the records.
    for (const TInbox::TEntry& e : entries) FHeld.Succeeded(FKind, e.Id);
}

void TDurableDownload::Settle(const TInbox::TEntry& entry) {
    // No flush here: the removal is written by the next Flush, at the latest in Finish.
    FInbox.MarkDone(entry);
    FHeld.Succeeded(FKind, entry.Id);
}

bool TDurableDownload::Failed(const TInbox::TEntry& entry, const std::string& error) {
    return FHeld.Failed(FKind, entry.Id, error, entry.Digest);
}

void TDurableDownload::Finish() {
    SaveRemembered();
    FInbox.Flush();
}

std::vector<TInbox::TEntry> NotResent(const std::vector<TInbox::TEntry>& older,
                                      const std::vector<TInbox::TRecord>& records) {
    // Keeps `older` in its order. Example: older ids A, B, C and a reply bringing B give A, C.
    std::set<std::string> ids;
    for (const TInbox::TRecord& r : records) ids.insert(r.Id);
    std::vector<TInbox::TEntry> out;
    for (const TInbox::TEntry& e : older)
        if (!ids.count(e.Id)) out.push_back(e);
    return out;
}

}  // namespace qv
