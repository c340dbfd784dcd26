#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/HeldRecords.h"
#include "shared/Inbox.h"

namespace qv {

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
    explicit TDurableDownload(std::string kind);

    const std::string& Kind() const { return FKind; }
    TInbox& Inbox() { return FInbox; }
    THeldRecords& Held() { return FHeld; }

    // The records left in the inbox by earlier runs that are not held, oldest first.
    std::vector<TInbox::TEntry> Replay();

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

    std::string FKind;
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

}  // namespace qv
