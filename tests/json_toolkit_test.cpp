/*
 * Checks the toolkit's writer, member lookup, kind conversions, parser errors and result envelope
 * against fixed texts. Values are built with JsonPut/JsonAdd or read with JsonParse, then written
 * back with JsonToString, so each expected string fixes member order, escaping and number form
 * byte for byte. Lookups ignore case, but an exact name wins, and a missing name read through a
 * non-const object is added as null. Each failed conversion or parse raises EConvertError with a
 * message the tests compare in full.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/Exceptions.h"
#include "shared/JsonResult.h"
#include "shared/JsonToolkit.h"

using namespace qv;

namespace {

TEST(JsonToolkitWriter, StringsEscapeQuoteSlashControlsAndLowerCaseUnicode) {
    struct Case {
        std::string Text, Expected;
    };
    const std::vector<Case> cases = {
        {"", R"({"k":""})"},
        {"Açaí", R"({"k":"A\u00e7a\u00ed"})"},
        {"http://a/b", R"({"k":"http:\/\/a\/b"})"},
        {"diz \"oi\"", R"({"k":"diz \"oi\""})"},
        {"c:\\tmp", R"({"k":"c:\\tmp"})"},
        {"a\tb\nc\rd\be\ff", R"({"k":"a\tb\nc\rd\be\ff"})"},
        {std::string("x\x01y\x1F", 4), R"({"k":"x\u0001y\u001f"})"},
        {"€ 😀", R"({"k":"\u20ac \ud83d\ude00"})"},
    };
    for (const auto& c : cases) {
        // Each text is wrapped in a one-member object, so the expected text includes the quotes
        // and braces around it.
        TJsonObject o;
        JsonPut(o, "k", c.Text);
        EXPECT_EQ(JsonToString(o), c.Expected) << c.Text;
    }
}

// A double with no fraction is written as an integer (10.0 gives "10"), exponents use upper-case
// E, and 2.0/3.0 is cut to 15 significant digits. 9007199254740993 is 2^53+1, which no double
// holds, so it stays exact only because it is stored as an integer.
TEST(JsonToolkitWriter, NumbersIntegersAndDoublesKeepTheirForms) {
    struct Case {
        TJsonValue Value;
        std::string Expected;
    };
    const std::vector<Case> cases = {
        {TJsonValue(10), "10"},
        {TJsonValue(10.0), "10"},
        {TJsonValue(12.5), "12.5"},
        {TJsonValue(0.1), "0.1"},
        {TJsonValue(-3.75), "-3.75"},
        {TJsonValue(1e20), "1E20"},
        {TJsonValue(1.5e-7), "1.5E-7"},
        {TJsonValue(0.0), "0"},
        {TJsonValue(2.0 / 3.0), "0.666666666666667"},
        {TJsonValue(int64_t{9007199254740993}), "9007199254740993"},
        {TJsonValue(int64_t{-42}), "-42"},
        {TJsonValue(uint64_t{18446744073709551615u}), "18446744073709551615"},
        {TJsonValue(true), "true"},
        {TJsonValue(false), "false"},
        {TJsonValue(nullptr), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonToString(c.Value), c.Expected);
}

// Members keep insertion order rather than sorted order ("zeta" before "alfa"), and no whitespace
// is written.
TEST(JsonToolkitWriter, EnvelopeKeepsInsertionOrderWithoutBlanks) {
    TJsonObject item;
    JsonPut(item, "id", 7);
    JsonPut(item, "preco", 12.5);
    JsonPut(item, "ativo", true);
    JsonPut(item, "obs", nullptr);
    TJsonArray tags;
    JsonAdd(tags, "a/b");
    JsonAdd(tags, 3);
    JsonAdd(tags, 0.1);
    JsonAdd(tags, false);
    JsonAdd(tags, nullptr);
    JsonAdd(tags, TJsonObject());
    JsonPut(item, "tags", TJsonValue(std::move(tags)));

    TJsonObject env;
    // std::string, string literal and std::string_view values are all written as JSON strings.
    JsonPut(env, "cnpj", std::string("12345678000199"));
    JsonPut(env, "zeta", TJsonValue(std::move(item)));
    JsonPut(env, "alfa", TJsonArray());
    JsonPut(env, "valor", std::string_view("Ação"));
    EXPECT_EQ(JsonToString(env),
              R"({"cnpj":"12345678000199","zeta":{"id":7,"preco":12.5,"ativo":true,"obs":null,)"
              R"("tags":["a\/b",3,0.1,false,null,{}]},"alfa":[],"valor":"A\u00e7\u00e3o"})");
}

// "MESSAGE" replaces the value of "message" but keeps the first spelling and its second place.
TEST(JsonToolkitMembers, PutReplacesSameNameInPlaceWithoutRegardToCase) {
    TJsonObject o;
    JsonPut(o, "success", true);
    JsonPut(o, "message", "first");
    JsonPut(o, "data", 1);
    JsonPut(o, "MESSAGE", "second");
    EXPECT_EQ(JsonToString(o), R"({"success":true,"message":"second","data":1})");
}

TEST(JsonToolkitMembers, GetIgnoresCaseAndMissingMemberIsAddedEmpty) {
    // JsonGet takes each name here in a case different from the parsed text and still finds the
    // member.
    TJsonObject o = JsonParseObject(R"({"Success":true,"Data":{"ID":5,"Nome":"Zé"},"Lista":[1,2]})");
    EXPECT_TRUE(JsonAsBoolean(JsonGet(o, "success")));
    EXPECT_EQ(JsonAsInteger(JsonGet(JsonGet(o, "data"), "id")), 5);
    EXPECT_EQ(JsonAsString(JsonGet(JsonGet(o, "DATA"), "nome")), "Zé");
    EXPECT_EQ(JsonAsArray(JsonGet(o, "lista")).size(), 2u);

    // A missing member reads empty in every form and is added (null) at the end.
    TJsonValue& missing = JsonGet(o, "faltando");
    EXPECT_TRUE(missing.is_null());
    EXPECT_EQ(JsonAsString(missing), "");
    EXPECT_EQ(JsonAsInteger(missing), 0);
    EXPECT_EQ(JsonAsNumber(missing), 0.0);
    EXPECT_FALSE(JsonAsBoolean(missing));
    EXPECT_EQ(JsonToString(o),
              R"({"Success":true,"Data":{"ID":5,"Nome":"Z\u00e9"},"Lista":[1,2],"faltando":null})");

    // The added member takes a value (an empty one becomes an object when used as one).
    JsonPut(JsonAsObject(JsonGet(o, "faltando")), "x", 1);
    EXPECT_EQ(JsonToString(JsonGet(o, "faltando")), R"({"x":1})");

    // Reading through a const object changes nothing.
    const TJsonObject& ro = o;
    // The const overload returns a null without adding it, and JsonFind gives nullptr for a
    // missing name and also ignores case.
    EXPECT_TRUE(JsonGet(ro, "outro").is_null());
    EXPECT_EQ(JsonFind(ro, "outro"), nullptr);
    EXPECT_NE(JsonFind(ro, "SUCCESS"), nullptr);
    // Four members: the three parsed plus "faltando". The const reads of "outro" added nothing.
    EXPECT_EQ(o.size(), 4u);
}

TEST(JsonToolkitMembers, ExactNameWinsOverOtherCase) {
    // Both members are kept because names that differ only in case are distinct when parsed.
    TJsonObject o = JsonParseObject(R"({"ID":1,"id":2})");
    EXPECT_EQ(JsonAsInteger(JsonGet(o, "id")), 2);
    EXPECT_EQ(JsonAsInteger(JsonGet(o, "ID")), 1);
    EXPECT_EQ(JsonAsInteger(JsonGet(o, "Id")), 1);  // no exact match: the first in order
}

// Strings are read as numbers even with blanks around them (" 2.5 "), "TRUE" reads as true, and
// doubles are cut toward zero (12.75 gives 12).
TEST(JsonToolkitValues, ConversionsBetweenKinds) {
    const TJsonObject o = JsonParseObject(
        R"({"i":42,"d":12.75,"s":"17","sd":" 2.5 ","t":"TRUE","b":true,"z":0,"big":1E20,"txt":"abc","obj":{"a":[1]}})");
    EXPECT_EQ(JsonAsString(JsonGet(o, "i")), "42");
    EXPECT_EQ(JsonAsString(JsonGet(o, "d")), "12.75");
    EXPECT_EQ(JsonAsString(JsonGet(o, "b")), "true");
    EXPECT_EQ(JsonAsString(JsonGet(o, "obj")), R"({"a":[1]})");
    EXPECT_EQ(JsonAsInteger(JsonGet(o, "d")), 12);
    EXPECT_EQ(JsonAsInteger(JsonGet(o, "s")), 17);
    EXPECT_EQ(JsonAsInteger(JsonGet(o, "b")), 1);
    EXPECT_DOUBLE_EQ(JsonAsNumber(JsonGet(o, "i")), 42.0);
    EXPECT_DOUBLE_EQ(JsonAsNumber(JsonGet(o, "sd")), 2.5);
    EXPECT_DOUBLE_EQ(JsonAsNumber(JsonGet(o, "big")), 1e20);
    EXPECT_TRUE(JsonAsBoolean(JsonGet(o, "t")));
    EXPECT_TRUE(JsonAsBoolean(JsonGet(o, "i")));
    EXPECT_FALSE(JsonAsBoolean(JsonGet(o, "z")));

    // 1E20 is refused as an integer because it exceeds the int64 range of about 9.2E18, and
    // JsonGet on a string is refused like any non-object.
    EXPECT_THROW(JsonAsInteger(JsonGet(o, "txt")), EConvertError);
    EXPECT_THROW(JsonAsInteger(JsonGet(o, "big")), EConvertError);
    EXPECT_THROW(JsonAsNumber(JsonGet(o, "obj")), EConvertError);
    EXPECT_THROW(JsonAsBoolean(JsonGet(o, "txt")), EConvertError);
    EXPECT_THROW(JsonAsObject(JsonGet(o, "i")), EConvertError);
    EXPECT_THROW(JsonAsArray(JsonGet(o, "obj")), EConvertError);
    EXPECT_THROW(JsonGet(JsonGet(o, "s"), "x"), EConvertError);
}

TEST(JsonToolkitParse, RoundTripRewritesInOurForm) {
    const std::string reply =
        "{ \"success\" : true,\n \"data\" : [ {\"id\":1, \"nome\":\"S\\u00e3o Jos\\u00C9\", \"url\":\"a/b\", "
        "\"v\": 1.50, \"n\": -0, \"e\": 2e3, \"u\": 12345678901234567890 } ] }";
    EXPECT_EQ(JsonToString(JsonParse(reply)),
              R"({"success":true,"data":[{"id":1,"nome":"S\u00e3o Jos\u00c9","url":"a\/b","v":1.5,"n":0,"e":2000,)"
              R"("u":12345678901234567890}]})");
}

TEST(JsonToolkitParse, BadTextRaisesConvertErrorWithReasonAndOffset) {
    struct Case {
        std::string Text, Message;
    };
    // Offsets are zero-based byte positions. "{\"a\":1" is 6 bytes long, so the incomplete text
    // fails at offset 6, its end, and the single quote fails at offset 1. Blank-only text counts
    // as empty.
    const std::vector<Case> cases = {
        {"", "Invalid JSON text: the text is empty"},
        {"   ", "Invalid JSON text: the text is empty"},
        {"{\"a\":1", "Invalid JSON text at offset 6: incomplete JSON"},
        {"{\"a\":1}x", "Invalid JSON text at offset 7: extra data"},
        {"{'a':1}", "Invalid JSON text at offset 1: syntax error"},
        {"<html>erro</html>", "Invalid JSON text at offset 0: syntax error"},
    };
    for (const auto& c : cases) {
        try {
            JsonParse(c.Text);
            ADD_FAILURE() << "no error for " << c.Text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), c.Message) << c.Text;
        }
    }
    try {
        // The typed parsers refuse a text of the other kind and name its actual kind in the
        // message.
        JsonParseObject("[1,2]");
        ADD_FAILURE() << "an array read as an object";
    } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), "JSON text is an array, not an object");
    }
    try {
        JsonParseArray("{\"a\":1}");
        ADD_FAILURE() << "an object read as an array";
    } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), "JSON text is an object, not an array");
    }
}

// success is always the first member. Calling a setter again replaces its member in place:
// "message" keeps second place when changed to "dois", and "data" turns from object to array.
TEST(JsonResultTest, FirstMemberIsSuccessAndSettersReplaceTheirMember) {
    EXPECT_EQ(TJsonResult(false).Message("Falha: \"x\" / ç").ToString(),
              R"({"success":false,"message":"Falha: \"x\" \/ \u00e7"})");
    EXPECT_EQ(TJsonResult(true).ToString(), R"({"success":true})");

    TJsonResult r(true);
    r.Message("um");
    TJsonArray structure;
    JsonAdd(structure, "id");
    r.Structure(structure);
    TJsonObject data;
    JsonPut(data, "id", 1);
    r.Data(data);
    r.Message("dois");
    TJsonArray rows;
    JsonAdd(rows, 1);
    JsonAdd(rows, 2);
    r.Data(rows);
    EXPECT_TRUE(r.Success());
    EXPECT_EQ(r.ToString(), R"({"success":true,"message":"dois","structure":["id"],"data":[1,2]})");
}

}  // namespace

TEST(JsonToolkitValues, NumbersBeyondTheDoubleRangeAreRefused) {
    // 1e999 is valid JSON but parses as an infinity: no reader hands it on as a number.
    const TJsonObject o = JsonParseObject(R"({"up":1e999,"down":-1e999,"tiny":1e-999,"s":"inf","n":"nan"})");
    // The strings "inf" and "nan" are refused too, so no conversion from text lets a non-finite
    // value through.
    for (const char* k : {"up", "down", "s", "n"}) {
        EXPECT_THROW(JsonAsNumber(JsonGet(o, k)), EConvertError) << k;
        EXPECT_THROW(JsonAsInteger(JsonGet(o, k)), EConvertError) << k;
    }
    // 1e-999 underflows to zero and is accepted, unlike the overflowing values.
    EXPECT_EQ(JsonAsNumber(JsonGet(o, "tiny")), 0.0);
}
