#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace qv {

// Appends one line "dd/mm/yyyy hh:mm:ss - <message>" CR LF to Log/Erro_DD-MM-YYYY.txt under the
// home folder, in Windows-1252 ('?' for what it cannot hold). Safe from any number of threads;
// a failure to create the folder or write the file raises EInOutError, and is also shown as
// TLogFailureNotice says, since callers that log from their own error handling may not show it.
void WriteErrorLog(const std::string& message);

// Where a log that cannot be written shows itself. A channel's worker holds one on its thread for
// its run: the run's first failure to write the log goes to the channel's memo (through Report,
// as "Erro ao Gravar o Log - " and the error) and to standard error (after the channel's name);
// later failures of the same run are not repeated. On a thread without one, the process's first
// failure goes to standard error.
class TLogFailureNotice {
public:
    TLogFailureNotice(std::string channelName, std::function<void(const std::string&)> report);
    ~TLogFailureNotice();
    TLogFailureNotice(const TLogFailureNotice&) = delete;
    TLogFailureNotice& operator=(const TLogFailureNotice&) = delete;

    // Shows the failure of this thread's log write (called by WriteErrorLog).
    static void Notice(const std::string& error);

private:
    std::string FChannelName;
    std::function<void(const std::string&)> FReport;
    bool FShown = false;
    TLogFailureNotice* FOuter;
};

// How many error lines (messages beginning with "Erro", as every error line of the program
// does) the calling thread has passed to WriteErrorLog. A worker compares it before and after
// its run to tell whether the run logged errors.
int ErrorLinesOfThisThread();

// The file a line written now would go to.
std::filesystem::path ErrorLogPath();

}  // namespace qv
