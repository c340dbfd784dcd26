// The JSON parser fed in pieces, against the toolkit's whole-text parser: the same values (a
// repeated name keeps its first place and last value), the same refusals with the same messages
// and offsets, wherever the pieces are cut; numbers passed on as the toolkit writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/Exceptions.h"
#include "shared/JsonStreamParser.h"
#include "shared/JsonToolkit.h"

using namespace qv;

namespace {

// What the whole-text parser makes of the text: its value written back, or its error.
std::string ByTree(const std::string& text) {
    try {
        return "value " + JsonToString(JsonParse(text));
    } catch (const EConvertError& e) {
        return std::string("error ") + e.what();
    }
}

// The same through the piece parser and the value builder, the text cut every `piece` bytes.
std::string ByPieces(const std::string& text, size_t piece) {
    TJsonValueBuilder builder;
    TJsonStreamParser parser(builder);
    try {
        for (size_t at = 0; at < text.size(); at += piece)
            parser.Write(text.data() + at, std::min(piece, text.size() - at));
        parser.Finish();
    } catch (const EConvertError& e) {
        return std::string("error ") + e.what();
    }
    if (!builder.Done()) return "no value";
    return "value " + JsonToString(builder.Release());
}

TEST(JsonStream, SameValuesAndErrorsAsTheWholeTextParserWhereverThePiecesAreCut) {
    const std::vector<std::string> texts = {
        R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":1,"nome":"Jo\u00e3o \"Z\u00e9\""}]}})",
        R"(  {"a":1,"b":[1,2.5,-3,1e3,18446744073709551615,-0.0,null,true,false],"c":{}}  )",
        R"({"a":1,"b":2,"a":{"x":3},"c":4,"b":null})",  // repeated names
        R"({"Data":1,"data":2,"DATA":[3]})",
        R"("just a string")",
        "123456789012345678901234567890",
        "[]",
        "",
        "   \r\n\t ",
        "\x01",
        " \x01 {}",
        "<html><body>Bad Gateway</body></html>",
        R"({"a":1,})",
        R"({"a":1} x)",
        R"({"a":1}{})",
        R"({"a":[1,2,)",
        R"({"a":"unterminated)",
        R"({"a":tru})",
        R"({"a":nul)",
        R"({"a":1.})",
        R"({"a":"\x"})",
        "{\"a\":\"\xC3\x28\"}",  // not UTF-8
        R"({"a":"\ud800"})",
        R"({"a":"\u12G4"})",
        R"({"a":12e})",
        R"({"a":-})",
        R"({"a":01})",
        R"({"a":1.5e+})",
        R"({"a":truex})",
        R"({"a":falsy})",
        R"([nulll])",
        "{\"a\":\"\xF0\x9F\x98\"}",          // a 4-byte character cut short
        "{\"a\":\"\xE2\x82\xAC\xE2\x82\"}",  // a whole one, then one cut short
        "{\"a\":\"\xC0\xAF\"}",              // overlong
        "{\"a\":\"\xED\xA0\x80\"}",          // a surrogate written as UTF-8
        "{\"a\":\"\x80\"}",
        "{\"a\":\"tab\there\"}",  // a raw control character
        R"({"a":"\"\\\/"})",
        R"({"ab\u00e7":1,"ab\u00e7":2})",
        std::string(33, '[') + std::string(33, ']'),  // deeper than the limit
        std::string(32, '[') + std::string(32, ']'),
    };
    for (const std::string& text : texts) {
        const std::string expected = ByTree(text);
        for (size_t piece = 1; piece <= text.size() + 1; ++piece) {
            ASSERT_EQ(ByPieces(text, piece), expected) << "text: " << text << "\npiece: " << piece;
        }
    }
    // the two ways of saying nothing
    EXPECT_EQ(ByTree(""), "error Invalid JSON text: the text is empty");
    EXPECT_EQ(ByPieces("", 1), "error Invalid JSON text: the text is empty");
}

TEST(JsonStream, KeysStringsAndNumbersArriveWholeAndCountTheirBytes) {
    struct Recorder : TJsonEvents {
        std::vector<std::string> Seen;
        void OnObjectBegin() override { Seen.push_back("{"); }
        void OnObjectEnd() override { Seen.push_back("}"); }
        void OnArrayBegin() override { Seen.push_back("["); }
        void OnArrayEnd() override { Seen.push_back("]"); }
        void OnKey(std::string_view k) override { Seen.push_back("key " + std::string(k)); }
        void OnString(std::string_view s) override { Seen.push_back("string " + std::string(s)); }
        void OnInt64(int64_t v) override { Seen.push_back("int " + std::to_string(v)); }
        void OnUint64(uint64_t v) override { Seen.push_back("uint " + std::to_string(v)); }
        void OnDouble(double, std::string_view t) override { Seen.push_back("double " + std::string(t)); }
        void OnBool(bool v) override { Seen.push_back(v ? "true" : "false"); }
        void OnNull() override { Seen.push_back("null"); }
    };
    const std::string text =
        R"({"nome longo":"S\u00e3o Paulo","n":[12.50,-7,1E3,18446744073709551615,null,false]})";
    const std::vector<std::string> expected = {
        "{",      "key nome longo", "string S\xC3\xA3o Paulo",   "key n", "[",     "double 12.50",
        "int -7", "double 1E3",     "uint 18446744073709551615", "null",  "false", "]",
        "}"};
    for (size_t piece = 1; piece <= text.size(); ++piece) {
        Recorder r;
        TJsonStreamParser parser(r);
        for (size_t at = 0; at < text.size(); at += piece)
            parser.Write(text.data() + at, std::min(piece, text.size() - at));
        parser.Finish();
        ASSERT_EQ(r.Seen, expected) << piece;
        EXPECT_EQ(parser.Size(), text.size());
    }
}

TEST(JsonStream, NumbersPassOnAsTheToolkitWritesAndReadsThem) {
    // each number, through the writer and back, against the same number through the filter
    const std::vector<std::string> numbers = {
        "0",
        "-0",
        "0.0",
        "-0.0",
        "10",
        "10.0",
        "12.50",
        "0.1",
        "1e3",
        "1.5e-7",
        "1E20",
        "1e300",
        "-1e-300",
        "1e400",
        "-1e400",
        "123456789012345.0",
        "0.1234567890123456789",
        "1234567890123456789012",
        "9007199254740993.0",
        "3.141592653589793238",
        "18446744073709551615",
        "-9223372036854775808",
        "1000000000000000.5",
    };
    for (const std::string& n : numbers) {
        const std::string text = "[" + n + "]";
        // the toolkit's written text of the parsed number, parsed again
        std::string expected;
        try {
            expected = JsonToString(JsonParse(JsonToString(JsonParse(text))));
        } catch (const EConvertError& e) {
            expected = std::string("error ") + e.what();
        }
        TJsonValueBuilder builder;
        TJsonWrittenNumbers written(builder);
        TJsonStreamParser parser(written);
        std::string got;
        try {
            parser.Write(text);
            parser.Finish();
            got = JsonToString(builder.Release());
        } catch (const EConvertError& e) {
            got = std::string("error ") + e.what();
        }
        EXPECT_EQ(got, expected) << n;
        // and the kind: an integer written is read back as an integer
        if (got.rfind("error", 0) != 0) {
            const TJsonValue a = JsonParse(expected), b = JsonParse(got);
            EXPECT_EQ(a.as_array()[0].kind(), b.as_array()[0].kind()) << n;
        }
    }
}

TEST(JsonStream, ReplayGivesTheTreeBack) {
    const TJsonValue v = JsonParse(R"({"a":[1,{"b":null,"c":"\u00e7"}],"d":2.5,"e":-4,"f":true})");
    TJsonValueBuilder builder;
    JsonReplay(v, builder);
    ASSERT_TRUE(builder.Done());
    EXPECT_EQ(JsonToString(builder.Release()), JsonToString(v));
}

}  // namespace
