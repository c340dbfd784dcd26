/*
 * Supplies test fixtures: throwaway PostgreSQL databases built from SQL fixture files, a temporary
 * home folder, a fixed process clock, and small JPEG and Base64 helpers. Every database action
 * opens its own admin connection through AdminConnect, runs one PQexec and closes it again. For a
 * SQL_ASCII database the SQL is first converted from UTF-8 to Windows-1252 and scalar results
 * converted back. TestDatabase, TempHome and ScopedClock each change shared state in their
 * constructor (a server database, the program's home directory, the process clock) and undo it in
 * their destructor.
 */
#include "support/TestSupport.h"

#include <libpq-fe.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>
#include <stdexcept>

#include "shared/TextUtil.h"

namespace qvtest {
namespace {

std::string Password() {
    const char* p = std::getenv("QUORVEL_DB_PASSWORD");
    // The environment variable, when set and not empty, overrides the built-in password.
    return p && *p ? p : "280946";
}

// An admin connection to the given database. A database holding Windows-1252 bytes (SQL_ASCII)
// is reached with its bytes untouched: the SQL text goes as Windows-1252 and results come back
// as such, as the ERP's own programs exchange them.
PGconn* AdminConnect(const std::string& db, bool cp1252) {
    const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
    const std::string pw = Password();
    const char* vals[] = {
        "127.0.0.1", "5432", db.c_str(), "postgres", pw.c_str(), cp1252 ? "SQL_ASCII" : "UTF8", nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    // libpq returns a connection object even when connecting fails, so it is finished before
    // throwing.
    if (PQstatus(c) != CONNECTION_OK) {
        std::string m = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("test database server: " + m);
    }
    return c;
}

std::string ToDatabase(const std::string& sql, bool cp1252) {
    if (!cp1252) return sql;
    std::string out;
    if (!qv::Utf8ToCp1252Exact(sql, out))
        throw std::runtime_error("test SQL holds text Windows-1252 cannot hold");
    return out;
}

// Runs SQL on an admin connection to the given database; throws with the server's message.
void AdminExec(const std::string& db, const std::string& sql, bool cp1252 = false) {
    PGconn* c = AdminConnect(db, cp1252);
    PGresult* r = PQexec(c, ToDatabase(sql, cp1252).c_str());
    const auto st = PQresultStatus(r);
    // The message is copied before PQclear because it points into the result. With several
    // statements, PQexec reports the last one's status.
    std::string err = (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) ? "" : PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    if (!err.empty()) throw std::runtime_error("test database: " + err);
}

std::string AdminScalar(const std::string& db, const std::string& sql, bool cp1252 = false) {
    PGconn* c = AdminConnect(db, cp1252);
    PGresult* r = PQexec(c, ToDatabase(sql, cp1252).c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        if (PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0))
            out = cp1252 ? qv::Cp1252ToUtf8(PQgetvalue(r, 0, 0)) : std::string(PQgetvalue(r, 0, 0));
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        std::string m = PQresultErrorMessage(r);
        PQclear(r);
        PQfinish(c);
        throw std::runtime_error("test database: " + m);
    }
    PQclear(r);
    PQfinish(c);
    return out;
}

std::string UniqueSuffix() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    // The process id keeps parallel test processes apart and the counter keeps objects in one
    // process apart. Only digits and underscores follow, so the name needs no quoting in CREATE or
    // DROP DATABASE.
    return std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
}

}  // namespace

std::string FixturePath(const std::string& name) { return std::string(QUORVEL_FIXTURES_DIR) + "/" + name; }

std::string MakeJpeg(int w, int h) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    // The byte pattern i * 7 wraps modulo 256.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
    tjhandle enc = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means rows of w * 3 bytes with no padding.
    if (tjCompress2(enc, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0) != 0) {
        tjDestroy(enc);
        throw std::runtime_error("test JPEG could not be made");
    }
    std::string bytes(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(enc);
    return bytes;
}

std::pair<int, int> JpegSize(const std::string& bytes) {
    tjhandle dec = tjInitDecompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    tjDecompressHeader3(dec, reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<unsigned long>(bytes.size()), &w, &h, &ss, &cs);
    tjDestroy(dec);
    return {w, h};
}

std::string Unbase64(const std::string& text) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char c : text) {
        const auto p = abc.find(c);
        if (p == std::string::npos) continue;  // line breaks and padding
        // bits starts at -8, so a byte comes out once 8 bits are pending. Example: "TWFu" gives
        // 19, 22, 5, 46, and the bytes come out after the 2nd, 3rd and 4th characters as "Man",
        // leaving bits at -8 again.
        val = (val << 6) + static_cast<int>(p);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TestDatabase::TestDatabase(std::initializer_list<std::string> fixtures, const std::string& encoding)
    : FName("qvtest_" + UniqueSuffix()), FEncoding(encoding) {
    // Single-byte encodings need a locale of their own; "C" fits them all.
    AdminExec("postgres", "CREATE DATABASE " + FName + " ENCODING '" + encoding + "'" +
                              (encoding == "UTF8" ? "" : " LC_COLLATE 'C' LC_CTYPE 'C'") +
                              " TEMPLATE template0");
    try {
        // Fixtures are applied in the order given, each file as one multi-statement PQexec.
        for (const auto& f : fixtures) AdminExec(FName, ReadFile(FixturePath(f)), Cp1252());
    } catch (...) {
        // A constructor that throws runs no destructor, so the half-built database is dropped
        // here. WITH (FORCE) ends connections that are still open, and a failed drop is ignored so
        // that the original error is the one rethrown.
        try {
            AdminExec("postgres", "DROP DATABASE IF EXISTS " + FName + " WITH (FORCE)");
        } catch (...) {
        }
        throw;
    }
}

TestDatabase::~TestDatabase() {
    // Errors are swallowed because a throwing destructor would end the program during stack
    // unwinding.
    try {
        AdminExec("postgres", "DROP DATABASE IF EXISTS " + FName + " WITH (FORCE)");
    } catch (...) {
    }
}

qv::IDBConnectionPtr TestDatabase::Connect() const {
    auto c = qv::TDBConnection::New();
    c->SetCNPJ(FName);
    return c;
}

void TestDatabase::Exec(const std::string& sql) const { AdminExec(FName, sql, Cp1252()); }

std::string TestDatabase::Scalar(const std::string& sql) const { return AdminScalar(FName, sql, Cp1252()); }

TempHome::TempHome(const std::string& configIni) : FPrevious(qv::HomeDir()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvhome_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why tmpl is passed as a writable buffer, and
    // creates the directory with owner-only access.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
    qv::SetHomeDir(FPath);
    if (!configIni.empty()) WriteConfig(configIni);
}

TempHome::~TempHome() {
    // The previous home is restored before the folder is removed, so the program never points at a
    // deleted folder.
    qv::SetHomeDir(FPrevious);
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}

void TempHome::WriteConfig(const std::string& text) const {
    std::filesystem::create_directories(FPath / "ini");
    std::ofstream(FPath / "ini" / "config.ini", std::ios::binary) << text;
    // Private, as a store's settings file should be (one readable by every user is reported).
    std::filesystem::permissions(FPath / "ini" / "config.ini", std::filesystem::perms(0640));
}

ScopedClock::ScopedClock(qv::TDateTime t) : FClock(std::make_shared<qv::TFixedClock>(t)) { qv::SetClock(FClock); }

// Clearing the clock returns the process to the real one, as Release does; calling both is
// harmless.
ScopedClock::~ScopedClock() { qv::SetClock(nullptr); }

}  // namespace qvtest
