// Pictures in memory: JPEG reading with the decoder's own shrinking, stretching, JPEG and lossy
// WebP writing, telling formats apart; and the transfer's port rule.
#include "shared/Images.h"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "shared/AppConfig.h"
#include "shared/Exceptions.h"
#include "shared/FileTransfer.h"
#include "shared/PngImage.h"
#include "shared/ValueHelpers.h"
#include "support/TestJpegs.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

// A bitmap whose left half is red and right half blue (BGR or BGRA, alpha 128).
TBitmap Halves(int w, int h, bool alpha) {
    // Make builds the bitmap's row layout, and the loop below reaches each pixel through Row and
    // BytesPerPixel, so it works whatever stride Make chose.
    TBitmap b = TBitmap::Make(w, h, alpha);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The pixel's address is its row start plus x times 3 or 4 bytes. The cast to size_t
            // keeps the product out of int arithmetic.
            unsigned char* p = b.Row(y) + static_cast<size_t>(x) * b.BytesPerPixel();
            // With an odd width such as 101, w / 2 is 50, so columns 0 to 49 are red and columns
            // 50 to 100 are blue. The middle column falls in the blue half.
            const bool left = x < w / 2;
            // Bytes are in B, G, R order. The left half gets blue 20 and red 220, the right half
            // the reverse, and green is 20 everywhere.
            p[0] = left ? 20 : 220;  // blue
            p[1] = 20;
            p[2] = left ? 220 : 20;  // red
            // Only four-byte pixels have an alpha byte. Writing p[3] in a BGR bitmap would
            // overwrite the next pixel's blue.
            if (alpha) p[3] = 128;
        }
    return b;
}

// Holds what libwebp reports about an encoded file: header sides and flags, plus the decoded
// pixels. Zero sides and an empty Bgra mean the bytes were not read as WebP.
struct TWebp {
    int W = 0, H = 0;
    bool Lossy = false, Alpha = false;
    std::vector<unsigned char> Bgra;  // decoded pixels
};

// Reads the header features first and then decodes to BGRA, so a test can check the format flags
// and the pixels separately.
TWebp ReadWebp(const std::string& bytes) {
    TWebp out;
    WebPBitstreamFeatures f;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // If libwebp rejects the header, the empty TWebp is returned, and the callers' size assertions
    // fail instead of crashing.
    if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return out;
    out.W = f.width;
    out.H = f.height;
    // In libwebp's bitstream features, format 1 means lossy and 2 means lossless.
    out.Lossy = f.format == 1;
    out.Alpha = f.has_alpha != 0;
    int w = 0, h = 0;
    // WebPDecodeBGRA allocates its own buffer and returns null on failure, which leaves Bgra
    // empty. On success the pixels are copied out before WebPFree releases the buffer.
    uint8_t* px = WebPDecodeBGRA(data, bytes.size(), &w, &h);
    if (px) {
        // The decoded rows are packed at four bytes per pixel, so the whole picture is w * h * 4
        // bytes.
        out.Bgra.assign(px, px + static_cast<size_t>(w) * h * 4);
        WebPFree(px);
    }
    return out;
}

// DecodeJpeg picks the smallest decoder scale at which both sides still meet the minimum. A 0 x 0
// minimum keeps full size, and 1/8 is the floor.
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
    // Each minimum must give exactly the listed size, as three-byte BGR with no alpha, and a
    // stride that covers the pixels and is a multiple of four.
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

// Pixels of a picture: w x h, RGB, each pixel from a function of its place.
template <class F>
std::vector<unsigned char> Pixels(int w, int h, int bytes, F f) {
    // One buffer with packed rows and no padding. The caller's function writes `bytes` bytes at
    // each pixel's offset (y * w + x) * bytes.
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * bytes);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f(x, y, &px[(static_cast<size_t>(y) * w + x) * bytes]);
    return px;
}

// A photo-like RGB picture: smooth gradients and some texture (every block different).
std::vector<unsigned char> Photo(int w, int h) {
    // Each channel mixes x and y differently and is masked to a byte, so neighbouring blocks
    // differ. At (10, 4): p[0] = 34, p[1] = 8 + (10 ^ 4) = 22, p[2] = 40 >> 3 = 5.
    return Pixels(w, h, 3, [](int x, int y, unsigned char* p) {
        p[0] = static_cast<unsigned char>((x * 3 + y) & 0xFF);
        p[1] = static_cast<unsigned char>((y * 2 + (x ^ y)) & 0xFF);
        p[2] = static_cast<unsigned char>(((x * y) >> 3) & 0xFF);
    });
}

// Compares the sides, the alpha flag and only the used bytes of each row, so bitmaps with
// different strides or padding can still be equal.
bool SameBitmap(const TBitmap& a, const TBitmap& b) {
    if (a.Width != b.Width || a.Height != b.Height || a.Alpha != b.Alpha) return false;
    for (int y = 0; y < a.Height; ++y)
        if (std::memcmp(a.Row(y), b.Row(y), static_cast<size_t>(a.Width) * a.BytesPerPixel()) != 0)
            return false;
    return true;
}

// With Upright set and no turning orientation, DecodeJpeg must return byte for byte what
// TurboJpegDecode returns at the same minimums. This is checked for 4:4:4, 4:2:0, grey and
// orientation-1 pictures.
TEST(Images, PicturesWithoutOrientationDecodeToTheSameBytesAsBefore) {
    const struct {
        const char* Name;
        std::string Jpeg;
    } pictures[] = {
        {"4:4:4 colour", qvtest::MakeJpeg(333, 251)},
        {"4:2:0 colour", qvtest::MakeTestJpeg({1201, 803, qvtest::TJpegModel::Rgb, Photo(1201, 803)})},
        {"grey", qvtest::MakeTestJpeg({640, 480, qvtest::TJpegModel::Grey,
                                       Pixels(640, 480, 1,
                                              [](int x, int y, unsigned char* p) {
                                                  *p = static_cast<unsigned char>(x + 3 * y);
                                              })})},
        {"orientation 1", qvtest::MakeTestJpeg({320, 200, qvtest::TJpegModel::Rgb, Photo(320, 200), 90,
                                                qvtest::ExifOrientation(1)})},
    };
    // Each picture is decoded at four minimums, from none up to 600 x 600, so the decoder's
    // shrinking is compared as well as full size.
    for (const auto& p : pictures)
        for (auto [w, h] : {std::pair{0, 0}, std::pair{600, 600}, std::pair{70, 70}, std::pair{150, 100}}) {
            SCOPED_TRACE(std::string(p.Name) + " at least " + std::to_string(w) + "x" + std::to_string(h));
            TJpegDecode how;
            how.MinWidth = w;
            how.MinHeight = h;
            how.Upright = true;
            EXPECT_TRUE(SameBitmap(DecodeJpeg(p.Jpeg, how), qvtest::TurboJpegDecode(p.Jpeg, w, h)));
        }
}

// Inks to light without a colour profile: each of red, green and blue is what its opposite ink
// leaves, times what the black leaves (inks from 0, none, to 1, full).
TEST(Images, CmykAndYcckPicturesDecodeToTheirRgbColours) {
    struct TInk {
        double C, M, Y, K;
    };
    const TInk patches[] = {
        {0, 0, 0, 0},    // paper: white
        {1, 0, 0, 0},    // cyan
        {0, 1, 0, 0},    // magenta
        {0, 0, 1, 0},    // yellow
        {0, 1, 1, 0},    // red
        {0, 0, 0, 1},    // black
        {0, 0, 0, 0.5},  // grey
        {0.2, 0.4, 0.6, 0.1}, {0.75, 0.1, 0.3, 0.25},
    };
    constexpr int kSide = 16;  // one uniform block of JPEG's 16 x 16 per patch: no bleeding between them
    const int n = static_cast<int>(std::size(patches));
    // Converts an ink fraction to a byte: 0.4 gives lround(102.0) = 102, and 0.75 gives
    // lround(191.25) = 191.
    auto inkByte = [](double v) { return static_cast<int>(std::lround(v * 255)); };
    // The two Adobe models are given inverted bytes (255 minus the ink) and must read back with
    // the Adobe flag set. The plain CMYK model gets the inks as they are and must read back
    // without the flag.
    const struct {
        qvtest::TJpegModel Model;
        bool Inverted;
    } models[] = {{qvtest::TJpegModel::CmykAdobe, true},
                  {qvtest::TJpegModel::YcckAdobe, true},
                  {qvtest::TJpegModel::CmykPlain, false}};
    for (const auto& m : models) {
        SCOPED_TRACE(static_cast<int>(m.Model));
        // The patch is chosen by column: x / 16 picks it, so columns 0 to 15 are paper, 16 to 31
        // cyan, and so on. Every row is the same.
        const auto px = Pixels(kSide * n, kSide, 4, [&](int x, int, unsigned char* p) {
            const TInk& ink = patches[x / kSide];
            const double v[4] = {ink.C, ink.M, ink.Y, ink.K};
            for (int k = 0; k < 4; ++k)
                p[k] = static_cast<unsigned char>(m.Inverted ? 255 - inkByte(v[k]) : inkByte(v[k]));
        });
        // Written at quality 100, where the other tests use 90 or 95.
        const std::string jpeg = qvtest::MakeTestJpeg({kSide * n, kSide, m.Model, px, 100});
        const TJpegInfo info = ReadJpegInfo(jpeg);
        EXPECT_TRUE(info.Cmyk);
        EXPECT_EQ(info.Adobe, m.Inverted);
        // Decoded with no options, so the result is three-byte BGR.
        const TBitmap b = DecodeJpeg(jpeg);
        ASSERT_EQ(b.Width, kSide * n);
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            const TInk& ink = patches[i];
            // Samples the centre of each patch, row 8 and column i * 16 + 8, far from the
            // neighbouring patches.
            const unsigned char* p = b.Row(kSide / 2) + static_cast<size_t>(i * kSide + kSide / 2) * 3;
            // Worked example for patch {0.2, 0.4, 0.6, 0.1}: red 255 * 0.8 * 0.9 = 183.6, green
            // 255 * 0.6 * 0.9 = 137.7, blue 255 * 0.4 * 0.9 = 91.8.
            EXPECT_NEAR(p[2], 255 * (1 - ink.C) * (1 - ink.K), 3);  // red
            EXPECT_NEAR(p[1], 255 * (1 - ink.M) * (1 - ink.K), 3);  // green
            EXPECT_NEAR(p[0], 255 * (1 - ink.Y) * (1 - ink.K), 3);  // blue
        }
    }
}

// Damage the decoder gets past: the picture decodes whole, to the bytes of the undamaged file,
// and the warning is handed over.
TEST(Images, DamageTheDecoderGetsPastIsAWarningAndThePictureIsWhole) {
    // A clean 96 x 64 picture. Each case below damages a copy of it.
    const std::string clean =
        qvtest::MakeTestJpeg({96, 64, qvtest::TJpegModel::Rgb, Photo(96, 64), 90, "", true});
    // Drops the file's last two bytes, which hold its end marker.
    const std::string noEnd = clean.substr(0, clean.size() - 2);
    const struct {
        const char* Name;
        std::string Jpeg;
        const char* Warning;
    } cases[] = {
        // (the decoder reads a few bytes ahead as data: padding it took for data goes unnoticed)
        {"padding before the end marker", qvtest::InsertBeforeEndMarker(clean, std::string(8, '\0')),
         "extraneous bytes before marker 0xd9"},
        {"stray bytes between segments", qvtest::InsertBetweenSegments(clean, "\r\n\x01"),
         "Corrupt JPEG data: 3 extraneous bytes before marker 0xdb"},
        {"stray bytes before a restart marker",
         qvtest::InsertBeforeRestart(clean, "\x12\x34\x56\x78\x12\x34\x56\x78"),
         "extraneous bytes before marker 0xd0"},
        {"no end marker", noEnd, "Premature end of JPEG file"},
    };
    // The reference is the clean file's own decode, and every damaged copy must match it exactly.
    const TBitmap expected = DecodeJpeg(clean);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> warnings;
        TJpegDecode how;
        how.Warnings = &warnings;
        TBitmap b;
        // Damage the decoder gets past must not throw. It is reported only through the Warnings
        // vector supplied here.
        ASSERT_NO_THROW(b = DecodeJpeg(c.Jpeg, how));
        EXPECT_TRUE(SameBitmap(b, expected));
        ASSERT_FALSE(warnings.empty());
        // Only the first warning is checked, and only for the listed text as a substring.
        EXPECT_NE(warnings[0].find(c.Warning), std::string::npos) << warnings[0];
        // IsJpeg must still accept every damaged copy.
        EXPECT_TRUE(IsJpeg(c.Jpeg));
    }
    // The clean file must raise no warnings, which shows that the warnings above come from the
    // damage.
    std::vector<std::string> none;
    TJpegDecode how;
    how.Warnings = &none;
    DecodeJpeg(clean, how);
    EXPECT_TRUE(none.empty());
}

// Every bad input must throw EJpegError with the expected kind and the exact message. This is
// checked both for a full decode and for reading the headers alone.
TEST(Images, JpegErrorsAreNamedForWhatTheyAre) {
    using K = EJpegError::TKind;
    const std::string good = qvtest::MakeTestJpeg({64, 48, qvtest::TJpegModel::Rgb, Photo(64, 48)});
    const struct {
        const char* Name;
        std::string Bytes;
        K Kind;
        std::string Message;
    } cases[] = {
        {"empty", "", K::NotJpeg, "the picture is not a JPEG image (Empty input file)"},
        {"text", "texto qualquer", K::NotJpeg,
         "the picture is not a JPEG image (Not a JPEG file: starts with 0x74 0x65)"},
        {"PNG", EncodePng(std::string(4 * 4 * 3, '\x40'), 4, 4), K::NotJpeg,
         "the picture is not a JPEG image (Not a JPEG file: starts with 0x89 0x50)"},
        {"12-bit", qvtest::TwelveBitJpeg(16, 16), K::TwelveBit,
         "the picture is a 12-bit JPEG, which is not supported (only 8-bit JPEG images are)"},
        {"lossless", qvtest::WithFrameMarker(good, 0xC3), K::Unsupported,
         "the picture is a JPEG of a kind not supported (Unsupported JPEG process: SOF type 0xc3)"},
        {"cut short", good.substr(0, good.size() * 2 / 3), K::Damaged,
         "the picture's JPEG data is damaged (Premature end of JPEG file)"},
        {"headers only", good.substr(0, good.find("\xFF\xDA")), K::Damaged,
         "the picture's JPEG data is damaged (Invalid JPEG file structure: missing SOS marker)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const bool headersOnly : {false, true}) {
            // Cutting the file at two thirds leaves its headers whole, so ReadJpegInfo succeeds on
            // it and only the full decode is tried.
            if (headersOnly && c.Name == std::string("cut short")) continue;  // its headers are whole
            try {
                if (headersOnly)
                    ReadJpegInfo(c.Bytes);
                else
                    DecodeJpeg(c.Bytes);
                // Reached only if nothing was thrown. An exception of another type would escape
                // the catch and fail the test.
                ADD_FAILURE() << "decoded";
            } catch (const EJpegError& e) {
                EXPECT_EQ(e.Kind(), c.Kind);
                EXPECT_EQ(std::string(e.what()), c.Message);
            }
        }
        // a picture cut short still has whole headers
        EXPECT_EQ(IsJpeg(c.Bytes), c.Name == std::string("cut short"));
    }
}

// A header's size is known before a pixel is decoded: a picture over the limit is refused on it.
TEST(Images, APictureOverThePixelLimitIsRefusedOnItsHeader) {
    // A small file whose header is rewritten to claim 30000 x 30000, so the refusal can be checked
    // without any real large picture.
    const std::string small = qvtest::MakeTestJpeg({32, 32, qvtest::TJpegModel::Rgb, Photo(32, 32)});
    const std::string huge = qvtest::WithClaimedSize(small, 30000, 30000);
    // Reading the headers alone does not apply the limit; it reports the claimed sides as they
    // are.
    const TJpegInfo info = ReadJpegInfo(huge);
    EXPECT_EQ(info.Width, 30000);
    EXPECT_EQ(info.Height, 30000);
    // 30000 * 30000 is 900,000,000 pixels, which is over the default limit named in the message.
    const std::string message =
        "the picture of 30000 x 30000 pixels is larger than the limit of 100 megapixels (QUORVEL "
        "MaxImagePixels)";
    // The limit applies even when a minimum would let the decoder shrink the picture to 1/8.
    for (auto [w, h] : {std::pair{0, 0}, std::pair{600, 600}}) {
        try {
            DecodeJpeg(huge, w, h);
            ADD_FAILURE() << "decoded";
        } catch (const EJpegError& e) {
            EXPECT_EQ(e.Kind(), EJpegError::TKind::TooLarge);
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // the limit is the setting's, in megapixels: 1 lets 1000 x 1000 through, not 1001 x 1000
    TAppConfig cfg;
    // With a limit of 1 megapixel, 1000 x 1000 = 1,000,000 pixels passes and 1001 x 1000 =
    // 1,001,000 is refused.
    cfg.MaxImagePixels = 1;
    // SetAppConfig changes a shared setting, so the test's last line restores the defaults for the
    // tests that follow.
    SetAppConfig(cfg);
    const std::string justOver = qvtest::MakeTestJpeg(
        {1001, 1000, qvtest::TJpegModel::Grey, std::vector<unsigned char>(1001 * 1000, 0x80)});
    const std::string justUnder = qvtest::MakeTestJpeg(
        {1000, 1000, qvtest::TJpegModel::Grey, std::vector<unsigned char>(1000 * 1000, 0x80)});
    EXPECT_THROW(DecodeJpeg(justOver), EJpegError);
    EXPECT_EQ(DecodeJpeg(justUnder).Width, 1000);
    SetAppConfig(TAppConfig{});
}

// Orientation by orientation, a picture stored as a phone stores it comes out as the phone shows
// it: four quadrants of four colours, each found in its place.
TEST(Images, EveryExifOrientationComesOutUpright) {
    // Wider than tall, so a quarter turn shows in swapped sides.
    constexpr int kW = 64, kH = 32;
    const unsigned char kColours[4][3] = {{230, 20, 20}, {20, 200, 20}, {20, 20, 230}, {230, 230, 20}};
    const auto upright = Pixels(kW, kH, 3, [&](int x, int y, unsigned char* p) {
        // Quadrant index: 0 is top left, 1 top right, 2 bottom left, 3 bottom right.
        const int q = (y < kH / 2 ? 0 : 2) + (x < kW / 2 ? 0 : 1);
        std::memcpy(p, kColours[q], 3);
    });
    // Samples each quadrant's centre; for q = 3 at 64 x 32 that is x = 32 + 16 = 48, y = 16 + 8 =
    // 24. The colours are listed as RGB while the bitmap is BGR, hence p[2] is compared with the
    // first value.
    auto expectUpright = [&](const TBitmap& b, int w, int h) {
        ASSERT_EQ(b.Width, w);
        ASSERT_EQ(b.Height, h);
        for (int q = 0; q < 4; ++q) {
            const int x = (q % 2) * w / 2 + w / 4, y = (q / 2) * h / 2 + h / 4;
            const unsigned char* p = b.Row(y) + static_cast<size_t>(x) * 3;
            EXPECT_NEAR(p[2], kColours[q][0], 24) << "quadrant " << q;
            EXPECT_NEAR(p[1], kColours[q][1], 24) << "quadrant " << q;
            EXPECT_NEAR(p[0], kColours[q][2], 24) << "quadrant " << q;
        }
    };
    // Covers all eight EXIF orientations, each written with little-endian (II) and big-endian (MM)
    // byte order.
    for (int o = 1; o <= 8; ++o)
        for (const bool bigEndian : {false, true}) {
            SCOPED_TRACE("orientation " + std::to_string(o) + (bigEndian ? " MM" : " II"));
            // sw and sh are passed by reference, so StoredForOrientation can set the stored sides.
            // The unturned decode below must then be sw wide.
            int sw = kW, sh = kH;
            const auto stored = qvtest::StoredForOrientation(upright, sw, sh, o);
            const std::string jpeg = qvtest::MakeTestJpeg(
                {sw, sh, qvtest::TJpegModel::Rgb, stored, 95, qvtest::ExifOrientation(o, bigEndian)});
            // The header alone must give the orientation and the upright sides, 64 x 32, whatever
            // the stored sides are.
            const TJpegInfo info = ReadJpegInfo(jpeg);
            EXPECT_EQ(info.Orientation, o);
            EXPECT_EQ(info.UprightWidth(), kW);
            EXPECT_EQ(info.UprightHeight(), kH);
            TJpegDecode how;
            how.Upright = true;
            expectUpright(DecodeJpeg(jpeg, how), kW, kH);
            // without turning, the picture is as stored
            EXPECT_EQ(DecodeJpeg(jpeg).Width, sw);
            // the decoder's shrinking keeps the upright picture at least as large as asked
            how.MinWidth = kW / 2;
            // Asking for at least 32 x 16 of the upright picture must give exactly 32 x 16, half
            // of 64 x 32.
            how.MinHeight = kH / 2;
            expectUpright(DecodeJpeg(jpeg, how), kW / 2, kH / 2);
        }
}

TEST(Images, AnExifThatCannotBeReadLeavesThePictureAsStored) {
    // A readable EXIF block with orientation 6, used as the base for the damaged copies below.
    const std::string ok = qvtest::ExifOrientation(6);
    std::string nine = qvtest::ExifOrientation(9);
    std::string longValue = ok;
    longValue[6 + 12] = 4;  // the entry's type: LONG, not SHORT
    const std::string cut = ok.substr(0, 6 + 14);
    std::string badOffset = ok;
    badOffset[6 + 4] = static_cast<char>(0xF0);  // the directory beyond the segment
    // Every block that cannot be read must give orientation 1 and leave the picture at its stored
    // width of 40, even with Upright set. The blocks include an orientation of 9, a wrong entry
    // type, a cut-short block, a bad offset, a bare header and text that is not EXIF.
    for (const std::string& app1 :
         {nine, longValue, cut, badOffset, std::string("Exif\0\0", 6), std::string("XMP data, not EXIF")}) {
        const std::string jpeg =
            qvtest::MakeTestJpeg({40, 20, qvtest::TJpegModel::Rgb, Photo(40, 20), 90, app1});
        EXPECT_EQ(ReadJpegInfo(jpeg).Orientation, 1);
        TJpegDecode how;
        how.Upright = true;
        EXPECT_EQ(DecodeJpeg(jpeg, how).Width, 40);
    }
    // The same picture with the unaltered block reads as 6, so the failures above come from the
    // changes.
    const std::string six = qvtest::MakeTestJpeg({40, 20, qvtest::TJpegModel::Rgb, Photo(40, 20), 90, ok});
    EXPECT_EQ(ReadJpegInfo(six).Orientation, 6);
}

// Empty input, text, a PNG and a half-length JPEG must each make DecodeJpeg throw EConvertError.
TEST(Images, WhatIsNotAReadableJpegIsAConversionError) {
    std::string truncated = qvtest::MakeJpeg(64, 64);
    truncated.resize(truncated.size() / 2);  // the header is whole, the picture is not
    const std::string png = EncodePng(std::string(4 * 4 * 3, '\x40'), 4, 4);
    for (const std::string& bytes : {std::string(), std::string("texto"), png, truncated})
        EXPECT_THROW(DecodeJpeg(bytes), EConvertError);
}

// The half-red, half-blue bitmap is stretched larger, smaller, to the same size and to 1 x 1. Each
// result must have exactly the asked sides and the source's alpha flag.
TEST(Images, StretchIsExactAndKeepsLeftAndRight) {
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "BGRA" : "BGR");
        const TBitmap src = Halves(101, 37, alpha);
        for (auto [w, h] : {std::pair{600, 600}, std::pair{30, 90}, std::pair{101, 37}, std::pair{1, 1}}) {
            const TBitmap b = StretchBitmap(src, w, h);
            ASSERT_EQ(b.Width, w);
            ASSERT_EQ(b.Height, h);
            EXPECT_EQ(b.Alpha, alpha);
            // Widths under 8 skip the colour checks. Of these sizes only 1 x 1 does, since its
            // single pixel sits on both halves.
            if (w < 8) continue;
            // The first and last columns must keep their half's exact colours, so no blending with
            // the other half may reach the edges.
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
        // Each row gets 64 extra bytes, and the whole buffer is filled with 0xEE. Any read of
        // padding as pixels would then show in the decoded colours.
        padded.Stride += 64;
        padded.Pixels.assign(padded.Stride * 80, 0xEE);
        // Copies only each row's pixel bytes, so the padding keeps its 0xEE.
        for (int y = 0; y < 80; ++y) std::copy(b.Row(y), b.Row(y) + 120 * b.BytesPerPixel(), padded.Row(y));
        for (const TBitmap* bmp : {&b, &padded}) {
            const TWebp w = ReadWebp(EncodeWebp(*bmp, 100));
            EXPECT_EQ(w.W, 120);
            EXPECT_EQ(w.H, 80);
            EXPECT_TRUE(w.Lossy);
            EXPECT_EQ(w.Alpha, alpha);
            ASSERT_EQ(w.Bgra.size(), 120u * 80 * 4);
            // Samples row 40 at columns 2 and 117, well away from the colour boundary at column
            // 60.
            const unsigned char* left = &w.Bgra[(40 * 120 + 2) * 4];
            const unsigned char* right = &w.Bgra[(40 * 120 + 117) * 4];
            // Lossy coding may move colours by up to 12 levels here, and alpha by up to 2.
            EXPECT_NEAR(left[2], 220, 12);
            EXPECT_NEAR(right[0], 220, 12);
            if (alpha) {
                EXPECT_NEAR(left[3], 128, 2);
            }
        }
    }
    // a lower quality gives a smaller file
    const TBitmap noisy = DecodeJpeg(qvtest::MakeJpeg(200, 200));
    // The size comparison uses a decoded 200 x 200 picture with varied content, not the two flat
    // halves.
    EXPECT_LT(EncodeWebp(noisy, 50).size(), EncodeWebp(noisy, 100).size());
}

TEST(Images, WebpRefusesWhatItCannotHold) {
    // An empty bitmap and a 16384-pixel-wide one must both throw EConvertError. WebP's largest
    // side is 16383.
    EXPECT_THROW(EncodeWebp(TBitmap{}, 100), EConvertError);
    EXPECT_THROW(EncodeWebp(TBitmap::Make(16384, 1, false), 100), EConvertError);
}

TEST(Images, JpegEncodesAtTheQualityAsked) {
    const TBitmap b = Halves(64, 48, false);
    const std::string q90 = EncodeJpeg(b, 90), q50 = EncodeJpeg(b, 50);
    // JpegSize reads the sides from the encoded file itself.
    EXPECT_EQ(qvtest::JpegSize(q90), (std::pair<int, int>{64, 48}));
    EXPECT_LT(q50.size(), q90.size());
    const TBitmap back = DecodeJpeg(q90);
    // Row 24, first pixel: byte 2 is red, 220 in the left half.
    EXPECT_NEAR(back.Row(24)[2], 220, 12);
}

// Formats are told by their leading bytes. "BM" alone is Unknown while "BM" followed by 60 zero
// bytes is Bmp, and a RIFF file that is not WebP is Unknown.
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
    // ImageFormatName labels a failure with the expected format.
    for (const auto& c : cases) EXPECT_EQ(DetectImageFormat(c.Bytes), c.Format) << ImageFormatName(c.Format);
}

// Only ports 21 and 5999 map to FTP. Their neighbours 20, 5998 and 6000, as well as 990 and 0, all
// map to SFTP.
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

// StrToInt accepts surrounding blanks, a sign and leading zeros. It rejects empty or blank text,
// letters, inner blanks, hexadecimal, a decimal point, a bare sign and values beyond int.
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
            // The message quotes the text exactly as given, blanks included.
            EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid integer value");
        }
    }
}

}  // namespace
