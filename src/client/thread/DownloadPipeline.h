#pragma once
// Every download from the web service takes one path, from the request to the records settled:
//
//   the request -> each whole record kept in the inbox as it is read from the arriving reply
//   -> each record written in its own transaction (its id noted before the commit)
//   -> settled (it leaves the inbox).
//
// What an earlier run left in the inbox is written in the same run, a file at a time (so a
// backlog never sits in memory at once), unless the new reply brings it again. A transfer cut
// after some whole records keeps them and writes them, with one log line saying so; a reply that
// arrived whole but is not a reply writes nothing and its bytes go to inbox/rejected/. A record
// whose transaction committed before a crash is recognised by that transaction and settled
// without being written again; an identical copy of one already written is settled likewise.
//
// A download supplies only what is its own: how its records are read from the reply, how they
// are written, and its memo lines.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/thread/DurableDownload.h"
#include "shared/JsonEvents.h"
#include "shared/JsonToolkit.h"
#include "shared/SiteRequest.h"

namespace qv {

// Takes the whole records of one list of a reply as they are read.
class TRecordKeeper {
public:
    virtual ~TRecordKeeper() = default;
    virtual void Keep(std::string_view id, std::string_view text) = 0;
    size_t Count() const { return FCount; }

protected:
    size_t FCount = 0;
};

// Makes a keeper for one member of the reply that could be its list: the first goes straight
// to the inbox, any later one (a reply repeating its list) holds its records in memory until the
// reply's end tells which one is the list.
using TKeeperFactory = std::function<TRecordKeeper*()>;

// What one download is made of.
class TDownloadSteps {
public:
    virtual ~TDownloadSteps() = default;
    // A reader for one member of the reply that could be its "data"; it hands each whole record
    // to a keeper from newKeeper as soon as the record ends.
    virtual std::unique_ptr<TJsonEvents> NewReader(const TKeeperFactory& newKeeper) = 0;
    // The reply has ended, whole or not: every record read has been handed to its keeper once this
    // returns (raises what keeping one raised).
    virtual void Arrived() {}
    // Whether the new records are written in one call, without their texts (box.Text reads one
    // when needed), rather than an inbox file at a time.
    virtual bool WholeReply() const { return false; }
    // After a reply read whole: the keeper of the reply's list (nullptr: no list at all);
    // EConvertError when the data holds no readable list.
    virtual TRecordKeeper* ListOf(TJsonEvents& reader) = 0;
    // Before the new records are written: how many the reply brought.
    virtual void Received(size_t count) = 0;
    // Writes records in the order given (those of one inbox file, with their texts): each one
    // through box.Written / Settle / Failed. `leftovers`: records of earlier runs.
    virtual void Write(TDurableDownload& box, const std::vector<TInbox::TEntry>& entries, bool leftovers) = 0;
    // After the new records are written.
    virtual void Done(size_t count) = 0;
};

// A download made of functions (each download's own code, usually lambdas of its worker).
struct TDownloadFunctions : TDownloadSteps {
    std::function<std::unique_ptr<TJsonEvents>(const TKeeperFactory&)> Reader;
    std::function<TRecordKeeper*(TJsonEvents&)> List;
    std::function<void(size_t)> OnReceived, OnDone;
    std::function<void()> OnArrived;
    bool Whole = false;
    std::function<void(TDurableDownload&, const std::vector<TInbox::TEntry>&, bool)> OnWrite;

    std::unique_ptr<TJsonEvents> NewReader(const TKeeperFactory& k) override { return Reader(k); }
    TRecordKeeper* ListOf(TJsonEvents& r) override { return List(r); }
    void Arrived() override {
        if (OnArrived) OnArrived();
    }
    bool WholeReply() const override { return Whole; }
    void Received(size_t count) override {
        if (OnReceived) OnReceived(count);
    }
    void Write(TDurableDownload& box, const std::vector<TInbox::TEntry>& entries, bool leftovers) override {
        OnWrite(box, entries, leftovers);
    }
    void Done(size_t count) override {
        if (OnDone) OnDone(count);
    }
};

// A download from the web service resource (asked with "Recebe").
struct TDownloadRequest {
    TSiteAddress Site;
    std::string CompanyId;
    std::string Resource;
    std::string ErrorPrefix;  // "Erro na função RecebePedido - "
};

// One run of a download. `ready` is called before anything is asked (the database reachable:
// records handed out are never asked for when they cannot be written). Raises what fails before
// or around the request (the caller logs it); a record's own failure is the download's to log.
void RunDownload(const TDownloadRequest& request, TDurableDownload& box, TDownloadSteps& steps,
                 IDBConnection& con, const std::function<void()>& ready);

// The items of the list a web service reply's "data" holds, each handed to a keeper as a JSON
// text written by the toolkit, with an identity made from it.
//   WholeArray: "data" is the list.
//   ListObject: "data" is a list object (its "listHelper", or the "items" member right after it).
class TItemListReader : public TJsonEvents {
public:
    enum class TShape { WholeArray, ListObject };
    using TIdentity = std::function<std::string(const TJsonValue& item, const std::string& text)>;
    TItemListReader(TShape shape, TIdentity identity, TKeeperFactory newKeeper, std::string what);
    ~TItemListReader() override;

    // After the value's last event: the keeper of the list (nullptr for null or no list);
    // EConvertError as reading the whole text would raise it.
    TRecordKeeper* List() const;

    void OnObjectBegin() override;
    void OnObjectEnd() override;
    void OnArrayBegin() override;
    void OnArrayEnd() override;
    void OnKey(std::string_view key) override;
    void OnString(std::string_view text) override;
    void OnInt64(int64_t v) override;
    void OnUint64(uint64_t v) override;
    void OnDouble(double v, std::string_view text) override;
    void OnBool(bool v) override;
    void OnNull() override;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// Whether a folder can take a download's records: writable, with room for the largest reply.
// Raises EInOutError saying why not.
void CheckInboxRoom(const std::filesystem::path& folder);

}  // namespace qv
