// The operator's view: the channel status kept in state/, `quorvel-headless --status [--json]`
// with its exit status, and `--dry-run CHANNEL` against the demo data and the simulated peers.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PeerSim.h"
#include "app/ChannelStatus.h"
#include "app/OperatorCommands.h"
#include "shared/DBConnection.h"
#include "shared/Exceptions.h"
#include "support/TestSupport.h"

// Declared here so that posix_spawn can hand the test process's own environment to the spawned
// quorvel-headless unchanged.
extern char** environ;

using namespace qv;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The same key is given to the simulated peers and written into the ini's [QUORVEL] section, so
// the program and the simulator agree on it.
const char* const kKey = "StatusKey1";

// Status keeps -1 when the spawn itself fails. Otherwise it holds the child's exit code, or 128
// plus the signal number when a signal ended it.
struct RunResult {
    int Status = -1;
    std::string Out, Err;
};

// quorvel-headless as built beside the tests, its output caught in files.
RunResult RunHeadless(const std::vector<std::string>& args) {
    // The binary is looked for two folders above the running test executable, under src. For
    // example, build/tests/status_test leads to build/src/quorvel-headless. Reading /proc/self/exe
    // ties this to Linux.
    const fs::path bin =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quorvel-headless";
    // Throwing fails the calling test with the missing path, instead of reporting an exit status
    // of -1 with empty output.
    if (!fs::exists(bin)) throw std::runtime_error(bin.string() + " is not built");
    // mkstemp rewrites the XXXXXX part in place, so the templates must be writable arrays.
    // Afterwards they hold the real file names, which are used for reading and unlinking.
    char outTmpl[] = "/tmp/qvst_out_XXXXXX";
    char errTmpl[] = "/tmp/qvst_err_XXXXXX";
    const int out = mkstemp(outTmpl);
    const int err = mkstemp(errTmpl);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Duplicating the temp files onto descriptors 1 and 2 sends the child's stdout and stderr into
    // them. Standard input is inherited as it is.
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<std::string> all{bin.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must stay alive until posix_spawn returns.
    // Since C++17, data() gives the non-const char* that argv needs.
    for (auto& a : all) argv.push_back(a.data());
    // posix_spawn expects argv to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    RunResult r;
    // If the spawn fails, nothing is waited for, and Out and Err are read from the still-empty
    // files.
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        // This is the shell's convention: for example, a child killed by SIGKILL (9) reports 137.
        r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    // The descriptors are closed only after the child has finished. The output is then read back
    // through the file names.
    close(out);
    close(err);
    // The whole output is read after the child has exited, so nothing is lost to buffering in the
    // parent.
    r.Out = qvtest::ReadFile(outTmpl);
    r.Err = qvtest::ReadFile(errTmpl);
    // Unlinking removes the temp files, so repeated runs do not fill /tmp.
    unlink(outTmpl);
    unlink(errTmpl);
    return r;
}

// The demo SQL is found relative to the fixtures folder given at build time: two levels up, then
// demo/demo-data.sql.
std::string DemoData() {
    return qvtest::ReadFile(fs::path(QUORVEL_FIXTURES_DIR) / ".." / ".." / "demo" / "demo-data.sql");
}

// The demo store pointed at the simulated peers, with a home folder whose ini names it.
struct DemoStore {
    // The members are built in the order they are declared: the database, then the simulator, then
    // the home folder. The constructor body relies on all three existing.
    qvtest::TestDatabase Db;
    // These are the credentials the simulated peers are started with. The program only reaches the
    // simulator after the constructor points PARAMETROS at it.
    peersim::TPeerSim Sim{{.WebServiceKey = kKey,
                           .CompanyId = "12345678000199",
                           .PosKey = "sim-subscription-key",
                           .PosUser = "padaria",
                           .PosPass = "senha-pos-demo"}};
    qvtest::TempHome Home;

    // The order of steps matters. The demo data must be loaded before PARAMETROS can be updated.
    // The simulator must be started before its port and URL can be read. The ini is written last,
    // naming the finished database.
    DemoStore() {
        Db.Exec(DemoData());
        Sim.Start();
        // The UPDATE has no WHERE clause, so every PARAMETROS row is pointed at the simulator's
        // web port and POS URL.
        Db.Exec("UPDATE PARAMETROS SET SITE_RDW_HOST='127.0.0.1', SITE_RDW_PORT='" + Sim.WebPortText() +
                "', SITE_POS_CONTROLE_URL='" + Sim.PosUrl() + "'");
        // [CONEXAO] Base names this test's own database, so each spawned program works on it
        // alone.
        Home.WriteConfig("[CONEXAO]\nBase=" + Db.Name() +
                         "\nHost=127.0.0.1\n\n[QUORVEL]\nWebServiceKey=" + kKey + "\n");
    }
    // Prepends --home with this store's folder. For example, Args({"--status"}) becomes {"--home",
    // <home>, "--status"}. The argument is taken by value, so the caller's vector is untouched.
    std::vector<std::string> Args(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--home", Home.Path().string()});
        return args;
    }
    // Scalar returns text, so the SQL given must yield one integer for stoll to convert.
    int64_t Count(const std::string& sql) const { return std::stoll(Db.Scalar(sql)); }
};

// Every table's whole content, one digest per table.
std::map<std::string, std::string> Snapshot(const qvtest::TestDatabase& db) {
    // Keyed by table name, so comparing two snapshots names the table that differs.
    std::map<std::string, std::string> out;
    // All table names arrive in one comma-joined, sorted string, which is then split on commas.
    std::stringstream names(
        db.Scalar("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
                  "WHERE table_schema = 'public' AND table_type = 'BASE TABLE'"));
    for (std::string t; std::getline(names, t, ',');)
        out[t] = db.Scalar(
            "SELECT count(*) || ':' || md5(coalesce(string_agg(t::text, E'\\n' ORDER BY t::text), '')) "
            "FROM \"" +
            t + "\" t");
    return out;
}

// The files of a folder (recursively) with their contents; empty when it does not exist.
std::map<std::string, std::string> Files(const fs::path& dir) {
    // The keys are paths relative to dir, so the maps of the same folder taken at two times can be
    // compared directly. std::map keeps them sorted by name, and the dry-run test relies on that
    // order.
    std::map<std::string, std::string> out;
    // A missing folder gives an empty map, the same as an empty folder. Callers therefore also
    // check exists() when that difference matters.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = qvtest::ReadFile(e.path());
    return out;
}

// The single dry-run folder made since `before` (the names of folders already there).
fs::path NewDryRunFolder(const fs::path& home, const std::vector<std::string>& before) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(home / "dry-run"))
        if (std::find(before.begin(), before.end(), e.path().filename().string()) == before.end())
            found.push_back(e.path());
    // Zero new folders, or more than one, fails the test. So a dry run that wrote nothing, or left
    // two folders behind, is caught here.
    if (found.size() != 1) throw std::runtime_error("expected one new dry-run folder");
    return found.front();
}

// Lists the folder names under dry-run/. The list is empty before the first dry run has created
// the folder.
std::vector<std::string> DryRunFolders(const fs::path& home) {
    std::vector<std::string> out;
    if (fs::exists(home / "dry-run"))
        for (const auto& e : fs::directory_iterator(home / "dry-run"))
            out.push_back(e.path().filename().string());
    return out;
}

// Builds a finished run starting at `start` and lasting `seconds`, with the given step outcomes.
TChannelRun MakeRun(TDateTime start, double seconds, std::vector<TStepOutcome> steps) {
    TChannelRun r;
    r.Start = start;
    // TDateTime counts in days, so seconds are divided by 86400. For example, 5 s adds about
    // 0.0000579 days.
    r.End = TDateTime(start.Value + seconds / 86400.0);
    r.Steps = std::move(steps);
    return r;
}

// A passing step: no error line, and 0 in the fourth field.
TStepOutcome Ok(const std::string& step) {
    return {step, TStepResult::Ok, "", 0, {}};
}
// A failing step carrying its error line, with 1 in the fourth field.
TStepOutcome Failed(const std::string& step, const std::string& line) {
    return {step, TStepResult::Failed, line, 1, {}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rules

TEST(StatusRules, CountsTakeTheStepsSelectionLessItsRunLimit) {
    // CountOfSelection wraps a step's SELECT in a count(*) subquery named qv_pendentes. It first
    // drops a trailing LIMIT n, whatever its case or the spaces and newlines around it.
    const struct {
        const char* Select;
        const char* Inner;
    } cases[] = {
        {"SELECT * FROM SECAO WHERE X = 'S' ORDER BY ID", "SELECT * FROM SECAO WHERE X = 'S' ORDER BY ID"},
        {"SELECT * FROM PESSOA WHERE ID > 0 ORDER BY ID LIMIT 50",
         "SELECT * FROM PESSOA WHERE ID > 0 ORDER BY ID"},
        {"SELECT ID FROM F ORDER BY ID\nlimit   5  ", "SELECT ID FROM F ORDER BY ID"},
        {"SELECT ID AS UNLIMIT5 FROM F", "SELECT ID AS UNLIMIT5 FROM F"},  // not a LIMIT clause
        {"SELECT ID FROM F WHERE N = 500", "SELECT ID FROM F WHERE N = 500"},
    };
    // The input is printed with any failure, so a wrong case can be found.
    for (const auto& c : cases)
        EXPECT_EQ(CountOfSelection(c.Select),
                  std::string("SELECT count(*) FROM (\n") + c.Inner + "\n) AS qv_pendentes")
            << c.Select;
}

// AgeText uses the largest whole unit. For example, 13:00 on the 3rd to 14:00 on the 5th is 49
// hours, which reads "2 days ago". A time after now reads "in …".
TEST(StatusRules, Ages) {
    const TDateTime now = EncodeDateTime(2024, 3, 5, 14, 0, 0);
    const struct {
        TDateTime Then;
        const char* Text;
    } cases[] = {
        {EncodeDateTime(2024, 3, 5, 13, 59, 48), "12 s ago"},
        {EncodeDateTime(2024, 3, 5, 13, 57, 0), "3 min ago"},
        {EncodeDateTime(2024, 3, 5, 12, 0, 0), "2 h ago"},
        {EncodeDateTime(2024, 3, 3, 13, 0, 0), "2 days ago"},
        {EncodeDateTime(2024, 3, 5, 14, 5, 0), "in 5 min"},
        {now, "0 s ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(AgeText(c.Then, now), c.Text);
    // WhenText puts the local date and time first, then the age in parentheses. An empty optional
    // reads "never".
    EXPECT_EQ(WhenText(EncodeDateTime(2024, 3, 5, 13, 57, 0), now), "2024-03-05 13:57:00 (3 min ago)");
    EXPECT_EQ(WhenText(std::nullopt, now), "never");
    // Only the first 19 characters, the date and time, are compared. Whatever follows is not
    // checked.
    EXPECT_EQ(LocalIsoText(now).substr(0, 19), "2024-03-05T14:00:00");
}

// The store is open 8:00 to 22:00 and the period is 600 s, so "three periods" is 30 minutes. Each
// case states when a channel stops being Ok or Waiting.
TEST(StatusRules, Verdicts) {
    const TDateTime day = EncodeDate(2024, 1, 1);
    // at() adds a time of day to the 2024-01-01 date, both as fractions of days.
    const auto at = [&](int h, int m, int s) { return TDateTime(day.Value + EncodeTime(h, m, s).Value); };
    TStatusInputs in;
    in.HrIni = EncodeTime(8, 0, 0);
    in.HrFim = EncodeTime(22, 0, 0);
    // TChannelSetting is {switched on, period in seconds}. A zero period counts as Off, just as a
    // switched-off channel does.
    const TChannelSetting on{true, 600};
    // okRun runs from 10:00:00 to 10:00:05. badRun starts at 10:20:00 and fails at its second
    // step.
    const auto okRun = MakeRun(at(10, 0, 0), 5, {Ok("Seção")});
    const auto badRun = MakeRun(at(10, 20, 0), 5, {Ok("Seção"), Failed("Grupo", "Erro Grupo - x")});
    const struct {
        const char* Name;
        TChannelSetting Setting;
        TChannelState State;
        TDateTime Now;
        // For example, okRun ends at 10:00:05. At 10:30:04 that is 29:59 ago, so Ok. At 10:30:06
        // it is 30:01 ago, so Overdue. At exactly 22:00 the failed run still reads Error, not
        // Overdue. The next morning the 30 minutes count from the 8:00 opening.
        TVerdict Verdict;
    } cases[] = {
        {"switched off", {false, 600}, {}, at(12, 0, 0), TVerdict::Off},
        {"no period", {true, 0}, {}, at(12, 0, 0), TVerdict::Off},
        {"never ran, just opened", on, {}, at(8, 29, 59), TVerdict::Waiting},
        {"never ran, three periods open", on, {}, at(8, 30, 1), TVerdict::Overdue},
        {"never ran, closed", on, {}, at(23, 0, 0), TVerdict::Waiting},
        {"succeeded within three periods", on, {okRun, okRun.End}, at(10, 30, 4), TVerdict::Ok},
        {"three periods since success", on, {okRun, okRun.End}, at(10, 30, 6), TVerdict::Overdue},
        {"failed, succeeded lately", on, {badRun, okRun.End}, at(10, 25, 0), TVerdict::Error},
        {"failed too long", on, {badRun, okRun.End}, at(10, 40, 0), TVerdict::Overdue},
        {"exactly at closing", on, {badRun, okRun.End}, at(22, 0, 0), TVerdict::Error},
        {"next morning, within three periods",
         on,
         {okRun, okRun.End},
         TDateTime(at(8, 29, 0).Value + 1),
         TVerdict::Ok},
        {"next morning, three periods after opening",
         on,
         {okRun, okRun.End},
         TDateTime(at(8, 30, 1).Value + 1),
         TVerdict::Overdue},
    };
    // The same inputs are reused, and only Now changes from case to case.
    for (const auto& c : cases) {
        // The state pairs the last run with the time of the last success. Judge reads both.
        in.Now = c.Now;
        EXPECT_EQ(Judge(c.Setting, c.State, in), c.Verdict) << c.Name;
    }
}

// Saves runs into the home's state/ folder and loads them back, including a damaged file.
TEST(StatusFiles, EachRunIsRecordedAndTheLastSuccessKept) {
    qvtest::TempHome home;
    // With no file saved yet, there is no last run.
    EXPECT_FALSE(LoadChannelState(TChannel::Pedidos).Last);  // never ran
    const TDateTime t0 = EncodeDateTime(2024, 1, 1, 10, 0, 0);
    SaveChannelRun(TChannel::Pedidos, MakeRun(t0, 7, {Ok("Recebe Pedido"), Ok("Envia Pedido")}));
    // 0.01 days is 864 s, so the failed run starts at 10:14:24. The error text holds a quote and a
    // ç, to check the JSON escaping and UTF-8 round trip.
    const TChannelRun bad = MakeRun(TDateTime(t0.Value + 0.01), 3,
                                    {Failed("Recebe Pedido", "Erro na função RecebePedido - \"x\" ç"),
                                     {"Envia Pedido", TStepResult::Skipped}});
    SaveChannelRun(TChannel::Pedidos, bad);
    const TChannelState st = LoadChannelState(TChannel::Pedidos);
    ASSERT_TRUE(st.Last);
    // The start time is kept to whole seconds. So the saved value is compared with the original
    // after its milliseconds have been dropped.
    EXPECT_EQ(ToMilliseconds(st.Last->Start), ToMilliseconds(bad.Start) / 1000 * 1000);
    ASSERT_EQ(st.Last->Steps.size(), 2u);
    EXPECT_EQ(st.Last->Steps[0].Result, TStepResult::Failed);
    EXPECT_EQ(st.Last->Steps[0].Error, "Erro na função RecebePedido - \"x\" ç");
    EXPECT_EQ(st.Last->Steps[1].Result, TStepResult::Skipped);
    ASSERT_TRUE(st.LastSuccess);
    // The failed run does not clear the last success. It stays as the good run's end, t0 + 7 s =
    // t0 + 7000 ms.
    EXPECT_EQ(ToMilliseconds(*st.LastSuccess), ToMilliseconds(t0) + 7000);  // the good run's end
    // Only the finished file is left in state/, and other channels' files are apart.
    EXPECT_EQ(Files(home.Path() / "state").size(), 1u);
    EXPECT_TRUE(fs::exists(home.Path() / "state" / "status_pedidos.json"));
    // A damaged file is reported by the report, which still shows the other channels.
    std::ofstream(home.Path() / "state" / "status_pedidos.json") << "{\"lastStart\":";
    // Loading a damaged file throws EConvertError.
    EXPECT_THROW(LoadChannelState(TChannel::Pedidos), EConvertError);
    // The report does not throw for the damaged file. Instead, that channel's StateError names the
    // file.
    const TStatusReport r = BuildStatusReport(TStatusInputs{});
    EXPECT_NE(r.Channels[ChannelIndex(TChannel::Pedidos)].StateError.find("status_pedidos.json"),
              std::string::npos);
    // The next run replaces it.
    SaveChannelRun(TChannel::Pedidos, MakeRun(t0, 1, {}));
    EXPECT_TRUE(LoadChannelState(TChannel::Pedidos).Last);
}

// ---------------------------------------------------------------------------------------------
// The Prometheus text format

namespace {

// A metric name starts with a letter, '_' or ':', and then uses only letters, digits, '_' and ':'.
// For example, "1a" and "" are refused.
bool MetricName(const std::string& n) {
    if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_' || n[0] == ':'))
        return false;
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
    return true;
}

// A label name follows the metric-name rules, but may not contain ':' and may not start with "__".
bool LabelName(const std::string& n) {
    return MetricName(n) && n.find(':') == std::string::npos && n.rfind("__", 0) != 0;
}

// A reader of the text exposition format (version 0.0.4): the errors it finds, none for a valid
// text. Checked: every line is a comment, HELP, TYPE or a sample; names and label names are
// valid; label values are quoted with only \\, \" and \n escaped; values are numbers; each
// family has one HELP and one TYPE, both before its samples, and its samples are together; no
// series appears twice; the text ends with a line break.
std::vector<std::string> PrometheusErrors(const std::string& text) {
    // All problems are collected rather than stopping at the first, so one failing EXPECT shows
    // them all.
    std::vector<std::string> errors;
    // An empty text passes this check, having no last character to test.
    if (!text.empty() && text.back() != '\n') errors.push_back("no line break at the end");
    // typed and helped hold families that already have a TYPE or HELP line. finished holds
    // families whose block has ended. series holds each name{labels} seen, plus a "name#sampled"
    // marker for every family with samples.
    std::set<std::string> typed, helped, finished, series;
    std::string current;  // the family whose samples are being read
    std::istringstream in(text);
    int no = 0;
    for (std::string line; std::getline(in, line);) {
        ++no;
        // The prefix for each message. Lines are counted from 1, and empty lines count too.
        const std::string at = "line " + std::to_string(no) + ": ";
        if (line.empty()) continue;
        if (line[0] == '#') {
            // The text after '#' is split on whitespace into a keyword and a name.
            std::istringstream w(line.substr(1));
            std::string kw, name, rest;
            w >> kw >> name;
            // Any other comment is ignored, including one whose first word only resembles a
            // keyword.
            if (kw != "HELP" && kw != "TYPE") continue;  // a plain comment
            if (!MetricName(name)) errors.push_back(at + "bad metric name '" + name + "'");
            // A HELP or TYPE comes too late if its family has already ended, or if it is the
            // current family and its samples have begun. For example, "a 1" followed by "# HELP a
            // late" hits the second case.
            if (finished.count(name) || (current == name && series.count(name + "#sampled")))
                errors.push_back(at + kw + " after the samples of " + name);
            if (kw == "TYPE") {
                // The word after the name is the type.
                w >> rest;
                static const std::set<std::string> kinds{"counter", "gauge", "histogram", "summary",
                                                         "untyped"};
                if (!kinds.count(rest)) errors.push_back(at + "unknown type '" + rest + "'");
                // insert returns false as its second value when the family already had a TYPE.
                if (!typed.insert(name).second) errors.push_back(at + "second TYPE for " + name);
            } else if (!helped.insert(name).second) {
                errors.push_back(at + "second HELP for " + name);
            }
            // A HELP or TYPE for a different family closes the current family. Any later sample of
            // the closed family is then reported as split.
            if (current != name && !current.empty()) finished.insert(current);
            current = name;
            continue;
        }
        size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        const std::string name = line.substr(0, i);
        if (!MetricName(name)) errors.push_back(at + "bad metric name '" + name + "'");
        // Only a TYPE line lets samples follow. A HELP line alone is not enough.
        if (!typed.count(name)) errors.push_back(at + "sample of " + name + " before its TYPE");
        if (name != current) {
            // Coming back to a family that has ended means its samples are split up. For example,
            // in a, b, a the third sample is flagged.
            if (finished.count(name)) errors.push_back(at + "samples of " + name + " are not together");
            if (!current.empty()) finished.insert(current);
            current = name;
        }
        // This marker lets a later HELP or TYPE for the same family be reported as coming after
        // its samples.
        series.insert(name + "#sampled");
        // Collects "name=value;" for each label, in the order written. Together with the name,
        // this forms the series key checked for repeats.
        std::string labels;
        if (i < line.size() && line[i] == '{') {
            ++i;
            std::set<std::string> seen;
            while (i < line.size() && line[i] != '}') {
                size_t j = i;
                while (j < line.size() && line[j] != '=') ++j;
                const std::string label = line.substr(i, j - i);
                if (!LabelName(label)) errors.push_back(at + "bad label name '" + label + "'");
                if (!seen.insert(label).second) errors.push_back(at + "label " + label + " twice");
                // The value must open with a quote right after the '='. The label loop then stops,
                // since the rest of the line cannot be split reliably.
                if (j + 1 >= line.size() || line[j + 1] != '"') {
                    errors.push_back(at + "label value not quoted");
                    break;
                }
                std::string value;
                // k starts just past the opening quote.
                size_t k = j + 2;
                bool closed = false;
                for (; k < line.size(); ++k) {
                    // Only \\, \" and \n are accepted as escapes. The character after the
                    // backslash is kept as it stands, which is enough to tell series apart.
                    if (line[k] == '\\') {
                        if (k + 1 >= line.size() ||
                            (line[k + 1] != '\\' && line[k + 1] != '"' && line[k + 1] != 'n'))
                            errors.push_back(at + "bad escape in a label value");
                        value += line[++k];
                    } else if (line[k] == '"') {
                        closed = true;
                        break;
                    } else {
                        value += line[k];
                    }
                }
                // Running off the end of the line without a closing quote ends the label loop.
                if (!closed) {
                    errors.push_back(at + "label value not closed");
                    break;
                }
                labels += label + "=" + value + ";";
                // Moves past the closing quote and skips one comma, so the next label starts
                // directly.
                i = k + 1;
                if (i < line.size() && line[i] == ',') ++i;
            }
            // The line ended before the '}'.
            if (i >= line.size()) {
                errors.push_back(at + "labels not closed");
                continue;
            }
            ++i;  // '}'
        }
        // A single space must separate the series from its value.
        if (i >= line.size() || line[i] != ' ') {
            errors.push_back(at + "no value");
            continue;
        }
        // After the series come the value, an optional timestamp, and nothing more.
        std::istringstream v(line.substr(i + 1));
        std::string value, timestamp, extra;
        v >> value >> timestamp >> extra;
        char* end = nullptr;
        // strtod must use up the whole token, so "one" and "1x" are refused. strtod also accepts
        // forms such as NaN and +Inf.
        std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0') errors.push_back(at + "value '" + value + "' is not a number");
        if (!timestamp.empty()) {
            // A timestamp, when present, must be a base-10 integer.
            std::strtoll(timestamp.c_str(), &end, 10);
            if (*end != '\0') errors.push_back(at + "timestamp '" + timestamp + "' is not an integer");
        }
        if (!extra.empty()) errors.push_back(at + "text after the value");
        // A series key seen twice is an error. For example, "a 1" followed by "a 2" repeats "a{}".
        if (!series.insert(name + "{" + labels + "}").second)
            errors.push_back(at + "series repeated: " + name);
    }
    return errors;
}

std::map<std::string, std::string> Samples(const std::string& text) {
    // Maps each sample's series to its value, splitting at the last space. Label values may
    // contain spaces, but a line with a timestamp would put the value into the key. Comment lines
    // are skipped.
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    return out;
}

}  // namespace

TEST(StatusPrometheus, TheFormatReaderRefusesBrokenTexts) {
    // This valid text has a label value with an escaped quote, backslash and newline, followed by
    // an unlabelled sample of the same family.
    EXPECT_TRUE(
        PrometheusErrors("# HELP a_b x\n# TYPE a_b gauge\na_b{c=\"d\\\"\\\\\\n\"} 1\na_b 2.5\n").empty());
    const char* const broken[] = {
        "a 1\n",                                            // no TYPE
        "# TYPE a gauge\na{c=\"d} 1\n",                     // value not closed
        "# TYPE a gauge\na{c=d} 1\n",                       // not quoted
        "# TYPE a gauge\na{c=\"\\t\"} 1\n",                 // bad escape
        "# TYPE a gauge\na one\n",                          // not a number
        "# TYPE a gauge\na 1\na 2\n",                       // repeated
        "# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\na 2\n",  // not together
        "# TYPE 1a gauge\n1a 1\n",                          // bad name
        "# TYPE a gauge\na{__x=\"1\"} 1\n",                 // reserved label name
        "# TYPE a gauge\na 1",                              // no final line break
        "# TYPE a gauge\na 1\n# HELP a late\n",             // HELP after the samples
        "# TYPE a gauge\n# TYPE a gauge\na 1\n",            // second TYPE
    };
    // Each broken text must produce at least one error. The text is printed when it does not.
    for (const char* t : broken) EXPECT_FALSE(PrometheusErrors(t).empty()) << t;
}

TEST(StatusPrometheus, EveryChannelItsTimesStatesCountsAndHeldRecords) {
    qvtest::TempHome home;
    const TDateTime t0 = EncodeDateTime(2024, 1, 1, 10, 0, 0);
    // The first run succeeds and ends at 10:00:07. The second, from 10:05:00 to 10:05:03, fails
    // its first step. So the last run failed, but the last success is kept.
    SaveChannelRun(TChannel::Pedidos, MakeRun(t0, 7, {Ok("Recebe Pedido"), Ok("Envia Pedido")}));
    SaveChannelRun(TChannel::Pedidos,
                   MakeRun(EncodeDateTime(2024, 1, 1, 10, 5, 0), 3,
                           {Failed("Recebe Pedido", "Erro na função RecebePedido - x"), Ok("Envia Pedido")}));
    TStatusInputs in;
    in.Now = EncodeDateTime(2024, 1, 1, 10, 6, 0);
    in.HrIni = EncodeTime(10, 0, 0);  // opened six minutes ago: no channel is overdue yet
    in.HrFim = EncodeTime(22, 0, 0);
    // Only Pedidos and Cadastros are switched on, both with a 600 s period. The other two channels
    // keep their defaults.
    in.Channels[ChannelIndex(TChannel::Pedidos)] = {true, 600};
    in.Channels[ChannelIndex(TChannel::Cadastros)] = {true, 600};
    // Pending counts for each channel, indexed like the channels. A count of -1 with an error text
    // stands for a count that could not be taken.
    std::array<std::vector<TPendingCount>, 4> pending;
    pending[ChannelIndex(TChannel::Cadastros)] = {
        {"Secao", 4, ""}, {"Grupo \"novo\"\\x", 2, ""}, {"Banner", -1, "gone"}};
    const TStatusReport r = BuildStatusReport(in, pending);
    const std::string text = StatusPrometheus(r);
    // Comparing with an empty vector prints every error found, along with the whole text.
    EXPECT_EQ(PrometheusErrors(text), std::vector<std::string>{}) << text;

    const auto s = Samples(text);
    // "(none)" for a missing sample keeps a failing check readable, instead of throwing from at().
    const auto at = [&](const std::string& k) { return s.count(k) ? s.at(k) : "(none)"; };
    // Unix times of the local times the status file keeps.
    EXPECT_EQ(at("quorvel_channel_last_run_start_timestamp_seconds{channel=\"pedidos\"}"),
              std::to_string(UnixTime(EncodeDateTime(2024, 1, 1, 10, 5, 0))));
    EXPECT_EQ(at("quorvel_channel_last_run_end_timestamp_seconds{channel=\"pedidos\"}"),
              std::to_string(UnixTime(EncodeDateTime(2024, 1, 1, 10, 5, 3))));
    EXPECT_EQ(at("quorvel_channel_last_success_timestamp_seconds{channel=\"pedidos\"}"),
              std::to_string(UnixTime(EncodeDateTime(2024, 1, 1, 10, 0, 7))));
    // UnixTime reads TDateTime as local time. So it must match mktime for the same wall time:
    // tm_year counts from 1900 (124 is 2024), tm_mon from 0, and tm_isdst -1 lets mktime decide
    // daylight saving.
    std::tm tm{};
    tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 1, tm.tm_hour = 10, tm.tm_isdst = -1;
    EXPECT_EQ(UnixTime(EncodeDateTime(2024, 1, 1, 10, 0, 0)), static_cast<int64_t>(std::mktime(&tm)));
    // The last run had one failed step, so last_run_ok is 0 and failed_steps is 1.
    EXPECT_EQ(at("quorvel_channel_last_run_ok{channel=\"pedidos\"}"), "0");
    EXPECT_EQ(at("quorvel_channel_last_run_failed_steps{channel=\"pedidos\"}"), "1");
    // The state is one series per state label, with 1 only on the channel's verdict.
    EXPECT_EQ(at("quorvel_channel_state{channel=\"pedidos\",state=\"error\"}"), "1");
    EXPECT_EQ(at("quorvel_channel_state{channel=\"pedidos\",state=\"ok\"}"), "0");
    // Cadastros is switched on but never ran. It is six minutes into a 30-minute window, so it is
    // waiting.
    EXPECT_EQ(at("quorvel_channel_state{channel=\"cadastros\",state=\"waiting\"}"), "1");
    // Produtos was left with its default setting in the inputs, so it is off and switched_on is 0.
    EXPECT_EQ(at("quorvel_channel_state{channel=\"produtos\",state=\"off\"}"), "1");
    EXPECT_EQ(at("quorvel_channel_switched_on{channel=\"produtos\"}"), "0");
    EXPECT_EQ(at("quorvel_channel_period_seconds{channel=\"pedidos\"}"), "600");
    // A channel that never ran has no times.
    EXPECT_EQ(at("quorvel_channel_last_run_start_timestamp_seconds{channel=\"cadastros\"}"), "(none)");
    EXPECT_EQ(at("quorvel_channel_pending{channel=\"cadastros\",waiting=\"Secao\"}"), "4");
    // In the key, the label value appears escaped: the quote as \" and the backslash as \\.
    EXPECT_EQ(at("quorvel_channel_pending{channel=\"cadastros\",waiting=\"Grupo \\\"novo\\\"\\\\x\"}"), "2");
    EXPECT_EQ(at("quorvel_channel_pending{channel=\"cadastros\",waiting=\"Banner\"}"),
              "(none)");  // not counted
    // All four channels report a held_records sample.
    for (const char* c : {"cadastros", "produtos", "pedidos", "delivery"})
        EXPECT_EQ(at(std::string("quorvel_channel_held_records{channel=\"") + c + "\"}"), "0") << c;
    // Healthy is 1 here, with no switched-on channel overdue or in error.
    EXPECT_EQ(at("quorvel_healthy"), "1");
    EXPECT_EQ(at("quorvel_settings_read"), "1");
    EXPECT_EQ(at("quorvel_config_exposed"), "0");
    EXPECT_EQ(at("quorvel_stock_movements_failed_today"), "0");  // no log today

    // The day's failed stock movements, counted from the day's log (lines of other days and other
    // errors, or the same words elsewhere in a line, do not count).
    std::filesystem::create_directories(home.Path() / "Log");
    std::ofstream(home.Path() / "Log" / "Erro_01-01-2024.txt", std::ios::binary)
        << "01/01/2024 10:05:01 - Erro ao inserir na tabela mov_produto - deadlock\r\n"
           "01/01/2024 10:05:01 - Erro ao Finalizar Venda - x\r\n"
           "01/01/2024 10:05:02 - {\"obs\":\" - Erro ao inserir na tabela mov_produto - \"}\r\n"
           "01/01/2024 10:05:03 - Erro ao alterar estoques dos produtos compostos - y\r\n"
           "01/01/2024 10:05:04 - Erro ao inserir na tabela mov_produto - z\r\n";
    // The previous day's file, holding a matching line, adds nothing.
    std::ofstream(home.Path() / "Log" / "Erro_31-12-2023.txt", std::ios::binary)
        << "31/12/2023 10:05:01 - Erro ao inserir na tabela mov_produto - deadlock\r\n";
    const std::string withLog = StatusPrometheus(r);
    EXPECT_EQ(PrometheusErrors(withLog), std::vector<std::string>{}) << withLog;
    EXPECT_EQ(Samples(withLog).at("quorvel_stock_movements_failed_today"), "3");

    // Without settings: nothing judged, the rest still in the format.
    TStatusInputs none;
    // With SettingsError set, quorvel_settings_read is 0 and no per-channel period sample is
    // written, but the text stays valid.
    none.SettingsError = "Base Invalid!";
    const std::string bare = StatusPrometheus(BuildStatusReport(none));
    EXPECT_EQ(PrometheusErrors(bare), std::vector<std::string>{}) << bare;
    EXPECT_EQ(Samples(bare).at("quorvel_settings_read"), "0");
    EXPECT_EQ(Samples(bare).count("quorvel_channel_period_seconds{channel=\"pedidos\"}"), 0u);
}

// ---------------------------------------------------------------------------------------------
// --status

TEST(StatusCommand, FailingStepShownWithPendingCountsOfTheDatabase) {
    // Drives the real binary: one --run, then --status in both formats, checking the JSON against
    // direct counts in the database.
    DemoStore store;
    // Only the registration channel switched on today (the demo turns on all four).
    store.Db.Exec(
        "UPDATE PARAMETROS SET SITE_STATUS_PRODUTO = 'N', SITE_STATUS_PEDIDO = 'N', SITE_STATUS_DELIVERY = "
        "'N'");
    // Orders 1 and 2 are not imported, which feeds the delivery count. Order 3 is imported and
    // flagged for a status upload.
    store.Db.Exec(
        "INSERT INTO PEDIDO (ID, IMPORTADO, TOTAL) VALUES (1, 'N', 10), (2, 'N', 20), (3, 'S', 30);"
        "UPDATE PEDIDO SET UPDATE = 'S' WHERE ID = 3;"
        // two section pictures waiting to be published, one already published
        "UPDATE SECAO SET FOTO = 'x', FOTO_FTP = 'N' WHERE ID IN (SELECT ID FROM SECAO ORDER BY ID LIMIT 2);"
        "UPDATE SECAO SET FOTO = 'y', FOTO_FTP = 'S' WHERE ID = (SELECT max(ID) FROM SECAO)");
    // The manufacturers' reply is not a list: that step fails and ends the run.
    store.Sim.QueueReply("EnviaFabricante", 200, R"({"success":true,"data":"nada"})");
    // The run still exits 0 even though a step fails. The failure is kept in state/, for --status
    // to report.
    const RunResult run = RunHeadless(store.Args({"--run", "cadastros"}));
    ASSERT_EQ(run.Status, 0) << run.Err;

    const RunResult text = RunHeadless(store.Args({"--status"}));
    const RunResult js = RunHeadless(store.Args({"--status", "--json"}));
    // Never succeeded, and the demo's Cadastros period is 10 s with the store open all day.
    EXPECT_EQ(text.Status, 1) << text.Err;
    EXPECT_EQ(js.Status, 1) << js.Err;

    json::value v;
    // The JSON must parse. If it does not, the raw output is printed and the test stops.
    ASSERT_NO_THROW(v = json::parse(js.Out)) << js.Out;
    // at() throws on a missing key, so a missing channel also fails the test.
    const json::object& cad = v.at("channels").at("cadastros").as_object();
    EXPECT_EQ(v.at("healthy"), false);
    EXPECT_EQ(cad.at("state"), "overdue");
    EXPECT_EQ(cad.at("switchedOn"), true);
    EXPECT_EQ(cad.at("period"), 10);
    // Cadastros never succeeded, so lastSuccess is null, while lastStart holds the failed run's
    // start.
    EXPECT_TRUE(cad.at("lastSuccess").is_null());
    EXPECT_TRUE(cad.at("lastStart").is_string());
    std::map<std::string, std::string> outcome, error;
    // Maps each step to its outcome, and, only for steps that carry one, to its error.
    for (const auto& s : cad.at("steps").as_array()) {
        outcome[json::value_to<std::string>(s.at("step"))] = json::value_to<std::string>(s.at("outcome"));
        if (s.as_object().contains("error"))
            error[json::value_to<std::string>(s.at("step"))] = json::value_to<std::string>(s.at("error"));
    }
    EXPECT_EQ(outcome["Seção"], "ok");
    EXPECT_EQ(outcome["Cupom Desconto"], "ok");
    // Steps before Fabricante ran ok. Those after it were skipped, and only Fabricante has an
    // error.
    EXPECT_EQ(outcome["Fabricante"], "error");
    EXPECT_EQ(error["Fabricante"].rfind("Erro Fabricante - ", 0), 0u) << error["Fabricante"];
    EXPECT_EQ(outcome["Grupo Acompanhamento"], "skipped");
    EXPECT_EQ(outcome["Vendedor"], "skipped");
    EXPECT_EQ(error.size(), 1u);

    // The counts against the database, each read here with its own plain statement.
    const struct {
        const char* Channel;
        const char* Name;
        const char* Sql;
    } counts[] = {
        {"cadastros", "SECAO", "SELECT count(*) FROM SECAO WHERE (INSERT='S' OR UPDATE='S') AND WEB='S'"},
        {"cadastros", "FABRICANTE", "SELECT count(*) FROM FABRICANTE WHERE INSERT='S' OR UPDATE='S'"},
        {"cadastros", "GRUPO_ACOMPANHAMENTO",
         "SELECT count(*) FROM GRUPO_ACOMPANHAMENTO WHERE (INSERT='S' OR UPDATE='S') AND WEB='S' AND ID > 0"},
        {"cadastros", "VENDEDOR",
         "SELECT count(*) FROM VENDEDOR WHERE (INSERT='S' OR UPDATE='S') AND WEB='S'"},
        {"cadastros", "FORMA_PAGAMENTO",
         "SELECT count(*) FROM FORMA_PAGAMENTO WHERE (INSERT='S' OR UPDATE='S') AND WEB='S'"},
        {"cadastros", "GRUPO",
         "SELECT count(*) FROM GRUPO WHERE (INSERT='S' OR UPDATE='S') AND WEB='S' AND ID<>10000"},
        {"cadastros", "PARAMETROS", "SELECT count(*) FROM PARAMETROS WHERE UPDATE='S'"},
        {"produtos", "PRODUTOS (insert)",
         "SELECT count(*) FROM PRODUTOS WHERE INSERT='S' AND WEB='S' AND ID>0"},
        {"produtos", "PRODUTOS (Pos Controle insert)",
         "SELECT count(*) FROM PRODUTOS WHERE POS_I='S' AND WEB='S' AND ID>0"},
        {"produtos", "PRODUTO_FOTO image (not published)",
         "SELECT count(*) FROM PRODUTOS P JOIN PRODUTO_FOTO PF ON PF.ID_PRODUTO = P.ID "
         "WHERE PF.FOTO <> '' AND PF.FOTO_FTP = 'N' AND P.WEB = 'S'"},
        {"produtos", "SECAO image (not published)",
         "SELECT count(*) FROM SECAO WHERE FOTO <> '' AND FOTO_FTP='N'"},
        {"produtos", "PARAMETROS logo (not published)", "SELECT count(*) FROM PARAMETROS WHERE ALT_LOGO='S'"},
        {"pedidos", "PEDIDO (status)", "SELECT count(*) FROM PEDIDO WHERE UPDATE='S'"},
        {"delivery", "PEDIDO (not imported)", "SELECT count(*) FROM PEDIDO WHERE IMPORTADO='N'"},
    };
    // ASSERT on contains stops at the first missing name, before at() could throw.
    for (const auto& c : counts) {
        const json::object& pending = v.at("channels").at(c.Channel).at("pending").as_object();
        ASSERT_TRUE(pending.contains(c.Name)) << c.Name;
        EXPECT_EQ(pending.at(c.Name).as_int64(), store.Count(c.Sql)) << c.Name;
    }
    // What the failure left behind is there to see.
    const json::object& pc = cad.at("pending").as_object();
    // Fabricante failed, so its 3 records are still pending. The skipped Grupo Acompanhamento
    // keeps 2. The Seção step succeeded and left 0.
    EXPECT_EQ(pc.at("FABRICANTE").as_int64(), 3);
    EXPECT_EQ(pc.at("GRUPO_ACOMPANHAMENTO").as_int64(), 2);
    EXPECT_EQ(pc.at("SECAO").as_int64(), 0);
    // 2 is the two section pictures marked FOTO_FTP='N' above. Delivery's 2 is orders 1 and 2.
    EXPECT_EQ(v.at("channels").at("produtos").at("pending").at("SECAO image (not published)").as_int64(), 2);
    EXPECT_EQ(v.at("channels").at("delivery").at("pending").at("PEDIDO (not imported)").as_int64(), 2);

    // The same for people: aligned columns, the error line, the ages.
    EXPECT_NE(text.Out.find("CHANNEL    ON   PERIOD"), std::string::npos) << text.Out;
    EXPECT_NE(text.Out.find("Cadastros  Fabricante            Erro Fabricante - "), std::string::npos)
        << text.Out;
    EXPECT_NE(text.Out.find(" s ago)"), std::string::npos);
    EXPECT_NE(text.Out.find("overdue"), std::string::npos);

    // A run with nothing failing brings the exit status back to 0.
    const RunResult again = RunHeadless(store.Args({"--run", "cadastros"}));
    ASSERT_EQ(again.Status, 0) << again.Err;
    const RunResult js2 = RunHeadless(store.Args({"--status", "--json"}));
    // On failure, the JSON is printed to show which channel kept the status at 1.
    EXPECT_EQ(js2.Status, 0) << js2.Out;
    const json::value v2 = json::parse(js2.Out);
    EXPECT_EQ(v2.at("channels").at("cadastros").at("state"), "ok");
    EXPECT_TRUE(v2.at("channels").at("cadastros").at("lastSuccess").is_string());
    EXPECT_EQ(v2.at("channels").at("cadastros").at("pending").at("FABRICANTE").as_int64(), 0);
    EXPECT_EQ(v2.at("channels").at("produtos").at("state"), "off");  // the demo leaves it off
}

// The same verdicts, but through StatusCommand in-process with a fixed clock, checking the exit
// status it returns.
TEST(StatusCommand, ExitStatusTurnsOneWhenASwitchedOnChannelHasNotSucceededWithinThreePeriods) {
    qvtest::TestDatabase db;
    // Cadastros has a 600 s period and Pedidos 60 s. Monday and Tuesday are open 8:00 to 22:00.
    // Cadastros is switched on and Pedidos off.
    db.Exec(
        "INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO, SITE_TIMER_PEDIDO, SITE_SEGUNDA, SITE_SEGUNDA_ABRE, "
        "SITE_SEGUNDA_FECHA, SITE_TERCA, SITE_TERCA_ABRE, SITE_TERCA_FECHA, SITE_STATUS_CADASTRO, "
        "SITE_STATUS_PEDIDO) VALUES (600, 60, 'S', '08:00', '22:00', 'S', '08:00', '22:00', 'S', 'N')");
    // The home's ini names only the database, which is all --status needs.
    qvtest::TempHome home("[CONEXAO]\nBase=" + db.Name() + "\nHost=127.0.0.1\n");
    const TDateTime monday = EncodeDate(2024, 1, 1);
    const auto at = [](TDateTime day, int h, int m, int s) {
        return TDateTime(day.Value + EncodeTime(h, m, s).Value);
    };
    const TDateTime tuesday(monday.Value + 1);
    // The clock StatusCommand reads is fixed here and moved with Set. The status files are saved
    // under the home made above.
    qvtest::ScopedClock clock(at(monday, 10, 0, 0));
    // The success ends at 10:00:00 on Monday. Three 600 s periods make it overdue after 10:30:00
    // while the store is open.
    SaveChannelRun(TChannel::Cadastros, MakeRun(at(monday, 9, 59, 55), 5, {Ok("Seção")}));
    // Pedidos is switched off: however long ago it ran, it does not count.
    SaveChannelRun(TChannel::Pedidos,
                   MakeRun(EncodeDateTime(2023, 1, 1, 9, 0, 0), 1, {Failed("Envia Pedido", "Erro x")}));
    const struct {
        const char* Name;
        TDateTime Now;
        int Status;
        const char* State;
    } cases[] = {
        {"within three periods", at(monday, 10, 29, 59), 0, "ok"},
        {"three periods and a second", at(monday, 10, 30, 1), 1, "overdue"},
        {"after closing", at(monday, 22, 30, 0), 0, "ok"},
        {"next day, within three periods of opening", at(tuesday, 8, 29, 0), 0, "ok"},
        {"next day, three periods after opening", at(tuesday, 8, 31, 0), 1, "overdue"},
    };
    for (const auto& c : cases) {
        clock.Set(c.Now);
        std::ostringstream out, err;
        // StatusCommand writes to the given streams and returns the exit status. Both streams are
        // printed when it differs.
        EXPECT_EQ(StatusCommand(TStatusFormat::Json, out, err), c.Status) << c.Name << "\n"
                                                                          << out.str() << err.str();
        const json::value v = json::parse(out.str());
        EXPECT_EQ(v.at("channels").at("cadastros").at("state"), c.State) << c.Name;
        EXPECT_EQ(v.at("channels").at("pedidos").at("state"), "off") << c.Name;
    }
    // A failing run shortly after a success: shown as an error, not yet an alarm.
    clock.Set(at(monday, 10, 10, 0));
    SaveChannelRun(TChannel::Cadastros,
                   MakeRun(at(monday, 10, 9, 0), 2, {Failed("Seção", "Erro Seção - - boom")}));
    std::ostringstream out, err;
    EXPECT_EQ(StatusCommand(TStatusFormat::Text, out, err), 0);
    EXPECT_NE(out.str().find("Erro Seção - - boom"), std::string::npos) << out.str();
    // The text shows the last success with its age, worked out against the fixed clock.
    EXPECT_NE(out.str().find("2024-01-01 10:00:00 (10 min ago)"), std::string::npos) << out.str();
    // Settings that cannot be read: nothing can be vouched for.
    home.WriteConfig("[CONEXAO]\nBase=\n");
    std::ostringstream out2, err2;
    EXPECT_EQ(StatusCommand(TStatusFormat::Text, out2, err2), 1);
    EXPECT_NE(out2.str().find("Settings not read"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// --dry-run

TEST(DryRun, WritesTheBodiesARealRunThenSendsAndChangesNothing) {
    DemoStore store;
    // Switching on this download gives the dry run a download step to list instead of making.
    store.Db.Exec("UPDATE PARAMETROS SET SITE_SINC_REC_PESSOA = 'S'");  // one download to list
    const fs::path home = store.Home.Path();
    // Each channel gets a dry run and then a real run. Produtos' baselines are taken after the
    // real Cadastros run, so they include that run's changes.
    for (const std::string channel : {"cadastros", "produtos"}) {
        SCOPED_TRACE(channel);
        const auto before = Snapshot(store.Db);
        const auto stateBefore = Files(home / "state");
        // (the real run of an earlier channel may have made inbox/: a download keeps its replies there)
        const bool inboxBefore = fs::exists(home / "inbox");
        const auto inboxFiles = Files(home / "inbox");
        const auto folders = DryRunFolders(home);
        // The number of tokens issued so far, which the dry run must not change.
        const size_t tokens = store.Sim.IssuedTokens().size();
        // Clearing the recorded requests leaves only those of the coming real run to compare.
        store.Sim.ClearRequests();

        const RunResult dry = RunHeadless(store.Args({"--dry-run", channel}));
        ASSERT_EQ(dry.Status, 0) << dry.Out << dry.Err;
        // Nothing sent (no token asked either), nothing written to the ERP, state/ or inbox/.
        EXPECT_EQ(store.Sim.RequestCount(), 0u);
        EXPECT_EQ(store.Sim.IssuedTokens().size(), tokens);
        EXPECT_EQ(Snapshot(store.Db), before);
        EXPECT_EQ(Files(home / "state"), stateBefore);
        EXPECT_EQ(fs::exists(home / "inbox"), inboxBefore);
        EXPECT_EQ(Files(home / "inbox"), inboxFiles);
        // Exactly one new dry-run folder must appear, and its files are the bodies to compare.
        const fs::path dir = NewDryRunFolder(home, folders);
        const auto written = Files(dir);
        ASSERT_FALSE(written.empty());
        EXPECT_NE(dry.Out.find("Dry run of "), std::string::npos);

        const RunResult real = RunHeadless(store.Args({"--run", channel}));
        ASSERT_EQ(real.Status, 0) << real.Err;
        // Every upload request of the real run, in order, is the dry run's file of the same
        // number and resource, byte for byte.
        std::vector<peersim::TRecordedRequest> uploads;
        // Keeps only the uploads: token requests and the downloads whose resource starts with
        // "Recebe" are left out.
        for (const auto& r : store.Sim.Requests())
            if (r.Resource != "auth/token" && r.Resource.rfind("Recebe", 0) != 0) uploads.push_back(r);
        ASSERT_EQ(uploads.size(), written.size()) << dry.Out;
        size_t i = 0;
        // written is a std::map, so it yields files in name order. The two-digit numbers make that
        // the order of writing. For example, the third upload, to EnviaGrupo, is
        // "03_EnviaGrupo.json".
        for (const auto& [name, body] : written) {
            char expected[128];
            // %02zu formats the size_t sequence number with at least two digits.
            std::snprintf(expected, sizeof expected, "%02zu_%s.json", i + 1, uploads[i].Resource.c_str());
            EXPECT_EQ(name, expected);
            EXPECT_EQ(body, uploads[i].Body) << name;
            EXPECT_NE(dry.Out.find(name), std::string::npos) << dry.Out;
            ++i;
        }
        if (channel == "cadastros") {
            // One step can write several requests, numbered on from the channel's earlier ones.
            // Downloads are only listed.
            EXPECT_NE(dry.Out.find(
                          "Cadastros: Grupo: 2 requests written: 03_EnviaGrupo.json, 04_productgroups.json"),
                      std::string::npos)
                << dry.Out;
            EXPECT_NE(
                dry.Out.find("Cadastros: Recebe Pessoa: would ask RecebePessoa (a download: not asked)"),
                std::string::npos)
                << dry.Out;
            // The real run does ask for the download the dry run only listed.
            EXPECT_EQ(store.Sim.RequestCount("RecebePessoa"), 1u);  // the real run asks
        } else {
            // A step with nothing to send is reported, while the real run's uploads are each asked
            // once.
            EXPECT_NE(dry.Out.find("Produtos: Produto (update): nothing to send"), std::string::npos)
                << dry.Out;
            EXPECT_EQ(store.Sim.RequestCount("EnviaProduto"), 1u);
            EXPECT_EQ(store.Sim.RequestCount("products"), 1u);
        }
    }
}

TEST(DryRun, DownloadsAreListedAndSessionsAreReadOnly) {
    qvtest::TestDatabase db;
    // Order download and upload are both switched on for Pedidos. Order 1 is flagged for a status
    // upload.
    db.Exec(
        "INSERT INTO PARAMETROS (SITE_TIMER_PEDIDO, SITE_SINC_REC_PEDIDO, SITE_SINC_ENV_PEDIDO) "
        "VALUES (60, 'S', 'S'); INSERT INTO PEDIDO (ID, UPDATE) VALUES (1, 'S')");
    qvtest::TempHome home("[CONEXAO]\nBase=" + db.Name() + "\nHost=127.0.0.1\n");
    // The order status upload has no host to send to; the downloads are listed, not made.
    const RunResult dry = RunHeadless({"--home", home.Path().string(), "--dry-run", "pedidos"});
    EXPECT_EQ(dry.Status, 0) << dry.Err;
    EXPECT_NE(dry.Out.find("Pedidos: Recebe Pedido: would ask RecebePedido"), std::string::npos) << dry.Out;
    EXPECT_NE(dry.Out.find("Pedidos: Vendas Pos Controle: would ask sales"), std::string::npos) << dry.Out;
    EXPECT_NE(dry.Out.find("Pedidos: Envia Pedido: "), std::string::npos) << dry.Out;
    // The dry run left the order's flag as it was.
    EXPECT_EQ(db.Scalar("SELECT UPDATE FROM PEDIDO WHERE ID = 1"), "S");
    // No state/ folder was created, so the dry run recorded no run.
    EXPECT_FALSE(fs::exists(home.Path() / "state"));

    // An unknown channel name, and --dry-run combined with --status, both end with exit status 2.
    EXPECT_EQ(RunHeadless({"--home", home.Path().string(), "--dry-run", "estoque"}).Status, 2);
    EXPECT_EQ(RunHeadless({"--home", home.Path().string(), "--dry-run", "cadastros", "--status"}).Status, 2);

    // What makes a dry run harmless: every session refuses writes.
    SetReadOnlySessions(true);
    auto con = db.Connect();
    // GetQruery is called by that name, as declared.
    auto q = con->GetQruery();
    q->SetSQL("UPDATE PEDIDO SET UPDATE = 'N'");
    EXPECT_THROW(q->ExecSQL(), EDatabaseError);
    SetReadOnlySessions(false);
    // The refused UPDATE left order 1's flag at 'S'.
    EXPECT_EQ(db.Scalar("SELECT UPDATE FROM PEDIDO WHERE ID = 1"), "S");
}
