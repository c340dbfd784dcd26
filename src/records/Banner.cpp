/*
 * Expands QV_RECORD_INFO for TBanner and starts Cliente and Servidor at "N".
 */
#include "records/Banner.h"

namespace qv {

QV_RECORD_INFO(TBanner, QV_TBANNER_FIELDS)

TBanner::TBanner() : FCliente("N"), FServidor("N") {}

}  // namespace qv
