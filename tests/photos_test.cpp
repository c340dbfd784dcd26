// The products channel's photo publishing end to end: real database, real FTP and SFTP servers
// (ProFTPD on a loopback address of this suite's own), files read back from the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/ChannelStatus.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/FotoPublicacao.h"
#include "client/thread/UThreadEnviaProduto.h"
#include "shared/AppConfig.h"
#include "shared/HeldRecords.h"
#include "shared/Images.h"
#include "shared/PngImage.h"
#include "support/ChannelTest.h"
#include "support/FileServers.h"
#include "support/RecordingView.h"
#include "support/TestJpegs.h"
#include "support/TestSupport.h"

extern char** environ;

using namespace qv;

namespace {

using Lines = std::vector<std::string>;

const std::string kBase = "12345678000199";  // SITE_RDW_BASE: the first part of every local name
const std::string kSftpPort = std::to_string(qvtest::TestFileServers::SftpPort);

std::string DbPassword() {
    const char* p = std::getenv("QUORVEL_DB_PASSWORD");
    return p && *p ? p : "280946";
}

struct TWebp {
    bool Ok = false;
    int W = 0, H = 0;
    bool Lossy = false;
};

// The WebP file read back: its size, and whether it is lossy; decoded whole to be sure.
TWebp ReadWebp(const std::string& bytes) {
    TWebp out;
    WebPBitstreamFeatures f;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.empty() || WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return out;
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeBGR(data, bytes.size(), &w, &h);
    if (!px) return out;
    WebPFree(px);
    out.Ok = true;
    out.W = w;
    out.H = h;
    out.Lossy = f.format == 1;
    return out;
}

std::string Png(int w, int h) {
    return EncodePng(std::string(static_cast<size_t>(w) * h * 3, '\x60'), w, h);
}

class PhotosTest : public qvtest::ChannelTest {
protected:
    PhotosTest() : ChannelTest(Peers(), "[QUORVEL]\r\nHttpConnectTimeout=5\r\nHttpTimeout=20\r\n") {}

    static void SetUpTestSuite() {
        ChannelTest::SetUpTestSuite();
        servers = new qvtest::TestFileServers();
    }
    static void TearDownTestSuite() {
        delete servers;
        servers = nullptr;
        ChannelTest::TearDownTestSuite();
    }
    static qvtest::TestFileServers* servers;

    void SetUp() override {
        ChannelTest::SetUp();
        ReleaseHeld();  // the held pictures of an earlier pass of a test (the home folder stays)
        db->Exec(
            "TRUNCATE PRODUTOS, PRODUTO_FOTO, SECAO, GRUPO, BANNER, FABRICANTE RESTART IDENTITY;"
            "DELETE FROM PARAMETROS;"
            "DROP TRIGGER IF EXISTS QV_CORTA ON PRODUTO_FOTO;");
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(servers->Root()))
            std::filesystem::remove_all(e.path(), ec);
        servers->MakeDir("fotos");

        settings = TSyncSettings{};
        settings.CONEXAO.Base = db->Name();
        UsePrivateConnections();
        settings.SITE_RDW_BASE = kBase;
        settings.SITE_RDW_HOST = "loja.example";  // the logo is published only with a web service host
        settings.SITE_FTP_HOST = servers->Host();
        settings.SITE_FTP_USER = servers->User;
        settings.SITE_FTP_PASS = servers->Password;
        settings.SITE_FTP_PORT = "5999";
        settings.SITE_FTP_DIRO = "produtos";  // product photos: <home>/produtos/img
        settings.SITE_FTP_DIRD = "fotos/";
        settings.SITE_SINC_FOTO_PRODUTO = true;
        settings.SITE_SINC_FOTO_SECAO = true;
        settings.SITE_SINC_FOTO_GRUPO = true;
        settings.SITE_SINC_FOTO_BANNER = true;
        settings.SITE_SINC_FOTO_FABRICANTE = true;
        // SITE_SINC_PRODUTO stays off: the photo publishing runs all the same, alone
    }

    // One run of the worker; the memo lines without the time ("+" before a line without it).
    Lines Run() {
        const Lines lines = ChannelTest::Run(TChannel::Produtos);
        statuses.clear();
        for (const auto& e : lastView->Of("status")) statuses.push_back(e.Text);
        return lines;
    }
    Lines statuses;

    // Rows with a picture, through a program connection (bytes as parameters).
    void Exec(const std::string& sql, const std::vector<std::pair<std::string, std::string>>& bytes) {
        auto con = db->Connect();
        auto q = con->GetQruery();
        q->SetSQL(sql);
        for (const auto& [name, value] : bytes) q->ParamByName(name).AsBytes(value);
        q->ExecSQL();
    }
    void Produto(int id, const char* web = "S") {
        db->Exec("INSERT INTO PRODUTOS (ID, NOME, WEB) VALUES (" + std::to_string(id) + ", 'P', '" + web +
                 "')");
    }
    // A product photo: FOTO (non-empty: the photo exists) and the web image FOTO_SITE.
    void FotoProduto(int id, int produto, int ordem, const std::string& image, const std::string& nome,
                     const std::string& foto = "x") {
        Exec(
            "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, ORDEM, FOTO, FOTO_SITE, FOTO_DESCRICAO2, FOTO_FTP) "
            "VALUES (" +
                std::to_string(id) + ", " + std::to_string(produto) + ", " + std::to_string(ordem) +
                ", :F, :I, '" + nome + "', 'N')",
            {{"F", foto}, {"I", image}});
    }
    // A section, group or manufacturer picture.
    void Imagem(const std::string& table, int id, const std::string& image, const std::string& nome) {
        Exec("INSERT INTO " + table + " (ID, FOTO, FOTO_DESCRICAO2, FOTO_FTP) VALUES (" + std::to_string(id) +
                 ", :I, '" + nome + "', 'N')",
             {{"I", image}});
    }
    void Banner(int id, int ordem, const std::string& image, const std::string& nome) {
        Exec("INSERT INTO BANNER (ID, ORDEM, FOTO, FOTO_DESCRICAO2, FOTO_FTP) VALUES (" + std::to_string(id) +
                 ", " + std::to_string(ordem) + ", :I, '" + nome + "', 'N')",
             {{"I", image}});
    }
    // n PARAMETROS rows holding the logo, each flagged ALT_LOGO = flag.
    void Logo(const std::string& image, int rows = 1, const char* flag = "S") {
        for (int i = 0; i < rows; ++i)
            Exec(std::string("INSERT INTO PARAMETROS (SITE_LOGO_PRINCIPAL, ALT_LOGO) VALUES (:I, '") + flag +
                     "')",
                 {{"I", image}});
    }
    // ID:FOTO_FTP of every row of a table.
    std::string Marks(const std::string& table) {
        return db->Scalar("SELECT string_agg(ID || ':' || FOTO_FTP, ',' ORDER BY ID) FROM " + table);
    }
    std::string LogoFlags() {
        return db->Scalar("SELECT string_agg(coalesce(ALT_LOGO, '-'), ',' ORDER BY ID) FROM PARAMETROS");
    }
    // The files in the server's "fotos" folder, sorted.
    std::vector<std::string> RemoteFiles() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(servers->Root() / "fotos"))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};
qvtest::TestFileServers* PhotosTest::servers = nullptr;

// The lines of one picture published.
Lines Published(const std::string& salva, const std::string& local) {
    return {salva + local, "Send Foto FTP", "Atualiza Status Foto"};
}
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every kind, over FTP on 21 and 5999 and over SFTP on any other port: the pictures are
// converted, land on the server (replacing what was there), and are marked.
TEST_F(PhotosTest, EveryKindIsPublishedReadBackAndMarkedOverFtpAndSftp) {
    const std::string logo = Png(40, 20);
    for (const std::string port : {"5999", "21", kSftpPort.c_str()}) {
        SCOPED_TRACE("port " + port);
        if (port == "21" && !servers->HasFtp21()) {
            ADD_FAILURE() << "the test servers could not take port 21 (they do as root)";
            continue;
        }
        SetUp();
        settings.SITE_FTP_PORT = port;
        Produto(7);
        Produto(8, "N");
        FotoProduto(1, 7, 1, qvtest::MakeJpeg(1024, 768), "p7.webp");
        FotoProduto(2, 8, 1, qvtest::MakeJpeg(64, 64), "fora.webp");       // product not on the web
        FotoProduto(3, 7, 2, qvtest::MakeJpeg(64, 64), "vazia.webp", "");  // FOTO empty: no photo
        Imagem("SECAO", 3, qvtest::MakeJpeg(320, 240), "s3.webp");
        Imagem("GRUPO", 5, qvtest::MakeJpeg(200, 100), "g5.webp");
        Banner(4, 2, qvtest::MakeJpeg(1200, 300), "b4.webp");
        Imagem("FABRICANTE", 6, qvtest::MakeJpeg(90, 90), "f6.webp");
        Logo(logo, 2);
        // what the server holds already under two of the names is replaced
        servers->Put("fotos/p7.webp", "velho");
        servers->Put("fotos/" + kBase + ".png", "velho");

        EXPECT_EQ(
            Run(),
            Lines{"Qtd Foto Produto : 1"} + Published("Salva Foto Produto Local : ", kBase + "_7_1_pd.jpg") +
                Lines{"Qtd Foto Seção : 1"} + Published("Salva Foto Seção Local : ", kBase + "_3_1_sc.jpg") +
                Lines{"Qtd Foto Grupo : 1"} + Published("Salva Foto Grupo Local : ", kBase + "_5_1_gp.jpg") +
                Lines{"Qtd Foto Banner : 1"} +
                Published("Salva Foto Banner Local : ", kBase + "_4_2_bn.jpg") +
                Lines{"Qtd Foto Fabricante : 1"} +
                Published("Salva Foto Fabricante Local : ", kBase + "_6_1_fb.jpg") +
                Lines{"Qtd Foto Logo Principal : 2"} + Published("Salva Foto Logo Local : ", kBase + ".png"));
        EXPECT_EQ(statuses, (Lines{"Foto Produto FTP", "Foto Seção FTP", "Foto Grupo FTP", "Foto Banner FTP",
                                   "Foto Fabricante FTP", "Foto Logo Principal FTP", "..."}));

        EXPECT_EQ(RemoteFiles(), (std::vector<std::string>{kBase + ".png", "b4.webp", "f6.webp", "g5.webp",
                                                           "p7.webp", "s3.webp"}));
        // the 1024 x 768 product photo arrives as a 600 x 600 lossy WebP; the others keep their size
        const struct {
            const char* Name;
            int W, H;
        } sizes[] = {{"p7.webp", 600, 600},
                     {"s3.webp", 320, 240},
                     {"g5.webp", 200, 100},
                     {"b4.webp", 1200, 300},
                     {"f6.webp", 90, 90}};
        for (const auto& s : sizes) {
            const TWebp w = ReadWebp(servers->Read(std::string("fotos/") + s.Name));
            EXPECT_TRUE(w.Ok) << s.Name;
            EXPECT_TRUE(w.Lossy) << s.Name;
            EXPECT_EQ(w.W, s.W) << s.Name;
            EXPECT_EQ(w.H, s.H) << s.Name;
        }
        // the logo goes in the format it is stored in, byte for byte
        EXPECT_EQ(servers->Read("fotos/" + kBase + ".png"), logo);
        // the local files: the product photo's JPEG stretched to 600 x 600, the others as stored
        EXPECT_EQ(
            qvtest::JpegSize(qvtest::ReadFile(home.Path() / "produtos" / "img" / (kBase + "_7_1_pd.jpg"))),
            (std::pair<int, int>{600, 600}));
        EXPECT_TRUE(std::filesystem::exists(home.Path() / "produtos" / "img" / "p7.webp"));
        EXPECT_FALSE(std::filesystem::exists(home.Path() / "produtos" / "img" / "tmp.jpg"));
        EXPECT_EQ(qvtest::ReadFile(home.Path() / "img" / (kBase + "_3_1_sc.jpg")),
                  qvtest::MakeJpeg(320, 240));
        EXPECT_EQ(qvtest::ReadFile(home.Path() / "img" / (kBase + ".png")), logo);

        EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S,2:N,3:N");
        EXPECT_EQ(Marks("SECAO"), "3:S");
        EXPECT_EQ(Marks("GRUPO"), "5:S");
        EXPECT_EQ(Marks("BANNER"), "4:S");
        EXPECT_EQ(Marks("FABRICANTE"), "6:S");
        EXPECT_EQ(LogoFlags(), "N,N");

        // nothing is left: the next run only counts
        EXPECT_EQ(Run(),
                  (Lines{"Qtd Foto Produto : 0", "Qtd Foto Seção : 0", "Qtd Foto Grupo : 0",
                         "Qtd Foto Banner : 0", "Qtd Foto Fabricante : 0", "Qtd Foto Logo Principal : 0"}));
        EXPECT_EQ(lastMax, 0);
    }
}

TEST_F(PhotosTest, SevenPendingBannersArePublishedFiveThenTwo) {
    settings.SITE_FTP_PORT = kSftpPort;
    for (int id = 1; id <= 7; ++id)
        Banner(id, id, qvtest::MakeJpeg(40 + id, 30), "b" + std::to_string(id) + ".webp");
    Lines lines = Run();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Atualiza Status Foto"), 5);
    EXPECT_EQ(lines[3], "Qtd Foto Banner : 5");
    EXPECT_EQ(Marks("BANNER"), "1:S,2:S,3:S,4:S,5:S,6:N,7:N");
    EXPECT_EQ(RemoteFiles().size(), 5u);

    lines = Run();
    EXPECT_EQ(lines[3], "Qtd Foto Banner : 2");
    EXPECT_EQ(Marks("BANNER"), "1:S,2:S,3:S,4:S,5:S,6:S,7:S");
    EXPECT_EQ(RemoteFiles(), (std::vector<std::string>{"b1.webp", "b2.webp", "b3.webp", "b4.webp", "b5.webp",
                                                       "b6.webp", "b7.webp"}));
    EXPECT_EQ(ReadWebp(servers->Read("fotos/b7.webp")).W, 47);
}

TEST_F(PhotosTest, NonNumericPortFailsEveryPictureWithItsLineAndMarksNothing) {
    settings.SITE_FTP_PORT = "vinte e um";
    Produto(7);
    FotoProduto(1, 7, 1, qvtest::MakeJpeg(64, 64), "p.webp");
    Imagem("SECAO", 1, qvtest::MakeJpeg(32, 32), "s.webp");
    Imagem("GRUPO", 1, qvtest::MakeJpeg(32, 32), "g.webp");
    Banner(1, 1, qvtest::MakeJpeg(32, 32), "b.webp");
    Imagem("FABRICANTE", 1, qvtest::MakeJpeg(32, 32), "f.webp");
    Logo(Png(8, 8));
    const std::string err = "'vinte e um' is not a valid integer value";
    EXPECT_EQ(Run(), (Lines{"Qtd Foto Produto : 1",
                            "Salva Foto Produto Local : " + kBase + "_7_1_pd.jpg",
                            "Send Foto FTP",
                            "Erro ao Enviar Foto Produto - " + err,
                            "Qtd Foto Seção : 1",
                            "Salva Foto Seção Local : " + kBase + "_1_1_sc.jpg",
                            "Send Foto FTP",
                            "Erro ao Enviar Foto Seção - " + err,
                            "Qtd Foto Grupo : 1",
                            "Salva Foto Grupo Local : " + kBase + "_1_1_gp.jpg",
                            "Send Foto FTP",
                            "Erro ao Enviar Foto Grupo - " + err,
                            "Qtd Foto Banner : 1",
                            "Salva Foto Banner Local : " + kBase + "_1_1_bn.jpg",
                            "Send Foto FTP",
                            "Erro ao Enviar Foto Banner - " + err,
                            "Qtd Foto Fabricante : 1",
                            "Salva Foto Fabricante Local : " + kBase + "_1_1_fb.jpg",
                            "Send Foto FTP",
                            "Erro ao Enviar Foto Fabricante - " + err,
                            "Qtd Foto Logo Principal : 1",
                            "Salva Foto Logo Local : " + kBase + ".png",
                            "Send Foto FTP",
                            "Erro ao Enviar Foto Logo Principal - " + err}));
    EXPECT_EQ(Marks("PRODUTO_FOTO") + Marks("SECAO") + Marks("GRUPO") + Marks("BANNER") + Marks("FABRICANTE"),
              "1:N1:N1:N1:N1:N");
    EXPECT_EQ(LogoFlags(), "S");
    EXPECT_TRUE(RemoteFiles().empty());
    // not the pictures' fault: they are all selected again next time
    EXPECT_EQ(Run()[0], "Qtd Foto Produto : 1");
}

// A PNG stored where a JPEG is expected fails alone: the photos after it go in the same run.
// It is held at once (no later run mends it while the row stays as it is), durably, and left out
// until its row changes or the operator releases it, so pictures queued behind bad ones get their
// turn.
TEST_F(PhotosTest, APictureThatIsNotAJpegFailsAloneAndWaitsUntilItsRowChanges) {
    settings.SITE_FTP_PORT = kSftpPort;
    settings.SITE_SINC_FOTO_BANNER = false;
    Produto(7);
    FotoProduto(1, 7, 1, qvtest::MakeJpeg(64, 64), "p1.webp");
    FotoProduto(2, 7, 2, Png(64, 64), "p2.webp");
    FotoProduto(3, 7, 3, qvtest::MakeJpeg(64, 64), "p3.webp");
    Imagem("SECAO", 1, qvtest::MakeJpeg(32, 32), "s1.webp");
    EXPECT_EQ(
        Run(),
        (Lines{"Qtd Foto Produto : 3"} + Published("Salva Foto Produto Local : ", kBase + "_7_1_pd.jpg") +
         Lines{"Salva Foto Produto Local : " + kBase + "_7_2_pd.jpg",
               "Erro ao Enviar Foto Produto - ID 2: the picture is a PNG image, not a JPEG image"} +
         Published("Salva Foto Produto Local : ", kBase + "_7_3_pd.jpg") + Lines{"Qtd Foto Seção : 1"} +
         Published("Salva Foto Seção Local : ", kBase + "_1_1_sc.jpg") +
         Lines{"Qtd Foto Grupo : 0", "Qtd Foto Fabricante : 0", "Qtd Foto Logo Principal : 0"}));
    EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S,2:N,3:S");
    EXPECT_EQ(Marks("SECAO"), "1:S");
    EXPECT_EQ(RemoteFiles(), (std::vector<std::string>{"p1.webp", "p3.webp", "s1.webp"}));
    EXPECT_FALSE(std::filesystem::exists(home.Path() / "produtos" / "img" / "p2.webp"));
    const auto held = ListHeld("FotoProduto");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].Id, "2");
    EXPECT_EQ(held[0].LastError, "the picture is a PNG image, not a JPEG image");
    EXPECT_EQ(LogLines("Record held at once - FotoProduto 2 - the picture is a PNG image").size(), 1u);
    EXPECT_EQ(CountHeld()[ChannelIndex(TChannel::Produtos)].Count, 1);

    // Seven banners, the first five not JPEG images: the first run fails those five, the next
    // publishes the two behind them.
    settings.SITE_SINC_FOTO_BANNER = true;
    for (int id = 1; id <= 7; ++id)
        Banner(id, 1, id <= 5 ? Png(16, 16) : qvtest::MakeJpeg(16, 16), "b" + std::to_string(id) + ".webp");
    Lines lines = Run();
    EXPECT_EQ(lines[0], "Qtd Foto Produto : 0");  // the PNG photo is held
    EXPECT_EQ(lines[3], "Qtd Foto Banner : 5");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("Erro ao Enviar Foto Banner - ID ", 0) == 0 &&
                                       l.find("PNG image, not a JPEG image") != std::string::npos;
                            }),
              5);
    lines = Run();
    EXPECT_EQ(lines[3], "Qtd Foto Banner : 2");
    EXPECT_EQ(Marks("BANNER"), "1:N,2:N,3:N,4:N,5:N,6:S,7:S");

    // A changed row is taken up again: the product photo now holds a JPEG image.
    Exec("UPDATE PRODUTO_FOTO SET FOTO_SITE = :I WHERE ID = 2", {{"I", qvtest::MakeJpeg(80, 60)}});
    lines = Run();
    EXPECT_EQ(
        Lines(lines.begin(), lines.begin() + 4),
        Lines{"Qtd Foto Produto : 1"} + Published("Salva Foto Produto Local : ", kBase + "_7_2_pd.jpg"));
    EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S,2:S,3:S");
    EXPECT_EQ(ReadWebp(servers->Read("fotos/p2.webp")).W, 600);
    EXPECT_EQ(lines[6], "Qtd Foto Banner : 0");
    EXPECT_TRUE(ListHeld("FotoProduto").empty());
    EXPECT_EQ(LogLines("Record released, it has changed - FotoProduto 2").size(), 1u);

    // The held banners are kept on the disk: every run (each a worker of its own, as after a
    // restart) leaves them out; the operator's release returns them to the runs.
    EXPECT_EQ(ListHeld("FotoBanner").size(), 5u);
    EXPECT_EQ(Run()[3], "Qtd Foto Banner : 0");
    EXPECT_EQ(ReleaseHeld("FotoBanner"), 5);
    EXPECT_EQ(Run()[3], "Qtd Foto Banner : 5");
    EXPECT_EQ(ListHeld("FotoBanner").size(), 5u);  // still not JPEG images: held again
}

// A file the server refuses while it takes the others (its remote name is a folder there) fails on
// its own: counted run after run, held after five, kept out of later runs (durably) and taken up
// again when its row changes. A server that takes no file at all counts nothing.
TEST_F(PhotosTest, AFileTheServerRefusesRunAfterRunIsHeldAfterFiveRuns) {
    settings.SITE_FTP_PORT = kSftpPort;
    Produto(7);
    for (int id = 1; id <= 3; ++id)
        FotoProduto(id, 7, id, qvtest::MakeJpeg(32, 32), "p" + std::to_string(id) + ".webp");
    servers->MakeDir("fotos/p2.webp");
    for (int run = 1; run <= THeldRecords::kLimit; ++run) {
        SCOPED_TRACE(run);
        db->Exec("UPDATE PRODUTO_FOTO SET FOTO_FTP = 'N' WHERE ID IN (1, 3)");  // a busy store
        EXPECT_EQ(Run()[0], "Qtd Foto Produto : 3");
        EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S,2:N,3:S");
        EXPECT_EQ(ListHeld("FotoProduto").size(), run == THeldRecords::kLimit ? 1u : 0u);
    }
    const auto held = ListHeld("FotoProduto");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].Id, "2");
    EXPECT_EQ(held[0].Failures, THeldRecords::kLimit);
    EXPECT_EQ(held[0].LastError, "the file server did not take the file");
    EXPECT_EQ(LogLines("Record held after 5 failed runs - FotoProduto 2 - ").size(), 1u);
    db->Exec("UPDATE PRODUTO_FOTO SET FOTO_FTP = 'N' WHERE ID IN (1, 3)");
    EXPECT_EQ(Run()[0], "Qtd Foto Produto : 2");

    // Changed in the ERP: released; alone and refused again, with the server taking nothing
    // else, it is not counted.
    Exec("UPDATE PRODUTO_FOTO SET FOTO_SITE = :I WHERE ID = 2", {{"I", qvtest::MakeJpeg(40, 40)}});
    for (int run = 0; run <= THeldRecords::kLimit; ++run) EXPECT_EQ(Run()[0], "Qtd Foto Produto : 1");
    EXPECT_TRUE(ListFailures().empty());

    // The server mended: it goes.
    std::filesystem::remove_all(servers->Root() / "fotos" / "p2.webp");
    Run();
    EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S,2:S,3:S");
    EXPECT_EQ(ReadWebp(servers->Read("fotos/p2.webp")).W, 600);
    EXPECT_TRUE(ListFailures().empty());
}

TEST_F(PhotosTest, NamesFromDataArePlainFileNames) {
    const struct {
        const char* Table;
        int Id;
        std::string Nome;
    } bad[] = {
        {"SECAO", 1, ""},
        {"SECAO", 2, "../fora.webp"},
        {"SECAO", 3, ".."},
        {"SECAO", 4, "."},
        {"GRUPO", 1, "sub/g.webp"},
        {"GRUPO", 2, "..\\fora.webp"},
        {"GRUPO", 3, "linha\nquebrada.webp"},
    };
    for (const auto& b : bad) Imagem(b.Table, b.Id, qvtest::MakeJpeg(16, 16), b.Nome);
    Imagem("SECAO", 5, qvtest::MakeJpeg(16, 16), "ok.webp");
    db->Exec("INSERT INTO GRUPO (ID, FOTO, FOTO_DESCRICAO2) VALUES (4, '\\xffd8ff', NULL)");

    const Lines lines = Run();
    for (const auto& b : bad) {
        const std::string kind = std::string(b.Table) == "SECAO" ? "Seção" : "Grupo";
        std::string shown = b.Nome;  // a control character is written out: the line stays one line
        if (const auto nl = shown.find('\n'); nl != std::string::npos) shown.replace(nl, 1, "\\x0A");
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "Erro ao Enviar Foto " + kind + " - ID " + std::to_string(b.Id) +
                                ": FOTO_DESCRICAO2 '" + shown + "' is not a plain file name"),
                  lines.end())
            << shown;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Erro ao Enviar Foto Grupo - ID 4: FOTO_DESCRICAO2 '' is not a plain file name"),
              lines.end());
    // nothing written or sent for them; the good one goes
    EXPECT_EQ(Marks("SECAO"), "1:N,2:N,3:N,4:N,5:S");
    EXPECT_EQ(Marks("GRUPO"), "1:N,2:N,3:N,4:N");
    EXPECT_EQ(RemoteFiles(), std::vector<std::string>{"ok.webp"});
    EXPECT_FALSE(std::filesystem::exists(home.Path() / "fora.webp"));
    EXPECT_FALSE(std::filesystem::exists(servers->Root() / "fora.webp"));
    std::vector<std::string> local;
    for (const auto& e : std::filesystem::directory_iterator(home.Path() / "img"))
        local.push_back(e.path().filename().string());
    EXPECT_EQ(
        std::count_if(local.begin(), local.end(),
                      [](const std::string& n) { return n.size() > 5 && n.substr(n.size() - 5) == ".webp"; }),
        1);
}

TEST_F(PhotosTest, AChangedSftpHostKeyIsRefusedAndThePictureWaits) {
    settings.SITE_FTP_PORT = kSftpPort;
    Imagem("SECAO", 1, qvtest::MakeJpeg(16, 16), "s1.webp");
    Run();
    EXPECT_EQ(Marks("SECAO"), "1:S");
    // first sight: the key is recorded in the home folder's known_hosts
    const std::string known = qvtest::ReadFile(home.Path() / "known_hosts");
    EXPECT_EQ(known.rfind("[" + servers->Host() + "]:" + kSftpPort + " ssh-ed25519 ", 0), 0u) << known;
    EXPECT_EQ(std::count(known.begin(), known.end(), '\n'), 1);

    // the same key again: accepted, nothing added
    Imagem("SECAO", 2, qvtest::MakeJpeg(16, 16), "s2.webp");
    Run();
    EXPECT_EQ(Marks("SECAO"), "1:S,2:S");
    EXPECT_EQ(qvtest::ReadFile(home.Path() / "known_hosts"), known);

    servers->Rekey();
    Imagem("SECAO", 3, qvtest::MakeJpeg(16, 16), "s3.webp");
    const Lines lines = Run();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[3], "Send Foto FTP");
    EXPECT_EQ(lines[4].rfind("+Erro na função FtpSend - The host key of [" + servers->Host() +
                                 "]:" + kSftpPort + " has changed (SHA256:",
                             0),
              0u)
        << lines[4];
    EXPECT_NE(lines[4].find("the transfer is refused"), std::string::npos);
    EXPECT_EQ(Marks("SECAO"), "1:S,2:S,3:N");
    EXPECT_FALSE(servers->Exists("fotos/s3.webp"));
    EXPECT_EQ(qvtest::ReadFile(home.Path() / "known_hosts"), known);
}

// The published WebP decoded (BGR): its size and pixels.
struct TDecodedWebp {
    int W = 0, H = 0;
    std::vector<unsigned char> Bgr;
    const unsigned char* At(int x, int y) const { return &Bgr[(static_cast<size_t>(y) * W + x) * 3]; }
};
TDecodedWebp DecodeWebp(const std::string& bytes) {
    TDecodedWebp out;
    uint8_t* px = WebPDecodeBGR(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out.W, &out.H);
    if (px) {
        out.Bgr.assign(px, px + static_cast<size_t>(out.W) * out.H * 3);
        WebPFree(px);
    }
    return out;
}

// A phone's photos, stored as its camera took them with the EXIF orientation that says how to
// hold them: each published upright, the product photo at 600 x 600, the section picture at its
// upright size. Four quadrants of four colours, each looked for in its place.
TEST_F(PhotosTest, EveryExifOrientationIsPublishedUpright) {
    settings.SITE_FTP_PORT = kSftpPort;
    settings.SITE_RDW_HOST.clear();
    constexpr int kW = 96, kH = 64;
    const unsigned char kColours[4][3] = {{230, 20, 20}, {20, 200, 20}, {20, 20, 230}, {230, 230, 20}};
    std::vector<unsigned char> upright(kW * kH * 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            std::memcpy(&upright[(static_cast<size_t>(y) * kW + x) * 3],
                        kColours[(y < kH / 2 ? 0 : 2) + (x < kW / 2 ? 0 : 1)], 3);
    Produto(7);
    for (int o = 1; o <= 8; ++o) {
        int sw = kW, sh = kH;
        const auto stored = qvtest::StoredForOrientation(upright, sw, sh, o);
        const std::string jpeg = qvtest::MakeTestJpeg(
            {sw, sh, qvtest::TJpegModel::Rgb, stored, 95, qvtest::ExifOrientation(o, o % 2 == 0)});
        const std::string n = std::to_string(o);
        if (o <= 5) FotoProduto(o, 7, o, jpeg, "p" + n + ".webp");
        Imagem(o <= 5 ? "SECAO" : "GRUPO", o, jpeg, "s" + n + ".webp");
        if (o > 5)
            Exec(
                "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, ORDEM, FOTO, FOTO_SITE, FOTO_DESCRICAO2, "
                "FOTO_FTP) "
                "VALUES (" +
                    n + ", 7, " + n + ", 'x', :I, 'p" + n + ".webp', 'N')",
                {{"I", jpeg}});
    }
    Run();
    Run();  // five a kind a run
    EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S,2:S,3:S,4:S,5:S,6:S,7:S,8:S");
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        for (const bool product : {true, false}) {
            const TDecodedWebp w = DecodeWebp(
                servers->Read("fotos/" + std::string(product ? "p" : "s") + std::to_string(o) + ".webp"));
            ASSERT_EQ(w.W, product ? 600 : kW);
            ASSERT_EQ(w.H, product ? 600 : kH);
            for (int q = 0; q < 4; ++q) {
                const unsigned char* p = w.At((q % 2) * w.W / 2 + w.W / 4, (q / 2) * w.H / 2 + w.H / 4);
                EXPECT_NEAR(p[2], kColours[q][0], 24)
                    << (product ? "product" : "section") << " quadrant " << q;
                EXPECT_NEAR(p[1], kColours[q][1], 24)
                    << (product ? "product" : "section") << " quadrant " << q;
                EXPECT_NEAR(p[0], kColours[q][2], 24)
                    << (product ? "product" : "section") << " quadrant " << q;
            }
        }
    }
}

// A picture without an EXIF orientation is published as it always was, to the byte: the decoder
// of before (TurboJPEG) at the scale it chose, the stretch, JPEG at quality 90, WebP at 100.
TEST_F(PhotosTest, PicturesWithoutOrientationArePublishedToTheByteAsBefore) {
    settings.SITE_FTP_PORT = kSftpPort;
    settings.SITE_RDW_HOST.clear();
    std::vector<unsigned char> px(1500 * 1000 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 7 + i / 4500) & 0xFF);
    const std::string photo = qvtest::MakeTestJpeg({1500, 1000, qvtest::TJpegModel::Rgb, px, 90});
    const std::string small = qvtest::MakeJpeg(333, 251);
    Produto(7);
    FotoProduto(1, 7, 1, photo, "p1.webp");
    FotoProduto(2, 7, 2, small, "p2.webp");
    Imagem("SECAO", 1, photo, "s1.webp");
    Run();
    auto before = [](const std::string& jpeg, bool product) {
        if (!product) return EncodeWebp(qvtest::TurboJpegDecode(jpeg), 100);
        const std::string resized =
            EncodeJpeg(StretchBitmap(qvtest::TurboJpegDecode(jpeg, 600, 600), 600, 600), 90);
        return EncodeWebp(qvtest::TurboJpegDecode(resized), 100);
    };
    EXPECT_TRUE(servers->Read("fotos/p1.webp") == before(photo, true));
    EXPECT_TRUE(servers->Read("fotos/p2.webp") == before(small, true));
    EXPECT_TRUE(servers->Read("fotos/s1.webp") == before(photo, false));
}

// What photo libraries open is published: CMYK and YCCK (as print tools export them) in their
// colours; damage the decoder gets past, with a line in the log naming the picture. What cannot
// be published fails alone, named for what it is, before anything is decoded: a 12-bit JPEG, a
// header claiming 30,000 x 30,000 pixels (over QUORVEL MaxImagePixels), a banner wider than WebP
// holds (a product photo that wide is made 600 x 600 and goes).
TEST_F(PhotosTest, PicturesAsStoresHaveThemArePublishedOrFailAloneNamed) {
    settings.SITE_FTP_PORT = kSftpPort;
    settings.SITE_RDW_HOST.clear();
    auto cmyk = [](qvtest::TJpegModel model) {
        // a red field: no cyan, full magenta and yellow, no black; stored inverted (Adobe)
        std::vector<unsigned char> inks(64 * 48 * 4);
        for (size_t i = 0; i < inks.size(); i += 4) {
            inks[i] = 255;
            inks[i + 1] = 0;
            inks[i + 2] = 0;
            inks[i + 3] = 255;
        }
        return qvtest::MakeTestJpeg({64, 48, model, inks, 95});
    };
    const std::string clean = qvtest::MakeJpeg(64, 48);
    const std::string small =
        qvtest::MakeTestJpeg({32, 32, qvtest::TJpegModel::Grey, std::vector<unsigned char>(32 * 32, 0x80)});
    std::vector<unsigned char> wide(16400 * 8 * 3, 0x70);
    const std::string tooWide = qvtest::MakeTestJpeg({16400, 8, qvtest::TJpegModel::Rgb, wide, 80});
    Produto(7);
    FotoProduto(1, 7, 1, cmyk(qvtest::TJpegModel::CmykAdobe), "p1.webp");
    FotoProduto(2, 7, 2, cmyk(qvtest::TJpegModel::YcckAdobe), "p2.webp");
    FotoProduto(3, 7, 3, qvtest::InsertBetweenSegments(clean, "\r\n\x01"), "p3.webp");
    FotoProduto(4, 7, 4, qvtest::TwelveBitJpeg(64, 48), "p4.webp");
    FotoProduto(5, 7, 5, tooWide, "p5.webp");
    Banner(1, 1, qvtest::InsertBeforeEndMarker(clean, std::string(8, '\0')), "b1.webp");
    Banner(2, 1, qvtest::WithClaimedSize(small, 30000, 30000), "b2.webp");
    Banner(3, 1, tooWide, "b3.webp");
    const Lines lines = Run();
    const std::string e = "Erro ao Enviar Foto ";
    const Lines expected =
        Lines{"Qtd Foto Produto : 5"} + Published("Salva Foto Produto Local : ", kBase + "_7_1_pd.jpg") +
        Published("Salva Foto Produto Local : ", kBase + "_7_2_pd.jpg") +
        Published("Salva Foto Produto Local : ", kBase + "_7_3_pd.jpg") +
        Lines{"Salva Foto Produto Local : " + kBase + "_7_4_pd.jpg",
              e + "Produto - ID 4: the picture is a 12-bit JPEG, which is not supported (only "
                  "8-bit JPEG images are)"} +
        Published("Salva Foto Produto Local : ", kBase + "_7_5_pd.jpg") +
        Lines{"Qtd Foto Seção : 0", "Qtd Foto Grupo : 0", "Qtd Foto Banner : 3"} +
        Published("Salva Foto Banner Local : ", kBase + "_1_1_bn.jpg") +
        Lines{"Salva Foto Banner Local : " + kBase + "_2_1_bn.jpg",
              e + "Banner - ID 2: the picture of 30000 x 30000 pixels is larger than the limit of "
                  "100 megapixels (QUORVEL MaxImagePixels)",
              "Salva Foto Banner Local : " + kBase + "_3_1_bn.jpg",
              e + "Banner - ID 3: the picture of 16400 x 8 pixels is larger than WebP allows "
                  "(16383 pixels a side)",
              "Qtd Foto Fabricante : 0"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S,2:S,3:S,4:N,5:S");
    EXPECT_EQ(Marks("BANNER"), "1:S,2:N,3:N");
    for (const char* f : {"fotos/p1.webp", "fotos/p2.webp"}) {
        const TDecodedWebp w = DecodeWebp(servers->Read(f));
        ASSERT_EQ(w.W, 600) << f;
        const unsigned char* p = w.At(300, 300);
        EXPECT_NEAR(p[2], 255, 12) << f;  // red
        EXPECT_NEAR(p[1], 0, 12) << f;
        EXPECT_NEAR(p[0], 0, 12) << f;
    }
    EXPECT_EQ(ReadWebp(servers->Read("fotos/p5.webp")).W, 600);
    EXPECT_EQ(ReadWebp(servers->Read("fotos/b1.webp")).W, 64);
    // nothing of the refused ones written locally: they fail on their headers
    EXPECT_FALSE(std::filesystem::exists(home.Path() / "img" / (kBase + "_2_1_bn.jpg")));
    EXPECT_FALSE(std::filesystem::exists(home.Path() / "img" / "b2.webp"));
    // the warnings, each with its picture
    EXPECT_EQ(
        LogLines("JPEG warnings, the picture is published - FotoProduto 3 - Corrupt JPEG data: 3 extraneous "
                 "bytes before marker 0xdb")
            .size(),
        1u);
    EXPECT_EQ(LogLines("JPEG warnings, the picture is published - FotoBanner 1 - Corrupt JPEG data: ").size(),
              1u);
    EXPECT_EQ(LogLines("JPEG warnings").size(), 2u);
    // the refused ones are held until their row changes
    EXPECT_EQ(ListHeld("FotoProduto").size(), 1u);
    EXPECT_EQ(ListHeld("FotoBanner").size(), 2u);

    // the limit is the setting's: a 2-megapixel photo over a limit of 1
    TAppConfig cfg = AppConfig();
    cfg.MaxImagePixels = 1;
    SetAppConfig(cfg);
    std::vector<unsigned char> two(2000 * 1000, 0x50);
    FotoProduto(6, 7, 6, qvtest::MakeTestJpeg({2000, 1000, qvtest::TJpegModel::Grey, two, 80}), "p6.webp");
    const Lines again = Run();
    EXPECT_EQ(Lines(again.begin(), again.begin() + 3),
              (Lines{"Qtd Foto Produto : 1", "Salva Foto Produto Local : " + kBase + "_7_6_pd.jpg",
                     e + "Produto - ID 6: the picture of 2000 x 1000 pixels is larger than the limit of 1 "
                         "megapixels (QUORVEL MaxImagePixels)"}));
}

// OpenSSH's sshd as Debian sets it up holds keys of three types. A known-hosts file holding any
// one of them for the server (hashed, as `ssh` leaves it, or plain) is what the client asks the
// server for, and the picture goes; the file is left as it is. A key of the same type but
// another value is refused before the password is sent.
TEST_F(PhotosTest, AnOpenSshServerIsCheckedAgainstTheKeyTypeItsKnownHostLineHolds) {
    qvtest::TestSshServer ssh(qvtest::TestSshServer::TKind::OpenSsh);
    ssh.MakeDir("fotos");
    settings.SITE_FTP_HOST = ssh.Host();
    settings.SITE_FTP_USER = ssh.User;
    settings.SITE_FTP_PASS = ssh.Password;
    settings.SITE_FTP_PORT = std::to_string(ssh.Port);
    settings.SITE_SINC_FOTO_SECAO = settings.SITE_SINC_FOTO_GRUPO = settings.SITE_SINC_FOTO_BANNER =
        settings.SITE_SINC_FOTO_FABRICANTE = false;
    settings.SITE_RDW_HOST.clear();
    Produto(7);
    FotoProduto(1, 7, 1, qvtest::MakeJpeg(64, 64), "p1.webp");
    const std::string name = "[" + ssh.Host() + "]:" + std::to_string(ssh.Port);
    const auto known = home.Path() / "known_hosts";
    auto writeKnown = [&](const std::string& key, bool hashed) {
        std::ofstream(known, std::ios::trunc) << "# the store's servers\n"
                                              << "[other.example]:22 " << ssh.PublicKey("rsa") << "\n"
                                              << name << " " << key << "\n";
        if (hashed) {
            ASSERT_EQ(std::system(("ssh-keygen -q -H -f '" + known.string() + "' >/dev/null 2>&1").c_str()),
                      0);
            std::filesystem::remove(known.string() + ".old");
            ASSERT_EQ(qvtest::ReadFile(known).find(ssh.Host()), std::string::npos);  // hashed indeed
        }
    };
    const struct {
        const char* Type;
        bool Hashed;
    } cases[] = {{"ed25519", true}, {"ecdsa", true}, {"ed25519", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Type) + (c.Hashed ? " hashed" : " plain"));
        db->Exec("UPDATE PRODUTO_FOTO SET FOTO_FTP = 'N'");
        std::filesystem::remove(ssh.Root() / "fotos" / "p1.webp");
        writeKnown(ssh.PublicKey(c.Type), c.Hashed);
        const std::string before = qvtest::ReadFile(known);
        EXPECT_EQ(Run(), Lines{"Qtd Foto Produto : 1"} +
                             Published("Salva Foto Produto Local : ", kBase + "_7_1_pd.jpg"));
        EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S");
        const TWebp w = ReadWebp(qvtest::ReadFile(ssh.Root() / "fotos" / "p1.webp"));
        EXPECT_TRUE(w.Ok);
        EXPECT_EQ(w.W, 600);
        EXPECT_EQ(qvtest::ReadFile(known), before);
    }
    const auto logins = [&] {
        const std::string log = ssh.Log();
        size_t n = 0;
        for (size_t at = log.find("Accepted password for quorvel"); at != std::string::npos;
             at = log.find("Accepted password for quorvel", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(logins(), std::size(cases));

    // Only the server's RSA key recorded: libssh2 1.10 signs RSA host keys with SHA-1 only
    // ("ssh-rsa"), which OpenSSH refuses since 8.8, so no key can be agreed on; the transfer is
    // refused at the handshake, saying so, before any password.
    writeKnown(ssh.PublicKey("rsa"), false);
    db->Exec("UPDATE PRODUTO_FOTO SET FOTO_FTP = 'N'");
    std::filesystem::remove(ssh.Root() / "fotos" / "p1.webp");
    {
        const Lines lines = Run();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[3],
                  "+Erro na função FtpSend - SSH handshake with " + ssh.Host() + ":" +
                      std::to_string(ssh.Port) +
                      " failed: Unable to exchange encryption keys (only the host key types recorded "
                      "for it in " +
                      known.string() + " are accepted: ssh-rsa; the transfer is refused)");
        EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:N");
    }
    EXPECT_EQ(logins(), std::size(cases));

    // another ed25519 key recorded for the server: refused, before any password is sent
    const auto other = home.Path() / "other_key";
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + other.string() + "' >/dev/null").c_str()),
              0);
    const std::string otherKey = qvtest::ReadFile(other.string() + ".pub");
    writeKnown(otherKey.substr(0, otherKey.find(' ', otherKey.find(' ') + 1)), true);
    const std::string before = qvtest::ReadFile(known);
    db->Exec("UPDATE PRODUTO_FOTO SET FOTO_FTP = 'N'");
    std::filesystem::remove(ssh.Root() / "fotos" / "p1.webp");
    const Lines lines = Run();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Send Foto FTP");
    EXPECT_EQ(
        lines[3].rfind("+Erro na função FtpSend - The host key of " + name + " has changed (SHA256:", 0), 0u)
        << lines[3];
    EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:N");
    EXPECT_FALSE(std::filesystem::exists(ssh.Root() / "fotos" / "p1.webp"));
    EXPECT_EQ(qvtest::ReadFile(known), before);
    EXPECT_EQ(logins(), std::size(cases));
    EXPECT_EQ(ssh.Log().find("Failed password"), std::string::npos) << ssh.Log();
}

// A server that ends the connection at any request before the login (asyncssh does): the
// client sends nothing but its login before it is in, so the login and the pictures go; the key
// seen first is recorded, and taken on the next run.
TEST_F(PhotosTest, AServerThatAllowsNothingBeforeTheLoginTakesThePictures) {
    qvtest::TestSshServer ssh(qvtest::TestSshServer::TKind::AsyncSsh);
    ssh.MakeDir("fotos");
    settings.SITE_FTP_HOST = ssh.Host();
    settings.SITE_FTP_USER = ssh.User;
    settings.SITE_FTP_PASS = ssh.Password;
    settings.SITE_FTP_PORT = std::to_string(ssh.Port);
    settings.SITE_RDW_HOST.clear();
    Produto(7);
    FotoProduto(1, 7, 1, qvtest::MakeJpeg(64, 64), "p1.webp");
    Imagem("SECAO", 1, qvtest::MakeJpeg(40, 30), "s1.webp");
    const Lines expected =
        Lines{"Qtd Foto Produto : 1"} + Published("Salva Foto Produto Local : ", kBase + "_7_1_pd.jpg") +
        Lines{"Qtd Foto Seção : 1"} + Published("Salva Foto Seção Local : ", kBase + "_1_1_sc.jpg") +
        Lines{"Qtd Foto Grupo : 0", "Qtd Foto Banner : 0", "Qtd Foto Fabricante : 0"};
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S");
    EXPECT_EQ(Marks("SECAO"), "1:S");
    EXPECT_EQ(ReadWebp(qvtest::ReadFile(ssh.Root() / "fotos" / "p1.webp")).W, 600);
    EXPECT_EQ(ReadWebp(qvtest::ReadFile(ssh.Root() / "fotos" / "s1.webp")).W, 40);
    const std::string known = qvtest::ReadFile(home.Path() / "known_hosts");
    EXPECT_EQ(known,
              "[" + ssh.Host() + "]:" + std::to_string(ssh.Port) + " " + ssh.PublicKey("ed25519") + "\n");

    Imagem("SECAO", 2, qvtest::MakeJpeg(40, 30), "s2.webp");
    Run();
    EXPECT_EQ(Marks("SECAO"), "1:S,2:S");
    EXPECT_EQ(qvtest::ReadFile(home.Path() / "known_hosts"), known);
}

// Known-hosts lines as OpenSSH reads them: patterns with '*' and '!', revoked keys.
TEST_F(PhotosTest, KnownHostLinesAreReadAsOpenSshReadsThem) {
    qvtest::TestSshServer ssh(qvtest::TestSshServer::TKind::AsyncSsh);
    ssh.MakeDir("fotos");
    settings.SITE_FTP_HOST = ssh.Host();
    settings.SITE_FTP_USER = ssh.User;
    settings.SITE_FTP_PASS = ssh.Password;
    settings.SITE_FTP_PORT = std::to_string(ssh.Port);
    settings.SITE_SINC_FOTO_PRODUTO = settings.SITE_SINC_FOTO_GRUPO = settings.SITE_SINC_FOTO_BANNER =
        settings.SITE_SINC_FOTO_FABRICANTE = false;
    settings.SITE_RDW_HOST.clear();
    Imagem("SECAO", 1, qvtest::MakeJpeg(16, 16), "s1.webp");
    const std::string name = "[" + ssh.Host() + "]:" + std::to_string(ssh.Port);
    const std::string key = ssh.PublicKey("ed25519");
    const auto otherFile = home.Path() / "other_key";
    ASSERT_EQ(
        std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + otherFile.string() + "' >/dev/null").c_str()),
        0);
    std::string other = qvtest::ReadFile(otherFile.string() + ".pub");
    other = other.substr(0, other.find(' ', other.find(' ') + 1));
    const auto known = home.Path() / "known_hosts";
    const struct {
        const char* Name;
        std::string File;
        bool Published;
        std::string Error;  // the start of the error, after "The host key of <name> "
        bool Appended;      // the key recorded as seen for the first time
    } cases[] = {
        {"pattern", "[127.*]:" + std::to_string(ssh.Port) + " " + key + "\n", true, "", false},
        {"pattern, this host negated",
         "[127.*]:" + std::to_string(ssh.Port) + ",!" + name + " " + other + "\n", true, "", true},
        {"pattern with another key", "[127.*]:" + std::to_string(ssh.Port) + " " + other + "\n", false,
         "has changed (SHA256:", false},
        {"revoked", "@revoked " + name + " " + key + "\n" + name + " " + key + "\n", false,
         "(SHA256:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        db->Exec("UPDATE SECAO SET FOTO_FTP = 'N'");
        std::filesystem::remove(ssh.Root() / "fotos" / "s1.webp");
        std::ofstream(known, std::ios::trunc) << c.File;
        const Lines lines = Run();
        EXPECT_EQ(Marks("SECAO"), c.Published ? "1:S" : "1:N");
        if (!c.Published) {
            ASSERT_GE(lines.size(), 4u);
            EXPECT_EQ(lines[3].rfind("+Erro na função FtpSend - The host key of " + name + " " + c.Error, 0),
                      0u)
                << lines[3];
        }
        EXPECT_EQ(qvtest::ReadFile(known), c.File + (c.Appended ? name + " " + key + "\n" : "")) << c.Name;
    }
    EXPECT_NE(Run()[3].find("is marked revoked in " + known.string() + "; the transfer is refused"),
              std::string::npos);
}

// A server refusing the login: every picture stays unmarked and goes in the next run.
TEST_F(PhotosTest, ALoginRefusedLeavesEverythingForTheNextRun) {
    const struct {
        std::string Port;
        std::string Error;
    } cases[] = {
        {"5999", "+Erro na função FtpSend - Login denied: Access denied: 530"},
        {kSftpPort, "+Erro na função FtpSend - Login refused for user 'quorvel' on " + servers->Host() + ":" +
                        kSftpPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Port);
        SetUp();
        settings.SITE_FTP_PORT = c.Port;
        settings.SITE_FTP_PASS = "errada";
        Imagem("SECAO", 1, qvtest::MakeJpeg(16, 16), "s1.webp");
        Banner(1, 1, qvtest::MakeJpeg(16, 16), "b1.webp");
        Logo(Png(4, 4));
        const Lines lines = Run();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.Error), 3) << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Atualiza Status Foto"), 0);
        EXPECT_EQ(Marks("SECAO") + Marks("BANNER") + LogoFlags(), "1:N1:NS");
        EXPECT_TRUE(RemoteFiles().empty());

        EXPECT_TRUE(ListFailures().empty());  // not the pictures' fault
        settings.SITE_FTP_PASS = servers->Password;
        const Lines again = Run();
        EXPECT_EQ(std::count(again.begin(), again.end(), "Atualiza Status Foto"), 3);
        EXPECT_EQ(Marks("SECAO") + Marks("BANNER") + LogoFlags(), "1:S1:SN");
        EXPECT_EQ(RemoteFiles(), (std::vector<std::string>{kBase + ".png", "b1.webp", "s1.webp"}));
    }
}

// A server refusing connections (nothing listens at the address): every picture fails with its
// line and stays unmarked; the next run, with the server there, publishes each once.
TEST_F(PhotosTest, AServerThatRefusesConnectionsLeavesEverythingForTheNextRun) {
    for (const std::string& port : {std::string("5999"), kSftpPort}) {
        SCOPED_TRACE(port);
        SetUp();
        settings.SITE_FTP_PORT = port;
        settings.SITE_FTP_HOST = "127.0.0.1";  // the test servers listen on an address of their own
        Imagem("SECAO", 1, qvtest::MakeJpeg(16, 16), "s1.webp");
        Banner(1, 1, qvtest::MakeJpeg(16, 16), "b1.webp");
        Logo(Png(4, 4));
        const Lines lines = Run();
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("+Erro na função FtpSend - ", 0) == 0; }),
            3)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Atualiza Status Foto"), 0);
        EXPECT_EQ(Marks("SECAO") + Marks("BANNER") + LogoFlags(), "1:N1:NS");
        EXPECT_TRUE(RemoteFiles().empty());

        // not the pictures' fault: nothing counted against them
        EXPECT_TRUE(ListFailures().empty());
        settings.SITE_FTP_HOST = servers->Host();
        const Lines again = Run();
        EXPECT_EQ(std::count(again.begin(), again.end(), "Atualiza Status Foto"), 3);
        EXPECT_EQ(Marks("SECAO") + Marks("BANNER") + LogoFlags(), "1:S1:SN");
        EXPECT_EQ(RemoteFiles(), (std::vector<std::string>{kBase + ".png", "b1.webp", "s1.webp"}));
        // nothing left for a third run
        const Lines third = Run();
        EXPECT_EQ(std::count(third.begin(), third.end(), "Atualiza Status Foto"), 0);
    }
}

// The step's connection killed while it marks the third of five photos: the mark fails with the
// photo's line, the connection opens anew for the next photo, and the run goes on. The third photo
// (on the server, not marked) goes again in the next run, replacing its file; no photo is marked
// twice and none is lost.
TEST_F(PhotosTest, ConnectionKilledWhileMarkingLosesNothingAndMarksNothingTwice) {
    settings.SITE_FTP_PORT = kSftpPort;
    Produto(7);
    for (int id = 1; id <= 5; ++id)
        FotoProduto(id, 7, id, qvtest::MakeJpeg(50 + id, 40), "p" + std::to_string(id) + ".webp");
    Imagem("SECAO", 1, qvtest::MakeJpeg(16, 16), "s1.webp");
    // The first mark of photo 3 kills its own connection (a sequence, which no rollback undoes,
    // tells the first time); every mark that goes through is recorded.
    db->Exec(
        "DROP SEQUENCE IF EXISTS QV_CORTE; CREATE SEQUENCE QV_CORTE;"
        "CREATE TABLE IF NOT EXISTS QV_MARCAS (ID integer, EM timestamp DEFAULT clock_timestamp());"
        "TRUNCATE QV_MARCAS;"
        "CREATE OR REPLACE FUNCTION QV_CORTA() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.FOTO_FTP = 'S' AND OLD.FOTO_FTP = 'N' THEN "
        "  IF NEW.ID = 3 AND nextval('QV_CORTE') = 1 THEN "
        "    PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); "
        "  END IF; "
        "  INSERT INTO QV_MARCAS (ID) VALUES (NEW.ID); "
        "END IF; RETURN NEW; END $$;"
        "CREATE TRIGGER QV_CORTA BEFORE UPDATE ON PRODUTO_FOTO FOR EACH ROW EXECUTE FUNCTION QV_CORTA();");

    const Lines lines = Run();
    ASSERT_GE(lines.size(), 11u) << ::testing::PrintToString(lines);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 10),
              Lines{"Qtd Foto Produto : 5"} +
                  Published("Salva Foto Produto Local : ", kBase + "_7_1_pd.jpg") +
                  Published("Salva Foto Produto Local : ", kBase + "_7_2_pd.jpg") +
                  Published("Salva Foto Produto Local : ", kBase + "_7_3_pd.jpg"));
    // the driver's message, whose further lines come without the time
    EXPECT_EQ(lines[10].rfind("Erro ao Enviar Foto Produto - ", 0), 0u) << lines[10];
    EXPECT_TRUE(lines[10].find("terminating connection") != std::string::npos ||
                lines[10].find("server closed the connection") != std::string::npos)
        << lines[10];
    size_t after = 11;
    while (after < lines.size() && lines[after].rfind("+\t", 0) == 0) ++after;
    EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(after), lines.end()),
              (Published("Salva Foto Produto Local : ", kBase + "_7_4_pd.jpg") +
               Published("Salva Foto Produto Local : ", kBase + "_7_5_pd.jpg") + Lines{"Qtd Foto Seção : 1"} +
               Published("Salva Foto Seção Local : ", kBase + "_1_1_sc.jpg") +
               Lines{"Qtd Foto Grupo : 0", "Qtd Foto Banner : 0", "Qtd Foto Fabricante : 0",
                     "Qtd Foto Logo Principal : 0"}));
    EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S,2:S,3:N,4:S,5:S");
    EXPECT_EQ(Marks("SECAO"), "1:S");

    const Lines next = Run();
    EXPECT_EQ(
        Lines(next.begin(), next.begin() + 4),
        Lines{"Qtd Foto Produto : 1"} + Published("Salva Foto Produto Local : ", kBase + "_7_3_pd.jpg"));
    EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S,2:S,3:S,4:S,5:S");
    EXPECT_EQ(db->Scalar("SELECT string_agg(ID::text, ',' ORDER BY EM) FROM QV_MARCAS"), "1,2,4,5,3");
    EXPECT_EQ(RemoteFiles(),
              (std::vector<std::string>{"p1.webp", "p2.webp", "p3.webp", "p4.webp", "p5.webp", "s1.webp"}));
    for (int id = 1; id <= 5; ++id) {
        const TWebp w = ReadWebp(servers->Read("fotos/p" + std::to_string(id) + ".webp"));
        EXPECT_EQ(w.W, 600);
        EXPECT_EQ(w.H, 600);
    }
}

// The program itself (quorvel-headless --run produtos, through its own start-up) killed while it
// publishes: every photo marked is on the server whole; the next run publishes the rest, over
// what a half-sent file left; each photo is marked once.
TEST_F(PhotosTest, AProgramKilledMidRunLeavesNothingHalfDone) {
    const std::filesystem::path bin =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" /
        "quorvel-headless";
    ASSERT_TRUE(std::filesystem::exists(bin)) << bin;
    home.WriteConfig("[CONEXAO]\r\nBase=" + db->Name() + "\r\nHost=127.0.0.1\r\nPass=" + DbPassword() +
                     "\r\n[QUORVEL]\r\nHttpConnectTimeout=5\r\nHttpTimeout=20\r\n");
    db->Exec(
        "INSERT INTO PARAMETROS (SITE_RDW_BASE, SITE_FTP_HOST, SITE_FTP_USER, SITE_FTP_PASS, SITE_FTP_PORT, "
        "SITE_FTP_DIRO, SITE_FTP_DIRD, SITE_SINC_FOTO_PRODUTO) VALUES ('" +
        kBase + "', '" + servers->Host() + "', '" + servers->User + "', '" + servers->Password + "', '" +
        kSftpPort + "', 'produtos', 'fotos/', 'S')");
    Produto(7);
    for (int id = 1; id <= 5; ++id)
        FotoProduto(id, 7, id, qvtest::MakeJpeg(1024, 768), "p" + std::to_string(id) + ".webp");
    db->Exec(
        "CREATE TABLE IF NOT EXISTS QV_MARCAS (ID integer, EM timestamp DEFAULT clock_timestamp());"
        "TRUNCATE QV_MARCAS;"
        "CREATE OR REPLACE FUNCTION QV_CORTA() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.FOTO_FTP = 'S' AND OLD.FOTO_FTP = 'N' THEN INSERT INTO QV_MARCAS (ID) VALUES (NEW.ID); END "
        "IF; "
        "RETURN NEW; END $$;"
        "CREATE TRIGGER QV_CORTA BEFORE UPDATE ON PRODUTO_FOTO FOR EACH ROW EXECUTE FUNCTION QV_CORTA();");

    auto start = [&]() {
        const std::vector<std::string> args = {bin.string(), "--home", home.Path().string(), "--run",
                                               "produtos"};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    };
    auto wait = [](pid_t pid) {
        int st = 0;
        waitpid(pid, &st, 0);
        return st;
    };

    // Killed as soon as the first photo reaches the server.
    const pid_t first = start();
    for (int i = 0; i < 2000 && !servers->Exists("fotos/p1.webp"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(first, SIGKILL);
    const int st = wait(first);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the run ended before it could be stopped";
    const std::string marked =
        db->Scalar("SELECT string_agg(ID::text, ',' ORDER BY ID) FROM PRODUTO_FOTO WHERE FOTO_FTP = 'S'");
    EXPECT_NE(marked, "1,2,3,4,5") << "the run ended before it could be stopped";
    for (int id = 1; id <= 5; ++id)
        if (("," + marked + ",").find("," + std::to_string(id) + ",") != std::string::npos) {
            const TWebp w = ReadWebp(servers->Read("fotos/p" + std::to_string(id) + ".webp"));
            EXPECT_TRUE(w.Ok && w.W == 600 && w.H == 600)
                << "photo " << id << " marked, not on the server whole";
        }

    const int again = wait(start());
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0);
    EXPECT_EQ(Marks("PRODUTO_FOTO"), "1:S,2:S,3:S,4:S,5:S");
    EXPECT_EQ(db->Scalar("SELECT string_agg(ID::text, ',' ORDER BY ID) FROM QV_MARCAS"), "1,2,3,4,5");
    for (int id = 1; id <= 5; ++id) {
        const TWebp w = ReadWebp(servers->Read("fotos/p" + std::to_string(id) + ".webp"));
        EXPECT_TRUE(w.Ok && w.W == 600 && w.H == 600 && w.Lossy) << "photo " << id;
    }
}

// A picture changed while it was on its way is not marked: the new one goes in the next run.
TEST_F(PhotosTest, APictureChangedInFlightIsPublishedAgain) {
    settings.SITE_FTP_PORT = kSftpPort;
    Imagem("SECAO", 1, qvtest::MakeJpeg(16, 16), "s1.webp");
    // The row is locked before the run, so the mark waits for it; it changes (new picture)
    // once the first one has reached the server, and the lock goes.
    SetSyncSettings(settings);
    {
        auto con = db->Connect();
        auto q = con->GetQruery();
        con->StartTransaction();
        q->SetSQL("SELECT ID FROM SECAO WHERE ID = 1 FOR UPDATE");
        q->Open();
        q->Close();
        qvtest::RecordingView view;
        TfrmQuorvel frm(&view);
        TThreadEnviaProduto::Create(false, &frm);
        for (int i = 0; i < 800 && !servers->Exists("fotos/s1.webp"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(servers->Exists("fotos/s1.webp"));
        q->SetSQL("UPDATE SECAO SET FOTO = :I WHERE ID = 1");
        q->ParamByName("I").AsBytes(qvtest::MakeJpeg(24, 24));
        q->ExecSQL();
        con->Commit();
        frm.WaitChannelIdle(TChannel::Produtos);
    }
    EXPECT_EQ(Marks("SECAO"), "1:N");
    EXPECT_EQ(ReadWebp(servers->Read("fotos/s1.webp")).W, 16);
    Run();
    EXPECT_EQ(Marks("SECAO"), "1:S");
    EXPECT_EQ(ReadWebp(servers->Read("fotos/s1.webp")).W, 24);
}

TEST_F(PhotosTest, TheLogoGoesAsItIsStored) {
    settings.SITE_FTP_PORT = kSftpPort;
    const std::string jpeg = qvtest::MakeJpeg(30, 20);
    const std::string gif(
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
        43);
    const struct {
        std::string Name;
        std::string Bytes;
        std::string Error;  // empty: published
    } cases[] = {
        {"PNG", Png(12, 10), ""},
        {"JPEG", jpeg, ""},
        {"GIF", gif, ""},
        {"text", "not a picture", "SITE_LOGO_PRINCIPAL does not hold a picture in a known format"},
        {"empty", "", "the store has no logo (SITE_LOGO_PRINCIPAL is empty)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        settings.SITE_FTP_PORT = kSftpPort;
        settings.SITE_SINC_FOTO_PRODUTO = settings.SITE_SINC_FOTO_SECAO = settings.SITE_SINC_FOTO_GRUPO =
            settings.SITE_SINC_FOTO_BANNER = settings.SITE_SINC_FOTO_FABRICANTE = false;
        Logo(c.Bytes, 2);
        Logo(Png(2, 2), 1, "N");
        const Lines lines = Run();
        if (c.Error.empty()) {
            EXPECT_EQ(lines, Lines{"Qtd Foto Logo Principal : 2"} +
                                 Published("Salva Foto Logo Local : ", kBase + ".png"));
            EXPECT_EQ(servers->Read("fotos/" + kBase + ".png"), c.Bytes);
            EXPECT_EQ(LogoFlags(), "N,N,N");
        } else {
            EXPECT_EQ(lines,
                      (Lines{"Qtd Foto Logo Principal : 2", "Salva Foto Logo Local : " + kBase + ".png",
                             "Erro ao Enviar Foto Logo Principal - " + c.Error}));
            EXPECT_TRUE(RemoteFiles().empty());
            EXPECT_EQ(LogoFlags(), "S,S,N");
        }
    }
}

TEST_F(PhotosTest, SwitchesAndTheWebServiceHostChooseTheKinds) {
    Imagem("SECAO", 1, qvtest::MakeJpeg(16, 16), "s1.webp");
    Banner(1, 1, qvtest::MakeJpeg(16, 16), "b1.webp");
    Logo(Png(4, 4));
    settings.SITE_SINC_FOTO_PRODUTO = settings.SITE_SINC_FOTO_SECAO = settings.SITE_SINC_FOTO_GRUPO =
        settings.SITE_SINC_FOTO_FABRICANTE = false;
    settings.SITE_RDW_HOST = "   ";
    EXPECT_EQ(Run(),
              Lines{"Qtd Foto Banner : 1"} + Published("Salva Foto Banner Local : ", kBase + "_1_1_bn.jpg"));
    EXPECT_EQ(statuses, (Lines{"Foto Banner FTP", "..."}));
    EXPECT_EQ(Marks("SECAO") + Marks("BANNER") + LogoFlags(), "1:N1:SS");

    settings.SITE_SINC_FOTO_BANNER = false;
    EXPECT_TRUE(Run().empty());
    EXPECT_EQ(statuses, Lines{"..."});
}

TEST_F(PhotosTest, AnErpThatCannotBeReachedStopsTheStepWithItsLine) {
    Imagem("SECAO", 1, qvtest::MakeJpeg(16, 16), "s1.webp");
    settings.CONEXAO.Port = "porta";
    EXPECT_EQ(Run(), Lines{"Erro Geral - 'porta' is not a valid integer value"});
    settings.CONEXAO.Port = "5432";
    settings.CONEXAO.Pass = "errada";
    const Lines lines = Run();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Erro Geral - ", 0), 0u);
    EXPECT_NE(lines[0].find("password authentication failed"), std::string::npos) << lines[0];
    EXPECT_EQ(statuses, Lines{"..."});
    EXPECT_EQ(Marks("SECAO"), "1:N");
}

}  // namespace
