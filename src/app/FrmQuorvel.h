#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/Channel.h"
#include "app/ChannelStatus.h"
#include "shared/DBConnection.h"
#include "shared/DateTime.h"

namespace qv {

class TChannelThread;
class TSftpClient;

// The countdown as shown: the integer with at least four digits, ":" before the last two, a
// minus sign in front of negative values (600 -> "06:00", 90 -> "00:90", -3 -> "-00:03").
std::string CountdownText(int seconds);

// How one run of a channel's worker ended. Every error line of the program begins with "Erro",
// whether it goes to the memo or to the day's log; the run counts its own.
struct TRunOutcome {
    TDateTime Started, Ended;
    bool Prepared = true;  // false: the worker's preparation failed, so none of its steps ran
    int MemoErrors = 0;    // error lines the run wrote to its memo
    int LogErrors = 0;     // error lines the run wrote to the day's log
    std::string Escaped;   // the message of an error that no step caught (the run ended there)
    bool Stopped = false;  // the program's stop asked the run to end before its last step
    bool Ok() const { return Prepared && MemoErrors == 0 && LogErrors == 0 && Escaped.empty(); }
};
// "run from 10:00:10 to 10:00:13: ok", or what went wrong ("1 error line in the memo", ...), and
// "ended early by the program's stop" when it was asked to end.
std::string RunOutcomeText(const TRunOutcome& outcome);

// What the window shows. The Qt window implements it; headless mode prints.
//
// The column operations (AppendLine, ClearMemo, SetStatus, SetMax, SetPosition) arrive one at a
// time, in the order TfrmQuorvel applied them to its own state, from worker threads as well as
// from the window's thread; an implementation that hands them to another thread must keep that
// order (the Qt window queues every one of them). The other operations come only from the
// window's thread.
class IQuorvelView {
public:
    virtual ~IQuorvelView() = default;
    virtual void AppendLine(TChannel c, const std::string& line) = 0;
    virtual void ClearMemo(TChannel c) = 0;
    virtual void SetStatus(TChannel c, const std::string& text) = 0;
    virtual void SetMax(TChannel c, int value) = 0;
    virtual void SetPosition(TChannel c, int value) = 0;

    virtual void SetCountdown(TChannel c, const std::string& text) = 0;
    virtual void SetAtivar(TChannel c, bool checked) = 0;
    // A timer was enabled, disabled or given a new interval: read them again with Timer().
    virtual void TimersChanged() = 0;
    // A notice ("Aplicação já está aberta!") and an error (start-up) for the operator.
    virtual void ShowMessage(const std::string& text) = 0;
    virtual void ShowError(const std::string& text) = 0;
    // The program is to end as soon as its event loop runs.
    virtual void RequestEnd() = 0;
    // "Minimizar": to the notification area (or minimised where there is none).
    virtual void Minimize() = 0;
    // A run of the channel's worker has ended (called from the worker's thread, after its last
    // report). Views that do not show runs leave it as it is.
    virtual void RunEnded(TChannel, const TRunOutcome&) {}
};

// A view that shows nothing: every operation does nothing. Views that show only part of the
// window (the headless program, tests, benchmarks) override what they need.
class TNullQuorvelView : public IQuorvelView {
public:
    void AppendLine(TChannel, const std::string&) override {}
    void ClearMemo(TChannel) override {}
    void SetStatus(TChannel, const std::string&) override {}
    void SetMax(TChannel, int) override {}
    void SetPosition(TChannel, int) override {}
    void SetCountdown(TChannel, const std::string&) override {}
    void SetAtivar(TChannel, bool) override {}
    void TimersChanged() override {}
    void ShowMessage(const std::string&) override {}
    void ShowError(const std::string&) override {}
    void RequestEnd() override {}
    void Minimize() override {}
};

// The window's timers.
enum class TTimerId {
    tmrEnviaCadastro,
    tmrEnviaProduto,
    tmrPedido,
    tmrDelivery,
    tmrTempo,
    tmrLog,
    tmrMinimizar
};
constexpr int kTimerCount = 7;

struct TTimerState {
    bool Enabled = false;
    int64_t Interval = 0;  // milliseconds; a timer with interval 0 never fires
};

// The timer of a channel (tmrEnviaCadastro ... tmrDelivery).
constexpr TTimerId ChannelTimerId(TChannel c) {
    return static_cast<TTimerId>(ChannelIndex(c));
}

// How long the program's stop waits for the running workers before it ends without them: below
// the stop time-out of a service manager (systemd waits 90 s by default before it kills).
constexpr std::chrono::seconds kStopDeadline{60};

struct TStartOptions {
    bool SingleInstance = true;  // refuse a second process with our executable file name
    bool Autostart = true;       // write the autostart entry
    // The home folder given on the command line, carried by the autostart entry so that the
    // program started at the next login finds the same settings; empty when none was given.
    std::filesystem::path AutostartHome;
};

// The main window without its display: start-up, settings, the four channels and their
// scheduling, the reporting operations. Every handler runs on the window's thread; the
// reporting operations may be called from any thread.
class TfrmQuorvel {
public:
    explicit TfrmQuorvel(IQuorvelView* view = nullptr);
    // Waits for workers that still run: they report into this object.
    ~TfrmQuorvel();
    TfrmQuorvel(const TfrmQuorvel&) = delete;
    TfrmQuorvel& operator=(const TfrmQuorvel&) = delete;

    void SetView(IQuorvelView* view);

    // --- start-up ---
    // The start-up sequence. An error is shown through the view (ShowError) and ends the
    // sequence there; the result tells whether it ran to its end.
    bool FormCreate(const TStartOptions& options = {});
    // Each time the window is shown: enables tmrMinimizar.
    void FormShow();
    // Fills SyncSettings and the fields below from ini/config.ini and PARAMETROS, then arms the
    // channels. Raises on any database or validation error.
    void LoadSettings();
    bool SettingsLoaded() const { return FLoaded; }
    bool EndRequested() const { return FEndRequested; }

    // --- timer handlers ---
    void tmrTempoTimer();
    void tmrEnviaCadastroTimer() { ChannelTimer(TChannel::Cadastros); }
    void tmrEnviaProdutoTimer() { ChannelTimer(TChannel::Produtos); }
    void tmrPedidoTimer() { ChannelTimer(TChannel::Pedidos); }
    void tmrDeliveryTimer() { ChannelTimer(TChannel::Delivery); }
    void ChannelTimer(TChannel c);
    void tmrLogTimer();  // the marker file; raises EInOutError when it cannot be written
    void tmrMinimizarTimer();
    void OnTimer(TTimerId id);  // dispatches to the handlers above
    TTimerState Timer(TTimerId id) const;

    // --- starting a worker ---
    enum class TStartResult { Started, Busy, Failed };
    // One run of the channel's worker at once, without the check box and the opening window
    // and without clearing the memo (the hidden buttons, --run). Busy: a worker of the channel
    // still runs here or in another process.
    TStartResult StartWorker(TChannel c);
    void btn2Click() { StartWorker(TChannel::Cadastros); }
    void btn3Click() { StartWorker(TChannel::Produtos); }
    void btn1Click() { StartWorker(TChannel::Pedidos); }
    // Whether a worker of the channel exists in this process.
    bool ChannelBusy(TChannel c) const;
    // A channel whose worker runs and has reported nothing (no memo line, status, maximum or
    // position) for longer than the limit, counted from its last report or its creation; none
    // when every running worker keeps reporting.
    std::optional<TChannel> StalledChannel(std::chrono::seconds limit) const;
    void WaitChannelIdle(TChannel c);
    void WaitIdle();
    // Waits until no worker exists in this process, or the time has passed: whether none does.
    bool WaitIdleFor(std::chrono::milliseconds time);

    // --- the program's stop (a signal, the window closed) ---
    // From now on no worker starts (timers and manual starts alike); each running worker is
    // asked to end (its _Finalizar: no step not yet begun runs, and the record being written
    // commits), and every HTTP transfer in flight is cut (RequestProgramStop). The caller then
    // waits with WaitIdleFor, at most kStopDeadline.
    void RequestStop();
    bool Stopping() const { return FStopping; }
    // Replaces the class a channel starts (default: the channel's worker class).
    using TWorkerFactory = std::function<std::shared_ptr<TChannelThread>(TfrmQuorvel*)>;
    void SetWorkerFactory(TChannel c, TWorkerFactory factory);

    // --- check boxes ("Ativar") ---
    void SetAtivar(TChannel c, bool checked);  // the operator's choice (the view calls it)
    bool Ativar(TChannel c) const;

    // --- reporting operations (any thread; applied in the order made) ---
    // ReportLine appends the line as given (workers prefix the time of day).
    void ReportLine(TChannel c, const std::string& line);
    void ReportStatus(TChannel c, const std::string& text);
    void ReportMax(TChannel c, int value);
    void ReportPosition(TChannel c, int value);

    // --- the column's state, as shown ---
    std::vector<std::string> MemoLines(TChannel c) const;
    std::string StatusText(TChannel c) const;
    int ProgressMax(TChannel c) const;
    int ProgressPosition(TChannel c) const;
    std::string CountdownLabel(TChannel c) const;
    int Countdown(TChannel c) const;
    int Period(TChannel c) const;
    // Whether the time of day now lies strictly inside today's opening window.
    bool InsideOpeningWindow() const;
    // When the channel's worker will next start: the first coming firing of its timer (now plus
    // the countdown, then every period) that finds the box ticked and lies inside today's
    // opening window. None when the box is clear, the period is not positive or no firing of
    // today qualifies.
    std::optional<TDateTime> NextRun(TChannel c) const;
    // One line telling what the program runs: the home folder, the database, and each channel
    // with its period and next run, or why it does not run.
    std::string StartSummary() const;

    // --- the operator's status ---
    // A worker's run has ended (from the worker's thread): kept as the channel's last run in
    // this process (the status file in state/ is the worker's to write).
    void RunEnded(TChannel c, const TChannelRun& run);
    std::optional<TChannelRun> LastRun(TChannel c) const;
    // What the status judges by, now: each channel is switched on while its "Ativar" box is
    // ticked (at start-up, today's flag), with its period and today's opening window. Before
    // the settings are loaded, SettingsError says so.
    TStatusInputs StatusInputs() const;

    // --- fields the workers read ---
    int tmr1Ori = 0, tmr2Ori = 0, tmr3Ori = 0, tmr4Ori = 0;                             // periods, seconds
    std::atomic<int> tmr1{0}, tmr2{0}, tmr3{0}, tmr4{0};                                // countdowns, seconds
    std::atomic<TDateTime> HrIni{TDateTime()}, HrFim{TDateTime()};                      // today's window
    std::atomic<bool> Cadastro{false}, Produto{false}, Pedido{false}, Delivery{false};  // today's flags
    std::string AceiteAuto;   // SITE_ACEITA_AUTOMATICO as stored
    IDBConnectionPtr FDBCon;  // reads the settings only
    // The SFTP client of the photo publishing, one for the whole program: made by start-up (with
    // its debug mode on), or at its first use when start-up did not run. Users hold its lock.
    TSftpClient& SftpClient();
    bool Minimizar = false;  // hide at the next tmrMinimizar tick

    // The worker each channel started last (gone once its run has ended).
    std::weak_ptr<TChannelThread> ThreadEnviaCadastro, ThreadEnviaProduto, ThreadPedido,
        ThreadRecebePedidoWeb;

private:
    friend class TChannelThread;
    void WorkerCreated(TChannel c);
    void WorkerDestroyed(TChannel c);
    void RunEnded(TChannel c, const TRunOutcome& outcome);

    struct TColumn {
        std::vector<std::string> Lines;
        std::string Status = "...";
        int Max = 100;
        int Position = 0;
        std::string CountdownText;
    };

    IQuorvelView& View() const;
    std::atomic<int>& CountdownField(TChannel c);
    const std::atomic<int>& CountdownField(TChannel c) const;
    int& PeriodField(TChannel c);
    std::weak_ptr<TChannelThread>& WorkerField(TChannel c);
    std::atomic<bool>& FlagField(TChannel c);
    void ClearMemo(TChannel c);  // under FReportMutex
    void WarnOfExposedSettings();
    void ApplyDay(TDateTime now);
    void CheckDayChange();
    std::shared_ptr<TChannelThread> CreateWorker(TChannel c);

    IQuorvelView* FView = nullptr;
    bool FLoaded = false;
    bool FEndRequested = false;
    std::atomic<bool> FStopping{false};
    TDateTime FDia;  // the local date whose opening window is in force
    std::array<TTimerState, kTimerCount> FTimers{};
    std::array<std::atomic<bool>, 4> FAtivar{};
    std::array<TWorkerFactory, 4> FFactories;

    mutable std::mutex FReportMutex;  // the four columns and every view call about them
    std::array<TColumn, 4> FColumns;

    mutable std::mutex FRunMutex;
    std::array<std::optional<TChannelRun>, 4> FLastRuns;

    std::mutex FSftpMutex;
    std::shared_ptr<TSftpClient> FSftp;

    mutable std::mutex FWorkerMutex;
    std::condition_variable FWorkerCv;
    std::array<int, 4> FLiveWorkers{};
    // When each channel last reported (steady clock, milliseconds): its worker's sign of life.
    std::array<std::atomic<int64_t>, 4> FProgress{};
    void NoteProgress(TChannel c);
};

}  // namespace qv
