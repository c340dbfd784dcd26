#pragma once
#include <memory>
#include <vector>

#include "client/thread/UThreadBase.h"
#include "shared/DBConnection.h"

namespace qv {

// The products channel's worker: product upload, product upload to Pos Controle, photo publishing.
class TThreadEnviaProduto : public TChannelThread {
public:
    static std::shared_ptr<TThreadEnviaProduto> Create(bool CreateSuspended, TfrmQuorvel* AForm);
    ~TThreadEnviaProduto() override;

    IDBConnectionPtr FDBCon;  // this worker's own ERP connection

protected:
    TThreadEnviaProduto(bool CreateSuspended, TfrmQuorvel* AForm);
    void Execute() override;

private:
    // The run's steps in their order, each with the switch that enables it.
    static const std::vector<TStep<TThreadEnviaProduto>>& Steps();
};

}  // namespace qv
