#include "shared/AppConfig.h"

#include <unistd.h>

#include <mutex>
#include <system_error>

namespace qv {
namespace {
std::mutex gMutex;
std::filesystem::path gHome;
TAppConfig gConfig;
}  // namespace

TAppConfig TAppConfig::FromIni(const TIniFile& ini, const std::filesystem::path& home) {
    TAppConfig c;
    c.Base = ini.ReadString("CONEXAO", "Base", "");
    c.Host = ini.ReadString("CONEXAO", "Host", "");
    c.Port = ini.ReadString("CONEXAO", "Port", "5432");
    c.User = ini.ReadString("CONEXAO", "User", "postgres");
    c.Pass = ini.ReadString("CONEXAO", "Pass", "280946");
    c.DbUser = ini.ReadString("QUORVEL", "DbUser", c.DbUser);
    c.DbPassword = ini.ReadString("QUORVEL", "DbPassword", c.DbPassword);
    c.WebServiceKey = ini.ReadString("QUORVEL", "WebServiceKey", "");
    c.ScrambleKey = ini.ReadString("QUORVEL", "ScrambleKey", "");
    c.AutXml = ini.ReadString("QUORVEL", "AutXml", "");
    c.PdvPassword = ini.ReadString("QUORVEL", "PdvPassword", c.PdvPassword);
    c.CepPassword = ini.ReadString("QUORVEL", "CepPassword", c.CepPassword);
    c.SincUser = ini.ReadString("QUORVEL", "SincUser", c.SincUser);
    c.SincPassword = ini.ReadString("QUORVEL", "SincPassword", c.SincPassword);
    c.HttpConnectTimeout = ini.ReadInteger("QUORVEL", "HttpConnectTimeout", c.HttpConnectTimeout);
    c.HttpTimeout = ini.ReadInteger("QUORVEL", "HttpTimeout", c.HttpTimeout);
    const std::string kh = ini.ReadString("QUORVEL", "KnownHostsFile", "");
    c.KnownHostsFile = kh.empty() ? home / "known_hosts" : std::filesystem::path(kh);
    return c;
}

std::filesystem::path ExecutableDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

const std::filesystem::path& HomeDir() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gHome.empty()) gHome = ExecutableDir();
    return gHome;
}

void SetHomeDir(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(gMutex);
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

const TAppConfig& LoadAppConfig() {
    const TIniFile ini(ConfigIniPath());
    SetAppConfig(TAppConfig::FromIni(ini, HomeDir()));
    return gConfig;
}

}  // namespace qv
