// Transactions as scopes on a real database: rolled back unless committed, savepoints undoing
// only their own work, a commit the server refused, and a connection lost inside a transaction.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "shared/DBConnection.h"
#include "shared/Exceptions.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

class TransactionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db = new qvtest::TestDatabase({}); }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }
    static qvtest::TestDatabase* db;

    void SetUp() override {
        db->Exec("DROP TABLE IF EXISTS T; CREATE TABLE T (X integer PRIMARY KEY, NOME varchar(5))");
        con = db->Connect();
    }
    IDBConnectionPtr con;

    void Insere(int x, const std::string& nome = "ok") {
        auto q = con->GetQruery();
        q->SetSQL("INSERT INTO T (X, NOME) VALUES (:X, :NOME)");
        q->ParamByName("X").AsInteger(x);
        q->ParamByName("NOME").AsString(nome);
        q->ExecSQL();
    }
    static std::string Linhas() {
        return db->Scalar("SELECT coalesce(string_agg(X::text, ',' ORDER BY X), '') FROM T");
    }
    // Ends the connection's server process from outside, as an administrator would.
    void Mata() {
        auto q = con->GetQruery();
        q->SetSQL("SELECT pg_backend_pid() AS PID");
        q->Open();
        db->Exec("SELECT pg_terminate_backend(" + q->FieldByName("PID").AsString() + ")");
    }
};
qvtest::TestDatabase* TransactionTest::db = nullptr;

TEST_F(TransactionTest, RolledBackUnlessCommitted) {
    {
        TTransaction tx(*con);
        Insere(1);
        EXPECT_TRUE(con->InTransaction());
    }
    EXPECT_EQ(Linhas(), "");
    EXPECT_FALSE(con->InTransaction());
    try {
        TTransaction tx(*con);
        Insere(2);
        throw std::runtime_error("falhou");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(Linhas(), "");
    {
        TTransaction tx(*con);
        Insere(3);
        tx.Commit();
        EXPECT_FALSE(tx.Active());
    }
    {
        TTransaction tx(*con);
        Insere(4);
        tx.Rollback();
    }
    EXPECT_EQ(Linhas(), "3");
    // an array execution inside the transaction goes with it
    {
        TTransaction tx(*con);
        auto q = con->GetQruery();
        q->SetSQL("INSERT INTO T (X) VALUES (:X)");
        for (int i = 0; i < 3; ++i) q->ParamByName("X").AsInteger(10 + i, i);
        q->SetArraySize(3);
        EXPECT_EQ(q->Execute(3), 3);
    }
    EXPECT_EQ(Linhas(), "3");
}

TEST_F(TransactionTest, SavepointUndoesOnlyItsOwnWork) {
    TTransaction tx(*con);
    Insere(1);
    {
        TSavepoint sp(tx);
        Insere(2);
    }  // left without Commit: undone
    {
        TSavepoint sp(*con);
        Insere(3);
        sp.Commit();
    }
    try {
        TSavepoint sp(tx);
        Insere(4);
        Insere(5, "longo demais");
        sp.Commit();
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("value too long"), std::string::npos) << e.what();
    }
    Insere(6);  // the transaction goes on
    {
        TSavepoint fora(tx);
        TSavepoint dentro(tx);
        Insere(7);
        dentro.Commit();
        fora.Rollback();
    }
    tx.Commit();
    EXPECT_EQ(Linhas(), "1,3,6");
}

TEST_F(TransactionTest, CommitOfATransactionWhoseStatementFailedRaises) {
    {
        TTransaction tx(*con);
        Insere(1);
        EXPECT_THROW(Insere(1), EDatabaseError);  // duplicate key, no savepoint
        try {
            tx.Commit();
            ADD_FAILURE() << "the commit did not raise";
        } catch (const EDatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("rolled back"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(Linhas(), "");
    Insere(2);  // the connection is usable again, in automatic commit
    EXPECT_EQ(Linhas(), "2");
}

TEST_F(TransactionTest, LostConnectionIsNeverReopenedInsideTheTransaction) {
    {
        TTransaction tx(*con);
        Insere(1);
        Mata();
        // the statement after the loss fails, and so does every one after it: none of them runs
        // alone on a new connection
        EXPECT_THROW(Insere(2), EDatabaseError);
        try {
            Insere(3);
            ADD_FAILURE() << "a statement ran after the connection was lost";
        } catch (const EDatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("lost inside a transaction"), std::string::npos) << e.what();
        }
        EXPECT_THROW(TSavepoint sp(tx), EDatabaseError);
        EXPECT_THROW(tx.Commit(), EDatabaseError);
    }
    EXPECT_EQ(Linhas(), "");
    // once the transaction has gone the connection opens again
    Insere(4);
    EXPECT_EQ(Linhas(), "4");

    // a savepoint that cannot be rolled back leaves a transaction that cannot commit
    {
        TTransaction tx(*con);
        Insere(5);
        try {
            TSavepoint sp(tx);
            Insere(6);
            Mata();
            Insere(7);
        } catch (const EDatabaseError&) {
        }
        EXPECT_FALSE(con->Connected());
        EXPECT_THROW(tx.Commit(), EDatabaseError);
    }
    EXPECT_EQ(Linhas(), "4");
}

TEST_F(TransactionTest, TransactionsDoNotNestAndSavepointsNeedOne) {
    EXPECT_THROW(TSavepoint sp(*con), EDatabaseError);
    TTransaction tx(*con);
    EXPECT_THROW(TTransaction outra(*con), EDatabaseError);
    Insere(1);
    tx.Commit();
    EXPECT_EQ(Linhas(), "1");
}

}  // namespace
