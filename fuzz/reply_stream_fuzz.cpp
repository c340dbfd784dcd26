// The readers of peers' replies fed while the reply arrives: the Pos Controle reply rewritten whole
// (TJsonStreamReader) and the web service envelope (TSiteReplyReader). The first byte cuts the
// rest into pieces. Oracle: the very results and error messages of reading the whole text into a
// tree, as the readers did before they read while the reply arrives (with pieces, an error inside a
// token cut in two may be placed a few bytes off and worded otherwise).
#include <optional>
#include <utility>

#include "FuzzSupport.h"
#include "shared/Exceptions.h"
#include "shared/JsonStream.h"
#include "shared/JsonToolkit.h"
#include "shared/SiteRequest.h"
#include "shared/TextUtil.h"

namespace {

using namespace qv;
using qvfuzz::Check;

struct TOutcome {
    std::string Error;  // "" when read
    std::string Text;
    bool Success = false;
};

// Texts compared after one more parse and write: a value kept with a repeated member in it reads
// as the tree does (the last value in the first one's place).
std::string Normal(const std::string& text) {
    if (text.empty()) return text;
    return JsonToString(JsonParse(text));
}

// ---- the tree readers: parse the whole text, then look ---------------------------------------

bool TreeSuccess(const TJsonValue* v) {
    if (!v) return false;
    switch (v->kind()) {
        case boost::json::kind::bool_:
            return v->get_bool();
        case boost::json::kind::int64:
            return v->get_int64() != 0;
        case boost::json::kind::uint64:
            return v->get_uint64() != 0;
        case boost::json::kind::double_:
            return v->get_double() != 0;
        case boost::json::kind::string:
            return SameText(std::string_view(v->get_string()), "true");
        case boost::json::kind::object:
        case boost::json::kind::array:
            throw EConvertError("Invalid reply: \"success\" holds " +
                                std::string(v->is_object() ? "an object" : "an array"));
        default:
            return false;
    }
}

TOutcome TreeObject(std::string_view text) {
    TOutcome out;
    try {
        out.Text = JsonToString(JsonParseObject(text));
    } catch (const EConvertError& e) {
        out.Error = e.what();
    }
    return out;
}

TOutcome TreeEnvelope(std::string_view text) {
    TOutcome out;
    try {
        const TJsonObject reply = JsonParseObject(text);
        if (TreeSuccess(JsonFind(reply, "success"))) {
            const TJsonValue* data = JsonFind(reply, "data");
            out.Text = data && !data->is_null() ? JsonToString(*data) : "";
            out.Success = true;
        }
    } catch (const EConvertError& e) {
        out.Error = e.what();
    }
    return out;
}

// ---- the readers fed in pieces ---------------------------------------------------------------

TOutcome StreamObject(const std::vector<std::string_view>& pieces) {
    TOutcome out;
    try {
        TJsonStreamReader reader;
        for (const auto p : pieces) reader.Write(p);
        reader.Finish();
        out.Text = reader.TakeText();
    } catch (const EConvertError& e) {
        out.Error = e.what();
    }
    return out;
}

TOutcome StreamEnvelope(const std::vector<std::string_view>& pieces) {
    TOutcome out;
    try {
        TSiteReplyReader reader;
        for (const auto p : pieces) reader.Write(p);
        const TSiteReply r = reader.Finish();
        out.Text = r.result;
        out.Success = r.success;
    } catch (const EConvertError& e) {
        out.Error = e.what();
    }
    return out;
}

// "Invalid JSON text at offset N: reason" as its offset and the rest; -1 for other messages.
std::pair<long, std::string> Offset(const std::string& error) {
    static const std::string kAt = "Invalid JSON text at offset ";
    if (error.rfind(kAt, 0) != 0) return {-1, error};
    size_t end = kAt.size();
    while (end < error.size() && error[end] >= '0' && error[end] <= '9') ++end;
    return {std::stol(error.substr(kAt.size(), end - kAt.size())), error.substr(end)};
}

void Compare(const TOutcome& tree, const TOutcome& stream, const char* what, bool whole) {
    // Read in one piece the message is the same; in several, the parser may place an error inside
    // a token cut between two pieces a few bytes off and name it otherwise (a surrogate escape cut
    // in two is an "illegal trailing" instead of an "illegal leading surrogate").
    const auto [treeAt, treeReason] = Offset(tree.Error);
    const auto [streamAt, streamReason] = Offset(stream.Error);
    const bool same = whole
                          ? tree.Error == stream.Error
                          : (treeAt < 0 ? tree.Error == stream.Error
                                        : streamAt >= 0 && streamAt >= treeAt - 8 && streamAt <= treeAt + 8);
    Check(same, std::string(what) + ": errors differ: tree \"" + tree.Error + "\", stream \"" + stream.Error +
                    "\"");
    Check(tree.Success == stream.Success, std::string(what) + ": success differs");
    if (!tree.Error.empty()) return;
    Check(Normal(tree.Text) == Normal(stream.Text),
          std::string(what) + ": texts differ:\n" + tree.Text + "\n" + stream.Text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view text = qvfuzz::Text(data + 1, size - 1);
    const auto pieces = qvfuzz::Pieces(text, data[0]);
    const bool whole = pieces.size() <= 1;
    Compare(TreeObject(text), StreamObject(pieces), "object", whole);
    Compare(TreeEnvelope(text), StreamEnvelope(pieces), "envelope", whole);
    return 0;
}
