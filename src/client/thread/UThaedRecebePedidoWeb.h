#pragma once
#include <memory>
#include <vector>

#include "client/thread/UThreadBase.h"

namespace qv {

// The delivery channel's worker: turns downloaded web orders into deliveries of the point of sale.
class TThreadRecebePedidoWeb : public TChannelThread {
public:
    static std::shared_ptr<TThreadRecebePedidoWeb> Create(bool CreateSuspended, TfrmQuorvel* AForm);
    ~TThreadRecebePedidoWeb() override;

protected:
    TThreadRecebePedidoWeb(bool CreateSuspended, TfrmQuorvel* AForm);
    void Execute() override;

private:
    // The run's steps in their order, each with the switch that enables it.
    static const std::vector<TStep<TThreadRecebePedidoWeb>>& Steps();
};

}  // namespace qv
