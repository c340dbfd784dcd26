// The quorvel-headless program as built, run with --home in a temporary folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

std::string Ini(const qvtest::TestDatabase& db) { return "[CONEXAO]\nBase=" + db.Name() + "\nHost=127.0.0.1\n"; }

}  // namespace

TEST(Headless, HelpAndVersion) {
    auto help = RunHeadless({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("--run CHANNEL"), std::string::npos);
    EXPECT_NE(help.Out.find("--test-connection"), std::string::npos);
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

TEST(Headless, RunWithEverySwitchOffPrintsNothing) {
    qvtest::TestDatabase db;
    db.Exec("INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO, SITE_SEGUNDA) VALUES (60, 'S')");
    qvtest::TempHome home(Ini(db));
    for (const std::string ch : {"cadastros", "produtos", "pedidos", "delivery"}) {
        auto r = RunHeadless({"--home", home.Path().string(), "--run", ch});
        EXPECT_EQ(r.Status, 0) << ch << ": " << r.Err;
        EXPECT_EQ(r.Out, "") << ch;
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
    EXPECT_EQ(r.Err, "O canal Pedidos já está em execução.\n");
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
    EXPECT_EQ(r.Out.rfind("{\"success\":false,\"message\":\"127.0.0.1 - qv_no_such_database - ", 0), 0u) << r.Out;
}
