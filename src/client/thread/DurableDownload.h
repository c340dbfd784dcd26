#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/HeldRecords.h"
#include "shared/Inbox.h"

namespace qv {

class IDBConnection;

// The path of every downloaded record from its arrival to its commit, for one run of one download
// step: what arrives is kept in the inbox before anything is written to the ERP, what an earlier
// run left there is written first, in the order it arrived, and a record that fails run after
// run is held (left out) until it changes or is released.
//
//   TDurableDownload box("pedido");
//   for (auto& e : box.Replay()) Write(e);           // left by earlier runs
//   ... the request ...
//   for (auto& e : box.Receive(records)) Write(e);   // kept first, then written
//   box.Finish();
//
// where Write(e) runs the record's own transaction and then calls Written(e) (also when the
// record proves to be in the ERP already), or, when the record itself failed, Failed(e, error). A
// failure that is not the record's (the database gone) calls neither: the record stays in the
// inbox for the next run and no count is made against it.
class TDurableDownload {
public:
    // remember: whether records written are remembered (kind, id and digest, for a few days, in
    // state/) so that an identical copy the peer sends again is settled without being written
    // again; kinds whose writing is not idempotent (stock moved, a status set back) ask for it.
    explicit TDurableDownload(std::string kind, bool remember = false);

    const std::string& Kind() const { return FKind; }
    TInbox& Inbox() { return FInbox; }
    THeldRecords& Held() { return FHeld; }

    // The records left in the inbox by earlier runs that are not held, oldest first, without
    // their texts (Text reads them, a file at a time; Release lets a file's texts go).
    std::vector<TInbox::TEntry> Replay();
    void Release(const TInbox::TEntry& entry) { FInbox.Release(entry); }

    // Whether the transaction noted for a record left by an earlier run committed: Yes (the
    // record is in the ERP: settle it), No (none noted, or it rolled back: write it), Unknown (it
    // is still running on the server: leave the record for the next run).
    enum class TCommitted { No, Yes, Unknown };
    TCommitted Committed(IDBConnection& con, const TInbox::TEntry& entry);

    // Inside the transaction that writes these records, just before its commit: notes its id
    // (txid_current()) with the records, durably. Raises when it cannot be noted (the
    // transaction must then not commit).
    void NoteCommit(IDBConnection& con, const std::vector<TInbox::TEntry>& entries);

    // Whether an identical copy of the record (same id and digest) was written before: it is then
    // settled without being written (only for a download made with `remember`).
    bool AppliedBefore(const TInbox::TEntry& entry);

    // Keeps a reply's records in the inbox (atomic files, before the caller writes any of them)
    // and returns those to write now, in the order received. A record held with the same content
    // stays held (its copy is kept only when the inbox holds none); a changed copy releases it. An
    // older copy still in the inbox is replaced by the new one.
    std::vector<TInbox::TEntry> Receive(const std::vector<TInbox::TRecord>& records);

    // The same for a reply kept record by record as it arrives: BeginReceive, then ReceiveRecord
    // for each record in the order received, then EndReceive once the reply is whole (its files
    // flushed and renamed into place, the entries to write now returned, without their texts:
    // Text gives them). AbortReceive drops what a reply that is not to be kept left.
    void BeginReceive();
    void ReceiveRecord(std::string_view id, std::string_view text) { FInbox.StoreRecord(id, text); }
    std::vector<TInbox::TEntry> EndReceive();
    void AbortReceive();
    // Stops receiving a reply whose keeping failed, its files left for the next run (which keeps
    // their whole records).
    void LeaveReceive();
    // The text of a record kept in the inbox; nullptr when it is no longer kept.
    const std::string* Text(const TInbox::TEntry& entry) { return FInbox.TextOf(entry); }

    // The record is in the ERP (its transaction committed, or it was found there): it leaves the
    // inbox and its count of failures is cleared.
    void Written(const TInbox::TEntry& entry);
    // The same for several records committed in one transaction (one rewrite of the inbox).
    void Written(const std::vector<TInbox::TEntry>& entries);

    // The record needs no writing (its flags ask for nothing, or it proved to be in the ERP
    // already): it leaves the inbox with the next rewrite, and its count of failures is cleared.
    void Settle(const TInbox::TEntry& entry);

    // The record failed (rolled back): it stays in the inbox and counts one failed run; true when
    // this holds it.
    bool Failed(const TInbox::TEntry& entry, const std::string& error);

    // How many records this run left out because they are held.
    size_t LeftOut() const { return FLeftOut; }

    // Writes what is still pending about the inbox (records settled but not yet removed).
    void Finish();

private:
    // Of the records just stored, those to write now: held copies left out, older copies of the
    // same records replaced.
    std::vector<TInbox::TEntry> Admit(const std::vector<TInbox::TEntry>& stored,
                                      std::multimap<std::string, TInbox::TEntry>& older);

    void Remember(const TInbox::TEntry& entry);
    void SaveRemembered();

    std::string FKind;
    bool FRemember = false;
    bool FRememberedLoaded = false;
    bool FRememberedDirty = false;
    // id -> (digest, when written, as Unix time)
    std::map<std::string, std::pair<std::string, int64_t>> FRemembered;
    std::multimap<std::string, TInbox::TEntry> FOlder;
    TInbox FInbox;
    THeldRecords FHeld;
    size_t FLeftOut = 0;
};

// The records an earlier run left (`older`, as Replay gave them) that a new reply does not bring
// again: a record the peer sends again is written from its new copy, in the new reply's place, so
// that it is tried once per run.
std::vector<TInbox::TEntry> NotResent(const std::vector<TInbox::TEntry>& older,
                                      const std::vector<TInbox::TRecord>& records);

// The records a transaction opened on this thread is about to commit, while this object lives:
// the writing functions call NoteCommit(con) just before their commit, which notes the
// transaction's id with them in the inbox (nothing happens where no note is open).
class TCommitNote {
public:
    TCommitNote(TDurableDownload& box, std::vector<TInbox::TEntry> entries);
    ~TCommitNote();
    TCommitNote(const TCommitNote&) = delete;
    TCommitNote& operator=(const TCommitNote&) = delete;

private:
    friend void NoteCommit(IDBConnection& con);
    TDurableDownload& FBox;
    std::vector<TInbox::TEntry> FEntries;
    TCommitNote* FOuter;
};
void NoteCommit(IDBConnection& con);

}  // namespace qv
