// The JSON toolkit's parser, writer and value readers, and the masking of secrets in logged
// bodies. Oracles: only EConvertError escapes; the text written reads back and writes again the
// same; every member is found by its name in any case; numbers read are finite; a text in the
// writer's form (as every logged body is) stays JSON once masked, with no secret member keeping a
// value.
#include <cmath>

#include "FuzzSupport.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "shared/SiteRequest.h"
#include "shared/TextUtil.h"

namespace {

using namespace qv;
using qvfuzz::Check;

void ReadEveryValue(const TJsonValue& v, int depth) {
    (void)JsonAsString(v);
    try {
        (void)JsonAsInteger(v);
    } catch (const EConvertError&) {
    }
    try {
        Check(std::isfinite(JsonAsNumber(v)), "JsonAsNumber gave a number that is not finite");
    } catch (const EConvertError&) {
    }
    try {
        (void)JsonAsBoolean(v);
    } catch (const EConvertError&) {
    }
    if (v.is_object()) {
        const TJsonObject& o = JsonAsObject(v);
        for (const auto& m : o) {
            const std::string key(m.key().data(), m.key().size());
            Check(JsonFind(o, key) != nullptr, "a member is not found by its own name");
            Check(JsonFind(o, UpperAscii(key)) != nullptr, "a member is not found by its name in capitals");
            if (depth < 8) ReadEveryValue(m.value(), depth + 1);
        }
    } else if (v.is_array() && depth < 8) {
        for (const auto& item : JsonAsArray(v)) ReadEveryValue(item, depth + 1);
    }
}

// Secret members left with a value after masking: "***", "", null, or an object or array (whose
// members are masked themselves) are what masking may leave.
void CheckMasked(const TJsonValue& v) {
    static const char* const kSecrets[] = {
        "sITE_PASS_MYSQL", "sITE_PASS_SMTP", "senha_certificado",    "senha_correntista", "senha_cardapio",
        "csc_homologacao", "csc_producao",   "id_token_homologacao", "id_token_producao", "certificado"};
    if (v.is_object()) {
        for (const auto& m : v.get_object()) {
            const std::string_view key(m.key().data(), m.key().size());
            for (const char* s : kSecrets) {
                if (!SameText(key, s)) continue;
                const TJsonValue& x = m.value();
                const bool masked = x.is_null() || x.is_object() || x.is_array() ||
                                    (x.is_string() && (x.get_string() == "***" || x.get_string().empty()));
                Check(masked, std::string("secret member left unmasked: ") + std::string(key));
            }
            CheckMasked(m.value());
        }
    } else if (v.is_array()) {
        for (const auto& item : v.get_array()) CheckMasked(item);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = qvfuzz::Text(data, size);
    TJsonValue v;
    bool parsed = false;
    try {
        v = JsonParse(text);
        parsed = true;
    } catch (const EConvertError&) {
    }
    try {
        (void)JsonParseObject(text);
    } catch (const EConvertError&) {
    }
    try {
        (void)JsonParseArray(text);
    } catch (const EConvertError&) {
    }
    (void)MaskSecrets(std::string(text));  // any text at all passes through without harm
    if (!parsed) return 0;

    const std::string once = JsonToString(v);
    TJsonValue again;
    try {
        again = JsonParse(once);
    } catch (const EConvertError& e) {
        qvfuzz::Finding(std::string("the text written cannot be parsed: ") + e.what() + "\n" + once);
    }
    Check(JsonToString(again) == once, "written twice the text changes:\n" + once);
    ReadEveryValue(v, 0);

    // The bodies logged are the program's own JSON texts, in the writer's form.
    const std::string masked = MaskSecrets(once);
    TJsonValue maskedTree;
    try {
        maskedTree = JsonParse(masked);
    } catch (const EConvertError& e) {
        qvfuzz::Finding(std::string("masked JSON is no longer JSON: ") + e.what() + "\n" + masked);
    }
    CheckMasked(maskedTree);
    return 0;
}
