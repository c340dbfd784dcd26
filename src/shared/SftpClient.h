#pragma once
// An SFTP client over SSH (libssh2): password and keyboard-interactive login, the server's host
// key checked against a known-hosts file, deleting and writing remote files.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "shared/Exceptions.h"

namespace qv {

// A failed SSH or SFTP operation; the message says which and why (never the password).
class ESftpError : public Exception {
public:
    using Exception::Exception;
};

// One client object serves the whole program: the transfer that uses it sets the connection
// properties, connects, works and disconnects while holding Lock(), so two transfers never
// share a session.
class TSftpClient {
public:
    enum class TAuthenticationMode { All, Password, KeyboardInteractive };

    TSftpClient();
    ~TSftpClient();
    TSftpClient(const TSftpClient&) = delete;
    TSftpClient& operator=(const TSftpClient&) = delete;

    // --- connection properties, read by Connect ---
    std::string UserName;
    std::string Password;
    std::string Host;
    int Port = 22;
    bool KeepAlive = false;  // SSH keep-alive messages and TCP keep-alive on the socket
    int IPVersion = 0;       // address family: 2 (AF_INET) is IPv4 only; 0 any
    TAuthenticationMode AuthenticationMode = TAuthenticationMode::All;
    bool Debug = false;       // libssh2's own trace (where the library was built with it) to standard error
    int ConnectTimeout = 10;  // seconds to reach the server
    int Timeout = 60;         // seconds any one exchange may take
    // OpenSSH known-hosts file. A server seen for the first time has its key added to it; a
    // server whose key differs from the one recorded (or is of another type) is refused.
    std::filesystem::path KnownHostsFile;

    std::mutex& Lock() { return FLock; }

    // Connects, checks the host key, logs in and opens the SFTP channel; StartDir (relative to
    // the login folder, or absolute) becomes the folder relative remote paths are taken from.
    void Connect(const std::string& startDir);
    bool Connected() const;
    // Removes a remote file. ESftpError when the server refuses (for instance: no such file).
    void DeleteFile(const std::string& remotePath);
    // Writes the local file to the remote path. Exclusive: the file is created and the upload
    // fails if one of that path exists; otherwise an existing file is replaced.
    void UploadFile(const std::filesystem::path& localFile, const std::string& remotePath, bool exclusive);
    // Closes the channel, the session and the socket; harmless when not connected.
    void Disconnect();

private:
    struct TSession;
    std::unique_ptr<TSession> FSession;
    std::mutex FLock;
};

}  // namespace qv
