#pragma once
#include <string>
#include <string_view>

#include "shared/JsonToolkit.h"

namespace qv {

// A reply envelope: an object whose first member is "success", then the members set on it.
// Message, Structure and Data each replace a member of the same name, so setting one twice keeps
// one member in its first place. ToString writes it by the toolkit's rules:
//   TJsonResult(false).Message("...").ToString()  gives  {"success":false,"message":"..."}
class TJsonResult {
public:
    explicit TJsonResult(bool success);

    TJsonResult& Message(std::string_view text);
    TJsonResult& Structure(TJsonArray structure);
    TJsonResult& Data(TJsonObject data);
    TJsonResult& Data(TJsonArray data);

    bool Success() const;
    const TJsonObject& Json() const { return FJson; }
    std::string ToString() const;

private:
    TJsonObject FJson;
};

}  // namespace qv
