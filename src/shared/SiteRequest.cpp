#include "shared/SiteRequest.h"

#include <cctype>
#include <exception>

#include "shared/AppConfig.h"
#include "shared/Clock.h"
#include "shared/DryRun.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/HttpClient.h"
#include "shared/JsonStream.h"
#include "shared/JsonToolkit.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"

namespace qv {
namespace {

// Members whose values never reach the log: the web side's database and mail passwords, the
// certificate and its password, the bank and menu passwords, the NFC-e CSC codes and tokens.
constexpr std::string_view kSecretMembers[] = {
    "sITE_PASS_MYSQL", "sITE_PASS_SMTP", "senha_certificado",    "senha_correntista", "senha_cardapio",
    "csc_homologacao", "csc_producao",   "id_token_homologacao", "id_token_producao", "certificado",
};

bool IsSecretMember(std::string_view name) {
    for (const auto s : kSecretMembers)
        if (SameText(s, name)) return true;
    return false;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Index just past the string token that starts at s[i] == '"', or npos when it is not closed.
size_t StringEnd(const std::string& s, size_t i) {
    for (size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] == '\\')
            ++j;
        else if (s[j] == '"')
            return j + 1;
    }
    return std::string::npos;
}

// "success": JSON true, a number other than 0, or the text "true" in any case. An object or an
// array there makes the reply unreadable.
bool ReadSuccess(const TJsonValue* v) {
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

}  // namespace

TSiteReplyReader::TSiteReplyReader() : FReader({"success", "data"}) {}

void TSiteReplyReader::Write(std::string_view piece) {
    FReader.Write(piece);
}

TSiteReply TSiteReplyReader::Finish() {
    FReader.Finish();
    TSiteReply out;
    const std::optional<std::string> success = FReader.TakeMember("success");
    if (success) {
        const TJsonValue value = JsonParse(*success);
        out.success = ReadSuccess(&value);
    }
    if (out.success) {
        std::optional<std::string> data = FReader.TakeMember("data");
        if (data && *data != "null") out.result = std::move(*data);
    }
    return out;
}

std::string MaskSecrets(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '"') {
            out += s[i++];
            continue;
        }
        const size_t end = StringEnd(s, i);
        if (end == std::string::npos) {
            out.append(s, i, std::string::npos);
            break;
        }
        const std::string_view name(s.data() + i + 1, end - i - 2);
        out.append(s, i, end - i);
        i = end;
        size_t k = i;
        while (k < s.size() && IsBlank(s[k])) ++k;
        if (k >= s.size() || s[k] != ':' || !IsSecretMember(name)) continue;
        size_t v = k + 1;
        while (v < s.size() && IsBlank(s[v])) ++v;
        out.append(s, i, v - i);  // blanks, colon, blanks
        i = v;
        if (v >= s.size()) break;
        if (s[v] == '"') {
            const size_t vend = StringEnd(s, v);
            if (vend == std::string::npos) {
                out += "\"***\"";  // an unclosed secret: nothing of it goes out
                i = s.size();
                break;
            }
            out += vend - v == 2 ? "\"\"" : "\"***\"";  // an empty value stays visible as empty
            i = vend;
        } else if (s[v] != '{' && s[v] != '[') {
            size_t e = v;
            while (e < s.size() && s[e] != ',' && s[e] != '}' && s[e] != ']' && !IsBlank(s[e])) ++e;
            const std::string_view literal(s.data() + v, e - v);
            out += literal == "null" ? "null" : "\"***\"";
            i = e;
        }
        // an object or array value: its members are scanned like any others
    }
    return out;
}

std::string SiteAuthorization(const std::string& companyId, const std::string& resource, TDateTime date,
                              const std::string& key) {
    return "Basic" + LowerAscii(Md5Hex(companyId + resource + FormatDateTime("ddmmyy", date) + key));
}

TSiteReply SiteRequest(const TSiteAddress& site, const std::string& content, const std::string& companyId,
                       const std::string& resource) {
    TSiteReply out;
    if (Trim(content).empty()) return out;

    std::string body;
    try {
        TJsonObject envelope;
        JsonPut(envelope, "cnpj", companyId);
        JsonPut(envelope, "valor", content);
        body = JsonToString(envelope);
        if (IDryRunSink* dry = DryRunSink()) {  // a dry run: written down, neither logged nor sent
            dry->Request(resource, body);
            return out;
        }

        TJsonObject logged;
        JsonPut(logged, "cnpj", companyId);
        JsonPut(logged, "valor", MaskSecrets(content));
        WriteErrorLog(JsonToString(logged));
    } catch (const std::exception& e) {
        out.errorText = e.what();
        return out;
    }

    try {
        const std::string& key = AppConfig().WebServiceKey;
        if (key.empty()) throw Exception("The web service key (QUORVEL WebServiceKey) is not set");
        const std::string digestResource = resource.substr(resource.rfind('/') + 1);

        THttpRequest request;
        request.Url = "http://" + site.Host + ":" + site.Port + "/sinc/" + resource;
        request.Headers = {{"Content-Type", "application/json"},
                           {"Authorization", SiteAuthorization(companyId, digestResource, Now(), key)}};
        request.Body = body;
        // The reply is read while it arrives: neither its text nor a tree of it is held.
        TSiteReplyReader reader;
        request.OnBody = [&reader](std::string_view piece) { reader.Write(piece); };
        HttpExchange(request);  // the status is not examined
        const TSiteReply read = reader.Finish();
        out.result = read.result;
        out.success = read.success;
    } catch (const std::exception& e) {
        out.result.clear();
        out.success = false;
        WriteErrorLog(std::string("Erro ao Enviar Solicitação - ") + e.what());
    }
    return out;
}

}  // namespace qv
