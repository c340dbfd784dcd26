// The orders channel's worker end to end: real database, simulated web service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadPedido.h"
#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "shared/JsonToolkit.h"
#include "shared/TextUtil.h"
#include "support/ChannelTest.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;
using peersim::TFault;
using peersim::TFaultKind;

namespace {

const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";
const std::string kLogStamp = "05/03/2025 10:00:00 - ";

using Lines = std::vector<std::string>;

class OrdersTest : public qvtest::ChannelTest {
protected:
    // Copied into the form's AceiteAuto before each run. The cases below show that only "S"
    // accepts downloaded orders at once, while "N", "" and "s" leave them waiting.
    std::string aceiteAuto = "N";

    // The base setup runs first because Truncate works through its database. Every test then
    // starts with empty order, telesales, product and customer tables.
    void SetUp() override {
        ChannelTest::SetUp();
        Truncate();
    }
    // Static, so that tests looping over cases can empty the tables again before each case.
    // RESTART IDENTITY resets the sequences, so the first order written gets ID 1 and its first
    // line gets ID 1. Every expected string below depends on those numbers.
    static void Truncate() {
        db->Exec(
            "TRUNCATE PEDIDO, PEDIDO_PRODUTO, PEDIDO_PRODUTO_ACOMPANHAMENTO, PRODUTOS, TELEVENDAS, "
            "TELEVENDAS_PRODUTOS, TELEVENDAS_FORMA_PAGAMENTO, PESSOA RESTART IDENTITY");
        // An ERP emptied is a new one: the orders the agent remembers having written go too (the
        // same copies are sent again to it).
        std::error_code ec;
        // The error_code overload of remove is used, so a record that is not there does not throw.
        // Missing records are the normal case on a fresh home.
        for (const char* kind : {"pedido", "televendas"})
            std::filesystem::remove(HomeDir() / "state" / (std::string("applied-") + kind + ".json"), ec);
    }

    // One run of the worker with the settings as they stand; the memo lines without the time.
    Lines Run() {
        // The lambda captures by reference, so the form gets aceiteAuto as it stands when Run is
        // called, not when the fixture was built.
        return ChannelTest::Run(TChannel::Pedidos, [&](TfrmQuorvel& frm) { frm.AceiteAuto = aceiteAuto; });
    }
    // One "ID:ID_SERVIDOR:FILIAL:STATUS:INSERTUPDATE:IMPORTADO" entry per order, joined by commas
    // in ID order. coalesce gives "" for an empty table. INSERT and UPDATE are glued with no
    // separator. For example, "1:501:001:Aguardando:NS:N" is local order 1, web order 501, branch
    // 001, INSERT N, UPDATE S, IMPORTADO N.
    static std::string Pedidos() {
        return Scalar(
            "SELECT coalesce(string_agg(ID || ':' || ID_SERVIDOR || ':' || FILIAL || ':' || STATUS || ':' || "
            "INSERT || UPDATE || ':' || IMPORTADO, ',' ORDER BY ID), '') FROM PEDIDO");
    }
    // concat_ws leaves out NULL columns entirely, while an empty string still gives an empty
    // field. For example, the Refri line's OBS "" shows as "||".
    static std::string Produtos() {
        return Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', ID, ID_PEDIDO, ID_PRODUTO, QTD, VALOR, TOTAL, OBS, "
            "NOME_WEB, "
            "DESCRICAO_WEB), ',' ORDER BY ID), '') FROM PEDIDO_PRODUTO");
    }
    // Side dishes in ID order, in the same "|" layout. A NULL column would also be left out here.
    static std::string Acompanhamentos() {
        return Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', ID_PEDIDO, ID_PEDIDO_PRODUTO, ID_PRODUTO, "
            "ID_PRODUTO_ACOMPANHAMENTO, PRECO, QTD, ELIMINADO), ',' ORDER BY ID), '') FROM "
            "PEDIDO_PRODUTO_ACOMPANHAMENTO");
    }
};

// Local products 1 and 2 carry server ids 7001 and 7101, and product 3 has none. Downloaded
// product numbers are matched against ID_SERVIDOR: 7001 becomes 1 and 7101 becomes 2. Numbers with
// no match, such as 8888 or 9999, are written as product 0.
const char* const kProdutos = "INSERT INTO PRODUTOS (ID, ID_SERVIDOR) VALUES (1, 7001), (2, 7101), (3, NULL)";

// A line of web order 501 with two side dishes. 7101 is known and becomes product 2. 9999 is
// unknown, becomes 0, and is flagged eliminado "S". The ids in the JSON are the web service's; the
// rows written get local ids.
const std::string kLinhaBurger =
    R"({"id":1,"id_Pedido":501,"id_Produto":7001,"qtd":2,"valor":15.5,"total":31,"obs":"bem passado",)"
    R"("nome_Web":"X-Burger","descricao_Web":"P\u00E3o, carne","pedidoProdutoAcompanhamento":{"ownsObjects":true,)"
    R"("listHelper":[{"id":1,"idPedido":501,"idProduto":7001,"idProdutoAcompanhamento":7101,"preco":2.5,"qtd":1,)"
    R"("eliminado":"N"},{"id":2,"idPedido":501,"idProduto":7001,"idProdutoAcompanhamento":9999,"preco":0,"qtd":1,)"
    R"("eliminado":"S"}]}})";
// A line with no side dishes whose product 8888 has no local match, so it is written as product 0.
const std::string kLinhaRefri =
    R"({"id":2,"id_Produto":8888,"qtd":1,"valor":11.5,"total":11.5,"obs":"","nome_Web":"Refri","descricao_Web":"Lata"})";

// A web order as the web service sends it.
std::string Pedido(int id, const std::string& filial, const std::string& insert, const std::string& update,
                   const std::string& linhas = "", const std::string& extra = "") {
    // "hora" is a fraction of a day: 0.4375 × 24 = 10.5, stored as 10:30:00. "extra" is appended
    // after "filial", so it can add keys or repeat one already present. A repeated "hora" is read
    // from its last occurrence.
    std::string s =
        R"({"id":)" + std::to_string(id) +
        R"(,"subTotal":42.5,"tx_Entrega":6,"desconto":2.5,"total":46,"cupom_Desconto":"BEMVINDO",)"
        R"("obs":"Sem cebola","cep":"01310-100","logradouro":"Av. Paulista","numero_Endereco":"1000",)"
        R"("complemento":"ap 12","bairro":"Bela Vista","cidade":"S\u00E3o Paulo",)"
        R"("referencia":"Pr\u00F3x. ao metr\u00F4","data":"2025-03-05T00:00:00.000Z","hora":0.4375,)"
        R"("finalizado":"N","formapag":3,"troco_Para":50,"status":"Aguardando","numero_Web":"W-)" +
        std::to_string(id) +
        R"(","cpfCnpj":"123.456.789-09","cliente":"Ana Souza","retirar_Loja":"N","insert":")" + insert +
        R"(","update":")" + update + R"(","filial":")" + filial + R"(")" + extra;
    // Without lines, the order has no "pedidoProduto" key at all, rather than an empty list.
    if (!linhas.empty()) s += R"(,"pedidoProduto":{"ownsObjects":true,"listHelper":[)" + linhas + "]}";
    return s + "}";
}

// ---- web order download ----------------------------------------------------------------------

TEST_F(OrdersTest, DownloadWritesOrdersLinesAndSideDishesThenAcceptsOrMarks) {
    // One value of the form's AceiteAuto, with the Pedidos() string it must produce.
    struct Case {
        std::string AceiteAuto;
        std::string Pedidos;
    };
    // Accepted orders come out with the accepted status and flags NN. The others keep "Aguardando"
    // with UPDATE "S", marked for upload. Both rows carry web number 501 and differ only by
    // branch, so branch is part of what tells orders apart.
    const Case cases[] = {
        {"S",
         "1:501:001:Pedido Recebido pelo Estabelecimento:NN:N,2:501:002:Pedido Recebido pelo "
         "Estabelecimento:NN:N"},
        {"N", "1:501:001:Aguardando:NS:N,2:501:002:Aguardando:NS:N"},
        {"", "1:501:001:Aguardando:NS:N,2:501:002:Aguardando:NS:N"},
        {"s", "1:501:001:Aguardando:NS:N,2:501:002:Aguardando:NS:N"},
    };
    settings.SITE_SINC_REC_PEDIDO = true;
    for (const auto& c : cases) {
        SCOPED_TRACE("AceiteAuto=" + c.AceiteAuto);
        // Emptied per case so the IDs restart at 1 and the expected strings repeat. Products go
        // too, hence the insert that follows.
        Truncate();
        db->Exec(kProdutos);
        // the same web number from two branches; the second flagged both ways is inserted
        sim.QueueDownload("RecebePedido", "[" +
                                              Pedido(501, "001", "S", "N", kLinhaBurger + "," + kLinhaRefri) +
                                              "," + Pedido(501, "002", "S", "S") + "]");
        aceiteAuto = c.AceiteAuto;
        // Clears the requests left by the previous case before this case's run.
        sim.ClearRequests();
        const Lines expected = {"Qtd Reg: 2", "Atualizando Retorno Pedido", "Inserindo Produtos do Pedido",
                                "Fim Pedido"};
        // Two records give one count line, then the three step lines once, not once per order.
        EXPECT_EQ(Run(), expected);
        EXPECT_EQ(lastStatus, "Pedido Insert");
        // The progress position is back at 0 when the run ends.
        EXPECT_EQ(lastPosition, 0);
        EXPECT_EQ(Valor("RecebePedido"), "Recebe");
        EXPECT_EQ(Pedidos(), c.Pedidos);
        // DT_CANCELAMENTO is NULL and concat_ws drops it, so the string ends at RETIRAR_LOJA's
        // "N". Money columns come back with two decimals (42.5 becomes 42.50). The date and the
        // day fraction become 2025-03-05 and 10:30:00.
        EXPECT_EQ(
            Scalar("SELECT concat_ws('|', SUBTOTAL, TX_ENTREGA, DESCONTO, TOTAL, CUPOM_DESCONTO, OBS, CEP, "
                   "LOGRADOURO, NUMERO_ENDERECO, COMPLEMENTO, BAIRRO, CIDADE, REFERENCIA, DATA, HORA, "
                   "FINALIZADO, "
                   "FORMAPAG, TROCO_PARA, NUMERO_WEB, CPF_CNPJ, CLIENTE, RETIRAR_LOJA, DT_CANCELAMENTO) "
                   "FROM PEDIDO WHERE ID = 1"),
            "42.50|6.00|2.50|46.00|BEMVINDO|Sem cebola|01310-100|Av. Paulista|1000|ap 12|Bela Vista|São "
            "Paulo|"
            "Próx. ao metrô|2025-03-05|10:30:00|N|3|50.00|W-501|123.456.789-09|Ana Souza|N");
        // product numbers translated; an unknown one gives product 0
        EXPECT_EQ(Produtos(),
                  "1|1|1|2.000|15.5000|31.00|bem passado|X-Burger|Pão, "
                  "carne,2|1|0|1.000|11.5000|11.50||Refri|Lata");
        EXPECT_EQ(Acompanhamentos(), "1|1|1|2|2.5000|1.000|N,1|1|1|0|0.0000|1.000|S");
    }
}

TEST_F(OrdersTest, OrderSentAgainAsChangedUpdatesItsRowAndReplacesItsLines) {
    db->Exec(kProdutos);
    settings.SITE_SINC_REC_PEDIDO = true;
    sim.QueueDownload("RecebePedido", Pedido(501, "001", "S", "N", kLinhaBurger));
    Run();
    EXPECT_EQ(Pedidos(), "1:501:001:Aguardando:NS:N");
    // Clears the mark, so the "S" expected after the next run proves that the change set it again.
    db->Exec("UPDATE PEDIDO SET UPDATE = 'N'");

    std::string alterado = Pedido(501, "001", "N", "S", kLinhaRefri);
    // Both patterns are exactly 10 characters, so the replacement keeps the JSON well formed.
    // "Aguardando" and "Em preparo" are also 10 each.
    alterado.replace(alterado.find(R"("total":46)"), 10, R"("total":50)");
    alterado.replace(alterado.find("Aguardando"), 10, "Em preparo");
    sim.QueueDownload("RecebePedido", alterado);
    const Lines expected = {"Qtd Reg: 1", "Alterando Pedido", "Atualizando Retorno Pedido",
                            "Inserindo Produtos do Pedido", "Fim Pedido"};
    EXPECT_EQ(Run(), expected);
    // Same row ID 1, with the new status, and marked again.
    EXPECT_EQ(Pedidos(), "1:501:001:Em preparo:NS:N");
    EXPECT_EQ(Scalar("SELECT TOTAL FROM PEDIDO"), "50.00");
    // The burger line is gone. The refri line takes the next ID, 2, because old lines are deleted
    // and new ones inserted, not updated in place.
    EXPECT_EQ(Produtos(), "2|1|0|1.000|11.5000|11.50||Refri|Lata");
    // The side dishes of the removed line go with it.
    EXPECT_EQ(Acompanhamentos(), "");
}

TEST_F(OrdersTest, OrderWithNeitherFlagIsLeftAlone) {
    settings.SITE_SINC_REC_PEDIDO = true;
    // 501 has both flags "N". 502 has an empty insert flag and update "S".
    sim.QueueDownload("RecebePedido", "[" + Pedido(501, "001", "N", "N", kLinhaRefri) + "," +
                                          Pedido(502, "001", "", "S", kLinhaRefri) + "]");
    const Lines expected = {"Qtd Reg: 2", "Atualizando Retorno Pedido", "Inserindo Produtos do Pedido",
                            "Fim Pedido"};
    // Both records are still counted and the step lines still appear, though neither order is
    // written.
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(Pedidos(), "");
    EXPECT_EQ(Produtos(), "");
}

// A changed order the ERP does not have is inserted as a new order with its own lines, whatever
// local id it arrived with; no other order changes. An order sent again as new is not written twice.
TEST_F(OrdersTest, ChangedOrderUnknownToTheErpIsInsertedWithItsOwnLines) {
    db->Exec(kProdutos);
    settings.SITE_SINC_REC_PEDIDO = true;
    sim.QueueDownload("RecebePedido", Pedido(800, "001", "S", "N", kLinhaBurger));
    Run();
    db->Exec("UPDATE PEDIDO SET UPDATE = 'N'");
    // A snapshot of order 1: its header, its lines as "ID:NOME_WEB", and its side-dish IDs, joined
    // by "#". It is compared before and after to prove that nothing of it moved.
    auto pedido1 = [&] {
        return Scalar(
            "SELECT concat_ws('#', (SELECT concat_ws('|', ID, ID_SERVIDOR, STATUS, TOTAL, UPDATE) FROM "
            "PEDIDO "
            "WHERE ID = 1), (SELECT string_agg(ID || ':' || NOME_WEB, ',' ORDER BY ID) FROM PEDIDO_PRODUTO "
            "WHERE ID_PEDIDO = 1), (SELECT string_agg(ID::text, ',' ORDER BY ID) FROM "
            "PEDIDO_PRODUTO_ACOMPANHAMENTO WHERE ID_PEDIDO = 1))");
    };
    const std::string antes = pedido1();
    ASSERT_EQ(antes, "1|800|Aguardando|46.00|N#1:X-Burger#1,2");

    // 900 arrives with the local id of order 1, 901 with none
    sim.QueueDownload("RecebePedido", "[" + Pedido(900, "001", "N", "S", kLinhaRefri, R"(,"id_Cliente":1)") +
                                          "," + Pedido(901, "001", "N", "S", kLinhaRefri) + "]");
    const Lines expected = {"Qtd Reg: 2",
                            "Alterando Pedido",
                            "Alterando Pedido",
                            "Atualizando Retorno Pedido",
                            "Inserindo Produtos do Pedido",
                            "Fim Pedido"};
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(LogLines("Erro").size(), 0u) << Log();
    // 900 and 901 become rows 2 and 3, marked "NS". Order 1 keeps the cleared mark, so it was not
    // touched.
    EXPECT_EQ(Pedidos(), "1:800:001:Aguardando:NN:N,2:900:001:Aguardando:NS:N,3:901:001:Aguardando:NS:N");
    EXPECT_EQ(Scalar("SELECT string_agg(ID_PEDIDO || ':' || NOME_WEB, ',' ORDER BY ID) FROM PEDIDO_PRODUTO"),
              "1:X-Burger,2:Refri,3:Refri");
    EXPECT_EQ(pedido1(), antes);

    // an order the ERP has, sent again as new and changed, is updated: not written twice (an
    // identical copy would be recognised and not written at all)
    sim.QueueDownload("RecebePedido", Pedido(800, "001", "S", "N", kLinhaBurger, R"(,"cpf_Cnpj":"1")"));
    Run();
    EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO WHERE ID_SERVIDOR = 800"), "1");
    // Order 1's line now sorts last. It was deleted and inserted again with a new ID, 4, after the
    // lines of orders 2 and 3.
    EXPECT_EQ(Scalar("SELECT string_agg(ID_PEDIDO || ':' || NOME_WEB, ',' ORDER BY ID) FROM PEDIDO_PRODUTO"),
              "2:Refri,3:Refri,1:X-Burger");
    // Two side dishes, not four: the old ones were replaced, not added to.
    EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO_PRODUTO_ACOMPANHAMENTO WHERE ID_PEDIDO = 1"), "2");
}

// An order that cannot be read or written is logged with its number and the reason; the orders
// before and after it are written whole, and nothing of it stays.
TEST_F(OrdersTest, FailingOrderIsLeftOutWholeAndTheOthersAreWritten) {
    // 20 characters is more than the CEP column takes, so the database rejects the header with
    // "value too long".
    const std::string longCep = R"(,"cep":")" + std::string(20, '9') + "\"";
    // A 600-character OBS makes the line insert fail after its header was written.
    const std::string longObs = R"({"id_Produto":7001,"qtd":1,"obs":")" + std::string(600, 'x') + "\"}";
    std::string many = "[";
    // Orders 1000 to 2000, 1001 in all. Only the last, 2000, gets the too-long CEP.
    for (int i = 0; i < 1001; ++i)
        many += (i ? "," : "") + Pedido(1000 + i, "001", "S", "N", "", i == 1000 ? longCep : "");
    many += "]";
    struct Case {
        const char* Name;
        std::string Queue;  // queued download, or ...
        std::string Reply;  // ... a whole reply
        Lines Memo;
        // An empty Log or Message only requires the prefix, since find("") is always 0.
        const char* Log;  // the log line's beginning after "Erro na função RecebePedido - "
        const char* Message;
        const char* Pedidos;  // count
        const char* Produtos;
    };
    const Lines all2 = {"Qtd Reg: 2", "Atualizando Retorno Pedido", "Inserindo Produtos do Pedido",
                        "Fim Pedido"};
    // In "second line too long", 502's line gets ID 2 because the sequence value used by 501's
    // rolled-back line is not given back. In "order not readable", 501 never reaches the database,
    // so 502's line gets ID 1. The "bare array" reply holds its list directly under "data",
    // without the ownsObjects wrapper. Nothing is written, there are no memo lines, and one log
    // line is still required.
    const Case cases[] = {
        {"header", "[" + Pedido(501, "001", "S", "N", "", longCep) + "," + Pedido(502, "001", "S", "N") + "]",
         "", all2, "Pedido 501/001: ", "value too long", "1", ""},
        {"1001 headers, the last one too long",
         many,
         "",
         {"Qtd Reg: 1001", "Atualizando Retorno Pedido", "Inserindo Produtos do Pedido", "Fim Pedido"},
         "Pedido 2000/001: ",
         "value too long",
         "1000",
         ""},
        {"second line too long",
         "[" + Pedido(501, "001", "S", "N", kLinhaRefri + "," + longObs) + "," +
             Pedido(502, "001", "S", "N", kLinhaRefri) + "]",
         "", all2, "Pedido 501/001: ", "value too long", "1",
         "2|2|0|1.000|11.5000|11.50||Refri|Lata"},  // 501's ids were taken and given up
        {"order not readable",
         "[" + Pedido(501, "001", "S", "N", "", R"(,"pedidoProduto":5)") + "," +
             Pedido(502, "001", "S", "N", kLinhaRefri) + "]",
         "", all2, "Pedido 501/001 ilegível: ", "", "1", "1|1|0|1.000|11.5000|11.50||Refri|Lata"},
        {"time of day outside the calendar (the last \"hora\" counts)",
         "[" + Pedido(501, "001", "S", "N", kLinhaBurger, R"(,"hora":1e308)") + "," +
             Pedido(502, "001", "S", "N", kLinhaRefri) + "]",
         "", all2,
         "Pedido 501/001 ilegível: ", "Date and time value 1E308 out of range for field FHora of TPedidoSinc",
         "1", "1|1|0|1.000|11.5000|11.50||Refri|Lata"},
        {"bare array", "", R"({"success":true,"data":[{"id":1,"insert":"S"}]})", {}, "", "", "0", ""},
    };
    settings.SITE_SINC_REC_PEDIDO = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Truncate();
        // Deleted so that each case counts only its own log lines.
        std::filesystem::remove(ErrorLogPath());
        // each case on its own: what an earlier case left waiting in the inbox is not written here
        std::filesystem::remove_all(home.Path() / "inbox");
        // Removes the applied-orders records as well, so nothing is skipped as already written.
        std::filesystem::remove_all(home.Path() / "state");
        if (!c.Queue.empty()) sim.QueueDownload("RecebePedido", c.Queue);
        if (!c.Reply.empty()) sim.QueueReply("RecebePedido", 200, c.Reply);
        EXPECT_EQ(Run(), c.Memo);
        EXPECT_EQ(lastPosition, 0);
        const auto errors = LogLines("Erro na função RecebePedido - ");
        ASSERT_EQ(errors.size(), 1u) << Log();
        // rfind(x, 0) == 0 tests that the line starts with x. The expected text goes through
        // Utf8ToCp1252 because "função" has non-ASCII letters, and the log line is compared in
        // that form.
        EXPECT_EQ(errors[0].rfind(Utf8ToCp1252(kLogStamp + "Erro na função RecebePedido - " + c.Log), 0), 0u)
            << errors[0];
        EXPECT_NE(errors[0].find(c.Message), std::string::npos) << errors[0];
        EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO"), c.Pedidos);
        EXPECT_EQ(Produtos(), c.Produtos);
        // every order written is marked, and every one is whole
        EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO WHERE UPDATE = 'S'"), c.Pedidos);
        // No line survives whose order was rolled back.
        EXPECT_EQ(
            Scalar("SELECT count(*) FROM PEDIDO_PRODUTO WHERE ID_PEDIDO NOT IN (SELECT ID FROM PEDIDO)"),
            "0");
    }
}

// Forty orders with lines and side dishes, three of them failing half-way (a line too long for its
// column, a side dish breaking a constraint, the connection killed while a line is written): the
// other thirty-seven are written whole in the first run; nothing of the three stays; sent again,
// they are written whole, and nothing is written twice.
TEST_F(OrdersTest, EveryOrderWholeWhenOrdersFailHalfWay) {
    db->Exec(kProdutos);
    // The check constraint rejects the negative side-dish price. The trigger terminates the
    // worker's own database connection when a line with OBS "mata" is inserted, cutting the order
    // off after part of it is written.
    db->Exec(
        "ALTER TABLE PEDIDO_PRODUTO_ACOMPANHAMENTO ADD CONSTRAINT PRECO_POSITIVO CHECK (PRECO >= 0);"
        "CREATE FUNCTION MATA() RETURNS trigger AS $$ BEGIN IF NEW.OBS = 'mata' THEN PERFORM "
        "pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
        "CREATE TRIGGER MATA BEFORE INSERT ON PEDIDO_PRODUTO FOR EACH ROW EXECUTE FUNCTION MATA()");
    // A 200-character NOME_WEB makes this third line fail after two good lines and their dishes.
    const std::string longa =
        R"({"id_Produto":7001,"qtd":1,"valor":1,"total":1,"nome_Web":")" + std::string(200, 'x') + "\"}";
    // The first side dish passes and the second breaks PRECO_POSITIVO, so the failure comes in the
    // middle of the dishes.
    const std::string negativo =
        R"({"id_Produto":7001,"qtd":1,"valor":1,"total":1,"nome_Web":"Com extra","pedidoProdutoAcompanhamento":)"
        R"({"ownsObjects":true,"listHelper":[{"idProdutoAcompanhamento":7101,"preco":1,"qtd":1,"eliminado":"N"},)"
        R"({"idProdutoAcompanhamento":7101,"preco":-1,"qtd":1,"eliminado":"N"}]}})";
    const std::string mata = R"({"id_Produto":7001,"qtd":1,"valor":1,"total":1,"obs":"mata","nome_Web":"X"})";
    // Each good order has two lines and two side dishes, both from the burger line. With falha
    // set, order 1010 gets the long line and 1020 the bad dish. 1030 gets the killing line between
    // refri and burger, so one line is written first. Without falha, all three are ordinary
    // orders.
    auto pedido = [&](int i, bool falha) {
        std::string linhas = kLinhaBurger + "," + kLinhaRefri;
        if (falha && i == 10) linhas += "," + longa;
        if (falha && i == 20) linhas += "," + negativo;
        if (falha && i == 30) linhas = kLinhaRefri + "," + mata + "," + kLinhaBurger;
        return Pedido(1000 + i, "001", "S", "N", linhas);
    };
    std::string todos = "[";
    for (int i = 1; i <= 40; ++i) todos += (i > 1 ? "," : "") + pedido(i, true);
    settings.SITE_SINC_REC_PEDIDO = true;
    sim.QueueDownload("RecebePedido", todos + "]");
    Run();
    const auto errors = LogLines("Erro na função RecebePedido - ");
    // Exactly three errors, in the order the orders arrived: 1010, 1020, 1030.
    ASSERT_EQ(errors.size(), 3u) << Log();
    EXPECT_NE(errors[0].find("Pedido 1010/001: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("value too long"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("Pedido 1020/001: "), std::string::npos) << errors[1];
    // In lower case, because PostgreSQL folds the unquoted constraint name.
    EXPECT_NE(errors[1].find("preco_positivo"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find("Pedido 1030/001: "), std::string::npos) << errors[2];

    // every order written has its two lines and two side dishes and is marked; the three failing
    // ones have nothing at all
    auto inteiros = [&] {
        return Scalar(
            "SELECT count(*) FROM PEDIDO p WHERE UPDATE = 'S' AND (SELECT count(*) FROM PEDIDO_PRODUTO l "
            "WHERE "
            "l.ID_PEDIDO = p.ID) = 2 AND (SELECT count(*) FROM PEDIDO_PRODUTO_ACOMPANHAMENTO a WHERE "
            "a.ID_PEDIDO "
            "= p.ID) = 2");
    };
    // The orders after 1030 are also written, so the killed connection did not end the run.
    EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO"), "37");
    EXPECT_EQ(inteiros(), "37");
    EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO WHERE ID_SERVIDOR IN (1010, 1020, 1030)"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO_PRODUTO WHERE ID_PEDIDO NOT IN (SELECT ID FROM PEDIDO)"),
              "0");
    // the orders keep their order of arrival
    EXPECT_EQ(Scalar("SELECT bool_and(ID_SERVIDOR > coalesce(anterior, 0)) FROM (SELECT ID_SERVIDOR, "
                     "lag(ID_SERVIDOR) OVER (ORDER BY ID) AS anterior FROM PEDIDO) s"),
              "t");

    // the faults mended, the three are sent again (with one already written): all forty whole, once
    db->Exec("DROP TRIGGER MATA ON PEDIDO_PRODUTO; DROP FUNCTION MATA()");
    std::filesystem::remove(ErrorLogPath());
    // 1011 was already written in the first run and must not be written a second time.
    sim.QueueDownload("RecebePedido", "[" + pedido(10, false) + "," + pedido(20, false) + "," +
                                          pedido(30, false) + "," + pedido(11, false) + "]");
    Run();
    EXPECT_EQ(LogLines("Erro").size(), 0u) << Log();
    EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO"), "40");
    EXPECT_EQ(Scalar("SELECT count(DISTINCT ID_SERVIDOR) FROM PEDIDO"), "40");
    EXPECT_EQ(inteiros(), "40");
    // Forty orders with two lines each give 80 lines.
    EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO_PRODUTO"), "80");
}

TEST_F(OrdersTest, NoHostEmptyReplyAndEmptyList) {
    settings.SITE_SINC_REC_PEDIDO = true;

    // no web service host: no request, nothing written anywhere
    settings.SITE_RDW_HOST = "";
    sim.QueueDownload("RecebePedido", Pedido(501, "001", "S", "N"));
    EXPECT_EQ(Run(), Lines{});
    EXPECT_EQ(sim.RequestCount(), 0u);
    EXPECT_EQ(Log(), "");

    // nothing waiting: "data" null, no memo line, no row
    settings.SITE_RDW_HOST = sim.WebHost();
    // Nothing is queued for the download, so its reply carries no data.
    sim.ClearDownloads();
    EXPECT_EQ(Run(), Lines{});
    // The request is still made when nothing is waiting; only the memo stays empty.
    EXPECT_EQ(Valor("RecebePedido"), "Recebe");
    EXPECT_EQ(lastStatus, "...");

    // an empty list: the three lines, no row
    sim.QueueReply("RecebePedido", 200, R"({"success":true,"data":{"ownsObjects":true,"listHelper":[]}})");
    const Lines expected = {"Atualizando Retorno Pedido", "Inserindo Produtos do Pedido", "Fim Pedido"};
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(lastStatus, "...");
    EXPECT_EQ(Pedidos(), "");
    EXPECT_EQ(LogLines("Erro na função").size(), 0u);
}

// ---- status uploads ---------------------------------------------------------------------------

const char* const kPedidosMarcados =
    "INSERT INTO PEDIDO (ID, STATUS, DT_CANCELAMENTO, INSERT, UPDATE, ID_SERVIDOR, FILIAL, TOTAL) "
    "VALUES "
    "(1, 'Saiu para entrega', NULL, 'N', 'S', 0, '001', 10),"
    "(2, 'Cancelado', '2025-03-05 09:15:30', 'N', 'S', 77, '001', 20),"
    "(3, 'Entregue', NULL, 'N', 'N', 78, '001', 30)";

// The body expected for one uploaded order. Fields the upload does not fill come as zeros and
// empty strings. A NULL date comes as "1899-12-30T00:00:00.000Z". The local ID is in id_Cliente,
// the server id in id_Servidor, and the line list is empty.
std::string PedidoEnviado(int idCliente, int idServidor, const std::string& status, const std::string& dt) {
    return R"({"id":0,"subTotal":0,"tx_Entrega":0,"desconto":0,"total":0,"cupom_Desconto":"","obs":"","cep":"",)"
           R"("logradouro":"","numero_Endereco":"","complemento":"","bairro":"","cidade":"","referencia":"",)"
           R"("data":"1899-12-30T00:00:00.000Z","hora":0,"finalizado":"","formapag":0,"troco_Para":0,"status":")" +
           status + R"(","numero_Web":"","dtCancelamento":")" + dt +
           R"(","cpfCnpj":"","cliente":"","retirar_Loja":"","insert":"N","update":"S","filial":"","id_Cliente":)" +
           std::to_string(idCliente) + R"(,"id_Servidor":)" + std::to_string(idServidor) +
           R"(,"pedidoProduto":{"ownsObjects":true,"listHelper":[]}})";
}

TEST_F(OrdersTest, OrderStatusUploadSendsMarkedOrdersAndClearsThemOnDataNull) {
    // Orders 1 and 2 are marked, and 3 is not.
    db->Exec(kPedidosMarcados);
    settings.SITE_SINC_ENV_PEDIDO = true;
    const Lines expected = {"Qtd Reg: 2", "Envia Pedido", "Retorno Pedido - ", "Atualiza Retorno Pedido",
                            "Finaliza Pedido"};
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(lastStatus, "Envia Pedido");
    EXPECT_EQ(lastPosition, 0);
    // Only the marked rows, in ID order. Row 1 is sent even though its server id is 0. Row 2's
    // timestamp 2025-03-05 09:15:30 is sent as "2025-03-05T09:15:30.000Z".
    EXPECT_EQ(Valor("EnviaPedido"), R"({"ownsObjects":true,"listHelper":[)" +
                                        PedidoEnviado(1, 0, "Saiu para entrega", "1899-12-30T00:00:00.000Z") +
                                        "," + PedidoEnviado(2, 77, "Cancelado", "2025-03-05T09:15:30.000Z") +
                                        "]}");
    // The reply carried no data, so every sent mark is cleared.
    EXPECT_EQ(Scalar("SELECT string_agg(ID || UPDATE, ',' ORDER BY ID) FROM PEDIDO"), "1N,2N,3N");

    // nothing marked: no request, no line
    sim.ClearRequests();
    EXPECT_EQ(Run(), Lines{});
    EXPECT_EQ(sim.RequestCount(), 0u);
    EXPECT_EQ(lastStatus, "...");
}

const char* const kTelevendas =
    "INSERT INTO PESSOA (ID, NOME) VALUES (5, 'Carla Dias');"
    "INSERT INTO TELEVENDAS (ID, ID_PESSOA, DATA, HORA, TOTAL, STATUS, UPT_PRODUTO, UPT_PGTO, INSERT, "
    "UPDATE, "
    "ID_SERVIDOR) VALUES "
    "(1, 5, '2025-03-05', '09:30', 35.5, 'Aberto', 'S', 'N', 'N', 'S', 900),"
    "(2, 6, '2025-03-04', '18:00', 12, 'Fechado', 'N', 'S', 'N', 'S', 901),"
    "(3, 5, '2025-03-05', '10:00', 1, 'Aberto', 'S', 'S', 'N', 'S', 0),"
    "(4, 5, '2025-03-05', '10:00', 1, 'Aberto', 'S', 'S', 'N', 'N', 902);"
    "INSERT INTO TELEVENDAS_PRODUTOS (ID, ID_TELEVENDAS, ID_PRODUTO, QUANTIDADE, PRECO_VENDA, TOTAL, "
    "OBSERVACAO) VALUES "
    "(1, 1, 3, 2, 10.25, 20.5, 'sem gelo'), (2, 1, 4, 1, 15, 15, NULL), (3, 2, 3, 1, 12, 12, NULL);"
    "INSERT INTO TELEVENDAS_FORMA_PAGAMENTO (ID, ID_TELEVENDAS, ID_FORMA_PAGAMENTO, VALOR, PRAZO) VALUES "
    "(1, 1, 1, 35.5, 0), (2, 2, 2, 12, 30);";

TEST_F(OrdersTest, TelesalesUploadSendsKnownMarkedOrdersWithCustomerItemsAndPayments) {
    // Row 1 has items marked, and row 2 payments. Row 3 has server id 0, so the web service does
    // not know it. Row 4 is not marked. Customer 6 of row 2 has no PESSOA row.
    db->Exec(kTelevendas);
    settings.SITE_SINC_ENV_TELEVENDAS = true;
    const Lines expected = {"Qtd Reg: 2", "Envia Televendas", "Retorno Televendas - ",
                            "Atualiza Retorno Televendas", "Finaliza Televendas"};
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(lastStatus, "Envia Televendas");
    EXPECT_EQ(lastPosition, 0);

    const std::string body = Valor("EnviaTelevendas");
    // the row's own keys first, then what was put into it
    EXPECT_EQ(
        body.rfind(
            R"([{"id":1,"id_pessoa":5,"id_vendedor":0,"data":"2025-03-05","hora":"09:30:00","total_produtos":0,)",
            0),
        0u)
        << body;
    const TJsonArray sent = JsonParseArray(body);
    ASSERT_EQ(sent.size(), 2u);
    const TJsonObject& t1 = JsonAsObject(sent[0]);
    const TJsonObject& t2 = JsonAsObject(sent[1]);
    // Keys are gathered in the order they appear, so the comparisons below also check that order.
    std::vector<std::string> keys1, keys2;
    for (const auto& m : t1) keys1.push_back(std::string(m.key()));
    for (const auto& m : t2) keys2.push_back(std::string(m.key()));
    // a table's columns in their order, as the converter names them
    auto columns = [&](const std::string& table) {
        std::vector<std::string> out;
        std::istringstream in(
            Scalar("SELECT string_agg(lower(column_name), ',' ORDER BY ordinal_position) FROM "
                   "information_schema.columns "
                   "WHERE table_schema = current_schema() AND table_name = '" +
                   table + "'"));
        for (std::string c; std::getline(in, c, ',');) out.push_back(c);
        return out;
    };
    // the rows of a detail list with only the given keys, each row's keys checked to be its table's
    auto pick = [&](const TJsonValue& list, const std::string& table,
                    std::initializer_list<const char*> keys) {
        TJsonArray out;
        for (const TJsonValue& row : JsonAsArray(list)) {
            std::vector<std::string> rowKeys;
            for (const auto& m : JsonAsObject(row)) rowKeys.push_back(std::string(m.key()));
            EXPECT_EQ(rowKeys, columns(table));
            TJsonObject o;
            for (const char* k : keys) JsonPut(o, k, JsonGet(JsonAsObject(row), k));
            out.push_back(std::move(o));
        }
        return JsonToString(out);
    };
    const std::vector<std::string> own = columns("televendas");
    // The first six columns are checked against the start of the body asserted above.
    ASSERT_EQ(std::vector<std::string>(own.begin(), own.begin() + 6),
              (std::vector<std::string>{"id", "id_pessoa", "id_vendedor", "data", "hora", "total_produtos"}));
    // Takes a copy of the own columns and adds the nested keys after them.
    auto with = [&](std::vector<std::string> k, std::initializer_list<const char*> more) {
        for (const char* m : more) k.push_back(m);
        return k;
    };
    // UPT_PRODUTO and UPT_PGTO choose the lists. Row 1 (S, N) carries only its items, though it
    // has a payment, and row 2 (N, S) carries only its payments.
    EXPECT_EQ(keys1, with(own, {"pessoa", "televendas_produtos"}));
    EXPECT_EQ(keys2, with(own, {"pessoa", "televendas_forma_pagamento"}));
    EXPECT_EQ(JsonAsString(JsonGet(JsonAsObject(JsonAsArray(JsonGet(t1, "pessoa"))[0]), "nome")),
              "Carla Dias");
    EXPECT_EQ(JsonToString(JsonGet(t2, "pessoa")), "[]");  // customer 6 does not exist
    // A NULL OBSERVACAO is sent as null.
    EXPECT_EQ(
        pick(JsonGet(t1, "televendas_produtos"), "televendas_produtos",
             {"id", "id_televendas", "id_produto", "quantidade", "preco_venda", "total", "observacao"}),
        R"([{"id":1,"id_televendas":1,"id_produto":3,"quantidade":2,"preco_venda":10.25,"total":20.5,"observacao":"sem gelo"},)"
        R"({"id":2,"id_televendas":1,"id_produto":4,"quantidade":1,"preco_venda":15,"total":15,"observacao":null}])");
    EXPECT_EQ(pick(JsonGet(t2, "televendas_forma_pagamento"), "televendas_forma_pagamento",
                   {"id", "id_televendas", "id_forma_pagamento", "valor", "prazo"}),
              R"([{"id":2,"id_televendas":2,"id_forma_pagamento":2,"valor":12,"prazo":30}])");
    // the sent rows are cleared; one unknown to the web service and one unmarked stay as they were
    EXPECT_EQ(Scalar("SELECT string_agg(ID || UPDATE || UPT_PRODUTO || UPT_PGTO, ',' ORDER BY ID) FROM "
                     "TELEVENDAS"),
              "1NSN,2NNS,3SSS,4NSS");
}

// A reply with data, a failed answer or no answer at all keeps every mark for the next run.
TEST_F(OrdersTest, StatusUploadsKeepTheirMarksUnlessTheAnswerCarriesNoData) {
    struct Case {
        const char* Name;
        TFault Fault;
        const char* Reply;
    };
    // A reply with data and three faults of the simulator: a failed answer, a refused connection,
    // and a reply that is not JSON.
    const Case cases[] = {
        {"data not null", {}, R"({"success":true,"data":[{"id":1}]})"},
        {"success false", {.Kind = TFaultKind::Failure}, nullptr},
        {"no connection", {.Kind = TFaultKind::Refuse}, nullptr},
        {"not json", {.Kind = TFaultKind::NotJson}, nullptr},
    };
    settings.SITE_SINC_ENV_PEDIDO = settings.SITE_SINC_ENV_TELEVENDAS = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Rows are reloaded with their marks before each case.
        Truncate();
        db->Exec(kPedidosMarcados);
        db->Exec(kTelevendas);
        for (const char* r : {"EnviaPedido", "EnviaTelevendas"}) {
            if (c.Reply) sim.QueueReply(r, 200, c.Reply);
            if (c.Fault.Kind != TFaultKind::None) sim.SetFault(r, c.Fault);
        }
        // No case gives the "Atualiza Retorno" line, which in the other tests comes before marks
        // are cleared.
        const Lines expected = {
            "Qtd Reg: 2", "Envia Pedido",     "Retorno Pedido - ",     "Finaliza Pedido",
            "Qtd Reg: 2", "Envia Televendas", "Retorno Televendas - ", "Finaliza Televendas"};
        EXPECT_EQ(Run(), expected);
        // Cleared before the checks, so the next case and the final run start without faults.
        sim.ClearFaults();
        EXPECT_EQ(Scalar("SELECT string_agg(ID || UPDATE, ',' ORDER BY ID) FROM PEDIDO"), "1S,2S,3N");
        EXPECT_EQ(Scalar("SELECT string_agg(ID || UPDATE, ',' ORDER BY ID) FROM TELEVENDAS"), "1S,2S,3S,4N");
    }
    // the next run sends the same rows again and, answered without data, clears them
    sim.ClearRequests();
    // Nothing is queued and no fault is set, so the answer carries no data and the marks are
    // cleared.
    Run();
    EXPECT_EQ(sim.RequestCount("EnviaPedido"), 1u);
    EXPECT_EQ(Scalar("SELECT string_agg(ID || UPDATE, ',' ORDER BY ID) FROM PEDIDO"), "1N,2N,3N");
    // Row 3 is never sent, so it stays marked.
    EXPECT_EQ(Scalar("SELECT string_agg(ID || UPDATE, ',' ORDER BY ID) FROM TELEVENDAS"), "1N,2N,3S,4N");
}

// Upload errors go to the memo; a failing step does not stop the ones after it.
TEST_F(OrdersTest, StepErrorsAreReportedAndTheRunGoesOn) {
    // A database of this test's own, whose schema is changed to make both uploads fail.
    qvtest::TestDatabase own;
    own.Exec(kPedidosMarcados);
    own.Exec(kTelevendas);
    // With the column renamed, the order upload fails naming DT_CANCELAMENTO. Dropping the items
    // table makes the telesales upload fail.
    own.Exec("ALTER TABLE PEDIDO RENAME COLUMN DT_CANCELAMENTO TO DT_CANCEL; DROP TABLE TELEVENDAS_PRODUTOS");
    settings.CONEXAO.Base = own.Name();
    settings.SITE_SINC_REC_PEDIDO = settings.SITE_SINC_ENV_PEDIDO = settings.SITE_SINC_ENV_TELEVENDAS = true;
    // "data" holds a string where a list is expected, so the download fails too.
    sim.QueueReply("RecebePedido", 200, R"({"success":true,"data":"texto"})");
    // the database's messages run over several lines; their first lines are checked
    Lines lines;
    // Lines starting with "+" are the continuation lines of a database message and are skipped.
    for (const auto& l : Run())
        if (l.rfind("+", 0) != 0) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Qtd Reg: 2");
    EXPECT_EQ(lines[1].rfind("Erro na função Envia Pedido - ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("DT_CANCELAMENTO"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "Qtd Reg: 2");
    EXPECT_EQ(lines[3].rfind("Erro na função Envia Televendas - ", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find("televendas_produtos"), std::string::npos) << lines[3];
    EXPECT_EQ(lastPosition, 0);
    // The download's error goes to the log file, while the uploads' errors appear only in the
    // memo.
    EXPECT_EQ(LogLines("Erro na função RecebePedido - ").size(), 1u);
    EXPECT_EQ(LogLines("Erro na função Envia").size(), 0u);
    // Only the download reached the web service; both uploads failed before sending.
    EXPECT_EQ(Resources(), (std::vector<std::string>{"RecebePedido"}));
    EXPECT_EQ(own.Scalar("SELECT string_agg(ID || UPDATE, ',' ORDER BY ID) FROM PEDIDO"), "1S,2S,3N");
}

// ---- the run ----------------------------------------------------------------------------------

TEST_F(OrdersTest, EverySwitchOnRunsTheStepsInOrder) {
    db->Exec(kTelevendas);
    sim.QueueDownload("RecebePedido", Pedido(501, "001", "S", "N"));
    // All four switches are on, so the steps run in the order download orders, upload orders,
    // download telesales, upload telesales.
    settings.SITE_SINC_REC_PEDIDO = settings.SITE_SINC_ENV_PEDIDO = settings.SITE_SINC_REC_TELEVENDAS =
        settings.SITE_SINC_ENV_TELEVENDAS = true;
    // The telesales download writes no memo line. The order upload counts 1, only the order just
    // downloaded.
    const Lines expected = {"Qtd Reg: 1",
                            "Atualizando Retorno Pedido",
                            "Inserindo Produtos do Pedido",
                            "Fim Pedido",
                            "Qtd Reg: 1",
                            "Envia Pedido",
                            "Retorno Pedido - ",
                            "Atualiza Retorno Pedido",
                            "Finaliza Pedido",
                            "Qtd Reg: 2",
                            "Envia Televendas",
                            "Retorno Televendas - ",
                            "Atualiza Retorno Televendas",
                            "Finaliza Televendas"};
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(Resources(), (std::vector<std::string>{"RecebePedido", "EnviaPedido", "RecebeTelevendas",
                                                     "EnviaTelevendas"}));
    // the order downloaded and marked is reported back in the same run
    EXPECT_NE(Valor("EnviaPedido").find(R"("status":"Aguardando")"), std::string::npos);
    // After that upload its mark is cleared, so the flags read "NN".
    EXPECT_EQ(Pedidos(), "1:501:001:Aguardando:NN:N");
    EXPECT_EQ(lastStatus, "Envia Televendas");
}

TEST_F(OrdersTest, StopFlagSetBeforeTheRunSkipsEveryStep) {
    db->Exec(kPedidosMarcados);
    sim.QueueDownload("RecebePedido", Pedido(501, "001", "S", "N"));
    settings.SITE_SINC_REC_PEDIDO = settings.SITE_SINC_ENV_PEDIDO = settings.SITE_SINC_ENV_TELEVENDAS = true;
    // The worker is built here directly, not through Run, so the settings are handed over first.
    SetSyncSettings(settings);
    qvtest::RecordingView view;
    TfrmQuorvel frm(&view);
    auto worker = TThreadPedido::Create(true, &frm);
    // The stop flag is set before Start, so no step should run.
    worker->_Finalizar = true;
    worker->Start();
    worker.reset();
    frm.WaitChannelIdle(TChannel::Pedidos);
    EXPECT_EQ(frm.MemoLines(TChannel::Pedidos), Lines{});
    EXPECT_EQ(sim.RequestCount(), 0u);
    // Both marked orders keep their marks, so no upload ran.
    EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO WHERE UPDATE = 'S'"), "2");
}

TEST_F(OrdersTest, SwitchesSkipTheirStepsSilently) {
    db->Exec(kPedidosMarcados);
    db->Exec(kTelevendas);
    sim.QueueDownload("RecebePedido", Pedido(501, "001", "S", "N"));

    // all off: nothing at all
    EXPECT_EQ(Run(), Lines{});
    EXPECT_EQ(lastStatus, "...");
    EXPECT_EQ(sim.RequestCount(), 0u);

    // web orders off: states and telesales still move
    settings.SITE_SINC_ENV_PEDIDO = settings.SITE_SINC_ENV_TELEVENDAS = settings.SITE_SINC_REC_TELEVENDAS =
        true;
    Run();
    // RecebePedido is absent, so the queued order is never fetched, while the other three steps
    // still make their requests.
    EXPECT_EQ(Resources(), (std::vector<std::string>{"EnviaPedido", "RecebeTelevendas", "EnviaTelevendas"}));
    EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO WHERE ID_SERVIDOR = 501"), "0");
}

}  // namespace
