#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ChannelStatus.h"
#include "client/thread/ChannelThread.h"
#include "client/thread/DurableDownload.h"
#include "shared/DBConnection.h"
#include "shared/PosClient.h"
#include "shared/SiteRequest.h"

namespace qv {

class TPedidoSinc;
struct TTelevendaRecebida;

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
    // One pass over web orders kept in the inbox (`pedidos[i]` read from `entries[i]`, null when
    // unreadable), in their order. Orders an earlier run left (`deOutraVez`) that ask for an
    // insert and that the ERP has are recognised and not written again. `relata`: the reply's
    // own pass, with its memo lines and progress.
    void GravaPedidosWeb(TDurableDownload& box, const std::vector<TInbox::TEntry>& entries,
                         const std::vector<const TPedidoSinc*>& pedidos, bool deOutraVez, bool relata);
    void EnviaPedido();       // states of the orders marked UPDATE = 'S'
    void RecebeTelevendas();  // telesales orders into TELEVENDAS with customer, items, payments, stock
    // The same pass for telesales orders (`ordens[i]` read from `entries[i]`, null when unreadable).
    void GravaTelevendasRecebidas(TDurableDownload& box, const std::vector<TInbox::TEntry>& entries,
                                  const std::vector<const TTelevendaRecebida*>& ordens, bool deOutraVez,
                                  bool relata);
    void EnviaTelevendas();          // telesales orders marked UPDATE = 'S' that the web service knows
    void RecebePedidoPosControle();  // the Pos Controle sales into SAIDA and its items
    // `antigos`: the sales an earlier run left in the inbox, written (and cleared) once the
    // replies are known.
    void RecebeVendasPos(const TPosSettings& pos, TDurableDownload& box,
                         std::vector<TInbox::TEntry>& antigos);

    TSiteAddress Site() const;
    void SelectDatabase();
    // A download step's failure: one line in the error log (the steps after it still run, so a
    // failure to log is not raised either). Its transactions are scopes and already rolled back.
    void FalhaDownload(const std::string& prefixo, const std::exception& e);
    // A received record that could not be written: its line in the error log and, when the failure
    // is the record's own (the connection is still there), one failed run counted against it.
    void FalhaRegistro(TDurableDownload& box, const TInbox::TEntry& e, const std::string& linha,
                       const std::exception& erro);
};

}  // namespace qv
