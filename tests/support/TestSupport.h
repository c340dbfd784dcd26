#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "shared/AppConfig.h"
#include "shared/Clock.h"
#include "shared/DBConnection.h"

namespace qvtest {

// A database of its own on the test server (127.0.0.1:5432, user postgres), created from
// fixture files under tests/fixtures (applied in order) and dropped when the object goes.
// `encoding` is the database's ("UTF8", "WIN1252", "LATIN1", "SQL_ASCII"); a SQL_ASCII database
// is taken to hold Windows-1252 bytes, as an ERP's does: Exec and Scalar exchange text with it
// as Windows-1252 (written in the tests as UTF-8).
class TestDatabase {
public:
    explicit TestDatabase(std::initializer_list<std::string> fixtures = {"erp.sql"},
                          const std::string& encoding = "UTF8");
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& Name() const { return FName; }
    // A program connection selecting this database (host 127.0.0.1).
    qv::IDBConnectionPtr Connect() const;
    // Runs SQL text (several statements allowed) on an admin connection to this database.
    void Exec(const std::string& sql) const;
    // The first column of the first row as text ("" for NULL or no row).
    std::string Scalar(const std::string& sql) const;

    const std::string& Encoding() const { return FEncoding; }

private:
    bool Cp1252() const { return FEncoding == "SQL_ASCII"; }
    std::string FName;
    std::string FEncoding;
};

std::string FixturePath(const std::string& name);

// A small JPEG image of w x h pixels (a fixed pattern), and the size read back from a JPEG's header.
std::string MakeJpeg(int w, int h);
std::pair<int, int> JpegSize(const std::string& bytes);
// The bytes of Base64 text; line breaks and padding are skipped.
std::string Unbase64(const std::string& text);
std::string ReadFile(const std::filesystem::path& path);

// A temporary home folder (removed at the end) set as the program's home; writes
// ini/config.ini when given its text.
class TempHome {
public:
    explicit TempHome(const std::string& configIni = "");
    ~TempHome();
    const std::filesystem::path& Path() const { return FPath; }
    void WriteConfig(const std::string& text) const;

private:
    std::filesystem::path FPath;
    std::filesystem::path FPrevious;
};

// Sets the process-wide clock to a fixed time for the life of the object.
class ScopedClock {
public:
    explicit ScopedClock(qv::TDateTime t);
    ~ScopedClock();
    qv::TFixedClock& Clock() { return *FClock; }
    void Set(qv::TDateTime t) { FClock->Set(t); }
    // The real clock again, before the scope ends (for a test whose other processes run on it).
    void Release() { qv::SetClock(nullptr); }

private:
    std::shared_ptr<qv::TFixedClock> FClock;
};

}  // namespace qvtest
