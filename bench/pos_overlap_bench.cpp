// What the Pos Controle sales window's look back costs on a busy day: 3,000 sales of 8 items and
// 2 payments each, rung up from 08:00 to 20:00, all already recorded in the ERP (the test server,
// schema from tests/fixtures/erp.sql) and served by peer-sim on loopback.
//
// Paired rounds of one run of the orders worker at 20:05 (its one step, the sales download: the
// token, the requests, the reply arriving and kept in the inbox, each sale looked up by ID_POS
// and left as it is), the three sides taking turns at going first:
//   baseline   the window starts at 20:00: the service answers {"Sales":null} (a run with no
//              overlap and no new sale);
//   overlap    the window starts two hours back (the default PosSalesOverlap): the 500 sales of
//              18:00 to 20:00 come again and write nothing;
//   whole day  the window starts at 00:00, as the daily look back asks for a whole day: all 3,000
//              sales come again and write nothing.
// Printed: the median of each side, the extra time of the overlap and of the whole day over the
// baseline, per run and per sale. Left out: recording the day's sales beforehand (one run, timed
// and printed apart), and starting the worker's window object for each run (the same for every
// side). The rows are checked to be unchanged by the rounds.
//
//   pos_overlap_bench [ROUNDS]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/PosSalesLastRun.h"
#include "client/thread/UThreadPedido.h"
#include "shared/AppConfig.h"
#include "shared/Clock.h"
#include "shared/ErrorLog.h"
#include "shared/PosClient.h"
#include "shared/ValueHelpers.h"
#include "support/TestSupport.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSales = 3000;
constexpr int kItems = 8;
const std::string kPosKey = "bench-key";
const std::string kScrambleKey = "qwertyuiopasdfghjklzxcvbnmqwertyuio";

double Secs(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Sale(int n) {
    // one sale every 14.4 s from 08:00
    const int s = 8 * 3600 + n * 12 * 3600 / kSales;
    char when[32];
    std::snprintf(when, sizeof when, "2025-03-05T%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    std::string v = R"({"SaleID":"B-)" + std::to_string(n) + R"(","DatetimeSale":")" + when +
                    R"(","UserName":"Caixa 1","PropertyNumber":"3.2.1","XMLautURL":"https://nfce.x/)" +
                    std::to_string(n) + R"(","SaleItems":[)";
    for (int i = 0; i < kItems; ++i) {
        const int p = 1 + (n + i) % 8;
        v += (i ? "," : "") + std::string(R"({"InternalCode":)") + std::to_string(p) +
             R"(,"Quantity":1,"UnitPrice":2.5,"AmntTotal":2.5,"NFCeCST":"000","NFCeCSTPIS":"01",)"
             R"("NFCeAliqICMS":18,"NFCeAliqPIS":1.65,"NFCeAliqCOFINS":7.6})";
    }
    v += R"(],"SalePaymentType":[{"Name":"Dinheiro","PaidAmount":10,"TEFDataHora":")" + std::string(when) +
         R"("},{"Name":"Crédito","PaidAmount":10,"TEFDataHora":")" + when + R"("}]})";
    return v;
}

void Data(const qvtest::TestDatabase& db) {
    db.Exec(
        "TRUNCATE SAIDA, SAIDA_PRODUTO, TP_FINALIZACAO, MOV_PRODUTO, PRODUTO__COMP, PRODUTOS, ESTOQUE, "
        "FORMA_PAGAMENTO, PARAMETROS RESTART IDENTITY;"
        "INSERT INTO ESTOQUE (ID, NOME) VALUES (1, 'LOJA');"
        "INSERT INTO PRODUTOS (ID, NOME_WEB, CODIGO, NCM, CFOP_NFCE, UNIDADE, CST, CSOSN, BAIXA_NA_VENDA, "
        "LOJA) "
        "SELECT g, 'Produto ' || g, '7891' || g, '22021000', '5102', 'UN', '000', '102', 'S', 100000 "
        "FROM generate_series(1, 8) g;"
        "INSERT INTO FORMA_PAGAMENTO (ID, NOME, DESCRICAO, TIPO) VALUES (1, 'Cartão', 'Cartão', '2'), "
        "(2, 'Dinheiro', 'Dinheiro', '1');");
    std::string cols, vals;
    // the issuing company's columns, scrambled as the ERP keeps them
    const std::pair<const char*, const char*> emitente[] = {{"emitcnpj", "12345678000199"},
                                                            {"emitinscest", "110042490114"},
                                                            {"emitrazao", "Mercado Bom Preco Ltda"},
                                                            {"emitfantasia", "Bom Preco"},
                                                            {"emitfone", "1133334444"},
                                                            {"emitcep", "01310100"},
                                                            {"emitlogradouro", "Av. Paulista"},
                                                            {"emitnumero", "1000"},
                                                            {"emitcomplemento", "Loja 2"},
                                                            {"emitbairro", "Bela Vista"},
                                                            {"emitcodcidade", "3550308"},
                                                            {"emitcidade", "Sao Paulo"},
                                                            {"emituf", "SP"},
                                                            {"emitcrt", "3"}};
    for (const auto& [n, v] : emitente) {
        cols += std::string(cols.empty() ? "" : ",") + n;
        vals += std::string(vals.empty() ? "" : ",") + "'" + Scramble(v, kScrambleKey, "CRIPT") + "'";
    }
    db.Exec("INSERT INTO PARAMETROS (" + cols + ") VALUES (" + vals + ")");
}

// One run of the orders worker with the window starting at `inicio` (local time) and the clock at
// 20:05; gives its seconds.
double RunAt(TDateTime inicio, const std::shared_ptr<TFixedClock>& clock) {
    clock->Set(EncodeDateTime(2025, 3, 5, 20, 5, 0));
    TPosSalesWindow w = PosSalesWindow();
    w.Inicio = LocalToUnix(inicio);
    w.DiaRevisto = EncodeDate(2025, 3, 5);
    SetPosSalesWindow(w);
    TNullQuorvelView view;
    const auto t0 = Clock::now();
    {
        TfrmQuorvel frm(&view);
        TThreadPedido::Create(false, &frm);
        frm.WaitChannelIdle(TChannel::Pedidos);
    }
    return Secs(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    qvtest::TempHome home;
    TAppConfig cfg;
    cfg.ScrambleKey = kScrambleKey;
    cfg.AutXml = "11222333000181";
    SetAppConfig(cfg);
    peersim::TPeerSim sim({.PosKey = kPosKey, .RecordReplies = false});
    sim.Start();
    qvtest::TestDatabase db;
    Data(db);
    std::string all = "[";
    for (int n = 0; n < kSales; ++n) all += (n ? "," : "") + Sale(n);
    sim.QueueDownload("sales", all + "]");

    TSyncSettings s;
    s.CONEXAO.Base = db.Name();
    s.SITE_SINC_REC_PEDIDO = true;  // the web order download has no host and does nothing
    s.SITE_POS_CONTROLE_URL = sim.PosUrl();
    s.SITE_POS_CONTROLE_KEY = kPosKey;
    s.SITE_POS_CONTROLE_USER = "loja";
    s.SITE_POS_CONTROLE_PASS = "segredo";
    SetSyncSettings(s);
    auto clock = std::make_shared<TFixedClock>();
    SetClock(clock);
    ResetPosToken();
    ResetPosSalesLastRun();

    // the day recorded once
    const double first = RunAt(EncodeDateTime(2025, 3, 5, 0, 0, 0), clock);
    const std::string recorded = db.Scalar("SELECT count(*) || '/' || sum(TOTAL) FROM SAIDA");
    const std::string items = db.Scalar("SELECT count(*) FROM SAIDA_PRODUTO");
    if (db.Scalar("SELECT count(*) FROM SAIDA") != std::to_string(kSales)) {
        std::ifstream f(ErrorLogPath(), std::ios::binary);
        const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "the day was not recorded whole (%s sales):\n%s\n", recorded.c_str(),
                     log.substr(0, 2000).c_str());
        return 1;
    }
    std::printf("Pos Controle sales, a busy day: %d sales of %d items and 2 payments (reply %.1f MB)\n",
                kSales, kItems, all.size() / 1e6);
    std::printf("recording the day once: %.2f s (%s sales/total, %s items)\n", first, recorded.c_str(),
                items.c_str());

    std::vector<double> base, overlap, day;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            switch ((r + k) % 3) {
                case 0:
                    base.push_back(RunAt(EncodeDateTime(2025, 3, 5, 20, 0, 1), clock));
                    break;
                case 1:
                    overlap.push_back(RunAt(EncodeDateTime(2025, 3, 5, 18, 0, 0), clock));
                    break;
                default:
                    day.push_back(RunAt(EncodeDateTime(2025, 3, 5, 0, 0, 0), clock));
                    break;
            }
        }
    }
    const std::string after = db.Scalar("SELECT count(*) || '/' || sum(TOTAL) FROM SAIDA");
    if (after != recorded || db.Scalar("SELECT count(*) FROM SAIDA_PRODUTO") != items) {
        std::fprintf(stderr, "the rounds changed the recorded sales: %s -> %s\n", recorded.c_str(),
                     after.c_str());
        return 1;
    }
    const double b = Median(base), o = Median(overlap), d = Median(day);
    const int inOverlap = kSales / 6;
    std::printf("medians of %d paired rounds, one run at 20:05 each:\n", rounds);
    std::printf("  baseline (window from 20:00, no sale):          %8.3f s\n", b);
    std::printf("  overlap (window from 18:00, %d sales again):   %8.3f s  +%.3f s, %.2f ms a sale\n",
                inOverlap, o, o - b, (o - b) * 1000 / inOverlap);
    std::printf("  whole day (window from 00:00, %d sales again): %8.3f s  +%.3f s, %.2f ms a sale\n", kSales,
                d, d - b, (d - b) * 1000 / kSales);
    return 0;
}
