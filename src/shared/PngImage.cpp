#include "shared/PngImage.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/Exceptions.h"
#include "shared/FileUtil.h"

namespace qv {

namespace {

void PutU32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// One chunk: length, type, data and the CRC over type and data.
void PutChunk(std::string& out, const char* type, const std::string& data) {
    PutU32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.append(type, 4);
    out += data;
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    PutU32(out, static_cast<uint32_t>(crc));
}

struct TjDeleter {
    void operator()(void* h) const {
        if (h) tjDestroy(h);
    }
};

}  // namespace

std::string EncodePng(const std::string& rgb, int width, int height) {
    if (width <= 0 || height <= 0 ||
        rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        throw EConvertError("PNG image of " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels does not match its " + std::to_string(rgb.size()) + " bytes");
    // the image data: each row behind its filter byte (0, none), deflated as one zlib stream
    const size_t stride = static_cast<size_t>(width) * 3;
    std::string raw;
    raw.reserve((stride + 1) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(rgb, static_cast<size_t>(y) * stride, stride);
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        throw EConvertError("PNG image data could not be compressed");
    packed.resize(packedSize);

    std::string ihdr;
    PutU32(ihdr, static_cast<uint32_t>(width));
    PutU32(ihdr, static_cast<uint32_t>(height));
    ihdr.push_back(8);  // bits per sample
    ihdr.push_back(2);  // truecolour
    ihdr.push_back(0);  // deflate
    ihdr.push_back(0);  // adaptive filtering
    ihdr.push_back(0);  // no interlace

    std::string out("\x89PNG\r\n\x1a\n", 8);
    PutChunk(out, "IHDR", ihdr);
    PutChunk(out, "IDAT", packed);
    PutChunk(out, "IEND", std::string());
    return out;
}

void JpegFileToPng(const std::filesystem::path& source, const std::filesystem::path& target) {
    const std::string jpeg = ReadWholeFile(source);
    std::unique_ptr<void, TjDeleter> dec(tjInitDecompress());
    if (!dec) throw EConvertError("JPEG decoder unavailable");
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    const auto size = static_cast<unsigned long>(jpeg.size());
    if (tjDecompressHeader3(dec.get(), data, size, &w, &h, &subsamp, &colorspace) != 0 || w <= 0 || h <= 0)
        throw EConvertError(source.filename().string() + " is not a JPEG image");
    std::string rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, '\0');
    if (tjDecompress2(dec.get(), data, size, reinterpret_cast<unsigned char*>(rgb.data()), w, 0, h, TJPF_RGB,
                      TJFLAG_ACCURATEDCT) != 0)
        throw EConvertError(source.filename().string() +
                            " is not a JPEG image: " + tjGetErrorStr2(dec.get()));
    WriteWholeFile(target, EncodePng(rgb, w, h));
}

}  // namespace qv
