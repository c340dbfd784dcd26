/*
 * Converts records described by TRecordInfo to and from JSON, fills them from query rows and
 * compares them field by field. TRecordInfo works out each field's JSON key and a case-insensitive
 * name table, and both readers use that table. Writing walks the fields through AppendValue and
 * recurses into nested records and lists. The tree reader matches an object's members to fields
 * and converts each one through ReadValue and ReadScalar. TRecordListReader takes
 * TJsonStreamParser events, buffers one list item at a time and replays it through the same two
 * functions, so both readers agree. StreamListText drives the streaming reader and falls back to
 * the tree reader when the list object holds more than one possible items member.
 */
#include "shared/RecordJson.h"
#include "shared/RecordJsonStream.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "shared/DBConnection.h"
#include "shared/Exceptions.h"
#include "shared/JsonStreamParser.h"
#include "shared/JsonText.h"

namespace qv {
namespace json = boost::json;

namespace {

// ASCII only: adding 32 maps 'A' (65) to 'a' (97); every other byte, including non-ASCII ones,
// comes back unchanged.
inline char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// FNV-1a over the lower-cased bytes.
inline uint32_t HashLower(std::string_view s) {
    // Each byte is lowered before it is mixed in, so keys that differ only in ASCII case hash
    // alike; that is what lets Lookup find a lowered name from any spelling.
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

// Drops one leading F or f and lowers the first remaining letter: "FCodigo" gives "codigo", "Nome"
// gives "nome", "F" gives "". Any name starting with f loses that letter, so "firstName" gives
// "irstName".
std::string JsonKeyOfField(std::string_view memberName) {
    std::string key(StartsWithF(memberName) ? memberName.substr(1) : memberName);
    if (!key.empty()) key[0] = LowerChar(key[0]);
    return key;
}

// ---- TRecordInfo ----------------------------------------------------------------------------

TRecordInfo::TRecordInfo(std::string className, std::vector<TRecordField> fields)
    : FClassName(std::move(className)), FFields(std::move(fields)) {
    // The table size is a power of two, at least 8 and at least four times the field count, so
    // masking with size-1 replaces a modulo. Each field adds at most two names, so at most half
    // the slots fill and every probe loop reaches a free slot. Example: 5 fields need 20, so the
    // size goes 8, 16, 32.
    size_t size = 8;
    while (size < FFields.size() * 4) size *= 2;
    // AddName and Lookup treat a slot as free when its Field is below zero.
    FSlots.assign(size, Slot{});
    // KeyPrefix is the quoted, escaped key followed by a colon, so a field "FNome" writes "nome":
    // ahead of its value in AppendRecordJson.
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
        // Two F-names that match once F is dropped and case is ignored (e.g. "FNome" and "Fnome")
        // would answer to the same member, so the class is refused.
        if (Lookup(low) >= 0)
            throw std::logic_error(FClassName + ": two fields named " + name + " without regard to case");
        AddName(std::move(low), static_cast<int>(i));
    }
    // Every field also answers to its whole lowered name unless that text is already taken. With
    // fields "FNome" and "Nome": "nome" already leads to FNome and "fnome" is added for it, so
    // Nome gets no entry of its own.
    for (size_t i = 0; i < FFields.size(); ++i) {
        std::string low = Lowered(FFields[i].Name);
        if (Lookup(low) < 0) AddName(std::move(low), static_cast<int>(i));
    }
}

// Names are owned through unique_ptr so the Text pointers kept in slots stay valid while FNames
// grows. Linear probing from the masked hash takes the first free slot; no check for duplicates is
// made here.
void TRecordInfo::AddName(std::string lowered, int field) {
    FNames.push_back(std::make_unique<std::string>(std::move(lowered)));
    const std::string* text = FNames.back().get();
    const uint32_t h = HashLower(*text);
    size_t i = h & (FSlots.size() - 1);
    while (FSlots[i].Field >= 0) i = (i + 1) & (FSlots.size() - 1);
    FSlots[i] = Slot{h, field, text};
}

// Probes from the same start as AddName and stops at the first free slot, giving -1 there. The
// cheap hash compare runs before the case-insensitive text compare; key may be in any case.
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

// A linear scan, unlike FindByKey: name matches a field's Name or its Key, ignoring case, and the
// first field in declaration order wins.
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
    // 24 bytes hold any 64-bit integer (at most 20 characters with the sign), so to_chars always
    // succeeds here.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes the value of one field at p. Date and DateTime go out as quoted ISO text, Time as its
// bare Value number, strings escaped with upper-case hex, lists in the list wrapper and an absent
// nested object as null.
void AppendValue(std::string& out, const TRecordField& f, const void* p) {
    switch (f.Type) {
        case TRecordFieldType::Integer:
            AppendInt(out, *static_cast<const int32_t*>(p));
            break;
        case TRecordFieldType::Int64:
            AppendInt(out, *static_cast<const int64_t*>(p));
            break;
        case TRecordFieldType::Real:
            AppendJsonFloat(out, *static_cast<const double*>(p));
            break;
        case TRecordFieldType::DateTime:
        case TRecordFieldType::Date:
            out += '"';
            AppendDateTimeIsoZ(out, *static_cast<const TDateTime*>(p));
            out += '"';
            break;
        case TRecordFieldType::Time:
            AppendJsonFloat(out, static_cast<const TDateTime*>(p)->Value);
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

// Every field is written, in declaration order, with no whitespace, e.g. {"codigo":1,"nome":"x"};
// a field is never left out because of its value.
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
    // The list wrapper that ReadRecordListJson reads back through its "listHelper" member; an
    // empty list gives {"ownsObjects":true,"listHelper":[]}.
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

// Every conversion error has the form "<what> for field <Name> of <ClassName>" and is thrown as
// EConvertError.
[[noreturn]] void BadValue(const TRecordInfo& info, const TRecordField& f, const char* what) {
    throw EConvertError(std::string(what) + " for field " + f.Name + " of " + info.ClassName());
}

// ISO 8601 date or date-time: "yyyy-mm-dd", optionally "Thh:nn[:ss[.fff]]" and a zone ("Z",
// "+hh:mm", "-hh:mm", "+hhmm", "+hh"). "Z" or no zone keeps the value as written; an explicit
// offset is taken away to give UTC.
bool ParseIsoDateTime(std::string_view s, TDateTime& out) {
    // Worked example: "Thh:nn" with "-03:00" gives offsetMin -180, and subtracting -180 minutes
    // moves 10:00 to 13:00 UTC. A date alone gives midnight, because the time parts start at 0.
    size_t i = 0;
    // Reads exactly n digits; i moves on only when all n are digits.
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
    // The calendar date is checked before any time part is read, so day 31 of a 30-day month fails
    // here.
    if (!IsValidDate(y, m, d)) return false;
    int offsetMin = 0;
    // The date and time may be split by T, t or a space.
    if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
        ++i;
        if (!digits(2, hh) || !lit(':') || !digits(2, nn)) return false;
        // Seconds are optional: "Thh:nn" alone passes, with ss left at 0.
        if (lit(':')) {
            if (!digits(2, ss)) return false;
            // ".5" gives 500 ms. ".1234" gives 100+20+3 = 123, and the fourth digit only advances
            // i. A dot with no digits fails.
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
        // The ranges are checked only after parsing, so "24:00" is refused.
        if (hh > 23 || nn > 59 || ss > 59) return false;
        // A zone is read only after a time part; a zone written after a bare date is left over and
        // fails at the end check.
        if (i < s.size()) {
            if (s[i] == 'Z' || s[i] == 'z') {
                ++i;
            } else if (s[i] == '+' || s[i] == '-') {
                const int sign = s[i] == '-' ? -1 : 1;
                ++i;
                int oh = 0, om = 0;
                if (!digits(2, oh)) return false;
                // The offset may be "+hh:mm", "+hhmm", or "+hh" when nothing follows it; "+03x"
                // fails because "x" is not two digits.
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
    // Any character left over after the parsed form refuses the whole text.
    if (i != s.size()) return false;
    out = EncodeDateTime(y, m, d, hh, nn, ss, ms);
    // The shift is done in whole milliseconds; an offset of "+00:00" gives 0 and leaves the value
    // as it is.
    if (offsetMin != 0) out = FromMilliseconds(ToMilliseconds(out) - offsetMin * 60000LL);
    // an offset can carry the first or the last day out of the calendar's range
    return IsValidDateTime(out);
}

// The whole text must be a number: from_chars takes no leading '+' or blanks, so " 12" and "+1"
// fail, and a text beyond the double range fails here as well.
bool ParseNumberText(std::string_view s, double& v) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// One JSON value as the readers see it: a scalar with its payload, or only the kind of an
// object or array. The tree reader and the streaming reader both convert through it, so a
// member gives the same field value (or the same error) whichever reads it.
struct TScalar {
    // Only the member that matches Kind holds data. S is a view into text owned elsewhere (the
    // tree's string or the stream reader's Text) and lives no longer than that text.
    json::kind Kind = json::kind::null;
    bool B = false;
    int64_t I = 0;
    uint64_t U = 0;
    double D = 0;
    std::string_view S;
};

// The string view points into v, so the scalar must not outlive v.
TScalar ScalarOf(const json::value& v) {
    TScalar s;
    s.Kind = v.kind();
    switch (v.kind()) {
        case json::kind::bool_:
            s.B = v.get_bool();
            break;
        case json::kind::int64:
            s.I = v.get_int64();
            break;
        case json::kind::uint64:
            s.U = v.get_uint64();
            break;
        case json::kind::double_:
            s.D = v.get_double();
            break;
        case json::kind::string:
            s.S = std::string_view(v.get_string().data(), v.get_string().size());
            break;
        default:
            break;
    }
    return s;
}

// Rebuilds a value from a scalar so that List and Object fields can reach ReadValue from
// ReadScalar. Object and array kinds, which carry no payload here, come back as null.
json::value ValueOf(const TScalar& s) {
    switch (s.Kind) {
        case json::kind::bool_:
            return json::value(s.B);
        case json::kind::int64:
            return json::value(s.I);
        case json::kind::uint64:
            return json::value(s.U);
        case json::kind::double_:
            return json::value(s.D);
        case json::kind::string:
            return json::value(json::string_view(s.S.data(), s.S.size()));
        default:
            return json::value(nullptr);
    }
}

// A finite number: JSON numbers beyond the double range (1e999) and the texts "inf" and "nan"
// are refused, so that no infinity or non-number reaches a record.
double NumberOf(const TRecordInfo& info, const TRecordField& f, const TScalar& v) {
    // Examples: true gives 1, "2.5" gives 2.5, "abc" gives "Invalid number"; object and array
    // kinds also fall to the default case.
    double d = 0;
    switch (v.Kind) {
        case json::kind::int64:
            return static_cast<double>(v.I);
        case json::kind::uint64:
            return static_cast<double>(v.U);
        case json::kind::double_:
            d = v.D;
            break;
        case json::kind::bool_:
            return v.B ? 1 : 0;
        case json::kind::string: {
            if (!ParseNumberText(v.S, d)) BadValue(info, f, "Invalid number");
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
TDateTime DateTimeNumberOf(const TRecordInfo& info, const TRecordField& f, const TScalar& v) {
    // The number may also come as text, since NumberOf parses strings; the range check then
    // refuses values that name no calendar moment.
    const TDateTime dt(NumberOf(info, f, v));
    if (!IsValidDateTime(dt))
        BadValue(info, f, ("Date and time value " + FormatJsonFloat(dt.Value) + " out of range").c_str());
    return dt;
}

// int64 values are taken as they are. uint64 values are checked against hi before the cast, so
// values above the int64 range never wrap. Anything else must be a whole finite number: 3.0 or "3"
// give 3, 3.5 fails, and the ±9.2e18 bound keeps the cast inside int64. For an Integer field,
// 3000000000 then fails the lo..hi check.
int64_t IntegerOf(const TRecordInfo& info, const TRecordField& f, const TScalar& v, int64_t lo, int64_t hi) {
    int64_t r;
    if (v.Kind == json::kind::int64) {
        r = v.I;
    } else if (v.Kind == json::kind::uint64) {
        if (v.U > static_cast<uint64_t>(hi)) BadValue(info, f, "Integer out of range");
        r = static_cast<int64_t>(v.U);
    } else {
        const double d = NumberOf(info, f, v);
        if (d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) BadValue(info, f, "Invalid integer");
        r = static_cast<int64_t>(d);
    }
    if (r < lo || r > hi) BadValue(info, f, "Integer out of range");
    return r;
}

// ReadScalar and ReadValue call each other for nested List and Object fields.
void ReadValue(const TRecordInfo& info, const TRecordField& f, void* p, const json::value& v);

// A scalar member into its field. Object and array kinds reach here only for scalar fields,
// where they are refused.
void ReadScalar(const TRecordInfo& info, const TRecordField& f, void* p, const TScalar& v) {
    // A null member leaves the field as it is (object references become null).
    if (v.Kind == json::kind::null) {
        if (f.Type == TRecordFieldType::Object) f.Nested.Reset(p);
        return;
    }
    // The Integer branch converts with int32 bounds, so the narrowing cast below is exact.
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
            // A string is read as ISO 8601 text; any other kind is read as a day count.
            if (v.Kind == json::kind::string) {
                // The shown text is cut at the first NUL because BadValue receives the message as
                // a C string and would stop there anyway.
                if (!ParseIsoDateTime(v.S, *static_cast<TDateTime*>(p)))
                    BadValue(info, f,
                             ("Invalid ISO 8601 date \"" + std::string(v.S.substr(0, v.S.find('\0'))) + "\"")
                                 .c_str());
            } else {
                *static_cast<TDateTime*>(p) = DateTimeNumberOf(info, f, v);
            }
            break;
        case TRecordFieldType::Time:
            *static_cast<TDateTime*>(p) = DateTimeNumberOf(info, f, v);
            break;
        // Only JSON true and false are taken; 1 or "true" give "Invalid boolean".
        case TRecordFieldType::Boolean:
            if (v.Kind != json::kind::bool_) BadValue(info, f, "Invalid boolean");
            *static_cast<bool*>(p) = v.B;
            break;
        // A text field takes any scalar: 12 gives "12", true gives "true", a double gives
        // FormatJsonFloat's text; object and array kinds are refused.
        case TRecordFieldType::String: {
            auto& dst = *static_cast<std::string*>(p);
            switch (v.Kind) {
                case json::kind::string:
                    dst.assign(v.S.data(), v.S.size());
                    break;
                case json::kind::int64:
                    dst = std::to_string(v.I);
                    break;
                case json::kind::uint64:
                    dst = std::to_string(v.U);
                    break;
                case json::kind::double_:
                    dst = FormatJsonFloat(v.D);
                    break;
                case json::kind::bool_:
                    dst = v.B ? "true" : "false";
                    break;
                default:
                    BadValue(info, f, "Invalid text");
            }
            break;
        }
        // Reached with scalars the stream reader kept, so a value such as 5 for an Object field
        // gets ReadValue's "Invalid object", as in the tree reader.
        case TRecordFieldType::List:
        case TRecordFieldType::Object:
            // nested records are read from the whole value
            ReadValue(info, f, p, ValueOf(v));
            break;
    }
}

// A null list keeps its contents and a null object reference is reset. A nested object is created
// through Nested.Create and then filled. Any other value for a scalar field goes to ReadScalar,
// where objects and arrays hit the type's error, e.g. "Invalid number" for an Integer.
void ReadValue(const TRecordInfo& info, const TRecordField& f, void* p, const json::value& v) {
    switch (f.Type) {
        case TRecordFieldType::List:
            if (v.is_null()) return;
            ReadRecordListJson(v, f.Nested.Info(), f.Nested, p);
            break;
        case TRecordFieldType::Object:
            if (v.is_null()) {
                f.Nested.Reset(p);
                return;
            }
            if (!v.is_object()) BadValue(info, f, "Invalid object");
            ReadRecordJson(v.get_object(), f.Nested.Info(), f.Nested.Create(p));
            break;
        default:
            ReadScalar(info, f, p, ScalarOf(v));
            break;
    }
}

inline bool KeyIs(std::string_view key, std::string_view lowered) {
    return EqualsLowered(key, lowered);
}

}  // namespace

// Members that match no field are skipped, and fields that no member names keep their current
// values, because the record is not reset here. Members in field order hit the quick check on
// fields[next].Key, ignoring case, and need no hash lookup; a member spelt as a whole field name
// ("fnome") always goes through FindByKey.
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
        // After a match the following field is the first one tried, so members in declaration
        // order stay on the quick path.
        next = static_cast<size_t>(idx) + 1;
        const TRecordField& f = fields[static_cast<size_t>(idx)];
        ReadValue(info, f, f.Ptr(rec), m.value());
    }
}

// The first member named "listHelper", in any case, is used; when the member right after it is
// named "items", that member's value is used instead. Only when v is an object is the list
// cleared, and it stays empty when no such member exists or its value is null. If an item fails,
// the items appended before it stay in the list.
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

// ---- streaming reader -----------------------------------------------------------------------

namespace {

// One message covers text that does not parse and a top value that is not an object.
const char* const kNotAnObject = "The input value is not a valid Object";

// One member of the list object that could hold the list's items ("listHelper" or "items" in
// any letter case), with the sink its items went to.
struct TCandidate {
    // Null covers both a null value and a value not yet seen; Other is any non-array value. Count
    // is the number of items handed to Sink.
    enum class TKind { Null, Array, Other };
    std::unique_ptr<TRecordSink> Sink;
    TKind Kind = TKind::Null;
    size_t Count = 0;
    std::string Error;  // the first error met among its items; later items are not read
};

// One member of the item being read: the field it fills and its value. A repeated name keeps
// its entry (the tree's rule: first place, last value).
struct TEntry {
    // A name spelt exactly as the field's key keeps kFieldKey, so its text is not copied into
    // Text; other spellings are located in Text by KeyPos and KeyLen.
    static constexpr uint32_t kFieldKey = UINT32_MAX;  // KeyPos of a name spelt as the field's key
    int Field = -1;
    uint32_t KeyPos = 0, KeyLen = 0;
    int SameField = -1;  // the field's previous entry (another spelling of its name)
    json::kind Kind = json::kind::null;
    bool B = false;
    int64_t I = 0;
    uint64_t U = 0;
    double D = 0;
    uint32_t StrPos = 0, StrLen = 0;
    int Tree = -1;  // a nested value, kept whole in Trees
    // A text for a text field under the first spelling of its name in the item: put in the
    // record at once (it cannot fail). The field's values under other spellings go in at the
    // item's end, after it, as the tree's order of the names has it; a later value of another
    // kind under this name too.
    bool Direct = false;
};

}  // namespace

// A state machine driven by parser events. Root waits for the top value, List for a key of the top
// object, ListValue for that key's value, Items for the next element of the items array, Item for
// a key of an item and ItemValue for its value. Skip passes over unwanted values by depth, and
// Capturing sends a nested item value to Builder.
struct TRecordListReader::TImpl {
    enum class TState { Root, List, ListValue, Items, Item, ItemValue, Done };

    const TRecordInfo& Info;
    // One record, refilled for each item: BeginItem resets it and EndItem hands the same pointer
    // to the sink.
    void* Record;
    void (*Reset)(void*);
    TSinkFactory NewSink;

    TState State = TState::Root;
    int Skip = 0;  // depth inside a value passed over
    bool Capturing = false;
    bool RootNull = false;
    bool RootNotObject = false;

    // The list object's member names in the order of first appearance, and per name its
    // candidate (null for names that cannot hold the items).
    std::vector<std::string> Names;
    std::unordered_map<std::string, size_t> NameIndex;
    std::vector<std::unique_ptr<TCandidate>> Slots;
    TCandidate* Current = nullptr;

    // The item being read.
    std::string Text;  // its keys and strings
    std::vector<TEntry> Entries;
    std::vector<int> FieldEntry;  // per field: its last entry, -1 for none
    std::vector<int> Touched;     // fields with an entry
    int Value = -1;               // the entry that takes the next value (-1: ignored)
    size_t NextField = 0;
    std::vector<json::value> Trees;
    // Trees captured for an item are allocated from this arena over ArenaBuffer, and all of them
    // are freed together when the next item starts.
    std::optional<json::monotonic_resource> Arena;
    alignas(std::max_align_t) unsigned char ArenaBuffer[4096];
    TJsonValueBuilder Builder;

    TImpl(const TRecordInfo& info, void* record, void (*reset)(void*), TSinkFactory newSink)
        : Info(info),
          Record(record),
          Reset(reset),
          NewSink(std::move(newSink)),
          FieldEntry(info.FieldCount(), -1) {}

    // Only the candidate's first error is kept; once it is set, Begin skips the candidate's later
    // items.
    void Fail(const std::string& message) {
        if (Current->Error.empty()) Current->Error = message;
    }

    void BeginItem() {
        // Trees go before the arena, because their values live in its memory.
        Trees.clear();
        Arena.reset();
        Text.clear();
        Entries.clear();
        // Only the fields this item touched are set back to -1, so the vector is not rewritten for
        // each item.
        for (int f : Touched) FieldEntry[static_cast<size_t>(f)] = -1;
        Touched.clear();
        NextField = 0;
        // Reset makes fields the item does not name start from the reset values rather than from
        // the previous item's values.
        Reset(Record);
        State = TState::Item;
    }

    // Replays the entries in order of first appearance: trees through ReadValue and scalars
    // through ReadScalar, the same conversions the tree reader uses. A conversion error marks the
    // candidate as failed and the item is not added, so Count counts only added items.
    void EndItem() {
        State = TState::Items;
        try {
            const auto& fields = Info.Fields();
            for (const TEntry& e : Entries) {
                if (e.Direct) continue;
                const TRecordField& f = fields[static_cast<size_t>(e.Field)];
                if (e.Tree >= 0) {
                    ReadValue(Info, f, f.Ptr(Record), Trees[static_cast<size_t>(e.Tree)]);
                } else {
                    TScalar v;
                    v.Kind = e.Kind;
                    v.B = e.B;
                    v.I = e.I;
                    v.U = e.U;
                    v.D = e.D;
                    v.S = std::string_view(Text.data() + e.StrPos, e.StrLen);
                    ReadScalar(Info, f, f.Ptr(Record), v);
                }
            }
        } catch (const EConvertError& e) {
            Fail(e.what());
            return;
        }
        Current->Sink->Add(Record);
        ++Current->Count;
    }

    // An exact byte match with the next field's key needs no copy of the key; a match that differs
    // only in case still takes the quick path, but its spelling is kept.
    void ItemKey(std::string_view key) {
        State = TState::ItemValue;
        const auto& fields = Info.Fields();
        // mostly the fields come in their order, spelt as their keys
        if (NextField < fields.size() && key.size() == fields[NextField].Key.size()) {
            const std::string& k = fields[NextField].Key;
            if (std::memcmp(key.data(), k.data(), key.size()) == 0)
                return ItemKeyFound(key, static_cast<int>(NextField), true);
            size_t i = 0;
            while (i < key.size() && LowerChar(key[i]) == LowerChar(k[i])) ++i;
            if (i == key.size()) return ItemKeyFound(key, static_cast<int>(NextField), false);
        }
        const int idx = Info.FindByKey(key);
        ItemKeyFound(key, idx, idx >= 0 && key == fields[static_cast<size_t>(idx)].Key);
    }

    // The key names field idx (-1: none); asKey: spelt exactly as the field's key.
    void ItemKeyFound(std::string_view key, int idx, bool asKey) {
        // An unknown key sets Value to -1, so its value is dropped or skipped. The spellings seen
        // for the field are chained through SameField: the same spelling again reuses its entry,
        // and a new spelling adds one. Example: "nome":"a", "Nome":"b", "nome":"c" writes "a" then
        // "c" directly, then "b" is replayed at the end, so the field holds "b".
        if (idx < 0) {
            Value = -1;
            return;
        }
        NextField = static_cast<size_t>(idx) + 1;
        int& head = FieldEntry[static_cast<size_t>(idx)];
        for (int e = head; e >= 0; e = Entries[static_cast<size_t>(e)].SameField) {
            if (KeyOf(Entries[static_cast<size_t>(e)]) == key) {
                Value = e;  // the same name again: its value replaces the first one's
                return;
            }
        }
        TEntry en;
        en.Field = idx;
        en.SameField = head;
        if (asKey) {
            en.KeyPos = TEntry::kFieldKey;  // the usual spelling: not copied
        } else {
            en.KeyPos = static_cast<uint32_t>(Text.size());
            en.KeyLen = static_cast<uint32_t>(key.size());
            Text.append(key.data(), key.size());
        }
        if (head < 0) Touched.push_back(idx);
        head = static_cast<int>(Entries.size());
        Value = head;
        Entries.push_back(en);
    }

    std::string_view KeyOf(const TEntry& e) const {
        if (e.KeyPos == TEntry::kFieldKey) return Info.Fields()[static_cast<size_t>(e.Field)].Key;
        return std::string_view(Text.data() + e.KeyPos, e.KeyLen);
    }

    // A new scalar under a known name replaces any nested value or direct text the entry held
    // before.
    TEntry* ScalarEntry() {
        State = TState::Item;
        if (Value < 0) return nullptr;
        TEntry& e = Entries[static_cast<size_t>(Value)];
        e.Tree = -1;
        e.Direct = false;
        return &e;
    }

    // A text for the entry: straight into a text field under the first spelling of its name in
    // the item (whatever comes under another spelling goes in at the item's end, after it), else
    // kept until the item's end.
    void SetText(TEntry& e, std::string_view text) {
        // SameField < 0 means this is the field's first spelling in the item; writing that text
        // straight into the record saves a copy into Text.
        const TRecordField& f = Info.Fields()[static_cast<size_t>(e.Field)];
        if (f.Type == TRecordFieldType::String && e.SameField < 0) {
            static_cast<std::string*>(f.Ptr(Record))->assign(text.data(), text.size());
            e.Direct = true;
            return;
        }
        // Other texts are kept as a position and length in Text, read back by EndItem.
        e.StrPos = static_cast<uint32_t>(Text.size());
        e.StrLen = static_cast<uint32_t>(text.size());
        Text.append(text.data(), text.size());
    }

    void StartCapture() {
        State = TState::Item;
        // An unknown key's nested value is skipped whole; Skip starts at 1 because its opening
        // event has already been handled.
        if (Value < 0) {
            Skip = 1;
            return;
        }
        Entries[static_cast<size_t>(Value)].Direct = false;
        // The arena is created on the first nested value of an item, not for items that have none.
        if (!Arena) Arena.emplace(ArenaBuffer, sizeof ArenaBuffer);
        Builder.Reset(json::storage_ptr(&*Arena));
        Capturing = true;
    }

    void EndCapture() {
        // Called at every nested end; capturing stops only when the outermost captured value is
        // closed.
        if (!Builder.Done()) return;
        Capturing = false;
        Trees.push_back(Builder.Release());
        Entries[static_cast<size_t>(Value)].Tree = static_cast<int>(Trees.size() - 1);
    }

    // Each distinct member name is recorded once, in order of first appearance. Each time
    // "listHelper" or "items" appears, in any case, it gets a fresh candidate and a new sink that
    // replaces any earlier one; values under other names are skipped.
    void ListKey(std::string_view key) {
        State = TState::ListValue;
        std::string name(key);
        size_t i;
        if (auto it = NameIndex.find(name); it != NameIndex.end()) {
            i = it->second;
        } else {
            i = Names.size();
            Names.push_back(name);
            NameIndex.emplace(std::move(name), i);
            Slots.emplace_back();
        }
        if (EqualsLowered(key, "listhelper") || EqualsLowered(key, "items")) {
            Slots[i] = std::make_unique<TCandidate>();  // a repeated name: the last value counts
            Slots[i]->Sink = NewSink();
            Current = Slots[i].get();
        } else {
            Current = nullptr;
        }
    }

    // A scalar where a value is expected.
    template <class Set>
    void Scalar(json::kind kind, Set set) {
        // A scalar at the root ends reading: null makes IsList false, anything else makes IsList
        // throw. A scalar as a list item fails the candidate.
        if (Skip) return;
        if (Capturing) {
            set(nullptr);
            return;
        }
        switch (State) {
            case TState::Root:
                if (kind == json::kind::null)
                    RootNull = true;
                else
                    RootNotObject = true;
                State = TState::Done;
                break;
            case TState::ListValue:
                if (Current)
                    Current->Kind =
                        kind == json::kind::null ? TCandidate::TKind::Null : TCandidate::TKind::Other;
                State = TState::List;
                break;
            case TState::Items:
                if (Current->Error.empty())
                    Fail("Item of the list of " + Info.ClassName() + " is not an object");
                break;
            case TState::ItemValue:
                if (TEntry* e = ScalarEntry()) {
                    e->Kind = kind;
                    set(e);
                }
                break;
            default:
                break;
        }
    }

    // Opening events. A top array is refused and skipped whole. A candidate's array enters Items.
    // A candidate's object marks it Other and is skipped, as is any non-candidate value. An item
    // object starts an item unless the candidate has already failed.
    void Begin(bool object) {
        if (Skip) {
            ++Skip;
            return;
        }
        if (Capturing) {
            object ? Builder.OnObjectBegin() : Builder.OnArrayBegin();
            return;
        }
        switch (State) {
            case TState::Root:
                if (object) {
                    State = TState::List;
                } else {
                    RootNotObject = true;
                    Skip = 1;
                    State = TState::Done;
                }
                break;
            case TState::ListValue:
                // State is set to List first so that, once a skipped value closes, the next
                // top-level key is read.
                State = TState::List;
                if (Current && !object) {
                    Current->Kind = TCandidate::TKind::Array;
                    State = TState::Items;
                } else {
                    if (Current) Current->Kind = TCandidate::TKind::Other;
                    Skip = 1;
                }
                break;
            case TState::Items:
                if (object && Current->Error.empty()) {
                    BeginItem();
                } else {
                    if (!object) Fail("Item of the list of " + Info.ClassName() + " is not an object");
                    Skip = 1;
                }
                break;
            case TState::ItemValue:
                StartCapture();
                if (Capturing) object ? Builder.OnObjectBegin() : Builder.OnArrayBegin();
                break;
            default:
                Skip = 1;
                break;
        }
    }

    // A skipped value's close only lowers Skip. Closing an item ends it, closing the items array
    // returns to the top object, and closing the top object ends reading.
    void End(bool object) {
        if (Skip) {
            --Skip;
            return;
        }
        if (Capturing) {
            object ? Builder.OnObjectEnd() : Builder.OnArrayEnd();
            EndCapture();
            return;
        }
        switch (State) {
            case TState::Item:
                EndItem();
                break;
            case TState::Items:
                State = TState::List;
                Current = nullptr;
                break;
            case TState::List:
                State = TState::Done;
                break;
            default:
                break;
        }
    }

    // The candidate the list's items come from, by the tree reader's rule; nullptr when the
    // list has no items member.
    const TCandidate* Chosen() const {
        // Uses ReadRecordListJson's rule over the recorded names: the first "listHelper", or the
        // name right after it when that one is "items".
        if (RootNotObject) throw EConvertError(kNotAnObject);
        for (size_t i = 0; i < Names.size(); ++i) {
            if (!EqualsLowered(Names[i], "listhelper")) continue;
            if (i + 1 < Names.size() && EqualsLowered(Names[i + 1], "items")) return Slots[i + 1].get();
            return Slots[i].get();
        }
        return nullptr;
    }
};

TRecordListReader::TRecordListReader(const TRecordInfo& info, void* record, void (*reset)(void*),
                                     TSinkFactory newSink)
    : F(std::make_unique<TImpl>(info, record, reset, std::move(newSink))) {}

TRecordListReader::~TRecordListReader() = default;

// Throws for a top value that is not an object; false only for a top null.
bool TRecordListReader::IsList() const {
    if (F->RootNotObject) throw EConvertError(kNotAnObject);
    return !F->RootNull;
}

// Null when the top value is null, no items member exists, or its value is null. A non-array value
// and the first item error are thrown only here, not while parsing.
TRecordSink* TRecordListReader::Result() const {
    if (!IsList()) return nullptr;
    const TCandidate* c = F->Chosen();
    if (!c || c->Kind == TCandidate::TKind::Null) return nullptr;
    if (c->Kind == TCandidate::TKind::Other)
        throw EConvertError("Items of the list of " + F->Info.ClassName() + " are not an array");
    if (!c->Error.empty()) throw EConvertError(c->Error);
    return c->Sink.get();
}

// Items actually handed to the chosen candidate's sink; 0 when there is no usable array, and item
// errors are not thrown here.
size_t TRecordListReader::Count() const {
    if (!IsList()) return 0;
    const TCandidate* c = F->Chosen();
    return c && c->Kind == TCandidate::TKind::Array ? c->Count : 0;
}

void TRecordListReader::OnObjectBegin() {
    F->Begin(true);
}
void TRecordListReader::OnArrayBegin() {
    F->Begin(false);
}
void TRecordListReader::OnObjectEnd() {
    F->End(true);
}
void TRecordListReader::OnArrayEnd() {
    F->End(false);
}

// Keys inside a skipped value are ignored, keys inside a captured value go to Builder, and other
// keys are read as top-object or item keys by state.
void TRecordListReader::OnKey(std::string_view key) {
    if (F->Skip) return;
    if (F->Capturing) {
        F->Builder.OnKey(key);
        return;
    }
    if (F->State == TImpl::TState::List)
        F->ListKey(key);
    else if (F->State == TImpl::TState::Item)
        F->ItemKey(key);
}

void TRecordListReader::OnString(std::string_view text) {
    // The setter gets nullptr while a value is being captured (the value goes to Builder) and the
    // entry otherwise.
    F->Scalar(json::kind::string, [&](TEntry* e) {
        if (!e) return F->Builder.OnString(text);
        F->SetText(*e, text);
    });
}
void TRecordListReader::OnInt64(int64_t v) {
    F->Scalar(json::kind::int64, [&](TEntry* e) { e ? void(e->I = v) : F->Builder.OnInt64(v); });
}
void TRecordListReader::OnUint64(uint64_t v) {
    F->Scalar(json::kind::uint64, [&](TEntry* e) { e ? void(e->U = v) : F->Builder.OnUint64(v); });
}
void TRecordListReader::OnDouble(double v, std::string_view text) {
    F->Scalar(json::kind::double_, [&](TEntry* e) { e ? void(e->D = v) : F->Builder.OnDouble(v, text); });
}
void TRecordListReader::OnBool(bool v) {
    F->Scalar(json::kind::bool_, [&](TEntry* e) { e ? void(e->B = v) : F->Builder.OnBool(v); });
}
// A null under a known item key only sets the entry's kind; ReadScalar then leaves the field as it
// is or resets an Object reference.
void TRecordListReader::OnNull() {
    F->Scalar(json::kind::null, [&](TEntry* e) {
        if (!e) F->Builder.OnNull();
    });
}

namespace detail {
namespace {

// Parses the text into a tree living in one arena, freed at once when reading ends, and hands
// the top object to read. false for empty text or null.
template <class Read>
bool ParseText(std::string_view text, Read read) {
    // Only space, tab, CR and LF are trimmed, and blank text gives false. Nesting is limited to 64
    // levels, and the arena frees the whole tree when the function returns.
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

// The list is filled by ReadRecordListJson; true when the text held an object.
bool ReadListText(std::string_view text, const TRecordInfo& info, const TNestedOps& ops, void* list) {
    return ParseText(text, [&](const json::value& v) { ReadRecordListJson(v, info, ops, list); });
}

// Same trimming and depth limit as ParseText, so both paths accept the same text. The list is
// cleared first and then filled item by item from the first candidate's sink.
bool StreamListText(std::string_view text, const TRecordInfo& info, const TNestedOps& ops, void* list,
                    void* record, void (*reset)(void*), void* (*append)(void* list, void* record)) {
    size_t b = 0, e = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    text = text.substr(b, e - b);
    if (text.empty()) return false;

    // The first member that could hold the items fills the list as it is read; should a second
    // one turn up (a name repeated, or "items" beside "listHelper"), the text is read again by
    // the tree reader, whose rule then picks among them.
    struct TListSink : TRecordSink {
        void* List;
        void* (*Append)(void*, void*);
        void Add(void* r) override { Append(List, r); }
    };
    int candidates = 0;
    TRecordSink* first = nullptr;
    ops.Clear(list);
    TRecordListReader reader(info, record, reset, [&]() -> std::unique_ptr<TRecordSink> {
        // From the second candidate on, the list is cleared and further items are dropped; the
        // tree reader fills the list afterwards.
        if (++candidates > 1) {
            ops.Clear(list);
            struct TDrop : TRecordSink {
                void Add(void*) override {}
            };
            return std::make_unique<TDrop>();
        }
        auto sink = std::make_unique<TListSink>();
        sink->List = list;
        sink->Append = append;
        first = sink.get();
        return sink;
    });
    TJsonStreamParser parser(reader, 64);
    parser.Write(text);
    try {
        parser.Finish();
    } catch (const EConvertError&) {
        // Any parse error clears what was streamed and is reported with the reader's one message.
        ops.Clear(list);
        throw EConvertError(kNotAnObject);
    }
    if (candidates > 1) return ReadListText(text, info, ops, list);
    // A top null gives false with the list empty.
    if (!reader.IsList()) return false;
    // Clears the list when the chosen member is not the one that filled it, e.g. a lone "items"
    // member or "listHelper": null. Result throws for a non-array value or an item error, and
    // items appended before that stay in the list.
    if (reader.Result() != first) ops.Clear(list);
    return true;
}

// The top object fills rec through ReadRecordJson; rec is not reset first.
bool ReadObjectText(std::string_view text, const TRecordInfo& info, void* rec) {
    return ParseText(text, [&](const json::value& v) { ReadRecordJson(v.get_object(), info, rec); });
}

}  // namespace detail

// ---- query rows -----------------------------------------------------------------------------

void SetFieldFromQuery(const TRecordField& f, void* rec, const TField& column) {
    // Maps each scalar type to the matching column accessor; all three date and time kinds take
    // AsDateTime, and nested fields are refused.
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
        // Fields with no Column are never filled from a row. With requireAll each column is looked
        // up with FieldByName; otherwise FindField is used, and a column it does not find leaves
        // the field unchanged.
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
    // Fields are compared in order and the first difference gives false. Lists must match in
    // length and item by item in order; two absent objects are equal, one absent and one present
    // are not.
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
