#pragma once
// Whole files of the program's own state (state/, inbox/) written so that a reader, or the
// program after a crash or a power cut, finds either the old contents or the new ones, never a
// mixture or a truncated file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Writes the whole file atomically: the bytes go to a temporary file in the same folder, which
// is flushed to disk (fsync) and renamed over the target; the folder is then flushed so that the
// rename itself survives a power cut. The folder is created when missing. Raises EInOutError
// (the target is then left as it was and no temporary file remains).
void AtomicWriteFile(const std::filesystem::path& path, std::string_view contents);

// The whole contents of a file; nullopt when it does not exist. Raises EInOutError when it
// exists but cannot be read.
std::optional<std::string> ReadStateFile(const std::filesystem::path& path);

}  // namespace qv
