/*
 * Declares TCupomDesconto from its X-macro list through QV_RECORD. The validity date is a Date
 * field, quantity and value are both Real, and the registration tail fields follow the coupon's
 * own.
 */
#pragma once
#include "records/RegistrationFields.h"

namespace qv {

// A discount coupon (table CUPOM_DESCONTO).
#define QV_TCUPOMDESCONTO_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")                  \
    X(qv::fld::String, Codigo, "CODIGO")           \
    X(qv::fld::String, Campanha, "CAMPANHA")       \
    X(qv::fld::Date, DtValidade, "DATA_VALIDADE")  \
    X(qv::fld::Real, Quantidade, "QUANTIDADE")     \
    X(qv::fld::Real, Valor, "VALOR")               \
    X(qv::fld::String, Cancelado, "CANCELADO")     \
    QV_REGISTRATION_TAIL_FIELDS(X)

class TCupomDesconto {
public:
    TCupomDesconto();
    QV_RECORD(TCupomDesconto, QV_TCUPOMDESCONTO_FIELDS)
};

}  // namespace qv
