#pragma once
// The records the order worker downloads, each read into a plain structure before anything is
// written, and the functions that write one record in a transaction of its own (its lines, side
// dishes, payments, stock movements, totals and marking committed together). A record can thus be
// written again later from a stored copy of what was received.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "records/Pedido.h"
#include "shared/DBConnection.h"
#include "shared/DateTime.h"
#include "shared/JsonToolkit.h"

namespace qv {

// What a download does with a received record, by its flags: "INSERT" "S" asks for an insert,
// "INSERT" "N" with "UPDATE" "S" for an update, anything else for nothing. Either way the
// record is matched by its web number and branch: one the ERP has is updated, one it does not
// have is inserted, so a record received twice is never written twice and an update never
// lands on another record.
enum class TAcaoDownload { Nenhuma, Inserir, Alterar };
TAcaoDownload AcaoDownload(const std::string& insert, const std::string& update);

// An error message as one log line: the server's detail lines joined with blanks.
std::string UmaLinha(const std::string& text);

// ---- web orders (RecebePedido) -------------------------------------------------------------------

// The items of the reply's list object: those of "listHelper", or of "items" when that member
// follows it; nullptr when there are none. EConvertError when it is no such object.
const TJsonArray* ItensDaLista(const TJsonValue& v);
// An order as the log names it: its web number and branch ("Pedido ?" when the item has none).
std::string NomePedido(int64_t id, const std::string& filial);
std::string NomePedido(const TJsonValue& item);

// One order of the reply's list (a TPedidoSinc with its lines and side dishes); EConvertError when
// it cannot be read.
std::unique_ptr<TPedidoSinc> LePedidoWeb(const TJsonValue& item);

// Writes one web order in a transaction of its own: its header (inserted, or updated when the ERP
// has its number and branch), its lines with their side dishes (replacing the stored ones when it
// brings lines; product numbers translated, 0 when unknown) and its marking: STATUS "Pedido
// Recebido pelo Estabelecimento" with automatic acceptance, UPDATE "S" otherwise. Gives the
// order's local id.
int64_t GravaPedidoWeb(IDBConnection& con, const TPedidoSinc& p, bool aceiteAuto);

// ---- telesales orders (RecebeTelevendas) ----------------------------------------------------------

// A customer of a telesales order.
struct TClienteTelevenda {
    int64_t Id = 0;         // "ID": its number on the web service
    int64_t IdCliente = 0;  // "ID_CLIENTE": its local id
    std::string Filial;     // "FILIAL": "000" is matched by its web number, any other by its local id
    std::vector<std::pair<std::string, std::string>> Textos;  // PESSOA text columns
};

struct TItemTelevenda {
    int64_t Id = 0;         // "ID": the item's number on the web service
    int64_t IdProduto = 0;  // "ID_PRODUTO": the product's number on the web service
    double Quantidade = 0, Valor = 0, Total = 0;
    std::string Filial;
    TDateTime DtHrLancamento;
    std::vector<std::pair<std::string, double>> Numeros;      // TELEVENDAS_PRODUTOS number columns
    std::vector<std::pair<std::string, std::string>> Textos;  // and text columns
};

struct TPagamentoTelevenda {
    int64_t IdFormaPagamento = 0;  // the payment form's number on the web service
    std::vector<std::pair<std::string, double>> Numeros;
    std::vector<std::pair<std::string, int64_t>> Inteiros;
    std::vector<std::pair<std::string, std::string>> Textos;
};

// One telesales order as received.
struct TTelevendaRecebida {
    TAcaoDownload Acao = TAcaoDownload::Nenhuma;
    int64_t Id = 0;  // "ID": its number on the web service (ID_SERVIDOR and NUMERO)
    std::string Filial, Tipo, Status;
    int64_t IdVendedor = 0;
    TDateTime Data;
    // The TELEVENDAS columns, by kind.
    std::vector<std::pair<std::string, int64_t>> Inteiros;
    std::vector<std::pair<std::string, double>> Numeros;
    std::vector<std::pair<std::string, TDateTime>> Datas;
    std::vector<std::pair<std::string, TDateTime>> Horas;
    std::vector<std::pair<std::string, std::string>> Textos;
    std::vector<TClienteTelevenda> Clientes;  // "PESSOA" (null reads as none)
    bool TemItens = false;                    // "televendas_produtos" is not null
    std::vector<TItemTelevenda> Itens;
    std::vector<TPagamentoTelevenda> Pagamentos;  // "televendas_forma_pagamento" (null: none)

    // Nothing but its header (and marking) to write: no customer, items or payments.
    bool SoCabecalho() const;
};

// One element of the reply's array; EConvertError when it cannot be read.
TTelevendaRecebida LeTelevenda(const TJsonValue& elemento);

// The settings a telesales download reads from PARAMETROS at each run.
struct TParametrosTelevendas {
    int64_t TipoComissao = 0;
    int64_t EstoqueOrigem = 0;
    std::string IndiceMax;
    std::string IndiceMin;
};
TParametrosTelevendas LeParametrosTelevendas(IDBConnection& con);

// Writes one telesales order in a transaction of its own: customer found or inserted, header
// inserted or updated, items replaced (the stock of stored items given back, the new items'
// stock taken for an order of type "P"), payments replaced, and the order marked for upload.
// Gives the order's local id.
int64_t GravaTelevenda(IDBConnection& con, const TTelevendaRecebida& t, const TParametrosTelevendas& par);

// ---- Pos Controle sales ---------------------------------------------------------------------------

struct TItemVendaPos {
    int64_t InternalCode = 0;  // the local product id
    double Quantity = 0, UnitPrice = 0, AmntTotal = 0;
    std::string Cst, CstPis;
    double AliqIcms = 0, AliqPis = 0, AliqCofins = 0;
};

struct TPagamentoVendaPos {
    bool Dinheiro = false;  // "Name" is "DINHEIRO" in any letter case
    double PaidAmount = 0;
    TDateTime Quando;  // "TEFDataHora"
};

// One Pos Controle sale.
struct TVendaPos {
    std::string SaleId;
    TDateTime Momento;  // "DatetimeSale"
    std::string UserName;
    bool Nfce = false;  // "XMLautURL" not blank
    std::string PropertyNumber;
    std::vector<TItemVendaPos> Itens;
    std::vector<TPagamentoVendaPos> Pagamentos;
};

// The sale's number as the log names it ("SaleID"), whatever the rest of it holds ("?").
std::string NumeroDaVenda(const TJsonValue& venda);

// One sale of the reply's "Sales"; EConvertError when it cannot be read (a list member that is
// not a list, a date that is not one ...).
TVendaPos LeVendaPos(const TJsonValue& venda);

// Writes one sale in a transaction of its own: header, items, payments, stock posting and totals.
// A sale already recorded (its ID_POS exists) writes nothing. True when it was written now.
bool GravaVendaPos(IDBConnection& con, const TVendaPos& v);

}  // namespace qv
