// The simulated peers themselves: reply forms, digest check, recording, downloads handed out once,
// faults, and the HTTP admin interface. Talks to the simulator over plain sockets so that what is
// tested is the simulator alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "PeerSim.h"
#include "shared/JsonText.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"
#include "support/TestSupport.h"

namespace {

// Connected is false only when connect() failed; Status stays 0 when the reply is 12 bytes or
// shorter, and Body stays empty when no blank line ends the headers.
struct RawReply {
    bool Connected = false;
    int Status = 0;
    std::string Body;
};

// One HTTP/1.1 exchange with Connection: close; the reply read until the peer closes.
RawReply Exchange(int port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers, const std::string& body) {
    RawReply out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return out;
    }
    out.Connected = true;
    // Connection: close makes the simulator close the socket after its reply, which is what ends
    // the recv loop below; without it the loop would wait on a kept-alive connection.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    // Content-Length is always sent, as "0" for a GET with no body, so the server never waits for
    // more bytes.
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The status code sits at offsets 9 to 11 of the status line: in "HTTP/1.1 500 Internal Server
    // Error" that substring is "500".
    if (raw.size() > 12) out.Status = std::stoi(raw.substr(9, 3));
    // The body is whatever follows the first blank line; a reply cut short by the simulator is
    // returned as far as it got.
    const auto sep = raw.find("\r\n\r\n");
    if (sep != std::string::npos) out.Body = raw.substr(sep + 4);
    return out;
}

// The web service key is given to the simulator and also ends the digest input that AuthFor
// builds, so the two must agree.
const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";
// MD5 of "12345678000199" "EnviaGrupo" "050325" "K9x2Lm4Pq7"
const std::string kAuthGrupo0503 = "Authorization: Basic4764fe87095a4b213c236fe3360062cf";

// The clock is held at 5 March 2025, 10:00, so the simulator accepts only digests made with the
// day "050325" until a test moves it.
class PeerSimTest : public ::testing::Test {
  protected:
    qvtest::ScopedClock clock{qv::EncodeDateTime(2025, 3, 5, 10, 0, 0)};
    // PosKey is the Ocp-Apim-Subscription-Key the Pos Controle port requires; PosUser and PosPass
    // are the form credentials that /v2/auth/token checks.
    peersim::TPeerSim sim{
        {.WebServiceKey = kKey, .PosKey = "sub-key", .PosUser = "loja", .PosPass = "segredo"}};
    // Each test gets a freshly started simulator, so web ids, queues, faults and recorded requests
    // start empty.
    void SetUp() override { sim.Start(); }

    // Posts to /sinc/<resource> with the given Authorization line, so a test can also send a wrong
    // digest.
    RawReply Web(const std::string& resource, const std::string& envelope, const std::string& auth) {
        return Exchange(sim.WebPort(), "POST", "/sinc/" + resource, {auth, "Content-Type: application/json"},
                        envelope);
    }
};

// Records with idServidor 0 or with no idServidor get new web ids counting from 1001 in list
// order; a nonzero idServidor (77) is returned unchanged.
TEST_F(PeerSimTest, ListUploadConfirmsWithWebIdsAndRecordsTheRequest) {
    const std::string env =
        R"({"cnpj":"12345678000199","valor":"{\"ownsObjects\":true,\"listHelper\":[{\"id\":5,\"idServidor\":0},{\"id\":6,\"idServidor\":77},{\"id\":7}]}"})";
    const RawReply r = Web("EnviaGrupo", env, kAuthGrupo0503);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(
        r.Body,
        R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":5,"idServidor":1001},{"id":6,"idServidor":77},{"id":7,"idServidor":1002}]}})");
    // The same record keeps its web id on a second upload.
    const RawReply again = Web(
        "EnviaGrupo",
        R"({"cnpj":"12345678000199","valor":"{\"ownsObjects\":true,\"listHelper\":[{\"id\":7,\"idServidor\":0}]}"})",
        kAuthGrupo0503);
    // Local id 7 is sent again with idServidor 0 and gets back the 1002 it was given before, not a
    // new 1003.
    EXPECT_EQ(again.Body,
              R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":7,"idServidor":1002}]}})");

    // Requests(resource) lists only that resource's calls, in arrival order, together with the
    // reply that was sent.
    const auto reqs = sim.Requests("EnviaGrupo");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Method, "POST");
    EXPECT_EQ(reqs[0].Cnpj, kCnpj);
    EXPECT_TRUE(reqs[0].AuthOk);
    EXPECT_EQ(reqs[0].Status, 200);
    EXPECT_EQ(reqs[0].Reply, r.Body);
    // Header lookup takes a lower-case name, although the request sent "Content-Type".
    EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
}

// Both header values are refused today; moving the clock makes the second one valid, which shows
// the digest depends on the day.
TEST_F(PeerSimTest, WrongDigestOrOtherDayGetsAFailureReply) {
    const std::string env = R"({"cnpj":"12345678000199","valor":"{\"ownsObjects\":true,\"listHelper\":[]}"})";
    for (const std::string& auth : {std::string("Authorization: Basic00000000000000000000000000000000"),
                                   std::string("Authorization: Basiccc719c67b80d05bc60893c0a359030ba")}) {
        const RawReply r = Web("EnviaGrupo", env, auth);
        EXPECT_EQ(r.Body, R"({"success":false,"data":null,"message":"Autoriza\u00e7\u00e3o inv\u00e1lida"})")
            << auth;
    }
    clock.Set(qv::EncodeDateTime(2025, 3, 6, 0, 0, 1));  // the digest of 06/03/25 now holds
    EXPECT_EQ(Web("EnviaGrupo", env, "Authorization: Basiccc719c67b80d05bc60893c0a359030ba").Body,
              R"({"success":true,"data":{"ownsObjects":true,"listHelper":[]}})");
    // A refused request is still recorded, with AuthOk false.
    EXPECT_FALSE(sim.Requests()[0].AuthOk);
}

// The digest is the lower-case hex MD5 of CNPJ, resource, ddmmyy and key, joined with no separator
// and written straight after "Basic" with no space.
std::string AuthFor(const std::string& resource, const std::string& ddmmyy = "050325") {
    return "Authorization: Basic" + qv::LowerAscii(qv::Md5Hex(kCnpj + resource + ddmmyy + kKey));
}

// valor travels as a JSON string that holds JSON text, so the inner document is escaped once more
// here.
std::string Envelope(const std::string& valor) {
    return "{\"cnpj\":\"" + kCnpj + "\",\"valor\":" + qv::JsonString(valor, qv::THexCase::Lower) + "}";
}

TEST_F(PeerSimTest, ReplyFormsPerResource) {
    // Confirms that AuthFor reproduces the fixed header used in the tests above.
    ASSERT_EQ(AuthFor("EnviaGrupo"), kAuthGrupo0503);
    struct Case {
        std::string Resource, Valor, Reply;
    };
    // Each case pairs a resource and its valor with the exact reply body expected; the keys
    // "id_servidor" and "ID_SERVIDOR" show that upper and lower case are both recognised.
    const Case cases[] = {
        // rows of the payment-form and seller uploads: the array, "id_servidor" assigned
        {"EnviaVendedor", R"([{"id":3,"nome":"Ana","id_servidor":0},{"id":4,"ID_SERVIDOR":90}])",
         R"({"success":true,"data":[{"id":3,"nome":"Ana","id_servidor":1001},{"id":4,"ID_SERVIDOR":90}]})"},
        // parameters and status uploads: data null
        {"EnviaParametro", R"({"nOME":"Loja"})", R"({"success":true,"data":null})"},
        {"EnviaPedido", R"({"ownsObjects":true,"listHelper":[{"id":1}]})", R"({"success":true,"data":null})"},
        {"EnviaTelevendas", R"([{"id":1}])", R"({"success":true,"data":null})"},
        // a product's photos get web ids of their own
        {"EnviaProduto",
         R"({"ownsObjects":true,"listHelper":[{"id":15,"idServidor":0,"foto":{"ownsObjects":true,"listHelper":[{"id":2,"idServidor":0}]}}]})",
         R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":15,"idServidor":1001,"foto":{"ownsObjects":true,"listHelper":[{"id":2,"idServidor":1001}]}}]}})"},
        // nothing queued: data null
        {"RecebePedido", "Recebe", R"({"success":true,"data":null})"},
        {"RecebeTelevendas", "Recebe", R"({"success":true,"data":null})"},
        // not the word Recebe, not JSON, unknown resource
        {"RecebePessoa", "recebe",
         R"({"success":false,"data":null,"message":"Conte\u00fado inv\u00e1lido"})"},
        {"EnviaSecao", "{nope", R"({"success":false,"data":null,"message":"Conte\u00fado inv\u00e1lido"})"},
        {"EnviaNada", "[]", R"({"success":false,"data":null,"message":"Recurso desconhecido: EnviaNada"})"},
    };
    // Each resource is signed with its own digest, so a failure here comes from the reply form and
    // not from authorisation.
    for (const auto& c : cases)
        EXPECT_EQ(Web(c.Resource, Envelope(c.Valor), AuthFor(c.Resource)).Body, c.Reply) << c.Resource;
}

TEST_F(PeerSimTest, DownloadsAreHandedOutOnce) {
    // A single object queued for download becomes one list item; a queued list contributes its
    // items, so the next call gets ids 1, 2 and 3 together.
    sim.QueueDownload("RecebePedido", R"({"id":1,"filial":"1"})");
    sim.QueueDownload("RecebePedido", R"({"ownsObjects":true,"listHelper":[{"id":2},{"id":3}]})");
    sim.QueueDownload("RecebeTelevendas", R"([{"ID":8}])");
    EXPECT_EQ(
        Web("RecebePedido", Envelope("Recebe"), AuthFor("RecebePedido")).Body,
        R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":1,"filial":"1"},{"id":2},{"id":3}]}})");
    // The queue was emptied by the first call, so data is null again.
    EXPECT_EQ(Web("RecebePedido", Envelope("Recebe"), AuthFor("RecebePedido")).Body,
              R"({"success":true,"data":null})");
    // A download queued as an array is returned as an array, and queues are kept per resource.
    EXPECT_EQ(Web("RecebeTelevendas", Envelope("Recebe"), AuthFor("RecebeTelevendas")).Body,
              R"({"success":true,"data":[{"ID":8}]})");
}

TEST_F(PeerSimTest, FaultsPerResource) {
    const std::string env = Envelope(R"({"ownsObjects":true,"listHelper":[{"id":1},{"id":2},{"id":3}]})");
    // ConfirmEvery 2 confirms items 0 and 2 of the three (ids 1 and 3) and leaves id 2 out; the
    // confirmed ones get 1001 and 1002 in order.
    sim.SetFault("EnviaBanner", {.Kind = peersim::TFaultKind::Partial, .ConfirmEvery = 2});
    EXPECT_EQ(
        Web("EnviaBanner", env, AuthFor("EnviaBanner")).Body,
        R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":1,"idServidor":1001},{"id":3,"idServidor":1002}]}})");
    // Times 1 makes the fault apply to one call only; the status is 500 but the body is still a
    // success envelope.
    sim.SetFault("EnviaBanner", {.Kind = peersim::TFaultKind::Http500, .Times = 1});
    const RawReply r500 = Web("EnviaBanner", env, AuthFor("EnviaBanner"));
    EXPECT_EQ(r500.Status, 500);
    EXPECT_EQ(r500.Body.substr(0, 15), R"({"success":true)");
    EXPECT_EQ(Web("EnviaBanner", env, AuthFor("EnviaBanner")).Status, 200);  // Times 1: used up
    // NotJson answers with an HTML page instead of an envelope.
    sim.SetFault("EnviaBanner", {.Kind = peersim::TFaultKind::NotJson});
    EXPECT_EQ(Web("EnviaBanner", env, AuthFor("EnviaBanner")).Body.substr(0, 6), "<html>");
    sim.SetFault("EnviaBanner", {.Kind = peersim::TFaultKind::Failure});
    EXPECT_EQ(Web("EnviaBanner", env, AuthFor("EnviaBanner")).Body,
              R"({"success":false,"data":null,"message":"Falha simulada"})");
    // ClearFault removes only this resource's fault; ClearFaults below removes them all.
    sim.ClearFault("EnviaBanner");

    // Refuse closes the web service port; the Pos Controle port stays open; clearing reopens.
    sim.SetFault("EnviaBanner", {.Kind = peersim::TFaultKind::Refuse});
    // With Refuse set, connect() itself fails on the web port.
    EXPECT_FALSE(Web("EnviaBanner", env, AuthFor("EnviaBanner")).Connected);
    // The Pos Controle port keeps listening while the web port is refused.
    EXPECT_TRUE(Exchange(sim.PosPort(), "GET", "/_sim/status", {}, "").Connected);
    sim.ClearFaults();
    EXPECT_EQ(Web("EnviaBanner", env, AuthFor("EnviaBanner")).Status, 200);

    // A queued reply goes out exactly as given, with its status and an envelope that does not
    // follow the usual form.
    sim.QueueReply("EnviaBanner", 503, "{\"success\":\"TRUE\",\"DATA\":[1]}");
    const RawReply q = Web("EnviaBanner", env, AuthFor("EnviaBanner"));
    EXPECT_EQ(q.Status, 503);
    EXPECT_EQ(q.Body, "{\"success\":\"TRUE\",\"DATA\":[1]}");
}

// A truncated answer announces its whole length and sends half; an unsent-ids answer names one
// more record; a download whose reply went wrong is handed out again.
TEST_F(PeerSimTest, TruncatedUnsentAndDownloadsHandedOutAgain) {
    // The one-record upload whose full reply is spelled out in whole, so the truncated answer can
    // be compared with its first half.
    const std::string env = Envelope(R"({"ownsObjects":true,"listHelper":[{"id":1}]})");
    const std::string whole =
        R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":1,"idServidor":1001}]}})";
    sim.SetFault("EnviaBanner", {.Kind = peersim::TFaultKind::Truncated, .Times = 1});
    const RawReply cut = Web("EnviaBanner", env, AuthFor("EnviaBanner"));
    EXPECT_EQ(cut.Status, 200);
    // Only the first half of the bytes arrives, yet the status line reads 200.
    EXPECT_EQ(cut.Body, whole.substr(0, whole.size() / 2));
    // Times 1 is used up, and id 1 keeps the web id 1001 it got on the truncated call.
    EXPECT_EQ(Web("EnviaBanner", env, AuthFor("EnviaBanner")).Body, whole);

    // Unsent adds a record the request never held, with id OtherId and web id 9000 plus OtherId
    // (42 gives 9042).
    sim.SetFault("EnviaBanner", {.Kind = peersim::TFaultKind::Unsent, .OtherId = 42});
    EXPECT_EQ(
        Web("EnviaBanner", env, AuthFor("EnviaBanner")).Body,
        R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":1,"idServidor":1001},{"id":42,"idServidor":9042}]}})");
    sim.ClearFaults();

    // The download survives a 500 and a truncated reply and is handed out only on the third call,
    // which succeeds; the call after that finds nothing.
    sim.QueueDownload("RecebePedido", R"({"id":1})");
    for (const auto kind : {peersim::TFaultKind::Http500, peersim::TFaultKind::Truncated}) {
        sim.SetFault("RecebePedido", {.Kind = kind, .Times = 1});
        Web("RecebePedido", Envelope("Recebe"), AuthFor("RecebePedido"));
    }
    EXPECT_EQ(Web("RecebePedido", Envelope("Recebe"), AuthFor("RecebePedido")).Body,
              R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":1}]}})");
    EXPECT_EQ(Web("RecebePedido", Envelope("Recebe"), AuthFor("RecebePedido")).Body,
              R"({"success":true,"data":null})");
}

TEST_F(PeerSimTest, PosControleTokenGroupsProductsAndSales) {
    const std::string form =
        "--XyZ\r\nContent-Disposition: form-data; "
        "name=\"Content-Type\"\r\n\r\napplication-x-www-form-urlencoded\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nloja\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nsegredo\r\n--XyZ--\r\n";
    const std::vector<std::string> formHeaders = {"Ocp-Apim-Subscription-Key: sub-key",
                                                  "Content-Type: multipart/form-data; boundary=XyZ"};
    // Without the subscription key the token request is refused with 401 even though the
    // credentials are right.
    EXPECT_EQ(Exchange(sim.PosPort(), "POST", "/v2/auth/token",
                       {"Content-Type: multipart/form-data; boundary=XyZ"}, form)
                  .Status,
              401);
    const RawReply tok = Exchange(sim.PosPort(), "POST", "/v2/auth/token", formHeaders, form);
    ASSERT_EQ(sim.IssuedTokens().size(), 1u);
    const std::string token = sim.IssuedTokens()[0];
    EXPECT_EQ(tok.Body, "{\"jwt\":\"" + token + "\"}");
    // Each multipart part is recorded with its name and content in form order.
    const auto rec = sim.Requests("auth/token").back();
    ASSERT_EQ(rec.Parts.size(), 3u);
    EXPECT_EQ(rec.Parts[0].Name, "Content-Type");
    EXPECT_EQ(rec.Parts[0].Content, "application-x-www-form-urlencoded");
    EXPECT_EQ(rec.Parts[1].Name, "username");
    EXPECT_EQ(rec.Parts[2].Content, "segredo");

    const std::vector<std::string> h = {"Ocp-Apim-Subscription-Key: sub-key",
                                        "Authorization: Bearer " + token, "Content-Type: application/json"};
    // Without the Bearer token the call gets the 401 body instead of a result.
    EXPECT_EQ(Exchange(sim.PosPort(), "POST", "/v2/productgroups", {h[0], h[2]}, "{}").Body,
              R"({"statusCode":401,"message":"Unauthorized"})");
    // An empty ProductGroupID is inserted and gets a new id; a given one is reported as updated
    // and kept.
    EXPECT_EQ(
        Exchange(
            sim.PosPort(), "POST", "/v2/productgroups", h,
            R"({"ProductGroups":[{"ProductGroupID":"","Name":"1-Bebidas"},{"ProductGroupID":"G9","Name":"2-Doces"}]})")
            .Body,
        R"({"retorno":[{"msg":"Inserido com sucesso","Name":"1-Bebidas","ProductGroupID":"5151A000-0000-4000-8000-000000000001"},{"msg":"Atualizado com sucesso","Name":"2-Doces","ProductGroupID":"G9"}]})");
    // The counter in the generated ids continues across groups and products: the product gets
    // ...002 after the group's ...001.
    EXPECT_EQ(
        Exchange(
            sim.PosPort(), "POST", "/v2/products", h,
            R"([{"Product":{"ProductID":"","InternalCode":15}},{"Product":{"ProductID":"P7","InternalCode":16}}])")
            .Body,
        R"({"Result":[{"InternalCode":15,"ProductID":"5151A000-0000-4000-8000-000000000002","msg":"Inserido com sucesso"},{"InternalCode":16,"ProductID":"P7","msg":"Atualizado com sucesso"}]})");

    // Queued sales are filtered by DatetimeSale against the query window, so 6 March falls outside
    // 5 March.
    sim.QueueDownload(
        "sales",
        R"([{"SaleID":"9","DatetimeSale":"2025-03-05T10:00:00"},{"SaleID":"10","DatetimeSale":"2025-03-06T10:00:00"}])");
    const std::string window =
        "/v2/sales?datetimeini=2025-03-05%2008%3A00%3A00&datetimeend=2025-03-05%2023%3A59%3A59";
    EXPECT_EQ(Exchange(sim.PosPort(), "GET", window, h, "").Body,
              R"({"Sales":[{"SaleID":"9","DatetimeSale":"2025-03-05T10:00:00"}]})");
    // A window that holds no queued sale gives Sales null.
    EXPECT_EQ(
        Exchange(sim.PosPort(), "GET",
                 "/v2/sales?datetimeini=2025-03-07%2000%3A00%3A00&datetimeend=2025-03-07%2023%3A59%3A59", h,
                 "")
            .Body,
        R"({"Sales":null})");
    const auto sales = sim.Requests("sales");
    EXPECT_EQ(sales[0].Target, window);
    ASSERT_EQ(sales[0].Query.size(), 2u);
    // The query values are recorded decoded: %20 becomes a space and %3A a colon.
    EXPECT_EQ(sales[0].Query[0],
              std::make_pair(std::string("datetimeini"), std::string("2025-03-05 08:00:00")));
}

// The admin routes under /_sim are served on the web port, take no digest, and do not count as
// recorded requests.
TEST_F(PeerSimTest, AdminOverHttp) {
    const int p = sim.WebPort();
    EXPECT_EQ(Exchange(p, "POST", "/_sim/downloads/RecebePessoa", {}, R"({"id":4})").Body, R"({"ok":true})");
    // Only kind and times are given; the status below shows the defaults filled in for delayMs,
    // confirmEvery and otherId.
    EXPECT_EQ(Exchange(p, "PUT", "/_sim/faults/EnviaFrete", {}, R"({"kind":"failure","times":1})").Body,
              R"({"ok":true})");
    EXPECT_EQ(Exchange(p, "POST", "/_sim/replies/EnviaFabricante", {},
                       R"({"status":500,"body":"{\"success\":true,\"data\":{\"x\":1}}"})")
                  .Body,
              R"({"ok":true})");
    // requests is 0 although three admin calls were made; downloads counts one queued item.
    EXPECT_EQ(
        Exchange(p, "GET", "/_sim/status", {}, "").Body,
        "{\"webPort\":" + std::to_string(p) + ",\"posPort\":" + std::to_string(sim.PosPort()) +
            R"(,"requests":0,"faults":{"EnviaFrete":{"kind":"failure","delayMs":3000,"confirmEvery":2,"times":1,"otherId":999}},"downloads":{"RecebePessoa":1},"tokens":0})");
    EXPECT_EQ(Web("RecebePessoa", Envelope("Recebe"), AuthFor("RecebePessoa")).Body,
              R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":4}]}})");
    // The queued reply is sent unchanged, with status 500, in place of the normal upload answer.
    const RawReply fab = Web("EnviaFabricante", Envelope("[]"), AuthFor("EnviaFabricante"));
    EXPECT_EQ(fab.Status, 500);
    EXPECT_EQ(fab.Body, R"({"success":true,"data":{"x":1}})");
    // The resource parameter limits the list; each entry holds the valor, the digest result and
    // the status.
    const std::string list = Exchange(p, "GET", "/_sim/requests?resource=RecebePessoa", {}, "").Body;
    EXPECT_NE(list.find(R"("resource":"RecebePessoa")"), std::string::npos) << list;
    EXPECT_NE(list.find(R"("valor":"Recebe","authOk":true,"status":200)"), std::string::npos) << list;
    // DELETE /_sim/requests empties the record, as RequestCount confirms.
    EXPECT_EQ(Exchange(p, "DELETE", "/_sim/requests", {}, "").Body, R"({"ok":true})");
    EXPECT_EQ(sim.RequestCount(), 0u);
    // An unknown fault kind is rejected with status 400.
    EXPECT_EQ(Exchange(p, "PUT", "/_sim/faults/EnviaFrete", {}, R"({"kind":"sideways"})").Status, 400);
}

}  // namespace
