#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/DateTime.h"

namespace qv {

// What a result column holds, as the dataset-to-JSON converter distinguishes it.
enum class TFieldKind {
    String,    // varchar, text, char(n)/bpchar, name
    SmallInt,  // int2
    Integer,   // int4
    LargeInt,  // int8
    LongWord,  // oid (32-bit unsigned)
    Boolean,   // bool
    Float,     // float4, float8
    BCD,       // numeric
    Currency,  // money
    Date,      // date
    Time,      // time, timetz
    DateTime,  // timestamp, timestamptz
    Blob,      // bytea
    Other      // anything else (json, uuid, arrays, ...)
};

class TDBConnectionImpl;
class TQuery;
class TScopeAccess;

// One bound parameter. A query with an array size of n holds n values per parameter; the plain
// setters write row 0. An unset value is NULL.
class TParam {
public:
    const std::string& Name() const { return FName; }
    TParam& AsString(const std::string& v, size_t row = 0);
    TParam& AsInteger(int64_t v, size_t row = 0);
    TParam& AsFloat(double v, size_t row = 0);
    TParam& AsBoolean(bool v, size_t row = 0);
    TParam& AsDateTime(TDateTime v, size_t row = 0);  // timestamp text
    TParam& AsDate(TDateTime v, size_t row = 0);      // date text
    TParam& AsTime(TDateTime v, size_t row = 0);      // time-of-day text
    TParam& AsBytes(const std::string& bytes, size_t row = 0);
    TParam& Clear(size_t row = 0);  // NULL

private:
    friend class TQuery;
    struct Value {
        std::optional<std::string> Text;  // nullopt = NULL
        bool Binary = false;              // raw bytes (bytea)
    };
    Value& At(size_t row);
    std::string FName;
    std::vector<Value> FValues;
};

// A read-only view of one column of the current row.
class TField {
public:
    TField(const TQuery* q, int col) : FQuery(q), FCol(col) {}
    bool IsNull() const;
    std::string AsString() const;  // NULL: ""
    int64_t AsInteger() const;     // NULL: 0
    double AsFloat() const;        // NULL: 0
    bool AsBoolean() const;        // NULL: false
    TDateTime AsDateTime() const;  // NULL: the zero date
    std::string AsBytes() const;   // NULL: ""
    TFieldKind Kind() const;
    const std::string& Name() const;
    const char* RawValue() const;  // the server's text form; nullptr for NULL

private:
    const TQuery* FQuery;
    int FCol;
};

// A SQL statement with :NAME parameters on one connection. Build the text, set parameters,
// Open (rows) or ExecSQL (no rows), read fields by name in any letter case.
class TQuery {
public:
    explicit TQuery(std::shared_ptr<TDBConnectionImpl> conn);
    ~TQuery();
    TQuery(const TQuery&) = delete;
    TQuery& operator=(const TQuery&) = delete;

    // The statement text; setting it closes the query and recreates the parameter list
    // (values of parameters that keep their name are kept).
    void SetSQL(const std::string& sql);
    const std::string& SQL() const { return FSQL; }
    // The text sent to the server, with $n in place of each :NAME.
    const std::string& ServerSQL() const { return FServerSQL; }

    TParam& ParamByName(const std::string& name);
    bool HasParam(const std::string& name) const;
    size_t ParamCount() const { return FParams.size(); }

    // Runs the statement and keeps its rows (positioned on the first).
    void Open();
    // Runs the statement; returns the number of rows it affected.
    int64_t ExecSQL();
    // A "COPY ... FROM STDIN" statement (no parameters) with its rows: data holds whole lines of
    // COPY's text form, sent as they are (in a Windows-1252 session converted first, so that a
    // value the code page cannot hold refuses the rows untouched). Returns the number of rows
    // the server took; raises EDatabaseError as ExecSQL does.
    int64_t CopyFrom(std::string_view data);
    // Array execution: the statement once per parameter row 0..n-1, all sent in one pipeline
    // and read back after one sync. Outside an explicit transaction the batch is atomic.
    // Returns the total number of rows affected.
    void SetArraySize(size_t n);
    size_t ArraySize() const { return FArraySize; }
    int64_t Execute(size_t n);

    void Close();
    bool Active() const;
    // Whether the query's connection is inside a TTransaction.
    bool InTransaction() const;
    // Whether the query's connection has an open session (false once the server ended it).
    bool SessionOpen() const;

    bool Eof() const;
    void First();
    void Next();
    int RecordCount() const;
    int RecNo() const;  // 1-based; 0 when there is no row

    int FieldCount() const;
    TField Field(int index) const;
    TField FieldByName(const std::string& name) const;  // EDatabaseError if there is none
    std::optional<TField> FindField(const std::string& name) const;

private:
    friend class TField;
    friend class TScopeAccess;
    struct Result;
    void Run(bool wantRows);
    std::shared_ptr<TDBConnectionImpl> FConn;
    std::string FSQL;
    std::string FServerSQL;
    std::vector<TParam> FParams;  // in order of first appearance ($1, $2, ...)
    size_t FArraySize = 1;
    std::unique_ptr<Result> FResult;
    int FRow = 0;
};

// The ERP connection. One instance per user and thread; the last holder closes it.
class IDBConnection {
public:
    virtual ~IDBConnection() = default;
    virtual IDBConnection& SetCNPJ(const std::string& value) = 0;
    virtual IDBConnection& SetHost(const std::string& value) = 0;
    virtual IDBConnection& SetConfig(const std::string& base, const std::string& host,
                                     const std::string& user, const std::string& pswd,
                                     const std::string& port) = 0;
    virtual bool Connected() = 0;
    virtual IDBConnection& Connected(bool value) = 0;
    virtual bool InTransaction() = 0;
    virtual IDBConnection& StartTransaction() = 0;
    virtual IDBConnection& Commit() = 0;
    virtual IDBConnection& Rollback() = 0;
    virtual std::unique_ptr<TQuery> GetQruery() = 0;
    // Opens and closes the connection once; the outcome as a JSON envelope.
    virtual std::string TesteDB() = 0;

    // The configured values (host, database) and the number of exchanges with the server so
    // far (each statement, each array batch, each transaction command counts one).
    virtual std::string Host() const = 0;
    virtual std::string CNPJ() const = 0;
    virtual uint64_t RoundTrips() const = 0;
};

using IDBConnectionPtr = std::shared_ptr<IDBConnection>;

// Selects the database for one step of a worker's run, so that the whole run is one session: an
// open session on that very database and outside any transaction is kept as it is; anything else
// goes through SetCNPJ (the session closes, a transaction left open by a failed step ends with
// it, and the next statement opens a new session).
void UseDatabase(IDBConnection& con, const std::string& name);

// The connection's sessions hold the advisory lock (cls, key) of pg_try_advisory_lock(int, int):
// taken now (a session is opened when none is), and taken again, with the try form, by every
// session the connection opens later (after a lost session, a reconnection, another database)
// before anything else runs on it. A later session that cannot take it is closed: `onLost` is
// called (once) and the statement fails with EDatabaseError(lostText), as does every statement
// after it, the connection opening no session any more. Returns false, and installs nothing, when
// another session holds the lock now; raises EDatabaseError when no session can be opened.
bool HoldAdvisoryLock(IDBConnection& con, int cls, int key, std::string lostText,
                      std::function<void()> onLost);

// How a connection logs in when it does not use the program's fixed port and user: the private
// connections that read pictures take every value from the INI file's CONEXAO section.
struct TDBLogin {
    std::string Host, Port, Base, User, Password;
};

class TDBConnection : public IDBConnection {
public:
    static IDBConnectionPtr New();
    // A connection with its own host, port, database, user and password.
    static IDBConnectionPtr NewWithLogin(const TDBLogin& login);
    TDBConnection();
    ~TDBConnection() override;

    IDBConnection& SetCNPJ(const std::string& value) override;
    IDBConnection& SetHost(const std::string& value) override;
    IDBConnection& SetConfig(const std::string& base, const std::string& host, const std::string& user,
                             const std::string& pswd, const std::string& port) override;
    bool Connected() override;
    IDBConnection& Connected(bool value) override;
    bool InTransaction() override;
    IDBConnection& StartTransaction() override;
    IDBConnection& Commit() override;
    IDBConnection& Rollback() override;
    std::unique_ptr<TQuery> GetQruery() override;
    std::string TesteDB() override;
    std::string Host() const override;
    std::string CNPJ() const override;
    uint64_t RoundTrips() const override;

private:
    friend class TScopeAccess;  // the transaction scopes reach the connection's state
    std::shared_ptr<TDBConnectionImpl> FConexao;
    std::string FUser, FPswd, FPort;  // stored by SetConfig; they take no part in connecting
};

// ---- transactions as scopes ------------------------------------------------------------------
//
//     TTransaction tx(*con);          // BEGIN
//     ... statements ...
//     {
//         TSavepoint sp(tx);          // SAVEPOINT
//         ... a guarded part ...
//         sp.Commit();                // RELEASE; leaving without it rolls back to the savepoint
//     }
//     tx.Commit();                    // COMMIT; leaving without it rolls back
//
// While a transaction object lives, its connection is never opened again behind its back: once
// the connection is lost every statement on it fails, instead of running on a new connection
// outside the transaction. Only when the object has gone does the next statement reconnect.

// A transaction on one connection: begun when made, rolled back when it goes away uncommitted
// (whatever error leaves the scope). Transactions do not nest: use TSavepoint inside one.
class TTransaction {
public:
    explicit TTransaction(IDBConnection& con);
    // On the connection of a query (a part that holds only the query, as the write-backs).
    explicit TTransaction(TQuery& q);
    ~TTransaction();
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;

    // Commits and closes the scope. Raises EDatabaseError when the server did not commit: a
    // statement of the transaction had failed, a savepoint could not be rolled back, or the
    // connection was lost (then whether the server committed is not known).
    void Commit();
    // Rolls back now and closes the scope (leaving the scope does it otherwise).
    void Rollback();
    bool Active() const { return FActive; }

private:
    friend class TSavepoint;
    explicit TTransaction(std::shared_ptr<TDBConnectionImpl> impl);
    void Finish();
    std::shared_ptr<TDBConnectionImpl> FImpl;
    bool FActive = false;
    bool FCommitted = false;
};

// A savepoint inside the open transaction of a connection: when it goes away without Commit,
// the transaction is rolled back to it, undoing the statements made under it, and goes on (a
// guarded part whose error is logged while the record it belongs to carries on). A savepoint
// that cannot be rolled back (the connection lost) leaves the transaction unable to commit.
class TSavepoint {
public:
    explicit TSavepoint(TTransaction& tx);
    // The connection must be inside a TTransaction.
    explicit TSavepoint(IDBConnection& con);
    // On the connection of a query, which must be inside a TTransaction.
    explicit TSavepoint(TQuery& q);
    ~TSavepoint();
    TSavepoint(const TSavepoint&) = delete;
    TSavepoint& operator=(const TSavepoint&) = delete;

    void Commit();    // keeps what was done under the savepoint (RELEASE SAVEPOINT)
    void Rollback();  // undoes it now (ROLLBACK TO SAVEPOINT), raising when that fails

private:
    explicit TSavepoint(std::shared_ptr<TDBConnectionImpl> impl);
    std::shared_ptr<TDBConnectionImpl> FImpl;
    std::string FName;
    bool FActive = false;
};

// From now on every connection the process opens is read-only (a dry run): the server refuses
// every write on it. Set before any connection is opened.
void SetReadOnlySessions(bool on);

// Translates :NAME parameters to $n (the same name always gets the same number), leaving
// "::" casts, quoted text, quoted identifiers, comments and dollar-quoted text alone.
// Returns the server text and fills names in order of first appearance.
std::string TranslateParams(const std::string& sql, std::vector<std::string>& names);

}  // namespace qv
