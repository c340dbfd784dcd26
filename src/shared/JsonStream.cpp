#include "shared/JsonStream.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <string>

#include "shared/Exceptions.h"
#include "shared/JsonText.h"
#include "shared/TextUtil.h"

namespace qv {
namespace json = boost::json;

namespace {

// Bytes of the UTF-8 sequence a lead byte begins (1 for anything else), as the toolkit's string
// writer counts them.
size_t SequenceLength(unsigned char c) {
    if ((c >> 5) == 6) return 2;
    if ((c >> 4) == 14) return 3;
    if ((c >> 3) == 30) return 4;
    return 1;
}

// Bytes at the end of text that begin a UTF-8 sequence the text does not finish (0 to 3).
size_t IncompleteTail(std::string_view text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        return SequenceLength(c) > back ? back : 0;
    }
    return 0;
}

// The escaped text of a string that arrives in pieces: a character split between two pieces is
// held back until its last byte has come.
class TPieceEscaper {
public:
    void Add(std::string& out, std::string_view piece) {
        if (!FCarry.empty()) {
            const size_t need = SequenceLength(static_cast<unsigned char>(FCarry[0])) - FCarry.size();
            const size_t take = std::min(need, piece.size());
            FCarry.append(piece.data(), take);
            piece.remove_prefix(take);
            if (take < need) return;
            AppendJsonEscaped(out, FCarry, THexCase::Lower);
            FCarry.clear();
        }
        // a sequence begun in the last three bytes and not finished there waits for the next piece
        const size_t k = piece.size() - IncompleteTail(piece);
        FCarry.assign(piece.data() + k, piece.size() - k);
        AppendJsonEscaped(out, piece.substr(0, k), THexCase::Lower);
    }
    void Flush(std::string& out) {
        if (FCarry.empty()) return;
        AppendJsonEscaped(out, FCarry, THexCase::Lower);
        FCarry.clear();
    }

private:
    std::string FCarry;
};

// Writes the events of the values being kept as text, by the toolkit's rules.
class TTextWriter {
public:
    void Begin(std::string* out) {
        FOut = out;
        FOut->clear();
        FOpen.clear();
    }
    void End() { FOut = nullptr; }
    bool Active() const { return FOut != nullptr; }
    // Open containers of the value being written (0: the value itself is a scalar or done).
    size_t Depth() const { return FOpen.size(); }

    void OpenContainer(char c) {
        BeforeValue();
        *FOut += c;
        FOpen.push_back({c == '{', true});
    }
    void CloseContainer(char c) {
        *FOut += c;
        FOpen.pop_back();
    }
    void KeyPart(std::string_view s, bool first) {
        if (first) {
            if (!FOpen.back().First) *FOut += ',';
            FOpen.back().First = false;
            *FOut += '"';
        }
        FEscaper.Add(*FOut, s);
    }
    void KeyEnd() {
        FEscaper.Flush(*FOut);
        *FOut += "\":";
    }
    void StringPart(std::string_view s, bool first) {
        if (first) {
            BeforeValue();
            *FOut += '"';
        }
        FEscaper.Add(*FOut, s);
    }
    void StringEnd() {
        FEscaper.Flush(*FOut);
        *FOut += '"';
    }
    void Scalar(std::string_view text) {
        BeforeValue();
        *FOut += text;
    }

private:
    struct TOpen {
        bool Object;
        bool First;
    };
    // Values in an array are separated by commas; in an object the key wrote the comma.
    void BeforeValue() {
        if (FOpen.empty() || FOpen.back().Object) return;
        if (!FOpen.back().First) *FOut += ',';
        FOpen.back().First = false;
    }

    std::string* FOut = nullptr;
    std::vector<TOpen> FOpen;
    TPieceEscaper FEscaper;
};

const char* KindName(json::kind k) {
    switch (k) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "a boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            return "a number";
        case json::kind::string:
            return "a string";
        case json::kind::array:
            return "an array";
        case json::kind::object:
            return "an object";
    }
    return "a value";
}

// The reader's state, written by the parser's handler.
struct TState {
    // ---- what is kept ----
    bool WholeValue = true;
    std::string Text;  // whole-value mode
    struct TKept {
        std::string Name;
        std::optional<std::string> Exact;  // the member spelled exactly as Name (its last value)
        std::string FirstSpelling;  // spelling of the first member matching Name without regard to case
        std::optional<std::string> Other;  // the last value of a member with that spelling
    };
    std::vector<TKept> Kept;

    // ---- parse state ----
    TTextWriter Writer;
    size_t Depth = 0;  // open containers of the whole document
    std::optional<json::kind> TopKind;
    std::string Key;          // the top object's current key (member mode)
    bool KeyTooLong = false;  // longer than every kept name: matches none
    size_t KeyLimit = 0;
    bool KeyStarted = false, StringStarted = false;

    // ---- the text ----
    size_t Parsed = 0;                        // bytes handed to the parser
    bool NonBlank = false;                    // a character above 32 has arrived (the empty-text rule)
    std::optional<std::string> PendingError;  // a parse error met while the text was still blank
    bool Failed = false;
    bool Finished = false;

    // Member mode: the slot a top-level member's value goes to, or nullptr.
    std::string* SlotFor(const std::string& key) {
        for (TKept& k : Kept) {
            if (key == k.Name) return &k.Exact.emplace();
            if (SameText(key, k.Name)) {
                if (k.FirstSpelling.empty()) k.FirstSpelling = key;
                if (key == k.FirstSpelling) return &k.Other.emplace();
            }
        }
        return nullptr;
    }

    // A value (scalar or container) begins.
    void ValueBegins(json::kind kind) {
        if (!TopKind) {
            TopKind = kind;
            if (WholeValue && kind == json::kind::object) Writer.Begin(&Text);
        }
    }
    // A scalar or a container just ended: end a kept member's value.
    void ValueEnded() {
        if (!WholeValue && Writer.Active() && Writer.Depth() == 0) Writer.End();
    }
};

struct THandler {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    TState* S;

    explicit THandler(TState* s) : S(s) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool Open(json::kind kind, char c) {
        S->ValueBegins(kind);
        ++S->Depth;
        if (S->Writer.Active()) S->Writer.OpenContainer(c);
        return true;
    }
    bool Close(char c) {
        --S->Depth;
        if (S->Writer.Active()) {
            S->Writer.CloseContainer(c);
            S->ValueEnded();
        }
        return true;
    }
    bool on_object_begin(json::error_code&) { return Open(json::kind::object, '{'); }
    bool on_object_end(std::size_t, json::error_code&) { return Close('}'); }
    bool on_array_begin(json::error_code&) { return Open(json::kind::array, '['); }
    bool on_array_end(std::size_t, json::error_code&) { return Close(']'); }

    // Keys of the top object select what member mode keeps; keys inside kept values are written.
    bool Key(json::string_view s, bool last) {
        const bool first = !S->KeyStarted;
        S->KeyStarted = !last;
        if (S->Writer.Active()) {
            S->Writer.KeyPart(std::string_view(s.data(), s.size()), first);
            if (last) S->Writer.KeyEnd();
            return true;
        }
        if (S->WholeValue || S->Depth != 1) return true;
        if (first) {
            S->Key.clear();
            S->KeyTooLong = false;
        }
        if (!S->KeyTooLong) {
            if (S->Key.size() + s.size() > S->KeyLimit)
                S->KeyTooLong = true;
            else
                S->Key.append(s.data(), s.size());
        }
        if (last && !S->KeyTooLong) {
            if (std::string* slot = S->SlotFor(S->Key)) S->Writer.Begin(slot);
        }
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return Key(s, false); }
    bool on_key(json::string_view s, std::size_t, json::error_code&) { return Key(s, true); }

    bool String(json::string_view s, bool last) {
        const bool first = !S->StringStarted;
        S->StringStarted = !last;
        if (first) S->ValueBegins(json::kind::string);
        if (S->Writer.Active()) {
            S->Writer.StringPart(std::string_view(s.data(), s.size()), first);
            if (last) {
                S->Writer.StringEnd();
                S->ValueEnded();
            }
        }
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return String(s, false); }
    bool on_string(json::string_view s, std::size_t, json::error_code&) { return String(s, true); }

    bool Scalar(json::kind kind, std::string_view text) {
        S->ValueBegins(kind);
        if (S->Writer.Active()) {
            S->Writer.Scalar(text);
            S->ValueEnded();
        }
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        return Scalar(json::kind::int64, S->Writer.Active() ? std::to_string(i) : std::string());
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        return Scalar(json::kind::uint64, S->Writer.Active() ? std::to_string(u) : std::string());
    }
    bool on_double(double d, json::string_view, json::error_code&) {
        return Scalar(json::kind::double_, S->Writer.Active() ? FormatJsonFloat(d) : std::string());
    }
    bool on_bool(bool b, json::error_code&) { return Scalar(json::kind::bool_, b ? "true" : "false"); }
    bool on_null(json::error_code&) { return Scalar(json::kind::null, "null"); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

using TParser = json::basic_parser<THandler>;

}  // namespace

struct TJsonStreamReader::TImpl {
    TState State;
    TParser Parser{json::parse_options{}, &State};

    [[noreturn]] void Fail(const std::string& message) {
        State.Failed = true;
        throw EConvertError(message);
    }
    static std::string ErrorText(size_t offset, const json::error_code& ec) {
        return "Invalid JSON text at offset " + std::to_string(offset) + ": " + ec.message();
    }
    // Hands text to the parser; EConvertError at its first error (kept for later while the text
    // is still blank).
    void Feed(std::string_view text) {
        const size_t start = State.Parsed;
        State.Parsed += text.size();
        json::error_code ec;
        const size_t used = Parser.write_some(true, text.data(), text.size(), ec);
        if (!ec && used < text.size()) {
            ec = json::error::extra_data;
            Parser.fail(ec);
        }
        if (!ec) return;
        const std::string message = ErrorText(start + used, ec);
        if (!State.NonBlank) {
            State.PendingError = message;
            return;
        }
        Fail(message);
    }
};

TJsonStreamReader::TJsonStreamReader() : FImpl(std::make_unique<TImpl>()) {}

TJsonStreamReader::TJsonStreamReader(std::vector<std::string> members) : FImpl(std::make_unique<TImpl>()) {
    TState& s = FImpl->State;
    s.WholeValue = false;
    for (auto& m : members) {
        s.KeyLimit = std::max(s.KeyLimit, m.size());
        s.Kept.push_back({std::move(m), std::nullopt, std::string(), std::nullopt});
    }
}

TJsonStreamReader::~TJsonStreamReader() = default;

void TJsonStreamReader::Write(std::string_view piece) {
    TState& s = FImpl->State;
    if (s.Failed || s.Finished) return;
    if (!s.NonBlank) {
        for (const char c : piece) {
            if (static_cast<unsigned char>(c) > 32) {
                s.NonBlank = true;
                break;
            }
        }
    }
    // Text that is blank (bytes up to 32) from end to end is refused as empty, whatever the
    // parser made of it: an error met so far waits until a character above 32 arrives.
    if (s.PendingError) {
        if (s.NonBlank) FImpl->Fail(*s.PendingError);
        return;
    }
    FImpl->Feed(piece);
}

void TJsonStreamReader::Finish() {
    TState& s = FImpl->State;
    if (s.Failed) throw EConvertError("Invalid JSON text: reading ended after an error");
    if (s.Finished) return;
    s.Finished = true;
    if (!s.NonBlank) FImpl->Fail("Invalid JSON text: the text is empty");
    json::error_code ec;
    FImpl->Parser.write_some(false, nullptr, 0, ec);
    // the text was taken whole by now: an error found at its end is placed there
    if (ec) FImpl->Fail(TImpl::ErrorText(s.Parsed, ec));
    if (s.TopKind != json::kind::object)
        FImpl->Fail(std::string("JSON text is ") + KindName(*s.TopKind) + ", not an object");
}

std::string TJsonStreamReader::TakeText() {
    return std::move(FImpl->State.Text);
}

std::optional<std::string> TJsonStreamReader::TakeMember(std::string_view name) {
    for (auto& k : FImpl->State.Kept) {
        if (k.Name != name) continue;
        if (k.Exact) return std::move(k.Exact);
        return std::move(k.Other);
    }
    return std::nullopt;
}

}  // namespace qv
