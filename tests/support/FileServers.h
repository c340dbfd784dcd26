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

}  // namespace qvtest
