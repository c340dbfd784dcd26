// One array execution of 5,000 wide rows against one round trip per row, on the test server.
// Prints rows per second for each way and the ratio.
#include <chrono>
#include <cstdio>
#include <string>

#include "shared/DBConnection.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

// kRows is both the row count of each run and the array size, so every row of the array run gets
// its own slot.
constexpr int kRows = 5000;
constexpr int kCols = 40;

// Builds an INSERT of ID plus C0..C(kCols-1) as named parameters; with two columns it would be
// "INSERT INTO T (ID, C0, C1) VALUES (:ID, :C0, :C1)".
std::string InsertSql(const char* table) {
    std::string cols, vals;
    for (int c = 0; c < kCols; ++c) {
        cols += (c ? ", C" : "C") + std::to_string(c);
        vals += (c ? ", :C" : ":C") + std::to_string(c);
    }
    return std::string("INSERT INTO ") + table + " (ID, " + cols + ") VALUES (:ID, " + vals + ")";
}

// Sets one row's parameters in slot row. The c % 4 cycle must match the column types in main's
// DDL. For id 3: C1 gets 2.5, and C2 gets the date 2025-03-04.
void Fill(TQuery& q, int id, size_t row) {
    q.ParamByName("ID").AsInteger(id, row);
    for (int c = 0; c < kCols; ++c) {
        auto& p = q.ParamByName("C" + std::to_string(c));
        if (c % 4 == 0) p.AsInteger(id * c, row);
        else if (c % 4 == 1) p.AsFloat(id * 0.5 + c, row);
        else if (c % 4 == 2) p.AsDate(EncodeDate(2025, 1 + c % 12, 1 + id % 28), row);
        else p.AsString("Texto da coluna " + std::to_string(c) + " da linha " + std::to_string(id), row);
    }
}

}  // namespace

int main() {
    qvtest::TestDatabase db({});
    std::string ddl;
    // Both tables get identical columns, so the two runs write rows of the same shape.
    for (const char* t : {"ROWWISE", "ARRAYED"}) {
        ddl += std::string("CREATE TABLE ") + t + " (ID integer PRIMARY KEY";
        for (int c = 0; c < kCols; ++c) {
            const char* type = c % 4 == 0 ? "integer" : c % 4 == 1 ? "numeric(15,4)" : c % 4 == 2 ? "date" : "varchar(80)";
            ddl += ", C" + std::to_string(c) + " " + type;
        }
        ddl += ");";
    }
    db.Exec(ddl);
    auto con = db.Connect();
    con->Connected(true);
    using Clock = std::chrono::steady_clock;

    auto q = con->GetQruery();
    q->SetSQL(InsertSql("ROWWISE"));
    // Round trips are counted as a difference, so connecting and setup are excluded.
    uint64_t trips0 = con->RoundTrips();
    auto t0 = Clock::now();
    // One transaction around the loop means the row-by-row time measures one execution per row,
    // not one commit per row.
    con->StartTransaction();
    for (int i = 1; i <= kRows; ++i) {
        Fill(*q, i, 0);
        q->ExecSQL();
    }
    con->Commit();
    const double rowwise = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t rowTrips = con->RoundTrips() - trips0;

    auto a = con->GetQruery();
    a->SetSQL(InsertSql("ARRAYED"));
    a->SetArraySize(kRows);
    // The slots are filled before the clock starts, so the arrayed time covers only Execute. Slot
    // i - 1 is zero-based.
    for (int i = 1; i <= kRows; ++i) Fill(*a, i, static_cast<size_t>(i - 1));
    trips0 = con->RoundTrips();
    t0 = Clock::now();
    a->Execute(kRows);
    const double arrayed = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t arrTrips = con->RoundTrips() - trips0;

    // kCols + 1 counts the ID column.
    std::printf("%d rows of %d columns\n", kRows, kCols + 1);
    std::printf("one round trip per row : %8.3f s  %9.0f rows/s  (%llu round trips)\n", rowwise, kRows / rowwise,
                static_cast<unsigned long long>(rowTrips));
    std::printf("one array execution    : %8.3f s  %9.0f rows/s  (%llu round trip)\n", arrayed, kRows / arrayed,
                static_cast<unsigned long long>(arrTrips));
    // A value above 1 means the array execution was faster.
    std::printf("ratio (array / per row): %.2fx\n", rowwise / arrayed);
    return 0;
}
