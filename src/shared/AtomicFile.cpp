/*
 * Writes files whole or not at all, and reads and removes them durably. Both writers put the bytes
 * in a temporary file in the target's folder, flush and close it checking the result, rename it
 * over the target and then flush the folder; a failure before the rename removes the temporary
 * file. WriteFileAtomic uses the fixed name target.tmp and can run a hook before the rename,
 * AtomicWriteFile a hidden name of its own per process and call and an optional mode. TFd closes
 * each descriptor on every way out.
 */
#include "shared/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "shared/Exceptions.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what, const fs::path& path, int err) {
    throw EInOutError("Cannot " + what + " " + path.string() + ": " + std::strerror(err));
}

// A file descriptor closed when the object goes.
class TFd {
public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0) ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    // Closes now and reports the outcome (a write error may only show at close).
    int Close() {
        // The descriptor is forgotten before close, so the destructor never closes the number
        // again after the system may have handed it to another file.
        const int fd = FFd;
        FFd = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int FFd;
};

// write may take fewer bytes than asked; the loop carries on from where it stopped, retries after
// a signal and raises on any other error.
void WriteAll(int fd, const std::string& bytes, const fs::path& path) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("write", path, errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

fs::path AtomicTempPath(const fs::path& target) {
    fs::path p = target;
    // "state.json" becomes "state.json.tmp" in the same folder, so the rename never crosses file
    // systems.
    p += ".tmp";
    return p;
}

bool IsAtomicTempPath(const fs::path& path) {
    // Any name ending in ".tmp" matches; AtomicWriteFile's names, such as ".state.tmp4321_0", have
    // the extension ".tmp4321_0" and do not.
    return path.extension() == ".tmp";
}

void SyncFolder(const fs::path& folder) {
    // fsync on a folder opened read-only flushes its entries, which makes a rename or removal in
    // it survive a power cut.
    TFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) Fail("open the folder", folder, errno);
    if (::fsync(fd.Get()) != 0) Fail("write the folder", folder, errno);
}

void WriteFileAtomic(const fs::path& target, const std::string& bytes) {
    WriteFileAtomic(target, bytes, {});
}

void WriteFileAtomic(const fs::path& target, const std::string& bytes, const TBeforeRename& beforeRename) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw EInOutError("Cannot create " + folder.string() + ": " + ec.message());
    const fs::path temp = AtomicTempPath(target);
    {
        // O_TRUNC reuses a temporary file a crash left behind; the 0640 mode is further narrowed
        // by the umask.
        TFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
        if (fd.Get() < 0) Fail("create", temp, errno);
        try {
            WriteAll(fd.Get(), bytes, temp);
            // The data reaches the disk before the rename, so the target never names a file whose
            // bytes were lost.
            if (::fdatasync(fd.Get()) != 0) Fail("write", temp, errno);
            if (fd.Close() != 0) Fail("write", temp, errno);
        } catch (...) {
            fd.Close();
            ::unlink(temp.c_str());
            throw;
        }
    }
    if (beforeRename) beforeRename(temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        Fail("rename", temp, err);
    }
    // When this flush fails the rename has already happened: the target holds the new content
    // although EInOutError is raised.
    SyncFolder(folder);
}

bool ReadFileIfExists(const fs::path& path, std::string& bytes) {
    TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return false;
        Fail("open", path, errno);
    }
    // The buffer is emptied only once the file is open, so a missing file leaves the caller's
    // bytes untouched.
    bytes.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("read", path, errno);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void RemoveFileDurably(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) {
        // A file already gone counts as removed and leaves the folder unflushed.
        if (errno == ENOENT) return;
        Fail("delete", path, errno);
    }
    SyncFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

void AtomicWriteFile(const fs::path& path, std::string_view contents, unsigned mode) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw EInOutError("Cannot create folder " + dir.string() + ": " + ec.message());

    // Atomic, so concurrent threads never take the same number; with the process id and O_EXCL no
    // two writers share a temporary file.
    static std::atomic<unsigned> counter{0};
    // In folder d, target "state" written by process 4321 gives d/.state.tmp4321_0 on its first
    // call and d/.state.tmp4321_1 on the next.
    const fs::path tmp = dir / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()) + "_" +
                                std::to_string(counter++));
    TFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (f.Get() < 0) Fail("create", tmp, errno);
    try {
        // fchmod on the open file sets the mode regardless of the umask; with the default 0640 it
        // is skipped and the umask applies.
        if (mode != 0640 && ::fchmod(f.Get(), static_cast<mode_t>(mode)) != 0)
            Fail("set the mode of", tmp, errno);
        WriteAll(f.Get(), std::string(contents), tmp);
        if (::fsync(f.Get()) != 0) Fail("flush", tmp, errno);
        if (f.Close() != 0) Fail("close", tmp, errno);
        // The rename sits inside the try, so a failed replace also removes the temporary file.
        if (::rename(tmp.c_str(), path.c_str()) != 0) Fail("replace", path, errno);
    } catch (...) {
        f.Close();
        ::unlink(tmp.c_str());
        throw;
    }
    SyncFolder(dir);
}

std::optional<std::string> ReadStateFile(const fs::path& path) {
    std::string bytes;
    if (!ReadFileIfExists(path, bytes)) return std::nullopt;
    return bytes;
}

}  // namespace qv
