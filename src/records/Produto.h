#pragma once
#include "shared/RecordJson.h"

namespace qv {

// One photo's data of a product (table PRODUTO_FOTO); the image itself is published by file
// transfer. `Insert` and `Cliente` are "S" on upload and `Filial` is the product's branch, so
// those have no column of their own.
#define QV_TPRODUTOFOTO_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")                          \
    X(qv::fld::Integer, Id_Produto, "ID_PRODUTO")          \
    X(qv::fld::String, Foto, "")                           \
    X(qv::fld::String, Principal, "PRINCIPAL")             \
    X(qv::fld::Integer, Ordem, "ORDEM")                    \
    X(qv::fld::String, Descricao, "DESCRICAO")             \
    X(qv::fld::String, Insert, "")                         \
    X(qv::fld::String, Update, "")                         \
    X(qv::fld::String, Cliente, "")                        \
    X(qv::fld::String, FotoDescricao, "FOTO_DESCRICAO")    \
    X(qv::fld::String, FotoDescricao2, "FOTO_DESCRICAO2")  \
    X(qv::fld::String, Servidor, "")                       \
    X(qv::fld::String, Filial, "")                         \
    X(qv::fld::Integer, IdCliente, "")                     \
    X(qv::fld::Integer, IdServidor, "")

class TProdutoFoto {
public:
    TProdutoFoto();
    QV_RECORD(TProdutoFoto, QV_TPRODUTOFOTO_FIELDS)
};

// An extra code of a product with its name and multiplier (table PRODUTO_CODIGO).
#define QV_TPRODUTOCODIGO_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")                     \
    X(qv::fld::Integer, IdProduto, "ID_PRODUTO")      \
    X(qv::fld::String, Codigo, "CODIGO")              \
    X(qv::fld::String, Nome, "NOME")                  \
    X(qv::fld::Real, Multiplicador, "MULTIPLICADOR")

class TProdutoCodigo {
public:
    QV_RECORD(TProdutoCodigo, QV_TPRODUTOCODIGO_FIELDS)
};

// A side dish offered with a product (PRODUTO_ACOMPANHAMENTO joined with the group link
// PRODUTO_GRUPO_ACOMPANHAMENTO, which gives TIPO, QTD and ID_GRUPO_ACOMPANHAMENTO).
#define QV_TPRODUTOACOMPANHAMENTO_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")                                                         \
    X(qv::fld::Integer, IdProdutoGrupoAcompanhamento, "ID_PRODUTO_GRUPO_ACOMPANHAMENTO")  \
    X(qv::fld::Integer, IdProduto, "ID_PRODUTO")                                          \
    X(qv::fld::Real, Preco, "PRECO")                                                      \
    X(qv::fld::String, Descricao, "DESCRICAO")                                            \
    X(qv::fld::Integer, IdProdutoAcompanhamento, "ID_PRODUTO_ACOMPANHAMENTO")             \
    X(qv::fld::String, Fixo, "FIXO")                                                      \
    X(qv::fld::String, Tipo, "TIPO")                                                      \
    X(qv::fld::Real, Qtd, "QTD")                                                          \
    X(qv::fld::Integer, IdGrupoAcompanhamento, "ID_GRUPO_ACOMPANHAMENTO")                 \
    X(qv::fld::String, Ativo, "ATIVO")

class TProdutoAcompanhamento {
public:
    QV_RECORD(TProdutoAcompanhamento, QV_TPRODUTOACOMPANHAMENTO_FIELDS)
};

// A product published on the web store (table PRODUTOS) with its photos, extra codes and side
// dishes. `StringEstoque` is built from the active stocks; `Cliente`, `Servidor`, `IdCliente`
// and `IdServidor` are not read from the row.
#define QV_TPRODUTO_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")                                           \
    X(qv::fld::Integer, Id_Grupo, "ID_GRUPO")                               \
    X(qv::fld::Integer, Id_Secao, "ID_SECAO")                               \
    X(qv::fld::String, Nome, "NOME")                                        \
    X(qv::fld::String, Codigo, "CODIGO")                                    \
    X(qv::fld::String, Eliminado, "ELIMINADO")                              \
    X(qv::fld::Real, Estoque, "ESTOQUE")                                    \
    X(qv::fld::String, StringEstoque, "")                                   \
    X(qv::fld::String, Web, "WEB")                                          \
    X(qv::fld::Real, Preco_Web, "PRECO_WEB")                                \
    X(qv::fld::Real, Preco_Compartivo_Web, "PRECO_COMPARATIVO_WEB")         \
    X(qv::fld::String, Oferta_Web, "OFERTA_WEB")                            \
    X(qv::fld::String, Nome_Web, "NOME_WEB")                                \
    X(qv::fld::String, Descricao_Web, "DESCRICAO_WEB")                      \
    X(qv::fld::String, Descricao_Detalhada_Web, "DESCRICAO_DETALHADA_WEB")  \
    X(qv::fld::Real, Margem_Estoque_Sinc, "MARGEM_ESTOQUE_SINC")            \
    X(qv::fld::Integer, Id_Fabricante, "ID_FABRICANTE")                     \
    X(qv::fld::String, Nome_Fabricante, "NOME_FABRICANTE")                  \
    X(qv::fld::Integer, Ranking_Vendas, "RANKING_VENDAS")                   \
    X(qv::fld::String, AtivoCardapio, "ATIVO_CARDAPIO")                     \
    X(qv::fld::Real, PrecoVenda, "PRECO_VENDA")                             \
    X(qv::fld::Real, PrecoVenda1, "PRECO_VENDA1")                           \
    X(qv::fld::Real, PrecoVenda2, "PRECO_VENDA2")                           \
    X(qv::fld::Real, PrecoVenda3, "PRECO_VENDA3")                           \
    X(qv::fld::Real, PrecoVenda4, "PRECO_VENDA4")                           \
    X(qv::fld::Real, PrecoVenda5, "PRECO_VENDA5")                           \
    X(qv::fld::Real, PrecoVenda6, "PRECO_VENDA6")                           \
    X(qv::fld::Real, PrecoVenda7, "PRECO_VENDA7")                           \
    X(qv::fld::Real, PrecoVenda8, "PRECO_VENDA8")                           \
    X(qv::fld::Real, PrecoVenda9, "PRECO_VENDA9")                           \
    X(qv::fld::Real, PrecoVenda10, "PRECO_VENDA10")                         \
    X(qv::fld::String, Unidade, "UNIDADE")                                  \
    X(qv::fld::String, sAcompanhamento, "ACOMPANHAMENTO")                   \
    X(qv::fld::String, Insert, "INSERT")                                    \
    X(qv::fld::String, Update, "UPDATE")                                    \
    X(qv::fld::String, Update_Foto, "UPDATE_FOTO")                          \
    X(qv::fld::String, Update_Acompanhamento, "UPDATE_ACOMPANHAMENTO")      \
    X(qv::fld::String, Cliente, "")                                         \
    X(qv::fld::String, Servidor, "")                                        \
    X(qv::fld::String, Filial, "FILIAL")                                    \
    X(qv::fld::Integer, IdCliente, "")                                      \
    X(qv::fld::Integer, IdServidor, "")                                     \
    X(qv::fld::List<TProdutoFoto>, Foto, "")                                \
    X(qv::fld::List<TProdutoCodigo>, ProdutoCodigo, "")                     \
    X(qv::fld::List<TProdutoAcompanhamento>, Acompanhamento, "")

class TProduto {
public:
    TProduto();
    // Each appends a new record to its list and copies fields of the argument into it (see the
    // .cpp for which); the caller keeps the argument.
    TProdutoFoto& AdicionarProdutoFoto(const TProdutoFoto& oProdutoFoto);
    TProdutoCodigo& AdicionarProdutoCodigo(const TProdutoCodigo& oProdutoCodigo);
    TProdutoAcompanhamento& AdicionarProdutoAcompanhamento(const TProdutoAcompanhamento& oProdutoAcompanhamento);
    QV_RECORD(TProduto, QV_TPRODUTO_FIELDS)
};

}  // namespace qv
