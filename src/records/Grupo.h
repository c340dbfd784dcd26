/*
 * Declares TGrupo from its X-macro list through QV_RECORD, with the registration tail appended.
 * IdSecao, IdImpressora and OrdemExibicaoSite are Integers, while Cancelado, Web and AtivoCardapio
 * are Strings. Foto is the only entry with an empty column string. Cancellation is kept as an
 * Integer user id with separate Date and Time fields.
 */
#pragma once
#include "records/RegistrationFields.h"

namespace qv {

// A product group of the store's catalogue (table GRUPO).
#define QV_TGRUPO_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")                                          \
    X(qv::fld::String, Descricao, "DESCRICAO")                             \
    X(qv::fld::String, FotoDescricao, "FOTO_DESCRICAO")                    \
    X(qv::fld::Integer, IdSecao, "ID_SECAO")                               \
    X(qv::fld::Integer, IdImpressora, "ID_IMPRESSORA")                     \
    X(qv::fld::String, Cancelado, "CANCELADO")                             \
    X(qv::fld::String, Foto, "")                                           \
    X(qv::fld::Integer, IdUsuarioCancelamento, "ID_USUARIO_CANCELAMENTO")  \
    X(qv::fld::Date, DtCancelamento, "DT_CANCELAMENTO")                    \
    X(qv::fld::Time, HrCancelamento, "HR_CANCELAMENTO")                    \
    X(qv::fld::String, Web, "WEB")                                         \
    X(qv::fld::String, AtivoCardapio, "ATIVO_CARDAPIO")                    \
    X(qv::fld::Integer, OrdemExibicaoSite, "ORDEM_EXIBICAO_SITE")          \
    QV_REGISTRATION_TAIL_FIELDS(X)

class TGrupo {
public:
    TGrupo();
    QV_RECORD(TGrupo, QV_TGRUPO_FIELDS)
};

}  // namespace qv
