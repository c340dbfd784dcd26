/*
 * Connects to an SFTP server through libssh2, checks the server's host key against an OpenSSH
 * known-hosts file, logs in with a password, and deletes or uploads remote files. Connect builds a
 * TSession one step at a time: TCP socket, SSH session offering only host key types recorded for
 * the host, handshake, host key check (recording a key seen for the first time), login, SFTP
 * channel and resolved start folder. The session moves into FSession only after every step has
 * succeeded, so a throw leaves the client disconnected and the partly built session is closed by
 * its destructor. The known-hosts file is read twice: once by this file's own parser, which
 * handles patterns, hashed names and revoked keys, and once by libssh2's. DeleteFile and
 * UploadFile need Connected() and resolve relative paths against the session's start folder.
 */
#include "shared/SftpClient.h"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "shared/Base64.h"

namespace qv {

namespace {

// libssh2_init runs at most once per process; if it throws, std::call_once leaves the flag unset,
// so the next Connect tries again.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (libssh2_init(0) != 0) throw ESftpError("libssh2 could not be initialised");
    });
}

std::string ErrnoText(int err) {
    return std::system_category().message(err);
}

// A TCP connection to host:port within the time allowed, on IPv4 only when Family is AF_INET.
int ConnectSocket(const std::string& host, int port, int family, int timeoutSeconds) {
    // The zeroed hints leave ai_flags at 0; with AF_UNSPEC, both IPv4 and IPv6 addresses come back
    // and are tried in the resolver's order.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) throw ESftpError("Cannot resolve host '" + host + "': " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

    std::string last = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
        // The socket is non-blocking so that poll can bound how long connect takes; SOCK_CLOEXEC
        // keeps it from being inherited by child processes.
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = ErrnoText(errno);
            continue;
        }
        int err = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            // The connection is still pending, so poll waits until the socket is writable; a
            // ConnectTimeout of 10 gives 10000 ms, and 0 or less waits without limit.
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                const int n = poll(&p, 1, timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1);
                if (n == 0) {
                    err = ETIMEDOUT;
                } else if (n < 0) {
                    err = errno;
                } else {
                    // Once poll reports the socket writable, SO_ERROR holds the outcome of the
                    // connect, and 0 means connected.
                    socklen_t len = sizeof err;
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
        }
        // Each address that fails overwrites last, so the final message gives the reason for the
        // last address tried.
        if (err != 0) {
            last = ErrnoText(err);
            close(fd);
            continue;
        }
        const int flags = fcntl(fd, F_GETFL, 0);
        // Blocking mode is restored because the libssh2 session is set to blocking and works on
        // this socket directly.
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    // Reached when every address failed, or, with the text "no address", when the resolver
    // returned none.
    throw ESftpError("Cannot connect to " + host + ":" + service + ": " + last);
}

// The known-hosts key type of a host key type reported by the session.
int KnownHostKeyType(int hostKeyType) {
    // Returns 0 for any type not listed here, and CheckHostKey refuses such a key as uncheckable.
    switch (hostKeyType) {
        case LIBSSH2_HOSTKEY_TYPE_RSA:
            return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS:
            return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519:
            return LIBSSH2_KNOWNHOST_KEY_ED25519;
        default:
            return 0;
    }
}

// "SHA256:" and the unpadded Base64 of the key's SHA-256 digest, as OpenSSH shows fingerprints.
std::string Fingerprint(LIBSSH2_SESSION* s) {
    // The SHA-256 digest is 32 raw bytes, or null when libssh2 cannot give it; 32 bytes encode to
    // 44 Base64 characters ending in one '=', which is stripped to leave 43.
    const char* hash = libssh2_hostkey_hash(s, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!hash) return "(no fingerprint)";
    std::string out = "SHA256:" + Base64Encode(std::string_view(hash, 32));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// The SFTP status code of a failed request, in words.
std::string SftpStatusText(unsigned long code) {
    // Codes not listed here are shown as their number, for example "status 99".
    switch (code) {
        case LIBSSH2_FX_EOF:
            return "end of file";
        case LIBSSH2_FX_NO_SUCH_FILE:
            return "no such file";
        case LIBSSH2_FX_PERMISSION_DENIED:
            return "permission denied";
        case LIBSSH2_FX_FAILURE:
            return "failure";
        case LIBSSH2_FX_BAD_MESSAGE:
            return "bad message";
        case LIBSSH2_FX_NO_CONNECTION:
            return "no connection";
        case LIBSSH2_FX_CONNECTION_LOST:
            return "connection lost";
        case LIBSSH2_FX_OP_UNSUPPORTED:
            return "operation not supported";
        case LIBSSH2_FX_INVALID_HANDLE:
            return "invalid handle";
        case LIBSSH2_FX_NO_SUCH_PATH:
            return "no such path";
        case LIBSSH2_FX_FILE_ALREADY_EXISTS:
            return "file already exists";
        case LIBSSH2_FX_WRITE_PROTECT:
            return "write protected";
        case LIBSSH2_FX_NO_MEDIA:
            return "no media";
        case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
            return "no space on the file system";
        case LIBSSH2_FX_QUOTA_EXCEEDED:
            return "quota exceeded";
        case LIBSSH2_FX_LOCK_CONFLICT:
            return "lock conflict";
        case LIBSSH2_FX_DIR_NOT_EMPTY:
            return "folder not empty";
        case LIBSSH2_FX_NOT_A_DIRECTORY:
            return "not a folder";
        case LIBSSH2_FX_INVALID_FILENAME:
            return "invalid file name";
        case LIBSSH2_FX_LINK_LOOP:
            return "link loop";
        default:
            return "status " + std::to_string(code);
    }
}

void TraceToStderr(LIBSSH2_SESSION*, void*, const char* text, size_t length) {
    // The precision argument prints exactly length characters, so the text needs no terminating
    // NUL.
    std::fprintf(stderr, "sftp: %.*s\n", static_cast<int>(length), text);
}

}  // namespace

// Owns the socket, the SSH session and the SFTP channel, and holds a copy of the password for the
// keyboard-interactive callback, which reaches this object through the session's abstract pointer.
struct TSftpClient::TSession {
    int Sock = -1;
    LIBSSH2_SESSION* Ssh = nullptr;
    LIBSSH2_SFTP* Sftp = nullptr;
    std::string Where;  // host:port, for messages
    std::string Dir;    // the start folder as the server resolved it
    std::string Password;

    // Closing in the destructor means any throw in Connect, after resources were acquired, still
    // releases them.
    ~TSession() { Close(); }

    // Releases in reverse order of creation (channel, then session with a disconnect message, then
    // socket), and resets each handle so a second call does nothing.
    void Close() {
        if (Sftp) libssh2_sftp_shutdown(Sftp);
        Sftp = nullptr;
        if (Ssh) {
            libssh2_session_disconnect(Ssh, "Normal Shutdown");
            libssh2_session_free(Ssh);
        }
        Ssh = nullptr;
        if (Sock >= 0) close(Sock);
        Sock = -1;
    }

    std::string LastError() const {
        // Without a session there is no libssh2 error to read.
        if (!Ssh) return "no session";
        char* msg = nullptr;
        int len = 0;
        libssh2_session_last_error(Ssh, &msg, &len, 0);
        return msg && len > 0 ? std::string(msg, static_cast<size_t>(len)) : "unknown error";
    }

    // The last SFTP status in words, or the session's error when the failure was not the server's.
    std::string SftpError() const {
        // The SFTP status holds the server's answer only when the session's last error is an SFTP
        // protocol error; otherwise a transport or library error is reported.
        if (Ssh && libssh2_session_last_errno(Ssh) == LIBSSH2_ERROR_SFTP_PROTOCOL && Sftp)
            return SftpStatusText(libssh2_sftp_last_error(Sftp));
        return LastError();
    }

    // Absolute paths pass unchanged, and relative ones are joined to Dir with one slash: Dir
    // "/home/u/pics" and "a.jpg" give "/home/u/pics/a.jpg", while Dir "/" gives "/a.jpg".
    std::string RemotePath(const std::string& path) const {
        if (!path.empty() && path[0] == '/') return path;
        if (Dir.empty()) return path;
        return Dir + (Dir.back() == '/' ? "" : "/") + path;
    }

    // Keyboard-interactive login: every prompt is answered with the password.
    static void KbdInt(const char*, int, const char*, int, int numPrompts,
                       const LIBSSH2_USERAUTH_KBDINT_PROMPT*, LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
                       void** abstract) {
        // abstract is the pointer Connect passed to libssh2_session_init_ex, namely this TSession.
        const auto* self = static_cast<const TSession*>(*abstract);
        for (int i = 0; i < numPrompts; ++i) {
            // Each answer is a malloc'd copy including the NUL, since libssh2 frees response texts
            // itself; length excludes the NUL, and a failed allocation leaves that prompt an empty
            // answer.
            responses[i].text = static_cast<char*>(std::malloc(self->Password.size() + 1));
            if (!responses[i].text) {
                responses[i].length = 0;
                continue;
            }
            std::memcpy(responses[i].text, self->Password.c_str(), self->Password.size() + 1);
            responses[i].length = static_cast<unsigned int>(self->Password.size());
        }
    }
};

namespace {

// The host key algorithms this program offers, in OpenSSH's order, by the key type a known-hosts
// line names: an RSA key signs with SHA-2 first (servers of today refuse SHA-1), then SHA-1.
struct TKeyAlgorithms {
    // The key type as a known-hosts line names it.
    const char* KeyType;
    // Comma-separated signature algorithms to offer for that key type, most preferred first.
    const char* Algorithms;
};
// The order of this table is the order in which HostKeyAlgorithms offers algorithms.
constexpr TKeyAlgorithms kKeyAlgorithms[] = {
    {"ssh-ed25519", "ssh-ed25519"},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
    {"ssh-rsa", "rsa-sha2-512,rsa-sha2-256,ssh-rsa"},
    {"ssh-dss", "ssh-dss"},
};

std::string Base64Decode(std::string_view text) {
    std::string out;
    // Four Base64 characters decode to at most three bytes; the extra 3 bytes leave room for input
    // whose length is not a multiple of four.
    out.resize(text.size() * 3 / 4 + 3);
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Invalid input gives an empty string, which HostFieldMatches treats as no match.
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    // EVP_DecodeBlock counts the padding's bytes as zeros
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        if (!out.empty()) out.pop_back();
    return out;
}

// OpenSSH's host patterns: '*' any run of characters, '?' any one, compared without regard to case.
bool Wildcard(const char* p, const char* s) {
    // Walks the pattern and the name together; at '*' it recursively tries the rest of the pattern
    // at every later position, the end of the name included.
    for (; *p; ++p, ++s) {
        if (*p == '*') {
            for (;; ++s) {
                // For "*.lan" against "nas.lan", '*' tries "nas.lan", "as.lan", "s.lan" and then
                // ".lan", which matches.
                if (Wildcard(p + 1, s)) return true;
                if (!*s) return false;
            }
        }
        // Casting to unsigned char keeps tolower defined for bytes above 127.
        if (!*s || (*p != '?' && std::tolower(static_cast<unsigned char>(*p)) !=
                                     std::tolower(static_cast<unsigned char>(*s))))
            return false;
    }
    // A match needs the name to end exactly where the pattern ends.
    return !*s;
}

// Whether a known-hosts line's host field names Name ("host" or "[host]:port"): a hashed entry
// ("|1|salt|hash", HMAC-SHA1 of the name keyed by the salt) or patterns separated by commas, of
// which one must match and none that begins with '!' may.
bool HostFieldMatches(const std::string& field, const std::string& name) {
    if (field.rfind("|1|", 0) == 0) {
        // The salt lies between the "|1|" prefix and the next bar, and the hash follows that bar.
        const size_t bar = field.find('|', 3);
        if (bar == std::string::npos) return false;
        const std::string salt = Base64Decode(std::string_view(field).substr(3, bar - 3));
        const std::string hash = Base64Decode(std::string_view(field).substr(bar + 1));
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // A missing or undecodable salt counts as no match, without computing the HMAC.
        if (salt.empty() ||
            !HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
                  reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len))
            return false;
        // The decoded hash must equal the HMAC-SHA1 of the name in both length (20 bytes) and
        // content.
        return hash.size() == len && std::memcmp(hash.data(), mac, len) == 0;
    }
    bool matched = false;
    size_t start = 0;
    // Using <= lets an empty pattern after a trailing comma be visited; empty patterns never
    // match.
    while (start <= field.size()) {
        const size_t end = std::min(field.find(',', start), field.size());
        std::string pattern = field.substr(start, end - start);
        const bool negated = !pattern.empty() && pattern[0] == '!';
        if (negated) pattern.erase(0, 1);
        if (!pattern.empty() && Wildcard(pattern.c_str(), name.c_str())) {
            // A matching negated pattern rejects the name outright: "*.lan,!nas.lan" rejects
            // "nas.lan" even though "*.lan" matched first.
            if (negated) return false;
            matched = true;
        }
        start = end + 1;
    }
    return matched;
}

// What the known-hosts file holds for Name: the key types recorded (in the file's order), the
// keys (Base64, as the file writes them), and the keys marked revoked.
struct TKnownKeys {
    std::vector<std::string> Types;
    std::vector<std::string> Keys;
    std::vector<std::string> Revoked;
};

// A missing or unreadable file yields an empty result, because the stream fails and the loop never
// runs.
TKnownKeys KnownKeysFor(const std::filesystem::path& file, const std::string& name) {
    TKnownKeys out;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first, hosts, type, key;
        // Extraction succeeded, so first has at least one character; '#' lines are comments.
        if (!(fields >> first) || first[0] == '#') continue;
        std::string marker;
        if (first[0] == '@') {
            marker = first;
            // After a marker such as "@revoked", the hosts field is the second word.
            if (!(fields >> hosts)) continue;
        } else {
            hosts = first;
        }
        // Lines lacking a type or key are skipped, and so are "@cert-authority" lines, whose keys
        // sign certificates rather than identify the host.
        if (!(fields >> type >> key) || marker == "@cert-authority" || !HostFieldMatches(hosts, name))
            continue;
        if (marker == "@revoked") {
            out.Revoked.push_back(key);
            continue;
        }
        out.Keys.push_back(key);
        // Types is kept free of duplicates, while Keys keeps every recorded key for the exact
        // comparison in CheckHostKey.
        if (std::find(out.Types.begin(), out.Types.end(), type) == out.Types.end()) out.Types.push_back(type);
    }
    return out;
}

// The host key algorithms to offer: those of the key types recorded for the host that this
// libssh2 supports, in OpenSSH's order; every supported one, in that order, for a host not yet
// recorded (what is then recorded is what OpenSSH's client would record). Empty when the host
// is recorded with no key of a type this program can check.
std::string HostKeyAlgorithms(LIBSSH2_SESSION* ssh, const TKnownKeys& known) {
    const char** algs = nullptr;
    // The supported list comes from libssh2 and is released with libssh2_free once it is copied.
    const int n = libssh2_session_supported_algs(ssh, LIBSSH2_METHOD_HOSTKEY, &algs);
    std::vector<std::string> supported;
    for (int i = 0; i < n; ++i) supported.emplace_back(algs[i]);
    if (algs) libssh2_free(ssh, algs);
    std::string out;
    for (const TKeyAlgorithms& k : kKeyAlgorithms) {
        // With no recorded types, every table entry is considered; otherwise only recorded types
        // are. For example, a recorded "ssh-rsa" with a libssh2 that supports only rsa-sha2-256
        // and ssh-rsa gives "rsa-sha2-256,ssh-rsa".
        if (!known.Types.empty() &&
            std::find(known.Types.begin(), known.Types.end(), k.KeyType) == known.Types.end())
            continue;
        std::istringstream list(std::string(k.Algorithms));
        std::string alg;
        while (std::getline(list, alg, ','))
            if (std::find(supported.begin(), supported.end(), alg) != supported.end())
                out += (out.empty() ? "" : ",") + alg;
    }
    return out;
}

// OpenSSH's names: the plain host for port 22, "[host]:port" for any other.
std::string KnownHostName(const std::string& host, int port) {
    // For example, host "nas" on port 2222 gives "[nas]:2222".
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

}  // namespace

TSftpClient::TSftpClient() = default;
TSftpClient::~TSftpClient() = default;

bool TSftpClient::Connected() const {
    // FSession is set only at the end of a successful Connect, so a partly built session never
    // counts as connected.
    return FSession && FSession->Sftp;
}

void TSftpClient::Disconnect() {
    // Destroying the session runs TSession::Close.
    FSession.reset();
}

namespace {

// The host's key checked against the known-hosts file; a host not yet in it is added.
void CheckHostKey(LIBSSH2_SESSION* ssh, const std::string& host, int port, const std::filesystem::path& file,
                  const TKnownKeys& known) {
    size_t keyLen = 0;
    int keyType = 0;
    const char* key = libssh2_session_hostkey(ssh, &keyLen, &keyType);
    // The checks run in order: key present, type checkable, file set, key not revoked, library
    // lookup, pattern fallback, and finally recording a new key.
    if (!key || keyLen == 0)
        throw ESftpError("The server " + host + ":" + std::to_string(port) + " sent no host key");
    const int knownType = KnownHostKeyType(keyType);
    if (knownType == 0)
        throw ESftpError("The host key of " + host + ":" + std::to_string(port) +
                         " is of a type that cannot be checked");
    // With no file set, Connect offered every supported algorithm, and the refusal comes here,
    // after the handshake and before login.
    if (file.empty()) throw ESftpError("No known-hosts file is set to check the server's host key against");
    const std::string name = KnownHostName(host, port);
    // Re-encoded as Base64 so it compares as text with the key fields that KnownKeysFor collected.
    const std::string keyText = Base64Encode(std::string_view(key, keyLen));
    if (std::find(known.Revoked.begin(), known.Revoked.end(), keyText) != known.Revoked.end())
        throw ESftpError("The host key of " + name + " (" + Fingerprint(ssh) + ") is marked revoked in " +
                         file.string() + "; the transfer is refused");

    // The collection belongs to this session and is freed on every exit path, throws included.
    std::unique_ptr<LIBSSH2_KNOWNHOSTS, decltype(&libssh2_knownhost_free)> hosts(libssh2_knownhost_init(ssh),
                                                                                 libssh2_knownhost_free);
    if (!hosts) throw ESftpError("Known hosts could not be set up");
    {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        while (in && std::getline(in, line)) {
            // Stripping a trailing carriage return lets files with CRLF line ends parse; blank and
            // comment lines never reach the library.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == '#') continue;
            // Lines this library cannot read (other key types, markers) are other hosts' business.
            libssh2_knownhost_readline(hosts.get(), line.c_str(), line.size(),
                                       LIBSSH2_KNOWNHOST_FILE_OPENSSH);
        }
    }

    // The name is given as plain text and the key as raw bytes; the key type is ORed in where the
    // type must also match.
    const int plain = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;
    int rc = libssh2_knownhost_check(hosts.get(), name.c_str(), key, keyLen, plain | knownType, nullptr);
    if (rc == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
        // a key of another type recorded for this host is a changed key too
        const int any = libssh2_knownhost_check(hosts.get(), name.c_str(), key, keyLen, plain, nullptr);
        if (any == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) rc = any;
    }
    // Entries the library did not match but the file's own parser did, such as hashed or wildcard
    // names, decide by exact key text.
    if (rc == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND && !known.Keys.empty()) {
        // recorded under a name the library does not match (a pattern): the file's keys decide
        rc = std::find(known.Keys.begin(), known.Keys.end(), keyText) != known.Keys.end()
                 ? LIBSSH2_KNOWNHOST_CHECK_MATCH
                 : LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
    }
    if (rc == LIBSSH2_KNOWNHOST_CHECK_MATCH) return;
    if (rc == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
        throw ESftpError("The host key of " + name + " has changed (" + Fingerprint(ssh) +
                         " is not the key recorded in " + file.string() +
                         "); the transfer is refused. If the server's key was changed on purpose, remove its "
                         "line from that file.");
    // Any other result is a failure of the check itself, and it is refused.
    if (rc != LIBSSH2_KNOWNHOST_CHECK_NOTFOUND)
        throw ESftpError("The host key of " + name + " could not be checked against " + file.string());

    // First sight: record the key.
    libssh2_knownhost* entry = nullptr;
    // The entry is added under the plain name, so the appended line records the host unhashed.
    if (libssh2_knownhost_addc(hosts.get(), name.c_str(), nullptr, key, keyLen, nullptr, 0, plain | knownType,
                               &entry) != 0 ||
        !entry)
        throw ESftpError("The host key of " + name + " could not be recorded");
    std::vector<char> buf(16384);
    size_t outLen = 0;
    if (libssh2_knownhost_writeline(hosts.get(), entry, buf.data(), buf.size(), &outLen,
                                    LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
        throw ESftpError("The host key of " + name + " could not be recorded");
    std::string line(buf.data(), outLen);
    // Guarantees the appended line ends with a line break.
    if (line.empty() || line.back() != '\n') line += '\n';

    std::error_code ec;
    // Errors here are ignored, because open reports any failure to write the file.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    // O_APPEND adds to the end, and a newly created file gets mode 0600.
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw ESftpError("Cannot write the known-hosts file " + file.string() + ": " + ErrnoText(errno));
    // a last line without its line break gets one first
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > 0) {
        char last = '\n';
        const int rfd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd >= 0) {
            // If the last byte cannot be read, it is taken to be a line break, and nothing is
            // prepended.
            if (pread(rfd, &last, 1, static_cast<off_t>(size - 1)) != 1) last = '\n';
            close(rfd);
        }
        if (last != '\n') line.insert(0, "\n");
    }
    const ssize_t n = write(fd, line.data(), line.size());
    // errno is saved before close can overwrite it; a short write or a failed close both report
    // the error.
    const int werr = errno;
    const bool closed = close(fd) == 0;
    if (n != static_cast<ssize_t>(line.size()) || !closed)
        throw ESftpError("Cannot write the known-hosts file " + file.string() + ": " + ErrnoText(werr));
}

}  // namespace

void TSftpClient::Connect(const std::string& startDir) {
    // The previous session is closed first, so a failed Connect leaves the client disconnected.
    Disconnect();
    GlobalInit();
    auto s = std::make_unique<TSession>();
    s->Where = Host + ":" + std::to_string(Port);
    s->Password = Password;
    // The port is checked before any socket is opened; Where is already set so messages can name
    // it.
    if (Port <= 0 || Port > 65535) throw ESftpError("Invalid port " + std::to_string(Port));
    // IPVersion 2 restricts the connection to IPv4, and any other value lets the resolver give
    // either family.
    s->Sock = ConnectSocket(Host, Port, IPVersion == 2 ? AF_INET : AF_UNSPEC, ConnectTimeout);
    if (KeepAlive) {
        const int on = 1;
        setsockopt(s->Sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }

    // The TSession pointer becomes the session's abstract data, which KbdInt reads back.
    s->Ssh = libssh2_session_init_ex(nullptr, nullptr, nullptr, s.get());
    if (!s->Ssh) throw ESftpError("An SSH session could not be created");
    if (Debug) {
        // ~0 enables every trace category that the library was built with.
        libssh2_trace(s->Ssh, ~0);
        libssh2_trace_sethandler(s->Ssh, nullptr, TraceToStderr);
    }
    libssh2_session_set_blocking(s->Ssh, 1);
    // Timeout is in seconds and libssh2 takes milliseconds, so 60 becomes 60000; 0 or less passes
    // 0, which means no limit.
    libssh2_session_set_timeout(s->Ssh, Timeout > 0 ? static_cast<long>(Timeout) * 1000 : 0);

    // The host key asked for is of a type recorded for this host, as OpenSSH's client asks: a
    // server holding several keys then shows the one known, and any other (or none) is refused
    // below, before the password is sent.
    const std::string knownName = KnownHostName(Host, Port);
    // Without a file the list is empty, so every supported algorithm is offered and CheckHostKey
    // refuses after the handshake.
    const TKnownKeys known = KnownHostsFile.empty() ? TKnownKeys{} : KnownKeysFor(KnownHostsFile, knownName);
    const std::string algorithms = HostKeyAlgorithms(s->Ssh, known);
    // Empty when the host is recorded only with key types absent from kKeyAlgorithms or
    // unsupported by this libssh2.
    if (algorithms.empty())
        throw ESftpError("The known-hosts file " + KnownHostsFile.string() + " records for " + knownName +
                         " only host keys of types this program cannot check; the transfer is refused");
    // The preference must be set before the handshake, which is when the host key algorithm is
    // negotiated.
    if (libssh2_session_method_pref(s->Ssh, LIBSSH2_METHOD_HOSTKEY, algorithms.c_str()) != 0)
        throw ESftpError("The host key types " + algorithms + " cannot be asked for: " + s->LastError());
    if (libssh2_session_handshake(s->Ssh, s->Sock) != 0) {
        std::string why = "SSH handshake with " + s->Where + " failed: " + s->LastError();
        if (!known.Types.empty())
            why += " (only the host key types recorded for it in " + KnownHostsFile.string() +
                   " are accepted: " + algorithms + "; the transfer is refused)";
        throw ESftpError(why);
    }

    // The host key is checked before any credential is sent.
    CheckHostKey(s->Ssh, Host, Port, KnownHostsFile, known);

    // Login: the methods the server offers, password first, then keyboard-interactive.
    const char* list =
        libssh2_userauth_list(s->Ssh, UserName.c_str(), static_cast<unsigned int>(UserName.size()));
    // A null list with an authenticated session means the server accepted the user with no
    // credentials, so login is skipped.
    if (!list && !libssh2_userauth_authenticated(s->Ssh))
        throw ESftpError("Login to " + s->Where + " failed: " + s->LastError());
    if (list) {
        const std::string methods = list;
        // offers matches whole comma-separated entries: in "publickey,password", "password" is
        // found but "pass" is not.
        auto offers = [&](const std::string& m) {
            size_t start = 0;
            while (start <= methods.size()) {
                const size_t end = methods.find(',', start);
                if (methods.compare(start, (end == std::string::npos ? methods.size() : end) - start, m) == 0)
                    return true;
                if (end == std::string::npos) break;
                start = end + 1;
            }
            return false;
        };
        bool tried = false, in = false;
        // All tries password, then keyboard-interactive if that failed; Password never tries
        // keyboard-interactive, and KeyboardInteractive never tries password.
        if (AuthenticationMode != TAuthenticationMode::KeyboardInteractive && offers("password")) {
            tried = true;
            in = libssh2_userauth_password_ex(s->Ssh, UserName.c_str(),
                                              static_cast<unsigned int>(UserName.size()), Password.c_str(),
                                              static_cast<unsigned int>(Password.size()), nullptr) == 0;
        }
        if (!in && AuthenticationMode != TAuthenticationMode::Password && offers("keyboard-interactive")) {
            tried = true;
            in = libssh2_userauth_keyboard_interactive_ex(s->Ssh, UserName.c_str(),
                                                          static_cast<unsigned int>(UserName.size()),
                                                          &TSession::KbdInt) == 0;
        }
        // tried stays false only when the server offers none of the methods the mode allows.
        if (!tried)
            throw ESftpError("The server " + s->Where + " offers no password login (it offers: " + methods +
                             ")");
        if (!in) throw ESftpError("Login refused for user '" + UserName + "' on " + s->Where);
    }

    // Keep-alive messages only once logged in: libssh2 sends one while it waits for the server
    // whenever they are configured, and some servers end the connection at any request that
    // comes before the login.
    if (KeepAlive) libssh2_keepalive_config(s->Ssh, 1, 30);

    s->Sftp = libssh2_sftp_init(s->Ssh);
    if (!s->Sftp)
        throw ESftpError("The SFTP channel to " + s->Where + " could not be opened: " + s->LastError());
    char buf[4096];
    const std::string dir = startDir.empty() ? "." : startDir;
    // "." resolves to the login folder, and n is the length of the resolved path written to buf.
    const int n = libssh2_sftp_realpath(s->Sftp, dir.c_str(), buf, sizeof buf);
    if (n < 0)
        throw ESftpError("The folder '" + dir + "' on " + s->Where + " cannot be used: " + s->SftpError());
    s->Dir.assign(buf, static_cast<size_t>(n));
    // Reached only when every step succeeded; from here on Connected() is true.
    FSession = std::move(s);
}

void TSftpClient::DeleteFile(const std::string& remotePath) {
    if (!Connected()) throw ESftpError("Not connected");
    const std::string path = FSession->RemotePath(remotePath);
    // A nonzero result is reported with the server's status, for example "no such file".
    if (libssh2_sftp_unlink_ex(FSession->Sftp, path.c_str(), static_cast<unsigned int>(path.size())) != 0)
        throw ESftpError("Cannot delete '" + path + "' on " + FSession->Where + ": " + FSession->SftpError());
}

void TSftpClient::UploadFile(const std::filesystem::path& localFile, const std::string& remotePath,
                             bool exclusive) {
    if (!Connected()) throw ESftpError("Not connected");
    // The local file is opened before anything is created remotely, so a missing local file leaves
    // the server untouched.
    std::ifstream in(localFile, std::ios::binary);
    if (!in) throw ESftpError("Cannot read the local file " + localFile.string());
    TSession& s = *FSession;
    const std::string path = s.RemotePath(remotePath);
    const unsigned long flags =
        LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | (exclusive ? LIBSSH2_FXF_EXCL : LIBSSH2_FXF_TRUNC);
    LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(
        s.Sftp, path.c_str(), static_cast<unsigned int>(path.size()), flags,
        LIBSSH2_SFTP_S_IRUSR | LIBSSH2_SFTP_S_IWUSR | LIBSSH2_SFTP_S_IRGRP | LIBSSH2_SFTP_S_IROTH,
        LIBSSH2_SFTP_OPENFILE);
    // An open that fails throws here, before the unlink below, so an existing file that blocked an
    // exclusive upload is not deleted.
    if (!h) throw ESftpError("Cannot create '" + path + "' on " + s.Where + ": " + s.SftpError());

    // Holds the first error only; the handle is still closed and the remote file removed before
    // the throw.
    std::string failure;
    std::vector<char> buf(32768);
    while (failure.empty()) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        // Zero bytes read means end of file, and bad() tells a read error apart from a plain end.
        if (got <= 0) {
            if (in.bad()) failure = "Cannot read the local file " + localFile.string();
            break;
        }
        size_t done = 0;
        while (done < static_cast<size_t>(got)) {
            // libssh2_sftp_write may accept fewer bytes than given, so the chunk is resent from
            // where it stopped.
            const ssize_t w = libssh2_sftp_write(h, buf.data() + done, static_cast<size_t>(got) - done);
            if (w < 0) {
                failure = "Cannot write '" + path + "' on " + s.Where + ": " + s.SftpError();
                break;
            }
            done += static_cast<size_t>(w);
        }
        if (KeepAlive) {
            int next = 0;
            // A keep-alive goes out only when its interval has passed; next receives the seconds
            // until the next one and is not used.
            libssh2_keepalive_send(s.Ssh, &next);
        }
    }
    // The handle is always closed; a close error is reported only when nothing failed earlier.
    if (libssh2_sftp_close_handle(h) != 0 && failure.empty())
        failure = "Cannot finish '" + path + "' on " + s.Where + ": " + s.SftpError();
    if (!failure.empty()) {
        // A half-written picture must not stay where the web store would show it.
        libssh2_sftp_unlink_ex(s.Sftp, path.c_str(), static_cast<unsigned int>(path.size()));
        throw ESftpError(failure);
    }
}

}  // namespace qv
