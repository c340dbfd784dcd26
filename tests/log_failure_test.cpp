// A log that cannot be written: its error shows once per run, in the channel's memo and on
// standard error, instead of nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadPedido.h"
#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

// The same key goes into the fixture's config file and the simulator, and the same company id into
// the simulator and SITE_RDW_BASE.
const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Searching again from p+1 counts overlapping matches too.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(LogFailureNotice, FirstFailureOfARunGoesToTheMemoAndStandardErrorOnce) {
    qvtest::TempHome home;
    // A regular file named Log stands where the log folder must be created, so each log write
    // fails.
    std::ofstream(home.Path() / "Log") << "a file where the log folder should be";
    std::vector<std::string> memo;
    testing::internal::CaptureStderr();
    {
        // Each notice object is one run: three failures under the first give one memo line. The
        // second notice shows its failure again, giving two memo lines and two "Cadastros: " lines
        // on standard error.
        TLogFailureNotice notice("Cadastros", [&memo](const std::string& line) { memo.push_back(line); });
        for (int i = 0; i < 3; ++i) EXPECT_THROW(WriteErrorLog("linha"), EInOutError);
    }
    {
        TLogFailureNotice nextRun("Cadastros", [&memo](const std::string& line) { memo.push_back(line); });
        EXPECT_THROW(WriteErrorLog("linha"), EInOutError);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "Erro ao Gravar o Log - Cannot create log folder " + (home.Path() / "Log").string();
    ASSERT_EQ(memo.size(), 2u);
    // Only the start of each memo line is compared, so text after the message is allowed.
    for (const auto& m : memo) EXPECT_EQ(m.substr(0, line.size()), line) << m;
    EXPECT_EQ(Count(err, "Cadastros: " + line), 2u) << err;
}

class LogFailureRunTest : public ::testing::Test {
protected:
    // One database serves the whole suite and is deleted only after its last test.
    static void SetUpTestSuite() { db = new qvtest::TestDatabase(); }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }
    static qvtest::TestDatabase* db;

    // Members are built in declaration order before SetUp: the home with its config, a fixed
    // clock, then the simulator.
    qvtest::TempHome home{"[QUORVEL]\r\nWebServiceKey=" + kKey +
                          "\r\nHttpConnectTimeout=2\r\nHttpTimeout=2\r\n"};
    qvtest::ScopedClock clock{EncodeDateTime(2025, 3, 5, 10, 0, 0)};
    peersim::TPeerSim sim{{.WebServiceKey = kKey, .CompanyId = kCnpj}};

    void SetUp() override {
        // Reads the key and 2-second timeouts from the home before the worker starts.
        LoadAppConfig();
        sim.Start();
        TSyncSettings s;
        s.CONEXAO.Base = db->Name();
        s.SITE_RDW_HOST = sim.WebHost();
        s.SITE_RDW_PORT = sim.WebPortText();
        s.SITE_RDW_BASE = kCnpj;
        s.SITE_SINC_REC_PEDIDO = true;  // two download steps: web orders and telesales
        s.SITE_SINC_REC_TELEVENDAS = true;
        SetSyncSettings(s);
    }
    void TearDown() override {
        // Clears the global settings so later tests start from defaults.
        SetSyncSettings(TSyncSettings{});
        SetAppConfig(TAppConfig{});
    }
    // One run of the orders worker; its memo lines.
    std::vector<std::string> Run() {
        qvtest::RecordingView view;
        TfrmQuorvel frm(&view);
        TThreadPedido::Create(false, &frm);
        // Waiting until the channel is idle makes the memo complete before it is read.
        frm.WaitChannelIdle(TChannel::Pedidos);
        return frm.MemoLines(TChannel::Pedidos);
    }
};
qvtest::TestDatabase* LogFailureRunTest::db = nullptr;

TEST_F(LogFailureRunTest, AnUnwritableLogShowsOnceInEachRun) {
    // The downloads log their request bodies before sending: with no log nothing is sent, and
    // until now nothing showed why.
    std::filesystem::remove_all(home.Path() / "Log");
    std::ofstream(home.Path() / "Log") << "a file where the log folder should be";
    const std::string line =
        "Erro ao Gravar o Log - Cannot create log folder " + (home.Path() / "Log").string();
    // The failure shows again in the second run, so the once-only rule holds per run, not per
    // process.
    for (int run = 0; run < 2; ++run) {
        testing::internal::CaptureStderr();
        const auto memo = Run();
        const std::string err = testing::internal::GetCapturedStderr();
        size_t shown = 0;
        for (const auto& m : memo) shown += m.find(line) != std::string::npos;
        EXPECT_EQ(shown, 1u) << "run " << run;
        EXPECT_EQ(Count(err, "Pedidos: " + line), 1u) << err;
    }
    // No request reached the simulator while the log was unwritable.
    EXPECT_EQ(sim.RequestCount(), 0u);

    // With the log writable again, nothing more is shown.
    std::filesystem::remove(home.Path() / "Log");
    testing::internal::CaptureStderr();
    const auto memo = Run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const auto& m : memo) EXPECT_EQ(m.find("Erro ao Gravar o Log"), std::string::npos) << m;
    // With the blocking file gone, the run sends exactly one RecebePedido request.
    EXPECT_EQ(sim.RequestCount("RecebePedido"), 1u);
}

}  // namespace
