// quorvel-headless: the same start-up, timers and channels as the window, without a display.
// Standard output gets one start line, the memo lines as "Cadastros: hh:mm:ss - text" and one
// line per run with its outcome; errors go to standard error.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/Channel.h"
#include "app/FrmQuorvel.h"
#include "app/OperatorCommands.h"
#include "app/ServiceNotify.h"
#include "client/thread/ChannelThread.h"
#include "shared/AppConfig.h"
#include "shared/DBConnection.h"
#include "shared/HeldRecords.h"
#include "shared/TextUtil.h"

namespace {

using namespace qv;

// Printed to standard output for --help, and to standard error after every command-line error.
const char* const kUsage =
    "Usage: quorvel-headless [--home DIR] [--run CHANNEL | --test-connection |\n"
    "                        --status [--json | --prometheus] |\n"
    "                        --dry-run CHANNEL] [--help] [--version]\n"
    "\n"
    "Without an option: runs the four channels on their timers until stopped (SIGINT/SIGTERM).\n"
    "A stop starts no new step and waits (at most 60 s) for the running channels to end the step\n"
    "they are in, the record being written committed; a second signal ends at once.\n"
    "It prints one start line (home folder, database, each channel's period and next run), each\n"
    "memo line as \"Cadastros: hh:mm:ss - text\" and, when a run ends, a line with its outcome\n"
    "(\"Cadastros: run from hh:mm:ss to hh:mm:ss: ok\" or the error lines it wrote).\n"
    "\n"
    "  --home DIR          folder holding ini/config.ini, Log/, img/ (default: the executable's folder)\n"
    "  --run CHANNEL       one run of the channel's worker at once, then exit\n"
    "                      (CHANNEL: cadastros, produtos, pedidos, delivery)\n"
    "  --test-connection   print the result of a connection test to the ERP database\n"
    "  --status [--json]   each channel's last run, step outcomes and pending counts (exit status 0\n"
    "                      when every switched-on channel succeeded within three of its periods);\n"
    "                      also written to QUORVEL MetricsFile when that is set\n"
    "  --status --prometheus  the same in the Prometheus text format\n"
    "  --dry-run CHANNEL   the channel's uploads built from the database, read-only, and written\n"
    "                      under dry-run/ in the home folder instead of being sent\n"
    "  --release-held [KIND [ID]]  held records (all, all of a kind, or one) return to the runs;\n"
    "                      KIND: downloaded pessoa, pedido, televendas, venda (ID: web id/branch,\n"
    "                      sale number); delivery (order id); rows sent, by their ERP id:\n"
    "                      EnviaSecao, EnviaGrupo, EnviaFrete, EnviaFreteRaio, EnviaBanner,\n"
    "                      EnviaCupomDesconto, EnviaFabricante, EnviaGrupoAcompanhamento,\n"
    "                      EnviaFormaPagamento, EnviaVendedor, EnviaPessoa, EnviaProduto,\n"
    "                      PosGrupo, PosProduto; pictures, by their row id: FotoProduto,\n"
    "                      FotoSecao, FotoGrupo, FotoBanner, FotoFabricante\n"
    "  --help              this text\n"
    "  --version           the program's version\n"
    "\n"
    "Under systemd (Type=notify) it tells when start-up is done and the outcome of each run, and\n"
    "keeps the unit's watchdog alive while no running worker has gone QUORVEL WorkerStallLimit\n"
    "seconds (default 900) without reporting anything.\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGINT or SIGTERM, every running channel having ended; with --run, the run\n"
    "     ended (its outcome line tells how, also when a signal asked it to end early);\n"
    "     with --test-connection, the database answered; with --status, every switched-on channel\n"
    "     succeeded within three of its periods; with --dry-run, no step failed; with --release-held,\n"
    "     the records were released\n"
    "  1  start-up failed (ini/config.ini, the database, PARAMETROS) or another copy already runs;\n"
    "     with --run, the channel already runs (here or in another process) or its worker could\n"
    "     not start; with --test-connection, the connection failed; with --status, a switched-on\n"
    "     channel is overdue or the settings cannot be read; with --dry-run, start-up or a step\n"
    "     failed or the channel already runs; with --release-held, state/ could not be read or\n"
    "     written\n"
    "  2  wrong command line (unknown option or channel, --home not a folder)\n"
    "  3  stopped by a second SIGINT or SIGTERM, or 60 s after the first, while a channel still\n"
    "     ran (what it had not written waits in inbox/ or keeps its flags for the next start)\n";

// Prints what the window would show: memo lines on standard output, messages on standard
// error. One write per line, so lines of different channels never mix.
class TPrintView : public TNullQuorvelView {
public:
    // A text holding line breaks (a database error with its "LINE 1:" part) is several memo
    // lines: each one is printed with the channel's name in front.
    void AppendLine(TChannel c, const std::string& line) override {
        // All lines of one call are joined into a single text, so one Out call writes them
        // together and no other channel's line lands between them.
        const std::string prefix = std::string(ChannelName(c)) + ": ";
        std::string text;
        for (const auto& l : MemoLinesOf(line)) text += prefix + l + "\n";
        Out(text, stdout);
    }
    // Writes the outcome line first, then hands the same line to OnRunEnded when that is set,
    // which happens only in timer mode.
    void RunEnded(TChannel c, const TRunOutcome& outcome) override {
        const std::string line = std::string(ChannelName(c)) + ": " + RunOutcomeText(outcome);
        Out(line + "\n", stdout);
        if (OnRunEnded) OnRunEnded(line);
    }
    // Set before the timers start: each run's outcome line goes to the service manager too.
    std::function<void(const std::string&)> OnRunEnded;
    void ShowMessage(const std::string& text) override { Out(text + "\n", stderr); }
    void ShowError(const std::string& text) override { Out(text + "\n", stderr); }

    // One static mutex serves every caller and both streams. Writing and flushing inside the lock
    // puts each text out whole before another thread writes. It is static, so code outside the
    // view uses it too.
    static void Out(const std::string& text, FILE* f) {
        static std::mutex m;
        std::lock_guard<std::mutex> lock(m);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
    }
};

// A self-pipe: the signal handler writes to index 1, and the main thread polls and reads index 0.
int gSignalPipe[2] = {-1, -1};

// One byte per signal: the signal's number.
void OnSignal(int sig) {
    // The handler only writes one byte, which write allows inside a handler. Using the signal's
    // number as the byte lets SignalName tell SIGINT from SIGTERM later.
    const char b = static_cast<char>(sig);
    (void)!write(gSignalPipe[1], &b, 1);
}

void InstallSignals() {
    // Without the pipe no signal could be seen, so the program ends with status 1 before any
    // channel starts.
    if (pipe(gSignalPipe) != 0) {
        std::perror("pipe");
        std::quick_exit(1);
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Waits for a signal for at most `wait` (none: no limit); the signal's number, or 0.
int NextSignal(std::optional<std::chrono::milliseconds> wait) {
    pollfd p{gSignalPipe[0], POLLIN, 0};
    // poll takes an int, so waits are capped at 3600000 ms (one hour). Callers that get 0 back
    // simply loop. No wait given means -1, which blocks until a byte arrives.
    const int timeout = wait ? static_cast<int>(std::min<long long>(wait->count(), 3600000)) : -1;
    // A timeout returns 0, and so does an error, including a handler interrupting the poll. In
    // that case the byte stays in the pipe, and the next call returns it.
    if (poll(&p, 1, timeout) <= 0) return 0;
    char b = 0;
    // Going through unsigned char keeps the number non-negative. A failed read gives 0, the same
    // as no signal.
    return read(gSignalPipe[0], &b, 1) == 1 ? static_cast<unsigned char>(b) : 0;
}

const char* SignalName(int sig) {
    // Only the two installed signals have names; anything else is "a signal".
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
}

// Matches exit status 3 in kUsage.
constexpr int kExitAbandoned = 3;

// The program's stop after the first signal: no worker starts, the running ones are asked to end
// and waited for, at most kStopDeadline; a second signal, or the deadline, ends the program at
// once (exit status 3). Returns when every worker has ended (their threads joined).
void StopGracefully(TfrmQuorvel& frm, int sig) {
    using Clock = std::chrono::steady_clock;
    // A zero-wait probe taken before RequestStop tells whether any worker is running. It decides
    // only whether the "stopping" line is printed.
    const bool running = !frm.WaitIdleFor(std::chrono::milliseconds(0));
    frm.RequestStop();
    const auto deadline = Clock::now() + kStopDeadline;
    if (running)
        TPrintView::Out(std::string("quorvel-headless: ") + SignalName(sig) +
                            ": stopping; no new step starts, waiting for the running channels (at most " +
                            std::to_string(kStopDeadline.count()) + " s; a second signal ends at once)\n",
                        stdout);
    // Waits in slices of at most 100 ms, so a second signal is noticed between them. For example,
    // with 250 ms left the wait is 100 ms; once the deadline has passed, the wait is 0, which
    // gives one last idle check.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (frm.WaitIdleFor(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(100))))
            break;
        // Reached only after that final zero-wait idle check has failed.
        if (left.count() <= 0) {
            TPrintView::Out("quorvel-headless: the running channels did not end within " +
                                std::to_string(kStopDeadline.count()) + " s: ending without them\n",
                            stderr);
            std::quick_exit(kExitAbandoned);
        }
        // A zero timeout makes this a check that never blocks.
        if (const int again = NextSignal(std::chrono::milliseconds(0))) {
            TPrintView::Out(std::string("quorvel-headless: ") + SignalName(again) +
                                " again: ending without waiting for the running channels\n",
                            stderr);
            std::quick_exit(kExitAbandoned);
        }
    }
    // Runs only once every worker has reported idle, so the join does not wait out a running step.
    JoinChannelThreads(&frm);
}

// Runs the window's timers until a signal arrives (its number is returned): each enabled timer
// with a positive interval fires every interval milliseconds, measured on the monotonic clock. The
// watchdog is ticked in between, as often as it asks.
int RunTimers(TfrmQuorvel& frm, TServiceWatchdog& watchdog) {
    using Clock = std::chrono::steady_clock;
    struct Slot {
        TTimerState State;
        Clock::time_point Due;
    };
    std::array<Slot, kTimerCount> slots;
    // A timer whose Enabled or Interval has changed gets a fresh due time one interval from now,
    // as restarting a QTimer would. Unchanged timers keep their schedule; for example, an interval
    // changed to 30000 at time t is due at t + 30 s.
    const auto sync = [&](Clock::time_point now) {
        for (int i = 0; i < kTimerCount; ++i) {
            const TTimerState st = frm.Timer(static_cast<TTimerId>(i));
            if (st.Enabled != slots[i].State.Enabled || st.Interval != slots[i].State.Interval)
                slots[i] = {st, now + std::chrono::milliseconds(st.Interval)};
        }
    };
    sync(Clock::now());
    for (;;) {
        // The wait starts from the watchdog's next requested tick, and any earlier due timer pulls
        // it closer.
        Clock::time_point next = Clock::now() + watchdog.Tick();
        for (const auto& s : slots)
            if (s.State.Enabled && s.State.Interval > 0 && s.Due < next) next = s.Due;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        // A due time already past gives a negative wait, clamped to 0 so the poll returns at once.
        if (const int sig = NextSignal(std::max(wait, std::chrono::milliseconds(0)))) return sig;
        const auto now = Clock::now();
        for (int i = 0; i < kTimerCount; ++i) {
            auto& s = slots[i];
            if (!s.State.Enabled || s.State.Interval <= 0 || s.Due > now) continue;
            // Advancing by one interval keeps the cadence. If the new due time is still in the
            // past, the schedule restarts from now so missed fires are not replayed. For example,
            // interval 1000, due at 10.0 s, now 12.5 s: 11.0 is not later than 12.5, so the new
            // due time is 13.5 s.
            s.Due += std::chrono::milliseconds(s.State.Interval);
            if (s.Due <= now) s.Due = now + std::chrono::milliseconds(s.State.Interval);  // after a stall
            // The due time was moved before the call, so an exception only gets printed and the
            // timer keeps its schedule.
            try {
                frm.OnTimer(static_cast<TTimerId>(i));
            } catch (const std::exception& e) {
                TPrintView::Out(std::string(e.what()) + "\n", stderr);
            }
        }
        // Picks up timers that the handlers just switched on, switched off or changed.
        sync(now);
    }
}

int TestConnection() {
    const TAppConfig& cfg = LoadAppConfig();
    std::string envelope;
    try {
        // An exception while connecting or testing goes to standard error and gives status 1.
        auto con = TDBConnection::New();
        con->SetConfig(cfg.Base, cfg.Host, cfg.User, cfg.Pass, cfg.Port);
        envelope = con->TesteDB();
    } catch (const std::exception& e) {
        TPrintView::Out(std::string(e.what()) + "\n", stderr);
        return 1;
    }
    TPrintView::Out(envelope + "\n", stdout);
    // rfind at position 0 checks for a prefix: only an envelope starting with {"success":true
    // counts as success.
    return envelope.rfind("{\"success\":true", 0) == 0 ? 0 : 1;
}

// Prints each record released, then their number.
int ReleaseHeldRecords(const std::string& kind, const std::string& id) {
    try {
        // The list is taken before releasing, so the records released can still be named
        // afterwards. When an ID is given, only matching records are printed.
        const std::vector<THeldRecord> held = ListHeld(kind);
        const int n = ReleaseHeld(kind, id);
        for (const THeldRecord& h : held)
            if (id.empty() || h.Id == id) TPrintView::Out("Released: " + h.Kind + " " + h.Id + "\n", stdout);
        // n comes from ReleaseHeld itself, not from the lines printed; 1 reads "record", any other
        // count "records".
        TPrintView::Out(std::to_string(n) + (n == 1 ? " record released.\n" : " records released.\n"),
                        stdout);
        return 0;
    } catch (const std::exception& e) {
        TPrintView::Out(std::string(e.what()) + "\n", stderr);
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Everything the program writes (the log with its request bodies, the inbox, state/, the
    // locks) is for its own user and group only, whatever the caller's umask.
    ::umask(027);
    std::string home, runChannel;
    bool testConnection = false;
    bool status = false, json = false, prometheus = false;
    std::string dryRunChannel;
    std::optional<std::pair<std::string, std::string>> release;  // --release-held [KIND [ID]]
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("quorvel-headless %s\n", QUORVEL_VERSION);
            return 0;
        } else if (a == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if (a == "--run" && i + 1 < argc) {
            runChannel = argv[++i];
        } else if (a == "--test-connection") {
            testConnection = true;
        } else if (a == "--release-held") {
            release.emplace();
            // Takes up to two following words that do not start with '-', and the ID only after a
            // KIND. "--release-held pedido 123" gives ("pedido", "123"); a bare "--release-held"
            // gives two empty strings, meaning all.
            if (i + 1 < argc && argv[i + 1][0] != '-') release->first = argv[++i];
            if (!release->first.empty() && i + 1 < argc && argv[i + 1][0] != '-') release->second = argv[++i];
        } else if (a == "--status") {
            status = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--prometheus") {
            prometheus = true;
        } else if (a == "--dry-run" && i + 1 < argc) {
            dryRunChannel = argv[++i];
        } else {
            // Also reached by --home, --run or --dry-run given as the last word, with no value
            // after them.
            std::fprintf(stderr, "quorvel-headless: unknown or incomplete option \"%s\"\n\n%s", a.c_str(),
                         kUsage);
            return 2;
        }
    }
    if (testConnection && !runChannel.empty()) {
        std::fprintf(stderr, "quorvel-headless: --run and --test-connection exclude each other\n\n%s",
                     kUsage);
        return 2;
    }
    // Counts the modes chosen: more than one is an error, and so is --json or --prometheus without
    // --status, or both together.
    if (int(testConnection) + int(!runChannel.empty()) + int(status) + int(!dryRunChannel.empty()) +
                int(release.has_value()) >
            1 ||
        ((json || prometheus) && !status) || (json && prometheus)) {
        std::fprintf(stderr,
                     "quorvel-headless: --run, --test-connection, --status, --dry-run and --release-held "
                     "exclude each other"
                     " (--json or --prometheus goes with --status)\n\n%s",
                     kUsage);
        return 2;
    }
    std::optional<TChannel> dryRun;
    if (!dryRunChannel.empty()) {
        // An unknown key gives an empty optional, which is checked right below.
        dryRun = ChannelFromKey(dryRunChannel);
        if (!dryRun) {
            std::fprintf(
                stderr, "quorvel-headless: unknown channel \"%s\" (cadastros, produtos, pedidos, delivery)\n",
                dryRunChannel.c_str());
            return 2;
        }
    }
    std::optional<TChannel> channel;
    if (!runChannel.empty()) {
        channel = ChannelFromKey(runChannel);
        if (!channel) {
            std::fprintf(
                stderr, "quorvel-headless: unknown channel \"%s\" (cadastros, produtos, pedidos, delivery)\n",
                runChannel.c_str());
            return 2;
        }
    }
    if (!home.empty()) {
        std::error_code ec;
        // The error_code overload does not throw; any failure reads as "not a folder" and gives
        // status 2.
        if (!std::filesystem::is_directory(home, ec)) {
            std::fprintf(stderr, "quorvel-headless: %s is not a folder\n", home.c_str());
            return 2;
        }
        SetHomeDir(home);
    }

    // These one-shot commands return before any TfrmQuorvel, signal handler or watchdog exists.
    if (testConnection) return TestConnection();
    if (release) return ReleaseHeldRecords(release->first, release->second);
    if (status)
        return StatusCommand(prometheus ? TStatusFormat::Prometheus
                             : json     ? TStatusFormat::Json
                                        : TStatusFormat::Text,
                             std::cout, std::cerr);
    if (dryRun) return DryRunCommand(*dryRun, std::cout, std::cerr);

    TPrintView view;
    // The program ends with quick_exit once its workers have ended (or, at a second signal or the
    // stop's deadline, without them: quick_exit neither waits for them nor tears down what they
    // use).
    auto* frm = new TfrmQuorvel(&view);
    // Signals are caught only from here on; before this, SIGINT and SIGTERM keep their default
    // action.
    InstallSignals();

    if (channel) {
        // A failed start-up ends with status 1 before any worker starts.
        if (!frm->FormCreate({false, false})) std::quick_exit(1);
        switch (frm->StartWorker(*channel)) {
            case TfrmQuorvel::TStartResult::Started:
                break;
            case TfrmQuorvel::TStartResult::Busy:
                TPrintView::Out(
                    std::string("The channel ") + ChannelName(*channel) + " is already running.\n", stderr);
                std::quick_exit(1);
            case TfrmQuorvel::TStartResult::Failed:
                TPrintView::Out(std::string("The channel ") + ChannelName(*channel) + " could not start.\n",
                                stderr);
                std::quick_exit(1);
        }
        // the run, or a signal that stops it
        while (!frm->WaitIdleFor(std::chrono::milliseconds(100))) {
            if (const int sig = NextSignal(std::chrono::milliseconds(0))) {
                StopGracefully(*frm, sig);
                break;
            }
        }
        JoinChannelThreads(frm);
        std::fflush(stdout);
        std::quick_exit(0);
    }

    if (!frm->FormCreate({true, false})) std::quick_exit(1);
    // An end requested during start-up stops the program with status 1 before the start line is
    // printed.
    if (frm->EndRequested()) std::quick_exit(1);
    const std::string started =
        std::string("quorvel-headless ") + QUORVEL_VERSION + " started: " + frm->StartSummary();
    TPrintView::Out(started + "\n", stdout);
    // Lives until quick_exit, like the window: run ends may still report to it.
    auto* watchdog = new TServiceWatchdog(
        *frm, TServiceNotifier::FromEnvironment(), std::chrono::seconds(AppConfig().WorkerStallLimit),
        [](const std::string& line) { TPrintView::Out(line + "\n", stderr); });
    // Set before RunTimers fires any timer, so every run's outcome line also reaches the
    // watchdog's Status.
    view.OnRunEnded = [watchdog](const std::string& line) { watchdog->Status(line); };
    watchdog->Ready(started);
    // RunTimers returns the signal's number, which StopGracefully names in its message.
    // StopGracefully returns only after every worker has ended; the other endings leave through
    // quick_exit with status 3.
    StopGracefully(*frm, RunTimers(*frm, *watchdog));
    TPrintView::Out("quorvel-headless: stopped\n", stdout);
    std::fflush(stdout);
    std::quick_exit(0);
}
