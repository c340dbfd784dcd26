/*
 * Expands QV_RECORD_INFO for TGrupo and starts Cliente and Servidor at "N".
 */
#include "records/Grupo.h"

namespace qv {

QV_RECORD_INFO(TGrupo, QV_TGRUPO_FIELDS)

TGrupo::TGrupo() : FCliente("N"), FServidor("N") {}

}  // namespace qv
