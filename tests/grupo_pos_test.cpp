// The groups' upload to Pos Controle, the second half of the registration worker's groups step:
// real database, simulated Pos Controle, photos scaled to 70 x 70.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "shared/AppConfig.h"
#include "shared/JsonToolkit.h"
#include "shared/PosClient.h"
#include "support/ChannelTest.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;
using peersim::TFaultKind;

namespace {

using qvtest::JpegSize;
using qvtest::MakeJpeg;
using qvtest::Unbase64;

const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";
const char* const kAtivo = "ABCDEABC-ABCD-ABCD-ABCD-ABCED1758966";
const char* const kInativo = "ABCDEABC-ABCD-ABCD-ABCD-ABCED1457822";

class GrupoPosTest : public qvtest::ChannelTest {
protected:
    GrupoPosTest() : ChannelTest({.WebServiceKey = kKey, .PosKey = "sub-key", .PosUser = "padaria", .PosPass = "segredo"}) {}

    void SetUp() override {
        ChannelTest::SetUp();
        std::filesystem::create_directories(home.Path() / "img");
        // Truncating with RESTART IDENTITY gives each test empty GRUPO and FRETE tables and resets
        // their identity counters, so no row from an earlier test is counted or sent.
        db->Exec("TRUNCATE GRUPO, FRETE RESTART IDENTITY");
        UsePrivateConnections();
        UsePosControle();
        // no web service host: the web half of the step stays silent
        settings.SITE_RDW_HOST = TSyncSettings{}.SITE_RDW_HOST;
        // Host and port go back to the values of a fresh TSyncSettings, so only the Pos half of
        // the groups step talks to the simulator; SITE_SINC_GRUPO below switches the groups step
        // on.
        settings.SITE_RDW_PORT = TSyncSettings{}.SITE_RDW_PORT;
        settings.SITE_SINC_GRUPO = true;
    }

    // Runs the Cadastros channel once and copies the channel's last status into status, so a test
    // can check the label after the run as well as the memo lines returned.
    std::vector<std::string> Run() {
        const auto lines = ChannelTest::Run(TChannel::Cadastros);
        status = lastStatus;
        return lines;
    }
    std::string status;

    // Builds one GRUPO row. A null idPos or foto becomes SQL NULL through Clear, and INSERT is
    // always 'N'. POS_I and POS_U are the pending-insert and pending-update flags that the step
    // reads and clears.
    void InsertGroup(int id, const std::string& descricao, const char* web, const char* ativo, const char* idPos,
                     const char* posI, const char* posU, const std::string* foto) {
        auto con = db->Connect();
        auto q = con->GetQruery();
        q->SetSQL("INSERT INTO GRUPO (ID, DESCRICAO, WEB, ATIVO_CARDAPIO, ID_POS, POS_I, POS_U, INSERT, FOTO) "
                  "VALUES (:ID, :DESCRICAO, :WEB, :ATIVO, :ID_POS, :POS_I, :POS_U, 'N', :FOTO)");
        q->ParamByName("ID").AsInteger(id);
        q->ParamByName("DESCRICAO").AsString(descricao);
        q->ParamByName("WEB").AsString(web);
        q->ParamByName("ATIVO").AsString(ativo);
        if (idPos) q->ParamByName("ID_POS").AsString(idPos);
        else q->ParamByName("ID_POS").Clear();
        q->ParamByName("POS_I").AsString(posI);
        q->ParamByName("POS_U").AsString(posU);
        if (foto) q->ParamByName("FOTO").AsBytes(*foto);
        else q->ParamByName("FOTO").Clear();
        q->ExecSQL();
    }
};

// Of the five rows, only groups 1 and 2 are sent. Group 3 has WEB 'N', group 4 has both flags 'N',
// and group 10000 keeps its flags even with WEB 'S'. That gives the count of 2.
TEST_F(GrupoPosTest, NewAndChangedGroupsAreRegisteredWithTheirPhotos) {
    const std::string photo = MakeJpeg(200, 100);
    InsertGroup(1, "PÃO DE QUEIJO-ESPECIAL", "S", "S", nullptr, "S", "N", &photo);
    InsertGroup(2, "BEBIDAS E SUCOS", "S", "N", "pg-2", "N", "S", nullptr);
    InsertGroup(10000, "DIVERSOS", "S", "S", nullptr, "S", "S", nullptr);
    InsertGroup(3, "SÓ BALCÃO", "N", "S", nullptr, "S", "S", nullptr);
    InsertGroup(4, "SEM ALTERAÇÃO", "S", "S", "pg-4", "N", "N", nullptr);

    EXPECT_EQ(Run(), (std::vector<std::string>{"Grupo Pos Controle Qtd Reg: 2", "Carrega Lista Grupo"}));
    EXPECT_EQ(status, "...");

    const auto reqs = sim.Requests("productgroups");
    ASSERT_EQ(reqs.size(), 1u);
    const TJsonObject body = JsonParseObject(reqs[0].Body);
    const TJsonArray& groups = JsonAsArray(JsonGet(body, "ProductGroups"));
    ASSERT_EQ(groups.size(), 2u);
    // the first carries its photo, scaled to 70 x 70, in Base64 with CR LF every 76 characters
    const std::string image = JsonAsString(JsonGet(groups[0], "ImageGroupBase64"));
    // Base64 wrapped every 76 characters puts CR LF at offsets 76 and 77, so the first line is
    // exactly 76 characters long.
    ASSERT_GT(image.size(), 76u);
    EXPECT_EQ(image.substr(76, 2), "\r\n");
    const std::string sent = Unbase64(image);
    // The 200 x 100 source comes out as exactly 70 x 70, so the aspect ratio is not kept.
    EXPECT_EQ(JpegSize(sent), std::make_pair(70, 70));
    // The image is removed so that the rest of the object can be compared as exact JSON text.
    TJsonObject first = groups[0].as_object();
    first.erase("ImageGroupBase64");
    EXPECT_EQ(JsonToString(first), std::string(R"({"ProductGroupID":"","StatusID":")") + kAtivo +
                                        R"(","Name":"1-P\u00e3o de Queijo-especial"})");
    EXPECT_EQ(JsonToString(groups[1]), std::string(R"({"ProductGroupID":"pg-2","StatusID":")") + kInativo +
                                           R"(","Name":"2-Bebidas e Sucos"})");
    // the scaled photo stays in the img folder
    const auto file = home.Path() / "img" / (kCnpj + "_1_1_gp.jpg");
    // The file on disk holds the very bytes that were sent, and the temporary tmp.jpg must not be
    // left behind.
    EXPECT_EQ(qvtest::ReadFile(file), sent);
    EXPECT_FALSE(std::filesystem::exists(home.Path() / "img" / "tmp.jpg"));

    // inserted: flags cleared and the new id stored; updated: flags cleared, id kept
    EXPECT_EQ(db->Scalar("SELECT string_agg(ID || ':' || POS_I || POS_U || ':' || coalesce(ID_POS, '-'), ',' ORDER BY ID) "
                         "FROM GRUPO"),
              "1:NN:" + JsonAsString(JsonGet(JsonAsArray(JsonGet(JsonParseObject(reqs[0].Reply), "retorno"))[0],
                                             "ProductGroupID")) +
                  ",2:NN:pg-2,3:SS:-,4:NN:pg-4,10000:SS:-");
    EXPECT_NE(db->Scalar("SELECT ID_POS FROM GRUPO WHERE ID = 1"), "");

    // nothing pending: the next run writes its count line only
    sim.ClearRequests();
    // With nothing pending the step still writes its count line, but not "Carrega Lista Grupo",
    // and it sends no request.
    EXPECT_EQ(Run(), std::vector<std::string>{"Grupo Pos Controle Qtd Reg: 0"});
    EXPECT_EQ(sim.RequestCount("productgroups"), 0u);
}

TEST_F(GrupoPosTest, BlankKeyDoesNothingAtAll) {
    InsertGroup(1, "PÃES", "S", "S", nullptr, "S", "N", nullptr);
    settings.SITE_POS_CONTROLE_KEY = "  ";
    // A key of spaces counts as blank. The step then writes no line at all and makes no request of
    // any kind, including the token request.
    EXPECT_TRUE(Run().empty());
    EXPECT_EQ(sim.RequestCount(), 0u);
}

// A wrong password makes the token request fail. The groups step then writes no line, so the Frete
// count is the first line, and the group keeps POS_I 'S' for a later run.
TEST_F(GrupoPosTest, RefusedTokenEndsTheStepSilentlyAndTheRunGoesOn) {
    InsertGroup(1, "PÃES", "S", "S", nullptr, "S", "N", nullptr);
    db->Exec("INSERT INTO FRETE (ID, LOCALIDADE) VALUES (1, 'Centro')");
    settings.SITE_POS_CONTROLE_PASS = "errada";
    settings.SITE_SINC_FRETE = true;
    const auto lines = Run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Frete Qtd Reg: 1");
    EXPECT_EQ(sim.RequestCount("productgroups"), 0u);
    EXPECT_EQ(db->Scalar("SELECT POS_I FROM GRUPO"), "S");
}

TEST_F(GrupoPosTest, ReplyMessagesInAnyCaseAndANameWithoutNumberStopsTheRun) {
    InsertGroup(1, "PÃES", "S", "S", nullptr, "S", "N", nullptr);
    InsertGroup(2, "BOLOS", "S", "S", "pg-2", "N", "S", nullptr);
    InsertGroup(3, "CAFÉS", "S", "S", "pg-3", "N", "S", nullptr);
    db->Exec("INSERT INTO FRETE (ID, LOCALIDADE) VALUES (1, 'Centro')");
    // The success messages are matched without regard to case, and the group number is taken from
    // the text before the first '-' of Name. So "1-Pães-x" maps to group 1 and stores novo-1.
    // "Erro ao gravar" leaves group 3 pending as NS, and "sem-numero" aborts the whole run.
    sim.QueueReply("productgroups", 200,
                   R"({"retorno":[{"msg":"INSERIDO com SUCESSO","Name":"1-Pães-x","ProductGroupID":"novo-1"},)"
                   R"({"msg":"atualizado com sucesso","Name":"2-Bolos"},{"msg":"Erro ao gravar","Name":"3-Cafés"},)"
                   R"({"msg":"Atualizado com sucesso","Name":"sem-numero"}]})");
    settings.SITE_SINC_FRETE = true;
    const auto lines = Run();
    const std::vector<std::string> expected = {
        "Grupo Pos Controle Qtd Reg: 3", "Carrega Lista Grupo",
        "Erro Grupo Pos Controle - 'sem-numero' carries no group number before its '-'"};
    EXPECT_EQ(lines, expected);
    // The error line does not change the status label, which stays at "...".
    EXPECT_EQ(status, "...");
    EXPECT_EQ(db->Scalar("SELECT string_agg(ID || ':' || POS_I || POS_U || ':' || coalesce(ID_POS, '-'), ',' ORDER BY ID) "
                         "FROM GRUPO"),
              "1:NN:novo-1,2:NN:pg-2,3:NS:pg-3");
    EXPECT_EQ(sim.RequestCount("EnviaFrete"), 0u);  // the run ended with the error
}

TEST_F(GrupoPosTest, FailedRequestWritesNothingBack) {
    InsertGroup(1, "PÃES", "S", "S", nullptr, "S", "N", nullptr);
    // Getting the token beforehand makes only the productgroups call fail. The refusal still
    // yields the count and list lines but writes nothing back: the flag stays 'S' and ID_POS stays
    // NULL.
    PosReady({sim.PosUrl(), "sub-key", "padaria", "segredo"});  // a fresh token, then the service goes away
    sim.SetFault("productgroups", {.Kind = TFaultKind::Refuse});
    EXPECT_EQ(Run(), (std::vector<std::string>{"Grupo Pos Controle Qtd Reg: 1", "Carrega Lista Grupo"}));
    EXPECT_EQ(db->Scalar("SELECT POS_I || coalesce(ID_POS, '-') FROM GRUPO"), "S-");
}

TEST_F(GrupoPosTest, PhotoProblemsStopTheStep) {
    struct Case {
        const char* Name;
        std::string Foto;
        bool RemoveFolder;
        const char* Expected;
    };
    const Case cases[] = {
        {"not a JPEG", std::string("GIF89a not a jpeg"), false,
         "Erro Grupo Pos Controle - The photo of group 1 is not a JPEG image"},
        {"no img folder", MakeJpeg(20, 20), true, "Erro Grupo Pos Controle - Cannot create "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        db->Exec("TRUNCATE GRUPO");
        InsertGroup(1, "PÃES", "S", "S", nullptr, "S", "N", &c.Foto);
        // The folder is removed after the row is inserted, so only writing the scaled photo can
        // fail.
        if (c.RemoveFolder) std::filesystem::remove_all(home.Path() / "img");
        const auto lines = Run();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2].rfind(c.Expected, 0), 0u) << lines[2];
        EXPECT_EQ(sim.RequestCount("productgroups"), 0u);
        // In both cases the photo problem stops the step before any request, leaving the row
        // pending.
        EXPECT_EQ(db->Scalar("SELECT POS_I FROM GRUPO"), "S");
    }
}

}  // namespace
