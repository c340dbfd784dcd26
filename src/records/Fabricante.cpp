/*
 * Expands QV_RECORD_INFO for TFabricante and starts Cliente and Servidor at "N".
 */
#include "records/Fabricante.h"

namespace qv {

QV_RECORD_INFO(TFabricante, QV_TFABRICANTE_FIELDS)

TFabricante::TFabricante() : FCliente("N"), FServidor("N") {}

}  // namespace qv
