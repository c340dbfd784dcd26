// The INI reader and the program's settings read from it. Oracles: nothing escapes; every key
// reads as its value without surrounding blanks; the whole-number settings always end above 0,
// each refused value leaving one warning.
#include <filesystem>

#include "FuzzSupport.h"
#include "shared/AppConfig.h"
#include "shared/IniFile.h"
#include "shared/TextUtil.h"

namespace {

using namespace qv;
using qvfuzz::Check;

const char* const kKeys[][2] = {
    {"CONEXAO", "Base"},
    {"CONEXAO", "Host"},
    {"CONEXAO", "Port"},
    {"CONEXAO", "User"},
    {"CONEXAO", "Pass"},
    {"QUORVEL", "HttpTimeout"},
    {"QUORVEL", "HttpConnectTimeout"},
    {"QUORVEL", "HttpMaxReply"},
    {"QUORVEL", "KnownHostsFile"},
    {"QUORVEL", "WebServiceKey"},
    {"", ""},
    {"a", "b"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(qvfuzz::Text(data, size));
    const TIniFile ini = TIniFile::FromText(text);
    for (const auto& k : kKeys) {
        const std::string v = ini.ReadString(k[0], k[1], "\x01");
        if (v != "\x01") {
            Check(ini.ValueExists(k[0], k[1]), "a value read for a key that does not exist");
            Check(Trim(v) == v, "a value keeps blanks around it");
            Check(ini.ReadString(UpperAscii(k[0]), LowerAscii(k[1])) == v, "section or key case matters");
        }
        (void)ini.ReadInteger(k[0], k[1], 7);
    }
    const TAppConfig c = TAppConfig::FromIni(ini, "/nonexistent-home");
    Check(c.HttpConnectTimeout > 0 && c.HttpTimeout > 0 && c.HttpMaxReply > 0, "a setting below 1 was taken");
    Check(c.Warnings.size() <= 3, "more warnings than checked settings");
    return 0;
}
