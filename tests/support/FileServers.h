#pragma once
#include <filesystem>
#include <string>

namespace qvtest {

// Real FTP and SFTP servers for a test: one ProFTPD process (scripts/fileservers.sh) on a loopback
// address of its own (127.x.y.z, so that several suites and several people's runs never meet),
// serving FTP on ports 21 (when the tests run as root) and 5999 and SFTP on SftpPort, for one
// virtual user. Started by the constructor, stopped by the destructor; files land under Root().
class TestFileServers {
public:
    TestFileServers();
    ~TestFileServers();
    TestFileServers(const TestFileServers&) = delete;
    TestFileServers& operator=(const TestFileServers&) = delete;

    const std::string& Host() const { return FHost; }
    static constexpr int SftpPort = 2222;
    bool HasFtp21() const { return FFtp21; }
    const std::string User = "quorvel";
    const std::string Password = "s3nh@ de teste";

    // The user's folder on the server ("/" of its sessions).
    const std::filesystem::path& Root() const { return FRoot; }
    // A file on the server, by its path from the user's folder; "" when there is none.
    std::string Read(const std::string& remotePath) const;
    bool Exists(const std::string& remotePath) const;
    // Writes a file on the server directly (as the server's user would own it).
    void Put(const std::string& remotePath, const std::string& bytes) const;
    // Makes a folder on the server.
    void MakeDir(const std::string& remotePath) const;
    // Restarts the server with a new SFTP host key.
    void Rekey();

private:
    void Script(const std::string& args) const;
    std::filesystem::path FDir;
    std::filesystem::path FRoot;
    std::string FHost;
    bool FFtp21 = false;
};

// A real SSH server with SFTP for a test, on a loopback address of its own (scripts/sshservers.sh):
// OpenSSH's sshd (host keys ed25519, ECDSA and RSA; run as root in a mount namespace holding its
// own user), or Python's asyncssh (an ed25519 host key; it ends the connection at any request
// that comes before the login). One user with a password; files land under Root().
class TestSshServer {
public:
    enum class TKind { OpenSsh, AsyncSsh };
    explicit TestSshServer(TKind kind);
    ~TestSshServer();
    TestSshServer(const TestSshServer&) = delete;
    TestSshServer& operator=(const TestSshServer&) = delete;

    const std::string& Host() const { return FHost; }
    static constexpr int Port = 2022;
    const std::string User = "quorvel";
    const std::string Password = "s3nh@ de teste";
    const std::filesystem::path& Root() const { return FRoot; }
    // Makes a folder on the server (owned by the server's user).
    void MakeDir(const std::string& remotePath) const;
    // A host key's public half as a known-hosts line's key type and key ("ssh-ed25519 AAAA..."):
    // Type is "ed25519", "ecdsa" or "rsa".
    std::string PublicKey(const std::string& type) const;
    // The server's own log so far.
    std::string Log() const;

private:
    std::filesystem::path FDir;
    std::filesystem::path FRoot;
    std::string FHost;
};

// nginx as it stands in front of the web service or Pos Controle (scripts/proxy.sh), on a
// loopback address of its own: HTTP on HttpPort and HTTPS on HttpsPort with a certificate of a
// private CA (CaFile()). /sinc/EnviaGrupo and /v2/ lead to nothing (its 502 page);
// /sinc/EnviaBanner answers a JSON reply, compressed when asked; /v2/auth/token a token.
class TestProxy {
public:
    TestProxy();
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    const std::string& Host() const { return FHost; }
    static constexpr int HttpPort = 8080;
    static constexpr int HttpsPort = 8443;
    std::filesystem::path CaFile() const { return FDir / "ca.crt"; }
    // One line per request: the path, the Accept-Encoding asked, the compression ratio ("-": plain).
    std::string AccessLog() const;

private:
    std::filesystem::path FDir;
    std::string FHost;
};

}  // namespace qvtest
