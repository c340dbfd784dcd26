#include "shared/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "shared/Exceptions.h"

namespace qv {

namespace {

std::string ErrnoText() {
    return std::strerror(errno);
}

// Closes the descriptor when it goes (a failed write path removes its temporary file itself).
struct TFd {
    int Fd = -1;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
};

void SyncFolder(const std::filesystem::path& dir) {
    TFd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.Fd < 0) throw EInOutError("Cannot open folder " + dir.string() + ": " + ErrnoText());
    if (::fsync(d.Fd) != 0) throw EInOutError("Cannot flush folder " + dir.string() + ": " + ErrnoText());
}

}  // namespace

void AtomicWriteFile(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path dir =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw EInOutError("Cannot create folder " + dir.string() + ": " + ec.message());

    // A name of its own per process and call, so two writers never share a temporary file.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path tmp = dir / ("." + path.filename().string() + ".tmp" +
                                             std::to_string(::getpid()) + "_" + std::to_string(counter++));
    TFd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (f.Fd < 0) throw EInOutError("Cannot create " + tmp.string() + ": " + ErrnoText());
    try {
        size_t done = 0;
        while (done < contents.size()) {
            const ssize_t n = ::write(f.Fd, contents.data() + done, contents.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw EInOutError("Cannot write " + tmp.string() + ": " + ErrnoText());
            }
            done += static_cast<size_t>(n);
        }
        if (::fsync(f.Fd) != 0) throw EInOutError("Cannot flush " + tmp.string() + ": " + ErrnoText());
        const int fd = f.Fd;
        f.Fd = -1;
        if (::close(fd) != 0) throw EInOutError("Cannot close " + tmp.string() + ": " + ErrnoText());
        if (::rename(tmp.c_str(), path.c_str()) != 0)
            throw EInOutError("Cannot replace " + path.string() + ": " + ErrnoText());
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    SyncFolder(dir);
}

std::optional<std::string> ReadStateFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec) throw EInOutError("Cannot read " + path.string() + ": " + ec.message());
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EInOutError("Cannot read " + path.string() + ": " + ErrnoText());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw EInOutError("Cannot read " + path.string());
    return text;
}

}  // namespace qv
