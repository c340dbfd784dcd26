#pragma once
// Finishing a sale written to SAIDA, SAIDA_PRODUTO and TP_FINALIZACAO: its stock movements and
// its totals. Both select the ERP database of the settings on the connection given.
#include <cstdint>

#include "shared/DBConnection.h"

namespace qv {

// Takes every stock-moving item of the sale out of stock location 1 (the product itself, or its
// components for a product made of components), records each movement in MOV_PRODUTO and marks
// the sale finished. Errors are written to the error log; false when the posting ended on one.
bool BaixaEstoqueVenda(IDBConnection& con, int64_t idSaida);

// Derives the sale's totals and tax sums from its items and payments and writes them into its
// SAIDA row. A sum that cannot be read counts as 0; a failing update raises.
void TotalizaVenda(IDBConnection& con, int64_t idSaida);

// Rounds to two decimals, a value exactly halfway going to the even cent. Values too large for
// cents to be told apart are returned unchanged.
double RoundCents(double value);

}  // namespace qv
