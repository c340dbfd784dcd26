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
    int HttpTimeout = 60;                  // seconds of silence (no byte moving either way)
    int HttpMaxTransfer = 30;              // minutes: the longest whole exchange
    int HttpMaxReply = 256;                // MiB: the largest reply read
    int MaxImagePixels = 100;              // megapixels: the largest picture decoded
    std::filesystem::path CaFile;          // a private CA for HTTPS peers; empty: the system's store
    std::filesystem::path KnownHostsFile;  // empty: known_hosts in the home folder
    // How long a running worker may go without reporting anything (a memo line, a status, a
    // progress position) before it counts as hung: under systemd's watchdog the service then
    // stops its keep-alive pings and is restarted.
    int WorkerStallLimit = 900;  // seconds
    // How far each Pos Controle sales request reaches back before the moment the last answered
    // one was made, so that sales the service receives late (a terminal offline for a while, a
    // clock running behind) are still asked for.
    int PosSalesOverlap = 120;  // minutes
    // Where the status timer writes the status in the Prometheus text format (for node_exporter's
    // textfile collector); empty: not written. A relative path lies below the home folder.
    std::filesystem::path MetricsFile;
    // One line per setting whose value was refused and replaced by its default.
    std::vector<std::string> Warnings;

    // The whole-number settings (HttpConnectTimeout, HttpTimeout, HttpMaxTransfer, HttpMaxReply,
    // WorkerStallLimit, MaxImagePixels, PosSalesOverlap) take a value above 0; one that is 0,
    // negative, not a whole number or too large gives the default and a line in Warnings. An empty
    // or missing value gives the default silently. A relative CaFile is taken from the home
    // folder; one that cannot be read is kept (HTTPS then fails saying so) with a line in Warnings.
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

// The settings file holds the database's and the services' passwords: a file that users other
// than its owner and group may read (or write) gives one line saying so, naming the file and its
// mode; a private file (or none) gives an empty text. The program still starts either way.
std::string ConfigIniExposure();

}  // namespace qv
