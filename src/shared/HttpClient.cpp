/*
 * Makes one HTTP exchange per call on a fresh libcurl handle, and turns a failed exchange into a
 * readable error. HttpExchange builds the URL and header list and sets options from AppConfig. It
 * points two callbacks at structs on its own stack: Collect, which receives the body and counts it
 * against the size limit, and Watch, which cuts the transfer on silence or on the program's stop.
 * A callback that ends the transfer only leaves a generic libcurl code behind, so after the
 * exchange the flags in those structs are checked first to name the true cause. WithReply, through
 * PlainLine, adds the reply's status, type and first text to a conversion error.
 */
#include "shared/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "shared/AppConfig.h"
#include "shared/Exceptions.h"
#include "shared/ProgramStop.h"

namespace qv {
namespace {

// Runs libcurl's global setup once per process. If the lambda throws, std::call_once leaves the
// flag unset, so a later call tries again.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw EInOutError("libcurl could not be initialised");
    });
}

// These deleters free the handle, the header list and the form on every path, including the many
// throws below.
struct TCurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct TMimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using TCurlPtr = std::unique_ptr<CURL, TCurlDeleter>;
using TSlistPtr = std::unique_ptr<curl_slist, TSlistDeleter>;
using TMimePtr = std::unique_ptr<curl_mime, TMimeDeleter>;

// Where the reply's bytes go, counted against the limit.
struct TReceiver {
    std::string* Body = nullptr;
    const std::function<void(std::string_view)>* OnBody = nullptr;
    THttpReplyInfo* Info = nullptr;
    uint64_t Limit = 0;
    uint64_t Total = 0;
    bool TooLarge = false;
    std::exception_ptr Error;  // raised by OnBody; nothing may unwind through libcurl
};

// Counts the piece before using it, so the limit covers the bytes just arrived. Returning 0 makes
// curl_easy_perform fail with a write error. HttpExchange then reads TooLarge or Error to raise
// the real cause. The head is copied before OnBody runs, so Info keeps it even when OnBody throws.
// For example, with 4000 head bytes kept and a piece of 500, only 96 are appended.
size_t Collect(char* data, size_t size, size_t n, void* target) {
    auto& r = *static_cast<TReceiver*>(target);
    const size_t bytes = size * n;
    r.Total += bytes;
    if (r.Total > r.Limit) {
        r.TooLarge = true;
        return 0;  // anything but `bytes` ends the transfer
    }
    if (r.Info && r.Info->Head.size() < THttpReplyInfo::kHeadBytes)
        r.Info->Head.append(data, std::min(bytes, THttpReplyInfo::kHeadBytes - r.Info->Head.size()));
    try {
        if (*r.OnBody)
            (*r.OnBody)(std::string_view(data, bytes));
        else
            r.Body->append(data, bytes);
    } catch (...) {
        // Kept and rethrown after curl_easy_perform returns.
        r.Error = std::current_exception();
        return 0;
    }
    return bytes;
}

// The watch libcurl calls while the exchange lasts (with every piece moved, and about once a
// second when nothing moves): ends the transfer when nothing has moved either way for the
// silence bound, or when the program is stopping.
struct TWatch {
    using TClock = std::chrono::steady_clock;
    std::chrono::seconds Silence{0};
    curl_off_t Down = 0, Up = 0;
    TClock::time_point LastMove = TClock::now();
    bool Silent = false;
    bool Stopped = false;
};

// The stop is checked first, so it is reported even when the line is also silent. LastMove starts
// when TWatch is built, so waiting for the first byte counts as silence. With HttpTimeout 30,
// counters unchanged for 30 s end the transfer.
int Watch(void* target, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& w = *static_cast<TWatch*>(target);
    if (ProgramStopRequested()) {
        w.Stopped = true;
        return 1;  // anything but 0 ends the transfer
    }
    const auto now = TWatch::TClock::now();
    if (dlnow != w.Down || ulnow != w.Up) {
        w.Down = dlnow;
        w.Up = ulnow;
        w.LastMove = now;
    } else if (now - w.LastMove >= w.Silence) {
        w.Silent = true;
        return 1;
    }
    return 0;
}

const char* const kStopped = "the transfer was stopped because the program is stopping";

void Check(CURLcode rc, const char* what) {
    if (rc != CURLE_OK) throw EInOutError(std::string(what) + ": " + curl_easy_strerror(rc));
}

}  // namespace

namespace {

// The text of a body's first bytes as one line: markup (<...>) removed, line breaks, tabs and
// other control characters made blanks, runs of blanks one, at most Max characters (UTF-8).
std::string PlainLine(std::string_view head, size_t max) {
    // Chars counts characters, not bytes. A blank is only pending and is written before the next
    // visible character, so leading and trailing blanks vanish and runs collapse. Tags act as
    // blanks: "<h1>502 Bad\r\nGateway</h1>" gives "502 Bad Gateway".
    std::string out;
    bool inTag = false, blank = false;
    size_t chars = 0;
    for (size_t i = 0; i < head.size() && chars < max; ++i) {
        const auto c = static_cast<unsigned char>(head[i]);
        if (inTag) {
            if (c == '>') inTag = false;
            continue;
        }
        if (c == '<') {
            inTag = true;
            blank = !out.empty();
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == ' ') {
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
            ++chars;
            blank = false;
            if (chars >= max) break;
        }
        // a character whole: its continuation bytes follow it
        size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // A character cut off at the end of the head is copied as far as it goes.
        n = std::min(n, head.size() - i);
        out.append(head.substr(i, n));
        i += n - 1;
        ++chars;
    }
    return out;
}

}  // namespace

std::string WithReply(const std::exception& error, const THttpReplyInfo& reply) {
    std::string out = error.what();
    // Only a reply that came (status not 0) and raised EConvertError gets the suffix; transfer
    // errors keep their message unchanged.
    if (reply.Status == 0 || !dynamic_cast<const EConvertError*>(&error)) return out;
    const std::string type = PlainLine(reply.ContentType, 100);
    const std::string body = PlainLine(reply.Head, 200);
    out += " (reply: HTTP " + std::to_string(reply.Status) + ", " +
           (type.empty() ? "no content type" : type) + ", " +
           (body.empty() ? "no text" : "\"" + body + "\"") + ")";
    return out;
}

// Works byte by byte, so UTF-8 text is encoded per byte: "é" (C3 A9) gives "%C3%A9".
std::string UrlEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

THttpResponse HttpExchange(const THttpRequest& request) {
    if (ProgramStopRequested())
        throw ETransferStopped(std::string("No request to ") + request.Url + ": " + kStopped);
    GlobalInit();
    TCurlPtr curl(curl_easy_init());
    if (!curl) throw EInOutError("libcurl could not create a transfer");
    CURL* c = curl.get();

    std::string url = request.Url;
    for (size_t i = 0; i < request.Query.size(); ++i) {
        url += (i == 0 && url.find('?') == std::string::npos) ? '?' : '&';
        url += UrlEncode(request.Query[i].first) + "=" + UrlEncode(request.Query[i].second);
    }

    TSlistPtr headers;
    // curl_slist_append returns the list's head, which may be the pointer already owned. Releasing
    // before reset keeps reset from freeing the list still in use. On failure, the old list stays
    // owned and is freed.
    auto addHeader = [&](const std::string& line) {
        curl_slist* l = curl_slist_append(headers.get(), line.c_str());
        if (!l) throw EInOutError("libcurl: out of memory");
        (void)headers.release();
        headers.reset(l);
    };
    for (const auto& [name, value] : request.Headers) addHeader(name + ": " + value);
    // An empty "Expect:" header removes the one libcurl would otherwise add.
    addHeader("Expect:");  // no 100-continue round trip before the body

    TMimePtr mime;
    THttpResponse response;
    // Zeroed so that errbuf[0] shows whether libcurl wrote a message.
    char errbuf[CURL_ERROR_SIZE] = {0};
    const TAppConfig& cfg = AppConfig();

    Check(curl_easy_setopt(c, CURLOPT_URL, url.c_str()), "URL");
    // Keeps libcurl from using signals for its time-outs, which matters when several threads make
    // exchanges.
    Check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), "NOSIGNAL");
    Check(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf), "ERRORBUFFER");
    Check(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(cfg.HttpConnectTimeout)),
          "CONNECTTIMEOUT");
    // The whole exchange has a generous bound; silence has the short one (the watch), so a long
    // reply that keeps arriving is read whole.
    Check(curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(cfg.HttpMaxTransfer) * 60), "TIMEOUT");
    // Watch and receiver live in this frame; libcurl only uses their addresses during
    // curl_easy_perform below.
    TWatch watch;
    watch.Silence = std::chrono::seconds(cfg.HttpTimeout);
    Check(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Watch), "XFERINFOFUNCTION");
    Check(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch), "XFERINFODATA");
    // Without this, libcurl never calls the transfer-info callback, and neither the silence bound
    // nor the stop would act.
    Check(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L), "NOPROGRESS");
    // gzip or deflate asked for, and decoded here. Not every encoding this libcurl decodes (""):
    // a server that prefers brotli spends far longer compressing a large reply than sending it.
    Check(curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate"), "ACCEPT_ENCODING");
    if (!cfg.CaFile.empty()) Check(curl_easy_setopt(c, CURLOPT_CAINFO, cfg.CaFile.c_str()), "CAINFO");
    TReceiver receiver;
    receiver.Body = &response.Body;
    receiver.OnBody = &request.OnBody;
    receiver.Info = request.Info;
    // Cleared so that a reused Info shows nothing from an earlier exchange.
    if (request.Info) *request.Info = THttpReplyInfo{};
    // Megabytes to bytes: HttpMaxReply 20 gives 20 * 1024 * 1024 = 20971520. Collect applies this
    // limit to the body bytes as decoded.
    receiver.Limit = static_cast<uint64_t>(cfg.HttpMaxReply) * 1024 * 1024;
    // A reply whose announced length is over the limit is refused before its body comes.
    Check(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(receiver.Limit)),
          "MAXFILESIZE");
    Check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect), "WRITEFUNCTION");
    Check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiver), "WRITEDATA");
    Check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()), "HTTPHEADER");

    if (request.Method == "GET") {
        Check(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L), "HTTPGET");
    } else if (request.Method == "POST") {
        if (!request.FormFields.empty()) {
            mime.reset(curl_mime_init(c));
            if (!mime) throw EInOutError("libcurl: out of memory");
            for (const auto& [name, value] : request.FormFields) {
                curl_mimepart* part = curl_mime_addpart(mime.get());
                if (!part) throw EInOutError("libcurl: out of memory");
                Check(curl_mime_name(part, name.c_str()), "form field name");
                Check(curl_mime_data(part, value.data(), value.size()), "form field value");
            }
            Check(curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get()), "MIMEPOST");
        } else {
            Check(curl_easy_setopt(c, CURLOPT_POST, 1L), "POST");
            Check(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(request.Body.size())),
                  "POSTFIELDSIZE");
            // The size is set first, so the body may hold any bytes, NUL included. libcurl reads
            // it from request.Body during perform.
            Check(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data()), "POSTFIELDS");
        }
    } else {
        throw EInOutError("HTTP method not supported: " + request.Method);
    }

    const CURLcode rc = curl_easy_perform(c);
    // Filled before any error is raised, so Info describes the reply even when the exchange fails;
    // its status stays 0 when no reply came.
    if (request.Info) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &request.Info->Status);
        const char* type = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
            request.Info->ContentType = type;
    }
    // The order matters. A size overrun, an OnBody exception, the stop and silence each end the
    // transfer through a callback, so their flags are read before libcurl's generic code.
    if (receiver.TooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        throw EReplyTooLarge("The reply from " + request.Url + " exceeds the limit of " +
                             std::to_string(cfg.HttpMaxReply) + " MiB (QUORVEL HttpMaxReply)");
    }
    if (receiver.Error) std::rethrow_exception(receiver.Error);
    if (watch.Stopped) throw ETransferStopped("The exchange with " + request.Url + " was cut: " + kStopped);
    if (watch.Silent)
        throw ETransferSilent("The exchange with " + request.Url +
                              " timed out: nothing sent or received for " + std::to_string(cfg.HttpTimeout) +
                              " s (QUORVEL HttpTimeout)");
    // Covers both the connection bound and the whole-exchange bound, which libcurl reports with
    // the same code.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // the connection's bound or the whole exchange's: libcurl's text tells which and how far it got
        throw EInOutError((errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))) +
                          " (QUORVEL HttpConnectTimeout " + std::to_string(cfg.HttpConnectTimeout) +
                          " s, HttpMaxTransfer " + std::to_string(cfg.HttpMaxTransfer) + " min)");
    }
    if (rc != CURLE_OK)
        throw EInOutError(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    // Any status is returned as it is; a 404 or 500 is not raised here.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
    struct curl_header* date = nullptr;
    // Index 0 with request -1 takes the first "Date" header of the last response.
    if (curl_easy_header(c, "Date", 0, CURLH_HEADER, -1, &date) == CURLHE_OK && date && date->value)
        response.Date = date->value;
    return response;
}

}  // namespace qv
