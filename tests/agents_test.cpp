// One agent per database and channel: a worker holds its channel's advisory lock on the ERP
// database while it runs, so a second agent (another home folder, another machine) skips that
// channel's run exactly as when the home folder's lock file is held.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/ChannelThread.h"
#include "support/TestSupport.h"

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
            " AND objid = " + std::to_string(AdvisoryLockKey(TChannel::Pedidos)) +
            " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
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
