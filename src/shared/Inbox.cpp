#include "shared/Inbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The name a file of a reply being stored is written under until the reply is kept whole.
constexpr const char* kPartSuffix = ".part";

bool IsPartPath(const fs::path& p) {
    const std::string name = p.filename().string();
    return name.size() >= kSeqDigits + 10 && name.compare(name.size() - 10, 10, ".json.part") == 0;
}

// Bytes each character adds to its own when escaped.
constexpr std::array<unsigned char, 256> kExtra = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 5;  // \u00XX
    for (int c : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) t[c] = 1;
    return t;
}();

// Writes the escape of one character that needs one; returns the end of what it wrote.
char* EscapeChar(char* p, unsigned char c) {
    static const char* const kHex = "0123456789abcdef";
    *p++ = '\\';
    switch (c) {
        case '"':
            *p++ = '"';
            break;
        case '\\':
            *p++ = '\\';
            break;
        case '\n':
            *p++ = 'n';
            break;
        case '\r':
            *p++ = 'r';
            break;
        case '\t':
            *p++ = 't';
            break;
        case '\b':
            *p++ = 'b';
            break;
        case '\f':
            *p++ = 'f';
            break;
        default:
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
    }
    return p;
}

#if defined(__SSE2__)
// Of the 16 bytes at p, those to escape (quote, backslash, control character), one bit each.
inline unsigned ToEscape16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);  // v <= 0x1f
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

// A JSON string as the inbox files hold it: quotes, backslashes and control characters escaped,
// everything else as it is (what the JSON serializer writes, so the file reads back the same).
// A record's text is mostly quotes to escape: the length is counted first and the text written in
// place, sixteen bytes at a time between the characters to escape.
void AppendJsonString(std::string& out, std::string_view s) {
    const char* in = s.data();
    const char* const end = in + s.size();
    size_t extra = 0;
    const char* at = in;
#if defined(__SSE2__)
    for (; end - at >= 16; at += 16) {
        unsigned m = ToEscape16(at);
        for (; m; m &= m - 1) extra += kExtra[static_cast<unsigned char>(at[__builtin_ctz(m)])];
    }
#endif
    for (; at < end; ++at) extra += kExtra[static_cast<unsigned char>(*at)];

    const size_t size = out.size();
    out.resize(size + s.size() + extra + 2);
    char* p = out.data() + size;
    *p++ = '"';
#if defined(__SSE2__)
    // While sixteen bytes of the text are left, their room is left in the output too: a whole
    // block can be stored and only its part before the first character to escape kept.
    while (end - in >= 16) {
        const unsigned m = ToEscape16(in);
        std::memcpy(p, in, 16);
        if (!m) {
            p += 16;
            in += 16;
            continue;
        }
        const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
        p += k;
        in += k;
        p = EscapeChar(p, static_cast<unsigned char>(*in++));
    }
#endif
    for (; in < end; ++in) {
        const unsigned char c = static_cast<unsigned char>(*in);
        if (kExtra[c])
            p = EscapeChar(p, c);
        else
            *p++ = *in;
    }
    *p = '"';
}

void WriteAllTo(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EInOutError("Cannot write " + path.string() + ": " + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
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

fs::path TInbox::NotesOf(uint64_t seq) const {
    fs::path p = PathOf(seq);
    p.replace_extension(".tx");
    return p;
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

bool TInbox::Salvage(const std::string& bytes, std::vector<TEntry>& entries, uint64_t seq,
                     std::string& received) {
    entries.clear();
    static const std::string kRecords = "\"records\":[";
    static const std::string kStart = "{\"id\":";
    const size_t list = bytes.find(kRecords);
    if (list == std::string::npos) return false;
    {
        json::error_code ec;
        const json::value head = json::parse(bytes.substr(0, list) + "\"records\":[]}", ec);
        if (ec || !head.is_object()) return false;
        const json::value* r = head.as_object().if_contains("received");
        received = r && r->is_string() ? std::string(r->as_string()) : std::string();
    }
    // A record's object starts with {"id": and nothing in a record's texts can look so (their
    // quotes are escaped); each is taken when it reads whole and matches its digest.
    size_t at = bytes.find(kStart, list);
    while (at != std::string::npos) {
        const size_t next = bytes.find("," + kStart, at);
        std::string_view piece(bytes.data() + at, (next == std::string::npos ? bytes.size() : next) - at);
        if (next == std::string::npos) {
            // the last record: up to its closing brace, before the list's end if the file has one
            while (!piece.empty() && (piece.back() == '\0' || piece.back() == ',' ||
                                      std::isspace(static_cast<unsigned char>(piece.back()))))
                piece.remove_suffix(1);
            if (piece.size() >= 2 && piece.substr(piece.size() - 2) == "]}") piece.remove_suffix(2);
            const size_t brace = piece.rfind('}');
            piece = brace == std::string_view::npos ? std::string_view() : piece.substr(0, brace + 1);
        }
        json::error_code ec;
        const json::value v = json::parse(piece, ec);
        if (!ec && v.is_object()) {
            const json::object& o = v.as_object();
            const json::value* id = o.if_contains("id");
            const json::value* index = o.if_contains("index");
            const json::value* digest = o.if_contains("digest");
            const json::value* record = o.if_contains("record");
            if (id && id->is_string() && digest && digest->is_string() && record && record->is_string() && index &&
                (index->is_uint64() || (index->is_int64() && index->as_int64() >= 0))) {
                TEntry e;
                e.Seq = seq;
                e.Index = static_cast<size_t>(index->to_number<uint64_t>());
                e.Id = std::string(id->as_string());
                e.Digest = std::string(digest->as_string());
                e.Text = std::string(record->as_string());
                if (Md5Hex(e.Text) == e.Digest && (entries.empty() || entries.back().Index < e.Index))
                    entries.push_back(std::move(e));
            }
        }
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return true;
}

void TInbox::Load() {
    if (FLoaded) return;
    FLoaded = true;
    std::error_code ec;
    if (!fs::exists(FFolder, ec)) return;
    std::vector<fs::path> temps, finals, parts, notes;
    for (fs::directory_iterator it(FFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (IsPartPath(p)) {
            // a reply that was still arriving (or being kept) when the program stopped: none of
            // its records was written, and its whole records are kept
            parts.push_back(p);
            continue;
        }
        if (p.extension() == ".tx") {
            notes.push_back(p);
            continue;
        }
        const uint64_t seq = SeqOf(p);
        if (seq == 0) continue;
        if (seq >= FNextSeq) FNextSeq = seq + 1;
        (IsAtomicTempPath(p) ? temps : finals).push_back(p);
    }
    if (ec) throw EInOutError("Cannot read the folder " + FFolder.string() + ": " + ec.message());
    for (const fs::path& p : parts) {
        const std::string name = p.filename().string();
        const uint64_t seq = SeqOf(p.parent_path() / name.substr(0, name.size() - 5));
        if (seq >= FNextSeq) FNextSeq = seq + 1;
        std::string bytes;
        TFile f;
        if (seq != 0 && ReadFileIfExists(p, bytes) && Salvage(bytes, f.Entries, seq, f.Received) &&
            !f.Entries.empty()) {
            // The peer will not send them again: the whole records become an inbox file.
            f.Settled.assign(f.Entries.size(), false);
            Write(seq, f);
            finals.push_back(PathOf(seq));
            LogQuietly("Inbox: " + std::to_string(f.Entries.size()) + " whole records of a reply cut short kept from " +
                       p.string());
        }
        fs::remove(p, ec);
    }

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
        // The texts stay in the file until asked for: a backlog of many files is never held in
        // memory at once.
        for (TEntry& e : f.Entries) {
            e.Text.clear();
            e.Text.shrink_to_fit();
        }
        f.TextsOnDisk = true;
        ReadNotes(seq, f);
        FFiles.emplace(seq, std::move(f));
    }
    // Notes of a file that is gone (its records all settled before the notes were removed).
    for (const fs::path& n : notes) {
        fs::path json = n;
        json.replace_extension(".json");
        if (!FFiles.count(SeqOf(json))) fs::remove(n, ec);
    }
}

void TInbox::ReadNotes(uint64_t seq, TFile& file) {
    std::string bytes;
    if (!ReadFileIfExists(NotesOf(seq), bytes)) return;
    // Lines "<index> <txid>", the later for one index standing; a torn last line is ignored.
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = bytes.substr(at, end - at);
        at = end + 1;
        unsigned long long index = 0;
        long long txid = 0;
        if (std::sscanf(line.c_str(), "%llu %lld", &index, &txid) != 2) continue;
        const auto pos = std::lower_bound(file.Entries.begin(), file.Entries.end(), static_cast<size_t>(index),
                                          [](const TEntry& e, size_t i) { return e.Index < i; });
        if (pos != file.Entries.end() && pos->Index == index) pos->Txid = txid;
    }
}

void TInbox::NoteTransaction(const std::vector<TEntry>& entries, int64_t txid) {
    // One append per file touched, each flushed before the transaction may commit.
    std::map<uint64_t, std::string> lines;
    for (const TEntry& e : entries) {
        const auto it = FFiles.find(e.Seq);
        if (it == FFiles.end()) continue;
        lines[e.Seq] += std::to_string(e.Index) + " " + std::to_string(txid) + "\n";
        TFile& f = it->second;
        const auto pos = std::lower_bound(f.Entries.begin(), f.Entries.end(), e.Index,
                                          [](const TEntry& x, size_t i) { return x.Index < i; });
        if (pos != f.Entries.end() && pos->Index == e.Index) pos->Txid = txid;
    }
    for (const auto& [seq, text] : lines) {
        const fs::path path = NotesOf(seq);
        const bool created = !fs::exists(path);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0) throw EInOutError("Cannot write " + path.string() + ": " + std::strerror(errno));
        try {
            WriteAllTo(fd, text, path);
            if (::fdatasync(fd) != 0)
                throw EInOutError("Cannot write " + path.string() + ": " + std::strerror(errno));
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        if (created) SyncFolder(FFolder);
    }
}

void TInbox::Release(const TEntry& entry) {
    const auto it = FFiles.find(entry.Seq);
    if (it == FFiles.end() || it->second.TextsOnDisk || it->second.Dirty) return;
    for (TEntry& e : it->second.Entries) {
        e.Text.clear();
        e.Text.shrink_to_fit();
    }
    it->second.TextsOnDisk = true;
}

std::vector<TInbox::TEntry> TInbox::Pending(bool texts) {
    Load();
    std::vector<TEntry> out;
    for (auto& [seq, f] : FFiles) {
        if (texts) ReadTexts(seq, f);
        for (size_t i = 0; i < f.Entries.size(); ++i) {
            if (f.Settled[i]) continue;
            out.push_back(f.Entries[i]);
            if (!texts) out.back().Text.clear();
        }
    }
    return out;
}

void TInbox::ReadTexts(uint64_t seq, TFile& file) {
    if (!file.TextsOnDisk) return;
    std::string bytes;
    std::vector<TEntry> read;
    if (!ReadFileIfExists(PathOf(seq), bytes) || !Parse(bytes, read, seq))
        throw EInOutError("Cannot read the inbox file " + PathOf(seq).string() + " again");
    size_t r = 0;
    for (size_t i = 0; i < file.Entries.size(); ++i) {
        TEntry& e = file.Entries[i];
        // a settled record may already be gone from the file
        if (i < file.Settled.size() && file.Settled[i]) continue;
        while (r < read.size() && read[r].Index < e.Index) ++r;
        if (r == read.size() || read[r].Index != e.Index || read[r].Digest != e.Digest)
            throw EInOutError("The inbox file " + PathOf(seq).string() + " no longer holds its records");
        e.Text = std::move(read[r].Text);
    }
    file.TextsOnDisk = false;
}

void TInbox::Write(uint64_t seq, TFile& file) {
    ReadTexts(seq, file);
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

void TInbox::BeginStore() {
    Load();
    AbortStore();
    std::error_code ec;
    fs::create_directories(FFolder, ec);
    if (ec) throw EInOutError("Cannot create " + FFolder.string() + ": " + ec.message());
    FStoring = true;
    FStoredCount = 0;
    FReceived = FormatDateTime("yyyy-mm-ddThh:nn:ss", Now());
}

void TInbox::FlushPart(TPart& part, bool last) {
    if (last) part.Buffer += "]}";
    WriteAllTo(part.Fd, part.Buffer, part.Path);
    // The disk starts writing it now, while the next records are made; the part's fdatasync
    // then waits for little. A system that cannot start it early leaves it all to that fdatasync.
    ::sync_file_range(part.Fd, static_cast<off64_t>(part.Written), static_cast<off64_t>(part.Buffer.size()),
                      SYNC_FILE_RANGE_WRITE);
    part.Written += part.Buffer.size();
    part.Buffer.clear();
}

void TInbox::ClosePart(TPart& part) {
    if (part.Fd < 0) return;
    FlushPart(part, true);
    if (::fdatasync(part.Fd) != 0)
        throw EInOutError("Cannot write " + part.Path.string() + ": " + std::strerror(errno));
    const int rc = ::close(part.Fd);
    part.Fd = -1;
    if (rc != 0) throw EInOutError("Cannot write " + part.Path.string() + ": " + std::strerror(errno));
}

void TInbox::StoreRecord(std::string_view id, std::string_view text) {
    if (!FStoring) throw Exception("TInbox: StoreRecord without BeginStore");
    TPart* part = FParts.empty() ? nullptr : &FParts.back();
    if (part && part->File.Entries.size() >= kChunkRecords) part = nullptr;
    if (part && part->Bytes >= kChunkBytes) part = nullptr;
    if (!part) {
        if (!FParts.empty()) ClosePart(FParts.back());
        TPart next;
        next.Seq = FNextSeq++;
        next.File.Received = FReceived;
        next.Path = PathOf(next.Seq);
        next.Path += kPartSuffix;
        next.Fd = ::open(next.Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        if (next.Fd < 0)
            throw EInOutError("Cannot create " + next.Path.string() + ": " + std::strerror(errno));
        FParts.push_back(std::move(next));
        part = &FParts.back();
        part->Buffer += "{\"kind\":";
        AppendJsonString(part->Buffer, FKind);
        part->Buffer += ",\"received\":";
        AppendJsonString(part->Buffer, FReceived);
        part->Buffer += ",\"records\":[";
    }
    TEntry e;
    e.Seq = part->Seq;
    e.Index = part->File.Entries.size();
    e.Position = FStoredCount++;
    e.Id.assign(id.data(), id.size());
    e.Digest = Md5Hex(text);  // the text itself is in the file only (TextOf reads it back)
    std::string& out = part->Buffer;
    if (e.Index) out += ',';
    out += "{\"id\":";
    AppendJsonString(out, e.Id);
    out += ",\"index\":";
    out += std::to_string(e.Index);
    out += ",\"digest\":";
    AppendJsonString(out, e.Digest);
    out += ",\"record\":";
    AppendJsonString(out, text);
    out += '}';
    part->Bytes += text.size();
    part->File.Entries.push_back(std::move(e));
    if (out.size() >= (1u << 20)) FlushPart(*part, false);
}

std::vector<TInbox::TEntry> TInbox::CommitStore() {
    if (!FStoring) throw Exception("TInbox: CommitStore without BeginStore");
    std::vector<TEntry> out;
    try {
        if (!FParts.empty()) ClosePart(FParts.back());
        for (TPart& part : FParts) {
            CrashPoint("inbox.written");
            const fs::path target = PathOf(part.Seq);
            if (::rename(part.Path.c_str(), target.c_str()) != 0)
                throw EInOutError("Cannot rename " + part.Path.string() + ": " + std::strerror(errno));
            part.Path = target;
        }
        if (!FParts.empty()) SyncFolder(FFolder);
    } catch (...) {
        // The files stay: the next Pending keeps their whole records (the peer will not send
        // them again).
        LeaveStore();
        throw;
    }
    out.reserve(FStoredCount);
    for (TPart& part : FParts) {
        out.insert(out.end(), part.File.Entries.begin(), part.File.Entries.end());
        part.File.TextsOnDisk = true;
        part.File.Settled.assign(part.File.Entries.size(), false);
        FFiles.emplace(part.Seq, std::move(part.File));
    }
    FParts.clear();
    FStoring = false;
    if (!out.empty()) CrashPoint("inbox.stored");
    return out;
}

void TInbox::LeaveStore() {
    for (TPart& part : FParts)
        if (part.Fd >= 0) {
            // what is buffered goes to the file as far as it can; the rest is not whole anyway
            try {
                WriteAllTo(part.Fd, part.Buffer, part.Path);
            } catch (...) {
            }
            ::fdatasync(part.Fd);
            ::close(part.Fd);
            part.Fd = -1;
        }
    FParts.clear();
    FStoring = false;
}

void TInbox::AbortStore() {
    for (TPart& part : FParts) {
        if (part.Fd >= 0) ::close(part.Fd);
        std::error_code ec;
        // a part already renamed into place was not kept whole with the others: it goes too
        fs::remove(part.Path, ec);
    }
    FParts.clear();
    FStoring = false;
}

const std::string* TInbox::TextOf(const TEntry& entry) {
    const auto it = FFiles.find(entry.Seq);
    if (it == FFiles.end()) return nullptr;
    TFile& f = it->second;
    ReadTexts(it->first, f);
    const auto pos = std::lower_bound(f.Entries.begin(), f.Entries.end(), entry.Index,
                                      [](const TEntry& e, size_t index) { return e.Index < index; });
    if (pos == f.Entries.end() || pos->Index != entry.Index) return nullptr;
    return &pos->Text;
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
            std::error_code ec;
            fs::remove(NotesOf(it->first), ec);  // a note left behind is dropped by the next Load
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
