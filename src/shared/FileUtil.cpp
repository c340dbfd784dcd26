#include "shared/FileUtil.h"

#include <cstdio>
#include <fstream>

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

}  // namespace qv
