#include "client/thread/DurableDownload.h"

#include <map>
#include <set>
#include <utility>

namespace qv {

TDurableDownload::TDurableDownload(std::string kind) : FKind(std::move(kind)), FInbox(FKind) {}

std::vector<TInbox::TEntry> TDurableDownload::Replay() {
    std::vector<TInbox::TEntry> out;
    for (TInbox::TEntry& e : FInbox.Pending()) {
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
        for (auto it = range.first; it != range.second; ++it) FInbox.MarkDone(it->second);
        older.erase(range.first, range.second);
        out.push_back(e);
    }
    FInbox.Flush();
    return out;
}

void TDurableDownload::BeginReceive() {
    FOlder.clear();
    for (TInbox::TEntry& e : FInbox.Pending()) {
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

void TDurableDownload::AbortReceive() {
    FInbox.AbortStore();
    FOlder.clear();
}

void TDurableDownload::Written(const TInbox::TEntry& entry) {
    FInbox.Done(entry);
    FHeld.Succeeded(FKind, entry.Id);
}

void TDurableDownload::Written(const std::vector<TInbox::TEntry>& entries) {
    for (const TInbox::TEntry& e : entries) FInbox.MarkDone(e);
    FInbox.Flush();
    for (const TInbox::TEntry& e : entries) FHeld.Succeeded(FKind, e.Id);
}

void TDurableDownload::Settle(const TInbox::TEntry& entry) {
    FInbox.MarkDone(entry);
    FHeld.Succeeded(FKind, entry.Id);
}

bool TDurableDownload::Failed(const TInbox::TEntry& entry, const std::string& error) {
    return FHeld.Failed(FKind, entry.Id, error, entry.Digest);
}

void TDurableDownload::Finish() {
    FInbox.Flush();
}

std::vector<TInbox::TEntry> NotResent(const std::vector<TInbox::TEntry>& older,
                                      const std::vector<TInbox::TRecord>& records) {
    std::set<std::string> ids;
    for (const TInbox::TRecord& r : records) ids.insert(r.Id);
    std::vector<TInbox::TEntry> out;
    for (const TInbox::TEntry& e : older)
        if (!ids.count(e.Id)) out.push_back(e);
    return out;
}

}  // namespace qv
