// The quorvel-headless program as built, run with --home in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerSim.h"
#include "records/Pessoa.h"
#include "shared/DBConnection.h"
#include "shared/HeldRecords.h"
#include "shared/ObjectList.h"
#include "shared/RecordJson.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct RunResult {
    int Status = -1;
    std::string Out, Err;
};

fs::path HeadlessBinary() {
    // Built beside the tests: <build>/tests/headless_test and <build>/src/quorvel-headless.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quorvel-headless";
}

RunResult RunHeadless(const std::vector<std::string>& args) {
    const fs::path bin = HeadlessBinary();
    if (!fs::exists(bin)) throw std::runtime_error(bin.string() + " is not built");
    char outTmpl[] = "/tmp/qvhl_out_XXXXXX";
    char errTmpl[] = "/tmp/qvhl_err_XXXXXX";
    const int out = mkstemp(outTmpl);
    const int err = mkstemp(errTmpl);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<std::string> all{bin.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    RunResult r;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    close(err);
    r.Out = qvtest::ReadFile(outTmpl);
    r.Err = qvtest::ReadFile(errTmpl);
    unlink(outTmpl);
    unlink(errTmpl);
    return r;
}

// A program started and not yet waited for.
struct Spawned {
    pid_t Pid = -1;
    std::string OutPath, ErrPath;
};

Spawned SpawnHeadless(const std::vector<std::string>& args) {
    const fs::path bin = HeadlessBinary();
    if (!fs::exists(bin)) throw std::runtime_error(bin.string() + " is not built");
    char outTmpl[] = "/tmp/qvhl_out_XXXXXX";
    char errTmpl[] = "/tmp/qvhl_err_XXXXXX";
    const int out = mkstemp(outTmpl);
    const int err = mkstemp(errTmpl);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<std::string> all{bin.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Spawned s{-1, outTmpl, errTmpl};
    if (posix_spawn(&s.Pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) s.Pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    close(err);
    return s;
}

RunResult Wait(const Spawned& s) {
    RunResult r;
    if (s.Pid > 0) {
        int st = 0;
        waitpid(s.Pid, &st, 0);
        r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    r.Out = qvtest::ReadFile(s.OutPath);
    r.Err = qvtest::ReadFile(s.ErrPath);
    unlink(s.OutPath.c_str());
    unlink(s.ErrPath.c_str());
    return r;
}

// quorvel-headless without options, started in the background; Stop() sends SIGTERM and waits.
class Background {
public:
    // bin: the program under another file name (a copy), beside which other copies of
    // quorvel-headless on the machine do not count as a second instance.
    explicit Background(const std::vector<std::string>& args, const fs::path& bin = HeadlessBinary()) {
        char outTmpl[] = "/tmp/qvhl_bg_XXXXXX";
        FOutFd = mkstemp(outTmpl);
        FOutPath = outTmpl;
        char errTmpl[] = "/tmp/qvhl_bgerr_XXXXXX";
        FErrFd = mkstemp(errTmpl);
        FErrPath = errTmpl;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, FOutFd, 1);
        posix_spawn_file_actions_adddup2(&fa, FErrFd, 2);
        std::vector<std::string> all{bin.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&FPid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Background() {
        if (FPid > 0) Stop();
        close(FOutFd);
        close(FErrFd);
        unlink(FOutPath.c_str());
        unlink(FErrPath.c_str());
    }
    std::string Out() const { return qvtest::ReadFile(FOutPath); }
    std::string Err() const { return qvtest::ReadFile(FErrPath); }
    // Waits (up to the limit) until standard output holds at least n lines.
    std::vector<std::string> WaitLines(size_t n, int seconds) const {
        std::vector<std::string> lines;
        for (int i = 0; i < seconds * 20; ++i) {
            lines.clear();
            std::istringstream in(Out());
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            if (lines.size() >= n) break;
            usleep(50000);
        }
        return lines;
    }
    void Signal(int sig) const { kill(FPid, sig); }
    int Stop() {
        kill(FPid, SIGTERM);
        return WaitExit();
    }
    int WaitExit() {
        int st = 0;
        waitpid(FPid, &st, 0);
        FPid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

private:
    pid_t FPid = -1;
    int FOutFd = -1, FErrFd = -1;
    std::string FOutPath, FErrPath;
};

std::string Ini(const qvtest::TestDatabase& db) {
    return "[CONEXAO]\nBase=" + db.Name() + "\nHost=127.0.0.1\n";
}

// A copy of the program under a file name of its own, in the folder given.
fs::path PrivateCopy(const fs::path& folder, const std::string& name) {
    const fs::path to = folder / name;
    fs::copy_file(HeadlessBinary(), to, fs::copy_options::overwrite_existing);
    return to;
}

// Waits (up to the limit) until the condition holds.
bool WaitFor(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        usleep(50000);
    }
    return done();
}

// Every day open all day, and the Cadastros channel firing every second.
void EveryDayCadastrosEverySecond(qvtest::TestDatabase& db, const std::string& more_cols,
                                  const std::string& more_vals) {
    std::string cols = "SITE_TIMER_CADASTRO,SITE_STATUS_CADASTRO" + more_cols;
    std::string vals = "1,'S'" + more_vals;
    for (const char* d : {"DOMINGO", "SEGUNDA", "TERCA", "QUARTA", "QUINTA", "SEXTA", "SABADO"}) {
        cols += std::string(",SITE_") + d + ",SITE_" + d + "_ABRE,SITE_" + d + "_FECHA";
        vals += ",'S','00:00','23:59:59'";
    }
    db.Exec("INSERT INTO PARAMETROS (" + cols + ") VALUES (" + vals + ")");
}

}  // namespace

TEST(Headless, HelpAndVersion) {
    auto help = RunHeadless({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("--run CHANNEL"), std::string::npos);
    EXPECT_NE(help.Out.find("--test-connection"), std::string::npos);
    // The exit statuses, each with what it means.
    const auto codes = help.Out.find("Exit status:\n");
    ASSERT_NE(codes, std::string::npos) << help.Out;
    for (const char* code :
         {"\n  0  stopped by SIGINT or SIGTERM", "\n  1  start-up failed", "\n  2  wrong command line"})
        EXPECT_NE(help.Out.find(code, codes), std::string::npos) << code;
    // Every kind of held record, so that the operator can name it to --release-held.
    const auto release = help.Out.find("--release-held");
    ASSERT_NE(release, std::string::npos);
    for (const char* kind : {"pessoa",
                             "pedido",
                             "televendas",
                             "venda",
                             "delivery",
                             "EnviaSecao",
                             "EnviaGrupo",
                             "EnviaFrete",
                             "EnviaFreteRaio",
                             "EnviaBanner",
                             "EnviaCupomDesconto",
                             "EnviaFabricante",
                             "EnviaGrupoAcompanhamento",
                             "EnviaFormaPagamento",
                             "EnviaVendedor",
                             "EnviaPessoa",
                             "EnviaProduto",
                             "PosGrupo",
                             "PosProduto",
                             "FotoProduto",
                             "FotoSecao",
                             "FotoGrupo",
                             "FotoBanner",
                             "FotoFabricante"})
        EXPECT_NE(help.Out.find(std::string(" ") + kind, release), std::string::npos) << kind;
    auto version = RunHeadless({"--version"});
    EXPECT_EQ(version.Status, 0);
    EXPECT_EQ(version.Out, std::string("quorvel-headless ") + QUORVEL_VERSION + "\n");
}

TEST(Headless, BadCommandLines) {
    qvtest::TempHome home;
    const std::vector<std::vector<std::string>> cases = {
        {"--run", "estoque", "--home", home.Path().string()},
        {"--bogus"},
        {"--run"},
        {"--home", (home.Path() / "missing").string(), "--run", "cadastros"},
    };
    for (const auto& args : cases) {
        auto r = RunHeadless(args);
        EXPECT_EQ(r.Status, 2) << args[0];
        EXPECT_TRUE(r.Out.empty());
        EXPECT_FALSE(r.Err.empty());
    }
}

TEST(Headless, MissingIniFailsStartUp) {
    qvtest::TempHome home;
    for (const std::string ch : {"cadastros", "delivery"}) {
        auto r = RunHeadless({"--home", home.Path().string(), "--run", ch});
        EXPECT_EQ(r.Status, 1);
        EXPECT_EQ(r.Err, "Base Invalid!\n");
        EXPECT_EQ(r.Out, "");
    }
    auto r = RunHeadless({"--home", home.Path().string()});  // the timers never start
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Base Invalid!\n");
    home.WriteConfig("[CONEXAO]\nBase=x\n");
    r = RunHeadless({"--home", home.Path().string(), "--test-connection"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Host Invalid!\n");
}

TEST(Headless, RunWithEverySwitchOffPrintsOnlyItsOutcome) {
    qvtest::TestDatabase db;
    db.Exec("INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO, SITE_SEGUNDA) VALUES (60, 'S')");
    qvtest::TempHome home(Ini(db));
    for (const std::string ch : {"cadastros", "produtos", "pedidos", "delivery"}) {
        auto r = RunHeadless({"--home", home.Path().string(), "--run", ch});
        EXPECT_EQ(r.Status, 0) << ch << ": " << r.Err;
        std::string name = ch;
        name[0] = static_cast<char>(std::toupper(name[0]));
        // The delivery worker's connections come first, and this home names no postcode database.
        const std::string outcome = ch == "delivery" ? "its preparation failed \\(no step ran\\)" : "ok";
        EXPECT_TRUE(std::regex_match(
            r.Out,
            std::regex(name + ": run from \\d\\d:\\d\\d:\\d\\d to \\d\\d:\\d\\d:\\d\\d: " + outcome + "\n")))
            << r.Out;
        EXPECT_EQ(r.Err, "") << ch;
    }
    // No autostart entry and no marker file from --run.
    EXPECT_FALSE(std::filesystem::exists(home.Path() / "tmp.stf"));
}

TEST(Headless, EveryMemoLineCarriesTheChannelName) {
    // A step that fails on a missing table reports the database's message, which holds line
    // breaks ("LINE 1:" and the caret): every one of its lines is printed with the channel's name.
    qvtest::TestDatabase db;
    db.Exec("DROP TABLE SECAO CASCADE");
    db.Exec("INSERT INTO PARAMETROS (SITE_SINC_SECAO, SITE_RDW_HOST) VALUES ('S', '127.0.0.1')");
    qvtest::TempHome home(Ini(db));
    auto r = RunHeadless({"--home", home.Path().string(), "--run", "cadastros"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<std::string> lines;
    std::istringstream in(r.Out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 2u) << r.Out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Cadastros: \\d\\d:\\d\\d:\\d\\d - .*"
                                                      "relation \"secao\" does not exist")))
        << lines[0];
    EXPECT_EQ(lines[1].rfind("Cadastros: LINE 1: SELECT *", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" FROM SECAO "), std::string::npos) << lines[1];
    for (const auto& l : lines) EXPECT_EQ(l.rfind("Cadastros: ", 0), 0u) << l;
    // The last line is the run's outcome, counting the step's error line.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("Cadastros: run from \\d\\d:\\d\\d:\\d\\d to "
                                                          "\\d\\d:\\d\\d:\\d\\d: 1 error line in the memo")))
        << lines.back();
}

TEST(Headless, StartLineThenOneLinePerRun) {
    // Too close to midnight the next run would fall on the next day: wait for the new day.
    for (;;) {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        if (tm.tm_hour < 23 || tm.tm_min < 59) break;
        sleep(1);
    }
    // Every day open all day; Cadastros every second with every switch off, Produtos not ticked,
    // Pedidos every ten minutes, Delivery ticked with period 0.
    qvtest::TestDatabase db;
    std::string cols =
        "SITE_TIMER_CADASTRO,SITE_TIMER_PRODUTO,SITE_TIMER_PEDIDO,SITE_TIMER_DELIVERY,"
        "SITE_STATUS_CADASTRO,SITE_STATUS_PRODUTO,SITE_STATUS_PEDIDO,SITE_STATUS_DELIVERY";
    std::string vals = "1,60,600,0,'S','N','S','S'";
    for (const char* d : {"DOMINGO", "SEGUNDA", "TERCA", "QUARTA", "QUINTA", "SEXTA", "SABADO"}) {
        cols += std::string(",SITE_") + d + ",SITE_" + d + "_ABRE,SITE_" + d + "_FECHA";
        vals += ",'S','00:00','23:59:59'";
    }
    db.Exec("INSERT INTO PARAMETROS (" + cols + ") VALUES (" + vals + ")");
    qvtest::TempHome home(Ini(db));
    Background bg({"--home", home.Path().string()});
    const auto lines = bg.WaitLines(3, 30);
    ASSERT_GE(lines.size(), 3u) << bg.Out() << bg.Err();
    const std::string t = "\\d\\d:\\d\\d:\\d\\d";
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("quorvel-headless " + std::string(QUORVEL_VERSION) + " started: home " +
                             home.Path().string() + "; database " + db.Name() +
                             " on 127\\.0\\.0\\.1:5432; Cadastros every 1 s, next run " + t +
                             "; Produtos off; Pedidos every 600 s, next run " + t +
                             "; Delivery on, but its period is 0 s: it never runs")))
        << lines[0];
    // Then a line for each run of Cadastros, and nothing else.
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex("Cadastros: run from " + t + " to " + t + ": ok")))
            << lines[i];
    EXPECT_EQ(bg.Stop(), 0);
    EXPECT_EQ(bg.Err(), "");
}

TEST(Headless, RunRefusedWhileTheChannelIsLocked) {
    qvtest::TestDatabase db;
    db.Exec("INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO) VALUES (60)");
    qvtest::TempHome home(Ini(db));
    std::filesystem::create_directories(home.Path() / "lock");
    const int fd = open((home.Path() / "lock" / "pedidos.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    auto r = RunHeadless({"--home", home.Path().string(), "--run", "pedidos"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "The channel Pedidos is already running.\n");
    EXPECT_EQ(r.Out, "");
    // Another channel is free.
    EXPECT_EQ(RunHeadless({"--home", home.Path().string(), "--run", "produtos"}).Status, 0);
    flock(fd, LOCK_UN);
    close(fd);
    EXPECT_EQ(RunHeadless({"--home", home.Path().string(), "--run", "pedidos"}).Status, 0);
}

TEST(Headless, TestConnectionPrintsTheEnvelope) {
    qvtest::TestDatabase db;
    qvtest::TempHome home(Ini(db));
    auto r = RunHeadless({"--home", home.Path().string(), "--test-connection"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "{\"success\":true,\"message\":\"Success when connecting to the database.\"}\n");
    home.WriteConfig("[CONEXAO]\nBase=qv_no_such_database\nHost=127.0.0.1\n");
    r = RunHeadless({"--home", home.Path().string(), "--test-connection"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out.rfind("{\"success\":false,\"message\":\"127.0.0.1 - qv_no_such_database - ", 0), 0u)
        << r.Out;
}

TEST(Headless, TwoAgentsOnTwoHomeFoldersWriteEachPersonOnce) {
    // The web service hands the same 5,000 persons to each request (as one does that has not yet
    // seen them acknowledged). Two agents with home folders of their own work on one database; the
    // first is still downloading when the second starts its registrations run.
    const std::string key = "K9x2Lm4Pq7", cnpj = "12345678000199";
    peersim::TPeerSim sim{{.WebServiceKey = key, .CompanyId = cnpj}};
    sim.Start();
    qv::TObjectList<qv::TPessoa> list;
    for (int i = 1; i <= 5000; ++i) {
        qv::TPessoa& p = list.Add();
        p.SetId(i);
        p.SetNome("Pessoa " + std::to_string(i));
        p.SetInsert("S");
        p.SetUpdate("N");
        p.SetFilial("001");
    }
    const std::string body = R"({"success":true,"data":)" + qv::ObjectToJson(list) + "}";
    sim.QueueReply("RecebePessoa", 200, body);
    sim.QueueReply("RecebePessoa", 200, body);
    sim.SetFault("RecebePessoa", {.Kind = peersim::TFaultKind::Slow, .DelayMs = 3000, .Times = 1});

    qvtest::TestDatabase db;
    db.Exec(
        "INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO, SITE_SINC_REC_PESSOA, SITE_RDW_HOST, SITE_RDW_PORT, "
        "SITE_RDW_BASE) VALUES (60, 'S', '127.0.0.1', '" +
        sim.WebPortText() + "', '" + cnpj + "')");
    const std::string ini = Ini(db) + "[QUORVEL]\nWebServiceKey=" + key + "\n";
    qvtest::TempHome homeA(ini), homeB(ini);

    const Spawned first = SpawnHeadless({"--home", homeA.Path().string(), "--run", "cadastros"});
    ASSERT_GT(first.Pid, 0);
    // The first agent is in its request.
    for (int i = 0; i < 500 && sim.RequestCount("RecebePessoa") == 0; ++i) usleep(10000);
    ASSERT_EQ(sim.RequestCount("RecebePessoa"), 1u);
    const RunResult second = RunHeadless({"--home", homeB.Path().string(), "--run", "cadastros"});
    const RunResult firstResult = Wait(first);

    EXPECT_EQ(second.Status, 1);
    EXPECT_EQ(second.Err, "The channel Cadastros is already running.\n");
    EXPECT_EQ(second.Out, "");
    EXPECT_EQ(firstResult.Status, 0) << firstResult.Err;
    EXPECT_NE(firstResult.Out.find("Qtd Recebe Pessoa 5000"), std::string::npos) << firstResult.Out;
    EXPECT_EQ(sim.RequestCount("RecebePessoa"), 1u);  // the second agent never asked
    EXPECT_EQ(db.Scalar("SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) FROM PESSOA"), "5000 5000");
    // No lock is left on the database.
    EXPECT_EQ(
        db.Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid "
                  "FROM pg_database WHERE datname = current_database())"),
        "0");
}

TEST(Headless, ReleaseHeldByKindAndId) {
    qvtest::TempHome home;
    for (int run = 0; run < 5; ++run) {
        qv::THeldRecords held;
        held.Failed("pedido", "501/001", "erro");
        held.Failed("pedido", "502/001", "erro");
        held.Failed("delivery", "7", "erro");
    }
    ASSERT_EQ(qv::ListHeld().size(), 3u);
    auto r = RunHeadless({"--home", home.Path().string(), "--release-held", "pedido", "502/001"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Released: pedido 502/001\n1 record released.\n");
    r = RunHeadless({"--home", home.Path().string(), "--release-held", "pedido"});
    EXPECT_EQ(r.Out, "Released: pedido 501/001\n1 record released.\n");
    r = RunHeadless({"--release-held", "--home", home.Path().string()});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Released: delivery 7\n1 record released.\n");
    r = RunHeadless({"--home", home.Path().string(), "--release-held"});
    EXPECT_EQ(r.Out, "0 records released.\n");
    EXPECT_TRUE(qv::ListHeld().empty());
    EXPECT_EQ(RunHeadless({"--home", home.Path().string(), "--release-held", "--run", "pedidos"}).Status, 2);
}

// Rows held by the upload steps and pictures are released by kind and id like the rest; a
// release by kind leaves the other kinds held.
TEST(Headless, ReleaseHeldRowsAndPictures) {
    qvtest::TempHome home;
    for (int run = 0; run < 5; ++run) {
        qv::THeldRecords held;
        held.Failed("EnviaPessoa", "2", "erro", "901");
        held.Failed("EnviaPessoa", "3", "erro", "902");
        held.Failed("PosProduto", "2", "erro", "903");
    }
    qv::THeldRecords().HoldNow("FotoBanner", "4", "the picture is a PNG image, not a JPEG image", "904");
    ASSERT_EQ(qv::ListHeld().size(), 4u);
    auto r = RunHeadless({"--home", home.Path().string(), "--release-held", "EnviaPessoa", "2"});
    EXPECT_EQ(r.Out, "Released: EnviaPessoa 2\n1 record released.\n");
    r = RunHeadless({"--home", home.Path().string(), "--release-held", "FotoBanner"});
    EXPECT_EQ(r.Out, "Released: FotoBanner 4\n1 record released.\n");
    const auto left = qv::ListHeld();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].Kind + " " + left[0].Id + " " + left[1].Kind + " " + left[1].Id,
              "EnviaPessoa 3 PosProduto 2");
}

TEST(Headless, KilledInTheMiddleOfAPersonDownloadThenStartedAgain) {
    // 5,000 new persons, sent once. The program is killed (SIGKILL) once some of their batches are
    // committed; started again, it writes the rest from its inbox: exactly 5,000 persons.
    const std::string key = "K9x2Lm4Pq7", cnpj = "12345678000199";
    peersim::TPeerSim sim{{.WebServiceKey = key, .CompanyId = cnpj}};
    sim.Start();
    qv::TObjectList<qv::TPessoa> list;
    for (int i = 1; i <= 5000; ++i) {
        qv::TPessoa& p = list.Add();
        p.SetId(i);
        p.SetNome("Pessoa " + std::to_string(i));
        p.SetInsert("S");
        p.SetUpdate("N");
        p.SetFilial("001");
    }
    sim.QueueDownload("RecebePessoa", qv::ObjectToJson(list));
    qvtest::TestDatabase db;
    db.Exec(
        "INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO, SITE_SINC_REC_PESSOA, SITE_RDW_HOST, SITE_RDW_PORT, "
        "SITE_RDW_BASE) VALUES (60, 'S', '127.0.0.1', '" +
        sim.WebPortText() + "', '" + cnpj + "')");
    // Each batch waits a little before it commits, so that the kill lands between batches.
    db.Exec(
        "CREATE FUNCTION devagar() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.3); "
        "RETURN NULL; END $$; CREATE TRIGGER devagar AFTER INSERT ON PESSOA FOR EACH STATEMENT EXECUTE "
        "FUNCTION devagar()");
    qvtest::TempHome home(Ini(db) + "[QUORVEL]\nWebServiceKey=" + key + "\n");

    const Spawned first = SpawnHeadless({"--home", home.Path().string(), "--run", "cadastros"});
    ASSERT_GT(first.Pid, 0);
    std::string written = "0";
    for (int i = 0; i < 3000 && written == "0"; ++i) {
        usleep(10000);
        written = db.Scalar("SELECT count(*) FROM PESSOA");
    }
    kill(first.Pid, SIGKILL);
    const RunResult killed = Wait(first);
    EXPECT_EQ(killed.Status, 128 + SIGKILL);
    const int atKill = std::stoi(db.Scalar("SELECT count(*) FROM PESSOA"));
    EXPECT_GT(atKill, 0);
    EXPECT_LT(atKill, 5000);
    EXPECT_TRUE(fs::exists(home.Path() / "inbox" / "pessoa"));
    // The killed program's session (and with it the channel's lock on the database) ends once the
    // server notices: the next start waits for that, as a restarted service would find it.
    for (int i = 0; i < 600 && db.Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") != "0";
         ++i)
        usleep(50000);

    const RunResult again = RunHeadless({"--home", home.Path().string(), "--run", "cadastros"});
    EXPECT_EQ(again.Status, 0) << again.Err;
    EXPECT_EQ(
        db.Scalar(
            "SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) || ' ' || min(ID_SERVIDOR) || ' ' || "
            "max(ID_SERVIDOR) FROM PESSOA"),
        "5000 5000 1 5000");
    EXPECT_EQ(sim.RequestCount("RecebePessoa"), 2u);  // the second run asked, and got nothing new
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(home.Path() / "inbox" / "pessoa", ec));
}

// SIGTERM while a run's upload waits for a slow web service: the transfer is cut at once, no later
// step starts, the run ends with the rows still flagged, and the program exits 0.
TEST(Headless, SigtermCutsTheTransferStartsNoNewStepAndExitsZero) {
    const std::string key = "K9x2Lm4Pq7", cnpj = "12345678000199";
    peersim::TPeerSim sim{{.WebServiceKey = key, .CompanyId = cnpj}};
    sim.Start();
    // far longer than the stop waits: only a cut transfer lets the program end in time
    sim.SetFault("EnviaSecao", {.Kind = peersim::TFaultKind::Slow, .DelayMs = 600000});
    qvtest::TestDatabase db;
    EveryDayCadastrosEverySecond(db,
                                 ",SITE_SINC_SECAO,SITE_SINC_GRUPO,SITE_RDW_HOST,SITE_RDW_PORT,SITE_RDW_BASE",
                                 ",'S','S','127.0.0.1','" + sim.WebPortText() + "','" + cnpj + "'");
    db.Exec(
        "INSERT INTO SECAO (DESCRICAO, WEB, INSERT, UPDATE) VALUES ('Bebidas', 'S', 'S', 'N'), "
        "('Lanches', 'S', 'S', 'N'); INSERT INTO GRUPO (DESCRICAO, WEB, INSERT, UPDATE) VALUES "
        "('Sucos', 'S', 'S', 'N')");
    qvtest::TempHome home(Ini(db) + "[QUORVEL]\nWebServiceKey=" + key + "\nHttpTimeout=600\n");
    Background bg({"--home", home.Path().string()}, PrivateCopy(home.Path(), "qv-stop-test"));
    ASSERT_TRUE(WaitFor([&] { return sim.RequestCount("EnviaSecao") == 1; }, 60)) << bg.Out() << bg.Err();

    bg.Signal(SIGTERM);
    EXPECT_EQ(bg.WaitExit(), 0) << bg.Out() << bg.Err();
    std::vector<std::string> lines;
    std::istringstream in(bg.Out());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 3u) << bg.Out();
    const std::string t = "\\d\\d:\\d\\d:\\d\\d";
    EXPECT_EQ(lines.back(), "quorvel-headless: stopped");
    EXPECT_TRUE(
        std::regex_match(lines[lines.size() - 2],
                         std::regex("Cadastros: run from " + t + " to " + t +
                                    ": 1 error line in Log/Erro_\\d\\d-\\d\\d-\\d{4}\\.txt, ended early by "
                                    "the program's stop")))
        << bg.Out();
    EXPECT_NE(
        bg.Out().find("quorvel-headless: SIGTERM: stopping; no new step starts, waiting for the running "
                      "channels (at most 60 s; a second signal ends at once)\n"),
        std::string::npos)
        << bg.Out();
    EXPECT_EQ(bg.Err(), "");
    // the cut exchange in the day's log; the section rows keep their flags; the groups' step,
    // next in the run, never began
    std::string log;
    for (const auto& f : fs::directory_iterator(home.Path() / "Log")) log += qvtest::ReadFile(f.path());
    EXPECT_NE(log.find("The exchange with http://127.0.0.1:" + sim.WebPortText() +
                       "/sinc/EnviaSecao was cut: the transfer was stopped because the program is stopping"),
              std::string::npos)
        << log;
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM SECAO WHERE INSERT = 'S' AND ID_SERVIDOR IS NULL"), "2");
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM GRUPO WHERE INSERT = 'S'"), "1");
    EXPECT_EQ(sim.RequestCount("EnviaGrupo"), 0u);
    EXPECT_EQ(sim.RequestCount(), 1u);
}

// A second SIGTERM while the running channel still writes ends the program at once (exit status
// 3): the batch being written is not committed, and the persons wait in the inbox.
TEST(Headless, ASecondSigtermEndsAtOnce) {
    const std::string key = "K9x2Lm4Pq7", cnpj = "12345678000199";
    peersim::TPeerSim sim{{.WebServiceKey = key, .CompanyId = cnpj}};
    sim.Start();
    qv::TObjectList<qv::TPessoa> list;
    for (int i = 1; i <= 20; ++i) {
        qv::TPessoa& p = list.Add();
        p.SetId(i);
        p.SetNome("Pessoa " + std::to_string(i));
        p.SetInsert("S");
        p.SetUpdate("N");
        p.SetFilial("001");
    }
    sim.QueueDownload("RecebePessoa", qv::ObjectToJson(list));
    qvtest::TestDatabase db;
    db.Exec(
        "INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO, SITE_SINC_REC_PESSOA, SITE_RDW_HOST, SITE_RDW_PORT, "
        "SITE_RDW_BASE) VALUES (60, 'S', '127.0.0.1', '" +
        sim.WebPortText() + "', '" + cnpj + "')");
    // The write of the persons outlasts the stop's wait by far.
    db.Exec(
        "CREATE FUNCTION devagar() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(600); "
        "RETURN NULL; END $$; CREATE TRIGGER devagar AFTER INSERT ON PESSOA FOR EACH STATEMENT EXECUTE "
        "FUNCTION devagar()");
    qvtest::TempHome home(Ini(db) + "[QUORVEL]\nWebServiceKey=" + key + "\n");
    Background bg({"--home", home.Path().string(), "--run", "cadastros"});
    const std::string sleeping = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db.Name() +
                                 "' AND wait_event = 'PgSleep'";
    ASSERT_TRUE(WaitFor([&] { return db.Scalar(sleeping) == "1"; }, 60)) << bg.Out() << bg.Err();

    bg.Signal(SIGTERM);
    ASSERT_TRUE(WaitFor(
        [&] { return bg.Out().find("quorvel-headless: SIGTERM: stopping;") != std::string::npos; }, 60))
        << bg.Out() << bg.Err();
    bg.Signal(SIGTERM);
    EXPECT_EQ(bg.WaitExit(), 3) << bg.Out() << bg.Err();
    EXPECT_EQ(bg.Err(), "quorvel-headless: SIGTERM again: ending without waiting for the running channels\n");
    // The program's session ends with it; its uncommitted batch with the session.
    db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db.Name() +
            "' AND wait_event = 'PgSleep'");
    ASSERT_TRUE(WaitFor([&] { return db.Scalar(sleeping) == "0"; }, 60));
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM PESSOA"), "0");
    std::error_code ec;
    EXPECT_FALSE(fs::is_empty(home.Path() / "inbox" / "pessoa", ec)) << "the persons wait in the inbox";

    // Started again (the slow trigger gone), the program writes them from its inbox.
    db.Exec("DROP TRIGGER devagar ON PESSOA");
    const RunResult again = RunHeadless({"--home", home.Path().string(), "--run", "cadastros"});
    EXPECT_EQ(again.Status, 0) << again.Err;
    EXPECT_EQ(db.Scalar("SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) FROM PESSOA"), "20 20");
}

// SIGTERM while the running channel writes: the write is not cut, it commits, the inbox settles,
// and the program exits 0.
TEST(Headless, SigtermWhileWritingLetsTheWriteCommit) {
    const std::string key = "K9x2Lm4Pq7", cnpj = "12345678000199";
    peersim::TPeerSim sim{{.WebServiceKey = key, .CompanyId = cnpj}};
    sim.Start();
    qv::TObjectList<qv::TPessoa> list;
    for (int i = 1; i <= 20; ++i) {
        qv::TPessoa& p = list.Add();
        p.SetId(i);
        p.SetNome("Pessoa " + std::to_string(i));
        p.SetInsert("S");
        p.SetUpdate("N");
        p.SetFilial("001");
    }
    sim.QueueDownload("RecebePessoa", qv::ObjectToJson(list));
    qvtest::TestDatabase db;
    db.Exec(
        "INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO, SITE_SINC_REC_PESSOA, SITE_RDW_HOST, SITE_RDW_PORT, "
        "SITE_RDW_BASE) VALUES (60, 'S', '127.0.0.1', '" +
        sim.WebPortText() + "', '" + cnpj + "')");
    // the write waits until the test lets it go on (it takes a lock the test holds)
    db.Exec(
        "CREATE TABLE PORTAO (X integer); CREATE FUNCTION devagar() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN LOCK TABLE PORTAO; RETURN NULL; END $$; CREATE TRIGGER devagar AFTER INSERT ON PESSOA FOR "
        "EACH STATEMENT EXECUTE FUNCTION devagar()");
    qvtest::TempHome home(Ini(db) + "[QUORVEL]\nWebServiceKey=" + key + "\n");
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db.Name() +
                                "' AND wait_event_type = 'Lock'";
    qv::IDBConnectionPtr gate = db.Connect();
    std::optional<qv::TTransaction> held(std::in_place, *gate);
    auto lock = gate->GetQruery();
    lock->SetSQL("LOCK TABLE PORTAO");
    lock->ExecSQL();
    Background bg({"--home", home.Path().string(), "--run", "cadastros"});
    ASSERT_TRUE(WaitFor([&] { return db.Scalar(waiting) == "1"; }, 60)) << bg.Out() << bg.Err();

    bg.Signal(SIGTERM);
    ASSERT_TRUE(WaitFor(
        [&] { return bg.Out().find("quorvel-headless: SIGTERM: stopping;") != std::string::npos; }, 60))
        << bg.Out() << bg.Err();
    held->Commit();
    EXPECT_EQ(bg.WaitExit(), 0) << bg.Out() << bg.Err();
    EXPECT_EQ(bg.Err(), "");
    EXPECT_EQ(db.Scalar("SELECT count(*) || ' ' || count(DISTINCT ID_SERVIDOR) FROM PESSOA"), "20 20");
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(home.Path() / "inbox" / "pessoa", ec)) << "the inbox settled";
}

// Whatever the umask of the caller, a run leaves only private files in the home folder: the log,
// the inbox, state/ and the lock files readable by the owner and group only, folders closed to
// others. A settings file every user can read is said once per start, in the memo and the log,
// and by --status in each of its forms; the program still runs.
TEST(Headless, FilesArePrivateAndAnOpenSettingsFileIsReported) {
    const std::string key = "K9x2Lm4Pq7", cnpj = "12345678000199";
    peersim::TPeerSim sim{{.WebServiceKey = key, .CompanyId = cnpj}};
    sim.Start();
    qv::TObjectList<qv::TPessoa> list;
    for (int i = 1; i <= 3; ++i) {
        qv::TPessoa& p = list.Add();
        p.SetId(i);
        p.SetNome("Pessoa " + std::to_string(i));
        p.SetInsert("S");
        p.SetUpdate("N");
        p.SetFilial("001");
    }
    sim.QueueReply("RecebePessoa", 200, R"({"success":true,"data":)" + qv::ObjectToJson(list) + "}");
    qvtest::TestDatabase db;
    db.Exec(
        "INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO, SITE_SINC_REC_PESSOA, SITE_RDW_HOST, SITE_RDW_PORT, "
        "SITE_RDW_BASE) VALUES (60, 'S', '127.0.0.1', '" +
        sim.WebPortText() + "', '" + cnpj + "')");
    qvtest::TempHome home(Ini(db) + "[QUORVEL]\nWebServiceKey=" + key + "\n");
    const fs::path ini = home.Path() / "ini" / "config.ini";

    const mode_t previous = ::umask(0);
    const RunResult run = RunHeadless({"--home", home.Path().string(), "--run", "cadastros"});
    ::umask(previous);
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("Qtd Recebe Pessoa 3"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Out.find("Warning"), std::string::npos) << run.Out;  // config.ini is 0640
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM PESSOA"), "3");
    std::set<std::string> kinds;
    for (const auto& e : fs::recursive_directory_iterator(home.Path())) {
        const auto mode = static_cast<unsigned>(fs::status(e.path()).permissions());
        const std::string rel = fs::relative(e.path(), home.Path()).string();
        if (rel.rfind("ini", 0) == 0) continue;  // the test's own (config.ini is 0640 above)
        if (e.is_directory()) {
            EXPECT_EQ(mode & 0027u, 0u) << rel << " " << std::oct << mode;
        } else {
            EXPECT_EQ(mode & 0137u, 0u) << rel << " " << std::oct << mode;
            kinds.insert(rel.substr(0, rel.find('/')));
        }
    }
    for (const char* k : {"Log", "state", "lock"}) EXPECT_TRUE(kinds.count(k)) << k;

    // Readable by every user: reported, and the program still starts and runs.
    fs::permissions(ini, fs::perms(0644));
    const RunResult open = RunHeadless({"--home", home.Path().string(), "--run", "cadastros"});
    EXPECT_EQ(open.Status, 0) << open.Err;
    const std::string warning = "Warning: " + ini.string() +
                                " (mode 0644) can be read by every user of this computer, and it holds the "
                                "database and service passwords: chmod o= " +
                                ini.string();
    // One memo line, "Cadastros: hh:mm:ss - " and the warning.
    int memoLines = 0;
    std::istringstream lines(open.Out);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("Cadastros: ", 0) == 0 && l.size() == 22 + warning.size() &&
            l.compare(19, 3, " - ") == 0 && l.compare(22, std::string::npos, warning) == 0)
            ++memoLines;
    EXPECT_EQ(memoLines, 1) << open.Out;
    EXPECT_EQ(open.Out.find(warning), open.Out.rfind(warning)) << "said once: " << open.Out;
    std::string log;
    for (const auto& e : fs::directory_iterator(home.Path() / "Log")) log += qvtest::ReadFile(e.path());
    EXPECT_NE(log.find(" - " + warning + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;

    const RunResult status = RunHeadless({"--home", home.Path().string(), "--status"});
    EXPECT_EQ(status.Out.rfind(warning + "\n", 0), 0u) << status.Out;
    const RunResult json = RunHeadless({"--home", home.Path().string(), "--status", "--json"});
    EXPECT_NE(json.Out.find(R"("warnings":[")"), std::string::npos) << json.Out;
    const RunResult prom = RunHeadless({"--home", home.Path().string(), "--status", "--prometheus"});
    EXPECT_NE(prom.Out.find("\nquorvel_config_exposed 1\n"), std::string::npos) << prom.Out;
    EXPECT_NE(prom.Out.find("\nquorvel_channel_pending{channel=\"cadastros\",waiting=\""), std::string::npos)
        << prom.Out;
    fs::permissions(ini, fs::perms(0640));
    const RunResult closed = RunHeadless({"--home", home.Path().string(), "--status", "--prometheus"});
    EXPECT_NE(closed.Out.find("\nquorvel_config_exposed 0\n"), std::string::npos) << closed.Out;
}

// --status --prometheus and the same text in the MetricsFile, written readable by every user
// (node_exporter's collector reads it as another user).
TEST(Headless, PrometheusStatusAndMetricsFile) {
    qvtest::TestDatabase db;
    db.Exec("INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO, SITE_SEGUNDA) VALUES (60, 'S')");
    qvtest::TempHome home(Ini(db) + "[QUORVEL]\nMetricsFile=metrics/quorvel.prom\n");
    ASSERT_EQ(RunHeadless({"--home", home.Path().string(), "--run", "cadastros"}).Status, 0);
    const RunResult prom = RunHeadless({"--home", home.Path().string(), "--status", "--prometheus"});
    EXPECT_NE(prom.Out.find("# TYPE quorvel_channel_last_run_start_timestamp_seconds gauge\n"
                            "quorvel_channel_last_run_start_timestamp_seconds{channel=\"cadastros\"} "),
              std::string::npos)
        << prom.Out;
    const fs::path file = home.Path() / "metrics" / "quorvel.prom";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(qvtest::ReadFile(file), prom.Out);
    EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions()) & 0777u, 0644u);
    // The plain --status writes it too (the status timer's command).
    fs::remove(file);
    RunHeadless({"--home", home.Path().string(), "--status"});
    EXPECT_EQ(qvtest::ReadFile(file), prom.Out);
    // promtool, where the prometheus package provides it, accepts it.
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
        const std::string cmd = "promtool check metrics < '" + file.string() + "' 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << out;
    } else {
        std::puts("promtool not installed: the format is checked by status_test's parser alone");
    }
}

// Under systemd (a socket of the test's own as NOTIFY_SOCKET): READY=1 with the start line once
// start-up is done, the keep-alive pings while the channels report, and each run's outcome as
// the service's status.
TEST(Headless, TellsTheServiceManagerWhenReadyEachOutcomeAndKeepsTheWatchdogAlive) {
    for (;;) {  // the runs must fall on one day (the opening window)
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        if (tm.tm_hour < 23 || tm.tm_min < 59) break;
        sleep(1);
    }
    qvtest::TestDatabase db;
    std::string cols = "SITE_TIMER_CADASTRO,SITE_STATUS_CADASTRO";
    std::string vals = "1,'S'";
    for (const char* d : {"DOMINGO", "SEGUNDA", "TERCA", "QUARTA", "QUINTA", "SEXTA", "SABADO"}) {
        cols += std::string(",SITE_") + d + ",SITE_" + d + "_ABRE,SITE_" + d + "_FECHA";
        vals += ",'S','00:00','23:59:59'";
    }
    db.Exec("INSERT INTO PARAMETROS (" + cols + ") VALUES (" + vals + ")");
    qvtest::TempHome home(Ini(db));

    const std::string path = "/tmp/qvhl-notify-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1);
    // The datagrams, read as they come (as the service manager does).
    std::vector<std::string> got;
    std::mutex gotMutex;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        char buf[4096];
        while (reading) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
            if (n < 0) continue;
            std::lock_guard<std::mutex> lock(gotMutex);
            got.emplace_back(buf, static_cast<size_t>(n));
        }
    });
    {
        Background bg({"--home", home.Path().string()});
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        const auto lines = bg.WaitLines(3, 30);
        EXPECT_EQ(bg.Stop(), 0);
        reading = false;
        reader.join();
        ASSERT_GE(lines.size(), 3u) << bg.Out() << bg.Err();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], "READY=1\nSTATUS=" + lines[0]);
        // Each outcome line printed is the status, in the order printed.
        std::vector<std::string> statuses;
        for (const auto& d : got)
            if (d.rfind("STATUS=Cadastros: ", 0) == 0) statuses.push_back(d.substr(7));
        ASSERT_GE(statuses.size(), 2u);
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(statuses[i], lines[i + 1]);
    }
    ::close(sock);
    ::unlink(path.c_str());
    int pings = 0;
    for (const auto& d : got) pings += d == "WATCHDOG=1";
    EXPECT_GE(pings, 2);
    for (const auto& d : got)
        EXPECT_TRUE(d == "WATCHDOG=1" || d.rfind("STATUS=Cadastros: run from ", 0) == 0 ||
                    d.rfind("READY=1\n", 0) == 0)
            << d;
}
