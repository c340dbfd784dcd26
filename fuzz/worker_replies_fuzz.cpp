// The workers' readers of the peers' replies, each with the text the worker hands it (the web
// service's "data", the Pos Controle object rewritten). The first byte picks the reader:
//   0  the write-back of an upload in the records' list form (registrations, persons, products
//      with their photos), the second byte picking the record class
//   1  the write-back of payment forms and sellers (an array of objects)
//   2  the Pos Controle reply to a groups upload
//   3  the Pos Controle reply to a products upload
//   4  the web orders download (RecebePedido)
//   5  the telesales download (RecebeTelevendas)
//   6  the Pos Controle sales download
// Oracles: only the program's own errors (qv::Exception) escape a reader; a write-back confirms
// only rows that were sent; what a download reads is a record every writer can take (its dates
// and times name calendar moments).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "client/thread/OrderDownloads.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "records/Banner.h"
#include "records/CupomDesconto.h"
#include "records/Fabricante.h"
#include "records/Frete.h"
#include "records/FreteRaio.h"
#include "records/Grupo.h"
#include "records/GrupoAcompanhamento.h"
#include "records/Pessoa.h"
#include "records/Produto.h"
#include "records/Secao.h"
#include "shared/AppConfig.h"
#include "shared/Clock.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "shared/RecordJson.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"
#include "shared/WriteBack.h"

namespace {

using namespace qv;
using qvfuzz::Check;

constexpr int kSent = 8;  // the batch: rows 1 to 8

TWriteBack Batch(const char* table) {
    TWriteBack wb(table, "ID_SERVIDOR", "integer", {"INSERT", "UPDATE"}, "Envia");
    for (int id = 1; id <= kSent; ++id) wb.Sent(id, std::to_string(1000 + id));
    return wb;
}

void CheckBatch(const TWriteBack& wb) {
    Check(wb.ConfirmedCount() <= wb.SentCount(), "a write-back confirms rows that were not sent");
    if (wb.ConfirmedCount() > 0) Check(!wb.Statement().empty(), "a write-back without its statement");
}

// 0: the list form's write-back, as the registration, person and product uploads read it.
void ListWriteBack(uint8_t which, std::string_view text) {
    static const TRecordInfo* const kInfos[] = {
        &TSecao::RecordInfo(),      &TGrupo::RecordInfo(),
        &TFrete::RecordInfo(),      &TFreteRaio::RecordInfo(),
        &TBanner::RecordInfo(),     &TCupomDesconto::RecordInfo(),
        &TFabricante::RecordInfo(), &TGrupoAcompanhamento::RecordInfo(),
        &TPessoa::RecordInfo(),     &TProduto::RecordInfo()};
    const TRecordInfo& info = *kInfos[which % (sizeof kInfos / sizeof kInfos[0])];
    const TRecordInfo& infoFoto = TProdutoFoto::RecordInfo();
    TWriteBack rows = Batch("T");
    TWriteBack fotos = Batch("F");
    const TJsonValue tree = ParseListReply(text);
    for (const TJsonObject* item : ReplyListItems(tree, info)) {
        if (!ConfirmIds(rows, ReplyMember(*item, info, "FId"), "id", ReplyMember(*item, info, "FIdServidor"),
                        "idServidor"))
            continue;
        if (&info != &TProduto::RecordInfo()) continue;
        // a product's photos, as the product upload reads them
        const TJsonValue* foto = ReplyMember(*item, info, "FFoto");
        if (!foto || foto->is_null()) continue;
        if (!foto->is_object()) throw EConvertError("List of TProdutoFoto is not a JSON object");
        for (const TJsonObject* f : ReplyListItems(*foto, infoFoto))
            ConfirmIds(fotos, ReplyMember(*f, infoFoto, "FId"), "id",
                       ReplyMember(*f, infoFoto, "FIdServidor"), "idServidor");
    }
    CheckBatch(rows);
    CheckBatch(fotos);
}

// 1: payment forms and sellers.
void LinesWriteBack(std::string_view text) {
    TWriteBack wb = Batch("FORMA_PAGAMENTO");
    for (const TJsonValue& item : JsonParseArray(text)) {
        if (!item.is_object()) {
            wb.Ignore(JsonToString(item) + " is not an object");
            continue;
        }
        const TJsonObject& obj = item.get_object();
        ConfirmIds(wb, JsonFind(obj, "id"), "id", JsonFind(obj, "id_servidor"), "id_servidor");
    }
    CheckBatch(wb);
}

// 2: groups at Pos Controle.
void GroupsPos(std::string_view text) {
    TWriteBack wb("GRUPO", "ID_POS", "varchar", {"POS_I", "POS_U"}, "productgroups");
    for (int id = 1; id <= kSent; ++id) wb.Sent(id, "1");
    const TJsonObject answer = JsonParseObject(text);
    for (const auto& item : JsonAsArray(JsonGet(answer, "retorno"))) {
        const std::string msg = UpperText(JsonAsString(JsonGet(item, "msg")));
        const bool inserido = msg == "INSERIDO COM SUCESSO";
        if (!inserido && msg != "ATUALIZADO COM SUCESSO") continue;
        const int64_t id = GroupIdOfName(JsonAsString(JsonGet(item, "Name")));
        wb.Confirm(id, inserido ? std::optional<std::string>(JsonAsString(JsonGet(item, "ProductGroupID")))
                                : std::nullopt);
    }
    CheckBatch(wb);
}

// 3: products at Pos Controle.
void ProductsPos(std::string_view text) {
    TWriteBack wb("PRODUTOS", "ID_POS", "varchar", {"POS_I", "POS_U"}, "products");
    for (int id = 1; id <= kSent; ++id) wb.Sent(id, "1");
    const TJsonObject answer = JsonParseObject(text);
    const TJsonValue* result = JsonFind(answer, "Result");
    if (!result || !result->is_array())
        throw EConvertError("The Pos Controle reply carries no \"Result\" list");
    for (const TJsonValue& it : result->as_array()) {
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
    CheckBatch(wb);
}

void CheckMoment(TDateTime dt, const char* what) {
    Check(IsValidDateTime(dt), std::string(what) + " read outside the calendar");
    (void)FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt);
}

// 4: web orders, each read on its own as the download reads them.
void Orders(std::string_view text) {
    const TJsonValue raiz = JsonParse(text);
    const TJsonArray* itens = raiz.is_null() ? nullptr : ItensDaLista(raiz);
    if (!itens) return;
    for (const TJsonValue& item : *itens) {
        (void)NomePedido(item);
        try {
            const std::unique_ptr<TPedidoSinc> p = LePedidoWeb(item);
            Check(p != nullptr, "an order read as nothing");
            (void)NomePedido(p->Id(), p->Filial());
            CheckMoment(p->Data(), "an order's date");
            CheckMoment(p->Hora(), "an order's time");
            (void)ObjectToJson(*p);
        } catch (const Exception&) {
        }
    }
}

// 5: telesales orders.
void Telesales(std::string_view text) {
    for (const TJsonValue& elemento : JsonParseArray(text)) {
        try {
            const TTelevendaRecebida t = LeTelevenda(elemento);
            CheckMoment(t.Data, "a telesales order's date");
            for (const auto& [k, v] : t.Datas) CheckMoment(v, k.c_str());
            for (const auto& [k, v] : t.Horas) CheckMoment(v, k.c_str());
            for (const auto& item : t.Itens) CheckMoment(item.DtHrLancamento, "an item's date");
            (void)t.SoCabecalho();
        } catch (const Exception&) {
        }
    }
}

// 6: Pos Controle sales.
void Sales(std::string_view text) {
    const TJsonObject o = JsonParseObject(text);
    const TJsonValue* sales = JsonFind(o, "Sales");
    if (!sales || sales->is_null()) return;
    if (!sales->is_array()) throw EConvertError("\"Sales\" is not a list");
    for (const TJsonValue& venda : sales->as_array()) {
        (void)NumeroDaVenda(venda);
        try {
            const TVendaPos v = LeVendaPos(venda);
            CheckMoment(v.Momento, "a sale's moment");
            (void)DateOf(v.Momento);
            (void)TimeOf(v.Momento);
            for (const auto& p : v.Pagamentos) CheckMoment(p.Quando, "a payment's moment");
        } catch (const Exception&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Ignored reply items are written to the error log: here the log of a fixed day goes to
    // /dev/null, in a home folder of the run's own.
    char pattern[] = "/tmp/quorvel-fuzz-XXXXXX";
    const char* home = mkdtemp(pattern);
    if (!home) return 0;
    SetHomeDir(home);
    SetClock(std::make_shared<TFixedClock>(EncodeDateTime(2025, 3, 5, 10, 0, 0)));
    std::filesystem::create_directories(std::filesystem::path(home) / "Log");
    std::filesystem::create_symlink("/dev/null", std::filesystem::path(home) / "Log" / "Erro_05-03-2025.txt");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view text = qvfuzz::Text(data + 2, size - 2);
    try {
        switch (data[0] % 7) {
            case 0:
                ListWriteBack(data[1], text);
                break;
            case 1:
                LinesWriteBack(text);
                break;
            case 2:
                GroupsPos(text);
                break;
            case 3:
                ProductsPos(text);
                break;
            case 4:
                Orders(text);
                break;
            case 5:
                Telesales(text);
                break;
            case 6:
                Sales(text);
                break;
        }
    } catch (const Exception&) {
        // the program's own errors: the step reports them
    }
    return 0;
}
