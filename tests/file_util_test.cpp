// The small helpers every part shares: plain file names, whole-file reads and writes, and a
// text split into memo lines.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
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
    // The NUL case is built with an explicit length of 7 so the byte stays inside the string;
    // built from a bare literal, the name would stop at "a", which is plain.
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
    // Since 31 is odd, i * 31 as char runs through every byte value: i = 0 gives a NUL and i = 5
    // gives 155, above 127. A read that stops at a NUL or alters high bytes fails the comparison.
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 31));  // NULs and high bytes
    WriteWholeFile(p, bytes);
    EXPECT_EQ(ReadWholeFile(p), bytes);
    // Written again: replaced, not appended.
    WriteWholeFile(p, "short");
    EXPECT_EQ(ReadWholeFile(p), "short");
    // "stale" is there to show that TryReadWholeFile replaces the buffer instead of appending to
    // it.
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
    // A failed TryReadWholeFile still empties the buffer, so no earlier text survives in it.
    std::string out = "stale";
    EXPECT_FALSE(TryReadWholeFile(missing, out));
    EXPECT_EQ(out, "");
    // A folder opens but cannot be read.
    out = "stale";
    EXPECT_FALSE(TryReadWholeFile(home.Path(), out));
    EXPECT_EQ(out, "");
    EXPECT_THROW(ReadWholeFile(home.Path()), EInOutError);
    // WriteWholeFile creates no missing parent folders, and a folder cannot be its target; both
    // raise EInOutError.
    EXPECT_THROW(WriteWholeFile(home.Path() / "no" / "such" / "folder.bin", "x"), EInOutError);
    EXPECT_THROW(WriteWholeFile(home.Path(), "x"), EInOutError);
}

// A small file system of its own (tmpfs), mounted for the test and unmounted after it.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& at, const std::string& options) : FAt(at) {
        fs::create_directories(at);
        // The options are tmpfs mount data such as "size=96m". A failed mount is recorded in
        // FMounted rather than thrown, so a test can skip.
        FMounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (FMounted) ::umount2(FAt.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return FMounted; }
    void ReadOnly() { ASSERT_EQ(::mount(nullptr, FAt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); }

private:
    fs::path FAt;
    bool FMounted = false;
};

// Empty when CheckFolderRoom passes, else the EInOutError text, so tests compare exact messages;
// other exception types pass through.
std::string RoomError(const fs::path& folder, uint64_t minFree = kMinFolderRoom) {
    try {
        CheckFolderRoom(folder, minFree);
    } catch (const EInOutError& e) {
        return e.what();
    }
    return "";
}

TEST(FolderRoom, AWritableFolderWithRoomPassesAndIsCreatedWhenMissing) {
    qvtest::TempHome home;
    const fs::path inbox = home.Path() / "inbox";
    EXPECT_EQ(RoomError(inbox, 1024 * 1024), "");
    EXPECT_TRUE(fs::is_directory(inbox));
    // Beyond the probe check, 1 << 62 bytes is 2^62 / 2^20 = 4398046511104 MiB, the figure printed
    // as needed. Only that suffix is matched, since the free figure depends on the disk.
    EXPECT_TRUE(fs::is_empty(inbox)) << "the probe file is gone";
    // more room asked for than any disk has
    EXPECT_NE(RoomError(inbox, uint64_t(1) << 62).find(" MiB free, 4398046511104 MiB needed"),
              std::string::npos);
}

TEST(FolderRoom, AFolderThatCannotBeMadeFails) {
    qvtest::TempHome home;
    // A regular file sits where the parent folder of inbox should be. rfind at position 0 checks
    // that the message starts with the text.
    WriteWholeFile(home.Path() / "file", "x");
    const fs::path inbox = home.Path() / "file" / "inbox";
    EXPECT_EQ(RoomError(inbox).rfind("The folder " + inbox.string() + " cannot be created: ", 0), 0u)
        << RoomError(inbox);
}

TEST(FolderRoom, ANearlyFullOrReadOnlyFileSystemFails) {
    qvtest::TempHome home;
    const fs::path mnt = home.Path() / "small";
    {
        // 96 MiB: room enough while empty, not once 40 MiB are taken
        SmallFileSystem small(mnt, "size=96m");
        if (!small.Mounted()) GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
        const fs::path inbox = mnt / "inbox";
        EXPECT_EQ(RoomError(inbox), "");
        WriteWholeFile(mnt / "filler", std::string(40u * 1024 * 1024, 'x'));
        // 96 MiB less the 40 MiB filler leaves 56 MiB, under the 64 MiB the default minimum asks
        // for.
        EXPECT_EQ(RoomError(inbox), "The folder " + inbox.string() + " has only 56 MiB free, 64 MiB needed");
        fs::remove(mnt / "filler");
        EXPECT_EQ(RoomError(inbox), "");
        small.ReadOnly();
        // The room is still there once the mount is read-only, so the check fails on writing and
        // carries the system's error text.
        EXPECT_EQ(RoomError(inbox),
                  "The folder " + inbox.string() + " cannot be written: Read-only file system");
    }
    {
        // room in bytes but no file entry left
        SmallFileSystem few(mnt, "size=96m,nr_inodes=3");
        ASSERT_TRUE(few.Mounted());
        const fs::path inbox = mnt / "inbox";
        fs::create_directories(inbox);
        // nr_inodes=3 leaves few file entries. Files are made until a stream fails, at most 8
        // tries, so the probe file finds no entry.
        for (int i = 0; fs::exists(mnt) && i < 8; ++i) {
            std::ofstream f(mnt / ("f" + std::to_string(i)));
            if (!f) break;
        }
        EXPECT_NE(RoomError(inbox).find("cannot be written: No space left on device"), std::string::npos)
            << RoomError(inbox);
    }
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
    // A CR only breaks a line as part of CR LF, which is dropped whole. A trailing break adds an
    // empty line, and empty text gives one empty line.
    for (const auto& c : cases) EXPECT_EQ(MemoLinesOf(c.Text), c.Lines) << c.Text;
}
