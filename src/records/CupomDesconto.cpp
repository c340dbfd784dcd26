/*
 * Expands QV_RECORD_INFO for TCupomDesconto and starts Cliente and Servidor at "N".
 */
#include "records/CupomDesconto.h"

namespace qv {

QV_RECORD_INFO(TCupomDesconto, QV_TCUPOMDESCONTO_FIELDS)

TCupomDesconto::TCupomDesconto() : FCliente("N"), FServidor("N") {}

}  // namespace qv
