// The order worker's downloads through the inbox, end to end: real database, simulated web
// service and Pos Controle that hand out each record once. A record that cannot be written waits in
// the inbox and is written by the next run once it can; a run cut at any point between the reply
// kept on the disk and the commit loses nothing and writes nothing twice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "PeerSim.h"
#include "app/ChannelStatus.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/PosSalesLastRun.h"
#include "client/thread/UThreadPedido.h"
#include "shared/AppConfig.h"
#include "shared/CrashPoint.h"
#include "shared/ErrorLog.h"
#include "shared/HeldRecords.h"
#include "shared/Inbox.h"
#include "shared/PosClient.h"
#include "shared/ProgramStop.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"
#include "support/ChannelTest.h"
#include "support/RecordingView.h"
#include "support/StreamingServer.h"
#include "support/TestSupport.h"

using namespace qv;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";
const std::string kPosKey = "sub-key-123";
const std::string kScrambleKey = "qwertyuiopasdfghjklzxcvbnmqwertyuio";
const std::string kConfig = "[QUORVEL]\r\nWebServiceKey=" + kKey + "\r\nScrambleKey=" + kScrambleKey +
                            "\r\nAutXml=11222333000181\r\nHttpConnectTimeout=2\r\nHttpTimeout=5\r\n";

// A web order with one line (and one side dish) or, `cabecalho`, nothing but its header.
std::string Pedido(int id, bool cabecalho = false) {
    std::string s = R"({"id":)" + std::to_string(id) +
                    R"(,"subTotal":20,"tx_Entrega":5,"desconto":0,"total":25,"cep":"01310-100","data":)"
                    R"("2025-03-05T00:00:00.000Z","hora":0.4375,"finalizado":"N","formapag":3,"status":)"
                    R"("Aguardando","numero_Web":"W-)" +
                    std::to_string(id) + R"(","cliente":"Ana","insert":"S","update":"N","filial":"001")";
    if (!cabecalho)
        s += R"(,"pedidoProduto":{"ownsObjects":true,"listHelper":[{"id_Produto":7001,"qtd":2,"valor":10,)"
             R"("total":20,"obs":"linha )" +
             std::to_string(id) +
             R"(","nome_Web":"Refri","pedidoProdutoAcompanhamento":{"ownsObjects":true,"listHelper":[)"
             R"({"idProdutoAcompanhamento":7001,"preco":1,"qtd":1,"eliminado":"N"}]}}]})";
    return s + "}";
}

// A telesales order of type "P" with one item of product 7001 and one payment.
std::string Televenda(int id) {
    return R"({"ID":)" + std::to_string(id) +
           R"(,"INSERT":"S","UPDATE":"N","FILIAL":"000","TIPO":"P","STATUS":"A","ID_CLIENTE":0,)"
           R"("ID_VENDEDOR":4,"TOTAL":11,"DATA":"2025-03-04","HORA":"14:30:15","PESSOA":[{"ID":)" +
           std::to_string(9000 + id) +
           R"(,"ID_CLIENTE":0,"FILIAL":"000","NOME":"Cliente","C":"S","F":"N","T":"N","CANCELADO":"N"}],)"
           R"("televendas_produtos":[{"ID":)" +
           std::to_string(id * 10) +
           R"(,"ID_PRODUTO":7001,"QUANTIDADE":1,"VALOR":11,"TOTAL":11,"STATUS":"A","FILIAL":"000",)"
           R"("DT_HR_LANCAMENTO":"2025-03-05T09:15:00.000Z"}],"televendas_forma_pagamento":[{)"
           R"("ID_FORMA_PAGAMENTO":301,"VALOR":11,"PRAZO":0,"BANCO":"001"}]})";
}

// A Pos Controle sale of one item of product 1, paid in cash.
std::string Venda(const std::string& id, const std::string& quando) {
    return R"({"SaleID":")" + id + R"(","DatetimeSale":")" + quando +
           R"(","UserName":"Maria","PropertyNumber":"3.2.1","XMLautURL":"","SaleItems":[{"InternalCode":1,)"
           R"("Quantity":2,"UnitPrice":5,"AmntTotal":10,"NFCeCST":"000","NFCeCSTPIS":"01","NFCeAliqICMS":18,)"
           R"("NFCeAliqPIS":0,"NFCeAliqCOFINS":0}],"SalePaymentType":[{"Name":"Dinheiro","PaidAmount":10,)"
           R"("TEFDataHora":")" +
           quando + R"("}]})";
}

class DurableOrdersTest : public qvtest::ChannelTest {
protected:
    DurableOrdersTest()
        : ChannelTest({.WebServiceKey = kKey, .CompanyId = kCnpj, .PosKey = kPosKey}, kConfig) {}

    void SetUp() override {
        ChannelTest::SetUp();
        Reset();
    }
    void TearDown() override {
        SetCrashHook({});
        ChannelTest::TearDown();
        ResetPosSalesLastRun();
    }
    // The home folder as new (an empty inbox, no counts, no log) and a database holding what the
    // three downloads need.
    void Reset() {
        std::error_code ec;
        for (const char* folder : {"inbox", "state", "Log"}) fs::remove_all(home.Path() / folder, ec);
        fs::remove(ErrorLogPath(), ec);
        LoadAppConfig();
        ResetPosSalesLastRun();
        ResetPosToken();
        sim.ClearDownloads();
        // a constraint a test added to make an order fail goes too
        db->Exec("ALTER TABLE PEDIDO DROP CONSTRAINT IF EXISTS SEM_503");
        db->Exec(
            "TRUNCATE PEDIDO, PEDIDO_PRODUTO, PEDIDO_PRODUTO_ACOMPANHAMENTO, TELEVENDAS, "
            "TELEVENDAS_PRODUTOS, "
            "TELEVENDAS_FORMA_PAGAMENTO, PESSOA, SAIDA, SAIDA_PRODUTO, TP_FINALIZACAO, MOV_PRODUTO, "
            "PRODUTO__COMP, PRODUTOS, ESTOQUE, VENDEDOR, FORMA_PAGAMENTO, PARAMETROS RESTART IDENTITY;"
            "INSERT INTO ESTOQUE (ID, NOME) VALUES (1, 'LOJA'), (1000, 'DEPOSITO');"
            "INSERT INTO PRODUTOS (ID, ID_SERVIDOR, NOME_WEB, CODIGO, UNIDADE, CSOSN, LOJA, DEPOSITO, "
            "PRECO_VENDA1, PRECO_VENDA3, COMISSAO, BAIXA_NA_VENDA) VALUES (1, 7001, 'Refri', '789100', 'UN', "
            "'102', 50, 0, 10, 12, 5, 'S');"
            "INSERT INTO VENDEDOR (ID, NOME, COMISSAO) VALUES (4, 'Carla', 3);"
            "INSERT INTO FORMA_PAGAMENTO (ID, NOME, DESCRICAO, TIPO, ID_SERVIDOR) VALUES (2, 'Dinheiro', "
            "'Dinheiro', '1', 301)");
        auto con = db->Connect();
        auto q = con->GetQruery();
        q->SetSQL(
            "INSERT INTO PARAMETROS (TIPO_COMISSAO, ID_ESTOQUE_TELEVENDAS_ORIGEM, INDICE_TAB_MAX_FLEX, "
            "INDICE_TAB_MIN_FLEX, EMITCNPJ, EMITRAZAO, EMITUF, EMITCRT) VALUES (1, 1, '3', '1', :A, :B, :C, "
            ":D)");
        q->ParamByName("A").AsString(Scramble(kCnpj, kScrambleKey, "CRIPT"));
        q->ParamByName("B").AsString(Scramble("Mercado Bom Preco", kScrambleKey, "CRIPT"));
        q->ParamByName("C").AsString(Scramble("SP", kScrambleKey, "CRIPT"));
        q->ParamByName("D").AsString(Scramble("3", kScrambleKey, "CRIPT"));
        q->ExecSQL();
    }

    // The settings of the order worker on this database and the simulated peers, with the
    // download steps switched on.
    TSyncSettings Settings(peersim::TPeerSim& peer) const {
        TSyncSettings s;
        s.CONEXAO.Base = db->Name();
        s.SITE_RDW_HOST = peer.WebHost();
        s.SITE_RDW_PORT = peer.WebPortText();
        s.SITE_RDW_BASE = kCnpj;
        s.SITE_SINC_REC_PEDIDO = true;
        s.SITE_SINC_REC_TELEVENDAS = true;
        s.SITE_POS_CONTROLE_URL = peer.PosUrl();
        s.SITE_POS_CONTROLE_KEY = kPosKey;
        s.SITE_POS_CONTROLE_USER = "loja";
        s.SITE_POS_CONTROLE_PASS = "segredo";
        return s;
    }

    // One run of the order worker.
    void Run() { Run(sim); }
    static void Run(peersim::TPeerSim& peer, const TSyncSettings& s) {
        SetSyncSettings(s);
        qvtest::RecordingView view;
        TfrmQuorvel frm(&view);
        TThreadPedido::Create(false, &frm);
        frm.WaitChannelIdle(TChannel::Pedidos);
        (void)peer;
    }
    void Run(peersim::TPeerSim& peer) { Run(peer, Settings(peer)); }

    // Web orders with their lines and side dishes: "501:1/1" each.
    static std::string Pedidos() {
        return Scalar(
            "SELECT coalesce(string_agg(p.ID_SERVIDOR || ':' || (SELECT count(*) FROM PEDIDO_PRODUTO l WHERE "
            "l.ID_PEDIDO = p.ID) || '/' || (SELECT count(*) FROM PEDIDO_PRODUTO_ACOMPANHAMENTO a WHERE "
            "a.ID_PEDIDO = p.ID), ',' ORDER BY p.ID_SERVIDOR), '') FROM PEDIDO p");
    }
    // Telesales orders with items, payments, customers and stock movements: "901:1/1/1/2".
    static std::string Televendas() {
        return Scalar(
            "SELECT coalesce(string_agg(t.ID_SERVIDOR || ':' || (SELECT count(*) FROM TELEVENDAS_PRODUTOS i "
            "WHERE i.ID_TELEVENDAS = t.ID) || '/' || (SELECT count(*) FROM TELEVENDAS_FORMA_PAGAMENTO p "
            "WHERE "
            "p.ID_TELEVENDAS = t.ID) || '/' || (SELECT count(*) FROM PESSOA c WHERE c.ID = t.ID_PESSOA) || "
            "'/' || (SELECT count(*) FROM MOV_PRODUTO m WHERE m.ID_MOVIMENTACAO = t.ID AND m.DESCRICAO = "
            "'TELEVENDAS'), ',' ORDER BY t.ID_SERVIDOR), '') FROM TELEVENDAS t");
    }
    // Pos Controle sales with items, payments and total: "A:1/1/10.00".
    static std::string Vendas() {
        return Scalar(
            "SELECT coalesce(string_agg(s.ID_POS || ':' || (SELECT count(*) FROM SAIDA_PRODUTO i WHERE "
            "i.ID_SAIDA = s.ID) || '/' || (SELECT count(*) FROM TP_FINALIZACAO p WHERE p.ID_SAIDA = s.ID) || "
            "'/' || s.TOTAL, ',' ORDER BY s.ID_POS), '') FROM SAIDA s");
    }
    // Nothing half-written: no line, item, payment or movement without its record.
    static std::string Orfaos() {
        return Scalar(
            "SELECT (SELECT count(*) FROM PEDIDO_PRODUTO WHERE ID_PEDIDO NOT IN (SELECT ID FROM PEDIDO)) + "
            "(SELECT count(*) FROM PEDIDO_PRODUTO_ACOMPANHAMENTO WHERE ID_PEDIDO NOT IN (SELECT ID FROM "
            "PEDIDO)) + (SELECT count(*) FROM TELEVENDAS_PRODUTOS WHERE ID_TELEVENDAS NOT IN (SELECT ID FROM "
            "TELEVENDAS)) + (SELECT count(*) FROM TELEVENDAS_FORMA_PAGAMENTO WHERE ID_TELEVENDAS NOT IN "
            "(SELECT ID FROM TELEVENDAS)) + (SELECT count(*) FROM PESSOA WHERE ID NOT IN (SELECT ID_PESSOA "
            "FROM TELEVENDAS WHERE ID_PESSOA IS NOT NULL)) + (SELECT count(*) FROM SAIDA_PRODUTO WHERE "
            "ID_SAIDA NOT IN (SELECT ID FROM SAIDA)) + (SELECT count(*) FROM TP_FINALIZACAO WHERE ID_SAIDA "
            "NOT IN (SELECT ID FROM SAIDA))");
    }
    static std::vector<std::string> Inbox(const std::string& kind) {
        std::vector<std::string> out;
        for (const auto& e : TInbox(kind).Pending()) out.push_back(e.Id);
        return out;
    }
    std::vector<std::string> Files(const std::string& kind) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(home.Path() / "inbox" / kind, ec), end; !ec && it != end;
             it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    }
};

using Ids = std::vector<std::string>;

}  // namespace

// Five records, the third of which cannot be written (a constraint, or the connection killed
// while it is written), from peers that hand out each record once: the other four are written
// whole, the third waits in the inbox (a failure of its own counted against it, a lost connection
// not); once the fault is mended the next run writes it from the inbox, and nothing is written
// twice, not even by a third run.
TEST_F(DurableOrdersTest, ARecordThatFailsIsWrittenFromTheInboxByTheNextRun) {
    struct Case {
        const char* Name;
        const char* Kind;
        std::function<void()> Queue;  // the peer's records, handed out once
        const char* Fault;            // SQL making the third record fail
        const char* Mend;
        std::function<std::string()> Rows;
        const char* First;  // the rows after the first run
        const char* All;    // after the next
        bool Counted;       // the failure is the record's own
    };
    auto pedidos = [&](bool cabecalho) {
        return [this, cabecalho] {
            std::string all = "[";
            for (int id = 501; id <= 505; ++id) all += (id > 501 ? "," : "") + Pedido(id, cabecalho);
            sim.QueueDownload("RecebePedido", all + "]");
        };
    };
    const char* kMata =
        "CREATE FUNCTION MATA() RETURNS trigger AS $$ BEGIN IF NEW.OBS = 'linha 503' THEN PERFORM "
        "pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
        "CREATE TRIGGER MATA BEFORE INSERT ON PEDIDO_PRODUTO FOR EACH ROW EXECUTE FUNCTION MATA()";
    const Case cases[] = {
        {"web orders with lines, a constraint", "pedido", pedidos(false),
         "ALTER TABLE PEDIDO ADD CONSTRAINT SEM_503 CHECK (ID_SERVIDOR <> 503)",
         "ALTER TABLE PEDIDO DROP CONSTRAINT SEM_503", Pedidos, "501:1/1,502:1/1,504:1/1,505:1/1",
         "501:1/1,502:1/1,503:1/1,504:1/1,505:1/1", true},
        {"web orders that are headers only (one batch), a constraint", "pedido", pedidos(true),
         "ALTER TABLE PEDIDO ADD CONSTRAINT SEM_503 CHECK (ID_SERVIDOR <> 503)",
         "ALTER TABLE PEDIDO DROP CONSTRAINT SEM_503", Pedidos, "501:0/0,502:0/0,504:0/0,505:0/0",
         "501:0/0,502:0/0,503:0/0,504:0/0,505:0/0", true},
        {"web orders, the connection killed", "pedido", pedidos(false), kMata,
         "DROP TRIGGER MATA ON PEDIDO_PRODUTO; DROP FUNCTION MATA()", Pedidos,
         "501:1/1,502:1/1,504:1/1,505:1/1", "501:1/1,502:1/1,503:1/1,504:1/1,505:1/1", false},
        {"telesales, a constraint", "televendas",
         [this] {
             std::string all = "[";
             for (int id = 901; id <= 905; ++id) all += (id > 901 ? "," : "") + Televenda(id);
             sim.QueueDownload("RecebeTelevendas", all + "]");
         },
         "ALTER TABLE TELEVENDAS_FORMA_PAGAMENTO ADD CONSTRAINT SO_ALGUNS CHECK (ID_TELEVENDAS <> 3)",
         "ALTER TABLE TELEVENDAS_FORMA_PAGAMENTO DROP CONSTRAINT SO_ALGUNS", Televendas,
         "901:1/1/1/2,902:1/1/1/2,904:1/1/1/2,905:1/1/1/2",
         "901:1/1/1/2,902:1/1/1/2,903:1/1/1/2,904:1/1/1/2,905:1/1/1/2", true},
        {"Pos Controle sales, a constraint", "venda",
         [this] {
             std::string all = "[";
             for (char id = 'A'; id <= 'E'; ++id)
                 all += std::string(id > 'A' ? "," : "") +
                        Venda(std::string(1, id),
                              "2025-03-05T08:0" + std::string(1, char('0' + id - 'A')) + ":00");
             sim.QueueDownload("sales", all + "]");
         },
         "ALTER TABLE SAIDA ADD CONSTRAINT SEM_C CHECK (ID_POS <> 'C')",
         "ALTER TABLE SAIDA DROP CONSTRAINT SEM_C", Vendas, "A:1/1/10.00,B:1/1/10.00,D:1/1/10.00,E:1/1/10.00",
         "A:1/1/10.00,B:1/1/10.00,C:1/1/10.00,D:1/1/10.00,E:1/1/10.00", true},
    };
    const std::map<std::string, std::string> third = {
        {"pedido", "503/001"}, {"televendas", "903/000"}, {"venda", "C"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        c.Queue();
        db->Exec(c.Fault);
        Run();
        // the Pos Controle peer hands its sales out once as well
        sim.ClearDownloads();
        EXPECT_EQ(c.Rows(), c.First) << Log();
        EXPECT_EQ(Orfaos(), "0");
        EXPECT_EQ(Inbox(c.Kind), Ids{third.at(c.Kind)});
        const auto counts = ListFailures();
        if (c.Counted) {
            ASSERT_EQ(counts.size(), 1u);
            EXPECT_EQ(counts[0].Kind + " " + counts[0].Id + " " + std::to_string(counts[0].Failures),
                      std::string(c.Kind) + " " + third.at(c.Kind) + " 1");
        } else {
            EXPECT_TRUE(counts.empty());
        }

        // mended: the next run writes it from the inbox, nothing twice
        db->Exec(c.Mend);
        clock.Set(EncodeDateTime(2025, 3, 5, 10, 30, 0));
        Run();
        EXPECT_EQ(c.Rows(), c.All) << Log();
        EXPECT_EQ(Orfaos(), "0");
        EXPECT_TRUE(Inbox(c.Kind).empty());
        EXPECT_TRUE(Files(c.Kind).empty());
        EXPECT_TRUE(ListFailures().empty());
        EXPECT_EQ(Scalar("SELECT LOJA || '/' || DEPOSITO FROM PRODUTOS WHERE ID = 1"),
                  std::string(c.Kind) == "televendas" ? "45.000/5.000"
                  : std::string(c.Kind) == "venda"    ? "40.000/0.000"
                                                      : "50.000/0.000");
        clock.Set(EncodeDateTime(2025, 3, 5, 11, 0, 0));
        Run();
        EXPECT_EQ(c.Rows(), c.All);
    }
}

// A record that fails in every run is held after five: left out of the sixth (the records after it
// still written), kept in the inbox, released when a changed copy arrives.
TEST_F(DurableOrdersTest, AWebOrderFailingFiveRunsIsHeldThenReleasedByAChangedCopy) {
    db->Exec("ALTER TABLE PEDIDO ADD CONSTRAINT SEM_503 CHECK (ID_SERVIDOR <> 503 OR TOTAL <> 25)");
    sim.QueueDownload("RecebePedido", "[" + Pedido(501) + "," + Pedido(503) + "]");
    for (int run = 1; run <= 6; ++run) {
        SCOPED_TRACE(run);
        if (run == 6) sim.QueueDownload("RecebePedido", Pedido(506));
        Run();
        const auto counts = ListFailures();
        ASSERT_EQ(counts.size(), 1u);
        EXPECT_EQ(counts[0].Failures, std::min(run, 5));
        EXPECT_EQ(counts[0].Held, run >= 5);
    }
    EXPECT_EQ(Pedidos(), "501:1/1,506:1/1");
    EXPECT_EQ(Inbox("pedido"), Ids{"503/001"});
    // one line in the error log when it was held; in the sixth run it was not even tried
    const std::string log = Log();
    size_t tries = 0;
    for (size_t p = log.find("Pedido 503/001: "); p != std::string::npos;
         p = log.find("Pedido 503/001: ", p + 1))
        ++tries;
    EXPECT_EQ(tries, 5u) << log;
    // the web service sends it again, changed so that it can be written: released and written
    std::string mudado = Pedido(503);
    mudado.replace(mudado.find(R"("total":25)"), 10, R"("total":26)");
    sim.QueueDownload("RecebePedido", mudado);
    Run();
    EXPECT_EQ(Pedidos(), "501:1/1,503:1/1,506:1/1");
    EXPECT_EQ(Scalar("SELECT TOTAL FROM PEDIDO WHERE ID_SERVIDOR = 503"), "26.00");
    EXPECT_TRUE(Inbox("pedido").empty());
    EXPECT_TRUE(ListFailures().empty());
}

// The web order download cut at every point between the reply written to the disk, made visible,
// the orders committed and their leaving the inbox (as a kill or a power cut would): the next
// run, with a peer that hands out nothing again, leaves every order written once and whole.
TEST_F(DurableOrdersTest, AWebOrderDownloadCutAtEveryPointLosesNothingAndWritesNothingTwice) {
    struct Case {
        const char* Point;
        int Occurrence;  // the point's n-th passage ends the process
    };
    // Orders: 501 with a line (its own transaction), 502 and 503 headers only (one batch), 504
    // with a line.
    const Case cases[] = {
        {"inbox.written", 1},    // the reply written and flushed, not yet renamed
        {"inbox.stored", 1},     // visible, nothing written to the ERP
        {"download.commit", 1},  // 501 written, not committed
        {"inbox.done", 1},       // 501 committed, still in the inbox
        {"inbox.written", 2},    // the inbox being rewritten without 501
        {"download.commit", 2},  // the batch of 502 and 503 written, not committed
        {"inbox.done", 2},       // the batch committed, still in the inbox
        {"download.commit", 3},  // 504 written, not committed
        {"inbox.done", 3},       // 504 committed, the last file about to go
    };
    const std::string reply =
        "[" + Pedido(501) + "," + Pedido(502, true) + "," + Pedido(503, true) + "," + Pedido(504) + "]";
    for (const auto& c : cases) {
        const std::string label = std::string(c.Point) + " #" + std::to_string(c.Occurrence);
        SCOPED_TRACE(label);
        Reset();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The run that dies, with a peer of its own that hands the orders out once.
            int seen = 0;
            SetCrashHook([&](const std::string& point) {
                if (point == c.Point && ++seen == c.Occurrence) _exit(86);
            });
            try {
                peersim::TPeerSim peer{{.WebServiceKey = kKey, .CompanyId = kCnpj}};
                peer.Start();
                peer.QueueDownload("RecebePedido", reply);
                TSyncSettings s = Settings(peer);
                s.SITE_SINC_REC_TELEVENDAS = false;
                s.SITE_POS_CONTROLE_KEY = "";
                Run(peer, s);
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_EQ(WEXITSTATUS(st), 86);
        // The dead run's session, and with it the channel's lock on the database, is gone.
        for (int i = 0; i < 100 && Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") != "0";
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The next run: this peer has nothing for it.
        Run();
        EXPECT_EQ(Pedidos(), "501:1/1,502:0/0,503:0/0,504:1/1") << Log();
        EXPECT_EQ(Scalar("SELECT count(*) FROM PEDIDO WHERE UPDATE = 'S'"), "4");
        EXPECT_EQ(Orfaos(), "0");
        EXPECT_TRUE(Inbox("pedido").empty());
        EXPECT_TRUE(Files("pedido").empty());
        // and a third run changes nothing
        Run();
        EXPECT_EQ(Pedidos(), "501:1/1,502:0/0,503:0/0,504:1/1");
    }
}

// The status counts the records held of every kind under the channel that runs their step.
TEST(HeldStatus, RecordsHeldAreCountedPerChannel) {
    qvtest::TempHome home;
    const std::pair<const char*, const char*> held[] = {
        {"pessoa", "7/001"}, {"pedido", "503/001"}, {"televendas", "903/000"}, {"venda", "C"}, {"venda", "D"},
        {"delivery", "12"},  {"foto", "4"},         {"FABRICANTE", "3"}};
    for (int run = 0; run < THeldRecords::kLimit; ++run) {
        THeldRecords counts;  // one run's view
        for (const auto& [kind, id] : held) counts.Failed(kind, id, "falhou");
        // one more that has failed but is not held yet
        if (run == 0) counts.Failed("pedido", "504/001", "falhou");
    }
    TStatusInputs in;
    in.Now = EncodeDateTime(2025, 3, 5, 10, 0, 0);
    const TStatusReport r = BuildStatusReport(in);
    const std::pair<TChannel, int64_t> expected[] = {
        {TChannel::Cadastros, 2}, {TChannel::Produtos, 1}, {TChannel::Pedidos, 4}, {TChannel::Delivery, 1}};
    for (const auto& [c, n] : expected) {
        SCOPED_TRACE(ChannelName(c));
        const auto& pending = r.Channels[ChannelIndex(c)].Pending;
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].Name, "records held");
        EXPECT_EQ(pending[0].Count, n);
    }
    EXPECT_NE(StatusJson(r).find(R"("pedidos")"), std::string::npos);
    EXPECT_NE(StatusJson(r).find(R"("records held":4)"), std::string::npos) << StatusJson(r);
    // released by hand: the counts go back to 0
    ReleaseHeld("venda");
    EXPECT_EQ(BuildStatusReport(in).Channels[ChannelIndex(TChannel::Pedidos)].Pending[0].Count, 2);
}

// A peer that forgets what it sent, its reply cut midway: the whole orders that arrived before the
// cut are written, once, and the log says the reply was cut; a reply that arrived whole but is no
// reply (a proxy's page) writes nothing and its bytes are kept for the operator.
TEST_F(DurableOrdersTest, ACutReplyKeepsItsWholeRecordsAndARejectedOneItsBytes) {
    std::string all = "[";
    for (int id = 501; id <= 506; ++id) all += (id > 501 ? "," : "") + Pedido(id);
    all += "]";

    sim.QueueDownload("RecebePedido", all);
    peersim::TFault cut;
    cut.Kind = peersim::TFaultKind::Truncated;
    cut.Forget = true;
    cut.Times = 1;
    sim.SetFault("RecebePedido", cut);
    TSyncSettings s = Settings(sim);
    s.SITE_SINC_REC_TELEVENDAS = false;
    s.SITE_POS_CONTROLE_KEY = "";
    Run(sim, s);
    // half of the reply's bytes hold the first orders whole (and part of one more)
    const std::string written = Pedidos();
    EXPECT_TRUE(written.rfind("501:1/1,502:1/1", 0) == 0) << written << Log();
    EXPECT_EQ(written.find("506"), std::string::npos) << written;
    const size_t n = written.empty() ? 0 : std::count(written.begin(), written.end(), ',') + 1;
    EXPECT_NE(Log().find(Utf8ToCp1252("Erro na função RecebePedido - reply cut after " + std::to_string(n) +
                                      " whole records, which are kept and written: ")),
              std::string::npos)
        << Log();
    EXPECT_TRUE(Inbox("pedido").empty());
    EXPECT_EQ(Orfaos(), "0");
    // the peer has forgotten them: the next run writes nothing more, nothing twice
    Run(sim, s);
    EXPECT_EQ(Pedidos(), written);

    // A page in place of the reply.
    Reset();
    sim.ClearFaults();
    sim.QueueDownload("RecebePedido", all);
    peersim::TFault page;
    page.Kind = peersim::TFaultKind::NotJson;
    page.Times = 1;
    sim.SetFault("RecebePedido", page);
    Run(sim, s);
    EXPECT_EQ(Pedidos(), "");
    EXPECT_TRUE(Inbox("pedido").empty());
    std::vector<fs::path> rejected;
    std::error_code ec;
    for (fs::directory_iterator it(home.Path() / "inbox" / "rejected", ec), end; !ec && it != end;
         it.increment(ec))
        rejected.push_back(it->path());
    ASSERT_EQ(rejected.size(), 1u) << Log();
    std::ifstream f(rejected[0], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("<html"), std::string::npos) << bytes;
    EXPECT_NE(
        Log().find(Utf8ToCp1252("Erro na função RecebePedido - the reply is not a valid reply, nothing of "
                                "it is written, its bytes kept in " +
                                rejected[0].string())),
        std::string::npos)
        << Log();
}

// The inbox cannot take what a reply would bring: nothing is asked for (the peer would hand the
// records out once), the log says why, and the next run, once it can, asks and writes.
TEST_F(DurableOrdersTest, NothingIsAskedForWhileTheInboxCannotKeepIt) {
    sim.QueueDownload("RecebePedido", "[" + Pedido(501) + "]");
    TSyncSettings s = Settings(sim);
    s.SITE_SINC_REC_TELEVENDAS = false;
    s.SITE_POS_CONTROLE_KEY = "";
    fs::create_directories(home.Path() / "inbox");
    { std::ofstream(home.Path() / "inbox" / "pedido") << "not a folder"; }
    sim.ClearRequests();
    Run(sim, s);
    EXPECT_TRUE(sim.Requests("RecebePedido").empty());
    EXPECT_NE(Log().find(Utf8ToCp1252("Erro na função RecebePedido - Cannot read the folder ") +
                         (home.Path() / "inbox" / "pedido").string()),
              std::string::npos)
        << Log();
    EXPECT_EQ(Pedidos(), "");
    fs::remove(home.Path() / "inbox" / "pedido");
    Run(sim, s);
    EXPECT_EQ(Pedidos(), "501:1/1");
}

// A crash after a record's transaction committed and before it left the inbox (or after its
// transaction's id was noted and before the commit), then the same record sent again unchanged:
// the replay recognises the committed transaction and the identical copy, so nothing is applied
// twice: a type "P" telesales order moves its stock once, a web order keeps the status the store
// gave it since.
TEST_F(DurableOrdersTest, ACrashAroundTheCommitThenTheSameCopyAgainAppliesNothingTwice) {
    struct Case {
        const char* Point;
        bool Committed;  // the dying run's transaction committed
    };
    const Case cases[] = {{"download.noted", false},
                          {"download.commit", false},
                          {"download.written", true},
                          {"inbox.done", true}};
    const std::string pedido = "[" + Pedido(501) + "]";
    const std::string televenda = "[" + Televenda(901) + "]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Point);
        Reset();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int seen = 0;
            SetCrashHook([&](const std::string& point) {
                // the web order's transaction first, then the telesales order's
                if (point == c.Point && ++seen == 2) _exit(86);
            });
            try {
                peersim::TPeerSim peer{{.WebServiceKey = kKey, .CompanyId = kCnpj}};
                peer.Start();
                peer.QueueDownload("RecebePedido", pedido);
                peer.QueueDownload("RecebeTelevendas", televenda);
                TSyncSettings s = Settings(peer);
                s.SITE_POS_CONTROLE_KEY = "";
                Run(peer, s);
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_EQ(WEXITSTATUS(st), 86);
        for (int i = 0; i < 100 && Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") != "0";
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // the web order is in the ERP (its own transaction came first); the store moves it on
        EXPECT_EQ(Pedidos(), "501:1/1");
        db->Exec("UPDATE PEDIDO SET STATUS = 'Saiu para entrega' WHERE ID_SERVIDOR = 501");
        EXPECT_EQ(Televendas(), c.Committed ? "901:1/1/1/2" : "");
        EXPECT_FALSE(Inbox("televendas").empty());

        // The next run: the peer sends both again, unchanged.
        sim.QueueDownload("RecebePedido", pedido);
        sim.QueueDownload("RecebeTelevendas", televenda);
        TSyncSettings s = Settings(sim);
        s.SITE_POS_CONTROLE_KEY = "";
        Run(sim, s);
        EXPECT_EQ(Televendas(), "901:1/1/1/2") << Log();
        EXPECT_EQ(Scalar("SELECT LOJA FROM PRODUTOS WHERE ID = 1"), "49.000");
        EXPECT_EQ(Scalar("SELECT STATUS FROM PEDIDO WHERE ID_SERVIDOR = 501"), "Saiu para entrega");
        EXPECT_EQ(Pedidos(), "501:1/1");
        EXPECT_EQ(Orfaos(), "0");
        EXPECT_TRUE(Inbox("pedido").empty());
        EXPECT_TRUE(Inbox("televendas").empty());

        // and once more
        sim.QueueDownload("RecebeTelevendas", televenda);
        Run(sim, s);
        EXPECT_EQ(Televendas(), "901:1/1/1/2");
        EXPECT_EQ(Scalar("SELECT LOJA FROM PRODUTOS WHERE ID = 1"), "49.000");
    }
}

// A peer that hands each order out once and whose reply stops short in each way a transfer can:
// silence past the time-out, the largest reply reached, the connection closed before the text's
// end, the program asked to stop. Every whole order that arrived is written once, by that run or
// the next, and the log says the reply was cut. A reply that keeps arriving, its pauses shorter
// than the time-out, for far longer than the time-out, completes and is written whole.
TEST_F(DurableOrdersTest, EveryWholeOrderOfACutReplyIsWrittenOnce) {
    // headers only (committed in batches): a large reply writes quickly
    std::string item = Pedido(777777, true);
    for (size_t at = item.find("777777"); at != std::string::npos; at = item.find("777777"))
        item.replace(at, 6, "{n}");
    // A member the order does not read makes each about 3 KiB, so that a megabyte is a few hundred.
    std::string padded = item;
    padded.insert(padded.size() - 1, R"(,"pad":")" + std::string(3000, 'x') + "\"");
    const std::string head = R"({"success":true,"data":{"ownsObjects":true,"listHelper":[)";
    const std::string tail = "]}}";
    struct Case {
        const char* Name;
        uint64_t Total;  // body bytes (0: without end)
        std::string Tail;
        int PauseBeforeTail;   // ms
        int PauseBetween;      // ms
        const char* Settings;  // QUORVEL settings of the run
        bool Stop;             // the program asked to stop once the reply is well under way
        bool Cut;
    };
    const Case cases[] = {
        {"silence past the time-out", 20000, tail, 4000, 0, "HttpTimeout=1", false, true},
        {"the largest reply reached", 0, tail, 0, 0, "HttpMaxReply=1", false, true},
        {"the connection closed before the text's end", 20000, "", 0, 0, "", false, true},
        {"the program stopping", 0, tail, 0, 2, "", true, true},
        {"a slow reply that keeps arriving", 8000, tail, 0, 300, "HttpTimeout=1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        std::string config = kConfig;
        if (std::string(c.Settings).rfind("HttpTimeout=", 0) == 0)
            config.replace(config.find("HttpTimeout=5"), 13, c.Settings);
        else
            config += std::string(c.Settings) + "\r\n";
        home.WriteConfig(config);
        LoadAppConfig();
        // the slow reply counts its pauses: small orders, many of them
        qvtest::StreamingServer server(head, c.PauseBetween >= 100 ? item : padded, c.Total, c.Tail, ",");
        server.PauseBeforeTail(std::chrono::milliseconds(c.PauseBeforeTail));
        server.PauseBetweenItems(std::chrono::milliseconds(c.PauseBetween));
        TSyncSettings s = Settings(sim);
        s.SITE_RDW_PORT = server.PortText();
        s.SITE_SINC_REC_TELEVENDAS = false;
        s.SITE_POS_CONTROLE_KEY = "";
        if (c.Stop) {
            // The stop cannot be taken back: the run that stops is a process of its own.
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // (the server's counters live in the parent: the stop waits for what the inbox has kept)
                std::thread stopper([&] {
                    const fs::path folder = home.Path() / "inbox" / "pedido";
                    // a second file begun: the first holds its 500 orders
                    for (size_t files = 0; files < 2;) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        std::error_code ec;
                        files = 0;
                        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                            ++files;
                    }
                    RequestProgramStop();
                });
                try {
                    Run(sim, s);
                } catch (...) {
                    _exit(1);
                }
                stopper.join();
                _exit(0);
            }
            int st = 0;
            waitpid(pid, &st, 0);
            ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        } else {
            Run(sim, s);
        }
        // How many the log says were kept (all of them, for the reply that completed).
        const std::string log = Log();
        const std::string said = Utf8ToCp1252("Erro na função RecebePedido - reply cut after ");
        const size_t at = log.find(said);
        size_t kept = 0;
        if (c.Cut) {
            ASSERT_NE(at, std::string::npos) << log;
            kept = std::stoul(log.substr(at + said.size()));
            EXPECT_GT(kept, 0u);
        } else {
            EXPECT_EQ(at, std::string::npos) << log;
            EXPECT_GE(server.Pauses(), 10);
        }
        // The stopped run leaves what it kept to the next run; the others have written it.
        if (c.Stop) {
            EXPECT_EQ(Inbox("pedido").size(), kept);
            home.WriteConfig(kConfig);
            LoadAppConfig();
            Run();  // the peer has nothing more to hand out
        }
        EXPECT_TRUE(Inbox("pedido").empty());
        const std::string counts = Scalar(
            "SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) || ' ' || coalesce(min(ID_SERVIDOR), 0) "
            "|| "
            "' ' || coalesce(max(ID_SERVIDOR), 0) FROM PEDIDO");
        if (c.Cut) {
            const std::string n = std::to_string(kept);
            EXPECT_EQ(counts, n + " " + n + " 1 " + n);
        } else {
            EXPECT_EQ(counts.substr(0, counts.find(' ')), Scalar("SELECT max(ID_SERVIDOR) FROM PEDIDO"));
            EXPECT_GE(std::stoul(counts), 10u);
        }
    }
    home.WriteConfig(kConfig);
    LoadAppConfig();
}

// A crash around a Pos Controle sale's commit, and the sales window's state lost with it (a
// restore, a deleted folder): the next run rebuilds the window from the ERP, the service sends
// the sale again, and the replay settles the copy whose transaction committed. Each sale is
// recorded once and its stock moved once.
TEST_F(DurableOrdersTest, APosSaleCrashedAroundItsCommitIsRecordedOnceWithTheWindowLost) {
    struct Case {
        const char* Point;
        bool Committed;  // the dying run's transaction committed
    };
    const Case cases[] = {{"download.noted", false},
                          {"download.commit", false},
                          {"download.written", true},
                          {"inbox.done", true}};
    const std::string vendas =
        "[" + Venda("A", "2025-03-05T09:00:00") + "," + Venda("B", "2025-03-05T09:30:00") + "]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Point);
        Reset();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int seen = 0;
            SetCrashHook([&](const std::string& point) {
                // sale A's transaction first, then B's
                if (point == c.Point && ++seen == 2) _exit(86);
            });
            try {
                peersim::TPeerSim peer{{.PosKey = kPosKey}};
                peer.Start();
                peer.QueueDownload("sales", vendas);
                TSyncSettings s = Settings(peer);
                s.SITE_RDW_HOST = "";
                s.SITE_SINC_REC_TELEVENDAS = false;
                Run(peer, s);
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_EQ(WEXITSTATUS(st), 86);
        for (int i = 0; i < 100 && Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") != "0";
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(Vendas(), c.Committed ? "A:1/1/10.00,B:1/1/10.00" : "A:1/1/10.00");
        EXPECT_FALSE(Inbox("venda").empty());
        EXPECT_EQ(Orfaos(), "0");

        // the window's state lost too; the next run, half an hour later, with the service sending both again
        fs::remove(home.Path() / "state" / "pos_sales_window.json");
        ResetPosSalesLastRun();
        ResetPosToken();
        sim.ClearDownloads();
        sim.QueueDownload("sales", vendas);
        clock.Set(EncodeDateTime(2025, 3, 5, 10, 30, 0));
        TSyncSettings s = Settings(sim);
        s.SITE_RDW_HOST = "";
        s.SITE_SINC_REC_TELEVENDAS = false;
        Run(sim, s);
        EXPECT_EQ(Vendas(), "A:1/1/10.00,B:1/1/10.00") << Log();
        EXPECT_EQ(Scalar("SELECT LOJA FROM PRODUTOS WHERE ID = 1"), "46.000");
        EXPECT_EQ(Scalar("SELECT count(*) FROM MOV_PRODUTO"), "2");
        EXPECT_EQ(Orfaos(), "0");
        EXPECT_TRUE(Inbox("venda").empty());
        // rebuilt from the newest sale the ERP holds
        const auto reqs = sim.Requests("sales");
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().QueryValue("datetimeini"),
                  c.Committed ? "2025-03-05 07:30:00" : "2025-03-05 07:00:00");
        EXPECT_EQ(LogLines("Janela de vendas do Pos Controle sem estado guardado: pedindo desde").size(), 1u)
            << Log();

        // and once more
        clock.Set(EncodeDateTime(2025, 3, 5, 11, 0, 0));
        Run(sim, s);
        EXPECT_EQ(Vendas(), "A:1/1/10.00,B:1/1/10.00");
        EXPECT_EQ(Scalar("SELECT LOJA FROM PRODUTOS WHERE ID = 1"), "46.000");
        sim.ClearRequests();
    }
}
