// The products channel's worker end to end: real database, simulated web service.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadEnviaProduto.h"
#include "shared/AppConfig.h"
#include "support/ChannelTest.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;
using peersim::TFaultKind;

namespace {

const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";

using Lines = std::vector<std::string>;

// Fixture for the products channel's worker against the web service: each test starts from emptied
// product tables, with private connections and the product switch on. Run strips the photo
// publishing that ends every run that was not stopped, and the helpers below read back the request
// bodies and the flags the worker writes.
class ProductsTest : public qvtest::ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        // RESTART IDENTITY resets the serial ids, so rows inserted without an ID start again at 1.
        // The batch test depends on this when it expects the codes it adds to be numbered 1 to 4.
        db->Exec(
            "TRUNCATE PRODUTOS, ESTOQUE, PRODUTO_FOTO, PRODUTO_CODIGO, PRODUTO_ACOMPANHAMENTO, "
            "PRODUTO_GRUPO_ACOMPANHAMENTO RESTART IDENTITY");
        UsePrivateConnections();  // the photo publishing's own connection
        // With this switch off the worker writes no line at all, as
        // SwitchOffOrNoWebServiceHostDoesNothing shows. Every test here therefore starts with it
        // on.
        settings.SITE_SINC_PRODUTO = true;
    }

    // One run of the worker with the settings as they stand; the memo lines of the product
    // upload without the time. A run that was not stopped ends with the photo publishing, which
    // here (no picture pending) writes only the count lines of the kinds switched on and of the
    // logo when there is a web service host: checked, then left out. lastStatus is the status
    // label as the product upload left it.
    Lines Run() {
        // All memo lines of one worker run on the products channel. The product upload's lines
        // come first and the photo publishing's lines follow.
        Lines lines = ChannelTest::Run(TChannel::Produtos);
        // The photo publishing's lines begin at the first line starting "Qtd Foto ". When there is
        // no such line, find_if returns end(), so photoLines is empty and nothing is erased.
        const auto fotos = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("Qtd Foto ", 0) == 0; });
        const Lines photoLines(fotos, lines.end());
        lines.erase(fotos, lines.end());
        // An "Erro Produto - " line means the run stopped in the product upload. In that case no
        // photo publishing may follow, and the expected photo lines stay empty.
        const bool stopped = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("Erro Produto - ", 0) == 0;
        });
        Lines expectedPhotoLines;
        if (!stopped) {
            // This order is the order the photo lines must appear in, because the vectors are
            // compared whole. For example, with only SITE_SINC_FOTO_PRODUTO on and a web service
            // host set, the expected lines are "Qtd Foto Produto : 0" then "Qtd Foto Logo
            // Principal : 0".
            const std::pair<bool, const char*> kinds[] = {
                {settings.SITE_SINC_FOTO_PRODUTO, "Produto"},
                {settings.SITE_SINC_FOTO_SECAO, "Seção"},
                {settings.SITE_SINC_FOTO_GRUPO, "Grupo"},
                {settings.SITE_SINC_FOTO_BANNER, "Banner"},
                {settings.SITE_SINC_FOTO_FABRICANTE, "Fabricante"},
                {!settings.SITE_RDW_HOST.empty(), "Logo Principal"}};
            for (const auto& [on, kind] : kinds)
                if (on) expectedPhotoLines.push_back(std::string("Qtd Foto ") + kind + " : 0");
            // This checks the value lastStatus holds on entry, before the scan below overwrites
            // it. A run that finished must leave it at "...".
            EXPECT_EQ(lastStatus, "...");
        }
        EXPECT_EQ(photoLines, expectedPhotoLines);  // a stopped run publishes no photo
        // The value stays "..." when the channel has no status entry. Otherwise it becomes the
        // last label shown before the first "Foto " label, so the photo publishing's own labels
        // never count. The small batch test expects "Produto" here.
        lastStatus = "...";
        for (const auto& e : lastView->Of("status", TChannel::Produtos)) {
            if (e.Text.rfind("Foto ", 0) == 0) break;
            lastStatus = e.Text;
        }
        return lines;
    }

    // The Valor text of the i-th EnviaProduto request. When there is no such request it returns
    // "<no request>", so a comparison fails with a readable value instead of indexing past the
    // end.
    std::string Valor(size_t i = 0) {
        const auto reqs = sim.Requests("EnviaProduto");
        if (reqs.size() <= i) return "<no request>";
        return reqs[i].Valor;
    }
    // ID:INSERT UPDATE UPDATE_FOTO UPDATE_ACOMPANHAMENTO:ID_SERVIDOR of every product.
    std::string Produtos() {
        // Each product reads as, for example, "7:NNNN:1001": the id, the four flags INSERT,
        // UPDATE, UPDATE_FOTO and UPDATE_ACOMPANHAMENTO, then the web id. A missing web id shows
        // as "-".
        return db->Scalar(
            "SELECT string_agg(ID || ':' || INSERT || UPDATE || UPDATE_FOTO || UPDATE_ACOMPANHAMENTO "
            "|| ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) FROM PRODUTOS");
    }
    // n products flagged INSERT, ids 1..n, with no details.
    void InsertProdutos(int n) {
        // Only ID, NOME, WEB and INSERT are set, so the other flags take the table's defaults. The
        // tests expect those defaults to be 'N', as in "1:SNNN:-".
        db->Exec(
            "INSERT INTO PRODUTOS (ID, NOME, WEB, INSERT) SELECT g, 'Produto ' || g, 'S', 'S' "
            "FROM generate_series(1, " +
            std::to_string(n) + ") AS g");
    }
    // The search restarts one character after each match, so overlapping matches are counted too.
    // For example, Count("aaa", "aa") is 2.
    static size_t Count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
        return n;
    }
};

// The kind "I" step sends its two products in one request. The kind "U" step that follows finds
// none, which gives the final "Produto Qtd Reg: 0".
const Lines kOneBatch = {"Produto Qtd Reg: 2", "Atualiza Lista Produto",   "Enviando Produto",
                         "Retorno Produto - ", "Atualiza Retorno Produto", "Finaliza Produto",
                         "Produto Qtd Reg: 0"};

TEST_F(ProductsTest, SmallBatchCarriesStockPhotosCodesAndSideDishesAndWritesBackTheWebIds) {
    // The selection leaves out product 0 (id zero) and product 8 (WEB 'N'), so only 7 and 9
    // travel. Stock VITRINE has status 'I', so it does not appear in the stock text. Product 9's
    // photo 23 and side dish 53 stay behind because its UPDATE_FOTO and UPDATE_ACOMPANHAMENTO
    // flags are 'N'.
    db->Exec(
        "INSERT INTO ESTOQUE (ID, NOME, STATUS) VALUES (1, 'LOJA', 'A'), (2, 'VITRINE', 'I'), (3, "
        "'DEPOSITO', 'A');"
        "INSERT INTO PRODUTOS (ID, ID_GRUPO, ID_SECAO, NOME, CODIGO, ELIMINADO, ESTOQUE, WEB, PRECO_WEB, "
        "PRECO_COMPARATIVO_WEB, OFERTA_WEB, NOME_WEB, DESCRICAO_WEB, DESCRICAO_DETALHADA_WEB, "
        "MARGEM_ESTOQUE_SINC, "
        "ID_FABRICANTE, NOME_FABRICANTE, RANKING_VENDAS, ATIVO_CARDAPIO, PRECO_VENDA, PRECO_VENDA1, "
        "PRECO_VENDA10, "
        "UNIDADE, ACOMPANHAMENTO, INSERT, UPDATE, UPDATE_FOTO, UPDATE_ACOMPANHAMENTO, FILIAL, LOJA, "
        "DEPOSITO) "
        "VALUES "
        "(7, 3, 2, '  Pão de queijo  ', ' 789 ', 'N', 15.5, 'S', 12.9, 14.5, 'S', ' Pão \"mineiro\" ', ' "
        "Assado/frio ', "
        "'Linha 1  ', 2, 4, ' Moinho ', 10, 'S', 11.5, 10.75, 9, 'UN', 'S', 'S', 'N', 'S', 'S', '001', 12.5, "
        "3),"
        "(9, NULL, NULL, 'Sem nada', NULL, NULL, NULL, 'S', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, "
        "NULL, NULL, NULL, NULL, NULL, NULL, 'S', 'N', 'N', 'N', NULL, NULL, NULL),"
        "(8, 1, 1, 'Fora da web', '1', 'N', 1, 'N', 1, 1, 'N', '', '', '', 0, 0, '', 0, 'S', 1, 1, 1, 'UN', "
        "'N', 'S', "
        "'S', 'S', 'S', '000', 1, 1),"
        "(0, 1, 1, 'Zero', '0', 'N', 1, 'S', 1, 1, 'N', '', '', '', 0, 0, '', 0, 'S', 1, 1, 1, 'UN', 'N', "
        "'S', 'S', 'S', "
        "'S', '000', 1, 1);"
        // photos: two of product 7 (the second first in id order), one of product 9 whose flag is off
        "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, PRINCIPAL, ORDEM, DESCRICAO, FOTO, FOTO_DESCRICAO, "
        "FOTO_DESCRICAO2) "
        "VALUES (21, 7, 'S', 1, 'Frente', '\\x0102', '7_1.webp', '7_1b.webp'), (22, 7, 'N', 2, NULL, NULL, "
        "NULL, NULL), "
        "(23, 9, 'S', 1, 'x', NULL, NULL, NULL);"
        "INSERT INTO PRODUTO_CODIGO (ID, ID_PRODUTO, CODIGO, NOME, MULTIPLICADOR) VALUES "
        "(31, 7, '7890001', 'Caixa', 12), (32, 7, '7890002', 'Meia dúzia', 0.5), (33, 8, 'x', 'x', 1);"
        "INSERT INTO PRODUTO_GRUPO_ACOMPANHAMENTO (ID, ID_PRODUTO, ID_GRUPO_ACOMPANHAMENTO, TIPO, QTD) "
        "VALUES "
        "(41, 7, 5, 'U', 1), (42, 7, 6, 'M', 2.5);"
        "INSERT INTO PRODUTO_ACOMPANHAMENTO (ID, ID_PRODUTO_GRUPO_ACOMPANHAMENTO, ID_PRODUTO, PRECO, "
        "DESCRICAO, "
        "ID_PRODUTO_ACOMPANHAMENTO, FIXO, ATIVO) VALUES "
        "(51, 42, 7, 2.5, 'Catupiry', 100, 'N', 'S'), (52, 41, 7, 0, 'Sem sal', 101, 'S', 'N'), "
        "(53, 41, 9, 1, 'x', 102, 'N', 'S');");
    EXPECT_EQ(Run(), kOneBatch);
    EXPECT_EQ(lastStatus, "Produto");
    // A position of 0 after the run is the expected end state of the progress.
    EXPECT_EQ(lastPosition, 0);
    ASSERT_EQ(sim.RequestCount("EnviaProduto"), 1u);
    // Nulls of product 9 become 0 or "". Names and web texts are trimmed at both ends, while
    // CODIGO " 789 " and the detailed description "Linha 1  " keep their spaces. The stock text
    // uses the value of the PRODUTOS column named by each active stock: "LOJA=12.5,DEPOSITO=3,".
    // Photos go without their bytes ("foto":""). Each side dish carries TIPO, QTD and the group id
    // of its PRODUTO_GRUPO_ACOMPANHAMENTO row.
    EXPECT_EQ(
        Valor(),
        R"({"ownsObjects":true,"listHelper":[)"
        R"({"id":7,"id_Grupo":3,"id_Secao":2,"nome":"P\u00E3o de queijo","codigo":" 789 ","eliminado":"N","estoque":15.5,)"
        R"("stringEstoque":"LOJA=12.5,DEPOSITO=3,","web":"S","preco_Web":12.9,"preco_Compartivo_Web":14.5,"oferta_Web":"S",)"
        R"("nome_Web":"P\u00E3o \"mineiro\"","descricao_Web":"Assado\/frio","descricao_Detalhada_Web":"Linha 1  ",)"
        R"("margem_Estoque_Sinc":2,"id_Fabricante":4,"nome_Fabricante":"Moinho","ranking_Vendas":10,"ativoCardapio":"S",)"
        R"("precoVenda":11.5,"precoVenda1":10.75,"precoVenda2":0,"precoVenda3":0,"precoVenda4":0,"precoVenda5":0,)"
        R"("precoVenda6":0,"precoVenda7":0,"precoVenda8":0,"precoVenda9":0,"precoVenda10":9,"unidade":"UN",)"
        R"("sAcompanhamento":"S","insert":"S","update":"N","update_Foto":"S","update_Acompanhamento":"S","cliente":"S",)"
        R"("servidor":"N","filial":"001","idCliente":0,"idServidor":0,)"
        R"("foto":{"ownsObjects":true,"listHelper":[)"
        R"({"id":21,"id_Produto":7,"foto":"","principal":"S","ordem":1,"descricao":"Frente","insert":"S","update":"",)"
        R"("cliente":"S","fotoDescricao":"7_1.webp","fotoDescricao2":"7_1b.webp","servidor":"N","filial":"001",)"
        R"("idCliente":0,"idServidor":0},)"
        R"({"id":22,"id_Produto":7,"foto":"","principal":"N","ordem":2,"descricao":"","insert":"S","update":"",)"
        R"("cliente":"S","fotoDescricao":"","fotoDescricao2":"","servidor":"N","filial":"001","idCliente":0,"idServidor":0}]},)"
        R"("produtoCodigo":{"ownsObjects":true,"listHelper":[)"
        R"({"id":31,"idProduto":7,"codigo":"7890001","nome":"Caixa","multiplicador":12},)"
        R"({"id":32,"idProduto":7,"codigo":"7890002","nome":"Meia d\u00FAzia","multiplicador":0.5}]},)"
        R"("acompanhamento":{"ownsObjects":true,"listHelper":[)"
        R"({"id":51,"idProdutoGrupoAcompanhamento":42,"idProduto":7,"preco":2.5,"descricao":"Catupiry",)"
        R"("idProdutoAcompanhamento":100,"fixo":"N","tipo":"M","qtd":2.5,"idGrupoAcompanhamento":6,"ativo":"S"},)"
        R"({"id":52,"idProdutoGrupoAcompanhamento":41,"idProduto":7,"preco":0,"descricao":"Sem sal",)"
        R"("idProdutoAcompanhamento":101,"fixo":"S","tipo":"U","qtd":1,"idGrupoAcompanhamento":5,"ativo":"N"}]}},)"
        R"({"id":9,"id_Grupo":0,"id_Secao":0,"nome":"Sem nada","codigo":"","eliminado":"","estoque":0,)"
        R"("stringEstoque":"LOJA=,DEPOSITO=,","web":"S","preco_Web":0,"preco_Compartivo_Web":0,"oferta_Web":"",)"
        R"("nome_Web":"","descricao_Web":"","descricao_Detalhada_Web":"","margem_Estoque_Sinc":0,"id_Fabricante":0,)"
        R"("nome_Fabricante":"","ranking_Vendas":0,"ativoCardapio":"","precoVenda":0,"precoVenda1":0,"precoVenda2":0,)"
        R"("precoVenda3":0,"precoVenda4":0,"precoVenda5":0,"precoVenda6":0,"precoVenda7":0,"precoVenda8":0,)"
        R"("precoVenda9":0,"precoVenda10":0,"unidade":"","sAcompanhamento":"","insert":"S","update":"N",)"
        R"("update_Foto":"N","update_Acompanhamento":"N","cliente":"S","servidor":"N","filial":"","idCliente":0,)"
        R"("idServidor":0,"foto":{"ownsObjects":true,"listHelper":[]},)"
        R"("produtoCodigo":{"ownsObjects":true,"listHelper":[]},)"
        R"("acompanhamento":{"ownsObjects":true,"listHelper":[]}}]})");
    // both products confirmed with their web ids and all four flags cleared; the two photos sent
    // carry theirs, the one not sent is untouched; the others stay as they were
    EXPECT_EQ(Produtos(), "0:SSSS:-,7:NNNN:1001,8:SSSS:-,9:NNNN:1002");
    // Photos get web ids numbered on their own: 21 gets 1001 and 22 gets 1002, the same numbers as
    // products 7 and 9. This matches the simulated service numbering the confirmed items of a list
    // from 1001 in order.
    EXPECT_EQ(db->Scalar("SELECT string_agg(ID || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) "
                         "FROM PRODUTO_FOTO"),
              "21:1001,22:1002,23:-");
}

// 60 flagged: the batch goes at row 50; rows 51 to 60 wait for the next run, which selects fewer
// than 50 and sends them at its last row. Each request carries only its own rows.
TEST_F(ProductsTest, BatchesOfFiftyAndTheRestInTheNextRun) {
    // 60 is more than one batch of 50 but less than two, so the first run sends 50 and leaves 10
    // for the next.
    InsertProdutos(60);
    // These codes get ids 1 to 4 from the identity that SetUp reset. The checks below look for
    // those ids.
    db->Exec(
        "INSERT INTO PRODUTO_CODIGO (ID_PRODUTO, CODIGO, NOME, MULTIPLICADOR) VALUES "
        "(50, 'c50', 'n', 1), (51, 'c51', 'n', 1), (60, 'c60a', 'n', 1), (60, 'c60b', 'n', 2)");
    const Lines first = {"Produto Qtd Reg: 60", "Atualiza Lista Produto",   "Enviando Produto",
                         "Retorno Produto - ",  "Atualiza Retorno Produto", "Finaliza Produto",
                         "Produto Qtd Reg: 0"};
    EXPECT_EQ(Run(), first);
    ASSERT_EQ(sim.RequestCount("EnviaProduto"), 1u);
    std::string body = Valor(0);
    // No ESTOQUE row exists, so every product carries an empty stock text. Counting that text
    // therefore counts the products in the body: exactly 50.
    EXPECT_EQ(Count(body, R"("stringEstoque":"")"), 50u);  // no active stock: the text stays empty
    EXPECT_EQ(body.rfind(R"({"ownsObjects":true,"listHelper":[{"id":1,)", 0), 0u);
    EXPECT_NE(body.find(R"("id":50,)"), std::string::npos);
    // Product 51 must not be in the first body. A request never carries rows beyond its own batch.
    EXPECT_EQ(body.find(R"("id":51,)"), std::string::npos);
    EXPECT_NE(
        body.find(
            R"("produtoCodigo":{"ownsObjects":true,"listHelper":[{"id":1,"idProduto":50,"codigo":"c50",)"),
        std::string::npos);
    // The service numbers confirmed items from 1001 in order, so product n of the first batch is
    // expected with web id n + 1000. For example, product 50 gets 1050.
    EXPECT_EQ(
        db->Scalar(
            "SELECT count(*) FROM PRODUTOS WHERE INSERT = 'N' AND ID_SERVIDOR = ID + 1000 AND ID <= 50"),
        "50");
    EXPECT_EQ(
        db->Scalar("SELECT count(*) FROM PRODUTOS WHERE INSERT = 'S' AND ID_SERVIDOR IS NULL AND ID > 50"),
        "10");

    // The second run selects only 10 products, fewer than a batch. It sends them when it reaches
    // its last row rather than waiting for 50.
    const Lines second = {"Produto Qtd Reg: 10", "Atualiza Lista Produto",   "Enviando Produto",
                          "Retorno Produto - ",  "Atualiza Retorno Produto", "Finaliza Produto",
                          "Produto Qtd Reg: 0"};
    EXPECT_EQ(Run(), second);
    ASSERT_EQ(sim.RequestCount("EnviaProduto"), 2u);
    body = Valor(1);
    // Every product writes "stringEstoque" once, so this count is the number of products in the
    // second body.
    EXPECT_EQ(Count(body, R"("stringEstoque")"), 10u);
    EXPECT_EQ(body.rfind(R"({"ownsObjects":true,"listHelper":[{"id":51,)", 0), 0u);
    // Product 60's two codes arrive together in id order. Product 51's code is in this body and
    // not in the first one.
    EXPECT_NE(body.find(R"("id":3,"idProduto":60,"codigo":"c60a","nome":"n","multiplicador":1},)"
                        R"({"id":4,"idProduto":60,"codigo":"c60b","nome":"n","multiplicador":2}]})"),
              std::string::npos);
    EXPECT_NE(body.find(R"("id":2,"idProduto":51,"codigo":"c51",)"), std::string::npos);
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM PRODUTOS WHERE INSERT = 'N' AND ID_SERVIDOR IS NOT NULL"),
              "60");
}

TEST_F(ProductsTest, PartialConfirmationWritesBackOnlyTheConfirmedProducts) {
    InsertProdutos(3);
    db->Exec(
        "UPDATE PRODUTOS SET UPDATE_FOTO = 'S';"
        "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, ORDEM) VALUES (11, 1, 1), (12, 2, 1), (13, 3, 1)");
    // With this fault the reply confirms products 1 and 3 but not 2, as the expected marks below
    // show. Product 2 keeps its INSERT and UPDATE_FOTO flags, and its photo gets no web id.
    sim.SetFault("EnviaProduto", {.Kind = TFaultKind::Partial, .ConfirmEvery = 2});
    Run();
    EXPECT_EQ(Produtos(), "1:NNNN:1001,2:SNSN:-,3:NNNN:1002");
    EXPECT_EQ(db->Scalar("SELECT string_agg(ID || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) "
                         "FROM PRODUTO_FOTO"),
              "11:1001,12:-,13:1002");
    // the next run sends the product still pending, alone
    sim.ClearFaults();
    Run();
    ASSERT_EQ(sim.RequestCount("EnviaProduto"), 2u);
    EXPECT_EQ(Valor(1).rfind(R"({"ownsObjects":true,"listHelper":[{"id":2,)", 0), 0u);
    // Exactly one product in the second body. The confirmed products 1 and 3 are not sent again.
    EXPECT_EQ(Count(Valor(1), R"("stringEstoque")"), 1u);
    // Product 2 gets 1003 and not 1002, because the simulated numbering goes on across requests.
    EXPECT_EQ(Produtos(), "1:NNNN:1001,2:NNNN:1003,3:NNNN:1002");
}

// A row the ERP refuses in the write-back (here a trigger) is left pending alone: the rows
// confirmed before and after it keep their web ids and cleared flags, and so do the photos.
TEST_F(ProductsTest, AWriteBackRefusedForOneRowKeepsTheOthersMarks) {
    InsertProdutos(3);
    // The trigger refuses only the update that gives product 2 a web id. Product 2's other
    // updates, and the rows of products 1 and 3, still go through.
    db->Exec(
        "UPDATE PRODUTOS SET UPDATE_FOTO = 'S';"
        "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, ORDEM) VALUES (11, 1, 1), (12, 2, 1), (13, 3, 1);"
        "CREATE FUNCTION QV_RECUSA_2() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.ID = 2 AND NEW.ID_SERVIDOR IS NOT NULL THEN RAISE EXCEPTION 'produto 2 recusado'; END IF; "
        "RETURN NEW; END $$;"
        "CREATE TRIGGER QV_RECUSA_2 BEFORE UPDATE ON PRODUTOS FOR EACH ROW EXECUTE FUNCTION QV_RECUSA_2()");
    // The destructor drops the function with CASCADE, which also drops a trigger still attached to
    // it. This runs even when an ASSERT ends the test early, so later tests never meet the
    // trigger.
    struct TDrop {
        ~TDrop() { db->Exec("DROP FUNCTION IF EXISTS QV_RECUSA_2() CASCADE"); }
    } drop;
    EXPECT_EQ(Run(),
              (Lines{"Produto Qtd Reg: 3", "Atualiza Lista Produto", "Enviando Produto", "Retorno Produto - ",
                     "Atualiza Retorno Produto", "Finaliza Produto", "Produto Qtd Reg: 0"}));
    // Product 3 keeps the web id it was confirmed with (1003). The refused row does not shift the
    // ids of the rows after it.
    EXPECT_EQ(Produtos(), "1:NNNN:1001,2:SNSN:-,3:NNNN:1003");
    // Photo 12 still gets its web id. Only product 2's own row stays pending.
    EXPECT_EQ(db->Scalar("SELECT string_agg(ID || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) "
                         "FROM PRODUTO_FOTO"),
              "11:1001,12:1002,13:1003");
    // The write-back failure is logged once for the refused row, and that log line carries the
    // database's error text.
    const Lines failed =
        LogLines("EnviaProduto: write-back of id 2 in PRODUTOS failed, the row stays pending");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("produto 2 recusado"), std::string::npos);
    // Rows 1 and 3 log no write-back failure, so the prefix matches this one line only.
    EXPECT_EQ(LogLines("EnviaProduto: write-back of id").size(), 1u);
    // once the ERP takes it, the next run sends that product alone
    db->Exec("DROP TRIGGER QV_RECUSA_2 ON PRODUTOS");
    Run();
    ASSERT_EQ(sim.RequestCount("EnviaProduto"), 2u);
    EXPECT_EQ(Valor(1).rfind(R"({"ownsObjects":true,"listHelper":[{"id":2,)", 0), 0u);
    EXPECT_EQ(Produtos(), "1:NNNN:1001,2:NNNN:1002,3:NNNN:1003");
}

// A reply without data (null, a failed exchange) writes nothing back; the run goes on.
TEST_F(ProductsTest, EmptyReplyKeepsTheFlagsAndTheRunGoesOn) {
    // Arrange prepares the simulated service for the first EnviaProduto request of one case.
    struct Case {
        const char* Name;
        std::function<void(peersim::TPeerSim&)> Arrange;
    };
    // The Times = 1 faults and the queued replies affect only the first request. The kind "U" step
    // that follows gets a normal reply that confirms the product.
    const Case cases[] = {
        {"data null",
         [](peersim::TPeerSim& s) { s.QueueReply("EnviaProduto", 200, R"({"success":true,"data":null})"); }},
        {"empty list",
         [](peersim::TPeerSim& s) {
             s.QueueReply("EnviaProduto", 200,
                          R"({"success":true,"data":{"ownsObjects":true,"listHelper":[]}})");
         }},
        {"success false",
         [](peersim::TPeerSim& s) { s.SetFault("EnviaProduto", {.Kind = TFaultKind::Failure, .Times = 1}); }},
        {"not JSON",
         [](peersim::TPeerSim& s) { s.SetFault("EnviaProduto", {.Kind = TFaultKind::NotJson, .Times = 1}); }},
    };
    // The product is flagged INSERT and UPDATE, so both steps select it in the same run.
    db->Exec("INSERT INTO PRODUTOS (ID, NOME, WEB, INSERT, UPDATE) VALUES (1, 'a', 'S', 'S', 'S')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Requests are cleared so that each case counts only its own two EnviaProduto requests.
        sim.ClearRequests();
        c.Arrange(sim);
        // the kind "U" step runs after it and sends the product again (with a normal reply)
        const Lines expected = {"Produto Qtd Reg: 1",       "Atualiza Lista Produto", "Enviando Produto",
                                "Retorno Produto - ",       "Finaliza Produto",       "Produto Qtd Reg: 1",
                                "Atualiza Lista Produto",   "Enviando Produto",       "Retorno Produto - ",
                                "Atualiza Retorno Produto", "Finaliza Produto"};
        // In the kind "I" step "Atualiza Retorno Produto" is missing, because that reply writes
        // nothing back. The run still goes on to the kind "U" step.
        EXPECT_EQ(Run(), expected);
        EXPECT_EQ(sim.RequestCount("EnviaProduto"), 2u);
        // Only the flags are compared. The web id the second step stores can differ from case to
        // case.
        EXPECT_EQ(Produtos().substr(0, 7), "1:NNNN:");
        // The product is flagged again for the next case, and its web id is cleared.
        db->Exec("UPDATE PRODUTOS SET INSERT = 'S', UPDATE = 'S', ID_SERVIDOR = NULL");
    }
}

TEST_F(ProductsTest, ReplyThatIsNotAProductListStopsTheRun) {
    db->Exec("INSERT INTO PRODUTOS (ID, NOME, WEB, INSERT, UPDATE) VALUES (1, 'a', 'S', 'S', 'S')");
    // "data" is an array, not an object, so the worker cannot read it as a product list. The run
    // ends with the error line.
    sim.QueueReply("EnviaProduto", 200, R"({"success":true,"data":[1,2]})");
    const Lines expected = {"Produto Qtd Reg: 1", "Atualiza Lista Produto", "Enviando Produto",
                            "Retorno Produto - ", "Erro Produto - The input value is not a valid Object"};
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(sim.RequestCount("EnviaProduto"), 1u);  // the kind "U" step did not run
    // Both flags stay on, because nothing was written back and the kind "U" step never ran.
    EXPECT_EQ(Produtos(), "1:SSNN:-");
    EXPECT_EQ(lastPosition, 0);
}

// Stock names become column names of the selection: only names of real PRODUTOS columns pass,
// quoted; anything else ends the run with the error line before any product is read.
TEST_F(ProductsTest, StockNamesMustBeColumnsOfProdutos) {
    db->Exec(
        "INSERT INTO PRODUTOS (ID, NOME, WEB, INSERT, LOJA, DEPOSITO) VALUES (1, 'a', 'S', 'S', 4.25, "
        "1)");
    struct Case {
        const char* Name;
        bool Accepted;
    };
    // Only a name equal, ignoring case, to a real PRODUTOS column is accepted. A name that adds
    // SQL, a quoted name and an unknown column are all refused.
    const Case cases[] = {
        {"LOJA,(SELECT 1) AS X", false},
        {"LOJA;DROP TABLE PRODUTOS;--", false},
        {"\"LOJA\"", false},
        {"VITRINE", false},
        {"loja", true},
        {"Deposito", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only this case's stock name remains. The INSERT flag is set again, because an accepted
        // case clears it.
        db->Exec("TRUNCATE ESTOQUE; UPDATE PRODUTOS SET INSERT = 'S'");
        sim.ClearRequests();
        // The name goes in as a parameter, so the text reaches ESTOQUE exactly as written.
        const auto conn = db->Connect();
        auto q = conn->GetQruery();
        q->SetSQL("INSERT INTO ESTOQUE (NOME, STATUS) VALUES (:NOME, 'A')");
        q->ParamByName("NOME").AsString(c.Name);
        q->ExecSQL();
        const Lines lines = Run();
        if (c.Accepted) {
            ASSERT_EQ(sim.RequestCount("EnviaProduto"), 1u);
            // The stock text keeps the spelling from ESTOQUE. "loja" reads the LOJA column (4.25);
            // "Deposito" reads DEPOSITO (1).
            const std::string stock = std::string(c.Name) + (c.Name[0] == 'l' ? "=4.25," : "=1,");
            EXPECT_NE(Valor().find(R"("stringEstoque":")" + stock + R"(")"), std::string::npos) << Valor();
        } else {
            // The error is the only line: the run ends before even the count line of the kind "I"
            // step.
            EXPECT_EQ(lines, Lines{"Erro Produto - Stock name '" + std::string(c.Name) +
                                   "' is not a column of PRODUTOS"});
            // No request of any kind is made, not even to the photo publishing.
            EXPECT_EQ(sim.RequestCount(), 0u);
            EXPECT_EQ(Produtos(), "1:SNNN:-");
        }
    }
    // The table and its single row are still there after the names that carried SQL.
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM PRODUTOS"), "1");
}

TEST_F(ProductsTest, EverySwitchOnRunsInsertedThenUpdated) {
    db->Exec(
        "INSERT INTO PRODUTOS (ID, NOME, WEB, INSERT, UPDATE) VALUES (1, 'a', 'S', 'S', 'N'), "
        "(2, 'b', 'S', 'N', 'S'), (3, 'c', 'S', 'S', 'S')");
    // the first reply confirms nothing, so product 3 is sent by both steps
    sim.QueueReply("EnviaProduto", 200, R"({"success":true,"data":null})");
// QV_SYNC_SWITCHES applies QV_ON to each switch, so every sync switch is set to true. Run then
// expects a zero-count photo line for every kind and for the logo.
#define QV_ON(name) settings.name = true;
    QV_SYNC_SWITCHES(QV_ON)
#undef QV_ON
    const Lines expected = {"Produto Qtd Reg: 2",       "Atualiza Lista Produto", "Enviando Produto",
                            "Retorno Produto - ",       "Finaliza Produto",       "Produto Qtd Reg: 2",
                            "Atualiza Lista Produto",   "Enviando Produto",       "Retorno Produto - ",
                            "Atualiza Retorno Produto", "Finaliza Produto"};
    // Product 1 (INSERT only) stays pending, because the first reply confirms nothing. Product 3,
    // flagged for both, goes in both requests. The second reply gives products 2 and 3 the web ids
    // 1001 and 1002.
    EXPECT_EQ(Run(), expected);
    std::vector<std::string> order;
    // Even with every switch on, the only requests are the two EnviaProduto requests, kind "I"
    // then kind "U".
    for (const auto& r : sim.Requests()) order.push_back(r.Resource);
    EXPECT_EQ(order, (std::vector<std::string>{"EnviaProduto", "EnviaProduto"}));
    EXPECT_EQ(Valor(0).rfind(R"({"ownsObjects":true,"listHelper":[{"id":1,)", 0), 0u);
    // In the first body product 3 comes right after product 1's object closes.
    EXPECT_NE(Valor(0).find(R"(]}},{"id":3,)"), std::string::npos);
    EXPECT_EQ(Valor(1).rfind(R"({"ownsObjects":true,"listHelper":[{"id":2,)", 0), 0u);
    EXPECT_EQ(Produtos(), "1:SNNN:-,2:NNNN:1001,3:NNNN:1002");
}

TEST_F(ProductsTest, SwitchOffOrNoWebServiceHostDoesNothing) {
    db->Exec("INSERT INTO PRODUTOS (ID, NOME, WEB, INSERT) VALUES (1, 'a', 'S', 'S')");
    // The switch is off and the product is flagged, but the run writes no line.
    settings.SITE_SINC_PRODUTO = false;
    EXPECT_TRUE(Run().empty());
    settings.SITE_SINC_PRODUTO = true;
    // With the switch on again but no web service host, nothing runs either, and the product keeps
    // its flag.
    settings.SITE_RDW_HOST = "";
    EXPECT_TRUE(Run().empty());
    EXPECT_EQ(sim.RequestCount(), 0u);
    EXPECT_EQ(Produtos(), "1:SNNN:-");
}

// The details of a batch are read together; each product still gets the rows of its own
// statement in that statement's order, also when updates have moved rows out of id order.
TEST_F(ProductsTest, BatchedDetailsMatchEachProductsOwnStatement) {
    InsertProdutos(3);
    // Several detail rows are updated after they are inserted. An update writes a new row version
    // in PostgreSQL, which can move the row out of id order in a sequential scan.
    db->Exec(
        "UPDATE PRODUTOS SET UPDATE_FOTO = 'S', UPDATE_ACOMPANHAMENTO = 'S' WHERE ID <> 2;"
        "INSERT INTO PRODUTO_CODIGO (ID, ID_PRODUTO, CODIGO) VALUES (1, 3, 'a'), (2, 1, 'b'), (3, 3, 'c'), "
        "(4, 1, 'd'), (5, 2, 'e'), (6, 3, 'f');"
        "UPDATE PRODUTO_CODIGO SET NOME = 'movido' WHERE ID IN (1, 4);"
        "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, ORDEM) VALUES (7, 1, 1), (8, 3, 1), (9, 1, 2), (10, 2, 1);"
        "UPDATE PRODUTO_FOTO SET ORDEM = 5 WHERE ID = 7;"
        "INSERT INTO PRODUTO_GRUPO_ACOMPANHAMENTO (ID, ID_PRODUTO, TIPO, QTD) VALUES (1, 1, 'U', 1);"
        "INSERT INTO PRODUTO_ACOMPANHAMENTO (ID, ID_PRODUTO_GRUPO_ACOMPANHAMENTO, ID_PRODUTO) VALUES "
        "(11, 1, 3), (12, 1, 1), (13, 1, 3), (14, 1, 2);"
        "UPDATE PRODUTO_ACOMPANHAMENTO SET PRECO = 1 WHERE ID = 11;");
    // with the planner's own choice (index scans), and with sequential scans only (physical order)
    for (const bool seqScan : {false, true}) {
        SCOPED_TRACE(seqScan ? "sequential scans" : "planner's choice");
        // Database-level settings apply to connections opened after them, which includes the
        // worker's own connections. The flags are set again because the first pass cleared them.
        if (seqScan)
            db->Exec("ALTER DATABASE " + db->Name() +
                     " SET enable_indexscan = off;"
                     "ALTER DATABASE " +
                     db->Name() +
                     " SET enable_bitmapscan = off;"
                     "UPDATE PRODUTOS SET INSERT = 'S', UPDATE_FOTO = 'S', UPDATE_ACOMPANHAMENTO = 'S' "
                     "WHERE ID <> 2;"
                     "UPDATE PRODUTOS SET INSERT = 'S' WHERE ID = 2");
        sim.ClearRequests();
        Run();
        // The body of this pass's only EnviaProduto request, because the requests were cleared
        // just before.
        const std::string body = Valor();
        // what each product's own statement returns, in its order, as the body writes it
        const auto conn = db->Connect();
        auto q = conn->GetQruery();
        // These are the statements run for one product's photos, side dishes and codes. Running
        // them here gives the rows, in the order, that each product is expected to carry.
        const char* const single[] = {
            "SELECT * FROM PRODUTO_FOTO WHERE ID_PRODUTO=:ID_PRODUTO",
            "SELECT PA.*,PGA.TIPO,PGA.QTD,PGA.ID_GRUPO_ACOMPANHAMENTO\nFROM PRODUTO_ACOMPANHAMENTO PA\n"
            "INNER JOIN PRODUTO_GRUPO_ACOMPANHAMENTO PGA ON (PA.ID_PRODUTO_GRUPO_ACOMPANHAMENTO = PGA.ID)\n"
            "WHERE PA.ID_PRODUTO=:ID_PRODUTO",
            "SELECT *\nFROM PRODUTO_CODIGO\nWHERE ID_PRODUTO=:ID_PRODUTO"};
        const char* const keys[] = {R"("foto":{"ownsObjects":true,"listHelper":[)",
                                    R"("acompanhamento":{"ownsObjects":true,"listHelper":[)",
                                    R"("produtoCodigo":{"ownsObjects":true,"listHelper":[)"};
        for (int id = 1; id <= 3; ++id) {
            // The product's object is found by its id followed by "id_Grupo". This keeps a detail
            // row whose "id" has the same value from matching.
            const size_t at = body.find(R"({"id":)" + std::to_string(id) + R"(,"id_Grupo")");
            ASSERT_NE(at, std::string::npos);
            for (int k = 0; k < 3; ++k) {
                SCOPED_TRACE(std::to_string(id) + " " + keys[k]);
                std::string expected;
                // Product 2 has UPDATE_FOTO and UPDATE_ACOMPANHAMENTO off, so its photo and side
                // dish lists must be empty.
                if (id != 2 || k == 2) {  // product 2 has both flags off: only its codes travel
                    q->SetSQL(single[k]);
                    q->ParamByName("ID_PRODUTO").AsInteger(id);
                    q->Open();
                    for (; !q->Eof(); q->Next())
                        expected += R"({"id":)" + q->FieldByName("ID").AsString() + ",";
                }
                // The list is the text from the key, searched from this product's object on, up to
                // its closing "]}". Each `{"id":N,` prefix in it is then collected in order.
                const size_t from = body.find(keys[k], at) + std::string(keys[k]).size();
                const std::string list = body.substr(from, body.find("]}", from) - from);
                std::string got;
                for (size_t p = list.find(R"({"id":)"); p != std::string::npos;
                     p = list.find(R"({"id":)", p + 1))
                    got += list.substr(p, list.find(',', p) - p + 1);
                EXPECT_EQ(got, expected);
            }
        }
        // without index scans the moved rows come out of id order
        if (seqScan) {
            // Product 3's codes are ids 1, 3 and 6. Id 1 was updated, so a sequential scan returns
            // 3, 6, 1. The body must follow that order, not id order.
            EXPECT_LT(body.find(R"({"id":3,"idProduto":3,)"), body.find(R"({"id":6,"idProduto":3,)"));
            EXPECT_LT(body.find(R"({"id":6,"idProduto":3,)"), body.find(R"({"id":1,"idProduto":3,)"));
        }
    }
    // RESET ALL removes the scan settings, so later tests' connections use the planner's own
    // choice again.
    db->Exec("ALTER DATABASE " + db->Name() + " RESET ALL");
}

}  // namespace
