/*
 * Shared fixture for the channel test suites. It builds one database per suite, and for each test
 * a home folder, a fixed clock and simulated peers, with TSyncSettings pointed at them. Run
 * publishes those settings, starts one channel's worker over a fresh RecordingView, waits for it
 * and turns the memo into lines. TearDown resets the global settings and config so no test leaks
 * into the next.
 */
#include "support/ChannelTest.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "client/thread/UThaedRecebePedidoWeb.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "client/thread/UThreadEnviaProduto.h"
#include "client/thread/UThreadPedido.h"
#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "shared/PosClient.h"
#include "shared/TextUtil.h"

namespace qvtest {

using namespace qv;

const std::string ChannelTest::kKey = "K9x2Lm4Pq7";
const std::string ChannelTest::kCnpj = "12345678000199";
// One database is shared by all tests of a suite. It is null outside
// SetUpTestSuite/TearDownTestSuite.
TestDatabase* ChannelTest::db = nullptr;

peersim::TPeerSimOptions ChannelTest::Peers() {
    return {.WebServiceKey = kKey,
            .CompanyId = kCnpj,
            .PosKey = "sub-key",
            .PosUser = "padaria",
            .PosPass = "segredo"};
}

std::string ChannelTest::Ini(int httpTimeout) {
    return "[QUORVEL]\r\nWebServiceKey=" + kKey + "\r\nHttpConnectTimeout=2\r\nHttpTimeout=" +
           std::to_string(httpTimeout) + "\r\n";
}

ChannelTest::ChannelTest(peersim::TPeerSimOptions peers, const std::string& configIni)
    : home(configIni), clock(EncodeDateTime(2025, 3, 5, 10, 0, 0)), sim(std::move(peers)) {}

void ChannelTest::SetUpTestSuite() {
    db = new TestDatabase();
}

void ChannelTest::TearDownTestSuite() {
    delete db;
    db = nullptr;
}

// LoadAppConfig reads the config.ini that the constructor's home folder already holds. The
// settings restart from defaults in every test, so switches set in one test do not carry over.
void ChannelTest::SetUp() {
    LoadAppConfig();
    ResetPosToken();
    sim.Start();
    settings = TSyncSettings{};
    settings.CONEXAO.Base = db->Name();
    settings.SITE_RDW_HOST = sim.WebHost();
    settings.SITE_RDW_PORT = sim.WebPortText();
    settings.SITE_RDW_BASE = kCnpj;
}

void ChannelTest::UsePrivateConnections() {
    settings.CONEXAO.Host = "127.0.0.1";
    const char* pass = std::getenv("QUORVEL_DB_PASSWORD");
    settings.CONEXAO.Pass = pass ? pass : "280946";
}

void ChannelTest::UsePosControle() {
    settings.SITE_POS_CONTROLE_URL = sim.PosUrl();
    settings.SITE_POS_CONTROLE_KEY = "sub-key";
    settings.SITE_POS_CONTROLE_USER = "padaria";
    settings.SITE_POS_CONTROLE_PASS = "segredo";
}

void ChannelTest::TearDown() {
    SetSyncSettings(TSyncSettings{});
    SetAppConfig(TAppConfig{});
    ResetPosToken();
}

ChannelTest::Lines ChannelTest::Run(TChannel channel, const std::function<void(TfrmQuorvel&)>& prepare) {
    // The settings take effect only here, so a test may edit them any time before Run. lastView is
    // replaced, so each run's events stand apart.
    SetSyncSettings(settings);
    lastView = std::make_unique<RecordingView>();
    TfrmQuorvel frm(lastView.get());
    if (prepare) prepare(frm);
    switch (channel) {
        case TChannel::Cadastros:
            TThreadEnviaCadastro::Create(false, &frm);
            break;
        case TChannel::Produtos:
            TThreadEnviaProduto::Create(false, &frm);
            break;
        case TChannel::Pedidos:
            TThreadPedido::Create(false, &frm);
            break;
        case TChannel::Delivery:
            TThreadRecebePedidoWeb::Create(false, &frm);
            break;
    }
    frm.WaitChannelIdle(channel);
    // A memo line starts "hh:nn:ss - "; the lines of a message that holds line breaks do not.
    auto timed = [](const std::string& l) {
        if (l.size() < 11 || l.compare(8, 3, " - ") != 0 || l[2] != ':' || l[5] != ':') return false;
        for (int i : {0, 1, 3, 4, 6, 7})
            if (l[i] < '0' || l[i] > '9') return false;
        return true;
    };
    Lines lines;
    // A timed line "10:00:01 - Enviando" keeps "Enviando" after its 11-character prefix is
    // dropped. An untimed continuation "detalhe" becomes "+detalhe".
    for (const auto& l : frm.MemoLines(channel)) lines.push_back(timed(l) ? l.substr(11) : "+" + l);
    lastStatus = frm.StatusText(channel);
    lastMax = frm.ProgressMax(channel);
    lastPosition = frm.ProgressPosition(channel);
    return lines;
}

std::string ChannelTest::Valor(const std::string& resource, size_t i) {
    const auto reqs = sim.Requests(resource);
    // An index past the requests seen yields the marker text instead of throwing, so a failing
    // assertion shows it.
    if (reqs.size() <= i) return "<no request>";
    return reqs[i].Valor;
}

ChannelTest::Lines ChannelTest::Resources() {
    Lines out;
    for (const auto& r : sim.Requests()) out.push_back(r.Resource);
    return out;
}

std::string ChannelTest::Log() {
    std::ifstream f(ErrorLogPath(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

ChannelTest::Lines ChannelTest::LogLines(const std::string& utf8) {
    // The log file is in Windows-1252, so the UTF-8 search text is converted before matching. Each
    // line's trailing '\r' is also dropped before the search.
    const std::string text = Utf8ToCp1252(utf8);
    Lines out;
    std::istringstream in(Log());
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
}

}  // namespace qvtest
