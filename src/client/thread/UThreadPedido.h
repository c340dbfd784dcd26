#pragma once
#include <memory>
#include <vector>

#include "client/thread/UThreadBase.h"
#include "shared/DBConnection.h"

namespace qv {

// The orders channel's worker: web orders, order states, telesales and Pos Controle sales.
class TThreadPedido : public TChannelThread {
public:
    static std::shared_ptr<TThreadPedido> Create(bool CreateSuspended, TfrmQuorvel* AForm);
    ~TThreadPedido() override;

    IDBConnectionPtr FDBCon;  // this worker's own ERP connection

protected:
    TThreadPedido(bool CreateSuspended, TfrmQuorvel* AForm);
    void Execute() override;

private:
    // The run's steps in their order, each with the switch that enables it.
    static const std::vector<TStep<TThreadPedido>>& Steps();
};

}  // namespace qv
