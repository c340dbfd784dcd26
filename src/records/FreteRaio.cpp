/*
 * Expands QV_RECORD_INFO for TFreteRaio and starts Cliente and Servidor at "N".
 */
#include "records/FreteRaio.h"

namespace qv {

QV_RECORD_INFO(TFreteRaio, QV_TFRETERAIO_FIELDS)

TFreteRaio::TFreteRaio() : FCliente("N"), FServidor("N") {}

}  // namespace qv
