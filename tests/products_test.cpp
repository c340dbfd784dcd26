// The products channel's worker end to end: real database, simulated web service.
#include <gtest/gtest.h>

#include <functional>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadEnviaProduto.h"
#include "shared/AppConfig.h"
#include "support/RecordingView.h"
#include "support/TestSupport.h"

using namespace qv;
using peersim::TFaultKind;

namespace {

const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";

using Lines = std::vector<std::string>;

class ProductsTest : public ::testing::Test {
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
        db->Exec("TRUNCATE PRODUTOS, ESTOQUE, PRODUTO_FOTO, PRODUTO_CODIGO, PRODUTO_ACOMPANHAMENTO, "
                 "PRODUTO_GRUPO_ACOMPANHAMENTO RESTART IDENTITY");
        settings = TSyncSettings{};
        settings.CONEXAO.Base = db->Name();
        settings.SITE_RDW_HOST = sim.WebHost();
        settings.SITE_RDW_PORT = sim.WebPortText();
        settings.SITE_RDW_BASE = kCnpj;
        settings.SITE_SINC_PRODUTO = true;
    }
    void TearDown() override {
        SetSyncSettings(TSyncSettings{});
        SetAppConfig(TAppConfig{});
    }

    // One run of the worker with the settings as they stand; the memo lines without the time.
    Lines Run() {
        SetSyncSettings(settings);
        qvtest::RecordingView view;
        TfrmQuorvel frm(&view);
        TThreadEnviaProduto::Create(false, &frm);
        frm.WaitChannelIdle(TChannel::Produtos);
        Lines lines;
        for (const auto& l : frm.MemoLines(TChannel::Produtos))
            lines.push_back(l.rfind("10:00:00 - ", 0) == 0 ? l.substr(11) : "+" + l);
        lastStatus = frm.StatusText(TChannel::Produtos);
        lastPosition = frm.ProgressPosition(TChannel::Produtos);
        return lines;
    }
    std::string lastStatus;
    int lastPosition = -1;

    std::string Valor(size_t i = 0) {
        const auto reqs = sim.Requests("EnviaProduto");
        if (reqs.size() <= i) return "<no request>";
        return reqs[i].Valor;
    }
    // ID:INSERT UPDATE UPDATE_FOTO UPDATE_ACOMPANHAMENTO:ID_SERVIDOR of every product.
    std::string Produtos() {
        return db->Scalar("SELECT string_agg(ID || ':' || \"INSERT\" || \"UPDATE\" || UPDATE_FOTO || UPDATE_ACOMPANHAMENTO "
                          "|| ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) FROM PRODUTOS");
    }
    // n products flagged INSERT, ids 1..n, with no details.
    void InsertProdutos(int n) {
        db->Exec("INSERT INTO PRODUTOS (ID, NOME, WEB, \"INSERT\") SELECT g, 'Produto ' || g, 'S', 'S' "
                 "FROM generate_series(1, " + std::to_string(n) + ") AS g");
    }
    static size_t Count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
        return n;
    }
};
qvtest::TestDatabase* ProductsTest::db = nullptr;

const Lines kOneBatch = {"Produto Qtd Reg: 2", "Atualiza Lista Produto", "Enviando Produto", "Retorno Produto - ",
                         "Atualiza Retorno Produto", "Finaliza Produto", "Produto Qtd Reg: 0"};

TEST_F(ProductsTest, SmallBatchCarriesStockPhotosCodesAndSideDishesAndWritesBackTheWebIds) {
    db->Exec(
        "INSERT INTO ESTOQUE (ID, NOME, STATUS) VALUES (1, 'LOJA', 'A'), (2, 'VITRINE', 'I'), (3, 'DEPOSITO', 'A');"
        "INSERT INTO PRODUTOS (ID, ID_GRUPO, ID_SECAO, NOME, CODIGO, ELIMINADO, ESTOQUE, WEB, PRECO_WEB, "
        "PRECO_COMPARATIVO_WEB, OFERTA_WEB, NOME_WEB, DESCRICAO_WEB, DESCRICAO_DETALHADA_WEB, MARGEM_ESTOQUE_SINC, "
        "ID_FABRICANTE, NOME_FABRICANTE, RANKING_VENDAS, ATIVO_CARDAPIO, PRECO_VENDA, PRECO_VENDA1, PRECO_VENDA10, "
        "UNIDADE, ACOMPANHAMENTO, \"INSERT\", \"UPDATE\", UPDATE_FOTO, UPDATE_ACOMPANHAMENTO, FILIAL, LOJA, DEPOSITO) "
        "VALUES "
        "(7, 3, 2, '  Pão de queijo  ', ' 789 ', 'N', 15.5, 'S', 12.9, 14.5, 'S', ' Pão \"mineiro\" ', ' Assado/frio ', "
        "'Linha 1  ', 2, 4, ' Moinho ', 10, 'S', 11.5, 10.75, 9, 'UN', 'S', 'S', 'N', 'S', 'S', '001', 12.5, 3),"
        "(9, NULL, NULL, 'Sem nada', NULL, NULL, NULL, 'S', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL, NULL, NULL, 'S', 'N', 'N', 'N', NULL, NULL, NULL),"
        "(8, 1, 1, 'Fora da web', '1', 'N', 1, 'N', 1, 1, 'N', '', '', '', 0, 0, '', 0, 'S', 1, 1, 1, 'UN', 'N', 'S', "
        "'S', 'S', 'S', '000', 1, 1),"
        "(0, 1, 1, 'Zero', '0', 'N', 1, 'S', 1, 1, 'N', '', '', '', 0, 0, '', 0, 'S', 1, 1, 1, 'UN', 'N', 'S', 'S', 'S', "
        "'S', '000', 1, 1);"
        // photos: two of product 7 (the second first in id order), one of product 9 whose flag is off
        "INSERT INTO PRODUTO_FOTO (ID, ID_PRODUTO, PRINCIPAL, ORDEM, DESCRICAO, FOTO, FOTO_DESCRICAO, FOTO_DESCRICAO2) "
        "VALUES (21, 7, 'S', 1, 'Frente', '\\x0102', '7_1.webp', '7_1b.webp'), (22, 7, 'N', 2, NULL, NULL, NULL, NULL), "
        "(23, 9, 'S', 1, 'x', NULL, NULL, NULL);"
        "INSERT INTO PRODUTO_CODIGO (ID, ID_PRODUTO, CODIGO, NOME, MULTIPLICADOR) VALUES "
        "(31, 7, '7890001', 'Caixa', 12), (32, 7, '7890002', 'Meia dúzia', 0.5), (33, 8, 'x', 'x', 1);"
        "INSERT INTO PRODUTO_GRUPO_ACOMPANHAMENTO (ID, ID_PRODUTO, ID_GRUPO_ACOMPANHAMENTO, TIPO, QTD) VALUES "
        "(41, 7, 5, 'U', 1), (42, 7, 6, 'M', 2.5);"
        "INSERT INTO PRODUTO_ACOMPANHAMENTO (ID, ID_PRODUTO_GRUPO_ACOMPANHAMENTO, ID_PRODUTO, PRECO, DESCRICAO, "
        "ID_PRODUTO_ACOMPANHAMENTO, FIXO, ATIVO) VALUES "
        "(51, 42, 7, 2.5, 'Catupiry', 100, 'N', 'S'), (52, 41, 7, 0, 'Sem sal', 101, 'S', 'N'), "
        "(53, 41, 9, 1, 'x', 102, 'N', 'S');");
    EXPECT_EQ(Run(), kOneBatch);
    EXPECT_EQ(lastStatus, "Produto");
    EXPECT_EQ(lastPosition, 0);
    ASSERT_EQ(sim.RequestCount("EnviaProduto"), 1u);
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
    EXPECT_EQ(db->Scalar("SELECT string_agg(ID || ':' || coalesce(ID_SERVIDOR::text, '-'), ',' ORDER BY ID) "
                         "FROM PRODUTO_FOTO"),
              "21:1001,22:1002,23:-");
}

}  // namespace
