/*
 * Runs the two operator commands of the headless program on a TfrmQuorvel made just for the
 * command. The status command loads the settings, keeping a failure as text rather than stopping,
 * and turns the window's status inputs into one report. It prints that report in the chosen form
 * and may also write its Prometheus form to the metrics file. The dry run makes every database
 * session read-only and runs start-up. It then installs a TDryRunFolder as the dry-run sink for
 * one worker run and prints one line per step of the run the window recorded.
 */
#include "app/OperatorCommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/ChannelStatus.h"
#include "app/FrmQuorvel.h"
#include "shared/AppConfig.h"
#include "shared/AtomicFile.h"
#include "shared/Clock.h"
#include "shared/DBConnection.h"
#include "shared/DryRun.h"
#include "shared/Exceptions.h"

namespace qv {
namespace {

// Start-up messages to the error stream; nothing else is shown.
class TErrorView : public TNullQuorvelView {
public:
    explicit TErrorView(std::ostream& err) : FErr(err) {}
    void ShowMessage(const std::string& text) override { FErr << text << "\n"; }
    void ShowError(const std::string& text) override { FErr << text << "\n"; }

private:
    std::ostream& FErr;
};

// The dry run's folder: each request one file, numbered in the order made.
class TDryRunFolder : public IDryRunSink {
public:
    explicit TDryRunFolder(std::filesystem::path dir) : FDir(std::move(dir)) {}

    void Request(const std::string& resource, const std::string& body) override {
        // The lock keeps the counter and the file it names together, so two requests never share a
        // number in one folder.
        std::lock_guard<std::mutex> lock(FMutex);
        // The resource names the file: only its plain characters.
        std::string name;
        // Every character that is not a letter or digit becomes '_': a resource "orders/new" names
        // the file "orders_new".
        for (char c : resource) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        char nn[16];
        // Numbered from 1 in the order made, with at least two digits: the third request of
        // resource X is written to "03_X.json".
        std::snprintf(nn, sizeof nn, "%02d_", ++FCount);
        const std::string file = nn + name + ".json";
        // The bodies hold what a real run would send (persons' data): private, like the log.
        const std::filesystem::path path = FDir / file;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        if (fd < 0) throw EInOutError("Cannot create " + path.string() + ": " + std::strerror(errno));
        size_t done = 0;
        while (done < body.size()) {
            const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
            // A write interrupted by a signal is retried; any other failure or a zero-length write
            // leaves done short, and the check below turns that into EInOutError.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (::close(fd) != 0 || done != body.size()) throw EInOutError("Cannot write " + path.string());
        NoteStepRequest(file);
    }

private:
    std::filesystem::path FDir;
    std::mutex FMutex;
    int FCount = 0;
};

// dry-run/<yyyy-mm-dd>_<hhnnss> under the home folder, made anew (a suffix when two dry runs
// start in the same second).
std::filesystem::path NewDryRunFolder() {
    const std::filesystem::path base = HomeDir() / "dry-run";
    std::filesystem::create_directories(base);
    const std::string stamp = FormatDateTime("yyyy-mm-dd_hhnnss", Now());
    // create_directory returns false when the folder already exists, so the loop tries <stamp>,
    // then <stamp>_2, <stamp>_3 and so on until it makes a new one; other failures throw.
    for (int i = 1;; ++i) {
        const std::filesystem::path dir = base / (i == 1 ? stamp : stamp + "_" + std::to_string(i));
        if (std::filesystem::create_directory(dir)) return dir;
    }
}

// Ok and Failed both list the files the step wrote, and Failed adds the error. Two requests give
// "<channel>: <step>: 2 requests written: 01_a.json, 02_b.json". Line breaks become spaces, so
// each step stays on one printed line.
std::string SummaryLine(TChannel c, const TStepOutcome& s) {
    std::string line = std::string(ChannelName(c)) + ": " + s.Step + ": ";
    switch (s.Result) {
        case TStepResult::Ok:
        case TStepResult::Failed: {
            if (s.Requests.empty()) {
                line += "nothing to send";
            } else {
                line += std::to_string(s.Requests.size()) +
                        (s.Requests.size() == 1 ? " request" : " requests") + " written:";
                for (size_t i = 0; i < s.Requests.size(); ++i) line += (i ? ", " : " ") + s.Requests[i];
            }
            if (s.Result == TStepResult::Failed) line += "; error: " + s.Error;
            break;
        }
        case TStepResult::Skipped:
            line += "skipped (an earlier step ended the run)";
            break;
        case TStepResult::WouldAsk:
            line += "would ask " + s.Error + " (a download: not asked)";
            break;
        case TStepResult::NotRun:
            line += "not run (neither an upload nor a download)";
            break;
    }
    for (char& ch : line)
        if (ch == '\r' || ch == '\n') ch = ' ';
    return line;
}

}  // namespace

int StatusCommand(TStatusFormat format, std::ostream& out, std::ostream& err) {
    TfrmQuorvel frm;
    std::string settingsError;
    try {
        // A settings failure does not end the command: the report is still built and printed, with
        // the exception's message as its SettingsError.
        frm.LoadSettings();
    } catch (const std::exception& e) {
        settingsError = e.what();
    }
    TStatusInputs in = frm.StatusInputs();
    if (!settingsError.empty()) in.SettingsError = settingsError;
    const TStatusReport r = CollectStatus(in);
    out << (format == TStatusFormat::Json         ? StatusJson(r)
            : format == TStatusFormat::Prometheus ? StatusPrometheus(r)
                                                  : StatusText(r));
    out.flush();
    if (!settingsError.empty()) err << settingsError << "\n";
    // The metrics file comes from the same report, even when the settings failed; a failure to
    // write it changes neither the printed report nor the exit status.
    if (const std::filesystem::path& metrics = AppConfig().MetricsFile; !metrics.empty()) {
        try {
            AtomicWriteFile(metrics, StatusPrometheus(r), 0644);
        } catch (const std::exception& e) {
            err << "MetricsFile: " << e.what() << "\n";
        }
    }
    return r.Healthy() ? 0 : 1;
}

int DryRunCommand(TChannel c, std::ostream& out, std::ostream& err) {
    // Read-only from the first connection on, the settings' own included.
    SetReadOnlySessions(true);
    TErrorView view(err);
    TfrmQuorvel frm(&view);
    // {false, false}: no single-instance check and no autostart entry, so a dry run may start
    // beside a running program.
    if (!frm.FormCreate({false, false})) return 1;
    std::filesystem::path dir;
    try {
        // The folder is made only after start-up succeeded, so a failed start-up leaves no empty
        // folder.
        dir = NewDryRunFolder();
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return 1;
    }
    TDryRunFolder sink(dir);
    // The sink is installed only for this run; WaitChannelIdle holds until the worker is gone, so
    // the run's requests are written here before the sink is cleared.
    SetDryRunSink(&sink);
    const auto result = frm.StartWorker(c);
    if (result == TfrmQuorvel::TStartResult::Started) frm.WaitChannelIdle(c);
    SetDryRunSink(nullptr);
    if (result != TfrmQuorvel::TStartResult::Started) {
        std::error_code ec;
        std::filesystem::remove(dir, ec);  // nothing was written into it
        err << (result == TfrmQuorvel::TStartResult::Busy
                    ? std::string("O canal ") + ChannelName(c) + " já está em execução."
                    : std::string("Não foi possível iniciar o canal ") + ChannelName(c) + ".")
            << "\n";
        return 1;
    }
    const auto run = frm.LastRun(c);
    out << "Dry run of " << ChannelName(c) << ": requests written to " << dir.string() << "\n";
    bool ok = true;
    if (run) {
        if (run->Steps.empty()) out << ChannelName(c) << ": no step is switched on\n";
        for (const auto& s : run->Steps) {
            out << SummaryLine(c, s) << "\n";
            // WouldAsk and NotRun steps belong to a dry run and do not fail it; Skipped means an
            // earlier step ended the run.
            if (s.Result == TStepResult::Failed || s.Result == TStepResult::Skipped) ok = false;
        }
    }
    out.flush();
    return ok ? 0 : 1;
}

}  // namespace qv
