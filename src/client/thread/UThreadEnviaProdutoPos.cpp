// The products channel's upload to Pos Controle: products flagged POS_I (new there) or POS_U
// (changed), each with its group's Pos Controle id, its consumer-invoice fiscal data and a
// 70 x 70 PNG thumbnail of its unpublished photo; the ids Pos Controle assigns are written back.
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/SyncSettings.h"
#include "client/thread/HeldUploads.h"
#include "client/thread/ProdutoColunas.h"
#include "client/thread/UThreadEnviaProduto.h"
#include "shared/AppConfig.h"
#include "shared/Base64.h"
#include "shared/Exceptions.h"
#include "shared/FileUtil.h"
#include "shared/JsonToolkit.h"
#include "shared/PngImage.h"
#include "shared/PosClient.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"
#include "shared/WriteBack.h"

namespace qv {

namespace {

constexpr int kLotePos = 50;  // products per request

const char* const kSelecaoPos =
    "SELECT " QV_COLUNAS_PRODUTO
    ",\n"
    "NCM,ICMSSAIDA,CFOP_NFCE,CST,PISDEBITO,COFINSDEBITO,CSTPISCOFINSSAIDA,CEST,ID_POS" QV_SELECT_VERSAO
    "\n"
    "FROM PRODUTOS WHERE WEB='S' AND ID > 0\n";
const char* const kSelecaoPosInsert = "AND POS_I = 'S'\n";
const char* const kSelecaoPosUpdate = "AND POS_U = 'S'\n";
const char* const kSelecaoPosOrdem = "ORDER BY ID LIMIT 500";

const char* const kGrupoPos = "SELECT ID_POS FROM GRUPO WHERE ID=:ID";

// The product's unpublished photos; the first one found gives the thumbnail.
const char* const kFotoPos =
    "SELECT PF.ID,PF.ID_PRODUTO,PF.FOTO_DESCRICAO,PF.FOTO_DESCRICAO2,PF.ORDEM\n"
    "FROM PRODUTOS P, PRODUTO_FOTO PF\n"
    "WHERE P.ID=:ID_PRODUTO AND PF.ID_PRODUTO=P.ID AND PF.FOTO <> '' AND PF.FOTO_FTP='N' AND P.WEB = 'S'";

// The write-back of a body: the Pos Controle id stored, the flags cleared unless edited in flight.
TWriteBack RetornoPos() {
    return TWriteBack("PRODUTOS", "ID_POS", "text", {"POS_I", "POS_U"}, "products");
}

// Pos Controle's identifiers: product status (active / inactive), product type and unit type.
const char* const kStatusAtivo = "ABCDEABC-ABCD-ABCD-ABCD-ABCED1758966";
const char* const kStatusInativo = "ABCDEABC-ABCD-ABCD-ABCD-ABCED1457822";
const char* const kTipoProduto = "55550E77-10D1-40DA-A067-075CB2124577";
const char* const kTipoUnidade = "55550E77-10D1-40DA-A067-075CB2124ACC";

}  // namespace

void TThreadEnviaProduto::EnviaProdutoPosInsert() {
    EnviaProdutoPos("I");
}
void TThreadEnviaProduto::EnviaProdutoPosUpdate() {
    EnviaProdutoPos("U");
}

void TThreadEnviaProduto::EnviaProdutoPos(const std::string& kind) {
    try {
        auto q = FDBCon->GetQruery();  // the selection
        auto g = FDBCon->GetQruery();  // the group's Pos Controle id
        auto f = FDBCon->GetQruery();  // the unpublished photo
        auto w = FDBCon->GetQruery();  // the write-back
        UseDatabase(*FDBCon, SyncSettings().CONEXAO.Base);
        const TSyncSettings& s = SyncSettings();
        const TPosSettings pos{s.SITE_POS_CONTROLE_URL, s.SITE_POS_CONTROLE_KEY, s.SITE_POS_CONTROLE_USER,
                               s.SITE_POS_CONTROLE_PASS};
        // No key, or no fresh token to be had: nothing to do and nothing to say (a failed token
        // request leaves its own line in the error log).
        if (Trim(pos.Key).empty() || !PosReady(pos)) {
            ReportPosition(0);
            return;
        }

        // Products Pos Controle left unconfirmed run after run are held and left out (one kind for
        // the inserted and the updated: a run counts a product once).
        THeldUploads retidos(HeldOfRun(), "PosProduto");
        q->SetSQL(THeldUploads::LeaveOut(std::string(kSelecaoPos) +
                                         (kind == "I" ? kSelecaoPosInsert : kSelecaoPosUpdate) +
                                         kSelecaoPosOrdem));
        retidos.Bind(*q);
        q->Open();
        const int rows = q->RecordCount();
        ReportMax(rows);
        ReportStatus("Produto");
        ReportLine("Produto Qtd Reg: " + std::to_string(rows));

        if (rows > 0) {
            ReportLine("Atualiza Lista Produto");
            g->SetSQL(kGrupoPos);
            f->SetSQL(kFotoPos);
            const std::filesystem::path img = HomeDir() / "img";
            IDBConnectionPtr priv;  // the photos are read through a connection of their own

            // Each body starts empty: a request carries only the products of its own rows.
            TJsonArray body;
            TWriteBack wb = RetornoPos();
            int row = 0;
            for (; !q->Eof(); q->Next()) {
                ++row;
                const int64_t id = q->FieldByName("ID").AsInteger();
                wb.Sent(id, q->FieldByName(QV_VERSAO).AsString());
                retidos.Selected(id, q->FieldByName(QV_VERSAO).AsString());
                std::string grupoPos;
                if (!q->FieldByName("ID_GRUPO").IsNull()) {
                    g->ParamByName("ID").AsInteger(q->FieldByName("ID_GRUPO").AsInteger());
                    g->Open();
                    if (!g->Eof()) grupoPos = g->FieldByName("ID_POS").AsString();
                    g->Close();
                }

                TJsonObject produto;
                JsonPut(produto, "ProductID", q->FieldByName("ID_POS").AsString());
                JsonPut(produto, "StatusID",
                        q->FieldByName("ATIVO_CARDAPIO").AsString() == "S" ? kStatusAtivo : kStatusInativo);
                JsonPut(produto, "ProductGroupID", grupoPos);
                JsonPut(produto, "ProductTypeID", kTipoProduto);
                JsonPut(produto, "UnitTypeID", kTipoUnidade);
                JsonPut(produto, "Name", CapitalizeName(q->FieldByName("NOME_WEB").AsString()));
                JsonPut(produto, "InternalCode", id);
                JsonPut(produto, "BarCode", q->FieldByName("CODIGO").AsString());
                JsonPut(produto, "SalePrice", q->FieldByName("PRECO_WEB").AsFloat());
                JsonPut(produto, "NFCeNCM", q->FieldByName("NCM").AsString());
                JsonPut(produto, "NFCeCFOP", q->FieldByName("CFOP_NFCE").AsString());
                JsonPut(produto, "NFCeCST", q->FieldByName("CST").AsString());
                JsonPut(produto, "NFCeAliqICMS", q->FieldByName("ICMSSAIDA").AsFloat());
                JsonPut(produto, "NFCeCEST", q->FieldByName("CEST").AsString());
                JsonPut(produto, "NFCeCSTPIS", q->FieldByName("CSTPISCOFINSSAIDA").AsString());
                JsonPut(produto, "NFCeAliqPIS", q->FieldByName("PISDEBITO").AsFloat());
                JsonPut(produto, "NFCeCSTCOFINS", q->FieldByName("CSTPISCOFINSSAIDA").AsString());
                JsonPut(produto, "NFCeAliqCOFINS", q->FieldByName("COFINSDEBITO").AsFloat());

                // The thumbnail: the first unpublished photo, written as it is, scaled to 70 x 70
                // and sent as a PNG image.
                f->ParamByName("ID_PRODUTO").AsInteger(id);
                f->Open();
                if (!f->Eof()) {
                    const int64_t fotoId = f->FieldByName("ID").AsInteger();
                    f->Close();
                    if (!priv)
                        priv = TDBConnection::NewWithLogin(
                            {s.CONEXAO.Host, s.CONEXAO.Port, s.CONEXAO.Base, s.CONEXAO.User, s.CONEXAO.Pass});
                    const std::optional<std::string> bytes = FotoSite(*priv, fotoId);
                    if (!bytes || !IsJpeg(*bytes))
                        throw EConvertError("The photo " + std::to_string(fotoId) + " of product " +
                                            std::to_string(id) + " is not a JPEG image");
                    const std::string nome =
                        PlainFileName(s.SITE_RDW_BASE + "_" + std::to_string(id) + "_1_pd.jpg");
                    const std::filesystem::path jpg = img / nome;
                    WriteWholeFile(jpg, *bytes);
                    const std::filesystem::path tmp = img / "tmp.jpg";
                    std::error_code ec;
                    std::filesystem::remove(tmp, ec);
                    ResizeJpeg(70, 70, jpg, tmp);
                    if (std::filesystem::exists(tmp)) {
                        std::filesystem::remove(jpg);
                        std::filesystem::rename(tmp, jpg);
                    }
                    if (std::filesystem::exists(jpg)) {
                        const std::filesystem::path png = img / (nome.substr(0, nome.size() - 4) + ".png");
                        JpegFileToPng(jpg, png);
                        JsonPut(produto, "ImageBase64", Base64Encode(ReadWholeFile(png), kBase64LineLength));
                    }
                } else {
                    f->Close();
                }

                TJsonObject item;
                JsonPut(item, "Product", TJsonValue(std::move(produto)));
                body.push_back(std::move(item));

                if ((row % kLotePos == 0 || (rows < kLotePos && row == rows)) && !body.empty()) {
                    EnviaLotePos(pos, body, wb, *w, retidos);
                    body.clear();
                    wb = RetornoPos();
                }
                ReportPosition(row);
            }
            if (priv) priv->Connected(false);
        }
        retidos.Finish();
    } catch (const std::exception& ex) {
        ReportLine(std::string("Erro Produto - ") + ex.what());
        _Finalizar = true;
    }
    ReportPosition(0);
}

void TThreadEnviaProduto::EnviaLotePos(const TPosSettings& pos, const TJsonArray& body, TWriteBack& wb,
                                       TQuery& w, THeldUploads& retidos) {
    ReportLine("Enviando Produto");
    const TPosReply reply = PosRequest(pos, "POST", "products", JsonToString(body));
    ReportLine("Retorno Produto - " + reply.errorText);
    if (!Trim(reply.reply).empty()) {
        const TJsonObject answer = JsonParseObject(reply.reply);
        const TJsonValue* result = JsonFind(answer, "Result");
        if (!result || !result->is_array())
            throw EConvertError("The Pos Controle reply carries no \"Result\" list");
        const TJsonArray& items = result->as_array();
        if (!items.empty()) {
            ReportLine("Atualiza Retorno Produto");
            for (const TJsonValue& it : items) {
                if (!it.is_object()) {
                    wb.Ignore(JsonToString(it) + " is not an object");
                    continue;
                }
                const TJsonValue* code = JsonFind(it.get_object(), "InternalCode");
                const auto id = WholeNumber(code);
                if (!id) {
                    wb.Ignore("InternalCode " + ReplyValueText(code) + NotAnId(code));
                    continue;
                }
                wb.Confirm(*id, JsonAsString(JsonGet(it, "ProductID")));
            }
            wb.Execute(w);
        }
        retidos.Answered(wb, "left unconfirmed by Pos Controle's reply");
    }
    ReportLine("Finaliza Produto");
}

std::vector<TPendingQuery> TThreadEnviaProduto::PendentesPos() {
    return {
        {"PRODUTOS (Pos Controle insert)", CountOfSelection(std::string(kSelecaoPos) + kSelecaoPosInsert)},
        {"PRODUTOS (Pos Controle update)", CountOfSelection(std::string(kSelecaoPos) + kSelecaoPosUpdate)}};
}
}  // namespace qv
