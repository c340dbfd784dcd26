/*
 * Keeps a count of failed runs for each record kind and id in state/held.json under the home
 * folder, and holds a record back once it fails too often or is held at once. Every change goes
 * through Change, which takes a process mutex and an flock on state/held.lock, reads the file,
 * applies a callback, and writes back only when the callback reports a change. Because of this,
 * threads and processes do not overwrite each other's updates. A THeldRecords object caches the
 * counts in FSnapshot and remembers in FCounted which keys already failed through it, so one
 * object adds at most one failure per record. The free functions list counts and held records and
 * release them for the operator.
 */
#include "shared/HeldRecords.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "shared/AppConfig.h"
#include "shared/AtomicFile.h"
#include "shared/Clock.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using TKey = std::pair<std::string, std::string>;
using TState = std::map<TKey, THeldRecord>;

std::mutex gStateMutex;  // this process's threads; the file lock keeps other processes out

fs::path StateFolder() {
    return HomeDir() / "state";
}
fs::path StatePath() {
    return StateFolder() / "held.json";
}

// The zero date-time is stored as empty text. DateFrom maps empty or unparseable text back to that
// value, so a damaged date never stops the file from loading.
std::string DateText(TDateTime t) {
    return t == TDateTime() ? std::string() : FormatDateTime("yyyy-mm-ddThh:nn:ss", t);
}
TDateTime DateFrom(const std::string& text) {
    if (text.empty()) return TDateTime();
    try {
        return IsoDateTimeToDateTime(text);
    } catch (const std::exception&) {
        return TDateTime();
    }
}

// A missing key or a non-string value reads as empty text.
std::string Text(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Reads the counts; a missing file is no count at all. A file that cannot be read as counts is
// kept aside (state/held.json.bad) and the counts start afresh: held records then run again,
// which loses nothing.
TState ReadState() {
    TState state;
    std::string bytes;
    if (!ReadFileIfExists(StatePath(), bytes)) return state;
    json::error_code ec;
    const json::value v = json::parse(bytes, ec);
    // Only a file that is not an object with a records array counts as unreadable. In a
    // well-formed file, bad entries are skipped one by one.
    const json::value* records = (!ec && v.is_object()) ? v.as_object().if_contains("records") : nullptr;
    if (!records || !records->is_array()) {
        fs::path bad = StatePath();
        bad += ".bad";
        std::error_code fec;
        // A failed rename is ignored; the next change written replaces the file anyway.
        fs::rename(StatePath(), bad, fec);
        try {
            WriteErrorLog("Unreadable held records file, kept as " + bad.string());
        } catch (...) {
        }
        return state;
    }
    for (const json::value& r : records->as_array()) {
        if (!r.is_object()) continue;
        const json::object& o = r.as_object();
        THeldRecord h;
        h.Kind = Text(o, "kind");
        h.Id = Text(o, "id");
        // Entries without a kind are dropped, and for a duplicate kind and id the last one in the
        // file wins.
        if (h.Kind.empty()) continue;
        const json::value* failures = o.if_contains("failures");
        // A count that is not an int64 JSON number reads as 0.
        h.Failures = failures && failures->is_int64() ? static_cast<int>(failures->as_int64()) : 0;
        const json::value* held = o.if_contains("held");
        h.Held = held && held->is_bool() && held->as_bool();
        h.First = DateFrom(Text(o, "first"));
        h.Since = DateFrom(Text(o, "since"));
        h.LastError = Text(o, "lastError");
        h.Version = Text(o, "version");
        state[{h.Kind, h.Id}] = std::move(h);
    }
    return state;
}

// The map is ordered by kind, then id, so the file lists records in that order.
void WriteState(const TState& state) {
    json::array records;
    for (const auto& [key, h] : state) {
        records.push_back(json::object{{"kind", h.Kind},
                                       {"id", h.Id},
                                       {"failures", h.Failures},
                                       {"held", h.Held},
                                       {"first", DateText(h.First)},
                                       {"since", DateText(h.Since)},
                                       {"lastError", h.LastError},
                                       {"version", h.Version}});
    }
    WriteFileAtomic(StatePath(), json::serialize(json::object{{"records", std::move(records)}}));
}

// Runs fn on the counts as they are on the disk, with the lock held, and writes them back when fn
// says they changed. Returns the counts as left.
TState Change(const std::function<bool(TState&)>& fn) {
    std::lock_guard<std::mutex> guard(gStateMutex);
    std::error_code ec;
    fs::create_directories(StateFolder(), ec);
    if (ec) throw EInOutError("Cannot create " + StateFolder().string() + ": " + ec.message());
    // The lock file is never removed; it exists only to carry the flock.
    const fs::path lockPath = StateFolder() / "held.lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) throw EInOutError("Cannot open " + lockPath.string() + ": " + std::strerror(errno));
    // The wait is retried when a signal interrupts it. Any other failure closes the descriptor
    // before raising.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        throw EInOutError("Cannot lock " + lockPath.string() + ": " + std::strerror(err));
    }
    try {
        // Because the read happens under the lock, fn sees the latest counts of every process, not
        // this object's cached snapshot.
        TState state = ReadState();
        if (fn(state)) WriteState(state);
        ::close(fd);  // releases the lock
        return state;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

TState Snapshot() {
    // No counts at all: nothing to read, and nothing made (a dry run leaves state/ as it was).
    std::error_code ec;
    // An error while testing existence also counts as no file.
    if (!fs::exists(StatePath(), ec)) return TState();
    return Change([](TState&) { return false; });
}

void LogQuietly(const std::string& message) {
    try {
        WriteErrorLog(message);
    } catch (...) {
        // The count is kept whether or not the log could take the line.
    }
}

}  // namespace

// The snapshot is taken here and refreshed by Reload. IsHeld and Held read only this copy, while
// the failure methods replace it with the counts Change returns.
THeldRecords::THeldRecords() {
    Reload();
}

void THeldRecords::Reload() {
    FSnapshot = Snapshot();
}

// The cached snapshot answers most calls without the disk; only a held record asked about with a
// different, non-empty version goes to the file. For example, a record held at version "a" and
// asked about with "b" is erased under the lock, logged, and the answer is false. Asked about with
// "a" or an empty version, the answer is true.
bool THeldRecords::IsHeld(const std::string& kind, const std::string& id, const std::string& version) {
    const auto it = FSnapshot.find({kind, id});
    if (it == FSnapshot.end() || !it->second.Held) return false;
    if (version.empty() || version == it->second.Version) return true;
    // Changed since it was held: it runs again, with a count of its own.
    bool released = false;
    FSnapshot = Change([&](TState& state) {
        const auto cur = state.find({kind, id});
        // Checked again on the file, because another process may already have released or re-held
        // it. In that case nothing is written and the fresh state decides.
        if (cur == state.end() || !cur->second.Held || cur->second.Version == version) return false;
        state.erase(cur);
        released = true;
        return true;
    });
    if (released) LogQuietly("Record released, it has changed - " + kind + " " + id);
    const auto now = FSnapshot.find({kind, id});
    return now != FSnapshot.end() && now->second.Held;
}

// Reads the cached snapshot only and returns pairs of id and version.
std::vector<std::pair<std::string, std::string>> THeldRecords::Held(const std::string& kind) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, h] : FSnapshot)
        if (h.Held && key.first == kind) out.emplace_back(h.Id, h.Version);
    return out;
}

bool THeldRecords::Failed(const std::string& kind, const std::string& id, const std::string& error,
                          const std::string& version) {
    return Fail(kind, id, error, version, false);
}

bool THeldRecords::HoldNow(const std::string& kind, const std::string& id, const std::string& error,
                           const std::string& version) {
    return Fail(kind, id, error, version, true);
}

bool THeldRecords::Fail(const std::string& kind, const std::string& id, const std::string& error,
                        const std::string& version, bool now) {
    const TKey key{kind, id};
    // Read before the change: a key this object already counted keeps its count. For example, a
    // new record that fails twice through the same object ends with Failures 1.
    const bool counted = FCounted.count(key) > 0;
    bool heldNow = false;
    THeldRecord logged;
    FSnapshot = Change([&](TState& state) {
        auto it = state.find(key);
        if (it != state.end() && !version.empty() && it->second.Version != version) {
            // Another version of the record: its series starts again.
            state.erase(it);
            it = state.end();
        }
        if (it == state.end()) {
            THeldRecord h;
            h.Kind = kind;
            h.Id = id;
            h.First = Now();
            it = state.emplace(key, std::move(h)).first;
        }
        THeldRecord& h = it->second;
        h.LastError = error;
        // The version is overwritten even when empty. A held record stored with an empty version
        // is released by the next IsHeld that passes a non-empty one.
        h.Version = version;
        if (!counted) ++h.Failures;
        // heldNow is set only on the change to held, so an already held record that fails again is
        // not logged again and returns false.
        if (!h.Held && (now || h.Failures >= kLimit)) {
            h.Held = true;
            h.Since = Now();
            heldNow = true;
            // The copy lets the log line be written after Change has released the locks.
            logged = h;
        }
        return true;
    });
    // Inserted only after Change succeeds; if Change throws, the next failure of this key is
    // counted again.
    FCounted.insert(key);
    if (heldNow)
        LogQuietly((now ? std::string("Record held at once - ")
                        : "Record held after " + std::to_string(logged.Failures) + " failed runs - ") +
                   logged.Kind + " " + logged.Id + " - " + logged.LastError);
    return heldNow;
}

// The whole entry goes, held flag and count alike. FCounted forgets the key, so a later failure in
// the same run counts anew.
void THeldRecords::Succeeded(const std::string& kind, const std::string& id) {
    const TKey key{kind, id};
    // Nothing to clear for a record that had no count when the run began and has not failed in it.
    if (!FSnapshot.count(key) && !FCounted.count(key)) return;
    // The file is written only when an entry was actually erased.
    FSnapshot = Change([&](TState& state) { return state.erase(key) > 0; });
    FCounted.erase(key);
}

std::vector<THeldRecord> ListFailures() {
    std::vector<THeldRecord> out;
    // Each call reads the file afresh, apart from any THeldRecords cache.
    for (auto& [key, h] : Snapshot()) out.push_back(std::move(h));
    return out;
}

std::vector<THeldRecord> ListHeld(const std::string& kind) {
    std::vector<THeldRecord> out;
    // An empty kind matches every kind.
    for (auto& [key, h] : Snapshot())
        if (h.Held && (kind.empty() || h.Kind == kind)) out.push_back(std::move(h));
    return out;
}

// An empty kind or id matches any value. Only held entries are removed, so records still counting
// failures keep their counts. The log lines are written after the lock is released, and the result
// is the number removed.
int ReleaseHeld(const std::string& kind, const std::string& id) {
    int released = 0;
    std::vector<THeldRecord> gone;
    Change([&](TState& state) {
        for (auto it = state.begin(); it != state.end();) {
            const THeldRecord& h = it->second;
            const bool match = h.Held && (kind.empty() || h.Kind == kind) && (id.empty() || h.Id == id);
            if (match) {
                gone.push_back(h);
                it = state.erase(it);
                ++released;
            } else {
                ++it;
            }
        }
        return released > 0;
    });
    for (const THeldRecord& h : gone) LogQuietly("Record released by the operator - " + h.Kind + " " + h.Id);
    return released;
}

}  // namespace qv
