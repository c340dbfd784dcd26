/*
 * Drives the synchronisation window's four channels. LoadSettings reads the site_ columns of the
 * ERP's PARAMETROS table into the shared sync settings, takes today's opening window and status
 * flags, and arms one countdown timer per channel. When a channel's timer fires, ChannelTimer
 * starts that channel's worker only if the channel is switched on, inside the opening window, and
 * not already running in this process or elsewhere. Workers report back through the Report*
 * methods, which update this window's copy of each column under FReportMutex and forward it to the
 * view. WorkerCreated and WorkerDestroyed keep a live count per channel under FWorkerMutex, which
 * ChannelBusy, the waits and StalledChannel read.
 */
#include "app/FrmQuorvel.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "app/Platform.h"
#include "app/SyncSettings.h"
#include "client/thread/ChannelThread.h"
#include "client/thread/PosSalesLastRun.h"
#include "client/thread/UThaedRecebePedidoWeb.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "client/thread/UThreadEnviaProduto.h"
#include "client/thread/UThreadPedido.h"
#include "shared/AppConfig.h"
#include "shared/Clock.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/PosClient.h"
#include "shared/ProgramStop.h"
#include "shared/SftpClient.h"
#include "shared/SqlIdentifier.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"

namespace qv {
namespace {

// Stands in when no display is attached.
TNullQuorvelView gNullView;

// The countdown labels' texts until the settings are loaded.
const char* const kDesignCountdown[4] = {"00:10", "00:30", "01:00", "01:00"};

// One settings column of the first PARAMETROS row. A column that is missing raises the data
// access layer's error naming it, even when the table has no row; without a row every value
// reads empty.
class TSettingsRow {
public:
    // FHasRow is fixed from whether the query opened on a row. Each getter looks its column up
    // before testing FHasRow, so a missing column raises even on an empty table.
    explicit TSettingsRow(TQuery& q) : FQuery(q), FHasRow(!q.Eof()) {}

    std::string Text(const std::string& name) const {
        auto f = Field(name);
        return FHasRow ? f.AsString() : std::string();
    }
    int Integer(const std::string& name) const {
        auto f = Field(name);
        return FHasRow ? static_cast<int>(f.AsInteger()) : 0;
    }
    bool Flag(const std::string& name) const { return FlagSN(Text(name)); }
    // TimeOf keeps only the time of day, which is what InsideOpeningWindow and NextRun compare
    // against TimeOf(Now()).
    TDateTime TimeOfDay(const std::string& name) const {
        auto f = Field(name);
        return FHasRow ? TimeOf(f.AsDateTime()) : TDateTime();
    }

private:
    TField Field(const std::string& name) const {
        // Looks the column up without raising first; FieldByName is reached only for an absent
        // column, for the sake of its error.
        if (auto f = FQuery.FindField(name)) return *f;
        return FQuery.FieldByName(name);  // raises, naming the column
    }
    TQuery& FQuery;
    bool FHasRow;
};

}  // namespace

// Pads the magnitude to at least four digits and puts a colon before the last two: 600 gives
// "06:00", 12345 gives "123:45", -7 gives "-00:07". The int64 cast before negating keeps INT_MIN
// from overflowing.
std::string CountdownText(int seconds) {
    const bool negative = seconds < 0;
    std::string digits =
        std::to_string(negative ? -static_cast<int64_t>(seconds) : static_cast<int64_t>(seconds));
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    digits.insert(digits.size() - 2, ":");
    return negative ? "-" + digits : digits;
}

// When Ok() holds, the text ends after "ok". Otherwise each cause found is joined with commas,
// e.g. one memo error plus a stop gives "...: 1 error line in the memo, ended early by the
// program's stop".
std::string RunOutcomeText(const TRunOutcome& o) {
    std::string out = "run from " + FormatDateTime("hh:nn:ss", o.Started) + " to " +
                      FormatDateTime("hh:nn:ss", o.Ended) + ": ";
    if (o.Ok()) return out + (o.Stopped ? "ok, ended early by the program's stop" : "ok");
    const auto lines = [](int n) { return std::to_string(n) + (n == 1 ? " error line" : " error lines"); };
    std::vector<std::string> parts;
    if (!o.Prepared) parts.push_back("its preparation failed (no step ran)");
    if (o.MemoErrors > 0) parts.push_back(lines(o.MemoErrors) + " in the memo");
    if (o.LogErrors > 0)
        parts.push_back(lines(o.LogErrors) + " in Log/Erro_" + FormatDateTime("dd-mm-yyyy", o.Ended) +
                        ".txt");
    if (!o.Escaped.empty()) parts.push_back("stopped by an error: " + o.Escaped);
    if (o.Stopped) parts.push_back("ended early by the program's stop");
    for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : ", ") + parts[i];
    return out;
}

// The channel timers are left for LoadSettings to arm. tmrTempo ticks every second and tmrLog
// every 10 s; tmrMinimizar stays disabled until FormShow enables it.
TfrmQuorvel::TfrmQuorvel(IQuorvelView* view) : FView(view) {
    for (TChannel c : kChannels) FColumns[ChannelIndex(c)].CountdownText = kDesignCountdown[ChannelIndex(c)];
    FTimers[static_cast<int>(TTimerId::tmrTempo)] = {true, 1000};
    FTimers[static_cast<int>(TTimerId::tmrLog)] = {true, 10000};
    FTimers[static_cast<int>(TTimerId::tmrMinimizar)] = {false, 1};
}

TfrmQuorvel::~TfrmQuorvel() {
    // Blocks until each channel's live-worker count, kept by WorkerCreated/WorkerDestroyed, is
    // zero, and only then joins the channel threads.
    WaitIdle();
    JoinChannelThreads(this);
}

void TfrmQuorvel::SetView(IQuorvelView* view) {
    FView = view;
}

IQuorvelView& TfrmQuorvel::View() const {
    // Callers never test for a display: with no view attached, every call lands on gNullView.
    return FView ? *FView : gNullView;
}

// ---------------------------------------------------------------------------------------------
// Start-up

bool TfrmQuorvel::FormCreate(const TStartOptions& options) {
    // Any exception from the steps below is shown through the view and turns into false.
    try {
        // The Pos Controle token pair starts empty: the first worker that needs it asks anew.
        ResetPosToken();
        ResetPosSalesLastRun();  // the first sales download asks for the whole day
        SftpClient();            // the photo publishing's SFTP client
        // The count includes this process, so two or more means another copy is open. The end is
        // requested, but the method goes on to load the settings.
        if (options.SingleInstance && ListarProcessosAbertos(ExecutableFileName()) >= 2) {
            View().ShowMessage("Aplicação já está aberta!");
            FEndRequested = true;
            View().RequestEnd();
        }
        // Done before LoadSettings, so the warning is logged even when the settings then fail to
        // load.
        WarnOfExposedSettings();
        LoadSettings();
        if (options.Autostart) RegisterAutostart(ExecutablePath(), options.AutostartHome);
        // The first tmrMinimizar firing after FormShow sees this and minimises the window once.
        Minimizar = true;
        return true;
    } catch (const std::exception& e) {
        View().ShowError(e.what());
        return false;
    }
}

// A settings file that every user may read gives away the passwords it holds: said once per
// start in the day's log and in the first column's memo (the program still starts).
void TfrmQuorvel::WarnOfExposedSettings() {
    const std::string warning = ConfigIniExposure();
    if (warning.empty()) return;
    try {
        WriteErrorLog(warning);
    } catch (const std::exception&) {
        // an unwritable log shows itself on standard error (see WriteErrorLog)
    }
    // The warning goes to the first column's memo, Cadastros.
    ReportLine(TChannel::Cadastros, FormatDateTime("hh:nn:ss", Now()) + " - " + warning);
}

TSftpClient& TfrmQuorvel::SftpClient() {
    // Creates the client lazily, once, under FSftpMutex. Every later call from any thread gets the
    // same object; FormCreate calls this early to build it up front.
    std::lock_guard<std::mutex> lock(FSftpMutex);
    if (!FSftp) {
        FSftp = std::make_shared<TSftpClient>();
        FSftp->Debug = true;
    }
    return *FSftp;
}

void TfrmQuorvel::FormShow() {
    FTimers[static_cast<int>(TTimerId::tmrMinimizar)].Enabled = true;
    View().TimersChanged();
}

void TfrmQuorvel::LoadSettings() {
    TSyncSettings s;
    const TAppConfig& cfg = LoadAppConfig();
    s.CONEXAO.Base = cfg.Base;
    s.CONEXAO.Host = cfg.Host;
    s.CONEXAO.Port = cfg.Port;
    s.CONEXAO.User = cfg.User;
    s.CONEXAO.Pass = cfg.Pass;

    // Each load builds a fresh connection. It is closed again below once the settings row has been
    // read.
    FDBCon = TDBConnection::New();
    FDBCon->SetConfig(s.CONEXAO.Base, s.CONEXAO.Host, s.CONEXAO.User, s.CONEXAO.Pass, s.CONEXAO.Port);

    // The settings columns are taken from the catalog, so every name is a real column of the
    // table; each is still written as a quoted identifier, never as raw text.
    auto q = FDBCon->GetQruery();
    q->SetSQL(
        "select column_name from information_schema.columns where column_name like 'site_%' and "
        "table_name ='parametros'");
    q->Open();
    std::string list;
    std::set<std::string> seen;
    for (; !q->Eof(); q->Next()) {
        const std::string name = q->FieldByName("column_name").AsString();
        // The catalog rows are filtered by table name only, so a name seen before is skipped and
        // the select list names each column once.
        if (!seen.insert(name).second) continue;
        if (!list.empty()) list += ",";
        list += QuoteIdentifier(name);
    }
    // Only the site_ columns are selected. Any read below, weekday columns included, that names a
    // column outside this list raises through TSettingsRow.
    q->SetSQL("SELECT " + list + " FROM PARAMETROS");
    q->Open();
    const TSettingsRow row(*q);

// The QV_SYNC_* lists expand to one read per settings member, with #name making the member's name
// the column name.
#define QV_READ_INT(name) s.name = row.Integer(#name);
    QV_SYNC_TIMERS(QV_READ_INT)
#undef QV_READ_INT
#define QV_READ_TEXT(name) s.name = row.Text(#name);
    QV_SYNC_TEXTS(QV_READ_TEXT)
#undef QV_READ_TEXT
#define QV_READ_FLAG(name) s.name = row.Flag(#name);
    QV_SYNC_SWITCHES(QV_READ_FLAG)
    QV_SYNC_STATUS(QV_READ_FLAG)
#undef QV_READ_FLAG
    for (int d = 1; d <= 7; ++d) {
        // Fills Dias[1..7], the same indices ApplyDay looks up with DayOfWeek(now). Each day has
        // its flag column plus _ABRE and _FECHA times of day.
        const std::string col = WeekdayColumn(d);
        s.Dias[d].Aberto = row.Flag(col);
        s.Dias[d].Abre = row.TimeOfDay(col + "_ABRE");
        s.Dias[d].Fecha = row.TimeOfDay(col + "_FECHA");
    }
    // The query is released before its connection is closed.
    q.reset();
    FDBCon->Connected(false);

    SetSyncSettings(s);
    tmr1Ori = s.SITE_TIMER_CADASTRO;
    tmr2Ori = s.SITE_TIMER_PRODUTO;
    tmr3Ori = s.SITE_TIMER_PEDIDO;
    tmr4Ori = s.SITE_TIMER_DELIVERY;
    // ApplyDay must come before the arming loop, because it sets the status flags that FlagField
    // reads there to set the check boxes.
    ApplyDay(Now());
    AceiteAuto = s.SITE_ACEITA_AUTOMATICO;

    // Arm the channels.
    for (TChannel c : kChannels) {
        // One period feeds the countdown, its label and the timer interval in milliseconds: 30
        // gives a countdown of 30, the label "00:30" and a 30000 ms interval.
        const int period = PeriodField(c);
        CountdownField(c) = period;
        const std::string text = CountdownText(period);
        {
            std::lock_guard<std::mutex> lock(FReportMutex);
            FColumns[ChannelIndex(c)].CountdownText = text;
        }
        View().SetCountdown(c, text);
        FTimers[static_cast<int>(ChannelTimerId(c))] = {true, static_cast<int64_t>(period) * 1000};
        FAtivar[ChannelIndex(c)] = FlagField(c).load();
        View().SetAtivar(c, FAtivar[ChannelIndex(c)]);
    }
    // Set last, so a load that throws partway leaves CheckDayChange and StatusInputs treating the
    // settings as not loaded.
    FLoaded = true;
    View().TimersChanged();
}

// Today's opening window and status flags from the loaded settings.
void TfrmQuorvel::ApplyDay(TDateTime now) {
    const TSyncSettings& s = SyncSettings();
    const TSyncDay& day = s.Dias[DayOfWeek(now)];
    // A closed day gets a 00:00 to 00:00 window, which InsideOpeningWindow's strict comparisons
    // never satisfy, and all four flags off. FDia records the date CheckDayChange compares
    // against.
    if (day.Aberto) {
        HrIni = day.Abre;
        HrFim = day.Fecha;
        Cadastro = s.SITE_STATUS_CADASTRO;
        Produto = s.SITE_STATUS_PRODUTO;
        Pedido = s.SITE_STATUS_PEDIDO;
        Delivery = s.SITE_STATUS_DELIVERY;
    } else {
        HrIni = TDateTime();
        HrFim = TDateTime();
        Cadastro = Produto = Pedido = Delivery = false;
    }
    FDia = DateOf(now);
}

// A program left running past midnight takes the new day's opening window (and status flags).
// The check boxes stay as the operator left them: the flags set them once, at the load; from
// then on a box is the operator's choice, and a closed day starts nothing anyway (its window
// is 00:00 to 00:00).
void TfrmQuorvel::CheckDayChange() {
    if (!FLoaded) return;
    const TDateTime now = Now();
    // Both tmrTempoTimer and ChannelTimer call this, so whichever fires first on a new date
    // applies that day, once.
    if (DateOf(now) == FDia) return;
    ApplyDay(now);
}

// ---------------------------------------------------------------------------------------------
// Timers

TTimerState TfrmQuorvel::Timer(TTimerId id) const {
    return FTimers[static_cast<int>(id)];
}

void TfrmQuorvel::OnTimer(TTimerId id) {
    switch (id) {
        case TTimerId::tmrEnviaCadastro:
            tmrEnviaCadastroTimer();
            break;
        case TTimerId::tmrEnviaProduto:
            tmrEnviaProdutoTimer();
            break;
        case TTimerId::tmrPedido:
            tmrPedidoTimer();
            break;
        case TTimerId::tmrDelivery:
            tmrDeliveryTimer();
            break;
        case TTimerId::tmrTempo:
            tmrTempoTimer();
            break;
        case TTimerId::tmrLog:
            tmrLogTimer();
            break;
        case TTimerId::tmrMinimizar:
            tmrMinimizarTimer();
            break;
    }
}

// Counts every channel down by one each second. A countdown goes negative (shown as e.g. "-00:05")
// until its ChannelTimer resets it.
void TfrmQuorvel::tmrTempoTimer() {
    CheckDayChange();
    for (TChannel c : kChannels) {
        const int value = --CountdownField(c);
        const std::string text = CountdownText(value);
        {
            std::lock_guard<std::mutex> lock(FReportMutex);
            FColumns[ChannelIndex(c)].CountdownText = text;
        }
        View().SetCountdown(c, text);
    }
    // ClearMemo takes no lock itself, so it is called here with FReportMutex held. A memo over 500
    // stored lines is cleared whole.
    std::lock_guard<std::mutex> lock(FReportMutex);
    for (TChannel c : kChannels)
        if (FColumns[ChannelIndex(c)].Lines.size() > 500) ClearMemo(c);
}

bool TfrmQuorvel::InsideOpeningWindow() const {
    const int64_t now = ToMilliseconds(TimeOf(Now()));
    // Strict at both ends: with a window of 08:00 to 18:00, 08:00:00.000 is outside and
    // 08:00:00.001 inside.
    return now > ToMilliseconds(HrIni.load()) && now < ToMilliseconds(HrFim.load());
}

// Projects firings within today only. Example: period 600 s, countdown 100 s, now 07:00:00, open
// 08:00: t is 07:01:40, (3500000 / 600000 + 1) periods are added, giving 08:01:40, the first
// firing strictly after opening. The result is empty when the channel is off, the period is not
// positive, or that firing falls at or past closing or past midnight.
std::optional<TDateTime> TfrmQuorvel::NextRun(TChannel c) const {
    constexpr int64_t kDay = 24 * 60 * 60 * 1000;
    const int64_t period = static_cast<int64_t>(Period(c)) * 1000;
    if (!Ativar(c) || period <= 0) return std::nullopt;
    const TDateTime now = Now();
    // The coming firings: now plus the countdown, then every period.
    int64_t t = ToMilliseconds(TimeOf(now)) + std::max<int64_t>(Countdown(c), 0) * 1000;
    const int64_t ini = ToMilliseconds(HrIni.load()), fim = ToMilliseconds(HrFim.load());
    if (t <= ini) t += ((ini - t) / period + 1) * period;  // the first firing strictly after HrIni
    if (t >= fim || t >= kDay) return std::nullopt;
    return FromMilliseconds(ToMilliseconds(DateOf(now)) + t);
}

// One line for the start log: the home folder, the database, then each channel's state. HrFim at
// or before HrIni, as on a closed day's 00:00 to 00:00, reads as "closed today".
std::string TfrmQuorvel::StartSummary() const {
    const TSyncSettings& s = SyncSettings();
    std::string out = "home " + HomeDir().string() + "; database " + s.CONEXAO.Base + " on " +
                      s.CONEXAO.Host + ":" + s.CONEXAO.Port;
    const TDateTime ini = HrIni.load(), fim = HrFim.load();
    const bool closed = ToMilliseconds(fim) <= ToMilliseconds(ini);
    for (TChannel c : kChannels) {
        out += std::string("; ") + ChannelName(c);
        if (!Ativar(c)) {
            out += " off";
            continue;
        }
        if (Period(c) <= 0) {
            out += " on, but its period is " + std::to_string(Period(c)) + " s: it never runs";
            continue;
        }
        out += " every " + std::to_string(Period(c)) + " s, ";
        if (const auto next = NextRun(c))
            out += "next run " + FormatDateTime("hh:nn:ss", *next);
        else if (closed)
            out += "closed today";
        else
            out += "no run left today (open " + FormatDateTime("hh:nn:ss", ini) + " to " +
                   FormatDateTime("hh:nn:ss", fim) + ")";
    }
    return out;
}

void TfrmQuorvel::ChannelTimer(TChannel c) {
    CheckDayChange();
    // The countdown restarts before any check, so the label counts a full period again even when
    // this firing starts nothing.
    CountdownField(c) = PeriodField(c);
    if (FStopping) return;
    if (!Ativar(c)) return;
    if (!InsideOpeningWindow()) return;
    // The previous worker of this channel still runs here: this firing starts nothing and leaves
    // the memo alone.
    if (ChannelBusy(c)) return;
    // Another process on this home folder holds the channel's lock, or another agent holds its
    // lock on the ERP database: this firing starts nothing and says so in the memo.
    const auto skipBusy = [&](const std::string& text) {
        ReportLine(c, FormatDateTime("hh:nn:ss", Now()) + " - " + text);
    };
    try {
        // The probe only tests the lock. Should the worker's own attempt then find it taken, the
        // EChannelBusy catch below reports that the same way.
        TChannelLock probe;
        if (!probe.TryAcquire(ChannelKey(c))) {
            skipBusy(ChannelBusyText(c));
            return;
        }
    } catch (const std::exception&) {
        // A probe that fails for any reason other than being busy skips this firing without a memo
        // line.
        return;
    }
    {
        // The memo is cleared only when a worker is about to start, so a skipped firing leaves the
        // previous run's lines in view.
        std::lock_guard<std::mutex> lock(FReportMutex);
        ClearMemo(c);
    }
    try {
        WorkerField(c) = CreateWorker(c);
    } catch (const EChannelBusy& e) {
        skipBusy(e.what());
    } catch (...) {
        // The channel tries again at its next firing.
    }
}

void TfrmQuorvel::tmrLogTimer() {
    // Runs every 10 s, from the interval the constructor set.
    WriteMarkerFile();
}

void TfrmQuorvel::tmrMinimizarTimer() {
    if (Minimizar) {
        View().Minimize();
        Minimizar = false;
    }
    // Nothing is left for the timer to do until the window is shown again (FormShow enables it):
    // a 1 ms timer left running would wake the program a thousand times a second for good.
    FTimers[static_cast<int>(TTimerId::tmrMinimizar)].Enabled = false;
    View().TimersChanged();
}

// ---------------------------------------------------------------------------------------------
// Workers

std::shared_ptr<TChannelThread> TfrmQuorvel::CreateWorker(TChannel c) {
    // A factory set through SetWorkerFactory takes precedence over the built-in worker class of
    // its channel.
    if (FFactories[ChannelIndex(c)]) return FFactories[ChannelIndex(c)](this);
    switch (c) {
        case TChannel::Cadastros:
            return TThreadEnviaCadastro::Create(false, this);
        case TChannel::Produtos:
            return TThreadEnviaProduto::Create(false, this);
        case TChannel::Pedidos:
            return TThreadPedido::Create(false, this);
        case TChannel::Delivery:
            return TThreadRecebePedidoWeb::Create(false, this);
    }
    return nullptr;
}

// Unlike ChannelTimer, this ignores the check box and the opening window and probes no lock. A
// live local worker or EChannelBusy gives Busy; a stop in progress or any other exception gives
// Failed.
TfrmQuorvel::TStartResult TfrmQuorvel::StartWorker(TChannel c) {
    if (FStopping) return TStartResult::Failed;
    if (ChannelBusy(c)) return TStartResult::Busy;
    try {
        WorkerField(c) = CreateWorker(c);
        return TStartResult::Started;
    } catch (const EChannelBusy&) {
        return TStartResult::Busy;
    } catch (...) {
        return TStartResult::Failed;
    }
}

void TfrmQuorvel::SetWorkerFactory(TChannel c, TWorkerFactory factory) {
    FFactories[ChannelIndex(c)] = std::move(factory);
}

bool TfrmQuorvel::ChannelBusy(TChannel c) const {
    std::lock_guard<std::mutex> lock(FWorkerMutex);
    return FLiveWorkers[ChannelIndex(c)] > 0;
}

void TfrmQuorvel::WaitChannelIdle(TChannel c) {
    std::unique_lock<std::mutex> lock(FWorkerMutex);
    // Woken by WorkerDestroyed's notify_all. The predicate is rechecked under FWorkerMutex, so
    // spurious wake-ups just wait again.
    FWorkerCv.wait(lock, [&] { return FLiveWorkers[ChannelIndex(c)] == 0; });
}

void TfrmQuorvel::WaitIdle() {
    for (TChannel c : kChannels) WaitChannelIdle(c);
}

bool TfrmQuorvel::WaitIdleFor(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(FWorkerMutex);
    // True once every channel's count is zero within the time; false on timeout.
    return FWorkerCv.wait_for(lock, time, [&] {
        for (int n : FLiveWorkers)
            if (n > 0) return false;
        return true;
    });
}

void TfrmQuorvel::RequestStop() {
    // FStopping goes first so that ChannelTimer and StartWorker start nothing new. Workers whose
    // weak_ptr has expired are skipped.
    FStopping = true;
    RequestProgramStop();
    // The workers this window started (the fields are the window thread's, as is this call).
    for (TChannel c : kChannels)
        if (const std::shared_ptr<TChannelThread> worker = WorkerField(c).lock()) worker->Stop();
}

void TfrmQuorvel::WorkerCreated(TChannel c) {
    // Progress is stamped before the worker is counted, so StalledChannel measures a new worker
    // from its creation.
    NoteProgress(c);
    std::lock_guard<std::mutex> lock(FWorkerMutex);
    ++FLiveWorkers[ChannelIndex(c)];
}

void TfrmQuorvel::NoteProgress(TChannel c) {
    // Uses steady_clock, so a change to the wall clock neither fakes nor hides a stall.
    FProgress[ChannelIndex(c)] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
}

std::optional<TChannel> TfrmQuorvel::StalledChannel(std::chrono::seconds limit) const {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    for (TChannel c : kChannels) {
        if (!ChannelBusy(c)) continue;
        // Returns the first busy channel in kChannels order whose last progress is older than the
        // limit: with 300 s, a report 301 s ago qualifies. Idle channels are never returned.
        if (now - FProgress[ChannelIndex(c)].load() > static_cast<int64_t>(limit.count()) * 1000) return c;
    }
    return std::nullopt;
}

void TfrmQuorvel::RunEnded(TChannel c, const TRunOutcome& outcome) {
    View().RunEnded(c, outcome);
}

void TfrmQuorvel::WorkerDestroyed(TChannel c) {
    {
        std::lock_guard<std::mutex> lock(FWorkerMutex);
        // The count is decremented under the lock and waiters are notified after it is released;
        // WaitChannelIdle, WaitIdle and WaitIdleFor all wait on this.
        --FLiveWorkers[ChannelIndex(c)];
    }
    FWorkerCv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Check boxes and reporting

void TfrmQuorvel::SetAtivar(TChannel c, bool checked) {
    // ChannelTimer, NextRun, StartSummary and StatusInputs all read this box. After the load, only
    // this setter changes it.
    FAtivar[ChannelIndex(c)] = checked;
}

bool TfrmQuorvel::Ativar(TChannel c) const {
    return FAtivar[ChannelIndex(c)];
}

void TfrmQuorvel::ClearMemo(TChannel c) {
    // Callers must hold FReportMutex, as tmrTempoTimer and ChannelTimer do.
    FColumns[ChannelIndex(c)].Lines.clear();
    View().ClearMemo(c);
}

void TfrmQuorvel::ReportLine(TChannel c, const std::string& line) {
    // Every report stamps progress for StalledChannel. The stored copy is split by MemoLinesOf
    // while the view gets the text whole, so the 500-line limit counts the split lines.
    NoteProgress(c);
    std::lock_guard<std::mutex> lock(FReportMutex);
    auto& lines = FColumns[ChannelIndex(c)].Lines;
    // A text holding line breaks occupies as many memo lines.
    for (auto& l : MemoLinesOf(line)) lines.push_back(std::move(l));
    View().AppendLine(c, line);
}

void TfrmQuorvel::ReportStatus(TChannel c, const std::string& text) {
    NoteProgress(c);
    std::lock_guard<std::mutex> lock(FReportMutex);
    FColumns[ChannelIndex(c)].Status = text;
    View().SetStatus(c, text);
}

void TfrmQuorvel::ReportMax(TChannel c, int value) {
    NoteProgress(c);
    std::lock_guard<std::mutex> lock(FReportMutex);
    FColumns[ChannelIndex(c)].Max = value;
    View().SetMax(c, value);
}

void TfrmQuorvel::ReportPosition(TChannel c, int value) {
    NoteProgress(c);
    std::lock_guard<std::mutex> lock(FReportMutex);
    FColumns[ChannelIndex(c)].Position = value;
    View().SetPosition(c, value);
}

std::vector<std::string> TfrmQuorvel::MemoLines(TChannel c) const {
    std::lock_guard<std::mutex> lock(FReportMutex);
    return FColumns[ChannelIndex(c)].Lines;
}

std::string TfrmQuorvel::StatusText(TChannel c) const {
    std::lock_guard<std::mutex> lock(FReportMutex);
    return FColumns[ChannelIndex(c)].Status;
}

int TfrmQuorvel::ProgressMax(TChannel c) const {
    std::lock_guard<std::mutex> lock(FReportMutex);
    return FColumns[ChannelIndex(c)].Max;
}

int TfrmQuorvel::ProgressPosition(TChannel c) const {
    std::lock_guard<std::mutex> lock(FReportMutex);
    return FColumns[ChannelIndex(c)].Position;
}

std::string TfrmQuorvel::CountdownLabel(TChannel c) const {
    std::lock_guard<std::mutex> lock(FReportMutex);
    return FColumns[ChannelIndex(c)].CountdownText;
}

int TfrmQuorvel::Countdown(TChannel c) const {
    return CountdownField(c).load();
}

int TfrmQuorvel::Period(TChannel c) const {
    // The const_cast only reuses the non-const field table; the value is read, never written.
    return const_cast<TfrmQuorvel*>(this)->PeriodField(c);
}

// ---------------------------------------------------------------------------------------------
// The operator's status

void TfrmQuorvel::RunEnded(TChannel c, const TChannelRun& run) {
    // Keeps each channel's last TChannelRun under FRunMutex. The TRunOutcome overload above only
    // forwards to the view.
    std::lock_guard<std::mutex> lock(FRunMutex);
    FLastRuns[ChannelIndex(c)] = run;
}

std::optional<TChannelRun> TfrmQuorvel::LastRun(TChannel c) const {
    std::lock_guard<std::mutex> lock(FRunMutex);
    return FLastRuns[ChannelIndex(c)];
}

TStatusInputs TfrmQuorvel::StatusInputs() const {
    TStatusInputs in;
    in.Now = Now();
    // Before the settings load, only Now and SettingsError are filled; every channel keeps its
    // default of switched off with period 0.
    if (!FLoaded) {
        in.SettingsError = "the settings are not loaded";
        return in;
    }
    for (TChannel c : kChannels) in.Channels[ChannelIndex(c)] = {Ativar(c), Period(c)};
    in.HrIni = HrIni.load();
    in.HrFim = HrFim.load();
    return in;
}

// ---------------------------------------------------------------------------------------------
// Field tables

std::atomic<int>& TfrmQuorvel::CountdownField(TChannel c) {
    // Delivery breaks out to the shared final return, so a value outside the four named cases also
    // maps to the Delivery field; the tables below follow the same pattern.
    switch (c) {
        case TChannel::Cadastros:
            return tmr1;
        case TChannel::Produtos:
            return tmr2;
        case TChannel::Pedidos:
            return tmr3;
        case TChannel::Delivery:
            break;
    }
    return tmr4;
}

const std::atomic<int>& TfrmQuorvel::CountdownField(TChannel c) const {
    return const_cast<TfrmQuorvel*>(this)->CountdownField(c);
}

int& TfrmQuorvel::PeriodField(TChannel c) {
    switch (c) {
        case TChannel::Cadastros:
            return tmr1Ori;
        case TChannel::Produtos:
            return tmr2Ori;
        case TChannel::Pedidos:
            return tmr3Ori;
        case TChannel::Delivery:
            break;
    }
    return tmr4Ori;
}

// The window holds only weak references, so a worker's lifetime is not tied to this field;
// RequestStop locks each one before stopping it.
std::weak_ptr<TChannelThread>& TfrmQuorvel::WorkerField(TChannel c) {
    switch (c) {
        case TChannel::Cadastros:
            return ThreadEnviaCadastro;
        case TChannel::Produtos:
            return ThreadEnviaProduto;
        case TChannel::Pedidos:
            return ThreadPedido;
        case TChannel::Delivery:
            break;
    }
    return ThreadRecebePedidoWeb;
}

std::atomic<bool>& TfrmQuorvel::FlagField(TChannel c) {
    switch (c) {
        case TChannel::Cadastros:
            return Cadastro;
        case TChannel::Produtos:
            return Produto;
        case TChannel::Pedidos:
            return Pedido;
        case TChannel::Delivery:
            break;
    }
    return Delivery;
}

}  // namespace qv
