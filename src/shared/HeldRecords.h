#pragma once
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/DateTime.h"

namespace qv {

// Records that fail run after run are held: left out of later runs so that they no longer delay
// the others, until they change or the operator releases them.
//
// A record is known by its kind ("pedido", "pessoa", "delivery", an upload's table ...) and its
// id within the kind (web id and branch "501/001", a sale number, a row id). A run in which the
// record fails adds one to its count of failures (once per run, however often it is tried);
// a run in which it is written clears the count. At five failed runs in a row the record is held,
// and the error log gets one line with its kind, id and last error.
//
// Each count carries the version of the record it was made on: the digest of a downloaded
// copy, the row version (xmin) of an ERP row. A record seen with another version has changed: its
// count starts again and, if it was held, it is released. `quorvel-headless --release-held`
// releases by hand.
//
// The counts live in state/held.json in the home folder, written atomically; every change is
// read, applied and written under a lock (state/held.lock), so several workers and a release
// from the command line never lose one another's changes.

struct THeldRecord {
    std::string Kind, Id;
    int Failures = 0;  // failed runs in a row
    bool Held = false;
    TDateTime First;  // the first failure of the current series
    TDateTime Since;  // when it was held (zero while it is not)
    std::string LastError;
    std::string Version;  // what the count was made on (digest or xmin); empty when none applies
};

// One run's view of the counts. Not shared between threads.
class THeldRecords {
public:
    static constexpr int kLimit = 5;

    THeldRecords();

    // Whether the record is held. Given a version that differs from the one the record was held
    // with, the record has changed: it is released (the count starts again) and false returned.
    bool IsHeld(const std::string& kind, const std::string& id, const std::string& version = "");
    // The ids of a kind held now, with their versions (for leaving them out of a selection).
    std::vector<std::pair<std::string, std::string>> Held(const std::string& kind) const;

    // The record failed in this run. Counts once per run; true when this failure holds it (then the
    // error log has received its line).
    bool Failed(const std::string& kind, const std::string& id, const std::string& error,
                const std::string& version = "");
    // The record failed in a way that no later run can mend while it stays as it is (its own
    // content, not the peer's answer): counted as one failed run and held at once. True when this
    // holds it (then the error log has received its line).
    bool HoldNow(const std::string& kind, const std::string& id, const std::string& error,
                 const std::string& version = "");
    // The record was written: its count, if any, is cleared.
    void Succeeded(const std::string& kind, const std::string& id);

    // Reads the counts again from the disk (changes made by others since).
    void Reload();

private:
    bool Fail(const std::string& kind, const std::string& id, const std::string& error,
              const std::string& version, bool now);
    using TKey = std::pair<std::string, std::string>;
    std::map<TKey, THeldRecord> FSnapshot;
    std::set<TKey> FCounted;  // failures already counted in this run
};

// Every count kept (held or not), by kind and id.
std::vector<THeldRecord> ListFailures();
// The held records, optionally of one kind, by kind and id: for the status view.
std::vector<THeldRecord> ListHeld(const std::string& kind = "");
// Releases held records: all (kind empty), all of a kind (id empty), or one. Their counts are
// cleared. Returns how many were released.
int ReleaseHeld(const std::string& kind = "", const std::string& id = "");

}  // namespace qv
