#include "client/thread/UThaedRecebePedidoWeb.h"

namespace qv {

std::shared_ptr<TThreadRecebePedidoWeb> TThreadRecebePedidoWeb::Create(bool CreateSuspended, TfrmQuorvel* AForm) {
    return Launch(std::shared_ptr<TThreadRecebePedidoWeb>(new TThreadRecebePedidoWeb(CreateSuspended, AForm)), CreateSuspended);
}

TThreadRecebePedidoWeb::TThreadRecebePedidoWeb(bool CreateSuspended, TfrmQuorvel* AForm)
    : TChannelThread(CreateSuspended, AForm, TChannel::Delivery) {}

TThreadRecebePedidoWeb::~TThreadRecebePedidoWeb() = default;

const std::vector<TChannelThread::TStep<TThreadRecebePedidoWeb>>& TThreadRecebePedidoWeb::Steps() {
    // SITE_SINC_DELIVERY: the delivery intake, which joins this table when it is written; until
    // then a run does nothing.
    static const std::vector<TStep<TThreadRecebePedidoWeb>> kSteps = {};
    return kSteps;
}

void TThreadRecebePedidoWeb::Execute() { RunSteps(this, Steps()); }

}  // namespace qv
