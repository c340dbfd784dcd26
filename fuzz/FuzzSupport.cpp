/*
 * Reports a failed oracle by printing it and aborting, and cuts a fuzz input into pieces whose
 * lengths follow from a seed, so readers can be fed a reply in parts.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

namespace qvfuzz {

void Finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::vector<std::string_view> Pieces(std::string_view text, uint8_t seed) {
    std::vector<std::string_view> out;
    if (seed == 0) {
        out.push_back(text);
        return out;
    }
    uint32_t state = seed;
    while (!text.empty()) {
        state = state * 1103515245u + 12345u;
        // Bits 16 and up of the state set the length, 1 to 64, capped by what remains: seed 1
        // gives state 1103527590, so 16838 % 64 + 1 = 7 bytes first.
        const size_t n = std::min<size_t>(text.size(), 1 + (state >> 16) % 64);
        out.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace qvfuzz
