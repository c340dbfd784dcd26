/*
 * Writes stock movements inside the record's open transaction. TEstoques reuses one query, FQ, for
 * every statement, so each step sets its SQL and parameters before opening it. MovimentaProduto
 * decides which products move: the product itself, or its components scaled by the quantity. It
 * then calls Movimenta once per product and step, in order. Movimenta finds the balance column
 * from the stock location's name, updates that balance and inserts the MOV_PRODUTO row under one
 * savepoint. It logs and swallows any error except a lost connection.
 */
#include "client/thread/MovimentoEstoque.h"

#include <exception>
#include <vector>

#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/StepOutcome.h"
#include "shared/TextUtil.h"

namespace qv {

namespace {

const char* const kNomeEstoque = "SELECT NOME FROM ESTOQUE WHERE ID=:ID_ESTOQUE";
const char* const kBaixaNaVenda = "SELECT BAIXA_NA_VENDA FROM PRODUTOS WHERE ID=:ID";
const char* const kComponentes = "SELECT * FROM PRODUTO__COMP WHERE ID_PRODUTO=:ID_PRODUTO ORDER BY ID";
const char* const kInsereMovimento =
    "INSERT INTO MOV_PRODUTO\n"
    "(ID_PRODUTO,ID_MOVIMENTACAO,TIPO,QUANTIDADE,DESCRICAO,ID_ESTOQUE,SALDO_ESTOQUE,DATA)\n"
    "VALUES(:ID_PRODUTO,:ID_MOVIMENTACAO,:TIPO,:QUANTIDADE,:DESCRICAO,:ID_ESTOQUE,:SALDO_ESTOQUE,:DATA)";
const char* const kInsereMovimentoHora =
    "INSERT INTO MOV_PRODUTO\n"
    "(ID_PRODUTO,ID_MOVIMENTACAO,TIPO,QUANTIDADE,DESCRICAO,ID_ESTOQUE,SALDO_ESTOQUE,DATA,HORA)\n"
    "VALUES(:ID_PRODUTO,:ID_MOVIMENTACAO,:TIPO,:QUANTIDADE,:DESCRICAO,:ID_ESTOQUE,:SALDO_ESTOQUE,:DATA,:"
    "HORA)";

}  // namespace

TEstoques::TEstoques(IDBConnection& con) : FCon(con), FQ(con.GetQruery()) {}

TEstoques::~TEstoques() = default;

// The location's trimmed NOME is the PRODUTOS column name. It goes through FColunas->Quoted before
// being spliced into the UPDATE text, with "Stock name" labelling it there.
std::string TEstoques::Coluna(int64_t estoque) {
    FQ->SetSQL(kNomeEstoque);
    FQ->ParamByName("ID_ESTOQUE").AsInteger(estoque);
    FQ->Open();
    // Raised inside Movimenta's try, so an unknown location is logged and skipped like any other
    // failed movement.
    if (FQ->Eof()) throw EDatabaseError("Stock location " + std::to_string(estoque) + " does not exist");
    const std::string nome = Trim(FQ->FieldByName("NOME").AsString());
    // Built from the query on the first call only; later calls reuse the same column list.
    if (!FColunas) FColunas.emplace(*FQ, "PRODUTOS");
    return FColunas->Quoted(nome, "Stock name");
}

void TEstoques::Movimenta(const TMovimentoEstoque& m) {
    try {
        // Not committed when an exception leaves the block, so the balance change and the movement
        // row are undone together.
        TSavepoint sp(FCon);
        const std::string c = Coluna(m.Estoque);
        // The balance right after this movement, whatever else changes the row later.
        FQ->SetSQL("UPDATE PRODUTOS SET " + c + " = " + c + (m.Entrada ? " + " : " - ") +
                   ":QUANTIDADE WHERE ID=:ID_PRODUTO RETURNING " + c);
        FQ->ParamByName("QUANTIDADE").AsFloat(m.Quantidade);
        FQ->ParamByName("ID_PRODUTO").AsInteger(m.Produto);
        FQ->Open();
        // The RETURNING value is the balance after this change. A balance of 10 with an exit of 3
        // gives 7, written as SALDO_ESTOQUE. When no PRODUTOS row has the ID, 0 is written and the
        // row is still inserted.
        const double saldo = FQ->Eof() ? 0.0 : FQ->Field(0).AsFloat();
        // The HORA column is named only in the statement used when a time is given.
        FQ->SetSQL(m.Hora ? kInsereMovimentoHora : kInsereMovimento);
        FQ->ParamByName("ID_PRODUTO").AsInteger(m.Produto);
        FQ->ParamByName("ID_MOVIMENTACAO").AsInteger(m.Movimentacao);
        FQ->ParamByName("TIPO").AsString(m.Entrada ? "E" : "S");
        FQ->ParamByName("QUANTIDADE").AsFloat(m.Quantidade);
        FQ->ParamByName("DESCRICAO").AsString(m.Descricao);
        FQ->ParamByName("ID_ESTOQUE").AsInteger(m.Estoque);
        FQ->ParamByName("SALDO_ESTOQUE").AsFloat(saldo);
        FQ->ParamByName("DATA").AsDate(m.Data);
        if (m.Hora) FQ->ParamByName("HORA").AsTime(*m.Hora);
        FQ->ExecSQL();
        sp.Commit();
    } catch (const std::exception& e) {
        // A lost connection is passed on. Any other error is logged and counted, and the caller
        // goes on.
        if (!FCon.Connected()) throw;  // the record's transaction is lost with the connection
        // Which movement failed, so that the stock can be mended by hand; counted in the status.
        const std::string qual = m.Descricao + " " + std::to_string(m.Movimentacao) + ": produto " +
                                 std::to_string(m.Produto) + ", estoque " + std::to_string(m.Estoque);
        WriteErrorLog(std::string("Erro ao inserir na tabela mov_produto - ") + e.what() + " (" + qual + ")");
        NoteStockFailure(qual);
    }
}

// A product with components A (quantity 2) and B (0.5), moved with qtd 3, moves A by 6 and B by
// 1.5. Each of these goes through every step of passos, so two steps make four Movimenta calls.
void TEstoques::MovimentaProduto(int64_t p, double qtd, std::initializer_list<TPassoEstoque> passos,
                                 const TMovimentoEstoque& modelo) {
    struct TMovido {
        int64_t Produto;
        double Qtd;
    };
    std::vector<TMovido> movidos;
    FQ->SetSQL(kBaixaNaVenda);
    FQ->ParamByName("ID").AsInteger(p);
    FQ->Open();
    // Read outside the try, so an error here reaches the caller. A product with no row takes the
    // components path.
    if (!FQ->Eof() && FQ->FieldByName("BAIXA_NA_VENDA").AsString() == "S") {
        movidos.push_back({p, qtd});
    } else {
        try {
            TSavepoint sp(FCon);
            FQ->SetSQL(kComponentes);
            FQ->ParamByName("ID_PRODUTO").AsInteger(p);
            FQ->Open();
            for (; !FQ->Eof(); FQ->Next())
                movidos.push_back({FQ->FieldByName("ID_MATERIA_PRIMA").AsInteger(),
                                   FQ->FieldByName("QUANTIDADE").AsFloat() * qtd});
            sp.Commit();
        } catch (const std::exception& e) {
            if (!FCon.Connected()) throw;
            WriteErrorLog(std::string("Erro ao alterar estoques dos produtos compostos - ") + e.what());
            // Nothing moves for the item, not even components read before the failure.
            return;
        }
    }
    for (const TMovido& mv : movidos) {
        for (const TPassoEstoque& passo : passos) {
            // A fresh copy of modelo per movement keeps the record, date and description while
            // product, quantity, location and direction change.
            TMovimentoEstoque m = modelo;
            m.Produto = mv.Produto;
            m.Quantidade = mv.Qtd;
            m.Estoque = passo.Estoque;
            m.Entrada = passo.Entrada;
            Movimenta(m);
        }
    }
}

}  // namespace qv
