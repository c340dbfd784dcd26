/*
 * Expands QV_RECORD_INFO for the three order records and implements the two Adicionar methods.
 * Each method calls Add on the parent's list, fills the new element field by field through setters
 * and returns a reference to it. AdicionarPedidoProduto copies side dishes through
 * AdicionarPedidoProdutoAcompanhamento, so a line's nested list is rebuilt one element at a time.
 */
#include "records/Pedido.h"

namespace qv {

QV_RECORD_INFO(TPedidoProdutoAcompanhamento, QV_TPEDIDOPRODUTOACOMPANHAMENTO_FIELDS)
QV_RECORD_INFO(TPedidoProduto, QV_TPEDIDOPRODUTO_FIELDS)
QV_RECORD_INFO(TPedidoSinc, QV_TPEDIDOSINC_FIELDS)

TPedidoProdutoAcompanhamento& TPedidoProduto::AdicionarPedidoProdutoAcompanhamento(
    const TPedidoProdutoAcompanhamento& oPedidoProdutoAcompanhamento) {
    // The element is created first and filled in place, so the reference returned is the list's
    // own element, not the argument.
    TPedidoProdutoAcompanhamento& a = FPedidoProdutoAcompanhamento.Add();
    a.SetId(oPedidoProdutoAcompanhamento.Id());
    a.SetIdProduto(oPedidoProdutoAcompanhamento.IdProduto());
    a.SetIdProdutoAcompanhamento(oPedidoProdutoAcompanhamento.IdProdutoAcompanhamento());
    a.SetPreco(oPedidoProdutoAcompanhamento.Preco());
    a.SetQtd(oPedidoProdutoAcompanhamento.Qtd());
    a.SetEliminado(oPedidoProdutoAcompanhamento.Eliminado());
    return a;
}

// The new line gets its own copies of the side dishes, so freeing the argument afterwards
// leaves it intact.
TPedidoProduto& TPedidoSinc::AdicionarPedidoProduto(const TPedidoProduto& oPedidoProduto) {
    TPedidoProduto& p = FPedidoProduto.Add();
    p.SetId(oPedidoProduto.Id());
    p.SetId_Pedido(oPedidoProduto.Id_Pedido());
    p.SetId_Produto(oPedidoProduto.Id_Produto());
    p.SetQtd(oPedidoProduto.Qtd());
    p.SetValor(oPedidoProduto.Valor());
    p.SetTotal(oPedidoProduto.Total());
    p.SetObs(oPedidoProduto.Obs());
    p.SetNome_Web(oPedidoProduto.Nome_Web());
    p.SetDescricao_Web(oPedidoProduto.Descricao_Web());
    // Only the fields set above reach the copy; any other field of the argument is not carried
    // over.
    for (const auto& a : oPedidoProduto.PedidoProdutoAcompanhamento()) p.AdicionarPedidoProdutoAcompanhamento(a);
    return p;
}

}  // namespace qv

