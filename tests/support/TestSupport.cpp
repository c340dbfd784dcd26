#include "support/TestSupport.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qvtest {
namespace {

std::string Password() {
    const char* p = std::getenv("QUORVEL_DB_PASSWORD");
    return p && *p ? p : "280946";
}

// Runs SQL on an admin connection to the given database; throws with the server's message.
void AdminExec(const std::string& db, const std::string& sql) {
    const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
    const std::string pw = Password();
    const char* vals[] = {"127.0.0.1", "5432", db.c_str(), "postgres", pw.c_str(), "UTF8", nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(c) != CONNECTION_OK) {
        std::string m = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("test database server: " + m);
    }
    PGresult* r = PQexec(c, sql.c_str());
    const auto st = PQresultStatus(r);
    std::string err = (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) ? "" : PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    if (!err.empty()) throw std::runtime_error("test database: " + err);
}

std::string AdminScalar(const std::string& db, const std::string& sql) {
    const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
    const std::string pw = Password();
    const char* vals[] = {"127.0.0.1", "5432", db.c_str(), "postgres", pw.c_str(), "UTF8", nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(c) != CONNECTION_OK) {
        std::string m = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("test database server: " + m);
    }
    PGresult* r = PQexec(c, sql.c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        if (PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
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
    return std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
}

}  // namespace

std::string FixturePath(const std::string& name) { return std::string(QUORVEL_FIXTURES_DIR) + "/" + name; }

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TestDatabase::TestDatabase(std::initializer_list<std::string> fixtures) : FName("qvtest_" + UniqueSuffix()) {
    AdminExec("postgres", "CREATE DATABASE " + FName + " ENCODING 'UTF8' TEMPLATE template0");
    try {
        for (const auto& f : fixtures) AdminExec(FName, ReadFile(FixturePath(f)));
    } catch (...) {
        try {
            AdminExec("postgres", "DROP DATABASE IF EXISTS " + FName + " WITH (FORCE)");
        } catch (...) {
        }
        throw;
    }
}

TestDatabase::~TestDatabase() {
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

void TestDatabase::Exec(const std::string& sql) const { AdminExec(FName, sql); }

std::string TestDatabase::Scalar(const std::string& sql) const { return AdminScalar(FName, sql); }

TempHome::TempHome(const std::string& configIni) : FPrevious(qv::HomeDir()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvhome_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
    qv::SetHomeDir(FPath);
    if (!configIni.empty()) WriteConfig(configIni);
}

TempHome::~TempHome() {
    qv::SetHomeDir(FPrevious);
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}

void TempHome::WriteConfig(const std::string& text) const {
    std::filesystem::create_directories(FPath / "ini");
    std::ofstream(FPath / "ini" / "config.ini", std::ios::binary) << text;
}

ScopedClock::ScopedClock(qv::TDateTime t) : FClock(std::make_shared<qv::TFixedClock>(t)) { qv::SetClock(FClock); }

ScopedClock::~ScopedClock() { qv::SetClock(nullptr); }

}  // namespace qvtest
