// Whole state files written atomically.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shared/AtomicFile.h"
#include "shared/Exceptions.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

// The names in a folder, but the file's own.
std::vector<std::string> Outros(const std::filesystem::path& dir, const std::string& nome) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != nome) out.push_back(e.path().filename().string());
    return out;
}

TEST(AtomicFile, WritesReplacesAndLeavesNoTemporaryFile) {
    qvtest::TempHome home;
    const auto path = home.Path() / "state" / "janela.json";
    EXPECT_EQ(ReadStateFile(path), std::nullopt);

    AtomicWriteFile(path, "primeiro");  // the folder is created
    EXPECT_EQ(ReadStateFile(path), std::optional<std::string>("primeiro"));
    const std::string grande(1 << 20, 'x');
    AtomicWriteFile(path, grande);
    EXPECT_EQ(ReadStateFile(path), std::optional<std::string>(grande));
    AtomicWriteFile(path, std::string("com\0zero", 8));
    EXPECT_EQ(ReadStateFile(path)->size(), 8u);
    EXPECT_EQ(Outros(path.parent_path(), "janela.json"), std::vector<std::string>{});
}

TEST(AtomicFile, FailureLeavesTheTargetAsItWas) {
    qvtest::TempHome home;
    // the target is a folder: the rename fails, nothing is replaced, no temporary file remains
    const auto dir = home.Path() / "state";
    std::filesystem::create_directories(dir / "alvo" / "dentro");
    EXPECT_THROW(AtomicWriteFile(dir / "alvo", "novo"), EInOutError);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "alvo" / "dentro"));
    EXPECT_EQ(Outros(dir, "alvo"), std::vector<std::string>{});
    // a folder that cannot be made
    std::ofstream(home.Path() / "arquivo") << "x";
    EXPECT_THROW(AtomicWriteFile(home.Path() / "arquivo" / "sub" / "f", "x"), EInOutError);
}

}  // namespace

// The state files are for the program's user and group only, whatever the umask; a file meant for
// another user's program gets the mode asked for.
TEST(AtomicFile, ModesWhateverTheUmask) {
    qvtest::TempHome home;
    const mode_t previous = ::umask(0);
    const std::filesystem::path a = home.Path() / "state" / "a.json", b = home.Path() / "state" / "b.json",
                                c = home.Path() / "metrics.prom";
    AtomicWriteFile(a, "{}");
    WriteFileAtomic(b, "{}");
    AtomicWriteFile(c, "x 1\n", 0644);
    ::umask(previous);
    const auto mode = [](const std::filesystem::path& p) {
        return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
    };
    EXPECT_EQ(mode(a), 0640u);
    EXPECT_EQ(mode(b), 0640u);
    EXPECT_EQ(mode(c), 0644u);
}
