#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ChannelStatus.h"
#include "client/thread/ChannelThread.h"
#include "shared/DBConnection.h"
#include "shared/DateTime.h"

namespace qv {

// A web order as the delivery intake reads it from PEDIDO, its lines and their side dishes.
struct TAcompanhamentoDelivery {
    int64_t IdProduto = 0;
    int64_t IdProdutoAcompanhamento = 0;
    double Preco = 0, Qtd = 0;
    std::string Eliminado;
};
struct TItemDelivery {
    int64_t Id = 0;  // PEDIDO_PRODUTO.ID
    int64_t IdProduto = 0;
    double Qtd = 0, Valor = 0, Total = 0;
    std::string Obs;
    std::vector<TAcompanhamentoDelivery> Acompanhamentos;
};
struct TPedidoDelivery {
    int64_t Id = 0;
    double Total = 0, TxEntrega = 0, TrocoPara = 0, Desconto = 0;
    std::optional<TDateTime> Data, Hora;  // NULL stays NULL
    int64_t Formapag = 0;
    std::string Cep, NumeroWeb, Cliente, Logradouro, NumeroEndereco, Bairro, Cidade, Referencia, Complemento,
        Obs, Status, RetirarLoja;
    std::vector<TItemDelivery> Itens;
};

// The delivery channel's worker: turns downloaded web orders into deliveries of the point of sale.
//
// Its connections are opened while it is constructed (on the window's thread): the ERP database,
// then the point of sale's database (or, for the one company that has it, the second ERP
// connection), then the postcode database. A failure there makes the worker end without
// importing; its run writes which connection failed and why to the memo and the error log.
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
    // The steps of one order.
    static TPedidoDelivery LePedido(const TQuery& q);
    void LeItens(TPedidoDelivery& p);
    void ImportaPedido(int64_t idPedido);
    int64_t Cliente(const TPedidoDelivery& pedido, const std::string& codMunicipio);
    void GravaItens(const TPedidoDelivery& pedido, int64_t idDelivery);
    void GravaImpressoes(int64_t idDelivery);
    void Imprime(int64_t idPedido, int64_t idDelivery);
    void AcertaImpressoes();

    std::string FServidorBase;    // [SERVIDOR] Base
    std::string FConexaoAbrindo;  // which connection was being opened ("do PDV" ...)
    std::string FErroConexao;     // why the connections could not be opened
};

}  // namespace qv
