/*
 * Expands QV_RECORD_INFO for TGrupoAcompanhamento and starts Cliente and Servidor at "N".
 */
#include "records/GrupoAcompanhamento.h"

namespace qv {

QV_RECORD_INFO(TGrupoAcompanhamento, QV_TGRUPOACOMPANHAMENTO_FIELDS)

TGrupoAcompanhamento::TGrupoAcompanhamento() : FCliente("N"), FServidor("N") {}

}  // namespace qv
