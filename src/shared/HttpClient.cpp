#include "shared/HttpClient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "shared/AppConfig.h"
#include "shared/Exceptions.h"

namespace qv {
namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw EInOutError("libcurl could not be initialised");
    });
}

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

size_t Collect(char* data, size_t size, size_t n, void* target) {
    static_cast<std::string*>(target)->append(data, size * n);
    return size * n;
}

void Check(CURLcode rc, const char* what) {
    if (rc != CURLE_OK) throw EInOutError(std::string(what) + ": " + curl_easy_strerror(rc));
}

}  // namespace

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
    auto addHeader = [&](const std::string& line) {
        curl_slist* l = curl_slist_append(headers.get(), line.c_str());
        if (!l) throw EInOutError("libcurl: out of memory");
        (void)headers.release();
        headers.reset(l);
    };
    for (const auto& [name, value] : request.Headers) addHeader(name + ": " + value);
    addHeader("Expect:");  // no 100-continue round trip before the body

    TMimePtr mime;
    THttpResponse response;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const TAppConfig& cfg = AppConfig();

    Check(curl_easy_setopt(c, CURLOPT_URL, url.c_str()), "URL");
    Check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), "NOSIGNAL");
    Check(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf), "ERRORBUFFER");
    Check(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(cfg.HttpConnectTimeout)),
          "CONNECTTIMEOUT");
    Check(curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(cfg.HttpTimeout)), "TIMEOUT");
    Check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect), "WRITEFUNCTION");
    Check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.Body), "WRITEDATA");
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
            Check(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data()), "POSTFIELDS");
        }
    } else {
        throw EInOutError("HTTP method not supported: " + request.Method);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        throw EInOutError(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
    return response;
}

}  // namespace qv
