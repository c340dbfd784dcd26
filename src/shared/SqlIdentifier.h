#pragma once

#include <set>
#include <string>

namespace qv {

class TQuery;

// A name as an SQL identifier in double quotes, embedded quotes doubled.
std::string QuoteIdentifier(const std::string& name);

// The real columns of one table of the current schema, read once from the catalogue. A column
// name that comes from data (a stock location's name, a price-table index, a settings column) is
// written into a statement only through this check: the name must denote an existing column, and
// it is then quoted with the catalogue's own spelling, so it can never change what the statement
// does.
class TTableColumns {
public:
    // `table` as statements write it (bare); the catalogue holds it in lower case.
    TTableColumns(TQuery& q, const std::string& table);

    // Whether `name` written bare would denote one of the columns (the server folds it to lower case).
    bool Has(const std::string& name) const;
    // The quoted column `name` denotes; anything else raises EDatabaseError
    // "<what> '<name>' is not a column of <TABLE>" (`what` left out when empty).
    std::string Quoted(const std::string& name, const std::string& what = "") const;

private:
    std::string FTable;
    std::set<std::string> FColumns;
};

}  // namespace qv
