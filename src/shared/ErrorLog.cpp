#include "shared/ErrorLog.h"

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

void WriteErrorLog(const std::string& message) {
    NoteStepLine(message);  // an error line of the step running on this thread
    if (StartsWith(message, "Erro")) ++tErrorLines;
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
    FILE* f = std::fopen(file.c_str(), "ab");
    if (!f) throw EInOutError("Cannot open " + file.string() + ": " + std::strerror(errno));
    const size_t written = std::fwrite(line.data(), 1, line.size(), f);
    const int closed = std::fclose(f);
    if (written != line.size() || closed != 0)
        throw EInOutError("Cannot write " + file.string() + ": " + std::strerror(errno));
}

}  // namespace qv
