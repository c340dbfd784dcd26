/*
 * Expands QV_RECORD_INFO for TFrete and starts Cliente and Servidor at "N".
 */
#include "records/Frete.h"

namespace qv {

QV_RECORD_INFO(TFrete, QV_TFRETE_FIELDS)

TFrete::TFrete() : FCliente("N"), FServidor("N") {}

}  // namespace qv
