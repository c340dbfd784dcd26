/*
 * Starts and stops throwaway FTP/SFTP, SSH and nginx proxy servers by running bash scripts from
 * QUORVEL_SCRIPTS_DIR through std::system. Each constructor makes a private temp folder, then
 * tries the script's start up to three times on random loopback addresses, passing this process
 * id. If every try fails, it removes the folder and throws the last error. Destructors run the
 * script's stop without throwing and remove the folder. The file helpers work on the served data
 * folder directly.
 */
#include "support/FileServers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qvtest {

namespace {

// Wraps s in single quotes for bash and turns each ' into '\'' (close, escaped quote, reopen), so
// it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing or unreadable file reads as empty, which callers cannot tell apart from an empty
    // file.
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

void TestFileServers::Script(const std::string& args) const {
    const std::string cmd =
        "bash " + Quote(std::string(QUORVEL_SCRIPTS_DIR) + "/fileservers.sh") + " " + args;
    // Any non-zero status, including a shell that failed to run, becomes an exception naming the
    // command.
    const int rc = std::system(cmd.c_str());
    if (rc != 0) throw std::runtime_error("test file servers: '" + cmd + "' failed");
}

TestFileServers::TestFileServers() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvfiles_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside the buffer, which is why tmpl is passed by its data and
    // then kept.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FDir = tmpl;
    chmod(FDir.c_str(), 0755);  // the server's own user walks into the data folder below
    FRoot = FDir / "data";
    std::random_device rd;
    std::string last;
    // Each of the three tries uses a fresh random address in 127.64-191.1-254.1-254. The message
    // of the latest failure is kept for the final throw.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A loopback address of this run's own: the fixed ports 21 and 5999 are free on it.
        FHost = "127." + std::to_string(64 + rd() % 128) + "." + std::to_string(1 + rd() % 254) + "." +
                std::to_string(1 + rd() % 254);
        try {
            // with this process as the owner: should it die, the server goes too
            Script("start " + Quote(FDir.string()) + " " + FHost + " " + std::to_string(SftpPort) + " " +
                   Quote(User) + " " + Quote(Password) + " " + std::to_string(getpid()));
            // FTP on port 21 is reported only when the script's ports file contains "21 ". A
            // missing file reads as empty and gives false.
            FFtp21 = ReadAll(FDir / "ports").find("21 ") != std::string::npos;
            return;
        } catch (const std::exception& e) {
            last = e.what();
        }
    }
    // This is reached only after all three starts failed. The error_code overload keeps remove_all
    // from throwing over the real error.
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
    throw std::runtime_error(last);
}

TestFileServers::~TestFileServers() {
    // A failing stop is swallowed because a destructor must not throw. The folder is removed
    // either way.
    try {
        Script("stop " + Quote(FDir.string()));
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
}

std::string TestFileServers::Read(const std::string& remotePath) const {
    return ReadAll(FRoot / remotePath);
}

bool TestFileServers::Exists(const std::string& remotePath) const {
    return std::filesystem::exists(FRoot / remotePath);
}

void TestFileServers::Put(const std::string& remotePath, const std::string& bytes) const {
    const auto p = FRoot / remotePath;
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // When running as root, the file is handed to uid and gid 65534 so it is owned like the
    // server's files. Otherwise it keeps the test's owner.
    if (geteuid() == 0) chown(p.c_str(), 65534, 65534);
}

void TestFileServers::MakeDir(const std::string& remotePath) const {
    const auto p = FRoot / remotePath;
    std::filesystem::create_directories(p);
    if (geteuid() == 0) chown(p.c_str(), 65534, 65534);
}

void TestFileServers::Rekey() {
    Script("rekey " + Quote(FDir.string()));
}

TestSshServer::TestSshServer(TKind kind) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvssh_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FDir = tmpl;
    chmod(FDir.c_str(), 0755);
    FRoot = FDir / "data";
    const std::string script = Quote(std::string(QUORVEL_SCRIPTS_DIR) + "/sshservers.sh");
    std::random_device rd;
    std::string last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        FHost = "127." + std::to_string(64 + rd() % 128) + "." + std::to_string(1 + rd() % 254) + "." +
                std::to_string(1 + rd() % 254);
        const std::string cmd = "bash " + script + " start " +
                                (kind == TKind::OpenSsh ? "openssh " : "asyncssh ") + Quote(FDir.string()) +
                                " " + FHost + " " + std::to_string(Port) + " " + Quote(User) + " " +
                                Quote(Password) + " " + std::to_string(getpid());
        // Unlike TestFileServers, a failing start is recorded rather than thrown, then retried on
        // a new address.
        if (std::system(cmd.c_str()) == 0) return;
        last = "test SSH server: '" + cmd + "' failed";
    }
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
    throw std::runtime_error(last);
}

TestSshServer::~TestSshServer() {
    const std::string cmd = "bash " + Quote(std::string(QUORVEL_SCRIPTS_DIR) + "/sshservers.sh") + " stop " +
                            Quote(FDir.string());
    (void)std::system(cmd.c_str());
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
}

void TestSshServer::MakeDir(const std::string& remotePath) const {
    const auto p = FRoot / remotePath;
    std::filesystem::create_directories(p);
    if (geteuid() == 0) chown(p.c_str(), 65534, 65534);
}

std::string TestSshServer::PublicKey(const std::string& type) const {
    std::string line = ReadAll(FDir / ("ssh_host_" + type + "_key.pub"));
    // "type key comment": the comment is not part of it
    const size_t first = line.find(' ');
    // Keeps the text before the second space, so "ssh-ed25519 AAAA host" gives "ssh-ed25519 AAAA".
    // With fewer than two spaces, npos keeps the whole line.
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    return line.substr(0, second);
}

std::string TestSshServer::Log() const {
    return ReadAll(FDir / "server.out");
}

TestProxy::TestProxy() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvproxy_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FDir = tmpl;
    const std::string script = Quote(std::string(QUORVEL_SCRIPTS_DIR) + "/proxy.sh");
    std::random_device rd;
    std::string last;
    // The proxy script gets only the folder, the address and the owner pid; no user or port is
    // passed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        FHost = "127." + std::to_string(64 + rd() % 128) + "." + std::to_string(1 + rd() % 254) + "." +
                std::to_string(1 + rd() % 254);
        const std::string cmd = "bash " + script + " start " + Quote(FDir.string()) + " " + FHost + " " +
                                std::to_string(getpid());
        if (std::system(cmd.c_str()) == 0) return;
        last = "test proxy: '" + cmd + "' failed";
    }
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
    throw std::runtime_error(last);
}

TestProxy::~TestProxy() {
    const std::string cmd =
        "bash " + Quote(std::string(QUORVEL_SCRIPTS_DIR) + "/proxy.sh") + " stop " + Quote(FDir.string());
    (void)std::system(cmd.c_str());
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
}

std::string TestProxy::AccessLog() const {
    return ReadAll(FDir / "access.log");
}

}  // namespace qvtest
