/*
 * Declares TBanner, whose members QV_RECORD builds from the X-macro list of field type, name and
 * column string, with the shared registration tail fields appended. Foto is the only entry with an
 * empty column string.
 */
#pragma once
#include "records/RegistrationFields.h"

namespace qv {

// A banner of the web store's home page (table BANNER).
#define QV_TBANNER_FIELDS(X)                                \
    X(qv::fld::Integer, Id, "ID")                           \
    X(qv::fld::Integer, Ordem, "ORDEM")                     \
    X(qv::fld::String, Descricao, "DESCRICAO")              \
    X(qv::fld::String, Foto, "")                            \
    X(qv::fld::String, FotoDescricao, "FOTO_DESCRICAO")     \
    X(qv::fld::String, FotoDescricao2, "FOTO_DESCRICAO2")   \
    X(qv::fld::String, Eliminado, "ELIMINADO")              \
    X(qv::fld::String, Link, "LINK")                        \
    QV_REGISTRATION_TAIL_FIELDS(X)

class TBanner {
public:
    TBanner();
    QV_RECORD(TBanner, QV_TBANNER_FIELDS)
};

}  // namespace qv
