/*
 * Turns query results into JSON. Columns reads each column's lower-cased key and kind once, and it
 * rejects a kind that has no JSON form. RowObject then builds one object for the current row
 * through ValueOf. DataSetAsJsonArray walks the rows from First to Eof, then steps the query back
 * to the row it stood on. DataSetAsJsonObject converts only the current row and never moves the
 * query.
 */
#include "shared/DataSetJson.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "shared/Base64.h"
#include "shared/Exceptions.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace {

// One output column: its index in the query, its kind as read once, and the lower-cased name used
// as the JSON key.
struct TColumn {
    int Index;
    TFieldKind Kind;
    std::string Key;
};

// Column keys and kinds, checked once for the whole result: a kind without a JSON form stops
// the conversion before any row is written.
std::vector<TColumn> Columns(const TQuery& query, int count = -1) {
    std::vector<TColumn> cols;
    // A negative count takes every column; a count larger than the query's is cut to FieldCount,
    // so 3 on a two-column result yields two columns.
    const int n = count < 0 ? query.FieldCount() : std::min(count, query.FieldCount());
    cols.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const TField f = query.Field(i);
        TColumn c{i, f.Kind(), LowerText(f.Name())};
        if (c.Kind == TFieldKind::Other) throw EConvertError("Cannot find type for field \"" + c.Key + "\"");
        cols.push_back(std::move(c));
    }
    return cols;
}

TJsonValue ValueOf(const TField& f, TFieldKind kind) {
    // Each kind chooses its own NULL: the integer, float and boolean kinds write 0 or false, and
    // the other kinds write null.
    const bool null = f.IsNull();
    switch (kind) {
        case TFieldKind::String:
            if (null) return nullptr;
            return TJsonValue(boost::json::string_view(f.AsString()));
        case TFieldKind::SmallInt:
        case TFieldKind::Integer:
        case TFieldKind::LargeInt:
            return TJsonValue(null ? int64_t{0} : f.AsInteger());
        case TFieldKind::LongWord:
            if (null) return nullptr;
            // An oid is written as a string of decimal digits, not as a JSON number.
            return TJsonValue(boost::json::string_view(std::to_string(f.AsInteger())));
        case TFieldKind::Boolean:
            return TJsonValue(!null && f.AsBoolean());
        case TFieldKind::Float:
        case TFieldKind::BCD:
            return TJsonValue(null ? 0.0 : f.AsFloat());
        case TFieldKind::Currency:
            if (null) return nullptr;
            // Rounds to four decimals: 12.34567 becomes 123456.7, rounds to 123457 and gives
            // 12.3457.
            return TJsonValue(std::round(f.AsFloat() * 10000.0) / 10000.0);
        case TFieldKind::Date:
            if (null) return nullptr;
            return TJsonValue(boost::json::string_view(FormatDateTime("yyyy-mm-dd", f.AsDateTime())));
        case TFieldKind::Time:
            if (null) return nullptr;
            return TJsonValue(boost::json::string_view(FormatDateTime("hh:nn:ss", f.AsDateTime())));
        case TFieldKind::DateTime:
            if (null) return nullptr;
            return TJsonValue(boost::json::string_view(DateTimeToIsoZ(f.AsDateTime())));
        case TFieldKind::Blob:
            // No NULL test here: AsBytes reads a NULL as empty bytes.
            return TJsonValue(boost::json::string_view(Base64Encode(f.AsBytes(), kBase64LineLength)));
        case TFieldKind::Other:
            break;
    }
    // Reached only for Other, which Columns already refuses; it ensures every path either returns
    // or throws.
    throw EConvertError("Cannot find type for field \"" + LowerText(f.Name()) + "\"");
}

TJsonObject RowObject(const TQuery& query, const std::vector<TColumn>& cols) {
    TJsonObject row;
    row.reserve(cols.size());
    for (const TColumn& c : cols) JsonPut(row, c.Key, ValueOf(query.Field(c.Index), c.Kind));
    return row;
}

}  // namespace

TJsonArray DataSetAsJsonArray(TQuery& query) {
    return DataSetAsJsonArray(query, -1);
}

TJsonArray DataSetAsJsonArray(TQuery& query, int columns) {
    TJsonArray rows;
    // An empty result returns [] before Columns runs, so an unsupported column kind raises nothing
    // in that case.
    if (query.RecordCount() == 0) return rows;
    const std::vector<TColumn> cols = Columns(query, columns);
    const int current = query.RecNo();  // 0: past the last row
    rows.reserve(static_cast<size_t>(query.RecordCount()));
    for (query.First(); !query.Eof(); query.Next()) rows.emplace_back(RowObject(query, cols));
    // With current 0 the loop has already left the query past its last row, which is where it was.
    // Otherwise it steps from the first row until RecNo reaches the saved position: current 3
    // needs First plus two Next calls.
    if (current > 0) {
        query.First();
        while (query.RecNo() < current && !query.Eof()) query.Next();
    }
    return rows;
}

TJsonObject DataSetAsJsonObject(const TQuery& query) {
    // Columns is rebuilt on each call, so converting a single row still rejects an unsupported
    // column kind.
    return RowObject(query, Columns(query));
}

}  // namespace qv
