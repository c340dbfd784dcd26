#pragma once
#include "records/RegistrationFields.h"

namespace qv {

// Freight by distance from the store (table FRETE_RAIO); the average time is never filled.
#define QV_TFRETERAIO_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")               \
    X(qv::fld::Real, De, "DE")                  \
    X(qv::fld::Real, Ate, "ATE")                \
    X(qv::fld::Real, Valor, "VALOR")            \
    X(qv::fld::String, Eliminado, "ELIMINADO")  \
    X(qv::fld::Integer, TempoMedio, "")         \
    QV_REGISTRATION_TAIL_FIELDS(X)

class TFreteRaio {
public:
    TFreteRaio();
    QV_RECORD(TFreteRaio, QV_TFRETERAIO_FIELDS)
};

}  // namespace qv
