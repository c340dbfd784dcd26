#pragma once
#include <filesystem>
#include <string>

namespace qv {

// Appends one line "dd/mm/yyyy hh:mm:ss - <message>" CR LF to Log/Erro_DD-MM-YYYY.txt under the
// home folder, in Windows-1252 ('?' for what it cannot hold). Safe from any number of threads;
// a failure to create the folder or write the file raises EInOutError.
void WriteErrorLog(const std::string& message);

// The file a line written now would go to.
std::filesystem::path ErrorLogPath();

}  // namespace qv
