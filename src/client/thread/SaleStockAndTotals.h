#pragma once
// Finishing a sale written to SAIDA, SAIDA_PRODUTO and TP_FINALIZACAO: its stock movements and
// its totals. Both work inside the connection's open transaction (the sale's own), or in a
// transaction of their own when called outside one, on the ERP database of the settings.
#include <cstdint>

#include "shared/DBConnection.h"

namespace qv {

// Takes every stock-moving item of the sale out of stock location 1 (the product itself, or its
// components for a product made of components), records each movement in MOV_PRODUTO and marks
// the sale finished. Errors are written to the error log and what they interrupted is undone
// (a savepoint per movement, one around the whole posting); false when the posting ended on one.
// A connection lost inside the caller's transaction raises.
bool BaixaEstoqueVenda(IDBConnection& con, int64_t idSaida);

// Derives the sale's totals and tax sums from its items and payments and writes them into its
// SAIDA row. A sum that cannot be read counts as 0 (read under a savepoint inside a
// transaction); a failing update raises.
void TotalizaVenda(IDBConnection& con, int64_t idSaida);

// Rounds to two decimals, a value exactly halfway going to the even cent. Values too large for
// cents to be told apart are returned unchanged.
double RoundCents(double value);

}  // namespace qv
