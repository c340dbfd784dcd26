#pragma once
// Pictures in memory and the codecs the program uses for them: JPEG reading and writing
// (libjpeg-turbo), turning by the EXIF orientation, stretching to an exact size, lossy WebP
// writing (libwebp), and telling which format a stored picture has.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/Exceptions.h"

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

// What a JPEG's headers say, read without decoding a pixel.
struct TJpegInfo {
    int Width = 0;  // as stored
    int Height = 0;
    int Components = 0;
    bool Cmyk = false;    // CMYK or YCCK: four inks, converted to RGB when decoded
    bool Adobe = false;   // an Adobe marker: CMYK values stored inverted
    int Orientation = 1;  // the EXIF orientation, 1..8; 1 when there is none or it is unreadable
    // The size as the picture is seen: the orientations 5 to 8 turn it a quarter.
    int UprightWidth() const { return Orientation >= 5 ? Height : Width; }
    int UprightHeight() const { return Orientation >= 5 ? Width : Height; }
};

// A JPEG that cannot be decoded, named for what it is: not a JPEG image; a 12-bit JPEG (only
// 8-bit ones are supported); a JPEG process not supported; damaged data (cut short, or errors the
// decoder cannot get past); a picture larger than the pixel limit. The message begins with "the
// picture", so it reads after a picture's id.
class EJpegError : public EConvertError {
public:
    enum class TKind { NotJpeg, TwelveBit, Unsupported, Damaged, TooLarge };
    EJpegError(TKind kind, const std::string& message) : EConvertError(message), FKind(kind) {}
    TKind Kind() const { return FKind; }

private:
    TKind FKind;
};

// The largest picture decoded, in pixels: QUORVEL MaxImagePixels (megapixels) of the settings.
uint64_t MaxImagePixels();

// The headers of a JPEG image, up to its first scan: size, colour model, EXIF orientation.
// Warnings of the decoder go to Warnings when given. EJpegError when the headers cannot be read.
TJpegInfo ReadJpegInfo(const std::string& jpeg, std::vector<std::string>* warnings = nullptr);

// EJpegError (TooLarge) when the picture has more pixels than MaxImagePixels().
void CheckPixelLimit(const TJpegInfo& info);

struct TJpegDecode {
    // With a minimum size, the decoder shrinks the picture in the DCT domain (by 7/8, 3/4 ...
    // 1/8) as far as it can while it stays at least that large in both directions (of the
    // upright picture), which is much faster than decoding every pixel when the picture is to be
    // made much smaller; without one the picture keeps its size.
    int MinWidth = 0;
    int MinHeight = 0;
    // Turn the picture as its EXIF orientation says (as a phone shows it).
    bool Upright = false;
    // Where the decoder's warnings go (damaged data it decoded past); ignored when null.
    std::vector<std::string>* Warnings = nullptr;
};

// Decodes a JPEG image into a BGR bitmap: greyscale, YCbCr and RGB as libjpeg-turbo gives them,
// CMYK and YCCK converted to RGB (an Adobe marker saying the inks are stored inverted). The
// headers are read first: a picture over the pixel limit is refused before any pixel is decoded.
// Warnings of the decoder do not stop it, except a picture cut short. EJpegError when the bytes
// cannot be decoded.
TBitmap DecodeJpeg(const std::string& jpeg, const TJpegDecode& how);
TBitmap DecodeJpeg(const std::string& jpeg, int minWidth = 0, int minHeight = 0);

// The bitmap turned as EXIF orientation 1..8 asks, so that it stands upright: 2 mirrored, 3 turned
// half round, 4 flipped, 5 mirrored along the main diagonal, 6 turned a quarter clockwise, 7
// mirrored along the other diagonal, 8 turned a quarter anticlockwise. 1 (or anything else)
// leaves it as it is.
TBitmap OrientBitmap(TBitmap source, int orientation);

// The JPEG file of a bitmap at the quality given (1..100), colour subsampled 4:2:0.
// EConvertError when it cannot be encoded.
std::string EncodeJpeg(const TBitmap& bitmap, int quality);
// The bitmap stretched to exactly Width x Height: the aspect ratio is not kept. Shrinking
// averages the area each new pixel covers; enlarging interpolates between the nearest pixels.
TBitmap StretchBitmap(const TBitmap& source, int width, int height);

// Lossy WebP at the quality factor given (0..100; 100 is still lossy): BGRA pixels when the
// bitmap has an alpha channel, BGR otherwise. EConvertError when the encoder refuses (for
// instance a side longer than kWebpMaxSide pixels).
std::string EncodeWebp(const TBitmap& bitmap, float quality);
constexpr int kWebpMaxSide = 16383;

// The format of a stored picture, told by its first bytes.
enum class TImageFormat { Unknown, Jpeg, Png, Gif, Bmp, Webp };
TImageFormat DetectImageFormat(const std::string& bytes);
const char* ImageFormatName(TImageFormat format);

}  // namespace qv
