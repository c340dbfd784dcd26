// The service manager's notifications (systemd's NOTIFY_SOCKET protocol), received on a socket of
// the test's own: start-up done, each run's outcome, and the watchdog kept alive by the workers'
// reports and let go when a worker hangs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/FrmQuorvel.h"
#include "app/ServiceNotify.h"
#include "app/SyncSettings.h"
#include "client/thread/ChannelThread.h"
#include "shared/ErrorLog.h"
#include "support/TestSupport.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;

// A datagram socket standing in for systemd's: NOTIFY_SOCKET names it while the object lives.
class NotifySocket {
public:
    explicit NotifySocket(bool abstractName = false) {
        FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name =
            "/tmp/qv-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++Count());
        socklen_t len;
        if (abstractName) {
            FName = "@" + name.substr(1);
            std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        } else {
            FName = FPath = name;
            ::unlink(name.c_str());
            std::memcpy(addr.sun_path, name.data(), name.size());
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
        }
        EXPECT_EQ(::bind(FFd, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ::setenv("NOTIFY_SOCKET", FName.c_str(), 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        ::close(FFd);
        if (!FPath.empty()) ::unlink(FPath.c_str());
    }
    // Every datagram waiting now.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    static int& Count() {
        static int n = 0;
        return n;
    }
    int FFd = -1;
    std::string FName, FPath;
};

// A worker that reports once, then either hangs until released or keeps reporting every 100 ms
// until released.
class THangingWorker : public TChannelThread {
public:
    struct Gate {
        std::mutex M;
        std::condition_variable Cv;
        bool Open = false;
        void Release() {
            {
                std::lock_guard<std::mutex> l(M);
                Open = true;
            }
            Cv.notify_all();
        }
    };
    static std::shared_ptr<THangingWorker> Create(TfrmQuorvel* frm, TChannel c, Gate* gate, bool reporting) {
        return Launch(std::shared_ptr<THangingWorker>(new THangingWorker(frm, c, gate, reporting)), false);
    }

protected:
    THangingWorker(TfrmQuorvel* frm, TChannel c, Gate* gate, bool reporting)
        : TChannelThread(false, frm, c), FGate(gate), FReporting(reporting) {}
    void Execute() override {
        ReportStatus("Pedidos Web");
        ReportLine("Qtd Reg: 1");
        std::unique_lock<std::mutex> l(FGate->M);
        int i = 0;
        while (!FGate->Cv.wait_for(l, 100ms, [&] { return FGate->Open; }))
            if (FReporting) ReportPosition(++i);
    }

private:
    Gate* FGate;
    bool FReporting;
};

int Count(const std::vector<std::string>& v, const std::string& s) {
    int n = 0;
    for (const auto& x : v) n += x == s;
    return n;
}

// Ticks the watchdog as the headless program's loop does, for the time given.
std::vector<std::string> TickFor(TServiceWatchdog& wd, NotifySocket& sock, std::chrono::milliseconds total) {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < end) {
        const auto wait = std::min(wd.Tick(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  end - std::chrono::steady_clock::now()));
        if (wait.count() > 0) std::this_thread::sleep_for(wait);
        for (auto& d : sock.Take()) got.push_back(std::move(d));
    }
    for (auto& d : sock.Take()) got.push_back(std::move(d));
    return got;
}

}  // namespace

TEST(ServiceNotify, WithoutSystemdNothingIsSent) {
    ::unsetenv("NOTIFY_SOCKET");
    ::setenv("WATCHDOG_USEC", "100000", 1);
    const TServiceNotifier n = TServiceNotifier::FromEnvironment();
    ::unsetenv("WATCHDOG_USEC");
    EXPECT_FALSE(n.Enabled());
    EXPECT_FALSE(n.Send("READY=1"));
    qvtest::TempHome home;
    TfrmQuorvel frm;
    std::vector<std::string> journal;
    TServiceWatchdog wd(frm, n, 1s, [&](const std::string& l) { journal.push_back(l); });
    wd.Ready("started");
    EXPECT_GE(wd.Tick(), 1h);  // nothing to keep alive: the loop waits for its timers alone
    EXPECT_TRUE(journal.empty());
}

TEST(ServiceNotify, ReadyAndStatusOnAPathOrAnAbstractSocket) {
    for (const bool abstractName : {false, true}) {
        NotifySocket sock(abstractName);
        const TServiceNotifier n = TServiceNotifier::FromEnvironment();
        ASSERT_TRUE(n.Enabled());
        EXPECT_EQ(n.WatchdogInterval().count(), 0);  // no WATCHDOG_USEC: no watchdog
        qvtest::TempHome home;
        TfrmQuorvel frm;
        TServiceWatchdog wd(frm, n, 1s, {});
        wd.Ready("quorvel-headless started: home /x;\ndatabase erp");
        wd.Status("Pedidos: run from 10:00:00 to 10:00:02: ok");
        EXPECT_EQ(sock.Take(),
                  (std::vector<std::string>{"READY=1\nSTATUS=quorvel-headless started: home /x; database erp",
                                            "STATUS=Pedidos: run from 10:00:00 to 10:00:02: ok"}))
            << abstractName;
    }
}

TEST(ServiceNotify, WatchdogIntervalIsForThisProcessOnly) {
    NotifySocket sock;
    ::setenv("WATCHDOG_USEC", "2000000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    EXPECT_EQ(TServiceNotifier::FromEnvironment().WatchdogInterval(), 2s);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
    EXPECT_EQ(TServiceNotifier::FromEnvironment().WatchdogInterval().count(), 0);
    ::unsetenv("WATCHDOG_PID");
    ::setenv("WATCHDOG_USEC", "abc", 1);
    EXPECT_EQ(TServiceNotifier::FromEnvironment().WatchdogInterval().count(), 0);
}

// A worker that keeps reporting keeps the watchdog alive past its limit; one that hangs stops
// the pings once the limit has passed, and the journal line and the status name its channel.
TEST(ServiceNotify, AHangingWorkerStopsTheWatchdogAndIsNamed) {
    qvtest::TempHome home;
    SetSyncSettings(TSyncSettings());
    NotifySocket sock;
    ::setenv("WATCHDOG_USEC", "200000", 1);  // a ping every 100 ms
    TfrmQuorvel frm;
    std::vector<std::string> journal;
    TServiceWatchdog wd(frm, TServiceNotifier::FromEnvironment(), 1s,
                        [&](const std::string& l) { journal.push_back(l); });
    wd.Ready("started");
    EXPECT_EQ(sock.Take(), std::vector<std::string>{"READY=1\nSTATUS=started"});

    // Cadastros reports every 100 ms for 1.6 s: alive throughout.
    THangingWorker::Gate busy;
    frm.SetWorkerFactory(TChannel::Cadastros, [&](TfrmQuorvel* f) {
        return THangingWorker::Create(f, TChannel::Cadastros, &busy, true);
    });
    ASSERT_EQ(frm.StartWorker(TChannel::Cadastros), TfrmQuorvel::TStartResult::Started);
    auto got = TickFor(wd, sock, 1600ms);
    EXPECT_GE(Count(got, "WATCHDOG=1"), 8) << got.size();
    EXPECT_EQ(Count(got, "WATCHDOG=1"), static_cast<int>(got.size()));
    EXPECT_FALSE(wd.Stalled());
    EXPECT_TRUE(journal.empty());

    // Pedidos reports once, then hangs: the pings go on until its second of silence is over,
    // then stop for good, even after the other worker has ended.
    THangingWorker::Gate hang;
    frm.SetWorkerFactory(TChannel::Pedidos, [&](TfrmQuorvel* f) {
        return THangingWorker::Create(f, TChannel::Pedidos, &hang, false);
    });
    ASSERT_EQ(frm.StartWorker(TChannel::Pedidos), TfrmQuorvel::TStartResult::Started);
    got = TickFor(wd, sock, 600ms);
    EXPECT_GE(Count(got, "WATCHDOG=1"), 3);
    EXPECT_FALSE(wd.Stalled());
    got = TickFor(wd, sock, 1200ms);
    ASSERT_EQ(wd.Stalled(), std::optional<TChannel>(TChannel::Pedidos));
    ASSERT_FALSE(got.empty());
    const std::string line =
        "The channel Pedidos has reported nothing for 1 s (QUORVEL WorkerStallLimit): its worker hangs; the "
        "watchdog is no longer kept alive, so the service will be restarted";
    EXPECT_EQ(got.back(), "STATUS=" + line);
    busy.Release();
    frm.WaitChannelIdle(TChannel::Cadastros);
    EXPECT_TRUE(TickFor(wd, sock, 500ms).empty());
    EXPECT_EQ(journal, std::vector<std::string>{line});
    // The day's log keeps the line too.
    const std::string log = qvtest::ReadFile(ErrorLogPath());
    EXPECT_NE(log.find(line), std::string::npos) << log;
    hang.Release();
    frm.WaitIdle();
}
