#pragma once
// Pictures in memory and the codecs the program uses for them: JPEG reading and writing
// (libjpeg-turbo), stretching to an exact size, lossy WebP writing (libwebp), and telling which
// format a stored picture has.
#include <cstddef>
#include <string>
#include <vector>

namespace qv {

// A bitmap in memory: Height rows of Width pixels, top row first, each row Stride bytes after
// the one before (Stride may exceed the pixels' own bytes). Pixels are 24-bit BGR, or 32-bit
// BGRA when the picture has an alpha channel.
struct TBitmap {
    int Width = 0;
    int Height = 0;
    bool Alpha = false;
    size_t Stride = 0;
    std::vector<unsigned char> Pixels;

    int BytesPerPixel() const { return Alpha ? 4 : 3; }
    const unsigned char* Row(int y) const { return Pixels.data() + static_cast<size_t>(y) * Stride; }
    unsigned char* Row(int y) { return Pixels.data() + static_cast<size_t>(y) * Stride; }
    // A bitmap of that size, every byte 0, rows padded to a multiple of four bytes.
    static TBitmap Make(int width, int height, bool alpha);
};

// Decodes a JPEG image into a BGR bitmap. With a minimum size, the decoder shrinks the picture
// in the DCT domain (by 7/8, 3/4 ... 1/8) as far as it can while it stays at least that large in
// both directions, which is much faster than decoding every pixel when the picture is to be
// made much smaller; without one the picture keeps its size. EConvertError when the bytes are
// not a JPEG image the decoder reads without complaint.
TBitmap DecodeJpeg(const std::string& jpeg, int minWidth = 0, int minHeight = 0);
// The JPEG file of a bitmap at the quality given (1..100), colour subsampled 4:2:0.
// EConvertError when it cannot be encoded.
std::string EncodeJpeg(const TBitmap& bitmap, int quality);
// The bitmap stretched to exactly Width x Height: the aspect ratio is not kept. Shrinking
// averages the area each new pixel covers; enlarging interpolates between the nearest pixels.
TBitmap StretchBitmap(const TBitmap& source, int width, int height);

// Lossy WebP at the quality factor given (0..100; 100 is still lossy): BGRA pixels when the
// bitmap has an alpha channel, BGR otherwise. EConvertError when the encoder refuses (for
// instance a side longer than 16383 pixels).
std::string EncodeWebp(const TBitmap& bitmap, float quality);

// The format of a stored picture, told by its first bytes.
enum class TImageFormat { Unknown, Jpeg, Png, Gif, Bmp, Webp };
TImageFormat DetectImageFormat(const std::string& bytes);
const char* ImageFormatName(TImageFormat format);

}  // namespace qv
