#include "shared/SiteRequest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "shared/AppConfig.h"
#include "shared/Clock.h"
#include "shared/DryRun.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/HttpClient.h"
#include "shared/JsonStream.h"
#include "shared/JsonStreamParser.h"
#include "shared/JsonToolkit.h"
#include "shared/SiteRequestData.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"

namespace qv {
namespace {

// Members whose values never reach the log: every member whose name holds one of these words
// (passwords, tokens, keys, the certificates with their serial numbers and passwords), and the
// named ones that hold none of them (the web side's database and mail passwords, the NFC-e CSC
// codes). Names are compared without regard to case.
constexpr std::string_view kSecretWords[] = {"senha", "password", "token", "key", "certificado"};
constexpr std::string_view kSecretMembers[] = {"sITE_PASS_MYSQL", "sITE_PASS_SMTP", "csc_homologacao",
                                               "csc_producao"};

bool ContainsText(std::string_view name, std::string_view word) {
    if (word.size() > name.size()) return false;
    for (size_t i = 0; i + word.size() <= name.size(); ++i)
        if (SameText(name.substr(i, word.size()), word)) return true;
    return false;
}

bool IsSecretMember(std::string_view name) {
    for (const auto w : kSecretWords)
        if (ContainsText(name, w)) return true;
    for (const auto s : kSecretMembers)
        if (SameText(s, name)) return true;
    return false;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Index just past the string token that starts at s[i] == '"', or npos when it is not closed.
size_t StringEnd(const std::string& s, size_t i) {
    for (size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] == '\\')
            ++j;
        else if (s[j] == '"')
            return j + 1;
    }
    return std::string::npos;
}

// "success": JSON true, a number other than 0, or the text "true" in any case. An object or an
// array there makes the reply unreadable.
bool ReadSuccess(const TJsonValue* v) {
    if (!v) return false;
    switch (v->kind()) {
        case boost::json::kind::bool_:
            return v->get_bool();
        case boost::json::kind::int64:
            return v->get_int64() != 0;
        case boost::json::kind::uint64:
            return v->get_uint64() != 0;
        case boost::json::kind::double_:
            return v->get_double() != 0;
        case boost::json::kind::string:
            return SameText(std::string_view(v->get_string()), "true");
        case boost::json::kind::object:
        case boost::json::kind::array:
            throw EConvertError("Invalid reply: \"success\" holds " +
                                std::string(v->is_object() ? "an object" : "an array"));
        default:
            return false;
    }
}

}  // namespace

TSiteReplyReader::TSiteReplyReader() : FReader({"success", "data"}) {}

void TSiteReplyReader::Write(std::string_view piece) {
    FReader.Write(piece);
}

TSiteReply TSiteReplyReader::Finish() {
    FReader.Finish();
    TSiteReply out;
    const std::optional<std::string> success = FReader.TakeMember("success");
    if (success) {
        const TJsonValue value = JsonParse(*success);
        out.success = ReadSuccess(&value);
    }
    if (out.success) {
        std::optional<std::string> data = FReader.TakeMember("data");
        if (data && *data != "null") out.result = std::move(*data);
    }
    return out;
}

std::string MaskSecrets(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '"') {
            out += s[i++];
            continue;
        }
        const size_t end = StringEnd(s, i);
        if (end == std::string::npos) {
            out.append(s, i, std::string::npos);
            break;
        }
        const std::string_view name(s.data() + i + 1, end - i - 2);
        out.append(s, i, end - i);
        i = end;
        size_t k = i;
        while (k < s.size() && IsBlank(s[k])) ++k;
        if (k >= s.size() || s[k] != ':' || !IsSecretMember(name)) continue;
        size_t v = k + 1;
        while (v < s.size() && IsBlank(s[v])) ++v;
        out.append(s, i, v - i);  // blanks, colon, blanks
        i = v;
        if (v >= s.size()) break;
        if (s[v] == '"') {
            const size_t vend = StringEnd(s, v);
            if (vend == std::string::npos) {
                out += "\"***\"";  // an unclosed secret: nothing of it goes out
                i = s.size();
                break;
            }
            out += vend - v == 2 ? "\"\"" : "\"***\"";  // an empty value stays visible as empty
            i = vend;
        } else if (s[v] != '{' && s[v] != '[') {
            size_t e = v;
            while (e < s.size() && s[e] != ',' && s[e] != '}' && s[e] != ']' && !IsBlank(s[e])) ++e;
            const std::string_view literal(s.data() + v, e - v);
            out += literal == "null" ? "null" : "\"***\"";
            i = e;
        }
        // an object or array value: its members are scanned like any others
    }
    return out;
}

std::string SiteAuthorization(const std::string& companyId, const std::string& resource, TDateTime date,
                              const std::string& key) {
    return "Basic" + LowerAscii(Md5Hex(companyId + resource + FormatDateTime("ddmmyy", date) + key));
}

namespace {

// The envelope {"cnpj","valor"} as text, and its log line with secrets masked, written now.
// false when nothing is to be sent: either failed (errorText set), or a dry run (the body
// written down, neither logged nor sent).
bool BuildBody(const std::string& content, const std::string& companyId, const std::string& resource,
               std::string& body, std::string& errorText) {
    try {
        TJsonObject envelope;
        JsonPut(envelope, "cnpj", companyId);
        JsonPut(envelope, "valor", content);
        body = JsonToString(envelope);
        if (IDryRunSink* dry = DryRunSink()) {
            dry->Request(resource, body);
            return false;
        }

        TJsonObject logged;
        JsonPut(logged, "cnpj", companyId);
        JsonPut(logged, "valor", MaskSecrets(content));
        WriteErrorLog(JsonToString(logged));
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
    return true;
}

// The signed POST of the body to /sinc/<resource>.
THttpRequest SiteHttpRequest(const TSiteAddress& site, const std::string& companyId,
                             const std::string& resource, std::string body) {
    const std::string& key = AppConfig().WebServiceKey;
    if (key.empty()) throw Exception("The web service key (QUORVEL WebServiceKey) is not set");
    const std::string digestResource = resource.substr(resource.rfind('/') + 1);
    THttpRequest request;
    request.Url = "http://" + site.Host + ":" + site.Port + "/sinc/" + resource;
    request.Headers = {{"Content-Type", "application/json"},
                       {"Authorization", SiteAuthorization(companyId, digestResource, Now(), key)}};
    request.Body = std::move(body);
    return request;
}

}  // namespace

TSiteReply SiteRequest(const TSiteAddress& site, const std::string& content, const std::string& companyId,
                       const std::string& resource) {
    TSiteReply out;
    if (Trim(content).empty()) return out;

    std::string body;
    if (!BuildBody(content, companyId, resource, body, out.errorText)) return out;

    THttpReplyInfo reply;  // what came, to say why it could not be read
    try {
        THttpRequest request = SiteHttpRequest(site, companyId, resource, std::move(body));
        request.Info = &reply;
        // The reply is read while it arrives: neither its text nor a tree of it is held.
        TSiteReplyReader reader;
        request.OnBody = [&reader](std::string_view piece) { reader.Write(piece); };
        HttpExchange(request);  // the status is not examined
        const TSiteReply read = reader.Finish();
        out.result = read.result;
        out.success = read.success;
    } catch (const std::exception& e) {
        out.result.clear();
        out.success = false;
        WriteErrorLog(std::string("Erro ao Enviar Solicitação - ") + WithReply(e, reply));
    }
    return out;
}

TSiteTreeReply SiteRequestTree(const TSiteAddress& site, const std::string& content,
                               const std::string& companyId, const std::string& resource) {
    TSiteDataReply read = SiteRequestData(site, content, companyId, resource,
                                          [] { return std::make_unique<TJsonValueBuilder>(); });
    TSiteTreeReply out;
    out.errorText = std::move(read.errorText);
    out.success = read.success;
    if (read.data) out.data = static_cast<TJsonValueBuilder&>(*read.data).Release();
    return out;
}

// ---- the reply read as it arrives -----------------------------------------------------------

namespace {

// The words the toolkit's parser uses for the kind of a value that is not an object.
const char* KindName(boost::json::kind kind) {
    switch (kind) {
        case boost::json::kind::bool_:
            return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "a number";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::object:
            return "an object";
        default:
            return "null";
    }
}

// The members of a reply object that the reply rules look at, read from parser events: the
// values of the members named "success" (kept as scalars), and the members named "data" (each
// passed on to a receiver of its own). The rest is passed over.
class TReplyEnvelope : public TJsonEvents {
public:
    explicit TReplyEnvelope(const TSiteDataReaderFactory& newReader) : FNewReader(newReader) {}

    // After the parse: the reply's "data" receiver when "success" is true and "data" is there
    // and not null, as SiteRequest reads it. Raises where SiteRequest's reading raises.
    // "success" has been read (so far) as something other than true.
    bool Refused() const {
        if (FSuccess.empty()) return false;
        try {
            const TSuccess& s = FSuccess.front().second;
            return !s.Structured && !ReadSuccess(&s.Value);
        } catch (const std::exception&) {
            return true;
        }
    }

    bool Read(TSiteDataReply& out) {
        if (FRoot != boost::json::kind::object)
            throw EConvertError(std::string("JSON text is ") + KindName(FRoot) + ", not an object");
        TSuccess* success = Pick(FSuccess, "success");
        if (success && success->Structured)
            success->Value =
                success->IsObject ? TJsonValue(boost::json::object()) : TJsonValue(boost::json::array());
        if (!ReadSuccess(success ? &success->Value : nullptr)) return false;
        if (TData* data = Pick(FData, "data"); data && !data->Null) out.data = std::move(data->Reader);
        return true;
    }

    void OnObjectBegin() override { Begin(true); }
    void OnArrayBegin() override { Begin(false); }
    void OnObjectEnd() override { End(true); }
    void OnArrayEnd() override { End(false); }
    void OnKey(std::string_view key) override {
        if (FDepth > 1) {
            if (FForward) FForward->OnKey(key);
            return;
        }
        FMember = TMember::None;
        FForward = nullptr;
        if (SameText(key, "success")) {
            FMember = TMember::Success;
            FCurrentSuccess = &Slot(FSuccess, key);
            *FCurrentSuccess = TSuccess{};
        } else if (SameText(key, "data")) {
            FMember = TMember::Data;
            TData& d = Slot(FData, key);
            d.Reader = FNewReader();
            d.Numbers = std::make_unique<TJsonWrittenNumbers>(*d.Reader);
            d.Null = false;
            FCurrentData = &d;
            FForward = d.Numbers.get();
        }
    }
    void OnString(std::string_view text) override {
        Scalar(TJsonValue(boost::json::string_view(text.data(), text.size())),
               [&](TJsonEvents& e) { e.OnString(text); });
    }
    void OnInt64(int64_t v) override {
        Scalar(TJsonValue(v), [&](TJsonEvents& e) { e.OnInt64(v); });
    }
    void OnUint64(uint64_t v) override {
        Scalar(TJsonValue(v), [&](TJsonEvents& e) { e.OnUint64(v); });
    }
    void OnDouble(double v, std::string_view text) override {
        Scalar(TJsonValue(v), [&](TJsonEvents& e) { e.OnDouble(v, text); });
    }
    void OnBool(bool v) override {
        Scalar(TJsonValue(v), [&](TJsonEvents& e) { e.OnBool(v); });
    }
    void OnNull() override {
        if (FDepth == 1 && FMember == TMember::Data) FCurrentData->Null = true;
        Scalar(TJsonValue(nullptr), [&](TJsonEvents& e) { e.OnNull(); });
    }

private:
    enum class TMember { None, Success, Data };
    struct TSuccess {
        TJsonValue Value;
        bool Structured = false;
        bool IsObject = false;
    };
    struct TData {
        std::unique_ptr<TJsonEvents> Reader;
        std::unique_ptr<TJsonWrittenNumbers> Numbers;
        bool Null = false;
    };

    // Per name, in the order of first appearance: a repeated name keeps its place.
    template <class V>
    using TSlots = std::vector<std::pair<std::string, V>>;

    template <class V>
    static V& Slot(TSlots<V>& slots, std::string_view key) {
        for (auto& [name, v] : slots)
            if (name == key) return v;
        slots.emplace_back(std::string(key), V{});
        return slots.back().second;
    }

    // As JsonFind: the exact name first, else the first name equal without regard to case.
    template <class V>
    static V* Pick(TSlots<V>& slots, std::string_view name) {
        for (auto& [n, v] : slots)
            if (n == name) return &v;
        return slots.empty() ? nullptr : &slots.front().second;
    }

    template <class Send>
    void Scalar(TJsonValue value, Send send) {
        if (FDepth == 0) {
            FRoot = value.kind();
            return;
        }
        if (FForward) send(*FForward);
        if (FDepth == 1) {
            if (FMember == TMember::Success) FCurrentSuccess->Value = std::move(value);
            FMember = TMember::None;
            FForward = nullptr;
        }
    }

    void Begin(bool object) {
        if (FDepth == 0) {
            FRoot = object ? boost::json::kind::object : boost::json::kind::array;
        } else if (FDepth == 1 && FMember == TMember::Success) {
            FCurrentSuccess->Structured = true;
            FCurrentSuccess->IsObject = object;
        }
        ++FDepth;
        if (FForward) object ? FForward->OnObjectBegin() : FForward->OnArrayBegin();
    }

    void End(bool object) {
        if (FForward) object ? FForward->OnObjectEnd() : FForward->OnArrayEnd();
        --FDepth;
        if (FDepth == 1) {  // the member's value has ended
            FMember = TMember::None;
            FForward = nullptr;
        }
    }

    const TSiteDataReaderFactory& FNewReader;
    boost::json::kind FRoot = boost::json::kind::null;
    int FDepth = 0;  // 1: among the reply's members
    TMember FMember = TMember::None;
    TJsonEvents* FForward = nullptr;
    TSlots<TSuccess> FSuccess;
    TSlots<TData> FData;
    TSuccess* FCurrentSuccess = nullptr;
    TData* FCurrentData = nullptr;
};

}  // namespace

namespace {

// Where a reply waits between its arrival and its reading: its first 16 MiB in memory, the rest
// in a file without a name in a folder, removed by the system when it is closed (or the program
// ends). A reply of the usual size never touches the disk; a large one never fills the memory,
// and what of it has been read leaves the file.
//
// The transfer writes into it on a thread of its own, never waiting for the reading, so that the
// exchange (and its time-out) lasts the transfer alone; the reading follows the bytes as they
// arrive, and once past a megabyte held in memory, that memory goes.
class TSpool {
public:
    static constexpr size_t kPiece = 1u << 20;
    static constexpr size_t kInMemory = 16 * kPiece;

    explicit TSpool(std::filesystem::path folder) : FFolder(std::move(folder)) {}
    ~TSpool() {
        if (FFd >= 0) ::close(FFd);
    }
    TSpool(const TSpool&) = delete;
    TSpool& operator=(const TSpool&) = delete;

    // The transfer's side: the bytes as they arrive, then the end of the transfer with its
    // failure (null when it ended well).
    void Write(std::string_view bytes) {
        while (!bytes.empty()) {
            size_t n;
            if (FTaken < kInMemory) {
                const size_t piece = FTaken / kPiece, at = FTaken % kPiece;
                if (!FMemory[piece]) FMemory[piece] = std::make_unique<char[]>(kPiece);
                n = std::min(bytes.size(), kPiece - at);
                std::memcpy(FMemory[piece].get() + at, bytes.data(), n);
            } else {
                if (FFd < 0) {
                    std::error_code ec;
                    std::filesystem::create_directories(FFolder, ec);
                    const int fd = ::open(FFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
                    if (fd < 0)
                        throw EInOutError("Cannot create a file for the reply in " + FFolder.string() + ": " +
                                          std::strerror(errno));
                    FFd = fd;
                }
                const ssize_t w = ::write(FFd, bytes.data(), bytes.size());
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw EInOutError(std::string("Cannot keep the reply: ") + std::strerror(errno));
                }
                n = static_cast<size_t>(w);
            }
            FTaken += n;
            bytes.remove_prefix(n);
            std::lock_guard<std::mutex> lock(FMutex);
            FArrived = FTaken;
            if (FWaiting) FMore.notify_one();
        }
    }
    void End(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(FMutex);
        FEnded = true;
        FFailure = std::move(failure);
        FMore.notify_one();
    }

    // The reading's side: hands the bytes to fn in pieces as they arrive, until the transfer has
    // ended and every byte it kept has been read.
    template <class Fn>
    void ReadBack(Fn fn) {
        std::string piece;
        size_t at = 0;
        for (;;) {
            size_t arrived;
            {
                std::unique_lock<std::mutex> lock(FMutex);
                FWaiting = true;
                FMore.wait(lock, [&] { return FArrived > at || FEnded; });
                FWaiting = false;
                arrived = FArrived;
            }
            if (arrived == at) return;  // ended, every byte read
            while (at < arrived) {
                if (at < kInMemory) {
                    const size_t p = at / kPiece, off = at % kPiece;
                    const size_t n = std::min(arrived - at, kPiece - off);
                    fn(std::string_view(FMemory[p].get() + off, n));
                    at += n;
                    if (at % kPiece == 0) FMemory[p].reset();  // the transfer is past this piece
                    continue;
                }
                if (piece.empty()) piece.resize(kPiece);
                const size_t want = std::min(arrived - at, kPiece);
                const ssize_t n = ::pread(FFd, piece.data(), want, static_cast<off_t>(at - kInMemory));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw EInOutError(std::string("Cannot read the reply back: ") + std::strerror(errno));
                }
                if (n == 0) throw EInOutError("Cannot read the reply back: the file is shorter than written");
                fn(std::string_view(piece.data(), static_cast<size_t>(n)));
                // What has been read is not needed again: its pages go now rather than being
                // written to the disk (where the system may not punch holes, they stay)
                ::fallocate(FFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                            static_cast<off_t>(at - kInMemory), static_cast<off_t>(n));
                at += static_cast<size_t>(n);
            }
        }
    }

    // The transfer's failure, if any, once it has ended.
    std::exception_ptr Failure() {
        std::lock_guard<std::mutex> lock(FMutex);
        return FFailure;
    }

private:
    std::filesystem::path FFolder;
    // the transfer's own
    size_t FTaken = 0;
    // written by the transfer before it publishes the bytes in them (FArrived); a piece read
    // whole is released by the reading, the transfer being past it
    std::array<std::unique_ptr<char[]>, kInMemory / kPiece> FMemory;
    int FFd = -1;
    // shared
    std::mutex FMutex;
    std::condition_variable FMore;
    size_t FArrived = 0;
    bool FWaiting = false;
    bool FEnded = false;
    std::exception_ptr FFailure;
};

}  // namespace

TSiteDataReply SiteRequestData(const TSiteAddress& site, const std::string& content,
                               const std::string& companyId, const std::string& resource,
                               const TSiteDataReaderFactory& newReader, const std::filesystem::path& spool,
                               bool keepRejected) {
    TSiteDataReply out;
    if (Trim(content).empty()) return out;

    std::string body;
    if (!BuildBody(content, companyId, resource, body, out.errorText)) return out;

    // Whether the reading met text that is no reply (then nothing of it counts).
    bool notJson = false;
    THttpReplyInfo reply;  // what came, to say why it could not be read
    try {
        TReplyEnvelope envelope(newReader);
        TJsonStreamParser parser(envelope);
        THttpRequest request = SiteHttpRequest(site, companyId, resource, std::move(body));
        request.Info = &reply;
        std::string& raw = out.rejectedBytes;
        auto keepRaw = [&](std::string_view piece) {
            if (keepRejected && raw.size() < kRejectedKept)
                raw.append(piece.data(), std::min(piece.size(), kRejectedKept - raw.size()));
        };
        if (spool.empty()) {
            request.OnBody = [&](std::string_view piece) {
                keepRaw(piece);
                try {
                    parser.Write(piece);
                } catch (const EConvertError&) {
                    notJson = true;
                    throw;
                }
            };
            try {
                HttpExchange(request);  // the status is not examined
            } catch (const EConvertError&) {
                throw;
            } catch (const std::exception& e) {
                if (!notJson && !envelope.Refused()) out.cut = e.what();
                throw;
            }
        } else {
            // The transfer on a thread of its own, the reading following it here. A failed transfer
            // fails the exchange whatever the reading met; the reading's failure otherwise.
            TSpool kept(spool);
            request.OnBody = [&](std::string_view piece) {
                keepRaw(piece);
                kept.Write(piece);
            };
            std::thread transfer([&] {
                std::exception_ptr failure;
                try {
                    HttpExchange(request);  // the status is not examined
                } catch (...) {
                    failure = std::current_exception();
                }
                kept.End(failure);
            });
            std::exception_ptr reading;
            try {
                kept.ReadBack([&](std::string_view piece) { parser.Write(piece); });
            } catch (const EConvertError&) {
                notJson = true;
                reading = std::current_exception();
            } catch (...) {
                reading = std::current_exception();
            }
            transfer.join();
            if (const std::exception_ptr failure = kept.Failure()) {
                // What was read before the cut is whole, unless the text was already no reply or
                // the reading itself failed.
                if (!reading && !envelope.Refused()) {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                        out.cut = e.what();
                    }
                }
                std::rethrow_exception(failure);
            }
            if (reading) {
                if (!notJson) {
                    try {
                        std::rethrow_exception(reading);
                    } catch (const std::exception& e) {
                        out.readingError = e.what();
                    }
                }
                std::rethrow_exception(reading);
            }
        }
        try {
            parser.Finish();
            out.success = envelope.Read(out);
        } catch (const EJsonIncomplete& e) {
            // JSON as far as it went, closed before its end (a peer that does not announce the
            // length and whose connection broke): what was read whole stands, as in a cut transfer.
            if (!envelope.Refused()) out.cut = std::string("the reply ended before its text did: ") + e.what();
            throw;
        } catch (const EConvertError&) {
            notJson = true;
            throw;
        }
    } catch (const std::exception& e) {
        out.data.reset();
        out.success = false;
        out.rejected = notJson;
        if (!notJson) out.rejectedBytes.clear();
        WriteErrorLog(std::string("Erro ao Enviar Solicitação - ") + WithReply(e, reply));
    }
    if (!out.rejected) {
        out.rejectedBytes.clear();
        out.rejectedBytes.shrink_to_fit();
    }
    return out;
}

}  // namespace qv
