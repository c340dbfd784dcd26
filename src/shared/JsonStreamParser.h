#pragma once
// JSON read as it arrives: a parser fed piece by piece (Boost.JSON's basic_parser underneath)
// that hands each token to a TJsonEvents receiver, so a large reply is read without a tree and
// without holding its text. Keys, strings and numbers reach the receiver whole, however the
// pieces cut them.
//
//   TJsonStreamParser parser(receiver);
//   parser.Write(piece.data(), piece.size());   // as often as pieces arrive
//   parser.Finish();                            // EConvertError, worded as JsonParse words it
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shared/Exceptions.h"
#include "shared/JsonEvents.h"
#include "shared/JsonToolkit.h"

namespace qv {

// Feeds the pieces of one JSON text to a receiver. A syntax error does not stop the feeding:
// the rest is taken and dropped, and Finish raises the error, so that a reply is judged whole
// (a reply cut off in transfer is a failed transfer, whatever its first bytes were). The
// accepted texts, the depth limit and the error messages are those of JsonParse: "Invalid JSON
// text at offset N: reason", "Invalid JSON text: the text is empty". An exception raised by the
// receiver leaves Write as it is.
// Raised by Finish when the text was JSON as far as it went but ended before its value did (a
// reply cut short by a connection closed early), as opposed to a text that is not JSON.
class EJsonIncomplete : public EConvertError {
public:
    using EConvertError::EConvertError;
};

class TJsonStreamParser {
public:
    // maxDepth: the deepest nesting accepted (JsonParse's is 32)
    explicit TJsonStreamParser(TJsonEvents& events, size_t maxDepth = 32);
    ~TJsonStreamParser();
    TJsonStreamParser(const TJsonStreamParser&) = delete;
    TJsonStreamParser& operator=(const TJsonStreamParser&) = delete;

    void Write(const char* data, size_t size);
    void Write(std::string_view text) { Write(text.data(), text.size()); }
    // After the last piece: EConvertError when the text was not one whole JSON value.
    void Finish();
    // Bytes taken so far.
    uint64_t Size() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// Builds a Boost.JSON value from events, in the given storage: a value kept whole where one is
// needed (a nested list inside a record, say). Members keep the tree's rule for repeated names:
// the place of the first, the value of the last.
class TJsonValueBuilder : public TJsonEvents {
public:
    explicit TJsonValueBuilder(boost::json::storage_ptr storage = {});
    ~TJsonValueBuilder() override;

    // Drops what was being built; the next value goes into this storage.
    void Reset(boost::json::storage_ptr storage);
    // True once one whole value has been built.
    bool Done() const;
    TJsonValue Release();

    void OnObjectBegin() override;
    void OnObjectEnd() override;
    void OnArrayBegin() override;
    void OnArrayEnd() override;
    void OnKey(std::string_view key) override;
    void OnString(std::string_view text) override;
    void OnInt64(int64_t v) override;
    void OnUint64(uint64_t v) override;
    void OnDouble(double v, std::string_view text) override;
    void OnBool(bool v) override;
    void OnNull() override;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// Passes events on to another receiver, changing each double into the value the toolkit's
// writer and parser make of it: its text at most 15 significant digits long, read again (so
// 0.1234567890123456789 arrives as 0.123456789012346, 2.0 as the integer 2, -0.0 as 0). A
// reader fed this way reads a value exactly as it would read the toolkit's text of that value.
class TJsonWrittenNumbers : public TJsonEvents {
public:
    explicit TJsonWrittenNumbers(TJsonEvents& next) : FNext(next) {}
    void OnObjectBegin() override { FNext.OnObjectBegin(); }
    void OnObjectEnd() override { FNext.OnObjectEnd(); }
    void OnArrayBegin() override { FNext.OnArrayBegin(); }
    void OnArrayEnd() override { FNext.OnArrayEnd(); }
    void OnKey(std::string_view key) override { FNext.OnKey(key); }
    void OnString(std::string_view text) override { FNext.OnString(text); }
    void OnInt64(int64_t v) override { FNext.OnInt64(v); }
    void OnUint64(uint64_t v) override { FNext.OnUint64(v); }
    void OnDouble(double v, std::string_view text) override;
    void OnBool(bool v) override { FNext.OnBool(v); }
    void OnNull() override { FNext.OnNull(); }

private:
    TJsonEvents& FNext;
};

// Sends the events of a parsed value to a receiver, in the tree's member order.
void JsonReplay(const TJsonValue& value, TJsonEvents& events);

}  // namespace qv
