#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/ChannelStatus.h"
#include "client/thread/UThreadBase.h"
#include "shared/DBConnection.h"

namespace qv {

// The delivery channel's worker: turns downloaded web orders into deliveries of the point of sale.
//
// Its connections are opened while it is constructed (on the window's thread): the ERP database,
// then the point of sale's database (or, for the one company that has it, the second ERP
// connection), then the postcode database. Any failure there makes the worker end without
// importing, showing and logging nothing.
class TThreadRecebePedidoWeb : public TChannelThread {
public:
    static std::shared_ptr<TThreadRecebePedidoWeb> Create(bool CreateSuspended, TfrmQuorvel* AForm);
    // The web orders not yet imported, counted with the import's own selection.
    static std::vector<TPendingQuery> Pendentes();
    ~TThreadRecebePedidoWeb() override;

    // The company number for which the worker opens the second ERP connection instead of the
    // point of sale's, writes no print jobs and leaves PEDIDO_IMPORTADO empty.
    static constexpr const char* kCnpjSinc = "27865114000250";

    IDBConnectionPtr ConSrvTd;      // the ERP database
    IDBConnectionPtr ConSrvTdSinc;  // opened only for kCnpjSinc; no statement runs on it
    IDBConnectionPtr ConSrvCEP;     // the postcode database
    IDBConnectionPtr ConSrvPDV;     // the point of sale's database (null when not opened)

protected:
    TThreadRecebePedidoWeb(bool CreateSuspended, TfrmQuorvel* AForm);
    void Execute() override;

private:
    // The run's steps in their order, each with the switch that enables it.
    static const std::vector<TStep<TThreadRecebePedidoWeb>>& Steps();

    void AbreConexoes();
    void ImportaPedidos();  // PEDIDO rows not yet imported into DELIVERY and its tables

    std::string FServidorBase;  // [SERVIDOR] Base
};

}  // namespace qv
