#pragma once
#include <filesystem>
#include <string>

namespace qv {

// This program's executable file name without its folder ("quorvel", "quorvel-headless").
std::string ExecutableFileName();
// The full path of the running executable.
std::filesystem::path ExecutablePath();

// The number of running processes whose executable file name equals Processo exactly
// (case-sensitive, whole name), this process included. Processes whose executable cannot be
// read (another user's) are judged by the first element of their command line. When /proc
// cannot be read at all the count is 0.
int ListarProcessosAbertos(const std::string& Processo);

// The XDG autostart entry: $XDG_CONFIG_HOME/autostart/Quorvel.desktop, or
// ~/.config/autostart/Quorvel.desktop when XDG_CONFIG_HOME is unset.
std::filesystem::path AutostartEntryPath();
// Writes the autostart entry starting `exe`, followed by `--home DIR` when a home folder is
// given, when there is no entry; an existing entry is never changed, whatever it points to.
// True when the entry was written now. EInOutError when it cannot be written.
bool RegisterAutostart(const std::filesystem::path& exe, const std::filesystem::path& home = {});
// The Exec= value of a desktop entry that starts `exe` (with `--home DIR` when a home folder is
// given), as the desktop entry format wants it: an argument holding a reserved character is
// quoted, "%" doubled, and the whole written with the format's string escapes.
std::string DesktopExecValue(const std::filesystem::path& exe, const std::filesystem::path& home = {});

// The marker file "tmp.stf" in the home folder.
std::filesystem::path MarkerFilePath();
// Deletes the marker file if it exists and writes it anew, empty. EInOutError on failure.
void WriteMarkerFile();

// An exclusive lock on lock/<name>.lock in the home folder (flock), held by a channel's worker
// while it runs, so that no second worker of that channel starts, in this process or another.
class TChannelLock {
public:
    TChannelLock() = default;
    ~TChannelLock();
    TChannelLock(TChannelLock&& other) noexcept;
    TChannelLock& operator=(TChannelLock&& other) noexcept;
    TChannelLock(const TChannelLock&) = delete;
    TChannelLock& operator=(const TChannelLock&) = delete;

    // Takes the lock without waiting. False when another holder has it; EInOutError when the
    // lock file cannot be opened.
    bool TryAcquire(const std::string& name);
    bool Held() const { return FFd >= 0; }
    void Release();
    static std::filesystem::path PathOf(const std::string& name);

private:
    int FFd = -1;
};

}  // namespace qv
