/*
 * Checks the conversion of an open query's rows to JSON. DataSetAsJsonArray gives every row as an
 * object and DataSetAsJsonObject gives the current one, each keyed by the column names lower-cased
 * in column order, with a value form chosen by the column's type. A column type with no form
 * raises EConvertError. A suite fixture makes one test database holding a table of column kinds,
 * and Open gives each test a fresh connection and an opened query on it; Base64 line breaking is
 * checked last.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/Base64.h"
#include "shared/DBConnection.h"
#include "shared/DataSetJson.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "support/TestSupport.h"

using namespace qv;
using qvtest::TestDatabase;

namespace {

class DataSetJsonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One database for the whole suite, so the two rows inserted here are seen by every test;
        // SECAO, used below, is not created here and comes with the database.
        db = new TestDatabase();
        // One column of every kind the converter knows, plus the fixed-length text a real ERP
        // uses for its flags; a full row and a row of NULLs.
        db->Exec(R"(
            CREATE TABLE QV_TIPOS (
                ID serial PRIMARY KEY,
                TEXTO text,
                NOME varchar(40),
                FLAG char(1),
                CODIGO char(5),
                PEQUENO smallint,
                INTEIRO integer,
                GRANDE bigint,
                OBJ oid,
                ATIVO boolean,
                REAL4 real,
                REAL8 double precision,
                VALOR numeric(20,9),
                SALDO money,
                DT date,
                HR time,
                MOMENTO timestamp,
                DADOS bytea
            );
            INSERT INTO QV_TIPOS (TEXTO, NOME, FLAG, CODIGO, PEQUENO, INTEIRO, GRANDE, OBJ, ATIVO, REAL4, REAL8,
                                  VALOR, SALDO, DT, HR, MOMENTO, DADOS)
            VALUES ('Pão "fino"/1', 'Açaí', 'S', 'AB', -7, 2147483647, 9007199254740993, 4294967295, true, 1.5,
                    -0.1, 1234567890.123456789, 1234.5678, '2025-03-05', '14:30:15', '2025-03-05 14:30:15.123',
                    '\xffd8ffe04a464946'::bytea);
            INSERT INTO QV_TIPOS (ID) VALUES (DEFAULT);
        )");
    }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }

    // Connects anew on each call and keeps the connection in the static con beside the query it
    // returns, replacing the connection an earlier call made.
    static std::unique_ptr<TQuery> Open(const std::string& sql) {
        con = db->Connect();
        auto q = con->GetQruery();
        q->SetSQL(sql);
        q->Open();
        return q;
    }

    static TestDatabase* db;
    static IDBConnectionPtr con;
};
TestDatabase* DataSetJsonTest::db = nullptr;
IDBConnectionPtr DataSetJsonTest::con;

// Traced from the first row: the bigint 9007199254740993 stays exact and the oid becomes text. The
// numeric 1234567890.123456789 becomes 1234567890.12346 and the money value 1234.57. char(5) 'AB'
// keeps its padding, the timestamp gains T and Z, bytea becomes Base64, and non-ASCII letters and
// / are escaped. In the NULL row the numbers, boolean and reals give 0 or false and bytea an empty
// string; text, oid, money, date and time give null.
TEST_F(DataSetJsonTest, EveryColumnKindFullAndNull) {
    auto q = Open("SELECT * FROM QV_TIPOS ORDER BY ID");
    EXPECT_EQ(JsonToString(DataSetAsJsonArray(*q)),
              "["
              R"({"id":1,"texto":"P\u00e3o \"fino\"\/1","nome":"A\u00e7a\u00ed","flag":"S","codigo":"AB   ",)"
              R"("pequeno":-7,"inteiro":2147483647,"grande":9007199254740993,"obj":"4294967295","ativo":true,)"
              R"("real4":1.5,"real8":-0.1,"valor":1234567890.12346,"saldo":1234.57,"dt":"2025-03-05",)"
              R"("hr":"14:30:15","momento":"2025-03-05T14:30:15.123Z","dados":"\/9j\/4EpGSUY="},)"
              R"({"id":2,"texto":null,"nome":null,"flag":null,"codigo":null,"pequeno":0,"inteiro":0,"grande":0,)"
              R"("obj":null,"ativo":false,"real4":0,"real8":0,"valor":0,"saldo":null,"dt":null,"hr":null,)"
              R"("momento":null,"dados":""})"
              "]");
}

// FOTO is the 100 bytes 0 to 99, built from hex. The unset ID_USUARIO_CANCELAMENTO comes out as 0,
// and INSERT and FILIAL, which the insert does not give, come out as "S" and "000".
TEST_F(DataSetJsonTest, ErpTableWithFlagsTimesAndPicture) {
    db->Exec(R"(
        INSERT INTO SECAO (DESCRICAO, ELIMINADO, DT_CANCELAMENTO, HR_CANCELAMENTO, FOTO, ID_SERVIDOR)
        SELECT 'Bebidas', 'N', '2024-12-31', '23:59:58',
               decode(string_agg(lpad(to_hex(g), 2, '0'), '' ORDER BY g), 'hex'), 15
        FROM generate_series(0, 99) g;
    )");
    auto q = Open(
        "SELECT ID, DESCRICAO, ELIMINADO, ID_USUARIO_CANCELAMENTO, DT_CANCELAMENTO, HR_CANCELAMENTO, FOTO, "
        "INSERT, ID_SERVIDOR, FILIAL FROM SECAO WHERE DESCRICAO = 'Bebidas'");
    // 100 bytes give 136 Base64 characters: a line of 76, CR LF, the remaining 60.
    EXPECT_EQ(JsonToString(DataSetAsJsonArray(*q)),
              R"([{"id":1,"descricao":"Bebidas","eliminado":"N","id_usuario_cancelamento":0,)"
              R"("dt_cancelamento":"2024-12-31","hr_cancelamento":"23:59:58",)"
              R"("foto":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n)"
              R"(OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==",)"
              R"("insert":"S","id_servidor":15,"filial":"000"}])");
}

// Quoted upper-case names, non-ASCII ones included, are lower-cased (DESCRIÇÃO_Web gives an
// escaped descrição_web); a NULL varchar gives null.
TEST_F(DataSetJsonTest, KeysLowerCasedInColumnOrderAndNullTextWithDate) {
    auto q = Open(
        "SELECT 1 AS \"ID\", CAST(NULL AS varchar(60)) AS \"NOME\", DATE '2025-03-05' AS \"DT\", "
        "'x' AS \"DESCRIÇÃO_Web\"");
    EXPECT_EQ(JsonToString(DataSetAsJsonArray(*q)),
              R"([{"id":1,"nome":null,"dt":"2025-03-05","descri\u00e7\u00e3o_web":"x"}])");
}

TEST_F(DataSetJsonTest, EmptyResultGivesEmptyArray) {
    auto q = Open("SELECT * FROM QV_TIPOS WHERE ID < 0");
    EXPECT_EQ(JsonToString(DataSetAsJsonArray(*q)), "[]");
    // No row, so no value needs a form: a column without one does not matter.
    auto u = Open("SELECT gen_random_uuid() AS CHAVE WHERE false");
    EXPECT_EQ(JsonToString(DataSetAsJsonArray(*u)), "[]");
}

// The object form reads only the current row. The array form walks every row and then returns to
// the row it started on, here RecNo 2. At Eof it still gives both rows and leaves the query at
// Eof.
TEST_F(DataSetJsonTest, CurrentRowObjectAndCurrentRowRestored) {
    auto q = Open("SELECT ID, NOME, ATIVO FROM QV_TIPOS ORDER BY ID");
    q->Next();
    ASSERT_EQ(q->RecNo(), 2);
    EXPECT_EQ(JsonToString(DataSetAsJsonObject(*q)), R"({"id":2,"nome":null,"ativo":false})");
    EXPECT_EQ(JsonToString(DataSetAsJsonArray(*q)),
              R"([{"id":1,"nome":"A\u00e7a\u00ed","ativo":true},{"id":2,"nome":null,"ativo":false}])");
    EXPECT_EQ(q->RecNo(), 2);
    EXPECT_EQ(q->FieldByName("ID").AsInteger(), 2);

    q->Next();
    ASSERT_TRUE(q->Eof());
    EXPECT_EQ(DataSetAsJsonArray(*q).size(), 2u);
    EXPECT_TRUE(q->Eof());

    q->First();
    EXPECT_EQ(JsonToString(DataSetAsJsonObject(*q)), R"({"id":1,"nome":"A\u00e7a\u00ed","ativo":true})");
    EXPECT_EQ(q->RecNo(), 1);
}

// uuid, json and array columns have no JSON form: both the array and the object form throw
// EConvertError naming the column lower-cased.
TEST_F(DataSetJsonTest, ColumnWithoutJsonFormStopsTheConversion) {
    struct Case {
        std::string Sql, Message;
    };
    const std::vector<Case> cases = {
        {"SELECT 1 AS ID, gen_random_uuid() AS \"CHAVE\"", "Cannot find type for field \"chave\""},
        {"SELECT 1 AS ID, '{\"a\":1}'::json AS \"Extra_JSON\"", "Cannot find type for field \"extra_json\""},
        {"SELECT ARRAY[1,2] AS LISTA", "Cannot find type for field \"lista\""},
    };
    for (const auto& c : cases) {
        auto q = Open(c.Sql);
        try {
            DataSetAsJsonArray(*q);
            ADD_FAILURE() << "no error for " << c.Sql;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
        EXPECT_THROW(DataSetAsJsonObject(*q), EConvertError) << c.Sql;
    }
}

// With kBase64LineLength, every 57 bytes make one 76-character line, and lines are joined by CR LF
// with none at the end. So 57 bytes give line1 alone, 58 add CR LF and OQ== for the last byte, and
// 114 give two full lines.
TEST(Base64, LinesOf76JoinedByCrLf) {
    auto bytes = [](int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b += static_cast<char>(i);
        return b;
    };
    const std::string line1 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4";
    struct Case {
        std::string Bytes, Expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {bytes(57), line1},
        {bytes(58), line1 + "\r\nOQ=="},
        {bytes(114), line1 + "\r\nOTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.Bytes, kBase64LineLength), c.Expected) << c.Bytes.size();
    // Without a line length the same 58 bytes come out unbroken.
    EXPECT_EQ(Base64Encode(bytes(58)), line1 + "OQ==");
}

}  // namespace
