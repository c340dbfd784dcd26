// Pictures in memory: JPEG reading with the decoder's own shrinking, stretching, JPEG and lossy
// WebP writing, telling formats apart; and the transfer's port rule.
#include "shared/Images.h"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include "shared/Exceptions.h"
#include "shared/FileTransfer.h"
#include "shared/PngImage.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

// A bitmap whose left half is red and right half blue (BGR or BGRA, alpha 128).
TBitmap Halves(int w, int h, bool alpha) {
    TBitmap b = TBitmap::Make(w, h, alpha);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = b.Row(y) + static_cast<size_t>(x) * b.BytesPerPixel();
            const bool left = x < w / 2;
            p[0] = left ? 20 : 220;  // blue
            p[1] = 20;
            p[2] = left ? 220 : 20;  // red
            if (alpha) p[3] = 128;
        }
    return b;
}

struct TWebp {
    int W = 0, H = 0;
    bool Lossy = false, Alpha = false;
    std::vector<unsigned char> Bgra;  // decoded pixels
};

TWebp ReadWebp(const std::string& bytes) {
    TWebp out;
    WebPBitstreamFeatures f;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return out;
    out.W = f.width;
    out.H = f.height;
    out.Lossy = f.format == 1;
    out.Alpha = f.has_alpha != 0;
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeBGRA(data, bytes.size(), &w, &h);
    if (px) {
        out.Bgra.assign(px, px + static_cast<size_t>(w) * h * 4);
        WebPFree(px);
    }
    return out;
}

TEST(Images, JpegDecodesShrinkingInTheDctDomainOnlyAsFarAsAsked) {
    const std::string jpeg = qvtest::MakeJpeg(2048, 1536);
    const struct {
        int MinW, MinH, W, H;
    } cases[] = {
        {0, 0, 2048, 1536},     // no minimum: full size
        {600, 600, 1024, 768},  // 1/2 keeps both sides at least 600; 3/8 would make the height 576
        {256, 192, 256, 192},   // 1/8 exactly
        {100, 100, 256, 192},   // never below 1/8
        {2048, 1536, 2048, 1536}, {3000, 3000, 2048, 1536},  // never enlarged by the decoder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.MinW) + "x" + std::to_string(c.MinH));
        const TBitmap b = DecodeJpeg(jpeg, c.MinW, c.MinH);
        EXPECT_EQ(b.Width, c.W);
        EXPECT_EQ(b.Height, c.H);
        EXPECT_FALSE(b.Alpha);
        EXPECT_GE(b.Stride, static_cast<size_t>(b.Width) * 3);
        EXPECT_EQ(b.Stride % 4, 0u);
    }
}

TEST(Images, WhatIsNotAReadableJpegIsAConversionError) {
    std::string truncated = qvtest::MakeJpeg(64, 64);
    truncated.resize(truncated.size() / 2);  // the header is whole, the picture is not
    const std::string png = EncodePng(std::string(4 * 4 * 3, '\x40'), 4, 4);
    for (const std::string& bytes : {std::string(), std::string("texto"), png, truncated})
        EXPECT_THROW(DecodeJpeg(bytes), EConvertError);
}

TEST(Images, StretchIsExactAndKeepsLeftAndRight) {
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "BGRA" : "BGR");
        const TBitmap src = Halves(101, 37, alpha);
        for (auto [w, h] : {std::pair{600, 600}, std::pair{30, 90}, std::pair{101, 37}, std::pair{1, 1}}) {
            const TBitmap b = StretchBitmap(src, w, h);
            ASSERT_EQ(b.Width, w);
            ASSERT_EQ(b.Height, h);
            EXPECT_EQ(b.Alpha, alpha);
            if (w < 8) continue;
            for (int y : {0, h / 2, h - 1}) {
                const unsigned char* left = b.Row(y);
                const unsigned char* right = b.Row(y) + static_cast<size_t>(w - 1) * b.BytesPerPixel();
                EXPECT_EQ(left[2], 220);
                EXPECT_EQ(left[0], 20);
                EXPECT_EQ(right[0], 220);
                EXPECT_EQ(right[2], 20);
                if (alpha) {
                    EXPECT_EQ(left[3], 128);
                }
            }
        }
    }
}

TEST(Images, WebpIsLossyAtQuality100FromBgrAndBgra) {
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "BGRA" : "BGR");
        TBitmap b = Halves(120, 80, alpha);
        // rows as stored in memory: a wider stride than the pixels need is honoured
        TBitmap padded = TBitmap::Make(120, 80, alpha);
        padded.Stride += 64;
        padded.Pixels.assign(padded.Stride * 80, 0xEE);
        for (int y = 0; y < 80; ++y) std::copy(b.Row(y), b.Row(y) + 120 * b.BytesPerPixel(), padded.Row(y));
        for (const TBitmap* bmp : {&b, &padded}) {
            const TWebp w = ReadWebp(EncodeWebp(*bmp, 100));
            EXPECT_EQ(w.W, 120);
            EXPECT_EQ(w.H, 80);
            EXPECT_TRUE(w.Lossy);
            EXPECT_EQ(w.Alpha, alpha);
            ASSERT_EQ(w.Bgra.size(), 120u * 80 * 4);
            const unsigned char* left = &w.Bgra[(40 * 120 + 2) * 4];
            const unsigned char* right = &w.Bgra[(40 * 120 + 117) * 4];
            EXPECT_NEAR(left[2], 220, 12);
            EXPECT_NEAR(right[0], 220, 12);
            if (alpha) {
                EXPECT_NEAR(left[3], 128, 2);
            }
        }
    }
    // a lower quality gives a smaller file
    const TBitmap noisy = DecodeJpeg(qvtest::MakeJpeg(200, 200));
    EXPECT_LT(EncodeWebp(noisy, 50).size(), EncodeWebp(noisy, 100).size());
}

TEST(Images, WebpRefusesWhatItCannotHold) {
    EXPECT_THROW(EncodeWebp(TBitmap{}, 100), EConvertError);
    EXPECT_THROW(EncodeWebp(TBitmap::Make(16384, 1, false), 100), EConvertError);
}

TEST(Images, JpegEncodesAtTheQualityAsked) {
    const TBitmap b = Halves(64, 48, false);
    const std::string q90 = EncodeJpeg(b, 90), q50 = EncodeJpeg(b, 50);
    EXPECT_EQ(qvtest::JpegSize(q90), (std::pair<int, int>{64, 48}));
    EXPECT_LT(q50.size(), q90.size());
    const TBitmap back = DecodeJpeg(q90);
    EXPECT_NEAR(back.Row(24)[2], 220, 12);
}

TEST(Images, FormatsAreToldByTheirFirstBytes) {
    const struct {
        std::string Bytes;
        TImageFormat Format;
    } cases[] = {
        {qvtest::MakeJpeg(8, 8), TImageFormat::Jpeg},
        {EncodePng(std::string(2 * 2 * 3, '\x10'), 2, 2), TImageFormat::Png},
        {std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13), TImageFormat::Gif},
        {std::string("GIF87a\x01\x00\x01\x00\x00\x00\x00;", 13), TImageFormat::Gif},
        {EncodeWebp(Halves(4, 4, false), 80), TImageFormat::Webp},
        {"BM" + std::string(60, '\0'), TImageFormat::Bmp},
        {"BM", TImageFormat::Unknown},
        {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), TImageFormat::Unknown},
        {"", TImageFormat::Unknown},
        {"texto qualquer", TImageFormat::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(DetectImageFormat(c.Bytes), c.Format) << ImageFormatName(c.Format);
}

TEST(FileTransfer, PortsTwentyOneAnd5999AreFtpEveryOtherPortSftp) {
    const struct {
        int Port;
        TFileProtocol Protocol;
    } cases[] = {
        {21, TFileProtocol::Ftp},    {5999, TFileProtocol::Ftp}, {22, TFileProtocol::Sftp},
        {2222, TFileProtocol::Sftp}, {20, TFileProtocol::Sftp},  {5998, TFileProtocol::Sftp},
        {6000, TFileProtocol::Sftp}, {990, TFileProtocol::Sftp}, {0, TFileProtocol::Sftp},
    };
    for (const auto& c : cases) EXPECT_EQ(FileProtocolForPort(c.Port), c.Protocol) << c.Port;
}

TEST(FileTransfer, PortTextIsADecimalInteger) {
    const struct {
        const char* Text;
        int Value;
    } good[] = {{"21", 21}, {"5999", 5999}, {" 22 ", 22}, {"+2222", 2222}, {"-1", -1}, {"0021", 21}};
    for (const auto& c : good) EXPECT_EQ(StrToInt(c.Text), c.Value) << c.Text;
    for (const char* bad : {"", " ", "abc", "21a", "2 1", "0x15", "21.0", "99999999999", "+", "-"}) {
        try {
            StrToInt(bad);
            ADD_FAILURE() << "'" << bad << "' was taken";
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid integer value");
        }
    }
}

}  // namespace
