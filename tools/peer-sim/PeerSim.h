#pragma once
// A simulated web store web service and Pos Controle service on loopback ports, for the tests,
// the demo and the benchmarks. Both services answer in the forms the program relies on, record
// every request, and misbehave on demand per resource. The same state is reachable through the
// C++ API below (in-process use) and through the HTTP admin interface under "/_sim/" on either
// port (standalone use; README.md beside this file).
//
//   peersim::TPeerSim sim({.WebServiceKey = "K1K2K3K4K5", .PosKey = "sub-key"});
//   sim.Start();                                   // ephemeral ports on 127.0.0.1
//   ... SiteRequest against sim.WebHost():sim.WebPort() ...
//   auto reqs = sim.Requests("EnviaGrupo");

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peersim {

enum class TService { Web, Pos };

enum class TFaultKind {
    None,
    Refuse,     // the service's port stops accepting connections while the fault is set
    Slow,       // the answer comes after DelayMs
    Http500,    // the usual body, with HTTP status 500
    NotJson,    // an HTML page instead of JSON
    Failure,    // web service: "success" false; Pos Controle: an error object with status 400
    Partial,    // uploads: only items 0, n, 2n ... (n = ConfirmEvery) are confirmed
    Truncated,  // the usual answer announced whole (Content-Length) but cut after half its body
    Unsent,     // uploads: the usual confirmation plus one item naming OtherId, a record not sent
    Reject,     // uploads: the record whose id is RejectId is left unconfirmed, the others confirmed
};

struct TFault {
    TFaultKind Kind = TFaultKind::None;
    int DelayMs = 3000;     // Slow
    int ConfirmEvery = 2;   // Partial
    int Times = 0;          // how many requests it applies to; 0 = until cleared (Refuse: ignored)
    int64_t OtherId = 999;  // Unsent
    int64_t RejectId = 0;   // Reject: the record's "id" (Pos Controle: InternalCode, the group's number)
    // When not 0 (web service uploads): the fault applies only to a request whose record list
    // holds the record with this "id"; the others are answered as usual (a poison record).
    int64_t PoisonId = 0;
    // Slow, Http500, Truncated: the records of the reply are handed out all the same and not again
    // (a peer that forgets what it sent); otherwise they wait for the next request.
    bool Forget = false;
};

// Fault kinds by their admin names: "refuse", "slow", "http500", "notjson", "failure", "partial",
// "truncated", "unsent", "reject".
TFaultKind FaultKindFromName(const std::string& name);
std::string FaultKindName(TFaultKind kind);

struct TPart {
    std::string Name, ContentType, Content;
};

struct TRecordedRequest {
    TService Service = TService::Web;
    std::string Method;
    std::string Target;  // path and query as sent (query still URL-encoded)
    std::string Path;
    std::string Resource;  // web service: the part after "/sinc/"; Pos Controle: after "/v2/"
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Query;  // decoded, in the order sent
    std::vector<TPart> Parts;                                // multipart form parts, in order
    // Web service envelope
    std::string Cnpj, Valor;
    bool AuthOk = false;  // web service: digest and company matched; Pos Controle: key and token
    // The answer given (Status 0 while the request is still being answered).
    int Status = 0;
    std::string Reply;

    // The value of a header (name without regard to case), "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    std::string QueryValue(const std::string& name) const;
    std::string PartValue(const std::string& name) const;
};

struct TPeerSimOptions {
    std::string Host = "127.0.0.1";
    int WebPort = 0;  // 0: an ephemeral port
    int PosPort = 0;
    std::string WebServiceKey;       // the shared 10-character suffix of the authorisation digest
    std::string CompanyId;           // when set, requests with another "cnpj" are refused
    std::string PosKey;              // the subscription key Pos Controle expects
    std::string PosUser, PosPass;    // the token request's credentials; empty accepts any
    int64_t FirstIdServidor = 1001;  // first web id handed out per resource
    // Whether each answer's body is kept in the recorded request (Reply); benchmarks serving
    // replies of a gigabyte turn it off.
    bool RecordReplies = true;
    // Pos Controle's clock: seconds it runs ahead of the process clock (negative: behind). Every
    // Pos Controle answer carries it in its "Date" header.
    int64_t PosClockOffset = 0;
    // Pos Controle's zone, in minutes from UTC: the "sales" window's texts are read in it and a
    // sale time written without a zone is taken in it; sales are then compared as moments. Unset:
    // the window and the sale times are compared as written.
    std::optional<int> PosZone;
};

class TPeerSim {
public:
    explicit TPeerSim(TPeerSimOptions options = {});
    ~TPeerSim();
    TPeerSim(const TPeerSim&) = delete;
    TPeerSim& operator=(const TPeerSim&) = delete;

    // Binds both ports and serves them on background threads; raises std::runtime_error when a
    // port cannot be bound. Stop closes both and waits for answers in progress (slow answers are
    // cut short).
    void Start();
    void Stop();

    const TPeerSimOptions& Options() const;
    const std::string& Host() const;
    int WebPort() const;
    int PosPort() const;
    std::string WebHost() const { return Host(); }
    std::string WebPortText() const { return std::to_string(WebPort()); }
    std::string PosUrl() const;  // "http://host:port/", the Pos Controle base address

    // ---- admin ----

    // Queues records for a download resource ("RecebePessoa", "RecebePedido",
    // "RecebeTelevendas") or sales for "sales". Json is one record object, an array of records,
    // or a list object {"ownsObjects":true,"listHelper":[...]}. A web download hands out
    // everything queued for it in one reply and forgets it, unless the reply went wrong (a slow,
    // HTTP 500 or truncated fault): then it hands the same records out again next time. Queued
    // sales stay and are answered to every "sales" request whose window holds their
    // "DatetimeSale". A sale with a member "SimRevealAt" (a date and time, in Pos Controle's zone
    // unless it carries one) is a sale a terminal sends late: it is answered only once Pos
    // Controle's clock has reached that time, and the member itself is never sent.
    void QueueDownload(const std::string& resource, const std::string& json);
    void ClearDownloads(const std::string& resource = "");

    // The next request for the resource is answered with exactly this status and body, once,
    // whatever it carries (queued replies are used in order).
    void QueueReply(const std::string& resource, int status, std::string body,
                    const std::string& contentType = "application/json");

    // Faults per resource (web service resource names, or "auth/token", "productgroups",
    // "products", "sales"). Refuse closes the port of the service the resource belongs to; the
    // port opens again (same number) when no Refuse fault of that service is left.
    void SetFault(const std::string& resource, const TFault& fault);
    void ClearFault(const std::string& resource);
    void ClearFaults();

    // In-process only: `hook` runs for each request for the resource once it is recorded and
    // before it is answered, on the thread serving it (a test acts there as if the peer were
    // slow: it edits the database while the request is in flight, ends a connection, ...). An
    // empty hook removes it.
    void OnRequest(const std::string& resource, std::function<void(const TRecordedRequest&)> hook);

    // Recorded requests, oldest first; resource "" gives all.
    std::vector<TRecordedRequest> Requests(const std::string& resource = "") const;
    size_t RequestCount(const std::string& resource = "") const;
    void ClearRequests();

    // Pos Controle's clock and zone (the options PosClockOffset and PosZone), changed while it runs.
    void SetPosClock(int64_t offsetSeconds, std::optional<int> zone);

    // Tokens issued by the token request, oldest first.
    std::vector<std::string> IssuedTokens() const;

    // The JSON text of the recorded requests, as the admin interface gives it.
    std::string RequestsJson(const std::string& resource = "") const;

    // Which service a resource name belongs to.
    static TService ServiceOf(const std::string& resource);

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace peersim
