/*
 * Instantiates TSecao's record description from its field list, and starts a new section with
 * Cliente and Servidor set to "N".
 */
#include "records/Secao.h"

namespace qv {

QV_RECORD_INFO(TSecao, QV_TSECAO_FIELDS)

TSecao::TSecao() : FCliente("N"), FServidor("N") {}

}  // namespace qv
