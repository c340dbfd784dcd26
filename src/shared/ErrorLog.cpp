#include "shared/ErrorLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "shared/AppConfig.h"
#include "shared/Clock.h"
#include "shared/Exceptions.h"
#include "shared/StepOutcome.h"
#include "shared/TextUtil.h"

namespace qv {
namespace {
std::mutex gLogMutex;
thread_local int tErrorLines = 0;

thread_local TLogFailureNotice* tNotice = nullptr;
std::atomic<bool> gShownWithoutRun{false};

void ToStandardError(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::filesystem::path PathFor(TDateTime now) {
    return HomeDir() / "Log" / ("Erro_" + FormatDateTime("dd-mm-yyyy", now) + ".txt");
}
}  // namespace

std::filesystem::path ErrorLogPath() {
    return PathFor(Now());
}

int ErrorLinesOfThisThread() {
    return tErrorLines;
}

TLogFailureNotice::TLogFailureNotice(std::string channelName, std::function<void(const std::string&)> report)
    : FChannelName(std::move(channelName)), FReport(std::move(report)), FOuter(tNotice) {
    tNotice = this;
}

TLogFailureNotice::~TLogFailureNotice() {
    tNotice = FOuter;
}

void TLogFailureNotice::Notice(const std::string& error) {
    const std::string line = "Erro ao Gravar o Log - " + error;
    TLogFailureNotice* n = tNotice;
    if (!n) {
        if (!gShownWithoutRun.exchange(true)) ToStandardError(line);
        return;
    }
    if (n->FShown) return;
    n->FShown = true;
    ToStandardError(n->FChannelName + ": " + line);
    if (n->FReport) n->FReport(line);
}

namespace {

void AppendLine(const std::string& message) {
    // One process-wide lock around stamping, opening, appending and closing: lines from several
    // threads reach the file whole and in the order of their time stamps.
    std::lock_guard<std::mutex> lock(gLogMutex);
    const TDateTime now = Now();
    const std::filesystem::path file = PathFor(now);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
        throw EInOutError("Cannot create log folder " + file.parent_path().string() + ": " + ec.message());
    const std::string line =
        Utf8ToCp1252(FormatDateTime("dd/mm/yyyy hh:nn:ss", now) + " - " + message) + "\r\n";
    // The log holds every request body (names, tax numbers, addresses): created readable by its
    // owner and group only.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "ab");
    if (!f) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw EInOutError("Cannot open " + file.string() + ": " + std::strerror(err));
    }
    const size_t written = std::fwrite(line.data(), 1, line.size(), f);
    const int closed = std::fclose(f);
    if (written != line.size() || closed != 0)
        throw EInOutError("Cannot write " + file.string() + ": " + std::strerror(errno));
}

}  // namespace

void WriteErrorLog(const std::string& message) {
    NoteStepLine(message);  // an error line of the step running on this thread
    if (StartsWith(message, "Erro")) ++tErrorLines;
    try {
        AppendLine(message);
    } catch (const EInOutError& e) {
        // shown outside the lock: the report may reach the window's memo
        TLogFailureNotice::Notice(e.what());
        throw;
    }
}

}  // namespace qv
