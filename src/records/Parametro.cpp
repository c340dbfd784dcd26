/*
 * Expands QV_RECORD_INFO for TParametro and starts Valida_Estoque_Sinc at "N" and
 * Margem_Estoque_Sinc at 0.
 */
#include "records/Parametro.h"

namespace qv {

QV_RECORD_INFO(TParametro, QV_TPARAMETRO_FIELDS)

TParametro::TParametro() : FValida_Estoque_Sinc("N"), FMargem_Estoque_Sinc(0) {}

}  // namespace qv
