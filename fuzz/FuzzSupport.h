#pragma once
// Helpers shared by the libFuzzer targets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvfuzz {

// An oracle that does not hold: prints what and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Finding(const std::string& what);
inline void Check(bool ok, const std::string& what) {
    if (!ok) Finding(what);
}

// The fuzzer's bytes as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Cuts text into pieces whose lengths follow from seed (1 to 64 bytes, or the whole text for
// seed 0), as a reply arrives in pieces of any size.
std::vector<std::string_view> Pieces(std::string_view text, uint8_t seed);

}  // namespace qvfuzz
