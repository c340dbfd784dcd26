// The delivery channel's worker end to end: real ERP, point-of-sale and postcode databases.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/ChannelThread.h"
#include "client/thread/UThaedRecebePedidoWeb.h"
#include "shared/AppConfig.h"
#include "shared/CrashPoint.h"
#include "shared/ErrorLog.h"
#include "shared/HeldRecords.h"
#include "shared/TextUtil.h"
#include "support/ChannelTest.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

using Lines = std::vector<std::string>;

// The status of an order the establishment has accepted. Unlike an order still waiting, it makes
// the import queue print jobs and mark the delivery PEDIDO_IMPORTADO 'S'.
const char* const kRecebido = "Pedido Recebido pelo Estabelecimento";

// Fixture for the delivery worker. The ERP is the channel suite's database; the point-of-sale and
// postcode databases are built once per suite from their SQL scripts. SetUp resets all three,
// together with the settings, before every test, and the looped tests call it again for each case.
// Run writes the config, runs the channel once and collects its position events.
class DeliveryTest : public qvtest::ChannelTest {
protected:
    DeliveryTest() : ChannelTest(Peers(), "") {}

    // The ERP (the suite's database), the point of sale's and the postal codes'.
    static void SetUpTestSuite() {
        ChannelTest::SetUpTestSuite();
        erp = db;
        pdv = new qvtest::TestDatabase({"pdv.sql"});
        cep = new qvtest::TestDatabase({"cep.sql"});
        // 'Recife'/'pe' finds the code row 'RECIFE'/'PE', so deliveries on that postcode get a
        // municipal code despite the different case. The second postcode's city has no code row,
        // which leaves COD_MUNICIPIO empty.
        cep->Exec(
            "INSERT INTO cep (cep, logradouro, bairro, cidade, uf) VALUES "
            "('50000-000', 'Rua do Sol', 'Boa Vista', 'Recife', 'pe'), "
            "('55000-000', 'Rua Sem Cidade', 'Centro', 'Lugar Nenhum', 'PE');"
            "INSERT INTO ibge (cidade, uf, codigo_ibge) VALUES ('RECIFE', 'PE', '2611606'), ('Olinda', 'PE', "
            "'2609600')");
    }
    static void TearDownTestSuite() {
        // erp only aliases the base class's database, so it is cleared but not deleted. The base
        // teardown runs last, after this fixture's two databases are gone.
        delete pdv;
        delete cep;
        erp = pdv = cep = nullptr;
        ChannelTest::TearDownTestSuite();
    }
    static qvtest::TestDatabase* erp;
    static qvtest::TestDatabase* pdv;
    static qvtest::TestDatabase* cep;

    // Written as the [SERVIDOR] base. Setting it to TThreadRecebePedidoWeb::kCnpjSinc switches the
    // worker to a second ERP connection and no point of sale.
    std::string servidorBase = "12345678000199";
    std::string cepIni;  // the CONEXAO-CEP section's keys

    void SetUp() override {
        ChannelTest::SetUp();
        // RESTART IDENTITY resets the sequences, so deliveries, persons and items number from 1 in
        // each test and case. The seed gives the default delivery status, products 1 and 3 printed
        // in the kitchen, and four payment forms; three of them have web identifier 3, and form 1
        // among those is eliminated.
        erp->Exec(
            "TRUNCATE PEDIDO, PEDIDO_PRODUTO, PEDIDO_PRODUTO_ACOMPANHAMENTO, PRODUTOS, PESSOA, "
            "FORMA_PAGAMENTO, "
            "PARAMETROS, DELIVERY, DELIVERY_PRODUTO, DELIVERY_PRODUTO_ACOMPANHAMENTO, TP_FINALIZACAO RESTART "
            "IDENTITY;"
            "INSERT INTO PARAMETROS (STATUS_PADRAO_DELIVERY) VALUES ('EM PREPARO');"
            "INSERT INTO PRODUTOS (ID, NOME, CODIGO, IMPRIME_COZINHA) VALUES (1, 'X-BURGER', '001', 'S'), "
            "(2, 'REFRIGERANTE', '002', 'N'), (3, 'PIZZA', '003', 'S'), (10, 'BACON', '010', 'N'), "
            "(11, 'QUEIJO', '011', 'N');"
            "INSERT INTO FORMA_PAGAMENTO (ID, NOME, TIPO, ELIMINADO, IDENTIFICADOR_WEB) VALUES "
            "(1, 'PIX ANTIGO', '5', 'S', 3), (2, 'PIX', '4', 'N', 3), (3, 'CARTAO', '2', 'N', 3), "
            "(4, 'DINHEIRO', '1', 'N', 1)");
        // With the kitchen setting 'N', an accepted order gets one DN and one FD job unless a test
        // changes the setting.
        pdv->Exec(
            "TRUNCATE PARAMETROS, IMPRESSAO_PDV RESTART IDENTITY;"
            "INSERT INTO PARAMETROS (NOME_TERMINAL, USA_IMPRESSORA_COZINHA_GRUPO) VALUES ('CAIXA01', 'N')");
        // The postcode section is kept as text so that a test can replace it before WriteConfig
        // writes it out.
        cepIni = "base=" + cep->Name() + "\r\nhost=127.0.0.1\r\nport=5432\r\nuser=postgres\r\n";
        std::ofstream(home.Path() / "pdv.ini")
            << "[CONEXAO-PDV]\r\nBanco=" << pdv->Name() << "\r\nHost=127.0.0.1\r\nPorta=5432\r\n";
        // Settings start empty each time. They then point the ERP connection at the suite
        // database, switch the delivery channel on, and give the point-of-sale INI as a full path.
        settings = TSyncSettings{};
        settings.CONEXAO.Base = erp->Name();
        settings.CONEXAO.Host = "127.0.0.1";
        settings.SITE_SINC_DELIVERY = true;
        settings.SITE_INI_PDV = (home.Path() / "pdv.ini").string();
    }
    void WriteConfig() {
        // Writes the INI into the test home, loads it, and then installs the settings. Run calls
        // this every time, so a change a test makes to servidorBase, cepIni or settings takes
        // effect at the next run.
        home.WriteConfig("[QUORVEL]\r\nSincUser=postgres\r\nSincPassword=280946\r\n[SERVIDOR]\r\nBase=" +
                         servidorBase + "\r\n[CONEXAO-SINC]\r\nbase=" + erp->Name() +
                         "\r\nhost=127.0.0.1\r\nport=\r\n[CONEXAO-CEP]\r\n" + cepIni);
        LoadAppConfig();
        SetSyncSettings(settings);
    }

    // One run of the worker; the memo lines without the time.
    Lines Run() {
        WriteConfig();
        const Lines lines = ChannelTest::Run(TChannel::Delivery);
        // positions keeps the progress values the view received for this channel, in order: one
        // per order handled, then 0 at the end.
        positions.clear();
        for (const auto& e : lastView->Events())
            if (e.Op == "pos" && e.Channel == TChannel::Delivery) positions.push_back(e.Value);
        return lines;
    }
    std::vector<int> positions;

    // A web order as the order download leaves it.
    static void Pedido(int id, const std::string& status, const std::string& cel,
                       const std::string& cepText = "50000-000", int formapag = 3) {
        // Each order is left with IMPORTADO 'N' and MARCADO 'S'. An import turns these into 'S'
        // and 'N', so Importados shows SN for an imported order and NS for one left waiting.
        // Totals: 42.5 + 6 - 2.5 = 46, paid with 50, so the delivery's TROCO is 46 - 50 = -4.00.
        erp->Exec(
            "INSERT INTO PEDIDO (ID, SUBTOTAL, TX_ENTREGA, DESCONTO, TOTAL, OBS, CEP, LOGRADOURO, "
            "NUMERO_ENDERECO, "
            "COMPLEMENTO, BAIRRO, CIDADE, REFERENCIA, DATA, HORA, FORMAPAG, TROCO_PARA, STATUS, NUMERO_WEB, "
            "CLIENTE, RETIRAR_LOJA, IMPORTADO, MARCADO) VALUES (" +
            std::to_string(id) + ", 42.5, 6, 2.5, 46, 'sem cebola', '" + cepText +
            "', 'rua do sol', '12a', 'ap 3', 'boa vista', 'recife', 'próx. à praça', '2025-03-04', "
            "'19:30:00', " +
            std::to_string(formapag) + ", 50, '" + status + "', '" + cel +
            "', 'joão da silva', 'N', 'N', 'S')");
    }
    // Two lines: two burgers with two side dishes, one soft drink.
    static void Itens(int idPedido, int primeiroId) {
        // Line a is product 1, 2 × 15.5 = 31. It carries side dish 10 (2.5, kept) and side dish 11
        // (free, quantity 2, eliminated). Line b is product 2, 1 × 7.25. The item ids are given so
        // that the side dishes can point at line a.
        const std::string p = std::to_string(idPedido), a = std::to_string(primeiroId),
                          b = std::to_string(primeiroId + 1);
        erp->Exec("INSERT INTO PEDIDO_PRODUTO (ID, ID_PEDIDO, ID_PRODUTO, QTD, VALOR, TOTAL, OBS) VALUES (" +
                  a + ", " + p + ", 1, 2, 15.5, 31, 'bem passado'), (" + b + ", " + p +
                  ", 2, 1, 7.25, 7.25, '');"
                  "INSERT INTO PEDIDO_PRODUTO_ACOMPANHAMENTO (ID_PEDIDO, ID_PEDIDO_PRODUTO, ID_PRODUTO, "
                  "ID_PRODUTO_ACOMPANHAMENTO, PRECO, QTD, ELIMINADO) VALUES (" +
                  p + ", " + a + ", 1, 10, 2.5, 1, 'N'), (" + p + ", " + a + ", 1, 11, 0, 2, 'S')");
    }

    static std::string Erp(const std::string& sql) { return erp->Scalar(sql); }
    static std::string Deliveries() {
        // One text for the DELIVERY table. Each row is
        // ID|NUM_DELIVERY|ID_PEDIDO|ID_CLIENTE|STATUS|PEDIDO_IMPORTADO|COD_MUNICIPIO, rows are
        // joined by commas in ID order, and an empty table gives "".
        return Erp(
            "SELECT coalesce(string_agg(concat_ws('|', ID, NUM_DELIVERY, ID_PEDIDO, ID_CLIENTE, STATUS, "
            "PEDIDO_IMPORTADO, COD_MUNICIPIO), ',' ORDER BY ID), '') FROM DELIVERY");
    }
    static std::string Impressoes() {
        // The point-of-sale print queue in the same style: terminal, delivery id, status, date,
        // time and job type.
        return pdv->Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', TERMINAL, ID_MOVIMENTO, STATUS, DATA, HORA, TIPO), "
            "',' "
            "ORDER BY ID), '') FROM IMPRESSAO_PDV");
    }
    static std::string Importados() {
        // Each order as id:IMPORTADO MARCADO, for example 1:SN once imported and 1:NS while still
        // waiting.
        return Erp(
            "SELECT coalesce(string_agg(ID || ':' || IMPORTADO || MARCADO, ',' ORDER BY ID), '') FROM "
            "PEDIDO");
    }
    // The print notes left in state/, by file name.
    std::string Notas() const {
        std::vector<std::string> names;
        // With the error code, a missing folder reads as no notes instead of throwing.
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator(home.Path() / "state" / "delivery_print", ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
        return out;
    }
    static Lines LogLines() {
        Lines out;
        std::istringstream in(Log());
        for (std::string l; std::getline(in, l);) {
            // A trailing carriage return is removed so that lines compare with plain text.
            if (!l.empty() && l.back() == '\r') l.pop_back();
            out.push_back(l);
        }
        return out;
    }
};
qvtest::TestDatabase* DeliveryTest::erp = nullptr;
qvtest::TestDatabase* DeliveryTest::pdv = nullptr;
qvtest::TestDatabase* DeliveryTest::cep = nullptr;

TEST_F(DeliveryTest, OrderBecomesDeliveryWithItemsSideDishesPaymentAndPrintJobs) {
    // Person 5 is active and matches on CEL2; person 6 matches on CEL1 but is cancelled. Delivery
    // row 7 with number 41, and the sequence set at 7, make the new delivery ID 8 with
    // NUM_DELIVERY 42.
    erp->Exec(
        "INSERT INTO PESSOA (ID, NOME, CEL1, CEL2, CANCELADO) VALUES (5, 'CLIENTE ANTIGO', '81911112222', "
        "'81999990000', 'N'), (6, 'OUTRO', '81999990000', NULL, 'S');"
        "INSERT INTO DELIVERY (ID, NUM_DELIVERY) VALUES (7, 41); SELECT setval('delivery_id_seq', 7)");
    Pedido(30, kRecebido, "81999990000");
    Itens(30, 100);

    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido para o Delivery"}));
    EXPECT_EQ(lastStatus, "Pedidos para o Delivery");
    // One order: position 1 after it, then 0 when the run ends.
    EXPECT_EQ(positions, (std::vector<int>{1, 0}));
    EXPECT_EQ(lastPosition, 0);

    // The active person whose second phone matches is the customer; nobody is inserted.
    EXPECT_EQ(Erp("SELECT count(*) FROM PESSOA"), "2");
    // The texts come out upper case, the postcode's state included. NULL columns drop out of
    // concat_ws, and the next check covers those.
    EXPECT_EQ(
        Erp("SELECT concat_ws('|', TOTAL, ORDEM, CANCELADO, FINALIZADA, DATA_ABERTURA, HORA_ABERTURA, "
            "DATA_FECHAMENTO, ID_CLIENTE, CEL1, NOME_CLIENTE, TAXA_ENTREGA, TROCO, DESCONTO, "
            "'[' || CEP || ']', STATUS, MARCAR, USUARIO, IMPORTADO, NUM_DELIVERY, TROCO_PARA, TERMINAL, "
            "ID_ATENDENTE, NOME_ATENDENTE, GERENCIADO, PENDENTE_FINALIZACAO, ID_LOCALIDADE, ID_PEDIDO, "
            "RETIRAR_LOJA, OBS, PEDIDO_IMPORTADO, NOME_ENTREGA, DT_ENTREGA, CEP_ENTREGA, LOGRADOURO_ENTREGA, "
            "NUMERO_ENTREGA, BAIRRO_ENTREGA, CIDADE_ENTREGA, UF_ENTREGA, REFERENCIA_ENTREGA, "
            "COMPLEMENTO_ENTREGA, SINC, COD_PAIS, COD_MUNICIPIO, PAIS) FROM DELIVERY WHERE ID = 8"),
        "46.00|N|N|2025-03-04|19:30:00|5|81999990000|JOÃO DA SILVA|6.00|-4.00|2.50|[]|EM PREPARO|N|APP|N|42|"
        "50.00|SERVIDOR|0|APP|N|N|0|30|N|SEM CEBOLA|S|WEB|2025-03-04|50000-000|RUA DO SOL|12A|BOA VISTA|"
        "RECIFE|PE|PRÓX. À PRAÇA|AP 3|N|1058|2611606|BRASIL");
    EXPECT_EQ(
        Erp("SELECT count(*) FROM DELIVERY WHERE ID = 8 AND ORDEM IS NULL AND CEL2 IS NULL AND "
            "HORA_ENVIO IS NULL AND ID_MALA IS NULL AND IMPRESSO_FINAL IS NULL AND DT_HR_ALTERACAO IS NULL"),
        "1");
    // Items keep their order (ORDEM 1, 2), the product's code and name, and an IMPRESSO_FINAL that
    // follows the product's kitchen flag.
    EXPECT_EQ(
        Erp("SELECT string_agg(concat_ws('|', ID_DELIVERY, ID_PRODUTO, QTD, PRECO, TOTAL, ORDEM, CANCELADO, "
            "CODIGO, DATA_LANCAMENTO, HORA_LANCAMENTO, coalesce(PRECO_COMPRA::text, 'null'), NOME_PRODUTO, "
            "IMPRESSO_FINAL, '[' || OBSPRODUTO || ']', ATACADO), ',' ORDER BY ID) FROM DELIVERY_PRODUTO"),
        "8|1|2.000|15.5000|31.00|1|N|001|2025-03-05|10:00:00|null|X-BURGER|S|[bem passado]|N,"
        "8|2|1.000|7.2500|7.25|2|N|002|2025-03-05|10:00:00|null|REFRIGERANTE|N|[]|N");
    // Both side dishes of line a are copied, the eliminated one with ELIMINADO 'S'. Each points at
    // delivery item 1.
    EXPECT_EQ(
        Erp("SELECT string_agg(concat_ws('|', ID_DELIVERY, ID_PRODUTO, ID_PRODUTO_ACOMPANHAMENTO, PRECO, "
            "QTD, ELIMINADO, ID_DELIVERY_PRODUTO), ',' ORDER BY ID) FROM DELIVERY_PRODUTO_ACOMPANHAMENTO"),
        "8|1|10|2.5000|1.000|N|1,8|1|11|0.0000|2.000|S|1");
    // The first payment form not eliminated with the order's web identifier.
    EXPECT_EQ(
        Erp("SELECT string_agg(concat_ws('|', ID_DELIVERY, VALOR, TIPO, CANCELADO, TIPO_NOME, HORA, DATA, "
            "ID_FORMA_PAGAMENTO), ',') FROM TP_FINALIZACAO"),
        "8|46.00|4|N|PIX|19:30:00|2025-03-04|2");
    // An accepted order with the kitchen setting 'N' gets one DN and one FD job for delivery 8,
    // both under the terminal's name.
    EXPECT_EQ(Impressoes(), "CAIXA01|8|S|2025-03-05|10:00:00|DN,CAIXA01|8|S|2025-03-05|10:00:00|FD");
    EXPECT_EQ(Importados(), "30:SN");
    EXPECT_EQ(Log(), "");

    // An imported order is not taken again.
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 0", "Fim Pedido para o Delivery"}));
    // The count is the seeded row plus the new one.
    EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY"), "2");
}

TEST_F(DeliveryTest, CustomerFoundOrCreatedByPhone) {
    struct Case {
        const char* Name;
        const char* Pessoas;  // rows (ID, NOME, CEL1, CEL2, CANCELADO)
        const char* Cep;
        std::string Cliente;   // the delivery's ID_CLIENTE
        std::string Pessoas2;  // PESSOA after the run
        std::string CodMunicipio;
    };
    // In case 1, persons 5 (on CEL2) and 6 (on CEL1) both match while active, and 5 becomes the
    // customer. In case 2 every match is cancelled, so person 7 is added. In case 3 nobody matches
    // and the postcode has no municipal code, so person 6 is added, and both the person and the
    // delivery have an empty code.
    const Case cases[] = {
        {"second phone of an active person",
         "(5, 'ANA', '1', '81999990000', 'N'), (6, 'BIA', '81999990000', NULL, 'N')", "50000-000", "5", "5,6",
         "2611606"},
        {"only cancelled persons",
         "(5, 'ANA', '81999990000', NULL, 'S'), (6, 'BIA', NULL, '81999990000', 'S')", "50000-000", "7",
         "5,6,7|JOÃO DA SILVA|JOÃO DA SILVA||81999990000|RUA DO SOL|12A|BOA "
         "VISTA|RECIFE|S|N|N|2025-03-05|1|N|PRÓX. À "
         "PRAÇA|2611606|1058|BRASIL",
         "2611606"},
        {"nobody, postcode unknown", "(5, 'ANA', '1', '2', 'N')", "55000-000", "6",
         "5,6|JOÃO DA SILVA|JOÃO DA SILVA||81999990000|RUA DO SOL|12A|BOA "
         "VISTA|RECIFE|S|N|N|2025-03-05|1|N|PRÓX. À "
         "PRAÇA||1058|BRASIL",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // SetUp again for each case resets the databases, settings and sequences left by the case
        // before.
        SetUp();
        // setval puts the person sequence at the highest seeded id, so an added person takes the
        // next one.
        erp->Exec(std::string("INSERT INTO PESSOA (ID, NOME, CEL1, CEL2, CANCELADO) VALUES ") + c.Pessoas +
                  "; SELECT setval('pessoa_id_seq', (SELECT max(ID) FROM PESSOA))");
        Pedido(1, "Aguardando", "81999990000", c.Cep);
        EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido para o Delivery"}));
        EXPECT_EQ(Erp("SELECT ID_CLIENTE FROM DELIVERY"), c.Cliente);
        // The WHERE picks only a person added by the run: id 7 in case 2, or the id-6 row that is
        // not the seeded one in case 3. When there is none, concat_ws drops the NULL and only the
        // id list remains.
        EXPECT_EQ(
            Erp("SELECT concat_ws('|', (SELECT string_agg(ID::text, ',' ORDER BY ID) FROM PESSOA), "
                "(SELECT concat_ws('|', NOME, FANTASIA, coalesce(DDD, ''), CEL1, LOGRADOURO, NUMERO, BAIRRO, "
                "CIDADE, C, F, T, DT_CADASTRO, TIPO_PESSOA, CANCELADO, REFERENCIA, COD_MUNICIPIO, COD_PAIS, "
                "PAIS) "
                "FROM PESSOA WHERE ID > 6 OR (ID = 6 AND NOME <> 'BIA')))"),
            c.Pessoas2);
        EXPECT_EQ(Erp("SELECT COD_MUNICIPIO FROM DELIVERY"), c.CodMunicipio);
        EXPECT_EQ(Importados(), "1:SN");
    }
}

TEST_F(DeliveryTest, PrintJobsFollowTheTerminalsKitchenSetting) {
    struct Case {
        const char* Name;
        const char* Status;
        const char* PorGrupo;  // USA_IMPRESSORA_COZINHA_GRUPO
        bool DuasPizzas;       // two kitchen products instead of the burger and the drink
        std::string Tipos;
        std::string PedidoImportado;
    };
    // With the group setting 'S' there is one DN job plus one PD per kitchen product. 'N' or an
    // empty setting gives DN and FD. An order not yet accepted gets no job and PEDIDO_IMPORTADO
    // 'N', but is still imported.
    const Case cases[] = {
        {"per group, no kitchen product", kRecebido, "S", false, "DN", "S"},
        {"per group, two kitchen products", kRecebido, "S", true, "DN,PD,PD", "S"},
        {"one kitchen printer", kRecebido, "N", false, "DN,FD", "S"},
        {"setting empty", kRecebido, "", true, "DN,FD", "S"},
        {"order not accepted yet", "Aguardando", "S", true, "", "N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        // The setting is changed after SetUp has reset it to 'N'.
        pdv->Exec(std::string("UPDATE PARAMETROS SET USA_IMPRESSORA_COZINHA_GRUPO = '") + c.PorGrupo + "'");
        Pedido(1, c.Status, "81999990000");
        // Product 3 is a kitchen product and product 2 is not, so this order has two kitchen
        // lines.
        if (c.DuasPizzas)
            erp->Exec(
                "INSERT INTO PEDIDO_PRODUTO (ID_PEDIDO, ID_PRODUTO, QTD, VALOR, TOTAL) VALUES (1, 3, 1, 40, "
                "40), "
                "(1, 2, 1, 7, 7), (1, 3, 1, 45, 45)");
        else
            erp->Exec(
                "INSERT INTO PEDIDO_PRODUTO (ID_PEDIDO, ID_PRODUTO, QTD, VALOR, TOTAL) VALUES (1, 2, 1, 7, "
                "7)");
        EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido para o Delivery"}));
        EXPECT_EQ(pdv->Scalar("SELECT coalesce(string_agg(TIPO, ',' ORDER BY ID), '') FROM IMPRESSAO_PDV"),
                  c.Tipos);
        EXPECT_EQ(Erp("SELECT PEDIDO_IMPORTADO FROM DELIVERY"), c.PedidoImportado);
        EXPECT_EQ(Importados(), "1:SN");
    }
}

TEST_F(DeliveryTest, SpecialCompanyOpensSecondErpConnectionAndNoPointOfSale) {
    servidorBase = TThreadRecebePedidoWeb::kCnpjSinc;
    settings.SITE_INI_PDV = "/nonexistent/pdv.ini";  // never read for this company
    {
        WriteConfig();
        qvtest::RecordingView view;
        TfrmQuorvel frm(&view);
        auto w = TThreadRecebePedidoWeb::Create(true, &frm);
        EXPECT_FALSE(w->_Finalizar);
        EXPECT_TRUE(w->ConSrvTd && w->ConSrvTd->Connected());
        EXPECT_TRUE(w->ConSrvTdSinc && w->ConSrvTdSinc->Connected());
        EXPECT_TRUE(w->ConSrvCEP && w->ConSrvCEP->Connected());
        EXPECT_EQ(w->ConSrvPDV, nullptr);
    }
    Pedido(1, kRecebido, "81999990000");
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido para o Delivery"}));
    // With no point of sale, PEDIDO_IMPORTADO stays NULL and no print job is queued, but the order
    // is still imported.
    EXPECT_EQ(Erp("SELECT coalesce(PEDIDO_IMPORTADO, 'null') FROM DELIVERY"), "null");
    EXPECT_EQ(Impressoes(), "");
    EXPECT_EQ(Importados(), "1:SN");
}

// A connection that cannot be opened stops the worker before it imports anything, and says which
// one and why, in the memo and in the error log, at every run of the channel.
TEST_F(DeliveryTest, ConnectionErrorsAreShownInTheMemoAndLogged) {
    struct Case {
        const char* Name;
        std::string CepIni;
        std::string IniPdv;   // "" keeps the good one
        std::string Conexao;  // CONEXAO.Port
        std::string Message;  // the memo line's beginning
    };
    // Each case breaks one connection: the postcode port, the postcode database, the ERP port, or
    // the point-of-sale INI path (relative, missing, or a folder). @CEP and @HOME are replaced
    // below with the postcode database name and the home path.
    const Case cases[] = {
        {"postcode port not a number", "base=@CEP\r\nhost=127.0.0.1\r\nport=54x2\r\nuser=postgres\r\n", "",
         "5432", "Erro ao abrir a conexão com o banco de CEP - '54x2' is not a valid integer value"},
        {"postcode database missing", "base=qvtest_nao_existe\r\nhost=127.0.0.1\r\nuser=postgres\r\n", "",
         "5432", "Erro ao abrir a conexão com o banco de CEP - "},
        {"ERP port not a number", "", "", "abc",
         "Erro ao abrir a conexão com o banco do ERP - 'abc' is not a valid integer value"},
        {"point-of-sale INI as a relative path", "", "pdv.ini", "5432",
         "Erro ao abrir a conexão com o banco do PDV - SITE_INI_PDV is not a full path: pdv.ini"},
        {"point-of-sale INI missing", "", "@HOME/nao_existe.ini", "5432",
         "Erro ao abrir a conexão com o banco do PDV - File not found: "},
        {"point-of-sale INI a folder", "", "@HOME", "5432",
         "Erro ao abrir a conexão com o banco do PDV - File not found: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        // The log is removed first so that exactly one line can be asserted for this case.
        std::filesystem::remove(ErrorLogPath());
        if (!c.CepIni.empty()) {
            cepIni = c.CepIni;
            if (auto p = cepIni.find("@CEP"); p != std::string::npos) cepIni.replace(p, 4, cep->Name());
        }
        if (!c.IniPdv.empty()) {
            std::string ini = c.IniPdv;
            if (auto p = ini.find("@HOME"); p != std::string::npos) ini.replace(p, 5, home.Path().string());
            settings.SITE_INI_PDV = ini;
        }
        // The ERP port comes from the settings; only the third case makes it invalid.
        settings.CONEXAO.Port = c.Conexao;
        Pedido(1, kRecebido, "81999990000");
        const Lines lines = Run();
        // A failed connection gives one memo line and no closing line.
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind(c.Message, 0), 0u) << lines[0];
        ASSERT_EQ(LogLines().size(), 1u) << Log();
        // The log line is the memo line behind a timestamp, stored in the Cp1252 code page.
        EXPECT_EQ(LogLines()[0], Utf8ToCp1252("05/03/2025 10:00:00 - " + lines[0]));
        EXPECT_EQ(lastStatus, "...");  // the status label as it was
        EXPECT_EQ(Deliveries(), "");
        // Nothing was imported, and the order still waits for the next run.
        EXPECT_EQ(Importados(), "1:NS");

        // with the channel's switch off nothing is said
        std::filesystem::remove(ErrorLogPath());
        settings.SITE_SINC_DELIVERY = false;
        // With the switch off, the channel shows nothing and logs nothing, even with the
        // connection broken.
        EXPECT_EQ(Run(), Lines{});
        EXPECT_EQ(Log(), "");
        settings.SITE_SINC_DELIVERY = true;
    }
}

TEST_F(DeliveryTest, BlankPostcodePortAndNoPointOfSaleIniStillImport) {
    // An empty postcode port and a blank point-of-sale INI do not stop the run, and a waiting
    // order needs no print job.
    cepIni = "base=" + cep->Name() + "\r\nhost=127.0.0.1\r\nport=\r\nuser=postgres\r\n";
    settings.SITE_INI_PDV = "  ";
    Pedido(1, "Aguardando", "81999990000");
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido para o Delivery"}));
    EXPECT_EQ(Deliveries(), "1|1|1|1|EM PREPARO|N|2611606");
}

TEST_F(DeliveryTest, FailingOrderIsLeftWholeForTheNextRunAndTheOthersAreImported) {
    // Without a point-of-sale connection an accepted order cannot queue its print jobs.
    settings.SITE_INI_PDV = "";
    // Orders 1 and 3 are still waiting, so only the accepted order 2 needs the point of sale.
    Pedido(1, "Aguardando", "81999990000");
    Pedido(2, kRecebido, "81988887777");
    Itens(2, 10);
    Pedido(3, "Aguardando", "81977776666");

    // All three orders are counted. The failure goes to the log, not the memo, and the run goes on
    // to order 3.
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 3", "Fim Pedido para o Delivery"}));
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(
        LogLines(),
        (Lines{Utf8ToCp1252(
            "05/03/2025 10:00:00 - Erro ao Realizar a Importação do Pedidos para "
            "Delivery - Pedido 2: No connection to the point-of-sale database (SITE_INI_PDV is empty)")}));
    // The first and third orders are imported; nothing of the second stays (not its customer either).
    // the second order failed before writing anything: the third takes the next ids
    EXPECT_EQ(Deliveries(), "1|1|1|1|EM PREPARO|N|2611606,2|2|3|2|EM PREPARO|N|2611606");
    EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY_PRODUTO"), "0");
    EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY_PRODUTO_ACOMPANHAMENTO"), "0");
    // Two payment rows, for orders 1 and 3; order 2 left none.
    EXPECT_EQ(Erp("SELECT count(*) FROM TP_FINALIZACAO"), "2");
    EXPECT_EQ(Erp("SELECT string_agg(CEL1, ',' ORDER BY ID) FROM PESSOA"), "81999990000,81977776666");
    EXPECT_EQ(Importados(), "1:SN,2:NS,3:SN");
}

// An order failing half-way (an item's text too long for its column, a constraint, the
// connection killed while its items are written) leaves nothing behind and is imported whole by
// the next run; the orders around it are imported in the first.
TEST_F(DeliveryTest, OrderFailingHalfWayIsImportedWholeByTheNextRun) {
    struct Case {
        const char* Name;
        std::string Setup, Teardown;
        const char* Message;
    };
    // Each setup makes order 2's item insert fail: a note column too narrow for line a's note, a
    // check against the drink, or a trigger that ends the session on the drink. Orders 1 and 3
    // have no items, so they are not affected.
    const Case cases[] = {
        {"text too long", "ALTER TABLE DELIVERY_PRODUTO ALTER COLUMN OBSPRODUTO TYPE varchar(5)",
         "ALTER TABLE DELIVERY_PRODUTO ALTER COLUMN OBSPRODUTO TYPE varchar(500)", "value too long"},
        {"constraint", "ALTER TABLE DELIVERY_PRODUTO ADD CONSTRAINT SEM_REFRI CHECK (ID_PRODUTO <> 2)",
         "ALTER TABLE DELIVERY_PRODUTO DROP CONSTRAINT SEM_REFRI", "sem_refri"},
        {"connection killed",
         "CREATE FUNCTION MATA() RETURNS trigger AS $$ BEGIN IF NEW.ID_PRODUTO = 2 THEN PERFORM "
         "pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
         "CREATE TRIGGER MATA BEFORE INSERT ON DELIVERY_PRODUTO FOR EACH ROW EXECUTE FUNCTION MATA()",
         "DROP TRIGGER MATA ON DELIVERY_PRODUTO; DROP FUNCTION MATA()", "connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        std::filesystem::remove(ErrorLogPath());
        Pedido(1, "Aguardando", "81999990000");
        Pedido(2, kRecebido, "81988887777");
        Itens(2, 10);
        Pedido(3, "Aguardando", "81977776666");
        erp->Exec(c.Setup);
        const Lines lines = Run();
        // The teardown runs before the checks, so an ASSERT that stops the case leaves no altered
        // table for the next one.
        erp->Exec(c.Teardown);
        EXPECT_EQ(lines, (Lines{"Qtd Reg: 3", "Fim Pedido para o Delivery"}));
        ASSERT_EQ(LogLines().size(), 1u) << Log();
        EXPECT_EQ(
            LogLines()[0].rfind(Utf8ToCp1252("05/03/2025 10:00:00 - Erro ao Realizar a Importação do Pedidos "
                                             "para Delivery - Pedido 2: "),
                                0),
            0u)
            << LogLines()[0];
        EXPECT_NE(LogLines()[0].find(c.Message), std::string::npos) << LogLines()[0];
        EXPECT_EQ(Importados(), "1:SN,2:NS,3:SN");
        // Nothing of order 2 is left behind: no delivery, no item, no added person and no print
        // job.
        EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY WHERE ID_PEDIDO = 2"), "0");
        EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY_PRODUTO"), "0");
        EXPECT_EQ(Erp("SELECT count(*) FROM PESSOA WHERE CEL1 = '81988887777'"), "0");
        EXPECT_EQ(Impressoes(), "");

        std::filesystem::remove(ErrorLogPath());
        // The second run finds only order 2 and imports it whole: two items, two side dishes, one
        // payment, and its DN and FD jobs.
        EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido para o Delivery"}));
        EXPECT_EQ(Log(), "");
        EXPECT_EQ(Importados(), "1:SN,2:SN,3:SN");
        const std::string id = Erp("SELECT ID FROM DELIVERY WHERE ID_PEDIDO = 2");
        EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY"), "3");
        EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY_PRODUTO WHERE ID_DELIVERY = " + id), "2");
        EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY_PRODUTO_ACOMPANHAMENTO WHERE ID_DELIVERY = " + id), "2");
        EXPECT_EQ(Erp("SELECT count(*) FROM TP_FINALIZACAO WHERE ID_DELIVERY = " + id), "1");
        EXPECT_EQ(pdv->Scalar("SELECT string_agg(ID_MOVIMENTO || TIPO, ',' ORDER BY ID) FROM IMPRESSAO_PDV"),
                  id + "DN," + id + "FD");
    }
}

TEST_F(DeliveryTest, AnOrderFailingEveryRunIsHeldAfterFiveRunsUntilItChanges) {
    // The second order's note is wider than the delivery's column: it fails in every run.
    struct Narrow {
        // The column is narrowed for this test and widened again when narrow goes out of scope,
        // also after a failed ASSERT.
        Narrow() { erp->Exec("ALTER TABLE DELIVERY ALTER COLUMN OBS TYPE varchar(30)"); }
        ~Narrow() { erp->Exec("ALTER TABLE DELIVERY ALTER COLUMN OBS TYPE varchar(500)"); }
    } narrow;
    Pedido(1, "Aguardando", "81999990000");
    Pedido(2, "Aguardando", "81988887777");
    Pedido(3, "Aguardando", "81977776666");
    // The note is 13 × 4 = 52 characters, wider than the 30 the column allows.
    erp->Exec("UPDATE PEDIDO SET OBS = repeat('longa demais ', 4) WHERE ID = 2");
    // Counts order 2's failure lines, leaving out the line that reports it held, since that line
    // may quote the same error.
    const auto failures = [] {
        size_t n = 0;
        for (const auto& l : LogLines())
            if (l.find("value too long") != std::string::npos && l.find("Record held") == std::string::npos)
                ++n;
        return n;
    };
    // Each of the first five runs tries order 2 again and logs one failure; the fifth run also
    // holds it.
    for (int run = 1; run <= 5; ++run) {
        Run();
        EXPECT_EQ(failures(), static_cast<size_t>(run)) << run;
        EXPECT_EQ(ListHeld("delivery").size(), run == 5 ? 1u : 0u) << run;
    }
    const auto held = ListHeld("delivery");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].Id, "2");
    EXPECT_EQ(held[0].Failures, 5);
    EXPECT_NE(held[0].LastError.find("value too long"), std::string::npos) << held[0].LastError;
    size_t heldLines = 0;
    for (const auto& l : LogLines())
        heldLines += l.find("Record held after 5 failed runs - delivery 2 - ") != std::string::npos;
    EXPECT_EQ(heldLines, 1u);

    // Held: left out of the next run (not tried, no new error), and the orders after it imported.
    Run();
    // Still five, because the held order was not tried.
    EXPECT_EQ(failures(), 5u);
    EXPECT_EQ(Importados(), "1:SN,2:NS,3:SN");
    EXPECT_EQ(Erp("SELECT string_agg(ID_PEDIDO::text, ',' ORDER BY ID) FROM DELIVERY"), "1,3");

    // The order is changed in the ERP: released, and imported by the next run.
    erp->Exec("UPDATE PEDIDO SET OBS = 'curta' WHERE ID = 2");
    Run();
    EXPECT_EQ(Importados(), "1:SN,2:SN,3:SN");
    // Order 2 now comes last, after orders 1 and 3.
    EXPECT_EQ(Erp("SELECT string_agg(ID_PEDIDO::text, ',' ORDER BY ID) FROM DELIVERY"), "1,3,2");
    // The release clears both the held record and its failure count.
    EXPECT_TRUE(ListHeld().empty());
    EXPECT_TRUE(ListFailures().empty());
    EXPECT_NE(Log().find("Record released, it has changed - delivery 2"), std::string::npos);
}

// The print jobs follow the ERP's commit, noted in state/ before it. A point of sale that refuses
// them (here its queue's check, or its commit) leaves the delivery committed and its note kept;
// the next run queues them, once, and removes the note.
TEST_F(DeliveryTest, PrintJobsRefusedByThePointOfSaleAreQueuedOnceByTheNextRun) {
    struct Case {
        const char* Name;
        std::string Setup, Teardown, Message;
    };
    // The check refuses the FD job at insert time. The deferred trigger refuses any insert, but
    // only when the point of sale commits.
    const Case cases[] = {
        {"check", "ALTER TABLE IMPRESSAO_PDV ADD CONSTRAINT SEM_FD CHECK (TIPO <> 'FD')",
         "ALTER TABLE IMPRESSAO_PDV DROP CONSTRAINT SEM_FD", "sem_fd"},
        {"commit",
         "CREATE FUNCTION RECUSA() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'recusado no commit'; END $$ "
         "LANGUAGE plpgsql; CREATE CONSTRAINT TRIGGER RECUSA AFTER INSERT ON IMPRESSAO_PDV DEFERRABLE "
         "INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION RECUSA()",
         "DROP TRIGGER RECUSA ON IMPRESSAO_PDV; DROP FUNCTION RECUSA()", "recusado no commit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        std::filesystem::remove(ErrorLogPath());
        pdv->Exec(c.Setup);
        Pedido(1, kRecebido, "81999990000");
        Itens(1, 10);
        Pedido(2, kRecebido, "81977776666");
        const Lines lines = Run();
        pdv->Exec(c.Teardown);
        // Both orders count as imported despite the print failure, because their ERP side was
        // committed.
        EXPECT_EQ(lines, (Lines{"Qtd Reg: 2", "Fim Pedido para o Delivery"}));
        ASSERT_EQ(LogLines().size(), 2u) << Log();
        EXPECT_EQ(LogLines()[0].rfind(
                      Utf8ToCp1252("05/03/2025 10:00:00 - Erro ao Realizar a Importação do Pedidos para "
                                   "Delivery - Pedido 1: as impressões do delivery 1 ficam para a próxima "
                                   "execução - "),
                      0),
                  0u)
            << LogLines()[0];
        EXPECT_NE(LogLines()[0].find(c.Message), std::string::npos);
        // Order 2 is accepted too and needs jobs, so it fails the same way and gets its own line.
        EXPECT_NE(LogLines()[1].find(Utf8ToCp1252("Pedido 2: as impressões do delivery 2 ficam")), std::string::npos);
        EXPECT_EQ(Deliveries(), "1|1|1|1|EM PREPARO|S|2611606,2|2|2|2|EM PREPARO|S|2611606");
        EXPECT_EQ(Importados(), "1:SN,2:SN");
        EXPECT_EQ(Impressoes(), "");
        // One note per delivery id stays in state/ until that delivery's jobs are queued.
        EXPECT_EQ(Notas(), "1.json,2.json");

        std::filesystem::remove(ErrorLogPath());
        // No order is left to import, yet the run queues the four jobs from the notes and removes
        // the notes.
        EXPECT_EQ(Run(), (Lines{"Qtd Reg: 0", "Fim Pedido para o Delivery"}));
        EXPECT_EQ(Log(), "");
        EXPECT_EQ(pdv->Scalar("SELECT string_agg(ID_MOVIMENTO || TIPO, ',' ORDER BY ID) FROM IMPRESSAO_PDV"),
                  "1DN,1FD,2DN,2FD");
        EXPECT_EQ(Notas(), "");
        EXPECT_EQ(Deliveries(), "1|1|1|1|EM PREPARO|S|2611606,2|2|2|2|EM PREPARO|S|2611606");
        // A third run adds nothing, so each job was queued only once.
        Run();
        EXPECT_EQ(pdv->Scalar("SELECT count(*) FROM IMPRESSAO_PDV"), "4");
    }
}

// An ERP commit that fails leaves no delivery, no print job and no note behind it once the next
// run has settled it: the order is imported again and queues its print jobs once.
TEST_F(DeliveryTest, FailedErpCommitLeavesTheOrderToBeImportedAgainWithItsPrintJobsOnce) {
    // The deferred constraint trigger refuses order 1's delivery only at commit, after all of its
    // rows were written. RETURN NULL has no effect in an AFTER trigger.
    erp->Exec(
        "CREATE FUNCTION RECUSA() RETURNS trigger AS $$ BEGIN IF NEW.ID_PEDIDO = 1 THEN RAISE EXCEPTION "
        "'recusado no commit'; END IF; RETURN NULL; END $$ LANGUAGE plpgsql;"
        "CREATE CONSTRAINT TRIGGER RECUSA AFTER INSERT ON DELIVERY DEFERRABLE INITIALLY DEFERRED FOR EACH "
        "ROW "
        "EXECUTE FUNCTION RECUSA()");
    Pedido(1, kRecebido, "81999990000");
    Itens(1, 10);
    Pedido(2, "Aguardando", "81977776666");
    const Lines lines = Run();
    erp->Exec("DROP TRIGGER RECUSA ON DELIVERY; DROP FUNCTION RECUSA()");
    EXPECT_EQ(lines, (Lines{"Qtd Reg: 2", "Fim Pedido para o Delivery"}));
    ASSERT_EQ(LogLines().size(), 1u) << Log();
    EXPECT_NE(LogLines()[0].find("Pedido 1: "), std::string::npos) << LogLines()[0];
    EXPECT_NE(LogLines()[0].find("recusado no commit"), std::string::npos) << LogLines()[0];
    // Order 1 stays waiting, and order 2 was imported.
    EXPECT_EQ(Importados(), "1:NS,2:SN");
    EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY WHERE ID_PEDIDO = 1"), "0");
    EXPECT_EQ(Impressoes(), "");
    EXPECT_EQ(Notas(), "1.json");  // written before the commit, settled by the next run

    std::filesystem::remove(ErrorLogPath());
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido para o Delivery"}));
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(Importados(), "1:SN,2:SN");
    const std::string id = Erp("SELECT ID FROM DELIVERY WHERE ID_PEDIDO = 1");
    // Id 3 because PostgreSQL does not give sequence values back on rollback: the failed commit
    // used 1 and order 2 took 2.
    EXPECT_EQ(id, "3");
    EXPECT_EQ(pdv->Scalar("SELECT string_agg(ID_MOVIMENTO || TIPO, ',' ORDER BY ID) FROM IMPRESSAO_PDV"),
              "3DN,3FD");
    EXPECT_EQ(Notas(), "");
}

// The import ended (as by a kill or a power cut) at each point between the note, the ERP's commit,
// the print rows and the note's removal: the next run leaves each order one delivery with its
// print jobs queued once, and no note.
TEST_F(DeliveryTest, AnImportCutAtEveryPointPrintsEachDeliveryOnce) {
    for (const char* point : {"delivery.noted", "delivery.committed", "delivery.printed"}) {
        SCOPED_TRACE(point);
        SetUp();
        Pedido(1, kRecebido, "81999990000");
        Itens(1, 10);
        Pedido(2, kRecebido, "81977776666");
        WriteConfig();
        // The run goes in a forked child so that _exit can end it at the crash point without
        // unwinding, as a kill would. The parent then checks what it left.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int seen = 0;
            SetCrashHook([&](const std::string& p) {
                if (p == point && ++seen == 2) _exit(86);  // the second order's
            });
            try {
                Run();
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_EQ(WEXITSTATUS(st), 86);
        // the dead run's sessions, with the channel's lock, end with it
        for (int i = 0; i < 100 && Erp("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") != "0";
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Only the second order's note remains, since the first order had finished and removed its
        // own.
        EXPECT_EQ(Notas(), "2.json");
        // This run settles the note and completes whatever the cut left.
        Run();
        EXPECT_EQ(Importados(), "1:SN,2:SN");
        EXPECT_EQ(Erp("SELECT string_agg(ID_PEDIDO::text, ',' ORDER BY ID) FROM DELIVERY"), "1,2");
        const std::string d1 = Erp("SELECT ID FROM DELIVERY WHERE ID_PEDIDO = 1"),
                          d2 = Erp("SELECT ID FROM DELIVERY WHERE ID_PEDIDO = 2");
        EXPECT_EQ(pdv->Scalar("SELECT string_agg(ID_MOVIMENTO || TIPO, ',' ORDER BY ID) FROM IMPRESSAO_PDV"),
                  d1 + "DN," + d1 + "FD," + d2 + "DN," + d2 + "FD");
        EXPECT_EQ(Notas(), "");
        Run();
        EXPECT_EQ(pdv->Scalar("SELECT count(*) FROM IMPRESSAO_PDV"), "4");
        EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY"), "2");
    }
}

// Two agents, each with a home folder of its own, on one ERP. The first one's session, which holds
// the channel's lock, is ended by the server just after its first delivery was committed; the
// second agent then takes the lock and imports the rest. When the first one goes on it either
// takes the lock again (the second has finished) and finds the orders imported, or finds the lock
// taken (the second still runs) and stops. Either way each order is one delivery whose print jobs
// are queued once, and no note is left in either home.
TEST_F(DeliveryTest, TwoAgentsWithTheLockSessionEndedImportAndPrintEachOrderOnce) {
    for (const bool otherStillRuns : {false, true}) {
        SCOPED_TRACE(otherStillRuns ? "the other agent still runs" : "the other agent has ended");
        SetUp();
        for (int i = 1; i <= 4; ++i) {
            Pedido(i, kRecebido, "8199999000" + std::to_string(i));
            Itens(i, 10 * i);
        }
        // Selects the granted advisory lock of the delivery channel in this ERP database, by the
        // lock class and the channel's key.
        const std::string lockOfDelivery =
            "FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = " +
            std::to_string(kAdvisoryLockClass) +
            " AND objid = " + std::to_string(AdvisoryLockKey(TChannel::Delivery)) +
            " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
        // fired makes the hook act only at the first commit of the first agent, although the
        // second agent's run passes the same point.
        std::atomic<bool> fired{false};
        Lines linesB;
        std::string notasB = "?";
        // holder is an extra session, used to take the channel's lock in the second case.
        auto holder = erp->Connect();
        SetCrashHook([&](const std::string& point) {
            if (point != "delivery.committed" || fired.exchange(true)) return;
            // the server ends the first agent's session, and its lock with it
            erp->Exec("SELECT pg_terminate_backend(pid) " + lockOfDelivery);
            // Waits up to 100 × 50 ms = 5 seconds for the server to drop the ended session's lock.
            for (int i = 0; i < 100 && erp->Scalar("SELECT count(*) " + lockOfDelivery) != "0"; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            {
                // the second agent: a home folder of its own, a whole run
                qvtest::TempHome homeB;
                homeB.WriteConfig("[SERVIDOR]\r\nBase=" + servidorBase + "\r\n[CONEXAO-CEP]\r\n" + cepIni);
                LoadAppConfig();
                qvtest::RecordingView viewB;
                TfrmQuorvel frmB(&viewB);
                // The second agent runs in the same process with its own home and view, and
                // WaitChannelIdle returns once its run has ended.
                TThreadRecebePedidoWeb::Create(false, &frmB);
                frmB.WaitChannelIdle(TChannel::Delivery);
                linesB = frmB.MemoLines(TChannel::Delivery);
                std::error_code ec;
                // Counts the notes left in the second home; none are expected.
                notasB = std::to_string(std::distance(
                    std::filesystem::directory_iterator(homeB.Path() / "state" / "delivery_print", ec),
                    std::filesystem::directory_iterator()));
            }
            // Loads the first agent's config again after the second home is gone, before the first
            // run goes on.
            LoadAppConfig();
            // the second agent's session ends with its run
            for (int i = 0; i < 100 && erp->Scalar("SELECT count(*) " + lockOfDelivery) != "0"; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (otherStillRuns) {
                // another agent holds the channel when the first one comes back
                auto q = holder->GetQruery();
                q->SetSQL("SELECT pg_try_advisory_lock(" + std::to_string(kAdvisoryLockClass) + ", " +
                          std::to_string(AdvisoryLockKey(TChannel::Delivery)) + ") AS L");
                q->Open();
                // The try-lock must succeed, which shows the lock was free and now belongs to
                // holder.
                EXPECT_TRUE(q->FieldByName("L").AsBoolean());
            }
        });
        const Lines lines = Run();
        // The hook is cleared and holder is closed, which frees its lock, before the next case.
        SetCrashHook({});
        holder->Connected(false);
        ASSERT_TRUE(fired);
        // The second agent finds three orders, because the first was committed before the session
        // ended.
        EXPECT_EQ(linesB, (Lines{"10:00:00 - Qtd Reg: 3", "10:00:00 - Fim Pedido para o Delivery"}));
        EXPECT_EQ(notasB, "0");
        // When another session holds the lock, the first agent stops with this line; otherwise it
        // finishes and counts all four orders.
        if (otherStillRuns)
            EXPECT_NE(
                std::find(lines.begin(), lines.end(),
                          "The channel Delivery lost its lock on the ERP database to another agent (its "
                          "session had ended): the run stops"),
                lines.end())
                << ::testing::PrintToString(lines);
        else
            EXPECT_EQ(lines, (Lines{"Qtd Reg: 4", "Fim Pedido para o Delivery"}));
        EXPECT_EQ(Importados(), "1:SN,2:SN,3:SN,4:SN");
        EXPECT_EQ(Erp("SELECT string_agg(ID_PEDIDO::text, ',' ORDER BY ID_PEDIDO) FROM DELIVERY"), "1,2,3,4");
        // Ordered by delivery, each of the four deliveries has exactly one DN and one FD job.
        EXPECT_EQ(pdv->Scalar("SELECT string_agg(TIPO, ',' ORDER BY ID_MOVIMENTO, ID) FROM IMPRESSAO_PDV"),
                  "DN,FD,DN,FD,DN,FD,DN,FD");
        EXPECT_EQ(pdv->Scalar("SELECT count(DISTINCT ID_MOVIMENTO) FROM IMPRESSAO_PDV"), "4");
        EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY_PRODUTO"), "8");
        EXPECT_EQ(Erp("SELECT count(*) FROM TP_FINALIZACAO"), "4");
        EXPECT_EQ(Notas(), "");
    }
}

TEST_F(DeliveryTest, SideDishErrorIsLoggedAndTheOrderGoesOn) {
    // The check refuses the free side dish, the one with price 0.
    erp->Exec("ALTER TABLE DELIVERY_PRODUTO_ACOMPANHAMENTO ADD CONSTRAINT SEM_GRATIS CHECK (PRECO > 0)");
    Pedido(1, "Aguardando", "81999990000");
    Itens(1, 10);
    erp->Exec(
        "INSERT INTO PEDIDO_PRODUTO_ACOMPANHAMENTO (ID_PEDIDO, ID_PEDIDO_PRODUTO, ID_PRODUTO, "
        "ID_PRODUTO_ACOMPANHAMENTO, PRECO, QTD, ELIMINADO) VALUES (1, 10, 1, 12, 3, 1, 'N'), "
        "(1, 11, 2, 10, 1.5, 1, 'N')");
    const Lines lines = Run();
    erp->Exec("ALTER TABLE DELIVERY_PRODUTO_ACOMPANHAMENTO DROP CONSTRAINT SEM_GRATIS");
    EXPECT_EQ(lines, (Lines{"Qtd Reg: 1", "Fim Pedido para o Delivery"}));
    // The refused side dish gives one log line, while the memo shows a normal run.
    EXPECT_EQ(LogLines(), (Lines{"05/03/2025 10:00:00 - Erro ao Inserir os Acompanhamentos"}));
    // Only the free side dish is left out: the first line keeps the ones before and after it, the
    // second line its own.
    EXPECT_EQ(
        Erp("SELECT string_agg(concat_ws('|', ID_PRODUTO_ACOMPANHAMENTO, ID_DELIVERY_PRODUTO), ',' ORDER BY "
            "ID) FROM DELIVERY_PRODUTO_ACOMPANHAMENTO"),
        "10|1,12|1,10|2");
    EXPECT_EQ(Erp("SELECT count(*) FROM DELIVERY_PRODUTO"), "2");
    EXPECT_EQ(Erp("SELECT count(*) FROM TP_FINALIZACAO"), "1");
    EXPECT_EQ(Importados(), "1:SN");
}

TEST_F(DeliveryTest, NothingToImportFirstNumberAndSwitch) {
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 0", "Fim Pedido para o Delivery"}));
    EXPECT_EQ(lastStatus, "Pedidos para o Delivery");
    EXPECT_EQ(Deliveries(), "");

    // An empty DELIVERY table gives number 1; the payment form that matches nothing gives zeros.
    Pedido(1, "Aguardando", "81999990000", "50000-000", 99);
    // With the switch off, the run shows nothing and leaves the order waiting.
    settings.SITE_SINC_DELIVERY = false;
    EXPECT_EQ(Run(), Lines{});
    EXPECT_EQ(Importados(), "1:NS");
    settings.SITE_SINC_DELIVERY = true;
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido para o Delivery"}));
    // The first delivery has id 1 and number 1.
    EXPECT_EQ(Deliveries(), "1|1|1|1|EM PREPARO|N|2611606");
    // Form 99 matches no payment form, so the row keeps the order's total with type 0, an empty
    // name and form id 0.
    EXPECT_EQ(Erp("SELECT concat_ws('|', VALOR, TIPO, '[' || TIPO_NOME || ']', ID_FORMA_PAGAMENTO) FROM "
                  "TP_FINALIZACAO"),
              "46.00|0|[]|0");
}

}  // namespace
