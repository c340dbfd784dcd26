/*
 * Tests the day's error log, where each WriteErrorLog call appends one line "dd/mm/yyyy hh:mm:ss -
 * message" plus CR LF to Log/Erro_dd-mm-yyyy.txt under the home folder, creating the folder on
 * first use. ScopedClock fixes the time, which picks both the file name and the stamp, so moving
 * it past midnight switches files. Messages are written as Windows-1252 bytes, with characters
 * outside that code page turned into '?'. A folder or file that cannot be created raises
 * EInOutError, and concurrent writers must each leave whole lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/AppConfig.h"
#include "shared/DateTime.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
    return qvtest::ReadFile(p);
}

TEST(ErrorLog, CreatesTheFolderAndAppendsLinesToTheDaysFile) {
    qvtest::TempHome home;
    // The 250 ms are dropped from the stamp, which reads 09:07:03.
    qvtest::ScopedClock clk(qv::EncodeDateTime(2025, 3, 5, 9, 7, 3, 250));
    const fs::path expected = home.Path() / "Log" / "Erro_05-03-2025.txt";
    ASSERT_FALSE(fs::exists(home.Path() / "Log"));
    EXPECT_EQ(qv::ErrorLogPath(), expected);

    qv::WriteErrorLog("primeira linha");
    ASSERT_TRUE(fs::is_directory(home.Path() / "Log"));
    EXPECT_EQ(ReadAll(expected), "05/03/2025 09:07:03 - primeira linha\r\n");

    clk.Set(qv::EncodeDateTime(2025, 3, 5, 17, 45, 9));
    qv::WriteErrorLog("segunda linha");
    EXPECT_EQ(ReadAll(expected),
              "05/03/2025 09:07:03 - primeira linha\r\n"
              "05/03/2025 17:45:09 - segunda linha\r\n");
    // Nothing else was written beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.Path() / "Log"), fs::directory_iterator()), 1);
}

// The day's log holds every request body: readable by the program's user and group only,
// whatever the umask.
TEST(ErrorLog, TheFileIsPrivateWhateverTheUmask) {
    qvtest::TempHome home;
    // The previous mask is restored right after the write so later tests in the process are not
    // run with umask 0.
    const mode_t previous = ::umask(0);
    qv::WriteErrorLog("linha");
    ::umask(previous);
    // Masking with 0777 keeps only the permission bits; 0640 is read-write for the owner and read
    // for the group.
    EXPECT_EQ(static_cast<unsigned>(fs::status(qv::ErrorLogPath()).permissions()) & 0777u, 0640u);
}

TEST(ErrorLog, WritesWindows1252BytesAndMessagesUnchanged) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(qv::EncodeDateTime(2024, 11, 28, 23, 1, 2));
    const struct {
        const char* Name;
        std::string Message;
        std::string Bytes;  // what follows "28/11/2024 23:01:02 - "
    } cases[] = {
        {"empty", "", ""},
        {"accented", "Erro ao Enviar Solicitação - tempo esgotado",
         "Erro ao Enviar Solicita\xE7\xE3o - tempo esgotado"},
        {"Windows-1252 extras", "€ – “x” … Œ š", "\x80 \x96 \x93x\x94 \x85 \x8C \x9A"},
        {"not in the code page", "日本 😀 Ω", "?? ? ?"},
        {"line breaks kept", "linha 1\r\nlinha 2\n", "linha 1\r\nlinha 2\n"},
        {"JSON body", R"({"cnpj":"123","valor":"a\/b"})", R"({"cnpj":"123","valor":"a\/b"})"},
    };
    const fs::path file = home.Path() / "Log" / "Erro_28-11-2024.txt";
    for (const auto& c : cases) {
        // Removing the file first makes each read hold only the one line of its own case.
        fs::remove(file);
        qv::WriteErrorLog(c.Message);
        EXPECT_EQ(ReadAll(file), "28/11/2024 23:01:02 - " + c.Bytes + "\r\n") << c.Name;
    }
}

TEST(ErrorLog, MidnightStartsANewFile) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(qv::EncodeDateTime(2025, 12, 31, 23, 59, 59, 900));
    qv::WriteErrorLog("antes");
    // Only 200 ms after the first write, yet the date has changed, so this line goes to a second
    // file.
    clk.Set(qv::EncodeDateTime(2026, 1, 1, 0, 0, 0, 100));
    qv::WriteErrorLog("depois");
    EXPECT_EQ(ReadAll(home.Path() / "Log" / "Erro_31-12-2025.txt"), "31/12/2025 23:59:59 - antes\r\n");
    EXPECT_EQ(ReadAll(home.Path() / "Log" / "Erro_01-01-2026.txt"), "01/01/2026 00:00:00 - depois\r\n");
}

TEST(ErrorLog, UnwritablePlacesRaiseInOutError) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(qv::EncodeDateTime(2025, 3, 5, 10, 0, 0));
    struct TCase {
        const char* Name;
        void (*Prepare)(const fs::path& home);
    };
    const TCase cases[] = {
        // A plain file where the folder should be: the folder cannot be created.
        {"Log is a file", [](const fs::path& h) { std::ofstream(h / "Log") << "x"; }},
        // A folder where the day's file should be: the file cannot be opened for appending.
        {"day file is a folder",
         [](const fs::path& h) { fs::create_directories(h / "Log" / "Erro_05-03-2025.txt"); }},
    };
    for (const auto& c : cases) {
        // Clears the previous case's obstacle so each case starts from a home without a Log entry.
        fs::remove_all(home.Path() / "Log");
        c.Prepare(home.Path());
        EXPECT_THROW(qv::WriteErrorLog("nao grava"), qv::EInOutError) << c.Name;
    }
}

TEST(ErrorLog, EightThreadsWriteWholeLines) {
    qvtest::TempHome home;
    qvtest::ScopedClock clk(qv::EncodeDateTime(2025, 3, 5, 10, 0, 0));
    // 8 threads of 250 lines each give 2000 distinct lines to find.
    constexpr int kThreads = 8, kLines = 250;
    // Long lines make a torn write easy to see.
    const std::string padding(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &padding] {
            for (int n = 0; n < kLines; ++n)
                qv::WriteErrorLog("T" + std::to_string(t) + " L" + std::to_string(n) + " ação " + padding);
        });
    for (auto& th : threads) th.join();

    const std::string text = ReadAll(home.Path() / "Log" / "Erro_05-03-2025.txt");
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int n = 0; n < kLines; ++n)
            expected.insert("05/03/2025 10:00:00 - T" + std::to_string(t) + " L" + std::to_string(n) +
                            " a\xE7\xE3o " + padding);

    std::multiset<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        // Every line, the last included, must end in CR LF, or the loop would stop without a
        // complete split.
        ASSERT_NE(end, std::string::npos) << "last line has no CR LF";
        lines.insert(text.substr(pos, end - pos));
        pos = end + 2;
    }
    // Together with the set comparison below, 2000 lines matching 2000 distinct expected lines
    // means each appears exactly once.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
    // The file length equals the expected lines plus two bytes of CR LF each, so no stray bytes
    // lie between the lines.
    EXPECT_EQ(text.size(), [&] {
        size_t total = 0;
        for (const auto& l : expected) total += l.size() + 2;
        return total;
    }());
}

}  // namespace
