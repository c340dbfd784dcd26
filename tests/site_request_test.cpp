// The web service client against the simulated web service: the exact body and Authorization
// value, the reply rules, the log lines, time-outs and refused connections, masked secrets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "PeerSim.h"
#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/HttpClient.h"
#include "shared/JsonStreamParser.h"
#include "shared/JsonToolkit.h"
#include "shared/PosClient.h"
#include "shared/ProgramStop.h"
#include "shared/SiteRequestData.h"
#include "shared/TextUtil.h"
#include "support/FileServers.h"
#include "support/StreamingServer.h"
#include "support/TestSupport.h"

namespace {

// The key goes into both the test home's settings and the simulator, so the Authorization value
// the client computes and the one the simulator recomputes come from the same input.
const std::string kKey = "K9x2Lm4Pq7";
// The company id is sent as the body's "cnpj", given to the simulator as its CompanyId, and also
// feeds the Authorization hash.
const std::string kCnpj = "12345678000199";
// Every failure line SiteRequest writes after the body's line starts with this prefix. It is kept
// in UTF-8 here and passed through Cp before comparing, because the log holds Windows-1252 bytes.
const std::string kError = "Erro ao Enviar Solicitação - ";

// Each test gets a fresh temporary home with its own settings, a frozen clock and a running
// simulator. The members are built in declaration order, so the home exists before the simulator
// starts and the site address is filled in.
class SiteRequestTest : public ::testing::Test {
protected:
    // The settings use CRLF lines under a [QUORVEL] section. HttpTimeout=1 is the one-second
    // silence limit that the time-out tests and the streaming tests below rely on.
    qvtest::TempHome home{"[QUORVEL]\r\nWebServiceKey=" + kKey +
                          "\r\nHttpConnectTimeout=2\r\nHttpTimeout=1\r\n"};
    // The clock is frozen so that the date part of the Authorization hash and the timestamp on
    // every log line are the same on each run.
    qvtest::ScopedClock clock{qv::EncodeDateTime(2025, 3, 5, 10, 0, 0)};
    // The simulator gets the same key and company id, so it can recompute the Authorization and
    // report AuthOk for each request.
    peersim::TPeerSim sim{{.WebServiceKey = kKey, .CompanyId = kCnpj}};
    // The address is left empty until SetUp, because the simulator's port is known only once it
    // has started.
    qv::TSiteAddress site;

    // LoadAppConfig has to run before any request, so that the home's time-outs and key are the
    // values the client uses.
    void SetUp() override {
        qv::LoadAppConfig();
        sim.Start();
        site = {sim.WebHost(), sim.WebPortText()};
    }
    // Resetting to a default configuration keeps one test's changes out of the next, such as a
    // cleared key or HttpMaxReply=1.
    void TearDown() override { qv::SetAppConfig(qv::TAppConfig{}); }

    // The messages of today's log (after "dd/mm/yyyy hh:mm:ss - "), as Windows-1252 bytes.
    std::vector<std::string> LogLines() {
        // Returns an empty vector when no log file exists: the stream fails, the text stays empty,
        // and the end check below compares 0 with 0.
        std::vector<std::string> out;
        std::ifstream f(qv::ErrorLogPath(), std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // pos marks the start of the next unread line, and eol marks the CRLF that ends it.
        size_t pos = 0, eol;
        while ((eol = all.find("\r\n", pos)) != std::string::npos) {
            const std::string line = all.substr(pos, eol - pos);
            // The stamp is 22 characters ("dd/mm/yyyy" 10, a space, "hh:nn:ss" 8, then " - " 3).
            // It can be compared with Now() only because the fixture's clock is frozen, so every
            // line of a test carries the same stamp.
            EXPECT_EQ(line.substr(0, 22), qv::FormatDateTime("dd/mm/yyyy hh:nn:ss - ", qv::Now()));
            // The stamp is dropped, so tests compare only the message bytes.
            out.push_back(line.substr(22));
            pos = eol + 2;
        }
        // Trailing text without a CRLF is not returned by the loop, so this catches a last line
        // that was cut off.
        EXPECT_EQ(pos, all.size()) << "log ends with a whole line";
        return out;
    }
    // The file is removed so that the next LogLines call sees only the next exchange's lines.
    // Removing a file that does not exist is not an error.
    void ClearLog() { std::filesystem::remove(qv::ErrorLogPath()); }
};

// Turns expected UTF-8 text into the Windows-1252 bytes the log holds. For example, the "çã" in
// the error prefix differ byte for byte between the two encodings.
std::string Cp(const std::string& utf8) {
    return qv::Utf8ToCp1252(utf8);
}

TEST_F(SiteRequestTest, ExactBodyAuthorizationAndLogLine) {
    // c-cedilla, a slash and a quote inside the caller's JSON text
    const std::string content =
        R"({"ownsObjects":true,"listHelper":[{"id":7,"descricao":"Paçoca \"mini\" 1/2","idServidor":0}]})";
    // A single call sends one POST with the JSON envelope and returns the reply already unwrapped.
    const qv::TSiteReply r = qv::SiteRequest(site, content, kCnpj, "EnviaGrupo");

    const std::string body =
        R"({"cnpj":"12345678000199","valor":"{\"ownsObjects\":true,\"listHelper\":[{\"id\":7,\"descricao\":\"Pa\u00e7oca \\\"mini\\\" 1\/2\",\"idServidor\":0}]}"})";
    // Filtering by resource and expecting exactly one request shows that the client made no second
    // attempt.
    const auto reqs = sim.Requests("EnviaGrupo");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "POST");
    EXPECT_EQ(reqs[0].Target, "/sinc/EnviaGrupo");
    EXPECT_EQ(reqs[0].Body, body);
    // Valor is the simulator's decoding of "valor". Matching the content shows the escaping
    // round-trips byte for byte.
    EXPECT_EQ(reqs[0].Valor, content);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    // MD5 of "12345678000199" + "EnviaGrupo" + "050325" + "K9x2Lm4Pq7"
    EXPECT_EQ(reqs[0].Header("Authorization"), "Basic4764fe87095a4b213c236fe3360062cf");
    // AuthOk means the simulator, from the same company id, resource, date and key, reached the
    // value the client sent.
    EXPECT_TRUE(reqs[0].AuthOk);

    EXPECT_EQ(
        r.result,
        R"({"ownsObjects":true,"listHelper":[{"id":7,"descricao":"Pa\u00e7oca \"mini\" 1\/2","idServidor":1001}]})");
    EXPECT_EQ(r.errorText, "");
    EXPECT_TRUE(r.success);
    // A successful exchange writes exactly one log line: the body as sent, with nothing after it.
    EXPECT_EQ(LogLines(), std::vector<std::string>{body});
}

TEST_F(SiteRequestTest, AuthorizationChangesAtMidnightAndPerResource) {
    // Two moments on the same day, one of them a second before midnight, give the same value as
    // the 10:00 request above, and a second after midnight gives another. So the hash takes the
    // date and not the time.
    EXPECT_EQ(qv::SiteAuthorization(kCnpj, "EnviaGrupo", qv::EncodeDateTime(2025, 3, 5, 23, 59, 59), kKey),
              "Basic4764fe87095a4b213c236fe3360062cf");
    EXPECT_EQ(qv::SiteAuthorization(kCnpj, "EnviaGrupo", qv::EncodeDateTime(2025, 3, 6, 0, 0, 1), kKey),
              "Basiccc719c67b80d05bc60893c0a359030ba");

    // Moving the frozen clock changes the date that goes into the next request's Authorization.
    clock.Set(qv::EncodeDateTime(2025, 3, 5, 23, 59, 59));
    qv::SiteRequest(site, R"({"ownsObjects":true,"listHelper":[]})", kCnpj, "EnviaGrupo");
    clock.Set(qv::EncodeDateTime(2025, 3, 6, 0, 0, 1));
    qv::SiteRequest(site, R"({"ownsObjects":true,"listHelper":[]})", kCnpj, "EnviaGrupo");
    // Same day and same key as the previous request, but another resource, which must give a
    // different value.
    qv::SiteRequest(site, R"({"ownsObjects":true,"listHelper":[]})", kCnpj, "EnviaSecao");
    const auto reqs = sim.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Basic4764fe87095a4b213c236fe3360062cf");
    EXPECT_EQ(reqs[1].Header("Authorization"), "Basiccc719c67b80d05bc60893c0a359030ba");
    // The expected length is 37: "Basic" is 5 characters and the MD5 digest in hex is 32.
    EXPECT_EQ(reqs[2].Header("Authorization").size(), 37u);
    EXPECT_NE(reqs[2].Header("Authorization"), reqs[1].Header("Authorization"));
    // The simulator accepted all three requests, so each value matches the date and resource it
    // was sent with.
    for (const auto& q : reqs) EXPECT_TRUE(q.AuthOk) << q.Resource;
}

// Returns the message JsonParseObject throws for the text, so the expected log lines reuse the
// parser's own wording. It returns "(parsed)" when nothing is thrown, which would make any such
// expectation fail.
std::string ParseError(const std::string& text) {
    try {
        qv::JsonParseObject(text);
    } catch (const qv::EConvertError& e) {
        return e.what();
    }
    return "(parsed)";
}

TEST_F(SiteRequestTest, ReplyTable) {
    struct Case {
        int Status;
        std::string Reply, ContentType, Result;
        bool Success;
        // Holds the reply text to queue, the status and content type to send it with, and the
        // result and success SiteRequest must return.
        std::string Logged;  // the line after the body's, "" for none
    };
    const std::string html = "<html><body>Service Unavailable</body></html>";
    const Case cases[] = {
        {200, R"({"success":true,"data":null})", "application/json", "", true, ""},
        {200, R"({"success":true})", "application/json", "", true, ""},
        {200, R"({"SUCCESS":"TRUE","DATA":[1]})", "application/json", "[1]", true, ""},
        {200, R"({"Success":1,"Data":"ç/"})", "application/json", R"("\u00e7\/")", true, ""},
        {200, R"( { "success" : true , "data" : { "b" : 1.50 , "c" : "\u00E7" } } )", "application/json",
         R"({"b":1.5,"c":"\u00e7"})", true, ""},
        {200, R"({"success":false,"data":{"a":1}})", "application/json", "", false, ""},
        {200, R"({"success":"yes","data":1})", "application/json", "", false, ""},
        {200, R"({"success":0,"data":1})", "application/json", "", false, ""},
        {200, R"({"message":"no success member","data":1})", "application/json", "", false, ""},
        {500, R"({"success":true,"data":{"x":1}})", "application/json", R"({"x":1})", true, ""},
        {500, R"({"success":false,"message":"Erro interno"})", "application/json", "", false, ""},
        {200, R"({"success":{"a":1},"data":1})", "application/json", "", false,
         kError +
             R"(Invalid reply: "success" holds an object (reply: HTTP 200, application/json, "{"success":{"a":1},"data":1}"))"},
        {200, R"({"success":[true],"data":1})", "application/json", "", false,
         kError +
             R"(Invalid reply: "success" holds an array (reply: HTTP 200, application/json, "{"success":[true],"data":1}"))"},
        // a reply that cannot be read: what came is said (status, type, text without markup)
        {200, html, "text/html", "", false,
         kError + ParseError(html) + R"( (reply: HTTP 200, text/html, "Service Unavailable"))"},
        {200, "[1,2]", "application/json", "", false,
         kError + ParseError("[1,2]") + R"( (reply: HTTP 200, application/json, "[1,2]"))"},
        {200, "", "application/json", "", false,
         kError + ParseError("") + " (reply: HTTP 200, application/json, no text)"},
    };
    for (const auto& c : cases) {
        // The log is cleared first, so each case is checked against its own lines only.
        ClearLog();
        // Queues a single reply for the next EnviaBanner request, sent with the case's status and
        // content type.
        sim.QueueReply("EnviaBanner", c.Status, c.Reply, c.ContentType);
        const qv::TSiteReply r =
            qv::SiteRequest(site, R"({"ownsObjects":true,"listHelper":[]})", kCnpj, "EnviaBanner");
        EXPECT_EQ(r.result, c.Result) << c.Reply;
        EXPECT_EQ(r.success, c.Success) << c.Reply;
        // errorText stays empty in every case because failures are written to the log. Only the
        // unwritable-log test below sees it filled.
        EXPECT_EQ(r.errorText, "") << c.Reply;
        const auto lines = LogLines();
        // The first line is always the request body. A second line appears only for the cases that
        // expect one.
        ASSERT_EQ(lines.size(), c.Logged.empty() ? 1u : 2u) << c.Reply;
        if (!c.Logged.empty()) {
            EXPECT_EQ(lines[1], Cp(c.Logged)) << c.Reply;
        }
    }
}

// Each fault is set for one request and then cleared, so the cases do not affect one another.
TEST_F(SiteRequestTest, SimulatorFaults) {
    const std::string list = R"({"ownsObjects":true,"listHelper":[{"id":1},{"id":2},{"id":3}]})";
    struct Case {
        peersim::TFaultKind Kind;
        std::string Result;
        bool Success;
        bool Logged;
    };
    // Http500 still carries a readable list, so it succeeds with the assigned ids. Partial answers
    // for items 1 and 3 only, and the result holds just those two. Failure reports success false
    // without a log line. NotJson is rejected by the parser at its first byte and logged.
    const Case cases[] = {
        {peersim::TFaultKind::Http500,
         R"({"ownsObjects":true,"listHelper":[{"id":1,"idServidor":1001},{"id":2,"idServidor":1002},{"id":3,"idServidor":1003}]})",
         true, false},
        {peersim::TFaultKind::Partial,
         R"({"ownsObjects":true,"listHelper":[{"id":1,"idServidor":1001},{"id":3,"idServidor":1003}]})", true,
         false},
        {peersim::TFaultKind::Failure, "", false, false},
        {peersim::TFaultKind::NotJson, "", false, true},
    };
    for (const auto& c : cases) {
        ClearLog();
        sim.SetFault("EnviaFabricante", {.Kind = c.Kind, .Times = 1});
        const qv::TSiteReply r = qv::SiteRequest(site, list, kCnpj, "EnviaFabricante");
        EXPECT_EQ(r.result, c.Result) << peersim::FaultKindName(c.Kind);
        EXPECT_EQ(r.success, c.Success) << peersim::FaultKindName(c.Kind);
        const auto lines = LogLines();
        ASSERT_EQ(lines.size(), c.Logged ? 2u : 1u) << peersim::FaultKindName(c.Kind);
        // Only the prefix is compared, because the rest of the line describes the reply the
        // simulator sent for NotJson.
        const std::string prefix = Cp(kError + "Invalid JSON text at offset 0");
        if (c.Logged) {
            EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix) << lines[1];
        }
    }
}

TEST_F(SiteRequestTest, RefusedConnectionIsLogged) {
    // The simulator refuses the connection for this resource, so no HTTP request is ever read.
    sim.SetFault("EnviaGrupo", {.Kind = peersim::TFaultKind::Refuse});
    const qv::TSiteReply r =
        qv::SiteRequest(site, R"({"ownsObjects":true,"listHelper":[]})", kCnpj, "EnviaGrupo");
    EXPECT_EQ(r.result, "");
    EXPECT_EQ(r.errorText, "");
    EXPECT_FALSE(r.success);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    // The line names the host and the simulator's port. The wording after it is matched only
    // loosely, on the next line.
    const std::string prefix = Cp(kError + "Failed to connect to 127.0.0.1 port " + sim.WebPortText());
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix) << lines[1];
    EXPECT_NE(lines[1].find("Couldn't connect to server"), std::string::npos) << lines[1];
    // No request reached the simulator, because the refusal came before any bytes were sent.
    EXPECT_EQ(sim.RequestCount(), 0u);
}

TEST_F(SiteRequestTest, TimeOutIsLogged) {
    // HttpTimeout=1 in this home's settings; the simulator answers after 3 s.
    sim.SetFault("EnviaGrupo", {.Kind = peersim::TFaultKind::Slow, .DelayMs = 3000});
    const qv::TSiteReply r =
        qv::SiteRequest(site, R"({"ownsObjects":true,"listHelper":[]})", kCnpj, "EnviaGrupo");
    EXPECT_EQ(r.result, "");
    EXPECT_FALSE(r.success);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    // The line names the full URL, the silence that ended the exchange, and the setting that
    // bounds it.
    EXPECT_EQ(lines[1],
              Cp(kError + "The exchange with http://127.0.0.1:" + sim.WebPortText() +
                 "/sinc/EnviaGrupo timed out: nothing sent or received for 1 s (QUORVEL HttpTimeout)"));
    // The slow request arrived once. A timed-out exchange is not repeated.
    EXPECT_EQ(sim.RequestCount("EnviaGrupo"), 1u);
}

TEST_F(SiteRequestTest, HttpTimeoutBoundsSilenceNotAReplyThatKeepsArriving) {
    // HttpTimeout=1 in this home's settings.
    const std::string head = R"({"success":true,"data":{"ownsObjects":true,"listHelper":[)";
    const std::string item = R"({"id":7,"idServidor":9})";
    const std::string list = R"({"ownsObjects":true,"listHelper":[]})";
    // Twelve items, each followed by a pause of half the time-out: the reply keeps arriving for
    // six times the time-out and is read whole.
    {
        ClearLog();
        const size_t items = 12;
        // The length passed is exactly the head, twelve items joined by commas, and the three tail
        // bytes: head.size() + 12 × (item.size() + 1), minus 1 for the comma the last item lacks,
        // plus 3.
        qvtest::StreamingServer slow(head, item, head.size() + items * (item.size() + 1) - 1 + 3, "]}}", ",");
        // A 500 ms pause after each item is half the one-second limit. Twelve pauses make about 6
        // s, so a limit on the whole exchange would fail here, while a limit on silence does not.
        slow.PauseBetweenItems(std::chrono::milliseconds(500));
        const qv::TSiteReply r = qv::SiteRequest({"127.0.0.1", slow.PortText()}, list, kCnpj, "EnviaBanner");
        EXPECT_TRUE(r.success);
        std::string expected = R"({"ownsObjects":true,"listHelper":[)";
        for (size_t i = 0; i < items; ++i) expected += (i ? "," : "") + item;
        // The result is "data" alone, so the envelope's closing "]}}" loses its last brace.
        EXPECT_EQ(r.result, expected + "]}");
        EXPECT_EQ(slow.Pauses(), static_cast<int>(items));
        // Worked numbers: 12 × 500 = 6000 ms, which is at least 5 × 1000 × 1 = 5000 ms. The reply
        // kept arriving for well past the time-out.
        EXPECT_GE(slow.Pauses() * 500, 5 * 1000 * qv::AppConfig().HttpTimeout)
            << "the reply outlasted the time-out";
        EXPECT_EQ(LogLines().size(), 1u);  // the request alone
    }
    // Silence past the time-out in the middle of the reply ends the exchange with its own line.
    {
        ClearLog();
        // The server sends 4096 bytes and then goes silent for 3.5 s before the tail, which is
        // more than three times the one-second limit.
        qvtest::StreamingServer stalled(head, item, 4096, "]}}", ",");
        stalled.PauseBeforeTail(std::chrono::milliseconds(3500));
        const qv::TSiteReply r =
            qv::SiteRequest({"127.0.0.1", stalled.PortText()}, list, kCnpj, "EnviaBanner");
        EXPECT_FALSE(r.success);
        // A reply cut off by the time-out gives no partial result.
        EXPECT_EQ(r.result, "");
        const auto lines = LogLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1],
                  Cp(kError + "The exchange with http://127.0.0.1:" + stalled.PortText() +
                     "/sinc/EnviaBanner timed out: nothing sent or received for 1 s (QUORVEL HttpTimeout)"));
    }
}

TEST_F(SiteRequestTest, TheProgramsStopCutsATransferInFlightAndBeginsNoOther) {
    // In a child process, since the stop is for the whole process and never taken back.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string envelope = R"({"success":true,"data":")";
    // The server sends the envelope and then "c" without end, so the transfer could only end
    // through the stop or a cap.
    qvtest::StreamingServer endless(envelope, "c");
    const std::string url = "http://127.0.0.1:" + endless.PortText() + "/sinc/RecebePessoa";
    EXPECT_EXIT(
        {
            qv::THttpRequest request;
            request.Url = url;
            request.Body = "{}";
            uint64_t received = 0;
            request.OnBody = [&](std::string_view piece) {
                // received shows the stop came while body bytes were arriving. Without it, code 13
                // is returned.
                received += piece.size();
                // The stop is requested from inside the body callback, so the exchange must notice
                // it mid-transfer.
                qv::RequestProgramStop();  // the signal arrives while the reply is arriving
            };
            int code = 10;
            try {
                // Child exit codes: 0 means all was as expected, 11 is the wrong message for the
                // cut, 12 is another exception, 13 means no body bytes came, 14 means a new
                // exchange ran after the stop, and 15 is the wrong message for the refused one.
                qv::HttpExchange(request);
            } catch (const qv::ETransferStopped& e) {
                code = std::string(e.what()) ==
                               "The exchange with " + url +
                                   " was cut: the transfer was stopped because the program is stopping"
                           ? 0
                           : 11;
            } catch (...) {
                code = 12;
            }
            if (code == 0 && received == 0) code = 13;
            // and no new exchange begins
            try {
                // With the stop already set, this call must throw before any request is made,
                // naming the URL.
                qv::HttpExchange(request);
                code = 14;
            } catch (const qv::ETransferStopped& e) {
                if (std::string(e.what()) !=
                    "No request to " + url + ": the transfer was stopped because the program is stopping")
                    code = 15;
            }
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
    // Staying under 16 MiB shows the exchange was ended by the stop and not by reaching a size
    // cap.
    EXPECT_LT(endless.BytesSent(), 16u * 1024 * 1024) << "the transfer was cut, not ended by the reply cap";
}

TEST_F(SiteRequestTest, BlankContentSendsAndLogsNothing) {
    // Content made only of spaces, tabs or line ends counts as blank, just like the empty string.
    for (const std::string blank : {"", "   ", " \t\r\n "}) {
        const qv::TSiteReply r = qv::SiteRequest(site, blank, kCnpj, "EnviaGrupo");
        EXPECT_EQ(r.result, "");
        EXPECT_EQ(r.errorText, "");
        EXPECT_FALSE(r.success);
    }
    // Nothing reached the simulator for any of the three.
    EXPECT_EQ(sim.RequestCount(), 0u);
    // The log file was not even created, so a blank request does not log its body either.
    EXPECT_FALSE(std::filesystem::exists(qv::ErrorLogPath()));
}

TEST_F(SiteRequestTest, DownloadSendsTheWordRecebe) {
    // Queues one record for the next RecebePessoa download.
    sim.QueueDownload("RecebePessoa", R"({"id":3,"nome":"Jo\u00e3o"})");
    // "Recebe" is sent as the plain text of "valor", not as JSON, as the body check on the next
    // line shows.
    const qv::TSiteReply r = qv::SiteRequest(site, "Recebe", kCnpj, "RecebePessoa");
    EXPECT_EQ(sim.Requests("RecebePessoa").at(0).Body, R"({"cnpj":"12345678000199","valor":"Recebe"})");
    // The downloaded record comes back wrapped as the only item of an ownsObjects/listHelper list.
    EXPECT_EQ(r.result, R"({"ownsObjects":true,"listHelper":[{"id":3,"nome":"Jo\u00e3o"}]})");
    // The queue held one record, so a second download returns an empty result.
    EXPECT_TRUE(qv::SiteRequest(site, "Recebe", kCnpj, "RecebePessoa").result.empty());
}

TEST_F(SiteRequestTest, SecretsAreMaskedInTheLogButSentAsTheyAre) {
    // The content mixes member-name cases, a space before a colon, an escaped quote and slash
    // inside a value, a null, a number and an empty string, so the masking is tested against real
    // JSON layout.
    const std::string content =
        R"({"nOME":"Loja","sITE_PASS_MYSQL":"my$ql-S3cret","sITE_PASS_SMTP" : "smtp\"Pw/9","sITE_USER_SMTP":"loja@x.com",)"
        R"("emitentes":[{"SENHA_CERTIFICADO":"cert-Pw-77","Csc_Producao":"CSC-PROD-1","csc_homologacao":null,)"
        R"("id_token_producao":123457,"certificado":"TUlJQ2VydGlmaWNhZG8=","senha_cardapio":"","obs":"certificado"}]})";
    const qv::TSiteReply r = qv::SiteRequest(site, content, kCnpj, "EnviaParametro");
    EXPECT_TRUE(r.success);
    // Masking applies only to the log: the service receives the secrets unchanged.
    EXPECT_EQ(sim.Requests("EnviaParametro").at(0).Valor, content);  // sent unchanged

    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    // String and number values both become "***", so the number becomes a quoted string. null and
    // "" are kept. "obs" keeps the text "certificado", because masking goes by member name and not
    // by value.
    const std::string masked =
        R"({"nOME":"Loja","sITE_PASS_MYSQL":"***","sITE_PASS_SMTP" : "***","sITE_USER_SMTP":"loja@x.com",)"
        R"("emitentes":[{"SENHA_CERTIFICADO":"***","Csc_Producao":"***","csc_homologacao":null,)"
        R"("id_token_producao":"***","certificado":"***","senha_cardapio":"","obs":"certificado"}]})";
    // The expected line is built with the same JSON writer, so the escaping of the masked text
    // inside "valor" matches the log's.
    qv::TJsonObject env;
    qv::JsonPut(env, "cnpj", kCnpj);
    qv::JsonPut(env, "valor", masked);
    EXPECT_EQ(lines[0], qv::JsonToString(env));
    const std::string file = qvtest::ReadFile(qv::ErrorLogPath());
    // The raw file is searched case by case. Lower-case "smtp" is part of one password, and the
    // member names carry only "SMTP", so they do not trigger the check. "TUlJQ2Vy" is the start of
    // the certificate value.
    for (const std::string secret :
         {"my$ql-S3cret", "smtp", "cert-Pw-77", "CSC-PROD-1", "123457", "TUlJQ2Vy"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

TEST_F(SiteRequestTest, MaskSecretsKeepsEverythingElse) {
    // Non-JSON text and "" are returned unchanged. An escaped backslash and quote are consumed
    // whole. A value that merely equals a secret name is kept. An object value is kept, while a
    // number is masked. An unterminated string is masked and closed with a quote, with no brace
    // added. Other escapes are left as they were.
    const std::pair<std::string, std::string> cases[] = {
        {"Recebe", "Recebe"},
        {"", ""},
        {R"([{"senha_correntista":"a\\b\"c"},{"x":"senha_correntista"}])",
         R"([{"senha_correntista":"***"},{"x":"senha_correntista"}])"},
        {R"({"id_token_homologacao":{"v":"t"},"csc_producao":12.5})",
         R"({"id_token_homologacao":{"v":"t"},"csc_producao":"***"})"},
        {R"({"certificado":"unterminated)", R"({"certificado":"***")"},
        {R"({"nome":"P\u00e3o","certificado_empresa":"S"})",
         R"({"nome":"P\u00e3o","certificado_empresa":"***"})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(qv::MaskSecrets(in), out) << in;
}

// Which member names have their values masked: every name holding "senha", "password", "token",
// "key" or "certificado" in any case, the named passwords and CSC codes, and nothing else.
TEST_F(SiteRequestTest, MaskedMemberNames) {
    // Each name is put into a one-member object with "n":1 after it. Shortened words
    // ("certificad", "toke", "ke") and the bare "site_pass" and "csc" stay visible.
    const std::pair<const char*, bool> cases[] = {
        {"certificado_digital", true},
        {"certificado_empresa", true},
        {"serial_certificado", true},
        {"CERTIFICADO", true},
        {"senha_certificado", true},
        {"senhaCartao", true},
        {"SENHA", true},
        {"db_password", true},
        {"Password", true},
        {"id_token_producao", true},
        {"accessToken", true},
        {"apiKey", true},
        {"SITE_POS_CONTROLE_KEY", true},
        {"chave_key_2", true},
        {"sITE_PASS_MYSQL", true},
        {"site_pass_smtp", true},
        {"csc_producao", true},
        {"CSC_HOMOLOGACAO", true},
        {"nome", false},
        {"cpf", false},
        {"sITE_USER_SMTP", false},
        {"site_pass", false},
        {"csc", false},
        {"certificad", false},
        {"toke", false},
        {"ke", false},
        {"", false},
    };
    for (const auto& [name, masked] : cases) {
        // The "n":1 after the value must come out unchanged, which shows the masking does not
        // spill into the next member.
        const std::string in = std::string(R"({")") + name + R"(":"s3cr3t","n":1})";
        const std::string out =
            std::string(R"({")") + name + R"(":)" + (masked ? R"("***")" : R"("s3cr3t")") + R"(,"n":1})";
        EXPECT_EQ(qv::MaskSecrets(in), out) << name;
    }
}

TEST_F(SiteRequestTest, MissingKeyIsLoggedAndNothingSent) {
    // The loaded configuration is copied and only the key is cleared. TearDown puts the defaults
    // back afterwards.
    qv::TAppConfig cfg = qv::AppConfig();
    cfg.WebServiceKey.clear();
    qv::SetAppConfig(cfg);
    const qv::TSiteReply r = qv::SiteRequest(site, "Recebe", kCnpj, "RecebePedido");
    EXPECT_EQ(r.result, "");
    EXPECT_FALSE(r.success);
    // The body is logged before the key is checked, so the body line comes first, followed by the
    // line naming the missing setting.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              R"({"cnpj":"12345678000199","valor":"Recebe"})",
                              Cp(kError + "The web service key (QUORVEL WebServiceKey) is not set")}));
    // Without a key, no request is made.
    EXPECT_EQ(sim.RequestCount(), 0u);
}

TEST_F(SiteRequestTest, UnwritableLogGivesErrorTextAndSendsNothing) {
    // A plain file stands where the home's Log folder would be, so the log cannot be written.
    std::ofstream(home.Path() / "Log") << "a file where the log folder should be";
    // The exchange writes to the log before sending, so a failed write stops it there and fills
    // errorText, with nothing sent.
    const qv::TSiteReply r = qv::SiteRequest(site, "Recebe", kCnpj, "RecebePedido");
    EXPECT_FALSE(r.errorText.empty());
    EXPECT_EQ(r.result, "");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(sim.RequestCount(), 0u);
}

// ---- the reply read as it arrives ------------------------------------------------------------

// SiteRequestData against SiteRequest, reply by reply: the same success, the same log lines, and
// the "data" its receiver read is SiteRequest's result text (read as that text would be read).
TEST_F(SiteRequestTest, ReplyReadAsItArrivesGivesWhatTheTextReplyGives) {
    const std::string html = "<html><body>Service Unavailable</body></html>";
    // 20000 items with escapes, decimals ending .125, and a fraction longer than a double can
    // hold. The streamed and text paths must round and escape them alike, and the reply is large
    // enough to arrive in many pieces.
    std::string big = R"({"success":true,"data":{"ownsObjects":true,"listHelper":[)";
    for (int i = 0; i < 20000; ++i)
        big += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
               R"(,"nome":"Jo\u00e3o \"Z\u00e9\" da Silva\/)" + std::to_string(i) + R"(","v":)" +
               std::to_string(i) + ".125,\"w\":0.1234567890123456789,\"t\":true}";
    big += "]}}";
    const std::vector<std::pair<int, std::string>> replies = {
        {200, R"({"success":true,"data":null})"},
        {200, R"({"success":true})"},
        {200, R"({"SUCCESS":"TRUE","DATA":[1]})"},
        {200, R"({"Success":1,"Data":"\u00e7\/"})"},
        {200, R"( { "success" : true , "data" : { "b" : 1.50 , "c" : "\u00E7" } } )"},
        {200, R"({"success":false,"data":{"a":1}})"},
        {200, R"({"success":"yes","data":1})"},
        {200, R"({"message":"no success member","data":1})"},
        {500, R"({"success":true,"data":{"x":1}})"},
        {200, R"({"success":{"a":1},"data":1})"},
        {200, R"({"success":[true],"data":1})"},
        {200, html},
        {200, "[1,2]"},
        {200, "\"texto\""},
        {200, ""},
        {200, R"({"success":true,"data":{"a":1})"},
        {200, R"({"success":true,"data":{"a":1}} {})"},
        // names repeated or in other cases: the tree's rules pick the member
        {200, R"({"data":1,"success":true,"Data":2})"},
        {200, R"({"Data":2,"success":true,"data":1})"},
        {200, R"({"DATA":[1],"Data":[2],"success":true})"},
        {200, R"({"success":true,"data":[1],"data":null})"},
        {200, R"({"success":true,"data":null,"data":[{"n":-0.0,"m":1e400,"k":2.50}]})"},
        {200, R"({"success":false,"Success":true,"data":1})"},
        {200, R"({"Success":false,"success":true,"data":1})"},
        {200, R"({"success":{"x":1},"success":true,"data":1})"},
        {200, R"({"success":true,"data":{"x":[1,{"y":[]}],"z":"\u0000"},"message":{"deep":[[[1]]]}})"},
        {200, big},
    };
    for (const auto& [status, body] : replies) {
        // Only the first 120 characters go into the trace, so a failure on the big reply stays
        // readable.
        SCOPED_TRACE(body.substr(0, 120));
        ClearLog();
        sim.QueueReply("RecebePessoa", status, body);
        // SiteRequest's text result and its log lines are the reference for the three other ways
        // of reading below.
        const qv::TSiteReply text = qv::SiteRequest(site, "Recebe", kCnpj, "RecebePessoa");
        const auto textLog = LogLines();

        ClearLog();
        sim.QueueReply("RecebePessoa", status, body);
        int readers = 0;
        // The factory is called for a receiver of "data". readers counts how many receivers were
        // made.
        const qv::TSiteDataReply read = qv::SiteRequestData(site, "Recebe", kCnpj, "RecebePessoa", [&] {
            ++readers;
            return std::make_unique<qv::TJsonValueBuilder>();
        });
        EXPECT_EQ(read.success, text.success);
        EXPECT_EQ(read.errorText, text.errorText);
        EXPECT_EQ(LogLines(), textLog);
        if (text.result.empty()) {
            EXPECT_EQ(read.data, nullptr);
        } else {
            ASSERT_NE(read.data, nullptr);
            // The factory above makes only TJsonValueBuilder objects, so this cast holds.
            auto& builder = static_cast<qv::TJsonValueBuilder&>(*read.data);
            // Done means the builder saw one whole value.
            ASSERT_TRUE(builder.Done());
            EXPECT_EQ(qv::JsonToString(builder.Release()), text.result);
        }
        // For the big reply, which arrives in many pieces, the receiver is still made only once.
        if (body == big) EXPECT_EQ(readers, 1);

        // the same with the reply kept while it arrives and read as it arrives
        ClearLog();
        sim.QueueReply("RecebePessoa", status, body);
        // The last argument names a folder where the reply is kept while it arrives, and reading
        // goes on as it comes.
        const qv::TSiteDataReply spooled = qv::SiteRequestData(
            site, "Recebe", kCnpj, "RecebePessoa", [] { return std::make_unique<qv::TJsonValueBuilder>(); },
            home.Path() / "inbox");
        EXPECT_EQ(spooled.success, text.success);
        EXPECT_EQ(LogLines(), textLog);
        if (text.result.empty()) {
            EXPECT_EQ(spooled.data, nullptr);
        } else {
            ASSERT_NE(spooled.data, nullptr);
            EXPECT_EQ(qv::JsonToString(static_cast<qv::TJsonValueBuilder&>(*spooled.data).Release()),
                      text.result);
        }
        // nothing of it is left in the folder
        EXPECT_TRUE(!std::filesystem::exists(home.Path() / "inbox") ||
                    std::filesystem::is_empty(home.Path() / "inbox"));

        // the same as a tree, as the uploads read it: what parsing the result text gives
        ClearLog();
        sim.QueueReply("RecebePessoa", status, body);
        // The tree is the parsed result text, as the upload code reads it. It is null when the
        // text result is empty.
        const qv::TSiteTreeReply tree = qv::SiteRequestTree(site, "Recebe", kCnpj, "RecebePessoa");
        EXPECT_EQ(tree.success, text.success);
        EXPECT_EQ(tree.errorText, text.errorText);
        EXPECT_EQ(LogLines(), textLog);
        if (text.result.empty()) {
            EXPECT_TRUE(tree.data.is_null());
        } else {
            EXPECT_EQ(qv::JsonToString(tree.data), text.result);
        }
    }
}

TEST_F(SiteRequestTest, ReplyReadAsItArrivesFailsLikeTheTextReply) {
    // refused connection, and nothing sent for blank content
    sim.SetFault("RecebePessoa", {.Kind = peersim::TFaultKind::Refuse});
    const qv::TSiteDataReply r = qv::SiteRequestData(
        site, "Recebe", kCnpj, "RecebePessoa", [] { return std::make_unique<qv::TJsonValueBuilder>(); });
    EXPECT_EQ(r.data, nullptr);
    EXPECT_FALSE(r.success);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = Cp(kError + "Failed to connect to 127.0.0.1 port " + sim.WebPortText());
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix);
    sim.ClearFaults();
    ClearLog();
    // A single space counts as blank, so nothing is sent and no log is created.
    const qv::TSiteDataReply blank = qv::SiteRequestData(
        site, " ", kCnpj, "RecebePessoa", [] { return std::make_unique<qv::TJsonValueBuilder>(); });
    EXPECT_FALSE(blank.success);
    EXPECT_EQ(sim.RequestCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(qv::ErrorLogPath()));
    // a receiver that fails ends the exchange, logged as a failed exchange
    struct Failing : qv::TJsonValueBuilder {
        void OnKey(std::string_view) override { throw qv::Exception("receiver failed"); }
    };
    sim.QueueReply("RecebePessoa", 200, R"({"success":true,"data":{"a":1}})");
    const qv::TSiteDataReply failed = qv::SiteRequestData(site, "Recebe", kCnpj, "RecebePessoa",
                                                          [] { return std::make_unique<Failing>(); });
    EXPECT_EQ(failed.data, nullptr);
    EXPECT_FALSE(failed.success);
    // The receiver's own message becomes the failure line.
    EXPECT_EQ(LogLines().back(), Cp(kError + "receiver failed"));
}

}  // namespace

namespace {

// A reply kept while it arrives (over the 16 MiB held in memory, the rest in its file) is read as
// its bytes arrive rather than once the transfer has ended; the transfer never waits for the
// reading, so the exchange's time-out (1 s here) counts the transfer alone; and a failed transfer
// fails the exchange whatever the reading met.
TEST_F(SiteRequestTest, AReplyKeptWhileItArrivesIsReadAsItArrives) {
    using Clock = std::chrono::steady_clock;
    // Counts the list's items into the test's own variables (a failed request drops its
    // receiver); may wait at the first of them, or fail there.
    struct Items : qv::TJsonEvents {
        // The counters live in the test's own variables, because the receiver is dropped when a
        // request fails and its fields would be lost with it.
        Items(size_t& count, Clock::time_point& lastAt) : Count(count), LastAt(lastAt) {}
        int Depth = 0;
        size_t& Count;
        Clock::time_point& LastAt;
        std::chrono::milliseconds Wait{0};
        bool Fail = false;
        void OnObjectBegin() override {
            // Depth 1 is the "data" object, so depth 2 is one list item. Only the first item
            // (Count still 0) waits or throws.
            if (++Depth == 2 && Count == 0) {
                if (Fail) throw qv::Exception("receiver failed");
                std::this_thread::sleep_for(Wait);
            }
        }
        void OnObjectEnd() override {
            // The post-decrement compares the depth before leaving, so only the close of an item
            // counts.
            if (Depth-- == 2) {
                ++Count;
                // Records when the most recent item was read, for comparison with when the server
                // sent the tail.
                LastAt = Clock::now();
            }
        }
        // The other events are not needed for counting items.
        void OnArrayBegin() override {}
        void OnArrayEnd() override {}
        void OnKey(std::string_view) override {}
        void OnString(std::string_view) override {}
        void OnInt64(int64_t) override {}
        void OnUint64(uint64_t) override {}
        void OnDouble(double, std::string_view) override {}
        void OnBool(bool) override {}
        void OnNull() override {}
    };
    // Worked size: {"nome":" is 9 bytes, then 90 x, then "} is 2, so each item is 101 bytes, or
    // 102 with its comma.
    const std::string item = R"({"nome":")" + std::string(90, 'x') + R"("})";
    // 20 MiB is 20 × 1048576 bytes, which is more than the 16 MiB kept in memory, so the end of
    // the reply goes to the file.
    const uint64_t total = 20u << 20;
    // Resets the counters and makes a spooled request whose receivers wait or fail as asked.
    auto exchange = [&](qvtest::StreamingServer& server, std::chrono::milliseconds wait, bool fail,
                        size_t& count, Clock::time_point& lastAt) {
        count = 0;
        lastAt = Clock::time_point();
        return qv::SiteRequestData(
            {"127.0.0.1", server.PortText()}, "Recebe", kCnpj, "RecebePessoa",
            [&] {
                auto reader = std::make_unique<Items>(count, lastAt);
                reader->Wait = wait;
                reader->Fail = fail;
                return reader;
            },
            home.Path() / "inbox");
    };
    const std::string head = R"({"success":true,"data":{"ownsObjects":true,"listHelper":[)";
    // the items a whole reply from the server holds
    auto sent = [&](const qvtest::StreamingServer& server) {
        // Inverts the length rule: remove the head and the 3 tail bytes, add back the comma the
        // last item lacks, and divide by 102. Worked: three items give head + 306 − 1 + 3 bytes,
        // which brings back 3.
        return (server.BytesSent() - head.size() - 3 + 1) / (item.size() + 1);
    };
    size_t count = 0;
    Clock::time_point lastAt;

    // The last item is read while the transfer waits before the reply's end.
    {
        ClearLog();
        // A 20 MiB reply that pauses 600 ms before its tail.
        qvtest::StreamingServer server(head, item, total, "]}}", ",");
        server.PauseBeforeTail(std::chrono::milliseconds(600));
        const qv::TSiteDataReply r = exchange(server, std::chrono::milliseconds(0), false, count, lastAt);
        EXPECT_TRUE(r.success);
        ASSERT_NE(r.data, nullptr);
        // 16 × 1048576 / 101 is about 166111, so items past the in-memory part were also read.
        EXPECT_GT(count, 16u * 1024 * 1024 / item.size());
        EXPECT_EQ(count, sent(server));
        // The last item was read before the tail went out, during the pause, not after the
        // transfer had ended.
        EXPECT_LT(lastAt, server.TailSentAt()) << "read only once the transfer had ended";
        EXPECT_EQ(LogLines().size(), 1u);  // the request alone
    }
    // A reading that takes longer than the time-out does not fail an exchange that takes less.
    {
        ClearLog();
        // A 64 KiB reply that arrives quickly, while the receiver sleeps 1.5 s at its first item.
        qvtest::StreamingServer server(head, item, 64 * 1024, "]}}", ",");
        const auto t0 = Clock::now();
        const qv::TSiteDataReply r = exchange(server, std::chrono::milliseconds(1500), false, count, lastAt);
        // The reading alone took longer than the one-second time-out.
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1500));
        EXPECT_TRUE(r.success);
        EXPECT_NE(r.data, nullptr);
        EXPECT_EQ(count, sent(server));
        // Worked: 65536 / 102 is about 642 items, more than 500.
        EXPECT_GT(count, 500u);
        EXPECT_EQ(LogLines().size(), 1u);
    }
    // The reading fails: the exchange fails with the reading's error once the transfer has ended.
    {
        ClearLog();
        // The receiver throws at the first item of a 20 MiB reply.
        qvtest::StreamingServer server(head, item, total, "]}}", ",");
        const qv::TSiteDataReply r = exchange(server, std::chrono::milliseconds(0), true, count, lastAt);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.data, nullptr);
        // The failed reading did not cut the transfer, which ran to its last byte.
        EXPECT_GE(server.BytesSent(), total) << "the transfer ended whole";
        // The reading's error is what is logged once the transfer has ended.
        EXPECT_EQ(LogLines().back(), Cp(kError + "receiver failed"));
    }
    // Both fail (the transfer past its time-out): the exchange fails with the transfer's error.
    {
        ClearLog();
        qvtest::StreamingServer server(head, item, 64 * 1024, "]}}", ",");
        // A 2.5 s pause is past the one-second time-out, and the receiver also throws.
        server.PauseBeforeTail(std::chrono::milliseconds(2500));
        const qv::TSiteDataReply r = exchange(server, std::chrono::milliseconds(0), true, count, lastAt);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.data, nullptr);
        const auto lines = LogLines();
        ASSERT_EQ(lines.size(), 2u);
        // When both fail, the logged line is the transfer's time-out and not the receiver's error.
        EXPECT_NE(lines[1].find("timed out"), std::string::npos) << lines[1];
    }
    // nothing of any of them is left in the folder
    EXPECT_TRUE(!std::filesystem::exists(home.Path() / "inbox") ||
                std::filesystem::is_empty(home.Path() / "inbox"));
}

TEST_F(SiteRequestTest, RepliesOverTheLimitEndTheExchangeAsFailedWithALogLine) {
    qv::TAppConfig cfg = qv::AppConfig();
    // The setting is in MiB, so the limit here is 1048576 bytes.
    cfg.HttpMaxReply = 1;  // MiB
    qv::SetAppConfig(cfg);
    const std::string list = R"({"ownsObjects":true,"listHelper":[]})";
    const std::string envelope = R"({"success":true,"data":")";
    // Builds the expected line for the server on the given port.
    auto tooLarge = [&](const std::string& port) {
        return Cp(kError + "The reply from http://127.0.0.1:" + port +
                  "/sinc/EnviaBanner exceeds the limit of 1 MiB (QUORVEL HttpMaxReply)");
    };

    // A length announced over the limit: refused before the body is read.
    ClearLog();
    // The reply is the envelope, 1 MiB of "a", and 2 closing bytes, so it is 26 bytes over the
    // limit.
    sim.QueueReply("EnviaBanner", 200, envelope + std::string(1024 * 1024, 'a') + "\"}");
    qv::TSiteReply r = qv::SiteRequest(site, list, kCnpj, "EnviaBanner");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.result, "");
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], tooLarge(sim.WebPortText()));

    // Just under the limit: read whole.
    ClearLog();
    // Worked: the envelope is 24 bytes, so 1048576 − 24 − 2 = 1048550 "b" make the body exactly 1
    // MiB. A body equal to the limit is accepted.
    const std::string fits(1024 * 1024 - envelope.size() - 2, 'b');
    sim.QueueReply("EnviaBanner", 200, envelope + fits + "\"}");
    r = qv::SiteRequest(site, list, kCnpj, "EnviaBanner");
    EXPECT_TRUE(r.success);
    // "data" holds a string, so the result is that string written as JSON, quotes included.
    EXPECT_EQ(r.result, "\"" + fits + "\"");
    EXPECT_EQ(LogLines().size(), 1u);

    // No length announced and no end: reading stops at the limit.
    ClearLog();
    // No announced length and no end, so the limit can only be found while reading.
    qvtest::StreamingServer endless(envelope, "c");
    r = qv::SiteRequest({"127.0.0.1", endless.PortText()}, list, kCnpj, "EnviaBanner");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.result, "");
    lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], tooLarge(endless.PortText()));
    // One connection means the client did not retry after stopping.
    EXPECT_EQ(endless.Connections(), 1);
    EXPECT_LT(endless.BytesSent(), 16u * 1024 * 1024) << "the client stopped reading";

    // A reply that is not JSON ends the exchange at its first wrong byte, with the parser's message.
    ClearLog();
    // The server answers "<html>" followed by endless "x", so the parser fails at the first byte.
    qvtest::StreamingServer junk("<html>", "x");
    r = qv::SiteRequest({"127.0.0.1", junk.PortText()}, list, kCnpj, "EnviaBanner");
    EXPECT_FALSE(r.success);
    lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    // (the reply as far as it came: "<html>" alone, or some of the x after it, as the pieces fell)
    const std::string said = Cp(kError + ParseError("<html>") + " (reply: HTTP 200, application/json, ");
    // Only the prefix is compared, because how much of the reply's text came before the cut
    // depends on how the pieces arrived.
    EXPECT_EQ(lines[1].substr(0, said.size()), said) << lines[1];
    EXPECT_LT(junk.BytesSent(), 16u * 1024 * 1024);
}

// Behind a proxy whose service is down, the proxy's own page comes back: the log line says what
// came (status, content type, the page's text without its markup), for the web service as read
// whole, as read while it arrives (with and without a spool), and for Pos Controle.
TEST_F(SiteRequestTest, AProxysErrorPageIsLoggedWithStatusTypeAndText) {
    // The proxy's HTTP port leads to a service that is down, so it answers with its own 502 page.
    qvtest::TestProxy proxy;
    // The proxy is addressed as if it were the web service.
    const qv::TSiteAddress behind{proxy.Host(), std::to_string(proxy.HttpPort)};
    const std::string content = R"({"ownsObjects":true,"listHelper":[]})";
    // The expected line stops after the opening quote of the page's text, because the rest depends
    // on the page.
    const std::string expected = kError +
                                 "Invalid JSON text at offset 0: syntax error (reply: HTTP 502, text/html, "
                                 "\"502 Bad Gateway 502 Bad Gateway nginx";
    // Returns "" when the log is empty, so the starts-with check fails with a readable message
    // instead of indexing past the end.
    auto lastLine = [&] {
        const auto lines = LogLines();
        return lines.empty() ? std::string() : lines.back();
    };
    ClearLog();
    EXPECT_EQ(qv::SiteRequest(behind, content, kCnpj, "EnviaGrupo").result, "");
    // rfind(x, 0) == 0 checks that the line starts with x.
    EXPECT_EQ(lastLine().rfind(Cp(expected), 0), 0u) << lastLine();
    // An empty path means no spool folder, so both kinds of SiteRequestData are checked.
    for (const bool spooled : {false, true}) {
        ClearLog();
        const qv::TSiteDataReply r = qv::SiteRequestData(
            behind, content, kCnpj, "EnviaGrupo", [] { return std::make_unique<qv::TJsonValueBuilder>(); },
            spooled ? home.Path() / "spool" : std::filesystem::path());
        EXPECT_FALSE(r.success);
        EXPECT_EQ(lastLine().rfind(Cp(expected), 0), 0u) << lastLine();
    }
    // the text is one line of at most 200 characters, the markup gone
    const std::string line = lastLine();
    // The page's text starts after the first quote on the line.
    const size_t quote = line.find('"');
    ASSERT_NE(quote, std::string::npos);
    // The text is what comes after the quote, minus the closing quote and ")". Worked: line.size()
    // − quote − 3 characters, at most 200.
    EXPECT_LE(line.size() - quote - 3, 200u);
    // No '<' anywhere on the line means the markup was stripped.
    EXPECT_EQ(line.find('<'), std::string::npos);

    // Pos Controle goes to the same proxy and must describe the page in its errorText, the same
    // way.
    const qv::TPosReply pos = qv::PosRequest(
        {"http://" + proxy.Host() + ":" + std::to_string(proxy.HttpPort) + "/", "sub-key", "u", "p"}, "POST",
        "products", "[]");
    EXPECT_EQ(pos.reply, "");
    EXPECT_NE(pos.errorText.find("HTTP 502, text/html, \"502 Bad Gateway"), std::string::npos)
        << pos.errorText;
}

// Replies are asked for compressed; one that comes compressed is read as the plain one would be.
TEST_F(SiteRequestTest, RepliesAreAskedForCompressed) {
    qvtest::TestProxy proxy;
    const qv::TSiteReply r = qv::SiteRequest({proxy.Host(), std::to_string(proxy.HttpPort)},
                                             R"({"ownsObjects":true,"listHelper":[]})", kCnpj, "EnviaBanner");
    EXPECT_TRUE(r.success);
    // Sixty items that all carry the same text, which makes the reply compress well.
    EXPECT_EQ(r.result.rfind(R"([{"id":1,"texto":"uma linha repetida"},{"id":2,)", 0), 0u) << r.result;
    EXPECT_NE(r.result.find(R"({"id":60,"texto":"uma linha repetida"}])"), std::string::npos);
    // nginx writes its access line once it has finished the request, which may be just after the
    // client has read the reply
    std::string log = proxy.AccessLog();
    // The access log is checked every 50 ms, for at most 200 tries, about 10 s.
    for (int i = 0; i < 200 && log.find("/sinc/EnviaBanner ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = proxy.AccessLog();
    }
    const size_t at = log.find("/sinc/EnviaBanner ");
    ASSERT_NE(at, std::string::npos) << log;
    // Only this request's line is taken, up to its line end.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // The line has to show that the client offered both gzip and deflate.
    EXPECT_NE(line.find("gzip"), std::string::npos) << line;
    EXPECT_NE(line.find("deflate"), std::string::npos) << line;
    EXPECT_NE(line.substr(line.rfind(' ')), " -") << line;  // it went compressed
    // and from the simulated service, which sends plain replies, nothing changes (the other tests)
}

// HTTPS to a peer whose certificate a private CA signed: refused against the system's store,
// taken once QUORVEL CaFile names that CA.
TEST_F(SiteRequestTest, APrivateCaIsTrustedThroughCaFile) {
    qvtest::TestProxy proxy;
    const qv::TPosSettings pos{"https://" + proxy.Host() + ":" + std::to_string(proxy.HttpsPort) + "/",
                               "sub-key", "loja", "senha"};
    // Clears any token held from earlier, so PosAuthenticate really makes the HTTPS exchange.
    qv::ResetPosToken();
    ClearLog();
    // Against the system's certificate store, the private CA is not trusted, and the one log line
    // says so.
    EXPECT_FALSE(qv::PosAuthenticate(pos));
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("certificate"), std::string::npos) << lines[0];

    // The config is rewritten with CaFile naming the proxy's CA, and must be loaded again before
    // it takes effect.
    home.WriteConfig("[QUORVEL]\r\nWebServiceKey=" + kKey + "\r\nCaFile=" + proxy.CaFile().string() + "\r\n");
    qv::LoadAppConfig();
    EXPECT_EQ(qv::AppConfig().CaFile, proxy.CaFile());
    EXPECT_TRUE(qv::PosAuthenticate(pos));
    // The token the proxy's service hands out shows that the HTTPS exchange succeeded.
    EXPECT_EQ(qv::PosToken(), "token-por-https");
    // The token is cleared, so later tests start without one.
    qv::ResetPosToken();
}

}  // namespace
