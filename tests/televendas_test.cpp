// The order worker's telesales download end to end: real database, simulated web service.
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
#include "shared/TextUtil.h"
#include "support/ChannelTest.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";
const std::string kLogStamp = "05/03/2025 10:00:00 - ";

using Lines = std::vector<std::string>;

class TelevendasTest : public qvtest::ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        Reset();
        settings.SITE_SINC_REC_TELEVENDAS = true;
        std::filesystem::remove(ErrorLogPath());
    }
    // Settings: commission from the product, stock leaves location 1 (LOJA) for 1000 (DEPOSITO),
    // flexible prices between PRECO_VENDA1 and PRECO_VENDA3. Two products sold off by themselves
    // (web numbers 7001, 7002) and a kit (7003) made of two of product 1 and one of product 2.
    static void Reset() {
        db->Exec(
            "TRUNCATE TELEVENDAS, TELEVENDAS_PRODUTOS, TELEVENDAS_FORMA_PAGAMENTO, PESSOA, PRODUTOS, "
            "MOV_PRODUTO, "
            "PRODUTO__COMP, ESTOQUE, VENDEDOR, FORMA_PAGAMENTO, PARAMETROS RESTART IDENTITY");
        db->Exec(
            "INSERT INTO PARAMETROS (TIPO_COMISSAO, ID_ESTOQUE_TELEVENDAS_ORIGEM, INDICE_TAB_MAX_FLEX, "
            "INDICE_TAB_MIN_FLEX) VALUES (1, 1, 3, 1);"
            "INSERT INTO ESTOQUE (ID, NOME) VALUES (1, 'LOJA'), (1000, 'DEPOSITO');"
            "INSERT INTO PRODUTOS (ID, ID_SERVIDOR, LOJA, DEPOSITO, PRECO_VENDA1, PRECO_VENDA3, COMISSAO, "
            "BAIXA_NA_VENDA) VALUES (1, 7001, 50, 0, 10, 12, 5, 'S'), (2, 7002, 20, 0, 10, 12, 2, 'S'), "
            "(3, 7003, 9, 0, 30, 40, 1, 'N');"
            "INSERT INTO PRODUTO__COMP (ID_PRODUTO, ID_MATERIA_PRIMA, QUANTIDADE) VALUES (3, 1, 2), (3, 2, "
            "1);"
            "INSERT INTO VENDEDOR (ID, NOME, COMISSAO) VALUES (4, 'Carla', 3);"
            "INSERT INTO FORMA_PAGAMENTO (ID, DESCRICAO, ID_SERVIDOR) VALUES (6, 'Boleto', 301);");
        // An ERP emptied is a new one: the orders the agent remembers having written go too (the
        // same copies are sent again to it).
        std::error_code ec;
        std::filesystem::remove(HomeDir() / "state" / "applied-televendas.json", ec);
    }

    // One run of the worker; the memo lines without the time.
    Lines Run() { return ChannelTest::Run(TChannel::Pedidos); }
    static std::string Televendas() {
        return Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', ID, ID_PESSOA, NUMERO, ID_SERVIDOR, FILIAL, TIPO, "
            "STATUS, "
            "INSERT || UPDATE), ',' ORDER BY ID), '') FROM TELEVENDAS");
    }
    static std::string Itens() {
        return Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', ID_TELEVENDAS, ID_PRODUTO, QUANTIDADE, VALOR, "
            "DIFERENCA, "
            "PCT_COMISSAO, VALOR_COMISSAO, ID_SERVIDOR), ',' ORDER BY ID), '') FROM TELEVENDAS_PRODUTOS");
    }
    static std::string Movimentos() {
        return Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', ID_PRODUTO, ID_MOVIMENTACAO, TIPO, QUANTIDADE, "
            "DESCRICAO, "
            "ID_ESTOQUE, SALDO_ESTOQUE, DATA), ',' ORDER BY ID), '') FROM MOV_PRODUTO");
    }
    static std::string Saldos() {
        return Scalar(
            "SELECT string_agg(ID || ':' || LOJA || '/' || DEPOSITO, ',' ORDER BY ID) FROM PRODUTOS");
    }
    static std::string Pagamentos() {
        return Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', ID_TELEVENDAS, ID_FORMA_PAGAMENTO, VALOR, PRAZO, "
            "SUBTOTAL, "
            "DESCONTO, BANCO, AGENCIA, CONTACORRENTE, CHEQUE, ID_CREDITO_CLIENTE), ',' ORDER BY ID), '') "
            "FROM "
            "TELEVENDAS_FORMA_PAGAMENTO");
    }
};

// An item: the web service's product number, quantity, unit price, the item's own number there.
std::string Item(int produto, double qtd, double valor, int id) {
    return R"({"ID":)" + std::to_string(id) + R"(,"ID_PRODUTO":)" + std::to_string(produto) +
           R"(,"QUANTIDADE":)" + std::to_string(qtd) + R"(,"VALOR":)" + std::to_string(valor) +
           R"(,"DESCONTO":0,"TOTAL":)" + std::to_string(qtd * valor) +
           R"(,"STATUS":"A","LOTE":"L1","OBSERVACAO":"","NOME_TABELA":"VAREJO",)"
           R"("DT_HR_LANCAMENTO":"2025-03-05T09:15:00.000Z","FILIAL":"000"})";
}

const std::string kCliente =
    R"([{"ID":9001,"ID_CLIENTE":0,"FILIAL":"000","NOME":"Ana Souza","CNPJ":"123.456.789-09","CEP":"01310-100",)"
    R"("CIDADE":"S\u00e3o Paulo","UF":"SP","C":"S","F":"N","T":"N","CANCELADO":"N","CEL1":"11999990000"}])";
const std::string kPagamento =
    R"([{"ID_FORMA_PAGAMENTO":301,"VALOR":100.5,"PRAZO":30,"SUBTOTAL":100.5,"DESCONTO":0,"BANCO":"001",)"
    R"("AGENCIA":"1234","CONTACORRENTE":"5678-9","CHEQUE":"","ID_CREDITO_CLIENTE":0}])";

// A telesales order as the web service sends it. Empty `itens` / `pagamentos` / `pessoa` send
// null; anything else is sent as given.
std::string Televenda(int id, const std::string& insert, const std::string& update, const std::string& tipo,
                      const std::string& status, const std::string& itens,
                      const std::string& pagamentos = "null", const std::string& pessoa = kCliente,
                      const std::string& extra = "") {
    return R"({"ID":)" + std::to_string(id) + R"(,"INSERT":")" + insert + R"(","UPDATE":")" + update +
           R"(","FILIAL":"000","TIPO":")" + tipo + R"(","STATUS":")" + status +
           R"(","ID_CLIENTE":0,"ID_VENDEDOR":4,"TOTAL_PRODUTOS":100.5,"TOTAL_DESCONTOS":0,"TOTAL":100.5,)"
           R"("VALOR_FRETE":0,"DATA":"2025-03-04","HORA":"14:30:15","OBSERVACAO":"Entregar de manh\u00e3",)"
           R"("CEP_ENTREGA":"01310-100","NOME_ENTREGA":"Ana")" +
           extra + R"(,"PESSOA":)" + pessoa + R"(,"televendas_produtos":)" +
           (itens.empty() ? "null" : itens) + R"(,"televendas_forma_pagamento":)" + pagamentos + "}";
}

const Lines kMemoUm = {"Qtd Reg: 1", "Atualizando Retorno Televendas", "Inserindo Produtos do Televendas",
                       "Inserindo Foma de Pgto da Televendas", "Fim Pedido"};

TEST_F(TelevendasTest, NewOrderWritesCustomerItemsPaymentsMovesStockAndMarks) {
    sim.QueueDownload(
        "RecebeTelevendas",
        "[" +
            Televenda(501, "S", "N", "P", "A",
                      "[" + Item(7001, 2, 11, 81) + "," + Item(7002, 1, 13, 82) + "]", kPagamento) +
            "]");
    EXPECT_EQ(Run(), kMemoUm);
    EXPECT_EQ(lastStatus, "Televendas Insert");
    EXPECT_EQ(lastPosition, 0);
    ASSERT_EQ(sim.Requests("RecebeTelevendas").size(), 1u);
    EXPECT_EQ(sim.Requests("RecebeTelevendas")[0].Valor, "Recebe");
    EXPECT_EQ(LogLines("Erro").size(), 0u) << Log();

    EXPECT_EQ(Televendas(), "1|1|501|501|000|P|A|NS");
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', ID_VENDEDOR, TOTAL, DATA, HORA, OBSERVACAO, CEP_ENTREGA, NOME_ENTREGA, "
               "DT_ENTREGA, HR_CANCELAMENTO) FROM TELEVENDAS"),
        "4|100.50|2025-03-04|14:30:15|Entregar de manhã|01310-100|Ana|1899-12-30|00:00:00");
    EXPECT_EQ(Scalar("SELECT concat_ws('|', ID, NOME, CNPJ, CIDADE, UF, C, CEL1, FILIAL, ID_SERVIDOR, "
                     "INSERT || UPDATE) FROM PESSOA"),
              "1|Ana Souza|123.456.789-09|São Paulo|SP|S|11999990000|000|9001|NN");
    // commission from the product; 11 lies within 10..12, 13 is 1 above the upper bound
    EXPECT_EQ(Itens(), "1|1|2.000|11.0000|0.0000|5.0000|1.1000|81,1|2|1.000|13.0000|1.0000|2.0000|0.2600|82");
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', STATUS, LOTE, NOME_TABELA, DT_HR_LANCAMENTO, ID_VENDEDOR, FILIAL) "
               "FROM TELEVENDAS_PRODUTOS WHERE ID = 1"),
        "A|L1|VAREJO|2025-03-05 09:15:00|4|000");
    EXPECT_EQ(Movimentos(),
              "1|1|S|2.000|TELEVENDAS|1|48.000|2025-03-04,1|1|E|2.000|TELEVENDAS|1000|2.000|2025-03-04,"
              "2|1|S|1.000|TELEVENDAS|1|19.000|2025-03-04,2|1|E|1.000|TELEVENDAS|1000|1.000|2025-03-04");
    EXPECT_EQ(Saldos(), "1:48.000/2.000,2:19.000/1.000,3:9.000/0.000");
    EXPECT_EQ(Pagamentos(), "1|6|100.50|30|100.50|0.00|001|1234|5678-9||0");

    // Received again as changed with one item: the two stored items are given back and
    // replaced, the customer is found by its web number, not inserted again.
    sim.QueueDownload("RecebeTelevendas",
                      Televenda(501, "N", "S", "P", "A", "[" + Item(7002, 3, 10, 83) + "]", "[]"));
    const Lines alterado = {"Qtd Reg: 1",
                            "Alterando Televendas",
                            "Atualizando Retorno Televendas",
                            "Inserindo Produtos do Televendas",
                            "Inserindo Foma de Pgto da Televendas",
                            "Fim Pedido"};
    EXPECT_EQ(Run(), alterado);
    EXPECT_EQ(Televendas(), "1|1|501|501|000|P|A|NS");
    EXPECT_EQ(Scalar("SELECT count(*) FROM PESSOA"), "1");
    EXPECT_EQ(Itens(), "1|2|3.000|10.0000|0.0000|2.0000|0.6000|83");
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', ID_PRODUTO, TIPO, QUANTIDADE, ID_ESTOQUE, SALDO_ESTOQUE), "
               "',' ORDER BY ID) FROM MOV_PRODUTO WHERE ID > 4"),
        "1|E|2.000|1|50.000,1|S|2.000|1000|0.000,2|E|1.000|1|20.000,2|S|1.000|1000|0.000,"
        "2|S|3.000|1|17.000,2|E|3.000|1000|3.000");
    EXPECT_EQ(Saldos(), "1:50.000/0.000,2:17.000/3.000,3:9.000/0.000");
    // an empty payment list leaves the stored payments
    EXPECT_EQ(Pagamentos(), "1|6|100.50|30|100.50|0.00|001|1234|5678-9||0");
}

TEST_F(TelevendasTest, FlexiblePriceDifferenceAndCommissionSource) {
    struct Case {
        int TipoComissao;
        const char* Itens;
    };
    // Quotes: items written, no stock moved. Prices 10 (index 1) and 12 (index 3).
    const Case cases[] = {
        {1,
         "1|1|1.000|13.0000|1.0000|5.0000|0.6500|1,1|1|1.000|9.0000|-1.0000|5.0000|0.4500|2,"
         "1|1|1.000|11.0000|0.0000|5.0000|0.5500|3,1|0|1.000|13.0000|0.0000|0.0000|0.0000|4"},
        {0,
         "1|1|1.000|13.0000|1.0000|3.0000|0.3900|1,1|1|1.000|9.0000|-1.0000|3.0000|0.2700|2,"
         "1|1|1.000|11.0000|0.0000|3.0000|0.3300|3,1|0|1.000|13.0000|0.0000|3.0000|0.3900|4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.TipoComissao);
        Reset();
        db->Exec("UPDATE PARAMETROS SET TIPO_COMISSAO = " + std::to_string(c.TipoComissao));
        sim.QueueDownload("RecebeTelevendas",
                          Televenda(601, "S", "N", "O", "A",
                                    "[" + Item(7001, 1, 13, 1) + "," + Item(7001, 1, 9, 2) + "," +
                                        Item(7001, 1, 11, 3) + "," + Item(9999, 1, 13, 4) + "]"));
        EXPECT_EQ(Run(), kMemoUm);
        EXPECT_EQ(Itens(), c.Itens);
        EXPECT_EQ(Movimentos(), "");
        EXPECT_EQ(Televendas(), "1|1|601|601|000|O|A|NS");
    }
}

TEST_F(TelevendasTest, QuoteTurnedOrderStatusOtherThanAKitsAndCustomers) {
    // a quote stored with an item, received as an order: its item goes without any stock movement
    db->Exec(
        "INSERT INTO PESSOA (ID, NOME, FILIAL, ID_SERVIDOR) VALUES (40, 'Bruno', '002', 0);"
        "INSERT INTO TELEVENDAS (ID, ID_SERVIDOR, FILIAL, TIPO, STATUS) VALUES (7, 701, '000', 'O', 'A');"
        "INSERT INTO TELEVENDAS_PRODUTOS (ID_TELEVENDAS, ID_PRODUTO, QUANTIDADE) VALUES (7, 2, 5);"
        "INSERT INTO TELEVENDAS_FORMA_PAGAMENTO (ID_TELEVENDAS, ID_FORMA_PAGAMENTO, VALOR) VALUES (8, 6, 1);"
        "SELECT setval('televendas_id_seq', 7), setval('pessoa_id_seq', 40)");
    const std::string outraFilial = R"([{"ID":5,"ID_CLIENTE":40,"FILIAL":"002","NOME":"Bruno"}])";
    std::string semData =
        Televenda(702, "S", "N", "P", "C", "[" + Item(7001, 1, 11, 92) + "]", kPagamento, outraFilial);
    semData.replace(semData.find(R"("DATA":"2025-03-04")"), 19, R"("DATA":"")");
    semData.replace(semData.find(R"("HORA":"14:30:15")"), 17, R"("HORA":"")");
    sim.QueueDownload("RecebeTelevendas",
                      "[" + Televenda(701, "N", "S", "P", "A", "[" + Item(7003, 2, 25, 91) + "]", "null") +
                          "," + semData + "]");
    const Lines expected = {"Qtd Reg: 2",
                            "Alterando Televendas",
                            "Atualizando Retorno Televendas",
                            "Inserindo Produtos do Televendas",
                            "Inserindo Foma de Pgto da Televendas",
                            "Inserindo Foma de Pgto da Televendas",
                            "Fim Pedido"};
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(LogLines("Erro").size(), 0u) << Log();
    // the changed order's customer (web number 9001) was new; the other branch's one is found by
    // its local id
    EXPECT_EQ(Televendas(), "7|41|701|701|000|P|A|NS,8|40|702|702|000|P|C|NS");
    EXPECT_EQ(Scalar("SELECT concat_ws('|', DATA, HORA) FROM TELEVENDAS WHERE ID = 8"),
              "1899-12-30|00:00:00");
    // the kit's item; status "C" writes no item
    EXPECT_EQ(Itens(), "7|3|2.000|25.0000|-5.0000|1.0000|0.5000|91");
    // the kit moves its components (2 x 2 of product 1, 2 x 1 of product 2); each movement records
    // the component's own balance after it
    EXPECT_EQ(Movimentos(),
              "1|7|S|4.000|TELEVENDAS|1|46.000|2025-03-04,1|7|E|4.000|TELEVENDAS|1000|4.000|2025-03-04,"
              "2|7|S|2.000|TELEVENDAS|1|18.000|2025-03-04,2|7|E|2.000|TELEVENDAS|1000|2.000|2025-03-04");
    EXPECT_EQ(Saldos(), "1:46.000/4.000,2:18.000/2.000,3:9.000/0.000");
    // payments of the order with status "C" replace its stored ones
    EXPECT_EQ(Pagamentos(), "8|6|100.50|30|100.50|0.00|001|1234|5678-9||0");
}

TEST_F(TelevendasTest, ErrorsGoToTheErrorLog) {
    struct Case {
        const char* Name;
        std::string Reply;  // the whole reply, or a queued download when it does not start with "{"
        const char* Setup;
        Lines Memo;
        const char* Log;      // the log line's beginning after the time stamp
        const char* Message;  // part of the message
        const char* Televendas;
        const char* Itens;
        int LogLines;
    };
    const std::string pedido = Televenda(801, "S", "N", "P", "A", "[" + Item(7001, 1, 11, 1) + "]");
    const Lines inteiro = {"Qtd Reg: 1", "Atualizando Retorno Televendas", "Inserindo Produtos do Televendas",
                           "Inserindo Foma de Pgto da Televendas", "Fim Pedido"};
    const Case cases[] = {
        {"not a list",
         R"({"success":true,"data":{"ID":1}})",
         "",
         {},
         "Erro na função RecebePedido - ",
         "",
         "",
         "",
         1},
        // an order that cannot be read is left out whole
        {"items not a list",
         "[" + Televenda(801, "S", "N", "P", "A", R"({"ID":1})") + "]",
         "",
         {"Qtd Reg: 1", "Atualizando Retorno Televendas", "Inserindo Produtos do Televendas", "Fim Pedido"},
         "Erro na função RecebePedido - Televendas 801/000 ilegível: ",
         "\"televendas_produtos\" is not a list",
         "",
         "",
         1},
        // an order that fails while its items are written leaves nothing, not even its customer
        {"price index not a column", "[" + pedido + "]", "UPDATE PARAMETROS SET INDICE_TAB_MAX_FLEX = 33",
         inteiro, "Erro na função RecebePedido - Televendas 801/000: ",
         "'PRECO_VENDA33' is not a column of PRODUTOS", "", "", 1},
        // each movement fails on its own and the order goes on
        {"stock name not a column", "[" + pedido + "]", "UPDATE ESTOQUE SET NOME = NOME || '; DROP TABLE X'",
         inteiro, "Erro ao inserir na tabela mov_produto - ", "is not a column of PRODUTOS",
         "1|1|801|801|000|P|A|NS", "1|1|1.000|11.0000|0.0000|5.0000|0.5500|1", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        std::filesystem::remove(ErrorLogPath());
        if (*c.Setup) db->Exec(c.Setup);
        if (c.Reply[0] == '{')
            sim.QueueReply("RecebeTelevendas", 200, c.Reply);
        else
            sim.QueueDownload("RecebeTelevendas", c.Reply);
        EXPECT_EQ(Run(), c.Memo);
        EXPECT_EQ(lastPosition, 0);
        const auto errors = LogLines(c.Log);
        ASSERT_EQ(errors.size(), static_cast<size_t>(c.LogLines)) << Log();
        EXPECT_EQ(errors[0].rfind(Utf8ToCp1252(kLogStamp + c.Log), 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.Message), std::string::npos) << errors[0];
        EXPECT_EQ(Televendas(), c.Televendas);
        EXPECT_EQ(Itens(), c.Itens);
        EXPECT_EQ(Saldos(), "1:50.000/0.000,2:20.000/0.000,3:9.000/0.000");
        EXPECT_EQ(Scalar("SELECT count(*) FROM PESSOA"), *c.Televendas ? "1" : "0");
    }
    // nothing waiting: no memo line, nothing written, nothing logged
    std::filesystem::remove(ErrorLogPath());
    Reset();
    EXPECT_EQ(Run(), Lines{});
    EXPECT_EQ(Televendas(), "");
    EXPECT_EQ(LogLines("Erro").size(), 0u) << Log();
}

// Orders failing half-way (an item's text too long for its column, a payment breaking a
// constraint, the connection killed while a payment is written, after the stock was moved):
// nothing of them stays, not their customer, items or stock movements; the orders around them
// are written whole; sent again once mended, they are written whole and nothing is written twice.
TEST_F(TelevendasTest, EveryOrderWholeWhenOrdersFailHalfWay) {
    db->Exec(
        "ALTER TABLE TELEVENDAS_FORMA_PAGAMENTO ADD CONSTRAINT ATE_MIL CHECK (VALOR < 1000);"
        "CREATE FUNCTION MATA() RETURNS trigger AS $$ BEGIN IF NEW.BANCO = 'mata' THEN PERFORM "
        "pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
        "CREATE TRIGGER MATA BEFORE INSERT ON TELEVENDAS_FORMA_PAGAMENTO FOR EACH ROW EXECUTE FUNCTION "
        "MATA()");
    auto cliente = [](int id) {
        return R"([{"ID":)" + std::to_string(id) +
               R"(,"ID_CLIENTE":0,"FILIAL":"000","NOME":"Cliente","C":"S","F":"N","T":"N","CANCELADO":"N"}])";
    };
    auto pagamento = [](double valor, const std::string& banco) {
        return R"([{"ID_FORMA_PAGAMENTO":301,"VALOR":)" + std::to_string(valor) + R"(,"PRAZO":0,"BANCO":")" +
               banco + R"("}])";
    };
    auto ordem = [&](int id, bool falha) {
        std::string item2 = Item(7002, 1, 13, id * 10 + 2);
        std::string pag = pagamento(10, "001");
        if (falha && id == 2)
            item2.replace(item2.find(R"("LOTE":"L1")"), 11, R"("LOTE":")" + std::string(300, 'x') + "\"");
        if (falha && id == 3) pag = pagamento(5000, "001");
        if (falha && id == 4) pag = pagamento(10, "mata");
        return Televenda(900 + id, "S", "N", "P", "A",
                         "[" + Item(7001, 2, 11, id * 10 + 1) + "," + item2 + "]", pag, cliente(9000 + id));
    };
    std::string todas = "[";
    for (int id = 1; id <= 5; ++id) todas += (id > 1 ? "," : "") + ordem(id, true);
    sim.QueueDownload("RecebeTelevendas", todas + "]");
    Run();
    const auto errors = LogLines("Erro na função RecebePedido - ");
    ASSERT_EQ(errors.size(), 3u) << Log();
    EXPECT_NE(errors[0].find("Televendas 902/000: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("Televendas 903/000: "), std::string::npos) << errors[1];
    EXPECT_NE(errors[1].find("ate_mil"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find("Televendas 904/000: "), std::string::npos) << errors[2];

    // 901 and 905 whole: customer, two items, four movements, a payment, marked
    auto inteiras = [&] {
        return Scalar(
            "SELECT coalesce(string_agg(t.ID_SERVIDOR || ':' || (SELECT count(*) FROM TELEVENDAS_PRODUTOS i "
            "WHERE "
            "i.ID_TELEVENDAS = t.ID) || '/' || (SELECT count(*) FROM TELEVENDAS_FORMA_PAGAMENTO p WHERE "
            "p.ID_TELEVENDAS = t.ID) || '/' || (SELECT count(*) FROM PESSOA c WHERE c.ID = t.ID_PESSOA) || "
            "'/' || "
            "t.UPDATE, ',' ORDER BY t.ID_SERVIDOR), '') FROM TELEVENDAS t");
    };
    EXPECT_EQ(inteiras(), "901:2/1/1/S,905:2/1/1/S");
    EXPECT_EQ(Scalar("SELECT count(*) FROM PESSOA"), "2");
    EXPECT_EQ(Scalar("SELECT count(*) FROM MOV_PRODUTO"), "8");
    EXPECT_EQ(Saldos(), "1:46.000/4.000,2:18.000/2.000,3:9.000/0.000");

    // mended and sent again, with 901 once more: every order whole, the stock moved once per order
    db->Exec("DROP TRIGGER MATA ON TELEVENDAS_FORMA_PAGAMENTO; DROP FUNCTION MATA()");
    std::filesystem::remove(ErrorLogPath());
    sim.QueueDownload("RecebeTelevendas", "[" + ordem(2, false) + "," + ordem(3, false) + "," +
                                              ordem(4, false) + "," + ordem(1, false) + "]");
    Run();
    EXPECT_EQ(LogLines("Erro").size(), 0u) << Log();
    EXPECT_EQ(inteiras(), "901:2/1/1/S,902:2/1/1/S,903:2/1/1/S,904:2/1/1/S,905:2/1/1/S");
    EXPECT_EQ(Scalar("SELECT count(*) FROM PESSOA"), "5");
    EXPECT_EQ(Saldos(), "1:40.000/10.000,2:15.000/5.000,3:9.000/0.000");
}

// Orders that are nothing but their header are committed in batches of 500: a failure in the
// third batch keeps the first two, and only the failing order is left out of the third.
// An order without a customer is written without one, and a changed one keeps the one it had.
TEST_F(TelevendasTest, BatchesOfFiveHundredAndOrdersWithoutCustomer) {
    const std::string longo = R"(,"NOME_ENTREGA":")" + std::string(150, 'x') + "\"";
    std::string many = "[";
    for (int i = 0; i < 1001; ++i)
        many += (i ? "," : "") +
                Televenda(1000 + i, "S", "N", "O", "A", "", "null", "null", i == 1000 ? longo : "");
    sim.QueueDownload("RecebeTelevendas", many + "]");
    const Lines memo = Run();
    ASSERT_EQ(memo.size(), 1001u + 4u);
    EXPECT_EQ(Lines(memo.begin(), memo.begin() + 4),
              (Lines{"Qtd Reg: 1001", "Atualizando Retorno Televendas", "Inserindo Produtos do Televendas",
                     "Inserindo Foma de Pgto da Televendas"}));
    EXPECT_EQ(memo.back(), "Fim Pedido");
    EXPECT_EQ(lastPosition, 0);
    // the one too long is left out and logged; the thousand others are written and marked
    const auto errors = LogLines("Erro na função RecebePedido - ");
    ASSERT_EQ(errors.size(), 1u) << Log();
    EXPECT_NE(errors[0].find("Televendas 2000/000: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("value too long"), std::string::npos) << errors[0];
    EXPECT_EQ(Scalar("SELECT count(*) FROM TELEVENDAS WHERE UPDATE = 'S'"), "1000");
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', count(*), min(ID_SERVIDOR), max(ID_SERVIDOR), count(ID_PESSOA)) FROM "
               "TELEVENDAS"),
        "1000|1000|1999|0");

    Reset();
    db->Exec(
        "INSERT INTO TELEVENDAS (ID, ID_PESSOA, ID_SERVIDOR, FILIAL, TIPO, STATUS) VALUES (1, 40, 701, "
        "'000', "
        "'O', 'A'); SELECT setval('televendas_id_seq', 1)");
    sim.QueueDownload("RecebeTelevendas", "[" + Televenda(701, "N", "S", "O", "F", "", "null", "[]") + "," +
                                              Televenda(702, "S", "N", "O", "A", "", "null", "null") + "]");
    const Lines expected = {"Qtd Reg: 2",
                            "Alterando Televendas",
                            "Atualizando Retorno Televendas",
                            "Inserindo Produtos do Televendas",
                            "Inserindo Foma de Pgto da Televendas",
                            "Inserindo Foma de Pgto da Televendas",
                            "Fim Pedido"};
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', ID, coalesce(ID_PESSOA::text, 'null'), STATUS, UPDATE), "
               "',' ORDER BY ID) FROM TELEVENDAS"),
        "1|40|F|S,2|null|A|S");
}

}  // namespace
