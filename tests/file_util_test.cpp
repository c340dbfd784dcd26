// The small helpers every part shares: plain file names, whole-file reads and writes, and a
// text split into memo lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/Exceptions.h"
#include "shared/FileUtil.h"
#include "shared/TextUtil.h"
#include "support/TestSupport.h"

using namespace qv;
namespace fs = std::filesystem;

TEST(PlainFileName, AcceptsOnlyANameInsideItsFolder) {
    const struct {
        std::string Name;
        bool Plain;
    } cases[] = {
        {"12345678000199_7_1_gp.jpg", true},
        {"foto com espaço.webp", true},
        {"..foto", true},  // dots inside a name are fine
        {"", false},
        {".", false},
        {"..", false},
        {"../etc/passwd", false},
        {"a/b.jpg", false},
        {"/abs.jpg", false},
        {"a\\b.jpg", false},  // a Windows separator from the ERP's data
        {std::string("a\0b.jpg", 7), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPlainFileName(c.Name), c.Plain) << c.Name;
        if (c.Plain)
            EXPECT_EQ(PlainFileName(c.Name), c.Name);
        else
            EXPECT_THROW(PlainFileName(c.Name), Exception) << c.Name;
    }
}

TEST(WholeFile, WritesAndReadsEveryByte) {
    qvtest::TempHome home;
    const fs::path p = home.Path() / "data.bin";
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 31));  // NULs and high bytes
    WriteWholeFile(p, bytes);
    EXPECT_EQ(ReadWholeFile(p), bytes);
    // Written again: replaced, not appended.
    WriteWholeFile(p, "short");
    EXPECT_EQ(ReadWholeFile(p), "short");
    std::string out = "stale";
    EXPECT_TRUE(TryReadWholeFile(p, out));
    EXPECT_EQ(out, "short");
    WriteWholeFile(p, "");
    EXPECT_EQ(ReadWholeFile(p), "");
}

TEST(WholeFile, FailuresAreErrorsOrFalse) {
    qvtest::TempHome home;
    const fs::path missing = home.Path() / "missing.bin";
    EXPECT_THROW(ReadWholeFile(missing), EInOutError);
    std::string out = "stale";
    EXPECT_FALSE(TryReadWholeFile(missing, out));
    EXPECT_EQ(out, "");
    // A folder opens but cannot be read.
    out = "stale";
    EXPECT_FALSE(TryReadWholeFile(home.Path(), out));
    EXPECT_EQ(out, "");
    EXPECT_THROW(ReadWholeFile(home.Path()), EInOutError);
    EXPECT_THROW(WriteWholeFile(home.Path() / "no" / "such" / "folder.bin", "x"), EInOutError);
    EXPECT_THROW(WriteWholeFile(home.Path(), "x"), EInOutError);
}

TEST(MemoLines, OneLinePerLineBreak) {
    const struct {
        std::string Text;
        std::vector<std::string> Lines;
    } cases[] = {
        {"10:00:00 - Qtd Reg: 3", {"10:00:00 - Qtd Reg: 3"}},
        {"", {""}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b", ""}},
        {"ERROR: x\nLINE 1: SELECT\n        ^", {"ERROR: x", "LINE 1: SELECT", "        ^"}},
        {"a\rb", {"a\rb"}},  // a lone CR is no line break
        {"\n", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(MemoLinesOf(c.Text), c.Lines) << c.Text;
}
