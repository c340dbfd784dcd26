/*
 * Wraps Boost.JSON with the program's rules. JsonParse feeds the whole text to a stream parser and
 * turns any parse error into EConvertError with a byte offset. The JsonWrite overloads recurse
 * through objects, arrays and values, and hand string escaping and float text to JsonText. Member
 * access goes through JsonFind, which tries the exact key and then a case-insensitive scan;
 * JsonPut and JsonGet build on it, so a differently cased name reuses the existing member. The
 * non-const getters and JsonAs readers create missing members or empty containers in place, while
 * the const forms return shared static null or empty values and never change the tree.
 */
#include "shared/JsonToolkit.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "shared/Exceptions.h"
#include "shared/JsonText.h"
#include "shared/TextUtil.h"

namespace qv {

namespace {

// Views the Boost string's bytes without copying; the view is valid only while that string lives.
std::string_view View(const boost::json::string& s) {
    return {s.data(), s.size()};
}

// Names a value's kind for error messages; int64, uint64 and double all read as "a number", so
// messages do not show how a number was stored.
const char* KindName(const TJsonValue& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "a number";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::object:
            return "an object";
    }
    return "a value";
}

// A single static null that the const getters return for absent members, so a reader gets a
// reference without the tree being changed.
const TJsonValue& SharedNull() {
    static const TJsonValue kNull;
    return kNull;
}

}  // namespace

// ---- parse ------------------------------------------------------------------------------------

TJsonValue JsonParse(std::string_view text, boost::json::storage_ptr storage) {
    // Blank or all-blank text is refused here, so its message is this one rather than the parser's
    // error for incomplete input.
    if (Trim(text).empty()) throw EConvertError("Invalid JSON text: the text is empty");
    boost::json::stream_parser parser;
    // The returned tree allocates from this storage; a default storage_ptr means the default heap.
    parser.reset(std::move(storage));
    boost::system::error_code ec;
    // On an error, used is the number of bytes consumed before it, which becomes the reported
    // offset.
    const size_t used = parser.write(text.data(), text.size(), ec);
    if (!ec) parser.finish(ec);
    if (ec) {
        // An incomplete text ran out before the value closed, so its offset is the text's length:
        // "[1," reports offset 3.
        throw EConvertError("Invalid JSON text at offset " +
                            std::to_string(ec == boost::json::error::incomplete ? text.size() : used) + ": " +
                            ec.message());
    }
    return parser.release();
}

TJsonObject JsonParseObject(std::string_view text, boost::json::storage_ptr storage) {
    TJsonValue v = JsonParse(text, std::move(storage));
    // The object is moved out of the local value, so no copy of its members is made.
    if (!v.is_object()) throw EConvertError(std::string("JSON text is ") + KindName(v) + ", not an object");
    return std::move(v.get_object());
}

TJsonArray JsonParseArray(std::string_view text) {
    return JsonTakeArray(JsonParse(text));
}

// Taking the value by value lets a caller move a parsed tree in, and the array is then moved out
// rather than copied.
TJsonArray JsonTakeArray(TJsonValue v) {
    if (!v.is_array()) throw EConvertError(std::string("JSON text is ") + KindName(v) + ", not an array");
    return std::move(v.get_array());
}

// ---- write ------------------------------------------------------------------------------------

void JsonWrite(std::string& out, const TJsonObject& object) {
    // No blanks are written between tokens. Members come out in the object's insertion order, and
    // keys are escaped like strings, with lower-case hex digits.
    out += '{';
    bool first = true;
    for (const auto& member : object) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, std::string_view(member.key().data(), member.key().size()), THexCase::Lower);
        out += ':';
        // Values recurse through the value overload, so the recursion depth follows the nesting
        // depth of the tree.
        JsonWrite(out, member.value());
    }
    out += '}';
}

void JsonWrite(std::string& out, const TJsonArray& array) {
    out += '[';
    bool first = true;
    for (const auto& item : array) {
        if (!first) out += ',';
        first = false;
        JsonWrite(out, item);
    }
    out += ']';
}

void JsonWrite(std::string& out, const TJsonValue& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            out += std::to_string(value.get_int64());
            break;
        case boost::json::kind::uint64:
            out += std::to_string(value.get_uint64());
            break;
        case boost::json::kind::double_:
            // FormatJsonFloat writes 10.0 as "10", so a double with no fraction is parsed back as
            // an integer kind. NaN and infinities become "0", which keeps the output valid JSON.
            out += FormatJsonFloat(value.get_double());
            break;
        case boost::json::kind::string:
            // String values are escaped exactly as keys are.
            AppendJsonString(out, View(value.get_string()), THexCase::Lower);
            break;
        case boost::json::kind::array:
            JsonWrite(out, value.get_array());
            break;
        case boost::json::kind::object:
            JsonWrite(out, value.get_object());
            break;
    }
}

std::string JsonToString(const TJsonValue& value) {
    std::string out;
    JsonWrite(out, value);
    return out;
}

std::string JsonToString(const TJsonObject& object) {
    std::string out;
    JsonWrite(out, object);
    return out;
}

std::string JsonToString(const TJsonArray& array) {
    std::string out;
    JsonWrite(out, array);
    return out;
}

// ---- members ----------------------------------------------------------------------------------

const TJsonValue* JsonFind(const TJsonObject& object, std::string_view name) {
    // The exact key is tried first through the object's own lookup. Only when it misses is every
    // member scanned with SameText, and the first case-insensitive match in insertion order wins.
    // An exact match is therefore preferred even when an earlier member differs only in case.
    const boost::json::string_view key(name.data(), name.size());
    if (auto it = object.find(key); it != object.end()) return &it->value();
    for (const auto& member : object) {
        if (SameText(std::string_view(member.key().data(), member.key().size()), name))
            return &member.value();
    }
    return nullptr;
}

TJsonValue* JsonFind(TJsonObject& object, std::string_view name) {
    // Reuses the const lookup; the cast removes only the const that the call itself added, since
    // the object is not const.
    return const_cast<TJsonValue*>(JsonFind(static_cast<const TJsonObject&>(object), name));
}

// A match found without regard to case keeps its own spelling and position. For example, an object
// holding "Valor" given JsonPut(o, "valor", 5) becomes "Valor":5, with no member added.
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, TJsonValue value) {
    if (TJsonValue* existing = JsonFind(object, name)) {
        *existing = std::move(value);
        return *existing;
    }
    // Reached only when no member matches in any case, so emplace always inserts here.
    auto result = object.emplace(boost::json::string_view(name.data(), name.size()), std::move(value));
    return result.first->value();
}

TJsonValue& JsonPut(TJsonObject& object, std::string_view name, std::string_view text) {
    return JsonPut(object, name, TJsonValue(boost::json::string_view(text.data(), text.size())));
}
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, const std::string& text) {
    return JsonPut(object, name, std::string_view(text));
}
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, const char* text) {
    // A null C string is stored as an empty JSON string, not as JSON null.
    return JsonPut(object, name, std::string_view(text ? text : ""));
}
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, double number) {
    return JsonPut(object, name, TJsonValue(number));
}
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, bool flag) {
    return JsonPut(object, name, TJsonValue(flag));
}
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, std::nullptr_t) {
    return JsonPut(object, name, TJsonValue(nullptr));
}

TJsonValue& JsonAdd(TJsonArray& array, TJsonValue value) {
    // The returned reference belongs to the array's storage; a later append that grows the array
    // can make it dangle.
    return array.emplace_back(std::move(value));
}
TJsonValue& JsonAdd(TJsonArray& array, std::string_view text) {
    return JsonAdd(array, TJsonValue(boost::json::string_view(text.data(), text.size())));
}
TJsonValue& JsonAdd(TJsonArray& array, const std::string& text) {
    return JsonAdd(array, std::string_view(text));
}
TJsonValue& JsonAdd(TJsonArray& array, const char* text) {
    return JsonAdd(array, std::string_view(text ? text : ""));
}
TJsonValue& JsonAdd(TJsonArray& array, double number) {
    return JsonAdd(array, TJsonValue(number));
}
TJsonValue& JsonAdd(TJsonArray& array, bool flag) {
    return JsonAdd(array, TJsonValue(flag));
}
TJsonValue& JsonAdd(TJsonArray& array, std::nullptr_t) {
    return JsonAdd(array, TJsonValue(nullptr));
}

// A miss adds a null member so the caller can assign through the result. Reading through this form
// therefore adds members to the object.
TJsonValue& JsonGet(TJsonObject& object, std::string_view name) {
    if (TJsonValue* found = JsonFind(object, name)) return *found;
    return JsonPut(object, name, TJsonValue(nullptr));
}

TJsonValue& JsonGet(TJsonValue& value, std::string_view name) {
    // A null value is turned into an empty object first, so JsonGet(JsonGet(v, "a"), "b") on an
    // empty value builds the nested object {"a":{"b":null}}.
    if (value.is_null()) value.emplace_object();
    if (!value.is_object()) {
        throw EConvertError("Cannot read member \"" + std::string(name) + "\" of " + KindName(value));
    }
    return JsonGet(value.get_object(), name);
}

const TJsonValue& JsonGet(const TJsonObject& object, std::string_view name) {
    const TJsonValue* found = JsonFind(object, name);
    return found ? *found : SharedNull();
}

const TJsonValue& JsonGet(const TJsonValue& value, std::string_view name) {
    // A null reads like a missing member. For example, JsonGet(JsonGet(reply, "a"), "b") with no
    // "a" gives the shared null instead of an error.
    if (value.is_null()) return SharedNull();
    if (!value.is_object()) {
        throw EConvertError("Cannot read member \"" + std::string(name) + "\" of " + KindName(value));
    }
    return JsonGet(value.get_object(), name);
}

// ---- reading values ---------------------------------------------------------------------------

std::string JsonAsString(const TJsonValue& value) {
    // Null gives "" and a string gives its raw, unescaped text. Every other kind gives its written
    // JSON: 12.5 gives "12.5", true gives "true", and [1] gives "[1]".
    switch (value.kind()) {
        case boost::json::kind::null:
            return "";
        case boost::json::kind::string:
            return std::string(View(value.get_string()));
        default:
            return JsonToString(value);
    }
}

namespace {

// Trims the text and skips one leading '+', which from_chars does not accept. It succeeds only if
// the whole trimmed text is consumed: " 42 " gives 42 and "+7" gives 7, while "42x", "12.5" (as an
// integer) and "" fail. An out-of-range value sets ec and also fails.
template <class T>
bool ParseWhole(std::string_view text, T& out) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    const char* first = t.data();
    if (*first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), out);
    return ec == std::errc() && ptr == t.data() + t.size();
}

}  // namespace

int64_t JsonAsInteger(const TJsonValue& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return 0;
        case boost::json::kind::bool_:
            return value.get_bool() ? 1 : 0;
        case boost::json::kind::int64:
            return value.get_int64();
        case boost::json::kind::uint64:
            // A uint64 above the int64 maximum falls through to the generic error.
            if (value.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
            return static_cast<int64_t>(value.get_uint64());
        case boost::json::kind::double_: {
            // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
            const double d = std::trunc(value.get_double());
            // The bounds are -2^63 (inclusive) and 2^63 (exclusive), the int64 range. The negated
            // form also sends NaN to the error, because every comparison with NaN is false.
            if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) break;
            return static_cast<int64_t>(d);
        }
        case boost::json::kind::string: {
            int64_t n = 0;
            // A string must hold a whole integer; "1e3" and "3.0" are refused, since from_chars
            // for integers stops at the 'e' or the '.'.
            if (ParseWhole(View(value.get_string()), n)) return n;
            throw EConvertError("'" + std::string(View(value.get_string())) +
                                "' is not a valid integer value");
        }
        default:
            break;
    }
    throw EConvertError(std::string("Cannot read ") + KindName(value) + " as an integer");
}

double JsonAsNumber(const TJsonValue& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return 0;
        case boost::json::kind::bool_:
            return value.get_bool() ? 1 : 0;
        case boost::json::kind::int64:
            // int64 values above 2^53 in magnitude may round to the nearest double.
            return static_cast<double>(value.get_int64());
        case boost::json::kind::uint64:
            return static_cast<double>(value.get_uint64());
        case boost::json::kind::double_:
            // a number beyond the double range (1e999) parses as an infinity: refused as well
            if (std::isfinite(value.get_double())) return value.get_double();
            throw EConvertError("Number out of range");
        case boost::json::kind::string: {
            double d = 0;
            // from_chars also parses "inf" and "nan", and isfinite refuses them; "1e999" fails
            // inside from_chars as out of range.
            if (ParseWhole(View(value.get_string()), d) && std::isfinite(d)) return d;
            throw EConvertError("'" + std::string(View(value.get_string())) + "' is not a valid number");
        }
        default:
            break;
    }
    throw EConvertError(std::string("Cannot read ") + KindName(value) + " as a number");
}

bool JsonAsBoolean(const TJsonValue& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return false;
        case boost::json::kind::bool_:
            return value.get_bool();
        case boost::json::kind::int64:
            return value.get_int64() != 0;
        case boost::json::kind::uint64:
            return value.get_uint64() != 0;
        case boost::json::kind::double_:
            // NaN compares unequal to 0, so a NaN double reads as true.
            return value.get_double() != 0;
        case boost::json::kind::string: {
            // Surrounding blanks and case are ignored, so " TRUE " gives true. "1", "0", "yes" and
            // "" raise an error.
            const std::string t = Trim(View(value.get_string()));
            if (SameText(t, "true")) return true;
            if (SameText(t, "false")) return false;
            throw EConvertError("'" + std::string(View(value.get_string())) +
                                "' is not a valid boolean value");
        }
        default:
            break;
    }
    throw EConvertError(std::string("Cannot read ") + KindName(value) + " as a boolean");
}

TJsonObject& JsonAsObject(TJsonValue& value) {
    // A null is changed in place into an empty object, so later writes through the result land in
    // the tree.
    if (value.is_null()) value.emplace_object();
    if (!value.is_object()) throw EConvertError(std::string("Expected an object, found ") + KindName(value));
    return value.get_object();
}

const TJsonObject& JsonAsObject(const TJsonValue& value) {
    // One static empty object serves every const call on a null value; the reference stays valid
    // for the whole program.
    static const TJsonObject kEmpty;
    if (value.is_null()) return kEmpty;
    if (!value.is_object()) throw EConvertError(std::string("Expected an object, found ") + KindName(value));
    return value.get_object();
}

TJsonArray& JsonAsArray(TJsonValue& value) {
    if (value.is_null()) value.emplace_array();
    if (!value.is_array()) throw EConvertError(std::string("Expected an array, found ") + KindName(value));
    return value.get_array();
}

const TJsonArray& JsonAsArray(const TJsonValue& value) {
    static const TJsonArray kEmpty;
    if (value.is_null()) return kEmpty;
    if (!value.is_array()) throw EConvertError(std::string("Expected an array, found ") + KindName(value));
    return value.get_array();
}

}  // namespace qv
