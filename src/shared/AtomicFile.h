#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Files that must never be seen half-written (the program's own state and the records kept
// between their arrival and their commit) are written whole or not at all: the bytes go to a
// temporary file beside the target, are flushed to the disk, and only then is the temporary file
// renamed over the target and the folder flushed. After a crash or a power cut the target holds
// either its former content or the new one, never a mix; a temporary file may be left behind.

// Writes the whole file atomically under a temporary name of its own per process and call (so
// several writers of one state file never share a temporary file), flushed and renamed over the
// target; the folder is then flushed. The folder is created when missing. Raises EInOutError (the
// target is then left as it was and no temporary file remains).
// The file is made readable and writable by its owner and readable by its group (0640), or with
// the mode given (set as given, whatever the umask: a file meant for another user's program).
void AtomicWriteFile(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0640);

// The whole contents of a file; nullopt when it does not exist. Raises EInOutError when it
// exists but cannot be read.
std::optional<std::string> ReadStateFile(const std::filesystem::path& path);

// The temporary name a file is written under before its rename by WriteFileAtomic: the target's
// name + ".tmp" (a name a reader can find again after a crash, as the inbox does).
std::filesystem::path AtomicTempPath(const std::filesystem::path& target);
// Whether a name is such a temporary name.
bool IsAtomicTempPath(const std::filesystem::path& path);

// Writes the file atomically, creating its folder. EInOutError on any failure (the target then
// still holds its former content).
void WriteFileAtomic(const std::filesystem::path& target, const std::string& bytes);

// Runs between the flush of the temporary file and its rename: where a test cuts a write short.
using TBeforeRename = std::function<void(const std::filesystem::path& temp)>;
void WriteFileAtomic(const std::filesystem::path& target, const std::string& bytes,
                     const TBeforeRename& beforeRename);

// The whole content of a file; false when it does not exist. EInOutError when it exists but
// cannot be read.
bool ReadFileIfExists(const std::filesystem::path& path, std::string& bytes);

// Removes a file and flushes its folder, so the removal survives a power cut. Nothing happens
// when the file is not there. EInOutError on failure.
void RemoveFileDurably(const std::filesystem::path& path);

// Flushes a folder's entries (names created, renamed or removed in it) to the disk.
void SyncFolder(const std::filesystem::path& folder);

}  // namespace qv
