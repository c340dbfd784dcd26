/*
 * Builds JPEG byte strings for tests: libjpeg compresses given pixels in several colour models
 * with optional EXIF and restart markers, and one 12-bit greyscale file is assembled byte by byte.
 * Further helpers take finished JPEG bytes and return copies with bytes inserted at chosen places
 * or with frame-header fields rewritten, locating markers by a linear scan. StoredForOrientation
 * produces the stored pixels that EXIF orientation maps back to a given upright picture.
 * TurboJpegDecode decodes through TurboJPEG at a scale picked by its own rule, giving a second
 * decode to compare against.
 */
#include "support/TestJpegs.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// clang-format off
#include <jpeglib.h>
// clang-format on
#include <turbojpeg.h>

namespace qvtest {

namespace {

// Receives the buffer that jpeg_mem_dest allocates with malloc and grows; the destructor frees it
// once MakeTestJpeg has copied the bytes out.
struct TMemoryOut {
    unsigned char* Data = nullptr;
    unsigned long Size = 0;
    ~TMemoryOut() { free(Data); }
};

// Offset of the first marker Code (0xFF, Code) at or after From, npos when none.
size_t FindMarker(const std::string& jpeg, unsigned char code, size_t from = 2) {
    // The default start of 2 skips the start-of-image marker at offsets 0 and 1.
    for (size_t i = from; i + 1 < jpeg.size(); ++i)
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == code)
            return i;
    return std::string::npos;
}

// Writes v as two bytes, high byte first, which is the byte order of JPEG segment lengths and
// sizes.
void Put16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

}  // namespace

std::string MakeTestJpeg(const TTestJpeg& shape) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);  // a fault here ends the test program: the shape is the test's own
    jpeg_create_compress(&c);
    TMemoryOut out;
    jpeg_mem_dest(&c, &out.Data, &out.Size);
    c.image_width = static_cast<JDIMENSION>(shape.Width);
    c.image_height = static_cast<JDIMENSION>(shape.Height);
    int components = 3;
    switch (shape.Model) {
        case TJpegModel::Rgb:
            c.in_color_space = JCS_RGB;
            break;
        case TJpegModel::Grey:
            c.in_color_space = JCS_GRAYSCALE;
            components = 1;
            break;
        default:
            c.in_color_space = JCS_CMYK;
            components = 4;
    }
    c.input_components = components;
    // jpeg_set_defaults picks the file's colour space from in_color_space, so the input model must
    // be set first, and the YCCK and Adobe-marker overrides must come after it.
    jpeg_set_defaults(&c);
    if (shape.Model == TJpegModel::YcckAdobe) jpeg_set_colorspace(&c, JCS_YCCK);
    if (shape.Model == TJpegModel::CmykPlain) c.write_Adobe_marker = FALSE;
    jpeg_set_quality(&c, shape.Quality, TRUE);
    if (shape.Restarts) c.restart_in_rows = 1;
    // jpeg_write_marker is only accepted between jpeg_start_compress and the first scanline, which
    // is where the APP1 segment goes.
    jpeg_start_compress(&c, TRUE);
    if (!shape.App1.empty())
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(shape.App1.data()),
                          static_cast<unsigned int>(shape.App1.size()));
    const size_t stride = static_cast<size_t>(shape.Width) * components;
    if (shape.Pixels.size() != stride * shape.Height)
        throw std::runtime_error("test JPEG: pixels do not fit");
    while (c.next_scanline < c.image_height) {
        // libjpeg takes a non-const row pointer but only reads the samples.
        JSAMPROW row = const_cast<JSAMPROW>(shape.Pixels.data() + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // Copied before TMemoryOut frees the buffer at scope exit.
    return std::string(reinterpret_cast<const char*>(out.Data), out.Size);
}

std::string ExifOrientation(int orientation, bool bigEndian) {
    std::string t;
    auto u16 = [&](unsigned v) {
        if (bigEndian) {
            t += static_cast<char>(v >> 8);
            t += static_cast<char>(v & 0xFF);
        } else {
            t += static_cast<char>(v & 0xFF);
            t += static_cast<char>(v >> 8);
        }
    };
    auto u32 = [&](unsigned v) {
        if (bigEndian) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    };
    // TIFF header of 8 bytes: byte-order mark, 42, then the offset of the first directory, which
    // is 8 because it starts right after the header.
    t += bigEndian ? "MM" : "II";
    u16(42);
    u32(8);       // the first directory follows the header
    u16(1);       // one entry
    u16(0x0112);  // Orientation
    u16(3);       // SHORT
    u32(1);       // one value, kept in the entry
    // A SHORT value sits in the first two bytes of the 4-byte value field, in the header's byte
    // order.
    u16(static_cast<unsigned>(orientation));
    u16(0);  // the rest of the value field
    u32(0);  // no further directory
    // The six-byte prefix is built with an explicit length because it contains NUL bytes. The
    // payload comes to 32 bytes: 6 + 8 + 2 + 12 + 4.
    return std::string("Exif\0\0", 6) + t;
}

std::vector<unsigned char> StoredForOrientation(const std::vector<unsigned char>& upright, int& width,
                                                int& height, int orientation) {
    // EXIF: for each value, the side of the visual picture that the stored 0th row shows, and
    // the side that the stored 0th column shows.
    enum TSide { Top, Bottom, Left, Right };
    static const TSide kRow[9] = {Top, Top, Top, Bottom, Bottom, Left, Right, Right, Left};
    static const TSide kColumn[9] = {Left, Left, Right, Right, Left, Top, Top, Bottom, Bottom};
    const TSide row = kRow[orientation], column = kColumn[orientation];
    const int vw = width, vh = height;
    const bool turned = row == Left || row == Right;  // stored rows run down the visual picture
    // When turned, the stored sides swap. Example: an upright 4 x 2 picture is stored 2 wide and 4
    // high, and width and height come back as 2 and 4.
    const int sw = turned ? vh : vw, sh = turned ? vw : vh;
    std::vector<unsigned char> stored(static_cast<size_t>(sw) * sh * 3);
    for (int r = 0; r < sh; ++r)
        for (int c = 0; c < sw; ++c) {
            int x, y;  // the visual pixel the stored pixel (c, r) shows
            if (!turned) {
                y = row == Top ? r : vh - 1 - r;
                x = column == Left ? c : vw - 1 - c;
            } else {
                // In a turned layout each stored row maps to one visual column and each stored
                // column to one visual row.
                x = row == Left ? r : vw - 1 - r;
                y = column == Top ? c : vh - 1 - c;
            }
            for (int k = 0; k < 3; ++k)
                stored[(static_cast<size_t>(r) * sw + c) * 3 + k] =
                    upright[(static_cast<size_t>(y) * vw + x) * 3 + k];
        }
    width = sw;
    height = sh;
    return stored;
}

std::string InsertBeforeEndMarker(const std::string& jpeg, const std::string& bytes) {
    if (jpeg.size() < 4 || jpeg.compare(jpeg.size() - 2, 2, "\xFF\xD9") != 0)
        throw std::runtime_error("test JPEG: no end marker");
    return jpeg.substr(0, jpeg.size() - 2) + bytes + "\xFF\xD9";
}

std::string InsertBetweenSegments(const std::string& jpeg, const std::string& bytes) {
    // the first segment after the start marker: marker (2 bytes), length (2 bytes, itself included)
    const size_t len = (static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]);
    const size_t at = 4 + len;
    return jpeg.substr(0, at) + bytes + jpeg.substr(at);
}

std::string InsertBeforeRestart(const std::string& jpeg, const std::string& bytes) {
    const size_t sos = FindMarker(jpeg, 0xDA);
    // The search starts at the scan header. Inside entropy-coded data a 0xFF data byte is followed
    // by 0x00, so 0xFF followed by a byte from 0xD0 to 0xD7 is a real restart marker.
    for (size_t i = sos; i != std::string::npos && i + 1 < jpeg.size(); ++i) {
        const auto m = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && m >= 0xD0 && m <= 0xD7)
            return jpeg.substr(0, i) + bytes + jpeg.substr(i);
    }
    // Reached when the picture was made without Restarts or has too few rows of blocks for a
    // marker.
    throw std::runtime_error("test JPEG: no restart marker");
}

std::string WithClaimedSize(const std::string& jpeg, int width, int height) {
    const size_t sof = FindMarker(jpeg, 0xC0);
    if (sof == std::string::npos) throw std::runtime_error("test JPEG: no baseline frame header");
    std::string out = jpeg;
    // A frame header is marker (2), length (2), precision (1), height (2), width (2), so the
    // height sits at sof+5 and the width at sof+7.
    out[sof + 5] = static_cast<char>(height >> 8);
    out[sof + 6] = static_cast<char>(height & 0xFF);
    out[sof + 7] = static_cast<char>(width >> 8);
    out[sof + 8] = static_cast<char>(width & 0xFF);
    return out;
}

std::string WithFrameMarker(const std::string& jpeg, unsigned char marker) {
    const size_t sof = FindMarker(jpeg, 0xC0);
    if (sof == std::string::npos) throw std::runtime_error("test JPEG: no baseline frame header");
    std::string out = jpeg;
    // Only the marker's second byte changes; the header's contents stay as the baseline frame
    // wrote them.
    out[sof + 1] = static_cast<char>(marker);
    return out;
}

std::string TwelveBitJpeg(int width, int height) {
    std::string j("\xFF\xD8", 2);
    // one quantisation table of 8-bit entries (allowed at 12 bits), all 1
    j += "\xFF\xDB";
    // 67 bytes: the length itself, one byte selecting 8-bit entries for table 0, and 64 entries.
    Put16(j, 2 + 1 + 64);
    j += '\0';
    j += std::string(64, '\x01');
    // frame header: extended sequential, 12 bits, one component, no subsampling
    j += "\xFF\xC1";
    // 11 bytes: length, precision, height, width, component count, then component 1 with sampling
    // 1x1 and quantisation table 0.
    Put16(j, 2 + 6 + 3);
    j += static_cast<char>(12);
    Put16(j, static_cast<unsigned>(height));
    Put16(j, static_cast<unsigned>(width));
    j += '\x01';
    j += "\x01\x11";
    j += '\0';
    // Huffman tables, DC and AC: one code each, "0" of length 1, for the symbol 0 (a DC
    // difference of 0; end of block)
    for (const char cls : {'\x00', '\x10'}) {
        j += "\xFF\xC4";
        // 20 bytes: length, class/table byte, 16 counts of codes per length (one code of length
        // 1), and one symbol.
        Put16(j, 2 + 1 + 16 + 1);
        j += cls;
        j += '\x01';
        j += std::string(15, '\0');
        j += '\0';
    }
    // the scan: per block "0" (DC difference 0) and "0" (end of block), padded with 1 bits
    j += "\xFF\xDA";
    // 8 bytes: length, one component, component 1 with DC/AC tables 0, spectral range 0 to 63, no
    // successive approximation.
    Put16(j, 2 + 1 + 2 + 3);
    j += "\x01\x01";
    j += '\0';
    j += '\0';
    j += '\x3F';
    j += '\0';
    // Each 8 x 8 block takes two 0 bits. Example: 20 x 8 gives 3 blocks and 6 bits, so one byte
    // whose last two bits are padded to 1, 0x03. Since the data has no 0xFF byte, no stuffing is
    // needed.
    const size_t blocks = static_cast<size_t>((width + 7) / 8) * static_cast<size_t>((height + 7) / 8);
    const size_t bits = blocks * 2;
    std::string data((bits + 7) / 8, '\0');
    if (bits % 8) data.back() = static_cast<char>((1u << (8 - bits % 8)) - 1);
    j += data;
    j += "\xFF\xD9";
    return j;
}

qv::TBitmap TurboJpegDecode(const std::string& jpeg, int minWidth, int minHeight) {
    tjhandle h = tjInitDecompress();
    int w = 0, ht = 0, ss = 0, cs = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(h, data, jpeg.size(), &w, &ht, &ss, &cs) != 0) {
        tjDestroy(h);
        throw std::runtime_error("TurboJPEG cannot read the header");
    }
    int dw = w, dh = ht, count = 0;
    const tjscalingfactor* f = tjGetScalingFactors(&count);
    // Only factors of 1 or below count, and only when both minimums are given; the smallest area
    // that still meets both is kept, starting from full size. Example: 1000 x 800 with minimum 200
    // x 200: 1/4 gives 250 x 200 and qualifies, 1/8 gives 125 x 100 and does not.
    for (int i = 0; minWidth > 0 && minHeight > 0 && i < count; ++i) {
        if (f[i].num > f[i].denom) continue;
        const int sw = TJSCALED(w, f[i]), sh = TJSCALED(ht, f[i]);
        if (sw >= minWidth && sh >= minHeight &&
            static_cast<long long>(sw) * sh < static_cast<long long>(dw) * dh) {
            dw = sw;
            dh = sh;
        }
    }
    qv::TBitmap b = qv::TBitmap::Make(dw, dh, false);
    // The bitmap's own stride is passed as the pitch, and pixels come out as BGR with the accurate
    // DCT.
    const int rc = tjDecompress2(h, data, jpeg.size(), b.Pixels.data(), dw, static_cast<int>(b.Stride), dh,
                                 TJPF_BGR, TJFLAG_ACCURATEDCT);
    tjDestroy(h);
    if (rc != 0) throw std::runtime_error("TurboJPEG cannot decode the picture");
    return b;
}

}  // namespace qvtest
