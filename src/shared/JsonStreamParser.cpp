#include "shared/JsonStreamParser.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <vector>

#include "shared/Exceptions.h"
#include "shared/JsonText.h"

namespace qv {
namespace json = boost::json;

// ---- parser ---------------------------------------------------------------------------------

namespace {

// The parser's handler: pieces of keys, strings and numbers are joined before they are passed
// on. The size limits are those of the tree parser, so the same texts are refused.
struct THandler {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    TJsonEvents* Events = nullptr;
    std::string Part;

    std::string_view Whole(json::string_view last) {
        if (Part.empty()) return {last.data(), last.size()};
        Part.append(last.data(), last.size());
        return Part;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        Events->OnObjectBegin();
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        Events->OnObjectEnd();
        return true;
    }
    bool on_array_begin(json::error_code&) {
        Events->OnArrayBegin();
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        Events->OnArrayEnd();
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        Part.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        Events->OnKey(Whole(s));
        Part.clear();
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        Part.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        Events->OnString(Whole(s));
        Part.clear();
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        Part.append(s.data(), s.size());
        return true;
    }
    bool on_int64(int64_t v, json::string_view, json::error_code&) {
        Part.clear();
        Events->OnInt64(v);
        return true;
    }
    bool on_uint64(uint64_t v, json::string_view, json::error_code&) {
        Part.clear();
        Events->OnUint64(v);
        return true;
    }
    bool on_double(double v, json::string_view s, json::error_code&) {
        Events->OnDouble(v, Whole(s));
        Part.clear();
        return true;
    }
    bool on_bool(bool v, json::error_code&) {
        Events->OnBool(v);
        return true;
    }
    bool on_null(json::error_code&) {
        Events->OnNull();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options Options(size_t maxDepth) {
    json::parse_options o;
    o.max_depth = maxDepth;
    return o;
}

// Bytes that a token may hold on both sides of a cut: letters and digits (true, false, null,
// numbers, escapes), number signs and points, the backslash of an escape, and the bytes of
// multi-byte UTF-8 characters.
inline bool Joins(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '+' || u == '-' || u == '\\' || u >= 0x80;
}

}  // namespace

struct TJsonStreamParser::TImpl {
    explicit TImpl(size_t maxDepth) : Parser(Options(maxDepth)) {}
    json::basic_parser<THandler> Parser;
    uint64_t Taken = 0;      // bytes written so far
    uint64_t Fed = 0;        // bytes handed to the parser
    std::string Carry;       // the end of the last piece, held back until the token it may belong to ends
    bool Blank = true;       // every byte so far is a blank or a control character
    bool Failed = false;     // the parser met an error; later bytes are only looked at
    json::error_code Error;  // the error and where it was met
    uint64_t ErrorOffset = 0;

    // The parser reports an error where the whole text would have it only when no literal,
    // number, escape or UTF-8 character is cut between two of its writes, nor parted from the
    // byte that ends it: each write ends just after a byte that cannot continue a token.
    void Feed(const char* data, size_t size) {
        if (!Failed && size > 0) {
            json::error_code ec;
            // As the tree parser's write: what follows one whole value is an error.
            const size_t used = Parser.write_some(true, data, size, ec);
            if (!ec && used < size) {
                ec = json::error::extra_data;
                Parser.fail(ec);
            }
            if (ec) {
                Failed = true;
                Error = ec;
                ErrorOffset = Fed + used;
            }
        }
        Fed += size;
    }
};

TJsonStreamParser::TJsonStreamParser(TJsonEvents& events, size_t maxDepth)
    : F(std::make_unique<TImpl>(maxDepth)) {
    F->Parser.handler().Events = &events;
}

TJsonStreamParser::~TJsonStreamParser() = default;

uint64_t TJsonStreamParser::Size() const {
    return F->Taken;
}

void TJsonStreamParser::Write(const char* data, size_t size) {
    F->Taken += size;
    if (F->Blank) {
        for (size_t i = 0; i < size; ++i) {
            if (static_cast<unsigned char>(data[i]) > 32) {
                F->Blank = false;
                break;
            }
        }
    }
    if (!F->Carry.empty()) {
        size_t p = 0;
        while (p < size && Joins(data[p])) ++p;
        if (p == size) {
            F->Carry.append(data, size);
            return;
        }
        ++p;  // the byte that ends the held token goes with it
        F->Carry.append(data, p);
        F->Feed(F->Carry.data(), F->Carry.size());
        F->Carry.clear();
        data += p;
        size -= p;
    }
    size_t end = size;
    while (end > 0 && Joins(data[end - 1])) --end;
    F->Feed(data, end);
    F->Carry.assign(data + end, size - end);
}

void TJsonStreamParser::Finish() {
    // A text of nothing but blanks (and control characters) is refused as empty before it is
    // parsed, as JsonParse refuses it.
    if (F->Blank) throw EConvertError("Invalid JSON text: the text is empty");
    F->Feed(F->Carry.data(), F->Carry.size());
    F->Carry.clear();
    if (!F->Failed) {
        json::error_code ec;
        F->Parser.write_some(false, nullptr, 0, ec);
        if (ec) {
            F->Failed = true;
            F->Error = ec;
            F->ErrorOffset = F->Taken;
        }
    }
    if (F->Failed) {
        const bool incomplete = F->Error == json::error::incomplete;
        const uint64_t offset = incomplete ? F->Taken : F->ErrorOffset;
        const std::string message =
            "Invalid JSON text at offset " + std::to_string(offset) + ": " + F->Error.message();
        if (incomplete) throw EJsonIncomplete(message);
        throw EConvertError(message);
    }
}

// ---- value builder --------------------------------------------------------------------------

struct TJsonValueBuilder::TImpl {
    json::storage_ptr Storage;
    // The containers being filled, outermost first; a member's name waits in Key.
    std::vector<json::value> Stack;
    std::vector<std::string> Keys;
    std::string Key;
    json::value Result;
    bool Done = false;

    void Put(json::value v) {
        if (Stack.empty()) {
            Result = std::move(v);
            Done = true;
            return;
        }
        json::value& top = Stack.back();
        if (top.is_array()) {
            top.get_array().push_back(std::move(v));
        } else {
            // a repeated name keeps its place and takes the new value, as the tree parser does
            json::object& o = top.get_object();
            const json::string_view k(Key.data(), Key.size());
            if (auto* existing = o.if_contains(k))
                *existing = std::move(v);
            else
                o.emplace(k, std::move(v));
        }
    }
};

TJsonValueBuilder::TJsonValueBuilder(json::storage_ptr storage) : F(std::make_unique<TImpl>()) {
    F->Storage = std::move(storage);
    F->Result = json::value(F->Storage);
}

TJsonValueBuilder::~TJsonValueBuilder() = default;

void TJsonValueBuilder::Reset(json::storage_ptr storage) {
    F->Stack.clear();
    F->Keys.clear();
    F->Key.clear();
    F->Storage = std::move(storage);
    F->Result = json::value(F->Storage);
    F->Done = false;
}

bool TJsonValueBuilder::Done() const {
    return F->Done;
}

TJsonValue TJsonValueBuilder::Release() {
    F->Done = false;
    return std::move(F->Result);
}

void TJsonValueBuilder::OnObjectBegin() {
    F->Keys.push_back(std::move(F->Key));
    F->Stack.emplace_back(json::object(F->Storage));
}
void TJsonValueBuilder::OnArrayBegin() {
    F->Keys.push_back(std::move(F->Key));
    F->Stack.emplace_back(json::array(F->Storage));
}
void TJsonValueBuilder::OnObjectEnd() {
    json::value v = std::move(F->Stack.back());
    F->Stack.pop_back();
    F->Key = std::move(F->Keys.back());
    F->Keys.pop_back();
    F->Put(std::move(v));
}
void TJsonValueBuilder::OnArrayEnd() {
    OnObjectEnd();
}
void TJsonValueBuilder::OnKey(std::string_view key) {
    F->Key.assign(key.data(), key.size());
}
void TJsonValueBuilder::OnString(std::string_view text) {
    F->Put(json::value(json::string_view(text.data(), text.size()), F->Storage));
}
void TJsonValueBuilder::OnInt64(int64_t v) {
    F->Put(json::value(v, F->Storage));
}
void TJsonValueBuilder::OnUint64(uint64_t v) {
    F->Put(json::value(v, F->Storage));
}
void TJsonValueBuilder::OnDouble(double v, std::string_view) {
    F->Put(json::value(v, F->Storage));
}
void TJsonValueBuilder::OnBool(bool v) {
    F->Put(json::value(v, F->Storage));
}
void TJsonValueBuilder::OnNull() {
    F->Put(json::value(nullptr, F->Storage));
}

// ---- numbers as the toolkit writes them ------------------------------------------------------

namespace {

// A number written with at most 15 significant digits and no exponent reads back as the same
// double from its 15-digit text; any other number goes the long way.
bool KeepsItsValue(double v, std::string_view text) {
    if (v == 0 || !std::isfinite(v)) return false;
    int digits = 0, zeros = 0;
    bool leading = true;
    for (char c : text) {
        if (c == '-' || c == '.') continue;
        if (c < '0' || c > '9') return false;  // an exponent
        if (leading && c == '0') continue;
        leading = false;
        if (c == '0') {
            ++zeros;  // trailing zeros count only when a digit follows them
        } else {
            digits += zeros + 1;
            zeros = 0;
        }
    }
    return digits <= 15;
}

}  // namespace

void TJsonWrittenNumbers::OnDouble(double v, std::string_view text) {
    if (KeepsItsValue(v, text)) {
        FNext.OnDouble(v, text);
        return;
    }
    const std::string written = FormatJsonFloat(v);
    const json::value back = json::parse(written);
    switch (back.kind()) {
        case json::kind::int64:
            FNext.OnInt64(back.get_int64());
            break;
        case json::kind::uint64:
            FNext.OnUint64(back.get_uint64());
            break;
        default:
            FNext.OnDouble(back.get_double(), written);
            break;
    }
}

// ---- replay ---------------------------------------------------------------------------------

void JsonReplay(const TJsonValue& v, TJsonEvents& events) {
    switch (v.kind()) {
        case json::kind::null:
            events.OnNull();
            break;
        case json::kind::bool_:
            events.OnBool(v.get_bool());
            break;
        case json::kind::int64:
            events.OnInt64(v.get_int64());
            break;
        case json::kind::uint64:
            events.OnUint64(v.get_uint64());
            break;
        case json::kind::double_:
            events.OnDouble(v.get_double(), FormatJsonFloat(v.get_double()));
            break;
        case json::kind::string:
            events.OnString(std::string_view(v.get_string().data(), v.get_string().size()));
            break;
        case json::kind::array:
            events.OnArrayBegin();
            for (const auto& e : v.get_array()) JsonReplay(e, events);
            events.OnArrayEnd();
            break;
        case json::kind::object:
            events.OnObjectBegin();
            for (const auto& m : v.get_object()) {
                events.OnKey(std::string_view(m.key().data(), m.key().size()));
                JsonReplay(m.value(), events);
            }
            events.OnObjectEnd();
            break;
    }
}

}  // namespace qv
