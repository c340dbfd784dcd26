#pragma once
// The Pos Controle client: the token request and one request operation for GET and POST, with the
// token pair (PosToken, PosTokenTime) shared by every worker of the process.
#include <string>

#include "shared/DateTime.h"

namespace qv {

// The Pos Controle settings (SITE_POS_CONTROLE_URL, _KEY, _USER, _PASS). Url is the base
// address and ends with "/": paths are appended to it as they are.
struct TPosSettings {
    std::string Url;
    std::string Key;
    std::string User;
    std::string Pass;
};

struct TPosReply {
    std::string reply;      // the reply's JSON object written by the toolkit; empty on error
    std::string errorText;  // empty when no error occurred
    std::string date;       // the reply's HTTP "Date" header (the service's clock); empty when none
};

// Asks for a new token: a multipart form with the fields "Content-Type", "username" and
// "password" and the subscription key header. A reply whose "jwt" holds more than blanks stores
// it as PosToken, with PosTokenTime = now, and gives true. A blank "jwt" gives false and keeps
// the stored pair; a network error or a reply that is not a JSON object is written to the error
// log ("Erro ao Fazer a Autenticação do Pos Controle " + message) and gives false.
bool PosAuthenticate(const TPosSettings& pos);

// method "POST": data is the JSON body. method "GET": data is a JSON object whose "datetimeini"
// and "datetimeend" travel as URL-encoded query parameters. The reply must be a JSON object
// (whatever the HTTP status); anything else gives an empty reply and the error text. The reply is
// read as it arrives. Nothing is logged here, except a reply over the HttpMaxReply setting,
// whose error is also written to the error log.
TPosReply PosRequest(const TPosSettings& pos, const std::string& method, const std::string& resource,
                     const std::string& data);

// The shared token pair, read as one unit. PosTokenTime is the date and time the token was
// obtained; both start empty (the zero date).
std::string PosToken();
TDateTime PosTokenTime();
struct TPosTokenPair {
    std::string Token;
    TDateTime Time;
};
TPosTokenPair PosTokenPair();
// Back to the start state (no token, the zero date); the program's start does this.
void ResetPosToken();

// The token freshness rule: a new token is needed when there is none yet, or when the stored one
// is more than 40 whole minutes old by date and time (read through the program's clock).
bool PosTokenNeedsRenewal();

// What a step does before its first Pos Controle request: false when the subscription key is
// blank (the step skips its Pos Controle work); otherwise renews the token when the freshness
// rule asks for it and gives false when that fails. Steps of several workers calling this at the
// same moment make one token request between them.
bool PosReady(const TPosSettings& pos);

}  // namespace qv
