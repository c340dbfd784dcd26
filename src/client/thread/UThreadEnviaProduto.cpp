#include "client/thread/UThreadEnviaProduto.h"

#include <mutex>
#include <set>

#include "app/SyncSettings.h"
#include "client/thread/HeldUploads.h"
#include "client/thread/ProdutoColunas.h"
#include "data/UdtmClient.h"
#include "records/Produto.h"
#include "shared/ChangeFlags.h"
#include "shared/Exceptions.h"
#include "shared/JsonText.h"
#include "shared/RecordJson.h"
#include "shared/SiteRequest.h"
#include "shared/SqlIdentifier.h"
#include "shared/TextUtil.h"
#include "shared/WriteBack.h"

namespace qv {

namespace {

constexpr int kLote = 50;  // products per request

const char* const kSelecaoProduto1 = "SELECT " QV_COLUNAS_PRODUTO;
const char* const kSelecaoProduto2 = "FROM PRODUTOS WHERE WEB='S' AND ID > 0";
const char* const kSelecaoInsert = "AND " QV_FLAG_INSERT " = 'S'";
const char* const kSelecaoUpdate = "AND " QV_FLAG_UPDATE " = 'S'";
const char* const kSelecaoOrdem = "ORDER BY ID LIMIT 500";

const char* const kEstoques = "SELECT * FROM ESTOQUE WHERE STATUS = 'A'";

// The details of a batch of products, read together: one statement per detail kind over the
// batch's ids instead of one per product and kind. Each product's own statement has no ORDER BY
// (its rows come in the order of the server's scan), so the batch runs that very statement once
// per id as a lateral subquery kept apart by OFFSET 0: each product's rows come from the same scan
// as its single statement's, and QV_N (the id's position in the array) tells whose they are.
// Photos: only the columns the record reads, so the images themselves stay on the server.
const char* const kFotoLote =
    "SELECT f.ID,f.ID_PRODUTO,f.PRINCIPAL,f.ORDEM,f.DESCRICAO,f.FOTO_DESCRICAO,f.FOTO_DESCRICAO2,p.QV_N\n"
    "FROM unnest(:IDS::integer[]) WITH ORDINALITY AS p(QV_ID,QV_N)\n"
    "CROSS JOIN LATERAL (SELECT * FROM PRODUTO_FOTO WHERE ID_PRODUTO=p.QV_ID OFFSET 0) AS f";
const char* const kAcompanhamentoLote =
    "SELECT a.*,p.QV_N\n"
    "FROM unnest(:IDS::integer[]) WITH ORDINALITY AS p(QV_ID,QV_N)\n"
    "CROSS JOIN LATERAL (SELECT PA.*,PGA.TIPO,PGA.QTD,PGA.ID_GRUPO_ACOMPANHAMENTO\n"
    "FROM PRODUTO_ACOMPANHAMENTO PA\n"
    "INNER JOIN PRODUTO_GRUPO_ACOMPANHAMENTO PGA ON (PA.ID_PRODUTO_GRUPO_ACOMPANHAMENTO = PGA.ID)\n"
    "WHERE PA.ID_PRODUTO=p.QV_ID OFFSET 0) AS a";
const char* const kCodigoLote =
    "SELECT c.*,p.QV_N\n"
    "FROM unnest(:IDS::integer[]) WITH ORDINALITY AS p(QV_ID,QV_N)\n"
    "CROSS JOIN LATERAL (SELECT *\nFROM PRODUTO_CODIGO\nWHERE ID_PRODUTO=p.QV_ID OFFSET 0) AS c";

// The write-backs of a batch: products (web id stored, flags cleared unless edited in flight)
// and the photos they carried (web id stored), as one statement.
TWriteBack RetornoProdutos() {
    return TWriteBack("PRODUTOS", "ID_SERVIDOR", "integer",
                      {QV_FLAG_INSERT, QV_FLAG_UPDATE, "UPDATE_FOTO", "UPDATE_ACOMPANHAMENTO"},
                      "EnviaProduto");
}
TWriteBack RetornoFotos() {
    return TWriteBack("PRODUTO_FOTO", "ID_SERVIDOR", "integer", {}, "EnviaProduto foto");
}

// The product unit's data module: made by the worker that finds none, freed when it ends.
std::mutex gDtmMutex;
std::unique_ptr<TdtmClient> gDtmClient;

// The ids as an integer array literal: {3,7,12}.
std::string IdArray(const std::vector<int32_t>& ids) {
    std::string out = "{";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "}";
}

// A stock quantity as text with a point as the decimal separator: numbers in their shortest
// form (12.5, 3), any other column's text with its commas made points.
std::string QuantidadeTexto(const TField& f) {
    if (f.IsNull()) return "";
    switch (f.Kind()) {
        case TFieldKind::Float:
        case TFieldKind::BCD:
        case TFieldKind::Currency:
            return FormatJsonFloat(f.AsFloat());
        default: {
            std::string s = f.AsString();
            for (char& c : s)
                if (c == ',') c = '.';
            return s;
        }
    }
}

// One selected product row: what the detail reads need.
struct TLinha {
    int32_t Id;
    bool Foto;
    bool Acompanhamento;
};

// The details of products first .. first+count-1 of the selection, per product in that order.
struct TDetalhes {
    std::vector<std::vector<TProdutoFoto>> Fotos;
    std::vector<std::vector<TProdutoAcompanhamento>> Acompanhamentos;
    std::vector<std::vector<TProdutoCodigo>> Codigos;
};

// Runs a batched detail statement over the products of [first, first+count) that want it and
// files each row under its product.
template <class T>
void LeDetalhe(TQuery& d, const char* sql, const std::vector<TLinha>& linhas, size_t first, size_t count,
               bool (*quer)(const TLinha&), std::vector<std::vector<T>>& out) {
    out.assign(count, {});
    std::vector<int32_t> ids;
    std::vector<size_t> onde;  // the product (from first) of each id
    for (size_t i = 0; i < count; ++i)
        if (quer(linhas[first + i])) {
            ids.push_back(linhas[first + i].Id);
            onde.push_back(i);
        }
    if (ids.empty()) return;
    d.SetSQL(sql);
    d.ParamByName("IDS").AsString(IdArray(ids));
    d.Open();
    for (; !d.Eof(); d.Next()) {
        const int64_t n = d.FieldByName("QV_N").AsInteger();
        if (n < 1 || static_cast<size_t>(n) > ids.size())
            throw EDatabaseError("Detail row of no product of the batch");
        T rec;
        FillFromQuery(rec, d);
        out[onde[static_cast<size_t>(n - 1)]].push_back(std::move(rec));
    }
    d.Close();
}

TDetalhes LeDetalhes(TQuery& d, const std::vector<TLinha>& linhas, size_t first, size_t count) {
    TDetalhes out;
    LeDetalhe(
        d, kFotoLote, linhas, first, count, [](const TLinha& l) { return l.Foto; }, out.Fotos);
    LeDetalhe(
        d, kAcompanhamentoLote, linhas, first, count, [](const TLinha& l) { return l.Acompanhamento; },
        out.Acompanhamentos);
    LeDetalhe(
        d, kCodigoLote, linhas, first, count, [](const TLinha&) { return true; }, out.Codigos);
    return out;
}

}  // namespace

std::vector<TEstoqueColuna> EstoquesAtivos(TQuery& q) {
    const TTableColumns colunas(q, "PRODUTOS");
    q.SetSQL(kEstoques);
    q.Open();
    std::vector<TEstoqueColuna> out;
    for (; !q.Eof(); q.Next()) {
        const std::string nome = q.FieldByName("NOME").AsString();
        out.push_back({nome, colunas.Quoted(nome, "Stock name")});
    }
    q.Close();
    return out;
}

std::shared_ptr<TThreadEnviaProduto> TThreadEnviaProduto::Create(bool CreateSuspended, TfrmQuorvel* AForm) {
    return Launch(std::shared_ptr<TThreadEnviaProduto>(new TThreadEnviaProduto(CreateSuspended, AForm)),
                  CreateSuspended);
}

TThreadEnviaProduto::TThreadEnviaProduto(bool CreateSuspended, TfrmQuorvel* AForm)
    : TChannelThread(CreateSuspended, AForm, TChannel::Produtos), FDBCon(TDBConnection::New()) {
    std::lock_guard<std::mutex> lock(gDtmMutex);
    if (!gDtmClient) gDtmClient = std::make_unique<TdtmClient>();
}

TThreadEnviaProduto::~TThreadEnviaProduto() {
    std::lock_guard<std::mutex> lock(gDtmMutex);
    gDtmClient.reset();
}

const std::vector<TChannelThread::TStep<TThreadEnviaProduto>>& TThreadEnviaProduto::Steps() {
    using T = TThreadEnviaProduto;
    using S = TSyncSettings;
    // In this order: product upload of inserted and of updated products and the same two to
    // Pos Controle (SITE_SINC_PRODUTO), then photo publishing, which runs whatever that switch
    // says (each picture kind has its own switch).
    static const std::vector<TStep<T>> kSteps = {
        {&S::SITE_SINC_PRODUTO, &T::EnviaProdutoInsert, "Produto (insert)", TStepKind::Upload},
        {&S::SITE_SINC_PRODUTO, &T::EnviaProdutoUpdate, "Produto (update)", TStepKind::Upload},
        {&S::SITE_SINC_PRODUTO, &T::EnviaProdutoPosInsert, "Produto Pos Controle (insert)",
         TStepKind::Upload},
        {&S::SITE_SINC_PRODUTO, &T::EnviaProdutoPosUpdate, "Produto Pos Controle (update)",
         TStepKind::Upload},
        // the photo publishing writes the ERP and the file server: a dry run leaves it out
        {nullptr, &T::EnviaFotos, "Foto", TStepKind::Other},
    };
    return kSteps;
}

std::optional<std::string> TThreadEnviaProduto::FotoSite(IDBConnection& con, int64_t fotoId) {
    std::lock_guard<std::mutex> lock(gDtmMutex);
    return gDtmClient->ProdutoFotoSite(con, fotoId);
}

std::optional<std::string> TThreadEnviaProduto::LeImagem(TLeituraImagem read, IDBConnection& con, int64_t id) {
    std::lock_guard<std::mutex> lock(gDtmMutex);
    return ((*gDtmClient).*read)(con, id);
}

void TThreadEnviaProduto::Execute() {
    RunSteps(this, Steps());
    _Finalizar = true;
}

void TThreadEnviaProduto::EnviaProdutoInsert() {
    EnviaProduto("I");
}
void TThreadEnviaProduto::EnviaProdutoUpdate() {
    EnviaProduto("U");
}

void TThreadEnviaProduto::EnviaProduto(const std::string& kind) {
    try {
        auto q = FDBCon->GetQruery();  // the selection
        auto d = FDBCon->GetQruery();  // the details
        auto e = FDBCon->GetQruery();  // the stock list
        auto w = FDBCon->GetQruery();  // the write-back of products and their photos
        UseDatabase(*FDBCon, SyncSettings().CONEXAO.Base);
        if (SyncSettings().SITE_RDW_HOST.empty()) {
            ReportPosition(0);
            return;
        }

        const std::vector<TEstoqueColuna> estoques = EstoquesAtivos(*e);
        std::string sql = std::string(kSelecaoProduto1);
        for (const auto& s : estoques) sql += "," + s.Coluna;
        sql += QV_SELECT_VERSAO;
        sql += std::string("\n") + kSelecaoProduto2 + "\n" + (kind == "I" ? kSelecaoInsert : kSelecaoUpdate) +
               "\n" + kSelecaoOrdem;
        // Products the web service left unconfirmed run after run are held and left out (one kind
        // for the inserted and the updated: a run counts a product once).
        THeldUploads retidos(HeldOfRun(), "EnviaProduto");
        q->SetSQL(THeldUploads::LeaveOut(sql));
        retidos.Bind(*q);
        q->Open();
        const int rows = q->RecordCount();
        ReportMax(rows);
        ReportStatus("Produto");
        ReportLine("Produto Qtd Reg: " + std::to_string(rows));

        if (rows > 0) {
            ReportLine("Atualiza Lista Produto");
            std::vector<TLinha> linhas;
            linhas.reserve(static_cast<size_t>(rows));
            for (; !q->Eof(); q->Next())
                linhas.push_back({static_cast<int32_t>(q->FieldByName("ID").AsInteger()),
                                  q->FieldByName("UPDATE_FOTO").AsString() == "S",
                                  q->FieldByName("UPDATE_ACOMPANHAMENTO").AsString() == "S"});
            q->First();

            // Each batch starts empty: a request carries only the products of its own rows.
            TObjectList<TProduto> lote;
            TWriteBack produtos = RetornoProdutos(), fotos = RetornoFotos();
            TDetalhes detalhes;
            for (size_t i = 0; i < linhas.size(); ++i, q->Next()) {
                const size_t noLote = i % kLote;
                if (noLote == 0)
                    detalhes = LeDetalhes(*d, linhas, i, std::min<size_t>(kLote, linhas.size() - i));

                TProduto& p = lote.Add();
                FillFromQuery(p, *q);
                p.SetNome(Trim(p.Nome()));
                p.SetNome_Web(Trim(p.Nome_Web()));
                p.SetDescricao_Web(Trim(p.Descricao_Web()));
                p.SetNome_Fabricante(Trim(p.Nome_Fabricante()));
                p.SetCliente("S");
                std::string estoque;
                for (const auto& s : estoques)
                    estoque += s.Nome + "=" + QuantidadeTexto(q->FieldByName(LowerAscii(s.Nome))) + ",";
                p.SetStringEstoque(estoque);

                produtos.Sent(p.Id(), q->FieldByName(QV_VERSAO).AsString());
                retidos.Selected(p.Id(), q->FieldByName(QV_VERSAO).AsString());
                for (TProdutoFoto& f : detalhes.Fotos[noLote]) {
                    f.SetInsert("S");
                    f.SetCliente("S");
                    f.SetFilial(p.Filial());
                    p.AdicionarProdutoFoto(f);
                    fotos.Sent(f.Id());
                }
                for (const TProdutoAcompanhamento& a : detalhes.Acompanhamentos[noLote])
                    p.AdicionarProdutoAcompanhamento(a);
                for (const TProdutoCodigo& c : detalhes.Codigos[noLote]) p.AdicionarProdutoCodigo(c);

                const int row = static_cast<int>(i) + 1;
                if ((row % kLote == 0 || (rows < kLote && row == rows)) && lote.Count() > 0) {
                    EnviaLote(lote, produtos, fotos, *w, retidos);
                    lote.Clear();
                    produtos = RetornoProdutos();
                    fotos = RetornoFotos();
                    // the program is stopping: the batches not yet begun wait for the next run
                    if (_Finalizar) break;
                }
                ReportPosition(row);
            }
        }
        retidos.Finish();
    } catch (const std::exception& ex) {
        ReportLine(std::string("Erro Produto - ") + ex.what());
        _Finalizar = true;
    }
    ReportPosition(0);
}

void TThreadEnviaProduto::EnviaLote(const TObjectList<TProduto>& lote, TWriteBack& produtos,
                                    TWriteBack& fotos, TQuery& w, THeldUploads& retidos) {
    ReportLine("Enviando Produto");
    TSiteTreeReply reply =
        SiteRequestTree(TSiteAddress{SyncSettings().SITE_RDW_HOST, SyncSettings().SITE_RDW_PORT},
                        ObjectToJson(lote), SyncSettings().SITE_RDW_BASE, "EnviaProduto");
    ReportLine("Retorno Produto - " + reply.errorText);
    if (!reply.data.is_null()) {
        // Of each reply product only its id, its web id and those of its photos are read.
        const TJsonValue tree = ListReply(std::move(reply.data));
        const TRecordInfo& info = TProduto::RecordInfo();
        const TRecordInfo& infoFoto = TProdutoFoto::RecordInfo();
        const auto items = ReplyListItems(tree, info);
        if (!items.empty()) {
            ReportLine("Atualiza Retorno Produto");
            for (const TJsonObject* item : items) {
                if (!ConfirmIds(produtos, ReplyMember(*item, info, "FId"), "id",
                                ReplyMember(*item, info, "FIdServidor"), "idServidor"))
                    continue;
                const TJsonValue* foto = ReplyMember(*item, info, "FFoto");
                if (!foto || foto->is_null()) continue;
                if (!foto->is_object()) throw EConvertError("List of TProdutoFoto is not a JSON object");
                for (const TJsonObject* f : ReplyListItems(*foto, infoFoto))
                    ConfirmIds(fotos, ReplyMember(*f, infoFoto, "FId"), "id",
                               ReplyMember(*f, infoFoto, "FIdServidor"), "idServidor");
            }
            // products and photos together, in one statement
            TWriteBack::ExecuteAll(w, {&fotos, &produtos});
        }
        retidos.Answered(produtos, "left unconfirmed by the web service's reply");
    }
    ReportLine("Finaliza Produto");
}

std::vector<TPendingQuery> TThreadEnviaProduto::Pendentes() {
    // The product uploads' own conditions (the columns read do not change what is selected).
    std::vector<TPendingQuery> out{
        {"PRODUTOS (insert)",
         CountOfSelection(std::string("SELECT ID\n") + kSelecaoProduto2 + "\n" + kSelecaoInsert)},
        {"PRODUTOS (update)",
         CountOfSelection(std::string("SELECT ID\n") + kSelecaoProduto2 + "\n" + kSelecaoUpdate)},
    };
    for (auto& p : PendentesPos()) out.push_back(std::move(p));
    // Images not yet published, with the photo publishing's own selections.
    for (auto& p : PendentesFotos()) out.push_back(std::move(p));
    return out;
}
}  // namespace qv
