#pragma once
#include <memory>
#include <vector>

#include "client/thread/UThreadBase.h"
#include "shared/DBConnection.h"

namespace qv {

// The registrations channel's worker: uploads the reference data whose switches are on, then persons.
class TThreadEnviaCadastro : public TChannelThread {
public:
    static std::shared_ptr<TThreadEnviaCadastro> Create(bool CreateSuspended, TfrmQuorvel* AForm);
    ~TThreadEnviaCadastro() override;

    IDBConnectionPtr FDBCon;  // this worker's own ERP connection

protected:
    TThreadEnviaCadastro(bool CreateSuspended, TfrmQuorvel* AForm);
    void Execute() override;

private:
    // The run's steps in their order, each with the switch that enables it.
    static const std::vector<TStep<TThreadEnviaCadastro>>& Steps();
};

}  // namespace qv
