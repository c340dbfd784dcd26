#pragma once
// Sending one file to the web store's file server: FTP on ports 21 and 5999, SFTP on any other.
#include <filesystem>
#include <functional>
#include <string>

#include "shared/Exceptions.h"

namespace qv {

class TSftpClient;

// A failed FTP transfer; the message is libcurl's description of what went wrong.
class EFtpError : public Exception {
public:
    using Exception::Exception;
};

enum class TFileProtocol { Ftp, Sftp };

// The protocol a port number selects: FTP for 21 and 5999, SFTP for every other port.
TFileProtocol FileProtocolForPort(int port);

// The integer written in Text (decimal digits after an optional sign; blanks around them are
// allowed). EConvertError "'Text' is not a valid integer value" otherwise.
int StrToInt(const std::string& text);

struct TFtpLogin {
    std::string Host, User, Password;
    int Port = 21;
};

// Stores the local file on an FTP server: login, passive mode, binary (TYPE I), the directory
// "/" made current, then STOR RemotePath (replacing a file of that name). The time-outs are the
// program's (QUORVEL HttpConnectTimeout, HttpTimeout). EFtpError or EInOutError on failure.
void FtpUpload(const TFtpLogin& login, const std::filesystem::path& localFile, const std::string& remotePath);

// One transfer of the photo publishing. Port 21 or 5999: FtpUpload. Any other port: the shared
// SFTP client, held locked for the whole transfer, is given the user, password, host and port,
// keep-alive, IPv4, every login method and the known-hosts file of the settings (QUORVEL
// KnownHostsFile); it connects in ".", the local file is opened for reading, the remote file is
// deleted (a failure there is ignored), the file is written as a new file and the client
// disconnects, whatever happened. On any failure Memo gets "Erro na função FtpSend - " followed
// by the error's message and the result is false.
bool FtpSend(TSftpClient& sftp, const std::string& host, const std::string& user, const std::string& password,
             const std::filesystem::path& localFile, const std::string& remotePath, int port,
             const std::function<void(const std::string&)>& memo);

}  // namespace qv
