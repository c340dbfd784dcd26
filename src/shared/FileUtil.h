#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// Whether a name taken from settings or data can be used as a file name inside a folder: not
// empty, not "." or "..", and without "/", "\" or NUL (so it can never leave the folder).
bool IsPlainFileName(std::string_view name);
// The name itself when IsPlainFileName holds; otherwise raises Exception naming it.
std::string PlainFileName(const std::string& name);

// The whole content of a file. EInOutError when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);
// The same without raising: false when the file cannot be opened or read (out is then empty).
bool TryReadWholeFile(const std::filesystem::path& path, std::string& out);
// Replaces (or creates) a file with the given bytes. EInOutError when it cannot be written.
void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qv
