/*
 * Builds identifiers for SQL text: QuoteIdentifier wraps any name, and TTableColumns lets a name
 * through only when the table's column list, read once by the constructor, holds its ASCII
 * lower-case form.
 */
#include "shared/SqlIdentifier.h"

#include "shared/DBConnection.h"
#include "shared/Exceptions.h"
#include "shared/TextUtil.h"

namespace qv {

std::string QuoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char ch : name) {
        // Each embedded quote is doubled, so a"b becomes "a""b" and the name cannot close the
        // identifier early.
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

TTableColumns::TTableColumns(TQuery& q, const std::string& table) : FTable(table) {
    q.SetSQL(
        "SELECT column_name FROM information_schema.columns "
        "WHERE table_schema = current_schema() AND table_name = :TABLE_NAME");
    q.ParamByName("TABLE_NAME").AsString(LowerAscii(table));
    q.Open();
    for (; !q.Eof(); q.Next()) FColumns.insert(q.Field(0).AsString());
    q.Close();
}

bool TTableColumns::Has(const std::string& name) const {
    // An empty name never matches; any other is looked up after ASCII lower-casing, the same
    // folding the constructor applies to the table name.
    return !name.empty() && FColumns.count(LowerAscii(name)) > 0;
}

std::string TTableColumns::Quoted(const std::string& name, const std::string& what) const {
    if (!Has(name))
        throw EDatabaseError((what.empty() ? "" : what + " ") + "'" + name + "' is not a column of " +
                             FTable);
    return QuoteIdentifier(LowerAscii(name));
}

}  // namespace qv
