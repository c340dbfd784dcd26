#pragma once
#include <filesystem>
#include <map>
#include <string>

namespace qv {

// A Windows-style INI file: [section] lines and key=value lines. Sections and keys are matched
// without regard to case, values are the text after '=' with surrounding blanks removed, and a
// missing file or key reads as the default. Lines starting with ';' or '#' are comments.
class TIniFile {
public:
    TIniFile() = default;
    explicit TIniFile(const std::filesystem::path& path);  // a missing file gives an empty one

    static TIniFile FromText(const std::string& text);

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def = "") const;
    int ReadInteger(const std::string& section, const std::string& key, int def) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    bool Loaded() const { return FLoaded; }

private:
    void Parse(const std::string& text);
    std::map<std::string, std::map<std::string, std::string>> FSections;  // lower-cased names
    bool FLoaded = false;
};

}  // namespace qv
