#pragma once
// Stock movements, written the same way for Pos Controle sales and telesales orders: a product's
// balance at a stock location goes up or down and a MOV_PRODUTO row records the movement with the
// product's own balance right after it.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "shared/DBConnection.h"
#include "shared/DateTime.h"
#include "shared/SqlIdentifier.h"

namespace qv {

// One movement: its MOV_PRODUTO row but the balance.
struct TMovimentoEstoque {
    int64_t Produto = 0;            // ID_PRODUTO: the product whose balance moves
    int64_t Estoque = 0;            // ID_ESTOQUE: ESTOQUE.NOME names the PRODUTOS column of its balance
    bool Entrada = false;           // true: the balance goes up (TIPO "E"); false: down (TIPO "S")
    double Quantidade = 0;          // QUANTIDADE
    int64_t Movimentacao = 0;       // ID_MOVIMENTACAO: the sale or the telesales order
    std::string Descricao;          // DESCRICAO: "VENDA", "TELEVENDAS"
    TDateTime Data;                 // DATA
    std::optional<TDateTime> Hora;  // HORA, written only when given
};

// Where a moved quantity goes: a stock location and the direction there.
struct TPassoEstoque {
    int64_t Estoque = 0;
    bool Entrada = false;
};

// The stock movements of one record, inside the connection's open transaction.
class TEstoques {
public:
    explicit TEstoques(IDBConnection& con);
    ~TEstoques();

    // One movement under a savepoint of its own, so that the balance and its MOV_PRODUTO row
    // stay or go together. An error is undone and written to the error log ("Erro ao inserir na
    // tabela mov_produto - " + message + " (VENDA 12: produto 4, estoque 1)") and counted for the
    // running step's status once the record commits; the caller goes on with the next movement.
    // Raises only when the connection is lost (the record's transaction is then gone as a whole).
    void Movimenta(const TMovimentoEstoque& m);

    // Moves quantity qtd of product p through every step of `passos`, in order: p itself when it
    // is sold off by itself (BAIXA_NA_VENDA "S"), otherwise each component listed for it in
    // PRODUTO__COMP with the component quantity times qtd (a product without components moves
    // nothing). `modelo` gives the movements' record, date and description. Reading the
    // components is guarded ("Erro ao alterar estoques dos produtos compostos - " + message in the
    // error log, nothing moved for the item); reading BAIXA_NA_VENDA is not.
    void MovimentaProduto(int64_t p, double qtd, std::initializer_list<TPassoEstoque> passos,
                          const TMovimentoEstoque& modelo);

private:
    // The quoted PRODUTOS column holding the balance of a stock location.
    std::string Coluna(int64_t estoque);

    IDBConnection& FCon;
    std::unique_ptr<TQuery> FQ;
    std::optional<TTableColumns> FColunas;  // PRODUTOS' columns, read once
};

}  // namespace qv
