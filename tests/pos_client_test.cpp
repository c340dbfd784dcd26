// The Pos Controle client against the simulated service: the token request, the POST and GET
// forms, the re-written reply, errors, the renewal rule with a set clock, concurrent renewals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "PeerSim.h"
#include "client/thread/PosSalesLastRun.h"
#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/PosClient.h"
#include "shared/TextUtil.h"
#include "support/StreamingServer.h"
#include "support/TestSupport.h"

namespace {

// The prefix of the error-log line written when the token request fails with an error; tests
// compare it after `Utf8ToCp1252`, because that is the form found in the log file, and the
// trailing space separates it from the error's own message.
const std::string kAuthError = "Erro ao Fazer a Autenticação do Pos Controle ";

// Each test gets a temporary home with its own INI, a process clock fixed at 2025-03-05 10:00:00,
// and a simulated service that issues tokens only for the key, user and password given here.
class PosClientTest : public ::testing::Test {
protected:
    // `HttpTimeout=1` (seconds) is what makes the simulator's 3000 ms slow fault a time-out, and
    // the expected message quotes that "1 s".
    qvtest::TempHome home{
        "[QUORVEL]\r\nWebServiceKey=K9x2Lm4Pq7\r\nHttpConnectTimeout=2\r\nHttpTimeout=1\r\n"};
    qvtest::ScopedClock clock{qv::EncodeDateTime(2025, 3, 5, 10, 0, 0)};
    peersim::TPeerSim sim{{.PosKey = "sub-key", .PosUser = "loja", .PosPass = "s3nha/ç"}};
    // Filled in `SetUp`, since the simulator's URL is known only after `Start`.
    qv::TPosSettings pos;

    // The config is loaded from the temporary home before any request, and the process-wide token
    // is cleared so that no token from an earlier test counts as fresh.
    void SetUp() override {
        qv::LoadAppConfig();
        qv::ResetPosToken();
        sim.Start();
        pos = {sim.PosUrl(), "sub-key", "loja", "s3nha/ç"};
    }
    // The token and config are process-wide, so both are reset here; otherwise the next test in
    // the binary would inherit them.
    void TearDown() override {
        qv::ResetPosToken();
        qv::SetAppConfig(qv::TAppConfig{});
    }

    // Returns the error log's messages without their timestamps; a missing log file gives an empty
    // list, and a last line without CRLF is left out.
    std::vector<std::string> LogMessages() {
        std::vector<std::string> out;
        if (!std::filesystem::exists(qv::ErrorLogPath())) return out;
        const std::string all = qvtest::ReadFile(qv::ErrorLogPath());
        size_t pos = 0, eol;
        while ((eol = all.find("\r\n", pos)) != std::string::npos) {
            // Each log line starts with "dd/mm/yyyy hh:nn:ss - ", which is 22 characters (10 + 1 +
            // 8 + 3), so the message starts 22 characters after the line start.
            out.push_back(all.substr(pos + 22, eol - pos - 22));
            pos = eol + 2;
        }
        return out;
    }
};

// The token request is a multipart form of exactly three parts in this order, one of them named
// Content-Type; it carries the subscription key but no Authorization header. The stored token time
// is the fixed clock's 10:00:00.
TEST_F(PosClientTest, TokenRequestFieldsAndHeader) {
    ASSERT_TRUE(qv::PosAuthenticate(pos));
    const auto reqs = sim.Requests("auth/token");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    EXPECT_EQ(q.Method, "POST");
    EXPECT_EQ(q.Target, "/v2/auth/token");
    EXPECT_EQ(q.Header("Ocp-Apim-Subscription-Key"), "sub-key");
    EXPECT_TRUE(qv::StartsWith(q.Header("Content-Type"), "multipart/form-data; boundary="))
        << q.Header("Content-Type");
    EXPECT_FALSE(q.HasHeader("Authorization"));
    ASSERT_EQ(q.Parts.size(), 3u);
    const std::pair<std::string, std::string> fields[] = {
        {"Content-Type", "application-x-www-form-urlencoded"}, {"username", "loja"}, {"password", "s3nha/ç"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(q.Parts[i].Name, fields[i].first);
        EXPECT_EQ(q.Parts[i].Content, fields[i].second);
    }
    EXPECT_EQ(qv::PosToken(), sim.IssuedTokens().at(0));
    EXPECT_EQ(qv::PosTokenTime(), qv::EncodeDateTime(2025, 3, 5, 10, 0, 0));
    EXPECT_TRUE(LogMessages().empty());
}

// The first token is taken at 10:00 and the clock then moves to 11:00, so the stored time shows
// whether a case replaced the token: 11:00 on success, 10:00 when the old pair was kept.
TEST_F(PosClientTest, TokenReplies) {
    ASSERT_TRUE(qv::PosAuthenticate(pos));
    const std::string first = qv::PosToken();
    clock.Set(qv::EncodeDateTime(2025, 3, 5, 11, 0, 0));
    struct Case {
        int Status;
        std::string Reply;
        bool Result;
        std::string Token;   // the stored token afterwards
        std::string Logged;  // "" for nothing
    };
    const Case cases[] = {
        {200, R"({"jwt":"   "})", false, first, ""},
        {200, R"({"jwt":null})", false, first, ""},
        {401, R"({"statusCode":401,"message":"Unauthorized"})", false, first, ""},
        {200, "<html>gateway</html>", false, first, kAuthError + "Invalid JSON text at offset 0"},
        {200, R"(["jwt"])", false, first, kAuthError + "JSON text is an array, not an object"},
        {200, R"({"JWT":" tok-2 "})", true, " tok-2 ", ""},  // name in any case; not trimmed
    };
    for (const auto& c : cases) {
        // The log is removed before each case, so the log check sees only that case's lines.
        std::filesystem::remove(qv::ErrorLogPath());
        sim.QueueReply("auth/token", c.Status, c.Reply);
        EXPECT_EQ(qv::PosAuthenticate(pos), c.Result) << c.Reply;
        EXPECT_EQ(qv::PosToken(), c.Token) << c.Reply;
        EXPECT_EQ(qv::PosTokenTime(), qv::EncodeDateTime(2025, 3, 5, c.Result ? 11 : 10, 0, 0)) << c.Reply;
        const auto log = LogMessages();
        if (c.Logged.empty()) {
            EXPECT_TRUE(log.empty()) << c.Reply;
        } else {
            ASSERT_EQ(log.size(), 1u) << c.Reply;
            // Only the prefix is compared because the logged message can go on past the expected
            // text.
            EXPECT_EQ(log[0].substr(0, qv::Utf8ToCp1252(c.Logged).size()), qv::Utf8ToCp1252(c.Logged))
                << log[0];
        }
    }
    // wrong credentials: the service's refusal is a JSON object without "jwt"
    pos.Pass = "errada";
    // With a wrong password the reply has no "jwt": the call returns false and keeps " tok-2 "
    // from the last case.
    EXPECT_FALSE(qv::PosAuthenticate(pos));
    EXPECT_EQ(qv::PosToken(), " tok-2 ");
}

TEST_F(PosClientTest, RefusedTokenRequestIsLogged) {
    sim.SetFault("auth/token", {.Kind = peersim::TFaultKind::Refuse});
    EXPECT_FALSE(qv::PosAuthenticate(pos));
    const auto log = LogMessages();
    ASSERT_EQ(log.size(), 1u);
    const std::string prefix =
        qv::Utf8ToCp1252(kAuthError + "Failed to connect to 127.0.0.1 port " + std::to_string(sim.PosPort()));
    EXPECT_EQ(log[0].substr(0, prefix.size()), prefix) << log[0];
    EXPECT_EQ(qv::PosToken(), "");
}

TEST_F(PosClientTest, PostFormAndReplyRewritten) {
    ASSERT_TRUE(qv::PosAuthenticate(pos));
    const std::string body =
        R"({"ProductGroups":[{"ProductGroupID":"","StatusID":"S","Name":"12-Caf\u00e9s"}]})";
    // A POST sends the body unchanged as application/json, with the bearer token and the
    // subscription key.
    const qv::TPosReply r = qv::PosRequest(pos, "POST", "productgroups", body);
    EXPECT_EQ(r.errorText, "");
    EXPECT_EQ(
        r.reply,
        R"({"retorno":[{"msg":"Inserido com sucesso","Name":"12-Caf\u00e9s","ProductGroupID":"5151A000-0000-4000-8000-000000000001"}]})");
    const auto q = sim.Requests("productgroups").at(0);
    EXPECT_EQ(q.Method, "POST");
    EXPECT_EQ(q.Target, "/v2/productgroups");
    EXPECT_EQ(q.Body, body);
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_EQ(q.Header("Authorization"), "Bearer " + qv::PosToken());
    EXPECT_EQ(q.Header("Ocp-Apim-Subscription-Key"), "sub-key");

    // The reply is the service's object written by the toolkit's rules, whatever the status.
    sim.QueueReply(
        "products", 500,
        R"( { "Result" : [ { "InternalCode" : 15 , "ProductID" : "A1/b\u00E7", "p" : 1.50 } ] } )");
    const qv::TPosReply p = qv::PosRequest(pos, "POST", "products", "[]");
    EXPECT_EQ(p.reply, R"({"Result":[{"InternalCode":15,"ProductID":"A1\/b\u00e7","p":1.5}]})");
    EXPECT_EQ(p.errorText, "");
    EXPECT_TRUE(LogMessages().empty());
}

TEST_F(PosClientTest, WithoutTokenNoAuthorizationHeader) {
    // With no token stored, no Authorization header is sent, and the service's 401 object comes
    // back as the reply, not as errorText.
    const qv::TPosReply r = qv::PosRequest(pos, "POST", "products", "[]");
    EXPECT_EQ(r.reply, R"({"statusCode":401,"message":"Unauthorized"})");
    EXPECT_EQ(r.errorText, "");
    EXPECT_FALSE(sim.Requests("products").at(0).HasHeader("Authorization"));
}

TEST_F(PosClientTest, GetWindowAsEncodedQuery) {
    ASSERT_TRUE(qv::PosAuthenticate(pos));
    sim.QueueDownload("sales", R"({"SaleID":"901","DatetimeSale":"2025-03-05T09:12:00","SaleItems":[]})");
    const std::string window = R"({"datetimeini":"2025-03-05 08:00:00","datetimeend":"2025-03-05 23:59:59"})";
    // For a GET the window object becomes the query string, one name=value per member in order,
    // with spaces as %20 and colons as %3A; the body is empty but Content-Type is still sent. The
    // reply wraps the queued sales in {"Sales":[...]}.
    const qv::TPosReply r = qv::PosRequest(pos, "GET", "sales", window);
    EXPECT_EQ(r.errorText, "");
    EXPECT_EQ(r.reply, R"({"Sales":[{"SaleID":"901","DatetimeSale":"2025-03-05T09:12:00","SaleItems":[]}]})");
    const auto q = sim.Requests("sales").at(0);
    EXPECT_EQ(q.Method, "GET");
    EXPECT_EQ(q.Target,
              "/v2/sales?datetimeini=2025-03-05%2008%3A00%3A00&datetimeend=2025-03-05%2023%3A59%3A59");
    EXPECT_EQ(q.Body, "");
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_EQ(q.Header("Ocp-Apim-Subscription-Key"), "sub-key");
    EXPECT_EQ(q.Header("Authorization"), "Bearer " + qv::PosToken());

    // Nothing was queued for 2025-03-06, so the list comes back as null.
    const qv::TPosReply none = qv::PosRequest(
        pos, "GET", "sales", R"({"datetimeini":"2025-03-06 00:00:00","datetimeend":"2025-03-06 23:59:59"})");
    EXPECT_EQ(none.reply, R"({"Sales":null})");
}

// The reply gives the service's "Date" header, its clock, to compare with ours.
TEST_F(PosClientTest, ReplyGivesTheServicesDateHeader) {
    ASSERT_TRUE(qv::PosAuthenticate(pos));
    const std::string window = R"({"datetimeini":"2025-03-05 08:00:00","datetimeend":"2025-03-05 23:59:59"})";
    for (int64_t offset : {0, -600, 7200}) {
        SCOPED_TRACE(offset);
        // The offset is in seconds: the simulator's clock is set that far from ours, so the parsed
        // Date header minus our local clock converted to Unix time must equal it. For example,
        // -600 means the service runs ten minutes behind.
        sim.SetPosClock(offset, std::nullopt);
        const qv::TPosReply r = qv::PosRequest(pos, "GET", "sales", window);
        EXPECT_EQ(r.errorText, "");
        const std::optional<int64_t> at = qv::ParseHttpDate(r.date);
        ASSERT_TRUE(at.has_value()) << r.date;
        EXPECT_EQ(*at - qv::LocalToUnix(qv::Now()), offset);
    }
}

// `ParseHttpDate` takes only the fixed form: a two-digit day, a known month, an hour below 24 and
// "GMT". The expected numbers are the ones this test asserts.
TEST(PosTimes, HttpDatesAndSaleTimesWithTheirZones) {
    EXPECT_EQ(qv::ParseHttpDate("Wed, 05 Mar 2025 13:00:00 GMT"), std::optional<int64_t>(1741179600));
    EXPECT_EQ(qv::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<int64_t>(784111777));
    for (const char* bad : {"", "yesterday", "Wed, 05 Mar 2025 13:00:00 UTC", "Wed, 5 Mar 2025 13:00:00 GMT",
                            "Wed, 05 Foo 2025 13:00:00 GMT", "Wed, 05 Mar 2025 25:00:00 GMT"})
        EXPECT_FALSE(qv::ParseHttpDate(bad).has_value()) << bad;

    struct Case {
        const char* Text;
        const char* Wall;  // "" when refused
        std::optional<int> Offset;
    };
    // Wall is the text's own clock reading, unchanged; Offset is in minutes east of UTC (-03:00
    // gives -180, +0530 gives 330, Z gives 0, no zone gives nullopt), and a fraction of a second
    // is dropped. The empty-Wall rows must throw: a date alone, a one-digit zone hour, " GMT",
    // -15:00, or "." with no digits.
    const Case cases[] = {
        {"2025-03-05T13:00:00", "2025-03-05 13:00:00", std::nullopt},
        {"2025-03-05 13:00:00", "2025-03-05 13:00:00", std::nullopt},
        {"2025-03-05T13:00:00Z", "2025-03-05 13:00:00", 0},
        {"2025-03-05T13:00:00.120Z", "2025-03-05 13:00:00", 0},
        {"2025-03-05T13:00:00-03:00", "2025-03-05 13:00:00", -180},
        {"2025-03-05T13:00:00.5+0530", "2025-03-05 13:00:00", 330},
        {"2025-03-05T13:00:00-03", "2025-03-05 13:00:00", -180},
        {"2025-03-05", "", std::nullopt},
        {"", "", std::nullopt},
        {"2025-03-05T13:00:00+3", "", std::nullopt},
        {"2025-03-05T13:00:00 GMT", "", std::nullopt},
        {"2025-03-05T13:00:00-15:00", "", std::nullopt},
        {"2025-03-05T13:00:00.Z", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        if (!*c.Wall) {
            EXPECT_THROW(qv::ParsePosTime(c.Text), qv::EConvertError);
            continue;
        }
        const qv::TPosTime t = qv::ParsePosTime(c.Text);
        EXPECT_EQ(qv::FormatDateTime("yyyy-mm-dd hh:nn:ss", t.Wall), c.Wall);
        EXPECT_EQ(t.Offset, c.Offset);
    }
    // in a zone's wall clock and back
    EXPECT_EQ(qv::ZoneToUnix(qv::EncodeDateTime(2025, 3, 5, 10, 0, 0), -180), 1741179600);
    EXPECT_EQ(qv::UnixToZone(1741179600, -180), qv::EncodeDateTime(2025, 3, 5, 10, 0, 0));
}

// A data text that is not a JSON object, a reply that is not JSON, an unsupported method and a
// time-out each give an empty reply and an errorText; none of them reaches the log.
TEST_F(PosClientTest, ErrorsGiveErrorTextAndAreNotLogged) {
    ASSERT_TRUE(qv::PosAuthenticate(pos));
    struct Case {
        std::string Method, Resource, Data, ErrorPrefix;
    };
    sim.SetFault("products", {.Kind = peersim::TFaultKind::NotJson});
    const Case cases[] = {
        {"GET", "sales", "[1]", "JSON text is an array, not an object"},
        {"GET", "sales", "datetimeini", "Invalid JSON text at offset 0"},
        {"POST", "products", "[]", "Invalid JSON text at offset 0"},
        {"PUT", "products", "[]", "Unsupported method: PUT"},
    };
    for (const auto& c : cases) {
        const qv::TPosReply r = qv::PosRequest(pos, c.Method, c.Resource, c.Data);
        EXPECT_EQ(r.reply, "") << c.Data;
        EXPECT_EQ(r.errorText.substr(0, c.ErrorPrefix.size()), c.ErrorPrefix) << r.errorText;
    }
    sim.SetFault("sales", {.Kind = peersim::TFaultKind::Slow, .DelayMs = 3000});
    const qv::TPosReply slow =
        qv::PosRequest(pos, "GET", "sales", R"({"datetimeini":"a","datetimeend":"b"})");
    EXPECT_EQ(slow.reply, "");
    // `pos.Url` ends with "/", so the URL in the message is the base URL followed by "v2/sales".
    EXPECT_EQ(slow.errorText,
              "The exchange with " + pos.Url +
                  "v2/sales timed out: nothing sent or received for 1 s (QUORVEL HttpTimeout)");
    EXPECT_TRUE(LogMessages().empty());
}

// Renewal is due when there is no token, or when 41 minutes or more have passed since it was
// obtained. The time is measured across midnight and days: 23:50 to 00:10 is 20 minutes (no
// renewal), 23:50 to 00:31 is 41 minutes (renewal).
TEST_F(PosClientTest, RenewalRuleByDateAndTime) {
    using qv::EncodeDateTime;
    struct Case {
        qv::TDateTime Obtained;  // zero: no token
        qv::TDateTime Now;
        bool Renew;
    };
    // The default-built `TDateTime` is the zero value that means "no token".
    const qv::TDateTime none;
    const Case cases[] = {
        {none, EncodeDateTime(2025, 3, 5, 10, 0, 0), true},  // started at 10:00, no token yet
        {none, EncodeDateTime(2025, 3, 5, 0, 20, 0), true},  // started at 00:20: no token yet either
        {EncodeDateTime(2025, 3, 5, 10, 0, 0), EncodeDateTime(2025, 3, 5, 10, 40, 59), false},
        {EncodeDateTime(2025, 3, 5, 10, 0, 0), EncodeDateTime(2025, 3, 5, 10, 41, 0), true},
        {EncodeDateTime(2025, 3, 5, 23, 50, 0), EncodeDateTime(2025, 3, 6, 0, 10, 0),
         false},  // 20 minutes across midnight
        {EncodeDateTime(2025, 3, 5, 23, 50, 0), EncodeDateTime(2025, 3, 6, 0, 31, 0), true},
        {EncodeDateTime(2025, 3, 5, 10, 0, 0), EncodeDateTime(2025, 3, 6, 10, 5, 0),
         true},  // a day and 5 minutes
    };
    for (const auto& c : cases) {
        // Each case starts without a token, so only that case's `Obtained` time counts.
        qv::ResetPosToken();
        if (c.Obtained != none) {
            clock.Set(c.Obtained);
            ASSERT_TRUE(qv::PosAuthenticate(pos));
        }
        clock.Set(c.Now);
        EXPECT_EQ(qv::PosTokenNeedsRenewal(), c.Renew)
            << qv::DateTimeToIsoZ(c.Obtained) << " " << qv::DateTimeToIsoZ(c.Now);
        const size_t before = sim.RequestCount("auth/token");
        EXPECT_TRUE(qv::PosReady(pos));
        // `PosReady` makes a token request exactly when renewal was due, and leaves the token
        // fresh either way.
        EXPECT_EQ(sim.RequestCount("auth/token"), before + (c.Renew ? 1 : 0));
        EXPECT_FALSE(qv::PosTokenNeedsRenewal());
    }
    // A blank subscription key: no Pos Controle work at all, no request.
    qv::ResetPosToken();
    const size_t before = sim.RequestCount();
    // A key of blanks stops `PosReady` before any request, so the simulator's total count does not
    // move.
    EXPECT_FALSE(qv::PosReady({pos.Url, "  ", pos.User, pos.Pass}));
    EXPECT_EQ(sim.RequestCount(), before);
    // A failed renewal: false, and the next step tries again.
    sim.QueueReply("auth/token", 200, R"({"jwt":""})");
    EXPECT_FALSE(qv::PosReady(pos));
    EXPECT_TRUE(qv::PosReady(pos));
}

TEST_F(PosClientTest, TwoThreadsRenewingAtOnce) {
    // Both token requests are made and overlap; the pair stays whole (token and time of one reply).
    sim.SetFault("auth/token", {.Kind = peersim::TFaultKind::Slow, .DelayMs = 300});
    bool a = false, b = false;
    std::thread t1([&] { a = qv::PosAuthenticate(pos); });
    std::thread t2([&] { b = qv::PosAuthenticate(pos); });
    t1.join();
    t2.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    const auto tokens = sim.IssuedTokens();
    ASSERT_EQ(tokens.size(), 2u);
    const qv::TPosTokenPair pair = qv::PosTokenPair();
    EXPECT_TRUE(pair.Token == tokens[0] || pair.Token == tokens[1]) << pair.Token;
    EXPECT_EQ(pair.Time, qv::EncodeDateTime(2025, 3, 5, 10, 0, 0));

    // Steps of two workers checking freshness at once: one renewal between them.
    clock.Set(qv::EncodeDateTime(2025, 3, 5, 11, 0, 0));
    bool c = false, d = false;
    std::thread t3([&] { c = qv::PosReady(pos); });
    std::thread t4([&] { d = qv::PosReady(pos); });
    t3.join();
    t4.join();
    EXPECT_TRUE(c);
    EXPECT_TRUE(d);
    EXPECT_EQ(sim.IssuedTokens().size(), 3u);
    EXPECT_EQ(qv::PosToken(), sim.IssuedTokens()[2]);
    EXPECT_EQ(qv::PosTokenTime(), qv::EncodeDateTime(2025, 3, 5, 11, 0, 0));
}

}  // namespace

namespace {

TEST_F(PosClientTest, ReplyOverTheLimitIsAnErrorAndALogLine) {
    ASSERT_TRUE(qv::PosAuthenticate(pos));
    qv::TAppConfig cfg = qv::AppConfig();
    // `HttpMaxReply` is in MiB; the padding alone is 1 MiB, so the whole reply exceeds the limit.
    cfg.HttpMaxReply = 1;  // MiB
    qv::SetAppConfig(cfg);
    const std::string message =
        "The reply from " + pos.Url + "v2/products exceeds the limit of 1 MiB (QUORVEL HttpMaxReply)";
    sim.QueueReply("products", 200, R"({"Result":[],"pad":")" + std::string(1024 * 1024, 'p') + "\"}");
    const qv::TPosReply r = qv::PosRequest(pos, "POST", "products", "[]");
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(r.errorText, message);
    // Unlike the other request errors, an over-limit reply is also written to the log, with the
    // same text as errorText.
    EXPECT_EQ(LogMessages(), std::vector<std::string>{message});

    // without an announced length, and without end
    qvtest::StreamingServer endless(R"({"Sales":[{"SaleID":")", "9");
    const qv::TPosSettings there{"http://127.0.0.1:" + endless.PortText() + "/", "sub-key", "loja", "x"};
    const qv::TPosReply s = qv::PosRequest(there, "GET", "sales", R"({"datetimeini":"a","datetimeend":"b"})");
    EXPECT_EQ(s.reply, "");
    EXPECT_EQ(s.errorText,
              "The reply from " + there.Url + "v2/sales exceeds the limit of 1 MiB (QUORVEL HttpMaxReply)");
    // The first over-limit line plus this one.
    EXPECT_EQ(LogMessages().size(), 2u);
    EXPECT_LT(endless.BytesSent(), 16u * 1024 * 1024);
}

}  // namespace
