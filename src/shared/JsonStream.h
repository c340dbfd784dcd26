#pragma once
// Reading a peer's JSON reply while it arrives, piece by piece, without holding the reply's text
// or a tree of it: what is kept is written at once in the toolkit's form (the writing rules of
// JsonToolkit.h). The result, and every error message, is what parsing the whole text with
// JsonParseObject and writing the kept values with JsonToString would give, except that an error
// inside a token cut between two pieces (a literal, a number, a character of several bytes, an
// escape) can be placed a few bytes off and worded otherwise by the parser.
//
//   TJsonStreamReader reader({"success", "data"});
//   for (piece : reply) reader.Write(piece);   // EConvertError as soon as the text is not JSON
//   reader.Finish();                            // EConvertError unless the whole text is an object
//   std::optional<std::string> data = reader.TakeMember("data");
//
// Member names are chosen as JsonFind chooses them: a member spelled exactly so, else the first
// one whose name matches without regard to case. Of members that repeat one name, the last value
// counts (as in a parsed tree), and each kept value is written with all its members, repeated
// ones included (a later parse keeps the last of them again).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class TJsonStreamReader {
public:
    // Keeps the whole value, which must be an object.
    TJsonStreamReader();
    // Keeps the values of these members of the top object only.
    explicit TJsonStreamReader(std::vector<std::string> members);
    ~TJsonStreamReader();
    TJsonStreamReader(const TJsonStreamReader&) = delete;
    TJsonStreamReader& operator=(const TJsonStreamReader&) = delete;

    // The next piece of the text. EConvertError ("Invalid JSON text at offset N: reason") as soon
    // as the text so far cannot begin a JSON text; later calls then do nothing.
    void Write(std::string_view piece);
    // The end of the text. EConvertError when it is empty (blanks only), incomplete, or a JSON
    // value that is not an object.
    void Finish();

    // After Finish, in whole-value mode: the object's text.
    std::string TakeText();
    // After Finish, in member mode: the text of the member's value (taken out of the reader),
    // nothing when the member is missing.
    std::optional<std::string> TakeMember(std::string_view name);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace qv
