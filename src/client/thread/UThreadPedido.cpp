#include "client/thread/UThreadPedido.h"

#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/DownloadPipeline.h"
#include "client/thread/OrderDownloads.h"
#include "records/Pedido.h"
#include "shared/ChangeFlags.h"
#include "shared/CrashPoint.h"
#include "shared/DataSetJson.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "shared/ObjectList.h"
#include "shared/ProgramStop.h"
#include "shared/RecordJson.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"
#include "shared/WriteBack.h"

namespace qv {

namespace {

// Orders whose header is all they write are written in batches of at most this many, each batch
// committed as a whole.
constexpr size_t kLotePedido = 500;

// The new order's id comes back from its own insert.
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
    ":RETIRAR_LOJA,:CPF_CNPJ) RETURNING ID";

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
// The orders of a batch the ERP already has, by web number and branch.
const char* const kPedidosConhecidos =
    "SELECT ID_SERVIDOR,FILIAL FROM PEDIDO WHERE ID_SERVIDOR = ANY(CAST(:IDS AS integer[]))";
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
// A changed order that brings lines has its stored lines replaced by them.
const char* const kApagaAcompanhamentos =
    "DELETE FROM PEDIDO_PRODUTO_ACOMPANHAMENTO WHERE ID_PEDIDO=:ID_PEDIDO";
const char* const kApagaProdutos = "DELETE FROM PEDIDO_PRODUTO WHERE ID_PEDIDO=:ID_PEDIDO";

const char* const kStatusAceito = "Pedido Recebido pelo Estabelecimento";

// The marked rows with their versions (xmin) after their own columns: the marks are cleared in
// one statement, and only on rows still as they were selected, so that a row the ERP changes while
// its state is at the web service stays marked and goes again.
const char* const kPedidosMarcados =
    "SELECT *" QV_SELECT_VERSAO " FROM PEDIDO\nWHERE " QV_FLAG_UPDATE " = 'S'\nORDER BY ID";

const char* const kTelevendasMarcados =
    "SELECT *" QV_SELECT_VERSAO " FROM TELEVENDAS\nWHERE ID_SERVIDOR <> 0 AND " QV_FLAG_UPDATE
    " = 'S'\nORDER BY ID";
const char* const kPessoa = "SELECT * FROM PESSOA\nWHERE ID=:ID";
const char* const kTelevendasProdutos =
    "SELECT * FROM TELEVENDAS_PRODUTOS WHERE ID_TELEVENDAS=:ID_TELEVENDAS ORDER BY ID";
const char* const kTelevendasPagamentos =
    "SELECT * FROM TELEVENDAS_FORMA_PAGAMENTO WHERE ID_TELEVENDAS=:ID_TELEVENDAS ORDER BY ID";

// One order as parameter row `row` of the header insert or update (same parameter names),
// written with its marking: accepted at once (the status the web store shows), or marked for the
// status upload.
void ParametrosPedido(TQuery& q, const TPedidoSinc& p, bool aceiteAuto, size_t row) {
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
    q.ParamByName("STATUS").AsString(aceiteAuto ? std::string(kStatusAceito) : p.Status(), row);
    q.ParamByName("NUMERO_WEB").AsString(p.Numero_Web(), row);
    q.ParamByName("CLIENTE").AsString(p.Cliente(), row);
    q.ParamByName("RETIRAR_LOJA").AsString(p.Retirar_Loja(), row);
    q.ParamByName("CPF_CNPJ").AsString(p.CpfCnpj(), row);
    q.ParamByName("FORMAPAG").AsInteger(p.Formapag(), row);
    q.ParamByName("INSERT").AsString("N", row);
    q.ParamByName("UPDATE").AsString(aceiteAuto ? "N" : "S", row);
    q.ParamByName("ID_SERVIDOR").AsInteger(p.Id(), row);
    q.ParamByName("FILIAL").AsString(p.Filial(), row);
}

// The local product of a web service product number; 0 when none has it.
int64_t ProdutoLocal(TQuery& q, int64_t idServidor) {
    q.ParamByName("ID_SERVIDOR").AsInteger(idServidor);
    q.Open();
    return q.Eof() ? 0 : q.FieldByName("ID").AsInteger();
}

// The order's lines and their side dishes under its local id; a stored order's lines are replaced.
void GravaLinhas(IDBConnection& con, const TPedidoSinc& p, int64_t idPedido, bool substitui) {
    if (p.PedidoProduto().Count() == 0) return;
    if (substitui) {
        auto apaga = con.GetQruery();
        for (const char* sql : {kApagaAcompanhamentos, kApagaProdutos}) {
            apaga->SetSQL(sql);
            apaga->ParamByName("ID_PEDIDO").AsInteger(idPedido);
            apaga->ExecSQL();
        }
    }
    auto produto = con.GetQruery();
    auto linha = con.GetQruery();
    auto acomp = con.GetQruery();
    produto->SetSQL(kLocalizaProduto);
    linha->SetSQL(kInsertPedidoProduto);
    acomp->SetSQL(kInsertAcompanhamento);
    for (const TPedidoProduto& l : p.PedidoProduto()) {
        const int64_t idProduto = ProdutoLocal(*produto, l.Id_Produto());
        linha->ParamByName("ID_PEDIDO").AsInteger(idPedido);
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
            acomp->ParamByName("ID_PEDIDO").AsInteger(idPedido);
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

// Orders that write nothing but their header, in one transaction and one array execution per
// statement: the ones the ERP has are updated, the others inserted.
void GravaCabecalhosPedido(IDBConnection& con, const std::vector<const TPedidoSinc*>& lote, bool aceiteAuto) {
    if (lote.empty()) return;
    TTransaction tx(con);
    std::set<std::pair<int64_t, std::string>> conhecidos;
    {
        std::string ids = "{";
        for (const TPedidoSinc* p : lote) ids += (ids.size() > 1 ? "," : "") + std::to_string(p->Id());
        auto q = con.GetQruery();
        q->SetSQL(kPedidosConhecidos);
        q->ParamByName("IDS").AsString(ids + "}");
        for (q->Open(); !q->Eof(); q->Next())
            conhecidos.emplace(q->FieldByName("ID_SERVIDOR").AsInteger(),
                               q->FieldByName("FILIAL").AsString());
    }
    auto qi = con.GetQruery();
    auto qu = con.GetQruery();
    qi->SetSQL(kInsertPedido);
    qu->SetSQL(kUpdatePedido);
    size_t ni = 0, nu = 0;
    for (const TPedidoSinc* p : lote) {
        // a second order of the same number in the batch updates the first
        if (conhecidos.emplace(p->Id(), p->Filial()).second)
            ParametrosPedido(*qi, *p, aceiteAuto, ni++);
        else
            ParametrosPedido(*qu, *p, aceiteAuto, nu++);
    }
    qi->SetArraySize(ni);
    qi->Execute(ni);
    qu->SetArraySize(nu);
    qu->Execute(nu);
    NoteCommit(con);
    CrashPoint("download.commit");
    tx.Commit();
}

}  // namespace

const TJsonArray* ItensDaLista(const TJsonValue& v) {
    if (!v.is_object()) throw EConvertError("List of TPedidoSinc is not a JSON object");
    const TJsonObject& obj = v.get_object();
    const TJsonValue* itens = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (LowerAscii(std::string(it->key())) != "listhelper") continue;
        itens = &it->value();
        const auto depois = std::next(it);
        if (depois != obj.end() && LowerAscii(std::string(depois->key())) == "items")
            itens = &depois->value();
        break;
    }
    if (!itens || itens->is_null()) return nullptr;
    if (!itens->is_array()) throw EConvertError("Items of the list of TPedidoSinc are not an array");
    return &itens->get_array();
}

// An order as the log names it: its web number and branch.
std::string NomePedido(int64_t id, const std::string& filial) {
    return "Pedido " + std::to_string(id) + "/" + filial;
}
std::string NomePedido(const TJsonValue& item) {
    try {
        return NomePedido(JsonAsInteger(JsonGet(item, "id")), JsonAsString(JsonGet(item, "filial")));
    } catch (const std::exception&) {
        return "Pedido ?";
    }
}

namespace {

// The inbox and held records' kind of the downloaded web orders.
const char* const kKindPedido = "pedido";

// An order's identity in the inbox: web number and branch ("501/001"); one that cannot be read
// is known by its text's digest.
std::string IdentidadePedido(const TJsonValue& item, const std::string& text) {
    try {
        return std::to_string(JsonAsInteger(JsonGet(item, "id"))) + "/" +
               JsonAsString(JsonGet(item, "filial"));
    } catch (const std::exception&) {
        return "?" + Md5Hex(text);
    }
}

// Whether the ERP has the order's web number and branch.
bool PedidoGravado(IDBConnection& con, const TPedidoSinc& p) {
    auto q = con.GetQruery();
    q->SetSQL(kLocalizaPedido);
    q->ParamByName("ID_SERVIDOR").AsInteger(p.Id());
    q->ParamByName("FILIAL").AsString(p.Filial());
    q->Open();
    return !q->Eof();
}

// One order of the inbox read; null (logged, and counted as a failed run) when it cannot be.
std::unique_ptr<TPedidoSinc> LeRegistro(TDurableDownload& box, const TInbox::TEntry& e,
                                        const TJsonValue& item) {
    try {
        return LePedidoWeb(item);
    } catch (const std::exception& erro) {
        try {
            WriteErrorLog("Erro na função RecebePedido - " + NomePedido(item) +
                          " ilegível: " + UmaLinha(erro.what()));
        } catch (const std::exception&) {
        }
        box.Failed(e, UmaLinha(erro.what()));
        return nullptr;
    }
}

}  // namespace

std::string UmaLinha(const std::string& text) {
    std::string out;
    for (char ch : Trim(text)) {
        if (ch == '\r' || ch == '\n') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
    }
    return out;
}

TAcaoDownload AcaoDownload(const std::string& insert, const std::string& update) {
    if (insert == "S") return TAcaoDownload::Inserir;
    if (insert == "N" && update == "S") return TAcaoDownload::Alterar;
    return TAcaoDownload::Nenhuma;
}

std::unique_ptr<TPedidoSinc> LePedidoWeb(const TJsonValue& item) {
    if (!item.is_object()) throw EConvertError("Item of the list of TPedidoSinc is not an object");
    auto p = std::make_unique<TPedidoSinc>();
    ReadRecordJson(item.get_object(), TPedidoSinc::RecordInfo(), p.get());
    return p;
}

int64_t GravaPedidoWeb(IDBConnection& con, const TPedidoSinc& p, bool aceiteAuto) {
    TTransaction tx(con);
    auto q = con.GetQruery();
    q->SetSQL(kLocalizaPedido);
    q->ParamByName("ID_SERVIDOR").AsInteger(p.Id());
    q->ParamByName("FILIAL").AsString(p.Filial());
    q->Open();
    const bool gravado = !q->Eof();
    int64_t id = gravado ? q->FieldByName("ID").AsInteger() : 0;
    if (gravado) {
        q->SetSQL(kUpdatePedido);
        ParametrosPedido(*q, p, aceiteAuto, 0);
        q->ExecSQL();
    } else {
        // also an update of an order the ERP does not have: a new order, never another one's id
        q->SetSQL(kInsertPedido);
        ParametrosPedido(*q, p, aceiteAuto, 0);
        q->Open();
        id = q->FieldByName("ID").AsInteger();
    }
    GravaLinhas(con, p, id, gravado);
    NoteCommit(con);
    CrashPoint("download.commit");
    tx.Commit();
    return id;
}

std::shared_ptr<TThreadPedido> TThreadPedido::Create(bool CreateSuspended, TfrmQuorvel* AForm) {
    return Launch(std::shared_ptr<TThreadPedido>(new TThreadPedido(CreateSuspended, AForm)), CreateSuspended);
}

TThreadPedido::TThreadPedido(bool CreateSuspended, TfrmQuorvel* AForm)
    : TChannelThread(CreateSuspended, AForm, TChannel::Pedidos), FDBCon(TDBConnection::New()) {}

TThreadPedido::~TThreadPedido() = default;

const std::vector<TChannelThread::TStep<TThreadPedido>>& TThreadPedido::Steps() {
    using T = TThreadPedido;
    using S = TSyncSettings;
    using K = TStepKind;
    // In this order: SITE_SINC_REC_PEDIDO (web orders), SITE_SINC_ENV_PEDIDO,
    // SITE_SINC_REC_TELEVENDAS (telesales download), SITE_SINC_ENV_TELEVENDAS,
    // SITE_SINC_REC_PEDIDO (Pos Controle sales).
    static const std::vector<TStep<T>> kSteps = {
        {&S::SITE_SINC_REC_PEDIDO, &T::RecebePedido, "Recebe Pedido", K::Download, "RecebePedido"},
        {&S::SITE_SINC_ENV_PEDIDO, &T::EnviaPedido, "Envia Pedido", K::Upload},
        {&S::SITE_SINC_REC_TELEVENDAS, &T::RecebeTelevendas, "Recebe Televendas", K::Download,
         "RecebeTelevendas"},
        {&S::SITE_SINC_ENV_TELEVENDAS, &T::EnviaTelevendas, "Envia Televendas", K::Upload},
        {&S::SITE_SINC_REC_PEDIDO, &T::RecebePedidoPosControle, "Vendas Pos Controle", K::Download, "sales"},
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
    UseDatabase(*FDBCon, SyncSettings().CONEXAO.Base);
}

void TThreadPedido::RecebePedido() {
    if (SyncSettings().SITE_RDW_HOST.empty()) return;
    try {
        // Orders remembered once written: a copy sent again unchanged is not written again (its
        // status would go back to the web copy's).
        TDurableDownload box(kKindPedido, true);
        TDownloadFunctions pedidos;
        pedidos.Reader = [](const TKeeperFactory& newKeeper) -> std::unique_ptr<TJsonEvents> {
            return std::make_unique<TItemListReader>(TItemListReader::TShape::ListObject, IdentidadePedido,
                                                     newKeeper, "TPedidoSinc");
        };
        pedidos.List = [](TJsonEvents& r) { return static_cast<TItemListReader&>(r).List(); };
        pedidos.OnReceived = [&](size_t count) {
            if (count == 0) return;
            ReportMax(static_cast<int>(count));
            ReportStatus("Pedido Insert");
            ReportLine("Qtd Reg: " + std::to_string(count));
        };
        // Each order read on its own, then written in list order: runs of orders that are nothing
        // but their header in committed batches, every other order in a transaction of its own
        // with its lines, side dishes and marking. An order that cannot be read or written is
        // logged with its number and the reason, stays in the inbox for the next run, and the
        // others go on.
        pedidos.OnWrite = [&](TDurableDownload& b, const std::vector<TInbox::TEntry>& entries, bool antigos) {
            std::vector<std::unique_ptr<TPedidoSinc>> lidos;
            std::vector<const TPedidoSinc*> lista;
            lidos.reserve(entries.size());
            for (const TInbox::TEntry& e : entries) {
                TJsonValue item;
                try {
                    item = JsonParse(e.Text);
                } catch (const std::exception&) {
                }
                lidos.push_back(LeRegistro(b, e, item));
                lista.push_back(lidos.back().get());
            }
            GravaPedidosWeb(b, entries, lista, antigos, !antigos);
        };
        pedidos.OnDone = [&](size_t) {
            ReportLine("Atualizando Retorno Pedido");
            ReportLine("Inserindo Produtos do Pedido");
            ReportLine("Fim Pedido");
        };
        RunDownload({Site(), SyncSettings().SITE_RDW_BASE, "RecebePedido", "Erro na função RecebePedido - "},
                    box, pedidos, *FDBCon, [&] {
                        SelectDatabase();
                        // Orders handed out are not handed out again: ask for them only when they
                        // can be written.
                        FDBCon->Connected(true);
                    });
    } catch (const std::exception& e) {
        FalhaDownload("Erro na função RecebePedido - ", e);
    }
    ReportPosition(0);
}

void TThreadPedido::GravaPedidosWeb(TDurableDownload& box, const std::vector<TInbox::TEntry>& entries,
                                    const std::vector<const TPedidoSinc*>& pedidos, bool deOutraVez,
                                    bool relata) {
    const bool aceiteAuto = _Frm && _Frm->AceiteAuto == "S";
    auto grava = [&](const TPedidoSinc& p, const TInbox::TEntry& e) {
        bool gravado = false;
        try {
            TCommitNote note(box, {e});
            GravaPedidoWeb(*FDBCon, p, aceiteAuto);
            gravado = true;
        } catch (const std::exception& erro) {
            FalhaRegistro(box, e, NomePedido(p.Id(), p.Filial()), erro);
        }
        if (gravado) box.Written(e);
    };
    std::vector<const TPedidoSinc*> lote;
    std::vector<TInbox::TEntry> loteEntries;
    auto gravaLote = [&] {
        if (lote.empty()) return;
        bool gravado = false;
        try {
            TCommitNote note(box, loteEntries);
            GravaCabecalhosPedido(*FDBCon, lote, aceiteAuto);
            gravado = true;
        } catch (const std::exception&) {
            // the batch rolled back: each order alone, so that only a failing one is left out
            for (size_t i = 0; i < lote.size(); ++i) grava(*lote[i], loteEntries[i]);
        }
        if (gravado) box.Written(loteEntries);
        lote.clear();
        loteEntries.clear();
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        // Stopping: the order in flight has committed; the others stay in the inbox.
        if (ProgramStopRequested()) break;
        const TInbox::TEntry& e = entries[i];
        // Batches follow the reply's positions: orders 0 to 499 form the first, and so on.
        const size_t n = relata ? e.Position : i;
        if (n > 0 && n % kLotePedido == 0) gravaLote();
        if (const TPedidoSinc* p = pedidos[i]) {
            const TAcaoDownload acao = AcaoDownload(p->Insert(), p->Update());
            if (relata && acao == TAcaoDownload::Alterar) ReportLine("Alterando Pedido");
            if (acao == TAcaoDownload::Nenhuma) {
                box.Settle(e);
            } else if (deOutraVez && acao == TAcaoDownload::Inserir && PedidoGravado(*FDBCon, *p)) {
                // committed just before a crash or a lost connection: already written
                box.Settle(e);
            } else if (p->PedidoProduto().Count() == 0) {
                lote.push_back(p);
                loteEntries.push_back(e);
            } else {
                gravaLote();
                grava(*p, e);
            }
        }
        if (relata) ReportPosition(static_cast<int>(n + 1));
    }
    gravaLote();
    box.Finish();
}

void TThreadPedido::FalhaRegistro(TDurableDownload& box, const TInbox::TEntry& e, const std::string& linha,
                                  const std::exception& erro) {
    try {
        WriteErrorLog("Erro na função RecebePedido - " + linha + ": " + UmaLinha(erro.what()));
    } catch (const std::exception&) {
    }
    // A connection lost on the way is no fault of the record: nothing is counted against it.
    if (FDBCon->Connected()) box.Failed(e, UmaLinha(erro.what()));
}

void TThreadPedido::FalhaDownload(const std::string& prefixo, const std::exception& e) {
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
            TWriteBack marcas("PEDIDO", "", "", {QV_FLAG_UPDATE}, "EnviaPedido");
            for (; !q->Eof(); q->Next()) {
                TPedidoSinc& p = lista.Add();
                FillFromQuery(p, *q);
                marcas.Sent(p.Id_Cliente(), q->FieldByName(QV_VERSAO).AsString());
                ReportPosition(q->RecNo());
            }
            ReportLine("Envia Pedido");
            const TSiteTreeReply reply =
                SiteRequestTree(Site(), ObjectToJson(lista), SyncSettings().SITE_RDW_BASE, "EnviaPedido");
            ReportLine("Retorno Pedido - " + reply.errorText);
            // Only an answered exchange without data clears the marks: after a failed one the
            // orders stay marked and go again on the next run.
            if (reply.success && reply.data.is_null()) {
                ReportLine("Atualiza Retorno Pedido");
                ReportPosition(0);
                ReportMax(static_cast<int>(lista.Count()));
                for (size_t i = 0; i < lista.Count(); ++i)
                    marcas.Confirm(lista[i].Id_Cliente(), std::nullopt);
                marcas.Execute(*q);
                ReportPosition(static_cast<int>(lista.Count()));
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
            // the row version travels no further than the write-back
            TJsonArray televendas = DataSetAsJsonArray(*q, q->FieldCount() - 1);
            TWriteBack marcas("TELEVENDAS", "", "", {QV_FLAG_UPDATE}, "EnviaTelevendas");
            for (q->First(); !q->Eof(); q->Next())
                marcas.Sent(q->FieldByName("ID").AsInteger(), q->FieldByName(QV_VERSAO).AsString());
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
                const TSiteTreeReply reply = SiteRequestTree(Site(), JsonToString(televendas),
                                                             SyncSettings().SITE_RDW_BASE, "EnviaTelevendas");
                ReportLine("Retorno Televendas - " + reply.errorText);
                // As for orders: a failed exchange keeps the marks for the next run.
                if (reply.success && reply.data.is_null()) {
                    ReportLine("Atualiza Retorno Televendas");
                    ReportPosition(0);
                    ReportMax(static_cast<int>(televendas.size()));
                    for (size_t i = 0; i < televendas.size(); ++i) {
                        const TJsonObject& obj = JsonAsObject(std::as_const(televendas[i]));
                        marcas.Confirm(JsonAsInteger(JsonGet(obj, "ID")), std::nullopt);
                    }
                    marcas.Execute(*q);
                    ReportPosition(static_cast<int>(televendas.size()));
                }
                ReportLine("Finaliza Televendas");
            }
        }
    } catch (const std::exception& e) {
        ReportLine(std::string("Erro na função Envia Televendas - ") + e.what());
    }
    ReportPosition(0);
}

std::vector<TPendingQuery> TThreadPedido::Pendentes() {
    return {{"PEDIDO (status)", CountOfSelection(kPedidosMarcados)},
            {"TELEVENDAS (status)", CountOfSelection(kTelevendasMarcados)}};
}
}  // namespace qv
