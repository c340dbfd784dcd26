#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/DateTime.h"

namespace qv {

// "S" is true, anything else false (exact, case-sensitive, untrimmed).
bool FlagSN(const std::string& value);
// Value when it holds more than blanks, else Default.
std::string DefaultIfBlank(const std::string& value, const std::string& def);
// Year from characters 1-4, month 6-7, day 9-10; EConvertError when they make no date.
TDateTime IsoDateToDate(const std::string& text);
// As above plus hh:nn:ss from characters 12-19; the rest (fractions, zone) is ignored.
TDateTime IsoDateTimeToDateTime(const std::string& text);
// Lower-cases the name, upper-cases each word's first letter (words split by blanks) and
// lowers the particles da, de, do, das, dos, e. Portuguese accented letters included,
// whatever the machine's locale.
std::string CapitalizeName(const std::string& name);
// Upper / lower case of UTF-8 text, Latin-1 and Latin Extended-A letters included.
std::string UpperText(const std::string& text);
std::string LowerText(const std::string& text);
// Stretches the JPEG Source to exactly Width x Height and writes it to Target at quality 90,
// turned upright first as its EXIF orientation says. Errors are swallowed: the caller checks
// that Target exists. The decoder's warnings go to Warnings when given.
void ResizeJpeg(int width, int height, const std::filesystem::path& source,
                const std::filesystem::path& target, std::vector<std::string>* warnings = nullptr);
// Whether the bytes hold a JPEG image whose headers the decoder reads (warnings allowed).
bool IsJpeg(const std::string& bytes);
// MD5 of the text's bytes as 32 upper-case hexadecimal digits.
std::string Md5Hex(std::string_view text);
// The ERP's reversible character shift on UTF-16 code units. Mode "CRIPT" scrambles
// (upper-casing the text first); any other mode unscrambles.
std::string Scramble(const std::string& text, const std::string& key, const std::string& mode);

}  // namespace qv
