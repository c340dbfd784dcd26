/*
 * Writes PNG files with zlib alone. EncodePng checks that the pixel bytes match the sizes, puts
 * filter byte 0 before each RGB row, and deflates all rows as one stream. It then writes the
 * signature and the IHDR, IDAT and IEND chunks, each framed by PutChunk. JpegFileToPng reads a
 * JPEG file, decodes it upright, reorders its BGR pixels to RGB and writes EncodePng's result to
 * the target.
 */
#include "shared/PngImage.h"

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/Exceptions.h"
#include "shared/FileUtil.h"
#include "shared/Images.h"

namespace qv {

namespace {

// Big-endian, as PNG requires: 258 gives the bytes 00 00 01 02.
void PutU32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// One chunk: length, type, data and the CRC over type and data.
void PutChunk(std::string& out, const char* type, const std::string& data) {
    // The length counts only the data. The CRC then covers the type and the data, from start to
    // the end of out.
    PutU32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.append(type, 4);
    out += data;
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    PutU32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string EncodePng(const std::string& rgb, int width, int height) {
    // Each pixel needs three bytes; a 2 x 2 image needs exactly 12. The product is taken in size_t
    // so that large sizes do not overflow int.
    if (width <= 0 || height <= 0 ||
        rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        throw EConvertError("PNG image of " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels does not match its " + std::to_string(rgb.size()) + " bytes");
    // the image data: each row behind its filter byte (0, none), deflated as one zlib stream
    const size_t stride = static_cast<size_t>(width) * 3;
    std::string raw;
    // Each row takes stride plus its filter byte: width 2 gives 7 bytes a row.
    raw.reserve((stride + 1) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(rgb, static_cast<size_t>(y) * stride, stride);
    }
    // compressBound gives the worst-case output size, so compress2 always has room. compress2 then
    // sets packedSize to the real length, which the resize applies.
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
    // IEND carries no data, so its length field is 0.
    PutChunk(out, "IEND", std::string());
    return out;
}

void JpegFileToPng(const std::filesystem::path& source, const std::filesystem::path& target) {
    const std::string jpeg = ReadWholeFile(source);
    TBitmap bgr;
    try {
        TJpegDecode how;
        how.Upright = true;
        bgr = DecodeJpeg(jpeg, how);
    } catch (const EConvertError& e) {
        // The message is rethrown with the file name in front, such as "photo.jpg: " followed by
        // the decoder's reason.
        throw EConvertError(source.filename().string() + ": " + e.what());
    }
    // The output is packed tightly, three bytes a pixel, as EncodePng checks; the source is read
    // row by row through Row.
    std::string rgb(static_cast<size_t>(bgr.Width) * static_cast<size_t>(bgr.Height) * 3, '\0');
    char* out = rgb.data();
    for (int y = 0; y < bgr.Height; ++y) {
        const unsigned char* in = bgr.Row(y);
        for (int x = 0; x < bgr.Width; ++x, in += 3, out += 3) {
            // Bytes 0 and 2 are swapped: the BGR pixel (10, 20, 30) becomes the RGB pixel (30, 20,
            // 10).
            out[0] = static_cast<char>(in[2]);
            out[1] = static_cast<char>(in[1]);
            out[2] = static_cast<char>(in[0]);
        }
    }
    WriteWholeFile(target, EncodePng(rgb, bgr.Width, bgr.Height));
}

}  // namespace qv
