#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What a download received and has not yet committed to the ERP, kept on the disk so that no
// record is lost when a write fails, the database is gone or the program dies: the peers send a
// record once and cannot be asked again.
//
// Each reply of one kind of download ("pessoa", "pedido", "televendas", "venda") is kept in files
// inbox/<kind>/<seq>.json in the home folder (one for a short reply, one per 500 records of a long
// one), each written atomically before any of the reply's records is written to the ERP; <seq>
// grows with each file, so the files' names give the order of arrival. A record leaves its file when its
// transaction has committed (the file is rewritten, atomically, without it; the last one removes the file).
// What a file holds never goes back to a peer.
//
// After a crash the inbox may hold: a complete file (its records are replayed), a temporary file
// of a write cut short (taken in place of its target when it is whole, dropped otherwise), the
// file of a reply that was still arriving (its whole records are kept: the peer does not send them
// again), or a record whose transaction committed just before the crash (its transaction's id,
// noted before the commit, tells the replay that it is written).
//
// One object serves one step of one worker (a kind belongs to one channel, and a channel runs
// one worker at a time); it is not shared between threads.
class TInbox {
public:
    // A received record: its identity within its kind (web id and branch "501/001", a sale
    // number) and its JSON text as received.
    struct TRecord {
        std::string Id;
        std::string Text;
    };
    // A record kept in the inbox.
    struct TEntry {
        uint64_t Seq = 0;     // the file: order of arrival
        size_t Index = 0;     // the record's place in its file as first written
        size_t Position = 0;  // its place among the records given to Store (entries Store returned)
        std::string Id;
        std::string Digest;  // MD5 of Text: tells a changed copy of a record from the same one
        std::string Text;
        // The id of the ERP transaction that last set out to write the record (0: none noted):
        // after a crash, whether that transaction committed tells whether the record is written.
        int64_t Txid = 0;
    };

    // A reply is kept in files of at most this many records (or bytes, whichever comes first).
    static constexpr size_t kChunkRecords = 500;
    static constexpr size_t kChunkBytes = 8 * 1024 * 1024;

    explicit TInbox(std::string kind);
    const std::string& Kind() const { return FKind; }
    // HomeDir()/inbox/<kind>.
    const std::filesystem::path& Folder() const { return FFolder; }

    // The records left by earlier runs, oldest first (file by file, in each file in the order
    // received). Reads the folder once: whole temporary files are taken in place of their
    // targets, torn ones removed; a file that cannot be read as an inbox file is renamed to
    // <name>.bad (never deleted) with a line in the error log. EInOutError when the folder cannot
    // be read. Without `texts`, the entries come without their texts and no text is held in
    // memory: TextOf reads a file's texts when one of them is asked for, Release lets them go.
    std::vector<TEntry> Pending(bool texts = true);

    // Notes, durably, that the transaction `txid` is about to commit these records (before its
    // commit): a replay after a crash asks the database whether it did.
    void NoteTransaction(const std::vector<TEntry>& entries, int64_t txid);

    // The texts of the file holding this entry are no longer needed in memory (they stay in the
    // file and are read again when asked for).
    void Release(const TEntry& entry);

    // Keeps a reply's records in new files, each written atomically, before the caller writes any
    // of them to the ERP. Returns their entries in the order given. An empty list writes nothing.
    std::vector<TEntry> Store(const std::vector<TRecord>& records);

    // A reply kept as it arrives, record by record, in the files Store would write: each file is
    // written under a name of its own ("<seq>.json.part") as its records come, and all of them are
    // flushed to the disk and renamed into place by CommitStore, before the caller writes any
    // record to the ERP (a reply cut short is committed too: its whole records stand). AbortStore
    // removes the files of a reply that is not to be kept (refused, not a reply); the files of a
    // reply the program stopped in give their whole records to the next Pending. One stored reply
    // at a time.
    void BeginStore();
    // One record of the reply, in the order received.
    void StoreRecord(std::string_view id, std::string_view text);
    // Keeps the records stored since BeginStore and returns their entries in that order, without
    // their texts (TextOf gives them while they are kept).
    std::vector<TEntry> CommitStore();
    void AbortStore();
    // Stops storing a reply whose storing failed (the disk full, say) without removing its files:
    // the next Pending keeps their whole records. CommitStore does so itself when it fails.
    void LeaveStore();
    // The text of a record kept; nullptr when it is not (settled and flushed, or unknown). The
    // texts of a reply stored record by record are not held in memory: its file is read again
    // (once) when one of them is asked for.
    const std::string* TextOf(const TEntry& entry);

    // The record is settled (its transaction committed, it proved to be in the ERP already, or a
    // newer copy replaced it): MarkDone notes it, Flush rewrites the files holding settled
    // records, Done does both.
    void MarkDone(const TEntry& entry);
    void Flush();
    void Done(const TEntry& entry);

    // Records kept and not settled (those of earlier runs once Pending has read them).
    size_t Count() const;

    // Reads an inbox file's records; false when the text is not a whole inbox file.
    static bool Parse(const std::string& bytes, std::vector<TEntry>& entries, uint64_t seq,
                      std::string* received = nullptr);
    // The whole records of a file of a reply being stored that was cut short (a crash while the
    // reply arrived); false when not even its head can be read.
    static bool Salvage(const std::string& bytes, std::vector<TEntry>& entries, uint64_t seq,
                        std::string& received);

private:
    struct TFile {
        std::string Received;  // when the reply arrived
        std::vector<TEntry> Entries;
        std::vector<bool> Settled;
        bool Dirty = false;
        bool TextsOnDisk = false;  // the entries' texts are left in the file, not held here
    };
    void ReadNotes(uint64_t seq, TFile& file);
    // A file of a reply being stored.
    struct TPart {
        uint64_t Seq = 0;
        TFile File;
        std::filesystem::path Path;
        int Fd = -1;
        size_t Bytes = 0;
        std::string Buffer;  // written to Fd in large pieces
        size_t Written = 0;  // bytes written to Fd
    };
    void Load();
    std::filesystem::path PathOf(uint64_t seq) const;
    std::filesystem::path NotesOf(uint64_t seq) const;
    void FlushPart(TPart& part, bool last);
    void ClosePart(TPart& part);
    void Write(uint64_t seq, TFile& file);
    void ReadTexts(uint64_t seq, TFile& file);

    std::string FKind;
    std::filesystem::path FFolder;
    bool FLoaded = false;
    uint64_t FNextSeq = 1;
    std::map<uint64_t, TFile> FFiles;
    bool FStoring = false;
    std::string FReceived;
    size_t FStoredCount = 0;
    std::vector<TPart> FParts;  // the last one open, the others written whole and flushed
};

}  // namespace qv
