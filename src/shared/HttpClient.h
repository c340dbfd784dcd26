#pragma once
// One HTTP exchange on libcurl, for the web service and Pos Controle clients: POST with a body or
// a multipart form, GET with URL-encoded query parameters, custom headers, the connect and total
// time-outs of the program's settings (QUORVEL HttpConnectTimeout / HttpTimeout) and the largest
// reply it reads (QUORVEL HttpMaxReply).
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/Exceptions.h"

namespace qv {

using THttpFields = std::vector<std::pair<std::string, std::string>>;

struct THttpRequest {
    std::string Method = "POST";  // "POST" or "GET"
    std::string Url;
    THttpFields Headers;     // sent in this order
    std::string Body;        // POST without form fields
    THttpFields FormFields;  // POST: when not empty, a multipart/form-data body, one part per field in order
    THttpFields Query;       // appended to the URL, each name and value URL-encoded, in order
    // When set, the reply's body is handed here piece by piece as it arrives instead of being
    // gathered in THttpResponse::Body. An exception it raises ends the exchange and reaches the
    // caller of HttpExchange.
    std::function<void(std::string_view)> OnBody;
};

struct THttpResponse {
    long Status = 0;
    std::string Body;
};

// A reply larger than the HttpMaxReply setting: the exchange is abandoned as failed.
class EReplyTooLarge : public EInOutError {
public:
    using EInOutError::EInOutError;
};

// Makes the exchange; whatever the HTTP status, the reply body is returned. A failed exchange
// (refused connection, time-out, name not resolved, connection dropped) raises EInOutError with
// libcurl's description; a reply of more than HttpMaxReply MiB (announced or received) raises
// EReplyTooLarge as soon as that is known.
THttpResponse HttpExchange(const THttpRequest& request);

// Percent-encoding of everything but letters, digits and - . _ ~ (a blank gives %20).
std::string UrlEncode(std::string_view text);

}  // namespace qv
