/*
 * Exercises the database layer against a live PostgreSQL test database. It covers the translation
 * of named parameters into numbered ones, typed parameter binding, field reads with their NULL
 * forms, column kinds, transactions, batched array execution, connection settings, and the JSON
 * envelope of a connection test. One TestDatabase serves the whole suite, and tests create the
 * tables they need on it. Each query comes from a connection and is driven by SetSQL and parameter
 * setting, then by Open, ExecSQL or Execute.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shared/DBConnection.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "support/TestSupport.h"

using namespace qv;
using qvtest::TestDatabase;

namespace {

// Shares one TestDatabase across the suite: it is created before the first test and deleted after
// the last. The fixture drops no tables, so each test works on table names of its own.
class DBConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db = new TestDatabase(); }
    static void TearDownTestSuite() {
        // The static pointer is reset after the delete, so it never refers to a freed database.
        delete db;
        db = nullptr;
    }
    static TestDatabase* db;
};
TestDatabase* DBConnectionTest::db = nullptr;

}  // namespace

TEST(TranslateParams, NamesCastsQuotesAndComments) {
    struct Case {
        const char* in;
        const char* out;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"SELECT * FROM T WHERE ID = :ID AND X = :id", "SELECT * FROM T WHERE ID = $1 AND X = $1", {"ID"}},
        {"SELECT :A::integer, :B", "SELECT $1::integer, $2", {"A", "B"}},
        {"SELECT 'a:b :NAO', \"col:x\" FROM T WHERE Y=:Y", "SELECT 'a:b :NAO', \"col:x\" FROM T WHERE Y=$1", {"Y"}},
        {"SELECT 'it''s :X' , :Z -- :W\n, /* :V */ :Q", "SELECT 'it''s :X' , $1 -- :W\n, /* :V */ $2", {"Z", "Q"}},
        {"SELECT $$ :P $$, now()::time, :ID_SERVIDOR", "SELECT $$ :P $$, now()::time, $1", {"ID_SERVIDOR"}},
        {"UPDATE T SET A=:A WHERE B = ':A'", "UPDATE T SET A=$1 WHERE B = ':A'", {"A"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        // TranslateParams fills names with one entry per distinct parameter, in $n order.
        EXPECT_EQ(TranslateParams(c.in, names), c.out) << c.in;
        EXPECT_EQ(names, c.names) << c.in;
    }
}

TEST_F(DBConnectionTest, ParametersAndTypedReadsWithNullForms) {
    db->Exec(R"(CREATE TABLE TIPOS (
        ID serial PRIMARY KEY, NOME varchar(60), FLAG char(1), QTD integer, BIG bigint, PEQ smallint,
        VALOR numeric(15,4), TAXA double precision, ATIVO boolean, DT date, HR time, MOMENTO timestamp,
        FOTO bytea, OBS text))");
    auto con = db->Connect();
    auto q = con->GetQruery();
    q->SetSQL("INSERT INTO TIPOS (NOME, FLAG, QTD, BIG, PEQ, VALOR, TAXA, ATIVO, DT, HR, MOMENTO, FOTO, OBS) "
              "VALUES (:NOME, :FLAG, :QTD, :BIG, :PEQ, :VALOR, :TAXA, :ATIVO, :DT, :HR, :MOMENTO, :FOTO, :OBS) "
              "RETURNING ID");
    // The length is given, so the embedded zero bytes stay part of the 13-byte value.
    const std::string bytes("\x00\x01\xFF\xFE zero\x00end", 13);
    // Parameter names match in any case. Quotes and a colon inside a value are sent as data, not
    // read as SQL.
    q->ParamByName("nome").AsString("Pão de Queijo 'x' :y");
    q->ParamByName("FLAG").AsString("S");
    q->ParamByName("QTD").AsInteger(-42);
    q->ParamByName("BIG").AsInteger(9000000000LL);
    q->ParamByName("PEQ").AsInteger(7);
    q->ParamByName("VALOR").AsFloat(-1234.5678);
    q->ParamByName("TAXA").AsFloat(0.1);
    q->ParamByName("ATIVO").AsBoolean(true);
    q->ParamByName("DT").AsDate(EncodeDate(2025, 3, 5));
    q->ParamByName("HR").AsTime(EncodeTime(14, 30, 15));
    q->ParamByName("MOMENTO").AsDateTime(EncodeDateTime(2025, 12, 31, 23, 59, 59, 123));
    q->ParamByName("FOTO").AsBytes(bytes);
    // Clear binds NULL.
    q->ParamByName("OBS").Clear();
    // Open runs the INSERT because RETURNING gives it a result set of one row.
    q->Open();
    ASSERT_EQ(q->RecordCount(), 1);
    const int64_t id = q->FieldByName("id").AsInteger();
    EXPECT_GT(id, 0);

    // a second row with every column NULL
    q->SetSQL("INSERT INTO TIPOS (NOME) VALUES (NULL)");
    // ExecSQL returns the number of rows affected.
    EXPECT_EQ(q->ExecSQL(), 1);

    q->SetSQL("SELECT nome, flag, qtd, big, peq, valor, taxa, ativo, dt, hr, momento, foto, obs FROM TIPOS ORDER BY ID");
    q->Open();
    ASSERT_EQ(q->RecordCount(), 2);
    // RecNo counts from 1.
    EXPECT_EQ(q->RecNo(), 1);
    EXPECT_EQ(q->FieldByName("NOME").AsString(), "Pão de Queijo 'x' :y");
    EXPECT_EQ(q->FieldByName("Flag").AsString(), "S");
    EXPECT_EQ(q->FieldByName("QTD").AsInteger(), -42);
    EXPECT_EQ(q->FieldByName("BIG").AsInteger(), 9000000000LL);
    EXPECT_EQ(q->FieldByName("PEQ").AsInteger(), 7);
    EXPECT_DOUBLE_EQ(q->FieldByName("VALOR").AsFloat(), -1234.5678);
    EXPECT_DOUBLE_EQ(q->FieldByName("TAXA").AsFloat(), 0.1);
    EXPECT_TRUE(q->FieldByName("ATIVO").AsBoolean());
    EXPECT_EQ(q->FieldByName("DT").AsDateTime(), EncodeDate(2025, 3, 5));
    EXPECT_EQ(q->FieldByName("HR").AsDateTime(), EncodeTime(14, 30, 15));
    // MOMENTO is compared as whole milliseconds, so a difference under one millisecond in the
    // double does not count.
    EXPECT_EQ(ToMilliseconds(q->FieldByName("MOMENTO").AsDateTime()),
              ToMilliseconds(EncodeDateTime(2025, 12, 31, 23, 59, 59, 123)));
    EXPECT_EQ(q->FieldByName("FOTO").AsBytes(), bytes);
    EXPECT_TRUE(q->FieldByName("OBS").IsNull());

    q->Next();
    EXPECT_EQ(q->RecNo(), 2);
    EXPECT_FALSE(q->Eof());
    // A NULL reads as the type's empty value: empty text, 0, false, the zero TDateTime, or no
    // bytes. IsNull is the way to tell it apart.
    EXPECT_EQ(q->FieldByName("NOME").AsString(), "");
    EXPECT_EQ(q->FieldByName("QTD").AsInteger(), 0);
    EXPECT_EQ(q->FieldByName("VALOR").AsFloat(), 0.0);
    EXPECT_FALSE(q->FieldByName("ATIVO").AsBoolean());
    EXPECT_EQ(q->FieldByName("DT").AsDateTime(), TDateTime());
    EXPECT_EQ(q->FieldByName("MOMENTO").AsDateTime(), TDateTime());
    EXPECT_EQ(q->FieldByName("FOTO").AsBytes(), "");
    // Moving past the last row sets Eof and RecNo 0; First returns to row 1.
    q->Next();
    EXPECT_TRUE(q->Eof());
    EXPECT_EQ(q->RecNo(), 0);
    q->First();
    EXPECT_EQ(q->RecNo(), 1);

    // Unknown field and parameter names throw EDatabaseError.
    EXPECT_THROW(q->FieldByName("NAO_EXISTE"), EDatabaseError);
    EXPECT_THROW(q->ParamByName("NAO_EXISTE"), EDatabaseError);
}

TEST_F(DBConnectionTest, ColumnKinds) {
    auto con = db->Connect();
    auto q = con->GetQruery();
    q->SetSQL("SELECT 'a'::varchar AS v, 'b'::char(1) AS c, 't'::text AS t, 1::smallint AS s, 2::integer AS i, "
              "3::bigint AS b, 4::oid AS o, true AS bo, 1.5::real AS r, 2.5::float8 AS d, 3.5::numeric AS n, "
              "5::money AS m, current_date AS dt, '10:00'::time AS tm, now()::timestamp AS ts, now() AS tz, "
              "'\\x00'::bytea AS by, gen_random_uuid() AS u");
    q->Open();
    // The expected kinds follow the SELECT's column order. Varchar, char and text are String; oid
    // is LongWord; real and float8 are Float; numeric is BCD; money is Currency; timestamps with
    // and without zone are DateTime; uuid falls to Other.
    const TFieldKind expected[] = {TFieldKind::String,   TFieldKind::String,   TFieldKind::String, TFieldKind::SmallInt,
                                   TFieldKind::Integer,  TFieldKind::LargeInt, TFieldKind::LongWord,
                                   TFieldKind::Boolean,  TFieldKind::Float,    TFieldKind::Float,  TFieldKind::BCD,
                                   TFieldKind::Currency, TFieldKind::Date,     TFieldKind::Time,   TFieldKind::DateTime,
                                   TFieldKind::DateTime, TFieldKind::Blob,     TFieldKind::Other};
    ASSERT_EQ(q->FieldCount(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < q->FieldCount(); ++i) EXPECT_EQ(q->Field(i).Kind(), expected[i]) << q->Field(i).Name();
    // A money value also reads as a plain number.
    EXPECT_DOUBLE_EQ(q->FieldByName("M").AsFloat(), 5.0);
}

TEST_F(DBConnectionTest, TransactionRollbackAndCommit) {
    db->Exec("CREATE TABLE TX (ID integer)");
    auto con = db->Connect();
    auto q = con->GetQruery();
    // A new connection starts outside a transaction.
    EXPECT_FALSE(con->InTransaction());
    con->StartTransaction();
    EXPECT_TRUE(con->InTransaction());
    q->SetSQL("INSERT INTO TX VALUES (:ID)");
    q->ParamByName("ID").AsInteger(1);
    q->ExecSQL();
    con->Rollback();
    EXPECT_FALSE(con->InTransaction());
    // A count of 0 after Rollback shows the insert was undone.
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM TX"), "0");
    con->StartTransaction();
    // The query keeps its SQL across both transactions; only the parameter changes.
    q->ParamByName("ID").AsInteger(2);
    q->ExecSQL();
    con->Commit();
    EXPECT_EQ(db->Scalar("SELECT string_agg(ID::text, ',') FROM TX"), "2");
}

TEST_F(DBConnectionTest, ArrayExecutionOneRoundTripPerBatch) {
    db->Exec("CREATE TABLE ARR (ID integer PRIMARY KEY, NOME varchar(40), VALOR numeric(12,2), DT date, FOTO bytea)");
    auto con = db->Connect();
    con->Connected(true);
    auto q = con->GetQruery();
    q->SetSQL("INSERT INTO ARR (ID, NOME, VALOR, DT, FOTO) VALUES (:ID, :NOME, :VALOR, :DT, :FOTO)");
    // 1200 rows in batches of 500 make three batches, of 500, 500 and 200 rows.
    const size_t total = 1200, batch = 500;
    for (size_t start = 0; start < total; start += batch) {
        const size_t n = std::min(batch, total - start);
        // The array size is set for each batch before any row's values.
        q->SetArraySize(n);
        for (size_t r = 0; r < n; ++r) {
            const size_t id = start + r + 1;
            // The last argument is the row's index in the array.
            q->ParamByName("ID").AsInteger(static_cast<int64_t>(id), r);
            q->ParamByName("NOME").AsString("Pessoa " + std::to_string(id), r);
            // Every seventh id gets NULL: 1200 / 7 gives 171 such ids, the count checked below.
            if (id % 7 == 0) q->ParamByName("VALOR").Clear(r);
            else q->ParamByName("VALOR").AsFloat(id * 1.25, r);
            q->ParamByName("DT").AsDate(EncodeDate(2025, 1, 1 + id % 28), r);
            q->ParamByName("FOTO").AsBytes(std::string(1, static_cast<char>(id % 256)), r);
        }
        const uint64_t before = con->RoundTrips();
        EXPECT_EQ(q->Execute(n), static_cast<int64_t>(n));
        // The whole batch must go to the server in a single round trip.
        EXPECT_EQ(con->RoundTrips() - before, 1u);
    }
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM ARR"), "1200");
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM ARR WHERE VALOR IS NULL"), "171");
    // For id 1002: value 1002 × 1.25 = 1252.50, day 1 + 1002 % 28 = 23, and byte 1002 % 256 = 234,
    // which is hex ea.
    EXPECT_EQ(db->Scalar("SELECT NOME || '|' || VALOR || '|' || DT || '|' || encode(FOTO,'hex') FROM ARR WHERE ID = 1002"),
              "Pessoa 1002|1252.50|2025-01-23|ea");
}

TEST_F(DBConnectionTest, ArrayExecutionErrorRollsBackTheBatch) {
    db->Exec("CREATE TABLE ARR2 (ID integer PRIMARY KEY)");
    auto con = db->Connect();
    auto q = con->GetQruery();
    q->SetSQL("INSERT INTO ARR2 (ID) VALUES (:ID)");
    q->SetArraySize(5);
    // The rows carry ids 0, 1, 2, 1, 4, so index 3 repeats the key of index 1.
    for (size_t r = 0; r < 5; ++r) q->ParamByName("ID").AsInteger(r == 3 ? 1 : static_cast<int64_t>(r), r);
    try {
        q->Execute(5);
        FAIL() << "duplicate key not reported";
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("duplicate key"), std::string::npos) << e.what();
        // Rows are numbered from 1 in the message, so index 3 is reported as array row 4.
        EXPECT_NE(std::string(e.what()).find("array row 4"), std::string::npos) << e.what();
    }
    // None of the five rows remains, not even those before the failing one.
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM ARR2"), "0");
    // the connection is usable again afterwards
    q->SetSQL("SELECT 1 AS X");
    q->Open();
    EXPECT_EQ(q->FieldByName("X").AsInteger(), 1);
}

TEST_F(DBConnectionTest, SetCNPJAndSetConfig) {
    auto con = TDBConnection::New();
    // SetCNPJ accepts either a JSON object with a cnpj member or the plain name.
    con->SetCNPJ("{\"cnpj\":\"" + db->Name() + "\"}");
    EXPECT_EQ(con->CNPJ(), db->Name());
    con->Connected(true);
    EXPECT_TRUE(con->Connected());
    con->SetCNPJ("  " + db->Name() + "  ");  // closes; the name is trimmed when connecting
    EXPECT_FALSE(con->Connected());
    auto q = con->GetQruery();
    q->SetSQL("SELECT current_database() AS D");
    q->Open();  // opens implicitly
    EXPECT_EQ(q->FieldByName("D").AsString(), db->Name());

    // Text that is not valid JSON is kept whole as the name.
    con->SetCNPJ("{broken json");
    EXPECT_EQ(con->CNPJ(), "{broken json");

    // user, password and port given to SetConfig take no part: 5432 and the program's user
    con->SetConfig(db->Name(), "127.0.0.1", "admin", "whatever", "6000");
    con->Connected(true);
    EXPECT_TRUE(con->Connected());

    // A blank base throws before anything changes, so the name set earlier is kept.
    try {
        con->SetConfig("  ", "127.0.0.1", "", "", "");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Base Invalid!");
    }
    EXPECT_EQ(con->CNPJ(), db->Name());
    try {
        // A blank host throws its own message.
        con->SetConfig("x", " ", "", "", "");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Host Invalid!");
    }

    // two queries from one connection are independent
    auto a = con->GetQruery();
    auto b = con->GetQruery();
    a->SetSQL("SELECT 1 AS N");
    b->SetSQL("SELECT 2 AS N");
    a->Open();
    b->Open();
    // Opening b leaves a's row readable, so each query holds its own result set.
    EXPECT_EQ(a->FieldByName("N").AsInteger() + b->FieldByName("N").AsInteger(), 3);
}

TEST_F(DBConnectionTest, DatabaseErrorsCarryTheDriverMessage) {
    auto con = TDBConnection::New();
    con->SetCNPJ("qv_no_such_database");
    try {
        // The error for a missing database carries the driver's message, which names the database.
        con->Connected(true);
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("qv_no_such_database"), std::string::npos) << e.what();
    }
    auto ok = db->Connect();
    auto q = ok->GetQruery();
    q->SetSQL("SELECT * FROM NAO_EXISTE");
    // An unknown table raises the error on Open.
    EXPECT_THROW(q->Open(), EDatabaseError);
}

TEST_F(DBConnectionTest, TesteDBEnvelopes) {
    // The test gets a home of its own, so the error log is checked from empty.
    qvtest::TempHome home;
    auto con = db->Connect();
    // On success the success envelope comes back, the connection is left closed, and nothing is
    // logged.
    EXPECT_EQ(con->TesteDB(), R"({"success":true,"message":"Success when connecting to the database."})");
    EXPECT_FALSE(con->Connected());
    EXPECT_FALSE(std::filesystem::exists(ErrorLogPath()));

    auto bad = TDBConnection::New();
    bad->SetCNPJ("qv_missing_db");
    const std::string env = bad->TesteDB();
    // The failure envelope's message starts with host, base and the driver text, joined by " - ".
    // The log line keeps the driver text but not that host-and-base prefix.
    EXPECT_EQ(env.rfind(R"({"success":false,"message":"127.0.0.1 - qv_missing_db - )", 0), 0u) << env;
    const std::string log = qvtest::ReadFile(ErrorLogPath());
    EXPECT_NE(log.find(" - connection to server at \"127.0.0.1\""), std::string::npos) << log;
    EXPECT_EQ(log.find("127.0.0.1 - qv_missing_db"), std::string::npos) << log;

    // a quote and an accented letter in the message are escaped by the toolkit's rules
    bad->SetCNPJ("qv_\"ç");
    const std::string escaped = bad->TesteDB();
    EXPECT_EQ(escaped.rfind(R"({"success":false,"message":"127.0.0.1 - qv_\"\u00e7 - )", 0), 0u) << escaped;
}
