#pragma once
// Lists of records read from JSON as it arrives: the JSON-to-list reader driven by parser events
// (JsonStreamParser.h), each item read into one record handed on as soon as it ends.
#include <functional>
#include <memory>
#include <string_view>

#include "shared/JsonEvents.h"
#include "shared/RecordJson.h"

namespace qv {

// ---- JSON-to-list reader fed as the text arrives -----------------------------------------

// Takes the records a TRecordListReader reads, one at a time.
class TRecordSink {
public:
    virtual ~TRecordSink() = default;
    // One whole record. It is the reader's: the sink may take its contents (it is reset before
    // the next item is read) but not keep it.
    virtual void Add(void* record) = 0;
};

// The JSON-to-list reader driven by the events of a list object as they arrive (from a
// TJsonStreamParser, or the "data" of a web service reply): each item is read into one record
// that is handed to a sink as soon as the item ends, so no tree and no list of all the records
// is ever held. It reads exactly what JsonToList reads from the text of the same value: the
// same members to the same fields, the same conversions, the same errors.
//
// Which items are the list's is known only at the list object's end (the first member named
// "listHelper" in any letter case, unless the member after it is "items"; a repeated name
// keeps its first place and its last value). So each member that could be the one gets a sink
// of its own from newSink; Result names the sink that was chosen.
class TRecordListReader : public TJsonEvents {
public:
    using TSinkFactory = std::function<std::unique_ptr<TRecordSink>()>;
    // record: where items are read, reset(record) brings it back to a new record's values.
    TRecordListReader(const TRecordInfo& info, void* record, void (*reset)(void*), TSinkFactory newSink);
    ~TRecordListReader() override;

    // After the value's last event. false when the value was null (no list at all, as JsonToList
    // gives nullptr); raises EConvertError where JsonToList raises it.
    bool IsList() const;
    // The sink holding the list's items, nullptr for a list without items; raises as IsList.
    TRecordSink* Result() const;
    // The number of items in the chosen sink.
    size_t Count() const;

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

// A TRecordListReader with its own record of class T.
template <class T>
class TRecordListStream : public TRecordListReader {
public:
    explicit TRecordListStream(TSinkFactory newSink)
        : TRecordListReader(T::RecordInfo(), &FRecord, &ResetRecord, std::move(newSink)) {}

private:
    static void ResetRecord(void* r) { *static_cast<T*>(r) = T(); }
    T FRecord;
};

namespace detail {
// Reads the text through a TRecordListReader whose sinks move each record into an owning list.
// false for empty text or null; EConvertError as the reader raises it, or kNotAnObject for text
// that is not JSON.
bool StreamListText(std::string_view text, const TRecordInfo& info, const TNestedOps& ops, void* list,
                    void* record, void (*reset)(void*), void* (*append)(void* list, void* record));
}  // namespace detail

// The same read by the streaming reader: each item straight into its record, no tree in between.
// Gives what JsonToList gives, list or error.
template <class T>
std::unique_ptr<TObjectList<T>> JsonToListStreamed(std::string_view text) {
    auto list = std::make_unique<TObjectList<T>>();
    T record;
    auto reset = [](void* r) { *static_cast<T*>(r) = T(); };
    auto append = [](void* l, void* r) -> void* {
        return &static_cast<TObjectList<T>*>(l)->Add(std::make_unique<T>(std::move(*static_cast<T*>(r))));
    };
    if (!detail::StreamListText(text, T::RecordInfo(), fld::List<T>::Ops(), list.get(), &record, reset,
                                append))
        return nullptr;
    return list;
}

}  // namespace qv
