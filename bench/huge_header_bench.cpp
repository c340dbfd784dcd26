// A small JPEG whose header claims 30,000 x 30,000 pixels (900 megapixels, over the default
// limit of 100), as the photo publishing meets it: how long it takes to refuse it and how much
// memory that costs, for a product photo (stretched to 600 x 600) and for a banner (kept at its
// size). For comparison, what TurboJPEG's decode at the scale a product photo used to be decoded
// at (1/8: 3750 x 3750) costs for the same file; the banner's full-size decode (2.7 GB of pixels)
// is not run.
//
//   huge_header_bench [ROUNDS]   (default 20)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/thread/FotoPublicacao.h"
#include "shared/Images.h"
#include "support/TestJpegs.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

long PeakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::vector<unsigned char> grey(64 * 64);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i * 13);
    const std::string huge = qvtest::WithClaimedSize(
        qvtest::MakeTestJpeg({64, 64, qvtest::TJpegModel::Grey, grey, 90}), 30000, 30000);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qv_huge_header_bench";
    std::filesystem::create_directories(dir);

    const long base = PeakKiB();
    std::printf("file: %zu bytes, header 30000 x 30000; peak memory before: %ld KiB\n", huge.size(), base);
    for (const bool product : {true, false}) {
        std::vector<double> ms;
        std::string refusal;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = Clock::now();
            try {
                PreparaFotoWebp(huge, dir, "local.jpg", "out.webp", product ? 600 : 0, product ? 600 : 0);
                refusal = "(published!)";
            } catch (const EFotoInvalida& e) {
                refusal = e.what();
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::printf("%-13s refused in %.3f ms (median of %d), peak memory %ld KiB (+%ld): %s\n",
                    product ? "product photo" : "banner", Median(ms), rounds, PeakKiB(), PeakKiB() - base,
                    refusal.c_str());
    }

    // before: TurboJPEG's decode at 1/8, as a product photo was decoded
    const long beforeOld = PeakKiB();
    const auto t0 = Clock::now();
    std::string outcome = "decoded";
    try {
        qvtest::TurboJpegDecode(huge, 600, 600);
    } catch (const std::exception& e) {
        outcome = e.what();
    }
    const double oldMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf(
        "before, product photo (TurboJPEG at 1/8, 3750 x 3750): %.1f ms, peak memory %ld KiB (+%ld): %s\n",
        oldMs, PeakKiB(), PeakKiB() - beforeOld, outcome.c_str());
    std::filesystem::remove_all(dir);
    return 0;
}
