// Rows that a peer refuses run after run are held: the upload steps of the registrations and
// products channels, on a real database and the simulated peers. A row refused five runs in a
// row (while the peer takes the others) is held, logged once, left out of the selection; it is
// released when its row changes or by the operator; a peer down as a whole holds nothing; the
// counts live on the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "PeerSim.h"
#include "app/ChannelStatus.h"
#include "shared/HeldRecords.h"
#include "support/ChannelTest.h"

using namespace qv;
using peersim::TFault;
using peersim::TFaultKind;
namespace json = boost::json;

namespace {

// The ids a request carried, in the order sent, as "1,3".
using TIdsOf = std::function<std::vector<int64_t>(const json::value&)>;

std::vector<int64_t> ListForm(const json::value& v) {  // {"ownsObjects":true,"listHelper":[{"id":..}]}
    std::vector<int64_t> out;
    for (const auto& i : v.at("listHelper").as_array()) out.push_back(i.at("id").to_number<int64_t>());
    return out;
}
std::vector<int64_t> RowForm(const json::value& v) {  // [{"id":..}]
    std::vector<int64_t> out;
    for (const auto& i : v.as_array()) out.push_back(i.at("id").to_number<int64_t>());
    return out;
}
std::vector<int64_t> PosGroups(const json::value& v) {  // {"ProductGroups":[{"Name":"1-..."}]}
    std::vector<int64_t> out;
    for (const auto& i : v.at("ProductGroups").as_array()) {
        const std::string name(i.at("Name").as_string());
        out.push_back(std::stoll(name.substr(0, name.find('-'))));
    }
    return out;
}
std::vector<int64_t> PosProducts(const json::value& v) {  // [{"Product":{"InternalCode":..}}]
    std::vector<int64_t> out;
    for (const auto& i : v.as_array()) out.push_back(i.at("Product").at("InternalCode").to_number<int64_t>());
    return out;
}

// One upload step: how its three rows are made and flagged, what changes row 2, and where its
// requests go.
struct UploadCase {
    const char* Kind;  // the held records' kind
    TChannel Channel;
    bool TSyncSettings::*Switch;
    bool Pos;              // Pos Controle (else the web service)
    const char* Resource;  // the simulated peer's resource
    const char* Rows;      // rows 1, 2 and 3, pending
    const char* Flag;      // makes rows 1 and 3 pending again (a busy store)
    const char* Pending;   // counts the pending rows
    const char* Change;    // an edit of row 2
    TIdsOf Ids;
};

// gtest names the case by its kind rather than printing its bytes
void PrintTo(const UploadCase& c, std::ostream* os) {
    *os << c.Kind;
}

const UploadCase kCases[] = {
    {"EnviaSecao", TChannel::Cadastros, &TSyncSettings::SITE_SINC_SECAO, false, "EnviaSecao",
     "INSERT INTO SECAO (ID, DESCRICAO, WEB, INSERT, UPDATE) VALUES (1,'a','S','S','N'),(2,'b','S','S','N'),"
     "(3,'c','S','N','S')",
     "UPDATE SECAO SET UPDATE = 'S' WHERE ID IN (1,3)",
     "SELECT count(*) FROM SECAO WHERE INSERT = 'S' OR UPDATE = 'S'",
     "UPDATE SECAO SET DESCRICAO = 'b corrigida' WHERE ID = 2", ListForm},
    {"EnviaVendedor", TChannel::Cadastros, &TSyncSettings::SITE_SINC_VENDEDOR, false, "EnviaVendedor",
     "INSERT INTO VENDEDOR (ID, NOME, WEB, INSERT, UPDATE) VALUES "
     "(1,'Ana','S','S','N'),(2,'Bia','S','S','N'),"
     "(3,'Cida','S','S','N')",
     "UPDATE VENDEDOR SET UPDATE = 'S' WHERE ID IN (1,3)",
     "SELECT count(*) FROM VENDEDOR WHERE INSERT = 'S' OR UPDATE = 'S'",
     "UPDATE VENDEDOR SET NOME = 'Beatriz' WHERE ID = 2", RowForm},
    {"EnviaPessoa", TChannel::Cadastros, &TSyncSettings::SITE_SINC_ENV_PESSOA, false, "EnviaPessoa",
     "INSERT INTO PESSOA (ID, NOME, INSERT, UPDATE, FILIAL) VALUES (1,'Ana','S','N','001'),"
     "(2,'Bia','S','N','001'),(3,'Cida','S','N','001')",
     "UPDATE PESSOA SET UPDATE = 'S' WHERE ID IN (1,3)",
     "SELECT count(*) FROM PESSOA WHERE INSERT = 'S' OR UPDATE = 'S'",
     "UPDATE PESSOA SET NOME = 'Beatriz' WHERE ID = 2", ListForm},
    {"EnviaProduto", TChannel::Produtos, &TSyncSettings::SITE_SINC_PRODUTO, false, "EnviaProduto",
     "INSERT INTO PRODUTOS (ID, NOME, WEB, INSERT, UPDATE) VALUES (1,'a','S','N','S'),(2,'b','S','N','S'),"
     "(3,'c','S','N','S')",
     "UPDATE PRODUTOS SET UPDATE = 'S' WHERE ID IN (1,3)",
     "SELECT count(*) FROM PRODUTOS WHERE INSERT = 'S' OR UPDATE = 'S'",
     "UPDATE PRODUTOS SET NOME = 'b corrigido' WHERE ID = 2", ListForm},
    {"PosGrupo", TChannel::Cadastros, &TSyncSettings::SITE_SINC_GRUPO, true, "productgroups",
     "INSERT INTO GRUPO (ID, DESCRICAO, WEB, ATIVO_CARDAPIO, POS_I, POS_U, INSERT) VALUES "
     "(1,'a','S','S','S','N','N'),(2,'b','S','S','S','N','N'),(3,'c','S','S','S','N','N')",
     "UPDATE GRUPO SET POS_U = 'S' WHERE ID IN (1,3)",
     "SELECT count(*) FROM GRUPO WHERE POS_I = 'S' OR POS_U = 'S'",
     "UPDATE GRUPO SET DESCRICAO = 'b corrigido' WHERE ID = 2", PosGroups},
    {"PosProduto", TChannel::Produtos, &TSyncSettings::SITE_SINC_PRODUTO, true, "products",
     "INSERT INTO PRODUTOS (ID, NOME_WEB, WEB, POS_I, POS_U, INSERT) VALUES (1,'a','S','N','S','N'),"
     "(2,'b','S','N','S','N'),(3,'c','S','N','S','N')",
     "UPDATE PRODUTOS SET POS_U = 'S' WHERE ID IN (1,3)",
     "SELECT count(*) FROM PRODUTOS WHERE POS_I = 'S' OR POS_U = 'S'",
     "UPDATE PRODUTOS SET NOME_WEB = 'b corrigido' WHERE ID = 2", PosProducts},
};

class HeldUploadsTest : public qvtest::ChannelTest, public ::testing::WithParamInterface<UploadCase> {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        std::filesystem::create_directories(home.Path() / "img");
        db->Exec("TRUNCATE SECAO, VENDEDOR, PESSOA, PRODUTOS, PRODUTO_FOTO, GRUPO, ESTOQUE RESTART IDENTITY");
        const UploadCase& c = GetParam();
        settings.*(c.Switch) = true;
        if (c.Pos) {
            UsePrivateConnections();
            UsePosControle();
            // no web service host: the web service half of the channel stays silent
            settings.SITE_RDW_HOST = TSyncSettings{}.SITE_RDW_HOST;
            settings.SITE_RDW_PORT = TSyncSettings{}.SITE_RDW_PORT;
        }
        db->Exec(c.Rows);
    }

    Lines Run() { return ChannelTest::Run(GetParam().Channel); }

    // The ids sent in the last request of the run, as "1,2,3".
    std::string SentIds() {
        const auto reqs = sim.Requests(GetParam().Resource);
        if (reqs.empty()) return "<no request>";
        const auto& r = reqs.back();
        const json::value v = json::parse(GetParam().Pos ? r.Body : r.Valor);
        std::string out;
        for (int64_t id : GetParam().Ids(v)) out += (out.empty() ? "" : ",") + std::to_string(id);
        return out;
    }
    void Reject(int64_t id) {
        sim.SetFault(GetParam().Resource, {.Kind = TFaultKind::Reject, .Times = 0, .RejectId = id});
    }
    // Five runs in which the peer refuses row 2 and takes rows 1 and 3 (flagged again before
    // each): row 2 is held by the fifth.
    void FiveRefusedRuns() {
        Reject(2);
        for (int run = 1; run <= THeldRecords::kLimit; ++run) {
            SCOPED_TRACE(run);
            if (run > 1) db->Exec(GetParam().Flag);
            Run();
            EXPECT_EQ(SentIds(), "1,2,3");
            EXPECT_EQ(ListHeld(GetParam().Kind).size(), run == THeldRecords::kLimit ? 1u : 0u);
        }
    }
};

TEST_P(HeldUploadsTest, ARowRefusedFiveRunsIsHeldLeftOutAndReleasedWhenItChanges) {
    const UploadCase& c = GetParam();
    FiveRefusedRuns();
    const auto held = ListHeld(c.Kind);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].Id, "2");
    EXPECT_EQ(held[0].Failures, THeldRecords::kLimit);
    EXPECT_NE(held[0].LastError.find(c.Pos ? "Pos Controle" : "web service"), std::string::npos)
        << held[0].LastError;
    EXPECT_EQ(LogLines(std::string("Record held after 5 failed runs - ") + c.Kind + " 2 - ").size(), 1u);
    // Counted under its channel in the status.
    EXPECT_EQ(CountHeld()[ChannelIndex(c.Channel)].Count, 1);

    // Held (the state on the disk, read by a new worker as after a restart): left out of the
    // selection, the rows after it go.
    db->Exec(c.Flag);
    Run();
    EXPECT_EQ(SentIds(), "1,3");
    EXPECT_EQ(Scalar(c.Pending), "1");  // row 2 still waits, its flags kept
    // Still held by a later run, and logged once only.
    Run();
    EXPECT_EQ(ListHeld(c.Kind).size(), 1u);
    EXPECT_EQ(LogLines(std::string("Record held after 5 failed runs - ") + c.Kind + " 2 - ").size(), 1u);

    // Edited in the ERP: released and sent again, the peer takes it.
    sim.ClearFaults();
    const size_t before = sim.Requests(c.Resource).size();
    db->Exec(c.Change);
    Run();
    ASSERT_EQ(sim.Requests(c.Resource).size(), before + 1);
    EXPECT_EQ(SentIds(), "2");
    EXPECT_TRUE(ListHeld().empty());
    EXPECT_TRUE(ListFailures().empty());
    EXPECT_EQ(LogLines(std::string("Record released, it has changed - ") + c.Kind + " 2").size(), 1u);
    EXPECT_EQ(Scalar(c.Pending), "0");
}

TEST_P(HeldUploadsTest, TheOperatorReleasesAHeldRow) {
    const UploadCase& c = GetParam();
    FiveRefusedRuns();
    ASSERT_EQ(ListHeld(c.Kind).size(), 1u);
    // Another kind's held record stays held.
    for (int run = 0; run < THeldRecords::kLimit; ++run) THeldRecords().Failed("pedido", "9/001", "falhou");
    EXPECT_EQ(ReleaseHeld(c.Kind, "2"), 1);
    EXPECT_EQ(ListHeld().size(), 1u);
    sim.ClearFaults();
    Run();
    EXPECT_EQ(SentIds(), "2");
    EXPECT_EQ(Scalar(c.Pending), "0");
    EXPECT_TRUE(ListHeld(c.Kind).empty());
}

// Runs in which the peer takes no row are not the rows' fault: down, failing or answering with an
// error or with a page that is no reply, for more than five runs in a row, it holds nothing and counts
// nothing.
TEST_P(HeldUploadsTest, APeerDownAsAWholeHoldsNothing) {
    const UploadCase& c = GetParam();
    const TFault faults[] = {
        {.Kind = TFaultKind::Refuse}, {.Kind = TFaultKind::Failure}, {.Kind = TFaultKind::NotJson}};
    for (const TFault& f : faults) {
        SCOPED_TRACE(peersim::FaultKindName(f.Kind));
        sim.SetFault(c.Resource, f);
        for (int run = 0; run <= THeldRecords::kLimit; ++run) {
            db->Exec(c.Flag);
            Run();
        }
        EXPECT_TRUE(ListFailures().empty());
        EXPECT_EQ(Scalar(c.Pending), "3");
        sim.ClearFaults();
    }
    // The peer back: everything goes.
    Run();
    EXPECT_EQ(SentIds(), "1,2,3");
    EXPECT_EQ(Scalar(c.Pending), "0");
    EXPECT_TRUE(ListFailures().empty());
}

// Each kind of held row or picture is counted under the channel whose step sends it.
TEST(HeldKinds, CountedUnderTheirChannels) {
    const std::pair<const char*, TChannel> kinds[] = {
        {"EnviaSecao", TChannel::Cadastros},
        {"EnviaGrupo", TChannel::Cadastros},
        {"EnviaFrete", TChannel::Cadastros},
        {"EnviaFreteRaio", TChannel::Cadastros},
        {"EnviaBanner", TChannel::Cadastros},
        {"EnviaCupomDesconto", TChannel::Cadastros},
        {"EnviaFabricante", TChannel::Cadastros},
        {"EnviaGrupoAcompanhamento", TChannel::Cadastros},
        {"EnviaFormaPagamento", TChannel::Cadastros},
        {"EnviaVendedor", TChannel::Cadastros},
        {"EnviaPessoa", TChannel::Cadastros},
        {"PosGrupo", TChannel::Cadastros},
        {"EnviaProduto", TChannel::Produtos},
        {"PosProduto", TChannel::Produtos},
        {"FotoProduto", TChannel::Produtos},
        {"FotoSecao", TChannel::Produtos},
        {"FotoGrupo", TChannel::Produtos},
        {"FotoBanner", TChannel::Produtos},
        {"FotoFabricante", TChannel::Produtos},
    };
    qvtest::TempHome home;
    std::array<int64_t, 4> expected{};
    for (const auto& [kind, channel] : kinds) {
        EXPECT_EQ(ChannelOfHeldKind(kind), channel) << kind;
        THeldRecords().HoldNow(kind, "1", "falhou", "7");
        ++expected[ChannelIndex(channel)];
    }
    const auto counts = CountHeld();
    for (TChannel c : {TChannel::Cadastros, TChannel::Produtos, TChannel::Pedidos, TChannel::Delivery})
        EXPECT_EQ(counts[ChannelIndex(c)].Count, expected[ChannelIndex(c)]) << ChannelName(c);
}

INSTANTIATE_TEST_SUITE_P(Steps, HeldUploadsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UploadCase>& i) {
                             return std::string(i.param.Kind);
                         });

}  // namespace
