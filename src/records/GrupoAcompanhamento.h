/*
 * Declares TGrupoAcompanhamento from its X-macro list through QV_RECORD, with the registration
 * tail appended. Qtd is Real, Cancelado, Tipo and Web are Strings, and every entry has a column
 * string.
 */
#pragma once
#include "records/RegistrationFields.h"

namespace qv {

// A side-dish group (table GRUPO_ACOMPANHAMENTO).
#define QV_TGRUPOACOMPANHAMENTO_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")               \
    X(qv::fld::String, Nome, "NOME")            \
    X(qv::fld::String, Cancelado, "CANCELADO")  \
    X(qv::fld::String, Tipo, "TIPO")            \
    X(qv::fld::Real, Qtd, "QTD")                \
    X(qv::fld::String, Web, "WEB")              \
    QV_REGISTRATION_TAIL_FIELDS(X)

class TGrupoAcompanhamento {
public:
    TGrupoAcompanhamento();
    QV_RECORD(TGrupoAcompanhamento, QV_TGRUPOACOMPANHAMENTO_FIELDS)
};

}  // namespace qv
