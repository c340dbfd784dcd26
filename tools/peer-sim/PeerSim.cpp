/*
 * Simulates two HTTP peer services for tests: a web sync service under /sinc/<resource>, which
 * takes a JSON envelope with "cnpj" and "valor" and an MD5-based Basic digest, and a POS service
 * under /v2/<resource>, which takes a subscription key plus bearer tokens it issues itself. Each
 * listener hands a request to Handle, which records it, runs any hook for its resource, picks up a
 * fault or a queued reply, and builds the answer with AnswerWeb or AnswerPos. Paths under /_sim
 * reach the Admin interface, which tests use to set faults, queue downloads and replies, and read
 * back what was recorded. Shared state is guarded by Mx and the listeners by ListenMx, and
 * listeners open only once Start has run. A Refuse fault closes the whole listener of its service.
 */
#include "PeerSim.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "client/thread/PosSalesLastRun.h"
#include "shared/Clock.h"
#include "shared/DateTime.h"
#include "shared/JsonText.h"
#include "shared/TextUtil.h"

namespace peersim {

namespace json = boost::json;

namespace {

// With QUORVEL_FUZZ_SEEDS naming a folder, every reply served is also written there, named by
// service, resource and content: the tests' own replies become the fuzz targets' seeds
// (scripts/fuzz.sh --seeds).
void KeepAsSeed(const char* service, const std::string& resource, const std::string& body) {
    // Nothing is written when the variable is unset or empty, or when the reply has no body.
    const char* dir = std::getenv("QUORVEL_FUZZ_SEEDS");
    if (!dir || !*dir || body.empty()) return;
    // Hashes the body byte by byte (xor the byte, then multiply), so an identical reply maps to
    // the same file name and is only rewritten, while a different body almost always gets a
    // different 16-hex-digit suffix.
    uint64_t h = 1469598103934665603ull;
    for (const unsigned char c : body) h = (h ^ c) * 1099511628211ull;
    std::string name = std::string(service) + "-" + resource + "-";
    // Slashes in the resource become underscores so the file stays directly in the folder: service
    // "pos" with resource "auth/token" gives "pos-auth_token-<hex>.json".
    for (char& c : name)
        if (c == '/') c = '_';
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    // A file that cannot be opened is skipped without any report, so seed writing never affects
    // the reply.
    if (FILE* f = std::fopen((std::string(dir) + "/" + name + hex + ".json").c_str(), "wb")) {
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
    }
}

// ---- small JSON helpers (the simulator writes its replies in the program's own text form) -----

void WriteJson(std::string& out, const json::value& v) {
    // Serializes through the program's own float and string helpers rather than the library
    // serializer, so replies match the program's text form: no spaces, object members in insertion
    // order, and string escapes with lower-case hex digits.
    switch (v.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
            out += std::to_string(v.get_int64());
            break;
        case json::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case json::kind::double_:
            out += qv::FormatJsonFloat(v.get_double());
            break;
        case json::kind::string:
            qv::AppendJsonString(out, v.get_string(), qv::THexCase::Lower);
            break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                WriteJson(out, e);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& m : v.get_object()) {
                if (!first) out += ',';
                first = false;
                qv::AppendJsonString(out, m.key(), qv::THexCase::Lower);
                out += ':';
                WriteJson(out, m.value());
            }
            out += '}';
            break;
        }
    }
}

std::string JsonText(const json::value& v) {
    std::string out;
    WriteJson(out, v);
    return out;
}

// Parses JSON text; a null value when it is not JSON.
bool TryParse(const std::string& text, json::value& out) {
    // Returns false on any parse error, so callers can branch on success without checking the
    // value.
    json::error_code ec;
    out = json::parse(text, ec);
    return !ec;
}

// Tries the exact key first, then falls back to a case-insensitive scan, so "CNPJ" still finds
// "cnpj". When several keys differ only in case, the first one in insertion order wins.
json::value* Find(json::object& o, std::string_view name) {
    if (auto* v = o.if_contains(name)) return v;
    for (auto& m : o)
        if (qv::SameText(m.key(), name)) return &m.value();
    return nullptr;
}

// Delegates to the mutable overload and hands back a const pointer, so callers holding a const
// object cannot change the member through it.
const json::value* Find(const json::object& o, std::string_view name) {
    return Find(const_cast<json::object&>(o), name);
}

// Converts leniently, and any input that cannot be read yields 0. A missing value, null, bool,
// array or object gives 0. A double is truncated toward zero (3.9 gives 3). A string is read with
// stoll, which takes its leading digits ("42abc" gives 42) and falls back to 0 when there are
// none.
int64_t AsInt(const json::value* v) {
    if (!v) return 0;
    switch (v->kind()) {
        case json::kind::int64:
            return v->get_int64();
        case json::kind::uint64:
            return static_cast<int64_t>(v->get_uint64());
        case json::kind::double_:
            return static_cast<int64_t>(v->get_double());
        case json::kind::string: {
            try {
                return std::stoll(std::string(v->get_string()));
            } catch (...) {
                return 0;
            }
        }
        default:
            return 0;
    }
}

// A missing or null value gives "". A string comes back without quotes. Any other kind comes back
// as its JSON text, so the number 12 gives "12" and an object gives its serialized form.
std::string AsText(const json::value* v) {
    if (!v || v->is_null()) return "";
    if (v->is_string()) return std::string(v->get_string());
    return JsonText(*v);
}

// The items of a list object {"ownsObjects":true,"listHelper":[...]} (an "items" member right after
// "listHelper" takes its place), or nullptr when the value has no such form.
json::array* ListItems(json::value& v) {
    // Only the first key that matches "listHelper" case-insensitively is considered. The loop
    // returns there whether or not a list is found.
    if (!v.is_object()) return nullptr;
    auto& o = v.as_object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!qv::SameText(it->key(), "listHelper")) continue;
        auto next = std::next(it);
        // An "items" array that directly follows "listHelper" is preferred over the "listHelper"
        // value itself.
        if (next != o.end() && qv::SameText(next->key(), "items") && next->value().is_array())
            return &next->value().as_array();
        return it->value().is_array() ? &it->value().as_array() : nullptr;
    }
    return nullptr;
}

// Produces the digest as lower-case hex, two characters per byte, so an MD5 gives 32 characters.
std::string Md5Lower(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Decodes '+' to a space and %XX to a byte only when two hex digits follow. An incomplete escape
// such as a trailing "%4" is copied as it is. Example: "a%2Fb+c" gives "a/b c".
std::string UrlDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> out;
    // A target without '?' gives an empty list. Pairs keep their order and duplicates, empty
    // segments between "&&" are skipped, and a key without '=' gets an empty value: "?a=1&&b"
    // gives (a,"1"), (b,"").
    const auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest(target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (!pair.empty())
            out.emplace_back(UrlDecode(pair.substr(0, eq)),
                             eq == std::string_view::npos ? "" : UrlDecode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

// The value of a header parameter such as boundary=... or name="...".
std::string HeaderParam(const std::string& header, const std::string& param) {
    // Searches a lower-cased copy so the parameter name matches in any case, which requires
    // `param` itself to be lower case. The value is cut from the original header so its case is
    // kept, since a boundary is compared byte for byte later.
    const std::string lower = qv::LowerAscii(header);
    size_t pos = 0;
    while ((pos = lower.find(param + "=", pos)) != std::string::npos) {
        // Only a match at the start or after a space or ';' counts, so looking for "name" skips
        // the "name=" inside "filename=".
        if (pos == 0 || lower[pos - 1] == ' ' || lower[pos - 1] == ';') break;
        ++pos;
    }
    // Quoted values run to the closing quote. Unquoted values run to the next ';' and are trimmed.
    // Example: `form-data; name="file"` gives "file". A parameter that is absent gives "".
    if (pos == std::string::npos) return "";
    pos += param.size() + 1;
    if (pos < header.size() && header[pos] == '"') {
        const auto end = header.find('"', pos + 1);
        return header.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    }
    const auto end = header.find(';', pos);
    return qv::Trim(header.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
}

// The parts of a multipart/form-data body, in the order sent.
std::vector<TPart> ParseMultipart(const std::string& contentType, const std::string& body) {
    // Returns no parts unless the content type starts with multipart/form-data and carries a
    // boundary. Each part's content runs from the blank line after its headers to the CRLF before
    // the next delimiter. A malformed part stops the walk, and the parts read before it are kept.
    std::vector<TPart> parts;
    if (!qv::StartsWith(qv::LowerAscii(contentType), "multipart/form-data")) return parts;
    const std::string boundary = HeaderParam(contentType, "boundary");
    if (boundary.empty()) return parts;
    const std::string delim = "--" + boundary;
    size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        // "--" right after a delimiter marks the closing delimiter, which ends the body.
        if (body.compare(pos, 2, "--") == 0) break;
        if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
        const auto headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string::npos) break;
        const auto next = body.find("\r\n" + delim, headEnd + 4);
        if (next == std::string::npos) break;
        TPart part;
        size_t line = pos;
        // Only Content-Disposition (for the part's name) and Content-Type are kept. Other header
        // lines and lines without a colon are ignored.
        while (line < headEnd) {
            auto eol = body.find("\r\n", line);
            if (eol == std::string::npos || eol > headEnd) eol = headEnd;
            const std::string h = body.substr(line, eol - line);
            const auto colon = h.find(':');
            if (colon != std::string::npos) {
                const std::string name = qv::Trim(h.substr(0, colon));
                const std::string value = qv::Trim(h.substr(colon + 1));
                if (qv::SameText(name, "Content-Disposition"))
                    part.Name = HeaderParam(value, "name");
                else if (qv::SameText(name, "Content-Type"))
                    part.ContentType = value;
            }
            // Skips the CRLF. When eol was capped at headEnd, this moves past headEnd and ends the
            // header loop.
            line = eol + 2;
        }
        part.Content = body.substr(headEnd + 4, next - headEnd - 4);
        parts.push_back(std::move(part));
        // Skipping only the CRLF leaves pos on the next delimiter, so the loop's own advance by
        // delim.size() lands right after it.
        pos = next + 2;
    }
    return parts;
}

// The web service's failure envelope: success false, data null, and the message.
std::string WebFailure(const std::string& message) {
    json::object o;
    o["success"] = false;
    o["data"] = nullptr;
    o["message"] = message;
    return JsonText(o);
}

std::string WebSuccess(const json::value& data) {
    json::object o;
    o["success"] = true;
    o["data"] = data;
    return JsonText(o);
}

// The POS error body repeats the status inside the JSON. The HTTP status itself is set separately
// by the caller through TAnswer.
std::string PosError(int status, const std::string& message) {
    json::object o;
    o["statusCode"] = status;
    o["message"] = message;
    return JsonText(o);
}

// The web resources are grouped by the shape of their answer. List uploads echo a
// {"ownsObjects","listHelper"} list, row uploads echo a plain array with "id_servidor", null
// uploads answer success with null data, and downloads hand out queued records. kPosResources also
// decides which service a resource belongs to in ServiceOf.
const std::set<std::string> kListUploads = {
    "EnviaSecao",  "EnviaGrupo",         "EnviaFrete",      "EnviaFreteRaio",
    "EnviaBanner", "EnviaCupomDesconto", "EnviaFabricante", "EnviaGrupoAcompanhamento",
    "EnviaPessoa", "EnviaProduto"};
const std::set<std::string> kRowUploads = {"EnviaFormaPagamento", "EnviaVendedor"};
const std::set<std::string> kNullUploads = {"EnviaParametro", "EnviaPedido", "EnviaTelevendas"};
const std::set<std::string> kDownloads = {"RecebePessoa", "RecebePedido", "RecebeTelevendas"};
const std::set<std::string> kPosResources = {"auth/token", "productgroups", "products", "sales"};

// "2025-03-05T08:00:00..." and "2025-03-05 08:00:00" compare alike.
std::string WindowKey(const std::string& s) {
    // Keeps the first 19 characters and turns a 'T' separator into a space, so plain string
    // comparison orders both forms alike. Shorter texts are compared as they stand.
    std::string k = s.substr(0, 19);
    if (k.size() > 10 && k[10] == 'T') k[10] = ' ';
    return k;
}

// One answer to send: its HTTP status, body and content type. Admin-queued replies and computed
// answers share this form.
struct TAnswer {
    int Status = 200;
    std::string Body;
    std::string ContentType = "application/json";
};

}  // namespace

// ---- fault names -------------------------------------------------------------------------------

TFaultKind FaultKindFromName(const std::string& name) {
    // Matches names case-insensitively. An unknown name throws invalid_argument, which the admin
    // interface turns into a 400 answer carrying the message.
    static const std::pair<const char*, TFaultKind> kinds[] = {
        {"none", TFaultKind::None},       {"refuse", TFaultKind::Refuse},
        {"slow", TFaultKind::Slow},       {"http500", TFaultKind::Http500},
        {"notjson", TFaultKind::NotJson}, {"failure", TFaultKind::Failure},
        {"partial", TFaultKind::Partial}, {"truncated", TFaultKind::Truncated},
        {"unsent", TFaultKind::Unsent},   {"reject", TFaultKind::Reject}};
    for (const auto& [n, k] : kinds)
        if (qv::SameText(n, name)) return k;
    throw std::invalid_argument("unknown fault kind: " + name);
}

// The inverse of FaultKindFromName, used by the admin status listing. The value after the switch
// covers a kind outside the listed enumerators.
std::string FaultKindName(TFaultKind kind) {
    switch (kind) {
        case TFaultKind::None:
            return "none";
        case TFaultKind::Refuse:
            return "refuse";
        case TFaultKind::Slow:
            return "slow";
        case TFaultKind::Http500:
            return "http500";
        case TFaultKind::NotJson:
            return "notjson";
        case TFaultKind::Failure:
            return "failure";
        case TFaultKind::Partial:
            return "partial";
        case TFaultKind::Truncated:
            return "truncated";
        case TFaultKind::Unsent:
            return "unsent";
        case TFaultKind::Reject:
            return "reject";
    }
    return "none";
}

// ---- recorded requests -------------------------------------------------------------------------

std::string TRecordedRequest::Header(const std::string& name) const {
    // Returns the first header matching the name case-insensitively, or "" when there is none.
    // HasHeader tells an absent header apart from an empty one.
    for (const auto& [k, v] : Headers)
        if (qv::SameText(k, name)) return v;
    return "";
}

bool TRecordedRequest::HasHeader(const std::string& name) const {
    for (const auto& h : Headers)
        if (qv::SameText(h.first, name)) return true;
    return false;
}

// Query names are compared exactly, with case, and the first of duplicate names wins.
std::string TRecordedRequest::QueryValue(const std::string& name) const {
    for (const auto& [k, v] : Query)
        if (k == name) return v;
    return "";
}

// Returns the content of the first multipart part with exactly this name, or "" when there is
// none.
std::string TRecordedRequest::PartValue(const std::string& name) const {
    for (const auto& p : Parts)
        if (p.Name == name) return p.Content;
    return "";
}

// Any resource outside kPosResources counts as web. RefusedService relies on this, so a Refuse
// fault on "products" closes the POS listener.
TService TPeerSim::ServiceOf(const std::string& resource) {
    return kPosResources.count(resource) ? TService::Pos : TService::Web;
}

// ---- the simulator ---------------------------------------------------------------------------

struct TPeerSim::TImpl {
    // All simulator state. Handlers take only Mx. Listener changes hold ListenMx and take Mx
    // briefly inside it, so the lock order is ListenMx before Mx.
    TPeerSimOptions Opt;

    // State shared by the handlers.
    mutable std::mutex Mx;
    std::condition_variable StopCv;
    bool Stopping = false;
    // Numbers each recorded request, so a handler can find its own entry again to store the status
    // after other requests have been appended.
    uint64_t Seq = 0;
    std::vector<std::pair<uint64_t, TRecordedRequest>> Recorded;
    // Keyed by resource name: the path after /sinc/ or /v2/.
    std::map<std::string, TFault> Faults;
    // Per-resource FIFO queues of replies. A queued reply takes the place of the computed answer
    // for one request.
    std::map<std::string, std::deque<TAnswer>> Replies;
    std::map<std::string, std::function<void(const TRecordedRequest&)>> Hooks;
    // Records waiting to be handed out per resource. For "sales" this is the POS sales store,
    // which sales queries filter without consuming.
    std::map<std::string, std::vector<json::value>> Downloads;
    // For each scope, maps a client id to the server id it was given, so re-uploading a record
    // returns the same number. NextId holds the next free number per scope.
    std::map<std::string, std::map<int64_t, int64_t>> IdMap;
    std::map<std::string, int64_t> NextId;
    // Every token ever issued stays valid. A POS request is checked against all of them.
    std::vector<std::string> Tokens;
    int64_t PosSeq = 0;

    // The two listeners; changed only under ListenMx.
    struct TListener {
        std::unique_ptr<httplib::Server> Svr;
        std::thread Th;
        int Port = 0;
    };
    std::mutex ListenMx;
    TListener Web, Pos;
    // Listeners open only while this is true, so a fault set before Start opens nothing.
    bool Started = false;
    std::vector<std::thread> Control;  // listener changes asked through the admin interface

    // Maps a service to its listener slot.
    TListener& L(TService s) { return s == TService::Web ? Web : Pos; }

    void Open(TService s);
    void Close(TService s);
    void SyncListeners();
    void SyncListenersLater();

    void Handle(TService s, const httplib::Request& q, httplib::Response& r, const std::string& body,
                std::vector<TPart> parts);
    void Admin(const httplib::Request& q, httplib::Response& r, const std::string& body);
    TAnswer AnswerWeb(const TRecordedRequest& rec, const TFault& f);
    TAnswer AnswerPos(const TRecordedRequest& rec, const TFault& f);
    // Only a Partial fault with ConfirmEvery above 1 drops records, keeping the indexes divisible
    // by it. With ConfirmEvery 3, items 0, 3 and 6 are confirmed and 1, 2, 4 and 5 are left out.
    bool Confirmed(const TFault& f, size_t index) const {
        return f.Kind != TFaultKind::Partial || f.ConfirmEvery <= 1 || index % f.ConfirmEvery == 0;
    }
    // Whether an upload's record list ({"listHelper":[...]}) holds a record whose "id" is `id`.
    static bool HoldsRecord(const std::string& valor, int64_t id) {
        // Any parse failure, a non-object, an exact "listHelper" key that is missing, or an "id"
        // that is not an int64 all count as not held. Handle uses this to limit a fault with
        // PoisonId to requests whose upload carries that record.
        boost::system::error_code ec;
        const json::value v = json::parse(valor, ec);
        if (ec || !v.is_object()) return false;
        const json::value* items = v.as_object().if_contains("listHelper");
        if (!items || !items->is_array()) return false;
        for (const auto& item : items->as_array()) {
            const json::value* i = item.is_object() ? item.as_object().if_contains("id") : nullptr;
            if (i && i->is_int64() && i->as_int64() == id) return true;
        }
        return false;
    }
    // Whether the record of this id is the one a Reject fault refuses.
    static bool Rejected(const TFault& f, int64_t id) {
        // Only a Reject fault refuses, and only the record whose id equals RejectId.
        return f.Kind == TFaultKind::Reject && id == f.RejectId;
    }
    int64_t AssignId(const std::string& scope, int64_t id);  // under Mx
    void ConfirmListItem(json::object& item, const std::string& scope);
    std::string NewPosId();  // under Mx

    void SetFault(const std::string& resource, const TFault& fault, bool later);
    void ClearFault(const std::string& resource, bool later);
    void ClearFaults(bool later);
    void QueueDownload(const std::string& resource, const std::string& text);
    bool RefusedService(TService s) const;  // under Mx
};

// Does nothing when the listener is already open. GET and DELETE handlers parse any multipart body
// after the fact, while POST, PUT and PATCH read the body through a content reader.
void TPeerSim::TImpl::Open(TService s) {
    auto& l = L(s);
    if (l.Svr) return;
    auto svr = std::make_unique<httplib::Server>();
    auto h = [this, s](const httplib::Request& q, httplib::Response& r) {
        Handle(s, q, r, q.body, ParseMultipart(q.get_header_value("Content-Type"), q.body));
    };
    // Requests with a body are read through a content reader: a multipart form then arrives part
    // by part in the order sent (the parsed form alone would be ordered by name).
    auto hb = [this, s](const httplib::Request& q, httplib::Response& r,
                        const httplib::ContentReader& reader) {
        std::string body;
        std::vector<TPart> parts;
        if (q.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& f) {
                    // Each part header starts a new part, and the data that follows is appended to
                    // the latest part.
                    parts.push_back(TPart{f.name, f.content_type, ""});
                    return true;
                },
                [&](const char* data, size_t n) {
                    // Data arriving before any part header has nowhere to go and is dropped.
                    if (!parts.empty()) parts.back().Content.append(data, n);
                    return true;
                });
        } else {
            reader([&](const char* data, size_t n) {
                body.append(data, n);
                return true;
            });
        }
        // For a multipart body only the parts are filled in, so the recorded Body stays empty.
        Handle(s, q, r, body, parts);
    };
    svr->Get(".*", h);
    svr->Delete(".*", h);
    svr->Post(".*", hb);
    svr->Put(".*", hb);
    svr->Patch(".*", hb);
    // With no port set, the first Open takes any free port and remembers it, so reopening after a
    // Refuse fault binds the same number. A fixed port that cannot be bound throws.
    if (l.Port == 0) {
        const int port = svr->bind_to_any_port(Opt.Host);
        if (port <= 0) throw std::runtime_error("peer-sim: cannot bind a port on " + Opt.Host);
        l.Port = port;
    } else if (!svr->bind_to_port(Opt.Host, l.Port)) {
        throw std::runtime_error("peer-sim: cannot bind " + Opt.Host + ":" + std::to_string(l.Port));
    }
    httplib::Server* raw = svr.get();
    // The accept loop runs on its own thread. The raw pointer stays valid because the server is
    // kept in l.Svr until Close has joined that thread.
    l.Th = std::thread([raw] { raw->listen_after_bind(); });
    // stop() only works on a running server: wait until the accept loop runs.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l.Svr = std::move(svr);
}

// Stops the accept loop and joins its thread before destroying the server. Port is kept for the
// next Open. Calling Close on a listener that is already closed does nothing.
void TPeerSim::TImpl::Close(TService s) {
    auto& l = L(s);
    if (!l.Svr) return;
    l.Svr->stop();
    if (l.Th.joinable()) l.Th.join();
    l.Svr.reset();
}

// Caller holds Mx. A Refuse fault on any resource of the service refuses the whole listener.
bool TPeerSim::TImpl::RefusedService(TService s) const {
    for (const auto& [res, f] : Faults)
        if (f.Kind == TFaultKind::Refuse && ServiceOf(res) == s) return true;
    return false;
}

// Holds ListenMx for the whole pass and takes Mx only to read the faults. Open may throw when a
// port cannot be bound.
void TPeerSim::TImpl::SyncListeners() {
    std::lock_guard<std::mutex> ll(ListenMx);
    if (!Started) return;
    for (TService s : {TService::Web, TService::Pos}) {
        bool refused;
        {
            std::lock_guard<std::mutex> lk(Mx);
            refused = RefusedService(s);
        }
        // Example: a Refuse fault on "sales" closes the POS listener, while the web listener is
        // opened, or left open if it already was.
        if (refused)
            Close(s);
        else
            Open(s);
    }
}

// A handler cannot close its own listener (closing waits for the handler): do it on a thread of
// its own, after the admin answer has gone.
void TPeerSim::TImpl::SyncListenersLater() {
    // The thread is kept in Control so Stop can join it. The 20 ms pause lets the admin reply go
    // out first. Errors are printed, since no caller is left to receive them.
    std::lock_guard<std::mutex> ll(ListenMx);
    Control.emplace_back([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        try {
            SyncListeners();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "peer-sim: %s\n", e.what());
        }
    });
}

// Kind None removes the resource's fault. Setting a fault replaces any earlier one along with its
// remaining Times count. The listeners are then synced now or on a control thread.
void TPeerSim::TImpl::SetFault(const std::string& resource, const TFault& fault, bool later) {
    {
        std::lock_guard<std::mutex> lk(Mx);
        if (fault.Kind == TFaultKind::None)
            Faults.erase(resource);
        else
            Faults[resource] = fault;
    }
    later ? SyncListenersLater() : SyncListeners();
}

void TPeerSim::TImpl::ClearFault(const std::string& resource, bool later) {
    SetFault(resource, TFault{}, later);
}

// Removing every fault also reopens any listener a Refuse fault had closed.
void TPeerSim::TImpl::ClearFaults(bool later) {
    {
        std::lock_guard<std::mutex> lk(Mx);
        Faults.clear();
    }
    later ? SyncListenersLater() : SyncListeners();
}

// Accepts a list object, a plain array or a single object. The list form is checked first, so a
// list object is queued as its items rather than as one record. Input that is not JSON, or any
// other shape, throws before any state changes. Example: `[{"a":1},{"a":2}]` queues two records
// after those already waiting.
void TPeerSim::TImpl::QueueDownload(const std::string& resource, const std::string& text) {
    json::value v;
    if (!TryParse(text, v)) throw std::invalid_argument("peer-sim: queued download is not JSON");
    std::vector<json::value> items;
    if (auto* list = ListItems(v)) {
        for (auto& e : *list) items.push_back(e);
    } else if (v.is_array()) {
        for (auto& e : v.as_array()) items.push_back(e);
    } else if (v.is_object()) {
        items.push_back(v);
    } else {
        throw std::invalid_argument("peer-sim: queued download must be an object or an array");
    }
    std::lock_guard<std::mutex> lk(Mx);
    auto& q = Downloads[resource];
    for (auto& e : items) q.push_back(std::move(e));
}

// Caller holds Mx. The first number in a scope is Opt.FirstIdServidor. With FirstIdServidor 1000,
// ids 7, 9 and 7 in one scope get 1000, 1001 and 1000. Records without an id all read as 0, so
// they share one number per scope.
int64_t TPeerSim::TImpl::AssignId(const std::string& scope, int64_t id) {
    auto& m = IdMap[scope];
    if (auto it = m.find(id); it != m.end()) return it->second;
    auto next = NextId.try_emplace(scope, Opt.FirstIdServidor).first;
    const int64_t n = next->second++;
    m[id] = n;
    return n;
}

// Echoes an uploaded record with its web id: a positive "idServidor" is kept, a zero or missing
// one gets the id the service keeps for that record (new records get the next free number).
// Records of nested lists (a product's photos, for one) are confirmed the same way.
void TPeerSim::TImpl::ConfirmListItem(json::object& item, const std::string& scope) {
    // A record without an "id" reads as 0 through AsInt.
    const int64_t id = AsInt(Find(item, "id"));
    json::value* ids = Find(item, "idServidor");
    if (!ids || AsInt(ids) <= 0) {
        const int64_t n = AssignId(scope, id);
        if (ids)
            *ids = n;
        else
            item["idServidor"] = n;
    }
    // A nested list gets the scope "<parent scope>.<member name>", so its numbers run separately
    // from the parent records' numbers.
    for (auto& m : item) {
        if (auto* nested = ListItems(m.value())) {
            for (auto& e : *nested)
                if (e.is_object()) ConfirmListItem(e.as_object(), scope + "." + std::string(m.key()));
        }
    }
}

// Caller holds Mx. A fixed prefix is followed by the counter as 12 zero-padded digits: the first
// id ends in "-000000000001".
std::string TPeerSim::TImpl::NewPosId() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "5151A000-0000-4000-8000-%012lld", static_cast<long long>(++PosSeq));
    return buf;
}

// The checks run in a fixed order: unknown resource (404), malformed envelope (400), failed
// authorization (401), then the handling for the resource's group.
TAnswer TPeerSim::TImpl::AnswerWeb(const TRecordedRequest& rec, const TFault& f) {
    const std::string& res = rec.Resource;
    const bool known =
        kListUploads.count(res) || kRowUploads.count(res) || kNullUploads.count(res) || kDownloads.count(res);
    if (!known) return {404, WebFailure("Recurso desconhecido: " + res)};
    json::value env;
    // "valor" must be a string, because it carries the payload as JSON text.
    if (!TryParse(rec.Body, env) || !env.is_object() || !Find(env.as_object(), "cnpj") ||
        !Find(env.as_object(), "valor") || !Find(env.as_object(), "valor")->is_string())
        return {400, WebFailure("Requisição inválida")};
    if (!rec.AuthOk) return {401, WebFailure("Autorização inválida")};

    if (kDownloads.count(res)) {
        // A download is only answered when "valor" is exactly "Recebe".
        if (rec.Valor != "Recebe") return {400, WebFailure("Conteúdo inválido")};
        std::vector<json::value> items;
        {
            // a reply that goes wrong leaves the records to be handed out again
            const bool lost = !f.Forget && (f.Kind == TFaultKind::Slow || f.Kind == TFaultKind::Http500 ||
                                            f.Kind == TFaultKind::Truncated);
            std::lock_guard<std::mutex> lk(Mx);
            if (lost)
                items = Downloads[res];
            else
                items.swap(Downloads[res]);
        }
        // An empty queue answers success with null data rather than an empty list.
        if (items.empty()) return {200, WebSuccess(nullptr)};
        json::array arr(items.begin(), items.end());
        // RecebeTelevendas gets a bare array, while the other downloads get the list object form.
        if (res == "RecebeTelevendas") return {200, WebSuccess(arr)};
        json::object list;
        list["ownsObjects"] = true;
        list["listHelper"] = std::move(arr);
        return {200, WebSuccess(list)};
    }

    json::value valor;
    // Null uploads only need "valor" to be valid JSON, whatever its shape.
    if (!TryParse(rec.Valor, valor)) return {400, WebFailure("Conteúdo inválido")};

    if (kNullUploads.count(res)) return {200, WebSuccess(nullptr)};

    if (kRowUploads.count(res)) {
        // Row uploads echo each confirmed row with "id_servidor" (snake case), where the list form
        // uses "idServidor". Rows that are not objects, unconfirmed or rejected are left out of
        // the answer.
        if (!valor.is_array()) return {400, WebFailure("Conteúdo inválido")};
        json::array out;
        std::lock_guard<std::mutex> lk(Mx);
        const auto& rows = valor.as_array();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i].is_object() || !Confirmed(f, i)) continue;
            if (Rejected(f, AsInt(Find(rows[i].as_object(), "id")))) continue;
            json::object row = rows[i].as_object();
            json::value* ids = Find(row, "id_servidor");
            if (!ids || AsInt(ids) <= 0) {
                const int64_t n = AssignId(res, AsInt(Find(row, "id")));
                if (ids)
                    *ids = n;
                else
                    row["id_servidor"] = n;
            }
            out.push_back(std::move(row));
        }
        // Unsent adds a record the client never sent: id OtherId with server id OtherId + 9000, so
        // OtherId 5 gives 9005.
        if (f.Kind == TFaultKind::Unsent) {
            json::object other;
            other["id"] = f.OtherId;
            other["id_servidor"] = f.OtherId + 9000;
            out.push_back(std::move(other));
        }
        return {200, WebSuccess(out)};
    }

    // The list form: every confirmed record echoed with its "id" and an "idServidor".
    json::array* items = ListItems(valor);
    if (!items) return {400, WebFailure("Conteúdo inválido")};
    json::array out;
    {
        std::lock_guard<std::mutex> lk(Mx);
        for (size_t i = 0; i < items->size(); ++i) {
            if (!(*items)[i].is_object() || !Confirmed(f, i)) continue;
            if (Rejected(f, AsInt(Find((*items)[i].as_object(), "id")))) continue;
            json::object item = (*items)[i].as_object();
            ConfirmListItem(item, res);
            out.push_back(std::move(item));
        }
    }
    if (f.Kind == TFaultKind::Unsent) {
        json::object other;
        other["id"] = f.OtherId;
        other["idServidor"] = f.OtherId + 9000;
        out.push_back(std::move(other));
    }
    json::object list;
    list["ownsObjects"] = true;
    list["listHelper"] = std::move(out);
    return {200, WebSuccess(list)};
}

// Checks run in order: unknown resource (404), then the subscription key (an empty configured key
// rejects every request), then token issue, then bearer authorization for everything else.
TAnswer TPeerSim::TImpl::AnswerPos(const TRecordedRequest& rec, const TFault& f) {
    const std::string& res = rec.Resource;
    if (!kPosResources.count(res)) return {404, PosError(404, "Resource not found")};
    if (rec.Header("Ocp-Apim-Subscription-Key") != Opt.PosKey || Opt.PosKey.empty())
        return {401, PosError(401,
                              "Access denied due to invalid subscription key. Make sure to provide a "
                              "valid key for an active subscription.")};
    const bool post = rec.Method == "POST";

    if (res == "auth/token") {
        if (!post) return {405, PosError(405, "Method not allowed")};
        // Credentials come from multipart parts. With no PosUser configured, any non-empty
        // username is accepted whatever the password.
        const std::string user = rec.PartValue("username"), pass = rec.PartValue("password");
        if (user.empty() || (!Opt.PosUser.empty() && (user != Opt.PosUser || pass != Opt.PosPass)))
            return {401, PosError(401, "Usuário ou senha inválidos")};
        std::string token;
        {
            std::lock_guard<std::mutex> lk(Mx);
            // A fixed prefix, the token's sequence number, and the first 16 hex digits of an MD5
            // of the user plus the count of earlier tokens. The third token contains "sim3."
            // followed by 16 hex characters.
            token = "eyJhbGciOiJIUzI1NiJ9.sim" + std::to_string(Tokens.size() + 1) + "." +
                    Md5Lower(user + std::to_string(Tokens.size())).substr(0, 16);
            Tokens.push_back(token);
        }
        json::object o;
        o["jwt"] = token;
        return {200, JsonText(o)};
    }

    if (!rec.AuthOk) return {401, PosError(401, "Unauthorized")};

    // Sales are GET only and need both window bounds in the query.
    if (res == "sales") {
        if (rec.Method != "GET") return {405, PosError(405, "Method not allowed")};
        const std::string ini = rec.QueryValue("datetimeini"), end = rec.QueryValue("datetimeend");
        if (ini.empty() || end.empty()) return {400, PosError(400, "datetimeini e datetimeend obrigatórios")};
        json::array sales;
        // Read before the lock: a test's clock may itself ask the simulator.
        const int64_t local = qv::LocalToUnix(qv::Now());
        {
            std::lock_guard<std::mutex> lk(Mx);
            const std::optional<int> zone = Opt.PosZone;
            // A moment from a text in the service's zone (or its own).
            const auto moment = [&](const std::string& text) {
                const qv::TPosTime t = qv::ParsePosTime(text);
                if (t.Offset) return qv::ZoneToUnix(t.Wall, *t.Offset);
                return zone ? qv::ZoneToUnix(t.Wall, *zone) : qv::LocalToUnix(t.Wall);
            };
            // The simulated service clock is the local clock shifted by PosClockOffset, as set
            // through SetPosClock.
            const int64_t now = local + Opt.PosClockOffset;
            for (const auto& s : Downloads["sales"]) {
                const json::object& so = s.as_object();
                const std::string at = AsText(Find(so, "DatetimeSale"));
                // SimRevealAt hides a sale until the service clock reaches that moment. A reveal
                // time that cannot be parsed leaves the sale visible.
                const std::string reveal = AsText(Find(so, "SimRevealAt"));
                try {
                    if (!reveal.empty() && moment(reveal) > now) continue;
                } catch (const std::exception&) {
                }
                bool inside = false;
                // With a zone, instants are compared, and an unparsable sale time or bound
                // excludes the sale. Without one, the texts are compared through WindowKey with
                // inclusive bounds: a sale at "…T08:30:00" falls inside a window from "… 08:00:00"
                // to "… 09:00:00" on the same day.
                if (zone) {
                    try {
                        const int64_t m = moment(at);
                        inside = m >= moment(ini) && m <= moment(end);
                    } catch (const std::exception&) {
                        inside = false;  // a sale time that is none is never in a window
                    }
                } else {
                    inside = WindowKey(at) >= WindowKey(ini) && WindowKey(at) <= WindowKey(end);
                }
                if (!inside) continue;
                // Sales are copied, so the stored records keep SimRevealAt for later queries.
                json::object copy = so;
                copy.erase("SimRevealAt");
                sales.push_back(std::move(copy));
            }
        }
        json::object o;
        // No matching sale gives "Sales": null rather than an empty array.
        if (sales.empty())
            o["Sales"] = nullptr;
        else
            o["Sales"] = std::move(sales);
        return {200, JsonText(o)};
    }

    // The remaining resources accept only POST with a JSON body.
    if (!post) return {405, PosError(405, "Method not allowed")};
    json::value body;
    if (!TryParse(rec.Body, body)) return {400, PosError(400, "Corpo inválido")};

    if (res == "productgroups") {
        const json::value* groups = body.is_object() ? Find(body.as_object(), "ProductGroups") : nullptr;
        if (!groups || !groups->is_array()) return {400, PosError(400, "ProductGroups obrigatório")};
        json::array retorno;
        std::lock_guard<std::mutex> lk(Mx);
        const auto& arr = groups->as_array();
        for (size_t i = 0; i < arr.size(); ++i) {
            if (!arr[i].is_object()) continue;
            const auto& g = arr[i].as_object();
            // A blank or missing ProductGroupID marks a new group.
            std::string id = qv::Trim(AsText(Find(g, "ProductGroupID")));
            json::object item;
            const bool isNew = id.empty();
            const std::string name = AsText(Find(g, "Name"));
            int64_t number = 0;
            try {
                // The number before the first '-' in the name picks the record for Reject:
                // "12-Bebidas" gives 12, and a name without leading digits gives 0.
                number = std::stoll(name.substr(0, name.find('-')));
            } catch (const std::exception&) {
            }
            // Unlike products and web uploads, an unconfirmed or rejected group still appears in
            // the answer, with an error message. A new group that is not ok keeps its empty id.
            const bool ok = Confirmed(f, i) && !Rejected(f, number);
            if (!ok)
                item["msg"] = "Erro ao gravar o grupo";
            else
                item["msg"] = isNew ? "Inserido com sucesso" : "Atualizado com sucesso";
            item["Name"] = name;
            if (isNew && ok) id = NewPosId();
            item["ProductGroupID"] = id;
            retorno.push_back(std::move(item));
        }
        // Unsent adds a group the client never sent, named "<OtherId>-Outro", with a fresh id.
        if (f.Kind == TFaultKind::Unsent) {
            json::object item;
            item["msg"] = "Inserido com sucesso";
            item["Name"] = std::to_string(f.OtherId) + "-Outro";
            item["ProductGroupID"] = NewPosId();
            retorno.push_back(std::move(item));
        }
        json::object o;
        o["retorno"] = std::move(retorno);
        return {200, JsonText(o)};
    }

    // products: [{"Product":{...}}, ...]
    if (!body.is_array()) return {400, PosError(400, "Lista de produtos obrigatória")};
    json::array result;
    std::lock_guard<std::mutex> lk(Mx);
    const auto& arr = body.as_array();
    for (size_t i = 0; i < arr.size(); ++i) {
        if (!arr[i].is_object() || !Confirmed(f, i)) continue;
        const json::value* p = Find(arr[i].as_object(), "Product");
        if (!p || !p->is_object()) continue;
        if (Rejected(f, AsInt(Find(p->as_object(), "InternalCode")))) continue;
        std::string id = qv::Trim(AsText(Find(p->as_object(), "ProductID")));
        const bool isNew = id.empty();
        if (isNew) id = NewPosId();
        json::object item;
        item["InternalCode"] = AsInt(Find(p->as_object(), "InternalCode"));
        item["ProductID"] = id;
        item["msg"] = isNew ? "Inserido com sucesso" : "Atualizado com sucesso";
        result.push_back(std::move(item));
    }
    // Unsent adds a product the client never sent, using OtherId as its InternalCode.
    if (f.Kind == TFaultKind::Unsent) {
        json::object item;
        item["InternalCode"] = f.OtherId;
        item["ProductID"] = NewPosId();
        item["msg"] = "Inserido com sucesso";
        result.push_back(std::move(item));
    }
    json::object o;
    o["Result"] = std::move(result);
    return {200, JsonText(o)};
}

// Steps in order: record the request, run the hook, pick up the fault and any queued reply, wait
// for Slow, build the answer, store its status, then send it whole or truncated.
void TPeerSim::TImpl::Handle(TService s, const httplib::Request& q, httplib::Response& r,
                             const std::string& body, std::vector<TPart> parts) {
    // Admin paths work on either listener and are never recorded.
    if (q.path == "/_sim" || qv::StartsWith(q.path, "/_sim/")) {
        Admin(q, r, body);
        return;
    }
    TRecordedRequest rec;
    rec.Service = s;
    rec.Method = q.method;
    rec.Target = q.target;
    rec.Path = q.path;
    for (const auto& [k, v] : q.headers) rec.Headers.emplace_back(k, v);
    rec.Body = body;
    rec.Query = ParseQuery(q.target);
    rec.Parts = std::move(parts);

    if (s == TService::Web) {
        // Paths outside /sinc/ leave Resource empty, and AnswerWeb answers them with 404.
        if (qv::StartsWith(q.path, "/sinc/")) rec.Resource = q.path.substr(6);
        json::value env;
        if (TryParse(body, env) && env.is_object()) {
            rec.Cnpj = AsText(Find(env.as_object(), "cnpj"));
            rec.Valor = AsText(Find(env.as_object(), "valor"));
            // The digest uses the last path segment and today's date as ddmmyy. The expected
            // header is "Basic" directly followed by the hex MD5, with no space. Authorization
            // also needs a configured key and, when CompanyId is set, a matching cnpj. A body that
            // is not a JSON object leaves AuthOk false.
            const std::string digestResource = q.path.substr(q.path.rfind('/') + 1);
            const std::string date = qv::FormatDateTime("ddmmyy", qv::Now());
            const std::string expected =
                "Basic" + Md5Lower(rec.Cnpj + digestResource + date + Opt.WebServiceKey);
            rec.AuthOk = !Opt.WebServiceKey.empty() && q.get_header_value("Authorization") == expected &&
                         (Opt.CompanyId.empty() || rec.Cnpj == Opt.CompanyId);
        }
    } else {
        if (qv::StartsWith(q.path, "/v2/")) rec.Resource = q.path.substr(4);
        const std::string auth = q.get_header_value("Authorization");
        // Held while reading Tokens, which the token route appends to.
        std::lock_guard<std::mutex> lk(Mx);
        const bool keyOk =
            !Opt.PosKey.empty() && q.get_header_value("Ocp-Apim-Subscription-Key") == Opt.PosKey;
        bool tokenOk = false;
        for (const auto& t : Tokens)
            if (auth == "Bearer " + t) tokenOk = true;
        // Requesting a token needs only the subscription key. Every other resource also needs a
        // bearer token issued earlier.
        rec.AuthOk = keyOk && (rec.Resource == "auth/token" || tokenOk);
    }

    uint64_t seq;
    TFault fault;
    TAnswer ans;
    bool queued = false;
    std::function<void(const TRecordedRequest&)> hook;
    {
        // The request is recorded before the hook runs. The hook is called outside the lock, so it
        // may call back into the simulator, for example to set a fault that then applies to this
        // very request.
        std::lock_guard<std::mutex> lk(Mx);
        seq = ++Seq;
        Recorded.emplace_back(seq, rec);
        if (auto it = Hooks.find(rec.Resource); it != Hooks.end()) hook = it->second;
    }
    if (hook) hook(rec);
    {
        std::lock_guard<std::mutex> lk(Mx);
        // A fault with PoisonId leaves requests without that record unfaulted, and they do not use
        // up Times. A positive Times counts down and removes the fault at zero. Times 0 keeps the
        // fault until it is cleared.
        if (auto it = Faults.find(rec.Resource); it != Faults.end()) {
            fault = it->second;
            if (fault.PoisonId != 0 && !HoldsRecord(rec.Valor, fault.PoisonId))
                fault = TFault{};
            else if (fault.Times > 0 && --it->second.Times == 0)
                Faults.erase(it);
        }
        // A queued reply is taken even when a fault is active. It replaces the computed answer,
        // while Slow and Truncated still apply to it and Http500 does not.
        if (auto it = Replies.find(rec.Resource); it != Replies.end() && !it->second.empty()) {
            ans = std::move(it->second.front());
            it->second.pop_front();
            queued = true;
        }
    }

    if (fault.Kind == TFaultKind::Slow) {
        std::unique_lock<std::mutex> lk(Mx);
        // Waits up to DelayMs and ends early when Stop runs, then answers normally.
        StopCv.wait_for(lk, std::chrono::milliseconds(fault.DelayMs), [this] { return Stopping; });
    }
    if (queued) {
        // as queued
    } else if (fault.Kind == TFaultKind::NotJson) {
        // NotJson sends an HTML gateway page with status 200.
        ans = {200,
               "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>",
               "text/html"};
    } else if (fault.Kind == TFaultKind::Failure) {
        // Failure answers 200 with success false on the web service, and 400 on POS.
        ans = s == TService::Web ? TAnswer{200, WebFailure("Falha simulada")}
                                 : TAnswer{400, PosError(400, "Falha simulada")};
    } else {
        ans = s == TService::Web ? AnswerWeb(rec, fault) : AnswerPos(rec, fault);
        // Http500 keeps the computed body but sends status 500.
        if (fault.Kind == TFaultKind::Http500) ans.Status = 500;
    }

    r.status = ans.Status;
    KeepAsSeed(s == TService::Web ? "web" : "pos", rec.Resource, ans.Body);
    {
        std::lock_guard<std::mutex> lk(Mx);
        // The entry is found again by its sequence number. If ClearRequests ran meanwhile, nothing
        // is updated.
        for (auto& [n, recd] : Recorded)
            if (n == seq) {
                recd.Status = ans.Status;
                if (Opt.RecordReplies) recd.Reply = ans.Body;
            }
    }
    // The announced length is the full body, but the provider writes only the first half and then
    // returns false, which ends the connection. A 101-byte body announces 101 and sends 50. An
    // empty body is sent normally.
    if (fault.Kind == TFaultKind::Truncated && !ans.Body.empty()) {
        // The whole length announced, half the body sent, then the connection closed.
        const auto body = std::make_shared<std::string>(std::move(ans.Body));
        const size_t half = body->size() / 2;
        r.set_content_provider(body->size(), ans.ContentType.c_str(),
                               [body, half](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= half) return false;
                                   sink.write(body->data() + offset, half - offset);
                                   return true;
                               });
    } else {
        r.set_header("Content-Type", ans.ContentType);
        r.body = std::move(ans.Body);
    }
    // The Date header follows the simulated POS clock, so clients can read the service's time from
    // it.
    if (s == TService::Pos) {
        // The service's clock, as HTTP servers send it.
        int64_t offset;
        {
            std::lock_guard<std::mutex> lk(Mx);
            offset = Opt.PosClockOffset;
        }
        const std::time_t t = static_cast<std::time_t>(qv::LocalToUnix(qv::Now()) + offset);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char date[64];
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        r.set_header("Date", date);
    }
}

// ---- admin interface ---------------------------------------------------------------------------

void TPeerSim::TImpl::Admin(const httplib::Request& q, httplib::Response& r, const std::string& body) {
    // Routes on method and the path after "/_sim". Exceptions such as an unknown fault kind or
    // download text that is not JSON become 400 with their message.
    auto reply = [&](int status, const json::value& v) {
        r.status = status;
        r.set_content(JsonText(v), "application/json");
    };
    auto ok = [&] {
        json::object o;
        o["ok"] = true;
        reply(200, o);
    };
    auto bad = [&](int status, const std::string& m) {
        json::object o;
        o["ok"] = false;
        o["message"] = m;
        reply(status, o);
    };
    const std::string rest = q.path.size() > 5 ? q.path.substr(5) : "";  // after "/_sim"
    // An exact prefix gives an empty res, and the prefix plus "/" gives the whole remainder:
    // "/faults/auth/token" gives "auth/token".
    auto under = [&](const std::string& prefix, std::string& res) {
        if (rest == prefix) {
            res.clear();
            return true;
        }
        if (qv::StartsWith(rest, prefix + "/")) {
            res = rest.substr(prefix.size() + 1);
            return true;
        }
        return false;
    };
    try {
        std::string res;
        const std::string& m = q.method;
        // A snapshot of ports, request count, active faults, queue sizes and the token count, all
        // read under one lock.
        if ((rest.empty() || rest == "/" || rest == "/status") && m == "GET") {
            json::object o;
            json::object faults;
            std::lock_guard<std::mutex> lk(Mx);
            o["webPort"] = Web.Port;
            o["posPort"] = Pos.Port;
            o["requests"] = Recorded.size();
            for (const auto& [k, f] : Faults) {
                json::object fo;
                fo["kind"] = FaultKindName(f.Kind);
                fo["delayMs"] = f.DelayMs;
                fo["confirmEvery"] = f.ConfirmEvery;
                fo["times"] = f.Times;
                fo["otherId"] = f.OtherId;
                if (f.Kind == TFaultKind::Reject) fo["rejectId"] = f.RejectId;
                if (f.PoisonId != 0) fo["poisonId"] = f.PoisonId;
                faults[k] = std::move(fo);
            }
            o["faults"] = std::move(faults);
            json::object downloads;
            for (const auto& [k, v] : Downloads) downloads[k] = v.size();
            o["downloads"] = std::move(downloads);
            o["tokens"] = Tokens.size();
            reply(200, o);
        } else if (under("/requests", res) && res.empty() && m == "GET") {
            // The optional "resource" parameter filters the list. An empty or absent parameter
            // lists every request.
            const std::string resource = q.has_param("resource") ? q.get_param_value("resource") : "";
            json::value v;
            {
                // RequestsJson of the owner, inlined to keep the lock order simple
                std::vector<TRecordedRequest> list;
                {
                    std::lock_guard<std::mutex> lk(Mx);
                    for (const auto& [n, rec] : Recorded)
                        if (resource.empty() || rec.Resource == resource) list.push_back(rec);
                }
                json::array arr;
                for (const auto& rec : list) {
                    json::object o;
                    o["service"] = rec.Service == TService::Web ? "web" : "pos";
                    o["method"] = rec.Method;
                    o["target"] = rec.Target;
                    o["resource"] = rec.Resource;
                    json::object headers;
                    for (const auto& [k, hv] : rec.Headers) headers[k] = hv;
                    o["headers"] = std::move(headers);
                    o["body"] = rec.Body;
                    json::array query;
                    // The query is sent as [name, value] pairs, which keeps order and duplicate
                    // names.
                    for (const auto& [k, qv] : rec.Query)
                        query.push_back(json::array{json::string(k), json::string(qv)});
                    o["query"] = std::move(query);
                    json::array parts;
                    for (const auto& p : rec.Parts) {
                        json::object po;
                        po["name"] = p.Name;
                        po["contentType"] = p.ContentType;
                        po["content"] = p.Content;
                        parts.push_back(std::move(po));
                    }
                    o["parts"] = std::move(parts);
                    // cnpj and valor are only filled in for web requests, so they are listed only
                    // for those.
                    if (rec.Service == TService::Web) {
                        o["cnpj"] = rec.Cnpj;
                        o["valor"] = rec.Valor;
                    }
                    o["authOk"] = rec.AuthOk;
                    o["status"] = rec.Status;
                    o["reply"] = rec.Reply;
                    arr.push_back(std::move(o));
                }
                v = std::move(arr);
            }
            reply(200, v);
        } else if (under("/requests", res) && res.empty() && m == "DELETE") {
            std::lock_guard<std::mutex> lk(Mx);
            Recorded.clear();
            ok();
        } else if (under("/downloads", res) && !res.empty() && (m == "POST" || m == "PUT")) {
            // The body is queued as download records. Text that is not JSON, or has a bad shape,
            // throws and becomes a 400.
            QueueDownload(res, body);
            ok();
        } else if (under("/downloads", res) && m == "DELETE") {
            std::lock_guard<std::mutex> lk(Mx);
            if (res.empty())
                Downloads.clear();
            else
                Downloads.erase(res);
            ok();
        } else if (under("/replies", res) && !res.empty() && (m == "POST" || m == "PUT")) {
            json::value v;
            if (!TryParse(body, v) || !v.is_object()) return bad(400, "body must be a JSON object");
            const auto& o = v.as_object();
            TAnswer a;
            // status defaults to 200. body is taken through AsText, so a JSON object given as the
            // body is stored as its JSON text. contentType is optional.
            a.Status = Find(o, "status") ? static_cast<int>(AsInt(Find(o, "status"))) : 200;
            a.Body = AsText(Find(o, "body"));
            if (Find(o, "contentType")) a.ContentType = AsText(Find(o, "contentType"));
            std::lock_guard<std::mutex> lk(Mx);
            Replies[res].push_back(std::move(a));
            ok();
        } else if (under("/faults", res) && !res.empty() && (m == "POST" || m == "PUT")) {
            json::value v;
            if (!TryParse(body, v) || !v.is_object()) return bad(400, "body must be a JSON object");
            const auto& o = v.as_object();
            TFault f;
            // A missing kind reads as "", which is not a kind name, so the request fails with 400.
            // Fields that are absent keep the TFault defaults.
            f.Kind = FaultKindFromName(AsText(Find(o, "kind")));
            if (Find(o, "delayMs")) f.DelayMs = static_cast<int>(AsInt(Find(o, "delayMs")));
            if (Find(o, "confirmEvery")) f.ConfirmEvery = static_cast<int>(AsInt(Find(o, "confirmEvery")));
            if (Find(o, "times")) f.Times = static_cast<int>(AsInt(Find(o, "times")));
            if (Find(o, "otherId")) f.OtherId = AsInt(Find(o, "otherId"));
            if (Find(o, "rejectId")) f.RejectId = AsInt(Find(o, "rejectId"));
            if (Find(o, "poisonId")) f.PoisonId = AsInt(Find(o, "poisonId"));
            // forget is set only by a boolean true. Any other value clears it.
            if (const json::value* fv = Find(o, "forget")) f.Forget = fv->is_bool() && fv->as_bool();
            // The listener sync is deferred because this handler may run on the very listener a
            // Refuse fault closes.
            SetFault(res, f, true);
            ok();
        } else if (under("/faults", res) && m == "DELETE") {
            if (res.empty())
                ClearFaults(true);
            else
                ClearFault(res, true);
            ok();
        } else if (under("/tokens", res) && res.empty() && m == "GET") {
            json::array arr;
            std::lock_guard<std::mutex> lk(Mx);
            for (const auto& t : Tokens) arr.push_back(json::string(t));
            reply(200, arr);
        } else {
            // Anything unmatched, including a right path with the wrong method, answers 404.
            bad(404, "unknown admin request: " + m + " " + q.path);
        }
    } catch (const std::exception& e) {
        bad(400, e.what());
    }
}

// ---- public face -----------------------------------------------------------------------------

TPeerSim::TPeerSim(TPeerSimOptions options) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Opt = std::move(options);
    FImpl->Web.Port = FImpl->Opt.WebPort;
    FImpl->Pos.Port = FImpl->Opt.PosPort;
}

// Stop may throw from a listener close. The destructor swallows that.
TPeerSim::~TPeerSim() {
    try {
        Stop();
    } catch (...) {
    }
}

void TPeerSim::Start() {
    // A client that gives up (a time-out) leaves the answer to a closed socket: that must not
    // end the process.
    struct sigaction old {};
    // Only the default disposition is replaced, so a SIGPIPE handler installed elsewhere is left
    // in place.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
    {
        std::lock_guard<std::mutex> lk(FImpl->Mx);
        // Cleared so that Slow waits last their full delay again after an earlier Stop.
        FImpl->Stopping = false;
    }
    {
        std::lock_guard<std::mutex> ll(FImpl->ListenMx);
        FImpl->Started = true;
    }
    try {
        FImpl->SyncListeners();
    } catch (...) {
        // Closes whatever listener did open before the exception is passed on.
        Stop();
        throw;
    }
}

// Stopping is set and the Slow waits are woken first, so handlers blocked there can finish before
// closing a listener waits for them.
void TPeerSim::Stop() {
    {
        std::lock_guard<std::mutex> lk(FImpl->Mx);
        FImpl->Stopping = true;
    }
    FImpl->StopCv.notify_all();
    std::vector<std::thread> control;
    {
        std::lock_guard<std::mutex> ll(FImpl->ListenMx);
        // Clearing Started makes pending control threads do nothing. They are joined outside the
        // lock because they take ListenMx themselves.
        FImpl->Started = false;
        control.swap(FImpl->Control);
    }
    for (auto& t : control)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> ll(FImpl->ListenMx);
    FImpl->Close(TService::Web);
    FImpl->Close(TService::Pos);
}

// PosClockOffset and PosZone in the returned options change through SetPosClock.
const TPeerSimOptions& TPeerSim::Options() const {
    return FImpl->Opt;
}
const std::string& TPeerSim::Host() const {
    return FImpl->Opt.Host;
}
// Before Start this is the configured port. After Start it is the port actually bound.
int TPeerSim::WebPort() const {
    return FImpl->Web.Port;
}
// The new clock governs sales reveal times, zone-based windows and the POS Date header.
void TPeerSim::SetPosClock(int64_t offsetSeconds, std::optional<int> zone) {
    std::lock_guard<std::mutex> lk(FImpl->Mx);
    FImpl->Opt.PosClockOffset = offsetSeconds;
    FImpl->Opt.PosZone = zone;
}

int TPeerSim::PosPort() const {
    return FImpl->Pos.Port;
}
// The URL ends with a slash.
std::string TPeerSim::PosUrl() const {
    return "http://" + Host() + ":" + std::to_string(PosPort()) + "/";
}

void TPeerSim::QueueDownload(const std::string& resource, const std::string& json) {
    FImpl->QueueDownload(resource, json);
}

// An empty resource clears every queue.
void TPeerSim::ClearDownloads(const std::string& resource) {
    std::lock_guard<std::mutex> lk(FImpl->Mx);
    if (resource.empty())
        FImpl->Downloads.clear();
    else
        FImpl->Downloads.erase(resource);
}

// Each resource has at most one hook, and a new one replaces the old. An empty function removes
// it.
void TPeerSim::OnRequest(const std::string& resource, std::function<void(const TRecordedRequest&)> hook) {
    std::lock_guard<std::mutex> lk(FImpl->Mx);
    if (hook)
        FImpl->Hooks[resource] = std::move(hook);
    else
        FImpl->Hooks.erase(resource);
}

// Replies for a resource are used one per request in the order queued.
void TPeerSim::QueueReply(const std::string& resource, int status, std::string body,
                          const std::string& contentType) {
    std::lock_guard<std::mutex> lk(FImpl->Mx);
    FImpl->Replies[resource].push_back(TAnswer{status, std::move(body), contentType});
}

// The listeners are synced on the calling thread, so a listener refused by this fault is already
// closed when the call returns.
void TPeerSim::SetFault(const std::string& resource, const TFault& fault) {
    FImpl->SetFault(resource, fault, false);
}
void TPeerSim::ClearFault(const std::string& resource) {
    FImpl->ClearFault(resource, false);
}
void TPeerSim::ClearFaults() {
    FImpl->ClearFaults(false);
}

// Returns copies in arrival order. An empty resource returns every request.
std::vector<TRecordedRequest> TPeerSim::Requests(const std::string& resource) const {
    std::vector<TRecordedRequest> out;
    std::lock_guard<std::mutex> lk(FImpl->Mx);
    for (const auto& [n, rec] : FImpl->Recorded)
        if (resource.empty() || rec.Resource == resource) out.push_back(rec);
    return out;
}

size_t TPeerSim::RequestCount(const std::string& resource) const {
    std::lock_guard<std::mutex> lk(FImpl->Mx);
    size_t n = 0;
    for (const auto& [seq, rec] : FImpl->Recorded)
        if (resource.empty() || rec.Resource == resource) ++n;
    return n;
}

void TPeerSim::ClearRequests() {
    std::lock_guard<std::mutex> lk(FImpl->Mx);
    FImpl->Recorded.clear();
}

std::vector<std::string> TPeerSim::IssuedTokens() const {
    std::lock_guard<std::mutex> lk(FImpl->Mx);
    return FImpl->Tokens;
}

// Builds a GET for /_sim/requests and runs it through Admin, so the text matches what the admin
// interface serves.
std::string TPeerSim::RequestsJson(const std::string& resource) const {
    httplib::Request q;
    q.method = "GET";
    q.path = "/_sim/requests";
    if (!resource.empty()) q.params.emplace("resource", resource);
    httplib::Response r;
    FImpl->Admin(q, r, "");
    return r.body;
}

}  // namespace peersim
