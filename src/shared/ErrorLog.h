#pragma once
#include <filesystem>
#include <string>

namespace qv {

// Appends one line "dd/mm/yyyy hh:mm:ss - <message>" CR LF to Log/Erro_DD-MM-YYYY.txt under the
// home folder, in Windows-1252 ('?' for what it cannot hold). Safe from any number of threads;
// a failure to create the folder or write the file raises EInOutError.
void WriteErrorLog(const std::string& message);

// How many error lines (messages beginning with "Erro", as every error line of the program
// does) the calling thread has passed to WriteErrorLog. A worker compares it before and after
// its run to tell whether the run logged errors.
int ErrorLinesOfThisThread();

// The file a line written now would go to.
std::filesystem::path ErrorLogPath();

}  // namespace qv
