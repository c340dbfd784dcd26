#pragma once
#include <cstdint>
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

// The least free room a download folder (the inbox) must have before a download is asked for.
// Records are kept there as they arrive, one file per record or small group of them, so a
// reply at the largest size read (QUORVEL HttpMaxReply, 256 MiB by default) could need that
// much; 64 MiB is what a usual day's backlog takes several times over, and below it the file
// system is close enough to full that the rest of the system (the log, the database's own
// files on the same disk) is at risk too: better not to ask for more.
constexpr uint64_t kMinFolderRoom = 64ull * 1024 * 1024;

// Checks that a folder can take files: it is created when missing, a file can be created in it
// (and is removed again), and the file system has at least minFree bytes (and one file entry)
// free for this program's user. Raises EInOutError with a message naming the folder and what is
// wrong otherwise ("... cannot be written: ...", "... has only N MiB free, M MiB needed").
void CheckFolderRoom(const std::filesystem::path& folder, uint64_t minFree = kMinFolderRoom);

}  // namespace qv
