#include "client/thread/UThreadPedido.h"

#include <string>
#include <utility>
#include <vector>

#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "records/Pedido.h"
#include "shared/ChangeFlags.h"
#include "shared/DataSetJson.h"
#include "shared/ErrorLog.h"
#include "shared/JsonToolkit.h"
#include "shared/ObjectList.h"
#include "shared/RecordJson.h"
#include "shared/TextUtil.h"

namespace qv {

namespace {

// Orders are written in batches of this many headers, each batch committed as a whole.
constexpr size_t kLotePedido = 500;

const char* const kInsertPedido =
    "INSERT INTO PEDIDO "
    "(SUBTOTAL,TX_ENTREGA,DESCONTO,TOTAL,CUPOM_DESCONTO,OBS,CEP,LOGRADOURO,NUMERO_ENDERECO,"
    "COMPLEMENTO,BAIRRO, "
    "CIDADE,REFERENCIA,DATA,HORA,FINALIZADO,FORMAPAG,TROCO_PARA,STATUS,NUMERO_WEB,CLIENTE," QV_FLAG_INSERT
    "," QV_FLAG_UPDATE
    ",ID_SERVIDOR,FILIAL,RETIRAR_LOJA,CPF_CNPJ) VALUES "
    "(:SUBTOTAL,:TX_ENTREGA,:DESCONTO,:TOTAL,"
    ":CUPOM_DESCONTO,:OBS,:CEP,:LOGRADOURO,:NUMERO_ENDERECO,:COMPLEMENTO,:BAIRRO, "
    ":CIDADE,:REFERENCIA,:DATA,:HORA,"
    ":FINALIZADO,:FORMAPAG,:TROCO_PARA,:STATUS,:NUMERO_WEB,:CLIENTE,:INSERT,:UPDATE,:ID_SERVIDOR,:FILIAL,"
    ":RETIRAR_LOJA,:CPF_CNPJ)";

// The same columns as the insert but the order's identity, on the row of that identity.
const char* const kUpdatePedido =
    "UPDATE PEDIDO SET SUBTOTAL=:SUBTOTAL,TX_ENTREGA=:TX_ENTREGA,DESCONTO=:DESCONTO,TOTAL=:TOTAL,"
    "CUPOM_DESCONTO=:CUPOM_DESCONTO,OBS=:OBS,CEP=:CEP,LOGRADOURO=:LOGRADOURO,NUMERO_ENDERECO=:NUMERO_"
    "ENDERECO,"
    "COMPLEMENTO=:COMPLEMENTO,BAIRRO=:BAIRRO,CIDADE=:CIDADE,REFERENCIA=:REFERENCIA,DATA=:DATA,HORA=:HORA,"
    "FINALIZADO=:FINALIZADO,FORMAPAG=:FORMAPAG,TROCO_PARA=:TROCO_PARA,STATUS=:STATUS,NUMERO_WEB=:NUMERO_WEB,"
    "CLIENTE=:CLIENTE," QV_FLAG_INSERT "=:INSERT," QV_FLAG_UPDATE
    "=:UPDATE,RETIRAR_LOJA=:RETIRAR_LOJA,CPF_CNPJ=:CPF_CNPJ\n"
    "WHERE ID_SERVIDOR=:ID_SERVIDOR AND FILIAL=:FILIAL";

const char* const kLocalizaPedido =
    "SELECT ID FROM PEDIDO\nWHERE ID_SERVIDOR=:ID_SERVIDOR AND FILIAL=:FILIAL ORDER BY ID";
const char* const kLocalizaProduto = "SELECT ID FROM PRODUTOS WHERE ID_SERVIDOR=:ID_SERVIDOR ORDER BY ID";

// The new line's id comes back from its own insert, so a side dish always attaches to the line
// just written, whoever else writes lines of the same order meanwhile.
const char* const kInsertPedidoProduto =
    "INSERT INTO PEDIDO_PRODUTO \n"
    "(ID_PEDIDO,ID_PRODUTO,QTD,VALOR,OBS,NOME_WEB,DESCRICAO_WEB,TOTAL) \n"
    "VALUES (:ID_PEDIDO,:ID_PRODUTO,:QTD,:VALOR,:OBS,:NOME_WEB,:DESCRICAO_WEB,:TOTAL) RETURNING ID";
const char* const kInsertAcompanhamento =
    "INSERT INTO PEDIDO_PRODUTO_ACOMPANHAMENTO\n"
    "(ID_PEDIDO,ID_PRODUTO,ID_PRODUTO_ACOMPANHAMENTO,PRECO,QTD,ELIMINADO,ID_PEDIDO_PRODUTO)\n"
    "VALUES(:ID_PEDIDO,:ID_PRODUTO,:ID_PRODUTO_ACOMPANHAMENTO,:PRECO,:QTD,:ELIMINADO,:ID_PEDIDO_PRODUTO)";
// An updated order's lines are replaced by the ones received with it.
const char* const kApagaAcompanhamentos =
    "DELETE FROM PEDIDO_PRODUTO_ACOMPANHAMENTO WHERE ID_PEDIDO=:ID_PEDIDO";
const char* const kApagaProdutos = "DELETE FROM PEDIDO_PRODUTO WHERE ID_PEDIDO=:ID_PEDIDO";

const char* const kStatusAceito = "Pedido Recebido pelo Estabelecimento";
const char* const kAceitaPedido = "UPDATE PEDIDO SET\nSTATUS=:STATUS\nWHERE ID=:ID";
const char* const kMarcaPedido = "UPDATE PEDIDO SET\n" QV_FLAG_UPDATE "='S'\nWHERE ID=:ID";

const char* const kPedidosMarcados = "SELECT * FROM PEDIDO\nWHERE " QV_FLAG_UPDATE " = 'S'\nORDER BY ID";
const char* const kDesmarcaPedido = "UPDATE PEDIDO SET\n" QV_FLAG_UPDATE " = 'N'\nWHERE ID=:ID";

const char* const kTelevendasMarcados =
    "SELECT * FROM TELEVENDAS\nWHERE ID_SERVIDOR <> 0 AND " QV_FLAG_UPDATE " = 'S'\nORDER BY ID";
const char* const kPessoa = "SELECT * FROM PESSOA\nWHERE ID=:ID";
const char* const kTelevendasProdutos =
    "SELECT * FROM TELEVENDAS_PRODUTOS WHERE ID_TELEVENDAS=:ID_TELEVENDAS ORDER BY ID";
const char* const kTelevendasPagamentos =
    "SELECT * FROM TELEVENDAS_FORMA_PAGAMENTO WHERE ID_TELEVENDAS=:ID_TELEVENDAS ORDER BY ID";
const char* const kDesmarcaTelevendas = "UPDATE TELEVENDAS SET\n" QV_FLAG_UPDATE " = 'N'\nWHERE ID=:ID";

// What the download does with a received order's header.
enum class TAcao { Nenhuma, Inserir, Alterar };

TAcao AcaoDoPedido(const TPedidoSinc& p) {
    if (p.Insert() == "S") return TAcao::Inserir;
    if (p.Insert() == "N" && p.Update() == "S") return TAcao::Alterar;
    return TAcao::Nenhuma;
}

// One order as parameter row `row` of the header insert or update (same parameter names).
void ParametrosPedido(TQuery& q, const TPedidoSinc& p, size_t row) {
    q.ParamByName("SUBTOTAL").AsFloat(p.SubTotal(), row);
    q.ParamByName("TX_ENTREGA").AsFloat(p.Tx_Entrega(), row);
    q.ParamByName("DESCONTO").AsFloat(p.Desconto(), row);
    q.ParamByName("TOTAL").AsFloat(p.Total(), row);
    q.ParamByName("TROCO_PARA").AsFloat(p.Troco_Para(), row);
    q.ParamByName("CUPOM_DESCONTO").AsString(p.Cupom_Desconto(), row);
    q.ParamByName("OBS").AsString(p.Obs(), row);
    q.ParamByName("CEP").AsString(p.Cep(), row);
    q.ParamByName("LOGRADOURO").AsString(p.Logradouro(), row);
    q.ParamByName("NUMERO_ENDERECO").AsString(p.Numero_Endereco(), row);
    q.ParamByName("COMPLEMENTO").AsString(p.Complemento(), row);
    q.ParamByName("BAIRRO").AsString(p.Bairro(), row);
    q.ParamByName("CIDADE").AsString(p.Cidade(), row);
    q.ParamByName("REFERENCIA").AsString(p.Referencia(), row);
    q.ParamByName("DATA").AsDate(p.Data(), row);
    q.ParamByName("HORA").AsTime(p.Hora(), row);
    q.ParamByName("FINALIZADO").AsString(p.Finalizado(), row);
    q.ParamByName("STATUS").AsString(p.Status(), row);
    q.ParamByName("NUMERO_WEB").AsString(p.Numero_Web(), row);
    q.ParamByName("CLIENTE").AsString(p.Cliente(), row);
    q.ParamByName("RETIRAR_LOJA").AsString(p.Retirar_Loja(), row);
    q.ParamByName("CPF_CNPJ").AsString(p.CpfCnpj(), row);
    q.ParamByName("FORMAPAG").AsInteger(p.Formapag(), row);
    q.ParamByName("INSERT").AsString("N", row);
    q.ParamByName("UPDATE").AsString("N", row);
    q.ParamByName("ID_SERVIDOR").AsInteger(p.Id(), row);
    q.ParamByName("FILIAL").AsString(p.Filial(), row);
}

// The rows gathered for one array execution of a statement.
struct TLote {
    TQuery& Query;
    size_t Count = 0;
    void Add(const TPedidoSinc& p) { ParametrosPedido(Query, p, Count++); }
    void Execute() {
        if (Count == 0) return;
        Query.SetArraySize(Count);
        Query.Execute(Count);
        Count = 0;
    }
};

// The local product of a web service product number; 0 when none has it.
int64_t ProdutoLocal(TQuery& q, int64_t idServidor) {
    q.ParamByName("ID_SERVIDOR").AsInteger(idServidor);
    q.Open();
    return q.Eof() ? 0 : q.FieldByName("ID").AsInteger();
}

}  // namespace

std::shared_ptr<TThreadPedido> TThreadPedido::Create(bool CreateSuspended, TfrmQuorvel* AForm) {
    return Launch(std::shared_ptr<TThreadPedido>(new TThreadPedido(CreateSuspended, AForm)), CreateSuspended);
}

TThreadPedido::TThreadPedido(bool CreateSuspended, TfrmQuorvel* AForm)
    : TChannelThread(CreateSuspended, AForm, TChannel::Pedidos), FDBCon(TDBConnection::New()) {}

TThreadPedido::~TThreadPedido() = default;

const std::vector<TChannelThread::TStep<TThreadPedido>>& TThreadPedido::Steps() {
    using T = TThreadPedido;
    using S = TSyncSettings;
    // In this order: SITE_SINC_REC_PEDIDO (web orders), SITE_SINC_ENV_PEDIDO,
    // SITE_SINC_REC_TELEVENDAS (telesales download), SITE_SINC_ENV_TELEVENDAS,
    // SITE_SINC_REC_PEDIDO (Pos Controle sales).
    static const std::vector<TStep<T>> kSteps = {
        {&S::SITE_SINC_REC_PEDIDO, &T::RecebePedido},
        {&S::SITE_SINC_ENV_PEDIDO, &T::EnviaPedido},
        {&S::SITE_SINC_REC_TELEVENDAS, &T::RecebeTelevendas},
        {&S::SITE_SINC_ENV_TELEVENDAS, &T::EnviaTelevendas},
        {&S::SITE_SINC_REC_PEDIDO, &T::RecebePedidoPosControle},
    };
    return kSteps;
}

void TThreadPedido::Execute() {
    RunSteps(this, Steps());
}

TSiteAddress TThreadPedido::Site() const {
    return TSiteAddress{SyncSettings().SITE_RDW_HOST, SyncSettings().SITE_RDW_PORT};
}

void TThreadPedido::SelectDatabase() {
    FDBCon->SetCNPJ(SyncSettings().CONEXAO.Base);
}

void TThreadPedido::RecebePedido() {
    if (SyncSettings().SITE_RDW_HOST.empty()) return;
    try {
        SelectDatabase();
        const TSiteReply reply = SiteRequest(Site(), "Recebe", SyncSettings().SITE_RDW_BASE, "RecebePedido");
        if (!Trim(reply.result).empty()) {
            auto lista = JsonToList<TPedidoSinc>(reply.result);
            if (!lista) lista = std::make_unique<TObjectList<TPedidoSinc>>();
            const size_t count = lista->Count();

            std::vector<TAcao> acoes;
            acoes.reserve(count);
            for (const TPedidoSinc& p : *lista) acoes.push_back(AcaoDoPedido(p));

            // Headers, in batches committed one by one.
            if (count > 0) {
                ReportMax(static_cast<int>(count));
                ReportStatus("Pedido Insert");
                ReportLine("Qtd Reg: " + std::to_string(count));
                auto qi = FDBCon->GetQruery();
                auto qu = FDBCon->GetQruery();
                qi->SetSQL(kInsertPedido);
                qu->SetSQL(kUpdatePedido);
                TLote inserir{*qi};
                TLote alterar{*qu};
                FDBCon->StartTransaction();
                for (size_t i = 0; i < count; ++i) {
                    if (i > 0 && i % kLotePedido == 0) {
                        inserir.Execute();
                        alterar.Execute();
                        FDBCon->Commit();
                        FDBCon->StartTransaction();
                    }
                    if (acoes[i] == TAcao::Inserir) {
                        inserir.Add((*lista)[i]);
                    } else if (acoes[i] == TAcao::Alterar) {
                        ReportLine("Alterando Pedido");
                        alterar.Add((*lista)[i]);
                    }
                    ReportPosition(static_cast<int>(i + 1));
                }
                inserir.Execute();
                alterar.Execute();
                FDBCon->Commit();
            }

            // The local id of every order written.
            ReportLine("Atualizando Retorno Pedido");
            std::vector<bool> localizado(count, false);
            {
                auto q = FDBCon->GetQruery();
                q->SetSQL(kLocalizaPedido);
                for (size_t i = 0; i < count; ++i) {
                    TPedidoSinc& p = (*lista)[i];
                    if (acoes[i] == TAcao::Nenhuma) continue;
                    q->ParamByName("ID_SERVIDOR").AsInteger(p.Id());
                    q->ParamByName("FILIAL").AsString(p.Filial());
                    q->Open();
                    if (!q->Eof()) {
                        p.SetId_Cliente(static_cast<int32_t>(q->FieldByName("ID").AsInteger()));
                        localizado[i] = true;
                    }
                }
            }

            // Lines and side dishes, one statement per row.
            ReportLine("Inserindo Produtos do Pedido");
            {
                auto produto = FDBCon->GetQruery();
                auto linha = FDBCon->GetQruery();
                auto acomp = FDBCon->GetQruery();
                auto apaga = FDBCon->GetQruery();
                produto->SetSQL(kLocalizaProduto);
                linha->SetSQL(kInsertPedidoProduto);
                acomp->SetSQL(kInsertAcompanhamento);
                for (size_t i = 0; i < count; ++i) {
                    const TPedidoSinc& p = (*lista)[i];
                    if (acoes[i] == TAcao::Nenhuma) continue;
                    if (acoes[i] == TAcao::Alterar && localizado[i]) {
                        for (const char* sql : {kApagaAcompanhamentos, kApagaProdutos}) {
                            apaga->SetSQL(sql);
                            apaga->ParamByName("ID_PEDIDO").AsInteger(p.Id_Cliente());
                            apaga->ExecSQL();
                        }
                    }
                    for (const TPedidoProduto& l : p.PedidoProduto()) {
                        const int64_t idProduto = ProdutoLocal(*produto, l.Id_Produto());
                        linha->ParamByName("ID_PEDIDO").AsInteger(p.Id_Cliente());
                        linha->ParamByName("ID_PRODUTO").AsInteger(idProduto);
                        linha->ParamByName("QTD").AsFloat(l.Qtd());
                        linha->ParamByName("VALOR").AsFloat(l.Valor());
                        linha->ParamByName("OBS").AsString(l.Obs());
                        linha->ParamByName("NOME_WEB").AsString(l.Nome_Web());
                        linha->ParamByName("DESCRICAO_WEB").AsString(l.Descricao_Web());
                        linha->ParamByName("TOTAL").AsFloat(l.Total());
                        linha->Open();
                        const int64_t idLinha = linha->FieldByName("ID").AsInteger();
                        for (const TPedidoProdutoAcompanhamento& a : l.PedidoProdutoAcompanhamento()) {
                            const int64_t idAcomp = ProdutoLocal(*produto, a.IdProdutoAcompanhamento());
                            acomp->ParamByName("ID_PEDIDO").AsInteger(p.Id_Cliente());
                            acomp->ParamByName("ID_PRODUTO").AsInteger(idProduto);
                            acomp->ParamByName("ID_PRODUTO_ACOMPANHAMENTO").AsInteger(idAcomp);
                            acomp->ParamByName("PRECO").AsFloat(a.Preco());
                            acomp->ParamByName("QTD").AsFloat(a.Qtd());
                            acomp->ParamByName("ELIMINADO").AsString(a.Eliminado());
                            acomp->ParamByName("ID_PEDIDO_PRODUTO").AsInteger(idLinha);
                            acomp->ExecSQL();
                        }
                    }
                }
            }

            // Accepted at once, or marked for the status upload.
            {
                const bool aceiteAuto = _Frm && _Frm->AceiteAuto == "S";
                auto q = FDBCon->GetQruery();
                q->SetSQL(aceiteAuto ? kAceitaPedido : kMarcaPedido);
                if (aceiteAuto) q->ParamByName("STATUS").AsString(kStatusAceito);
                for (size_t i = 0; i < count; ++i) {
                    if (acoes[i] == TAcao::Nenhuma) continue;
                    q->ParamByName("ID").AsInteger((*lista)[i].Id_Cliente());
                    q->ExecSQL();
                }
            }
            ReportLine("Fim Pedido");
        }
    } catch (const std::exception& e) {
        FalhaDownload("Erro na função RecebePedido - ", e);
    }
    ReportPosition(0);
}

void TThreadPedido::FalhaDownload(const std::string& prefixo, const std::exception& e) {
    try {
        if (FDBCon->InTransaction()) FDBCon->Rollback();
    } catch (const std::exception&) {
    }
    try {
        WriteErrorLog(prefixo + e.what());
    } catch (const std::exception&) {
    }
}

void TThreadPedido::EnviaPedido() {
    try {
        SelectDatabase();
        auto q = FDBCon->GetQruery();
        q->SetSQL(kPedidosMarcados);
        q->Open();
        const int rows = q->RecordCount();
        if (rows > 0) {
            ReportMax(rows);
            ReportStatus("Envia Pedido");
            ReportLine("Qtd Reg: " + std::to_string(rows));
            TObjectList<TPedidoSinc> lista;
            for (; !q->Eof(); q->Next()) {
                FillFromQuery(lista.Add(), *q);
                ReportPosition(q->RecNo());
            }
            ReportLine("Envia Pedido");
            const TSiteReply reply =
                SiteRequest(Site(), ObjectToJson(lista), SyncSettings().SITE_RDW_BASE, "EnviaPedido");
            ReportLine("Retorno Pedido - " + reply.errorText);
            // Only an answered exchange without data clears the marks: after a failed one the
            // orders stay marked and go again on the next run.
            if (reply.success && Trim(reply.result).empty()) {
                ReportLine("Atualiza Retorno Pedido");
                ReportPosition(0);
                ReportMax(static_cast<int>(lista.Count()));
                q->SetSQL(kDesmarcaPedido);
                for (size_t i = 0; i < lista.Count(); ++i) {
                    q->ParamByName("ID").AsInteger(lista[i].Id_Cliente());
                    q->ExecSQL();
                    ReportPosition(static_cast<int>(i + 1));
                }
            }
            ReportLine("Finaliza Pedido");
        }
    } catch (const std::exception& e) {
        ReportLine(std::string("Erro na função Envia Pedido - ") + e.what());
    }
    ReportPosition(0);
}

void TThreadPedido::EnviaTelevendas() {
    try {
        SelectDatabase();
        auto q = FDBCon->GetQruery();
        auto detalhe = FDBCon->GetQruery();
        q->SetSQL(kTelevendasMarcados);
        q->Open();
        const int rows = q->RecordCount();
        if (rows > 0) {
            ReportMax(rows);
            ReportStatus("Envia Televendas");
            ReportLine("Qtd Reg: " + std::to_string(rows));
            TJsonArray televendas = DataSetAsJsonArray(*q);
            for (size_t i = 0; i < televendas.size(); ++i) {
                TJsonObject& obj = JsonAsObject(televendas[i]);
                const int64_t id = JsonAsInteger(JsonGet(std::as_const(obj), "id"));
                detalhe->SetSQL(kPessoa);
                detalhe->ParamByName("ID").AsInteger(JsonAsInteger(JsonGet(std::as_const(obj), "ID_PESSOA")));
                detalhe->Open();
                TJsonArray pessoa = DataSetAsJsonArray(*detalhe);
                const bool produtos = JsonAsString(JsonGet(std::as_const(obj), "upt_produto")) == "S";
                const bool pagamentos = JsonAsString(JsonGet(std::as_const(obj), "upt_pgto")) == "S";
                JsonPut(obj, "pessoa", std::move(pessoa));
                if (produtos) {
                    detalhe->SetSQL(kTelevendasProdutos);
                    detalhe->ParamByName("ID_TELEVENDAS").AsInteger(id);
                    detalhe->Open();
                    JsonPut(obj, "televendas_produtos", DataSetAsJsonArray(*detalhe));
                }
                if (pagamentos) {
                    detalhe->SetSQL(kTelevendasPagamentos);
                    detalhe->ParamByName("ID_TELEVENDAS").AsInteger(id);
                    detalhe->Open();
                    JsonPut(obj, "televendas_forma_pagamento", DataSetAsJsonArray(*detalhe));
                }
                ReportPosition(static_cast<int>(i));
            }
            if (!televendas.empty()) {
                ReportLine("Envia Televendas");
                const TSiteReply reply = SiteRequest(Site(), JsonToString(televendas),
                                                     SyncSettings().SITE_RDW_BASE, "EnviaTelevendas");
                ReportLine("Retorno Televendas - " + reply.errorText);
                // As for orders: a failed exchange keeps the marks for the next run.
                if (reply.success && Trim(reply.result).empty()) {
                    ReportLine("Atualiza Retorno Televendas");
                    ReportPosition(0);
                    ReportMax(static_cast<int>(televendas.size()));
                    q->SetSQL(kDesmarcaTelevendas);
                    for (size_t i = 0; i < televendas.size(); ++i) {
                        const TJsonObject& obj = JsonAsObject(std::as_const(televendas[i]));
                        q->ParamByName("ID").AsInteger(JsonAsInteger(JsonGet(obj, "ID")));
                        q->ExecSQL();
                        ReportPosition(static_cast<int>(i + 1));
                    }
                }
                ReportLine("Finaliza Televendas");
            }
        }
    } catch (const std::exception& e) {
        ReportLine(std::string("Erro na função Envia Televendas - ") + e.what());
    }
    ReportPosition(0);
}

}  // namespace qv
