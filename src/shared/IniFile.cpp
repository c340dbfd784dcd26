/*
 * Reads INI text into a map from lower-cased section names to lower-cased keys once, when built;
 * each reader lower-cases the names it is given, so "[Geral] Porta=5" is found by
 * ReadString("GERAL", "porta").
 */
#include "shared/IniFile.h"

#include <charconv>
#include <sstream>

#include "shared/FileUtil.h"
#include "shared/TextUtil.h"

namespace qv {

TIniFile::TIniFile(const std::filesystem::path& path) {
    std::string text;
    // An unreadable or missing file leaves no sections and Loaded() false, so every read gives its
    // default.
    if (!TryReadWholeFile(path, text)) return;
    Parse(text);
    FLoaded = true;
}

TIniFile TIniFile::FromText(const std::string& text) {
    TIniFile ini;
    ini.Parse(text);
    ini.FLoaded = true;
    return ini;
}

void TIniFile::Parse(const std::string& textIn) {
    std::string text = textIn;
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // UTF-8 BOM
    std::string section;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[') {
            const auto close = t.find(']');
            // A header without ']' takes the rest of the line as its name; key lines before any
            // header fall into the section named by the empty string.
            section =
                LowerAscii(Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
            // Creates the section even when no key follows it.
            FSections[section];
            continue;
        }
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = LowerAscii(Trim(t.substr(0, eq)));
        auto& keys = FSections[section];
        // A repeated key keeps its first value: "a=1" then "a=2" reads "1", also when a later
        // header of the same name reopens the section.
        if (!keys.count(key)) keys[key] = Trim(t.substr(eq + 1));  // the first occurrence wins
    }
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
    const auto s = FSections.find(LowerAscii(section));
    if (s == FSections.end()) return def;
    const auto k = s->second.find(LowerAscii(key));
    return k == s->second.end() ? def : k->second;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
    const std::string v = ReadString(section, key, "");
    int out = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole value must be a decimal int: "12" and "-7" are read, while "", "12abc", "+5" and
    // values beyond int's range give def.
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return def;
    return out;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    const auto s = FSections.find(LowerAscii(section));
    return s != FSections.end() && s->second.count(LowerAscii(key)) > 0;
}

}  // namespace qv
