/*
 * Checks file names, writes files and turns one stored JPEG into a local JPEG copy and a lossy
 * WebP file. PreparaFotoWebp reads the JPEG headers and the pixel limit first, so a picture that
 * cannot be published fails before anything is written. It then writes the JPEG with GravaArquivo,
 * optionally stretches it through tmp.jpg, and encodes the WebP from the local file. Decoder and
 * converter errors become EFotoInvalida, so only that picture fails; write errors stay
 * EInOutError.
 */
#include "client/thread/FotoPublicacao.h"

#include <system_error>

#include "shared/FileUtil.h"
#include "shared/Images.h"
#include "shared/ValueHelpers.h"

namespace qv {

// Starts from IsPlainFileName and also rejects control bytes itself. Each control byte is shown as
// \xHH: byte 0x0A gives hex[0] = '0' and hex[10] = 'A', so "\x0A". The given reference is returned
// unchanged, so a caller can use it inline.
const std::string& NomeArquivoSimples(const std::string& name, const std::string& what) {
    bool plain = IsPlainFileName(name);
    std::string shown;  // control characters written out, so the message stays one line
    for (unsigned char c : name) {
        // DEL (0x7F) counts as a control byte as well.
        if (c < 0x20 || c == 0x7F) {
            plain = false;
            static const char hex[] = "0123456789ABCDEF";
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 0xF];
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (!plain) throw EFotoInvalida(what + " '" + shown + "' is not a plain file name");
    return name;
}

void GravaArquivo(const std::filesystem::path& path, const std::string& bytes) {
    try {
        WriteWholeFile(path, bytes);
    } catch (const EInOutError&) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from replacing the write error, which the
        // bare throw then passes on unchanged.
        std::filesystem::remove(path, ec);  // never leave a half-written file behind
        throw;
    }
}

void CriaPasta(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The folder must exist as a directory afterwards; a clear error code alone is not taken as
    // success.
    if (ec || !std::filesystem::is_directory(folder))
        throw EInOutError("Cannot create the folder " + folder.string() + (ec ? ": " + ec.message() : ""));
}

std::filesystem::path PreparaFotoWebp(const std::string& jpeg, const std::filesystem::path& folder,
                                      const std::string& localName, const std::string& webpName, int width,
                                      int height, std::vector<std::string>* warnings) {
    // The headers first: a picture that cannot be published fails before anything is written or
    // decoded.
    TJpegInfo info;
    try {
        info = ReadJpegInfo(jpeg);
        CheckPixelLimit(info);
    } catch (const EConvertError& e) {
        throw EFotoInvalida(e.what());
    }
    // Both sides must be positive to stretch; 800 x 0 keeps the stored size.
    const bool stretched = width > 0 && height > 0;
    // Only an unstretched picture is checked against the WebP side limit here; a stretched one
    // takes its size from width and height.
    if (!stretched && (info.UprightWidth() > kWebpMaxSide || info.UprightHeight() > kWebpMaxSide))
        throw EFotoInvalida("the picture of " + std::to_string(info.UprightWidth()) + " x " +
                            std::to_string(info.UprightHeight()) + " pixels is larger than WebP allows (" +
                            std::to_string(kWebpMaxSide) + " pixels a side)");

    const std::filesystem::path local = folder / localName;
    GravaArquivo(local, jpeg);

    if (stretched) {
        const std::filesystem::path tmp = folder / "tmp.jpg";
        std::error_code ec;
        std::filesystem::remove(tmp, ec);  // never take an older run's file for this one's
        ResizeJpeg(width, height, local, tmp, warnings);
        // When the resize left no tmp.jpg, the local file stays as it was stored; otherwise the
        // rename replaces it.
        if (std::filesystem::exists(tmp)) std::filesystem::rename(tmp, local);
    }

    const std::filesystem::path webp = folder / webpName;
    std::error_code ec;
    std::filesystem::remove(webp, ec);  // an older run's file must not pass for this one's
    std::string encoded;
    try {
        TJpegDecode how;
        how.Upright = true;
        how.Warnings = warnings;
        // Reads the local file back, not the jpeg argument, so a stretched picture is the one
        // encoded.
        encoded = EncodeWebp(DecodeJpeg(ReadWholeFile(local), how), 100);
    } catch (const EJpegError& e) {
        throw EFotoInvalida(e.what());
    } catch (const EConvertError& e) {
        throw EFotoInvalida(std::string("the picture cannot be converted: ") + e.what());
    }
    // Written only after encoding succeeded, so a failed picture leaves no WebP, the older one
    // having been removed above.
    GravaArquivo(webp, encoded);
    return webp;
}

}  // namespace qv
