/*
 * Posts a sale's stock and writes its totals on the connection as it stands, with no transaction
 * or savepoint of its own. BaixaEstoqueVenda walks the sale's stock-moving items: a product with
 * BAIXA_NA_VENDA 'S' is lowered itself, and any other through its PRODUTO__COMP rows. Each
 * lowering goes through Movimenta, which reduces the balance column named by the stock location
 * and records the movement in MOV_PRODUTO. The sale is then marked finished. Movimenta logs its
 * own errors and carries on, so the sale is still marked finished after a failed movement.
 * TotalizaVenda turns unreadable sums into 0 and writes totals and taxes to SAIDA.
 */
#include "client/thread/SaleTotals.h"

#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "app/SyncSettings.h"
#include "shared/Clock.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/SqlIdentifier.h"
#include "shared/TextUtil.h"

namespace qv {

namespace {

// Only live items that move stock, in ID order.
const char* const kItensEstoque =
    "SELECT * FROM SAIDA_PRODUTO\n"
    "WHERE EXCLUIDO = 'N' AND MOVIMENTA_ESTOQUE = 'S' AND ID_SAIDA=:ID_SAIDA\n"
    "ORDER BY ID";
const char* const kBaixaNaVenda = "SELECT BAIXA_NA_VENDA FROM PRODUTOS WHERE ID=:ID";
const char* const kComponentes = "SELECT * FROM PRODUTO__COMP WHERE ID_PRODUTO=:ID_PRODUTO";
const char* const kFinalizaVenda = "UPDATE SAIDA\nSET FINALIZADA='S'\nWHERE ID=:ID";

const char* const kNomeEstoque = "SELECT NOME FROM ESTOQUE WHERE ID=:ID_ESTOQUE";
const char* const kInsereMovimento =
    "INSERT INTO MOV_PRODUTO\n"
    "(ID_PRODUTO,ID_MOVIMENTACAO,TIPO,QUANTIDADE,DESCRICAO,ID_ESTOQUE,SALDO_ESTOQUE,DATA,HORA)\n"
    "VALUES(:ID_PRODUTO,:ID_MOVIMENTACAO,:TIPO,:QUANTIDADE,:DESCRICAO,:ID_ESTOQUE,:SALDO_ESTOQUE,:DATA,:"
    "HORA)";

// Every posting takes stock out of this location.
constexpr int64_t kEstoqueVenda = 1;

// Each sum query ends at "EXCLUIDO =" or "CANCELADO=" and gets kNao appended in TotalizaVenda, so
// only rows marked 'N' are summed.
const char* const kSomaTotal =
    "SELECT SUM(QTD*PRECO) AS TOTAL FROM SAIDA_PRODUTO WHERE ID_SAIDA=:ID_SAIDA AND EXCLUIDO =";
const char* const kSomaDesconto =
    "SELECT SUM(VALOR_DESCONTO) AS DESCONTO FROM SAIDA_PRODUTO WHERE ID_SAIDA=:ID_SAIDA AND EXCLUIDO =";
const char* const kSomaAcrescimo =
    "SELECT SUM(OUTROS) AS ACRESCIMO FROM SAIDA_PRODUTO WHERE ID_SAIDA=:ID_SAIDA AND EXCLUIDO =";
const char* const kSomaFrete =
    "SELECT SUM(FRETE) AS FRETE FROM SAIDA_PRODUTO WHERE ID_SAIDA=:ID_SAIDA AND EXCLUIDO =";
const char* const kSomaSeguro =
    "SELECT SUM(SEGURO) AS SEGURO FROM SAIDA_PRODUTO WHERE ID_SAIDA=:ID_SAIDA AND EXCLUIDO =";
const char* const kSomaPagamentos =
    "SELECT SUM(VALOR) AS VALOR FROM TP_FINALIZACAO WHERE ID_SAIDA=:ID_SAIDA AND CANCELADO=";
const char* const kNao = "'N'";
// PIS and COFINS are summed only over items with CST '01', and ICMS only over CST '000'.
const char* const kSomaPisCofins =
    "SELECT SUM(VALOR_COFINS) AS VALOR_COFINS,SUM(VALOR_PIS) AS VALOR_PIS\n"
    "FROM SAIDA_PRODUTO\n"
    "WHERE CSTPISCOFINSSAIDA='01' AND EXCLUIDO = 'N' AND ID_SAIDA=:ID_SAIDA";
const char* const kSomaIcms =
    "SELECT SUM(BASE_CALC_ICMS) AS BASE_CALC_ICMS,SUM(VALOR_ICMS) AS VALOR_ICMS\n"
    "FROM SAIDA_PRODUTO\n"
    "WHERE CST='000' AND EXCLUIDO = 'N' AND ID_SAIDA=:ID_SAIDA";
const char* const kGravaTotal = "UPDATE SAIDA SET TOTAL=:TOTAL WHERE ID=:ID";
const char* const kGravaDesconto = "UPDATE SAIDA SET DESCONTO=:DESCONTO WHERE ID=:ID";
const char* const kGravaImpostos =
    "UPDATE SAIDA\n"
    "SET "
    "VALOR_COFINS=:VALOR_COFINS,VALOR_PIS=:VALOR_PIS,BASE_CALC_ICMS=:BASE_CALC_ICMS,VALOR_ICMS=:VALOR_ICMS,"
    "VALOR_REAL=:VALOR_REAL,VALOR_TOTAL_PRODUTOS=:VALOR_TOTAL_PRODUTOS\n"
    "WHERE ID=:ID";

void SelecionaBase(IDBConnection& con) {
    // Sets the settings' database on every call, whatever the connection already holds.
    con.SetCNPJ(SyncSettings().CONEXAO.Base);
}

// The PRODUTOS column holding the balance of a stock location, quoted. Its name comes from
// ESTOQUE.NOME: it must name a real column of PRODUTOS (as the server folds an unquoted name).
std::string ColunaEstoque(IDBConnection& con, int64_t idEstoque) {
    auto q = con.GetQruery();
    q->SetSQL(kNomeEstoque);
    q->ParamByName("ID_ESTOQUE").AsInteger(idEstoque);
    q->Open();
    // An unknown location throws, and Movimenta logs it as a failed movement.
    if (q->Eof()) throw EDatabaseError("Stock location " + std::to_string(idEstoque) + " does not exist");
    const std::string nome = Trim(q->FieldByName("NOME").AsString());
    // The trimmed name is checked against the PRODUTOS columns by TTableColumns before Movimenta
    // splices it into SQL.
    return TTableColumns(*q, "PRODUTOS").Quoted(nome, "Stock name");
}

// One movement: the balance goes down by the quantity and the movement is recorded with the
// balance after it. Errors are logged and the posting goes on.
void Movimenta(IDBConnection& con, int64_t idSaida, int64_t idProduto, double quantidade) {
    try {
        // Looked up again for every movement, that is once per item or component.
        const std::string coluna = ColunaEstoque(con, kEstoqueVenda);
        auto q = con.GetQruery();
        // A column name cannot be a parameter, so it is joined into the text, while the quantity
        // and the product are bound.
        q->SetSQL("UPDATE PRODUTOS SET " + coluna + " = " + coluna + " - :QUANTIDADE WHERE ID=:ID_PRODUTO");
        q->ParamByName("QUANTIDADE").AsFloat(quantidade);
        q->ParamByName("ID_PRODUTO").AsInteger(idProduto);
        q->ExecSQL();
        // Read back after the UPDATE so SALDO_ESTOQUE holds the balance after the movement: 10
        // less 3 records 7, and a missing product records 0.
        q->SetSQL("SELECT " + coluna + " FROM PRODUTOS WHERE ID=:ID");
        q->ParamByName("ID").AsInteger(idProduto);
        q->Open();
        const double saldo = q->Eof() ? 0 : q->Field(0).AsFloat();
        const TDateTime agora = Now();
        q->SetSQL(kInsereMovimento);
        q->ParamByName("ID_PRODUTO").AsInteger(idProduto);
        q->ParamByName("ID_MOVIMENTACAO").AsInteger(idSaida);
        // 'S' marks an outgoing movement.
        q->ParamByName("TIPO").AsString("S");
        q->ParamByName("QUANTIDADE").AsFloat(quantidade);
        q->ParamByName("DESCRICAO").AsString("VENDA");
        q->ParamByName("ID_ESTOQUE").AsInteger(kEstoqueVenda);
        q->ParamByName("SALDO_ESTOQUE").AsFloat(saldo);
        q->ParamByName("DATA").AsDate(DateOf(agora));
        q->ParamByName("HORA").AsTime(TimeOf(agora));
        q->ExecSQL();
    } catch (const std::exception& e) {
        // Swallowed, so the caller's loop goes on with the next item or component.
        WriteErrorLog(std::string("Erro ao inserir na tabela mov_produto - ") + e.what());
    }
}

// One sum of the sale, 0 when it cannot be read or covers no rows.
double Soma(IDBConnection& con, const std::string& sql, int64_t idSaida, const char* campo) {
    try {
        auto q = con.GetQruery();
        q->SetSQL(sql);
        q->ParamByName("ID_SAIDA").AsInteger(idSaida);
        q->Open();
        // 0 when there is no row or on any error.
        return q->Eof() ? 0 : q->FieldByName(campo).AsFloat();
    } catch (const std::exception&) {
        return 0;
    }
}

// Two sums read by one statement, each 0 when it cannot be read.
std::pair<double, double> Somas(IDBConnection& con, const std::string& sql, int64_t idSaida,
                                const char* campo1, const char* campo2) {
    std::pair<double, double> out{0, 0};
    try {
        auto q = con.GetQruery();
        q->SetSQL(sql);
        q->ParamByName("ID_SAIDA").AsInteger(idSaida);
        q->Open();
        // No row returns both sums as 0.
        if (q->Eof()) return out;
        // Each field is read on its own, so one unreadable field still keeps the other.
        try {
            out.first = q->FieldByName(campo1).AsFloat();
        } catch (const std::exception&) {
        }
        try {
            out.second = q->FieldByName(campo2).AsFloat();
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
    }
    return out;
}

}  // namespace

double RoundCents(double value) {
    const double x = value * 100;
    // At |x| of 2^52 or more a double holds no fractional part, so rounding would change nothing;
    // non-finite values also pass through.
    if (!std::isfinite(x) || std::fabs(x) >= 4503599627370496.0) return value;  // 2^52
    // nearbyint rounds halfway cases to even in the default rounding mode
    return std::nearbyint(x) * 0.01;
}

bool BaixaEstoqueVenda(IDBConnection& con, int64_t idSaida) {
    try {
        SelecionaBase(con);
        auto itens = con.GetQruery();
        itens->SetSQL(kItensEstoque);
        itens->ParamByName("ID_SAIDA").AsInteger(idSaida);
        itens->Open();
        // Prepared once and reopened for each item with a new ID.
        auto produto = con.GetQruery();
        produto->SetSQL(kBaixaNaVenda);
        for (; !itens->Eof(); itens->Next()) {
            const int64_t idProduto = itens->FieldByName("ID_PRODUTO").AsInteger();
            const double qtd = itens->FieldByName("QTD").AsFloat();
            produto->ParamByName("ID").AsInteger(idProduto);
            produto->Open();
            // A missing product gives "", which takes the component path below.
            const std::string baixa = produto->Eof() ? "" : produto->FieldByName("BAIXA_NA_VENDA").AsString();
            // Only an exact "S" lowers the product itself; anything else lowers its components,
            // and a product without components moves nothing.
            if (baixa == "S") {
                Movimenta(con, idSaida, idProduto, qtd);
                continue;
            }
            try {
                auto comp = con.GetQruery();
                comp->SetSQL(kComponentes);
                comp->ParamByName("ID_PRODUTO").AsInteger(idProduto);
                comp->Open();
                // Each component's quantity is scaled by the item's: 0.2 per unit sold 3 times
                // lowers 0.6.
                for (; !comp->Eof(); comp->Next())
                    Movimenta(con, idSaida, comp->FieldByName("ID_MATERIA_PRIMA").AsInteger(),
                              comp->FieldByName("QUANTIDADE").AsFloat() * qtd);
            } catch (const std::exception& e) {
                // A failed component lookup is logged and the next item still runs.
                WriteErrorLog(std::string("Erro ao alterar estoques dos produtos compostos - ") + e.what());
            }
        }
        auto fim = con.GetQruery();
        fim->SetSQL(kFinalizaVenda);
        fim->ParamByName("ID").AsInteger(idSaida);
        fim->ExecSQL();
        // True even when single movements failed, since Movimenta only logs them.
        return true;
    } catch (const std::exception& e) {
        // False when reading items or products or the finishing UPDATE throws; movements already
        // made stay in place.
        WriteErrorLog(std::string("Erro ao Finalizar Venda - ") + e.what());
        return false;
    }
}

void TotalizaVenda(IDBConnection& con, int64_t idSaida) {
    // With no transaction here, each UPDATE stands on its own, and one that throws leaves the
    // earlier ones written.
    SelecionaBase(con);
    const std::string n = kNao;
    const double t = Soma(con, kSomaTotal + n, idSaida, "TOTAL");
    const double d = Soma(con, kSomaDesconto + n, idSaida, "DESCONTO");
    const double a = Soma(con, kSomaAcrescimo + n, idSaida, "ACRESCIMO");
    const double f = Soma(con, kSomaFrete + n, idSaida, "FRETE");
    const double g = Soma(con, kSomaSeguro + n, idSaida, "SEGURO");

    auto q = con.GetQruery();
    q->SetSQL(kGravaTotal);
    // Total is products plus extras, less discount, plus freight and insurance: t=100, a=5, d=10,
    // f=2, g=0 gives 97.
    q->ParamByName("TOTAL").AsFloat(RoundCents(t + a - d + f + g));
    q->ParamByName("ID").AsInteger(idSaida);
    q->ExecSQL();
    // The same query object is reused, so parameters are bound again after each SetSQL.
    q->SetSQL(kGravaDesconto);
    q->ParamByName("DESCONTO").AsFloat(RoundCents(d));
    q->ParamByName("ID").AsInteger(idSaida);
    q->ExecSQL();

    // VALOR_REAL takes the sum of uncancelled payments, read after the totals are written.
    const double p = Soma(con, kSomaPagamentos + n, idSaida, "VALOR");
    const auto [cofins, pis] = Somas(con, kSomaPisCofins, idSaida, "VALOR_COFINS", "VALOR_PIS");
    const auto [base, icms] = Somas(con, kSomaIcms, idSaida, "BASE_CALC_ICMS", "VALOR_ICMS");

    q->SetSQL(kGravaImpostos);
    q->ParamByName("VALOR_COFINS").AsFloat(cofins);
    q->ParamByName("VALOR_PIS").AsFloat(pis);
    q->ParamByName("BASE_CALC_ICMS").AsFloat(base);
    q->ParamByName("VALOR_ICMS").AsFloat(icms);
    q->ParamByName("VALOR_REAL").AsFloat(p);
    // The products sum is written unrounded, unlike TOTAL and DESCONTO.
    q->ParamByName("VALOR_TOTAL_PRODUTOS").AsFloat(t);
    q->ParamByName("ID").AsInteger(idSaida);
    q->ExecSQL();
}

}  // namespace qv
