// Single-instance counting, the autostart entry and the marker file.
#include "app/Platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/FrmQuorvel.h"
#include "shared/Exceptions.h"
#include "support/TestSupport.h"

using namespace qv;
namespace fs = std::filesystem;

// Declared so that Spawn hands the child the test's current environment, including any variable a
// ScopedEnv has set.
extern char** environ;

namespace {

// Starts exe through posix_spawn with no file actions or attributes, and argv[0] set to the full
// path. Returns the child's pid, or -1 when posix_spawn reports an error.
pid_t Spawn(const fs::path& exe, const std::vector<std::string>& args) {
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings held by `all`, so `all` must stay unchanged and alive until
    // posix_spawn returns.
    for (auto& a : all) argv.push_back(a.data());
    // posix_spawn needs the argument vector to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Reaping with waitpid after SIGTERM removes the child's /proc entry, so the counts that follow no
// longer see it.
void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
}

// Waits until /proc shows the expected count (a spawned process shows its new executable only
// once exec has happened).
int CountSoon(const std::string& name, int expected) {
    // Polls up to 200 times, 10 ms apart, for about 2 seconds in all. It returns the last count
    // even on a mismatch, so the EXPECT prints the value actually seen.
    int n = 0;
    for (int i = 0; i < 200; ++i) {
        n = ListarProcessosAbertos(name);
        if (n == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
}

// Sets one environment variable for a scope. On destruction it restores the earlier value, or
// unsets the variable if it had none.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : FName(name) {
        // The comma operator stores the old value and marks it as present in one statement.
        if (const char* old = std::getenv(name)) FOld = old, FHad = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (FHad)
            setenv(FName.c_str(), FOld.c_str(), 1);
        else
            unsetenv(FName.c_str());
    }

private:
    std::string FName, FOld;
    bool FHad = false;
};

}  // namespace

TEST(SingleInstance, CountsProcessesByExecutableFileName) {
    qvtest::TempHome home;
    // The pid suffix keeps the copied name apart from any other run of this test.
    const std::string name = "qvsleep_" + std::to_string(getpid());
    fs::create_directories(home.Path() / "a");
    fs::create_directories(home.Path() / "b");
    fs::copy_file("/bin/sleep", home.Path() / "a" / name);
    fs::copy_file("/bin/sleep", home.Path() / "b" / name);                    // same name, other folder
    fs::copy_file("/bin/sleep", home.Path() / "a" / (name + "x"));            // another name
    fs::copy_file("/bin/sleep", home.Path() / "a" / ("Q" + name.substr(1)));  // differs in case only

    // Before anything is spawned, no process carries the name.
    EXPECT_EQ(ListarProcessosAbertos(name), 0);
    const pid_t p1 = Spawn(home.Path() / "a" / name, {"30"});
    ASSERT_GT(p1, 0);
    // Waiting is needed because the count changes only once the child has exec'd.
    EXPECT_EQ(CountSoon(name, 1), 1);
    const pid_t p2 = Spawn(home.Path() / "b" / name, {"30"});
    const pid_t p3 = Spawn(home.Path() / "a" / (name + "x"), {"30"});
    const pid_t p4 = Spawn(home.Path() / "a" / ("Q" + name.substr(1)), {"30"});
    // Expected 2 = the copy in a plus the copy in b; the "x" and "Q" copies are not included.
    EXPECT_EQ(CountSoon(name, 2), 2);  // a copy from another folder with the same name counts
    EXPECT_EQ(CountSoon(name + "x", 1), 1);
    for (pid_t p : {p1, p2, p3, p4}) Stop(p);
    EXPECT_EQ(CountSoon(name, 0), 0);

    // This process counts itself.
    EXPECT_EQ(ListarProcessosAbertos(ExecutableFileName()), 1);
    // ExecutableFileName yields the bare file name, without its folder.
    EXPECT_EQ(ExecutableFileName(), "platform_test");
}

TEST(SingleInstance, SecondCopyIsToldAndEndsAfterItsStartUp) {
    // The sleep copy keeps the count of processes under our name at 2 while FormCreate runs. It is
    // stopped only afterwards.
    qvtest::TempHome home;  // no INI: start-up goes on to its failure after the notice
    const std::string name = ExecutableFileName();
    // Another program under our file name, from another folder.
    fs::create_directories(home.Path() / "other");
    fs::copy_file("/bin/sleep", home.Path() / "other" / name);
    const pid_t other = Spawn(home.Path() / "other" / name, {"30"});
    ASSERT_GT(other, 0);
    ASSERT_EQ(CountSoon(name, 2), 2);
    // Records each view call in the order it happens, so the test can check both content and
    // sequence.
    struct View : TNullQuorvelView {
        std::vector<std::string> Calls;
        void ShowMessage(const std::string& t) override { Calls.push_back("message:" + t); }
        void ShowError(const std::string& t) override { Calls.push_back("error:" + t); }
        void RequestEnd() override { Calls.push_back("end"); }
    } view;
    TfrmQuorvel frm(&view);
    frm.FormCreate({true, false});
    Stop(other);
    EXPECT_TRUE(frm.EndRequested());
    // The notice and the end request come first. Start-up then still runs on and reports its own
    // error, because no INI exists.
    EXPECT_EQ(view.Calls,
              (std::vector<std::string>{"message:Aplicação já está aberta!", "end", "error:Base Invalid!"}));
}

TEST(Autostart, WrittenOnceAndNeverChanged) {
    qvtest::TempHome home;
    // AutostartEntryPath is derived from XDG_CONFIG_HOME, so pointing it into the temp home keeps
    // the user's real autostart folder untouched.
    ScopedEnv xdg("XDG_CONFIG_HOME", (home.Path() / "config").string());
    const fs::path entry = home.Path() / "config" / "autostart" / "Quorvel.desktop";
    EXPECT_EQ(AutostartEntryPath(), entry);

    // true means the entry was written now.
    EXPECT_TRUE(RegisterAutostart("/opt/quorvel/bin/quorvel"));
    EXPECT_EQ(qvtest::ReadFile(entry),
              "[Desktop Entry]\nType=Application\nName=Quorvel\nComment=Quorvel synchronisation agent\n"
              "Exec=/opt/quorvel/bin/quorvel\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Started again from a new folder: the entry still points to the old one.
    EXPECT_FALSE(RegisterAutostart("/home/loja/novo/quorvel"));
    EXPECT_NE(qvtest::ReadFile(entry).find("Exec=/opt/quorvel/bin/quorvel\n"), std::string::npos);
    // Even an entry written by someone else is left alone.
    std::ofstream(entry, std::ios::trunc) << "[Desktop Entry]\nExec=/elsewhere\n";
    EXPECT_FALSE(RegisterAutostart("/opt/quorvel/bin/quorvel"));
    EXPECT_EQ(qvtest::ReadFile(entry), "[Desktop Entry]\nExec=/elsewhere\n");
}

// Reads an Exec value back into its arguments as a desktop environment does: the value's string
// escapes first, then the quoting of each argument, then "%%".
std::vector<std::string> ParseExec(const std::string& value) {
    // Example: the file text "/x/\\$HOME/q" in quotes becomes "/x/\$HOME/q" after the escape pass,
    // then /x/$HOME/q after the quote pass.
    std::string s;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char n = value[++i];
            EXPECT_NE(std::string("sntr\\").find(n), std::string::npos) << "unknown escape in " << value;
            // \s becomes a space. An unknown escape is flagged but its character is kept, so
            // parsing goes on.
            s += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
        } else {
            s += value[i];
        }
    }
    std::vector<std::string> args;
    size_t i = 0;
    while (i < s.size()) {
        // Runs of spaces separate arguments and produce no empty ones.
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (s[i] == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\') {
                    EXPECT_NE(std::string("\"`$\\").find(s[i + 1]), std::string::npos)
                        << "stray backslash in " << value;
                    ++i;
                }
                arg += s[i];
            }
            // i equal to s.size() means the closing quote was never found.
            EXPECT_LT(i, s.size()) << "unterminated quote in " << value;
            ++i;
        } else {
            for (; i < s.size() && s[i] != ' '; ++i) {
                // Unquoted arguments must not hold any character that would need quoting.
                EXPECT_EQ(std::string("\t\n\"'\\><~|&;$*?#()`").find(s[i]), std::string::npos)
                    << "reserved character outside quotes in " << value;
                arg += s[i];
            }
        }
        std::string unpct;
        for (size_t k = 0; k < arg.size(); ++k) {
            // A lone % would be a field code. It is reported, and copied unchanged so later checks
            // still run.
            if (arg[k] == '%') {
                const bool doubled = k + 1 < arg.size() && arg[k + 1] == '%';
                EXPECT_TRUE(doubled) << "field code in " << value;
                if (doubled) ++k;
            }
            unpct += arg[k];
        }
        args.push_back(unpct);
    }
    return args;
}

TEST(Autostart, EntryCarriesTheHomeFolderWhenGiven) {
    // The cases cover spaces, non-ASCII text, %, shell metacharacters, quotes, backslash, tab and
    // newline.
    const std::string kHomes[] = {
        "/var/lib/quorvel",        "/home/loja/Área de trabalho/quorvel",
        "/srv/100% loja",          "/srv/$HOME/\"x\"/`id`/a\\b",
        "/srv/tab\there",          "/srv/new\nline",
        "/srv/~loja/(1);&|<>*?#'",
    };
    for (const auto& home : kHomes) {
        qvtest::TempHome tmp;
        ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.Path() / "config").string());
        // The space in the executable path forces that argument to be quoted too.
        ASSERT_TRUE(RegisterAutostart("/opt/quorvel bin/quorvel", home)) << home;
        const std::string text = qvtest::ReadFile(AutostartEntryPath());
        // One line per key: nothing in the value breaks the file's lines.
        const std::string prefix =
            "[Desktop Entry]\nType=Application\nName=Quorvel\nComment=Quorvel "
            "synchronisation agent\nExec=";
        // rfind with position 0 is a starts-with test.
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
        // end is the first newline after "Exec=". A raw newline or tab inside the value would
        // split the line, and the suffix check at 219 would fail.
        const size_t end = text.find('\n', prefix.size());
        EXPECT_EQ(text.substr(end), "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n") << home;
        EXPECT_EQ(ParseExec(text.substr(prefix.size(), end - prefix.size())),
                  (std::vector<std::string>{"/opt/quorvel bin/quorvel", "--home", home}))
            << text;
        // And the desktop tools take the file as it is.
        const std::string cmd = "desktop-file-validate '" + AutostartEntryPath().string() + "'";
        // Needs desktop-file-validate on PATH; std::system returns 0 only when it exits
        // successfully.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
    }
    // Without a home folder: the executable alone.
    qvtest::TempHome tmp;
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.Path() / "config").string());
    ASSERT_TRUE(RegisterAutostart("/usr/bin/quorvel"));
    EXPECT_NE(qvtest::ReadFile(AutostartEntryPath()).find("\nExec=/usr/bin/quorvel\n"), std::string::npos);
}

TEST(Autostart, ExecValueQuoting) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/quorvel/quorvel", "/opt/quorvel/quorvel"},
        {"/home/a b/quorvel", "\"/home/a b/quorvel\""},
        {"/x/100%/quorvel", "/x/100%%/quorvel"},
        {"/x/$HOME/q", "\"/x/\\\\$HOME/q\""},
        {"/x/a\"b/q", "\"/x/a\\\\\"b/q\""},
    };
    for (const auto& [path, exec] : cases) EXPECT_EQ(DesktopExecValue(path), exec) << path;
    // Only the argument that needs it is quoted; --home and the plain path stay bare.
    EXPECT_EQ(DesktopExecValue("/usr/bin/quorvel", "/home/a b"), "/usr/bin/quorvel --home \"/home/a b\"");
    EXPECT_EQ(DesktopExecValue("/usr/bin/quorvel", "/srv/loja"), "/usr/bin/quorvel --home /srv/loja");
}

TEST(MarkerFile, RewrittenAtEveryTick) {
    qvtest::TempHome home;
    TfrmQuorvel frm;
    const fs::path marker = home.Path() / "tmp.stf";
    // The marker sits directly in the temp home, under the name tmp.stf.
    EXPECT_EQ(MarkerFilePath(), marker);
    frm.tmrLogTimer();
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
    // A file with content is replaced by a new empty one.
    std::ofstream(marker) << "old";
    // A changed inode or ctime shows the file was recreated or truncated, not left as it was.
    struct stat before {};
    stat(marker.c_str(), &before);
    frm.tmrLogTimer();
    struct stat after {};
    stat(marker.c_str(), &after);
    EXPECT_EQ(fs::file_size(marker), 0u);
    EXPECT_TRUE(after.st_ino != before.st_ino || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec ||
                after.st_ctim.tv_sec != before.st_ctim.tv_sec);
    // Deleted by hand: back at the next tick.
    fs::remove(marker);
    frm.tmrLogTimer();
    EXPECT_TRUE(fs::exists(marker));
    // A home folder that cannot be written: the error surfaces.
    fs::remove(marker);
    // A non-empty directory at the marker's path keeps a file from being created there. The tick
    // must then throw EInOutError instead of ignoring it.
    fs::create_directory(marker);
    fs::create_directory(marker / "x");
    EXPECT_THROW(frm.tmrLogTimer(), EInOutError);
}

TEST(ChannelLock, ExclusiveUntilReleased) {
    qvtest::TempHome home;
    TChannelLock a, b;
    EXPECT_TRUE(a.TryAcquire("delivery"));
    // Each channel gets its own file, <home>/lock/<channel>.lock.
    EXPECT_TRUE(fs::exists(home.Path() / "lock" / "delivery.lock"));
    EXPECT_FALSE(b.TryAcquire("delivery"));  // a second holder in the same process is refused too
    // Locks on different channels do not block each other.
    EXPECT_TRUE(b.TryAcquire("pedidos"));
    a.Release();
    TChannelLock c;
    // After Release, a new holder can take the channel.
    EXPECT_TRUE(c.TryAcquire("delivery"));
}
