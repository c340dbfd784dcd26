// The orders channel's Pos Controle sales download end to end: real database, simulated Pos
// Controle service, the process clock set by the tests. Also the stock posting and totals of a sale.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerSim.h"
#include "app/ChannelStatus.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/PosSalesLastRun.h"
#include "client/thread/SaleStockAndTotals.h"
#include "client/thread/UThreadPedido.h"
#include "shared/AppConfig.h"
#include "shared/DBConnection.h"
#include "shared/ErrorLog.h"
#include "shared/JsonToolkit.h"
#include "shared/HeldRecords.h"
#include "shared/PosClient.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"
#include "support/ChannelTest.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;
using peersim::TFault;
using peersim::TFaultKind;

namespace {

const std::string kPosKey = "sub-key-123";
const std::string kScrambleKey = "qwertyuiopasdfghjklzxcvbnmqwertyuio";  // 35 letters
const std::string kAutXml = "11222333000181";

using Lines = std::vector<std::string>;

class PosSalesTest : public qvtest::ChannelTest {
protected:
    PosSalesTest()
        : ChannelTest({.PosKey = kPosKey}, "[QUORVEL]\r\nScrambleKey=" + kScrambleKey + "\r\nAutXml=" +
                                               kAutXml + "\r\nHttpConnectTimeout=2\r\nHttpTimeout=2\r\n") {}

    void SetUp() override {
        ChannelTest::SetUp();
        // no sales window stored: the first run asks from today's 00:00:00
        std::filesystem::remove_all(home.Path() / "state");
        std::filesystem::remove_all(home.Path() / "inbox");
        ResetPosSalesLastRun();
        sim.SetPosClock(0, std::nullopt);
        db->Exec(
            "TRUNCATE SAIDA, SAIDA_PRODUTO, TP_FINALIZACAO, MOV_PRODUTO, PRODUTO__COMP, PRODUTOS, ESTOQUE, "
            "FORMA_PAGAMENTO, PARAMETROS RESTART IDENTITY");
        settings.SITE_RDW_HOST = TSyncSettings{}.SITE_RDW_HOST;
        settings.SITE_RDW_PORT = TSyncSettings{}.SITE_RDW_PORT;
        settings.SITE_RDW_BASE = TSyncSettings{}.SITE_RDW_BASE;
        settings.SITE_SINC_REC_PEDIDO = true;  // the web order download has no host and does nothing
        settings.SITE_POS_CONTROLE_URL = sim.PosUrl();
        settings.SITE_POS_CONTROLE_KEY = kPosKey;
        settings.SITE_POS_CONTROLE_USER = "loja";
        settings.SITE_POS_CONTROLE_PASS = "segredo";
        Emitente("3");
    }
    void TearDown() override {
        ChannelTest::TearDown();
        ResetPosSalesLastRun();
    }

    // The issuing company's columns, stored scrambled as the ERP stores them.
    static void Emitente(const std::string& crt) {
        db->Exec("DELETE FROM PARAMETROS");
        auto con = db->Connect();
        auto q = con->GetQruery();
        q->SetSQL(
            "INSERT INTO PARAMETROS "
            "(EMITCNPJ,EMITINSCEST,EMITRAZAO,EMITFANTASIA,EMITFONE,EMITCEP,EMITLOGRADOURO,"
            "EMITNUMERO,EMITCOMPLEMENTO,EMITBAIRRO,EMITCODCIDADE,EMITCIDADE,EMITUF,EMITCRT) VALUES "
            "(:A,:B,:C,:D,:E,"
            ":F,:G,:H,:I,:J,:K,:L,:M,:N)");
        const std::pair<const char*, std::string> values[] = {{"A", "12345678000199"},
                                                              {"B", "110042490114"},
                                                              {"C", "Mercado Bom Preco Ltda"},
                                                              {"D", "Bom Preco"},
                                                              {"E", "1133334444"},
                                                              {"F", "01310100"},
                                                              {"G", "Av. Paulista"},
                                                              {"H", "1000"},
                                                              {"I", "Loja 2"},
                                                              {"J", "Bela Vista"},
                                                              {"K", "3550308"},
                                                              {"L", "Sao Paulo"},
                                                              {"M", "SP"},
                                                              {"N", crt}};
        for (const auto& [p, v] : values) q->ParamByName(p).AsString(Scramble(v, kScrambleKey, "CRIPT"));
        q->ExecSQL();
    }

    static void Catalogo() {
        db->Exec(
            "INSERT INTO ESTOQUE (ID, NOME) VALUES (1, 'LOJA'), (2, 'DEPOSITO');"
            "INSERT INTO PRODUTOS (ID, NOME_WEB, CODIGO, NCM, CFOP_NFCE, UNIDADE, CST, CSOSN, "
            "BAIXA_NA_VENDA, LOJA, "
            "DEPOSITO) VALUES "
            "(1, 'Refrigerante Lata', '789100', '22021000', '5102', 'UN', '000', '102', 'S', 10, 50),"
            "(2, 'Combo Lanche', '789200', '21069090', '5405', 'CB', '060', NULL, 'N', 5, 50),"
            "(3, 'Pao', '789300', '19059090', '5102', 'UN', '000', '102', 'S', 10, 50),"
            "(4, 'Hamburguer', '789400', '16025000', '5102', 'UN', '000', '102', 'S', 10, 50),"
            "(5, 'Sacola', '789500', '39232190', '5102', 'UN', '000', '102', 'N', 7, 50);"
            "INSERT INTO PRODUTO__COMP (ID_PRODUTO, ID_MATERIA_PRIMA, QUANTIDADE) VALUES (2, 3, 0.2), (2, 4, "
            "1);"
            "INSERT INTO FORMA_PAGAMENTO (ID, NOME, DESCRICAO, TIPO) VALUES (1, 'Cartão', 'Cartão', '2'), "
            "(2, 'Dinheiro', 'Dinheiro', '1'), (3, 'Dinheiro Caixa 2', 'Dinheiro', '1')");
    }

    // One run of the worker with the settings as they stand; memo lines without their time.
    Lines Run() { return ChannelTest::Run(TChannel::Pedidos); }
    static std::string Saidas() {
        return Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', ID, ID_POS, DATA, HORA, TIPO_SAIDA, USUARIO, "
            "VERSAO_SISTEMA, "
            "FINALIZADA, TOTAL, DESCONTO), ',' ORDER BY ID), '') FROM SAIDA");
    }
    static std::string Itens() {
        return Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', ID_SAIDA, ID_PRODUTO, CODIGO, NOME_PRODUTO, NCM, "
            "CFOP, UNIDADE, "
            "QTD, PRECO, TOTAL, CST, CSOSN, VALOR_ICMS, VALOR_PIS, VALOR_COFINS, CSTPISCOFINSSAIDA, "
            "VALOR_DESCONTO, "
            "OUTROS, ID_ESTOQUE, MOVIMENTA_ESTOQUE, EXCLUIDO), ',' ORDER BY ID), '') FROM SAIDA_PRODUTO");
    }
    static std::string Pagamentos() {
        return Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', ID_SAIDA, TIPO, VALOR, ID_MESA, ID_DELIVERY, "
            "CANCELADO, DATA, "
            "HORA, TIPO_NOME, ID_USUARIO, ID_FORMA_PAGAMENTO), ',' ORDER BY ID), '') FROM TP_FINALIZACAO");
    }
    static std::string Movimentos() {
        return Scalar(
            "SELECT coalesce(string_agg(concat_ws('|', ID_PRODUTO, ID_MOVIMENTACAO, TIPO, QUANTIDADE, "
            "DESCRICAO, "
            "ID_ESTOQUE, SALDO_ESTOQUE, DATA, HORA), ',' ORDER BY ID), '') FROM MOV_PRODUTO");
    }
    static std::string Estoques() {
        return Scalar(
            "SELECT string_agg(ID || ':' || LOJA || ':' || DEPOSITO, ',' ORDER BY ID) FROM PRODUTOS");
    }
    // The windows of the sales requests from the i-th on, as "ini / end".
    std::vector<std::string> Windows(size_t from = 0) {
        std::vector<std::string> out;
        const auto reqs = sim.Requests("sales");
        for (size_t i = from; i < reqs.size(); ++i)
            out.push_back(reqs[i].QueryValue("datetimeini") + " / " + reqs[i].QueryValue("datetimeend"));
        return out;
    }
    // The recorded sales: ID_POS and how many rows carry it, in the order written.
    static std::string Recorded() {
        return Scalar(
            "SELECT coalesce(string_agg(ID_POS || 'x' || n, ',' ORDER BY m), '') FROM (SELECT ID_POS, "
            "count(*) "
            "AS n, min(ID) AS m FROM SAIDA GROUP BY ID_POS) s");
    }
    // Every sale whole: each SAIDA row with its items, payments and movements as its sale has them.
    static std::string Whole() {
        return Scalar(
            "SELECT coalesce(string_agg(ID_POS || ':' || (SELECT count(*) FROM SAIDA_PRODUTO i WHERE "
            "i.ID_SAIDA = "
            "s.ID) || '/' || (SELECT count(*) FROM TP_FINALIZACAO p WHERE p.ID_SAIDA = s.ID) || '/' || "
            "(SELECT "
            "count(*) FROM MOV_PRODUTO m WHERE m.ID_MOVIMENTACAO = s.ID) || '/' || s.TOTAL, ',' ORDER BY "
            "s.ID), '') "
            "FROM SAIDA s");
    }
};

std::string Item(int produto, double qtd, double preco, double total, const std::string& cst,
                 const std::string& cstPis, double icms, double pis, double cofins) {
    std::ostringstream s;
    s << R"({"InternalCode":)" << produto << R"(,"Quantity":)" << qtd << R"(,"UnitPrice":)" << preco
      << R"(,"AmntTotal":)" << total << R"(,"NFCeCST":")" << cst << R"(","NFCeCSTPIS":")" << cstPis
      << R"(","NFCeAliqICMS":)" << icms << R"(,"NFCeAliqPIS":)" << pis << R"(,"NFCeAliqCOFINS":)" << cofins
      << "}";
    return s.str();
}

std::string Pagamento(const std::string& nome, double valor, const std::string& quando) {
    std::ostringstream s;
    s << R"({"Name":")" << nome << R"(","PaidAmount":)" << valor << R"(,"TEFDataHora":")" << quando
      << R"("})";
    return s.str();
}

// A sale as Pos Controle sends it; itens and pagamentos are the JSON values of its lists
// (arrays, or anything else).
std::string Venda(const std::string& id, const std::string& quando, const std::string& xml,
                  const std::string& itens, const std::string& pagamentos) {
    std::string s = R"({"SaleID":")" + id + R"(","DatetimeSale":")" + quando +
                    R"(","UserName":"Maria","PropertyNumber":"3.2.1","XMLautURL":")" + xml + R"(")";
    if (!itens.empty()) s += R"(,"SaleItems":)" + itens;
    if (!pagamentos.empty()) s += R"(,"SalePaymentType":)" + pagamentos;
    return s + "}";
}

const std::string kItens =
    "[" + Item(1, 2, 10, 20, "000", "01", 18, 1.65, 7.6) + "," +
    Item(1, 3, 10, 30, "000", "01", 18, 1.65, 7.6) + "," + Item(2, 3, 5, 15, "060", "04", 18, 1.65, 7.6) +
    "," + Item(5, 1, 2, 2, "000", "01", 0, 0, 0) + "," + Item(999, 1, 1.5, 1.5, "000", "01", 0, 0, 0) + "]";
const std::string kPagamentos = "[" + Pagamento("dinheiro", 50, "2025-03-05T09:16:00") + "," +
                                Pagamento("Crédito", 18.5, "2025-03-05T09:16:05.120Z") + "]";

// ---- a whole sale ---------------------------------------------------------------------------

TEST_F(PosSalesTest, NewSaleWritesHeaderItemsPaymentsStockAndTotals) {
    Catalogo();
    sim.QueueDownload("sales", Venda("S-100", "2025-03-05T09:15:30", "https://nfce.fazenda.sp.gov.br/x",
                                     kItens, kPagamentos));

    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido"}));
    EXPECT_EQ(lastStatus, "Pedido Insert");
    EXPECT_EQ(lastMax, 1);
    EXPECT_EQ(lastPosition, 0);

    // one token, then the day's sales with it
    ASSERT_EQ(sim.IssuedTokens().size(), 1u);
    const auto reqs = sim.Requests("sales");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "GET");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + sim.IssuedTokens()[0]);
    EXPECT_EQ(reqs[0].Target,
              "/v2/sales?datetimeini=2025-03-05%2000%3A00%3A00&datetimeend=2025-03-05%2023%3A59%3A59");

    EXPECT_EQ(Saidas(), "1|S-100|2025-03-05|09:15:30|NFCE|Maria|3.2.1|S|68.50|0.00");
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', NUMERO, SERIE, CANCELADO, ID_PESSOA, ID_MESA, ID_DELIVERY, TROCO, "
            "ACRESCIMO, ID_USUARIO, TERMINAL, PENDENTE_RETORNO, ID_VENDEDOR, NUMERO_DIARIO, VD, AUT_XML_1, "
            "'[' || AUT_XML_2 || AUT_XML_3 || CHAVE_NFE || PROTOCOLO || ']', RECIBO) FROM SAIDA"),
        "0|POS|N|0|0|0|0.00|0.00|0|POS CONTROLE|N|0|0|N|11222333000181|[]|SINCRONO");
    // the company's columns unscrambled (the ERP scrambles upper-cased text)
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', CNPJ_EMITENTE, IE_EMITENTE, RAZAO_EMITENTE, FANTASIA_EMITENTE, "
            "FONE_EMITENTE, CEP_EMITENTE, LOGRADOURO_EMITENTE, NUMERO_EMITENTE, COMPLEMENTO_EMITENTE, "
            "BAIRRO_EMITENTE, COD_CIDADE_EMITENTE, CIDADE_EMITENTE, UF_EMITENTE, CRT_EMITENTE) FROM SAIDA"),
        "12345678000199|110042490114|MERCADO BOM PRECO LTDA|BOM PRECO|1133334444|01310100|AV. PAULISTA|1000|"
        "LOJA 2|BELA VISTA|3550308|SAO PAULO|SP|3");

    EXPECT_EQ(
        Itens(),
        "1|1|789100|Refrigerante Lata|22021000|5102|UN|2.000|10.0000|20.0000|000|102|3.6000|0.3300|1.5200|01|"
        "0.0000|0.0000|1|S|N,"
        "1|1|789100|Refrigerante Lata|22021000|5102|UN|3.000|10.0000|30.0000|000|102|5.4000|0.4950|2.2800|01|"
        "0.0000|0.0000|1|S|N,"
        "1|2|789200|Combo Lanche|21069090|5405|CB|3.000|5.0000|15.0000|060||2.7000|0.2475|1.1400|04|"
        "0.0000|0.0000|1|S|N,"
        "1|5|789500|Sacola|39232190|5102|UN|1.000|2.0000|2.0000|000|102|0.0000|0.0000|0.0000|01|"
        "0.0000|0.0000|1|S|N,"
        "1|0||||||1.000|1.5000|1.5000|000||0.0000|0.0000|0.0000|01|0.0000|0.0000|1|S|N");
    // "dinheiro" in any case: the first form of type 1; any other name: the first of type 2
    EXPECT_EQ(
        Pagamentos(),
        "1|1|50.00|0|0|N|2025-03-05|09:16:00|Dinheiro|0|2,1|2|18.50|0|0|N|2025-03-05|09:16:05|Cartão|0|1");

    // product 1 twice (10 -> 8 -> 5), product 2 through its components (0.2 and 1 per unit,
    // 3 units), product 5 made of nothing, the unknown product not at all; location 2 untouched
    EXPECT_EQ(Movimentos(),
              "1|1|S|2.000|VENDA|1|8.000|2025-03-05|10:00:00,1|1|S|3.000|VENDA|1|5.000|2025-03-05|10:00:00,"
              "3|1|S|0.600|VENDA|1|9.400|2025-03-05|10:00:00,4|1|S|3.000|VENDA|1|7.000|2025-03-05|10:00:00");
    EXPECT_EQ(Estoques(), "1:5.000:50.000,2:5.000:50.000,3:9.400:50.000,4:7.000:50.000,5:7.000:50.000");

    // PIS and COFINS over CST-PIS "01" items, ICMS over CST "000" items
    EXPECT_EQ(Scalar("SELECT concat_ws('|', VALOR_COFINS, VALOR_PIS, BASE_CALC_ICMS, VALOR_ICMS, VALOR_REAL, "
                     "VALOR_TOTAL_PRODUTOS) FROM SAIDA"),
              "3.8000|0.8250|0.0000|9.0000|68.5000|68.5000");
    EXPECT_EQ(LogLines("Erro"), Lines{});
    // the next window starts two hours (PosSalesOverlap) before this request
    EXPECT_EQ(PosSalesLastRun(), EncodeDateTime(2025, 3, 5, 8, 0, 0));
}

TEST_F(PosSalesTest, SaleTypeAndCsosnFollowInvoiceUrlAndTaxRegime) {
    struct Case {
        std::string Crt;
        std::string Csosn;
    };
    const Case cases[] = {{"1", "000"}, {"3", "102"}, {"2", "000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("CRT " + c.Crt);
        SetUp();
        Catalogo();
        Emitente(c.Crt);
        const std::string item = "[" + Item(1, 1, 4, 4, "000", "01", 0, 0, 0) + "]";
        sim.ClearDownloads();
        sim.QueueDownload("sales", "[" + Venda("A", "2025-03-05T08:00:00", "http://x", item, "[]") + "," +
                                       Venda("B", "2025-03-05T08:01:00", "   ", item, "[]") + "," +
                                       Venda("C", "2025-03-05T08:02:00", "", item, "[]") + "]");
        EXPECT_EQ(Run(), (Lines{"Qtd Reg: 3", "Fim Pedido"}));
        EXPECT_EQ(
            Scalar("SELECT string_agg(ID_POS || ':' || TIPO_SAIDA || ':' || CRT_EMITENTE, ',' ORDER BY ID) "
                   "FROM SAIDA"),
            "A:NFCE:" + c.Crt + ",B:VNDA:" + c.Crt + ",C:VNDA:" + c.Crt);
        EXPECT_EQ(Scalar("SELECT string_agg(ID_SAIDA || ':' || CSOSN, ',' ORDER BY ID) FROM SAIDA_PRODUTO"),
                  "1:" + c.Csosn + ",2:" + c.Csosn + ",3:" + c.Csosn);
        EXPECT_EQ(
            Scalar("SELECT string_agg(ID || ':' || TOTAL || ':' || VALOR_REAL, ',' ORDER BY ID) FROM SAIDA"),
            "1:4.00:0.0000,2:4.00:0.0000,3:4.00:0.0000");
    }
}

TEST_F(PosSalesTest, PaymentWithoutFormOfItsTypeIsNotRecorded) {
    Catalogo();
    db->Exec("DELETE FROM FORMA_PAGAMENTO WHERE TIPO = '2'");
    sim.QueueDownload("sales", Venda("P", "2025-03-05T08:00:00", "", "[]",
                                     "[" + Pagamento("Pix", 3, "2025-03-05T08:00:10") + "," +
                                         Pagamento("DinHeiro", 7, "2025-03-05T08:00:20") + "]"));
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido"}));
    EXPECT_EQ(Pagamentos(), "1|1|7.00|0|0|N|2025-03-05|08:00:20|Dinheiro|0|2");
    EXPECT_EQ(Itens(), "");
    EXPECT_EQ(Scalar("SELECT concat_ws('|', TOTAL, VALOR_REAL, VALOR_TOTAL_PRODUTOS, FINALIZADA) FROM SAIDA"),
              "0.00|7.0000|0.0000|S");
}

// ---- the request window ---------------------------------------------------------------------

const std::string kUmItem = "[" + Item(1, 1, 4, 4, "000", "01", 0, 0, 0) + "]";

// A sale with one item of product 1 and no payment.
std::string Simples(const std::string& id, const std::string& quando) {
    return Venda(id, quando, "", kUmItem, "[]");
}

TEST_F(PosSalesTest, WindowReachesBackByTheOverlapAndSurvivesARestart) {
    Catalogo();
    sim.QueueDownload("sales", Simples("S-1", "2025-03-05T09:15:30"));

    // the first run ever: the whole day
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido"}));
    EXPECT_EQ(Windows(), (std::vector<std::string>{"2025-03-05 00:00:00 / 2025-03-05 23:59:59"}));
    EXPECT_EQ(PosSalesLastRun(), EncodeDateTime(2025, 3, 5, 8, 0, 0));
    ASSERT_TRUE(std::filesystem::exists(PosSalesWindowPath()));
    EXPECT_EQ(PosSalesWindowPath(), home.Path() / "state" / "pos_sales_window.json");

    // the next run asks from two hours before the previous request: S-1 again, not written again
    clock.Set(EncodeDateTime(2025, 3, 5, 10, 30, 15));
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 1", "Fim Pedido"}));
    EXPECT_EQ(Windows(1), (std::vector<std::string>{"2025-03-05 08:00:00 / 2025-03-05 23:59:59"}));
    EXPECT_EQ(PosSalesLastRun(), EncodeDateTime(2025, 3, 5, 8, 30, 15));
    EXPECT_EQ(Recorded(), "S-1x1");

    // a restart keeps the window: the program reads it back from the state file
    ResetPosSalesLastRun();
    ResetPosToken();
    clock.Set(EncodeDateTime(2025, 3, 5, 11, 0, 0));
    EXPECT_EQ(PosSalesLastRun(), EncodeDateTime(2025, 3, 5, 8, 30, 15));
    Run();
    EXPECT_EQ(Windows(2), (std::vector<std::string>{"2025-03-05 08:30:15 / 2025-03-05 23:59:59"}));
    EXPECT_EQ(Recorded(), "S-1x1");

    // a state file that cannot be read is logged, and the window is rebuilt
    { std::ofstream(PosSalesWindowPath(), std::ios::trunc) << "{\"inicio\":"; }
    ResetPosSalesLastRun();
    EXPECT_EQ(PosSalesLastRun(), EncodeDateTime(2025, 3, 5, 0, 0, 0));
    EXPECT_EQ(LogLines("Janela de vendas do Pos Controle ilegível").size(), 1u);
    Run();
    EXPECT_EQ(Windows(3), (std::vector<std::string>{"2025-03-05 07:15:30 / 2025-03-05 23:59:59"}));
    // and a window ahead of the clock (the clock set back) starts today at 00:00:00
    clock.Set(EncodeDateTime(2025, 3, 4, 18, 0, 0));
    Run();
    EXPECT_EQ(Windows(4), (std::vector<std::string>{"2025-03-04 00:00:00 / 2025-03-04 23:59:59"}));
    EXPECT_EQ(PosSalesLastRun(), EncodeDateTime(2025, 3, 4, 16, 0, 0));
    EXPECT_EQ(Recorded(), "S-1x1");
}

// A clock that reads `Antes` until the run's first sales request has been answered, and `Depois`
// from then on: a run whose writing takes a while.
class TSlowRunClock : public IClock {
public:
    TSlowRunClock(peersim::TPeerSim& sim, TDateTime antes, TDateTime depois)
        : FSim(sim), FAntes(antes), FDepois(depois), FVistos(sim.RequestCount("sales")) {}
    TDateTime Now() override { return FSim.RequestCount("sales") > FVistos ? FDepois : FAntes; }

private:
    peersim::TPeerSim& FSim;
    TDateTime FAntes, FDepois;
    size_t FVistos;
};

// A day of runs that go wrong in every way the window must survive; every sale ends recorded
// exactly once.
TEST_F(PosSalesTest, EverySaleRecordedOnceThroughSlowFailedRefusedMidnightAndRestart) {
    Catalogo();
    auto at = [](int d, int h, int n, int s = 0) { return EncodeDateTime(2025, 3, d, h, n, s); };
    auto run = [&](TDateTime t) {
        clock.Set(t);
        return Run();
    };

    // 10:00, the first run: sale A
    sim.QueueDownload("sales", Simples("A", "2025-03-05T09:00:00"));
    run(at(5, 10, 0));
    EXPECT_EQ(Recorded(), "Ax1");

    // 10:05, a slow run: it asks at 10:05 and is still writing at 10:07 when sale B is rung up
    {
        SetClock(std::make_shared<TSlowRunClock>(sim, at(5, 10, 5), at(5, 10, 7)));
        Run();
        SetClock(std::shared_ptr<IClock>(std::shared_ptr<IClock>(), &clock.Clock()));
    }
    sim.QueueDownload("sales", Simples("B", "2025-03-05T10:06:00"));
    EXPECT_EQ(PosSalesLastRun(), at(5, 8, 5));

    // 10:50, the token has to be renewed and is refused: nothing asked, the window stays
    sim.SetFault("auth/token", {.Kind = TFaultKind::NotJson});
    const size_t pedidos = sim.RequestCount("sales");
    run(at(5, 10, 50));
    sim.ClearFaults();
    EXPECT_EQ(sim.RequestCount("sales"), pedidos);
    EXPECT_EQ(PosSalesLastRun(), at(5, 8, 5));

    // 10:55, the sales request fails in three ways: the window stays each time
    sim.SetFault("sales", {.Kind = TFaultKind::Failure, .Times = 1});
    run(at(5, 10, 55));
    sim.QueueReply("sales", 401, R"({"statusCode":401,"message":"Unauthorized"})");
    run(at(5, 10, 56));
    sim.SetFault("sales", {.Kind = TFaultKind::NotJson, .Times = 1});
    run(at(5, 10, 57));
    EXPECT_EQ(PosSalesLastRun(), at(5, 8, 5));
    EXPECT_EQ(Recorded(), "Ax1");
    EXPECT_EQ(LogLines("Erro na função RecebePedidoPosControle - ").size(), 3u) << Log();

    // 11:00: B, rung up during the slow run, is asked for and recorded
    run(at(5, 11, 0));
    EXPECT_EQ(Windows().back(), "2025-03-05 08:05:00 / 2025-03-05 23:59:59");
    EXPECT_EQ(Recorded(), "Ax1,Bx1");

    // 11:03, three sales of which one cannot be read: the other two are recorded, D is held
    sim.QueueDownload("sales", "[" + Simples("C", "2025-03-05T10:58:00") + "," +
                                   Venda("D", "2025-03-05T10:59:30", "", "{}", "[]") + "," +
                                   Simples("E", "2025-03-05T11:01:00") + "]");
    run(at(5, 11, 3));
    EXPECT_EQ(Recorded(), "Ax1,Bx1,Cx1,Ex1");
    EXPECT_EQ(LogLines(R"(Venda D não pôde ser lida: "SaleItems" is not a list)").size(), 1u) << Log();
    EXPECT_EQ(ListHeld("venda").size(), 1u);
    // asked for again and again, unchanged: left out without a word, never given up
    for (int minute : {4, 10, 20, 30}) run(at(5, 11, minute));
    EXPECT_EQ(LogLines("Venda D").size(), 1u) << Log();
    EXPECT_EQ(ListHeld("venda").size(), 1u);

    // 23:59:50 a run; F is rung up at 23:59:57; after midnight both days are asked for once
    run(at(5, 23, 59, 50));
    sim.QueueDownload("sales", Simples("F", "2025-03-05T23:59:57"));
    const size_t antes = sim.RequestCount("sales");
    run(at(6, 0, 4));
    EXPECT_EQ(Windows(antes), (std::vector<std::string>{"2025-03-05 21:59:50 / 2025-03-05 23:59:59",
                                                        "2025-03-06 00:00:00 / 2025-03-06 23:59:59"}));
    EXPECT_EQ(Recorded(), "Ax1,Bx1,Cx1,Ex1,Fx1");

    // 23:58 the last run of the day; G at 23:59:30 while the program is stopped; it starts
    // again at 00:10 and asks from where the stored window says
    run(at(6, 23, 58));
    sim.QueueDownload("sales", Simples("G", "2025-03-06T23:59:30"));
    ResetPosSalesLastRun();
    ResetPosToken();
    run(at(7, 0, 10));
    EXPECT_EQ(Recorded(), "Ax1,Bx1,Cx1,Ex1,Fx1,Gx1");

    // every sale whole: its item, its movement and its total
    EXPECT_EQ(Whole(), "A:1/0/1/4.00,B:1/0/1/4.00,C:1/0/1/4.00,E:1/0/1/4.00,F:1/0/1/4.00,G:1/0/1/4.00");
    EXPECT_EQ(Scalar("SELECT LOJA FROM PRODUTOS WHERE ID = 1"), "4.000");
    EXPECT_EQ(Scalar("SELECT count(*) FROM SAIDA_PRODUTO WHERE ID_SAIDA NOT IN (SELECT ID FROM SAIDA)"), "0");
}

TEST_F(PosSalesTest, WindowMovesOnlyAfterAnAnsweredRequest) {
    struct Case {
        std::string Name;
        std::string Key;
        std::string Fault;  // resource with a NotJson fault, "" for none
        std::string Reply;  // a queued reply for "sales", "" for none
        size_t SalesRequests;
        bool Moves;
        std::string LogText;
    };
    const Case cases[] = {
        {"no sales", kPosKey, "", R"({"Sales":null})", 1, true, ""},
        {"empty list", kPosKey, "", R"({"Sales":[]})", 1, true, ""},
        {"blank key", "   ", "", "", 0, false, ""},
        {"token refused", kPosKey, "auth/token", "", 0, false,
         "Erro ao Fazer a Autenticação do Pos Controle"},
        {"reply not JSON", kPosKey, "sales", "", 1, false, "Erro na função RecebePedidoPosControle - "},
        {"an error object", kPosKey, "", R"({"statusCode":401,"message":"Unauthorized"})", 1, false,
         R"(Erro na função RecebePedidoPosControle - Resposta sem "Sales": {"statusCode":401)"},
        {"Sales not a list", kPosKey, "", R"({"Sales":{"SaleID":"1"}})", 1, false,
         R"(Erro na função RecebePedidoPosControle - "Sales" is not a list)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        Catalogo();
        std::filesystem::remove(ErrorLogPath());
        sim.ClearRequests();
        sim.ClearFaults();
        if (!c.Fault.empty()) sim.SetFault(c.Fault, {.Kind = TFaultKind::NotJson});
        if (!c.Reply.empty()) sim.QueueReply("sales", 200, c.Reply);
        settings.SITE_POS_CONTROLE_KEY = c.Key;
        clock.Set(EncodeDateTime(2025, 3, 5, 11, 12, 13));
        Run();
        EXPECT_EQ(sim.RequestCount("sales"), c.SalesRequests);
        EXPECT_EQ(Saidas(), "");
        EXPECT_EQ(PosSalesLastRun(),
                  c.Moves ? EncodeDateTime(2025, 3, 5, 9, 12, 13) : EncodeDateTime(2025, 3, 5, 0, 0, 0));
        EXPECT_EQ(std::filesystem::exists(PosSalesWindowPath()), c.Moves);
        if (c.LogText.empty()) {
            EXPECT_EQ(LogLines("Erro"), Lines{});
        } else {
            EXPECT_EQ(LogLines(c.LogText).size(), 1u) << Log();
        }
    }
    sim.ClearFaults();
}

// The sales request failing each way the peer or the database can fail it: a sale is recorded
// whole or not at all, the window stays unless the request was answered, and the next runs
// record each sale once.
TEST_F(PosSalesTest, EachSaleRecordedOnceThroughEveryFaultOfTheRequest) {
    struct Case {
        const char* Name;
        TFault Fault;
        const char* Setup = "";  // SQL run before the first run
        const char* Teardown = "";
    };
    const Case cases[] = {
        {"refused", {.Kind = TFaultKind::Refuse}},
        {"past the time-out", {.Kind = TFaultKind::Slow, .DelayMs = 3000}},
        {"HTTP 500", {.Kind = TFaultKind::Http500}},
        {"not JSON", {.Kind = TFaultKind::NotJson}},
        {"truncated", {.Kind = TFaultKind::Truncated}},
        {"error object", {.Kind = TFaultKind::Failure}},
        {"session ended while sale B is written",
         {},
         "CREATE FUNCTION MATA() RETURNS trigger AS $$ BEGIN IF NEW.ID_POS = 'B' THEN PERFORM "
         "pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
         "CREATE TRIGGER MATA BEFORE INSERT ON SAIDA FOR EACH ROW EXECUTE FUNCTION MATA()",
         "DROP TRIGGER MATA ON SAIDA; DROP FUNCTION MATA()"},
    };
    const std::string pag = "[" + Pagamento("Dinheiro", 4, "2025-03-05T09:00:10") + "]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        Catalogo();
        sim.ClearDownloads();
        sim.QueueDownload("sales", "[" + Venda("A", "2025-03-05T09:00:00", "", kUmItem, pag) + "," +
                                       Venda("B", "2025-03-05T09:30:00", "", kUmItem, pag) + "]");
        sim.SetFault("sales", c.Fault);
        if (*c.Setup) db->Exec(c.Setup);
        clock.Set(EncodeDateTime(2025, 3, 5, 10, 0, 0));
        const Lines first = Run();
        sim.ClearFaults();
        if (*c.Teardown) db->Exec(c.Teardown);
        // each sale whole or absent (a sale failing alone leaves the others written)
        const std::string recorded = Recorded();
        EXPECT_TRUE(recorded == "" || recorded == "Ax1" || recorded == "Ax1,Bx1")
            << recorded << ::testing::PrintToString(first);
        if (*c.Setup) {
            EXPECT_EQ(recorded, "Ax1") << "sale B was written all the same";
        }
        EXPECT_EQ(Whole(), recorded == "Ax1,Bx1" ? "A:1/1/1/4.00,B:1/1/1/4.00"
                           : recorded == "Ax1"   ? "A:1/1/1/4.00"
                                                 : "");
        if (recorded.empty()) {
            EXPECT_EQ(PosSalesLastRun(), EncodeDateTime(2025, 3, 5, 0, 0, 0))
                << "the window moved without an answer";
        }
        for (int minute : {5, 10}) {
            clock.Set(EncodeDateTime(2025, 3, 5, 10, minute, 0));
            Run();
            EXPECT_EQ(Recorded(), "Ax1,Bx1");
        }
        EXPECT_EQ(Whole(), "A:1/1/1/4.00,B:1/1/1/4.00");
    }
    sim.ClearFaults();
}

// ---- a sale that cannot be read or written ---------------------------------------------------

TEST_F(PosSalesTest, UnreadableSaleIsHeldAndTheOthersOfTheReplyAreWritten) {
    struct Case {
        std::string Name;
        std::string Venda;
        std::string Log;
    };
    const std::string pag = "[" + Pagamento("Dinheiro", 4, "2025-03-05T08:00:10") + "]";
    const Case cases[] = {
        {"items an object", Venda("A", "2025-03-05T08:00:00", "", "{}", pag),
         R"(Venda A não pôde ser lida: "SaleItems" is not a list)"},
        {"payments a number", Venda("A", "2025-03-05T08:00:00", "", kUmItem, "7"),
         R"(Venda A não pôde ser lida: "SalePaymentType" is not a list)"},
        {"an item not an object", Venda("A", "2025-03-05T08:00:00", "", "[1]", pag),
         "Venda A não pôde ser lida: item 1 is not a JSON object"},
        {"sale time with a bad zone", Venda("A", "2025-03-05T08:00:00+3", "", kUmItem, pag),
         "Venda A não pôde ser lida: '2025-03-05T08:00:00+3' is not a valid date and time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        Catalogo();
        std::filesystem::remove(ErrorLogPath());
        sim.ClearDownloads();
        sim.QueueDownload("sales", "[" + Venda("Y", "2025-03-05T07:00:00", "", kUmItem, pag) + "," + c.Venda +
                                       "," + Venda("Z", "2025-03-05T09:00:00", "", kUmItem, pag) + "]");
        clock.Set(EncodeDateTime(2025, 3, 5, 10, 0, 0));
        EXPECT_EQ(Run(), (Lines{"Qtd Reg: 3", "Fim Pedido"}));
        EXPECT_EQ(lastPosition, 0);
        EXPECT_EQ(Whole(), "Y:1/1/1/4.00,Z:1/1/1/4.00");
        const Lines log = LogLines("RecebePedidoPosControle");
        ASSERT_EQ(log.size(), 1u) << Log();
        EXPECT_EQ(
            log[0].rfind(
                Utf8ToCp1252("05/03/2025 10:00:00 - Erro na função RecebePedidoPosControle - " + c.Log), 0),
            0u)
            << log[0];
        // held, counted in the status; it does not hold the window back
        EXPECT_EQ(ListHeld("venda").size(), 1u);
        EXPECT_EQ(PosSalesLastRun(), EncodeDateTime(2025, 3, 5, 8, 0, 0));
    }
}

// A sale that fails half-way, by a text too long for its column, a constraint or the connection
// killed, leaves nothing behind; the sales after it are written; the next run takes it again.
TEST_F(PosSalesTest, SaleFailingHalfWayIsRolledBackAloneAndTakenAgain) {
    struct Case {
        std::string Name;
        std::string Setup, Teardown;  // SQL around the first run
        std::string Cst;              // the failing sale's second item's CST in the first run
        std::string Message;
    };
    const Case cases[] = {
        {"text too long", "", "", "000000", "value too long"},
        {"constraint", "ALTER TABLE TP_FINALIZACAO ADD CONSTRAINT ATE_MIL CHECK (VALOR < 1000)",
         "ALTER TABLE TP_FINALIZACAO DROP CONSTRAINT ATE_MIL", "000", "ate_mil"},
        {"connection killed",
         "CREATE FUNCTION MATA() RETURNS trigger AS $$ BEGIN IF NEW.ID_PRODUTO = 4 THEN PERFORM "
         "pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
         "CREATE TRIGGER MATA BEFORE INSERT ON SAIDA_PRODUTO FOR EACH ROW EXECUTE FUNCTION MATA()",
         "DROP TRIGGER MATA ON SAIDA_PRODUTO; DROP FUNCTION MATA()", "000", "connection"},
    };
    const std::string pag = "[" + Pagamento("Dinheiro", 4, "2025-03-05T08:00:10") + "]";
    auto falha = [&](const std::string& cst) {
        return Venda(
            "B", "2025-03-05T08:30:00", "",
            "[" + Item(1, 1, 4, 4, "000", "01", 0, 0, 0) + "," + Item(4, 2, 5, 10, cst, "01", 0, 0, 0) + "]",
            "[" + Pagamento("Dinheiro", 4000, "2025-03-05T08:30:10") + "]");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        Catalogo();
        std::filesystem::remove(ErrorLogPath());
        sim.ClearDownloads();
        sim.QueueDownload("sales", "[" + Venda("A", "2025-03-05T08:00:00", "", kUmItem, pag) + "," +
                                       falha(c.Cst) + "," +
                                       Venda("C", "2025-03-05T09:00:00", "", kUmItem, pag) + "]");
        if (!c.Setup.empty()) db->Exec(c.Setup);
        clock.Set(EncodeDateTime(2025, 3, 5, 10, 0, 0));
        EXPECT_EQ(Run(), (Lines{"Qtd Reg: 3", "Fim Pedido"}));
        if (!c.Teardown.empty()) db->Exec(c.Teardown);
        // A and C whole, nothing of B: no header, item, payment or stock movement
        EXPECT_EQ(Whole(), "A:1/1/1/4.00,C:1/1/1/4.00");
        EXPECT_EQ(Scalar("SELECT count(*) FROM SAIDA_PRODUTO"), "2");
        EXPECT_EQ(Scalar("SELECT count(*) FROM TP_FINALIZACAO"), "2");
        EXPECT_EQ(Estoques(), "1:8.000:50.000,2:5.000:50.000,3:10.000:50.000,4:10.000:50.000,5:7.000:50.000");
        const Lines log = LogLines("Venda B não pôde ser gravada: ");
        ASSERT_EQ(log.size(), 1u) << Log();
        EXPECT_NE(log[0].find(c.Message), std::string::npos) << log[0];
        // B waits in the inbox: the window moves on
        EXPECT_EQ(PosSalesLastRun(), EncodeDateTime(2025, 3, 5, 8, 0, 0));

        // the fault mended, the next run records B and nothing twice
        sim.ClearDownloads();
        sim.QueueDownload("sales", "[" + Venda("A", "2025-03-05T08:00:00", "", kUmItem, pag) + "," +
                                       falha("000") + "," +
                                       Venda("C", "2025-03-05T09:00:00", "", kUmItem, pag) + "]");
        clock.Set(EncodeDateTime(2025, 3, 5, 10, 30, 0));
        EXPECT_EQ(Run(), (Lines{"Qtd Reg: 3", "Fim Pedido"}));
        EXPECT_EQ(Windows().back(), "2025-03-05 08:00:00 / 2025-03-05 23:59:59");
        EXPECT_EQ(Whole(), "A:1/1/1/4.00,C:1/1/1/4.00,B:2/1/2/14.00");
        EXPECT_EQ(Estoques(), "1:7.000:50.000,2:5.000:50.000,3:10.000:50.000,4:8.000:50.000,5:7.000:50.000");
        EXPECT_EQ(LogLines("Venda B").size(), 1u) << Log();
        EXPECT_EQ(PosSalesLastRun(), EncodeDateTime(2025, 3, 5, 8, 30, 0));
    }
}

// Another agent writing the same sale at the same moment (each sure it holds the channel): the
// run waits for that agent's transaction on the sale's own lock, then finds the sale recorded and
// writes nothing of it.
TEST_F(PosSalesTest, ASaleAnotherAgentIsWritingAtTheSameMomentIsRecordedOnce) {
    Catalogo();
    const std::string pag = "[" + Pagamento("Dinheiro", 4, "2025-03-05T08:00:10") + "]";
    sim.QueueDownload("sales", "[" + Venda("A", "2025-03-05T08:00:00", "", kUmItem, pag) + "]");
    auto other = db->Connect();
    std::optional<TTransaction> tx(std::in_place, *other);
    auto q = other->GetQruery();
    // the sales' lock class ("QVSP") and the sale's key, as every agent takes them
    q->SetSQL("SELECT pg_advisory_xact_lock(1364611920, hashtext('A')) IS NULL AS L");
    q->Open();
    q->SetSQL("INSERT INTO SAIDA (ID_POS, SERIE, TOTAL, FINALIZADA) VALUES ('A', 'POS', 4, 'S')");
    q->ExecSQL();
    Lines lines;
    std::thread run([&] { lines = Run(); });
    const std::string waiting = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted";
    for (int i = 0; i < 200 && Scalar(waiting) != "1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Scalar(waiting), "1");  // the run waits on the sale
    tx->Commit();
    run.join();
    EXPECT_EQ(lines, (Lines{"Qtd Reg: 1", "Fim Pedido"}));
    EXPECT_EQ(Scalar("SELECT count(*) FROM SAIDA WHERE ID_POS = 'A'"), "1");
    EXPECT_EQ(Scalar("SELECT count(*) FROM SAIDA_PRODUTO"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM MOV_PRODUTO"), "0");
}

// A stock movement that fails is logged with its product and stock location, and counted in the
// channel's status with its sale; one of a sale that is then rolled back counts nothing.
TEST_F(PosSalesTest, AFailedStockMovementIsCountedInTheStatusWithItsSale) {
    Catalogo();
    db->Exec(
        "UPDATE ESTOQUE SET NOME = 'LOJA; DROP TABLE SAIDA' WHERE ID = 1;"
        "CREATE FUNCTION RECUSA_B() RETURNS trigger AS $$ BEGIN IF NEW.ID_POS = 'B' AND NEW.TOTAL IS "
        "DISTINCT "
        "FROM OLD.TOTAL THEN RAISE EXCEPTION 'total de B recusado'; END IF; RETURN NEW; END $$ LANGUAGE "
        "plpgsql;"
        "CREATE TRIGGER RECUSA_B BEFORE UPDATE ON SAIDA FOR EACH ROW EXECUTE FUNCTION RECUSA_B()");
    struct TDrop {
        ~TDrop() { db->Exec("DROP FUNCTION IF EXISTS RECUSA_B() CASCADE"); }
    } drop;
    const std::string pag = "[" + Pagamento("Dinheiro", 4, "2025-03-05T08:00:10") + "]";
    sim.QueueDownload("sales", "[" + Venda("A", "2025-03-05T08:00:00", "", kUmItem, pag) + "," +
                                   Venda("B", "2025-03-05T08:10:00", "", kUmItem, pag) + "]");
    EXPECT_EQ(Run(), (Lines{"Qtd Reg: 2", "Fim Pedido"}));
    EXPECT_EQ(Scalar("SELECT string_agg(ID_POS, ',') FROM SAIDA"), "A");
    const std::string qual =
        "VENDA " + Scalar("SELECT ID FROM SAIDA WHERE ID_POS = 'A'") + ": produto 1, estoque 1";
    const Lines log = LogLines("Erro ao inserir na tabela mov_produto - ");
    ASSERT_EQ(log.size(), 2u) << Log();  // A's, and B's before B was rolled back
    EXPECT_EQ(log[0].substr(log[0].size() - qual.size() - 3), " (" + qual + ")") << log[0];

    const TStatusReport r = BuildStatusReport(TStatusInputs{});
    const std::string text = StatusText(r);
    EXPECT_NE(text.find("stock movement failed: " + qual + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("stock movement failed: "), text.rfind("stock movement failed: ")) << text;
    const TJsonObject js = JsonParseObject(StatusJson(r));
    const TJsonObject& pedidos = JsonAsObject(JsonGet(JsonGet(js, "channels"), "pedidos"));
    EXPECT_EQ(JsonAsInteger(JsonGet(pedidos, "stockFailures")), 1);
    std::vector<std::string> falhas;
    for (const auto& step : JsonAsArray(JsonGet(pedidos, "steps")))
        if (const TJsonValue* f = JsonFind(JsonAsObject(step), "stockFailures"))
            for (const auto& x : JsonAsArray(*f)) falhas.push_back(JsonAsString(x));
    EXPECT_EQ(falhas, std::vector<std::string>{qual});
}

// A sale whose writing keeps failing is tried from the inbox at every run, held after five failed
// runs (shown in the status) and never given up: released once the fault is mended, it is written.
TEST_F(PosSalesTest, SaleThatKeepsFailingIsHeldAfterFiveRunsAndNeverGivenUp) {
    Catalogo();
    TAppConfig cfg = AppConfig();
    const std::string chave = cfg.ScrambleKey;
    cfg.ScrambleKey = "";  // no sale can be written
    SetAppConfig(cfg);
    sim.QueueDownload("sales", Simples("B", "2025-03-05T09:00:00"));
    for (int hour = 10; hour <= 15; ++hour) {
        clock.Set(EncodeDateTime(2025, 3, 5, hour, 0, 0));
        Run();
        EXPECT_EQ(ListHeld("venda").size(), hour >= 14 ? 1u : 0u) << hour;
    }
    EXPECT_EQ(LogLines("Venda B não pôde ser gravada: The key of the scrambled company columns (QUORVEL "
                       "ScrambleKey) is not set")
                  .size(),
              5u)
        << Log();
    EXPECT_EQ(LogLines("Record held after 5 failed runs - venda B").size(), 1u) << Log();
    // the next day B has left the windows; it waits in the inbox all the same
    sim.ClearDownloads();
    cfg.ScrambleKey = chave;
    SetAppConfig(cfg);
    clock.Set(EncodeDateTime(2025, 3, 6, 10, 0, 0));
    Run();
    EXPECT_EQ(Saidas(), "");
    EXPECT_EQ(ReleaseHeld("venda"), 1);
    clock.Set(EncodeDateTime(2025, 3, 6, 10, 10, 0));
    Run();
    EXPECT_EQ(Recorded(), "Bx1");
    EXPECT_EQ(Whole(), "B:1/0/1/4.00");
    EXPECT_EQ(LogLines("abandonada").size(), 0u);
}

// ---- stock posting and totals ---------------------------------------------------------------

TEST(SaleTotalsRounding, HalfwayCentsGoToEven) {
    const std::pair<double, double> cases[] = {{10.125, 10.12}, {10.375, 10.38}, {68.5, 68.5},
                                               {-2.125, -2.12}, {0.005, 0.0},    {1e15, 1e15}};
    for (const auto& [in, out] : cases) EXPECT_DOUBLE_EQ(RoundCents(in), out) << in;
}

TEST_F(PosSalesTest, TotalsCountOnlyLiveItemsAndPayments) {
    Catalogo();
    db->Exec(
        "INSERT INTO SAIDA (ID, TOTAL, FINALIZADA) VALUES (7, 0, 'N'), (8, 0, 'N');"
        // sale 7: T = 3*3.375 = 10.125; one excluded item and one that moves no stock
        "INSERT INTO SAIDA_PRODUTO (ID_SAIDA, ID_PRODUTO, QTD, PRECO, CST, CSTPISCOFINSSAIDA, VALOR_ICMS, "
        "VALOR_PIS, "
        "VALOR_COFINS, BASE_CALC_ICMS, MOVIMENTA_ESTOQUE, EXCLUIDO) VALUES "
        "(7, 1, 2, 3.375, '000', '01', 1, 0.5, 0.25, 6.75, 'S', 'N'),"
        "(7, 1, 1, 3.375, '000', '04', 1, 0.5, 0.25, 3.375, 'N', 'N'),"
        "(7, 1, 9, 100, '000', '01', 9, 9, 9, 900, 'S', 'S'),"
        // sale 8: T = 10.375, a discount, an extra, freight and insurance: 12.125 rounds to 12.12
        "(8, 3, 1, 10.375, '060', '01', 1, 0.5, 0.25, 10.375, 'S', 'N');"
        "UPDATE SAIDA_PRODUTO SET VALOR_DESCONTO = 1, OUTROS = 2, FRETE = 0.5, SEGURO = 0.25 WHERE ID_SAIDA "
        "= 8;"
        "INSERT INTO TP_FINALIZACAO (ID_SAIDA, VALOR, CANCELADO) VALUES (8, 5, 'N'), (8, 6.5, 'N'), (8, 100, "
        "'S')");
    auto con = db->Connect();
    SetSyncSettings(settings);
    EXPECT_TRUE(BaixaEstoqueVenda(*con, 7));
    TotalizaVenda(*con, 7);
    EXPECT_TRUE(BaixaEstoqueVenda(*con, 8));
    TotalizaVenda(*con, 8);
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', ID, FINALIZADA, TOTAL, DESCONTO, VALOR_COFINS, VALOR_PIS, "
               "BASE_CALC_ICMS, VALOR_ICMS, VALOR_REAL, VALOR_TOTAL_PRODUTOS), ',' ORDER BY ID) FROM SAIDA"),
        "7|S|10.12|0.00|0.2500|0.5000|10.1250|2.0000|0.0000|10.1250,"
        "8|S|12.12|1.00|0.2500|0.5000|0.0000|0.0000|11.5000|10.3750");
    // only the live stock-moving items: 2 of product 1 for sale 7, 1 of product 3 for sale 8
    EXPECT_EQ(Movimentos(),
              "1|7|S|2.000|VENDA|1|8.000|2025-03-05|10:00:00,3|8|S|1.000|VENDA|1|9.000|2025-03-05|10:00:00");
}

TEST_F(PosSalesTest, StockPostingErrorsAreLoggedAndThePostingGoesOn) {
    struct Case {
        std::string Name;
        std::string Setup;
        bool Result;
        std::string Finalizada;
        std::string Log;
    };
    const Case cases[] = {
        {"stock name not a column", "UPDATE ESTOQUE SET NOME = 'LOJA; DROP TABLE SAIDA' WHERE ID = 1", true,
         "S",
         "Erro ao inserir na tabela mov_produto - Stock name 'LOJA; DROP TABLE SAIDA' is not a column of "
         "PRODUTOS"},
        {"no components table", "ALTER TABLE PRODUTO__COMP RENAME TO PRODUTO__COMP_X", true, "S",
         "Erro ao alterar estoques dos produtos compostos - "},
        {"no items table", "ALTER TABLE SAIDA_PRODUTO RENAME TO SAIDA_PRODUTO_X", false, "N",
         "Erro ao Finalizar Venda - "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        Catalogo();
        std::filesystem::remove(ErrorLogPath());
        db->Exec(
            "INSERT INTO SAIDA (ID, FINALIZADA) VALUES (3, 'N');"
            "INSERT INTO SAIDA_PRODUTO (ID_SAIDA, ID_PRODUTO, QTD, PRECO) VALUES (3, 2, 1, 5), (3, 1, 1, 4)");
        db->Exec(c.Setup);
        auto con = db->Connect();
        SetSyncSettings(settings);
        EXPECT_EQ(BaixaEstoqueVenda(*con, 3), c.Result);
        db->Exec(
            "ALTER TABLE IF EXISTS PRODUTO__COMP_X RENAME TO PRODUTO__COMP;"
            "ALTER TABLE IF EXISTS SAIDA_PRODUTO_X RENAME TO SAIDA_PRODUTO");
        EXPECT_EQ(Scalar("SELECT FINALIZADA FROM SAIDA WHERE ID = 3"), c.Finalizada);
        const Lines log = LogLines(c.Log.substr(0, 20));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].rfind(Utf8ToCp1252("05/03/2025 10:00:00 - " + c.Log), 0), 0u) << log[0];
        if (c.Name == "no components table") {
            // the product that moves its own stock still moved after the failing one
            EXPECT_EQ(Movimentos(), "1|3|S|1.000|VENDA|1|9.000|2025-03-05|10:00:00");
        }
    }
}

}  // namespace
