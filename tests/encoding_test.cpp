// ERP databases in the encodings the market uses: UTF8, WIN1252, LATIN1, and SQL_ASCII holding
// Windows-1252 bytes. Accented text reaches the web service intact from each and comes back from
// a download into each as the database's own bytes; the connection converts parameters, results,
// statement texts and messages, and leaves bytes alone.
#include <gtest/gtest.h>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "records/Pessoa.h"
#include "shared/AppConfig.h"
#include "shared/Exceptions.h"
#include "shared/RecordJson.h"
#include "shared/TextUtil.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";
const std::string kTexto = "Pão de Queijo ç ã é";

std::string Hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

// How the database holds the text: Windows-1252 bytes in every single-byte encoding here.
std::string Stored(const std::string& encoding, const std::string& utf8) {
    return Hex(encoding == "UTF8" ? utf8 : Utf8ToCp1252(utf8));
}

// The bytes of a text column as the database holds them.
std::string StoredSql(const std::string& column, const std::string& table) {
    return "SELECT encode(convert_to(" + column + ", current_setting('server_encoding')), 'hex') FROM " +
           table;
}

class EncodingTest : public ::testing::TestWithParam<const char*> {
protected:
    EncodingTest() : db({"erp.sql"}, GetParam()) {}
    qvtest::TestDatabase db;
    qvtest::TempHome home{"[QUORVEL]\r\nWebServiceKey=" + kKey +
                          "\r\nHttpConnectTimeout=2\r\nHttpTimeout=2\r\n"};
    qvtest::ScopedClock clock{EncodeDateTime(2025, 3, 5, 10, 0, 0)};
    peersim::TPeerSim sim{{.WebServiceKey = kKey, .CompanyId = kCnpj}};

    void SetUp() override {
        LoadAppConfig();
        sim.Start();
    }
    void TearDown() override {
        SetSyncSettings(TSyncSettings{});
        SetAppConfig(TAppConfig{});
    }

    std::vector<std::string> Run(bool TSyncSettings::*sw) {
        TSyncSettings s;
        s.CONEXAO.Base = db.Name();
        s.SITE_RDW_HOST = sim.WebHost();
        s.SITE_RDW_PORT = sim.WebPortText();
        s.SITE_RDW_BASE = kCnpj;
        s.*sw = true;
        SetSyncSettings(s);
        qvtest::RecordingView view;
        TfrmQuorvel frm(&view);
        TThreadEnviaCadastro::Create(false, &frm);
        frm.WaitChannelIdle(TChannel::Cadastros);
        return frm.MemoLines(TChannel::Cadastros);
    }
};

TEST_P(EncodingTest, TextFromTheErpReachesTheRequestIntact) {
    db.Exec("INSERT INTO SECAO (ID, DESCRICAO, WEB) VALUES (1, '" + kTexto + "', 'S')");
    ASSERT_EQ(db.Scalar(StoredSql("DESCRICAO", "SECAO")), Stored(GetParam(), kTexto));
    const auto lines = Run(&TSyncSettings::SITE_SINC_SECAO);
    for (const auto& l : lines) EXPECT_EQ(l.find("Erro"), std::string::npos) << l;
    const auto reqs = sim.Requests("EnviaSecao");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].Valor.find(R"("descricao":"P\u00E3o de Queijo \u00E7 \u00E3 \u00E9")"),
              std::string::npos)
        << reqs[0].Valor;
    EXPECT_EQ(db.Scalar("SELECT INSERT || ID_SERVIDOR FROM SECAO"), "N1001");
}

TEST_P(EncodingTest, TextFromADownloadReachesTheErpAsItsOwnBytes) {
    TObjectList<TPessoa> list;
    TPessoa& p = list.Add();
    p.SetId(700);
    p.SetNome(kTexto);
    p.SetCidade("São João del-Rei");
    p.SetInsert("S");
    p.SetUpdate("N");
    p.SetFilial("001");
    sim.QueueDownload("RecebePessoa", ObjectToJson(list));
    Run(&TSyncSettings::SITE_SINC_REC_PESSOA);
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM PESSOA"), "1");
    EXPECT_EQ(db.Scalar(StoredSql("NOME", "PESSOA")), Stored(GetParam(), kTexto));
    EXPECT_EQ(db.Scalar(StoredSql("CIDADE", "PESSOA")), Stored(GetParam(), "São João del-Rei"));
    EXPECT_EQ(db.Scalar("SELECT NOME FROM PESSOA"), kTexto);
}

// The connection itself: parameters (one statement and array batches), results, statement
// texts, the server's messages, and bytes.
TEST_P(EncodingTest, TheConnectionConvertsTextAndLeavesBytesAlone) {
    auto con = db.Connect();
    auto q = con->GetQruery();
    // the server sees characters: 19 of them, whatever the encoding
    q->SetSQL("SELECT :T::text AS T, length(:T) AS L, 'ç' || :T AS C, :B::bytea AS B");
    q->ParamByName("T").AsString(kTexto);
    q->ParamByName("B").AsBytes(std::string("\x00\xe3\xff\x81", 4));
    q->Open();
    EXPECT_EQ(q->FieldByName("T").AsString(), kTexto);
    EXPECT_EQ(q->FieldByName("L").AsInteger(), 19);
    EXPECT_EQ(q->FieldByName("C").AsString(), "ç" + kTexto);
    EXPECT_EQ(q->FieldByName("B").AsBytes(), std::string("\x00\xe3\xff\x81", 4));

    // an array batch
    q->SetSQL("INSERT INTO SECAO (ID, DESCRICAO) VALUES (:ID, :D)");
    q->SetArraySize(2);
    q->ParamByName("ID").AsInteger(1, 0).AsInteger(2, 1);
    q->ParamByName("D").AsString(kTexto, 0).AsString("Açaí", 1);
    EXPECT_EQ(q->Execute(2), 2);
    EXPECT_EQ(db.Scalar("SELECT string_agg(DESCRICAO, '|' ORDER BY ID) FROM SECAO"), kTexto + "|Açaí");

    // a message of the server quoting the text
    q->SetSQL("SELECT :T::integer");
    q->ParamByName("T").AsString("Pão");
    try {
        q->Open();
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("\"Pão\""), std::string::npos) << e.what();
    }
}

// A character the database's code page cannot hold is refused with the server's message for a
// WIN1252 database, before anything is written.
TEST_P(EncodingTest, TextTheCodePageCannotHoldIsRefused) {
    const std::string encoding = GetParam();
    auto con = db.Connect();
    auto q = con->GetQruery();
    q->SetSQL("INSERT INTO SECAO (ID, DESCRICAO) VALUES (:ID, :D)");
    q->SetArraySize(2);
    q->ParamByName("ID").AsInteger(1, 0).AsInteger(2, 1);
    q->ParamByName("D").AsString("Pão", 0).AsString("Pão ✓", 1);
    try {
        q->Execute(2);
        EXPECT_EQ(encoding, "UTF8");
    } catch (const EDatabaseError& e) {
        const std::string target = encoding == "SQL_ASCII" ? "WIN1252" : encoding;
        EXPECT_NE(std::string(e.what()).find(
                      "character with byte sequence 0xe2 0x9c 0x93 in encoding \"UTF8\" has no "
                      "equivalent in encoding \"" +
                      target + "\""),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM SECAO"), encoding == "UTF8" ? "2" : "0");
}

INSTANTIATE_TEST_SUITE_P(Encodings, EncodingTest, ::testing::Values("UTF8", "WIN1252", "LATIN1", "SQL_ASCII"),
                         [](const auto& info) { return std::string(info.param); });

// Windows-1252 leaves five bytes undefined; a SQL_ASCII database may hold them all the same. They
// come through as the control characters of the same number and go back as the same bytes.
TEST(EncodingSqlAscii, EveryByteGoesThereAndBack) {
    qvtest::TestDatabase db({"erp.sql"}, "SQL_ASCII");
    db.Exec(
        "INSERT INTO SECAO (ID, DESCRICAO) VALUES (1, convert_from('\\x418190e39d'::bytea, 'SQL_ASCII'))");
    auto con = db.Connect();
    auto q = con->GetQruery();
    q->SetSQL("SELECT DESCRICAO FROM SECAO");
    q->Open();
    const std::string text = q->FieldByName("DESCRICAO").AsString();
    EXPECT_EQ(text, "A\u0081\u0090ã\u009d");
    q->SetSQL("UPDATE SECAO SET DESCRICAO = :D || 'é'");
    q->ParamByName("D").AsString(text);
    q->ExecSQL();
    EXPECT_EQ(db.Scalar("SELECT encode(convert_to(DESCRICAO, 'SQL_ASCII'), 'hex') FROM SECAO"),
              "418190e39de9");
}

}  // namespace
