#include "shared/Images.h"

#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/types.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// libjpeg's own interface (the same libjpeg-turbo): its headers need <cstdio> before them.
#include <jerror.h>
#include <jpeglib.h>

#include "shared/AppConfig.h"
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

namespace {

// libjpeg reports errors through error_exit, which must not return: it jumps back to the call
// that began the work (Guarded below), keeping the message and its code. Warnings (damaged data
// the decoder gets past) are counted and the first few kept. Nothing with a destructor lives in
// the frames a jump passes over: the decoder's own C frames and the plain lambdas run by Guarded.
struct TJpegErrors {
    jpeg_error_mgr Pub;
    std::jmp_buf Jump;
    int Code = 0;
    int Parameter = 0;  // the message's first number (the precision of JERR_BAD_PRECISION)
    char Message[JMSG_LENGTH_MAX] = {0};
    static constexpr int kKept = 3;
    bool Ended = false;  // the data has ended without an end marker
    int Warnings = 0;
    char Warning[kKept][JMSG_LENGTH_MAX] = {};
};

void OnError(j_common_ptr c) {
    auto* e = reinterpret_cast<TJpegErrors*>(c->err);
    e->Code = e->Pub.msg_code;
    e->Parameter = e->Pub.msg_parm.i[0];
    e->Pub.format_message(c, e->Message);
    std::longjmp(e->Jump, 1);
}

void OnMessage(j_common_ptr c, int level) {
    if (level >= 0) return;  // trace messages
    auto* e = reinterpret_cast<TJpegErrors*>(c->err);
    // A picture cut short is decoded with its missing part grey: not a picture to publish. The
    // data ending is not enough to tell: when only the end marker is missing, the decoder reads
    // past the last byte all the same, but then lacks no data; a picture cut short lacks some
    // (the decoder says it hit the end inside the data).
    if (e->Pub.msg_code == JWRN_JPEG_EOF) e->Ended = true;
    if (e->Pub.msg_code == JWRN_HIT_MARKER && e->Ended) {
        e->Pub.msg_code = JWRN_JPEG_EOF;
        OnError(c);
    }
    if (e->Warnings < TJpegErrors::kKept) e->Pub.format_message(c, e->Warning[e->Warnings]);
    ++e->Warnings;
    ++e->Pub.num_warnings;
}

// A progressive picture may hold any number of scans, each a pass over the whole picture: far more
// than any encoder writes is damage (or malice), not a picture.
constexpr int kMaxScans = 1000;

void OnProgress(j_common_ptr c) {
    if (!c->is_decompressor) return;
    const auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > kMaxScans) {
        auto* e = reinterpret_cast<TJpegErrors*>(c->err);
        e->Code = JERR_BAD_SCAN_SCRIPT;
        std::snprintf(e->Message, sizeof e->Message, "more than %d scans", kMaxScans);
        std::longjmp(e->Jump, 1);
    }
}

// One decompressor over a JPEG in memory. Every libjpeg call goes through Guarded, which turns an
// error of the decoder into EJpegError.
class TJpegDecoder {
public:
    explicit TJpegDecoder(const std::string& jpeg) {
        FDec.Info.err = jpeg_std_error(&FErrors.Pub);
        FErrors.Pub.error_exit = OnError;
        FErrors.Pub.emit_message = OnMessage;
        FProgress.progress_monitor = OnProgress;
        Guarded([this, &jpeg] {
            jpeg_create_decompress(&FDec.Info);
            FDec.Created = true;
            FDec.Info.progress = &FProgress;
            jpeg_mem_src(&FDec.Info, reinterpret_cast<const unsigned char*>(jpeg.data()),
                         static_cast<unsigned long>(jpeg.size()));
            jpeg_save_markers(&FDec.Info, JPEG_APP0 + 1, 0xFFFF);  // EXIF
            jpeg_read_header(&FDec.Info, TRUE);
        });
        FInfoRead.Width = static_cast<int>(FDec.Info.image_width);
        FInfoRead.Height = static_cast<int>(FDec.Info.image_height);
        FInfoRead.Components = FDec.Info.num_components;
        FInfoRead.Cmyk = FDec.Info.jpeg_color_space == JCS_CMYK || FDec.Info.jpeg_color_space == JCS_YCCK;
        FInfoRead.Adobe = FDec.Info.saw_Adobe_marker != 0;
        for (jpeg_saved_marker_ptr m = FDec.Info.marker_list; m; m = m->next)
            if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
                std::memcmp(m->data, "Exif\0\0", 6) == 0) {
                FInfoRead.Orientation = ExifOrientation(m->data + 6, m->data_length - 6);
                break;
            }
    }
    TJpegDecoder(const TJpegDecoder&) = delete;
    TJpegDecoder& operator=(const TJpegDecoder&) = delete;

    const TJpegInfo& Info() const { return FInfoRead; }

    // Decodes at Scale/8 of the stored size, into BGR.
    TBitmap Decode(int scale) {
        Guarded([this, scale] {
            FDec.Info.scale_num = static_cast<unsigned int>(scale);
            FDec.Info.scale_denom = 8;
            FDec.Info.dct_method = JDCT_ISLOW;
            FDec.Info.out_color_space = FInfoRead.Cmyk ? JCS_CMYK : JCS_EXT_BGR;
            jpeg_calc_output_dimensions(&FDec.Info);
        });
        TBitmap out = TBitmap::Make(static_cast<int>(FDec.Info.output_width),
                                    static_cast<int>(FDec.Info.output_height), false);
        std::vector<unsigned char> inks;  // one row of CMYK
        if (FInfoRead.Cmyk) inks.resize(static_cast<size_t>(out.Width) * 4);
        const bool inverted = FInfoRead.Adobe;
        Guarded([this, &out, &inks, inverted] {
            jpeg_start_decompress(&FDec.Info);
            while (FDec.Info.output_scanline < FDec.Info.output_height) {
                const int y = static_cast<int>(FDec.Info.output_scanline);
                JSAMPROW row = inks.empty() ? out.Row(y) : inks.data();
                jpeg_read_scanlines(&FDec.Info, &row, 1);
                if (!inks.empty()) CmykRowToBgr(inks.data(), out.Row(y), out.Width, inverted);
            }
            jpeg_finish_decompress(&FDec.Info);
        });
        return out;
    }

    // The decoder's warnings, as "message" or "message (and N more)".
    void TakeWarnings(std::vector<std::string>* to) const {
        if (!to || FErrors.Warnings == 0) return;
        for (int i = 0; i < std::min(FErrors.Warnings, TJpegErrors::kKept); ++i) {
            const std::string w = FErrors.Warning[i];
            if (std::find(to->begin(), to->end(), w) == to->end()) to->push_back(w);
        }
        if (FErrors.Warnings > TJpegErrors::kKept)
            to->push_back("and " + std::to_string(FErrors.Warnings - TJpegErrors::kKept) + " more warnings");
    }

private:
    template <class F>
    void Guarded(F f) {
        if (setjmp(FErrors.Jump) == 0) {
            f();
            return;
        }
        Raise();
    }

    [[noreturn]] void Raise() const {
        const std::string what = FErrors.Message;
        using K = EJpegError::TKind;
        switch (FErrors.Code) {
            case JERR_NO_SOI:
            case JERR_INPUT_EMPTY:
                throw EJpegError(K::NotJpeg, "the picture is not a JPEG image (" + what + ")");
            case JERR_BAD_PRECISION:
                throw EJpegError(K::TwelveBit,
                                 "the picture is a " + std::to_string(FErrors.Parameter) +
                                     "-bit JPEG, which is not supported (only 8-bit JPEG images are)");
            case JERR_SOF_UNSUPPORTED:
            case JERR_CONVERSION_NOTIMPL:
            case JERR_NOT_COMPILED:
                throw EJpegError(K::Unsupported,
                                 "the picture is a JPEG of a kind not supported (" + what + ")");
            default:
                throw EJpegError(K::Damaged, "the picture's JPEG data is damaged (" + what + ")");
        }
    }

    // EXIF: a TIFF header (byte order, 42, where the first directory is), then the first
    // directory's entries of 12 bytes each; Orientation is tag 0x0112, one SHORT.
    static int ExifOrientation(const unsigned char* t, size_t n) {
        if (n < 8) return 1;
        const bool little = t[0] == 'I' && t[1] == 'I';
        if (!little && !(t[0] == 'M' && t[1] == 'M')) return 1;
        auto u16 = [&](size_t at) -> unsigned {
            return little ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
        };
        auto u32 = [&](size_t at) -> uint32_t {
            return little ? t[at] | (t[at + 1] << 8) | (t[at + 2] << 16) |
                                (static_cast<uint32_t>(t[at + 3]) << 24)
                          : (static_cast<uint32_t>(t[at]) << 24) | (t[at + 1] << 16) | (t[at + 2] << 8) |
                                t[at + 3];
        };
        if (u16(2) != 42) return 1;
        const uint32_t dir = u32(4);
        if (dir > n - 2 || dir < 8) return 1;
        const unsigned count = u16(dir);
        for (unsigned i = 0; i < count; ++i) {
            const size_t e = dir + 2 + static_cast<size_t>(i) * 12;
            if (e + 12 > n) break;
            if (u16(e) != 0x0112) continue;
            if (u16(e + 2) != 3 || u32(e + 4) != 1) return 1;  // one SHORT
            const unsigned v = u16(e + 8);
            return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
        }
        return 1;
    }

    // Inks to light, without a colour profile: each of red, green and blue is what its opposite ink
    // and the black leave of it. Adobe's files store every ink inverted (255 is no ink).
    static void CmykRowToBgr(const unsigned char* in, unsigned char* out, int width, bool inverted) {
        for (int x = 0; x < width; ++x, in += 4, out += 3) {
            unsigned c = in[0], m = in[1], y = in[2], k = in[3];
            if (!inverted) {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            out[0] = static_cast<unsigned char>((y * k + 127) / 255);
            out[1] = static_cast<unsigned char>((m * k + 127) / 255);
            out[2] = static_cast<unsigned char>((c * k + 127) / 255);
        }
    }

    TJpegErrors FErrors;
    jpeg_progress_mgr FProgress{};
    // The decompressor, destroyed with its members even when the constructor fails (a picture
    // whose headers cannot be read).
    struct TDecompress {
        jpeg_decompress_struct Info{};
        bool Created = false;
        ~TDecompress() {
            if (Created) jpeg_destroy_decompress(&Info);
        }
    } FDec;
    TJpegInfo FInfoRead;
};

// The eighths (1..8) the decoder scales by: the smallest that keeps both sides at least as large
// as asked, 8 (the stored size) without a minimum. The decoder never enlarges here.
int ScaleFor(int width, int height, int minWidth, int minHeight) {
    if (minWidth <= 0 || minHeight <= 0) return 8;
    for (int k = 1; k < 8; ++k) {
        const long long w = (static_cast<long long>(width) * k + 7) / 8,
                        h = (static_cast<long long>(height) * k + 7) / 8;
        if (w >= minWidth && h >= minHeight) return k;
    }
    return 8;
}

}  // namespace

uint64_t MaxImagePixels() {
    const int mp = AppConfig().MaxImagePixels;
    return static_cast<uint64_t>(mp > 0 ? mp : 100) * 1000000u;
}

TJpegInfo ReadJpegInfo(const std::string& jpeg, std::vector<std::string>* warnings) {
    TJpegDecoder dec(jpeg);
    dec.TakeWarnings(warnings);
    return dec.Info();
}

void CheckPixelLimit(const TJpegInfo& info) {
    const uint64_t pixels = static_cast<uint64_t>(info.Width) * static_cast<uint64_t>(info.Height);
    if (pixels > MaxImagePixels())
        throw EJpegError(EJpegError::TKind::TooLarge, "the picture of " + std::to_string(info.Width) + " x " +
                                                          std::to_string(info.Height) +
                                                          " pixels is larger than the limit of " +
                                                          std::to_string(MaxImagePixels() / 1000000) +
                                                          " megapixels (QUORVEL MaxImagePixels)");
}

TBitmap DecodeJpeg(const std::string& jpeg, const TJpegDecode& how) {
    TJpegDecoder dec(jpeg);
    const TJpegInfo& info = dec.Info();
    CheckPixelLimit(info);
    // the minimum is the upright picture's: a picture turned a quarter swaps it
    const bool quarter = how.Upright && info.Orientation >= 5;
    const int scale = ScaleFor(info.Width, info.Height, quarter ? how.MinHeight : how.MinWidth,
                               quarter ? how.MinWidth : how.MinHeight);
    TBitmap out = dec.Decode(scale);
    dec.TakeWarnings(how.Warnings);
    if (how.Upright && info.Orientation != 1) out = OrientBitmap(std::move(out), info.Orientation);
    return out;
}

TBitmap DecodeJpeg(const std::string& jpeg, int minWidth, int minHeight) {
    TJpegDecode how;
    how.MinWidth = minWidth;
    how.MinHeight = minHeight;
    return DecodeJpeg(jpeg, how);
}

TBitmap OrientBitmap(TBitmap source, int orientation) {
    if (orientation < 2 || orientation > 8) return source;
    const int w = source.Width, h = source.Height, bpp = source.BytesPerPixel();
    const bool quarter = orientation >= 5;
    TBitmap out = TBitmap::Make(quarter ? h : w, quarter ? w : h, source.Alpha);
    for (int y = 0; y < out.Height; ++y) {
        unsigned char* to = out.Row(y);
        for (int x = 0; x < out.Width; ++x, to += bpp) {
            int sx = x, sy = y;  // the stored pixel shown at (x, y)
            switch (orientation) {
                case 2:
                    sx = w - 1 - x;
                    break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4:
                    sy = h - 1 - y;
                    break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                case 8:
                    sx = w - 1 - y;
                    sy = x;
                    break;
            }
            std::memcpy(to, source.Row(sy) + static_cast<size_t>(sx) * bpp, static_cast<size_t>(bpp));
        }
    }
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
