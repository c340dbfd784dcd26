#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

namespace qvtest {

// What every channel suite sets up, once: a database of the suite's own (tests/fixtures/erp.sql,
// made once per suite; each suite clears the tables it uses), a home folder whose config.ini
// holds the web service key and time-outs of two seconds, the clock at 2025-03-05 10:00:00, the
// simulated web service and Pos Controle on ephemeral ports, and settings that point at them.
//
//   class OrdersTest : public qvtest::ChannelTest {
//     protected:
//       void SetUp() override { ChannelTest::SetUp(); db->Exec("TRUNCATE PEDIDO ..."); }
//   };
//   TEST_F(OrdersTest, ...) { settings.SITE_SINC_REC_PEDIDO = true; auto lines = Run(TChannel::Pedidos); }
class ChannelTest : public ::testing::Test {
protected:
    using Lines = std::vector<std::string>;
    static const std::string kKey;   // the web service key of the INI and of the simulated peers
    static const std::string kCnpj;  // the store's company id (SITE_RDW_BASE)

    // The simulated peers: the web service (key, company id) and Pos Controle (its
    // subscription key "sub-key", user "padaria", password "segredo").
    static peersim::TPeerSimOptions Peers();

    // The home folder's config.ini: the web service key and time-outs of two seconds (the
    // exchange's time-out `httpTimeout` seconds).
    static std::string Ini(int httpTimeout = 2);

    explicit ChannelTest(peersim::TPeerSimOptions peers = Peers(), const std::string& configIni = Ini());

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static TestDatabase* db;

    TempHome home;
    ScopedClock clock;
    peersim::TPeerSim sim;
    // The settings of the next run: the suite's database and the web service; every switch off.
    qv::TSyncSettings settings;

    void SetUp() override;
    void TearDown() override;

    // The INI's ERP login of the steps that open connections of their own (127.0.0.1, the test
    // password), and Pos Controle with its credentials, for the suites whose steps use them.
    void UsePrivateConnections();
    void UsePosControle();

    // One run of the channel's worker with the settings as they stand, in a window of its own
    // (`prepare` sets it up first); the memo lines without the time, a line that continues a
    // message (a message holding line breaks) marked with "+". The run's last status label, its
    // progress position and the recorded display calls are kept.
    Lines Run(qv::TChannel channel, const std::function<void(qv::TfrmQuorvel&)>& prepare = {});
    std::string lastStatus;
    int lastMax = -1, lastPosition = -1;
    std::unique_ptr<RecordingView> lastView;

    // The "valor" of the i-th request to a resource ("<no request>" when there is none).
    std::string Valor(const std::string& resource, size_t i = 0);
    // The resources asked, in order.
    Lines Resources();
    // Today's error log as written (Windows-1252), and its lines that hold a text (given in UTF-8).
    static std::string Log();
    static Lines LogLines(const std::string& utf8);
    static std::string Scalar(const std::string& sql) { return db->Scalar(sql); }
};

}  // namespace qvtest
