#pragma once
// The JSON toolkit: a tree of objects, arrays and values (Boost.JSON's types, which keep members
// in insertion order and integers apart from doubles), helpers to put and get members with the
// program's rules, a parser that raises EConvertError, and the program's own writer.
//
// Writing rules: members in insertion order, no blanks; strings escaped with \" \\ \/ \b \t \n
// \f \r and \u with four lower-case hexadecimal digits for the other characters below 32 and
// above 127 (c-cedilla gives \u00e7); integers in decimal; doubles as the shortest general text
// with at most 15 significant digits (exponent "E" only for very large or very small values);
// true, false, null.
//
//   TJsonObject env;
//   JsonPut(env, "cnpj", cnpj);
//   JsonPut(env, "valor", valor);
//   std::string body = JsonToString(env);
//
//   TJsonValue reply = JsonParse(text);
//   bool ok = JsonAsBoolean(JsonGet(reply, "Success"));  // names compared without regard to case

#include <boost/json.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

using TJsonValue = boost::json::value;
using TJsonObject = boost::json::object;
using TJsonArray = boost::json::array;

// ---- parse and write --------------------------------------------------------------------------

// Parses one JSON text (blanks around it allowed, nothing else after it). EConvertError with the
// reason and the byte offset when the text is not valid JSON.
// The tree's memory comes from storage (the default heap when none is given): a short-lived tree
// read once, such as a reply, can live in one arena and be freed at once.
TJsonValue JsonParse(std::string_view text, boost::json::storage_ptr storage = {});
// As JsonParse, and EConvertError unless the text is an object / an array.
TJsonObject JsonParseObject(std::string_view text, boost::json::storage_ptr storage = {});
TJsonArray JsonParseArray(std::string_view text);
// The array of a value already parsed, with JsonParseArray's error when it is not one.
TJsonArray JsonTakeArray(TJsonValue value);

// Appends the text of a value by the writing rules above.
void JsonWrite(std::string& out, const TJsonValue& value);
void JsonWrite(std::string& out, const TJsonObject& object);
void JsonWrite(std::string& out, const TJsonArray& array);
std::string JsonToString(const TJsonValue& value);
std::string JsonToString(const TJsonObject& object);
std::string JsonToString(const TJsonArray& array);

// ---- members ----------------------------------------------------------------------------------

// Puts a member: an existing member whose name matches without regard to case gets the new value
// in its place (its position and name kept); otherwise the member is appended. Returns the stored
// value.
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, TJsonValue value);
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, std::string_view text);
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, const std::string& text);
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, const char* text);
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, double number);
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, bool flag);
TJsonValue& JsonPut(TJsonObject& object, std::string_view name, std::nullptr_t);
template <std::integral T>
requires(!std::same_as<T, bool> &&
         !std::same_as<T, char>) TJsonValue& JsonPut(TJsonObject& object, std::string_view name, T number) {
    return JsonPut(object, name, TJsonValue(number));
}

// Appends an element to an array; same value forms as JsonPut. Returns the stored value.
TJsonValue& JsonAdd(TJsonArray& array, TJsonValue value);
TJsonValue& JsonAdd(TJsonArray& array, std::string_view text);
TJsonValue& JsonAdd(TJsonArray& array, const std::string& text);
TJsonValue& JsonAdd(TJsonArray& array, const char* text);
TJsonValue& JsonAdd(TJsonArray& array, double number);
TJsonValue& JsonAdd(TJsonArray& array, bool flag);
TJsonValue& JsonAdd(TJsonArray& array, std::nullptr_t);
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) TJsonValue& JsonAdd(TJsonArray& array, T number) {
    return JsonAdd(array, TJsonValue(number));
}

// The member named Name, compared without regard to case (an exact match first). A member that
// does not exist is added with an empty (null) value, which reads as "", 0, false, an empty
// object or an empty array. The value form takes an object (a null value becomes an empty object
// first); any other kind of value raises EConvertError.
TJsonValue& JsonGet(TJsonObject& object, std::string_view name);
TJsonValue& JsonGet(TJsonValue& value, std::string_view name);
// Reading without changing the tree: a missing member reads as a shared null value.
const TJsonValue& JsonGet(const TJsonObject& object, std::string_view name);
const TJsonValue& JsonGet(const TJsonValue& value, std::string_view name);
// The member named Name (without regard to case), or nullptr.
TJsonValue* JsonFind(TJsonObject& object, std::string_view name);
const TJsonValue* JsonFind(const TJsonObject& object, std::string_view name);

// ---- reading values ---------------------------------------------------------------------------

// null gives "", a string itself, a number its JSON text, a boolean "true"/"false", an object or
// an array its JSON text.
std::string JsonAsString(const TJsonValue& value);
// null gives 0, a boolean 0/1, a double its whole part, a string holding a number that number;
// anything else raises EConvertError.
int64_t JsonAsInteger(const TJsonValue& value);
// null gives 0, a boolean 0/1, a string holding a number that number; else EConvertError, also
// for a number beyond the double range (1e999), which would otherwise read as an infinity.
double JsonAsNumber(const TJsonValue& value);
// null gives false, a number true unless 0, a string "true"/"false" (any case); else
// EConvertError.
bool JsonAsBoolean(const TJsonValue& value);
// The object / array itself. A null value becomes an empty object / array (const forms: reads as
// an empty one); any other kind raises EConvertError.
TJsonObject& JsonAsObject(TJsonValue& value);
const TJsonObject& JsonAsObject(const TJsonValue& value);
TJsonArray& JsonAsArray(TJsonValue& value);
const TJsonArray& JsonAsArray(const TJsonValue& value);

}  // namespace qv
