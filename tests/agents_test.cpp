// One agent per database and channel: a worker holds its channel's advisory lock on the ERP
// database while it runs, so a second agent (another home folder, another machine) skips that
// channel's run exactly as when the home folder's lock file is held.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PeerSim.h"

#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadBase.h"
#include "support/TestSupport.h"

extern char** environ;

using namespace qv;

namespace {

// A worker that runs until released and counts its runs.
class TGateWorker : public TChannelThread {
public:
    struct Gate {
        std::mutex M;
        std::condition_variable Cv;
        bool Open = false;
        std::atomic<int> Ran{0};
        void Release() {
            {
                std::lock_guard<std::mutex> l(M);
                Open = true;
            }
            Cv.notify_all();
        }
    };
    static std::shared_ptr<TGateWorker> Create(TfrmQuorvel* frm, TChannel c, Gate* gate) {
        return Launch(std::shared_ptr<TGateWorker>(new TGateWorker(frm, c, gate)), false);
    }

protected:
    TGateWorker(TfrmQuorvel* frm, TChannel c, Gate* gate) : TChannelThread(false, frm, c), FGate(gate) {}
    void Execute() override {
        ++FGate->Ran;
        std::unique_lock<std::mutex> l(FGate->M);
        FGate->Cv.wait(l, [&] { return FGate->Open; });
    }

private:
    Gate* FGate;
};

// Settings on the database, Monday open 08:00-22:00.
TSyncSettings On(const std::string& base) {
    TSyncSettings s;
    s.CONEXAO.Base = base;
    s.CONEXAO.Host = "127.0.0.1";
    s.SITE_TIMER_CADASTRO = 60;
    s.Dias[2] = {true, EncodeTime(8, 0, 0), EncodeTime(22, 0, 0)};
    return s;
}

// The sessions holding a channel's advisory lock on the database.
std::string Holders(const qvtest::TestDatabase& db, TChannel c) {
    return db.Scalar(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 AND "
        "classid = " +
        std::to_string(kAdvisoryLockClass) + " AND objid = " + std::to_string(AdvisoryLockKey(c)) +
        " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
}

// A window of its own on a home folder of its own: one agent.
struct Agent {
    qvtest::TempHome Home;
    TfrmQuorvel Frm;
    Agent() {
        Frm.HrIni = EncodeTime(8, 0, 0);
        Frm.HrFim = EncodeTime(22, 0, 0);
        for (TChannel c : kChannels) Frm.SetAtivar(c, true);
    }
};

}  // namespace

TEST(Agents, SecondAgentOnAnotherHomeFindsTheChannelBusyOnTheDatabase) {
    qvtest::TestDatabase db;
    qvtest::ScopedClock clk(EncodeDateTime(2024, 1, 1, 10, 0, 0));  // a Monday
    SetSyncSettings(On(db.Name()));
    TGateWorker::Gate gate;
    TGateWorker::Gate free;
    free.Release();

    auto first = std::make_unique<Agent>();
    first->Frm.SetWorkerFactory(TChannel::Cadastros, [&](TfrmQuorvel* f) {
        return TGateWorker::Create(f, TChannel::Cadastros, &gate);
    });
    EXPECT_EQ(first->Frm.StartWorker(TChannel::Cadastros), TfrmQuorvel::TStartResult::Started);
    EXPECT_EQ(Holders(db, TChannel::Cadastros), "1");
    // The lock lives in a session of its own, named apart from those that read and write.
    EXPECT_EQ(db.Scalar("SELECT a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                        "WHERE l.locktype = 'advisory' AND l.classid = " +
                        std::to_string(kAdvisoryLockClass) +
                        " AND l.objid = " + std::to_string(AdvisoryLockKey(TChannel::Cadastros))),
              "quorvel channel lock");

    {
        // Another home folder: its lock file is free, the database lock is not.
        Agent second;
        for (TChannel c : kChannels)
            second.Frm.SetWorkerFactory(
                c, [&free, c](TfrmQuorvel* f) { return TGateWorker::Create(f, c, &free); });
        EXPECT_EQ(second.Frm.StartWorker(TChannel::Cadastros), TfrmQuorvel::TStartResult::Busy);
        EXPECT_THROW(TGateWorker::Create(&second.Frm, TChannel::Cadastros, &free), EChannelBusy);
        // The timer's start skips the run with a memo line, as for a held lock file.
        second.Frm.ReportLine(TChannel::Cadastros, "previous run");
        second.Frm.tmrEnviaCadastroTimer();
        EXPECT_EQ(second.Frm.MemoLines(TChannel::Cadastros),
                  std::vector<std::string>{"10:00:00 - The channel Cadastros is already running."});
        EXPECT_FALSE(second.Frm.ChannelBusy(TChannel::Cadastros));
        EXPECT_EQ(free.Ran, 0);
        // The refused starts left nothing behind: the lock file is free, one holder on the database.
        TChannelLock lock;
        EXPECT_TRUE(lock.TryAcquire("cadastros"));
        lock.Release();
        EXPECT_EQ(Holders(db, TChannel::Cadastros), "1");
        // Other channels are free.
        EXPECT_EQ(second.Frm.StartWorker(TChannel::Pedidos), TfrmQuorvel::TStartResult::Started);
        second.Frm.WaitIdle();
        EXPECT_EQ(free.Ran, 1);
        // Another database is another ERP: the same channel runs there.
        qvtest::TestDatabase other;
        SetSyncSettings(On(other.Name()));
        EXPECT_EQ(second.Frm.StartWorker(TChannel::Cadastros), TfrmQuorvel::TStartResult::Started);
        second.Frm.WaitIdle();
        EXPECT_EQ(free.Ran, 2);
        SetSyncSettings(On(db.Name()));

        // The first agent's run ends: its lock goes with it, and the second agent runs.
        gate.Release();
        first->Frm.WaitIdle();
        EXPECT_EQ(Holders(db, TChannel::Cadastros), "0");
        second.Frm.tmrEnviaCadastroTimer();
        second.Frm.WaitIdle();
        EXPECT_EQ(free.Ran, 3);
        EXPECT_TRUE(second.Frm.MemoLines(TChannel::Cadastros).empty());
    }
    first.reset();
    SetSyncSettings(TSyncSettings());
}

TEST(Agents, TheLockIsTheSessionsAndGoesWithIt) {
    // A lock held by a session that dies (a killed agent) is free again at once.
    qvtest::TestDatabase db;
    SetSyncSettings(On(db.Name()));
    TGateWorker::Gate gate;
    Agent agent;
    agent.Frm.SetWorkerFactory(
        TChannel::Pedidos, [&](TfrmQuorvel* f) { return TGateWorker::Create(f, TChannel::Pedidos, &gate); });
    // Another agent's session holds the channel: the worker is refused.
    auto other = db.Connect();
    auto q = other->GetQruery();
    q->SetSQL("SELECT pg_try_advisory_lock(" + std::to_string(kAdvisoryLockClass) + ", " +
              std::to_string(AdvisoryLockKey(TChannel::Pedidos)) + ") AS L");
    q->Open();
    ASSERT_TRUE(q->FieldByName("L").AsBoolean());
    EXPECT_EQ(agent.Frm.StartWorker(TChannel::Pedidos), TfrmQuorvel::TStartResult::Busy);
    db.Exec("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND classid = " +
            std::to_string(kAdvisoryLockClass) +
            " AND objid = " + std::to_string(AdvisoryLockKey(TChannel::Pedidos)));
    EXPECT_EQ(agent.Frm.StartWorker(TChannel::Pedidos), TfrmQuorvel::TStartResult::Started);
    EXPECT_EQ(Holders(db, TChannel::Pedidos), "1");
    gate.Release();
    agent.Frm.WaitIdle();
    EXPECT_EQ(Holders(db, TChannel::Pedidos), "0");
    SetSyncSettings(TSyncSettings());
}

TEST(Agents, WithoutTheDatabaseTheRunSaysSoAndRunsNoStep) {
    qvtest::ScopedClock clk(EncodeDateTime(2024, 1, 1, 10, 0, 0));
    SetSyncSettings(On("qv_no_such_database"));
    TGateWorker::Gate gate;
    gate.Release();
    Agent agent;
    agent.Frm.SetWorkerFactory(TChannel::Delivery, [&](TfrmQuorvel* f) {
        return TGateWorker::Create(f, TChannel::Delivery, &gate);
    });
    EXPECT_EQ(agent.Frm.StartWorker(TChannel::Delivery), TfrmQuorvel::TStartResult::Started);
    agent.Frm.WaitIdle();
    EXPECT_EQ(gate.Ran, 0);
    const auto lines = agent.Frm.MemoLines(TChannel::Delivery);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("10:00:00 - Cannot lock the channel on the ERP database - ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("qv_no_such_database"), std::string::npos) << lines[0];
    SetSyncSettings(TSyncSettings());
}

namespace {

// quorvel-headless as built beside the tests, started with its output caught in a file.
struct Headless {
    pid_t Pid = 0;
    std::string ErrPath;
    explicit Headless(const std::vector<std::string>& args) {
        namespace fs = std::filesystem;
        const fs::path bin =
            fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quorvel-headless";
        char errTmpl[] = "/tmp/qvag_err_XXXXXX";
        const int err = mkstemp(errTmpl);
        ErrPath = errTmpl;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, err, 2);
        std::vector<std::string> all{bin.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&Pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) Pid = 0;
        posix_spawn_file_actions_destroy(&fa);
        close(err);
    }
    // The exit status and what it wrote to standard error.
    std::pair<int, std::string> Wait() {
        int st = 0;
        if (Pid > 0) waitpid(Pid, &st, 0);
        std::string err = qvtest::ReadFile(ErrPath);
        unlink(ErrPath.c_str());
        return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), err};
    }
};

}  // namespace

// Two agents on two home folders against one ERP, started at the same moment, each offered the
// same 3,000 new persons by the web service: every person is written once.
TEST(Agents, TwoAgentsOnTwoHomesWriteEachPersonOnce) {
    const std::string key = "AgentsKey1";
    qvtest::TestDatabase db;
    db.Exec(qvtest::ReadFile(std::filesystem::path(QUORVEL_FIXTURES_DIR) / ".." / ".." / "demo" /
                             "demo-data.sql"));
    peersim::TPeerSim sim{{.WebServiceKey = key, .CompanyId = "12345678000199"}};
    sim.Start();
    db.Exec("UPDATE PARAMETROS SET SITE_RDW_HOST='127.0.0.1', SITE_RDW_PORT='" + sim.WebPortText() +
            "', SITE_SINC_REC_PESSOA='S'");
    const int first = std::stoi(db.Scalar("SELECT coalesce(max(ID_SERVIDOR), 0) + 1000 FROM PESSOA"));
    std::string list = R"({"ownsObjects":true,"listHelper":[)";
    for (int i = 0; i < 3000; ++i)
        list += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(first + i) + R"(,"nome":"Agente )" +
                std::to_string(i) + R"(","insert":"S","update":"N","filial":"001","cancelado":"N"})";
    list += "]}";
    // Each request for persons is answered with all of them, as a web service that has not yet
    // been told they arrived would.
    for (int i = 0; i < 3; ++i) sim.QueueReply("RecebePessoa", 200, R"({"success":true,"data":)" + list + "}");

    std::vector<std::unique_ptr<qvtest::TempHome>> homes;
    for (int i = 0; i < 2; ++i) {
        homes.push_back(std::make_unique<qvtest::TempHome>());
        homes.back()->WriteConfig("[CONEXAO]\nBase=" + db.Name() + "\nHost=127.0.0.1\n\n[QUORVEL]\nWebServiceKey=" +
                                  key + "\n");
    }
    auto run = [&](int agent) {
        return std::make_unique<Headless>(
            std::vector<std::string>{"--home", homes[agent]->Path().string(), "--run", "cadastros"});
    };
    auto a = run(0);
    auto b = run(1);
    const auto [sa, ea] = a->Wait();
    const auto [sb, eb] = b->Wait();
    // Both ran, or one found the channel busy on the database and said so.
    for (const auto& [st, err] : {std::pair{sa, ea}, std::pair{sb, eb}}) {
        if (st != 0) EXPECT_NE(err.find("already running"), std::string::npos) << st << " " << err;
    }
    EXPECT_TRUE(sa == 0 || sb == 0) << ea << eb;
    // And a later run of the second agent, offered them again, writes none of them again.
    const auto [sc, ec] = run(1)->Wait();
    EXPECT_EQ(sc, 0) << ec;
    const std::string range =
        " FROM PESSOA WHERE ID_SERVIDOR >= " + std::to_string(first) + " AND ID_SERVIDOR < " + std::to_string(first + 3000);
    EXPECT_EQ(db.Scalar("SELECT count(*) || '/' || count(DISTINCT ID_SERVIDOR)" + range), "3000/3000");
    for (const auto& h : homes) {
        std::error_code ec2;
        EXPECT_TRUE(std::filesystem::is_empty(h->Path() / "inbox" / "pessoa", ec2) || ec2) << h->Path();
    }
}
