/*
 * Registers record info for the four product record types and gives new photos and products "N"
 * for Cliente and Servidor. It also appends copies of child records to a product's three lists.
 */
#include "records/Produto.h"

namespace qv {

QV_RECORD_INFO(TProdutoFoto, QV_TPRODUTOFOTO_FIELDS)
QV_RECORD_INFO(TProdutoCodigo, QV_TPRODUTOCODIGO_FIELDS)
QV_RECORD_INFO(TProdutoAcompanhamento, QV_TPRODUTOACOMPANHAMENTO_FIELDS)
QV_RECORD_INFO(TProduto, QV_TPRODUTO_FIELDS)

TProdutoFoto::TProdutoFoto() : FCliente("N"), FServidor("N") {}

// Only Cliente and Servidor get a value here, the same two fields the photo constructor above sets
// to "N".
TProduto::TProduto() : FCliente("N"), FServidor("N") {}

// Update, Servidor, IdCliente and IdServidor are not copied: the new photo keeps its own
// defaults for them.
TProdutoFoto& TProduto::AdicionarProdutoFoto(const TProdutoFoto& oProdutoFoto) {
    // Add() appends the new photo first, and its fields are then set one by one. The returned
    // reference therefore names the list's element, not the argument.
    TProdutoFoto& f = FFoto.Add();
    f.SetId(oProdutoFoto.Id());
    f.SetId_Produto(oProdutoFoto.Id_Produto());
    f.SetFoto(oProdutoFoto.Foto());
    f.SetPrincipal(oProdutoFoto.Principal());
    f.SetOrdem(oProdutoFoto.Ordem());
    f.SetDescricao(oProdutoFoto.Descricao());
    f.SetInsert(oProdutoFoto.Insert());
    f.SetCliente(oProdutoFoto.Cliente());
    f.SetFotoDescricao(oProdutoFoto.FotoDescricao());
    f.SetFotoDescricao2(oProdutoFoto.FotoDescricao2());
    f.SetFilial(oProdutoFoto.Filial());
    return f;
}

// Copies all five fields of TProdutoCodigo, so the new code matches the argument field for field.
TProdutoCodigo& TProduto::AdicionarProdutoCodigo(const TProdutoCodigo& oProdutoCodigo) {
    TProdutoCodigo& c = FProdutoCodigo.Add();
    c.SetId(oProdutoCodigo.Id());
    c.SetIdProduto(oProdutoCodigo.IdProduto());
    c.SetCodigo(oProdutoCodigo.Codigo());
    c.SetNome(oProdutoCodigo.Nome());
    c.SetMultiplicador(oProdutoCodigo.Multiplicador());
    return c;
}

// Copies all eleven fields into the new side dish, including Tipo, Qtd and IdGrupoAcompanhamento,
// which come from the group link.
TProdutoAcompanhamento& TProduto::AdicionarProdutoAcompanhamento(
    const TProdutoAcompanhamento& oProdutoAcompanhamento) {
    TProdutoAcompanhamento& a = FAcompanhamento.Add();
    a.SetId(oProdutoAcompanhamento.Id());
    a.SetIdProdutoGrupoAcompanhamento(oProdutoAcompanhamento.IdProdutoGrupoAcompanhamento());
    a.SetIdProduto(oProdutoAcompanhamento.IdProduto());
    a.SetPreco(oProdutoAcompanhamento.Preco());
    a.SetDescricao(oProdutoAcompanhamento.Descricao());
    a.SetIdProdutoAcompanhamento(oProdutoAcompanhamento.IdProdutoAcompanhamento());
    a.SetFixo(oProdutoAcompanhamento.Fixo());
    a.SetTipo(oProdutoAcompanhamento.Tipo());
    a.SetQtd(oProdutoAcompanhamento.Qtd());
    a.SetIdGrupoAcompanhamento(oProdutoAcompanhamento.IdGrupoAcompanhamento());
    a.SetAtivo(oProdutoAcompanhamento.Ativo());
    return a;
}

}  // namespace qv
