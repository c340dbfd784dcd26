#include "client/thread/UThreadPedido.h"

namespace qv {

std::shared_ptr<TThreadPedido> TThreadPedido::Create(bool CreateSuspended, TfrmQuorvel* AForm) {
    return Launch(std::shared_ptr<TThreadPedido>(new TThreadPedido(CreateSuspended, AForm)), CreateSuspended);
}

TThreadPedido::TThreadPedido(bool CreateSuspended, TfrmQuorvel* AForm)
    : TChannelThread(CreateSuspended, AForm, TChannel::Pedidos), FDBCon(TDBConnection::New()) {}

TThreadPedido::~TThreadPedido() = default;

const std::vector<TChannelThread::TStep<TThreadPedido>>& TThreadPedido::Steps() {
    // In this order: SITE_SINC_REC_PEDIDO (web orders), SITE_SINC_ENV_PEDIDO,
    // SITE_SINC_REC_TELEVENDAS, SITE_SINC_ENV_TELEVENDAS, SITE_SINC_REC_PEDIDO (Pos Controle
    // sales). The steps join this table as they are written; until then a run does nothing.
    static const std::vector<TStep<TThreadPedido>> kSteps = {};
    return kSteps;
}

void TThreadPedido::Execute() { RunSteps(this, Steps()); }

}  // namespace qv
