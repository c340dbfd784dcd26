/*
 * Posts a sale's stock movements and writes its totals, working inside the caller's open
 * transaction or opening one of its own when there is none. BaixaEstoqueVenda runs every
 * stock-moving item through TEstoques under one savepoint and then marks SAIDA finished.
 * TotalizaVenda reads sums of items and payments, each read isolated by Guardado, and writes them
 * with three UPDATEs. Both call SelecionaBase first, which switches database only when needed
 * because switching closes the connection. RoundCents rounds money to cents.
 */
#include "client/thread/SaleStockAndTotals.h"

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/SyncSettings.h"
#include "client/thread/MovimentoEstoque.h"
#include "shared/Clock.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/SqlIdentifier.h"
#include "shared/TextUtil.h"

namespace qv {

namespace {

// Only live items that move stock, in ID order, so movements are posted in item order.
const char* const kItensEstoque =
    "SELECT * FROM SAIDA_PRODUTO\n"
    "WHERE EXCLUIDO = 'N' AND MOVIMENTA_ESTOQUE = 'S' AND ID_SAIDA=:ID_SAIDA\n"
    "ORDER BY ID";
const char* const kFinalizaVenda = "UPDATE SAIDA\nSET FINALIZADA='S'\nWHERE ID=:ID";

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

// Selects the settings' database, unless the connection already has it: selecting closes the
// connection, which would end the transaction the sale is being written in.
void SelecionaBase(IDBConnection& con) {
    if (con.CNPJ() != SyncSettings().CONEXAO.Base) con.SetCNPJ(SyncSettings().CONEXAO.Base);
}

// A read guarded on its own: inside a transaction under a savepoint, so that a failing read
// leaves the sale's transaction usable. A lost connection is not guarded.
template <class F>
void Guardado(IDBConnection& con, F&& ler) {
    try {
        std::optional<TSavepoint> sp;
        // The savepoint is opened only inside a transaction; outside one the read runs bare.
        if (con.InTransaction()) sp.emplace(con);
        ler();
        // Commit is reached only on success, so an exception leaves the savepoint uncommitted as
        // it unwinds.
        if (sp) sp->Commit();
    } catch (const std::exception&) {
        // Only a lost connection propagates; any other error is swallowed and the caller keeps its
        // default result.
        if (!con.Connected()) throw;
    }
}

// One sum of the sale, 0 when it cannot be read or covers no rows.
double Soma(IDBConnection& con, const std::string& sql, int64_t idSaida, const char* campo) {
    double out = 0;
    Guardado(con, [&] {
        auto q = con.GetQruery();
        q->SetSQL(sql);
        q->ParamByName("ID_SAIDA").AsInteger(idSaida);
        q->Open();
        // out stays 0 when there is no row or the read fails inside Guardado.
        if (!q->Eof()) out = q->FieldByName(campo).AsFloat();
    });
    return out;
}

// Two sums read by one statement, each 0 when it cannot be read.
std::pair<double, double> Somas(IDBConnection& con, const std::string& sql, int64_t idSaida,
                                const char* campo1, const char* campo2) {
    std::pair<double, double> out{0, 0};
    Guardado(con, [&] {
        auto q = con.GetQruery();
        q->SetSQL(sql);
        q->ParamByName("ID_SAIDA").AsInteger(idSaida);
        q->Open();
        // Returns from the lambda only, leaving both sums 0.
        if (q->Eof()) return;
        // Each field is read on its own, so one unreadable field still keeps the other.
        try {
            out.first = q->FieldByName(campo1).AsFloat();
        } catch (const std::exception&) {
        }
        try {
            out.second = q->FieldByName(campo2).AsFloat();
        } catch (const std::exception&) {
        }
    });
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
    SelecionaBase(con);
    // Inside the sale's transaction, or in one of its own when called alone.
    std::optional<TTransaction> propria;
    // A transaction of its own only when the caller has none; it is committed at the end if the
    // connection survives.
    if (!con.InTransaction()) propria.emplace(con);
    bool ok = true;
    try {
        // One savepoint around all movements and the finish flag, so a failure anywhere undoes
        // them together.
        TSavepoint sp(con);
        auto itens = con.GetQruery();
        itens->SetSQL(kItensEstoque);
        itens->ParamByName("ID_SAIDA").AsInteger(idSaida);
        itens->Open();
        TEstoques estoques(con);
        // One timestamp serves every movement of this sale.
        const TDateTime agora = Now();
        TMovimentoEstoque venda;
        venda.Movimentacao = idSaida;
        venda.Descricao = "VENDA";
        venda.Data = DateOf(agora);
        venda.Hora = TimeOf(agora);
        for (; !itens->Eof(); itens->Next())
            estoques.MovimentaProduto(itens->FieldByName("ID_PRODUTO").AsInteger(),
                                      itens->FieldByName("QTD").AsFloat(), {{kEstoqueVenda, false}}, venda);
        auto fim = con.GetQruery();
        fim->SetSQL(kFinalizaVenda);
        fim->ParamByName("ID").AsInteger(idSaida);
        fim->ExecSQL();
        sp.Commit();
    } catch (const std::exception& e) {
        // With the function's own transaction, even a lost connection is logged and reported as
        // false.
        if (!con.Connected() && !propria) throw;  // the sale's transaction is lost
        WriteErrorLog(std::string("Erro ao Finalizar Venda - ") + e.what());
        ok = false;
    }
    // Committed even after a failed posting, since the failure stayed inside the savepoint.
    if (propria && con.Connected()) propria->Commit();
    return ok;
}

// Reads the item sums first, writes TOTAL and DESCONTO, then reads payments and taxes and writes
// them in one final UPDATE.
void TotalizaVenda(IDBConnection& con, int64_t idSaida) {
    SelecionaBase(con);
    std::optional<TTransaction> propria;
    if (!con.InTransaction()) propria.emplace(con);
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
    // Reached only when every UPDATE succeeded; a failing update raises before this commit.
    if (propria) propria->Commit();
}

}  // namespace qv
