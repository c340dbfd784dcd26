#include "shared/FileUtil.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "shared/Exceptions.h"

namespace qv {

bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string PlainFileName(const std::string& name) {
    if (!IsPlainFileName(name)) throw Exception("Invalid file name: '" + name + "'");
    return name;
}

bool TryReadWholeFile(const std::filesystem::path& path, std::string& out) {
    out.clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    // A read error (a folder, a device gone) shows in ferror, which a stream iterator would hide.
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) out.clear();
    return ok;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::string out;
    if (!TryReadWholeFile(path, out)) throw EInOutError("Cannot read " + path.string());
    return out;
}

void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw EInOutError("Cannot create " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw EInOutError("Cannot write " + path.string());
}

void CheckFolderRoom(const std::filesystem::path& folder, uint64_t minFree) {
    const std::string name = folder.string();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw EInOutError("The folder " + name + " cannot be created: " + ec.message());
    // Whether a file can be made there is known by making one (permissions, a read-only mount,
    // a quota and the like all show here); it goes at once.
    std::string probe = (folder / ".qv-room-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) throw EInOutError("The folder " + name + " cannot be written: " + std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());

    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        throw EInOutError("The free room of " + name + " cannot be read: " + std::strerror(errno));
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    constexpr uint64_t MiB = 1024 * 1024;
    if (free < minFree)
        throw EInOutError("The folder " + name + " has only " + std::to_string(free / MiB) + " MiB free, " +
                          std::to_string((minFree + MiB - 1) / MiB) + " MiB needed");
    // f_files 0: a file system without a count of file entries (nothing to judge)
    if (st.f_files != 0 && st.f_favail == 0)
        throw EInOutError("The folder " + name + " has no file entry (inode) free");
}

}  // namespace qv
