#include "client/thread/DownloadPipeline.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include "shared/AppConfig.h"
#include "shared/AtomicFile.h"
#include "shared/Clock.h"
#include "shared/DateTime.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/FileUtil.h"
#include "shared/ProgramStop.h"
#include "shared/SiteRequestData.h"
#include "shared/TextUtil.h"

namespace qv {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Rejected replies kept at most (the newest).
constexpr size_t kRejectedFiles = 5;

void Log(const std::string& line) {
    try {
        WriteErrorLog(line);
    } catch (...) {
        // the log is a report; the records matter more
    }
}

// Records straight into the inbox (a reply being stored).
class TInboxKeeper : public TRecordKeeper {
public:
    explicit TInboxKeeper(TDurableDownload& box) : FBox(box) {}
    void Keep(std::string_view id, std::string_view text) override {
        FBox.ReceiveRecord(id, text);
        ++FCount;
    }

private:
    TDurableDownload& FBox;
};

// Records held until the reply's end tells whether they are its list.
class TMemoryKeeper : public TRecordKeeper {
public:
    void Keep(std::string_view id, std::string_view text) override {
        Records.push_back({std::string(id), std::string(text)});
        ++FCount;
    }
    std::vector<TInbox::TRecord> Records;
};

// The reply being stored in the inbox: dropped unless ended.
class TReceiveScope {
public:
    explicit TReceiveScope(TDurableDownload& box) : FBox(box) {
        FBox.BeginReceive();
        FOpen = true;
    }
    ~TReceiveScope() { Abort(); }
    std::vector<TInbox::TEntry> End() {
        FOpen = false;
        return FBox.EndReceive();
    }
    void Abort() {
        if (FOpen) FBox.AbortReceive();
        FOpen = false;
    }
    // The keeping failed: what is on the disk is left for the next run.
    void Leave() {
        if (FOpen) FBox.LeaveReceive();
        FOpen = false;
    }
    void Restart() {
        Abort();
        FBox.BeginReceive();
        FOpen = true;
    }

private:
    TDurableDownload& FBox;
    bool FOpen = false;
};

// A resource's name as part of a file name.
std::string PlainFileNameOr(const std::string& name) {
    std::string out;
    for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out.empty() ? "reply" : out;
}

// Keeps a rejected reply's bytes in inbox/rejected/ (the newest few); gives the file's path.
fs::path KeepRejected(const std::string& resource, const std::string& bytes) {
    const fs::path folder = HomeDir() / "inbox" / "rejected";
    const fs::path path = folder / (FormatDateTime("yyyymmdd-hhnnss", Now()) + "-" +
                                    std::to_string(::getpid()) + "-" + PlainFileNameOr(resource) + ".txt");
    WriteFileAtomic(path, bytes);
    std::vector<fs::path> kept;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".txt") kept.push_back(it->path());
    std::sort(kept.begin(), kept.end());
    for (size_t i = 0; i + kRejectedFiles < kept.size(); ++i) fs::remove(kept[i], ec);
    return path;
}

}  // namespace

void CheckInboxRoom(const fs::path& folder) {
    // The records of the largest reply, escaped once more in their files, and a margin.
    const uint64_t need = (3 * static_cast<uint64_t>(AppConfig().HttpMaxReply) / 2 + 16) << 20;
    CheckFolderRoom(folder, std::max<uint64_t>(need, kMinFolderRoom));
}

void RunDownload(const TDownloadRequest& request, TDurableDownload& box, TDownloadSteps& steps,
                 IDBConnection& con, const std::function<void()>& ready) {
    ready();
    // What earlier runs left, without its texts (read a file at a time when written). Those whose
    // transaction committed before a crash are settled first, and remembered: a copy of them the
    // new reply brings is then known.
    std::vector<TInbox::TEntry> leftovers;
    {
        std::vector<TInbox::TEntry> committed;
        for (TInbox::TEntry& e : box.Replay()) {
            const TDurableDownload::TCommitted c = box.Committed(con, e);
            if (c == TDurableDownload::TCommitted::Yes)
                committed.push_back(std::move(e));
            else if (c == TDurableDownload::TCommitted::No)
                leftovers.push_back(std::move(e));
            // still running on the server (its session not yet gone): left for the next run
        }
        if (!committed.empty()) box.Written(committed);
    }

    std::vector<TInbox::TEntry> fresh;
    bool replied = false;  // a reply with data (or cut with records) came
    size_t count = 0;
    std::exception_ptr failure;
    // The reply's reader lives until the records are written: a download may write from what it
    // read (the persons' rows made as they arrived).
    TSiteDataReply reply;
    try {
        CheckInboxRoom(box.Inbox().Folder());
        std::vector<std::unique_ptr<TRecordKeeper>> keepers;
        TRecordKeeper* first = nullptr;
        TKeeperFactory newKeeper = [&]() -> TRecordKeeper* {
            if (!first) {
                keepers.push_back(std::make_unique<TInboxKeeper>(box));
                first = keepers.back().get();
            } else {
                keepers.push_back(std::make_unique<TMemoryKeeper>());
            }
            return keepers.back().get();
        };
        TReceiveScope scope(box);
        reply = SiteRequestData(
            request.Site, "Recebe", request.CompanyId, request.Resource,
            [&] { return steps.NewReader(newKeeper); }, box.Inbox().Folder(), true);
        try {
            steps.Arrived();
        } catch (...) {
            // what was kept whole stays for the next run
            if (first && first->Count() > 0) scope.Leave();
            throw;
        }
        if (!reply.cut.empty()) {
            if (first && first->Count() > 0) {
                count = first->Count();
                fresh = scope.End();
                replied = true;
                Log(request.ErrorPrefix + "reply cut after " + std::to_string(count) +
                    " whole records, which are kept and written: " + reply.cut);
            }
        } else if (!reply.readingError.empty() && first && first->Count() > 0) {
            scope.Leave();
            Log(request.ErrorPrefix + "the reply's records could not all be kept (" + reply.readingError +
                "); those kept whole are written by the next run");
        } else if (reply.rejected) {
            scope.Abort();
            std::string where;
            try {
                where = ", its bytes kept in " + KeepRejected(request.Resource, reply.rejectedBytes).string();
            } catch (const std::exception& e) {
                where = ", its bytes could not be kept: " + std::string(e.what());
            }
            Log(request.ErrorPrefix + "the reply is not a valid reply, nothing of it is written" + where);
        } else if (reply.data) {
            replied = true;
            TRecordKeeper* list = steps.ListOf(*reply.data);
            if (list) {
                count = list->Count();
                if (list != first) {
                    // the list is not the member kept as it arrived: its records are kept now
                    scope.Restart();
                    for (const TInbox::TRecord& r : static_cast<TMemoryKeeper*>(list)->Records)
                        box.ReceiveRecord(r.Id, r.Text);
                }
                if (count > 0) fresh = scope.End();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // Written a file at a time: its texts read, its records written, its texts let go.
    auto write = [&](const std::vector<TInbox::TEntry>& list, bool old) {
        for (size_t i = 0; i < list.size();) {
            // Stopping: what is not written stays in the inbox for the next run.
            if (ProgramStopRequested()) return;
            size_t j = i;
            while (j < list.size() && list[j].Seq == list[i].Seq) ++j;
            std::vector<TInbox::TEntry> group;
            for (size_t k = i; k < j; ++k) {
                TInbox::TEntry e = list[k];
                if (box.AppliedBefore(e)) {
                    box.Settle(e);
                    continue;
                }
                const std::string* text = box.Text(e);
                if (!text) continue;
                e.Text = *text;
                group.push_back(std::move(e));
            }
            box.Release(list[i]);
            if (!group.empty()) steps.Write(box, group, old);
            box.Release(list[i]);
            i = j;
        }
    };

    std::set<std::string> resent;
    for (const TInbox::TEntry& e : fresh) resent.insert(e.Id);
    std::vector<TInbox::TEntry> older;
    for (const TInbox::TEntry& e : leftovers)
        if (!resent.count(e.Id)) older.push_back(e);
    write(older, true);
    // A failure around the request (the reply not kept) leaves nothing new to write.
    if (replied && !failure) {
        steps.Received(count);
        if (steps.WholeReply()) {
            std::vector<TInbox::TEntry> list;
            list.reserve(fresh.size());
            for (TInbox::TEntry& e : fresh) {
                if (box.AppliedBefore(e))
                    box.Settle(e);
                else
                    list.push_back(std::move(e));
            }
            if (!list.empty()) steps.Write(box, list, false);
        } else {
            write(fresh, false);
        }
        steps.Done(count);
    }
    box.Finish();
    if (failure) std::rethrow_exception(failure);
}

// ---- the list of a reply read item by item ------------------------------------------------------

struct TItemListReader::TImpl {
    TShape Shape;
    TIdentity Identity;
    TKeeperFactory NewKeeper;
    std::string What;

    // a candidate list: a member of the list object (or the whole value)
    struct TCandidate {
        std::string Key;  // lower case
        enum { Null, List, Other } Kind = Null;
        std::string OtherKind;
        TRecordKeeper* Keeper = nullptr;
    };
    std::vector<TCandidate> Candidates;  // in the order of their names' first appearance
    TCandidate* Current = nullptr;       // the candidate whose value is being read

    int Depth = 0;  // of the next value: 0 the data value itself
    bool RootSeen = false;
    std::string RootKind = "null";
    bool InList = false;  // inside the current candidate's array
    int ListDepth = 0;    // depth of the list's items
    // the item being built
    json::value Item;
    std::vector<json::value*> Stack;
    std::string Key;

    void Keep(json::value item) {
        std::string text = JsonToString(item);
        const std::string id = Identity(item, text);
        Current->Keeper->Keep(id, text);
    }

    // A value starting at the current depth; true when it belongs to an item being built.
    bool Into(json::value v) {
        if (!InList) return false;
        if (Stack.empty()) {
            if (Depth != ListDepth) return false;
            if (v.is_object() || v.is_array()) {
                Item = std::move(v);
                Stack.push_back(&Item);
            } else {
                Keep(std::move(v));
            }
            return true;
        }
        json::value* parent = Stack.back();
        json::value* slot;
        if (parent->is_object())
            slot = &parent->as_object().insert_or_assign(Key, std::move(v)).first->value();
        else
            slot = &parent->as_array().emplace_back(std::move(v));
        if (slot->is_object() || slot->is_array()) Stack.push_back(slot);
        return true;
    }

    void Scalar(json::value v, const char* kind) {
        if (Into(std::move(v))) return;
        Note(kind);
    }
    // A scalar (or container start) outside the items.
    void Note(const char* kind) {
        if (Depth == 0) {
            RootSeen = true;
            RootKind = kind;
            return;
        }
        if (Shape == TShape::ListObject && Depth == 1 && Current) {
            if (std::string(kind) == "null") {
                Current->Kind = TCandidate::Null;
            } else {
                Current->Kind = TCandidate::Other;
                Current->OtherKind = kind;
            }
            Current = nullptr;
        }
    }

    TCandidate& Candidate(std::string key) {
        for (TCandidate& c : Candidates)
            if (c.Key == key) return c;
        Candidates.push_back(TCandidate{std::move(key)});
        return Candidates.back();
    }

    void Begin(bool object) {
        if (Into(object ? json::value(json::object()) : json::value(json::array()))) {
            ++Depth;
            return;
        }
        if (Depth == 0) {
            RootSeen = true;
            RootKind = object ? "an object" : "an array";
            if (Shape == TShape::WholeArray && !object) {
                Candidates.clear();
                Candidates.push_back(TCandidate{""});
                Current = &Candidates.back();
                Current->Kind = TCandidate::List;
                Current->Keeper = NewKeeper();
                InList = true;
                ListDepth = 1;
            }
        } else if (Shape == TShape::ListObject && Depth == 1 && Current) {
            if (object) {
                Current->Kind = TCandidate::Other;
                Current->OtherKind = "an object";
                Current = nullptr;
            } else {
                Current->Kind = TCandidate::List;
                Current->Keeper = NewKeeper();
                InList = true;
                ListDepth = 2;
            }
        }
        ++Depth;
    }

    void End() {
        --Depth;
        if (!Stack.empty()) {
            Stack.pop_back();
            if (Stack.empty()) Keep(std::move(Item));
            return;
        }
        if (InList && Depth + 1 == ListDepth) {
            InList = false;
            Current = nullptr;
        }
    }
};

TItemListReader::TItemListReader(TShape shape, TIdentity identity, TKeeperFactory newKeeper, std::string what)
    : F(std::make_unique<TImpl>()) {
    F->Shape = shape;
    F->Identity = std::move(identity);
    F->NewKeeper = std::move(newKeeper);
    F->What = std::move(what);
}

TItemListReader::~TItemListReader() = default;

TRecordKeeper* TItemListReader::List() const {
    if (!F->RootSeen || F->RootKind == "null") return nullptr;
    if (F->Shape == TShape::WholeArray) {
        if (F->RootKind != "an array") throw EConvertError("JSON text is " + F->RootKind + ", not an array");
        return F->Candidates.front().Keeper;
    }
    if (F->RootKind != "an object") throw EConvertError("List of " + F->What + " is not a JSON object");
    // "listHelper", or the "items" that follows it
    const TImpl::TCandidate* chosen = nullptr;
    for (size_t i = 0; i < F->Candidates.size(); ++i) {
        if (F->Candidates[i].Key != "listhelper") continue;
        chosen = &F->Candidates[i];
        if (i + 1 < F->Candidates.size() && F->Candidates[i + 1].Key == "items")
            chosen = &F->Candidates[i + 1];
        break;
    }
    if (!chosen || chosen->Kind == TImpl::TCandidate::Null) return nullptr;
    if (chosen->Kind != TImpl::TCandidate::List)
        throw EConvertError("Items of the list of " + F->What + " are not an array");
    return chosen->Keeper;
}

void TItemListReader::OnObjectBegin() {
    F->Begin(true);
}
void TItemListReader::OnArrayBegin() {
    F->Begin(false);
}
void TItemListReader::OnObjectEnd() {
    F->End();
}
void TItemListReader::OnArrayEnd() {
    F->End();
}
void TItemListReader::OnKey(std::string_view key) {
    if (!F->Stack.empty()) {
        F->Key.assign(key.data(), key.size());
        return;
    }
    if (F->Shape != TShape::ListObject || F->Depth != 1) return;
    // Every member of the list object is a name in the order of first appearance; only those
    // that could be the list are read (a repeated name: its last value counts).
    const std::string lower = LowerAscii(std::string(key));
    TImpl::TCandidate& c = F->Candidate(lower);
    F->Current = (lower == "listhelper" || lower == "items") ? &c : nullptr;
    if (F->Current) {
        c.Kind = TImpl::TCandidate::Null;
        c.Keeper = nullptr;
    }
}
void TItemListReader::OnString(std::string_view text) {
    F->Scalar(json::value(json::string_view(text.data(), text.size())), "a string");
}
void TItemListReader::OnInt64(int64_t v) {
    F->Scalar(json::value(v), "a number");
}
void TItemListReader::OnUint64(uint64_t v) {
    F->Scalar(json::value(v), "a number");
}
void TItemListReader::OnDouble(double v, std::string_view) {
    F->Scalar(json::value(v), "a number");
}
void TItemListReader::OnBool(bool v) {
    F->Scalar(json::value(v), "a boolean");
}
void TItemListReader::OnNull() {
    F->Scalar(json::value(nullptr), "null");
}

}  // namespace qv
