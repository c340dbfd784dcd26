#pragma once
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/ChannelStatus.h"
#include "client/thread/UThreadBase.h"
#include "shared/DBConnection.h"
#include "shared/PosClient.h"
#include "shared/SiteRequest.h"

namespace qv {

// The orders channel's worker: web orders, order states, telesales and Pos Controle sales.
// Every step catches its own errors (download steps into the error log, upload steps into the
// Pedidos memo) and never ends the run: a failing step leaves the following ones to run.
class TThreadPedido : public TChannelThread {
public:
    static std::shared_ptr<TThreadPedido> Create(bool CreateSuspended, TfrmQuorvel* AForm);
    ~TThreadPedido() override;

    IDBConnectionPtr FDBCon;  // this worker's own ERP connection

    // The orders and telesales waiting for their status upload, counted with the steps' own
    // selections.
    static std::vector<TPendingQuery> Pendentes();

protected:
    TThreadPedido(bool CreateSuspended, TfrmQuorvel* AForm);
    void Execute() override;

private:
    // The run's steps in their order, each with the switch that enables it.
    static const std::vector<TStep<TThreadPedido>>& Steps();

    void RecebePedido();  // web orders into PEDIDO, PEDIDO_PRODUTO, PEDIDO_PRODUTO_ACOMPANHAMENTO
    void RecebePedidos(const std::string& texto);
    void EnviaPedido();       // states of the orders marked UPDATE = 'S'
    void RecebeTelevendas();  // telesales orders into TELEVENDAS with customer, items, payments, stock
    void GravaTelevendas(const std::string& texto);
    void EnviaTelevendas();          // telesales orders marked UPDATE = 'S' that the web service knows
    void RecebePedidoPosControle();  // the Pos Controle sales into SAIDA and its items
    void RecebeVendasPos(const TPosSettings& pos);

    TSiteAddress Site() const;
    void SelectDatabase();
    // A download step's failure: one line in the error log (the steps after it still run, so a
    // failure to log is not raised either). Its transactions are scopes and already rolled back.
    void FalhaDownload(const std::string& prefixo, const std::exception& e);
};

}  // namespace qv
