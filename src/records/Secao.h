/*
 * Declares TSecao, a catalogue section record built from one X-macro list: each entry gives a
 * field kind, a member name and a column name (some empty), and the registration fields close the
 * list. The same list feeds QV_RECORD here and QV_RECORD_INFO in the source file, so a field is
 * added or removed in this one place.
 */
#pragma once
#include "records/RegistrationFields.h"

namespace qv {

// A section of the store's catalogue (table SECAO).
#define QV_TSECAO_FIELDS(X)                                              \
    X(qv::fld::Integer, Id, "ID")                                        \
    X(qv::fld::String, Descricao, "DESCRICAO")                           \
    X(qv::fld::String, Eliminado, "ELIMINADO")                           \
    X(qv::fld::Integer, IdUsuarioCancelamento, "ID_USUARIO_CANCELAMENTO") \
    X(qv::fld::Date, DtCancelamento, "DT_CANCELAMENTO")                  \
    X(qv::fld::Time, HrCancelamento, "HR_CANCELAMENTO")                  \
    X(qv::fld::String, Web, "WEB")                                       \
    X(qv::fld::String, Foto, "")                                         \
    X(qv::fld::String, FotoDescricao, "FOTO_DESCRICAO")                  \
    X(qv::fld::String, FotoDescricao2, "FOTO_DESCRICAO2")                \
    X(qv::fld::Integer, OrdemExibicaoSite, "ORDEM_EXIBICAO_SITE")        \
    QV_REGISTRATION_TAIL_FIELDS(X)

class TSecao {
public:
    TSecao();
    QV_RECORD(TSecao, QV_TSECAO_FIELDS)
};

}  // namespace qv
