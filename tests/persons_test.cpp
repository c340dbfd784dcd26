// Persons in both directions, end to end: the registration worker run against a real database
// and the simulated web service. Upload: 50 a run, receivables and prices per person, partial
// confirmation, "data" null, failures. Download: insert, the two kinds of update, persons left
// out, a person sent twice, 500-row flushes with their commits, a database error mid-way.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "records/Pessoa.h"
#include "shared/AppConfig.h"
#include "shared/CrashPoint.h"
#include "shared/DataSetJson.h"
#include "shared/ErrorLog.h"
#include "shared/Inbox.h"
#include "shared/JsonToolkit.h"
#include "shared/RecordJson.h"
#include "shared/TextUtil.h"
#include "support/ChannelTest.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";
const std::string kNow = "10:00:00 - ";

using Lines = std::vector<std::string>;

Lines Prefixed(const Lines& texts) {
    Lines out;
    for (const auto& t : texts) out.push_back(kNow + t);
    return out;
}

class PersonsTest : public qvtest::ChannelTest {
protected:
    // Replies of thousands of persons: the exchange may take longer than two seconds where the
    // program runs slower (the sanitized build on a busy machine); no test here is about time-outs.
    PersonsTest() : ChannelTest(Peers(), Ini(30)) {}
    // A database of each test's own (the person tests alter and fill PESSOA freely).
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void SetUp() override {
        db = new qvtest::TestDatabase();
        ChannelTest::SetUp();
    }
    void TearDown() override {
        ChannelTest::TearDown();
        delete db;
        db = nullptr;
    }

    // One run of the registration worker with only the person switches given on; the memo lines.
    Lines Run(bool envia, bool recebe) {
        settings.SITE_SINC_ENV_PESSOA = envia;
        settings.SITE_SINC_REC_PESSOA = recebe;
        return Prefixed(ChannelTest::Run(TChannel::Cadastros));
    }

    std::string Q(const std::string& sql) { return db->Scalar(sql); }

    // Today's error log messages (after the time stamp), as Windows-1252 bytes.
    Lines LogLines() {
        Lines out;
        const std::string all = Log();
        size_t pos = 0, eol;
        while ((eol = all.find("\r\n", pos)) != std::string::npos) {
            out.push_back(all.substr(pos + 22, eol - pos - 22));
            pos = eol + 2;
        }
        return out;
    }
};

// ---- upload -------------------------------------------------------------------------------

// Flagged persons with IDs first..last (NOME "Pessoa <id>").
std::string FlaggedPersons(int first, int last) {
    return "INSERT INTO PESSOA (ID, NOME, INSERT, UPDATE, FILIAL) SELECT g, 'Pessoa ' || g, 'S', 'N', '001' "
           "FROM generate_series(" + std::to_string(first) + "," + std::to_string(last) + ") g;";
}

TEST_F(PersonsTest, UploadWithNothingFlaggedSendsNothing) {
    // ID 0 and below are never selected, nor are rows without a flag.
    db->Exec("INSERT INTO PESSOA (ID, NOME, INSERT, UPDATE) VALUES (0,'Zero','S','S'), (-4,'Negativa','S','N'),"
            " (5,'Sem alteração','N','N');");
    EXPECT_EQ(Run(true, false), Prefixed({"Pessoa Qtd Reg: 0"}));
    EXPECT_EQ(sim.RequestCount("EnviaPessoa"), 0u);
    const auto status = lastView->Of("status", TChannel::Cadastros);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].Text, "Pessoa");
    EXPECT_EQ(status[1].Text, "...");
}

TEST_F(PersonsTest, HundredTwentyFlaggedLeaveAsFiftyFiftyTwenty) {
    db->Exec(FlaggedPersons(1, 120));
    const int expected[] = {50, 50, 20};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const std::string n = std::to_string(expected[run]);
        EXPECT_EQ(Run(true, false),
                  Prefixed({"Pessoa Qtd Reg: " + n, "Carrega Lista Pessoa", "Qtd Lista Pessoa: " + n, "Envia Pessoa",
                            "Retorno Pessoa - ", "Atualiza Retorno Pessoa", "Finaliza Pessoa"}));
        const auto reqs = sim.Requests("EnviaPessoa");
        ASSERT_EQ(reqs.size(), static_cast<size_t>(run + 1));
        const auto sent = JsonToList<TPessoa>(reqs.back().Valor);
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->Count(), static_cast<size_t>(expected[run]));
        for (size_t i = 0; i < sent->Count(); ++i) EXPECT_EQ((*sent)[i].Id(), run * 50 + 1 + static_cast<int>(i));
        // the sent rows are confirmed, stored with their web ids; the rest wait
        const int done = run * 50 + expected[run];
        EXPECT_EQ(Q("SELECT count(*) FROM PESSOA WHERE INSERT='S'"), std::to_string(120 - done));
        EXPECT_EQ(Q("SELECT count(*) FROM PESSOA WHERE INSERT='N' AND UPDATE='N' AND ID_SERVIDOR = ID + 1000"),
                  std::to_string(done));
    }
    EXPECT_EQ(Run(true, false), Prefixed({"Pessoa Qtd Reg: 0"}));
}

TEST_F(PersonsTest, ProgressWhileLoadingAndUpdating) {
    db->Exec(FlaggedPersons(1, 3));
    Run(true, false);
    std::vector<std::string> seen;
    for (const auto& e : lastView->Events()) {
        if (e.Op == "max") seen.push_back("max " + std::to_string(e.Value));
        if (e.Op == "pos") seen.push_back("pos " + std::to_string(e.Value));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"max 3", "pos 1", "pos 2", "pos 3", "pos 0", "max 3", "pos 0", "pos 1",
                                              "pos 2", "pos 0"}));
}

TEST_F(PersonsTest, ReceivablesAndPricesTravelWithEachPerson) {
    db->Exec(
        "INSERT INTO PESSOA (ID, NOME, CEL1, DT_NASCIMENTO, ULTIMO_BACKUP, HR_CANCELAMENTO, LIMITE_CREDITO, CRT,"
        " CERTIFICADO, INSERT, UPDATE, ID_SERVIDOR, FILIAL) VALUES"
        " (7, 'José \"Zé\" Souza', '11 99999-0000', '1980-02-29', '2025-03-01 23:15:07.250', '14:30', 1500.75, 3,"
        "  convert_to('Certificação', 'WIN1252'), 'N', 'S', 4321, '001'),"
        " (9, 'Sem Nada', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'S', 'N', NULL, '000'),"
        " (11, 'Outra', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'N', 'N', NULL, '000');"
        // receivables: two open ones for 7 (the first moved to the table's end by an update),
        // a cancelled and a received one, and an open one of a person not sent
        "INSERT INTO CONTAS_RECEBER (ID, ID_PESSOA, NUMERO, DT_VENCIMENTO, TOTAL, CANCELADA, RECEBIDA) VALUES"
        " (1, 7, 'A-1', '2025-04-10', 150.50, 'N', 'N'),"
        " (2, 7, 'A/2', NULL, 99.9, 'N', 'N'),"
        " (3, 7, 'A-3', '2025-05-10', 10, 'S', 'N'),"
        " (4, 7, 'A-4', '2025-06-10', 20, 'N', 'S'),"
        " (5, 11, 'B-1', '2025-06-10', 30, 'N', 'N');"
        "UPDATE CONTAS_RECEBER SET TOTAL = 150.5 WHERE ID = 1;"
        "INSERT INTO PESSOA_PRECO (ID, ID_PESSOA, ID_PRODUTO, PRECO) VALUES"
        " (8, 7, 200, 3.5), (3, 7, 100, 12.25), (4, 11, 300, 1);");
    const Lines memo = Run(true, false);
    ASSERT_EQ(memo.size(), 7u);

    const auto reqs = sim.Requests("EnviaPessoa");
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& valor = reqs[0].Valor;
    // the summary: the converter's array, as a string; rows in the order the single-person
    // statement gives them (here its index order: row 1 first, though its update moved it to
    // the end of the table)
    // (escaped once by the converter, once more as a string member of the record)
    EXPECT_NE(valor.find(R"("resumoFinanceiro":"[{\"numero\":\"A-1\",\"dt_vencimento\":\"2025-04-10\",\"total\":150.5},)"
                         R"({\"numero\":\"A\\\/2\",\"dt_vencimento\":null,\"total\":99.9}]")"),
              std::string::npos)
        << valor;
    EXPECT_NE(valor.find(R"("pessoaPreco":{"ownsObjects":true,"listHelper":[{"id":3,"idPessoa":7,"idProduto":100,)"
                         R"("preco":12.25},{"id":8,"idPessoa":7,"idProduto":200,"preco":3.5}]})"),
              std::string::npos)
        << valor;
    EXPECT_NE(valor.find(R"("resumoFinanceiro":"[]","idCliente":0,"idServidor":0,"update":"N","insert":"S",)"
                         R"("filial":"000","sCliente":"N","sServidor":"N","pessoaPreco":{"ownsObjects":true,)"
                         R"("listHelper":[]}})"),
              std::string::npos)
        << valor;

    // The summary is what the single-person statement gives through the converter.
    auto conn = db->Connect();
    auto q = conn->GetQruery();
    q->SetSQL("SELECT NUMERO,DT_VENCIMENTO,TOTAL FROM CONTAS_RECEBER WHERE ID_PESSOA=:ID_PESSOA AND CANCELADA='N' "
              "AND RECEBIDA='N'");
    q->ParamByName("ID_PESSOA").AsInteger(7);
    q->Open();
    const std::string single = JsonToString(DataSetAsJsonArray(*q));

    // Every field as read from the row.
    const auto sent = JsonToList<TPessoa>(valor);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->Count(), 2u);
    TPessoa a;
    a.SetId(7);
    a.SetNome("José \"Zé\" Souza");
    a.SetCel1("11 99999-0000");
    a.SetDt_nascimento(EncodeDate(1980, 2, 29));
    a.SetUltimo_backup(EncodeDateTime(2025, 3, 1, 23, 15, 7, 250));
    a.SetHr_cancelamento(EncodeTime(14, 30, 0, 0));
    a.SetLimite_credito(1500.75);
    a.SetCrt(3);
    a.SetCertificado("Certificação");
    a.SetInsert("N");
    a.SetUpdate("S");
    a.SetIdServidor(4321);
    a.SetFilial("001");
    a.SetResumoFinanceiro(single);
    TPessoaPreco p1, p2;
    p1.SetId(3);
    p1.SetIdPessoa(7);
    p1.SetIdProduto(100);
    p1.SetPreco(12.25);
    p2.SetId(8);
    p2.SetIdPessoa(7);
    p2.SetIdProduto(200);
    p2.SetPreco(3.5);
    a.AdicionarPessoaPreco(p1);
    a.AdicionarPessoaPreco(p2);
    // the first person exactly as the record's JSON form of those values
    const std::string first = R"({"ownsObjects":true,"listHelper":[)" + ObjectToJson(a) + ",{";
    EXPECT_EQ(valor.substr(0, first.size()), first);
    EXPECT_EQ((*sent)[1].Nome(), "Sem Nada");
    EXPECT_EQ((*sent)[1].ResumoFinanceiro(), "[]");
    EXPECT_EQ((*sent)[1].PessoaPreco().Count(), 0u);
    EXPECT_NE(valor.find(R"("hr_cancelamento":0.604166666666667,)"), std::string::npos);
    EXPECT_NE(valor.find(R"("certificado":"Certifica\u00E7\u00E3o",)"), std::string::npos);
}

TEST_F(PersonsTest, PartialConfirmationLeavesTheOthersForTheNextRun) {
    db->Exec(FlaggedPersons(1, 5));
    db->Exec("UPDATE PESSOA SET ID_SERVIDOR = 77 WHERE ID = 3;");
    sim.SetFault("EnviaPessoa", {.Kind = peersim::TFaultKind::Partial, .ConfirmEvery = 2, .Times = 1});
    EXPECT_EQ(Run(true, false),
              Prefixed({"Pessoa Qtd Reg: 5", "Carrega Lista Pessoa", "Qtd Lista Pessoa: 5", "Envia Pessoa",
                        "Retorno Pessoa - ", "Atualiza Retorno Pessoa", "Finaliza Pessoa"}));
    // items 0, 2, 4 confirmed: IDs 1, 3, 5 get the web ids of the reply (3 keeps the one it held)
    const auto reply = JsonParseObject(sim.Requests("EnviaPessoa").back().Reply);
    const auto confirmed = JsonToList<TPessoa>(JsonToString(reply.at("data")));
    ASSERT_TRUE(confirmed);
    ASSERT_EQ(confirmed->Count(), 3u);
    std::string expected;
    for (int id = 1; id <= 5; ++id) {
        std::string web = "-";
        for (const TPessoa& c : *confirmed)
            if (c.Id() == id) web = std::to_string(c.IdServidor());
        expected += (id > 1 ? " " : "") + std::to_string(id) + (web == "-" ? ":SN:" : ":NN:") + web;
    }
    EXPECT_EQ(expected.substr(0, 14), "1:NN:1001 2:SN");
    EXPECT_NE(expected.find("3:NN:77 4:SN:- 5:NN:"), std::string::npos);
    EXPECT_EQ(Q("SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || coalesce(ID_SERVIDOR::text,'-'), ' ' "
                "ORDER BY ID) FROM PESSOA"),
              expected);
    Run(true, false);
    const auto sent = JsonToList<TPessoa>(sim.Requests("EnviaPessoa").back().Valor);
    ASSERT_EQ(sent->Count(), 2u);
    EXPECT_EQ((*sent)[0].Id(), 2);
    EXPECT_EQ((*sent)[1].Id(), 4);
    EXPECT_EQ(Q("SELECT count(*) FROM PESSOA WHERE INSERT='S' OR UPDATE='S'"), "0");
}

TEST_F(PersonsTest, RepliesThatChangeNothingOrFail) {
    struct Case {
        const char* Name;
        std::string Reply;
        Lines Tail;       // memo lines after "Envia Pessoa"
        bool RecebeRuns;  // the download step of the same run still runs
    };
    const Case cases[] = {
        {"data null", R"({"success":true,"data":null})", {"Retorno Pessoa - "}, true},
        {"success false", R"({"success":false,"data":{"ownsObjects":true,"listHelper":[]}})", {"Retorno Pessoa - "},
         true},
        {"empty list", R"({"success":true,"data":{"ownsObjects":true,"listHelper":[]}})",
         {"Retorno Pessoa - ", "Finaliza Pessoa"}, true},
        {"data not a list object", R"({"success":true,"data":"texto"})",
         {"Retorno Pessoa - ", "Erro Pessoa -  - "}, false},
    };
    db->Exec(FlaggedPersons(1, 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        sim.ClearRequests();
        sim.QueueReply("EnviaPessoa", 200, c.Reply);
        const Lines memo = Run(true, true);
        Lines expected = Prefixed({"Pessoa Qtd Reg: 2", "Carrega Lista Pessoa", "Qtd Lista Pessoa: 2", "Envia Pessoa"});
        for (const auto& t : c.Tail) expected.push_back(kNow + t);
        if (c.RecebeRuns) {
            expected.push_back(kNow + "Recebe Pessoa");
            expected.push_back(kNow + "Retorno Recebe Pessoa");
        }
        ASSERT_EQ(memo.size(), expected.size()) << ::testing::PrintToString(memo);
        for (size_t i = 0; i < memo.size(); ++i) {
            if (expected[i] == kNow + "Erro Pessoa -  - ") {
                EXPECT_TRUE(StartsWith(memo[i], expected[i])) << memo[i];
                EXPECT_GT(memo[i].size(), expected[i].size());  // the error's message follows
            } else {
                EXPECT_EQ(memo[i], expected[i]);
            }
        }
        EXPECT_EQ(sim.RequestCount("RecebePessoa"), c.RecebeRuns ? 1u : 0u);
        EXPECT_EQ(Q("SELECT count(*) FROM PESSOA WHERE INSERT='S' AND ID_SERVIDOR IS NULL"), "2");
    }
}

// ---- download -----------------------------------------------------------------------------

TPessoa Web(int id, const std::string& nome, const std::string& ins, const std::string& upd,
            const std::string& filial, int idCliente = 0) {
    TPessoa p;
    p.SetId(id);
    p.SetNome(nome);
    p.SetInsert(ins);
    p.SetUpdate(upd);
    p.SetFilial(filial);
    p.SetIdCliente(idCliente);
    return p;
}

std::string Rows(qvtest::TestDatabase& db) {
    return db.Scalar(
        "SELECT string_agg(ID || ':' || coalesce(NOME,'-') || ':' || INSERT || UPDATE || ':' || "
        "coalesce(ID_SERVIDOR::text,'-') || ':' || FILIAL, ' ' ORDER BY ID) FROM PESSOA");
}

TEST_F(PersonsTest, DownloadInsertsAndUpdatesAsEachPersonAsks) {
    db->Exec("INSERT INTO PESSOA (ID, NOME, INSERT, UPDATE, ID_SERVIDOR, FILIAL) VALUES"
            " (12, 'Local 12', 'N', 'S', 500, '001'),"
            " (13, 'Local 13', 'N', 'S', 900, '001'),"   // web id 900 of another branch
            " (14, 'Web 900', 'N', 'S', 900, '000'),"
            " (15, 'Web 901', 'N', 'S', 901, '000'),"
            " (16, 'Intocada', 'N', 'S', 902, '000');"
            "SELECT setval('pessoa_id_seq', 100);");
    TObjectList<TPessoa> list;
    // inserted only, though it also asks for an update; every typed column bound by its type
    TPessoa& novo = list.Add(std::make_unique<TPessoa>(Web(700, "Nova Pessoa", "S", "S", "001", 12)));
    novo.SetDt_nascimento(EncodeDate(1990, 7, 15));
    novo.SetUltimo_backup(EncodeDateTime(2025, 2, 28, 8, 5, 9, 125));
    novo.SetHr_cancelamento(TDateTime(0.5));  // "hr_cancelamento":0.5 on the wire
    novo.SetCertificado("Certificação €");
    novo.SetLimite_credito(1234.56);
    novo.SetJuros(0.1);
    novo.SetCrt(2);
    novo.SetObs("linha 1\n\"aspas\" \\ {chaves}, vírgula");
    list.Add(std::make_unique<TPessoa>(Web(900, "Web 900 nova", "N", "S", "000")));       // by web id
    list.Add(std::make_unique<TPessoa>(Web(55, "Local 12 primeira", "N", "S", "001", 12)));  // by local id
    list.Add(
        std::make_unique<TPessoa>(Web(56, "Filial errada", "N", "S", "002", 12)));  // no row 12/002: inserted
    list.Add(std::make_unique<TPessoa>(Web(901, "Web 901 nova", "N", "S", "000", 15)));
    list.Add(std::make_unique<TPessoa>(Web(902, "Nem um nem outro", "N", "N", "000")));     // left out
    list.Add(std::make_unique<TPessoa>(Web(902, "Minúscula", "s", "S", "000")));            // left out
    list.Add(std::make_unique<TPessoa>(Web(902, "Com espaço", "N", "S ", "000")));          // left out
    // no row 0, and its branch is row 16's but for the blank: left out (an insert would double 16)
    list.Add(std::make_unique<TPessoa>(Web(902, "Filial com espaço", "N", "S", "000 ")));
    list.Add(std::make_unique<TPessoa>(Web(55, "Local 12 segunda", "N", "S", "001", 12)));   // sent twice: wins
    list.Add(std::make_unique<TPessoa>(Web(701, "Outra Nova", "S", "N", "000")));
    sim.QueueDownload("RecebePessoa", ObjectToJson(list));

    EXPECT_EQ(Run(false, true),
              Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa", "Qtd Recebe Pessoa 11", "Fim Recebe Pessoa"}));
    const auto reqs = sim.Requests("RecebePessoa");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Valor, "Recebe");

    EXPECT_EQ(Rows(*db),
              "12:Local 12 segunda:NN:500:001 "
              "13:Local 13:NN:900:001 "  // untouched, but its web id is in the flag reset
              "14:Web 900 nova:NN:900:000 "
              "15:Web 901 nova:NN:901:000 "
              "16:Intocada:NS:902:000 "
              "101:Nova Pessoa:NN:700:001 "
              "102:Filial errada:NN:56:002 "
              "103:Outra Nova:NN:701:000");
    EXPECT_EQ(Q("SELECT DT_NASCIMENTO || ' ' || ULTIMO_BACKUP || ' ' || HR_CANCELAMENTO || ' ' || LIMITE_CREDITO || ' ' "
                "|| JUROS || ' ' || CRT || ' ' || encode(CERTIFICADO, 'hex') || ' ' || DT_CADASTRO FROM PESSOA WHERE ID = 101"),
              "1990-07-15 2025-02-28 08:05:09.125 12:00:00 1234.56 0.1000 2 " + std::string("4365727469666963") +
                  "61e7e36f2080 1899-12-30");
    EXPECT_EQ(Q("SELECT OBS FROM PESSOA WHERE ID = 101"), "linha 1\n\"aspas\" \\ {chaves}, vírgula");
    // an update writes every data column: those the person left empty are emptied
    EXPECT_EQ(Q("SELECT coalesce(CEL1,'-') || '|' || DT_NASCIMENTO || '|' || length(CERTIFICADO) FROM PESSOA WHERE ID = 14"),
              "|1899-12-30|0");
    for (const auto& line : LogLines()) EXPECT_EQ(line.find("Recebe Pessoa"), std::string::npos) << line;
}

// A person lands on the row it is, whatever its flags say: a customer first made with a few columns
// (as a telesales order makes one) and then sent flagged for insert with its whole registration
// gets every column; a person flagged for update that PESSOA lacks is inserted; a person sent twice
// in one reply, or in two runs, is one row.
TEST_F(PersonsTest, APersonLandsOnTheRowItIsWhateverItsFlagsSay) {
    db->Exec(
        "INSERT INTO PESSOA (ID, NOME, CEL1, INSERT, UPDATE, ID_SERVIDOR, FILIAL) VALUES"
        " (20, 'CLIENTE TELEVENDAS', '11999990000', 'N', 'N', 800, '001'),"
        " (21, 'Local 21', NULL, 'N', 'N', NULL, '002');"
        "SELECT setval('pessoa_id_seq', 100);");
    auto completo = [](int id) {
        auto p = std::make_unique<TPessoa>(Web(id, "Cliente Completo", "S", "N", "001"));
        p->SetCel1("11988887777");
        p->SetCel2("1133334444");
        p->SetLogradouro("Rua das Flores");
        p->SetNumero("120");
        p->SetDt_nascimento(EncodeDate(1985, 4, 2));
        p->SetUltimo_backup(EncodeDateTime(2025, 3, 1, 9, 30, 0));
        p->SetLimite_credito(2500.5);
        p->SetCrt(3);
        p->SetCertificado("cert");
        p->SetObs("cadastro completo");
        return p;
    };
    auto reply = [&] {
        TObjectList<TPessoa> list;
        list.Add(completo(800));  // flagged for insert, held as row 20: updated
        list.Add(completo(801));  // the same registration, new: inserted (the reference for row 20)
        list.Add(std::make_unique<TPessoa>(Web(810, "Nova por atualização", "N", "S", "000")));  // no 810/000
        list.Add(std::make_unique<TPessoa>(Web(811, "Nova por id local", "N", "S", "002", 77)));  // no 77/002
        list.Add(std::make_unique<TPessoa>(Web(812, "Local 21 atualizada", "N", "S", "002", 21)));  // row 21
        list.Add(std::make_unique<TPessoa>(Web(813, "Duas vezes primeira", "S", "N", "001")));
        list.Add(std::make_unique<TPessoa>(Web(813, "Duas vezes segunda", "S", "N", "001")));  // updates it
        list.Add(
            std::make_unique<TPessoa>(Web(814, "Atualização dupla primeira", "N", "S", "000")));  // inserted
        list.Add(
            std::make_unique<TPessoa>(Web(814, "Atualização dupla segunda", "N", "S", "000")));  // updates it
        return ObjectToJson(list);
    };
    const std::string rows =
        "20:Cliente Completo:NN:800:001 "
        "21:Local 21 atualizada:NN:-:002 "
        "101:Cliente Completo:NN:801:001 "
        "102:Nova por atualização:NN:810:000 "
        "103:Nova por id local:NN:811:002 "
        "104:Duas vezes segunda:NN:813:001 "
        "105:Atualização dupla segunda:NN:814:000";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        sim.QueueDownload("RecebePessoa", reply());
        EXPECT_EQ(Run(false, true), Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa", "Qtd Recebe Pessoa 9",
                                              "Fim Recebe Pessoa"}));
        EXPECT_EQ(Rows(*db), rows);
        // every column of row 20 is the registration's, as on the row inserted from it
        EXPECT_EQ(Q("SELECT (to_jsonb(a) - 'id' - 'id_servidor') = (to_jsonb(b) - 'id' - 'id_servidor') "
                    "FROM PESSOA a, PESSOA b WHERE a.ID = 20 AND b.ID = 101"),
                  "t");
        EXPECT_EQ(Q("SELECT CEL1 || '|' || LOGRADOURO || '|' || DT_NASCIMENTO || '|' || LIMITE_CREDITO "
                    "FROM PESSOA WHERE ID = 20"),
                  "11988887777|Rua das Flores|1985-04-02|2500.50");
        for (const auto& line : LogLines()) EXPECT_EQ(line.find("Erro"), std::string::npos) << line;
    }
}

TEST_F(PersonsTest, DownloadRepliesWithoutPersons) {
    struct Case {
        const char* Name;
        std::string Body;
        Lines Memo;
    };
    const Case cases[] = {
        {"nothing queued", "", {"Recebe Pessoa", "Retorno Recebe Pessoa"}},
        {"empty list", R"({"success":true,"data":{"ownsObjects":true,"listHelper":[]}})",
         {"Recebe Pessoa", "Retorno Recebe Pessoa", "Qtd Recebe Pessoa 0"}},
        {"web service failure", R"({"success":false,"data":null})", {"Recebe Pessoa", "Retorno Recebe Pessoa"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Body.empty()) sim.QueueReply("RecebePessoa", 200, c.Body);
        EXPECT_EQ(Run(false, true), Prefixed(c.Memo));
        EXPECT_EQ(Q("SELECT count(*) FROM PESSOA"), "0");
    }
}

TEST_F(PersonsTest, TwelveHundredNewPersonsInThreeCommittedFlushes) {
    TObjectList<TPessoa> list;
    for (int i = 1; i <= 1200; ++i) list.Add(std::make_unique<TPessoa>(Web(5000 + i, "Nova " + std::to_string(i), "S", "N", "001")));
    // and 600 updates by local id: two executions, the flag reset after the first covering 500 ids
    db->Exec("INSERT INTO PESSOA (ID, NOME, INSERT, UPDATE, FILIAL) SELECT g, 'Antiga', 'N', 'S', '002' "
            "FROM generate_series(1, 600) g; SELECT setval('pessoa_id_seq', 1000);");
    for (int i = 1; i <= 600; ++i)
        list.Add(std::make_unique<TPessoa>(Web(9000 + i, "Atualizada " + std::to_string(i), "N", "S", "002", i)));
    sim.QueueDownload("RecebePessoa", ObjectToJson(list));

    EXPECT_EQ(Run(false, true),
              Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa", "Qtd Recebe Pessoa 1800", "Fim Recebe Pessoa"}));
    // in list order, IDs from the database; one transaction per flush: 500, 500, 200
    EXPECT_EQ(Q("SELECT count(*) FROM PESSOA WHERE ID > 1000 AND ID_SERVIDOR = ID + 4000 AND NOME = 'Nova ' || (ID - 1000)"
                " AND INSERT = 'N' AND UPDATE = 'N'"),
              "1200");
    EXPECT_EQ(Q("SELECT string_agg(n::text, ',' ORDER BY first) FROM (SELECT xmin::text::bigint AS x, count(*) AS n, "
                "min(ID) AS first FROM PESSOA WHERE ID > 1000 GROUP BY xmin) t"),
              "500,500,200");
    EXPECT_EQ(Q("SELECT count(*) FROM PESSOA WHERE ID <= 600 AND NOME = 'Atualizada ' || ID AND UPDATE = 'N'"),
              "600");
}

// One person the database refuses (a name longer than its column, on an insert and on an
// update) is logged with its web id and branch and waits in the inbox; the others of its batch
// and of the later batches are written. Once the column is widened the next run writes it, and
// nothing twice.
TEST_F(PersonsTest, APersonTheDatabaseRefusesIsLoggedAndTheOthersAreWritten) {
    db->Exec("INSERT INTO PESSOA (ID, NOME, INSERT, UPDATE, FILIAL) SELECT g, 'Antiga', 'N', 'S', '002' "
            "FROM generate_series(1, 3) g; SELECT setval('pessoa_id_seq', 1000);");
    TObjectList<TPessoa> list;
    for (int i = 1; i <= 1200; ++i)
        list.Add(std::make_unique<TPessoa>(Web(i, "Nova " + std::to_string(i), "S", "N", "001")));
    list[1099].SetNome(std::string(101, 'x'));  // NOME holds 100 characters
    for (int i = 1; i <= 3; ++i)
        list.Add(std::make_unique<TPessoa>(Web(9000 + i, "Atualizada " + std::to_string(i), "N", "S", "002", i)));
    list[1201].SetNome(std::string(120, 'y'));  // the update of row 2
    sim.QueueDownload("RecebePessoa", ObjectToJson(list));
    std::filesystem::remove(ErrorLogPath());

    EXPECT_EQ(Run(false, true),
              Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa", "Qtd Recebe Pessoa 1203", "Fim Recebe Pessoa"}));
    EXPECT_EQ(Q("SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) FROM PESSOA WHERE ID > 1000"), "1199 1199");
    EXPECT_EQ(Q("SELECT count(*) FROM PESSOA WHERE ID_SERVIDOR = 1100"), "0");
    EXPECT_EQ(Q("SELECT string_agg(ID || ':' || NOME || ':' || UPDATE, ' ' ORDER BY ID) FROM PESSOA WHERE ID <= 3"),
              "1:Atualizada 1:N 2:Antiga:S 3:Atualizada 3:N");
    // The error lines of the step (the log also holds the requests' bodies).
    auto errorLines = [&] {
        Lines out;
        for (const auto& l : LogLines())
            if (l.rfind("Erro", 0) == 0) out.push_back(l);
        return out;
    };
    const Lines log = errorLines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], Utf8ToCp1252("Erro na funcão Recebe Pessoa - Pessoa 1100/001 - ERROR:  value too long for "
                                   "type character varying(100)"));
    EXPECT_EQ(log[1], Utf8ToCp1252("Erro na funcão Recebe Pessoa - Pessoa 9002/002 - ERROR:  value too long for "
                                   "type character varying(100) (array row 1)"));
    const auto left = TInbox("pessoa").Pending();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].Id, "1100/001");
    EXPECT_EQ(left[1].Id, "9002/002");

    // The column is widened: the next run writes the two before asking for more, nothing twice.
    db->Exec("ALTER TABLE PESSOA ALTER COLUMN NOME TYPE varchar(200)");
    sim.QueueReply("RecebePessoa", 200, R"({"success":true,"data":{"ownsObjects":true,"listHelper":[]}})");
    EXPECT_EQ(Run(false, true), Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa", "Qtd Recebe Pessoa 0"}));
    EXPECT_EQ(Q("SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) || ' ' || max(length(NOME)) FROM PESSOA "
                "WHERE ID > 1000"),
              "1200 1200 101");
    EXPECT_EQ(Q("SELECT length(NOME) || ':' || UPDATE FROM PESSOA WHERE ID = 2"), "120:N");
    EXPECT_TRUE(TInbox("pessoa").Pending().empty());
    EXPECT_EQ(errorLines().size(), 2u);

    // A reply taken again (the same persons, as after a crash between the commit and the inbox):
    // recognised by web id and branch, not inserted twice.
    sim.QueueDownload("RecebePessoa", ObjectToJson(list));
    Run(false, true);
    EXPECT_EQ(Q("SELECT count(*) FROM PESSOA"), "1203");
    EXPECT_TRUE(TInbox("pessoa").Pending().empty());
}

// A download of 1,200 persons stopped after its first committed batch (the program stopped before
// the inbox learnt of the commit, or the database connection killed), then run again: exactly
// 1,200 persons, each once.
TEST_F(PersonsTest, ADownloadStoppedAfterItsFirstCommitWritesEachPersonOnceInTheNextRun) {
    struct Case {
        const char* Name;
        std::function<void(qvtest::TestDatabase&)> AtFirstCommit;
    };
    const Case cases[] = {
        {"stopped", [](qvtest::TestDatabase&) { throw EInOutError("stopped"); }},
        {"connection killed",
         [](qvtest::TestDatabase& d) {
             d.Exec("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = "
                    "current_database() AND application_name = 'quorvel' AND pid <> pg_backend_pid()");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        db->Exec("DELETE FROM PESSOA");
        std::filesystem::remove_all(home.Path() / "inbox");
        TObjectList<TPessoa> list;
        for (int i = 1; i <= 1200; ++i)
            list.Add(std::make_unique<TPessoa>(Web(i, "Nova " + std::to_string(i), "S", "N", "001")));
        sim.QueueDownload("RecebePessoa", ObjectToJson(list));
        int commits = 0;
        SetCrashHook([&](const std::string& point) {
            if (point == "inbox.done" && ++commits == 1) c.AtFirstCommit(*db);
        });
        Run(false, true);
        SetCrashHook({});
        ASSERT_GE(commits, 1);
        // Nothing lost: what is not in PESSOA waits in the inbox.
        const int written = std::stoi(Q("SELECT count(*) FROM PESSOA"));
        EXPECT_GE(written, 500);
        EXPECT_EQ(Q("SELECT count(DISTINCT ID_SERVIDOR) FROM PESSOA"), std::to_string(written));
        EXPECT_GE(TInbox("pessoa").Pending().size(), 1200u - written);

        sim.QueueReply("RecebePessoa", 200, R"({"success":true,"data":{"ownsObjects":true,"listHelper":[]}})");
        Run(false, true);
        EXPECT_EQ(Q("SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) || ' ' || min(ID_SERVIDOR) || ' ' || "
                    "max(ID_SERVIDOR) FROM PESSOA"),
                  "1200 1200 1 1200");
        EXPECT_TRUE(TInbox("pessoa").Pending().empty());
    }
}

// The reply is kept in the inbox as it arrives and written only once it is kept. A download
// stopped once the reply is kept, or while its files were being made visible, writes nothing and
// the next run writes each person once (also when the web service sends the same persons again).
// A reply cut short keeps its whole persons and writes them at once; one whose keeping failed (the
// inbox's disk full) leaves the persons it kept whole to the next run. Nothing is written twice,
// and nothing but whole inbox files is left behind.
TEST_F(PersonsTest, AReplyIsKeptBeforeAnyRowAndEachPersonThatArrivedIsWrittenOnce) {
    TObjectList<TPessoa> list;
    for (int i = 1; i <= 1200; ++i)
        list.Add(std::make_unique<TPessoa>(Web(i, "Nova " + std::to_string(i), "S", "N", "001")));
    const std::string json = ObjectToJson(list);
    const std::string empty = R"({"success":true,"data":{"ownsObjects":true,"listHelper":[]}})";
    constexpr size_t kSome = SIZE_MAX;  // some persons, not all
    struct Case {
        const char* Name;
        const char* StopAt;   // the crash point where the run is stopped ("" for none)
        bool Truncated;       // the reply cut after half its body (by a peer that forgets it)
        size_t Kept;          // persons in the inbox after the first run
        size_t Written;       // persons written by the first run
        rlim_t FileLimit = 0; // the largest file the run may write (the inbox's disk full)
    };
    const Case cases[] = {
        {"stopped once the reply is kept", "inbox.stored", false, 1200, 0},
        {"stopped while the reply's files were made visible", "inbox.written", false, 1200, 0},
        {"the reply cut short", "", true, 0, kSome},
        {"the inbox's disk full while the reply was being kept", "", false, kSome, 0, 256 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        db->Exec("TRUNCATE PESSOA RESTART IDENTITY");
        std::filesystem::remove_all(TInbox("pessoa").Folder());
        std::filesystem::remove(ErrorLogPath());
        sim.QueueDownload("RecebePessoa", json);
        if (c.Truncated)
            sim.SetFault("RecebePessoa", {.Kind = peersim::TFaultKind::Truncated, .Times = 1, .Forget = true});
        const std::string stopAt = c.StopAt;
        SetCrashHook([&](const std::string& point) {
            if (point == stopAt) throw EInOutError("stopped");
        });
        rlimit before{};
        getrlimit(RLIMIT_FSIZE, &before);
        if (c.FileLimit) {
            std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
            rlimit limited = before;
            limited.rlim_cur = c.FileLimit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        const Lines memo = Run(false, true);
        setrlimit(RLIMIT_FSIZE, &before);
        SetCrashHook({});
        sim.ClearFaults();
        const size_t written = std::stoul(Q("SELECT count(*) FROM PESSOA"));
        if (c.Written == kSome) {
            // the persons whole before the cut, all of them, and a log line saying so
            EXPECT_GT(written, 0u);
            EXPECT_LT(written, 1200u);
            EXPECT_EQ(memo, Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa",
                                      "Qtd Recebe Pessoa " + std::to_string(written), "Fim Recebe Pessoa"}));
            bool logged = false;
            for (const auto& l : LogLines())
                logged = logged || l.find("reply cut after " + std::to_string(written) + " whole records") !=
                                       std::string::npos;
            EXPECT_TRUE(logged);
        } else {
            EXPECT_EQ(written, c.Written);
            EXPECT_EQ(memo, Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa"}));
        }
        if (c.FileLimit) {
            bool logged = false;
            for (const auto& l : LogLines()) logged = logged || l.find("File too large") != std::string::npos;
            EXPECT_TRUE(logged);
        }
        const size_t kept = TInbox("pessoa").Pending().size();
        if (c.Kept == kSome) {
            EXPECT_GT(kept, 0u);
            EXPECT_LT(kept, 1200u);
        } else {
            EXPECT_EQ(kept, c.Kept);
        }
        // nothing but whole inbox files
        size_t files = 0;
        if (std::filesystem::exists(TInbox("pessoa").Folder()))
            for (const auto& f : std::filesystem::directory_iterator(TInbox("pessoa").Folder())) {
                EXPECT_EQ(f.path().extension(), ".json") << f.path();
                ++files;
            }
        EXPECT_EQ(files > 0, kept > 0);

        // The next run writes what was kept, each person once; the web service sending the same
        // persons again changes nothing.
        sim.ClearDownloads("RecebePessoa");
        sim.QueueReply("RecebePessoa", 200, empty);
        EXPECT_EQ(Run(false, true), Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa", "Qtd Recebe Pessoa 0"}));
        const std::string all = std::to_string(written + kept);
        EXPECT_EQ(Q("SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) FROM PESSOA"), all + " " + all);
        EXPECT_TRUE(TInbox("pessoa").Pending().empty());
        sim.QueueDownload("RecebePessoa", json);
        Run(false, true);
        EXPECT_EQ(Q("SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) || ' ' || min(ID_SERVIDOR) || ' ' || "
                    "max(ID_SERVIDOR) FROM PESSOA"),
                  "1200 1200 1 1200");
        EXPECT_TRUE(TInbox("pessoa").Pending().empty());
    }
}

}  // namespace

namespace {

TEST_F(PersonsTest, NewPersonsConvertAlikeCopiedStraightIntoPessoaOrThroughTheBatchTable) {
    // With its columns as they are, PESSOA takes new persons straight from COPY. A column of
    // another type than the insert's value (CRT bigint) or a rule on PESSOA sends them through
    // the batch table and INSERT ... SELECT instead: every row and every refusal is the same.
    TObjectList<TPessoa> list;
    for (int i = 1; i <= 6; ++i) {
        TPessoa& p =
            list.Add(std::make_unique<TPessoa>(Web(700 + i, "Pessoa " + std::to_string(i), "S", "N", "001")));
        p.SetDt_nascimento(EncodeDate(1990 + i, 7, 15));
        p.SetUltimo_backup(EncodeDateTime(2025, 2, 28, 8, 5, 9, 125 + i));
        p.SetHr_cancelamento(TDateTime(0.25 * i));
        p.SetCertificado("Certificação € " + std::to_string(i));
        p.SetLimite_credito(1234.565 * i);  // NUMERIC(15,2): rounded by the column
        p.SetJuros(1.0 / 3 * i);
        p.SetCrt(i);
        p.SetObs("tab\there\nlinha\r\\ \"aspas\" {x,y} " + std::string(1, '\0') + "cortado");
    }
    list[2].SetNome(std::string(101, 'x'));    // NOME holds 100 characters
    list[4].SetLimite_credito(1e15);           // too large for NUMERIC(15,2)
    list[5].SetCel1("  11 99999-0000      ");  // CEL1 holds 20: the trailing blanks are cut
    const std::string json = ObjectToJson(list);
    struct Case {
        const char* Name;
        const char* Setup;
        const char* Teardown;
    };
    const Case cases[] = {
        {"straight", "", ""},
        {"a column of another type", "ALTER TABLE PESSOA ALTER COLUMN CRT TYPE bigint",
         "ALTER TABLE PESSOA ALTER COLUMN CRT TYPE integer"},
        {"a rule", "CREATE RULE NADA AS ON INSERT TO PESSOA WHERE NEW.ID_SERVIDOR < 0 DO INSTEAD NOTHING",
         "DROP RULE NADA ON PESSOA"},
    };
    std::string firstRows;
    Lines firstLog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        db->Exec("TRUNCATE PESSOA RESTART IDENTITY");
        if (*c.Setup) db->Exec(c.Setup);
        std::filesystem::remove_all(TInbox("pessoa").Folder());
        std::filesystem::remove(ErrorLogPath());
        sim.QueueDownload("RecebePessoa", json);
        EXPECT_EQ(Run(false, true), Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa", "Qtd Recebe Pessoa 6",
                                              "Fim Recebe Pessoa"}));
        const std::string rows = Q("SELECT string_agg(t::text, E'\\n' ORDER BY ID) FROM PESSOA t");
        Lines log;
        for (const auto& l : LogLines())
            if (l.rfind("Erro", 0) == 0) log.push_back(l);
        if (*c.Teardown) db->Exec(c.Teardown);
        if (firstRows.empty()) {
            firstRows = rows;
            firstLog = log;
            EXPECT_EQ(Q("SELECT string_agg(ID_SERVIDOR || ':' || LIMITE_CREDITO || ':' || JUROS || ':' || "
                        "CRT || ':' || "
                        "length(CEL1) || ':' || OBS, ' ' ORDER BY ID) FROM PESSOA"),
                      "701:1234.57:0.3333:1:0:tab\there\nlinha\r\\ \"aspas\" {x,y}  "
                      "702:2469.13:0.6667:2:0:tab\there\nlinha\r\\ \"aspas\" {x,y}  "
                      "704:4938.26:1.3333:4:0:tab\there\nlinha\r\\ \"aspas\" {x,y}  "
                      "706:7407.39:2.0000:6:20:tab\there\nlinha\r\\ \"aspas\" {x,y} ");
            ASSERT_EQ(log.size(), 2u);
            EXPECT_NE(log[0].find("Pessoa 703/001 - ERROR:  value too long for type character varying(100)"),
                      std::string::npos)
                << log[0];
            EXPECT_NE(log[1].find("Pessoa 705/001 - ERROR:  numeric field overflow"), std::string::npos)
                << log[1];
        } else {
            EXPECT_EQ(rows, firstRows);
            EXPECT_EQ(log, firstLog);
        }
    }
}

TEST_F(PersonsTest, ConnectionKilledInAnyBatchLeavesTheRestForTheNextRunNothingTwice) {
    // 1,200 new persons and 600 updates by local id: insert batches of 500, 500 (each committed
    // alone), the update batch of 500 (committed alone), then the last 200 inserts and 100
    // updates together. The session is killed while a row of one of them is written.
    struct Case {
        const char* Name;
        const char* When;  // the trigger's event and condition
        const char* Committed;
    };
    const Case cases[] = {
        {"second insert batch", "INSERT ON PESSOA FOR EACH ROW WHEN (NEW.ID_SERVIDOR = 5900)", "500 0"},
        {"the update batch", "UPDATE ON PESSOA FOR EACH ROW WHEN (NEW.NOME = 'Atualizada 250')", "1000 0"},
        {"the closing transaction", "UPDATE ON PESSOA FOR EACH ROW WHEN (NEW.NOME = 'Atualizada 550')",
         "1000 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        db->Exec(
            "TRUNCATE PESSOA; INSERT INTO PESSOA (ID, NOME, INSERT, UPDATE, FILIAL) SELECT g, 'Antiga', 'N', "
            "'S', "
            "'002' FROM generate_series(1, 600) g; SELECT setval('pessoa_id_seq', 1000);");
        TObjectList<TPessoa> list;
        for (int i = 1; i <= 1200; ++i)
            list.Add(std::make_unique<TPessoa>(Web(5000 + i, "Nova " + std::to_string(i), "S", "N", "001")));
        for (int i = 1; i <= 600; ++i)
            list.Add(std::make_unique<TPessoa>(
                Web(9000 + i, "Atualizada " + std::to_string(i), "N", "S", "002", i)));
        db->Exec(
            "CREATE FUNCTION MATA() RETURNS trigger AS $$ BEGIN PERFORM "
            "pg_terminate_backend(pg_backend_pid()); "
            "RETURN NEW; END $$ LANGUAGE plpgsql; CREATE TRIGGER MATA BEFORE " +
            std::string(c.When) + " EXECUTE FUNCTION MATA()");
        sim.QueueDownload("RecebePessoa", ObjectToJson(list));
        std::filesystem::remove(ErrorLogPath());
        EXPECT_EQ(Run(false, true),
                  Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa", "Qtd Recebe Pessoa 1800"}));
        EXPECT_EQ(Q("SELECT count(*) FILTER (WHERE ID > 1000) || ' ' || count(*) FILTER (WHERE NOME LIKE "
                    "'Atualizada %') "
                    "FROM PESSOA"),
                  c.Committed);
        const Lines log = LogLines();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("Erro na func"), std::string::npos) << log.back();
        EXPECT_FALSE(TInbox("pessoa").Pending().empty());

        // The next run (nothing new from the web service) writes the rest from the inbox.
        db->Exec("DROP TRIGGER MATA ON PESSOA; DROP FUNCTION MATA()");
        sim.QueueReply("RecebePessoa", 200,
                       R"({"success":true,"data":{"ownsObjects":true,"listHelper":[]}})");
        EXPECT_EQ(Run(false, true),
                  Prefixed({"Recebe Pessoa", "Retorno Recebe Pessoa", "Qtd Recebe Pessoa 0"}));
        EXPECT_EQ(Q("SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) FROM PESSOA WHERE ID > 1000"),
                  "1200 1200");
        EXPECT_EQ(Q("SELECT count(*) FROM PESSOA WHERE ID > 1000 AND NOME = 'Nova ' || (ID_SERVIDOR - 5000) "
                    "AND INSERT = 'N' AND UPDATE = 'N'"),
                  "1200");
        EXPECT_EQ(
            Q("SELECT count(*) FROM PESSOA WHERE ID <= 600 AND NOME = 'Atualizada ' || ID AND UPDATE = 'N'"),
            "600");
        EXPECT_TRUE(TInbox("pessoa").Pending().empty());
    }
}

}  // namespace
