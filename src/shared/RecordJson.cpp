#include "shared/RecordJson.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "shared/DBConnection.h"
#include "shared/Exceptions.h"
#include "shared/JsonText.h"

namespace qv {
namespace json = boost::json;

namespace {

inline char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// FNV-1a over the lower-cased bytes.
inline uint32_t HashLower(std::string_view s) {
    uint32_t h = 2166136261u;
    for (char c : s) {
        h ^= static_cast<unsigned char>(LowerChar(c));
        h *= 16777619u;
    }
    return h;
}

// lowered must already be lower case.
inline bool EqualsLowered(std::string_view s, std::string_view lowered) {
    if (s.size() != lowered.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (LowerChar(s[i]) != lowered[i]) return false;
    return true;
}

std::string Lowered(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = LowerChar(c);
    return r;
}

inline bool StartsWithF(std::string_view name) {
    return !name.empty() && (name[0] == 'F' || name[0] == 'f');
}

}  // namespace

std::string JsonKeyOfField(std::string_view memberName) {
    std::string key(StartsWithF(memberName) ? memberName.substr(1) : memberName);
    if (!key.empty()) key[0] = LowerChar(key[0]);
    return key;
}

// ---- TRecordInfo ----------------------------------------------------------------------------

TRecordInfo::TRecordInfo(std::string className, std::vector<TRecordField> fields)
    : FClassName(std::move(className)), FFields(std::move(fields)) {
    size_t size = 8;
    while (size < FFields.size() * 4) size *= 2;
    FSlots.assign(size, Slot{});
    for (auto& f : FFields) {
        f.Key = JsonKeyOfField(f.Name);
        f.KeyPrefix.clear();
        AppendJsonString(f.KeyPrefix, f.Key, THexCase::Upper);
        f.KeyPrefix += ':';
    }
    // A member "k" fills the field named "F" + k first, else the field named k: the first kind
    // of name goes in first so that it wins where both kinds would match.
    for (size_t i = 0; i < FFields.size(); ++i) {
        const std::string& name = FFields[i].Name;
        if (!StartsWithF(name)) continue;
        std::string low = Lowered(name.substr(1));
        if (Lookup(low) >= 0)
            throw std::logic_error(FClassName + ": two fields named " + name + " without regard to case");
        AddName(std::move(low), static_cast<int>(i));
    }
    for (size_t i = 0; i < FFields.size(); ++i) {
        std::string low = Lowered(FFields[i].Name);
        if (Lookup(low) < 0) AddName(std::move(low), static_cast<int>(i));
    }
}

void TRecordInfo::AddName(std::string lowered, int field) {
    FNames.push_back(std::make_unique<std::string>(std::move(lowered)));
    const std::string* text = FNames.back().get();
    const uint32_t h = HashLower(*text);
    size_t i = h & (FSlots.size() - 1);
    while (FSlots[i].Field >= 0) i = (i + 1) & (FSlots.size() - 1);
    FSlots[i] = Slot{h, field, text};
}

int TRecordInfo::Lookup(std::string_view key) const {
    const uint32_t h = HashLower(key);
    size_t i = h & (FSlots.size() - 1);
    while (FSlots[i].Field >= 0) {
        if (FSlots[i].Hash == h && EqualsLowered(key, *FSlots[i].Text)) return FSlots[i].Field;
        i = (i + 1) & (FSlots.size() - 1);
    }
    return -1;
}

int TRecordInfo::FindByKey(std::string_view key) const {
    return Lookup(key);
}

int TRecordInfo::FindByName(std::string_view name) const {
    for (size_t i = 0; i < FFields.size(); ++i) {
        const auto& f = FFields[i];
        if (EqualsLowered(name, Lowered(f.Name)) || EqualsLowered(name, Lowered(f.Key)))
            return static_cast<int>(i);
    }
    return -1;
}

// ---- writing --------------------------------------------------------------------------------

namespace {

template <class I>
inline void AppendInt(std::string& out, I v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const TRecordField& f, const void* p) {
    switch (f.Type) {
        case TRecordFieldType::Integer:
            AppendInt(out, *static_cast<const int32_t*>(p));
            break;
        case TRecordFieldType::Int64:
            AppendInt(out, *static_cast<const int64_t*>(p));
            break;
        case TRecordFieldType::Real:
            out += FormatJsonFloat(*static_cast<const double*>(p));
            break;
        case TRecordFieldType::DateTime:
        case TRecordFieldType::Date:
            out += '"';
            out += DateTimeToIsoZ(*static_cast<const TDateTime*>(p));
            out += '"';
            break;
        case TRecordFieldType::Time:
            out += FormatJsonFloat(static_cast<const TDateTime*>(p)->Value);
            break;
        case TRecordFieldType::Boolean:
            out += *static_cast<const bool*>(p) ? "true" : "false";
            break;
        case TRecordFieldType::String:
            AppendJsonString(out, *static_cast<const std::string*>(p), THexCase::Upper);
            break;
        case TRecordFieldType::List:
            AppendRecordListJson(out, f.Nested.Info(), f.Nested, p);
            break;
        case TRecordFieldType::Object: {
            const void* obj = f.Nested.Get(p);
            if (obj)
                AppendRecordJson(out, f.Nested.Info(), obj);
            else
                out += "null";
            break;
        }
    }
}

}  // namespace

void AppendRecordJson(std::string& out, const TRecordInfo& info, const void* rec) {
    out += '{';
    bool first = true;
    for (const auto& f : info.Fields()) {
        if (!first) out += ',';
        first = false;
        out += f.KeyPrefix;
        AppendValue(out, f, f.Ptr(rec));
    }
    out += '}';
}

void AppendRecordListJson(std::string& out, const TRecordInfo& info, const TNestedOps& ops,
                          const void* list) {
    out += "{\"ownsObjects\":true,\"listHelper\":[";
    const size_t n = ops.Count(list);
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        AppendRecordJson(out, info, ops.Item(list, i));
    }
    out += "]}";
}

// ---- reading --------------------------------------------------------------------------------

namespace {

[[noreturn]] void BadValue(const TRecordInfo& info, const TRecordField& f, const char* what) {
    throw EConvertError(std::string(what) + " for field " + f.Name + " of " + info.ClassName());
}

// ISO 8601 date or date-time: "yyyy-mm-dd", optionally "Thh:nn[:ss[.fff]]" and a zone ("Z",
// "+hh:mm", "-hh:mm", "+hhmm", "+hh"). "Z" or no zone keeps the value as written; an explicit
// offset is taken away to give UTC.
bool ParseIsoDateTime(std::string_view s, TDateTime& out) {
    size_t i = 0;
    auto digits = [&](size_t n, int& v) {
        if (i + n > s.size()) return false;
        v = 0;
        for (size_t k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    auto lit = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    int y, m, d, hh = 0, nn = 0, ss = 0, ms = 0;
    if (!digits(4, y) || !lit('-') || !digits(2, m) || !lit('-') || !digits(2, d)) return false;
    if (!IsValidDate(y, m, d)) return false;
    int offsetMin = 0;
    if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
        ++i;
        if (!digits(2, hh) || !lit(':') || !digits(2, nn)) return false;
        if (lit(':')) {
            if (!digits(2, ss)) return false;
            if (lit('.') || lit(',')) {
                // milliseconds: the first three fraction digits, further digits dropped
                int scale = 100;
                size_t count = 0;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                    if (count < 3) ms += (s[i] - '0') * scale;
                    scale /= 10;
                    ++count;
                    ++i;
                }
                if (count == 0) return false;
            }
        }
        if (hh > 23 || nn > 59 || ss > 59) return false;
        if (i < s.size()) {
            if (s[i] == 'Z' || s[i] == 'z') {
                ++i;
            } else if (s[i] == '+' || s[i] == '-') {
                const int sign = s[i] == '-' ? -1 : 1;
                ++i;
                int oh = 0, om = 0;
                if (!digits(2, oh)) return false;
                if (lit(':')) {
                    if (!digits(2, om)) return false;
                } else if (i < s.size()) {
                    if (!digits(2, om)) return false;
                }
                if (oh > 23 || om > 59) return false;
                offsetMin = sign * (oh * 60 + om);
            }
        }
    }
    if (i != s.size()) return false;
    out = EncodeDateTime(y, m, d, hh, nn, ss, ms);
    if (offsetMin != 0) out = FromMilliseconds(ToMilliseconds(out) - offsetMin * 60000LL);
    // an offset can carry the first or the last day out of the calendar's range
    return IsValidDateTime(out);
}

bool ParseNumberText(std::string_view s, double& v) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A finite number: JSON numbers beyond the double range (1e999) and the texts "inf" and "nan"
// are refused, so that no infinity or non-number reaches a record.
double NumberOf(const TRecordInfo& info, const TRecordField& f, const json::value& v) {
    double d = 0;
    switch (v.kind()) {
        case json::kind::int64:
            return static_cast<double>(v.get_int64());
        case json::kind::uint64:
            return static_cast<double>(v.get_uint64());
        case json::kind::double_:
            d = v.get_double();
            break;
        case json::kind::bool_:
            return v.get_bool() ? 1 : 0;
        case json::kind::string: {
            const auto& s = v.get_string();
            if (!ParseNumberText(std::string_view(s.data(), s.size()), d))
                BadValue(info, f, "Invalid number");
            break;
        }
        default:
            BadValue(info, f, "Invalid number");
    }
    if (!std::isfinite(d)) BadValue(info, f, "Number out of range");
    return d;
}

// A date, date-time or time of day given as a number (days since the zero date): only values
// that name a calendar moment are taken.
TDateTime DateTimeNumberOf(const TRecordInfo& info, const TRecordField& f, const json::value& v) {
    const TDateTime dt(NumberOf(info, f, v));
    if (!IsValidDateTime(dt))
        BadValue(info, f, ("Date and time value " + FormatJsonFloat(dt.Value) + " out of range").c_str());
    return dt;
}

int64_t IntegerOf(const TRecordInfo& info, const TRecordField& f, const json::value& v, int64_t lo,
                  int64_t hi) {
    int64_t r;
    if (v.is_int64()) {
        r = v.get_int64();
    } else if (v.is_uint64()) {
        if (v.get_uint64() > static_cast<uint64_t>(hi)) BadValue(info, f, "Integer out of range");
        r = static_cast<int64_t>(v.get_uint64());
    } else {
        const double d = NumberOf(info, f, v);
        if (d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) BadValue(info, f, "Invalid integer");
        r = static_cast<int64_t>(d);
    }
    if (r < lo || r > hi) BadValue(info, f, "Integer out of range");
    return r;
}

void ReadValue(const TRecordInfo& info, const TRecordField& f, void* p, const json::value& v) {
    // A null member leaves the field as it is (object references become null).
    if (v.is_null()) {
        if (f.Type == TRecordFieldType::Object) f.Nested.Reset(p);
        return;
    }
    switch (f.Type) {
        case TRecordFieldType::Integer:
            *static_cast<int32_t*>(p) = static_cast<int32_t>(IntegerOf(
                info, f, v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
            break;
        case TRecordFieldType::Int64:
            *static_cast<int64_t*>(p) = IntegerOf(info, f, v, std::numeric_limits<int64_t>::min(),
                                                  std::numeric_limits<int64_t>::max());
            break;
        case TRecordFieldType::Real:
            *static_cast<double*>(p) = NumberOf(info, f, v);
            break;
        case TRecordFieldType::DateTime:
        case TRecordFieldType::Date:
            if (v.is_string()) {
                const auto& s = v.get_string();
                if (!ParseIsoDateTime(std::string_view(s.data(), s.size()), *static_cast<TDateTime*>(p)))
                    BadValue(info, f, ("Invalid ISO 8601 date \"" + std::string(s.c_str()) + "\"").c_str());
            } else {
                *static_cast<TDateTime*>(p) = DateTimeNumberOf(info, f, v);
            }
            break;
        case TRecordFieldType::Time:
            *static_cast<TDateTime*>(p) = DateTimeNumberOf(info, f, v);
            break;
        case TRecordFieldType::Boolean:
            if (!v.is_bool()) BadValue(info, f, "Invalid boolean");
            *static_cast<bool*>(p) = v.get_bool();
            break;
        case TRecordFieldType::String: {
            auto& dst = *static_cast<std::string*>(p);
            switch (v.kind()) {
                case json::kind::string:
                    dst.assign(v.get_string().data(), v.get_string().size());
                    break;
                case json::kind::int64:
                    dst = std::to_string(v.get_int64());
                    break;
                case json::kind::uint64:
                    dst = std::to_string(v.get_uint64());
                    break;
                case json::kind::double_:
                    dst = FormatJsonFloat(v.get_double());
                    break;
                case json::kind::bool_:
                    dst = v.get_bool() ? "true" : "false";
                    break;
                default:
                    BadValue(info, f, "Invalid text");
            }
            break;
        }
        case TRecordFieldType::List:
            ReadRecordListJson(v, f.Nested.Info(), f.Nested, p);
            break;
        case TRecordFieldType::Object:
            if (!v.is_object()) BadValue(info, f, "Invalid object");
            ReadRecordJson(v.get_object(), f.Nested.Info(), f.Nested.Create(p));
            break;
    }
}

inline bool KeyIs(std::string_view key, std::string_view lowered) {
    return EqualsLowered(key, lowered);
}

}  // namespace

void ReadRecordJson(const json::object& obj, const TRecordInfo& info, void* rec) {
    const auto& fields = info.Fields();
    const size_t n = fields.size();
    size_t next = 0;  // members usually come in field order: try the next field's key first
    for (const auto& m : obj) {
        const std::string_view key(m.key().data(), m.key().size());
        int idx = -1;
        if (next < n && key.size() == fields[next].Key.size()) {
            const std::string& k = fields[next].Key;
            size_t i = 0;
            while (i < key.size() && LowerChar(key[i]) == LowerChar(k[i])) ++i;
            if (i == key.size()) idx = static_cast<int>(next);
        }
        if (idx < 0) idx = info.FindByKey(key);
        if (idx < 0) continue;
        next = static_cast<size_t>(idx) + 1;
        const TRecordField& f = fields[static_cast<size_t>(idx)];
        ReadValue(info, f, f.Ptr(rec), m.value());
    }
}

void ReadRecordListJson(const json::value& v, const TRecordInfo& info, const TNestedOps& ops, void* list) {
    if (!v.is_object()) throw EConvertError("List of " + info.ClassName() + " is not a JSON object");
    const json::object& obj = v.get_object();
    const json::value* items = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string_view key(it->key().data(), it->key().size());
        if (!KeyIs(key, "listhelper")) continue;
        items = &it->value();
        auto after = std::next(it);
        if (after != obj.end() && KeyIs(std::string_view(after->key().data(), after->key().size()), "items"))
            items = &after->value();
        break;
    }
    ops.Clear(list);
    if (!items || items->is_null()) return;
    if (!items->is_array())
        throw EConvertError("Items of the list of " + info.ClassName() + " are not an array");
    for (const auto& item : items->get_array()) {
        if (!item.is_object())
            throw EConvertError("Item of the list of " + info.ClassName() + " is not an object");
        ReadRecordJson(item.get_object(), info, ops.Append(list));
    }
}

namespace detail {
namespace {

const char* const kNotAnObject = "The input value is not a valid Object";

// Parses the text into a tree living in one arena, freed at once when reading ends, and hands
// the top object to read. false for empty text or null.
template <class Read>
bool ParseText(std::string_view text, Read read) {
    size_t b = 0, e = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    text = text.substr(b, e - b);
    if (text.empty()) return false;
    json::monotonic_resource mr;
    json::parse_options opt;
    opt.max_depth = 64;
    boost::system::error_code ec;
    const json::value v = json::parse(text, ec, &mr, opt);
    // Text that does not parse and JSON that is not an object are both refused with the
    // reader's one message for them.
    if (ec) throw EConvertError(kNotAnObject);
    if (v.is_null()) return false;
    if (!v.is_object()) throw EConvertError(kNotAnObject);
    read(v);
    return true;
}

}  // namespace

bool ReadListText(std::string_view text, const TRecordInfo& info, const TNestedOps& ops, void* list) {
    return ParseText(text, [&](const json::value& v) { ReadRecordListJson(v, info, ops, list); });
}

bool ReadObjectText(std::string_view text, const TRecordInfo& info, void* rec) {
    return ParseText(text, [&](const json::value& v) { ReadRecordJson(v.get_object(), info, rec); });
}

}  // namespace detail

// ---- query rows -----------------------------------------------------------------------------

void SetFieldFromQuery(const TRecordField& f, void* rec, const TField& column) {
    void* p = f.Ptr(rec);
    switch (f.Type) {
        case TRecordFieldType::Integer:
            *static_cast<int32_t*>(p) = static_cast<int32_t>(column.AsInteger());
            break;
        case TRecordFieldType::Int64:
            *static_cast<int64_t*>(p) = column.AsInteger();
            break;
        case TRecordFieldType::Real:
            *static_cast<double*>(p) = column.AsFloat();
            break;
        case TRecordFieldType::DateTime:
        case TRecordFieldType::Date:
        case TRecordFieldType::Time:
            *static_cast<TDateTime*>(p) = column.AsDateTime();
            break;
        case TRecordFieldType::Boolean:
            *static_cast<bool*>(p) = column.AsBoolean();
            break;
        case TRecordFieldType::String:
            *static_cast<std::string*>(p) = column.AsString();
            break;
        case TRecordFieldType::List:
        case TRecordFieldType::Object:
            throw EConvertError("Field " + f.Name + " cannot be filled from a column");
    }
}

void FillRecordFromQuery(const TRecordInfo& info, void* rec, const TQuery& query, bool requireAll) {
    for (const auto& f : info.Fields()) {
        if (f.Column.empty()) continue;
        if (requireAll) {
            SetFieldFromQuery(f, rec, query.FieldByName(f.Column));
        } else if (auto col = query.FindField(f.Column)) {
            SetFieldFromQuery(f, rec, *col);
        }
    }
}

// ---- equality -------------------------------------------------------------------------------

bool RecordEquals(const TRecordInfo& info, const void* a, const void* b) {
    for (const auto& f : info.Fields()) {
        const void* pa = f.Ptr(a);
        const void* pb = f.Ptr(b);
        switch (f.Type) {
            case TRecordFieldType::Integer:
                if (*static_cast<const int32_t*>(pa) != *static_cast<const int32_t*>(pb)) return false;
                break;
            case TRecordFieldType::Int64:
                if (*static_cast<const int64_t*>(pa) != *static_cast<const int64_t*>(pb)) return false;
                break;
            case TRecordFieldType::Real:
                if (*static_cast<const double*>(pa) != *static_cast<const double*>(pb)) return false;
                break;
            case TRecordFieldType::DateTime:
            case TRecordFieldType::Date:
            case TRecordFieldType::Time:
                // date-times hold milliseconds: equal when they name the same millisecond
                if (ToMilliseconds(*static_cast<const TDateTime*>(pa)) !=
                    ToMilliseconds(*static_cast<const TDateTime*>(pb)))
                    return false;
                break;
            case TRecordFieldType::Boolean:
                if (*static_cast<const bool*>(pa) != *static_cast<const bool*>(pb)) return false;
                break;
            case TRecordFieldType::String:
                if (*static_cast<const std::string*>(pa) != *static_cast<const std::string*>(pb))
                    return false;
                break;
            case TRecordFieldType::List: {
                const auto& ops = f.Nested;
                const size_t n = ops.Count(pa);
                if (n != ops.Count(pb)) return false;
                for (size_t i = 0; i < n; ++i)
                    if (!RecordEquals(ops.Info(), ops.Item(pa, i), ops.Item(pb, i))) return false;
                break;
            }
            case TRecordFieldType::Object: {
                const void* oa = f.Nested.Get(pa);
                const void* ob = f.Nested.Get(pb);
                if (!oa || !ob) {
                    if (oa != ob) return false;
                } else if (!RecordEquals(f.Nested.Info(), oa, ob)) {
                    return false;
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace qv
