#pragma once
#include "shared/RecordJson.h"

// The fields every registration record ends with, in this order. `Cliente` is set to "S" by
// the upload after the columns are read; `Servidor`, `IdCliente` and `IdServidor` are never
// filled from the ERP (the web service's id comes back in the reply).
#define QV_REGISTRATION_TAIL_FIELDS(X)      \
    X(qv::fld::String, Insert, "INSERT")    \
    X(qv::fld::String, Update, "UPDATE")    \
    X(qv::fld::String, Cliente, "")         \
    X(qv::fld::String, Servidor, "")        \
    X(qv::fld::String, Filial, "FILIAL")    \
    X(qv::fld::Integer, IdCliente, "")      \
    X(qv::fld::Integer, IdServidor, "")
