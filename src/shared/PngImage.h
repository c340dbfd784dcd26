#pragma once
// A small PNG writer (8-bit truecolour, no interlace) and the JPEG-to-PNG conversion of the
// thumbnails sent to Pos Controle.
#include <filesystem>
#include <string>

namespace qv {

// The PNG file of an RGB image: Rgb holds Height rows of Width pixels, three bytes a pixel, top
// row first. EConvertError when the sizes do not match the pixels.
std::string EncodePng(const std::string& rgb, int width, int height);

// Decodes the JPEG file Source, turned upright as its EXIF orientation says, and writes its pixels
// as the PNG file Target. EInOutError when a file cannot be read or written, EConvertError when
// Source cannot be decoded (its message names the file and why).
void JpegFileToPng(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace qv
