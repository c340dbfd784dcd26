/*
 * Builds a reply by setting members on one TJsonObject, starting with "success" from the
 * constructor; each setter returns *this for chaining, and ToString serializes what was set.
 */
#include "shared/JsonResult.h"

namespace qv {

TJsonResult::TJsonResult(bool success) {
    JsonPut(FJson, "success", success);
}

TJsonResult& TJsonResult::Message(std::string_view text) {
    JsonPut(FJson, "message", text);
    return *this;
}

TJsonResult& TJsonResult::Structure(TJsonArray structure) {
    JsonPut(FJson, "structure", TJsonValue(std::move(structure)));
    return *this;
}

TJsonResult& TJsonResult::Data(TJsonObject data) {
    JsonPut(FJson, "data", TJsonValue(std::move(data)));
    return *this;
}

TJsonResult& TJsonResult::Data(TJsonArray data) {
    JsonPut(FJson, "data", TJsonValue(std::move(data)));
    return *this;
}

// Reads back the "success" member set at construction, through the toolkit's boolean conversion.
bool TJsonResult::Success() const {
    return JsonAsBoolean(JsonGet(FJson, "success"));
}

std::string TJsonResult::ToString() const {
    return JsonToString(FJson);
}

}  // namespace qv
