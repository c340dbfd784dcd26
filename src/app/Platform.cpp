/*
 * Holds the Linux parts of the program, built on /proc, the file system and flock. Running
 * processes are named from their /proc entries, so start-up can count the copies of its own
 * executable. The autostart entry is built from the executable and home folder with the desktop
 * entry format's two layers of escaping, and it is written only when none exists. The marker file
 * and the channel lock files live in the home folder. Each TChannelLock owns one descriptor, and
 * its flock lasts until Release, a move or destruction.
 */
#include "app/Platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "shared/AppConfig.h"
#include "shared/Exceptions.h"
#include "shared/FileUtil.h"

namespace fs = std::filesystem;

namespace qv {
namespace {

// The executable file name of one process, or "" when it cannot be told.
std::string ProcessExeName(const fs::path& procDir) {
    std::error_code ec;
    // For another user's process this link cannot be read, and the name then comes from the
    // command line below.
    fs::path exe = fs::read_symlink(procDir / "exe", ec);
    if (!ec) {
        std::string name = exe.filename().string();
        // An executable replaced or removed while it runs reads as "name (deleted)".
        static const std::string kDeleted = " (deleted)";
        // "quorvel (deleted)" becomes "quorvel", so a replaced executable still counts as the same
        // program.
        if (name.size() > kDeleted.size() &&
            name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
            name.resize(name.size() - kDeleted.size());
        return name;
    }
    // Another user's process: the first element of its command line.
    std::string cmd;
    TryReadWholeFile(procDir / "cmdline", cmd);
    // cmdline holds the arguments separated by NUL bytes; an empty one yields "" and the process
    // is not counted under any real name.
    const std::string argv0 = cmd.substr(0, cmd.find('\0'));
    if (argv0.empty()) return {};
    return fs::path(argv0).filename().string();
}

}  // namespace

fs::path ExecutablePath() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // An empty path when the link cannot be read; ExecutableFileName then gives "".
    return ec ? fs::path() : exe;
}

std::string ExecutableFileName() {
    return ExecutablePath().filename().string();
}

int ListarProcessosAbertos(const std::string& Processo) {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return 0;
    int count = 0;
    for (const auto& entry : it) {
        const std::string pid = entry.path().filename().string();
        // Only entries named by digits alone are processes; others such as "self" are skipped.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (ProcessExeName(entry.path()) == Processo) ++count;
    }
    return count;
}

fs::path AutostartEntryPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    // A relative XDG_CONFIG_HOME is treated as unset; with HOME unset or empty the base becomes
    // /.config.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/") / ".config";
    }
    return base / "autostart" / "Quorvel.desktop";
}

namespace {

// One argument of an Exec line, before the string escapes: an argument holding a reserved
// character goes in double quotes, where '"', '`', '$' and '\' take a backslash; a literal
// "%" is written "%%" (a single one would start a field code).
std::string ExecArgument(const std::string& arg) {
    static const std::string kReserved = std::string(" \t\n\"'\\><~|&;$*?#()`", 19) + '\r';
    // An empty argument is quoted too, so it stays one argument. The path /opt/my app/q is written
    // inside double quotes, and "50%" becomes "50%%".
    const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    std::string out;
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return quote ? "\"" + out + "\"" : out;
}

// The string escapes of a desktop entry value: a backslash is doubled and the control
// characters a value cannot hold as they are are written \n, \t, \r.
std::string DesktopStringEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// Quoting comes first and the string escapes last, so a backslash in a quoted argument is doubled
// twice: a\b c ends up in the file as "a\\\\b c".
std::string DesktopExecValue(const fs::path& exe, const fs::path& home) {
    std::string line = ExecArgument(exe.string());
    if (!home.empty()) line += " --home " + ExecArgument(home.string());
    return DesktopStringEscape(line);
}

bool RegisterAutostart(const fs::path& exe, const fs::path& home) {
    const fs::path entry = AutostartEntryPath();
    std::error_code ec;
    // symlink_status counts a dangling link as an existing entry, so nothing is ever written
    // through a link.
    if (fs::exists(fs::symlink_status(entry, ec))) return false;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) throw EInOutError("Cannot create " + entry.parent_path().string() + ": " + ec.message());
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorvel\n"
        "Comment=Quorvel synchronisation agent\n"
        "Exec=" +
        DesktopExecValue(exe, home) +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    // O_EXCL: an entry that appeared in the meantime is left as it is.
    const int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw EInOutError("Cannot create " + entry.string() + ": " + std::strerror(errno));
    }
    // A single write: anything short of the whole text raises EInOutError, with errno saved before
    // close can change it.
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size()))
        throw EInOutError("Cannot write " + entry.string() + ": " + std::strerror(err));
    return true;
}

fs::path MarkerFilePath() {
    return HomeDir() / "tmp.stf";
}

void WriteMarkerFile() {
    const fs::path p = MarkerFilePath();
    std::error_code ec;
    // An existing file or link is removed first, so the new file is created in its place rather
    // than opened through a link.
    if (fs::exists(fs::symlink_status(p, ec))) {
        fs::remove(p, ec);
        if (ec) throw EInOutError("Cannot delete " + p.string() + ": " + ec.message());
    }
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) throw EInOutError("Cannot create " + p.string() + ": " + std::strerror(errno));
    ::close(fd);
}

TChannelLock::~TChannelLock() {
    Release();
}

// The moved-from object keeps -1, so its destructor releases nothing.
TChannelLock::TChannelLock(TChannelLock&& other) noexcept : FFd(other.FFd) {
    other.FFd = -1;
}

TChannelLock& TChannelLock::operator=(TChannelLock&& other) noexcept {
    // A move onto itself is skipped, because releasing first would close the descriptor about to
    // be kept.
    if (this != &other) {
        Release();
        FFd = other.FFd;
        other.FFd = -1;
    }
    return *this;
}

fs::path TChannelLock::PathOf(const std::string& name) {
    return HomeDir() / "lock" / (name + ".lock");
}

bool TChannelLock::TryAcquire(const std::string& name) {
    // Any lock already held is dropped first, so a failed attempt leaves this object holding none.
    Release();
    const fs::path p = PathOf(name);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) throw EInOutError("Cannot create " + p.parent_path().string() + ": " + ec.message());
    // The lock file stays between runs; only the flock on it decides who runs, not its existence
    // or content.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) throw EInOutError("Cannot open " + p.string() + ": " + std::strerror(errno));
    // flock belongs to the open file description, so a second open in this same process conflicts
    // just as one in another process does. LOCK_NB returns at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        // EWOULDBLOCK means another holder has the lock; any other error raises.
        if (err == EWOULDBLOCK) return false;
        throw EInOutError("Cannot lock " + p.string() + ": " + std::strerror(err));
    }
    FFd = fd;
    return true;
}

void TChannelLock::Release() {
    if (FFd >= 0) {
        ::flock(FFd, LOCK_UN);
        ::close(FFd);
        // With -1 stored, a second Release or the destructor does nothing.
        FFd = -1;
    }
}

}  // namespace qv
