#include "shared/Images.h"

#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/types.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "shared/Exceptions.h"

namespace qv {

namespace {

struct TjHandleCloser {
    void operator()(void* h) const {
        if (h) tjDestroy(h);
    }
};
using TjHandle = std::unique_ptr<void, TjHandleCloser>;

struct TjBufferFree {
    void operator()(unsigned char* p) const {
        if (p) tjFree(p);
    }
};

struct WebpBufferFree {
    void operator()(uint8_t* p) const {
        if (p) WebPFree(p);
    }
};

// Weights of the source samples that make one target sample along one axis.
struct TTap {
    int First = 0;
    std::vector<float> Weights;
};

// Shrinking averages the source area each target pixel covers; enlarging interpolates linearly
// between the two nearest source pixel centres.
std::vector<TTap> AxisTaps(int src, int dst) {
    std::vector<TTap> taps(static_cast<size_t>(dst));
    const double scale = static_cast<double>(src) / dst;
    for (int x = 0; x < dst; ++x) {
        TTap& t = taps[static_cast<size_t>(x)];
        if (scale > 1.0) {
            const double a = x * scale, b = (x + 1) * scale;
            const int first = static_cast<int>(std::floor(a));
            const int last = std::min(src - 1, static_cast<int>(std::ceil(b)) - 1);
            t.First = first;
            for (int i = first; i <= last; ++i) {
                const double w = std::min<double>(b, i + 1) - std::max<double>(a, i);
                t.Weights.push_back(static_cast<float>(w / scale));
            }
        } else {
            double c = (x + 0.5) * scale - 0.5;
            c = std::clamp(c, 0.0, static_cast<double>(src - 1));
            const int i0 = static_cast<int>(std::floor(c));
            const int i1 = std::min(i0 + 1, src - 1);
            const float f = static_cast<float>(c - i0);
            t.First = i0;
            if (i1 == i0) {
                t.Weights = {1.0f};
            } else {
                t.Weights = {1.0f - f, f};
            }
        }
    }
    return taps;
}

}  // namespace

TBitmap TBitmap::Make(int width, int height, bool alpha) {
    if (width <= 0 || height <= 0)
        throw EConvertError("Invalid picture size " + std::to_string(width) + " x " + std::to_string(height));
    TBitmap b;
    b.Width = width;
    b.Height = height;
    b.Alpha = alpha;
    b.Stride = (static_cast<size_t>(width) * b.BytesPerPixel() + 3) & ~static_cast<size_t>(3);
    b.Pixels.assign(b.Stride * static_cast<size_t>(height), 0);
    return b;
}

TBitmap DecodeJpeg(const std::string& jpeg, int minWidth, int minHeight) {
    TjHandle dec(tjInitDecompress());
    if (!dec) throw EConvertError("JPEG decoder unavailable");
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    const auto size = static_cast<unsigned long>(jpeg.size());
    int sw = 0, sh = 0, subsamp = 0, colorspace = 0;
    if (jpeg.empty() || tjDecompressHeader3(dec.get(), data, size, &sw, &sh, &subsamp, &colorspace) != 0 ||
        sw <= 0 || sh <= 0)
        throw EConvertError("Not a JPEG image");

    // The smallest size the decoder can give by itself that is still at least as large as asked.
    int dw = sw, dh = sh;
    if (minWidth > 0 && minHeight > 0) {
        int count = 0;
        const tjscalingfactor* factors = tjGetScalingFactors(&count);
        for (int i = 0; factors && i < count; ++i) {
            if (factors[i].num > factors[i].denom) continue;  // never enlarge here
            const int w = TJSCALED(sw, factors[i]), h = TJSCALED(sh, factors[i]);
            if (w >= minWidth && h >= minHeight &&
                static_cast<long long>(w) * h < static_cast<long long>(dw) * dh) {
                dw = w;
                dh = h;
            }
        }
    }
    TBitmap out = TBitmap::Make(dw, dh, false);
    if (tjDecompress2(dec.get(), data, size, out.Pixels.data(), dw, static_cast<int>(out.Stride), dh,
                      TJPF_BGR, TJFLAG_ACCURATEDCT) != 0)
        throw EConvertError(std::string("Not a valid JPEG image: ") + tjGetErrorStr2(dec.get()));
    return out;
}

std::string EncodeJpeg(const TBitmap& bitmap, int quality) {
    if (bitmap.Width <= 0 || bitmap.Height <= 0) throw EConvertError("Empty picture");
    TjHandle enc(tjInitCompress());
    if (!enc) throw EConvertError("JPEG encoder unavailable");
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(enc.get(), bitmap.Pixels.data(), bitmap.Width, static_cast<int>(bitmap.Stride),
                               bitmap.Height, bitmap.Alpha ? TJPF_BGRA : TJPF_BGR, &raw, &size, TJSAMP_420,
                               quality, TJFLAG_ACCURATEDCT);
    std::unique_ptr<unsigned char, TjBufferFree> encoded(raw);
    if (rc != 0 || !encoded)
        throw EConvertError(std::string("The picture could not be encoded as JPEG: ") +
                            tjGetErrorStr2(enc.get()));
    return std::string(reinterpret_cast<const char*>(encoded.get()), size);
}

TBitmap StretchBitmap(const TBitmap& source, int width, int height) {
    if (source.Width <= 0 || source.Height <= 0) throw EConvertError("Empty picture");
    TBitmap dst = TBitmap::Make(width, height, source.Alpha);
    const int bpp = source.BytesPerPixel();
    const std::vector<TTap> hx = AxisTaps(source.Width, width), vy = AxisTaps(source.Height, height);

    // Rows first, into floats, then columns.
    const size_t midStride = static_cast<size_t>(width) * bpp;
    std::vector<float> mid(midStride * static_cast<size_t>(source.Height));
    for (int y = 0; y < source.Height; ++y) {
        const unsigned char* row = source.Row(y);
        float* out = mid.data() + static_cast<size_t>(y) * midStride;
        for (int x = 0; x < width; ++x) {
            const TTap& t = hx[static_cast<size_t>(x)];
            float acc[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < t.Weights.size(); ++k) {
                const unsigned char* p = row + static_cast<size_t>(t.First + static_cast<int>(k)) * bpp;
                for (int c = 0; c < bpp; ++c) acc[c] += p[c] * t.Weights[k];
            }
            for (int c = 0; c < bpp; ++c) out[x * bpp + c] = acc[c];
        }
    }
    for (int y = 0; y < height; ++y) {
        const TTap& t = vy[static_cast<size_t>(y)];
        unsigned char* out = dst.Row(y);
        for (size_t i = 0; i < midStride; ++i) {
            float v = 0;
            for (size_t k = 0; k < t.Weights.size(); ++k)
                v += mid[static_cast<size_t>(t.First + static_cast<int>(k)) * midStride + i] * t.Weights[k];
            out[i] = static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
        }
    }
    return dst;
}

std::string EncodeWebp(const TBitmap& bitmap, float quality) {
    if (bitmap.Width <= 0 || bitmap.Height <= 0) throw EConvertError("Empty picture");
    uint8_t* raw = nullptr;
    const size_t size = bitmap.Alpha ? WebPEncodeBGRA(bitmap.Pixels.data(), bitmap.Width, bitmap.Height,
                                                      static_cast<int>(bitmap.Stride), quality, &raw)
                                     : WebPEncodeBGR(bitmap.Pixels.data(), bitmap.Width, bitmap.Height,
                                                     static_cast<int>(bitmap.Stride), quality, &raw);
    std::unique_ptr<uint8_t, WebpBufferFree> encoded(raw);
    if (size == 0 || !encoded)
        throw EConvertError("The picture of " + std::to_string(bitmap.Width) + " x " +
                            std::to_string(bitmap.Height) + " pixels could not be encoded as WebP");
    return std::string(reinterpret_cast<const char*>(encoded.get()), size);
}

TImageFormat DetectImageFormat(const std::string& b) {
    auto starts = [&](const char* sig, size_t n, size_t at = 0) {
        return b.size() >= at + n && b.compare(at, n, sig, n) == 0;
    };
    if (starts("\xFF\xD8\xFF", 3)) return TImageFormat::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n", 8)) return TImageFormat::Png;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return TImageFormat::Gif;
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return TImageFormat::Webp;
    if (starts("BM", 2) && b.size() >= 26) return TImageFormat::Bmp;
    return TImageFormat::Unknown;
}

const char* ImageFormatName(TImageFormat format) {
    switch (format) {
        case TImageFormat::Jpeg:
            return "JPEG";
        case TImageFormat::Png:
            return "PNG";
        case TImageFormat::Gif:
            return "GIF";
        case TImageFormat::Bmp:
            return "BMP";
        case TImageFormat::Webp:
            return "WebP";
        default:
            return "unknown";
    }
}

}  // namespace qv
