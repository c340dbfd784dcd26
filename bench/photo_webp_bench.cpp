// A product photo as the photo publishing prepares it: a 4-megapixel JPEG (2304 x 1728) as
// stored becomes a 600 x 600 lossy WebP at quality 100, next to cwebp and ImageMagick doing the
// same to the same file in the same run.
//
// Ours is the whole local path of one photo: the stored bytes written to the local JPEG file,
// stretched to 600 x 600 through "tmp.jpg" (DCT-domain shrinking, then area averaging, JPEG at
// quality 90), that file decoded and encoded as WebP, the WebP file written. The baselines:
//   cwebp -quiet -resize 600 600 -q 100 in.jpg -o out.webp
//   convert in.jpg -resize 600x600! -quality 100 -define webp:lossless=false out.webp
// (ImageMagick 6 writes a lossless WebP at -quality 100 unless told otherwise.) The tools run as
// processes, so their times include starting one (a few milliseconds); ours runs in-process, as
// it does in the worker. Left out of all three: reading the picture from the database and the
// transfer to the file server.
//
// Paired rounds in rotating order; medians and ratios are printed with each round's times.
//   photo_webp_bench [ROUNDS]   (default 9)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/thread/FotoPublicacao.h"
#include "shared/Images.h"

extern char** environ;

using namespace qv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 2304, kHeight = 1728;  // 3.98 megapixels

// A photograph-like picture: smooth light and colour over the frame, a few soft shapes and
// fine grain, so that neither the codecs nor the scalers meet a trivial input.
std::string MakePhoto() {
    TBitmap b = TBitmap::Make(kWidth, kHeight, false);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
        unsigned char* row = b.Row(y);
        for (int x = 0; x < kWidth; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = static_cast<int>(seed >> 28) - 8;
            const double fx = static_cast<double>(x) / kWidth, fy = static_cast<double>(y) / kHeight;
            const double dx = fx - 0.4, dy = fy - 0.55;
            const double disc = (dx * dx + dy * dy) < 0.04 ? 70 : 0;
            const double stripe = ((x / 97 + y / 131) % 2) ? 25 : 0;
            auto clamp = [](double v) { return static_cast<unsigned char>(std::clamp(v, 0.0, 255.0)); };
            row[x * 3 + 0] = clamp(60 + 120 * fy + stripe + grain);
            row[x * 3 + 1] = clamp(90 + 80 * fx * fy + disc + grain);
            row[x * 3 + 2] = clamp(200 - 150 * fx + disc + grain);
        }
    }
    return EncodeJpeg(b, 92);
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a program (no shell), its output discarded; exits on failure.
void Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
}

// Checks that a result is a 600 x 600 lossy WebP image.
void Check(const char* who, const fs::path& p) {
    const std::string bytes = ReadFile(p);
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) != VP8_STATUS_OK ||
        f.width != 600 || f.height != 600 || f.format != 1) {
        std::fprintf(stderr, "%s did not make a 600 x 600 lossy WebP image\n", who);
        std::exit(1);
    }
    std::printf("  %-8s %7zu bytes\n", who, bytes.size());
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const char* cwebp = "/usr/bin/cwebp";
    const char* convert = "/usr/bin/convert";  // ImageMagick's own, not a stand-in earlier on PATH
    for (const char* tool : {cwebp, convert})
        if (access(tool, X_OK) != 0) {
            std::fprintf(stderr, "%s is missing (scripts/setup.sh installs webp and imagemagick)\n", tool);
            return 1;
        }

    char tmpl[] = "/tmp/qvbench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const fs::path ours = dir / "img";
    fs::create_directories(ours);
    const fs::path input = dir / "foto.jpg";
    WriteFile(input, MakePhoto());
    std::printf("input: %d x %d JPEG, %zu bytes; %d rounds\n", kWidth, kHeight,
                static_cast<size_t>(fs::file_size(input)), rounds);

    enum { Ours, Cwebp, Convert, Count };
    auto run = [&](int which) {
        const auto t0 = Clock::now();
        switch (which) {
            case Ours:
                PreparaFotoWebp(ReadFile(input), ours, "12345678000199_7_1_pd.jpg", "ours.webp", 600, 600);
                break;
            case Cwebp:
                Spawn({cwebp, "-quiet", "-resize", "600", "600", "-q", "100", input.string(), "-o",
                       (dir / "cwebp.webp").string()});
                break;
            case Convert:
                Spawn({convert, input.string(), "-resize", "600x600!", "-quality", "100", "-define",
                       "webp:lossless=false", (dir / "convert.webp").string()});
                break;
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };

    for (int w = 0; w < Count; ++w) run(w);  // warm-up: caches, page cache, first loads
    std::printf("outputs:\n");
    Check("ours", ours / "ours.webp");
    Check("cwebp", dir / "cwebp.webp");
    Check("convert", dir / "convert.webp");

    std::vector<double> t[Count];
    std::printf("round      ours     cwebp   convert   (ms)\n");
    for (int r = 0; r < rounds; ++r) {
        double ms[Count];
        for (int k = 0; k < Count; ++k) {
            const int which = (r + k) % Count;  // each tool first in turn
            ms[which] = run(which);
        }
        for (int k = 0; k < Count; ++k) t[k].push_back(ms[k]);
        std::printf("%5d %9.1f %9.1f %9.1f\n", r + 1, ms[Ours], ms[Cwebp], ms[Convert]);
    }
    const double mo = Median(t[Ours]), mw = Median(t[Cwebp]), mc = Median(t[Convert]);
    std::printf("median %8.1f %9.1f %9.1f\n", mo, mw, mc);
    std::printf("convert / ours: %.2f x (goal: at least 3)\n", mc / mo);
    std::printf("cwebp / ours:   %.2f x (goal: at least 1)\n", mw / mo);
    fs::remove_all(dir);
    return 0;
}
