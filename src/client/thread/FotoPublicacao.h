#pragma once
// What the photo publishing makes of one stored picture before it is sent: the JPEG written
// locally, stretched where the kind asks for it, and its lossy WebP file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/Exceptions.h"

namespace qv {

// An error that belongs to one picture (not a JPEG image, empty, a name that is not a plain file
// name, a picture the encoder refuses): that picture fails and the step goes on with the next.
class EFotoInvalida : public Exception {
public:
    using Exception::Exception;
};

// Name when it is a plain file name: not empty, not "." or "..", without '/', '\' or control
// characters. EFotoInvalida saying What it is otherwise.
const std::string& NomeArquivoSimples(const std::string& name, const std::string& what);

// Writes Bytes to the file, replacing it; a file left half-written is removed. EInOutError when
// the file cannot be written.
void GravaArquivo(const std::filesystem::path& path, const std::string& bytes);

// Creates the folder with its parents when missing. EInOutError when it cannot be made.
void CriaPasta(const std::filesystem::path& folder);

// Reads the stored JPEG's headers: a picture that is not a JPEG image the decoder can read, that
// has more pixels than the limit (QUORVEL MaxImagePixels) or, kept at its size, a side longer
// than WebP holds, fails here, before anything is written or decoded. Then writes the stored
// JPEG unchanged to Folder/LocalName; when Width and Height are given, stretches that file to
// exactly Width x Height through Folder/"tmp.jpg" (a failed stretch leaves the file as it was
// stored); then encodes the local JPEG as lossy WebP at quality 100 into Folder/WebpName and
// returns that path. Both steps turn the picture upright as its EXIF orientation says. The
// decoder's warnings (damaged data it decoded past) go to Warnings when given. EFotoInvalida when
// the picture cannot be published (the message says why); EInOutError when a file cannot be
// written.
std::filesystem::path PreparaFotoWebp(const std::string& jpeg, const std::filesystem::path& folder,
                                      const std::string& localName, const std::string& webpName,
                                      int width = 0, int height = 0,
                                      std::vector<std::string>* warnings = nullptr);

}  // namespace qv
