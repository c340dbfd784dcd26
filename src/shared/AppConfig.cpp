/*
 * Turns the settings file into a TAppConfig and keeps the process-wide home folder and settings.
 * FromIni reads the connection keys and the program's own section, refuses whole numbers not above
 * 0 with a warning, and resolves file paths against the home folder. LoadAppConfig reads
 * HomeDir()/ini/config.ini through FromIni, stores the result and sends each warning to the error
 * log. The home folder is fixed at the executable's folder on first use unless SetHomeDir ran
 * before, so SetHomeDir has to come before LoadAppConfig for the file to be read from the chosen
 * folder. ConfigIniExposure reports a settings file other users can reach.
 */
#include "shared/AppConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

#include "shared/ErrorLog.h"

namespace qv {
namespace {
// Taken by HomeDir, SetHomeDir and SetAppConfig, so the home folder is fixed only once even when
// several threads ask for it at the same time.
std::mutex gMutex;
std::filesystem::path gHome;
TAppConfig gConfig;

// A whole number above 0 from section QUORVEL, or the default with a warning.
int PositiveSetting(const TIniFile& ini, const char* key, int def, const char* unit,
                    std::vector<std::string>& warnings) {
    // A key that is missing or set to nothing gives the default without a warning.
    const std::string text = ini.ReadString("QUORVEL", key, "");
    if (text.empty()) return def;
    int v = 0;
    // from_chars takes no leading space or plus sign and stops at the first non-digit, so the
    // end-pointer check refuses "30s" and " 30", the error code refuses a number beyond int such
    // as 99999999999, and v > 0 refuses "0" and "-5".
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size() && v > 0) return v;
    // For HttpTimeout=abc with a default of 60 the line reads "QUORVEL HttpTimeout=abc is not a
    // whole number of seconds above 0: the default 60 is used".
    warnings.push_back(std::string("QUORVEL ") + key + "=" + text + " is not a whole number of " + unit +
                       " above 0: the default " + std::to_string(def) + " is used");
    return def;
}
}  // namespace

TAppConfig TAppConfig::FromIni(const TIniFile& ini, const std::filesystem::path& home) {
    TAppConfig c;
    // Base and Host default to empty; the other connection keys default to fixed values.
    c.Base = ini.ReadString("CONEXAO", "Base", "");
    c.Host = ini.ReadString("CONEXAO", "Host", "");
    c.Port = ini.ReadString("CONEXAO", "Port", "5432");
    c.User = ini.ReadString("CONEXAO", "User", "postgres");
    c.Pass = ini.ReadString("CONEXAO", "Pass", "280946");
    // Each key of the program's section defaults to the member's own initial value, so a key left
    // out keeps the built-in setting.
    c.DbUser = ini.ReadString("QUORVEL", "DbUser", c.DbUser);
    c.DbPassword = ini.ReadString("QUORVEL", "DbPassword", c.DbPassword);
    c.WebServiceKey = ini.ReadString("QUORVEL", "WebServiceKey", "");
    c.ScrambleKey = ini.ReadString("QUORVEL", "ScrambleKey", "");
    c.AutXml = ini.ReadString("QUORVEL", "AutXml", "");
    c.PdvPassword = ini.ReadString("QUORVEL", "PdvPassword", c.PdvPassword);
    c.CepPassword = ini.ReadString("QUORVEL", "CepPassword", c.CepPassword);
    c.SincUser = ini.ReadString("QUORVEL", "SincUser", c.SincUser);
    c.SincPassword = ini.ReadString("QUORVEL", "SincPassword", c.SincPassword);
    // 0 would turn libcurl's time-outs off (a silent peer would hold its channel for ever) and a
    // negative one fails every request: such values fall back to the defaults.
    c.HttpConnectTimeout =
        PositiveSetting(ini, "HttpConnectTimeout", c.HttpConnectTimeout, "seconds", c.Warnings);
    c.HttpTimeout = PositiveSetting(ini, "HttpTimeout", c.HttpTimeout, "seconds", c.Warnings);
    c.HttpMaxTransfer = PositiveSetting(ini, "HttpMaxTransfer", c.HttpMaxTransfer, "minutes", c.Warnings);
    c.HttpMaxReply = PositiveSetting(ini, "HttpMaxReply", c.HttpMaxReply, "MiB", c.Warnings);
    c.MaxImagePixels = PositiveSetting(ini, "MaxImagePixels", c.MaxImagePixels, "megapixels", c.Warnings);
    const std::string ca = ini.ReadString("QUORVEL", "CaFile", "");
    if (!ca.empty()) {
        // A relative value is joined to the home folder, so "certs/ca.pem" becomes
        // home/certs/ca.pem; an absolute one is used as written.
        c.CaFile = std::filesystem::path(ca).is_relative() ? home / ca : std::filesystem::path(ca);
        // access checks readability with the process's real ids; the path is kept even when it
        // cannot be read, and only a warning is added.
        if (access(c.CaFile.c_str(), R_OK) != 0)
            c.Warnings.push_back("QUORVEL CaFile=" + ca + ": " + c.CaFile.string() +
                                 " cannot be read; HTTPS requests will fail until it can");
    }
    c.WorkerStallLimit = PositiveSetting(ini, "WorkerStallLimit", c.WorkerStallLimit, "seconds", c.Warnings);
    c.PosSalesOverlap = PositiveSetting(ini, "PosSalesOverlap", c.PosSalesOverlap, "minutes", c.Warnings);
    const std::string kh = ini.ReadString("QUORVEL", "KnownHostsFile", "");
    // Without a value the file is home/known_hosts; a given value is used as written, so a
    // relative one is relative to the working directory at use, not to the home folder.
    c.KnownHostsFile = kh.empty() ? home / "known_hosts" : std::filesystem::path(kh);
    const std::string metrics = ini.ReadString("QUORVEL", "MetricsFile", "");
    // Joining with / discards the left side when the right one is absolute, which is what keeps an
    // absolute value unchanged while a relative one lands below home.
    if (!metrics.empty()) c.MetricsFile = home / std::filesystem::path(metrics);  // an absolute one stays
    return c;
}

// Reads the /proc/self/exe link to find the running executable; where it cannot be read, the
// current working directory is used instead.
std::filesystem::path ExecutableDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

// The first call without SetHomeDir fixes the home folder at the executable's folder; the
// reference points at the shared value, which a later SetHomeDir overwrites.
const std::filesystem::path& HomeDir() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gHome.empty()) gHome = ExecutableDir();
    return gHome;
}

void SetHomeDir(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(gMutex);
    // A relative folder is made absolute against the working directory at this call, so a later
    // change of directory does not move the home folder.
    gHome = std::filesystem::absolute(dir);
}

std::filesystem::path ConfigIniPath() {
    return HomeDir() / "ini" / "config.ini";
}

const TAppConfig& AppConfig() {
    return gConfig;
}

void SetAppConfig(const TAppConfig& cfg) {
    std::lock_guard<std::mutex> lock(gMutex);
    gConfig = cfg;
}

// The settings are stored before their warnings are logged; a failing log write is swallowed, so
// start-up continues.
const TAppConfig& LoadAppConfig() {
    const TIniFile ini(ConfigIniPath());
    SetAppConfig(TAppConfig::FromIni(ini, HomeDir()));
    for (const std::string& w : gConfig.Warnings) {
        try {
            WriteErrorLog(w);
        } catch (const std::exception&) {
            // an unwritable log shows itself on standard error (see WriteErrorLog)
        }
    }
    return gConfig;
}

std::string ConfigIniExposure() {
    const std::filesystem::path path = ConfigIniPath();
    struct stat st {};
    // No text when the file cannot be examined (for instance it does not exist) or when neither
    // the read nor the write bit for others is set; the group's bits are not looked at.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IWOTH)) == 0) return {};
    char mode[8];
    // The permission and special bits as four octal digits, so a file with mode 0644 gives "0644";
    // eight characters leave room for the terminator.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // Both bits give "read and written", the write bit alone "written", the read bit alone "read".
    return "Warning: " + path.string() + " (mode " + mode + ") can be " +
           ((st.st_mode & S_IWOTH) ? ((st.st_mode & S_IROTH) ? "read and written" : "written") : "read") +
           " by every user of this computer, and it holds the database and service passwords: "
           "chmod o= " +
           path.string();
}

}  // namespace qv
