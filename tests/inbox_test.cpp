// The durable path of downloaded records: atomic files, the inbox (kept before any ERP write,
// replayed in order of arrival, surviving a crash at every point), and the held records (five
// failed runs in a row, released when the record changes or by hand).
#include "shared/Inbox.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/thread/DurableDownload.h"
#include "shared/AtomicFile.h"
#include "shared/CrashPoint.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/HeldRecords.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"
#include "support/TestSupport.h"

using namespace qv;
namespace fs = std::filesystem;

namespace {

using Ids = std::vector<std::string>;

Ids IdsOf(const std::vector<TInbox::TEntry>& entries) {
    Ids out;
    for (const auto& e : entries) out.push_back(e.Id);
    return out;
}

std::vector<TInbox::TRecord> Records(std::initializer_list<std::pair<std::string, std::string>> list) {
    std::vector<TInbox::TRecord> out;
    for (const auto& [id, text] : list) out.push_back({id, text});
    return out;
}

// The names in a folder, sorted ("" entries for none).
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// How often the error log holds the text (the log is written in Windows-1252).
size_t InLog(const std::string& utf8) {
    std::ifstream f(ErrorLogPath(), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string part = Utf8ToCp1252(utf8);
    size_t n = 0;
    for (size_t p = log.find(part); p != std::string::npos; p = log.find(part, p + 1)) ++n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Atomic files

TEST(AtomicFile, WholeOrFormerContentAndNoTemporaryLeft) {
    qvtest::TempHome home;
    const fs::path target = home.Path() / "state" / "x.json";
    WriteFileAtomic(target, "first");
    EXPECT_EQ(qvtest::ReadFile(target), "first");
    // Between the flush and the rename the target still holds the former content and the
    // temporary file the new one, whole.
    std::string seenTarget, seenTemp;
    WriteFileAtomic(target, "second, longer", [&](const fs::path& temp) {
        seenTarget = qvtest::ReadFile(target);
        seenTemp = qvtest::ReadFile(temp);
    });
    EXPECT_EQ(seenTarget, "first");
    EXPECT_EQ(seenTemp, "second, longer");
    EXPECT_EQ(qvtest::ReadFile(target), "second, longer");
    EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"x.json"});
    // A write that fails leaves the target as it was.
    EXPECT_THROW(WriteFileAtomic(target, "third", [](const fs::path&) { throw EInOutError("cut"); }),
                 EInOutError);
    EXPECT_EQ(qvtest::ReadFile(target), "second, longer");
    std::string bytes;
    EXPECT_FALSE(ReadFileIfExists(home.Path() / "missing", bytes));
    RemoveFileDurably(target);
    RemoveFileDurably(target);  // nothing there: nothing happens
    EXPECT_FALSE(fs::exists(target));
}

// ---------------------------------------------------------------------------------------------
// Inbox

TEST(Inbox, RecordsKeptUntilDoneAndReplayedInOrderOfArrival) {
    qvtest::TempHome home;
    {
        TInbox inbox("pedido");
        EXPECT_TRUE(inbox.Pending().empty());
        const auto first = inbox.Store(Records({{"501/001", R"({"id":501})"}, {"502/001", R"({"id":502})"}}));
        const auto second = inbox.Store(Records({{"503/001", R"({"id":503,"obs":"p\u00e3o"})"}}));
        EXPECT_EQ(IdsOf(first), (Ids{"501/001", "502/001"}));
        EXPECT_EQ(inbox.Count(), 3u);
        EXPECT_EQ(Names(inbox.Folder()),
                  (std::vector<std::string>{"000000000001.json", "000000000002.json"}));
        inbox.Done(first[0]);
        EXPECT_EQ(inbox.Count(), 2u);
        EXPECT_TRUE(inbox.Store({}).empty());  // an empty reply writes nothing
    }
    // A later run (a new object) finds what is left, oldest first, texts as received.
    TInbox later("pedido");
    const auto pending = later.Pending();
    ASSERT_EQ(IdsOf(pending), (Ids{"502/001", "503/001"}));
    EXPECT_EQ(pending[1].Text, R"({"id":503,"obs":"p\u00e3o"})");
    EXPECT_EQ(pending[1].Digest, Md5Hex(pending[1].Text));
    // New replies come after the old ones.
    const auto third = later.Store(Records({{"504/001", "{}"}}));
    EXPECT_EQ(third[0].Seq, 3u);
    later.MarkDone(pending[0]);
    later.MarkDone(pending[1]);
    later.MarkDone(pending[1]);  // twice is once
    later.Flush();
    EXPECT_EQ(Names(later.Folder()), std::vector<std::string>{"000000000003.json"});
    later.Done(third[0]);
    EXPECT_TRUE(Names(later.Folder()).empty());
    EXPECT_TRUE(TInbox("pedido").Pending().empty());
    // Kinds do not mix.
    TInbox(std::string("venda")).Store(Records({{"77", "{}"}}));
    EXPECT_TRUE(TInbox("pedido").Pending().empty());
    EXPECT_EQ(TInbox("venda").Pending().size(), 1u);
}

// Whatever a record's text and id hold (control characters, quotes, backslashes, accents) a later
// run reads back exactly, with its digest.
TEST(Inbox, TextsOfAnyCharactersReadBackAsStored) {
    qvtest::TempHome home;
    std::string every;
    for (int c = 0; c < 0x80; ++c) every += static_cast<char>(c);
    every += "p\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x98\x80";
    const std::vector<TInbox::TRecord> records = {{"1/\"001\"\\", every},
                                                  {"2/001", R"({"obs":"a\"b\\c\/d\n"})"},
                                                  {"3/001", ""},
                                                  {"4/001", std::string(70000, '"')}};
    // kept whole, and kept record by record as a reply arrives
    TInbox("pedido").Store(records);
    {
        TInbox streamed("pedido");
        streamed.BeginStore();
        for (const auto& r : records) streamed.StoreRecord(r.Id, r.Text);
        streamed.CommitStore();
    }
    const auto back = TInbox("pedido").Pending();
    ASSERT_EQ(back.size(), 2 * records.size());
    for (size_t i = 0; i < back.size(); ++i) {
        const TInbox::TRecord& r = records[i % records.size()];
        EXPECT_EQ(back[i].Id, r.Id) << i;
        EXPECT_EQ(back[i].Text, r.Text) << i;
        EXPECT_EQ(back[i].Digest, Md5Hex(r.Text)) << i;
    }
}

// A reply kept record by record is written by the inbox's own escaper, a reply kept whole by the
// JSON serializer: for any text, both files must hold the same bytes. Random texts of every length
// around the sixteen-byte blocks the escaper works in, thick with characters to escape (quotes,
// backslashes, every control character) among plain ASCII and UTF-8, at every place in a block.
TEST(Inbox, ARecordKeptAsItArrivesIsWrittenAsTheSerializerWritesIt) {
    std::mt19937 rng(20261214);
    const std::string specials = std::string("\"\\/\n\r\t\b\f\x7f", 9) + std::string(1, '\0');
    std::vector<TInbox::TRecord> records;
    for (int i = 0; i < 500; ++i) {
        std::string t;
        const size_t len = rng() % 70;
        const unsigned density = rng() % 4;  // none, few, many, nothing but
        for (size_t k = 0; k < len; ++k) {
            const unsigned roll = rng() % 8;
            if (density == 3 || (density == 2 && roll < 4) || (density == 1 && roll == 0)) {
                t += rng() % 3 ? specials[rng() % specials.size()] : static_cast<char>(rng() % 0x20);
            } else if (roll == 7) {
                t += "\xC3\xA3";
            } else {
                t += static_cast<char>('a' + rng() % 26);
            }
        }
        records.push_back({std::to_string(i) + "/001", t});
    }
    std::string whole, streamed;
    {
        qvtest::TempHome home;
        TInbox inbox("pedido");
        inbox.Store(records);
        whole = qvtest::ReadFile(inbox.Folder() / "000000000001.json");
    }
    {
        qvtest::TempHome home;
        TInbox inbox("pedido");
        inbox.BeginStore();
        for (const auto& r : records) inbox.StoreRecord(r.Id, r.Text);
        inbox.CommitStore();
        streamed = qvtest::ReadFile(inbox.Folder() / "000000000001.json");
        const auto back = TInbox("pedido").Pending();
        ASSERT_EQ(back.size(), records.size());
        for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].Text, records[i].Text) << i;
    }
    // the moment each reply arrived is the one thing that may differ
    const std::regex received(R"("received":"[^"]*")");
    EXPECT_EQ(std::regex_replace(streamed, received, ""), std::regex_replace(whole, received, ""));
}

TEST(Inbox, ALongReplyIsKeptInFilesOfFiveHundredThatLeaveWhole) {
    qvtest::TempHome home;
    std::vector<TInbox::TRecord> records;
    for (int i = 1; i <= 1201; ++i) records.push_back({std::to_string(i) + "/001", "{}"});
    TInbox inbox("pessoa");
    const auto entries = inbox.Store(records);
    ASSERT_EQ(entries.size(), 1201u);
    EXPECT_EQ(Names(inbox.Folder()),
              (std::vector<std::string>{"000000000001.json", "000000000002.json", "000000000003.json"}));
    EXPECT_EQ(entries[499].Seq, 1u);
    EXPECT_EQ(entries[500].Seq, 2u);
    EXPECT_EQ(entries[500].Index, 0u);
    EXPECT_EQ(entries[500].Position, 500u);
    EXPECT_EQ(entries[1200].Seq, 3u);
    // The first 500 commit together: their file goes, the others are not touched.
    const auto before = fs::last_write_time(inbox.Folder() / "000000000002.json");
    for (size_t i = 0; i < 500; ++i) inbox.MarkDone(entries[i]);
    inbox.Flush();
    EXPECT_EQ(Names(inbox.Folder()), (std::vector<std::string>{"000000000002.json", "000000000003.json"}));
    EXPECT_EQ(fs::last_write_time(inbox.Folder() / "000000000002.json"), before);
    // In order of arrival across the files.
    const auto pending = TInbox("pessoa").Pending();
    ASSERT_EQ(pending.size(), 701u);
    EXPECT_EQ(pending.front().Id, "501/001");
    EXPECT_EQ(pending.back().Id, "1201/001");
}

TEST(Inbox, WhatACrashLeavesIsReadBackSafely) {
    qvtest::TempHome home;
    std::string whole;
    {
        TInbox inbox("pessoa");
        inbox.Store(Records({{"1/000", R"({"id":1})"}, {"2/000", R"({"id":2})"}}));
        whole = qvtest::ReadFile(inbox.Folder() / "000000000001.json");
    }
    const fs::path folder = home.Path() / "inbox" / "pessoa";
    fs::remove(folder / "000000000001.json");
    const std::string from = "{\\\"id\\\":2}", to = "{\\\"id\\\":3}";
    ASSERT_NE(whole.find(from), std::string::npos);
    struct Case {
        const char* Name;
        std::string File;
        std::string Bytes;
        Ids Expected;
        std::vector<std::string> Left;
    };
    const std::vector<Case> cases = {
        // Written and flushed, not yet renamed: taken in place of its target.
        {"whole temporary", "000000000001.json.tmp", whole, {"1/000", "2/000"}, {"000000000001.json"}},
        // Cut in the middle of the write: dropped.
        {"torn temporary", "000000000001.json.tmp", whole.substr(0, whole.size() / 2), {}, {}},
        // The disk gave back zeros for a file never flushed.
        {"zeros", "000000000001.json.tmp", std::string(whole.size(), '\0'), {}, {}},
        // A final file that is not an inbox file: kept aside, never deleted.
        {"damaged file", "000000000001.json", "{\"records\":[{\"id\":1}]}", {}, {"000000000001.json.bad"}},
        // A record whose text no longer matches its digest.
        {"changed text",
         "000000000001.json",
         std::string(whole).replace(whole.find(from), from.size(), to),
         {},
         {"000000000001.json.bad"}},
        // The file of a reply still arriving when the program stopped: its whole records are
        // kept, whether the file was closed or cut inside the next record.
        {"reply arriving, file closed", "000000000001.json.part", whole, {"1/000", "2/000"}, {"000000000001.json"}},
        {"reply arriving, cut inside a record", "000000000001.json.part",
         whole.substr(0, whole.find(from) + 3), {"1/000"}, {"000000000001.json"}},
        {"reply arriving, cut after a comma", "000000000001.json.part",
         whole.substr(0, whole.find(",{\"id\":\"2/000") + 1), {"1/000"}, {"000000000001.json"}},
        {"reply arriving, nothing whole", "000000000001.json.part", whole.substr(0, 20), {}, {}},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::ofstream(folder / c.File, std::ios::binary) << c.Bytes;
        TInbox inbox("pessoa");
        EXPECT_EQ(IdsOf(inbox.Pending()), c.Expected) << c.Name;
        EXPECT_EQ(Names(folder), c.Left) << c.Name;
    }
    EXPECT_GE(InLog("000000000001.json.bad"), 1u);

    // A rewrite cut after its flush: the temporary file (fewer records) wins over the target.
    fs::remove_all(folder);
    {
        TInbox inbox("pessoa");
        const auto e = inbox.Store(Records({{"1/000", "{}"}, {"2/000", "{}"}}));
        inbox.MarkDone(e[0]);
        SetCrashHook([](const std::string& point) {
            if (point == "inbox.written") throw EInOutError("cut");
        });
        EXPECT_THROW(inbox.Flush(), EInOutError);
        SetCrashHook({});
    }
    // As after a crash there: the whole temporary file (record 1 settled) is taken.
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"000000000001.json", "000000000001.json.tmp"}));
    EXPECT_EQ(IdsOf(TInbox("pessoa").Pending()), Ids{"2/000"});
    EXPECT_EQ(Names(folder), std::vector<std::string>{"000000000001.json"});
}

// ---------------------------------------------------------------------------------------------
// Held records

TEST(HeldRecords, HeldAfterFiveFailedRunsInARowLoggedOnceReleasedWhenChanged) {
    qvtest::TempHome home;
    // Four failed runs, then a good one: the count starts again.
    for (int run = 0; run < 4; ++run) EXPECT_FALSE(THeldRecords().Failed("delivery", "7", "too long", "x1"));
    THeldRecords().Succeeded("delivery", "7");
    EXPECT_TRUE(ListFailures().empty());

    for (int run = 1; run <= 6; ++run) {
        THeldRecords held;
        const bool isHeld = held.IsHeld("delivery", "7", "x1");
        EXPECT_EQ(isHeld, run == 6) << run;
        if (isHeld) break;
        // Tried twice in one run: one failed run.
        const bool first = held.Failed("delivery", "7", "value too long " + std::to_string(run), "x1");
        const bool again = held.Failed("delivery", "7", "value too long " + std::to_string(run), "x1");
        EXPECT_EQ(first, run == 5) << run;
        EXPECT_FALSE(again);
        // Another record's count is its own.
        if (run < 5) held.Failed("delivery", "8", "other", "y");
    }
    auto list = ListHeld();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Kind, "delivery");
    EXPECT_EQ(list[0].Id, "7");
    EXPECT_EQ(list[0].Failures, 5);
    EXPECT_EQ(list[0].LastError, "value too long 5");
    EXPECT_NE(list[0].Since, TDateTime());
    EXPECT_EQ(ListFailures().size(), 2u);  // "8" has four failed runs and is not held
    EXPECT_EQ(ListHeld("delivery").size(), 1u);
    EXPECT_TRUE(ListHeld("pedido").empty());
    EXPECT_EQ(InLog("Record held after 5 failed runs - delivery 7 - value too long 5"), 1u);
    EXPECT_EQ(InLog("Record held"), 1u);

    // Still held while it stays the same; a selection can leave it out by id and version.
    THeldRecords held;
    EXPECT_TRUE(held.IsHeld("delivery", "7", "x1"));
    EXPECT_TRUE(held.IsHeld("delivery", "7"));
    EXPECT_FALSE(held.IsHeld("delivery", "8", "y"));
    EXPECT_EQ(held.Held("delivery"), (std::vector<std::pair<std::string, std::string>>{{"7", "x1"}}));
    // Changed (another row version): released, and a new series of its own.
    EXPECT_FALSE(held.IsHeld("delivery", "7", "x2"));
    EXPECT_FALSE(THeldRecords().IsHeld("delivery", "7", "x1"));
    EXPECT_TRUE(ListHeld().empty());
    EXPECT_FALSE(THeldRecords().Failed("delivery", "7", "again", "x2"));
    for (const auto& h : ListFailures()) {
        if (h.Id == "7") {
            EXPECT_EQ(h.Failures, 1);
        }
    }
    EXPECT_EQ(InLog("Record released, it has changed - delivery 7"), 1u);
}

TEST(HeldRecords, ReleasedByHandAllOfAKindOrOne) {
    qvtest::TempHome home;
    const auto holdAll = [] {
        for (int run = 0; run < 5; ++run) {
            THeldRecords held;
            for (const auto& [kind, id] : std::vector<std::pair<std::string, std::string>>{
                     {"pedido", "501/001"}, {"pedido", "502/001"}, {"venda", "S-9"}})
                held.Failed(kind, id, "erro");
        }
    };
    holdAll();
    EXPECT_EQ(ListHeld().size(), 3u);
    EXPECT_EQ(ReleaseHeld("pedido", "502/001"), 1);
    EXPECT_EQ(ReleaseHeld("pedido", "502/001"), 0);
    EXPECT_EQ(ListHeld("pedido").size(), 1u);
    EXPECT_EQ(ReleaseHeld("pedido"), 1);
    EXPECT_EQ(ListHeld().size(), 1u);
    EXPECT_EQ(ReleaseHeld(), 1);
    EXPECT_TRUE(ListHeld().empty());
    EXPECT_TRUE(ListFailures().empty());  // released records start from nothing
    holdAll();
    EXPECT_EQ(ReleaseHeld(), 3);
}

TEST(HeldRecords, CountsFromSeveralProcessesAreAllKept) {
    qvtest::TempHome home;
    constexpr int kProcesses = 4, kIds = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                THeldRecords held;
                for (int i = 0; i < kIds; ++i)
                    held.Failed("pessoa", std::to_string(p) + "-" + std::to_string(i), "e");
            } catch (...) {
                rc = 1;
            }
            _exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_EQ(ListFailures().size(), static_cast<size_t>(kProcesses * kIds));
}

TEST(HeldRecords, AnUnreadableStateFileIsKeptAsideAndCountsStartAfresh) {
    qvtest::TempHome home;
    fs::create_directories(home.Path() / "state");
    std::ofstream(home.Path() / "state" / "held.json") << "{not json";
    EXPECT_TRUE(ListHeld().empty());
    EXPECT_TRUE(fs::exists(home.Path() / "state" / "held.json.bad"));
    THeldRecords().Failed("pedido", "1/001", "e");
    EXPECT_EQ(ListFailures().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// A download's records from arrival to commit

TEST(DurableDownload, NewCopiesReplaceOldOnesHeldCopiesStayHeldChangedOnesRun) {
    qvtest::TempHome home;
    // Two records fail in five runs: both held, both still in the inbox.
    {
        TDurableDownload box("pedido");
        const auto got = box.Receive(Records({{"501/001", R"({"v":1})"}, {"502/001", R"({"v":1})"}}));
        for (const auto& e : got) box.Failed(e, "falha");
        box.Finish();
    }
    for (int run = 2; run <= 5; ++run) {
        TDurableDownload box("pedido");
        const auto replay = box.Replay();
        EXPECT_EQ(IdsOf(replay), (Ids{"501/001", "502/001"})) << run;
        for (const auto& e : replay) box.Failed(e, "falha");
        box.Finish();
    }
    EXPECT_EQ(ListHeld("pedido").size(), 2u);
    {
        TDurableDownload box("pedido");
        EXPECT_TRUE(box.Replay().empty());
        EXPECT_EQ(box.LeftOut(), 2u);
        // The same content again: still held, one copy kept. A changed copy: released and run. A
        // new record: run.
        const auto got = box.Receive(
            Records({{"501/001", R"({"v":1})"}, {"502/001", R"({"v":2})"}, {"503/001", R"({"v":1})"}}));
        EXPECT_EQ(IdsOf(got), (Ids{"502/001", "503/001"}));
        EXPECT_EQ(box.LeftOut(), 3u);
        EXPECT_EQ(got[0].Text, R"({"v":2})");
        EXPECT_EQ(IdsOf(box.Inbox().Pending()), (Ids{"501/001", "502/001", "503/001"}));
        for (const auto& e : got) box.Written(e);
        box.Finish();
    }
    EXPECT_EQ(ListHeld("pedido").size(), 1u);
    TInbox inbox("pedido");
    const auto left = inbox.Pending();
    ASSERT_EQ(IdsOf(left), Ids{"501/001"});
    EXPECT_EQ(left[0].Seq, 1u);  // the first copy, not the duplicate
    // Released by hand: the next run writes it from the inbox.
    ReleaseHeld("pedido", "501/001");
    TDurableDownload box("pedido");
    const auto replay = box.Replay();
    ASSERT_EQ(IdsOf(replay), Ids{"501/001"});
    box.Written(replay[0]);
    EXPECT_EQ(box.Inbox().Count(), 0u);
    EXPECT_TRUE(Names(box.Inbox().Folder()).empty());
}

// ---------------------------------------------------------------------------------------------
// A download cut short at every point

namespace {

// A download step in small: each record is a web order (web id and branch) written in its own
// transaction, recognised in PEDIDO when it is there already.
class TOrderStep {
public:
    explicit TOrderStep(const qvtest::TestDatabase& db) : FCon(db.Connect()) {}

    void Run(const std::vector<TInbox::TRecord>& reply) {
        TDurableDownload box("pedido");
        for (const auto& e : box.Replay()) Write(box, e);
        for (const auto& e : box.Receive(reply)) Write(box, e);
        box.Finish();
    }

private:
    void Write(TDurableDownload& box, const TInbox::TEntry& e) {
        // records left by earlier runs come without their texts: the inbox reads them
        const boost::json::object o = boost::json::parse(e.Text.empty() ? *box.Text(e) : e.Text).as_object();
        const int64_t id = o.at("id").as_int64();
        const std::string filial(o.at("filial").as_string());
        auto q = FCon->GetQruery();
        q->SetSQL("SELECT ID FROM PEDIDO WHERE ID_SERVIDOR=:ID_SERVIDOR AND FILIAL=:FILIAL");
        q->ParamByName("ID_SERVIDOR").AsInteger(id);
        q->ParamByName("FILIAL").AsString(filial);
        q->Open();
        if (!q->Eof()) {
            box.Written(e);
            return;
        }
        try {
            FCon->StartTransaction();
            q->SetSQL("INSERT INTO PEDIDO (ID_SERVIDOR, FILIAL, CEP) VALUES (:ID_SERVIDOR, :FILIAL, :CEP)");
            q->ParamByName("ID_SERVIDOR").AsInteger(id);
            q->ParamByName("FILIAL").AsString(filial);
            q->ParamByName("CEP").AsString(std::string(o.at("cep").as_string()));
            q->ExecSQL();
            CrashPoint("test.uncommitted");
            FCon->Commit();
        } catch (const std::exception& ex) {
            if (FCon->InTransaction()) FCon->Rollback();
            box.Failed(e, ex.what());
            return;
        }
        box.Written(e);
    }
    IDBConnectionPtr FCon;
};

std::vector<TInbox::TRecord> Orders(int n, int failing = 0) {
    std::vector<TInbox::TRecord> out;
    for (int i = 1; i <= n; ++i) {
        const std::string cep = i == failing ? "a postcode far wider than its column" : "50000-000";
        out.push_back({std::to_string(500 + i) + "/001",
                       R"({"id":)" + std::to_string(500 + i) + R"(,"filial":"001","cep":")" + cep + "\"}"});
    }
    return out;
}

}  // namespace

TEST(DurableDownload, ACrashAtEveryPointLosesNothingAndWritesNothingTwice) {
    qvtest::TestDatabase db;
    struct Case {
        const char* Point;
        int Occurrence;  // the point's n-th passage ends the process
    };
    const std::vector<Case> cases = {
        {"inbox.written", 1},     // the reply written and flushed, not yet renamed
        {"inbox.stored", 1},      // renamed, nothing written to the ERP yet
        {"test.uncommitted", 2},  // the second order inserted, not committed
        {"inbox.done", 1},        // the first order committed, still in the inbox
        {"inbox.done", 3},        // the third one
        {"inbox.written", 3},     // rewriting the inbox after the second commit
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.Point) + " #" + std::to_string(c.Occurrence);
        qvtest::TempHome home;
        db.Exec("TRUNCATE PEDIDO RESTART IDENTITY");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The run that dies: as a kill or a power cut, nothing after the point happens.
            int seen = 0;
            SetCrashHook([&](const std::string& point) {
                if (point == c.Point && ++seen == c.Occurrence) _exit(86);
            });
            try {
                TOrderStep(db).Run(Orders(4));
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st)) << label;
        ASSERT_EQ(WEXITSTATUS(st), 86) << label;
        // The next run: the peer sends nothing again.
        TOrderStep(db).Run({});
        EXPECT_EQ(
            db.Scalar(
                "SELECT string_agg(ID_SERVIDOR || '/' || FILIAL, ',' ORDER BY ID_SERVIDOR) FROM PEDIDO"),
            "501/001,502/001,503/001,504/001")
            << label;
        EXPECT_EQ(db.Scalar("SELECT count(*) FROM PEDIDO"), "4") << label;
        EXPECT_EQ(TInbox("pedido").Pending().size(), 0u) << label;
        EXPECT_TRUE(Names(home.Path() / "inbox" / "pedido").empty()) << label;
    }
}

TEST(DurableDownload, AFailingRecordStaysInTheInboxAndIsWrittenOnceItCan) {
    qvtest::TestDatabase db;
    qvtest::TempHome home;
    // The third order's postcode is wider than its column: it alone is rolled back.
    TOrderStep(db).Run(Orders(5, 3));
    EXPECT_EQ(db.Scalar("SELECT string_agg(ID_SERVIDOR::text, ',' ORDER BY ID_SERVIDOR) FROM PEDIDO"),
              "501,502,504,505");
    EXPECT_EQ(IdsOf(TInbox("pedido").Pending()), Ids{"503/001"});
    // The column is widened: the next run writes it from the inbox, nothing twice.
    db.Exec("ALTER TABLE PEDIDO ALTER COLUMN CEP TYPE varchar(60)");
    TOrderStep(db).Run({});
    EXPECT_EQ(db.Scalar("SELECT string_agg(ID_SERVIDOR::text, ',' ORDER BY ID_SERVIDOR) FROM PEDIDO"),
              "501,502,503,504,505");
    EXPECT_TRUE(TInbox("pedido").Pending().empty());
    EXPECT_TRUE(ListFailures().empty());
}
