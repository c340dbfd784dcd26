#pragma once
#include "shared/DBConnection.h"
#include "shared/JsonToolkit.h"

namespace qv {

// Query rows as JSON. Each row is an object whose members follow the query's column order, keyed
// by the column name lower-cased; values by column kind:
//   text                                  string            NULL: null
//   smallint, integer, bigint             number            NULL: 0
//   oid (32-bit unsigned)                 string of digits  NULL: null
//   boolean                               true / false      NULL: false
//   real, double, numeric                 number            NULL: 0
//   money                                 number (at most four decimals)  NULL: null
//   date                                  "YYYY-MM-DD"      NULL: null
//   time                                  "hh:nn:ss"        NULL: null
//   timestamp                             "yyyy-mm-ddThh:nn:ss.zzzZ"      NULL: null
//   bytea                                 Base64, CR LF after every 76 characters  NULL: ""
// Any other kind raises EConvertError "Cannot find type for field "<key>"".

// All rows, from the first to the last, as an array of row objects ([] for no rows). The query's
// current row is the same afterwards.
TJsonArray DataSetAsJsonArray(TQuery& query);
// The same with only the first `columns` columns of each row: a statement can read, after the
// columns that travel, values of its own (a row version) that are no member of the objects.
TJsonArray DataSetAsJsonArray(TQuery& query, int columns);
// The current row as one object.
TJsonObject DataSetAsJsonObject(const TQuery& query);

}  // namespace qv
