// The write-backs of the uploads, end to end against a real database and the simulated peers:
// an edit made while a batch is in flight is never lost, a reply writes back only what was sent
// and only whole-number ids, a session lost mid-run loses nothing, and a run keeps one session.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "client/thread/UThreadEnviaProduto.h"
#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "shared/PosClient.h"
#include "support/ChannelTest.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

const std::string kKey = "K9x2Lm4Pq7";
// Fresh stores this value in settings.SITE_RDW_BASE, so the runs address the simulated web peer
// under this base.
const std::string kCnpj = "12345678000199";
using Lines = std::vector<std::string>;

// Ends the program's sessions on the database (application name "quorvel"), waiting until they
// are gone.
const char* const kEndSessions =
    "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
    "WHERE datname = current_database() AND application_name = 'quorvel' AND pid <> pg_backend_pid()";

// Tests within one TEST_F loop over table cases, and each case calls Fresh before it inserts its
// own rows. This keeps the rows, requests, log and settings of one case out of the next.
class WriteBackTest : public qvtest::ChannelTest {
protected:
    // The base SetUp runs first, because the img folder is created under home and Fresh then
    // resets the database, the simulated peer and the settings.
    void SetUp() override {
        ChannelTest::SetUp();
        // create_directories does nothing when the folder already exists, so repeated SetUp calls
        // are harmless.
        std::filesystem::create_directories(home.Path() / "img");
        Fresh();
    }
    // Empty tables, the settings with every switch off, no request recorded, no log, no token.
    void Fresh() {
        // The token, the recorded requests and the error log are cleared before the tables. A case
        // then sees only its own requests and log lines.
        ResetPosToken();
        sim.ClearRequests();
        // The error_code overload keeps a missing log file from throwing. Without the removal,
        // stale lines from an earlier case could satisfy the log checks of a later one.
        std::error_code ec;
        std::filesystem::remove(ErrorLogPath(), ec);
        // RESTART IDENTITY resets the tables' sequences along with the rows, so generated ids
        // start over in every case.
        db->Exec(
            "TRUNCATE SECAO, GRUPO, BANNER, FORMA_PAGAMENTO, FORMA_PAGAMENTO_DETALHE, VENDEDOR, PESSOA, "
            "PESSOA_PRECO, CONTAS_RECEBER, PRODUTOS, ESTOQUE, PRODUTO_FOTO, PRODUTO_CODIGO, "
            "PRODUTO_ACOMPANHAMENTO, PRODUTO_GRUPO_ACOMPANHAMENTO, PARAMETROS, PEDIDO, TELEVENDAS RESTART "
            "IDENTITY");
        // A default-constructed TSyncSettings is assigned first, and the connection and peer
        // fields are filled in after it. Each case then turns on only the one switch it tests.
        settings = TSyncSettings{};
        settings.CONEXAO.Base = db->Name();
        settings.SITE_RDW_HOST = sim.WebHost();
        settings.SITE_RDW_PORT = sim.WebPortText();
        settings.SITE_RDW_BASE = kCnpj;
        UsePrivateConnections();
        UsePosControle();
    }

    // The whole text of each line is searched for "Erro", not only its start. An error line
    // printed by any step of the run makes the check fail.
    static bool HasError(const Lines& lines) {
        for (const auto& l : lines)
            if (l.find("Erro") != std::string::npos) return true;
        return false;
    }
};

// ---- an edit made while the batch is in flight ------------------------------------------------

// Two pending rows, 1 and 2, are sent; while the request is in flight the ERP edits row 1 (its
// data only: the row is still pending anyway). The reply confirms both.
struct InFlightCase {
    const char* Name;
    TChannel Channel;
    // A pointer to a bool member of TSyncSettings, so one loop can switch on a different step with
    // settings.*(c.Switch) = true.
    bool TSyncSettings::*Switch;
    const char* Resource;  // the request during which the edit happens
    // The string may hold several statements separated by semicolons, executed in one Exec.
    const char* Rows;
    const char* Edit;
    const char* NewValue;   // the edited value as the next request carries it
    // A query returning one text value, compared verbatim. For SECAO, "1:SN:1001" means ID 1,
    // INSERT 'S', UPDATE 'N', ID_SERVIDOR 1001.
    const char* State;      // the rows' flags and ids, as text
    const char* AfterEdit;  // State after the run during which row 1 was edited
    const char* AfterNext;  // State after the next run
};

// The table supplies no server ids. The expected 1001, 1002 and the 5151 prefix come from the
// simulated peers' answers. For the Pos Controle cases, left(ID_POS, 4) keeps only the first four
// characters of the stored id. In the SECAO case, rows 1 (INSERT) and 2 (UPDATE) are sent. Row 1
// is edited mid-flight, so after the first run it still reads SN and row 2 reads NN. After the
// second run both read NN, and the server ids stay the same.
const InFlightCase kInFlight[] = {
    {"registration member", TChannel::Cadastros, &TSyncSettings::SITE_SINC_SECAO, "EnviaSecao",
     "INSERT INTO SECAO (ID, DESCRICAO, WEB, INSERT, UPDATE) VALUES (1, 'Pães', 'S', 'S', 'N'), (2, 'Bolos', "
     "'S', 'N', 'S')",
     "UPDATE SECAO SET DESCRICAO = 'Pães de Queijo' WHERE ID = 1", R"("descricao":"P\u00E3es de Queijo")",
     "SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER "
     "BY ID) FROM SECAO",
     "1:SN:1001,2:NN:1002", "1:NN:1001,2:NN:1002"},
    {"payment forms", TChannel::Cadastros, &TSyncSettings::SITE_SINC_FORMA_PGTO, "EnviaFormaPagamento",
     "INSERT INTO FORMA_PAGAMENTO (ID, DESCRICAO, WEB, INSERT, UPDATE) VALUES (1, 'Cartão', 'S', 'S', 'N'), "
     "(2, 'Pix', 'S', 'S', 'N')",
     "UPDATE FORMA_PAGAMENTO SET DESCRICAO = 'Cartão de crédito' WHERE ID = 1",
     R"("descricao":"Cart\u00e3o de cr\u00e9dito")",
     "SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER "
     "BY ID) "
     "FROM FORMA_PAGAMENTO",
     "1:SN:1001,2:NN:1002", "1:NN:1001,2:NN:1002"},
    {"persons", TChannel::Cadastros, &TSyncSettings::SITE_SINC_ENV_PESSOA, "EnviaPessoa",
     "INSERT INTO PESSOA (ID, NOME, CEL1, INSERT, UPDATE, FILIAL) VALUES (1, 'Ana', '11 90000-0000', 'N', "
     "'S', '001'), "
     "(2, 'Bia', '11 91111-1111', 'S', 'N', '001')",
     "UPDATE PESSOA SET CEL1 = '11 98888-7777' WHERE ID = 1", R"("cel1":"11 98888-7777")",
     "SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER "
     "BY ID) FROM PESSOA",
     "1:NS:1001,2:NN:1002", "1:NN:1001,2:NN:1002"},
    {"products", TChannel::Produtos, &TSyncSettings::SITE_SINC_PRODUTO, "EnviaProduto",
     "INSERT INTO PRODUTOS (ID, NOME, WEB, PRECO_WEB, INSERT, UPDATE_FOTO, POS_I) VALUES "
     "(1, 'Pão', 'S', 12.5, 'S', 'S', 'N'), (2, 'Bolo', 'S', 30, 'S', 'N', 'N');"
     "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, ORDEM) VALUES (21, 1, 1)",
     "UPDATE PRODUTOS SET PRECO_WEB = 13.9 WHERE ID = 1", R"("preco_Web":13.9)",
     "SELECT string_agg(ID || ':' || INSERT || UPDATE || UPDATE_FOTO || ':' || coalesce(ID_SERVIDOR::text, "
     "'-'), ',' "
     "ORDER BY ID) || ' foto ' || (SELECT string_agg(ID || ':' || coalesce(ID_SERVIDOR::text, '-'), ',') "
     "FROM PRODUTO_FOTO) "
     "FROM PRODUTOS",
     "1:SNS:1001,2:NNN:1002 foto 21:1001", "1:NNN:1001,2:NNN:1002 foto 21:1001"},
    {"groups to Pos Controle", TChannel::Cadastros, &TSyncSettings::SITE_SINC_GRUPO, "productgroups",
     "INSERT INTO GRUPO (ID, DESCRICAO, WEB, INSERT, POS_I, POS_U) VALUES (1, 'PÃES', 'S', 'N', 'S', 'N'), "
     "(2, 'BOLOS', 'S', 'N', 'S', 'N')",
     "UPDATE GRUPO SET DESCRICAO = 'PÃES DE QUEIJO' WHERE ID = 1", R"("Name":"1-P\u00e3es de Queijo")",
     "SELECT string_agg(ID || ':' || POS_I || POS_U || ':' || coalesce(left(ID_POS, 4), '-'), ',' ORDER BY "
     "ID) FROM GRUPO",
     "1:SN:5151,2:NN:5151", "1:NN:5151,2:NN:5151"},
    {"products to Pos Controle", TChannel::Produtos, &TSyncSettings::SITE_SINC_PRODUTO, "products",
     "INSERT INTO GRUPO (ID, DESCRICAO, WEB, INSERT, POS_I, ID_POS) VALUES (3, 'Pães', 'S', 'N', 'N', "
     "'gp-3');"
     "INSERT INTO PRODUTOS (ID, ID_GRUPO, NOME_WEB, WEB, INSERT, POS_I, POS_U) VALUES "
     "(1, 3, 'PÃO', 'S', 'N', 'S', 'N'), (2, 3, 'BOLO', 'S', 'N', 'S', 'N')",
     "UPDATE PRODUTOS SET NOME_WEB = 'PÃO FRANCÊS' WHERE ID = 1", R"("Name":"P\u00e3o Franc\u00eas")",
     "SELECT string_agg(ID || ':' || POS_I || POS_U || ':' || coalesce(left(ID_POS, 4), '-'), ',' ORDER BY "
     "ID) "
     "FROM PRODUTOS",
     "1:SN:5151,2:NN:5151", "1:NN:5151,2:NN:5151"},
    // the order and telesales states: an answer without data clears the marks of the rows sent
    {"order states", TChannel::Pedidos, &TSyncSettings::SITE_SINC_ENV_PEDIDO, "EnviaPedido",
     "INSERT INTO PEDIDO (ID, STATUS, INSERT, UPDATE, ID_SERVIDOR, FILIAL, TOTAL) VALUES "
     "(1, 'Em preparo', 'N', 'S', 501, '001', 10), (2, 'Cancelado', 'N', 'S', 502, '001', 20)",
     "UPDATE PEDIDO SET STATUS = 'Saiu para entrega' WHERE ID = 1", R"("status":"Saiu para entrega")",
     "SELECT string_agg(ID || ':' || UPDATE, ',' ORDER BY ID) FROM PEDIDO", "1:S,2:N", "1:N,2:N"},
    {"telesales states", TChannel::Pedidos, &TSyncSettings::SITE_SINC_ENV_TELEVENDAS, "EnviaTelevendas",
     "INSERT INTO PESSOA (ID, NOME) VALUES (1, 'Ana');"
     "INSERT INTO TELEVENDAS (ID, ID_PESSOA, ID_SERVIDOR, FILIAL, STATUS, INSERT, UPDATE) VALUES "
     "(1, 1, 801, '001', 'Aberto', 'N', 'S'), (2, 1, 802, '001', 'Aberto', 'N', 'S')",
     "UPDATE TELEVENDAS SET STATUS = 'Faturado' WHERE ID = 1", R"("status":"Faturado")",
     "SELECT string_agg(ID || ':' || UPDATE, ',' ORDER BY ID) FROM TELEVENDAS", "1:S,2:N", "1:N,2:N"},
};

TEST_F(WriteBackTest, AnEditMadeWhileTheBatchIsInFlightKeepsTheRowPendingAndGoesNextRun) {
    // Each case runs twice: a first run with the edit made during its request, then a second run
    // that must pick up the edited row.
    for (const auto& c : kInFlight) {
        SCOPED_TRACE(c.Name);
        Fresh();
        db->Exec(c.Rows);
        settings.*(c.Switch) = true;
        // Atomic because the hook fires while Run is in progress, possibly on another thread than
        // the test body.
        std::atomic<int> requests{0};
        sim.OnRequest(c.Resource, [&](const peersim::TRecordedRequest&) {
            // Only the first request triggers the edit. The second run's request then sees no new
            // change, and the edited row can clear.
            if (requests++ == 0) db->Exec(c.Edit);
        });
        const Lines first = Run(c.Channel);
        EXPECT_FALSE(HasError(first)) << ::testing::PrintToString(first);
        // the web id is stored for both rows; the edited row keeps its flag
        EXPECT_EQ(db->Scalar(c.State), c.AfterEdit);
        // The first run must make exactly one request to the resource, holding both rows.
        const auto sent = sim.Requests(c.Resource);
        ASSERT_EQ(sent.size(), 1u);
        // Web requests carry their payload in Valor, and other services in Body, so the body is
        // picked by service.
        const std::string firstBody =
            sent[0].Service == peersim::TService::Web ? sent[0].Valor : sent[0].Body;
        // The first body must lack the new value. This proves the edit landed after the rows were
        // read and sent, which is the situation under test.
        EXPECT_EQ(firstBody.find(c.NewValue), std::string::npos);
        // the row version read beside the columns stays at home
        EXPECT_EQ(firstBody.find("qv_versao"), std::string::npos) << firstBody;
        EXPECT_EQ(firstBody.find("QV_VERSAO"), std::string::npos) << firstBody;

        // the next run sends the edited row alone, with its new value, and clears its flag
        const Lines next = Run(c.Channel);
        EXPECT_FALSE(HasError(next)) << ::testing::PrintToString(next);
        const auto all = sim.Requests(c.Resource);
        ASSERT_EQ(all.size(), 2u);
        const std::string body = all[1].Service == peersim::TService::Web ? all[1].Valor : all[1].Body;
        EXPECT_NE(body.find(c.NewValue), std::string::npos) << body;
        EXPECT_EQ(db->Scalar(c.State), c.AfterNext);
        // The hook is removed so it cannot fire for a later case, or a later test, that requests
        // the same resource.
        sim.OnRequest(c.Resource, nullptr);
    }
}

// ---- what a reply may write back ----------------------------------------------------------------

// Two pending rows, 1 and 2, are sent; the reply holds good items and bad ones. The good ones are
// written back, the bad ones logged and ignored, and the run goes on.
struct ReplyCase {
    const char* Name;
    TChannel Channel;
    bool TSyncSettings::*Switch;
    const char* Resource;
    const char* Rows;
    // Sent as the peer's answer to the single request of the run.
    const char* Reply;  // the body the peer answers
    const char* State;
    // The expected State after the run. Rows not named by an accepted item keep their flag and
    // have no server id.
    const char* Written;
    // Each entry must appear as a whole logged message. Other lines may also be logged.
    std::vector<std::string> Logged;
};

// Row 7 is not pending and already holds ID_SERVIDOR 70. A reply that names it must leave it
// untouched, as in the expected "7:N:70".
const char* const kSecaoRows =
    "INSERT INTO SECAO (ID, DESCRICAO, WEB, INSERT, UPDATE) VALUES (1, 'a', 'S', 'S', 'N'), (2, 'b', 'S', "
    "'S', 'N');"
    "INSERT INTO SECAO (ID, DESCRICAO, WEB, INSERT, UPDATE, ID_SERVIDOR) VALUES (7, 'not pending', 'S', 'N', "
    "'N', 70)";
const char* const kSecaoState =
    "SELECT string_agg(ID || ':' || INSERT || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) FROM "
    "SECAO";

std::string SecaoReply(const std::string& items) {
    return R"({"success":true,"data":{"ownsObjects":true,"listHelper":[)" + items + "]}}";
}

// Worked case "ids that are not whole numbers": only {"id":2.0,"idServidor":504} is accepted, so
// row 2 becomes N:504. A number written 2.0 counts as whole, while the string "2.0" and the
// numbers 1.9 and 1.5 do not. Row 1 keeps S:- because its only items carry 1.9 and null. In the
// VENDEDOR case, the string forms "+1" and "75" are accepted and the last item for id 1 supplies
// 75. Row 9 is not sent despite INSERT 'S' because its WEB is 'N'. In the persons case, 4294967297
// is 2^32 + 1 and is logged as out of range.
const ReplyCase kReplies[] = {
    {"a row that was not sent",
     TChannel::Cadastros,
     &TSyncSettings::SITE_SINC_SECAO,
     "EnviaSecao",
     kSecaoRows,
     R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":1,"idServidor":501},{"id":7,"idServidor":507}]}})",
     kSecaoState,
     "1:N:501,2:S:-,7:N:70",
     {"EnviaSecao: reply item ignored, id 7 was not sent"}},
    {"ids that are not whole numbers",
     TChannel::Cadastros,
     &TSyncSettings::SITE_SINC_SECAO,
     "EnviaSecao",
     kSecaoRows,
     R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":1.9,"idServidor":501},{"id":true,"idServidor":502},)"
     R"({"id":"2.0","idServidor":503},{"id":2,"idServidor":1.5},{"id":2,"idServidor":false},{"id":2},)"
     R"({"id":1,"idServidor":null},{"id":2.0,"idServidor":504}]}})",
     kSecaoState,
     "1:S:-,2:N:504,7:N:70",
     {"EnviaSecao: reply item ignored, id 1.9 is not a whole number",
      "EnviaSecao: reply item ignored, id true is not a whole number",
      "EnviaSecao: reply item ignored, id \"2.0\" is not a whole number",
      "EnviaSecao: reply item ignored, idServidor 1.5 of id 2 is not a whole number",
      "EnviaSecao: reply item ignored, idServidor false of id 2 is not a whole number",
      "EnviaSecao: reply item ignored, idServidor (none) of id 2 is not a whole number",
      "EnviaSecao: reply item ignored, idServidor null of id 1 is not a whole number"}},
    {"persons",
     TChannel::Cadastros,
     &TSyncSettings::SITE_SINC_ENV_PESSOA,
     "EnviaPessoa",
     "INSERT INTO PESSOA (ID, NOME, INSERT, UPDATE, FILIAL) VALUES (1, 'Ana', 'S', 'N', '001'), (2, 'Bia', "
     "'S', 'N', '001'),"
     "(3, 'Caio', 'N', 'N', '001')",
     R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":3,"idServidor":603},{"id":2,"idServidor":602},)"
     R"({"id":1,"idServidor":4294967297}]}})",
     "SELECT string_agg(ID || ':' || INSERT || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) "
     "FROM PESSOA",
     "1:S:-,2:N:602,3:N:-",
     {"EnviaPessoa: reply item ignored, id 3 was not sent",
      "EnviaPessoa: reply item ignored, idServidor 4294967297 of id 1 is out of range"}},
    {"payment form rows",
     TChannel::Cadastros,
     &TSyncSettings::SITE_SINC_VENDEDOR,
     "EnviaVendedor",
     "INSERT INTO VENDEDOR (ID, NOME, WEB, INSERT) VALUES (1, 'Ana', 'S', 'S'), (2, 'Bia', 'S', 'S'), (9, "
     "'Nina', 'N', 'S')",
     R"({"success":true,"data":[{"ID":1,"ID_SERVIDOR":71},{"id":9,"id_servidor":79},{"id":"2x","id_servidor":72},)"
     R"({"id":2,"id_servidor":7.2},5,{"id":"+1","id_servidor":"75"}]})",
     "SELECT string_agg(ID || ':' || INSERT || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) "
     "FROM VENDEDOR",
     "1:N:75,2:S:-,9:S:-",
     {"EnviaVendedor: reply item ignored, id 9 was not sent",
      "EnviaVendedor: reply item ignored, id \"2x\" is not a whole number",
      "EnviaVendedor: reply item ignored, id_servidor 7.2 of id 2 is not a whole number",
      "EnviaVendedor: reply item ignored, 5 is not an object"}},
    {"a photo that was not sent",
     TChannel::Produtos,
     &TSyncSettings::SITE_SINC_PRODUTO,
     "EnviaProduto",
     "INSERT INTO PRODUTOS (ID, NOME, WEB, INSERT, UPDATE_FOTO, POS_I) VALUES (1, 'a', 'S', 'S', 'S', 'N'),"
     "(2, 'b', 'S', 'S', 'N', 'N');"
     "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, ORDEM) VALUES (21, 1, 1), (22, 2, 1)",
     R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":1,"idServidor":801,"foto":{"ownsObjects":true,)"
     R"("listHelper":[{"id":21,"idServidor":821},{"id":22,"idServidor":822}]}},{"id":2,"idServidor":802.5,)"
     R"("foto":{"ownsObjects":true,"listHelper":[{"id":22,"idServidor":822}]}}]}})",
     "SELECT string_agg(ID || ':' || INSERT || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) || "
     "' foto ' || "
     "(SELECT string_agg(ID || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) FROM PRODUTO_FOTO) "
     "FROM PRODUTOS",
     "1:N:801,2:S:- foto 21:821,22:-",
     {"EnviaProduto foto: reply item ignored, id 22 was not sent",
      "EnviaProduto: reply item ignored, idServidor 802.5 of id 2 is not a whole number"}},
    {"products to Pos Controle",
     TChannel::Produtos,
     &TSyncSettings::SITE_SINC_PRODUTO,
     "products",
     "INSERT INTO PRODUTOS (ID, NOME_WEB, WEB, INSERT, POS_I, POS_U) VALUES (1, 'A', 'S', 'N', 'S', 'N'),"
     "(2, 'B', 'S', 'N', 'S', 'N'), (3, 'C', 'S', 'N', 'N', 'N')",
     R"({"Result":[{"InternalCode":1,"ProductID":"P1"},{"InternalCode":3,"ProductID":"P3"},)"
     R"({"InternalCode":2.5,"ProductID":"P2"},{"InternalCode":"2.5","ProductID":"P2"},{"InternalCode":"1","ProductID":"P1"}]})",
     "SELECT string_agg(ID || ':' || POS_I || ':' || coalesce(ID_POS, '-'), ',' ORDER BY ID) FROM PRODUTOS",
     "1:N:P1,2:S:-,3:N:-",
     {"products: reply item ignored, id 3 was not sent",
      "products: reply item ignored, InternalCode 2.5 is not a whole number",
      "products: reply item ignored, InternalCode \"2.5\" is not a whole number"}},
    {"groups to Pos Controle",
     TChannel::Cadastros,
     &TSyncSettings::SITE_SINC_GRUPO,
     "productgroups",
     "INSERT INTO GRUPO (ID, DESCRICAO, WEB, INSERT, POS_I, POS_U) VALUES (1, 'A', 'S', 'N', 'S', 'N'),"
     "(2, 'B', 'S', 'N', 'S', 'N'), (3, 'C', 'N', 'N', 'S', 'N')",
     R"({"retorno":[{"msg":"Inserido com sucesso","Name":"1-A","ProductGroupID":"G1"},)"
     R"({"msg":"Inserido com sucesso","Name":"3-C","ProductGroupID":"G3"}]})",
     "SELECT string_agg(ID || ':' || POS_I || ':' || coalesce(ID_POS, '-'), ',' ORDER BY ID) FROM GRUPO",
     "1:N:G1,2:S:-,3:S:-",
     {"productgroups: reply item ignored, id 3 was not sent"}},
};

TEST_F(WriteBackTest, AReplyWritesBackOnlyWholeNumberIdsOfRowsItWasSent) {
    for (const auto& c : kReplies) {
        SCOPED_TRACE(c.Name);
        Fresh();
        db->Exec(c.Rows);
        settings.*(c.Switch) = true;
        // The queued answer replaces the simulated peer's usual reply for this resource's request,
        // so the write-back sees exactly c.Reply.
        sim.QueueReply(c.Resource, 200, c.Reply);
        const Lines lines = Run(c.Channel);
        EXPECT_FALSE(HasError(lines)) << ::testing::PrintToString(lines);
        // A single request shows that the bad items neither stopped the run nor caused a resend.
        EXPECT_EQ(sim.RequestCount(c.Resource), 1u);
        EXPECT_EQ(db->Scalar(c.State), c.Written);
        const std::string log = Log();
        for (const auto& line : c.Logged)
            EXPECT_NE(log.find(" - " + line + "\r\n"), std::string::npos) << line << "\n" << log;
    }
}

// ---- a session lost mid-run ---------------------------------------------------------------------

// The worker's session is ended while a batch is in flight: its write-back fails, nothing is
// written, and the run ends with the step's error line. The next run sends the rows again and
// writes them back once.
TEST_F(WriteBackTest, ASessionEndedWhileTheBatchIsInFlightWritesNothingAndTheNextRunWritesAll) {
    struct Case {
        const char* Name;
        TChannel Channel;
        bool TSyncSettings::*Switch;
        const char* Resource;
        const char* Rows;
        const char* State;
        const char* Before;
        const char* After;
        // Prefix of the step's error line. The trailing " -  - " leaves room for the server's
        // message after it.
        const char* Error;
    };
    // Before equals the inserted state in every case, so the assertion shows that nothing at all
    // was written back after the session ended.
    const Case cases[] = {
        {"registration member", TChannel::Cadastros, &TSyncSettings::SITE_SINC_SECAO, "EnviaSecao",
         "INSERT INTO SECAO (ID, DESCRICAO, WEB, INSERT, UPDATE) VALUES (1, 'a', 'S', 'S', 'N'), (2, 'b', "
         "'S', 'N', 'S')",
         "SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' "
         "ORDER BY ID) "
         "FROM SECAO",
         "1:SN:-,2:NS:-", "1:NN:1001,2:NN:1002", "Erro Seção -  - "},
        {"persons", TChannel::Cadastros, &TSyncSettings::SITE_SINC_ENV_PESSOA, "EnviaPessoa",
         "INSERT INTO PESSOA (ID, NOME, INSERT, UPDATE, FILIAL) VALUES (1, 'Ana', 'S', 'N', '001'), "
         "(2, 'Bia', 'N', 'S', '001')",
         "SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' "
         "ORDER BY ID) "
         "FROM PESSOA",
         "1:SN:-,2:NS:-", "1:NN:1001,2:NN:1002", "Erro Pessoa -  - "},
        {"products", TChannel::Produtos, &TSyncSettings::SITE_SINC_PRODUTO, "EnviaProduto",
         "INSERT INTO PRODUTOS (ID, NOME, WEB, INSERT, UPDATE_FOTO, POS_I) VALUES (1, 'a', 'S', 'S', 'S', "
         "'N'), "
         "(2, 'b', 'S', 'S', 'N', 'N');"
         "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, ORDEM) VALUES (21, 1, 1)",
         "SELECT string_agg(ID || ':' || INSERT || UPDATE_FOTO || ':' || coalesce(ID_SERVIDOR::text, '-'), "
         "',' ORDER BY ID) "
         "|| ' foto ' || (SELECT string_agg(ID || ':' || coalesce(ID_SERVIDOR::text, '-'), ',') FROM "
         "PRODUTO_FOTO) "
         "FROM PRODUTOS",
         "1:SS:-,2:SN:- foto 21:-", "1:NN:1001,2:NN:1002 foto 21:1001", "Erro Produto - "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh();
        db->Exec(c.Rows);
        settings.*(c.Switch) = true;
        std::atomic<int> requests{0};
        sim.OnRequest(c.Resource, [&](const peersim::TRecordedRequest&) {
            // Only the first request ends sessions. The query must report exactly one session
            // ended, the program's own, so the retry in the second run goes through untouched.
            if (requests++ == 0) EXPECT_EQ(db->Scalar(kEndSessions), "1");
        });
        const Lines first = Run(c.Channel);
        // the error line ends the run (the server's message may go on over lines of its own)
        size_t error = 0;
        while (error < first.size() && first[error].rfind(c.Error, 0) != 0) ++error;
        ASSERT_LT(error, first.size()) << ::testing::PrintToString(first);
        // Every line after the error must start with '+', the continuation of the server's
        // message. Any other step output after it would mean the run went on.
        for (size_t i = error + 1; i < first.size(); ++i) EXPECT_EQ(first[i][0], '+') << first[i];
        EXPECT_EQ(db->Scalar(c.State), c.Before);
        const Lines next = Run(c.Channel);
        EXPECT_FALSE(HasError(next)) << ::testing::PrintToString(next);
        // Two requests in all: the one whose write-back failed, and the resend by the second run.
        EXPECT_EQ(sim.RequestCount(c.Resource), 2u);
        // After is the plain result of a clean run, so the resent rows were written back exactly
        // once.
        EXPECT_EQ(db->Scalar(c.State), c.After);
        sim.OnRequest(c.Resource, nullptr);
    }
}

// ---- one session per run ------------------------------------------------------------------------

// The server process serving the program's session while each request is in flight.
std::string Sessions(const qvtest::TestDatabase& db) {
    // The pids of the program's sessions on the test database, joined by commas. More than one
    // session shows up as a comma in the text.
    return db.Scalar(
        "SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE datname = current_database() AND "
        "application_name = 'quorvel'");
}

TEST_F(WriteBackTest, ARunKeepsOneSessionForAllItsSteps) {
    // One pending row for each of four steps of the Cadastros channel, so every step makes one
    // request and fires its hook.
    db->Exec(
        "INSERT INTO SECAO (ID, DESCRICAO, WEB) VALUES (1, 'a', 'S');"
        "INSERT INTO BANNER (ID, DESCRICAO) VALUES (1, 'b');"
        "INSERT INTO VENDEDOR (ID, NOME, WEB) VALUES (1, 'c', 'S');"
        "INSERT INTO PESSOA (ID, NOME, INSERT, FILIAL) VALUES (1, 'd', 'S', '001');");
    // The hooks may fire on another thread than the test body, so appends to seen are guarded by
    // the mutex.
    std::mutex m;
    std::vector<std::string> seen;
    for (const char* r : {"EnviaSecao", "EnviaBanner", "EnviaVendedor", "EnviaPessoa"})
        sim.OnRequest(r, [&](const peersim::TRecordedRequest&) {
            // The query runs outside the lock so the database round trip does not hold it.
            const std::string s = Sessions(*db);
            std::lock_guard<std::mutex> l(m);
            seen.push_back(s);
        });
    // The chained assignment turns on all four steps at once.
    settings.SITE_SINC_SECAO = settings.SITE_SINC_BANNER = settings.SITE_SINC_VENDEDOR =
        settings.SITE_SINC_ENV_PESSOA = true;
    const Lines lines = Run(TChannel::Cadastros);
    EXPECT_FALSE(HasError(lines)) << ::testing::PrintToString(lines);
    // Four entries mean each step made exactly one request.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[0], "");
    EXPECT_EQ(seen[0].find(','), std::string::npos) << seen[0];  // one session
    // Every step saw the same pid as the first, so the run reused one session rather than opening
    // one per step.
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

// A session the server ended between two steps (nothing of the first step left to write) is
// opened again by the next step, which runs as usual.
TEST_F(WriteBackTest, ASessionEndedBetweenStepsIsOpenedAgainByTheNextStep) {
    // PARAMETROS is pending and precedes the SECAO step, whose row has no server id yet.
    db->Exec(
        "INSERT INTO PARAMETROS (UPDATE) VALUES ('S');"
        "INSERT INTO SECAO (ID, DESCRICAO, WEB) VALUES (1, 'a', 'S');");
    // an answer with data: the parameters stay flagged, so nothing follows the request in that step
    sim.QueueReply("EnviaParametro", 200, R"({"success":true,"data":{"ok":1}})");
    // The session is ended during the parameters request. With nothing to write back afterwards,
    // the failure can only surface when the SECAO step uses the session.
    sim.OnRequest("EnviaParametro",
                  [&](const peersim::TRecordedRequest&) { EXPECT_EQ(db->Scalar(kEndSessions), "1"); });
    settings.SITE_SINC_PARAMETROS = settings.SITE_SINC_SECAO = true;
    const Lines lines = Run(TChannel::Cadastros);
    // No error line may appear, even though the session the run held was ended.
    EXPECT_FALSE(HasError(lines)) << ::testing::PrintToString(lines);
    // "N1001" is INSERT 'N' joined to ID_SERVIDOR 1001, so the SECAO step sent its row and wrote
    // the reply back over a reopened session.
    EXPECT_EQ(db->Scalar("SELECT INSERT || ID_SERVIDOR FROM SECAO"), "N1001");
}

}  // namespace
