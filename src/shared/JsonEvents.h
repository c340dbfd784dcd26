#pragma once
// The tokens of a JSON text as a parser meets them (see JsonStream.h for the parser).
#include <cstdint>
#include <string_view>

namespace qv {

// The tokens of one JSON text in document order.
class TJsonEvents {
public:
    virtual ~TJsonEvents() = default;
    virtual void OnObjectBegin() = 0;
    virtual void OnObjectEnd() = 0;
    virtual void OnArrayBegin() = 0;
    virtual void OnArrayEnd() = 0;
    virtual void OnKey(std::string_view key) = 0;
    virtual void OnString(std::string_view text) = 0;
    virtual void OnInt64(int64_t v) = 0;
    virtual void OnUint64(uint64_t v) = 0;
    // text: the number as written in the document ("1.50", "2e3")
    virtual void OnDouble(double v, std::string_view text) = 0;
    virtual void OnBool(bool v) = 0;
    virtual void OnNull() = 0;
};

}  // namespace qv
