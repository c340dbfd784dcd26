/*
 * Declares TFabricante from its X-macro field list through QV_RECORD, with the shared registration
 * tail fields appended after the photo descriptions. Foto is the only entry whose column string is
 * empty. The constructor in Fabricante.cpp starts Cliente and Servidor at "N", though neither
 * appears in this list.
 */
#pragma once
#include "records/RegistrationFields.h"

namespace qv {

// A manufacturer (table FABRICANTE). Its cancellation date and time are both date-times.
#define QV_TFABRICANTE_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")                                          \
    X(qv::fld::String, Nome, "NOME")                                       \
    X(qv::fld::String, Status, "STATUS")                                   \
    X(qv::fld::Integer, IdUsuarioCancelamento, "ID_USUARIO_CANCELAMENTO")  \
    X(qv::fld::DateTime, DtCancelamento, "DT_CANCELAMENTO")                \
    X(qv::fld::DateTime, HrCancelamento, "HR_CANCELAMENTO")                \
    X(qv::fld::String, Foto, "")                                           \
    X(qv::fld::String, FotoDescricao, "FOTO_DESCRICAO")                    \
    X(qv::fld::String, FotoDescricao2, "FOTO_DESCRICAO2")                  \
    QV_REGISTRATION_TAIL_FIELDS(X)

class TFabricante {
public:
    TFabricante();
    QV_RECORD(TFabricante, QV_TFABRICANTE_FIELDS)
};

}  // namespace qv
