// The registration channel's worker end to end: real database, simulated web service.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "support/ChannelTest.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;
using peersim::TFault;
using peersim::TFaultKind;

namespace {

const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";

// Fixture for the registration channel. db, settings, sim, lastStatus and lastPosition are not
// declared here and are reached through ChannelTest; SetUp only adds the emptying of the reference
// tables.
class RegistrationTest : public qvtest::ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        // TRUNCATE with RESTART IDENTITY empties every table these tests fill and resets their
        // sequences, so no row or pending flag carries over from an earlier test. PARAMETROS is
        // included because InsertParametros adds what must be its only row.
        db->Exec(
            "TRUNCATE SECAO, GRUPO, FRETE, FRETE_RAIO, BANNER, CUPOM_DESCONTO, FABRICANTE, "
            "GRUPO_ACOMPANHAMENTO, "
            "FORMA_PAGAMENTO, FORMA_PAGAMENTO_DETALHE, VENDEDOR, PARAMETROS RESTART IDENTITY");
    }

    // One run of the worker with the settings as they stand; the memo lines without the time (a
    // message that holds line breaks continues on lines of its own, marked "+").
    std::vector<std::string> Run() { return ChannelTest::Run(TChannel::Cadastros); }
};

// Every reference-data member: two pending rows (the second with a NULL text, date and number)
// and rows its filter leaves out. The request, the memo lines, the write-back.
struct MemberCase {
    // Label passed to SCOPED_TRACE, so a failing expectation names the member it came from.
    const char* Name;
    // Pointer to the member's switch in TSyncSettings. The loop sets it through
    // settings.*(c.Switch) for this member's run only.
    bool TSyncSettings::*Switch;
    // Resource the worker posts this member's list to. Valor reads back the body that was sent
    // there.
    const char* Resource;
    const char* Table;
    // Each set holds two pending rows, the second with NULLs, plus rows that stay unsent.
    const char* Rows;  // SQL inserting the rows
    // Compared whole and exactly, so each member's own wording and spacing is part of the check.
    // Examples are the "Frete" words in the radius member's lines and the trailing spaces in the
    // accompaniment group's last two lines.
    std::vector<std::string> Lines;
    // Expected body, byte for byte. NULL text goes as "", NULL numbers as 0 and NULL dates as
    // 1899-12-30T00:00:00.000Z. In SECAO and GRUPO a time goes as a fraction of a day: '14:30'
    // gives 14.5 / 24 = 0.604166666666667, and '12:00' gives 0.5.
    const char* Body;
    // Expected write-back as "ID:INSERTUPDATE:ID_SERVIDOR" per row, ordered by id, with '-' for a
    // NULL server id. The two sent rows become "NN" with 1001 and 1002. Every other row keeps its
    // flags and has no server id.
    const char* Written;
};

// The unsent rows show each member's filter. Left out are rows with WEB 'N', rows whose INSERT and
// UPDATE are both 'N', group 10000, radius rows 0 and -1, and accompaniment group 0. FABRICANTE
// differs from SECAO and GRUPO: it sends hrCancelamento as a full date-time on 1899-12-30, not as
// a day fraction.
const MemberCase
    kMembers[] =
        {
            {"Secao",
             &TSyncSettings::SITE_SINC_SECAO,
             "EnviaSecao",
             "SECAO",
             "INSERT INTO SECAO (ID, DESCRICAO, WEB, DT_CANCELAMENTO, HR_CANCELAMENTO, ORDEM_EXIBICAO_SITE, "
             "FOTO_DESCRICAO, INSERT, UPDATE) VALUES "
             "(1, 'Pães/Bolos \"finos\" ç', 'S', '2025-03-05', '14:30', 2, 'p.webp', 'S', 'N'),"
             "(2, NULL, 'S', NULL, NULL, NULL, NULL, 'N', 'S'),"
             "(3, 'fora da web', 'N', NULL, NULL, 1, NULL, 'S', 'S'),"
             "(4, 'sem alteração', 'S', NULL, NULL, 1, NULL, 'N', 'N');",
             {"Seção Qtd Reg: 2", "Carrega Lista Seção", "Qtd Lista Seção: 2", "Envia Seção",
              "Retorno Seção - ", "Atualiza Retorno Seção", "Finaliza Seção"},
             R"({"ownsObjects":true,"listHelper":[{"id":1,"descricao":"P\u00E3es\/Bolos \"finos\" \u00E7","eliminado":"N","idUsuarioCancelamento":0,"dtCancelamento":"2025-03-05T00:00:00.000Z","hrCancelamento":0.604166666666667,"web":"S","foto":"","fotoDescricao":"p.webp","fotoDescricao2":"","ordemExibicaoSite":2,"insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"descricao":"","eliminado":"N","idUsuarioCancelamento":0,"dtCancelamento":"1899-12-30T00:00:00.000Z","hrCancelamento":0,"web":"S","foto":"","fotoDescricao":"","fotoDescricao2":"","ordemExibicaoSite":0,"insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
             "1:NN:1001,2:NN:1002,3:SS:-,4:NN:-"},
            {"Grupo",
             &TSyncSettings::SITE_SINC_GRUPO,
             "EnviaGrupo",
             "GRUPO",
             "INSERT INTO GRUPO (ID, DESCRICAO, ID_SECAO, ID_IMPRESSORA, WEB, ATIVO_CARDAPIO, "
             "DT_CANCELAMENTO, HR_CANCELAMENTO, ORDEM_EXIBICAO_SITE, INSERT, UPDATE) VALUES "
             "(1, 'Salgados', 1, -2, 'S', 'S', '2025-03-05', '12:00', 1, 'S', 'N'),"
             "(2, NULL, NULL, NULL, 'S', 'N', NULL, NULL, NULL, 'N', 'S'),"
             "(10000, 'Diversos', 1, 0, 'S', 'S', NULL, NULL, 1, 'S', 'S'),"
             "(3, 'fora da web', 1, 0, 'N', 'S', NULL, NULL, 1, 'S', 'S');",
             {"Grupo Qtd Reg: 2", "Carrega Lista Grupo", "Qtd Lista Grupo: 2", "Envia Grupo",
              "Retorno Grupo - ", "Atualiza Retorno Grupo", "Finaliza Grupo"},
             R"({"ownsObjects":true,"listHelper":[{"id":1,"descricao":"Salgados","fotoDescricao":"","idSecao":1,"idImpressora":-2,"cancelado":"N","foto":"","idUsuarioCancelamento":0,"dtCancelamento":"2025-03-05T00:00:00.000Z","hrCancelamento":0.5,"web":"S","ativoCardapio":"S","ordemExibicaoSite":1,"insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"descricao":"","fotoDescricao":"","idSecao":0,"idImpressora":0,"cancelado":"N","foto":"","idUsuarioCancelamento":0,"dtCancelamento":"1899-12-30T00:00:00.000Z","hrCancelamento":0,"web":"S","ativoCardapio":"N","ordemExibicaoSite":0,"insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
             "1:NN:1001,2:NN:1002,3:SS:-,10000:SS:-"},
            {"Frete",
             &TSyncSettings::SITE_SINC_FRETE,
             "EnviaFrete",
             "FRETE",
             "INSERT INTO FRETE (ID, LOCALIDADE, CIDADE, CEP_INICIAL, CEP_FINAL, VALOR, "
             "FRETE_GRATIS_APARTIR, TEMPO_MEDIO, DT_CANCELAMENTO, HR_CANCELAMENTO, INSERT, UPDATE) VALUES "
             "(1, 'Centro', 'São Paulo', '01000-000', '01099-999', -6.5, 80, 30, '2025-03-05', '06:00', 'S', "
             "'N'),"
             "(2, NULL, 'Campinas', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'N', 'S'),"
             "(3, 'Sem alteração', 'Campinas', NULL, NULL, 1, 1, 1, NULL, NULL, 'N', 'N');",
             {"Frete Qtd Reg: 2", "Carrega Lista Frete", "Qtd Lista Frete: 2", "Envia Frete",
              "Retorno Frete - ", "Atualiza Retorno Frete", "Finaliza Frete"},
             R"({"ownsObjects":true,"listHelper":[{"id":1,"localidade":"Centro","cidade":"S\u00E3o Paulo","cepInicial":"01000-000","cepFinal":"01099-999","valor":-6.5,"status":"A","gratisApartirDe":80,"tempoMedio":30,"id_Usuario_Cancelamento":0,"dt_Cancelamento":"2025-03-05T00:00:00.000Z","hr_Cancelamento":0.25,"insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"localidade":"","cidade":"Campinas","cepInicial":"","cepFinal":"","valor":0,"status":"A","gratisApartirDe":0,"tempoMedio":0,"id_Usuario_Cancelamento":0,"dt_Cancelamento":"1899-12-30T00:00:00.000Z","hr_Cancelamento":0,"insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
             "1:NN:1001,2:NN:1002,3:NN:-"},
            {"FreteRaio",
             &TSyncSettings::SITE_SINC_FRETE_RAIO,
             "EnviaFreteRaio",
             "FRETE_RAIO",
             "INSERT INTO FRETE_RAIO (ID, DE, ATE, VALOR, ELIMINADO, INSERT, UPDATE) VALUES "
             "(1, 0, 2.5, 5.25, 'N', 'S', 'N'),"
             "(2, 2.5, NULL, NULL, NULL, 'N', 'S'),"
             "(0, 0, 0, 0, 'N', 'S', 'S'),"
             "(-1, 0, 0, 0, 'N', 'S', 'S');",
             {"Frete Raio Qtd Reg: 2", "Carrega Lista Frete Raio", "Qtd Lista Frete: 2", "Envia Frete",
              "Retorno Frete - ", "Atualiza Retorno Frete", "Finaliza Frete"},
             R"({"ownsObjects":true,"listHelper":[{"id":1,"de":0,"ate":2.5,"valor":5.25,"eliminado":"N","tempoMedio":0,"insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"de":2.5,"ate":0,"valor":0,"eliminado":"","tempoMedio":0,"insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
             "-1:SS:-,0:SS:-,1:NN:1001,2:NN:1002"},
            {"Banner",
             &TSyncSettings::SITE_SINC_BANNER,
             "EnviaBanner",
             "BANNER",
             "INSERT INTO BANNER (ID, ORDEM, DESCRICAO, FOTO_DESCRICAO, FOTO_DESCRICAO2, LINK, INSERT, "
             "UPDATE) VALUES "
             "(1, 1, 'Promoção', 'b.webp', 'b2.webp', 'https://loja.example/promo?x=1', 'S', 'N'),"
             "(2, NULL, NULL, NULL, NULL, NULL, 'N', 'S'),"
             "(3, 3, 'Sem alteração', NULL, NULL, NULL, 'N', 'N');",
             {"Banner Qtd Reg: 2", "Carrega Lista Banner", "Qtd Lista Banner: 2", "Envia Banner",
              "Retorno Banner - ", "Atualiza Retorno Banner", "Finaliza Banner"},
             R"({"ownsObjects":true,"listHelper":[{"id":1,"ordem":1,"descricao":"Promo\u00E7\u00E3o","foto":"","fotoDescricao":"b.webp","fotoDescricao2":"b2.webp","eliminado":"N","link":"https:\/\/loja.example\/promo?x=1","insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"ordem":0,"descricao":"","foto":"","fotoDescricao":"","fotoDescricao2":"","eliminado":"N","link":"","insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
             "1:NN:1001,2:NN:1002,3:NN:-"},
            {"CupomDesconto",
             &TSyncSettings::SITE_SINC_CUPOM_DESCONTO,
             "EnviaCupomDesconto",
             "CUPOM_DESCONTO",
             "INSERT INTO CUPOM_DESCONTO (ID, CODIGO, CAMPANHA, DATA_VALIDADE, QUANTIDADE, VALOR, INSERT, "
             "UPDATE) VALUES "
             "(1, 'NATAL15', 'Natal', '2025-12-25', 100, 15, 'S', 'N'),"
             "(2, 'SEMDATA', NULL, NULL, NULL, NULL, 'N', 'S');",
             {"Cupom Desconto Qtd Reg: 2", "Carrega Lista Cupom Desconto", "Qtd Lista Cupom Desconto: 2",
              "Envia Cupom Desconto", "Retorno Cupom Desconto", "Atualiza Retorno Cupom Desconto",
              "Finaliza CupomDesconto"},
             R"({"ownsObjects":true,"listHelper":[{"id":1,"codigo":"NATAL15","campanha":"Natal","dtValidade":"2025-12-25T00:00:00.000Z","quantidade":100,"valor":15,"cancelado":"N","insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"codigo":"SEMDATA","campanha":"","dtValidade":"1899-12-30T00:00:00.000Z","quantidade":0,"valor":0,"cancelado":"N","insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
             "1:NN:1001,2:NN:1002"},
            {"Fabricante",
             &TSyncSettings::SITE_SINC_FABRICANTE,
             "EnviaFabricante",
             "FABRICANTE",
             "INSERT INTO FABRICANTE (ID, NOME, STATUS, DT_CANCELAMENTO, HR_CANCELAMENTO, FOTO_DESCRICAO, "
             "INSERT, UPDATE) VALUES "
             "(1, 'Moinho Paulista', 'A', '2025-03-05 08:15:00', '17:45', 'm.webp', 'S', 'N'),"
             "(2, NULL, NULL, NULL, NULL, NULL, 'N', 'S');",
             {"Fabricante Qtd Reg: 2", "Carrega Lista Fabricante", "Qtd Lista Fabricante: 2",
              "Envia Fabricante", "Retorno Fabricante - ", "Atualiza Retorno Fabricante",
              "Finaliza Fabricante"},
             R"({"ownsObjects":true,"listHelper":[{"id":1,"nome":"Moinho Paulista","status":"A","idUsuarioCancelamento":0,"dtCancelamento":"2025-03-05T08:15:00.000Z","hrCancelamento":"1899-12-30T17:45:00.000Z","foto":"","fotoDescricao":"m.webp","fotoDescricao2":"","insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"nome":"","status":"","idUsuarioCancelamento":0,"dtCancelamento":"1899-12-30T00:00:00.000Z","hrCancelamento":"1899-12-30T00:00:00.000Z","foto":"","fotoDescricao":"","fotoDescricao2":"","insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
             "1:NN:1001,2:NN:1002"},
            {"GrupoAcompanhamento",
             &TSyncSettings::SITE_SINC_GRUPO_ACOMP,
             "EnviaGrupoAcompanhamento",
             "GRUPO_ACOMPANHAMENTO",
             "INSERT INTO GRUPO_ACOMPANHAMENTO (ID, NOME, CANCELADO, TIPO, QTD, WEB, INSERT, UPDATE) VALUES "
             "(1, 'Recheios', 'N', 'U', 1.5, 'S', 'S', 'N'),"
             "(2, NULL, NULL, NULL, NULL, 'S', 'N', 'S'),"
             "(0, 'Zero', 'N', 'U', 1, 'S', 'S', 'S'),"
             "(3, 'Balcão', 'N', 'U', 1, 'N', 'S', 'S');",
             {"Grupo Acompanhamento Qtd Reg: 2", "Carrega Lista Grupo Acompanhamento",
              "Qtd Lista Grupo Acompanhamento: 2", "Envia Grupo Acompanhamento",
              "Retorno Grupo Acompanhamento - ", "Atualiza Retorno Grupo Acompanhamento ",
              "Finaliza Grupo Acompanhamento "},
             R"({"ownsObjects":true,"listHelper":[{"id":1,"nome":"Recheios","cancelado":"N","tipo":"U","qtd":1.5,"web":"S","insert":"S","update":"N","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0},{"id":2,"nome":"","cancelado":"","tipo":"","qtd":0,"web":"S","insert":"N","update":"S","cliente":"S","servidor":"N","filial":"000","idCliente":0,"idServidor":0}]})",
             "0:SS:-,1:NN:1001,2:NN:1002,3:SS:-"},
};

// Runs every member in turn against the same database. Each member's rows sit in a table of their
// own, so iterations do not disturb each other's counts.
TEST_F(RegistrationTest, EveryMemberSendsItsPendingRowsAndWritesBackTheConfirmed) {
    for (const auto& c : kMembers) {
        SCOPED_TRACE(c.Name);
        db->Exec(c.Rows);
        // The switch is turned off again right after Run. Otherwise this member would run again in
        // the next iteration, and its "Qtd Reg: 0" line would land in the next member's expected
        // lines.
        settings.*(c.Switch) = true;
        const auto lines = Run();
        settings.*(c.Switch) = false;
        EXPECT_EQ(lines, c.Lines);
        // A status of "..." and a position of 0 are what the view holds once the run has ended.
        EXPECT_EQ(lastStatus, "...");
        EXPECT_EQ(lastPosition, 0);
        EXPECT_EQ(Valor(c.Resource), c.Body);
        // the two sent rows are confirmed with the web service's ids; the others stay as they were
        EXPECT_EQ(db->Scalar(std::string("SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || "
                                         "coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) FROM ") +
                             c.Table),
                  std::string(c.Written));
    }
}

TEST_F(RegistrationTest, PartialConfirmationWritesBackOnlyTheConfirmedRows) {
    // Only ID and DESCRICAO are given, so INSERT takes the table default. The expected "2:S:-"
    // below shows that the default is 'S', which makes all three rows pending.
    db->Exec("INSERT INTO BANNER (ID, DESCRICAO) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    // With ConfirmEvery 2, the reply leaves out the second of the three sent rows. Rows 1 and 3
    // get 1001 and 1002, and row 2 keeps INSERT 'S' and a NULL server id.
    sim.SetFault("EnviaBanner", {.Kind = TFaultKind::Partial, .ConfirmEvery = 2});
    settings.SITE_SINC_BANNER = true;
    Run();
    EXPECT_EQ(
        db->Scalar("SELECT string_agg(ID || ':' || INSERT || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' "
                   "ORDER BY ID) FROM BANNER"),
        "1:N:1001,2:S:-,3:N:1002");
    // the next run sends the row still pending, alone
    sim.ClearFaults();
    Run();
    // The body checked is from the second run. The comma after each id stops "id":1 from matching
    // longer ids such as "id":10.
    EXPECT_NE(Valor("EnviaBanner", 1).find(R"("id":2,)"), std::string::npos);
    EXPECT_EQ(Valor("EnviaBanner", 1).find(R"("id":1,)"), std::string::npos);
}

TEST_F(RegistrationTest, ReplyNamingARowTwiceWritesItTwiceTheLastWins) {
    db->Exec("INSERT INTO SECAO (ID, DESCRICAO, WEB) VALUES (1, 'a', 'S'), (2, 'b', 'S')");
    // The reply names row 1 twice, first with lower-case and then with upper-case keys. It also
    // names id 99, which has no row. Both writes for row 1 apply and the later one stays, giving
    // 51. Id 99 changes nothing, and row 2 is absent from the reply so it stays pending.
    sim.QueueReply("EnviaSecao", 200,
                   R"({"success":true,"data":{"ownsObjects":true,"listHelper":[{"id":1,"idServidor":50},)"
                   R"({"ID":1,"IDSERVIDOR":51},{"id":99,"idServidor":52}]}})");
    settings.SITE_SINC_SECAO = true;
    Run();
    EXPECT_EQ(
        db->Scalar("SELECT string_agg(ID || ':' || INSERT || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' "
                   "ORDER BY ID) FROM SECAO"),
        "1:N:51,2:S:-");
}

// An empty reply ("data" null, a failed exchange, "success" false) writes nothing back and the
// run goes on; members differ in whether they write their end line.
TEST_F(RegistrationTest, EmptyReplyWritesNothingBackAndTheRunGoesOn) {
    // One pending row for each of three members, each met by a different kind of empty or failed
    // reply.
    db->Exec(
        "INSERT INTO SECAO (ID, DESCRICAO, WEB) VALUES (1, 'a', 'S');"
        "INSERT INTO FRETE (ID, LOCALIDADE) VALUES (1, 'Centro');"
        "INSERT INTO BANNER (ID, DESCRICAO) VALUES (1, 'b');");
    // With data null, the section member writes no "Atualiza" or "Finaliza" line, as the expected
    // lines show.
    sim.QueueReply("EnviaSecao", 200, R"({"success":true,"data":null})");
    // A one-time failure of the freight exchange still produces "Finaliza Frete" but no "Atualiza"
    // line, and the row keeps INSERT 'S'.
    sim.SetFault("EnviaFrete", {.Kind = TFaultKind::Failure, .Times = 1});
    sim.SetFault("EnviaBanner", {.Kind = TFaultKind::Http500, .Times = 1});  // still a reply: written back
    settings.SITE_SINC_SECAO = settings.SITE_SINC_FRETE = settings.SITE_SINC_BANNER = true;
    const auto lines = Run();
    // Each member starts with its own count line. This shows that none of the three empty or
    // failed replies ended the run.
    const std::vector<std::string> expected = {
        "Seção Qtd Reg: 1",     "Carrega Lista Seção",     "Qtd Lista Seção: 1",
        "Envia Seção",          "Retorno Seção - ",        "Frete Qtd Reg: 1",
        "Carrega Lista Frete",  "Qtd Lista Frete: 1",      "Envia Frete",
        "Retorno Frete - ",     "Finaliza Frete",          "Banner Qtd Reg: 1",
        "Carrega Lista Banner", "Qtd Lista Banner: 1",     "Envia Banner",
        "Retorno Banner - ",    "Atualiza Retorno Banner", "Finaliza Banner"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(db->Scalar("SELECT INSERT FROM SECAO"), "S");
    EXPECT_EQ(db->Scalar("SELECT INSERT FROM FRETE"), "S");
    // Only the banner row, whose reply came with HTTP 500, was written back.
    EXPECT_EQ(db->Scalar("SELECT INSERT FROM BANNER"), "N");
}

TEST_F(RegistrationTest, ReplyThatIsNotAnObjectStopsTheRun) {
    db->Exec(
        "INSERT INTO SECAO (ID, DESCRICAO, WEB) VALUES (1, 'a', 'S');"
        "INSERT INTO FRETE (ID, LOCALIDADE) VALUES (1, 'Centro');");
    // Here data is an array where an object is expected. The parse error ends the whole run, so
    // the freight member never sends its request.
    sim.QueueReply("EnviaSecao", 200, R"({"success":true,"data":[1,2]})");
    settings.SITE_SINC_SECAO = settings.SITE_SINC_FRETE = true;
    const auto lines = Run();
    const std::vector<std::string> expected = {
        "Seção Qtd Reg: 1", "Carrega Lista Seção", "Qtd Lista Seção: 1",
        "Envia Seção",      "Retorno Seção - ",    "Erro Seção -  - The input value is not a valid Object"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(sim.RequestCount("EnviaFrete"), 0u);
    // The section row stays pending, and the status is still reset to "..." although the run
    // stopped on an error.
    EXPECT_EQ(db->Scalar("SELECT INSERT FROM SECAO"), "S");
    EXPECT_EQ(lastStatus, "...");
}

TEST_F(RegistrationTest, ErrorLineFormsDifferByMember) {
    // a database error while writing back (the session ended by the server while the request is
    // in flight): freight's error line has no error text
    db->Exec(
        "INSERT INTO FRETE (ID, LOCALIDADE) VALUES (1, 'Centro');"
        "INSERT INTO GRUPO_ACOMPANHAMENTO (ID, NOME, WEB) VALUES (1, 'x', 'S');");
    // The hook runs while the freight request is in flight. It ends every other session opened
    // under the application name 'quorvel' and spares the test's own connection (pid <>
    // pg_backend_pid()). The worker's write-back then hits a dead session.
    sim.OnRequest("EnviaFrete", [&](const peersim::TRecordedRequest&) {
        db->Exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
            "AND application_name = 'quorvel' AND pid <> pg_backend_pid()");
    });
    settings.SITE_SINC_FRETE = settings.SITE_SINC_GRUPO_ACOMP = true;
    const auto lines = Run();
    // The hook is removed after the run so that no later request in this test can fire it.
    sim.OnRequest("EnviaFrete", nullptr);
    // the server's message goes on over lines of its own after the error line
    const auto error = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("Erro Frete - ", 0) == 0; });
    // ASSERT stops here if no error line exists, because the checks below dereference the
    // iterator.
    ASSERT_NE(error, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_EQ(error->rfind("Erro Frete -  - ", 0), std::string::npos) << *error;
    // Every line after the error line starts with '+'. That means they are only continuation lines
    // of the server's message, and the worker wrote nothing after the error.
    for (auto l = error + 1; l != lines.end(); ++l) EXPECT_EQ(l->front(), '+') << *l;
    // The database error ended the run, so the accompaniment group member never sent its request.
    EXPECT_EQ(sim.RequestCount("EnviaGrupoAcompanhamento"), 0u);
}

TEST_F(RegistrationTest, GroupsWithoutWebServiceHostWriteNothingAndTheRunGoesOn) {
    db->Exec(
        "INSERT INTO GRUPO (ID, DESCRICAO, WEB) VALUES (1, 'a', 'S');"
        "INSERT INTO BANNER (ID, DESCRICAO) VALUES (1, 'b');");
    settings.SITE_SINC_GRUPO = settings.SITE_SINC_BANNER = true;
    // An empty web service host makes the group member skip its work without any line.
    settings.SITE_RDW_HOST = "";
    const auto lines = Run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Banner Qtd Reg: 1");  // nothing from the groups member
    // No request reaches the simulator at all, for either the group or the banner member.
    EXPECT_EQ(sim.RequestCount(), 0u);
}

TEST_F(RegistrationTest, NoPendingRowsWritesOnlyTheCountLine) {
    settings.SITE_SINC_SECAO = true;
    // With no pending row, only the count line is written and nothing is sent. The run still ends
    // with the status reset.
    EXPECT_EQ(Run(), std::vector<std::string>{"Seção Qtd Reg: 0"});
    EXPECT_EQ(sim.RequestCount(), 0u);
    EXPECT_EQ(lastStatus, "...");
}

// ---- parameters ----

void InsertParametros(qvtest::TestDatabase& db, const char* flag) {
    // Adds the single PARAMETROS row, with its UPDATE flag set to the given 'S' or 'N'. The NULL
    // columns test the defaults in the body. The two password values let the log checks look for
    // them by text.
    db.Exec(std::string(
                "INSERT INTO PARAMETROS (UPDATE, VALIDA_ESTOQUE_SINC, MARGEM_ESTOQUE_SINC, SITE_HOST_MYSQL, "
                "SITE_PASS_MYSQL, SITE_PASS_SMTP, SITE_FRETE, SITE_PEDIDO_MINIMO, SITE_TIPO_ACESSO, "
                "SITE_NOME_EMPRESA, "
                "OBS_FIXA_TELEVENDAS, QTD_CASAS_DECIMAIS_TEL) VALUES ('") +
            flag +
            "', 'S', 2.5, 'db.loja.example', 'segredo-mysql', 'segredo-smtp', NULL, NULL, NULL, "
            "'Padaria São João', NULL, 3)");
}

TEST_F(RegistrationTest, ParametersDataNullClearsTheFlag) {
    InsertParametros(*db, "S");
    settings.SITE_SINC_PARAMETROS = true;
    // No reply is queued, and the flag is still cleared. Parameters write only these two lines,
    // with no count or end line. So for this member a data-null reply counts as confirmation,
    // unlike the list members.
    EXPECT_EQ(Run(), (std::vector<std::string>{"Envia Parametro", "Retorno Parametro - "}));
    EXPECT_EQ(db->Scalar("SELECT UPDATE FROM PARAMETROS"), "N");
    const std::string body = Valor("EnviaParametro");
    // one object, not a list; NULL numbers as 0, NULL text as "", the two unfilled fields ""
    EXPECT_EQ(
        body.rfind(
            R"({"valida_Estoque_Sinc":"S","margem_Estoque_Sinc":2.5,"sITE_HOST_MYSQL":"db.loja.example",)",
            0),
        0u)
        << body;
    for (const char* part : {R"("sITE_LOGO_PRINCIPAL":"",)", R"("sITE_FOTO_DESCRICAO_SOBRE":"",)",
                             R"("sITE_FRETE":0,)", R"("sITE_PEDIDO_MINIMO":0,)", R"("sITE_TIPO_ACESSO":0,)",
                             R"("sITE_NOME_EMPRESA":"Padaria S\u00E3o Jo\u00E3o",)",
                             R"("qTD_CASAS_DECIMAIS_TEL":3,)", R"("sITE_PASS_MYSQL":"segredo-mysql",)"})
        EXPECT_NE(body.find(part), std::string::npos) << part;
    const std::string end = R"("oBS_FIXA_TELEVENDAS":"","nOME_PRECO_VENDA1":"",)";
    EXPECT_NE(body.find(end), std::string::npos) << body;
    // 21 is the length of "sTATUS_CARDAPIO":"" plus the closing brace: 17 for the quoted key, 1
    // for the colon, 2 for the empty string and 1 for the brace. So the body must end with that
    // field.
    EXPECT_EQ(body.substr(body.size() - 21), R"("sTATUS_CARDAPIO":""})");
    // the request is in the day's log, without the passwords
    const std::string log = Log();
    EXPECT_NE(log.find("sITE_HOST_MYSQL"), std::string::npos);
    // The log must hold the request, yet neither password value may appear in it.
    EXPECT_EQ(log.find("segredo-mysql"), std::string::npos);
    EXPECT_EQ(log.find("segredo-smtp"), std::string::npos);
    EXPECT_EQ(lastStatus, "...");
}

TEST_F(RegistrationTest, ParametersFlagKeptWhenDataIsNotNullOrTheExchangeFails) {
    InsertParametros(*db, "S");
    settings.SITE_SINC_PARAMETROS = settings.SITE_SINC_SECAO = true;
    struct Case {
        const char* Name;
        std::function<void()> Arrange;
    };
    // Each arrangement is one-shot, a single queued reply or a fault with Times 1, so it affects
    // only the run that follows. UPDATE stays 'S' after every case, so each run sends the
    // parameters again.
    const Case cases[] = {
        {"data not null",
         [&] { sim.QueueReply("EnviaParametro", 200, R"({"success":true,"data":{"ok":1}})"); }},
        {"success false", [&] { sim.SetFault("EnviaParametro", {.Kind = TFaultKind::Failure, .Times = 1}); }},
        {"not JSON", [&] { sim.SetFault("EnviaParametro", {.Kind = TFaultKind::NotJson, .Times = 1}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Arrange();
        const auto lines = Run();
        // ASSERT_GE guards the indexing of lines[0] to lines[2] below.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Envia Parametro");
        EXPECT_EQ(lines[1], "Retorno Parametro - ");
        EXPECT_EQ(lines[2], "Seção Qtd Reg: 0");  // the run goes on
        // None of the three outcomes clears the flag. Only the data-null reply does.
        EXPECT_EQ(db->Scalar("SELECT UPDATE FROM PARAMETROS"), "S");
    }
}

TEST_F(RegistrationTest, ParametersNotFlaggedSendNothing) {
    InsertParametros(*db, "N");
    settings.SITE_SINC_PARAMETROS = true;
    // A flag of 'N' yields no line at all, not even a count line, and no request.
    EXPECT_TRUE(Run().empty());
    EXPECT_EQ(sim.RequestCount(), 0u);
}

TEST_F(RegistrationTest, ParametersErrorDoesNotStopTheRun) {
    InsertParametros(*db, "S");
    // The column is turned into text that holds 'muitos', so reading the row as the worker expects
    // fails before any request is built.
    db->Exec(
        "ALTER TABLE PARAMETROS ALTER COLUMN SITE_QTD_PROD_PAGINA TYPE varchar(10);"
        "UPDATE PARAMETROS SET SITE_QTD_PROD_PAGINA = 'muitos'");
    settings.SITE_SINC_PARAMETROS = settings.SITE_SINC_SECAO = true;
    const auto lines = Run();
    // The column type is restored, because the TRUNCATE in SetUp removes rows but leaves a changed
    // column type in place. USING NULL discards the text value.
    db->Exec("ALTER TABLE PARAMETROS ALTER COLUMN SITE_QTD_PROD_PAGINA TYPE integer USING NULL");
    // The error line replaces "Envia Parametro", and the section member still runs after it.
    const std::vector<std::string> expected = {
        "Erro Parametro -  - 'muitos' is not a valid integer value for field 'site_qtd_prod_pagina'",
        "Seção Qtd Reg: 0"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(sim.RequestCount("EnviaParametro"), 0u);
    EXPECT_EQ(db->Scalar("SELECT UPDATE FROM PARAMETROS"), "S");
}

// ---- payment forms and sellers ----

TEST_F(RegistrationTest, PaymentFormsTravelWithTheirDetailRows) {
    // Row 3 has WEB 'N', so it and its detail row 12 stay unsent. Row 2 has no detail rows.
    db->Exec(
        "INSERT INTO FORMA_PAGAMENTO (ID, DESCRICAO, TIPO, TAXA, DT_CADASTRO, WEB, INSERT, UPDATE) VALUES "
        "(1, 'Cartão', 'CARTAO', 3.49, '2024-01-10', 'S', 'S', 'N'),"
        "(2, NULL, NULL, NULL, NULL, 'S', 'N', 'S'),"
        "(3, 'Balcão', 'X', 0, NULL, 'N', 'S', 'S');"
        "INSERT INTO FORMA_PAGAMENTO_DETALHE (ID, ID_FORMA_PAGAMENTO, PARCELAS, DIAS, ACRESCIMO) VALUES "
        "(10, 1, 1, 30, 0), (11, 1, 2, 60, 1.5), (12, 3, 1, 0, 0);");
    settings.SITE_SINC_FORMA_PGTO = true;
    const auto lines = Run();
    const std::vector<std::string> expected = {
        "Forma Pagamento Qtd Reg: 2", "Carrega Lista Forma Pagamento", "Qtd Lista Forma Pagamento: 2",
        "Envia Forma Pagamento",      "Retorno Forma Pagamento - ",    "Atualiza Retorno Forma Pagamento",
        "Finaliza Forma Pagamento"};
    EXPECT_EQ(lines, expected);
    // This body is a bare array with no listHelper wrapper. Detail rows are nested under the form
    // whose id they carry, and row 2 gets an empty list. NULL text goes as null rather than "",
    // NULL taxa goes as 0, and escapes use lower-case hex.
    EXPECT_EQ(
        Valor("EnviaFormaPagamento"),
        R"([{"id":1,"descricao":"Cart\u00e3o","tipo":"CARTAO","taxa":3.49,"ativo":"S","dt_cadastro":"2024-01-10",)"
        R"("web":"S","insert":"S","update":"N","id_servidor":0,"filial":"000","nome":null,"eliminado":"N",)"
        R"("identificador_web":0,"forma_pagamento_detalhe":[)"
        R"({"id":10,"id_forma_pagamento":1,"parcelas":1,"dias":30,"acrescimo":0},)"
        R"({"id":11,"id_forma_pagamento":1,"parcelas":2,"dias":60,"acrescimo":1.5}]},)"
        R"({"id":2,"descricao":null,"tipo":null,"taxa":0,"ativo":"S","dt_cadastro":null,"web":"S","insert":"N",)"
        R"("update":"S","id_servidor":0,"filial":"000","nome":null,"eliminado":"N","identificador_web":0,)"
        R"("forma_pagamento_detalhe":[]}])");
    // Confirmed forms become "NN" with the simulator's ids. Row 3 was never sent, so it stays
    // "SS".
    EXPECT_EQ(
        db->Scalar(
            "SELECT string_agg(ID || ':' || INSERT || UPDATE || ':' || coalesce(ID_SERVIDOR::text, '-'), "
            "',' ORDER BY ID) FROM FORMA_PAGAMENTO"),
        "1:NN:1001,2:NN:1002,3:SS:-");
}

TEST_F(RegistrationTest, SellersAndUpperCaseReplyKeys) {
    db->Exec(
        "INSERT INTO VENDEDOR (ID, NOME, COMISSAO, TELEFONE, DT_CADASTRO, WEB) VALUES "
        "(1, 'Ana', 2.5, '(19) 9999-0000', '2023-03-01', 'S'), (2, 'Bia', 2, NULL, NULL, 'N')");
    // The reply's data is a bare array, and its keys are upper case. They are still matched to row
    // 1.
    sim.QueueReply("EnviaVendedor", 200, R"({"success":true,"data":[{"ID":1,"ID_SERVIDOR":77}]})");
    settings.SITE_SINC_VENDEDOR = true;
    const auto lines = Run();
    const std::vector<std::string> expected = {
        "Vendedor Qtd Reg: 1", "Carrega Lista Vendedor",    "Qtd Lista Vendedor: 1", "Envia Vendedor",
        "Retorno Vendedor - ", "Atualiza Retorno Vendedor", "Finaliza Vendedor"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(
        Valor("EnviaVendedor"),
        R"([{"id":1,"nome":"Ana","comissao":2.5,"telefone":"(19) 9999-0000","ativo":"S","dt_cadastro":"2023-03-01",)"
        R"("web":"S","insert":"S","update":"N","id_servidor":0,"filial":"000"}])");
    // "77N" is ID_SERVIDOR 77 followed by INSERT 'N': the server id was stored and the flag was
    // cleared in the same write-back.
    EXPECT_EQ(db->Scalar("SELECT ID_SERVIDOR || INSERT FROM VENDEDOR WHERE ID = 1"), "77N");
}

TEST_F(RegistrationTest, SellersReplyThatIsNotAnArrayStopsTheRun) {
    db->Exec("INSERT INTO VENDEDOR (ID, NOME, WEB) VALUES (1, 'Ana', 'S')");
    // For sellers, an object instead of an array is an error. The last line is the error line,
    // with the empty middle part between the two separators.
    sim.QueueReply("EnviaVendedor", 200, R"({"success":true,"data":{"id":1}})");
    settings.SITE_SINC_VENDEDOR = true;
    const auto lines = Run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Erro Vendedor -  - ", 0), 0u) << lines.back();
    // The seller row stays pending after the error.
    EXPECT_EQ(db->Scalar("SELECT INSERT FROM VENDEDOR"), "S");
}

// A reply item whose ids are not whole numbers is logged and left out: the other rows are
// written back, the row of that item stays pending, and the run goes on.
TEST_F(RegistrationTest, RowReplyItemsWithoutWholeNumberIdsAreLoggedAndLeftOut) {
    db->Exec(
        "INSERT INTO VENDEDOR (ID, NOME, WEB) VALUES (1, 'Ana', 'S'), (2, 'Bia', 'S'), (3, 'Caio', 'S')");
    // The middle item's id_servidor is a string, so only that item is left out.
    sim.QueueReply("EnviaVendedor", 200,
                   R"({"success":true,"data":[{"id":1,"id_servidor":71},{"id":2,"id_servidor":"setenta"},)"
                   R"({"id":3,"id_servidor":73}]})");
    // The person member is switched on only so that its count line shows the run went on past the
    // bad item.
    settings.SITE_SINC_VENDEDOR = settings.SITE_SINC_ENV_PESSOA = true;
    const auto lines = Run();
    const std::vector<std::string> expected = {
        "Vendedor Qtd Reg: 3", "Carrega Lista Vendedor",    "Qtd Lista Vendedor: 3", "Envia Vendedor",
        "Retorno Vendedor - ", "Atualiza Retorno Vendedor", "Finaliza Vendedor",     "Pessoa Qtd Reg: 0"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(
        db->Scalar("SELECT string_agg(ID || ':' || INSERT || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' "
                   "ORDER BY ID) FROM VENDEDOR"),
        "1:N:71,2:S:-,3:N:73");
    // The exact log text is checked, including its leading " - " and the closing "\r\n".
    EXPECT_NE(Log().find(" - EnviaVendedor: reply item ignored, id_servidor \"setenta\" of id 2 is not a "
                         "whole number\r\n"),
              std::string::npos)
        << Log();
    EXPECT_EQ(lastStatus, "...");
    EXPECT_EQ(lastPosition, 0);
}

// ---- the whole run ----

TEST_F(RegistrationTest, EverySwitchOnRunsTheStepsInOrder) {
    InsertParametros(*db, "S");
    // Two pending rows for parameters (added above) and one for every list member. With all of
    // them present, each step has something to send.
    db->Exec(
        "INSERT INTO SECAO (ID, DESCRICAO, WEB) VALUES (1, 'a', 'S');"
        "INSERT INTO GRUPO (ID, DESCRICAO, WEB) VALUES (1, 'a', 'S');"
        "INSERT INTO FRETE (ID, LOCALIDADE) VALUES (1, 'a');"
        "INSERT INTO FRETE_RAIO (ID, DE, ATE, VALOR) VALUES (1, 0, 1, 1);"
        "INSERT INTO BANNER (ID, DESCRICAO) VALUES (1, 'a');"
        "INSERT INTO CUPOM_DESCONTO (ID, CODIGO) VALUES (1, 'a');"
        "INSERT INTO FABRICANTE (ID, NOME) VALUES (1, 'a');"
        "INSERT INTO GRUPO_ACOMPANHAMENTO (ID, NOME, WEB) VALUES (1, 'a', 'S');"
        "INSERT INTO FORMA_PAGAMENTO (ID, DESCRICAO, WEB) VALUES (1, 'a', 'S');"
        "INSERT INTO VENDEDOR (ID, NOME, WEB) VALUES (1, 'a', 'S');");
// QV_SYNC_SWITCHES applies QV_ON to each switch it lists, turning on every one of them.
#define QV_ON(name) settings.name = true;
    QV_SYNC_SWITCHES(QV_ON)
#undef QV_ON
    Run();
    std::vector<std::string> order;
    // Resources are collected in the order the simulator received them.
    for (const auto& r : sim.Requests()) order.push_back(r.Resource);
    const std::vector<std::string> expected = {
        "EnviaParametro",           "EnviaSecao",          "EnviaGrupo",         "EnviaFrete",
        "EnviaFreteRaio",           "EnviaBanner",         "EnviaCupomDesconto", "EnviaFabricante",
        "EnviaGrupoAcompanhamento", "EnviaFormaPagamento", "EnviaVendedor"};
    // Switches beyond these eleven steps may add further requests, so only the leading part of the
    // order is compared.
    ASSERT_GE(order.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + expected.size()), expected);
}

TEST_F(RegistrationTest, AFailingStepSkipsEveryLaterStep) {
    db->Exec(
        "INSERT INTO FRETE (ID, LOCALIDADE) VALUES (1, 'a');"
        "INSERT INTO BANNER (ID, DESCRICAO) VALUES (1, 'a');");
    // Here data is a JSON string. The freight reply cannot be read as an object, and the run
    // stops.
    sim.QueueReply("EnviaFrete", 200, R"({"success":true,"data":"texto"})");
    settings.SITE_SINC_FRETE = settings.SITE_SINC_BANNER = settings.SITE_SINC_VENDEDOR = true;
    const auto lines = Run();
    ASSERT_FALSE(lines.empty());
    // Freight's parse error line has a single " - " separator, unlike the section's "Erro Seção -
    // - " form in the earlier test.
    EXPECT_EQ(lines.back(), "Erro Frete - The input value is not a valid Object");
    // The banner member comes after freight and sends nothing once freight has failed.
    EXPECT_EQ(sim.RequestCount("EnviaBanner"), 0u);
}

TEST_F(RegistrationTest, AllSwitchesOffWritesNothing) {
    db->Exec("INSERT INTO SECAO (ID, DESCRICAO, WEB) VALUES (1, 'a', 'S')");
    // A pending row alone starts nothing. With every switch off, the run writes no line, sends no
    // request and still leaves the status reset.
    EXPECT_TRUE(Run().empty());
    EXPECT_EQ(lastStatus, "...");
    EXPECT_EQ(sim.RequestCount(), 0u);
}

}  // namespace
