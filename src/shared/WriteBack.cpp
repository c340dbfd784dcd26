/*
 * Collects rows a web service confirmed and writes the confirmations back in one UPDATE per table.
 * Sent records each row's version as it was sent, Confirm (directly or through ConfirmIds, which
 * checks the reply's ids with WholeNumber) pairs a confirmed id with that version and an optional
 * value, and Execute or ExecuteAll bind the confirmed rows as parallel arrays. Bad reply items are
 * only logged through Ignore. ParseListReply, ReplyListItems and ReplyMember read list replies
 * into items and members.
 */
#include "shared/WriteBack.h"

#include <charconv>
#include <cmath>

#include "shared/DBConnection.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/RecordJson.h"
#include "shared/TextUtil.h"

namespace qv {

namespace {

// An array literal of the values, NULL for the missing ones; text elements in double quotes.
std::string ArrayLiteral(const std::vector<std::optional<std::string>>& values, bool quoted) {
    // Builds a PostgreSQL array literal such as {1,NULL,3}, or {"a\"b",NULL} when quoted; NULL
    // stays bare because a quoted "NULL" would be the text NULL.
    std::string out = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        if (!values[i]) {
            out += "NULL";
        } else if (!quoted) {
            out += *values[i];
        } else {
            out += '"';
            for (char c : *values[i]) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
        }
    }
    return out + "}";
}

bool IsTextType(const std::string& type) {
    // Types written with a length, such as varchar(20), and character varying match by prefix;
    // their values need quoting in the array literal.
    const std::string t = LowerAscii(type);
    return t == "text" || t == "varchar" || t.rfind("varchar", 0) == 0 || t.rfind("character", 0) == 0 ||
           t.rfind("char", 0) == 0;
}

}  // namespace

std::string NotAnId(const TJsonValue* value) {
    // A whole number within the full 64-bit range failed only the caller's narrower bounds, hence
    // the different wording.
    return WholeNumber(value, INT64_MIN, INT64_MAX) ? " is out of range" : " is not a whole number";
}

std::optional<int64_t> WholeNumber(const TJsonValue* value, int64_t lo, int64_t hi) {
    if (!value) return std::nullopt;
    int64_t n = 0;
    switch (value->kind()) {
        case boost::json::kind::int64:
            n = value->get_int64();
            break;
        case boost::json::kind::uint64:
            // Checked before the cast, which would wrap values past INT64_MAX.
            if (value->get_uint64() > static_cast<uint64_t>(hi)) return std::nullopt;
            n = static_cast<int64_t>(value->get_uint64());
            break;
        case boost::json::kind::double_: {
            const double d = value->get_double();
            // Only finite doubles with no fraction inside the int64 range convert: 3.0 gives 3,
            // while 3.5 and 1e19 give nothing; the upper bound is exclusive because 2^63 itself
            // does not fit.
            if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
                d >= 9223372036854775808.0)
                return std::nullopt;
            n = static_cast<int64_t>(d);
            break;
        }
        case boost::json::kind::string: {
            // text holding a whole number reads as that number, as everywhere in the program's JSON
            const auto& t = value->get_string();
            const char* first = t.data();
            const char* last = t.data() + t.size();
            // One leading plus is allowed since from_chars takes only a minus: "+42" gives 42,
            // while "42 " and "" give nothing.
            if (first != last && *first == '+') ++first;
            const auto [ptr, ec] = std::from_chars(first, last, n);
            if (t.empty() || ec != std::errc() || ptr != last) return std::nullopt;
            break;
        }
        default:
            return std::nullopt;
    }
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

std::string ReplyValueText(const TJsonValue* value) {
    if (!value) return "(none)";
    return JsonToString(*value);
}

TWriteBack::TWriteBack(std::string table, std::string valueColumn, std::string valueType,
                       std::vector<std::string> flags, std::string what)
    : FTable(std::move(table)),
      FValueColumn(std::move(valueColumn)),
      FValueType(std::move(valueType)),
      FFlags(std::move(flags)),
      FWhat(std::move(what)) {}

void TWriteBack::Sent(int64_t id, std::string version) {
    FSent[id] = std::move(version);
}

bool TWriteBack::Confirm(int64_t id, std::optional<std::string> value) {
    const auto sent = FSent.find(id);
    if (sent == FSent.end()) {
        Ignore("id " + std::to_string(id) + " was not sent");
        return false;
    }
    // Confirming the same id again replaces the value only when one is given, so an earlier value
    // survives a later confirmation without one.
    TRow& row = FConfirmed[id];
    row.Version = sent->second;
    if (value) row.Value = std::move(value);
    return true;
}

void TWriteBack::Ignore(const std::string& reason) const {
    WriteErrorLog(FWhat + ": reply item ignored, " + reason);
}

std::string TWriteBack::Statement(const std::string& prefix) const {
    const bool value = !FValueColumn.empty();
    std::string sql = "UPDATE " + FTable + " AS t SET";
    std::string sep = "\n";
    if (value) {
        // A row confirmed without a value gets NULL in VALOR and keeps its current value through
        // coalesce.
        sql += sep + FValueColumn + " = coalesce(r.VALOR, t." + FValueColumn + ")";
        sep = ",\n";
    }
    for (const std::string& flag : FFlags) {
        // A flag is cleared only while the row's xmin still equals the version Sent recorded for
        // it, so a row changed since then keeps its flag.
        sql += sep + flag + " = CASE WHEN t.xmin::text = r.VERSAO THEN 'N' ELSE t." + flag + " END";
        sep = ",\n";
    }
    // The arrays are unnested side by side, one row per confirmed id; the prefix keeps parameter
    // names apart when several statements share one query.
    sql += "\nFROM unnest(:" + prefix + "IDS::integer[]";
    if (value) sql += ", :" + prefix + "VALORES::" + FValueType + "[]";
    if (!FFlags.empty()) sql += ", :" + prefix + "VERSOES::text[]";
    sql += ") AS r(ID";
    if (value) sql += ", VALOR";
    if (!FFlags.empty()) sql += ", VERSAO";
    sql += ")\nWHERE t.ID = r.ID";
    return sql;
}

void TWriteBack::Bind(TQuery& q, const std::string& prefix) const {
    std::vector<std::optional<std::string>> ids, values, versions;
    ids.reserve(FConfirmed.size());
    values.reserve(FConfirmed.size());
    versions.reserve(FConfirmed.size());
    // in id order, so that concurrent writers meet the rows in one order
    for (const auto& [id, row] : FConfirmed) {
        ids.emplace_back(std::to_string(id));
        values.push_back(row.Value);
        versions.emplace_back(row.Version);
    }
    q.ParamByName(prefix + "IDS").AsString(ArrayLiteral(ids, false));
    if (!FValueColumn.empty())
        q.ParamByName(prefix + "VALORES").AsString(ArrayLiteral(values, IsTextType(FValueType)));
    if (!FFlags.empty()) q.ParamByName(prefix + "VERSOES").AsString(ArrayLiteral(versions, true));
}

int64_t TWriteBack::Execute(TQuery& q) const {
    if (FConfirmed.empty()) return 0;
    q.SetSQL(Statement());
    Bind(q);
    return q.ExecSQL();
}

int64_t TWriteBack::ExecuteAll(TQuery& q, std::initializer_list<const TWriteBack*> all) {
    std::vector<const TWriteBack*> present;
    for (const TWriteBack* wb : all)
        if (wb && !wb->FConfirmed.empty()) present.push_back(wb);
    if (present.empty()) return 0;
    std::string sql;
    // All but the last statement become WITH parts qv_w1, qv_w2, ... with prefixes W1_, W2_, ...;
    // the last is the main statement with W0_, so one execution updates every table, and a single
    // statement gets no WITH.
    for (size_t i = 0; i + 1 < present.size(); ++i) {
        sql += i == 0 ? "WITH " : ",\n";
        sql += "qv_w" + std::to_string(i + 1) + " AS (" +
               present[i]->Statement("W" + std::to_string(i + 1) + "_") + ")";
    }
    if (!sql.empty()) sql += "\n";
    sql += present.back()->Statement("W0_");
    q.SetSQL(sql);
    for (size_t i = 0; i + 1 < present.size(); ++i) present[i]->Bind(q, "W" + std::to_string(i + 1) + "_");
    present.back()->Bind(q, "W0_");
    return q.ExecSQL();
}

bool ConfirmIds(TWriteBack& wb, const TJsonValue* id, std::string_view idKey, const TJsonValue* value,
                std::string_view valueKey) {
    // Both ids are checked before anything is confirmed; either failure logs the offending value
    // and the reason, and confirms nothing.
    const auto rowId = WholeNumber(id);
    if (!rowId) {
        wb.Ignore(std::string(idKey) + " " + ReplyValueText(id) + NotAnId(id));
        return false;
    }
    const auto webId = WholeNumber(value);
    if (!webId) {
        wb.Ignore(std::string(valueKey) + " " + ReplyValueText(value) + " of id " + std::to_string(*rowId) +
                  NotAnId(value));
        return false;
    }
    return wb.Confirm(*rowId, std::to_string(*webId));
}

TJsonValue ParseListReply(std::string_view text) {
    const std::string t = Trim(text);
    // A blank reply reads as null, which ListReply accepts and ReplyListItems turns into no items.
    if (t.empty()) return nullptr;
    TJsonValue v;
    try {
        v = JsonParse(t);
    } catch (const EConvertError&) {
        throw EConvertError("The input value is not a valid Object");
    }
    return ListReply(std::move(v));
}

TJsonValue ListReply(TJsonValue v) {
    if (!v.is_null() && !v.is_object()) throw EConvertError("The input value is not a valid Object");
    return v;
}

std::vector<const TJsonObject*> ReplyListItems(const TJsonValue& list, const TRecordInfo& info) {
    std::vector<const TJsonObject*> out;
    if (!list.is_object()) return out;
    const TJsonObject& obj = list.get_object();
    const TJsonValue* items = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // The first member named listHelper in any case is taken; if the member directly after it
        // is named items, that one holds the list instead.
        if (!SameText(std::string_view(it->key().data(), it->key().size()), "listHelper")) continue;
        items = &it->value();
        const auto after = std::next(it);
        if (after != obj.end() &&
            SameText(std::string_view(after->key().data(), after->key().size()), "items"))
            items = &after->value();
        break;
    }
    // A missing or null list gives no items; any other non-array, or any item that is not an
    // object, throws.
    if (!items || items->is_null()) return out;
    if (!items->is_array())
        throw EConvertError("Items of the list of " + info.ClassName() + " are not an array");
    for (const TJsonValue& item : items->get_array()) {
        if (!item.is_object())
            throw EConvertError("Item of the list of " + info.ClassName() + " is not an object");
        out.push_back(&item.get_object());
    }
    return out;
}

const TJsonValue* ReplyMember(const TJsonObject& item, const TRecordInfo& info, std::string_view field) {
    const int wanted = info.FindByName(field);
    if (wanted < 0) return nullptr;
    const TJsonValue* found = nullptr;
    for (const auto& m : item)
        if (info.FindByKey(std::string_view(m.key().data(), m.key().size())) == wanted) found = &m.value();
    return found;
}

}  // namespace qv
