#pragma once

#include "shared/ChangeFlags.h"

// The PRODUTOS columns every product selection of the products worker reads, written once for the
// web service upload and the Pos Controle upload.
#define QV_COLUNAS_PRODUTO                                                                               \
    "ID,ID_GRUPO,NOME,CODIGO,ELIMINADO,ESTOQUE,WEB,PRECO_WEB,PRECO_COMPARATIVO_WEB,OFERTA_WEB,NOME_WEB," \
    "DESCRICAO_WEB,DESCRICAO_DETALHADA_WEB,\n"                                                           \
    "ATIVO_CARDAPIO,NOME_FABRICANTE,ID_FABRICANTE," QV_FLAG_INSERT "," QV_FLAG_UPDATE                    \
    ",FILIAL,UPDATE_FOTO,MARGEM_ESTOQUE_"                                                                \
    "SINC,"                                                                                              \
    "RANKING_VENDAS,ID_SECAO,UPDATE_ACOMPANHAMENTO,UNIDADE,\n"                                           \
    "ACOMPANHAMENTO,PRECO_VENDA,PRECO_VENDA1,PRECO_VENDA2,PRECO_VENDA3,PRECO_VENDA4,PRECO_VENDA5,PRECO_" \
    "VENDA6,"                                                                                            \
    "PRECO_VENDA7,PRECO_VENDA8,PRECO_VENDA9,PRECO_VENDA10"
