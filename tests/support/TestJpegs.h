#pragma once
// JPEG files the tests make themselves with libjpeg (or, for what libjpeg cannot write, byte by
// byte): CMYK and YCCK pictures, pictures with an EXIF orientation, and the damage real files
// carry (padding, stray bytes, a picture cut short, a header that lies about the size).
#include <string>
#include <vector>

#include "shared/Images.h"

namespace qvtest {

// How the picture's samples are stored in the JPEG file.
enum class TJpegModel {
    Rgb,        // 3 bytes a pixel given (R, G, B), stored as YCbCr 4:2:0
    Grey,       // 1 byte a pixel
    CmykAdobe,  // 4 bytes a pixel, as stored: inverted (255 is no ink), with an Adobe marker
    YcckAdobe,  // the same, stored as YCCK (the Adobe marker says so)
    CmykPlain,  // 4 bytes a pixel, ink as it is (255 is full ink), no Adobe marker
};

struct TTestJpeg {
    int Width = 0, Height = 0;
    TJpegModel Model = TJpegModel::Rgb;
    std::vector<unsigned char> Pixels;  // rows top first, no padding
    int Quality = 95;
    std::string App1;       // an APP1 segment's payload (EXIF), written after the header
    bool Restarts = false;  // a restart marker after every row of blocks
};

std::string MakeTestJpeg(const TTestJpeg& shape);

// The payload of an APP1 segment with EXIF holding one tag, Orientation, in either byte order.
std::string ExifOrientation(int orientation, bool bigEndian = false);

// The stored pixels (RGB) of a picture that, turned as EXIF orientation 1..8 says, shows Upright
// (Width x Height, RGB): built from EXIF's own description of each value, which edge of the
// picture as seen is the stored picture's first row and which its first column. Width and
// Height become the stored size.
std::vector<unsigned char> StoredForOrientation(const std::vector<unsigned char>& upright, int& width,
                                                int& height, int orientation);

// Damage: Bytes put just before the end marker; after the first segment that follows the start
// marker (between two header segments); just before the first restart marker of the scan.
std::string InsertBeforeEndMarker(const std::string& jpeg, const std::string& bytes);
std::string InsertBetweenSegments(const std::string& jpeg, const std::string& bytes);
std::string InsertBeforeRestart(const std::string& jpeg, const std::string& bytes);
// The size in the frame header replaced, the data left as it is.
std::string WithClaimedSize(const std::string& jpeg, int width, int height);
// A frame header of another process (0xC0 baseline ... 0xC3 lossless), the rest as it is.
std::string WithFrameMarker(const std::string& jpeg, unsigned char marker);

// A whole 12-bit greyscale JPEG (extended sequential, mid grey: every coefficient 0), written
// byte by byte: libjpeg-turbo's 8-bit library cannot write one.
std::string TwelveBitJpeg(int width, int height);

// What the program decoded before it read JPEG files through libjpeg itself: TurboJPEG's call,
// at the scale chosen as it chose it (the smallest eighth keeping both sides at least as large
// as asked). A picture without an EXIF orientation must decode to the very same bytes.
qv::TBitmap TurboJpegDecode(const std::string& jpeg, int minWidth = 0, int minHeight = 0);

}  // namespace qvtest
