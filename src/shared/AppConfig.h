#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "shared/IniFile.h"

namespace qv {

// The program's own settings: values that would otherwise be built in, read from section
// QUORVEL of ini/config.ini, and the ERP connection keys of section CONEXAO.
struct TAppConfig {
    // CONEXAO
    std::string Base, Host, Port = "5432", User = "postgres", Pass = "280946";
    // QUORVEL
    std::string DbUser = "postgres";
    std::string DbPassword = "280946";
    std::string WebServiceKey;  // must be set for the web service
    std::string ScrambleKey;    // must be set to read the scrambled company columns
    std::string AutXml;
    std::string PdvPassword = "280946";
    std::string CepPassword = "280946";
    std::string SincUser = "dravomint";
    std::string SincPassword = "280946";
    int HttpConnectTimeout = 10;           // seconds
    int HttpTimeout = 60;                  // seconds
    int HttpMaxReply = 256;                // MiB: the largest reply read
    int MaxImagePixels = 100;              // megapixels: the largest picture decoded
    std::filesystem::path CaFile;          // a private CA for HTTPS peers; empty: the system's store
    std::filesystem::path KnownHostsFile;  // empty: known_hosts in the home folder
    // One line per setting whose value was refused and replaced by its default.
    std::vector<std::string> Warnings;

    // The whole-number settings (HttpConnectTimeout, HttpTimeout, HttpMaxReply, MaxImagePixels) take a value
    // above 0; one that is 0, negative, not a whole number or too large gives the default and a
    // line in Warnings. An empty or missing value gives the default silently. A relative CaFile is
    // taken from the home folder; one that cannot be read is kept (HTTPS then fails saying so)
    // with a line in Warnings.
    static TAppConfig FromIni(const TIniFile& ini, const std::filesystem::path& home);
};

// The home folder: the executable's folder, or the one given with --home. Every file the
// program uses lies below it.
const std::filesystem::path& HomeDir();
void SetHomeDir(const std::filesystem::path& dir);
std::filesystem::path ExecutableDir();
std::filesystem::path ConfigIniPath();  // HomeDir()/ini/config.ini

// The process-wide settings, read-only once start-up has loaded them.
const TAppConfig& AppConfig();
void SetAppConfig(const TAppConfig& cfg);
// Reads ini/config.ini under the home folder into the process-wide settings and writes each of
// its Warnings to the error log.
const TAppConfig& LoadAppConfig();

}  // namespace qv
