/*
 * Runs the program's PostgreSQL work over libpq. A TDBConnection owns a TDBConnectionImpl that
 * every TQuery, TTransaction and TSavepoint made from it shares; the session opens lazily, reopens
 * after a loss unless a transaction scope is open, and in a SQL_ASCII database converts text
 * between UTF-8 and Windows-1252 both ways. A query translates its :name parameters to $n and runs
 * one statement (Open, ExecSQL), an array of parameter rows in pipeline mode (Execute) or a COPY
 * (CopyFrom); TField reads the current row's text values. HoldAdvisoryLock makes every later
 * session take an advisory lock first, and refuses the connection for good once another session
 * holds it.
 */
#include "shared/DBConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>

#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/JsonResult.h"
#include "shared/StepOutcome.h"
#include "shared/TextUtil.h"

namespace qv {

// ---------------------------------------------------------------------------------------------
// Connection

namespace {

// Let unique_ptr end a connection with PQfinish and free a result with PQclear, so every throw
// path releases them.
struct PGconnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct PGresultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

// A null connection means PQconnectdbParams could not even allocate one. Trailing line breaks and
// spaces are cut so the text can sit inside longer messages.
std::string ConnMessage(PGconn* c) {
    std::string m = c ? PQerrorMessage(c) : "out of memory";
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    return m;
}

// As ConnMessage, for a result's error text.
std::string ResultMessage(const PGresult* r) {
    std::string m = PQresultErrorMessage(r);
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    return m;
}

// Set at login, so that they cost no round trip of their own.
const char* const kSessionOptions = "-c DateStyle=ISO,YMD -c IntervalStyle=postgres";

}  // namespace

namespace {
// Read by each Connect, so setting it affects only sessions opened afterwards; an open session
// keeps its mode.
std::atomic<bool> gReadOnlySessions{false};
}

// One logical connection, shared through shared_ptr by its TDBConnection, its queries and its
// scopes. The session may be dropped and reopened under them, so statements reach it through Get,
// which knows whether a transaction scope is open.
class TDBConnectionImpl {
public:
    std::unique_ptr<PGconn, PGconnDeleter> Conn;
    // Used until SetHost, SetConfig or NewWithLogin gives another.
    std::string Host = "127.0.0.1";
    std::string Database;
    // Set by NewWithLogin; only the login's port is trimmed before use.
    std::optional<TDBLogin> Login;  // own port, user and password instead of the program's
    // Counts exchanges with the server: a connect, an encoding switch, an advisory lock try, each
    // statement, a COPY once, and a pipelined batch once at its sync.
    uint64_t RoundTrips = 0;
    // The open session exchanges Windows-1252 bytes (a SQL_ASCII database): text is converted
    // here, in both directions.
    bool Cp1252 = false;
    // Transaction scopes (TTransaction): while one is open a lost connection is not reopened.
    int Held = 0;
    // Never reset, so a nested or later savepoint never reuses a name still in use.
    uint64_t Savepoints = 0;  // savepoint names, QV_SP1, QV_SP2 ...
    // Set when a savepoint cannot be rolled back; Commit then rolls the transaction back and
    // raises this text instead of committing.
    std::string Broken;       // why the open transaction can no longer commit
    // The advisory lock every session of this connection holds (HoldAdvisoryLock).
    struct TSessionLock {
        // The two integer keys passed to pg_try_advisory_lock.
        int Class = 0, Key = 0;
        // The message raised each time the connection is refused for the lock.
        std::string LostText;
        // Called at most once, when a reconnect first fails to take the lock again.
        std::function<void()> OnLost;
        bool Lost = false;  // a session could not take it again: the connection is refused
    };
    std::optional<TSessionLock> SessionLock;

    // A PGconn whose session the server ended still reads CONNECTION_OK until libpq reads that
    // end; Connected() reads it first.
    bool Open() const { return Conn && PQstatus(Conn.get()) == CONNECTION_OK; }

    // Drops only the session (Conn is null while closed): Held, Savepoints, Broken and SessionLock
    // stay, so an open scope still sees Held > 0 and refuses to reconnect.
    void Close() {
        Conn.reset();
        // The next session may go to another server, so its encoding is learnt again.
        Cp1252 = false;
    }

    // Before-connect: host as configured, port 5432, database trimmed, the program's database
    // user and password; dates and times in ISO form whatever the server's defaults. Text is
    // exchanged in UTF-8, which the server converts to and from the database's encoding; a
    // SQL_ASCII database converts nothing and holds the ERP's Windows-1252 bytes, so its
    // sessions pass bytes untouched and the program converts them.
    void Connect() {
        // An open session is reused; a broken one is released by Close before a new one is opened.
        if (Open()) return;
        Close();
        // Once the lock was lost every connect raises at once, without reaching the server.
        if (SessionLock && SessionLock->Lost) throw EDatabaseError(SessionLock->LostText);
        const TAppConfig& cfg = AppConfig();
        const std::string db = Trim(Database);
        const std::string port = Login ? Trim(Login->Port) : "5432";
        const std::string& user = Login ? Login->User : cfg.DbUser;
        const std::string& password = Login ? Login->Password : cfg.DbPassword;
        // Parallel null-terminated key and value arrays; expand_dbname 0 keeps the database name a
        // plain name even if it looks like a connection string.
        const char* keys[] = {"host",
                              "port",
                              "dbname",
                              "user",
                              "password",
                              "client_encoding",
                              "connect_timeout",
                              "application_name",
                              "options",
                              nullptr};
        // connect_timeout is 10 seconds; client_encoding UTF8 has the server convert text, which
        // it does for every database encoding but SQL_ASCII.
        const char* vals[] = {Host.c_str(), port.c_str(), db.c_str(), user.c_str(),    password.c_str(),
                              "UTF8",       "10",         "quorvel",  kSessionOptions, nullptr};
        PGconn* c = PQconnectdbParams(keys, vals, 0);
        ++RoundTrips;
        // PQconnectdbParams returns a connection object on most failures too: its message is read
        // before PQfinish frees it.
        if (!c || PQstatus(c) != CONNECTION_OK) {
            const std::string msg = ConnMessage(c);
            if (c) PQfinish(c);
            throw EDatabaseError(msg);
        }
        Conn.reset(c);
        // server_encoding comes with the login reply, so reading it costs no round trip.
        const char* enc = PQparameterStatus(c, "server_encoding");
        if (enc && std::strcmp(enc, "SQL_ASCII") == 0) {
            // A SQL_ASCII server converts nothing, so the client switches to SQL_ASCII too and raw
            // bytes cross unchanged; Cp1252 then makes ToServer, Message and the field readers
            // convert.
            const int rc = PQsetClientEncoding(c, "SQL_ASCII");
            ++RoundTrips;
            if (rc != 0) {
                const std::string msg = ConnMessage(c);
                Close();
                throw EDatabaseError(msg);
            }
            Cp1252 = true;
        }
        // Read-only sessions: every transaction of the session, a single statement's included,
        // is read-only, and the server refuses any write.
        if (gReadOnlySessions) Exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
        // A new session takes the connection's advisory lock before anything runs on it. A
        // session the server has just ended may still hold it for a moment while its process
        // ends: the lock is asked for a few times before it counts as another's.
        bool held = !SessionLock;
        // Without a SessionLock held starts true and nothing is tried. Otherwise up to ten tries
        // with 100 ms between them, so 9 × 100 ms = 900 ms of waiting before the lock counts as
        // another's.
        for (int i = 0; !held && i < 10; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            held = TryAdvisoryLock();
        }
        // The session is closed unused and Lost is set, so every later Connect raises at its
        // start; OnLost runs only on the first such refusal.
        if (!held) {
            Close();
            const bool first = !SessionLock->Lost;
            SessionLock->Lost = true;
            if (first && SessionLock->OnLost) SessionLock->OnLost();
            throw EDatabaseError(SessionLock->LostText);
        }
    }

    // pg_try_advisory_lock of the connection's lock on the open session.
    bool TryAdvisoryLock() {
        // The keys travel as text parameters and the server casts them to integer.
        const std::string cls = std::to_string(SessionLock->Class), key = std::to_string(SessionLock->Key);
        const char* values[] = {cls.c_str(), key.c_str()};
        ResultPtr r(PQexecParams(Conn.get(), "SELECT pg_try_advisory_lock($1::integer, $2::integer)", 2,
                                 nullptr, values, nullptr, nullptr, 0));
        ++RoundTrips;
        // An error, as opposed to a false answer, closes the session before raising.
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
            const std::string msg = Message(ResultMessage(r.get()));
            Close();
            throw EDatabaseError(msg);
        }
        // True only for one row holding "t", libpq's text for boolean true.
        return PQntuples(r.get()) == 1 && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
    }

    PGconn* Get() {
        // Inside a transaction scope a new session would run the following statements outside the
        // transaction the server already discarded, so a lost session raises instead; otherwise
        // Connect opens one when needed.
        if (Held > 0 && !Open())
            throw EDatabaseError(
                "The connection was lost inside a transaction: its work was rolled back by the server");
        Connect();
        return Conn.get();
    }

    // A transaction command; gives the server's command tag ("COMMIT", "ROLLBACK" ...).
    std::string Command(const std::string& sql) {
        // Through Get, unlike Exec, so Command refuses to reconnect inside a scope.
        PGconn* c = Get();
        ResultPtr r(PQexec(c, sql.c_str()));
        ++RoundTrips;
        // Only COMMAND_OK passes, so a statement that returns rows counts as a failure here.
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            std::string msg = r ? ResultMessage(r.get()) : std::string();
            // A null result carries no message of its own: the connection's is used.
            if (msg.empty()) msg = ConnMessage(c);
            msg = Message(msg);
            // A lost session is closed, so the next use outside a scope opens a new one.
            if (PQstatus(c) != CONNECTION_OK) Close();
            throw EDatabaseError(msg);
        }
        // Commit compares this tag: PostgreSQL answers COMMIT in a failed transaction with the tag
        // ROLLBACK.
        return PQcmdStatus(r.get());
    }

    // Runs on the current session without Get, since Connect calls it before the session is ready,
    // and accepts a result with rows; a failure does not close the session.
    void Exec(const char* sql) {
        ResultPtr r(PQexec(Conn.get(), sql));
        ++RoundTrips;
        const auto st = PQresultStatus(r.get());
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
            throw EDatabaseError(Message(ResultMessage(r.get())));
    }

    // Text on its way to the server: Windows-1252 bytes in a SQL_ASCII session, refusing what the
    // code page cannot hold as the server refuses it for a WIN1252 database.
    std::string ToServer(const std::string& text) const {
        // A UTF-8 session takes the text as it is.
        if (!Cp1252) return text;
        std::string out, bad;
        // bad receives the bytes that cannot be mapped; the message copies the wording the server
        // uses for a WIN1252 database.
        if (!Utf8ToCp1252Exact(text, out, &bad)) {
            std::string hex;
            for (unsigned char b : bad) {
                static const char* const kDigits = "0123456789abcdef";
                // Each byte as 0x and two lower-case hex digits, separated by spaces: byte 200
                // gives "0xc8".
                hex += hex.empty() ? "0x" : " 0x";
                hex += kDigits[b >> 4];
                hex += kDigits[b & 15];
            }
            throw EDatabaseError("character with byte sequence " + hex +
                                 " in encoding \"UTF8\" has no equivalent in encoding \"WIN1252\"");
        }
        return out;
    }
    // A message of the server or of libpq, which may quote the database's bytes.
    std::string Message(const std::string& m) const { return Cp1252 ? Cp1252ToUtf8(m) : m; }
};

// Affects only sessions opened afterwards (see Connect).
void SetReadOnlySessions(bool on) {
    gReadOnlySessions = on;
}

// Default host, the program's database login, and no database chosen yet.
IDBConnectionPtr TDBConnection::New() {
    return std::make_shared<TDBConnection>();
}

IDBConnectionPtr TDBConnection::NewWithLogin(const TDBLogin& login) {
    // The login supplies host and database here, and port, user and password later in Connect.
    auto c = std::make_shared<TDBConnection>();
    c->FConexao->Host = login.Host;
    c->FConexao->Database = login.Base;
    c->FConexao->Login = login;
    return c;
}

// The impl exists from construction, so queries made before any connect share the session that
// opens later.
TDBConnection::TDBConnection() : FConexao(std::make_shared<TDBConnectionImpl>()) {}

TDBConnection::~TDBConnection() {
    // Only the session is closed; queries still holding the impl keep it and would open a new
    // session on their next statement.
    FConexao->Close();
}

IDBConnection& TDBConnection::SetCNPJ(const std::string& value) {
    // A value that is not a JSON object stays the name, untrimmed, as given.
    std::string name = value;
    // A JSON object text carries the database name in its member "cnpj"; anything that does
    // not parse as such stays the name itself.
    const std::string t = Trim(value);
    if (!t.empty() && t.front() == '{') {
        boost::system::error_code ec;
        // {"cnpj":"123"} gives 123, {"cnpj":45} gives 45 and {"cnpj":true} gives true; a null or
        // missing member gives an empty name.
        const boost::json::value v = boost::json::parse(t, ec);
        if (!ec && v.is_object()) {
            const auto* m = v.as_object().if_contains("cnpj");
            if (m) {
                if (m->is_string())
                    name = std::string(m->as_string());
                else if (m->is_int64())
                    name = std::to_string(m->as_int64());
                else if (m->is_uint64())
                    name = std::to_string(m->as_uint64());
                else if (m->is_null())
                    name.clear();
                else
                    name = boost::json::serialize(*m);
            } else {
                name.clear();
            }
        }
    }
    // Every call closes the session, even with the same name; UseDatabase avoids that when nothing
    // would change.
    FConexao->Close();
    FConexao->Database = name;
    return *this;
}

IDBConnection& TDBConnection::SetHost(const std::string& value) {
    // The session is closed so the next one goes to the new host.
    FConexao->Close();
    FConexao->Host = value;
    return *this;
}

IDBConnection& TDBConnection::SetConfig(const std::string& base, const std::string& host,
                                        const std::string& user, const std::string& pswd,
                                        const std::string& port) {
    // Both checks come before any change, so a refused call leaves the connection as it was.
    if (Trim(base).empty()) throw Exception("Base Invalid!");
    if (Trim(host).empty()) throw Exception("Host Invalid!");
    FConexao->Close();
    FConexao->Database = base;
    FConexao->Host = host;
    FUser = user;
    FPswd = pswd;
    FPort = port;
    return *this;
}

bool TDBConnection::Connected() {
    // Whatever the server sent meanwhile is read first, so that a session the server ended (a
    // terminated backend, a restart) shows as closed instead of failing the next statement.
    if (FConexao->Open()) {
        PGconn* c = FConexao->Conn.get();
        // Up to eight rounds; poll with timeout 0 never waits. A closing message from the server,
        // once consumed, turns the status to CONNECTION_BAD and ends the loop, so Open answers
        // false.
        for (int i = 0; i < 8 && PQstatus(c) == CONNECTION_OK; ++i) {
            pollfd pfd{PQsocket(c), POLLIN, 0};
            if (poll(&pfd, 1, 0) <= 0 || PQconsumeInput(c) == 0) break;
        }
    }
    return FConexao->Open();
}

IDBConnection& TDBConnection::Connected(bool value) {
    // Connecting raises on failure; false closes at once.
    if (value)
        FConexao->Connect();
    else
        FConexao->Close();
    return *this;
}

bool TDBConnection::InTransaction() {
    if (!FConexao->Open()) return false;
    const auto st = PQtransactionStatus(FConexao->Conn.get());
    // ACTIVE (a command running) and INERROR (a failed statement waiting for ROLLBACK) count as
    // inside; IDLE, UNKNOWN and a closed session do not.
    return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

IDBConnection& TDBConnection::StartTransaction() {
    // BEGIN through Exec does not raise Held, so unlike a TTransaction a lost session here is
    // reopened by the next statement, outside any transaction.
    FConexao->Connect();
    FConexao->Exec("BEGIN");
    return *this;
}

IDBConnection& TDBConnection::Commit() {
    // Neither reconnects: a closed session has no transaction left to end.
    if (!FConexao->Open()) throw EDatabaseError("Commit: the connection is not open");
    FConexao->Exec("COMMIT");
    return *this;
}

IDBConnection& TDBConnection::Rollback() {
    if (!FConexao->Open()) throw EDatabaseError("Rollback: the connection is not open");
    FConexao->Exec("ROLLBACK");
    return *this;
}

void UseDatabase(IDBConnection& con, const std::string& name) {
    // Skips SetCNPJ, which closes the session, when the session is open, outside a transaction and
    // already on that name; any other case reconnects.
    if (con.Connected() && !con.InTransaction() && con.CNPJ() == name) return;
    con.SetCNPJ(name);
}

std::unique_ptr<TQuery> TDBConnection::GetQruery() {
    // The query shares the impl and with it the session, its encoding and its transaction state.
    return std::make_unique<TQuery>(FConexao);
}

std::string TDBConnection::Host() const {
    return FConexao->Host;
}
std::string TDBConnection::CNPJ() const {
    return FConexao->Database;
}
uint64_t TDBConnection::RoundTrips() const {
    return FConexao->RoundTrips;
}

// ---------------------------------------------------------------------------------------------
// Parameters

std::string TranslateParams(const std::string& sql, std::vector<std::string>& names) {
    // Rebuilds the SQL for libpq in one pass: quoted text, identifiers, comments and dollar-quoted
    // bodies are copied untouched, and each :name becomes $n numbered by first appearance. "a =
    // :Id OR b = :ID AND c = :x::int" gives "a = $1 OR b = $1 AND c = $2::int" with names ID and
    // X.
    names.clear();
    std::string out;
    out.reserve(sql.size() + 16);
    auto isNameChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    const size_t n = sql.size();
    size_t i = 0;
    while (i < n) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {  // quoted text or identifier; doubled quotes stay inside
            size_t j = i + 1;
            while (j < n) {
                if (sql[j] == c) {
                    if (j + 1 < n && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                // E'...' strings may escape the quote with a backslash
                if (c == '\'' && sql[j] == '\\' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e')) {
                    j += 2;
                    continue;
                }
                ++j;
            }
            // An unterminated quote takes the rest of the text.
            j = std::min(j + 1, n);
            out.append(sql, i, j - i);
            i = j;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {  // line comment
            // The newline itself is left for the next step to copy.
            size_t j = sql.find('\n', i);
            j = j == std::string::npos ? n : j;
            out.append(sql, i, j - i);
            i = j;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {  // block comment
            size_t j = sql.find("*/", i + 2);
            // An unterminated block comment takes the rest of the text.
            j = j == std::string::npos ? n : j + 2;
            out.append(sql, i, j - i);
            i = j;
        } else if (c == '$' && i + 1 < n &&
                   (sql[i + 1] == '$' || std::isalpha(static_cast<unsigned char>(sql[i + 1])) ||
                    sql[i + 1] == '_')) {
            // dollar quoting: $tag$ ... $tag$
            size_t j = i + 1;
            while (j < n && sql[j] != '$' && isNameChar(sql[j])) ++j;
            // A complete tag ($$ or $fn$) copies everything up to its matching tag, or to the end;
            // "$a" with no closing $ copies only the $ and scanning goes on.
            if (j < n && sql[j] == '$') {
                const std::string tag = sql.substr(i, j - i + 1);
                size_t end = sql.find(tag, j + 1);
                end = end == std::string::npos ? n : end + tag.size();
                out.append(sql, i, end - i);
                i = end;
            } else {
                out += c;
                ++i;
            }
        } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {  // cast
            // Taking both colons keeps the second from being read as the start of a parameter.
            out += "::";
            i += 2;
        } else if (c == ':' && i + 1 < n && isNameChar(sql[i + 1])) {
            size_t j = i + 1;
            while (j < n && isNameChar(sql[j])) ++j;
            // Upper-cased, so :id and :ID share one placeholder and ParamByName finds it in any
            // case.
            const std::string name = UpperAscii(sql.substr(i + 1, j - i - 1));
            size_t idx = 0;
            while (idx < names.size() && names[idx] != name) ++idx;
            if (idx == names.size()) names.push_back(name);
            // The placeholder number is the name's position in names plus one.
            out += '$';
            out += std::to_string(idx + 1);
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

TParam::Value& TParam::At(size_t row) {
    // Rows in between get default values, which Run and Execute send as NULL.
    if (row >= FValues.size()) FValues.resize(row + 1);
    return FValues[row];
}

TParam& TParam::AsString(const std::string& v, size_t row) {
    At(row) = Value{v, false};
    return *this;
}
TParam& TParam::AsInteger(int64_t v, size_t row) {
    At(row) = Value{std::to_string(v), false};
    return *this;
}
TParam& TParam::AsFloat(double v, size_t row) {
    char buf[40];
    // The shortest text that reads back to the same double, with a '.' whatever the locale; 40
    // bytes hold any such form.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    At(row) = Value{std::string(buf, r.ptr), false};
    return *this;
}
TParam& TParam::AsBoolean(bool v, size_t row) {
    // Sent as text; the server casts it to the type it infers for the parameter.
    At(row) = Value{v ? "true" : "false", false};
    return *this;
}
TParam& TParam::AsDateTime(TDateTime v, size_t row) {
    // Milliseconds are kept; the text is read by the parameter's inferred type.
    At(row) = Value{FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v), false};
    return *this;
}
TParam& TParam::AsDate(TDateTime v, size_t row) {
    At(row) = Value{FormatDateTime("yyyy-mm-dd", v), false};
    return *this;
}
TParam& TParam::AsTime(TDateTime v, size_t row) {
    At(row) = Value{FormatDateTime("hh:nn:ss.zzz", v), false};
    return *this;
}
TParam& TParam::AsBytes(const std::string& bytes, size_t row) {
    // Binary values are sent in binary format as type 17, so the bytes are neither escaped nor
    // converted to Windows-1252.
    At(row) = Value{bytes, true};
    return *this;
}
TParam& TParam::Clear(size_t row) {
    // An empty value is sent as NULL.
    At(row) = Value{};
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Query

struct TQuery::Result {
    ResultPtr Res;
    int Rows = 0;
    std::vector<std::string> Names;  // as the server gave them
    std::vector<TFieldKind> Kinds;
    std::unordered_map<std::string, int> Index;  // lower-cased name -> first column of that name
    bool Cp1252 = false;                         // text values are Windows-1252 bytes
};

namespace {

// Maps PQftype's type OID to a field kind; any OID not listed gives Other, which the readers treat
// as text.
TFieldKind KindOfType(Oid type) {
    switch (type) {
        case 25:
        case 1043:
        case 1042:
        case 19:
        case 18:
            return TFieldKind::String;  // text varchar bpchar name char
        case 21:
            return TFieldKind::SmallInt;
        case 23:
            return TFieldKind::Integer;
        case 20:
            return TFieldKind::LargeInt;
        case 26:
            return TFieldKind::LongWord;
        case 16:
            return TFieldKind::Boolean;
        case 700:
        case 701:
            return TFieldKind::Float;
        case 1700:
            return TFieldKind::BCD;
        case 790:
            return TFieldKind::Currency;
        case 1082:
            return TFieldKind::Date;
        case 1083:
        case 1266:
            return TFieldKind::Time;
        case 1114:
        case 1184:
            return TFieldKind::DateTime;
        case 17:
            return TFieldKind::Blob;
        default:
            return TFieldKind::Other;
    }
}

// Exactly n decimal digits; anything else raises, quoting the text from that position on.
int Digits(const char* s, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') throw EConvertError(std::string("Invalid date/time value: ") + s);
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Reads the server's ISO text of a date, time or timestamp ("2025-03-05", "14:30:00.5",
// "2025-03-05 14:30:00.123+00"); a zone suffix is ignored (the value is kept as written).
TDateTime ParseServerDateTime(const char* s) {
    const size_t n = std::strlen(s);
    int y = 1899, m = 12, d = 30, hh = 0, nn = 0, ss = 0, ms = 0;
    size_t pos = 0;
    // A date needs '-' at positions 4 and 7; after it only a space or 'T' may come before the
    // time.
    if (n >= 10 && s[4] == '-' && s[7] == '-') {
        y = Digits(s, 4);
        m = Digits(s + 5, 2);
        d = Digits(s + 8, 2);
        pos = 10;
        if (pos < n && (s[pos] == ' ' || s[pos] == 'T'))
            ++pos;
        else if (pos < n)
            throw EConvertError(std::string("Invalid date/time value: ") + s);
    }
    if (pos < n) {
        // A time needs hh:mm:ss, eight characters with colons at offsets 2 and 5.
        if (n - pos < 8 || s[pos + 2] != ':' || s[pos + 5] != ':')
            throw EConvertError(std::string("Invalid date/time value: ") + s);
        hh = Digits(s + pos, 2);
        nn = Digits(s + pos + 3, 2);
        ss = Digits(s + pos + 6, 2);
        pos += 8;
        if (pos < n && s[pos] == '.') {
            ++pos;
            // Only three fraction digits count, without rounding: ".5" gives 500 ms and ".1239"
            // gives 123.
            int scale = 100;
            while (pos < n && s[pos] >= '0' && s[pos] <= '9') {
                if (scale > 0) ms += (s[pos] - '0') * scale;
                scale /= 10;
                ++pos;
            }
        }
        if (hh == 24) {  // "24:00:00" is a valid PostgreSQL time: the end of the day
            hh = 23;
            nn = 59;
            ss = 59;
            ms = 999;
        }
    }
    // Text with a date gives a date and time; a time alone gives only a time of day.
    if (n >= 10 && s[4] == '-') return EncodeDateTime(y, m, d, hh, nn, ss, ms);
    return EncodeTime(hh, nn, ss, ms);
}

// The hex form is "\x" then two digits per byte, so "\x4142" gives "AB" and an odd last digit is
// dropped; any other text is the escape form and goes to PQunescapeBytea.
std::string DecodeBytea(const char* s) {
    const size_t n = std::strlen(s);
    if (n >= 2 && s[0] == '\\' && s[1] == 'x') {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return 0;
        };
        std::string out;
        out.resize((n - 2) / 2);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<char>((hex(s[2 + 2 * i]) << 4) | hex(s[3 + 2 * i]));
        return out;
    }
    size_t len = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(s), &len);
    // The unescaped buffer is freed with PQfreemem once copied.
    if (!raw) throw EConvertError("Invalid bytea value");
    std::string out(reinterpret_cast<char*>(raw), len);
    PQfreemem(raw);
    return out;
}

}  // namespace

TQuery::TQuery(std::shared_ptr<TDBConnectionImpl> conn) : FConn(std::move(conn)) {}
TQuery::~TQuery() = default;

void TQuery::SetSQL(const std::string& sql) {
    // Closes the old result first, so a result never belongs to another statement.
    Close();
    FSQL = sql;
    std::vector<std::string> names;
    FServerSQL = TranslateParams(sql, names);
    std::vector<TParam> params;
    params.reserve(names.size());
    // Parameters follow the order of first appearance; one whose name the old statement also had
    // keeps its values, a new one starts without values (NULL), and names no longer used are
    // dropped.
    for (const auto& name : names) {
        TParam p;
        p.FName = name;
        for (auto& old : FParams)
            if (old.FName == name) p.FValues = old.FValues;
        params.push_back(std::move(p));
    }
    FParams = std::move(params);
}

TParam& TQuery::ParamByName(const std::string& name) {
    // Matched upper-cased, as TranslateParams stores the names.
    const std::string key = UpperAscii(name);
    for (auto& p : FParams)
        if (p.FName == key) return p;
    throw EDatabaseError("Parameter '" + name + "' not found");
}

bool TQuery::HasParam(const std::string& name) const {
    const std::string key = UpperAscii(name);
    for (const auto& p : FParams)
        if (p.FName == key) return true;
    return false;
}

void TQuery::Close() {
    FResult.reset();
    FRow = 0;
}

bool TQuery::Active() const {
    return FResult != nullptr;
}

void TQuery::Run(bool wantRows) {
    Close();
    // Get may reconnect, or raise when the session was lost inside a transaction scope.
    PGconn* c = FConn->Get();
    const bool cp1252 = FConn->Cp1252;
    const int np = static_cast<int>(FParams.size());
    std::vector<const char*> values(np);
    std::vector<int> lengths(np), formats(np);
    std::vector<Oid> types(np);
    // The converted strings must live until PQexecParams returns, since values points into them.
    std::vector<std::string> converted(cp1252 ? np : 0);  // text parameters as the session's bytes
    for (int i = 0; i < np; ++i) {
        // Only row 0 of each parameter is sent; a parameter without rows or without text goes as
        // NULL.
        const TParam::Value* v = FParams[i].FValues.empty() ? nullptr : &FParams[i].FValues[0];
        const bool has = v && v->Text;
        values[i] = has ? v->Text->data() : nullptr;
        lengths[i] = has ? static_cast<int>(v->Text->size()) : 0;
        formats[i] = has && v->Binary ? 1 : 0;
        // Type 0 lets the server infer a text parameter's type; bytes go as type 17 in binary
        // format.
        types[i] = has && v->Binary ? 17 : 0;
        if (cp1252 && has && !v->Binary) {
            converted[i] = FConn->ToServer(*v->Text);
            values[i] = converted[i].data();
            lengths[i] = static_cast<int>(converted[i].size());
        }
    }
    // The statement is converted too, so literals in it reach a Windows-1252 database as its
    // bytes.
    const std::string sql = FConn->ToServer(FServerSQL);
    // Result format 0: every value comes back as text, which the TField readers parse.
    ResultPtr r(
        PQexecParams(c, sql.c_str(), np, types.data(), values.data(), lengths.data(), formats.data(), 0));
    ++FConn->RoundTrips;
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        const std::string msg = FConn->Message(r ? ResultMessage(r.get()) : ConnMessage(c));
        if (PQstatus(c) != CONNECTION_OK) FConn->Close();  // a lost connection opens anew next time
        throw EDatabaseError(msg);
    }
    auto res = std::make_unique<Result>();
    res->Cp1252 = cp1252;
    res->Rows = PQntuples(r.get());
    const int nf = PQnfields(r.get());
    res->Names.reserve(nf);
    res->Kinds.reserve(nf);
    for (int i = 0; i < nf; ++i) {
        // Column names are converted like values; the index key is lower-cased so FindField
        // ignores case.
        res->Names.emplace_back(cp1252 ? Cp1252ToUtf8(PQfname(r.get(), i))
                                       : std::string(PQfname(r.get(), i)));
        res->Kinds.push_back(KindOfType(PQftype(r.get(), i)));
        res->Index.emplace(LowerAscii(res->Names.back()), i);
    }
    res->Res = std::move(r);
    FResult = std::move(res);
    (void)wantRows;  // a statement without rows opens as an empty result, as the ERP's layer does
}

void TQuery::Open() {
    Run(true);
}

int64_t TQuery::ExecSQL() {
    Run(false);
    // PQcmdTuples is empty for commands without a count, which gives 0; a tag "UPDATE 3" gives 3.
    const char* n = PQcmdTuples(FResult->Res.get());
    int64_t affected = 0;
    if (n && *n) std::from_chars(n, n + std::strlen(n), affected);
    return affected;
}

// Streams data as the input of the COPY ... FROM STDIN set by SetSQL; parameters are not sent, and
// the result is the row count of the COPY's tag.
int64_t TQuery::CopyFrom(std::string_view data) {
    Close();
    PGconn* c = FConn->Get();
    const bool cp1252 = FConn->Cp1252;
    std::string converted;
    // The whole data is converted before the COPY begins, so a value the code page cannot hold
    // fails with nothing sent.
    if (cp1252) {
        converted = FConn->ToServer(std::string(data));
        data = converted;
    }
    auto fail = [&](const PGresult* r) {
        std::string msg = FConn->Message(r ? ResultMessage(r) : ConnMessage(c));
        // without the server's CONTEXT lines, which name the COPY's line and quote its values
        const size_t context = msg.find("\nCONTEXT:");
        if (context != std::string::npos) msg.erase(context);
        // a lost connection (or one left inside the COPY) opens anew next time
        if (!r || PQstatus(c) != CONNECTION_OK) FConn->Close();
        throw EDatabaseError(msg);
    };
    const std::string sql = FConn->ToServer(FServerSQL);
    ResultPtr r(PQexec(c, sql.c_str()));
    ++FConn->RoundTrips;
    const auto st = PQresultStatus(r.get());
    // Any status but COPY IN is a failure; a COPY in the other direction would leave the session
    // inside it, so that session is closed.
    if (st != PGRES_COPY_IN) {
        if (st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
            FConn->Close();
            throw EDatabaseError("CopyFrom: the statement is not COPY FROM STDIN");
        }
        fail(r.get());
    }
    // the rows in pieces of at most 1 MiB (the library takes an int length)
    const size_t piece = size_t{1} << 20;
    // Pieces of at most 1 MiB: 2.5 MiB of data goes out as 1 MiB, 1 MiB and 0.5 MiB.
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        if (PQputCopyData(c, data.data() + at, static_cast<int>(n)) != 1) fail(nullptr);
    }
    // Ending without an error message asks the server to apply the rows; the next result tells
    // whether it did.
    if (PQputCopyEnd(c, nullptr) != 1) fail(nullptr);
    r.reset(PQgetResult(c));
    // Further results are read to the end so the session is ready for the next statement.
    for (ResultPtr extra(PQgetResult(c)); extra; extra.reset(PQgetResult(c))) {
    }
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) fail(r.get());
    const char* t = PQcmdTuples(r.get());
    int64_t rows = 0;
    // A tag "COPY 120" gives 120.
    if (t && *t) std::from_chars(t, t + std::strlen(t), rows);
    return rows;
}

void TQuery::SetArraySize(size_t n) {
    // Rows at index n and beyond are dropped from every parameter; a parameter with fewer rows is
    // left as it is.
    FArraySize = n;
    for (auto& p : FParams)
        if (p.FValues.size() > n) p.FValues.resize(n);
}

// Runs the statement once per row 0..n-1 in a single pipelined batch and gives the sum of the
// affected rows.
int64_t TQuery::Execute(size_t n) {
    Close();
    // A batch of 0 rows returns before connecting.
    if (n == 0) return 0;
    PGconn* c = FConn->Get();
    const int np = static_cast<int>(FParams.size());
    // A parameter is sent as bytes when any of its rows holds bytes.
    std::vector<Oid> types(np, 0);
    for (int i = 0; i < np; ++i)
        for (const auto& v : FParams[i].FValues)
            if (v.Text && v.Binary) types[i] = 17;
    // In a Windows-1252 session the statement and its text values are converted before anything
    // is sent, so that a value the code page cannot hold refuses the batch untouched.
    const bool cp1252 = FConn->Cp1252;
    const std::string sql = FConn->ToServer(FServerSQL);
    std::vector<std::vector<std::string>> converted(cp1252 ? np : 0);
    for (int i = 0; cp1252 && i < np; ++i) {
        const auto& vals = FParams[i].FValues;
        converted[i].resize(std::min(n, vals.size()));
        for (size_t row = 0; row < converted[i].size(); ++row)
            if (vals[row].Text && !vals[row].Binary) converted[i][row] = FConn->ToServer(*vals[row].Text);
    }

    // Pipeline mode lets every row be sent without waiting for each answer.
    if (PQenterPipelineMode(c) != 1) throw EDatabaseError("Cannot enter pipeline mode: " + ConnMessage(c));
    // Non-blocking, so PQflush returns 1 instead of blocking when the socket is full; Restore
    // brings back blocking mode on every way out.
    PQsetnonblocking(c, 1);
    struct Restore {
        PGconn* c;
        ~Restore() { PQsetnonblocking(c, 0); }
    } restore{c};

    std::string error;
    int64_t affected = 0;
    // The prepare's result counts first, so a failure of the row at index 2 is result 3 and the
    // message says "array row 3"; a failing prepare names no row.
    size_t resultsSeen = 0;  // statement results read so far
    bool synced = false;

    // Reads whatever results are complete; returns true once the sync result has arrived.
    auto drain = [&]() -> bool {
        int nulls = 0;
        // Reads only while PQgetResult would not block.
        while (!PQisBusy(c)) {
            PGresult* raw = PQgetResult(c);
            if (!raw) {  // end of one statement's results; twice in a row: nothing more is ready
                if (++nulls == 2) break;
                continue;
            }
            nulls = 0;
            ResultPtr r(raw);
            const auto st = PQresultStatus(raw);
            // The sync closes the batch: every result before it has arrived.
            if (st == PGRES_PIPELINE_SYNC) return true;
            if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
                const char* t = PQcmdTuples(raw);
                int64_t k = 0;
                if (t && *t) std::from_chars(t, t + std::strlen(t), k);
                affected += k;
                ++resultsSeen;
            } else if (st == PGRES_PIPELINE_ABORTED) {
                // After a failure the server skips the remaining statements up to the sync, each
                // answered as aborted: counted here, not reported.
                ++resultsSeen;
            } else {
                // Only the first failure is reported.
                if (error.empty()) {
                    // the prepare step gives the first result; statement rows follow it
                    error = FConn->Message(ResultMessage(raw));
                    if (resultsSeen > 0) error += " (array row " + std::to_string(resultsSeen) + ")";
                }
                ++resultsSeen;
            }
        }
        return false;
    };

    auto pump = [&](bool wantWrite) {
        // Waits until the socket can take more or has results, then reads what arrived.
        pollfd pfd{PQsocket(c), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
        // Waits up to 60 seconds; a failed poll just returns and the caller's loop tries again.
        if (poll(&pfd, 1, 60000) < 0) return;
        // Reading answers while still sending keeps the server from stalling on a full output
        // buffer.
        if (pfd.revents & (POLLIN | POLLERR | POLLHUP)) {
            if (PQconsumeInput(c) == 0) throw EDatabaseError(FConn->Message(ConnMessage(c)));
            if (drain()) synced = true;
        }
    };

    try {
        // The unnamed statement is prepared once for the batch and each row runs it; it replaces
        // any earlier unnamed statement of the session.
        if (!PQsendPrepare(c, "", sql.c_str(), np, types.data()))
            throw EDatabaseError(FConn->Message(ConnMessage(c)));
        std::vector<const char*> values(np);
        std::vector<int> lengths(np), formats(np);
        for (size_t row = 0; row < n; ++row) {
            for (int i = 0; i < np; ++i) {
                const auto& vals = FParams[i].FValues;
                // A row a parameter does not have goes as NULL.
                const TParam::Value* v = row < vals.size() ? &vals[row] : nullptr;
                const bool has = v && v->Text;
                values[i] = has ? v->Text->data() : nullptr;
                lengths[i] = has ? static_cast<int>(v->Text->size()) : 0;
                formats[i] = has && v->Binary ? 1 : 0;
                if (cp1252 && has && !v->Binary) {
                    values[i] = converted[i][row].data();
                    lengths[i] = static_cast<int>(converted[i][row].size());
                }
            }
            if (!PQsendQueryPrepared(c, "", np, values.data(), lengths.data(), formats.data(), 0))
                throw EDatabaseError(FConn->Message(ConnMessage(c)));
            // Keep the socket moving both ways so neither side blocks on a full buffer.
            while (PQflush(c) == 1) pump(true);
        }
        // The sync ends the batch, and the whole batch counts as one round trip.
        if (!PQpipelineSync(c)) throw EDatabaseError(FConn->Message(ConnMessage(c)));
        ++FConn->RoundTrips;
        // Until the sync arrives: flush what is left, read, and otherwise wait, asking to write
        // only while PQflush still had data (f == 1).
        while (!synced) {
            const int f = PQflush(c);
            if (f < 0) throw EDatabaseError(FConn->Message(ConnMessage(c)));
            if (PQconsumeInput(c) == 0) throw EDatabaseError(FConn->Message(ConnMessage(c)));
            if (drain()) {
                synced = true;
                break;
            }
            pump(f == 1);
        }
    } catch (...) {
        // A broken pipeline leaves the connection unusable: drop it, it reopens on next use.
        FConn->Close();
        throw;
    }
    // Leaving pipeline mode only after the sync keeps the session usable, so a failed row raises
    // here without closing it. Outside an explicit transaction the server runs the statements
    // before a sync as one implicit transaction, so one failing row leaves none of the batch
    // applied.
    PQexitPipelineMode(c);
    if (!error.empty()) throw EDatabaseError(error);
    return affected;
}

bool TQuery::Eof() const {
    // Also true while no result is open.
    return !FResult || FRow >= FResult->Rows;
}
void TQuery::First() {
    FRow = 0;
}
void TQuery::Next() {
    // Stops at one past the last row, where Eof is true.
    if (FResult && FRow < FResult->Rows) ++FRow;
}
int TQuery::RecordCount() const {
    return FResult ? FResult->Rows : 0;
}
int TQuery::RecNo() const {
    // 1-based; 0 once past the last row or with no result.
    return FResult && FRow < FResult->Rows ? FRow + 1 : 0;
}
int TQuery::FieldCount() const {
    return FResult ? static_cast<int>(FResult->Names.size()) : 0;
}

TField TQuery::Field(int index) const {
    if (!FResult || index < 0 || index >= FieldCount()) throw EDatabaseError("Field index out of range");
    // A TField keeps only the query and column and reads whatever row is current when asked, so it
    // follows Next.
    return TField(this, index);
}

std::optional<TField> TQuery::FindField(const std::string& name) const {
    if (!FResult) return std::nullopt;
    // A missing column or a closed query gives nullopt rather than raising.
    const auto it = FResult->Index.find(LowerAscii(name));
    if (it == FResult->Index.end()) return std::nullopt;
    return TField(this, it->second);
}

TField TQuery::FieldByName(const std::string& name) const {
    if (!FResult) throw EDatabaseError("Query is not open: field '" + name + "' not found");
    auto f = FindField(name);
    if (!f) throw EDatabaseError("Field '" + name + "' not found");
    return *f;
}

// ---------------------------------------------------------------------------------------------
// Fields

const char* TField::RawValue() const {
    const auto& r = *FQuery->FResult;
    // Past the last row, or SQL NULL, gives null; otherwise text owned by the result, valid until
    // the query closes or runs again.
    if (FQuery->FRow >= r.Rows || PQgetisnull(r.Res.get(), FQuery->FRow, FCol)) return nullptr;
    return PQgetvalue(r.Res.get(), FQuery->FRow, FCol);
}

bool TField::IsNull() const {
    return RawValue() == nullptr;
}
TFieldKind TField::Kind() const {
    return FQuery->FResult->Kinds[FCol];
}
const std::string& TField::Name() const {
    return FQuery->FResult->Names[FCol];
}

std::string TField::AsString() const {
    const char* v = RawValue();
    if (!v) return "";
    switch (Kind()) {
        case TFieldKind::Boolean:
            // libpq sends booleans as "t" or "f".
            return v[0] == 't' ? "True" : "False";
        case TFieldKind::Blob:
            return DecodeBytea(v);
        default:
            // Other kinds are returned as text, converted to UTF-8 when the session was
            // Windows-1252; NULL gives "".
            return FQuery->FResult->Cp1252 ? Cp1252ToUtf8(v) : std::string(v);
    }
}

int64_t TField::AsInteger() const {
    const char* v = RawValue();
    if (!v) return 0;
    // A boolean gives 1 or 0.
    if (Kind() == TFieldKind::Boolean) return v[0] == 't' ? 1 : 0;
    const std::string s = Trim(v);
    if (s.empty()) return 0;
    int64_t out = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // Failing the whole-text int64 reading, a double is read and truncated toward zero: "12.9"
    // gives 12 and "-3.7" gives -3; NULL or blank gives 0.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return out;
    // numeric and floating values are truncated like a conversion of the number
    double d = 0;
    const auto rd = std::from_chars(s.data(), s.data() + s.size(), d);
    if (rd.ec == std::errc() && rd.ptr == s.data() + s.size()) return static_cast<int64_t>(d);
    throw EConvertError("'" + s + "' is not a valid integer value for field '" + Name() + "'");
}

double TField::AsFloat() const {
    const char* v = RawValue();
    if (!v) return 0;
    std::string s = Trim(v);
    if (Kind() == TFieldKind::Currency) {  // money text: "$1,234.50"
        std::string digits;
        // Only digits, '.' and '-' are kept, so the example becomes "1234.50" and then 1234.5.
        for (char ch : s)
            if ((ch >= '0' && ch <= '9') || ch == '.' || ch == '-') digits += ch;
        s = digits;
    }
    if (s.empty()) return 0;
    double out = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        throw EConvertError("'" + s + "' is not a valid floating point value for field '" + Name() + "'");
    return out;
}

bool TField::AsBoolean() const {
    const char* v = RawValue();
    if (!v) return false;
    const std::string s = Trim(v);
    // The server's "t", "true" or "True", the flag value "S" and "1" are true; everything else,
    // NULL included, is false.
    return s == "t" || s == "true" || s == "True" || s == "S" || s == "1";
}

TDateTime TField::AsDateTime() const {
    const char* v = RawValue();
    // NULL gives a default TDateTime; a parse error is raised again naming the field.
    if (!v) return TDateTime();
    try {
        return ParseServerDateTime(v);
    } catch (const EConvertError&) {
        throw EConvertError("'" + std::string(v) + "' is not a valid date and time for field '" + Name() +
                            "'");
    }
}

std::string TField::AsBytes() const {
    const char* v = RawValue();
    if (!v) return "";
    // Only bytea is decoded; other kinds give the raw text without Windows-1252 conversion.
    return Kind() == TFieldKind::Blob ? DecodeBytea(v) : std::string(v);
}

// ---------------------------------------------------------------------------------------------
// Connection test

std::string TDBConnection::TesteDB() {
    // Closes any open session so the test really logs in, then closes again, leaving the
    // connection closed. A failure is logged and returned as a JSON result naming host, database
    // and error.
    try {
        FConexao->Close();
        FConexao->Connect();
        FConexao->Close();
    } catch (const std::exception& e) {
        const std::string msg = e.what();
        const std::string out =
            TJsonResult(false).Message(FConexao->Host + " - " + FConexao->Database + " - " + msg).ToString();
        WriteErrorLog(msg);
        return out;
    }
    return TJsonResult(true).Message("Success when connecting to the database.").ToString();
}

// ---------------------------------------------------------------------------------------------
// Transactions as scopes

class TScopeAccess {
public:
    // Gives scopes the impl of a connection or query, so they share its session and counters.
    static std::shared_ptr<TDBConnectionImpl> Of(IDBConnection& con);
    static std::shared_ptr<TDBConnectionImpl> Of(TQuery& q) { return q.FConn; }
};

bool TQuery::InTransaction() const {
    // True only inside a TTransaction scope, not after StartTransaction.
    return FConn->Held > 0;
}

bool TQuery::SessionOpen() const {
    return FConn->Open();
}

TTransaction::TTransaction(IDBConnection& con) : TTransaction(TScopeAccess::Of(con)) {}

TTransaction::TTransaction(TQuery& q) : TTransaction(TScopeAccess::Of(q)) {}

TTransaction::TTransaction(std::shared_ptr<TDBConnectionImpl> impl) : FImpl(std::move(impl)) {
    // One scope per connection at a time.
    if (FImpl->Held > 0) throw EDatabaseError("A transaction is already open on this connection");
    FImpl->Connect();  // no scope is open yet: a closed connection may open here
    // The session must be idle, so a transaction begun by StartTransaction refuses a scope too.
    if (PQtransactionStatus(FImpl->Conn.get()) != PQTRANS_IDLE)
        throw EDatabaseError("A transaction is already open on this connection");
    // BEGIN runs before Held rises, so a failed BEGIN leaves the connection without a scope.
    FImpl->Command("BEGIN");
    ++FImpl->Held;
    FImpl->Broken.clear();
    FActive = true;
}

TTransaction::~TTransaction() {
    if (!FActive) return;
    try {
        // A scope left without Commit rolls back; when even that fails, closing the session makes
        // the server roll back.
        if (FImpl->Open()) FImpl->Command("ROLLBACK");
    } catch (...) {
        FImpl->Close();  // never leave a transaction open behind the scope
    }
    Finish();
}

void TTransaction::Finish() {
    // What the transaction's work noted for the step holds only when it was committed.
    SettleStockFailures(FCommitted);
    FActive = false;
    // Lowering Held lets a lost session be reopened and a new scope begin.
    --FImpl->Held;
    FImpl->Broken.clear();
}

void TTransaction::Commit() {
    if (!FActive) throw EDatabaseError("Commit: the transaction is not open");
    if (!FImpl->Broken.empty()) {
        // A failed savepoint rollback left the transaction unable to commit, so it is rolled back
        // and the reason raised instead.
        const std::string why = FImpl->Broken;
        Rollback();
        throw EDatabaseError(why);
    }
    // Runs Finish on every way out of Commit: success, a ROLLBACK tag or an exception.
    struct TEnd {
        TTransaction* T;
        ~TEnd() { T->Finish(); }
    } end{this};
    // A transaction whose statement failed ends with ROLLBACK even when COMMIT is asked for.
    if (FImpl->Command("COMMIT") != "COMMIT")
        throw EDatabaseError("The transaction was rolled back: one of its statements had failed");
    // Read by Finish, which runs right after.
    FCommitted = true;
}

void TTransaction::Rollback() {
    // Rolling back an ended scope does nothing.
    if (!FActive) return;
    struct TEnd {
        TTransaction* T;
        ~TEnd() { T->Finish(); }
    } end{this};
    try {
        // A lost session's transaction was already discarded by the server, so no command is sent;
        // a failing ROLLBACK closes the session and is raised after Finish.
        if (FImpl->Open()) FImpl->Command("ROLLBACK");
    } catch (...) {
        FImpl->Close();
        throw;
    }
}

TSavepoint::TSavepoint(TTransaction& tx) : TSavepoint(tx.FImpl) {}

TSavepoint::TSavepoint(IDBConnection& con) : TSavepoint(TScopeAccess::Of(con)) {}

TSavepoint::TSavepoint(TQuery& q) : TSavepoint(TScopeAccess::Of(q)) {}

TSavepoint::TSavepoint(std::shared_ptr<TDBConnectionImpl> impl) : FImpl(std::move(impl)) {
    // Savepoints exist only inside a TTransaction scope.
    if (FImpl->Held == 0) throw EDatabaseError("A savepoint needs an open transaction");
    FName = "QV_SP" + std::to_string(++FImpl->Savepoints);
    FImpl->Command("SAVEPOINT " + FName);
    FActive = true;
}

TSavepoint::~TSavepoint() {
    // A savepoint neither committed nor rolled back is rolled back here; errors are kept from
    // leaving the destructor.
    if (!FActive) return;
    try {
        Rollback();
    } catch (...) {
        // Rollback has marked the transaction: it cannot commit any more.
    }
}

void TSavepoint::Commit() {
    if (!FActive) return;
    // Cleared first, so a failing RELEASE is not followed by a rollback attempt from the
    // destructor.
    FActive = false;
    FImpl->Command("RELEASE SAVEPOINT " + FName);
}

void TSavepoint::Rollback() {
    if (!FActive) return;
    FActive = false;
    try {
        // Both statements go in one call, so the savepoint is gone after either outcome; a failure
        // marks the transaction Broken so its Commit refuses.
        FImpl->Command("ROLLBACK TO SAVEPOINT " + FName + "; RELEASE SAVEPOINT " + FName);
    } catch (const std::exception& e) {
        FImpl->Broken = std::string("A savepoint could not be rolled back: ") + e.what();
        throw;
    }
}

std::shared_ptr<TDBConnectionImpl> TScopeAccess::Of(IDBConnection& con) {
    // Only a TDBConnection carries an impl.
    auto* c = dynamic_cast<TDBConnection*>(&con);
    if (!c) throw EDatabaseError("Transactions need a TDBConnection");
    return c->FConexao;
}

bool HoldAdvisoryLock(IDBConnection& con, int cls, int key, std::string lostText,
                      std::function<void()> onLost) {
    const std::shared_ptr<TDBConnectionImpl> impl = TScopeAccess::Of(con);
    // Cleared first so that Connect, if it opens a session here, does not try the lock itself.
    impl->SessionLock.reset();
    impl->Connect();
    impl->SessionLock =
        TDBConnectionImpl::TSessionLock{cls, key, std::move(lostText), std::move(onLost), false};
    // One try on the current session; later sessions take it in Connect, with retries.
    if (impl->TryAdvisoryLock()) return true;
    // Refused: the connection stays open without a lock, and false is returned.
    impl->SessionLock.reset();
    return false;
}

}  // namespace qv
