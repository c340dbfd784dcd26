/*
 * Sends one local file to a file server, and the port number picks the protocol: FTP goes through
 * a libcurl easy handle built for a single upload, and every other port uses the shared SFTP
 * client under its lock. FtpSend picks the route and turns every standard error into a memo line
 * and a false result, while FtpUpload raises EFtpError or EInOutError itself. Both routes take
 * their connect and response time-outs from the program's settings, with 10 and 60 seconds when
 * those are unset. StrToInt, a strict decimal parser with its own range check, is also defined
 * here.
 */
#include "shared/FileTransfer.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "shared/AppConfig.h"
#include "shared/SftpClient.h"

namespace qv {

namespace {

// libcurl's global setup runs once per process. If it fails, the exception leaves the once_flag
// unset, so the next upload tries again.
void CurlInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw EFtpError("libcurl could not be initialised");
    });
}

// Deleters let unique_ptr free each libcurl handle, list and file on every exit, including a throw
// from Set.
struct TCurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TCurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct TFileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

// Every curl_easy_setopt result passes through here, so an option libcurl rejects stops the upload
// before anything is sent, and the message names the option.
void Set(CURLcode rc, const char* what) {
    if (rc != CURLE_OK) throw EFtpError(std::string("FTP option ") + what + ": " + curl_easy_strerror(rc));
}

// A setting of zero or below counts as unset: 10 seconds to connect, and 60 seconds (Timeout
// below) for replies and stalls.
int ConnectTimeout() {
    return AppConfig().HttpConnectTimeout > 0 ? AppConfig().HttpConnectTimeout : 10;
}
int Timeout() {
    return AppConfig().HttpTimeout > 0 ? AppConfig().HttpTimeout : 60;
}

}  // namespace

TFileProtocol FileProtocolForPort(int port) {
    return port == 21 || port == 5999 ? TFileProtocol::Ftp : TFileProtocol::Sftp;
}

// Trims blanks and tabs at both ends, takes one sign, then checks the range digit by digit so the
// long long never overflows. For example, "-2147483648" builds 2147483648, which the loop allows,
// and negates to the int minimum. "2147483648" also passes the loop but fails the positive check
// after it, and "99999999999" stops in the loop at its tenth digit. A lone sign or blank text
// fails at the empty check.
int StrToInt(const std::string& text) {
    const std::string error = "'" + text + "' is not a valid integer value";
    size_t i = 0, end = text.size();
    while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
    while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == end) throw EConvertError(error);
    long long v = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') throw EConvertError(error);
        v = v * 10 + (text[i] - '0');
        if (v > 2147483648LL) throw EConvertError(error);
    }
    if (negative) v = -v;
    if (v > 2147483647LL) throw EConvertError(error);
    return static_cast<int>(v);
}

void FtpUpload(const TFtpLogin& login, const std::filesystem::path& localFile,
               const std::string& remotePath) {
    CurlInit();
    // The file is opened and its size read before any connection, so a missing file fails as
    // EInOutError without touching the server.
    std::unique_ptr<FILE, TFileCloser> file(std::fopen(localFile.c_str(), "rb"));
    if (!file) throw EInOutError("Cannot read the local file " + localFile.string());
    std::error_code ec;
    const auto size = std::filesystem::file_size(localFile, ec);
    if (ec) throw EInOutError("Cannot read the local file " + localFile.string());
    // Ports outside 1..65535 are refused here, before the URL is built.
    if (login.Port <= 0 || login.Port > 65535) throw EFtpError("Invalid port " + std::to_string(login.Port));

    // The address is built part by part, so that no value can change what another part means;
    // the path is URL-encoded (its slashes kept) and sent as it is, after "CWD /".
    std::unique_ptr<CURLU, TCurlUrlDeleter> url(curl_url());
    if (!url) throw EFtpError("Out of memory");
    if (curl_url_set(url.get(), CURLUPART_SCHEME, "ftp", 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, login.Host.c_str(), 0) != CURLUE_OK)
        throw EFtpError("Invalid host name '" + login.Host + "'");
    if (curl_url_set(url.get(), CURLUPART_PORT, std::to_string(login.Port).c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PATH, ("/" + remotePath).c_str(), CURLU_URLENCODE) != CURLUE_OK)
        throw EFtpError("Invalid remote path '" + remotePath + "'");

    // Declared after url, so it is cleaned up first; the easy handle refers to the CURLU object
    // until then.
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    if (!curl) throw EFtpError("libcurl could not start a transfer");
    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {0};
    // Sent as a raw command before the upload. With the NOCWD file method set below, libcurl
    // changes no directory itself, so STOR names the path from the root.
    std::unique_ptr<curl_slist, TSlistDeleter> quote(curl_slist_append(nullptr, "CWD /"));
    Set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error), "ERRORBUFFER");
    // No signals are used for time-outs, because uploads may run on worker threads.
    Set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), "NOSIGNAL");
    Set(curl_easy_setopt(c, CURLOPT_CURLU, url.get()), "CURLU");
    // Only the ftp scheme is allowed, whatever the URL holds.
    Set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp"), "PROTOCOLS_STR");
    Set(curl_easy_setopt(c, CURLOPT_USERNAME, login.User.c_str()), "USERNAME");
    Set(curl_easy_setopt(c, CURLOPT_PASSWORD, login.Password.c_str()), "PASSWORD");
    Set(curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4)), "IPRESOLVE");
    // passive (no PORT address given), binary (no ASCII transfer), from "/"
    Set(curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L), "TRANSFERTEXT");
    Set(curl_easy_setopt(c, CURLOPT_QUOTE, quote.get()), "QUOTE");
    Set(curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD)),
        "FTP_FILEMETHOD");
    Set(curl_easy_setopt(c, CURLOPT_UPLOAD, 1L), "UPLOAD");
    Set(curl_easy_setopt(c, CURLOPT_READDATA, file.get()), "READDATA");
    // The size read above tells libcurl how many bytes READDATA will supply.
    Set(curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size)), "INFILESIZE");
    Set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ConnectTimeout())), "CONNECTTIMEOUT");
    Set(curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(Timeout())),
        "RESPONSE_TIMEOUT");
    // Together with LOW_SPEED_TIME, a transfer below 1 byte per second for Timeout() seconds is
    // aborted.
    Set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L), "LOW_SPEED_LIMIT");
    Set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(Timeout())), "LOW_SPEED_TIME");

    // On failure the message is libcurl's text for the code, followed by the error buffer's detail
    // when libcurl filled it.
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string msg = curl_easy_strerror(rc);
        if (error[0]) msg += std::string(": ") + error;
        throw EFtpError(msg);
    }
}

// Both routes report through memo instead of raising; only exceptions not derived from
// std::exception leave this function.
bool FtpSend(TSftpClient& sftp, const std::string& host, const std::string& user, const std::string& password,
             const std::filesystem::path& localFile, const std::string& remotePath, int port,
             const std::function<void(const std::string&)>& memo) {
    try {
        if (FileProtocolForPort(port) == TFileProtocol::Ftp) {
            FtpUpload({host, user, password, port}, localFile, remotePath);
            return true;
        }
        // The lock is taken before the guard below is built, so the guard's Disconnect runs while
        // the lock is still held.
        std::lock_guard<std::mutex> lock(sftp.Lock());
        struct TDisconnect {
            TSftpClient& Client;
            ~TDisconnect() { Client.Disconnect(); }
        } disconnect{sftp};
        sftp.UserName = user;
        sftp.Password = password;
        sftp.Host = host;
        sftp.Port = port;
        sftp.KeepAlive = true;
        sftp.IPVersion = 2;  // IPv4
        sftp.AuthenticationMode = TSftpClient::TAuthenticationMode::All;
        sftp.ConnectTimeout = ConnectTimeout();
        sftp.Timeout = Timeout();
        // An empty KnownHostsFile setting falls back to known_hosts in the home folder.
        sftp.KnownHostsFile =
            AppConfig().KnownHostsFile.empty() ? HomeDir() / "known_hosts" : AppConfig().KnownHostsFile;
        // A connection error throws into the outer catch and reaches the memo, and the guard
        // disconnects either way.
        sftp.Connect(".");
        {
            // the local file must be readable before anything on the server is touched
            std::FILE* probe = std::fopen(localFile.c_str(), "rb");
            if (!probe) throw EInOutError("Cannot read the local file " + localFile.string());
            std::fclose(probe);
        }
        try {
            sftp.DeleteFile(remotePath);
        } catch (const ESftpError&) {
            // nothing there yet, or not ours to remove: the exclusive create below tells
        }
        // The third argument asks for a new file, which the delete above makes room for.
        sftp.UploadFile(localFile, remotePath, true);
        return true;
    } catch (const std::exception& e) {
        // The memo is optional; without one, the failure shows only in the false result.
        if (memo) memo(std::string("Erro na função FtpSend - ") + e.what());
        return false;
    }
}

}  // namespace qv
