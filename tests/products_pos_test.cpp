// The products' upload to Pos Controle, steps of the products channel's worker: real database,
// simulated Pos Controle, thumbnails scaled to 70 x 70 and sent as PNG images.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <filesystem>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "client/thread/UThreadEnviaProduto.h"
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
const std::string kAtivo = "ABCDEABC-ABCD-ABCD-ABCD-ABCED1758966";
const std::string kInativo = "ABCDEABC-ABCD-ABCD-ABCD-ABCED1457822";
const std::string kTipos =
    R"("ProductTypeID":"55550E77-10D1-40DA-A067-075CB2124577","UnitTypeID":"55550E77-10D1-40DA-A067-075CB2124ACC")";
using Lines = std::vector<std::string>;

// Decodes a PNG image completely (libpng); {width, height}, or {-1, -1} when it is not one.
std::pair<int, int> DecodePng(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {-1, -1};
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {-1, -1};
    return {static_cast<int>(image.width), static_cast<int>(image.height)};
}

class ProductsPosTest : public qvtest::ChannelTest {
protected:
    ProductsPosTest()
        : ChannelTest({.WebServiceKey = kKey, .PosKey = "sub-key", .PosUser = "padaria", .PosPass = "segredo"}) {}

    void SetUp() override {
        ChannelTest::SetUp();
        std::filesystem::create_directories(home.Path() / "img");
        db->Exec("TRUNCATE PRODUTOS, PRODUTO_FOTO, GRUPO RESTART IDENTITY");
        db->Exec(
            "INSERT INTO GRUPO (ID, DESCRICAO, WEB, ID_POS, POS_I, POS_U) VALUES "
            "(3, 'Pães', 'S', 'gp-3', 'N', 'N'), (4, 'Sem id', 'S', NULL, 'N', 'N')");
        UsePrivateConnections();
        UsePosControle();
        // no web service host: the web service upload stays silent
        settings.SITE_RDW_HOST = TSyncSettings{}.SITE_RDW_HOST;
        settings.SITE_RDW_PORT = TSyncSettings{}.SITE_RDW_PORT;
        settings.SITE_SINC_PRODUTO = true;
    }

    // One run of the worker; the memo lines without the time.
    Lines Run() {
        const Lines lines = ChannelTest::Run(TChannel::Produtos);
        position = lastPosition;
        return lines;
    }
    int position = -1;

    // ID:POS_I POS_U:ID_POS of every product.
    std::string Produtos() {
        return db->Scalar(
            "SELECT string_agg(ID || ':' || POS_I || POS_U || ':' || coalesce(ID_POS, '-'), ',' "
            "ORDER BY ID) FROM PRODUTOS");
    }
    // Product id flagged POS_I (kind "I") or POS_U (kind "U"), in group 3, with no photo.
    void Produto(int id, const char* kind, const char* idPos = nullptr) {
        auto con = db->Connect();
        auto q = con->GetQruery();
        q->SetSQL(
            "INSERT INTO PRODUTOS (ID, ID_GRUPO, NOME_WEB, WEB, POS_I, POS_U, ID_POS) "
            "VALUES (:ID, 3, :NOME, 'S', :I, :U, :ID_POS)");
        q->ParamByName("ID").AsInteger(id);
        q->ParamByName("NOME").AsString("PRODUTO " + std::to_string(id));
        q->ParamByName("I").AsString(std::string(kind) == "I" ? "S" : "N");
        q->ParamByName("U").AsString(std::string(kind) == "U" ? "S" : "N");
        if (idPos)
            q->ParamByName("ID_POS").AsString(idPos);
        else
            q->ParamByName("ID_POS").Clear();
        q->ExecSQL();
    }
    void Foto(int id, int produto, const char* ftp, const std::string& image) {
        auto con = db->Connect();
        auto q = con->GetQruery();
        q->SetSQL(
            "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, ORDEM, FOTO, FOTO_FTP, FOTO_SITE) "
            "VALUES (:ID, :P, 1, '\\x01', :FTP, :SITE)");
        q->ParamByName("ID").AsInteger(id);
        q->ParamByName("P").AsInteger(produto);
        q->ParamByName("FTP").AsString(ftp);
        q->ParamByName("SITE").AsBytes(image);
        q->ExecSQL();
    }
    // The "Product" objects of the n-th products request.
    std::vector<TJsonObject> Enviados(size_t n = 0) {
        const auto reqs = sim.Requests("products");
        std::vector<TJsonObject> out;
        if (reqs.size() <= n) return out;
        for (const auto& v : JsonParseArray(reqs[n].Body)) {
            EXPECT_EQ(v.as_object().size(), 1u);
            out.push_back(JsonAsObject(JsonGet(v, "Product")));
        }
        return out;
    }
};

const Lines kSent = {"Produto Qtd Reg: 1", "Atualiza Lista Produto",   "Enviando Produto",
                     "Retorno Produto - ", "Atualiza Retorno Produto", "Finaliza Produto"};

TEST_F(ProductsPosTest, FlaggedProductsAreRegisteredWithGroupFiscalDataAndThumbnail) {
    const std::string photo = MakeJpeg(200, 100);
    db->Exec(
        "INSERT INTO PRODUTOS (ID, ID_GRUPO, NOME_WEB, CODIGO, WEB, ATIVO_CARDAPIO, PRECO_WEB, NCM, "
        "CFOP_NFCE, CST, "
        "ICMSSAIDA, CEST, CSTPISCOFINSSAIDA, PISDEBITO, COFINSDEBITO, POS_I, POS_U, ID_POS) VALUES "
        "(15, 3, 'PÃO DE QUEIJO', '789100', 'S', 'S', 12.9, '19059090', '5102', '0102', 18, '1700100', '01', "
        "1.65, "
        "7.6, 'S', 'N', NULL),"
        "(16, 99, 'BOLO \"FUBÁ\"/MILHO', ' 12 ', 'S', 'N', 30, '', '', '', 0, '', '', 0, 0, 'S', 'S', NULL),"
        "(17, NULL, NULL, NULL, 'S', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'S', 'N', "
        "NULL),"
        "(18, 4, 'CAFÉ E LEITE', '55', 'S', 'S', 5.5, '', '', '', 0, '', '', 0, 0, 'N', 'S', 'p-18'),"
        "(19, 3, 'FORA DA WEB', '1', 'N', 'S', 1, '', '', '', 0, '', '', 0, 0, 'S', 'S', NULL),"
        "(0, 3, 'ZERO', '0', 'S', 'S', 1, '', '', '', 0, '', '', 0, 0, 'S', 'S', NULL),"
        "(20, 3, 'SEM ALTERAÇÃO', '2', 'S', 'S', 1, '', '', '', 0, '', '', 0, 0, 'N', 'N', 'p-20')");
    Foto(31, 15, "N", photo);                 // unpublished: the thumbnail
    Foto(32, 16, "S", MakeJpeg(10, 10));      // already published: no thumbnail
    Foto(33, 19, "N", "not even a picture");  // product not on the web: never read

    const Lines lines = Run();
    Lines expected = kSent;
    expected[0] = "Produto Qtd Reg: 3";
    // product 16, flagged for both kinds, was confirmed by the first reply: kind "U" sends 18 only
    expected.insert(expected.end(), kSent.begin(), kSent.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(position, 0);

    const auto reqs = sim.Requests("products");
    ASSERT_EQ(reqs.size(), 2u);
    auto sent = Enviados(0);
    ASSERT_EQ(sent.size(), 3u);
    // the thumbnail: a 70 x 70 PNG image in Base64 with CR LF after every 76 characters
    const std::string image = JsonAsString(JsonGet(sent[0], "ImageBase64"));
    ASSERT_GT(image.size(), 80u);
    EXPECT_EQ(image.substr(76, 2), "\r\n");
    const std::string png = Unbase64(image);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(DecodePng(png), std::make_pair(70, 70));
    // the files stay in the img folder: the scaled JPEG and its PNG
    const auto img = home.Path() / "img";
    EXPECT_EQ(qvtest::ReadFile(img / (kCnpj + "_15_1_pd.png")), png);
    EXPECT_EQ(JpegSize(qvtest::ReadFile(img / (kCnpj + "_15_1_pd.jpg"))), std::make_pair(70, 70));
    EXPECT_FALSE(std::filesystem::exists(img / "tmp.jpg"));
    sent[0].erase("ImageBase64");

    EXPECT_EQ(
        JsonToString(sent[0]),
        R"({"ProductID":"","StatusID":")" + kAtivo + R"(","ProductGroupID":"gp-3",)" + kTipos +
            R"(,"Name":"P\u00e3o de Queijo","InternalCode":15,"BarCode":"789100","SalePrice":12.9,)"
            R"("NFCeNCM":"19059090","NFCeCFOP":"5102","NFCeCST":"0102","NFCeAliqICMS":18,"NFCeCEST":"1700100",)"
            R"("NFCeCSTPIS":"01","NFCeAliqPIS":1.65,"NFCeCSTCOFINS":"01","NFCeAliqCOFINS":7.6})");
    // no such group: an empty group id; a published photo: no image; texts as they are
    EXPECT_EQ(JsonToString(sent[1]),
              R"({"ProductID":"","StatusID":")" + kInativo + R"(","ProductGroupID":"",)" + kTipos +
                  R"(,"Name":"Bolo \"fub\u00e1\"\/milho","InternalCode":16,"BarCode":" 12 ","SalePrice":30,)"
                  R"("NFCeNCM":"","NFCeCFOP":"","NFCeCST":"","NFCeAliqICMS":0,"NFCeCEST":"","NFCeCSTPIS":"",)"
                  R"("NFCeAliqPIS":0,"NFCeCSTCOFINS":"","NFCeAliqCOFINS":0})");
    // nulls: empty texts and zeros, no group
    EXPECT_EQ(JsonToString(sent[2]),
              R"({"ProductID":"","StatusID":")" + kInativo + R"(","ProductGroupID":"",)" + kTipos +
                  R"(,"Name":"","InternalCode":17,"BarCode":"","SalePrice":0,)"
                  R"("NFCeNCM":"","NFCeCFOP":"","NFCeCST":"","NFCeAliqICMS":0,"NFCeCEST":"","NFCeCSTPIS":"",)"
                  R"("NFCeAliqPIS":0,"NFCeCSTCOFINS":"","NFCeAliqCOFINS":0})");
    // kind "U": the changed product with its known id; its group has no Pos Controle id yet
    sent = Enviados(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(JsonToString(sent[0]),
              R"({"ProductID":"p-18","StatusID":")" + kAtivo + R"(","ProductGroupID":"",)" + kTipos +
                  R"(,"Name":"Caf\u00e9 e Leite","InternalCode":18,"BarCode":"55","SalePrice":5.5,)"
                  R"("NFCeNCM":"","NFCeCFOP":"","NFCeCST":"","NFCeAliqICMS":0,"NFCeCEST":"","NFCeCSTPIS":"",)"
                  R"("NFCeAliqPIS":0,"NFCeCSTCOFINS":"","NFCeAliqCOFINS":0})");

    // the ids the replies carry are stored and the flags cleared
    const TJsonArray result = JsonAsArray(JsonGet(JsonParseObject(reqs[0].Reply), "Result"));
    ASSERT_EQ(result.size(), 3u);
    std::string ids[3];
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(JsonAsInteger(JsonGet(result[i], "InternalCode")), static_cast<int64_t>(15 + i));
        ids[i] = JsonAsString(JsonGet(result[i], "ProductID"));
        EXPECT_FALSE(ids[i].empty());
    }
    EXPECT_EQ(Produtos(), "0:SS:-,15:NN:" + ids[0] + ",16:NN:" + ids[1] + ",17:NN:" + ids[2] +
                              ",18:NN:p-18,19:SS:-,20:NN:p-20");

    // nothing pending: the next run writes its count lines only
    sim.ClearRequests();
    EXPECT_EQ(Run(), (Lines{"Produto Qtd Reg: 0", "Produto Qtd Reg: 0"}));
    EXPECT_EQ(sim.RequestCount("products"), 0u);
}

TEST_F(ProductsPosTest, BlankKeyOrRefusedTokenDoesNothingAtAll) {
    struct Case {
        const char* Name;
        const char* Key;
        const char* Pass;
    };
    for (const Case& c : {Case{"blank key", "   ", "segredo"}, Case{"refused token", "sub-key", "errada"}}) {
        SCOPED_TRACE(c.Name);
        db->Exec("TRUNCATE PRODUTOS");
        Produto(15, "I");
        Produto(16, "U", "p-16");
        settings.SITE_POS_CONTROLE_KEY = c.Key;
        settings.SITE_POS_CONTROLE_PASS = c.Pass;
        EXPECT_TRUE(Run().empty());
        EXPECT_EQ(sim.RequestCount("products"), 0u);
        EXPECT_EQ(Produtos(), "15:SN:-,16:NS:p-16");
    }
    // only the second case asked for a token: once per step, as each finds none
    EXPECT_EQ(sim.RequestCount("auth/token"), 2u);
}

// What the step does with each kind of reply: the messages are not examined, an empty list
// confirms nothing, a failed request keeps the flags, a reply without its list stops the run (the
// kind "U" step then does not run), an item that is not a product number is logged and left out.
TEST_F(ProductsPosTest, RepliesAndFailures) {
    struct Case {
        const char* Name;
        const char* Reply;  // queued reply; nullptr: the service is unreachable
        int Status;
        Lines Expected;  // the kind "I" step's lines after "Enviando Produto"
        std::string After;
        size_t Requests;
    };
    const std::string unsent = "16:NS:p-16";
    const Case cases[] = {
        {"any message",
         R"({"Result":[{"InternalCode":15,"ProductID":"A1","msg":"Erro ao gravar"}]})",
         200,
         {"Retorno Produto - ", "Atualiza Retorno Produto", "Finaliza Produto"},
         "15:NN:A1,16:NN:p-16",
         2},
        {"error status with a list",
         R"({"Result":[{"InternalCode":"15","ProductID":"A2"}]})",
         400,
         {"Retorno Produto - ", "Atualiza Retorno Produto", "Finaliza Produto"},
         "15:NN:A2,16:NN:p-16",
         2},
        {"empty list",
         R"({"Result":[]})",
         200,
         {"Retorno Produto - ", "Finaliza Produto"},
         "15:SN:-,16:NN:p-16",
         2},
        {"no list",
         R"({"retorno":[{"InternalCode":15,"ProductID":"A3"}]})",
         200,
         {"Retorno Produto - ", "Erro Produto - The Pos Controle reply carries no \"Result\" list"},
         "15:SN:-," + unsent,
         1},
        {"list not an array",
         R"({"Result":{"InternalCode":15}})",
         200,
         {"Retorno Produto - ", "Erro Produto - The Pos Controle reply carries no \"Result\" list"},
         "15:SN:-," + unsent,
         1},
        {"second item broken",
         R"({"Result":[{"InternalCode":15,"ProductID":"A4"},{"InternalCode":"x"}]})",
         200,
         {"Retorno Produto - ", "Atualiza Retorno Produto", "Finaliza Produto"},
         "15:NN:A4,16:NN:p-16",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        db->Exec("TRUNCATE PRODUTOS");
        sim.ClearRequests();
        Produto(15, "I");
        Produto(16, "U", "p-16");
        sim.QueueReply("products", c.Status, c.Reply);
        const Lines lines = Run();
        ASSERT_GE(lines.size(), 3 + c.Expected.size());
        const Lines head(lines.begin(), lines.begin() + 3);
        EXPECT_EQ(head, (Lines{"Produto Qtd Reg: 1", "Atualiza Lista Produto", "Enviando Produto"}));
        Lines kindI(lines.begin() + 3, lines.begin() + 3 + static_cast<long>(c.Expected.size()));
        if (c.Expected.back() == "Erro Produto - ")
            kindI.back() = kindI.back().substr(0, std::min<size_t>(kindI.back().size(), 15));
        EXPECT_EQ(kindI, c.Expected);
        if (c.Requests == 1) {
            EXPECT_EQ(lines.size(), 3 + c.Expected.size());  // the run ended there
        }
        EXPECT_EQ(sim.RequestCount("products"), c.Requests);
        EXPECT_EQ(Produtos(), c.After);
        EXPECT_EQ(position, 0);
    }
}

TEST_F(ProductsPosTest, UnreachableServiceKeepsTheFlags) {
    Produto(15, "I");
    PosReady({sim.PosUrl(), "sub-key", "padaria", "segredo"});  // a fresh token, then the service goes away
    sim.SetFault("products", {.Kind = TFaultKind::Refuse});
    const Lines lines = Run();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
              (Lines{"Produto Qtd Reg: 1", "Atualiza Lista Produto", "Enviando Produto"}));
    EXPECT_EQ(lines[3].rfind("Retorno Produto - ", 0), 0u);
    EXPECT_GT(lines[3].size(), std::string("Retorno Produto - ").size());  // the request's error text
    EXPECT_EQ(lines[4], "Finaliza Produto");
    EXPECT_EQ(lines[5], "Produto Qtd Reg: 0");  // the run goes on
    EXPECT_EQ(Produtos(), "15:SN:-");
}

TEST_F(ProductsPosTest, SeventyProductsGoFiftyAtATime) {
    db->Exec(
        "INSERT INTO PRODUTOS (ID, ID_GRUPO, NOME_WEB, WEB, POS_I, POS_U) "
        "SELECT g, 3, 'P' || g, 'S', 'S', 'N' FROM generate_series(1, 70) AS g");
    Lines lines = Run();
    EXPECT_EQ(lines, (Lines{"Produto Qtd Reg: 70", "Atualiza Lista Produto", "Enviando Produto",
                            "Retorno Produto - ", "Atualiza Retorno Produto", "Finaliza Produto",
                            "Produto Qtd Reg: 0"}));
    auto sent = Enviados(0);
    ASSERT_EQ(sent.size(), 50u);
    EXPECT_EQ(JsonAsInteger(JsonGet(sent[49], "InternalCode")), 50);
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM PRODUTOS WHERE POS_I = 'S'"), "20");
    EXPECT_EQ(db->Scalar("SELECT min(ID) FROM PRODUTOS WHERE POS_I = 'S'"), "51");

    // the next run sends the other 20 at their last row
    lines = Run();
    EXPECT_EQ(lines[0], "Produto Qtd Reg: 20");
    sent = Enviados(1);
    ASSERT_EQ(sent.size(), 20u);
    EXPECT_EQ(JsonAsInteger(JsonGet(sent[0], "InternalCode")), 51);
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM PRODUTOS WHERE POS_I = 'S' OR ID_POS IS NULL"), "0");
}

TEST_F(ProductsPosTest, PhotoProblemsStopTheRun) {
    struct Case {
        const char* Name;
        std::string Image;
        bool RemoveFolder;
        const char* Expected;
    };
    const Case cases[] = {
        {"not a JPEG", std::string("GIF89a not a jpeg"), false,
         "Erro Produto - The photo 31 of product 15 is not a JPEG image"},
        {"no image", std::string(), false, "Erro Produto - The photo 31 of product 15 is not a JPEG image"},
        {"no img folder", MakeJpeg(20, 20), true, "Erro Produto - Cannot create "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        db->Exec("TRUNCATE PRODUTOS, PRODUTO_FOTO");
        Produto(15, "I");
        Produto(16, "U", "p-16");
        Foto(31, 15, "N", c.Image);
        if (c.RemoveFolder) std::filesystem::remove_all(home.Path() / "img");
        const Lines lines = Run();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2].rfind(c.Expected, 0), 0u) << lines[2];
        EXPECT_EQ(sim.RequestCount("products"), 0u);
        EXPECT_EQ(Produtos(), "15:SN:-,16:NS:p-16");
        std::filesystem::create_directories(home.Path() / "img");
    }
}

// The group's Pos Controle id is the one the group upload of the registration worker stored.
TEST_F(ProductsPosTest, GroupIdComesFromTheGroupUpload) {
    db->Exec(
        "INSERT INTO GRUPO (ID, DESCRICAO, WEB, ATIVO_CARDAPIO, POS_I, POS_U, INSERT) "
        "VALUES (7, 'Bebidas', 'S', 'S', 'S', 'N', 'N')");
    db->Exec(
        "INSERT INTO PRODUTOS (ID, ID_GRUPO, NOME_WEB, WEB, POS_I, POS_U) VALUES (15, 7, 'SUCO', 'S', 'S', "
        "'N')");
    // before the group is registered, the product goes without a group id
    sim.QueueReply("products", 200, R"({"Result":[]})");
    Run();
    ASSERT_EQ(Enviados(0).size(), 1u);
    EXPECT_EQ(JsonAsString(JsonGet(Enviados(0)[0], "ProductGroupID")), "");

    settings.SITE_SINC_GRUPO = true;
    SetSyncSettings(settings);
    {
        qvtest::RecordingView view;
        TfrmQuorvel frm(&view);
        TThreadEnviaCadastro::Create(false, &frm);
        frm.WaitChannelIdle(TChannel::Cadastros);
    }
    const std::string grupoPos = db->Scalar("SELECT coalesce(ID_POS, '') FROM GRUPO WHERE ID = 7");
    ASSERT_FALSE(grupoPos.empty());
    Run();
    ASSERT_EQ(Enviados(1).size(), 1u);
    EXPECT_EQ(JsonAsString(JsonGet(Enviados(1)[0], "ProductGroupID")), grupoPos);
    EXPECT_EQ(db->Scalar("SELECT POS_I FROM PRODUTOS WHERE ID = 15"), "N");
}

}  // namespace
