#include "shared/PosClient.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "shared/Clock.h"
#include "shared/DryRun.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/HttpClient.h"
#include "shared/JsonStream.h"
#include "shared/JsonToolkit.h"
#include "shared/TextUtil.h"

namespace qv {
namespace {

std::mutex gTokenMutex;  // guards the pair below
std::string gToken;
TDateTime gTokenTime;

std::mutex gRenewMutex;  // one renewal at a time through PosReady

constexpr int64_t kTokenLifeMinutes = 40;

}  // namespace

std::string PosToken() {
    std::lock_guard<std::mutex> lock(gTokenMutex);
    return gToken;
}

TDateTime PosTokenTime() {
    std::lock_guard<std::mutex> lock(gTokenMutex);
    return gTokenTime;
}

TPosTokenPair PosTokenPair() {
    std::lock_guard<std::mutex> lock(gTokenMutex);
    return {gToken, gTokenTime};
}

void ResetPosToken() {
    std::lock_guard<std::mutex> lock(gTokenMutex);
    gToken.clear();
    gTokenTime = TDateTime();
}

bool PosTokenNeedsRenewal() {
    const TPosTokenPair pair = PosTokenPair();
    if (pair.Token.empty()) return true;
    const int64_t ms = std::llabs(ToMilliseconds(Now()) - ToMilliseconds(pair.Time));
    return ms / 60000 > kTokenLifeMinutes;
}

bool PosAuthenticate(const TPosSettings& pos) {
    THttpReplyInfo replyInfo;  // what came, to say why it could not be read
    try {
        THttpRequest request;
        request.Info = &replyInfo;
        request.Url = pos.Url + "v2/auth/token";
        request.Headers = {{"Ocp-Apim-Subscription-Key", pos.Key}};
        // "Content-Type" here is a form field the service expects, not the request's header.
        request.FormFields = {{"Content-Type", "application-x-www-form-urlencoded"},
                              {"username", pos.User},
                              {"password", pos.Pass}};
        const THttpResponse response = HttpExchange(request);
        const TJsonObject reply = JsonParseObject(response.Body);
        const std::string jwt = JsonAsString(JsonGet(reply, "jwt"));
        if (Trim(jwt).empty()) return false;
        const TDateTime now = Now();
        std::lock_guard<std::mutex> lock(gTokenMutex);
        gToken = jwt;
        gTokenTime = now;
        return true;
    } catch (const std::exception& e) {
        WriteErrorLog(std::string("Erro ao Fazer a Autenticação do Pos Controle ") + WithReply(e, replyInfo));
        return false;
    }
}

TPosReply PosRequest(const TPosSettings& pos, const std::string& method, const std::string& resource,
                     const std::string& data) {
    TPosReply out;
    THttpReplyInfo replyInfo;  // what came, to say why it could not be read
    try {
        if (IDryRunSink* dry = DryRunSink()) {  // a dry run: written down, not sent
            if (method != "POST") throw Exception("A dry run makes no " + method + " request");
            dry->Request(resource, data);
            return out;
        }
        const std::string token = PosToken();
        THttpRequest request;
        request.Url = pos.Url + "v2/" + resource;
        if (method == "POST") {
            request.Method = "POST";
            request.Headers.emplace_back("Content-Type", "application/json");
            if (!token.empty()) request.Headers.emplace_back("Authorization", "Bearer " + token);
            request.Headers.emplace_back("Ocp-Apim-Subscription-Key", pos.Key);
            request.Body = data;
        } else if (method == "GET") {
            const TJsonObject window = JsonParseObject(data);
            request.Method = "GET";
            request.Headers.emplace_back("Content-Type", "application/json");
            request.Headers.emplace_back("Ocp-Apim-Subscription-Key", pos.Key);
            if (!token.empty()) request.Headers.emplace_back("Authorization", "Bearer " + token);
            request.Query = {{"datetimeini", JsonAsString(JsonGet(window, "datetimeini"))},
                             {"datetimeend", JsonAsString(JsonGet(window, "datetimeend"))}};
        } else {
            throw Exception("Unsupported method: " + method);
        }
        // The reply is rewritten while it arrives: neither its text nor a tree of it is held.
        TJsonStreamReader reader;
        request.Info = &replyInfo;
        request.OnBody = [&reader](std::string_view piece) { reader.Write(piece); };
        const THttpResponse response = HttpExchange(request);  // the status is not examined
        out.date = response.Date;
        reader.Finish();
        out.reply = reader.TakeText();
    } catch (const std::exception& e) {
        out.reply.clear();
        out.errorText = WithReply(e, replyInfo);
        if (dynamic_cast<const EReplyTooLarge*>(&e)) {
            try {
                WriteErrorLog(e.what());
            } catch (const std::exception&) {
                // an unwritable log shows itself in the run's memo (see WriteErrorLog)
            }
        }
    }
    return out;
}

bool PosReady(const TPosSettings& pos) {
    if (Trim(pos.Key).empty()) return false;
    if (DryRunSink()) return true;  // a dry run asks for no token
    std::lock_guard<std::mutex> renewing(gRenewMutex);
    if (!PosTokenNeedsRenewal()) return true;
    return PosAuthenticate(pos);
}

}  // namespace qv
