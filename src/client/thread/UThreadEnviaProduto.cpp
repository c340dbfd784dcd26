#include "client/thread/UThreadEnviaProduto.h"

namespace qv {

std::shared_ptr<TThreadEnviaProduto> TThreadEnviaProduto::Create(bool CreateSuspended, TfrmQuorvel* AForm) {
    return Launch(std::shared_ptr<TThreadEnviaProduto>(new TThreadEnviaProduto(CreateSuspended, AForm)), CreateSuspended);
}

TThreadEnviaProduto::TThreadEnviaProduto(bool CreateSuspended, TfrmQuorvel* AForm)
    : TChannelThread(CreateSuspended, AForm, TChannel::Produtos), FDBCon(TDBConnection::New()) {}

TThreadEnviaProduto::~TThreadEnviaProduto() = default;

const std::vector<TChannelThread::TStep<TThreadEnviaProduto>>& TThreadEnviaProduto::Steps() {
    // In this order: product upload of inserted and of updated products and the same two to
    // Pos Controle (SITE_SINC_PRODUTO), then photo publishing (its own switches per image kind).
    // The steps join this table as they are written; until then a run does nothing.
    static const std::vector<TStep<TThreadEnviaProduto>> kSteps = {};
    return kSteps;
}

void TThreadEnviaProduto::Execute() { RunSteps(this, Steps()); }

}  // namespace qv
