// The window's logic: countdown, start rule, opening window and day change, settings loading
// on a real database, one worker per channel (also across processes), ordered reporting.
#include "app/FrmQuorvel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/Platform.h"
#include "app/SyncSettings.h"
#include "client/thread/ChannelThread.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "shared/ErrorLog.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;
using qvtest::RecordingView;

namespace {

// 2024-01-01 was a Monday.
TDateTime Monday(int h, int n, int s) {
    return EncodeDateTime(2024, 1, 1, h, n, s);
}
// Tuesday is the day after Monday, so moving the clock between them crosses midnight and sets off
// the form's day change.
TDateTime Tuesday(int h, int n, int s) {
    return EncodeDateTime(2024, 1, 2, h, n, s);
}

// A worker that runs until released and counts its runs.
class TGateWorker : public TChannelThread {
public:
    // Shared by the test thread and the workers. Open is guarded by M, while Created and Ran are
    // atomics because workers bump them on their own threads and the test reads them. Created
    // counts workers built; Ran counts Execute calls.
    struct Gate {
        std::mutex M;
        std::condition_variable Cv;
        bool Open = false;
        std::atomic<int> Created{0};
        std::atomic<int> Ran{0};
        // Open is set under the lock before the wake-up, so a waiter cannot check the predicate
        // and miss it. The gate never closes again, so later workers pass straight through.
        void Release() {
            {
                std::lock_guard<std::mutex> l(M);
                Open = true;
            }
            Cv.notify_all();
        }
    };
    // The constructor is protected, so the worker is made here with new and handed to Launch
    // together with false. The factory lambdas in the tests call this.
    static std::shared_ptr<TGateWorker> Create(TfrmQuorvel* frm, TChannel c, Gate* gate) {
        return Launch(std::shared_ptr<TGateWorker>(new TGateWorker(frm, c, gate)), false);
    }

protected:
    // Counting in the constructor, before Launch, lets a test see that a start happened without
    // waiting for Execute.
    TGateWorker(TfrmQuorvel* frm, TChannel c, Gate* gate) : TChannelThread(false, frm, c), FGate(gate) {
        ++FGate->Created;
    }
    void Execute() override {
        ++FGate->Ran;
        std::unique_lock<std::mutex> l(FGate->M);
        // Blocks until Release. With the gate already open, the run ends at once, which the tests
        // that only count starts rely on.
        FGate->Cv.wait(l, [&] { return FGate->Open; });
    }

private:
    Gate* FGate;
};

// A worker of two steps: the first waits at the gate (a record being written), the second runs
// only while the worker is not asked to stop.
class TTwoStepWorker : public TChannelThread {
public:
    static std::shared_ptr<TTwoStepWorker> Create(TfrmQuorvel* frm, TChannel c, TGateWorker::Gate* gate,
                                                  std::atomic<int>* second) {
        return Launch(std::shared_ptr<TTwoStepWorker>(new TTwoStepWorker(frm, c, gate, second)), false);
    }

protected:
    TTwoStepWorker(TfrmQuorvel* frm, TChannel c, TGateWorker::Gate* gate, std::atomic<int>* second)
        : TChannelThread(false, frm, c), FGate(gate), FSecond(second) {
        ++FGate->Created;
    }
    void Execute() override {
        {
            ++FGate->Ran;
            std::unique_lock<std::mutex> l(FGate->M);
            FGate->Cv.wait(l, [&] { return FGate->Open; });
        }
        // The first step is not cut short, and _Finalizar is read only after it. A stop asked for
        // during the wait therefore leaves FSecond unchanged, which the program-stop test checks.
        if (!_Finalizar) ++*FSecond;
    }

private:
    TGateWorker::Gate* FGate;
    std::atomic<int>* FSecond;
};

// A worker that makes a fixed series of reports.
class TReportingWorker : public TChannelThread {
public:
    static std::shared_ptr<TReportingWorker> Create(TfrmQuorvel* frm, TChannel c, int n) {
        return Launch(std::shared_ptr<TReportingWorker>(new TReportingWorker(frm, c, n)), false);
    }

protected:
    TReportingWorker(TfrmQuorvel* frm, TChannel c, int n) : TChannelThread(false, frm, c), FCount(n) {}
    void Execute() override {
        // Each round makes four reports in a fixed order: status, max, position, line. The
        // reporting test finds report k of round i at index 4 * i + k, and the position always
        // stays one below the max.
        for (int i = 0; i < FCount; ++i) {
            ReportStatus("s" + std::to_string(i));
            ReportMax(i + 1);
            ReportPosition(i);
            // The channel's name in the text tells the four threads' lines apart; the time prefix
            // seen in the memo is not added here.
            ReportLine(std::string(ChannelName(Channel())) + " " + std::to_string(i));
        }
    }

private:
    int FCount;
};

// A worker whose steps record that they ran; the second one ends the run.
class TStepWorker : public TChannelThread {
public:
    static std::shared_ptr<TStepWorker> Create(TfrmQuorvel* frm, std::vector<std::string>* log) {
        return Launch(std::shared_ptr<TStepWorker>(new TStepWorker(frm, log)), false);
    }

protected:
    TStepWorker(TfrmQuorvel* frm, std::vector<std::string>* log)
        : TChannelThread(false, frm, TChannel::Cadastros), FLog(log) {}
    void Execute() override {
        // Each step is paired with a switch of the sync settings. In the steps test, with
        // PARAMETROS on, SECAO off, and GRUPO and FRETE on, the log is A, C: B is skipped by its
        // switch and D because C set _Finalizar.
        RunSteps(this, {{&TSyncSettings::SITE_SINC_PARAMETROS, &TStepWorker::A},
                        {&TSyncSettings::SITE_SINC_SECAO, &TStepWorker::B},
                        {&TSyncSettings::SITE_SINC_GRUPO, &TStepWorker::C},
                        {&TSyncSettings::SITE_SINC_FRETE, &TStepWorker::D}});
    }

private:
    void A() { FLog->push_back("A"); }
    void B() { FLog->push_back("B"); }
    void C() {
        FLog->push_back("C");
        // Ends the run from inside a step: the steps after this one do not run, whatever their
        // switches say.
        _Finalizar = true;
    }
    void D() { FLog->push_back("D"); }
    std::vector<std::string>* FLog;
};

// A worker whose run writes the given memo and log lines, then raises when asked; its
// preparation fails when asked (as a worker whose connections cannot be made).
class TOutcomeWorker : public TChannelThread {
public:
    // Memo lines go out through ReportLine and Log lines through WriteErrorLog. A non-empty Raise
    // is thrown out of Execute, and FailPreparation marks the worker finished before it runs.
    struct Plan {
        std::vector<std::string> Memo, Log;
        std::string Raise;
        bool FailPreparation = false;
    };
    static std::shared_ptr<TOutcomeWorker> Create(TfrmQuorvel* frm, const Plan& plan) {
        return Launch(std::shared_ptr<TOutcomeWorker>(new TOutcomeWorker(frm, plan)), false);
    }

protected:
    TOutcomeWorker(TfrmQuorvel* frm, const Plan& plan)
        : TChannelThread(false, frm, TChannel::Pedidos), FPlan(plan) {
        // Setting _Finalizar in the constructor makes this worker look like one whose preparation
        // failed; the form then reports "its preparation failed (no step ran)".
        if (FPlan.FailPreparation) _Finalizar = true;
    }
    void Execute() override {
        if (_Finalizar) return;
        for (const auto& m : FPlan.Memo) ReportLine(m);
        for (const auto& l : FPlan.Log) WriteErrorLog(l);
        // The exception leaves Execute uncaught, and the run's outcome must read "stopped by an
        // error: " followed by its text.
        if (!FPlan.Raise.empty()) throw Exception(FPlan.Raise);
    }

private:
    Plan FPlan;
};

// Settings with Monday open 08:00-22:00, every status flag on, Tuesday closed, Wednesday open.
TSyncSettings OpenMonday() {
    TSyncSettings s;
    s.SITE_TIMER_CADASTRO = 60;
    s.SITE_TIMER_PRODUTO = 600;
    s.SITE_TIMER_PEDIDO = 90;
    s.SITE_TIMER_DELIVERY = 0;
    // Each day entry holds whether the day is open, then its opening and closing times. Entries 2,
    // 3 and 4 are Monday, Tuesday and Wednesday, and Tuesday keeps hours although it is closed.
    s.Dias[2] = {true, EncodeTime(8, 0, 0), EncodeTime(22, 0, 0)};
    s.Dias[3] = {false, EncodeTime(8, 0, 0), EncodeTime(22, 0, 0)};
    s.Dias[4] = {true, EncodeTime(9, 0, 0), EncodeTime(18, 0, 0)};
    s.SITE_STATUS_CADASTRO = s.SITE_STATUS_PRODUTO = s.SITE_STATUS_PEDIDO = s.SITE_STATUS_DELIVERY = true;
    return s;
}

std::string IniFor(const qvtest::TestDatabase& db) {
    // Only the database name and host are written. The load test shows that port 5432, the user
    // and the password then come from defaults.
    return "[CONEXAO]\nBase=" + db.Name() + "\nHost=127.0.0.1\n";
}

// Points the autostart entry into the temporary home for the life of the object.
class ScopedAutostartHome {
public:
    explicit ScopedAutostartHome(const std::filesystem::path& home) {
        // The old value is kept only when the variable was set, so the destructor can tell
        // restoring it from removing it; later tests find the environment as before.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) FOld = old, FHad = true;
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    }
    ~ScopedAutostartHome() {
        if (FHad)
            setenv("XDG_CONFIG_HOME", FOld.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

private:
    std::string FOld;
    bool FHad = false;
};

// A PARAMETROS row with Monday open 08:00-22:00 and the given periods.
std::string InsertParametros(int cad, int prod, int ped, int del) {
    // The values after the four periods give Monday open 08:00-22:00, Tuesday closed with hours
    // 07:00-23:00, and status flags S, N, S, N. Cadastros and Pedidos are on; Produtos and
    // Delivery are off.
    return "INSERT INTO PARAMETROS "
           "(SITE_TIMER_CADASTRO,SITE_TIMER_PRODUTO,SITE_TIMER_PEDIDO,SITE_TIMER_DELIVERY,"
           "SITE_SEGUNDA,SITE_SEGUNDA_ABRE,SITE_SEGUNDA_FECHA,SITE_TERCA,SITE_TERCA_ABRE,SITE_TERCA_FECHA,"
           "SITE_STATUS_CADASTRO,SITE_STATUS_PRODUTO,SITE_STATUS_PEDIDO,SITE_STATUS_DELIVERY) VALUES (" +
           std::to_string(cad) + "," + std::to_string(prod) + "," + std::to_string(ped) + "," +
           std::to_string(del) + ",'S','08:00','22:00','N','07:00','23:00','S','N','S','N');";
}

}  // namespace

TEST(Countdown, Texts) {
    const std::pair<int, const char*> cases[] = {{600, "06:00"}, {59, "00:59"},     {90, "00:90"},
                                                 {100, "01:00"}, {12345, "123:45"}, {-3, "-00:03"},
                                                 {0, "00:00"},   {-1, "-00:01"},    {-600, "-06:00"}};
    // The counter is shown as two groups of digits, v / 100 and v % 100, not as minutes and
    // seconds: 90 gives "00:90", 600 gives "06:00" and 12345 gives "123:45". A negative value gets
    // a minus before the digits of its size, so -3 gives "-00:03".
    for (const auto& [v, text] : cases) EXPECT_EQ(CountdownText(v), text) << v;
}

TEST(Countdown, TicksDownIntoNegativeAndResetsWhenTheChannelFires) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(Monday(10, 0, 0));
    SetSyncSettings(OpenMonday());
    RecordingView view;
    TfrmQuorvel frm(&view);
    // The form's counters start from its own values, 10 for Cadastros and 100 for Delivery, as the
    // labels show; setting the sync settings alone does not load them.
    EXPECT_EQ(frm.CountdownLabel(TChannel::Cadastros), "00:10");  // before the settings
    EXPECT_EQ(frm.CountdownLabel(TChannel::Delivery), "01:00");
    // tmr1Ori is the value the counter is reloaded from, and tmr1 is the live count; both are set
    // so the test starts from 60.
    frm.tmr1Ori = 60;
    frm.tmr1 = 60;
    // Each countdown tick lowers every channel's counter by one: 60 becomes 59, shown as "00:59".
    frm.tmrTempoTimer();
    EXPECT_EQ(frm.CountdownLabel(TChannel::Cadastros), "00:59");
    for (int i = 0; i < 59; ++i) frm.tmrTempoTimer();
    EXPECT_EQ(frm.CountdownLabel(TChannel::Cadastros), "00:00");
    // The 60th tick brought the counter to 0. This one takes it to -1, since nothing reloads it
    // until the channel fires.
    frm.tmrTempoTimer();
    EXPECT_EQ(frm.CountdownLabel(TChannel::Cadastros), "-00:01");
    // 0 less 61 ticks is -61, shown as "-00:61".
    EXPECT_EQ(frm.CountdownLabel(TChannel::Produtos), "-00:61");  // period 0: straight into negatives
    // The check box is clear: the firing resets the countdown and starts nothing.
    frm.tmrEnviaCadastroTimer();
    // The firing reloads the counter from tmr1Ori whether or not a worker starts, so the countdown
    // restarts at 60.
    EXPECT_EQ(frm.Countdown(TChannel::Cadastros), 60);
    EXPECT_FALSE(frm.ChannelBusy(TChannel::Cadastros));
    frm.tmrTempoTimer();
    EXPECT_EQ(frm.CountdownLabel(TChannel::Cadastros), "00:59");
    // Every tick is also pushed to the view: the last countdown event for Cadastros must match the
    // label.
    auto shown = view.Of("countdown", TChannel::Cadastros);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().Text, "00:59");
}

TEST(StartRule, BoundsOfTheOpeningWindow) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(Monday(7, 0, 0));
    TSyncSettings s = OpenMonday();
    SetSyncSettings(s);
    TGateWorker::Gate gate;
    // With the gate open, each worker returns at once, so waiting for the channel never blocks.
    gate.Release();  // workers end at once
    TfrmQuorvel frm;
    frm.SetWorkerFactory(TChannel::Pedidos,
                         [&](TfrmQuorvel* f) { return TGateWorker::Create(f, TChannel::Pedidos, &gate); });
    // The window is set directly rather than loaded, so only the hour and the box decide. As the
    // cases show, both bounds are exclusive.
    frm.HrIni = EncodeTime(8, 0, 0);
    frm.HrFim = EncodeTime(22, 0, 0);
    frm.SetAtivar(TChannel::Pedidos, true);

    const struct {
        TDateTime At;
        bool Starts;
    } cases[] = {
        {Monday(8, 0, 0), false},  {Monday(8, 0, 1), true},    {Monday(21, 59, 59), true},
        {Monday(22, 0, 0), false}, {Monday(7, 59, 59), false}, {Monday(23, 0, 0), false},
    };
    for (const auto& c : cases) {
        clk.Set(c.At);
        // Created counts workers built; its growth over one firing is 1 for a start and 0
        // otherwise.
        const int before = gate.Created;
        frm.tmrPedidoTimer();
        // Waiting keeps the next case from finding the channel still busy, which would start
        // nothing at any hour.
        frm.WaitChannelIdle(TChannel::Pedidos);
        EXPECT_EQ(gate.Created - before, c.Starts ? 1 : 0) << FormatDateTime("hh:nn:ss", c.At);
    }
    // A clear check box starts nothing even inside the window, and leaves the memo alone.
    clk.Set(Monday(12, 0, 0));
    frm.SetAtivar(TChannel::Pedidos, false);
    // The form's own ReportLine keeps the text as given, with no time prefix, so the memo can be
    // compared exactly.
    frm.ReportLine(TChannel::Pedidos, "kept");
    const int before = gate.Created;
    frm.tmrPedidoTimer();
    EXPECT_EQ(gate.Created, before);
    EXPECT_EQ(frm.MemoLines(TChannel::Pedidos), std::vector<std::string>{"kept"});
    // Ticked again: the memo is cleared just before the worker starts.
    frm.SetAtivar(TChannel::Pedidos, true);
    frm.tmrPedidoTimer();
    frm.WaitChannelIdle(TChannel::Pedidos);
    EXPECT_EQ(gate.Created, before + 1);
    EXPECT_TRUE(frm.MemoLines(TChannel::Pedidos).empty());
}

TEST(OpeningWindow, OpenClosedAndDayChange) {
    qvtest::TestDatabase db;
    db.Exec(InsertParametros(60, 600, 90, 120));
    qvtest::TempHome home(IniFor(db));
    // One second before midnight, so the later clock move crosses into Tuesday.
    qvtest::ScopedClock clk(Monday(23, 59, 59));
    RecordingView view;
    TfrmQuorvel frm(&view);
    frm.LoadSettings();
    // Monday is open: its hours and the status flags (S, N, S, N).
    EXPECT_EQ(ToMilliseconds(frm.HrIni.load()), ToMilliseconds(EncodeTime(8, 0, 0)));
    EXPECT_EQ(ToMilliseconds(frm.HrFim.load()), ToMilliseconds(EncodeTime(22, 0, 0)));
    EXPECT_TRUE(frm.Cadastro);
    EXPECT_FALSE(frm.Produto);
    EXPECT_TRUE(frm.Pedido);
    EXPECT_FALSE(frm.Delivery);
    // The boxes are ticked at load from today's status flags: S for Cadastros, N for Produtos.
    EXPECT_TRUE(frm.Ativar(TChannel::Cadastros));
    EXPECT_FALSE(frm.Ativar(TChannel::Produtos));

    // The settings are not read again: opening Tuesday in the database now changes nothing.
    db.Exec("UPDATE PARAMETROS SET SITE_TERCA='S'");
    view.Clear();
    // A tick on the same day reloads nothing and sends no box change to the view.
    frm.tmrTempoTimer();  // still Monday
    EXPECT_TRUE(view.Of("ativar").empty());
    clk.Set(Tuesday(0, 0, 1));
    frm.tmrTempoTimer();  // first tick after midnight: Tuesday is closed
    // Tuesday's stored hours, 07:00-23:00, are not used: a closed day gets zero for both ends.
    EXPECT_EQ(ToMilliseconds(frm.HrIni.load()), 0);
    EXPECT_EQ(ToMilliseconds(frm.HrFim.load()), 0);
    EXPECT_FALSE(frm.Cadastro);  // today's flags: a closed day
    // The boxes stay as they were: they are the operator's.
    EXPECT_TRUE(frm.Ativar(TChannel::Cadastros));
    EXPECT_FALSE(frm.Ativar(TChannel::Produtos));
    EXPECT_TRUE(view.Of("ativar").empty());
    // A ticked box on a closed day starts nothing: the window is 00:00 to 00:00.
    TGateWorker::Gate gate;
    gate.Release();
    frm.SetWorkerFactory(TChannel::Cadastros,
                         [&](TfrmQuorvel* f) { return TGateWorker::Create(f, TChannel::Cadastros, &gate); });
    clk.Set(Tuesday(12, 0, 0));
    frm.tmrEnviaCadastroTimer();
    EXPECT_EQ(gate.Created, 0);

    // A week on, Monday again: its hours come back at the first tick, the boxes still untouched.
    clk.Set(EncodeDateTime(2024, 1, 8, 0, 0, 1));
    view.Clear();
    // The first tick of the new day brings back Monday's hours and flags from the settings read at
    // load, not from the database, whose Tuesday change stays unseen.
    frm.tmrTempoTimer();
    EXPECT_EQ(ToMilliseconds(frm.HrIni.load()), ToMilliseconds(EncodeTime(8, 0, 0)));
    EXPECT_TRUE(frm.Cadastro);
    EXPECT_TRUE(frm.Ativar(TChannel::Cadastros));
    EXPECT_FALSE(frm.Ativar(TChannel::Produtos));
    EXPECT_TRUE(view.Of("ativar").empty());
    // One second past the opening, the first moment the exclusive window allows a start.
    clk.Set(EncodeDateTime(2024, 1, 8, 8, 0, 1));
    frm.tmrEnviaCadastroTimer();
    frm.WaitChannelIdle(TChannel::Cadastros);
    EXPECT_EQ(gate.Created, 1);
}

TEST(OpeningWindow, DayChangeAlsoSeenByAChannelFiringFirst) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(Monday(21, 0, 0));
    SetSyncSettings(OpenMonday());
    // The form is built before the database and config exist. LoadSettings below reads them, so
    // construction does not need them.
    TfrmQuorvel frm;
    // Same state as after a load on Monday.
    qvtest::TestDatabase db;
    db.Exec(InsertParametros(60, 60, 60, 60));
    home.WriteConfig(IniFor(db));
    frm.LoadSettings();
    TGateWorker::Gate gate;
    gate.Release();
    frm.SetWorkerFactory(TChannel::Cadastros,
                         [&](TfrmQuorvel* f) { return TGateWorker::Create(f, TChannel::Cadastros, &gate); });
    // Tuesday is closed: a firing just after midnight, before any countdown tick, starts nothing.
    clk.Set(Tuesday(0, 0, 0));
    frm.SetAtivar(TChannel::Cadastros, true);
    // No countdown tick has run since midnight, so the firing itself must see the new day and put
    // Tuesday's closed window over this wide one.
    frm.HrIni = TDateTime();  // even a window that would let it through is replaced
    frm.HrFim = EncodeTime(23, 59, 59);
    clk.Set(Tuesday(10, 0, 0));
    frm.tmrEnviaCadastroTimer();
    EXPECT_EQ(gate.Created, 0);
    EXPECT_TRUE(frm.Ativar(TChannel::Cadastros));  // the operator's tick stays
}

TEST(OpeningWindow, DayChangeRenewsTheHoursAndKeepsTheOperatorsBoxes) {
    // Monday 08:00-22:00 and Tuesday 09:00-18:00, both open; the status flags tick Cadastros and
    // Pedidos and clear Produtos and Delivery.
    qvtest::TestDatabase db;
    db.Exec(InsertParametros(60, 60, 60, 60));
    // Opens Tuesday with its own hours, so the day change must bring in 09:00-18:00 instead of
    // Monday's.
    db.Exec("UPDATE PARAMETROS SET SITE_TERCA='S', SITE_TERCA_ABRE='09:00', SITE_TERCA_FECHA='18:00'");
    qvtest::TempHome home(IniFor(db));
    qvtest::ScopedClock clk(Monday(20, 0, 0));
    RecordingView view;
    TfrmQuorvel frm(&view);
    frm.LoadSettings();
    // One gate per channel, all open, indexed by ChannelIndex so that each channel's starts are
    // counted apart.
    std::array<TGateWorker::Gate, 4> gates;
    for (TChannel c : kChannels) {
        gates[ChannelIndex(c)].Release();
        frm.SetWorkerFactory(
            c, [&gates, c](TfrmQuorvel* f) { return TGateWorker::Create(f, c, &gates[ChannelIndex(c)]); });
    }
    // The operator clears Cadastros and ticks Produtos during the evening.
    frm.SetAtivar(TChannel::Cadastros, false);
    frm.SetAtivar(TChannel::Produtos, true);
    view.Clear();

    clk.Set(Tuesday(0, 0, 1));
    frm.tmrTempoTimer();
    EXPECT_EQ(ToMilliseconds(frm.HrIni.load()), ToMilliseconds(EncodeTime(9, 0, 0)));
    EXPECT_EQ(ToMilliseconds(frm.HrFim.load()), ToMilliseconds(EncodeTime(18, 0, 0)));
    // The operator's clear of Cadastros and tick of Produtos stay through the day change, and the
    // other two keep their values from the load.
    const bool expected[4] = {false, true, true, false};  // Cadastros cleared stays cleared, ...
    for (TChannel c : kChannels) EXPECT_EQ(frm.Ativar(c), expected[ChannelIndex(c)]) << ChannelName(c);
    EXPECT_TRUE(view.Of("ativar").empty());  // nothing sent to the boxes

    // Inside Tuesday's hours only the ticked channels start; outside them none.
    clk.Set(Tuesday(8, 30, 0));
    for (TChannel c : kChannels) frm.ChannelTimer(c);
    frm.WaitIdle();
    for (TChannel c : kChannels) EXPECT_EQ(gates[ChannelIndex(c)].Created, 0) << ChannelName(c);
    clk.Set(Tuesday(10, 0, 0));
    // At 10:00 only the channels whose boxes are ticked start, one worker each.
    for (TChannel c : kChannels) frm.ChannelTimer(c);
    frm.WaitIdle();
    for (TChannel c : kChannels)
        EXPECT_EQ(gates[ChannelIndex(c)].Created, expected[ChannelIndex(c)] ? 1 : 0) << ChannelName(c);
}

TEST(StartSummary, NextRunOfEachChannel) {
    qvtest::TestDatabase db;
    db.Exec(InsertParametros(60, 600, 90, 0));  // Monday 08:00-22:00; flags S, N, S, N
    qvtest::TempHome home(IniFor(db));
    // The port 5432 is not in the config; it is the default seen in the load test.
    const std::string head =
        "home " + home.Path().string() + "; database " + db.Name() + " on 127.0.0.1:5432";
    // Next runs step from the clock by the period, and the first one strictly inside the window
    // counts. At 10:00:00 that gives 10:01:00 and 10:01:30. From 06:00:30, 60 s steps reach
    // 08:00:30, and so do 90 s steps, since 7200 s is 80 × 90. From 07:59:00, Cadastros fires at
    // 08:00:00 itself, which is not inside, so its next run is 08:01:00. From 21:59:30, the next
    // firings, 22:00:30 and 22:01:00, are past closing.
    const struct {
        const char* Name;
        TDateTime At;
        std::string Channels;
    } cases[] = {
        {"inside the window", Monday(10, 0, 0),
         "; Cadastros every 60 s, next run 10:01:00; Produtos off; Pedidos every 90 s, next run 10:01:30; "
         "Delivery off"},
        {"before opening: the first firing after 08:00:00", Monday(6, 0, 30),
         "; Cadastros every 60 s, next run 08:00:30; Produtos off; Pedidos every 90 s, next run 08:00:30; "
         "Delivery off"},
        {"a firing on the opening time itself starts nothing", Monday(7, 59, 0),
         "; Cadastros every 60 s, next run 08:01:00; Produtos off; Pedidos every 90 s, next run 08:00:30; "
         "Delivery off"},
        {"after closing", Monday(21, 59, 30),
         "; Cadastros every 60 s, no run left today (open 08:00:00 to 22:00:00); Produtos off; "
         "Pedidos every 90 s, no run left today (open 08:00:00 to 22:00:00); Delivery off"},
        {"a closed day", Tuesday(10, 0, 0), "; Cadastros off; Produtos off; Pedidos off; Delivery off"},
    };
    for (const auto& c : cases) {
        // A fresh form and clock per case, so each load's countdowns begin at that moment.
        qvtest::ScopedClock clk(c.At);
        TfrmQuorvel frm;
        frm.LoadSettings();
        EXPECT_EQ(frm.StartSummary(), head + c.Channels) << c.Name;
    }
    // The operator's boxes count, and so does a period that never fires; Tuesday closed.
    qvtest::ScopedClock clk(Tuesday(10, 0, 0));
    TfrmQuorvel frm;
    frm.LoadSettings();
    // With every box ticked, the summary names each period but still says closed today; Delivery's
    // 0 s period gets its own wording.
    for (TChannel c : kChannels) frm.SetAtivar(c, true);
    EXPECT_EQ(frm.StartSummary(),
              head +
                  "; Cadastros every 60 s, closed today; Produtos every 600 s, closed today; "
                  "Pedidos every 90 s, closed today; Delivery on, but its period is 0 s: it "
                  "never runs");
    EXPECT_FALSE(frm.NextRun(TChannel::Cadastros).has_value());
    // Monday at 10:00 after 20 ticks of the countdown: the next firing is 40 s away.
    clk.Set(Monday(10, 0, 0));
    frm.tmrTempoTimer();  // the day changes back to an open day (the fixed clock jumps back)
    for (int i = 0; i < 19; ++i) frm.tmrTempoTimer();
    // NextRun counts from the live counter, not from the period: 40 left, not 60.
    const auto next = frm.NextRun(TChannel::Cadastros);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", *next), "2024-01-01 10:00:40");
}

TEST(LoadSettings, ReadsEverySettingFromTheFirstRow) {
    qvtest::TestDatabase db;
    db.Exec(InsertParametros(60, 600, 90, 120));
    db.Exec(
        "UPDATE PARAMETROS SET SITE_RDW_HOST='loja.example', SITE_RDW_PORT='8080', "
        "SITE_RDW_BASE='12345678000199',"
        " SITE_POS_CONTROLE_KEY='k1', SITE_POS_CONTROLE_USER='u1', SITE_POS_CONTROLE_PASS='p1',"
        " SITE_POS_CONTROLE_URL='https://pos.example/', SITE_FTP_HOST='ftp.example', SITE_FTP_USER='fu',"
        " SITE_FTP_PASS='fp', SITE_FTP_DIRO='/tmp/o ', SITE_FTP_DIRD='/d', SITE_FTP_PORT='21',"
        " SITE_INI_PDV='/opt/pdv/config.ini', SITE_ACEITA_AUTOMATICO='S', SITE_SINC_SECAO='S',"
        " SITE_SINC_DELIVERY='S', SITE_SINC_REC_PEDIDO='s'");
    // The second row holds periods 1 to 4. tmr1Ori still reading 60 shows that every value comes
    // from the row inserted first.
    db.Exec(InsertParametros(1, 2, 3, 4));  // a second row is ignored
    qvtest::TempHome home(IniFor(db));
    qvtest::ScopedClock clk(Monday(10, 0, 0));
    RecordingView view;
    TfrmQuorvel frm(&view);
    frm.LoadSettings();

    const TSyncSettings& s = SyncSettings();
    EXPECT_EQ(s.CONEXAO.Base, db.Name());
    EXPECT_EQ(s.CONEXAO.Host, "127.0.0.1");
    // Port, user and password are not in the config; these are the defaults filled in when the
    // config leaves them out.
    EXPECT_EQ(s.CONEXAO.Port, "5432");
    EXPECT_EQ(s.CONEXAO.User, "postgres");
    EXPECT_EQ(s.CONEXAO.Pass, "280946");
    EXPECT_EQ(s.SITE_RDW_HOST, "loja.example");
    EXPECT_EQ(s.SITE_RDW_PORT, "8080");
    EXPECT_EQ(s.SITE_RDW_BASE, "12345678000199");
    EXPECT_EQ(s.SITE_POS_CONTROLE_KEY, "k1");
    EXPECT_EQ(s.SITE_POS_CONTROLE_USER, "u1");
    EXPECT_EQ(s.SITE_POS_CONTROLE_PASS, "p1");
    EXPECT_EQ(s.SITE_POS_CONTROLE_URL, "https://pos.example/");
    EXPECT_EQ(s.SITE_FTP_HOST, "ftp.example");
    EXPECT_EQ(s.SITE_FTP_DIRO, "/tmp/o ");  // as stored
    EXPECT_EQ(s.SITE_FTP_PORT, "21");
    EXPECT_EQ(s.SITE_INI_PDV, "/opt/pdv/config.ini");
    EXPECT_TRUE(s.SITE_SINC_SECAO);
    EXPECT_TRUE(s.SITE_SINC_DELIVERY);
    EXPECT_FALSE(s.SITE_SINC_REC_PEDIDO);  // "s" is not "S"
    EXPECT_FALSE(s.SITE_SINC_PRODUTO);
    // AceiteAuto keeps the column's raw text rather than a true/false value.
    EXPECT_EQ(frm.AceiteAuto, "S");

    EXPECT_EQ(frm.tmr1Ori, 60);
    EXPECT_EQ(frm.tmr2Ori, 600);
    EXPECT_EQ(frm.tmr3Ori, 90);
    EXPECT_EQ(frm.tmr4Ori, 120);
    // The live counter starts at the loaded period, and the timer interval is the period in
    // milliseconds: 600 s gives 600000.
    EXPECT_EQ(frm.tmr2.load(), 600);
    EXPECT_EQ(frm.CountdownLabel(TChannel::Cadastros), "00:60");  // the digits, not minutes
    EXPECT_EQ(frm.CountdownLabel(TChannel::Produtos), "06:00");
    EXPECT_EQ(frm.CountdownLabel(TChannel::Pedidos), "00:90");
    EXPECT_EQ(frm.CountdownLabel(TChannel::Delivery), "01:20");
    EXPECT_EQ(frm.Timer(TTimerId::tmrEnviaProduto).Interval, 600000);
    for (TChannel c : kChannels) EXPECT_TRUE(frm.Timer(ChannelTimerId(c)).Enabled);
    auto countdowns = view.Of("countdown", TChannel::Produtos);
    // Loading pushes the Produtos countdown to the view exactly once.
    ASSERT_EQ(countdowns.size(), 1u);
    EXPECT_EQ(countdowns[0].Text, "06:00");
    EXPECT_FALSE(view.Of("timers").empty());
}

TEST(LoadSettings, NoRowGivesEmptySettingsAndTimersThatNeverFire) {
    qvtest::TestDatabase db;
    qvtest::TempHome home(IniFor(db));
    qvtest::ScopedClock clk(Monday(10, 0, 0));
    TfrmQuorvel frm;
    frm.LoadSettings();
    const TSyncSettings& s = SyncSettings();
    EXPECT_EQ(s.SITE_RDW_HOST, "");
    EXPECT_FALSE(s.SITE_SINC_PARAMETROS);
    EXPECT_EQ(ToMilliseconds(frm.HrIni.load()), 0);
    for (TChannel c : kChannels) {
        // A missing row yields an interval of 0, which is what makes the timers never fire; the
        // labels show 0 and no box is ticked.
        EXPECT_EQ(frm.Timer(ChannelTimerId(c)).Interval, 0) << ChannelName(c);
        EXPECT_EQ(frm.CountdownLabel(c), "00:00");
        EXPECT_FALSE(frm.Ativar(c));
    }
}

TEST(LoadSettings, ExtraSiteColumnsAreSelectedAndIgnored) {
    qvtest::TestDatabase db;
    // The third column's name holds a doubled quote and text that would end the statement if it
    // were spliced in unquoted. Afterwards, the row count shows PARAMETROS still there with one
    // row, and tmr1Ori at 30 shows the extra columns did not disturb the load.
    db.Exec(
        "ALTER TABLE PARAMETROS ADD SITE_EXTRA varchar(20) DEFAULT 'x';"
        "ALTER TABLE PARAMETROS ADD \"site_Mixed\" integer;"
        "ALTER TABLE PARAMETROS ADD \"site_a\"\"b; drop table parametros --\" integer;");
    db.Exec(InsertParametros(30, 30, 30, 30));
    qvtest::TempHome home(IniFor(db));
    qvtest::ScopedClock clk(Monday(10, 0, 0));
    TfrmQuorvel frm;
    frm.LoadSettings();
    EXPECT_EQ(frm.tmr1Ori, 30);
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM PARAMETROS"), "1");
}

TEST(LoadSettings, StartUpFailures) {
    struct Case {
        const char* Name;
        std::string Ini;
        std::string Sql;
        std::string Expect;  // the error shown starts with / contains this
        bool Contains;
    };
    qvtest::TestDatabase db;
    db.Exec(InsertParametros(60, 60, 60, 60));
    qvtest::TestDatabase db2;
    // Without SITE_TIMER_PEDIDO the settings query fails, and the error must name the column. The
    // check lowercases the text, since PostgreSQL folds unquoted names to lowercase.
    db2.Exec("ALTER TABLE PARAMETROS DROP COLUMN SITE_TIMER_PEDIDO");
    // A lowercase section with a base of blanks gives the same text as a missing file, "Base
    // Invalid!". A missing database is matched by its name in the error.
    const Case cases[] = {
        {"missing ini", "", "", "Base Invalid!", false},
        {"no host", "[CONEXAO]\nBase=" + db.Name() + "\n", "", "Host Invalid!", false},
        {"blank base", "[conexao]\nbase =   \nhost=127.0.0.1\n", "", "Base Invalid!", false},
        {"missing column", IniFor(db2), "", "site_timer_pedido", true},
        {"missing database", "[CONEXAO]\nBase=qv_no_such_database\nHost=127.0.0.1\n", "",
         "qv_no_such_database", true},
    };
    for (const auto& c : cases) {
        qvtest::TempHome home(c.Ini);
        ScopedAutostartHome autostart(home.Path());
        qvtest::ScopedClock clk(Monday(10, 0, 0));
        RecordingView view;
        TfrmQuorvel frm(&view);
        // The second option turns autostart on, as the autostart test shows; a failed start must
        // still write no entry.
        EXPECT_FALSE(frm.FormCreate({false, true})) << c.Name;
        auto errors = view.Of("error");
        ASSERT_EQ(errors.size(), 1u) << c.Name;
        if (c.Contains) {
            std::string lower = errors[0].Text;
            // The cast to unsigned char keeps std::tolower defined for bytes above 127.
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_NE(lower.find(c.Expect), std::string::npos) << c.Name << ": " << errors[0].Text;
        } else {
            EXPECT_EQ(errors[0].Text, c.Expect) << c.Name;
        }
        // Nothing armed, boxes clear, the window stays visible.
        for (TChannel ch : kChannels) {
            EXPECT_FALSE(frm.Timer(ChannelTimerId(ch)).Enabled) << c.Name;
            EXPECT_FALSE(frm.Ativar(ch)) << c.Name;
        }
        EXPECT_FALSE(frm.Minimizar) << c.Name;
        EXPECT_FALSE(frm.SettingsLoaded());
        // No autostart entry, and nothing in the error log.
        EXPECT_FALSE(std::filesystem::exists(AutostartEntryPath())) << c.Name;
        EXPECT_FALSE(std::filesystem::exists(ErrorLogPath())) << c.Name;
        frm.tmrTempoTimer();
        // A failed start leaves the Cadastros counter at 0, not its first value of 10, so a single
        // tick shows -1.
        EXPECT_EQ(frm.CountdownLabel(TChannel::Cadastros), "-00:01") << c.Name;
    }
}

TEST(FormCreate, SucceedsAndAsksToHideOnce) {
    qvtest::TestDatabase db;
    db.Exec(InsertParametros(60, 60, 60, 60));
    qvtest::TempHome home(IniFor(db));
    qvtest::ScopedClock clk(Monday(10, 0, 0));
    ScopedAutostartHome autostart(home.Path());
    RecordingView view;
    TfrmQuorvel frm(&view);
    ASSERT_TRUE(frm.FormCreate({false, true}));
    EXPECT_TRUE(view.Of("error").empty());
    // The Exec line must hold the running executable's path in the form DesktopExecValue gives,
    // between line breaks so it is a whole line.
    EXPECT_NE(
        qvtest::ReadFile(AutostartEntryPath()).find("\nExec=" + DesktopExecValue(ExecutablePath()) + "\n"),
        std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(ErrorLogPath()));
    EXPECT_TRUE(frm.Minimizar);
    EXPECT_FALSE(frm.Timer(TTimerId::tmrMinimizar).Enabled);
    frm.FormShow();
    // FormShow arms tmrMinimizar, and its handler turns it off again after use.
    EXPECT_TRUE(frm.Timer(TTimerId::tmrMinimizar).Enabled);
    frm.tmrMinimizarTimer();
    EXPECT_FALSE(frm.Timer(TTimerId::tmrMinimizar).Enabled);  // its work done, it stops ticking
    frm.FormShow();
    EXPECT_TRUE(frm.Timer(TTimerId::tmrMinimizar).Enabled);
    frm.tmrMinimizarTimer();
    EXPECT_FALSE(frm.Timer(TTimerId::tmrMinimizar).Enabled);
    // The second show armed the timer again, but its handler asked for no second hide: one
    // minimize event in all.
    EXPECT_EQ(view.Of("minimize").size(), 1u);  // hides once, never again by itself
    EXPECT_TRUE(frm.Timer(TTimerId::tmrTempo).Enabled);
    EXPECT_EQ(frm.Timer(TTimerId::tmrTempo).Interval, 1000);
    EXPECT_EQ(frm.Timer(TTimerId::tmrLog).Interval, 10000);
}

TEST(FormCreate, AutostartEntryCarriesTheHomeGiven) {
    qvtest::TestDatabase db;
    db.Exec(InsertParametros(60, 60, 60, 60));
    const std::string exe = DesktopExecValue(ExecutablePath());
    const struct {
        const char* Name;
        std::string Home;  // below the temporary home; "" for none given
        std::string Args;  // what follows the executable on the Exec line
    } cases[] = {
        {"no home given", "", ""},
        {"a plain folder", "loja", " --home {HOME}/loja"},
        {"a folder with a blank", "loja 1", " --home \"{HOME}/loja 1\""},
    };
    // {HOME} marks where the temporary home's path goes. A home with a blank is quoted on the Exec
    // line, and with no home given the executable stands alone.
    for (const auto& c : cases) {
        qvtest::TempHome home(IniFor(db));
        ScopedAutostartHome autostart(home.Path());
        qvtest::ScopedClock clk(Monday(10, 0, 0));
        TfrmQuorvel frm;
        TStartOptions options{false, true, {}};
        if (!c.Home.empty()) options.AutostartHome = home.Path() / c.Home;
        ASSERT_TRUE(frm.FormCreate(options)) << c.Name;
        std::string args = c.Args;
        // Replaces the 6 characters of {HOME} with the path.
        if (const auto at = args.find("{HOME}"); at != std::string::npos)
            args.replace(at, 6, home.Path().string());
        EXPECT_NE(qvtest::ReadFile(AutostartEntryPath()).find("\nExec=" + exe + args + "\n"),
                  std::string::npos)
            << c.Name << ":\n"
            << qvtest::ReadFile(AutostartEntryPath());
    }
    // Without autostart nothing is written.
    qvtest::TempHome home(IniFor(db));
    ScopedAutostartHome autostart(home.Path());
    qvtest::ScopedClock clk(Monday(10, 0, 0));
    TfrmQuorvel frm;
    // The third option is the home for the entry; with autostart off, no entry is written even
    // though a home is given.
    ASSERT_TRUE(frm.FormCreate({false, false, home.Path()}));
    EXPECT_FALSE(std::filesystem::exists(AutostartEntryPath()));
}

TEST(Workers, ChannelThatFiresWhileItsWorkerRunsStartsNothing) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(Monday(10, 0, 0));
    SetSyncSettings(OpenMonday());
    TGateWorker::Gate gate;
    TfrmQuorvel frm;
    frm.SetWorkerFactory(TChannel::Produtos,
                         [&](TfrmQuorvel* f) { return TGateWorker::Create(f, TChannel::Produtos, &gate); });
    frm.HrIni = EncodeTime(8, 0, 0);
    frm.HrFim = EncodeTime(22, 0, 0);
    frm.SetAtivar(TChannel::Produtos, true);

    // The gate is closed, so this worker stays in Execute and the channel stays busy.
    frm.tmrEnviaProdutoTimer();
    EXPECT_EQ(gate.Created, 1);
    EXPECT_TRUE(frm.ChannelBusy(TChannel::Produtos));
    // ThreadEnviaProduto watches the worker without owning it: it is alive while the run goes on
    // and expired once the worker has freed itself.
    EXPECT_FALSE(frm.ThreadEnviaProduto.expired());
    frm.ReportLine(TChannel::Produtos, "running");
    frm.tmrEnviaProdutoTimer();  // still running: nothing starts, the memo stays
    EXPECT_EQ(gate.Created, 1);
    EXPECT_EQ(frm.MemoLines(TChannel::Produtos), std::vector<std::string>{"running"});
    // A busy channel gives Busy at once and builds no worker.
    EXPECT_EQ(frm.StartWorker(TChannel::Produtos), TfrmQuorvel::TStartResult::Busy);
    // Another channel is not held up.
    TGateWorker::Gate other;
    other.Release();
    frm.SetWorkerFactory(TChannel::Pedidos,
                         [&](TfrmQuorvel* f) { return TGateWorker::Create(f, TChannel::Pedidos, &other); });
    EXPECT_EQ(frm.StartWorker(TChannel::Pedidos), TfrmQuorvel::TStartResult::Started);

    gate.Release();
    frm.WaitIdle();
    EXPECT_TRUE(frm.ThreadEnviaProduto.expired());  // the worker freed itself
    frm.tmrEnviaProdutoTimer();
    frm.WaitChannelIdle(TChannel::Produtos);
    // The second firing builds a new worker, and the open gate lets it through, so both counts
    // reach 2.
    EXPECT_EQ(gate.Created, 2);
    EXPECT_EQ(gate.Ran, 2);
}

TEST(Workers, AnotherProcessHoldingTheChannelLockStopsTheStart) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(Monday(10, 0, 0));
    SetSyncSettings(OpenMonday());
    TfrmQuorvel frm;
    frm.HrIni = EncodeTime(8, 0, 0);
    frm.HrFim = EncodeTime(22, 0, 0);
    frm.SetAtivar(TChannel::Cadastros, true);

    // A child process takes the lock and keeps it until told to go.
    int ready[2], go[2];
    // ready carries one byte from the child, '1' if it holds the lock; go carries one byte back
    // telling the child to exit.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::filesystem::create_directories(home.Path() / "lock");
    // This lock file under the home's lock folder is the one the form takes for Cadastros, as the
    // blocked start below shows.
    const std::string lockPath = (home.Path() / "lock" / "cadastros.lock").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
        // flock ties the lock to the child's open file, so it lasts until the child exits and the
        // descriptor closes.
        char b = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? '1' : '0';
        (void)!write(ready[1], &b, 1);
        (void)!read(go[0], &b, 1);
        // _exit leaves without running the forked copy's exit handlers and test teardown.
        _exit(0);
    }
    char b = 0;
    // Blocks until the child has tried the lock; '1' means it holds it.
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, '1');

    frm.ReportLine(TChannel::Cadastros, "previous run");
    frm.tmrEnviaCadastroTimer();
    // With the lock held elsewhere, no worker is left running and the pointer stays empty.
    EXPECT_FALSE(frm.ChannelBusy(TChannel::Cadastros));
    EXPECT_TRUE(frm.ThreadEnviaCadastro.expired());
    // The run is skipped with a memo line; the memo is not cleared.
    EXPECT_EQ(frm.MemoLines(TChannel::Cadastros),
              (std::vector<std::string>{"previous run", "10:00:00 - The channel Cadastros is already running."}));
    EXPECT_EQ(frm.StartWorker(TChannel::Cadastros), TfrmQuorvel::TStartResult::Busy);
    // Building the real worker directly throws EChannelBusy, so the lock is taken when a worker is
    // built.
    EXPECT_THROW(TThreadEnviaCadastro::Create(false, &frm), EChannelBusy);

    (void)!write(go[1], "x", 1);
    int status = 0;
    // Waiting for the child's exit makes sure its descriptor, and with it the lock, is gone before
    // the next firing.
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

    // Free again: the real worker runs (every switch off), frees itself and drops the lock.
    frm.tmrEnviaCadastroTimer();
    frm.WaitChannelIdle(TChannel::Cadastros);
    // A started run clears the memo first, so the earlier lines are gone.
    EXPECT_TRUE(frm.MemoLines(TChannel::Cadastros).empty());
    EXPECT_TRUE(frm.ThreadEnviaCadastro.expired());
    // A fresh lock on the same name succeeds only if the finished worker let go of it.
    TChannelLock lock;
    EXPECT_TRUE(lock.TryAcquire("cadastros"));
}

TEST(Workers, StepsRunInOrderWhileSwitchedOnAndNotFinished) {
    qvtest::TempHome home;
    TSyncSettings s;
    s.SITE_SINC_PARAMETROS = true;
    s.SITE_SINC_SECAO = false;
    s.SITE_SINC_GRUPO = true;
    s.SITE_SINC_FRETE = true;
    SetSyncSettings(s);
    TfrmQuorvel frm;
    std::vector<std::string> log;
    // The test keeps only a weak_ptr; its expiry after WaitIdle shows the worker freed itself once
    // done.
    std::weak_ptr<TStepWorker> w = TStepWorker::Create(&frm, &log);
    frm.WaitIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"A", "C"}));
    EXPECT_TRUE(w.expired());
}

TEST(Workers, EveryChannelWorkerRunsAndFreesItself) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(Monday(10, 0, 0));
    // Empty settings: every switch is off and no database is named.
    SetSyncSettings(TSyncSettings());
    RecordingView view;
    TfrmQuorvel frm(&view);
    for (TChannel c : kChannels)
        EXPECT_EQ(frm.StartWorker(c), TfrmQuorvel::TStartResult::Started) << ChannelName(c);
    frm.WaitIdle();
    EXPECT_TRUE(frm.ThreadEnviaCadastro.expired());
    EXPECT_TRUE(frm.ThreadEnviaProduto.expired());
    EXPECT_TRUE(frm.ThreadPedido.expired());
    EXPECT_TRUE(frm.ThreadRecebePedidoWeb.expired());
    // Every switch off: nothing reported but each run's outcome. The delivery worker opens its
    // connections before any step, and this home has no point-of-sale or postcode database. The
    // products channel's photo publishing runs whatever the switches say and opens its own
    // connection first: without settings there is no database to open.
    std::vector<RecordingView::Event> runs, others;
    // Each run's outcome is a "run" event; the rest are sorted apart to check that nothing else
    // was reported but the products channel's error.
    for (const auto& e : view.Events()) (e.Op == "run" ? runs : others).push_back(e);
    ASSERT_EQ(runs.size(), 4u);
    for (const auto& e : runs) {
        const bool delivery = e.Channel == TChannel::Delivery;
        const bool products = e.Channel == TChannel::Produtos;
        EXPECT_EQ(e.Text, delivery   ? "run from 10:00:00 to 10:00:00: its preparation failed (no step ran)"
                          : products ? "run from 10:00:00 to 10:00:00: 1 error line in the memo"
                                     : "run from 10:00:00 to 10:00:00: ok")
            << ChannelName(e.Channel);
        // Value is 1 for an ok outcome and 0 otherwise.
        EXPECT_EQ(e.Value, delivery || products ? 0 : 1);
    }
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[0].Op, "line");
    EXPECT_EQ(others[0].Channel, TChannel::Produtos);
    EXPECT_EQ(others[0].Text, "10:00:00 - Erro Geral - Base Invalid!");
    EXPECT_EQ(others[1].Op, "status");
    EXPECT_EQ(others[1].Channel, TChannel::Produtos);
    EXPECT_EQ(others[1].Text, "...");
}

TEST(Workers, EachRunEndsWithItsOutcome) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(Monday(10, 0, 0));
    // A memo or log line counts as an error by its text: "Qtd Reg: 1" and "Retorno Pedido - " do
    // not, while "Erro na função Envia Pedido - ..." does. So two "Erro Grupo" memo lines and one
    // "Erro na função" log line give counts of 2 and 1.
    const struct {
        const char* Name;
        TOutcomeWorker::Plan Plan;
        std::string Text;
    } cases[] = {
        {"quiet run", {}, "run from 10:00:00 to 10:00:00: ok"},
        {"lines that are not errors",
         {{"Pedidos para o Delivery Qtd Reg: 3", "Retorno Pedido - "},
          {"{\"cnpj\":\"1\",\"valor\":\"Recebe\"}"},
          ""},
         "run from 10:00:00 to 10:00:00: ok"},
        {"an error line in the memo",
         {{"Qtd Reg: 1", "Erro na função Envia Pedido - connection lost"}, {}, ""},
         "run from 10:00:00 to 10:00:00: 1 error line in the memo"},
        {"error lines in both",
         {{"Erro Grupo - a", "Erro Grupo - b"}, {"Erro na função RecebePedido - x"}, ""},
         "run from 10:00:00 to 10:00:00: 2 error lines in the memo, 1 error line in Log/Erro_01-01-2024.txt"},
        {"an error no step caught",
         {{}, {}, "boom"},
         "run from 10:00:00 to 10:00:00: stopped by an error: boom"},
        {"preparation failed",
         {{}, {}, "", true},
         "run from 10:00:00 to 10:00:00: its preparation failed (no step ran)"},
    };
    for (const auto& c : cases) {
        RecordingView view;
        TfrmQuorvel frm(&view);
        // An error line of another thread during the run is not the run's.
        WriteErrorLog("Erro ao Fazer a Autenticação do Pos Controle x");
        frm.SetWorkerFactory(TChannel::Pedidos,
                             [&](TfrmQuorvel* f) { return TOutcomeWorker::Create(f, c.Plan); });
        ASSERT_EQ(frm.StartWorker(TChannel::Pedidos), TfrmQuorvel::TStartResult::Started) << c.Name;
        frm.WaitIdle();
        const auto runs = view.Of("run", TChannel::Pedidos);
        ASSERT_EQ(runs.size(), 1u) << c.Name;
        EXPECT_EQ(runs[0].Text, c.Text) << c.Name;
        // The last two characters tell an ok outcome from the others, which must have Value 0.
        EXPECT_EQ(runs[0].Value, c.Text.substr(c.Text.size() - 2) == "ok" ? 1 : 0) << c.Name;
        // The outcome is sent after every report of the run, so it is the last event of all.
        EXPECT_EQ(view.Events().back().Op, "run") << c.Name;  // after the run's last report
    }
}

TEST(Reporting, FourThreadsArriveInTheOrderMade) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(Monday(14, 3, 22));
    RecordingView view;
    TfrmQuorvel frm(&view);
    // 400 rounds give 400 memo lines, under the 500-line limit, and no countdown tick runs to
    // clear them, so every line can be counted.
    constexpr int kN = 400;
    for (TChannel c : kChannels)
        frm.SetWorkerFactory(c, [c](TfrmQuorvel* f) { return TReportingWorker::Create(f, c, kN); });
    for (TChannel c : kChannels) ASSERT_EQ(frm.StartWorker(c), TfrmQuorvel::TStartResult::Started);
    frm.WaitIdle();

    for (TChannel c : kChannels) {
        std::vector<RecordingView::Event> mine;
        for (const auto& e : view.Events())
            if (e.Channel == c) mine.push_back(e);
        // Every report in order, then the run's outcome after the last of them.
        ASSERT_EQ(mine.size(), 4u * kN + 1) << ChannelName(c);
        EXPECT_EQ(mine.back().Op, "run");
        EXPECT_EQ(mine.back().Text, "run from 14:03:22 to 14:03:22: ok");
        for (int i = 0; i < kN; ++i) {
            const auto& st = mine[4 * i];
            const auto& mx = mine[4 * i + 1];
            const auto& ps = mine[4 * i + 2];
            const auto& ln = mine[4 * i + 3];
            ASSERT_EQ(st.Op, "status");
            ASSERT_EQ(st.Text, "s" + std::to_string(i));
            ASSERT_EQ(mx.Op, "max");
            ASSERT_EQ(mx.Value, i + 1);
            ASSERT_EQ(ps.Op, "pos");
            ASSERT_EQ(ps.Value, i);
            ASSERT_EQ(ln.Op, "line");
            ASSERT_EQ(ln.Text, "14:03:22 - " + std::string(ChannelName(c)) + " " + std::to_string(i));
        }
        // The form keeps each channel's last status, max and position: "s399", 400 and 399.
        EXPECT_EQ(frm.StatusText(c), "s" + std::to_string(kN - 1));
        EXPECT_EQ(frm.ProgressMax(c), kN);
        EXPECT_EQ(frm.ProgressPosition(c), kN - 1);
        EXPECT_EQ(frm.MemoLines(c).size(), static_cast<size_t>(kN));
    }
}

TEST(Reporting, MemoClearedPast500Lines) {
    qvtest::TempHome home;
    RecordingView view;
    TfrmQuorvel frm(&view);
    for (int i = 0; i < 500; ++i) frm.ReportLine(TChannel::Delivery, "l" + std::to_string(i));
    for (int i = 0; i < 499; ++i) frm.ReportLine(TChannel::Pedidos, "l" + std::to_string(i));
    // The CR LF splits this report into two memo lines, so Pedidos holds 499 + 2 = 501, over the
    // limit; Delivery's 500 is exactly at it and is kept.
    frm.ReportLine(TChannel::Pedidos, "two\r\nlines");  // 501 memo lines
    // The tick is what checks the memo size, so clearing happens there and not when a line comes
    // in.
    frm.tmrTempoTimer();
    EXPECT_EQ(frm.MemoLines(TChannel::Delivery).size(), 500u);
    EXPECT_TRUE(frm.MemoLines(TChannel::Pedidos).empty());
    EXPECT_EQ(view.Of("clear", TChannel::Pedidos).size(), 1u);
    EXPECT_TRUE(view.Of("clear", TChannel::Delivery).empty());
    // One more line takes Delivery to 501, so the next tick clears it.
    frm.ReportLine(TChannel::Delivery, "501");
    frm.tmrTempoTimer();
    EXPECT_TRUE(frm.MemoLines(TChannel::Delivery).empty());
    // The clear reaches the view after every line that came before it.
    auto events = view.Events();
    size_t lastLine = 0, clear = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].Channel != TChannel::Delivery) continue;
        if (events[i].Op == "line") lastLine = i;
        if (events[i].Op == "clear") clear = i;
    }
    EXPECT_GT(clear, lastLine);
}

// The program's stop: the running worker ends the step it is in and begins no other, no worker
// starts any more (timer or manual start), and the run's outcome says why it ended early. In a
// child process: the stop is for the whole process and never taken back.
TEST(ProgramStop, TheRunningWorkerEndsItsStepAndNoWorkerStarts) {
    // The threadsafe style runs the death test in a fresh run of the test binary, which is needed
    // because the child body starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each failed check in the child sets one bit of the exit code, so 0 means all passed; for
    // example, 66 = 2 + 64 would mean Stopping was false and the second step ran. Created must
    // stay 1 because neither the refused manual start nor the ticked Cadastros timer builds a
    // worker after the stop. WaitIdleFor with 0 ms must be false while the first step waits at the
    // gate.
    EXPECT_EXIT(
        {
            qvtest::TempHome home;
            qvtest::ScopedClock clk(Monday(12, 0, 0));
            SetSyncSettings(OpenMonday());
            RecordingView view;
            TfrmQuorvel frm(&view);
            TGateWorker::Gate gate;
            std::atomic<int> second{0};
            for (TChannel c : {TChannel::Pedidos, TChannel::Cadastros})
                frm.SetWorkerFactory(
                    c, [&, c](TfrmQuorvel* f) { return TTwoStepWorker::Create(f, c, &gate, &second); });
            frm.HrIni = EncodeTime(8, 0, 0);
            frm.HrFim = EncodeTime(22, 0, 0);
            frm.SetAtivar(TChannel::Cadastros, true);
            int code = 0;
            if (frm.StartWorker(TChannel::Pedidos) != TfrmQuorvel::TStartResult::Started) code |= 1;
            while (gate.Ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            frm.RequestStop();
            if (!frm.Stopping()) code |= 2;
            // no new worker: neither a manual start nor a timer
            if (frm.StartWorker(TChannel::Pedidos) != TfrmQuorvel::TStartResult::Failed) code |= 4;
            frm.tmrEnviaCadastroTimer();
            if (frm.WaitIdleFor(std::chrono::milliseconds(0))) code |= 8;  // the first step still runs
            gate.Release();
            if (!frm.WaitIdleFor(std::chrono::seconds(60))) code |= 16;
            if (gate.Created != 1) code |= 32;
            if (second != 0) code |= 64;
            const auto runs = view.Of("run", TChannel::Pedidos);
            if (runs.size() != 1 ||
                runs[0].Text.find(": ok, ended early by the program's stop") == std::string::npos)
                code |= 128;
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}
