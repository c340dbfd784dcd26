// Every exchange with a peer under each way the peer can fail it, end to end against the real
// database and the simulated peers: after the failed run every row is either as it was or wholly
// written; the next run, with the peer well again, writes the rest, each row once and nothing
// twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PeerSim.h"
#include "shared/JsonToolkit.h"
#include "support/ChannelTest.h"

extern char** environ;

using namespace qv;
using peersim::TFault;
using peersim::TFaultKind;

namespace {

using Lines = std::vector<std::string>;

// The faults of one exchange, by name.
struct FaultCase {
    const char* Name;
    TFault Fault;
    bool EndSession = false;  // the program's database session ended while the exchange is in flight
};

// Ends the program's sessions on the database (application name "quorvel"), waiting until they
// are gone; the number ended.
const char* const kEndSessions =
    "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE datname = current_database() "
    "AND application_name = 'quorvel' AND pid <> pg_backend_pid()";

void PrintTo(const FaultCase& f, std::ostream* os) {
    *os << f.Name;
}

// The time-out of the exchanges is 2 s of silence (the home folder's config.ini): the slow peer
// answers after 6, well past the second or so the silence takes to be noticed on a busy machine.
const FaultCase kFaults[] = {
    {"Refused", {.Kind = TFaultKind::Refuse}},
    {"PastTheTimeOut", {.Kind = TFaultKind::Slow, .DelayMs = 6000}},
    {"Http500", {.Kind = TFaultKind::Http500}},
    {"NotJson", {.Kind = TFaultKind::NotJson}},
    {"Truncated", {.Kind = TFaultKind::Truncated}},
    {"SuccessFalse", {.Kind = TFaultKind::Failure}},
    {"PartialConfirmation", {.Kind = TFaultKind::Partial, .ConfirmEvery = 2}},
    {"IdsNotSent", {.Kind = TFaultKind::Unsent, .OtherId = 999}},
    {"SessionKilledMidBatch", {}, true},
};

// The channel fixture with the ERP login of the steps that open connections of their own, every
// table the scenarios use emptied, and the web service or Pos Controle as the peer.
class FaultsTest : public qvtest::ChannelTest {
protected:
    void Prepare(bool web, bool pos) {
        UsePrivateConnections();
        if (pos) UsePosControle();
        if (!web) {
            settings.SITE_RDW_HOST.clear();
            settings.SITE_RDW_PORT.clear();
        }
        std::filesystem::create_directories(home.Path() / "img");
        db->Exec(
            "TRUNCATE SECAO, GRUPO, VENDEDOR, PESSOA, PESSOA_PRECO, CONTAS_RECEBER, PRODUTOS, ESTOQUE, "
            "PRODUTO_FOTO, PRODUTO_CODIGO, PRODUTO_ACOMPANHAMENTO, PRODUTO_GRUPO_ACOMPANHAMENTO, PEDIDO, "
            "PEDIDO_PRODUTO, PEDIDO_PRODUTO_ACOMPANHAMENTO, PARAMETROS RESTART IDENTITY");
    }
};

std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b <= s.size()) {
        const size_t e = s.find(',', b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return out;
}

int64_t LeadingNumber(const std::string& s) {
    return std::stoll(s.substr(0, s.find_first_not_of("0123456789")));
}

// ---- uploads ------------------------------------------------------------------------------------

// What the peer's request carried: the ids of the rows it sent.
enum class TSent { WebList, WebRows, PosGroups, PosProducts };

std::set<int64_t> SentIds(TSent form, const peersim::TRecordedRequest& r) {
    std::set<int64_t> ids;
    const TJsonValue sent = JsonParse(form == TSent::WebList || form == TSent::WebRows ? r.Valor : r.Body);
    switch (form) {
        case TSent::WebList:
            for (const auto& item : sent.as_object().at("listHelper").as_array())
                ids.insert(item.as_object().at("id").to_number<int64_t>());
            break;
        case TSent::WebRows:
            for (const auto& item : sent.as_array())
                ids.insert(item.as_object().at("id").to_number<int64_t>());
            break;
        case TSent::PosGroups:
            for (const auto& g : sent.as_object().at("ProductGroups").as_array())
                ids.insert(LeadingNumber(std::string(g.as_object().at("Name").as_string())));
            break;
        case TSent::PosProducts:
            for (const auto& p : sent.as_array())
                ids.insert(p.as_object().at("Product").as_object().at("InternalCode").to_number<int64_t>());
            break;
    }
    return ids;
}

// An upload: three pending rows (1 to 3) and row 999, which is not pending; the state of every
// row as "id:flags:+" (the peer's id written) or "id:flags:-".
struct UploadCase {
    const char* Name;
    TChannel Channel;
    bool TSyncSettings::*Switch;
    bool Web;  // the web service (else Pos Controle)
    const char* Resource;
    TSent Form;
    const char* Rows;
    const char* State;    // the rows' states, comma-separated, in id order
    const char* PeerIds;  // the peer's ids written (each must be distinct)
    const char* Before;   // every row pending
    const char* After;    // every pending row confirmed
};

const UploadCase kUploads[] = {
    {"Sections", TChannel::Cadastros, &TSyncSettings::SITE_SINC_SECAO, true, "EnviaSecao", TSent::WebList,
     "INSERT INTO SECAO (ID, DESCRICAO, WEB, INSERT, UPDATE) VALUES (1, 'a', 'S', 'S', 'N'), (2, 'b', 'S', "
     "'N', "
     "'S'), (3, 'c', 'S', 'S', 'S'), (999, 'fora', 'S', 'N', 'N')",
     "SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || CASE WHEN ID_SERVIDOR IS NULL THEN '-' ELSE "
     "'+' "
     "END, ',' ORDER BY ID) FROM SECAO",
     "SELECT ID_SERVIDOR FROM SECAO", "1:SN:-,2:NS:-,3:SS:-,999:NN:-", "1:NN:+,2:NN:+,3:NN:+,999:NN:-"},
    {"Sellers", TChannel::Cadastros, &TSyncSettings::SITE_SINC_VENDEDOR, true, "EnviaVendedor",
     TSent::WebRows,
     "INSERT INTO VENDEDOR (ID, NOME, WEB, INSERT, UPDATE) VALUES (1, 'Ana', 'S', 'S', 'N'), (2, 'Bia', 'S', "
     "'N', 'S'), (3, 'Caio', 'S', 'S', 'N'), (999, 'Fora', 'S', 'N', 'N')",
     "SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || CASE WHEN ID_SERVIDOR IS NULL THEN '-' ELSE "
     "'+' "
     "END, ',' ORDER BY ID) FROM VENDEDOR",
     "SELECT ID_SERVIDOR FROM VENDEDOR", "1:SN:-,2:NS:-,3:SN:-,999:NN:-", "1:NN:+,2:NN:+,3:NN:+,999:NN:-"},
    {"Persons", TChannel::Cadastros, &TSyncSettings::SITE_SINC_ENV_PESSOA, true, "EnviaPessoa",
     TSent::WebList,
     "INSERT INTO PESSOA (ID, NOME, INSERT, UPDATE, FILIAL) VALUES (1, 'Ana', 'S', 'N', '001'), (2, 'Bia', "
     "'N', "
     "'S', '001'), (3, 'Caio', 'S', 'N', '001'), (999, 'Fora', 'N', 'N', '001')",
     "SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || CASE WHEN ID_SERVIDOR IS NULL THEN '-' ELSE "
     "'+' "
     "END, ',' ORDER BY ID) FROM PESSOA",
     "SELECT ID_SERVIDOR FROM PESSOA", "1:SN:-,2:NS:-,3:SN:-,999:NN:-", "1:NN:+,2:NN:+,3:NN:+,999:NN:-"},
    {"Products", TChannel::Produtos, &TSyncSettings::SITE_SINC_PRODUTO, true, "EnviaProduto", TSent::WebList,
     "INSERT INTO PRODUTOS (ID, NOME, WEB, INSERT, UPDATE, UPDATE_FOTO, POS_I) VALUES (1, 'a', 'S', 'S', "
     "'N', "
     "'S', 'N'), (2, 'b', 'S', 'S', 'N', 'N', 'N'), (3, 'c', 'S', 'N', 'S', 'N', 'N'), (999, 'fora', 'N', "
     "'N', "
     "'N', 'N', 'N');"
     "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, ORDEM) VALUES (21, 1, 1)",
     "SELECT string_agg(ID || ':' || INSERT || UPDATE || UPDATE_FOTO || ':' || CASE WHEN ID_SERVIDOR IS NULL "
     "THEN '-' ELSE '+' END, ',' ORDER BY ID) || ',foto ' || (SELECT string_agg(ID || ':' || CASE WHEN "
     "ID_SERVIDOR IS NULL THEN '-' ELSE '+' END, ',') FROM PRODUTO_FOTO) FROM PRODUTOS",
     "SELECT ID_SERVIDOR FROM PRODUTOS", "1:SNS:-,2:SNN:-,3:NSN:-,999:NNN:-,foto 21:-",
     "1:NNN:+,2:NNN:+,3:NNN:+,999:NNN:-,foto 21:+"},
    {"GroupsPosControle", TChannel::Cadastros, &TSyncSettings::SITE_SINC_GRUPO, false, "productgroups",
     TSent::PosGroups,
     "INSERT INTO GRUPO (ID, DESCRICAO, WEB, ATIVO_CARDAPIO, POS_I, POS_U, INSERT, UPDATE) VALUES "
     "(1, 'A', 'S', 'S', 'S', 'N', 'N', 'N'), (2, 'B', 'S', 'S', 'S', 'N', 'N', 'N'), (3, 'C', 'S', 'S', "
     "'S', "
     "'N', 'N', 'N'), (999, 'Fora', 'S', 'S', 'N', 'N', 'N', 'N')",
     "SELECT string_agg(ID || ':' || POS_I || POS_U || ':' || CASE WHEN ID_POS IS NULL THEN '-' ELSE '+' "
     "END, "
     "',' ORDER BY ID) FROM GRUPO",
     "SELECT ID_POS FROM GRUPO", "1:SN:-,2:SN:-,3:SN:-,999:NN:-", "1:NN:+,2:NN:+,3:NN:+,999:NN:-"},
    {"ProductsPosControle", TChannel::Produtos, &TSyncSettings::SITE_SINC_PRODUTO, false, "products",
     TSent::PosProducts,
     "INSERT INTO GRUPO (ID, DESCRICAO, WEB, ID_POS, POS_I, POS_U) VALUES (3, 'Pães', 'S', 'gp-3', 'N', 'N');"
     "INSERT INTO PRODUTOS (ID, ID_GRUPO, NOME_WEB, WEB, POS_I, POS_U, ID_POS) VALUES (1, 3, 'P1', 'S', 'S', "
     "'N', NULL), (2, 3, 'P2', 'S', 'S', 'N', NULL), (3, 3, 'P3', 'S', 'S', 'N', NULL), (999, 3, 'Fora', "
     "'S', "
     "'N', 'N', NULL)",
     "SELECT string_agg(ID || ':' || POS_I || POS_U || ':' || CASE WHEN ID_POS IS NULL THEN '-' ELSE '+' "
     "END, "
     "',' ORDER BY ID) FROM PRODUTOS",
     "SELECT ID_POS FROM PRODUTOS", "1:SN:-,2:SN:-,3:SN:-,999:NN:-", "1:NN:+,2:NN:+,3:NN:+,999:NN:-"},
};

void PrintTo(const UploadCase& c, std::ostream* os) {
    *os << c.Name;
}

class UploadFaults : public FaultsTest,
                     public ::testing::WithParamInterface<std::tuple<UploadCase, FaultCase>> {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        Prepare(std::get<0>(GetParam()).Web, !std::get<0>(GetParam()).Web);
    }
};

// The peer fails the exchange: each row is left as it was or written whole (a partial
// confirmation writes the confirmed rows only; a reply naming a row that was not sent writes
// nothing to it). The next run sends exactly the rows still pending and writes them once.
TEST_P(UploadFaults, EveryRowWholeAndNothingWrittenTwiceAfterTheNextRun) {
    const UploadCase& c = std::get<0>(GetParam());
    const FaultCase& f = std::get<1>(GetParam());
    db->Exec(c.Rows);
    settings.*(c.Switch) = true;
    ASSERT_EQ(db->Scalar(c.State), c.Before);

    sim.SetFault(c.Resource, f.Fault);
    std::atomic<int> ended{0};
    if (f.EndSession)
        sim.OnRequest(c.Resource, [&](const peersim::TRecordedRequest&) {
            if (ended++ == 0) {
                EXPECT_EQ(db->Scalar(kEndSessions), "1");
            }
        });
    const Lines first = Run(c.Channel);
    sim.ClearFaults();
    sim.OnRequest(c.Resource, nullptr);
    if (f.EndSession) {
        EXPECT_EQ(ended.load(), 1);
    }
    const auto before = Split(c.Before), after = Split(c.After), now = Split(db->Scalar(c.State));
    ASSERT_EQ(now.size(), before.size()) << db->Scalar(c.State);
    std::set<int64_t> pending;
    for (size_t i = 0; i < now.size(); ++i) {
        EXPECT_TRUE(now[i] == before[i] || now[i] == after[i])
            << now[i] << " is neither as it was nor written whole\n"
            << ::testing::PrintToString(first);
        if (now[i] != after[i] && std::isdigit(static_cast<unsigned char>(now[i][0])))
            pending.insert(LeadingNumber(now[i]));
    }
    const size_t sentBefore = sim.RequestCount(c.Resource);
    // the faults that answer nothing usable leave every row pending
    if (f.Fault.Kind != TFaultKind::Partial && f.Fault.Kind != TFaultKind::Unsent &&
        f.Fault.Kind != TFaultKind::Http500) {
        EXPECT_EQ(db->Scalar(c.State), c.Before) << ::testing::PrintToString(first);
    }

    const Lines next = Run(c.Channel);
    EXPECT_EQ(db->Scalar(c.State), c.After) << ::testing::PrintToString(next);
    // the second run sent exactly the rows the first left pending
    const auto reqs = sim.Requests(c.Resource);
    std::set<int64_t> resent;
    for (size_t i = sentBefore; i < reqs.size(); ++i)
        for (int64_t id : SentIds(c.Form, reqs[i])) resent.insert(id);
    EXPECT_EQ(resent, pending);
    // every peer id written once
    EXPECT_EQ(db->Scalar(std::string("SELECT count(DISTINCT x) = count(x) FROM (") + c.PeerIds + ") AS t(x)"),
              "t");
    // and a third run finds nothing left to send
    const size_t sentAfter = sim.RequestCount(c.Resource);
    Run(c.Channel);
    EXPECT_EQ(sim.RequestCount(c.Resource), sentAfter);
}

INSTANTIATE_TEST_SUITE_P(Channels, UploadFaults,
                         ::testing::Combine(::testing::ValuesIn(kUploads), ::testing::ValuesIn(kFaults)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).Name) + "_" +
                                    std::get<1>(info.param).Name;
                         });

// ---- downloads ----------------------------------------------------------------------------------

const char* const kProdutosPedido = "INSERT INTO PRODUTOS (ID, ID_SERVIDOR) VALUES (1, 7001), (2, 7101)";

// A web order with two lines, the first with a side dish.
std::string Pedido(int id) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"subTotal":42.5,"total":46,"data":"2025-03-05T00:00:00.000Z","hora":0.4375,"status":"Aguardando",)"
           R"("numero_Web":"W-)" +
           std::to_string(id) +
           R"(","cliente":"Ana Souza","insert":"S","update":"N","filial":"001","pedidoProduto":{"ownsObjects":true,)"
           R"("listHelper":[{"id":1,"id_Produto":7001,"qtd":2,"valor":15.5,"total":31,"nome_Web":"X-Burger",)"
           R"("pedidoProdutoAcompanhamento":{"ownsObjects":true,"listHelper":[{"id":1,"idProduto":7001,)"
           R"("idProdutoAcompanhamento":7101,"preco":2.5,"qtd":1,"eliminado":"N"}]}},)"
           R"({"id":2,"id_Produto":7101,"qtd":1,"valor":11.5,"total":11.5,"nome_Web":"Refri"}]}})";
}

// A download: three records queued at the peer; the state of each as one entry, in a fixed order.
struct DownloadCase {
    const char* Name;
    TChannel Channel;
    bool TSyncSettings::*Switch;
    const char* Resource;
    const char* Setup;  // SQL run first
    std::string Queued;
    const char* State;  // one entry per record written, comma-separated
    const char* Whole;  // every record written whole, once
    // A trigger ending the writing session at the second record, and its removal (what is not
    // written waits in the inbox for the next run).
    const char* Kill;
    const char* Unkill;
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.Name;
}

const DownloadCase kDownloads[] = {
    {"WebOrders", TChannel::Pedidos, &TSyncSettings::SITE_SINC_REC_PEDIDO, "RecebePedido", kProdutosPedido,
     "[" + Pedido(501) + "," + Pedido(502) + "," + Pedido(503) + "]",
     // per web order: its number, its lines and its side dishes
     "SELECT coalesce(string_agg(p.ID_SERVIDOR || ':' || (SELECT count(*) FROM PEDIDO_PRODUTO i WHERE "
     "i.ID_PEDIDO "
     "= p.ID) || ':' || (SELECT count(*) FROM PEDIDO_PRODUTO_ACOMPANHAMENTO a WHERE a.ID_PEDIDO = p.ID), ',' "
     "ORDER "
     "BY p.ID_SERVIDOR, p.ID), '') FROM PEDIDO p",
     "501:2:1,502:2:1,503:2:1",
     "CREATE FUNCTION QV_MATA() RETURNS trigger AS $$ BEGIN IF NEW.ID_SERVIDOR = 502 THEN PERFORM "
     "pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
     "CREATE TRIGGER QV_MATA BEFORE INSERT ON PEDIDO FOR EACH ROW EXECUTE FUNCTION QV_MATA()",
     "DROP TRIGGER QV_MATA ON PEDIDO; DROP FUNCTION QV_MATA()"},
    {"Persons", TChannel::Cadastros, &TSyncSettings::SITE_SINC_REC_PESSOA, "RecebePessoa", "",
     R"({"ownsObjects":true,"listHelper":[{"id":701,"nome":"Ana","insert":"S","update":"N","filial":"001"},)"
     R"({"id":702,"nome":"Bia","insert":"S","update":"N","filial":"001"},)"
     R"({"id":703,"nome":"Caio","insert":"S","update":"N","filial":"001"}]})",
     "SELECT coalesce(string_agg(ID_SERVIDOR || ':' || NOME || ':' || FILIAL || ':' || INSERT || UPDATE, ',' "
     "ORDER "
     "BY ID_SERVIDOR, ID), '') FROM PESSOA",
     "701:Ana:001:NN,702:Bia:001:NN,703:Caio:001:NN",
     "CREATE FUNCTION QV_MATA() RETURNS trigger AS $$ BEGIN IF NEW.ID_SERVIDOR = 702 THEN PERFORM "
     "pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
     "CREATE TRIGGER QV_MATA BEFORE INSERT ON PESSOA FOR EACH ROW EXECUTE FUNCTION QV_MATA()",
     "DROP TRIGGER QV_MATA ON PESSOA; DROP FUNCTION QV_MATA()"},
};

class DownloadFaults : public FaultsTest,
                       public ::testing::WithParamInterface<std::tuple<DownloadCase, FaultCase>> {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        Prepare(true, false);
    }
};

// A download under each fault of the peer, and with its session ended in the middle of writing:
// a record is in the ERP whole or not at all; the next run (the peer handing out again what it
// could not deliver, or the inbox what could not be written) leaves each record there once, and
// so does the run after it.
TEST_P(DownloadFaults, EveryRecordWholeAndOnceAfterTheNextRun) {
    const DownloadCase& c = std::get<0>(GetParam());
    const FaultCase& f = std::get<1>(GetParam());
    if (*c.Setup) db->Exec(c.Setup);
    settings.*(c.Switch) = true;
    sim.QueueDownload(c.Resource, c.Queued);
    sim.SetFault(c.Resource, f.Fault);
    if (f.EndSession) db->Exec(c.Kill);
    const Lines first = Run(c.Channel);
    sim.ClearFaults();
    if (f.EndSession) db->Exec(c.Unkill);
    const std::string written = db->Scalar(c.State);
    if (f.EndSession) {
        EXPECT_NE(written, c.Whole) << "the session was not ended";
    }
    const auto whole = Split(c.Whole);
    std::set<std::string> seen;
    if (!written.empty())
        for (const auto& e : Split(written)) {
            EXPECT_NE(std::find(whole.begin(), whole.end(), e), whole.end())
                << e << " is not whole\n"
                << ::testing::PrintToString(first);
            EXPECT_TRUE(seen.insert(e).second) << e << " written twice";
        }
    Run(c.Channel);
    EXPECT_EQ(db->Scalar(c.State), c.Whole);
    Run(c.Channel);
    EXPECT_EQ(db->Scalar(c.State), c.Whole);
}

// Partial confirmation and ids not sent are forms of upload replies; the other faults apply.
const FaultCase kDownloadFaults[] = {kFaults[0], kFaults[1], kFaults[2], kFaults[3],
                                     kFaults[4], kFaults[5], kFaults[8]};

INSTANTIATE_TEST_SUITE_P(Channels, DownloadFaults,
                         ::testing::Combine(::testing::ValuesIn(kDownloads),
                                            ::testing::ValuesIn(kDownloadFaults)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).Name) + "_" +
                                    std::get<1>(info.param).Name;
                         });

// ---- status uploads -----------------------------------------------------------------------------

// The order and telesales status uploads: marked rows go; an answer without data clears the
// marks of every row sent, anything else keeps them for the next run.
struct StatusCase {
    const char* Name;
    bool TSyncSettings::*Switch;
    const char* Resource;
    const char* Rows;
    const char* State;
    const char* Before;
    const char* After;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.Name;
}

const StatusCase kStatuses[] = {
    {"Orders", &TSyncSettings::SITE_SINC_ENV_PEDIDO, "EnviaPedido",
     "INSERT INTO PEDIDO (ID, STATUS, INSERT, UPDATE, ID_SERVIDOR, FILIAL, TOTAL) VALUES (1, 'Saiu para "
     "entrega', "
     "'N', 'S', 501, '001', 10), (2, 'Cancelado', 'N', 'S', 502, '001', 20), (3, 'Entregue', 'N', 'N', 503, "
     "'001', 30)",
     "SELECT string_agg(ID || UPDATE, ',' ORDER BY ID) FROM PEDIDO", "1S,2S,3N", "1N,2N,3N"},
    {"Telesales", &TSyncSettings::SITE_SINC_ENV_TELEVENDAS, "EnviaTelevendas",
     "INSERT INTO PESSOA (ID, NOME) VALUES (1, 'Ana');"
     "INSERT INTO TELEVENDAS (ID, ID_PESSOA, ID_SERVIDOR, FILIAL, INSERT, UPDATE) VALUES (1, 1, 801, '001', "
     "'N', "
     "'S'), (2, 1, 802, '001', 'N', 'S'), (3, 1, 803, '001', 'N', 'N')",
     "SELECT string_agg(ID || UPDATE, ',' ORDER BY ID) FROM TELEVENDAS", "1S,2S,3N", "1N,2N,3N"},
};

class StatusUploadFaults : public FaultsTest,
                           public ::testing::WithParamInterface<std::tuple<StatusCase, FaultCase>> {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        Prepare(true, false);
        db->Exec("TRUNCATE TELEVENDAS, TELEVENDAS_PRODUTOS, TELEVENDAS_FORMA_PAGAMENTO RESTART IDENTITY");
    }
};

TEST_P(StatusUploadFaults, MarksKeptUntilAnAnswerWithoutDataAndClearedOnce) {
    const StatusCase& c = std::get<0>(GetParam());
    const FaultCase& f = std::get<1>(GetParam());
    db->Exec(c.Rows);
    settings.*(c.Switch) = true;
    sim.SetFault(c.Resource, f.Fault);
    std::atomic<int> ended{0};
    if (f.EndSession)
        sim.OnRequest(c.Resource, [&](const peersim::TRecordedRequest&) {
            if (ended++ == 0) {
                EXPECT_EQ(db->Scalar(kEndSessions), "1");
            }
        });
    const Lines first = Run(TChannel::Pedidos);
    sim.ClearFaults();
    sim.OnRequest(c.Resource, nullptr);
    // an HTTP 500 still carries the usual answer (no data): it clears the marks; the other
    // faults keep them
    EXPECT_EQ(db->Scalar(c.State), f.Fault.Kind == TFaultKind::Http500 ? c.After : c.Before)
        << ::testing::PrintToString(first);
    const size_t sent = sim.RequestCount(c.Resource);
    Run(TChannel::Pedidos);
    EXPECT_EQ(db->Scalar(c.State), c.After);
    EXPECT_EQ(sim.RequestCount(c.Resource), f.Fault.Kind == TFaultKind::Http500 ? sent : sent + 1);
}

INSTANTIATE_TEST_SUITE_P(Channels, StatusUploadFaults,
                         ::testing::Combine(::testing::ValuesIn(kStatuses),
                                            ::testing::ValuesIn(kDownloadFaults)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).Name) + "_" +
                                    std::get<1>(info.param).Name;
                         });

// ---- the agent killed mid-run -------------------------------------------------------------------

class AgentKilled : public FaultsTest {
protected:
    // the program runs on the real clock, and so does the web service's digest
    void SetUp() override {
        ChannelTest::SetUp();
        Prepare(true, false);
        clock.Release();
    }

    std::filesystem::path Headless() const {
        return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" /
               "quorvel-headless";
    }
    // quorvel-headless --home <home> --run <channel>, its output dropped.
    pid_t Spawn(const char* channel) {
        const std::string bin = Headless().string();
        const std::vector<std::string> args = {bin, "--home", home.Path().string(), "--run", channel};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    static int Wait(pid_t pid) {
        int st = 0;
        waitpid(pid, &st, 0);
        return st;
    }
    // The sessions the killed program left, ended as the server ends them once it notices.
    void EndOrphanSessions() { db->Scalar(kEndSessions); }
};

// The program itself (quorvel-headless --run cadastros) killed with SIGKILL while its sellers'
// batch is at the web service, after the sections were written back: the sections stay written,
// the sellers stay pending; the next run sends the sellers only and writes each row once.
TEST_F(AgentKilled, RegistrationsKilledWhileABatchIsInFlight) {
    ASSERT_TRUE(std::filesystem::exists(Headless())) << Headless();
    home.WriteConfig(
        "[CONEXAO]\r\nBase=" + db->Name() + "\r\nHost=127.0.0.1\r\nPass=" + settings.CONEXAO.Pass +
        "\r\n[QUORVEL]\r\nWebServiceKey=" + kKey + "\r\nHttpConnectTimeout=5\r\nHttpTimeout=20\r\n");
    db->Exec(
        "INSERT INTO PARAMETROS (SITE_RDW_HOST, SITE_RDW_PORT, SITE_RDW_BASE, SITE_SINC_SECAO, "
        "SITE_SINC_VENDEDOR) VALUES ('" +
        sim.WebHost() + "', '" + sim.WebPortText() + "', '" + kCnpj +
        "', 'S', 'S');"
        "INSERT INTO SECAO (ID, DESCRICAO, WEB, INSERT, UPDATE) VALUES (1, 'a', 'S', 'S', 'N'), (2, 'b', "
        "'S', "
        "'N', 'S');"
        "INSERT INTO VENDEDOR (ID, NOME, WEB, INSERT, UPDATE) VALUES (1, 'Ana', 'S', 'S', 'N'), (2, 'Bia', "
        "'S', 'N', 'S')");
    std::atomic<pid_t> running{0};
    std::atomic<int> kills{0};
    sim.OnRequest("EnviaVendedor", [&](const peersim::TRecordedRequest&) {
        if (kills++ == 0) kill(running.load(), SIGKILL);
    });
    running = Spawn("cadastros");
    const int st = Wait(running);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the run ended before it could be stopped";
    EndOrphanSessions();
    const char* const state =
        "SELECT (SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || coalesce(ID_SERVIDOR::text, '-'), "
        "',' "
        "ORDER BY ID) FROM SECAO) || ' ' || (SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || "
        "coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) FROM VENDEDOR)";
    EXPECT_EQ(db->Scalar(state), "1:NN:1001,2:NN:1002 1:SN:-,2:NS:-");

    const int again = Wait(Spawn("cadastros"));
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
    EXPECT_EQ(db->Scalar(state), "1:NN:1001,2:NN:1002 1:NN:1001,2:NN:1002");
    EXPECT_EQ(sim.RequestCount("EnviaSecao"), 1u);
    ASSERT_EQ(sim.RequestCount("EnviaVendedor"), 2u);
    EXPECT_EQ(SentIds(TSent::WebRows, sim.Requests("EnviaVendedor")[1]), (std::set<int64_t>{1, 2}));
}

}  // namespace
