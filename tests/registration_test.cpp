// The registration channel's worker end to end: real database, simulated web service.
#include <gtest/gtest.h>

#include <fstream>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;
using peersim::TFault;
using peersim::TFaultKind;

namespace {

const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";

class RegistrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db = new qvtest::TestDatabase(); }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }
    static qvtest::TestDatabase* db;

    qvtest::TempHome home{"[QUORVEL]\r\nWebServiceKey=" + kKey + "\r\nHttpConnectTimeout=2\r\nHttpTimeout=2\r\n"};
    qvtest::ScopedClock clock{EncodeDateTime(2025, 3, 5, 10, 0, 0)};
    peersim::TPeerSim sim{{.WebServiceKey = kKey, .CompanyId = kCnpj}};
    TSyncSettings settings;

    void SetUp() override {
        LoadAppConfig();
        sim.Start();
        db->Exec(
            "TRUNCATE SECAO, GRUPO, FRETE, FRETE_RAIO, BANNER, CUPOM_DESCONTO, FABRICANTE, GRUPO_ACOMPANHAMENTO, "
            "FORMA_PAGAMENTO, FORMA_PAGAMENTO_DETALHE, VENDEDOR, PARAMETROS RESTART IDENTITY");
        settings = TSyncSettings{};
        settings.CONEXAO.Base = db->Name();
        settings.SITE_RDW_HOST = sim.WebHost();
        settings.SITE_RDW_PORT = sim.WebPortText();
        settings.SITE_RDW_BASE = kCnpj;
    }
    void TearDown() override {
        SetSyncSettings(TSyncSettings{});
        SetAppConfig(TAppConfig{});
    }

    // One run of the worker with the settings as they stand; the memo lines without the time.
    std::vector<std::string> Run() {
        SetSyncSettings(settings);
        qvtest::RecordingView view;
        TfrmQuorvel frm(&view);
        TThreadEnviaCadastro::Create(false, &frm);
        frm.WaitChannelIdle(TChannel::Cadastros);
        std::vector<std::string> lines;
        for (const auto& l : frm.MemoLines(TChannel::Cadastros)) {
            EXPECT_EQ(l.substr(0, 11), "10:00:00 - ") << l;
            lines.push_back(l.substr(11));
        }
        lastStatus = frm.StatusText(TChannel::Cadastros);
        lastPosition = frm.ProgressPosition(TChannel::Cadastros);
        return lines;
    }
    std::string lastStatus;
    int lastPosition = -1;

    std::string Valor(const std::string& resource, size_t i = 0) {
        const auto reqs = sim.Requests(resource);
        if (reqs.size() <= i) return "<no request>";
        return reqs[i].Valor;
    }
    std::string Log() {
        std::ifstream f(ErrorLogPath(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
};
qvtest::TestDatabase* RegistrationTest::db = nullptr;

// Every reference-data member: two pending rows (the second with a NULL text, date and number)
// and rows its filter leaves out. The request, the memo lines, the write-back.
struct MemberCase {
    const char* Name;
    bool TSyncSettings::*Switch;
    const char* Resource;
    const char* Table;
    const char* Rows;  // SQL inserting the rows
    std::vector<std::string> Lines;
    const char* Body;
    const char* Written;
};

const MemberCase kMembers[] = {
    {"Secao", &TSyncSettings::SITE_SINC_SECAO, "EnviaSecao", "SECAO",
     "INSERT INTO SECAO (ID, DESCRICAO, WEB, DT_CANCELAMENTO, HR_CANCELAMENTO, ORDEM_EXIBICAO_SITE, FOTO_DESCRICAO, \"INSERT\", \"UPDATE\") VALUES "
     "(1, 'Pães/Bolos \"finos\" ç', 'S', '2025-03-05', '14:30', 2, 'p.webp', 'S', 'N'),"
     "(2, NULL, 'S', NULL, NULL, NULL, NULL, 'N', 'S'),"
     "(3, 'fora da web', 'N', NULL, NULL, 1, NULL, 'S', 'S'),"
     "(4, 'sem alteração', 'S', NULL, NULL, 1, NULL, 'N', 'N');",
     {"Seção Qtd Reg: 2", "Carrega Lista Seção", "Qtd Lista Seção: 2", "Envia Seção", "Retorno Seção - ",
      "Atualiza Retorno Seção", "Finaliza Seção"},
     R"({"ownsObjects":true,"listHelper":[{"id":1,"descricao":"P\u00E3es\/Bolos \"finos\" \u00E7","eliminado":"N","idUsuarioCancelamento":0,"dtCancelamento":"2025-03-05T00:00:00.000Z","hrCancelamento":0.604166666666667,"web":"S","foto":"","fotoDescricao":"p.webp","fotoDescricao2":"","ordemExibicaoSite":2,"insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"descricao":"","eliminado":"N","idUsuarioCancelamento":0,"dtCancelamento":"1899-12-30T00:00:00.000Z","hrCancelamento":0,"web":"S","foto":"","fotoDescricao":"","fotoDescricao2":"","ordemExibicaoSite":0,"insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
     "1:NN:1001,2:NN:1002,3:SS:-,4:NN:-"},
    {"Grupo", &TSyncSettings::SITE_SINC_GRUPO, "EnviaGrupo", "GRUPO",
     "INSERT INTO GRUPO (ID, DESCRICAO, ID_SECAO, ID_IMPRESSORA, WEB, ATIVO_CARDAPIO, DT_CANCELAMENTO, HR_CANCELAMENTO, ORDEM_EXIBICAO_SITE, \"INSERT\", \"UPDATE\") VALUES "
     "(1, 'Salgados', 1, -2, 'S', 'S', '2025-03-05', '12:00', 1, 'S', 'N'),"
     "(2, NULL, NULL, NULL, 'S', 'N', NULL, NULL, NULL, 'N', 'S'),"
     "(10000, 'Diversos', 1, 0, 'S', 'S', NULL, NULL, 1, 'S', 'S'),"
     "(3, 'fora da web', 1, 0, 'N', 'S', NULL, NULL, 1, 'S', 'S');",
     {"Grupo Qtd Reg: 2", "Carrega Lista Grupo", "Qtd Lista Grupo: 2", "Envia Grupo", "Retorno Grupo - ",
      "Atualiza Retorno Grupo", "Finaliza Grupo"},
     R"({"ownsObjects":true,"listHelper":[{"id":1,"descricao":"Salgados","fotoDescricao":"","idSecao":1,"idImpressora":-2,"cancelado":"N","foto":"","idUsuarioCancelamento":0,"dtCancelamento":"2025-03-05T00:00:00.000Z","hrCancelamento":0.5,"web":"S","ativoCardapio":"S","ordemExibicaoSite":1,"insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"descricao":"","fotoDescricao":"","idSecao":0,"idImpressora":0,"cancelado":"N","foto":"","idUsuarioCancelamento":0,"dtCancelamento":"1899-12-30T00:00:00.000Z","hrCancelamento":0,"web":"S","ativoCardapio":"N","ordemExibicaoSite":0,"insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
     "1:NN:1001,2:NN:1002,3:SS:-,10000:SS:-"},
    {"Frete", &TSyncSettings::SITE_SINC_FRETE, "EnviaFrete", "FRETE",
     "INSERT INTO FRETE (ID, LOCALIDADE, CIDADE, CEP_INICIAL, CEP_FINAL, VALOR, FRETE_GRATIS_APARTIR, TEMPO_MEDIO, DT_CANCELAMENTO, HR_CANCELAMENTO, \"INSERT\", \"UPDATE\") VALUES "
     "(1, 'Centro', 'São Paulo', '01000-000', '01099-999', -6.5, 80, 30, '2025-03-05', '06:00', 'S', 'N'),"
     "(2, NULL, 'Campinas', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'N', 'S'),"
     "(3, 'Sem alteração', 'Campinas', NULL, NULL, 1, 1, 1, NULL, NULL, 'N', 'N');",
     {"Frete Qtd Reg: 2", "Carrega Lista Frete", "Qtd Lista Frete: 2", "Envia Frete", "Retorno Frete - ",
      "Atualiza Retorno Frete", "Finaliza Frete"},
     R"({"ownsObjects":true,"listHelper":[{"id":1,"localidade":"Centro","cidade":"S\u00E3o Paulo","cepInicial":"01000-000","cepFinal":"01099-999","valor":-6.5,"status":"A","gratisApartirDe":80,"tempoMedio":30,"id_Usuario_Cancelamento":0,"dt_Cancelamento":"2025-03-05T00:00:00.000Z","hr_Cancelamento":0.25,"insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"localidade":"","cidade":"Campinas","cepInicial":"","cepFinal":"","valor":0,"status":"A","gratisApartirDe":0,"tempoMedio":0,"id_Usuario_Cancelamento":0,"dt_Cancelamento":"1899-12-30T00:00:00.000Z","hr_Cancelamento":0,"insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
     "1:NN:1001,2:NN:1002,3:NN:-"},
    {"FreteRaio", &TSyncSettings::SITE_SINC_FRETE_RAIO, "EnviaFreteRaio", "FRETE_RAIO",
     "INSERT INTO FRETE_RAIO (ID, DE, ATE, VALOR, ELIMINADO, \"INSERT\", \"UPDATE\") VALUES "
     "(1, 0, 2.5, 5.25, 'N', 'S', 'N'),"
     "(2, 2.5, NULL, NULL, NULL, 'N', 'S'),"
     "(0, 0, 0, 0, 'N', 'S', 'S'),"
     "(-1, 0, 0, 0, 'N', 'S', 'S');",
     {"Frete Raio Qtd Reg: 2", "Carrega Lista Frete Raio", "Qtd Lista Frete: 2", "Envia Frete", "Retorno Frete - ",
      "Atualiza Retorno Frete", "Finaliza Frete"},
     R"({"ownsObjects":true,"listHelper":[{"id":1,"de":0,"ate":2.5,"valor":5.25,"eliminado":"N","tempoMedio":0,"insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"de":2.5,"ate":0,"valor":0,"eliminado":"","tempoMedio":0,"insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
     "-1:SS:-,0:SS:-,1:NN:1001,2:NN:1002"},
    {"Banner", &TSyncSettings::SITE_SINC_BANNER, "EnviaBanner", "BANNER",
     "INSERT INTO BANNER (ID, ORDEM, DESCRICAO, FOTO_DESCRICAO, FOTO_DESCRICAO2, LINK, \"INSERT\", \"UPDATE\") VALUES "
     "(1, 1, 'Promoção', 'b.webp', 'b2.webp', 'https://loja.example/promo?x=1', 'S', 'N'),"
     "(2, NULL, NULL, NULL, NULL, NULL, 'N', 'S'),"
     "(3, 3, 'Sem alteração', NULL, NULL, NULL, 'N', 'N');",
     {"Banner Qtd Reg: 2", "Carrega Lista Banner", "Qtd Lista Banner: 2", "Envia Banner", "Retorno Banner - ",
      "Atualiza Retorno Banner", "Finaliza Banner"},
     R"({"ownsObjects":true,"listHelper":[{"id":1,"ordem":1,"descricao":"Promo\u00E7\u00E3o","foto":"","fotoDescricao":"b.webp","fotoDescricao2":"b2.webp","eliminado":"N","link":"https:\/\/loja.example\/promo?x=1","insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"ordem":0,"descricao":"","foto":"","fotoDescricao":"","fotoDescricao2":"","eliminado":"N","link":"","insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
     "1:NN:1001,2:NN:1002,3:NN:-"},
    {"CupomDesconto", &TSyncSettings::SITE_SINC_CUPOM_DESCONTO, "EnviaCupomDesconto", "CUPOM_DESCONTO",
     "INSERT INTO CUPOM_DESCONTO (ID, CODIGO, CAMPANHA, DATA_VALIDADE, QUANTIDADE, VALOR, \"INSERT\", \"UPDATE\") VALUES "
     "(1, 'NATAL15', 'Natal', '2025-12-25', 100, 15, 'S', 'N'),"
     "(2, 'SEMDATA', NULL, NULL, NULL, NULL, 'N', 'S');",
     {"Cupom Desconto Qtd Reg: 2", "Carrega Lista Cupom Desconto", "Qtd Lista Cupom Desconto: 2",
      "Envia Cupom Desconto", "Retorno Cupom Desconto", "Atualiza Retorno Cupom Desconto", "Finaliza CupomDesconto"},
     R"({"ownsObjects":true,"listHelper":[{"id":1,"codigo":"NATAL15","campanha":"Natal","dtValidade":"2025-12-25T00:00:00.000Z","quantidade":100,"valor":15,"cancelado":"N","insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"codigo":"SEMDATA","campanha":"","dtValidade":"1899-12-30T00:00:00.000Z","quantidade":0,"valor":0,"cancelado":"N","insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
     "1:NN:1001,2:NN:1002"},
    {"Fabricante", &TSyncSettings::SITE_SINC_FABRICANTE, "EnviaFabricante", "FABRICANTE",
     "INSERT INTO FABRICANTE (ID, NOME, STATUS, DT_CANCELAMENTO, HR_CANCELAMENTO, FOTO_DESCRICAO, \"INSERT\", \"UPDATE\") VALUES "
     "(1, 'Moinho Paulista', 'A', '2025-03-05 08:15:00', '17:45', 'm.webp', 'S', 'N'),"
     "(2, NULL, NULL, NULL, NULL, NULL, 'N', 'S');",
     {"Fabricante Qtd Reg: 2", "Carrega Lista Fabricante", "Qtd Lista Fabricante: 2", "Envia Fabricante",
      "Retorno Fabricante - ", "Atualiza Retorno Fabricante", "Finaliza Fabricante"},
     R"({"ownsObjects":true,"listHelper":[{"id":1,"nome":"Moinho Paulista","status":"A","idUsuarioCancelamento":0,"dtCancelamento":"2025-03-05T08:15:00.000Z","hrCancelamento":"1899-12-30T17:45:00.000Z","foto":"","fotoDescricao":"m.webp","fotoDescricao2":"","insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"nome":"","status":"","idUsuarioCancelamento":0,"dtCancelamento":"1899-12-30T00:00:00.000Z","hrCancelamento":"1899-12-30T00:00:00.000Z","foto":"","fotoDescricao":"","fotoDescricao2":"","insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
     "1:NN:1001,2:NN:1002"},
    {"GrupoAcompanhamento", &TSyncSettings::SITE_SINC_GRUPO_ACOMP, "EnviaGrupoAcompanhamento", "GRUPO_ACOMPANHAMENTO",
     "INSERT INTO GRUPO_ACOMPANHAMENTO (ID, NOME, CANCELADO, TIPO, QTD, WEB, \"INSERT\", \"UPDATE\") VALUES "
     "(1, 'Recheios', 'N', 'U', 1.5, 'S', 'S', 'N'),"
     "(2, NULL, NULL, NULL, NULL, 'S', 'N', 'S'),"
     "(0, 'Zero', 'N', 'U', 1, 'S', 'S', 'S'),"
     "(3, 'Balcão', 'N', 'U', 1, 'N', 'S', 'S');",
     {"Grupo Acompanhamento Qtd Reg: 2", "Carrega Lista Grupo Acompanhamento", "Qtd Lista Grupo Acompanhamento: 2",
      "Envia Grupo Acompanhamento", "Retorno Grupo Acompanhamento - ", "Atualiza Retorno Grupo Acompanhamento ",
      "Finaliza Grupo Acompanhamento "},
     R"({"ownsObjects":true,"listHelper":[{"id":1,"nome":"Recheios","cancelado":"N","tipo":"U","qtd":1.5,"web":"S","insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"nome":"","cancelado":"","tipo":"","qtd":0,"web":"S","insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
     "0:SS:-,1:NN:1001,2:NN:1002,3:SS:-"},
};

TEST_F(RegistrationTest, EveryMemberSendsItsPendingRowsAndWritesBackTheConfirmed) {
    for (const auto& c : kMembers) {
        SCOPED_TRACE(c.Name);
        db->Exec(c.Rows);
        settings.*(c.Switch) = true;
        const auto lines = Run();
        settings.*(c.Switch) = false;
        EXPECT_EQ(lines, c.Lines);
        EXPECT_EQ(lastStatus, "...");
        EXPECT_EQ(lastPosition, 0);
        EXPECT_EQ(Valor(c.Resource), c.Body);
        // the two sent rows are confirmed with the web service's ids; the others stay as they were
        EXPECT_EQ(db->Scalar(std::string("SELECT string_agg(ID || ':' || \"INSERT\" || \"UPDATE\" || ':' || "
                                         "coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) FROM ") + c.Table),
                  std::string(c.Written));
    }
}

}  // namespace
