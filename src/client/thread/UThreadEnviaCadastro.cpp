#include "client/thread/UThreadEnviaCadastro.h"

namespace qv {

std::shared_ptr<TThreadEnviaCadastro> TThreadEnviaCadastro::Create(bool CreateSuspended, TfrmQuorvel* AForm) {
    return Launch(std::shared_ptr<TThreadEnviaCadastro>(new TThreadEnviaCadastro(CreateSuspended, AForm)), CreateSuspended);
}

TThreadEnviaCadastro::TThreadEnviaCadastro(bool CreateSuspended, TfrmQuorvel* AForm)
    : TChannelThread(CreateSuspended, AForm, TChannel::Cadastros), FDBCon(TDBConnection::New()) {}

TThreadEnviaCadastro::~TThreadEnviaCadastro() = default;

const std::vector<TChannelThread::TStep<TThreadEnviaCadastro>>& TThreadEnviaCadastro::Steps() {
    // In this order: SITE_SINC_PARAMETROS, SITE_SINC_SECAO, SITE_SINC_GRUPO (web service, then
    // Pos Controle), SITE_SINC_FRETE, SITE_SINC_FRETE_RAIO, SITE_SINC_BANNER,
    // SITE_SINC_CUPOM_DESCONTO, SITE_SINC_FABRICANTE, SITE_SINC_GRUPO_ACOMP, SITE_SINC_FORMA_PGTO,
    // SITE_SINC_VENDEDOR, SITE_SINC_ENV_PESSOA, SITE_SINC_REC_PESSOA. The uploads join this
    // table as they are written; until then a run does nothing whatever the switches say.
    static const std::vector<TStep<TThreadEnviaCadastro>> kSteps = {};
    return kSteps;
}

void TThreadEnviaCadastro::Execute() { RunSteps(this, Steps()); }

}  // namespace qv
