#pragma once
// One HTTP exchange on libcurl, for the web service and Pos Controle clients: POST with a body or
// a multipart form, GET with URL-encoded query parameters, custom headers, the time-outs of the
// program's settings (QUORVEL HttpConnectTimeout: the connection; HttpTimeout: silence, no byte
// moving either way; HttpMaxTransfer: the whole exchange), the largest reply it reads (QUORVEL
// HttpMaxReply), and the program's stop (ProgramStop.h), which cuts a transfer in flight.
// Replies are asked for compressed (gzip or deflate; one that comes plain is read as it comes);
// HTTPS peers are checked against the system's certificate store, or against QUORVEL CaFile when
// it is set.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/Exceptions.h"

namespace qv {

using THttpFields = std::vector<std::pair<std::string, std::string>>;

// What a reply was, kept to say why it could not be read: its status, its content type and the
// first bytes of its body (as decoded). Status 0: no reply came.
struct THttpReplyInfo {
    long Status = 0;
    std::string ContentType;
    std::string Head;  // at most kHeadBytes
    static constexpr size_t kHeadBytes = 4096;
};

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
    // When set, filled with what the reply was, whether the exchange succeeds or not.
    THttpReplyInfo* Info = nullptr;
};

struct THttpResponse {
    long Status = 0;
    std::string Body;
    std::string Date;  // the reply's "Date" header as sent; empty when it had none
};

// A reply larger than the HttpMaxReply setting: the exchange is abandoned as failed.
class EReplyTooLarge : public EInOutError {
public:
    using EInOutError::EInOutError;
};

// The peer went silent: nothing sent or received for HttpTimeout seconds, the reply's first byte
// included.
class ETransferSilent : public EInOutError {
public:
    using EInOutError::EInOutError;
};

// The program is stopping (RequestProgramStop): the exchange was not begun, or was cut.
class ETransferStopped : public EInOutError {
public:
    using EInOutError::EInOutError;
};

// Makes the exchange; whatever the HTTP status, the reply body is returned. A failed exchange
// (refused connection, name not resolved, connection dropped, longer than HttpMaxTransfer
// minutes) raises EInOutError with libcurl's description; a reply of more than HttpMaxReply MiB
// (announced or received) raises EReplyTooLarge as soon as that is known; silence of HttpTimeout
// seconds raises ETransferSilent; the program's stop raises ETransferStopped (checked before the
// exchange begins and about once a second while it lasts). A transfer that keeps moving is never
// cut by HttpTimeout, however long it lasts below HttpMaxTransfer.
THttpResponse HttpExchange(const THttpRequest& request);

// The error's message; for a reply that came but could not be read (EConvertError), followed by
// what the reply was: " (reply: HTTP 502, text/html, "502 Bad Gateway nginx")", its body's
// first 200 characters with markup and line breaks removed.
std::string WithReply(const std::exception& error, const THttpReplyInfo& reply);

// Percent-encoding of everything but letters, digits and - . _ ~ (a blank gives %20).
std::string UrlEncode(std::string_view text);

}  // namespace qv
