#pragma once
#include "shared/RecordJson.h"

namespace qv {

// A side dish chosen for an order line. The columns are those of PEDIDO_PRODUTO_ACOMPANHAMENTO
// the download writes the field to; the ids are translated by the download itself.
#define QV_TPEDIDOPRODUTOACOMPANHAMENTO_FIELDS(X) \
    X(qv::fld::Integer, Id, "")                       \
    X(qv::fld::Integer, IdPedido, "")                 \
    X(qv::fld::Integer, IdProduto, "")                \
    X(qv::fld::Integer, IdProdutoAcompanhamento, "")  \
    X(qv::fld::Real, Preco, "PRECO")                  \
    X(qv::fld::Real, Qtd, "QTD")                      \
    X(qv::fld::String, Eliminado, "ELIMINADO")

class TPedidoProdutoAcompanhamento {
public:
    QV_RECORD(TPedidoProdutoAcompanhamento, QV_TPEDIDOPRODUTOACOMPANHAMENTO_FIELDS)
};

// One line of a web order; the columns are those of PEDIDO_PRODUTO the download writes.
#define QV_TPEDIDOPRODUTO_FIELDS(X) \
    X(qv::fld::Integer, Id, "")                                                      \
    X(qv::fld::Integer, Id_Pedido, "")                                               \
    X(qv::fld::Integer, Id_Produto, "")                                              \
    X(qv::fld::Real, Qtd, "QTD")                                                     \
    X(qv::fld::Real, Valor, "VALOR")                                                 \
    X(qv::fld::Real, Total, "TOTAL")                                                 \
    X(qv::fld::String, Obs, "OBS")                                                   \
    X(qv::fld::String, Nome_Web, "NOME_WEB")                                         \
    X(qv::fld::String, Descricao_Web, "DESCRICAO_WEB")                               \
    X(qv::fld::List<TPedidoProdutoAcompanhamento>, PedidoProdutoAcompanhamento, "")

class TPedidoProduto {
public:
    // Appends a new side dish with Id, IdProduto, IdProdutoAcompanhamento, Preco, Qtd and
    // Eliminado of the argument (IdPedido stays 0); the caller keeps the argument.
    TPedidoProdutoAcompanhamento& AdicionarPedidoProdutoAcompanhamento(
        const TPedidoProdutoAcompanhamento& oPedidoProdutoAcompanhamento);
    QV_RECORD(TPedidoProduto, QV_TPEDIDOPRODUTO_FIELDS)
};

// A web order. The columns are those of PEDIDO the status upload reads into a new record (the
// only fields filled from a row); the download writes PEDIDO by its own statements.
#define QV_TPEDIDOSINC_FIELDS(X) \
    X(qv::fld::Integer, Id, "")                              \
    X(qv::fld::Real, SubTotal, "")                           \
    X(qv::fld::Real, Tx_Entrega, "")                         \
    X(qv::fld::Real, Desconto, "")                           \
    X(qv::fld::Real, Total, "")                              \
    X(qv::fld::String, Cupom_Desconto, "")                   \
    X(qv::fld::String, Obs, "")                              \
    X(qv::fld::String, Cep, "")                              \
    X(qv::fld::String, Logradouro, "")                       \
    X(qv::fld::String, Numero_Endereco, "")                  \
    X(qv::fld::String, Complemento, "")                      \
    X(qv::fld::String, Bairro, "")                           \
    X(qv::fld::String, Cidade, "")                           \
    X(qv::fld::String, Referencia, "")                       \
    X(qv::fld::Date, Data, "")                               \
    X(qv::fld::Time, Hora, "")                               \
    X(qv::fld::String, Finalizado, "")                       \
    X(qv::fld::Integer, Formapag, "")                        \
    X(qv::fld::Real, Troco_Para, "")                         \
    X(qv::fld::String, Status, "STATUS")                     \
    X(qv::fld::String, Numero_Web, "")                       \
    X(qv::fld::DateTime, DtCancelamento, "DT_CANCELAMENTO")  \
    X(qv::fld::String, CpfCnpj, "")                          \
    X(qv::fld::String, Cliente, "")                          \
    X(qv::fld::String, Retirar_Loja, "")                     \
    X(qv::fld::String, Insert, "INSERT")                     \
    X(qv::fld::String, Update, "UPDATE")                     \
    X(qv::fld::String, Filial, "")                           \
    X(qv::fld::Integer, Id_Cliente, "ID")                    \
    X(qv::fld::Integer, Id_Servidor, "ID_SERVIDOR")          \
    X(qv::fld::List<TPedidoProduto>, PedidoProduto, "")

class TPedidoSinc {
public:
    // Appends a copy of the line (Id, Id_Pedido, Id_Produto, Qtd, Valor, Total, Obs, Nome_Web,
    // Descricao_Web) with copies of its side dishes; the caller keeps the argument.
    TPedidoProduto& AdicionarPedidoProduto(const TPedidoProduto& oPedidoProduto);
    QV_RECORD(TPedidoSinc, QV_TPEDIDOSINC_FIELDS)
};

}  // namespace qv
