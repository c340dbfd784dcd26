/*
 * Declares TFrete from its X-macro list through QV_RECORD, followed by the registration tail. The
 * postcode bounds CepInicial and CepFinal are held as Strings, not numbers. Valor and
 * GratisApartirDe are Real and TempoMedio is an Integer. Unlike TFabricante, the cancellation date
 * and time here are separate Date and Time fields.
 */
#pragma once
#include "records/RegistrationFields.h"

namespace qv {

// Freight by postcode range (table FRETE).
#define QV_TFRETE_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")                                            \
    X(qv::fld::String, Localidade, "LOCALIDADE")                             \
    X(qv::fld::String, Cidade, "CIDADE")                                     \
    X(qv::fld::String, CepInicial, "CEP_INICIAL")                            \
    X(qv::fld::String, CepFinal, "CEP_FINAL")                                \
    X(qv::fld::Real, Valor, "VALOR")                                         \
    X(qv::fld::String, Status, "STATUS")                                     \
    X(qv::fld::Real, GratisApartirDe, "FRETE_GRATIS_APARTIR")                \
    X(qv::fld::Integer, TempoMedio, "TEMPO_MEDIO")                           \
    X(qv::fld::Integer, Id_Usuario_Cancelamento, "ID_USUARIO_CANCELAMENTO")  \
    X(qv::fld::Date, Dt_Cancelamento, "DT_CANCELAMENTO")                     \
    X(qv::fld::Time, Hr_Cancelamento, "HR_CANCELAMENTO")                     \
    QV_REGISTRATION_TAIL_FIELDS(X)

class TFrete {
public:
    TFrete();
    QV_RECORD(TFrete, QV_TFRETE_FIELDS)
};

}  // namespace qv
