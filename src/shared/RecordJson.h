#pragma once
// Record classes and their JSON form.
//
// A record class lists its fields once, in declaration order, as an X-macro of lines
//     X(type, Name, "COLUMN")        (the column is "" where the field has no ERP column)
// and gets from that one list: the private member F<Name>, the accessors Name() and
// SetName(v), operator==, and a field table (TRecordInfo) holding each field's member name,
// JSON key, ERP column and type. The object-to-JSON routine, the JSON-to-list reader and the
// query-row filler all work from that table, so no key or column is written twice.
//
//     #define QV_TSECAO_FIELDS(X) X(qv::fld::Integer, Id, "ID") X(qv::fld::String, Descricao, "DESCRICAO")
//     class TSecao {
//     public:
//         TSecao();
//         QV_RECORD(TSecao, QV_TSECAO_FIELDS)
//     };
//     QV_RECORD_INFO(TSecao, QV_TSECAO_FIELDS)     // in the .cpp
//
// JSON key of a field: the member name less one leading "F"/"f", first character lower-cased
// (FIdServidor -> "idServidor", FSITE_HOST_MYSQL -> "sITE_HOST_MYSQL", FsCliente -> "sCliente").
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/DateTime.h"
#include "shared/ObjectList.h"

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace qv {

class TQuery;
class TField;
class TRecordInfo;

enum class TRecordFieldType {
    Integer,   // 32-bit integer: JSON number
    Int64,     // 64-bit integer: JSON number
    Real,      // double: shortest text with at most 15 significant digits
    DateTime,  // "yyyy-mm-ddThh:nn:ss.zzzZ", the stored value unchanged
    Date,      // as DateTime (the time part is 00:00:00.000)
    Time,      // time of day: JSON number, the fraction of a day
    Boolean,   // true / false
    String,    // JSON string, always written
    List,      // owning list of records: {"ownsObjects":true,"listHelper":[...]}
    Object     // owned object reference: nested object, null when missing
};

// Type-erased access to a nested owning list (TObjectList<T>) or object reference
// (std::unique_ptr<T>) of one field.
struct TNestedOps {
    const TRecordInfo& (*Info)() = nullptr;
    // lists
    size_t (*Count)(const void* list) = nullptr;
    const void* (*Item)(const void* list, size_t i) = nullptr;
    void* (*Append)(void* list) = nullptr;
    void (*Clear)(void* list) = nullptr;
    // object references
    const void* (*Get)(const void* slot) = nullptr;
    void* (*Create)(void* slot) = nullptr;
    void (*Reset)(void* slot) = nullptr;
};

struct TRecordField {
    std::string Name;    // member name: "FIdServidor"
    std::string Key;     // JSON key: "idServidor"
    std::string Column;  // ERP column, "" when the field has none
    TRecordFieldType Type = TRecordFieldType::Integer;
    void* (*Member)(void* rec) = nullptr;
    TNestedOps Nested;
    std::string KeyPrefix;  // "\"idServidor\":", written before the value

    void* Ptr(void* rec) const { return Member(rec); }
    const void* Ptr(const void* rec) const { return Member(const_cast<void*>(rec)); }
};

// The field table of one record class, built once.
class TRecordInfo {
public:
    TRecordInfo(std::string className, std::vector<TRecordField> fields);

    const std::string& ClassName() const { return FClassName; }
    const std::vector<TRecordField>& Fields() const { return FFields; }
    const TRecordField& Field(size_t i) const { return FFields[i]; }
    size_t FieldCount() const { return FFields.size(); }

    // The field a JSON member fills: the one named "F" + key, compared without regard to case,
    // or failing that the one named as the key itself. -1 when none.
    int FindByKey(std::string_view key) const;
    // Field by member name ("FIdServidor") or key ("idServidor"), ignoring case; -1 when none.
    int FindByName(std::string_view name) const;

private:
    struct Slot {
        uint32_t Hash = 0;
        int Field = -1;
        const std::string* Text = nullptr;  // lower-cased name the slot matches
    };
    void AddName(std::string lowered, int field);
    int Lookup(std::string_view key) const;  // key compared without regard to case

    std::string FClassName;
    std::vector<TRecordField> FFields;
    std::vector<std::unique_ptr<std::string>> FNames;  // lower-cased names the slots point to
    std::vector<Slot> FSlots;                          // open addressing, power-of-two size
};

// The key rule: member name less one leading "F"/"f", then the first character lower-cased.
std::string JsonKeyOfField(std::string_view memberName);

// ---- field types ----------------------------------------------------------------------------

namespace fld {

template <class V, TRecordFieldType K>
struct Scalar {
    using type = V;
    using set_type = V;
    static constexpr TRecordFieldType Kind = K;
    static V Get(V v) { return v; }
    static TNestedOps Ops() { return {}; }
};
using Integer = Scalar<int32_t, TRecordFieldType::Integer>;
using Int64 = Scalar<int64_t, TRecordFieldType::Int64>;
using Real = Scalar<double, TRecordFieldType::Real>;
using DateTime = Scalar<TDateTime, TRecordFieldType::DateTime>;
using Date = Scalar<TDateTime, TRecordFieldType::Date>;
using Time = Scalar<TDateTime, TRecordFieldType::Time>;
using Boolean = Scalar<bool, TRecordFieldType::Boolean>;

struct String {
    using type = std::string;
    using set_type = std::string;
    static constexpr TRecordFieldType Kind = TRecordFieldType::String;
    static const std::string& Get(const std::string& v) { return v; }
    static TNestedOps Ops() { return {}; }
};

template <class T>
struct List {
    using type = TObjectList<T>;
    using set_type = TObjectList<T>;
    static constexpr TRecordFieldType Kind = TRecordFieldType::List;
    static TObjectList<T>& Get(TObjectList<T>& v) { return v; }
    static const TObjectList<T>& Get(const TObjectList<T>& v) { return v; }
    static TNestedOps Ops() {
        TNestedOps o;
        o.Info = &T::RecordInfo;
        o.Count = [](const void* l) { return static_cast<const TObjectList<T>*>(l)->Count(); };
        o.Item = [](const void* l, size_t i) -> const void* {
            return &(*static_cast<const TObjectList<T>*>(l))[i];
        };
        o.Append = [](void* l) -> void* { return &static_cast<TObjectList<T>*>(l)->Add(); };
        o.Clear = [](void* l) { static_cast<TObjectList<T>*>(l)->Clear(); };
        return o;
    }
};

template <class T>
struct Object {
    using type = std::unique_ptr<T>;
    using set_type = std::unique_ptr<T>;
    static constexpr TRecordFieldType Kind = TRecordFieldType::Object;
    static T* Get(const std::unique_ptr<T>& v) { return v.get(); }
    static TNestedOps Ops() {
        TNestedOps o;
        o.Info = &T::RecordInfo;
        o.Get = [](const void* s) -> const void* { return static_cast<const std::unique_ptr<T>*>(s)->get(); };
        o.Create = [](void* s) -> void* {
            auto& p = *static_cast<std::unique_ptr<T>*>(s);
            p = std::make_unique<T>();
            return p.get();
        };
        o.Reset = [](void* s) { static_cast<std::unique_ptr<T>*>(s)->reset(); };
        return o;
    }
};

}  // namespace fld

namespace detail {

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
    using Class = C;
};

template <auto M>
void* MemberAddress(void* rec) {
    using C = typename MemberOf<decltype(M)>::Class;
    return &(static_cast<C*>(rec)->*M);
}

template <class Tag, auto M>
TRecordField MakeField(const char* name, const char* column) {
    TRecordField f;
    f.Name = name;
    f.Column = column;
    f.Type = Tag::Kind;
    f.Member = &MemberAddress<M>;
    f.Nested = Tag::Ops();
    return f;
}

}  // namespace detail

bool RecordEquals(const TRecordInfo& info, const void* a, const void* b);

// ---- the class-declaring macros ------------------------------------------------------------

#define QV_RECORD_ACCESSORS_(Tag, Name, Column) \
    decltype(auto) Name() const {               \
        return Tag::Get(F##Name);               \
    }                                           \
    decltype(auto) Name() {                     \
        return Tag::Get(F##Name);               \
    }                                           \
    void Set##Name(typename Tag::set_type v) {  \
        F##Name = std::move(v);                 \
    }

#define QV_RECORD_MEMBER_(Tag, Name, Column) typename Tag::type F##Name{};

#define QV_RECORD_FIELD_ENTRY_(Tag, Name, Column) \
    ::qv::detail::MakeField<Tag, &Self_::F##Name>("F" #Name, Column),

// Inside the class body: accessors, the field table's declaration, operator==, the members.
// Leaves the class's access at private.
#define QV_RECORD(Class, FIELDS)                                \
public:                                                         \
    FIELDS(QV_RECORD_ACCESSORS_)                                \
    static const ::qv::TRecordInfo& RecordInfo();               \
    friend bool operator==(const Class& a, const Class& b) {    \
        return ::qv::RecordEquals(Class::RecordInfo(), &a, &b); \
    }                                                           \
                                                                \
private:                                                        \
    FIELDS(QV_RECORD_MEMBER_)

// In one .cpp file: the field table of the class.
#define QV_RECORD_INFO(Class, FIELDS)                                                  \
    const ::qv::TRecordInfo& Class::RecordInfo() {                                     \
        using Self_ = Class;                                                           \
        static const ::qv::TRecordInfo info(#Class, {FIELDS(QV_RECORD_FIELD_ENTRY_)}); \
        return info;                                                                   \
    }

// ---- object-to-JSON routine --------------------------------------------------------------

// Appends one record as a JSON object: every field, in declaration order, by the value forms.
void AppendRecordJson(std::string& out, const TRecordInfo& info, const void* rec);
// Appends {"ownsObjects":true,"listHelper":[...]} for a list of records.
void AppendRecordListJson(std::string& out, const TRecordInfo& info, const TNestedOps& ops, const void* list);

template <class T>
std::string ObjectToJson(const T& rec) {
    std::string out;
    AppendRecordJson(out, T::RecordInfo(), &rec);
    return out;
}

template <class T>
std::string ObjectToJson(const TObjectList<T>& list) {
    std::string out;
    out.reserve(64 + list.Count() * 64 * T::RecordInfo().FieldCount() / 4);
    const TNestedOps ops = fld::List<T>::Ops();
    AppendRecordListJson(out, T::RecordInfo(), ops, &list);
    return out;
}

// ---- JSON-to-list reader ------------------------------------------------------------------

// Fills a record from a parsed JSON object: each member goes to the field it names (see
// TRecordInfo::FindByKey); members that name no field are ignored, fields with no member keep
// their value. A value of the wrong form raises EConvertError.
void ReadRecordJson(const boost::json::object& obj, const TRecordInfo& info, void* rec);
// Fills an owning list from a parsed list object: the items of "listHelper", or of "items"
// when that member follows it. The list is cleared first.
void ReadRecordListJson(const boost::json::value& v, const TRecordInfo& info, const TNestedOps& ops,
                        void* list);

namespace detail {
// Parse the text into the list or record. false for empty text or null (nothing read);
// EConvertError for any other text that is not a JSON object.
bool ReadListText(std::string_view text, const TRecordInfo& info, const TNestedOps& ops, void* list);
bool ReadObjectText(std::string_view text, const TRecordInfo& info, void* rec);
}  // namespace detail

// A new owning list read from the text; nullptr for empty text or "null"; EConvertError for
// any other text that is not a JSON object.
template <class T>
std::unique_ptr<TObjectList<T>> JsonToList(std::string_view text) {
    auto list = std::make_unique<TObjectList<T>>();
    if (!detail::ReadListText(text, T::RecordInfo(), fld::List<T>::Ops(), list.get())) return nullptr;
    return list;
}

// Fills one record from the text of a JSON object. Returns false (record untouched) for empty
// text or "null"; EConvertError for any other text that is not a JSON object.
template <class T>
bool JsonToObject(std::string_view text, T& rec) {
    return detail::ReadObjectText(text, T::RecordInfo(), &rec);
}

// ---- filling from query rows --------------------------------------------------------------

// Sets one scalar field from a query column: text by its text value, integers and reals by
// the numeric value, dates and times by the date-time value, booleans as booleans (a null
// column gives "", 0, false or the zero date).
void SetFieldFromQuery(const TRecordField& field, void* rec, const TField& column);

// Fills every field that has an ERP column from the query's current row. With requireAll a
// column missing from the query raises EDatabaseError; otherwise such fields keep their value.
void FillRecordFromQuery(const TRecordInfo& info, void* rec, const TQuery& query, bool requireAll);

template <class T>
void FillFromQuery(T& rec, const TQuery& query, bool requireAll = true) {
    FillRecordFromQuery(T::RecordInfo(), &rec, query, requireAll);
}

}  // namespace qv
