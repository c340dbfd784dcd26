#pragma once
// The web store's web service client: every exchange with the web back office goes through
// SiteRequest. The caller's text travels as "valor" of the envelope {"cnpj","valor"}, signed with
// the date-dependent digest, posted to http://host:port/sinc/<resource>; the reply's "data" comes
// back as JSON text.
#include <string>
#include <string_view>

#include "shared/DateTime.h"
#include "shared/JsonStream.h"
#include "shared/JsonToolkit.h"

namespace qv {

// Where the web service listens (SITE_RDW_HOST, SITE_RDW_PORT of the settings).
struct TSiteAddress {
    std::string Host;
    std::string Port;
};

struct TSiteReply {
    // The reply's "data" as JSON text; empty when the exchange failed, "success" was not true, or
    // "data" was missing or null.
    std::string result;
    // The message of an error met while building the request (body or log line); nothing was
    // sent then. Errors of the exchange itself are logged, not returned here.
    std::string errorText;
    // The web service answered with "success" true. Steps that clear their flags on an empty
    // result check this first, so that a failed exchange is not taken for an empty reply.
    bool success = false;
};

// The reader of the web service's reply {"success","data"}, fed while the reply arrives: it keeps
// only "success" and the text of "data" (written anew by the toolkit's writer), never the reply's
// text or a tree of it.
class TSiteReplyReader {
public:
    TSiteReplyReader();
    // The next piece of the reply; EConvertError as soon as it cannot be JSON.
    void Write(std::string_view piece);
    // The reply read: success when "success" is true (JSON true, a number other than 0 or the text
    // "true" in any case), and then result is the text of "data" ("" when it is missing or null).
    // EConvertError when the reply is not a JSON object or "success" holds an object or an array.
    TSiteReply Finish();

private:
    TJsonStreamReader FReader;
};

// Posts content (blank content: nothing is sent or logged) for the company companyId to the
// resource. Writes the request body to the error log first, with the values of password-like
// members of content masked (the body sent is unchanged); writes "Erro ao Enviar Solicitação - "
// and the error's message when the exchange fails or the reply is not a JSON object (a failure to
// write that line raises EInOutError to the caller). The digest key is the QUORVEL WebServiceKey
// setting; the date is read through the program's clock.
TSiteReply SiteRequest(const TSiteAddress& site, const std::string& content, const std::string& companyId,
                       const std::string& resource);

// SiteRequest's reply with its "data" as a tree, built while the reply arrives: the reply is parsed
// once, and the caller reads the tree instead of parsing SiteRequest's result text again.
struct TSiteTreeReply {
    // The reply's "data" as the parse of SiteRequest's result text would give it (numbers in the
    // toolkit's written form); null exactly where that result would be empty.
    TJsonValue data;
    std::string errorText;  // as SiteRequest's
    bool success = false;   // as SiteRequest's
};

// SiteRequest with the reply's "data" handed back as a tree: the same request, log lines and
// reply rules.
TSiteTreeReply SiteRequestTree(const TSiteAddress& site, const std::string& content,
                               const std::string& companyId, const std::string& resource);

// "Basic" followed by the 32 lower-case hexadecimal digits of the MD5 digest of companyId,
// resource, the date as ddmmyy and key.
std::string SiteAuthorization(const std::string& companyId, const std::string& resource, TDateTime date,
                              const std::string& key);

// JSON text with the values of the password-like members replaced by "***": members whose name
// holds "senha", "password", "token", "key" or "certificado", and the web side's database and mail
// passwords and the NFC-e CSC codes (names compared without regard to case; everything else kept
// byte for byte). Text that is not JSON
// passes unchanged apart from such members.
std::string MaskSecrets(const std::string& jsonText);

}  // namespace qv
