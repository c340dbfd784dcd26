// The order worker's Pos Controle sales download: the sales not yet recorded become finished
// sales in SAIDA, SAIDA_PRODUTO and TP_FINALIZACAO, with their stock movements and totals.
//
// The request window starts where the stored sales window says (PosSalesLastRun.h): the moment
// the last successful request was made, less five minutes, so a sale rung up while a run was
// busy, or during a failed run, a restart or midnight, is always asked for again. Sales already
// recorded are recognised by ID_POS. Each sale is read into a TVendaPos and written in a
// transaction of its own with its items, payments, stock movements and totals; one that cannot
// be read or written is logged with its number and the others go on.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/SyncSettings.h"
#include "client/thread/DurableDownload.h"
#include "client/thread/OrderDownloads.h"
#include "client/thread/PosSalesLastRun.h"
#include "client/thread/SaleStockAndTotals.h"
#include "client/thread/UThreadPedido.h"
#include "shared/AppConfig.h"
#include "shared/Clock.h"
#include "shared/CrashPoint.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "shared/PosClient.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace {

const char* const kVendaExiste = "SELECT ID FROM SAIDA WHERE ID_POS=:ID_POS";

// The next window starts this long before the moment the last successful request was made.
constexpr int64_t kSobreposicaoMs = 5 * 60 * 1000;
// A sale whose writing keeps failing holds the window back for at most this long.
constexpr int64_t kRetencaoMs = 24 * 60 * 60 * 1000;

// The new sale's id comes back from its own insert, so items, payments and stock movements
// attach to this sale whoever else writes to SAIDA meanwhile.
const char* const kInsereSaida =
    "INSERT INTO SAIDA\n"
    "(NUMERO,SERIE,TOTAL,CANCELADO,DATA,HORA,ID_PESSOA,ID_MESA,ID_DELIVERY,TROCO,DESCONTO,ACRESCIMO,ID_"
    "USUARIO,"
    "FINALIZADA,TERMINAL,USUARIO,PENDENTE_RETORNO,TIPO_SAIDA,ID_VENDEDOR,NUMERO_DIARIO,VD,VERSAO_SISTEMA,\n"
    "AUT_XML_1,AUT_XML_2,AUT_XML_3,CNPJ_EMITENTE,IE_EMITENTE,RAZAO_EMITENTE,FANTASIA_EMITENTE,FONE_EMITENTE,"
    "CEP_EMITENTE,LOGRADOURO_EMITENTE,NUMERO_EMITENTE,\n"
    "COMPLEMENTO_EMITENTE,BAIRRO_EMITENTE,COD_CIDADE_EMITENTE,CIDADE_EMITENTE,UF_EMITENTE,CRT_EMITENTE,CHAVE_"
    "NFE,"
    "PROTOCOLO,RECIBO,ID_POS)\n"
    "VALUES (:NUMERO,:SERIE,:TOTAL,:CANCELADO,:DATA,:HORA,:ID_PESSOA,:ID_MESA,:ID_DELIVERY,:TROCO,:DESCONTO,"
    ":ACRESCIMO,:ID_USUARIO,:FINALIZADA,:TERMINAL,:USUARIO,:PENDENTE_RETORNO,:TIPO_SAIDA,:ID_VENDEDOR,"
    ":NUMERO_DIARIO,:VD,:VERSAO_SISTEMA,\n"
    ":AUT_XML_1,:AUT_XML_2,:AUT_XML_3,:CNPJ_EMITENTE,:IE_EMITENTE,:RAZAO_EMITENTE,:FANTASIA_EMITENTE,"
    ":FONE_EMITENTE,:CEP_EMITENTE,:LOGRADOURO_EMITENTE,:NUMERO_EMITENTE,\n"
    ":COMPLEMENTO_EMITENTE,:BAIRRO_EMITENTE,:COD_CIDADE_EMITENTE,:CIDADE_EMITENTE,:UF_EMITENTE,:CRT_EMITENTE,"
    ":CHAVE_NFE,:PROTOCOLO,:RECIBO,:ID_POS) RETURNING ID";

const char* const kEmitente =
    "SELECT EMITCNPJ,EMITINSCEST,EMITRAZAO,EMITFANTASIA,EMITFONE,EMITCEP,EMITLOGRADOURO,EMITNUMERO,"
    "EMITCOMPLEMENTO,EMITBAIRRO,EMITCODCIDADE,EMITCIDADE,EMITUF,EMITCRT FROM PARAMETROS";

const char* const kProduto =
    "SELECT ID,NOME_WEB,CODIGO,NCM,CFOP_NFCE,UNIDADE,CST,CSOSN FROM PRODUTOS WHERE ID=:ID";
const char* const kInsereItem =
    "INSERT INTO SAIDA_PRODUTO\n"
    "(ID_SAIDA,ID_PRODUTO,CODIGO,NOME_PRODUTO,NCM,CFOP,UNIDADE,QTD,PRECO,TOTAL,CST,CSOSN,VALOR_ICMS,VALOR_"
    "PIS,"
    "VALOR_COFINS,CSTPISCOFINSSAIDA,VALOR_DESCONTO,OUTROS,ID_ESTOQUE,MOVIMENTA_ESTOQUE)\n"
    "VALUES (:ID_SAIDA,:ID_PRODUTO,:CODIGO,:NOME_PRODUTO,:NCM,:CFOP,:UNIDADE,:QTD,:PRECO,:TOTAL,:CST,:CSOSN,"
    ":VALOR_ICMS,:VALOR_PIS,:VALOR_COFINS,:CSTPISCOFINSSAIDA,:VALOR_DESCONTO,:OUTROS,:ID_ESTOQUE,"
    ":MOVIMENTA_ESTOQUE)";

// "The first payment form of the type": the lowest id, so the choice does not depend on the
// server's scan order.
const char* const kFormaPagamento =
    "SELECT ID,NOME,TIPO FROM FORMA_PAGAMENTO WHERE TIPO=:TIPO ORDER BY ID LIMIT 1";
const char* const kInserePagamento =
    "INSERT INTO TP_FINALIZACAO\n"
    "(TIPO,VALOR,ID_MESA,ID_DELIVERY,ID_SAIDA,CANCELADO,DATA,HORA,TIPO_NOME,ID_USUARIO,ID_FORMA_PAGAMENTO)\n"
    "VALUES(:TIPO,:VALOR,:ID_MESA,:ID_DELIVERY,:ID_SAIDA,:CANCELADO,:DATA,:HORA,:TIPO_NOME,:ID_USUARIO,"
    ":ID_FORMA_PAGAMENTO)";

const char* const kSemVendas = R"({"Sales":null})";

// The issuing company's columns of PARAMETROS (scrambled there) and the SAIDA parameters they fill.
struct TColunaEmitente {
    const char* Origem;
    const char* Parametro;
};
const TColunaEmitente kEmitentes[] = {
    {"EMITCNPJ", "CNPJ_EMITENTE"},
    {"EMITINSCEST", "IE_EMITENTE"},
    {"EMITRAZAO", "RAZAO_EMITENTE"},
    {"EMITFANTASIA", "FANTASIA_EMITENTE"},
    {"EMITFONE", "FONE_EMITENTE"},
    {"EMITCEP", "CEP_EMITENTE"},
    {"EMITLOGRADOURO", "LOGRADOURO_EMITENTE"},
    {"EMITNUMERO", "NUMERO_EMITENTE"},
    {"EMITCOMPLEMENTO", "COMPLEMENTO_EMITENTE"},
    {"EMITBAIRRO", "BAIRRO_EMITENTE"},
    {"EMITCODCIDADE", "COD_CIDADE_EMITENTE"},
    {"EMITCIDADE", "CIDADE_EMITENTE"},
    {"EMITUF", "UF_EMITENTE"},
};

std::string Texto(const TJsonValue& obj, const char* key) {
    return JsonAsString(JsonGet(obj, key));
}
double Numero(const TJsonValue& obj, const char* key) {
    return JsonAsNumber(JsonGet(obj, key));
}

// A sale's list member: "[]" is an empty list; anything else that is not an array (null, a
// missing member, another value) makes the sale unreadable.
const TJsonArray& Lista(const TJsonValue& venda, const char* key) {
    const TJsonValue& v = JsonGet(venda, key);
    if (!v.is_array())
        throw EConvertError(std::string("\"") + key + "\" of sale " + Texto(venda, "SaleID") +
                            " is not a list");
    return v.as_array();
}

}  // namespace

std::string NumeroDaVenda(const TJsonValue& venda) {
    try {
        return Texto(venda, "SaleID");
    } catch (const std::exception&) {
        return "?";
    }
}

TVendaPos LeVendaPos(const TJsonValue& venda) {
    if (!venda.is_object()) throw EConvertError("A sale is not a JSON object");
    TVendaPos v;
    v.SaleId = Texto(venda, "SaleID");
    v.Momento = IsoDateTimeToDateTime(Texto(venda, "DatetimeSale"));
    v.UserName = Texto(venda, "UserName");
    v.Nfce = !Trim(Texto(venda, "XMLautURL")).empty();
    v.PropertyNumber = Texto(venda, "PropertyNumber");
    for (const TJsonValue& it : Lista(venda, "SaleItems")) {
        TItemVendaPos i;
        i.InternalCode = JsonAsInteger(JsonGet(it, "InternalCode"));
        i.Quantity = Numero(it, "Quantity");
        i.UnitPrice = Numero(it, "UnitPrice");
        i.AmntTotal = Numero(it, "AmntTotal");
        i.Cst = Texto(it, "NFCeCST");
        i.CstPis = Texto(it, "NFCeCSTPIS");
        i.AliqIcms = Numero(it, "NFCeAliqICMS");
        i.AliqPis = Numero(it, "NFCeAliqPIS");
        i.AliqCofins = Numero(it, "NFCeAliqCOFINS");
        v.Itens.push_back(std::move(i));
    }
    for (const TJsonValue& pg : Lista(venda, "SalePaymentType")) {
        TPagamentoVendaPos p;
        p.Dinheiro = UpperText(Texto(pg, "Name")) == "DINHEIRO";
        p.PaidAmount = Numero(pg, "PaidAmount");
        p.Quando = IsoDateTimeToDateTime(Texto(pg, "TEFDataHora"));
        v.Pagamentos.push_back(std::move(p));
    }
    return v;
}

namespace {

// ---- writing one sale ---------------------------------------------------------------------------

int64_t ParaInteiro(const std::string& text) {
    const std::string t = Trim(text);
    size_t pos = 0;
    long long v = 0;
    try {
        v = std::stoll(t, &pos);
    } catch (const std::exception&) {
        pos = 0;
    }
    if (t.empty() || pos != t.size()) throw EConvertError("'" + text + "' is not a valid integer value");
    return v;
}

// Fills the issuing company's parameters of the header insert; gives the tax regime code.
int64_t ParametrosEmitente(IDBConnection& con, TQuery& insert) {
    const std::string& chave = AppConfig().ScrambleKey;
    if (chave.empty())
        throw Exception("The key of the scrambled company columns (QUORVEL ScrambleKey) is not set");
    auto q = con.GetQruery();
    q->SetSQL(kEmitente);
    q->Open();
    auto coluna = [&](const char* nome) {
        return q->Eof() ? std::string() : Scramble(q->FieldByName(nome).AsString(), chave, "DCRIPT");
    };
    for (const auto& c : kEmitentes) insert.ParamByName(c.Parametro).AsString(coluna(c.Origem));
    const int64_t crt = ParaInteiro(coluna("EMITCRT"));
    insert.ParamByName("CRT_EMITENTE").AsInteger(crt);
    return crt;
}

// The header; gives the new sale's id and the tax regime code.
std::pair<int64_t, int64_t> GravaCabecalho(IDBConnection& con, const TVendaPos& v) {
    auto saida = con.GetQruery();
    saida->SetSQL(kInsereSaida);
    for (const char* p :
         {"NUMERO", "ID_PESSOA", "ID_MESA", "ID_DELIVERY", "ID_USUARIO", "ID_VENDEDOR", "NUMERO_DIARIO"})
        saida->ParamByName(p).AsInteger(0);
    for (const char* p : {"TOTAL", "TROCO", "DESCONTO", "ACRESCIMO"}) saida->ParamByName(p).AsFloat(0);
    saida->ParamByName("SERIE").AsString("POS");
    for (const char* p : {"CANCELADO", "PENDENTE_RETORNO", "VD"}) saida->ParamByName(p).AsString("N");
    saida->ParamByName("FINALIZADA").AsString("S");
    saida->ParamByName("DATA").AsDate(DateOf(v.Momento));
    saida->ParamByName("HORA").AsTime(TimeOf(v.Momento));
    saida->ParamByName("TERMINAL").AsString("POS CONTROLE");
    saida->ParamByName("USUARIO").AsString(v.UserName);
    saida->ParamByName("TIPO_SAIDA").AsString(v.Nfce ? "NFCE" : "VNDA");
    saida->ParamByName("VERSAO_SISTEMA").AsString(v.PropertyNumber);
    saida->ParamByName("AUT_XML_1").AsString(AppConfig().AutXml);
    for (const char* p : {"AUT_XML_2", "AUT_XML_3", "CHAVE_NFE", "PROTOCOLO"})
        saida->ParamByName(p).AsString("");
    saida->ParamByName("RECIBO").AsString("SINCRONO");
    saida->ParamByName("ID_POS").AsString(v.SaleId);
    const int64_t crt = ParametrosEmitente(con, *saida);
    saida->Open();
    return {saida->FieldByName("ID").AsInteger(), crt};
}

void GravaItens(IDBConnection& con, const TVendaPos& v, int64_t idSaida, int64_t crt) {
    auto produto = con.GetQruery();
    produto->SetSQL(kProduto);
    auto item = con.GetQruery();
    item->SetSQL(kInsereItem);
    for (const TItemVendaPos& it : v.Itens) {
        produto->ParamByName("ID").AsInteger(it.InternalCode);
        produto->Open();
        const bool achou = !produto->Eof();
        auto campo = [&](const char* nome) {
            return achou ? produto->FieldByName(nome).AsString() : std::string();
        };
        const double desconto = 0, outros = 0;
        const double base = it.AmntTotal - desconto + outros;
        item->ParamByName("ID_SAIDA").AsInteger(idSaida);
        item->ParamByName("ID_PRODUTO").AsInteger(achou ? produto->FieldByName("ID").AsInteger() : 0);
        item->ParamByName("CODIGO").AsString(campo("CODIGO"));
        item->ParamByName("NOME_PRODUTO").AsString(campo("NOME_WEB"));
        item->ParamByName("NCM").AsString(campo("NCM"));
        item->ParamByName("CFOP").AsString(campo("CFOP_NFCE"));
        item->ParamByName("UNIDADE").AsString(campo("UNIDADE"));
        item->ParamByName("QTD").AsFloat(it.Quantity);
        item->ParamByName("PRECO").AsFloat(it.UnitPrice);
        item->ParamByName("TOTAL").AsFloat(it.AmntTotal);
        item->ParamByName("CST").AsString(it.Cst);
        item->ParamByName("CSOSN").AsString(crt == 3 ? campo("CSOSN") : std::string("000"));
        item->ParamByName("VALOR_ICMS").AsFloat(base * (it.AliqIcms / 100));
        item->ParamByName("VALOR_PIS").AsFloat(base * (it.AliqPis / 100));
        item->ParamByName("VALOR_COFINS").AsFloat(base * (it.AliqCofins / 100));
        item->ParamByName("CSTPISCOFINSSAIDA").AsString(it.CstPis);
        item->ParamByName("VALOR_DESCONTO").AsFloat(desconto);
        item->ParamByName("OUTROS").AsFloat(outros);
        item->ParamByName("ID_ESTOQUE").AsInteger(1);
        item->ParamByName("MOVIMENTA_ESTOQUE").AsString("S");
        item->ExecSQL();
    }
}

void GravaPagamentos(IDBConnection& con, const TVendaPos& v, int64_t idSaida) {
    auto forma = con.GetQruery();
    forma->SetSQL(kFormaPagamento);
    auto pagamento = con.GetQruery();
    pagamento->SetSQL(kInserePagamento);
    for (const TPagamentoVendaPos& pg : v.Pagamentos) {
        forma->ParamByName("TIPO").AsInteger(pg.Dinheiro ? 1 : 2);
        forma->Open();
        if (forma->Eof()) continue;  // no payment form of that type: not recorded
        pagamento->ParamByName("TIPO").AsString(forma->FieldByName("TIPO").AsString());
        pagamento->ParamByName("VALOR").AsFloat(pg.PaidAmount);
        for (const char* p : {"ID_MESA", "ID_DELIVERY", "ID_USUARIO"}) pagamento->ParamByName(p).AsInteger(0);
        pagamento->ParamByName("ID_SAIDA").AsInteger(idSaida);
        pagamento->ParamByName("CANCELADO").AsString("N");
        pagamento->ParamByName("DATA").AsDate(DateOf(pg.Quando));
        pagamento->ParamByName("HORA").AsTime(TimeOf(pg.Quando));
        pagamento->ParamByName("TIPO_NOME").AsString(forma->FieldByName("NOME").AsString());
        pagamento->ParamByName("ID_FORMA_PAGAMENTO").AsInteger(forma->FieldByName("ID").AsInteger());
        pagamento->ExecSQL();
    }
}

}  // namespace

// One sale in a transaction of its own: header, items, payments, stock posting and totals are
// committed together or not at all. A sale already recorded (its ID_POS exists) writes nothing.
// Gives true when the sale was written now.
bool GravaVendaPos(IDBConnection& con, const TVendaPos& v) {
    TTransaction tx(con);
    auto existe = con.GetQruery();
    existe->SetSQL(kVendaExiste);
    existe->ParamByName("ID_POS").AsString(v.SaleId);
    existe->Open();
    if (!existe->Eof()) return false;
    const auto [idSaida, crt] = GravaCabecalho(con, v);
    GravaItens(con, v, idSaida, crt);
    GravaPagamentos(con, v, idSaida);
    BaixaEstoqueVenda(con, idSaida);
    TotalizaVenda(con, idSaida);
    NoteCommit(con);
    CrashPoint("download.commit");
    tx.Commit();
    return true;
}

namespace {

// ---- the window -------------------------------------------------------------------------------

TDateTime Menos(TDateTime t, int64_t ms) {
    return FromMilliseconds(ToMilliseconds(t) - ms);
}

// What became of one sale of the replies.
enum class TDesfecho { Gravada, Ilegivel, NaoGravada };
struct TResultado {
    TDesfecho Desfecho = TDesfecho::Gravada;
    TDateTime Momento;
};

void Registra(const std::string& linha) {
    try {
        WriteErrorLog("Erro na função RecebePedidoPosControle - " + linha);
    } catch (const std::exception&) {
    }
}

// The window after a run whose requests were all answered: it starts five minutes before they
// were made, or earlier where a sale whose writing failed lies (so that it is asked for again),
// and keeps the sales that failed. A sale that failed before and is not in the replies any more
// (it has left the window), or whose writing has failed for more than a day, is given up with a
// line in the log.
TPosSalesWindow NovaJanela(const TPosSalesWindow& antes, TDateTime pedido, TDateTime agora,
                           const std::map<std::string, TResultado>& resultados) {
    TPosSalesWindow w;
    w.Inicio = Menos(pedido, kSobreposicaoMs);
    std::map<std::string, TDateTime> primeiraFalha;
    for (const TVendaPendente& p : antes.Pendentes) {
        primeiraFalha[p.SaleId] = p.PrimeiraFalha;
        if (!resultados.count(p.SaleId))
            Registra("Venda " + p.SaleId + " abandonada: não veio mais na janela pedida");
    }
    for (const auto& [id, r] : resultados) {
        if (r.Desfecho == TDesfecho::Gravada) continue;
        TVendaPendente p;
        p.SaleId = id;
        p.Momento = r.Momento;
        const auto a = primeiraFalha.find(id);
        p.PrimeiraFalha = a == primeiraFalha.end() ? agora : a->second;
        p.Retem = r.Desfecho == TDesfecho::NaoGravada;
        if (p.Retem && ToMilliseconds(agora) - ToMilliseconds(p.PrimeiraFalha) > kRetencaoMs) {
            Registra("Venda " + id + " abandonada: não pôde ser gravada por mais de um dia");
            continue;
        }
        if (p.Retem && p.Momento < w.Inicio) w.Inicio = p.Momento;
        w.Pendentes.push_back(std::move(p));
    }
    return w;
}

// The inbox and held records' kind of the downloaded Pos Controle sales (known by their number).
const char* const kKindVenda = "venda";

// A sale's identity in the inbox: its number; one without a number is known by its text's digest.
std::string IdentidadeVenda(const TJsonValue& venda, const std::string& text) {
    try {
        const std::string numero = Texto(venda, "SaleID");
        if (!numero.empty()) return numero;
    } catch (const std::exception&) {
    }
    return "?" + Md5Hex(text);
}

// One sale of the inbox read and written in its own transaction. It leaves the inbox when it
// commits, proves to be recorded already, or cannot be read at all; one whose writing fails while
// the connection stays counts a failed run; a lost connection counts nothing against it.
TResultado GravaRegistroVenda(IDBConnection& con, TDurableDownload& box, const TInbox::TEntry& e,
                              const TJsonValue& dados) {
    std::optional<TVendaPos> venda;
    try {
        venda = LeVendaPos(dados);
    } catch (const std::exception& erro) {
        Registra("Venda " + NumeroDaVenda(dados) + " não pôde ser lida: " + UmaLinha(erro.what()));
        // The same text can never be read: it leaves the inbox, and the window asks for the sale
        // again while it lies in the overlap (Pos Controle may have mended it meanwhile).
        box.Settle(e);
        return {TDesfecho::Ilegivel, TDateTime()};
    }
    // A database that cannot be reached at all ends the step (the window stays).
    con.Connected(true);
    try {
        TCommitNote note(box, {e});
        GravaVendaPos(con, *venda);
    } catch (const std::exception& erro) {
        Registra("Venda " + venda->SaleId + " não pôde ser gravada: " + UmaLinha(erro.what()));
        if (con.Connected()) box.Failed(e, UmaLinha(erro.what()));
        return {TDesfecho::NaoGravada, venda->Momento};
    }
    box.Written(e);
    return {TDesfecho::Gravada, venda->Momento};
}

}  // namespace

void TThreadPedido::RecebePedidoPosControle() {
    try {
        SelectDatabase();
        const TSyncSettings& s = SyncSettings();
        const TPosSettings pos{s.SITE_POS_CONTROLE_URL, s.SITE_POS_CONTROLE_KEY, s.SITE_POS_CONTROLE_USER,
                               s.SITE_POS_CONTROLE_PASS};
        // No key: nothing to do and the window stays where it is.
        if (!Trim(pos.Key).empty()) {
            TDurableDownload box(kKindVenda);
            // Sales an earlier run received and did not commit are written first, in the order
            // they arrived (those a reply brings again, from their new copy), whatever the
            // requests come to: no fresh token to be had (a failed token request leaves its own
            // line in the error log), a request failing.
            // Those whose transaction committed before a crash are settled without being written.
            std::vector<TInbox::TEntry> antigos;
            {
                std::vector<TInbox::TEntry> committed;
                for (TInbox::TEntry& e : box.Replay()) {
                    const TDurableDownload::TCommitted c = box.Committed(*FDBCon, e);
                    if (c == TDurableDownload::TCommitted::Yes)
                        committed.push_back(std::move(e));
                    else if (c == TDurableDownload::TCommitted::No)
                        antigos.push_back(std::move(e));
                }
                if (!committed.empty()) box.Written(committed);
            }
            auto gravaAntigos = [&] {
                const std::vector<TInbox::TEntry> resto = std::move(antigos);
                antigos.clear();
                for (const TInbox::TEntry& e : resto) {
                    const std::string* text = box.Text(e);
                    if (text) GravaRegistroVenda(*FDBCon, box, e, JsonParse(*text));
                    box.Release(e);
                }
            };
            try {
                if (PosReady(pos)) RecebeVendasPos(pos, box, antigos);
            } catch (const std::exception&) {
                gravaAntigos();
                throw;
            }
            gravaAntigos();
            box.Finish();
        }
    } catch (const std::exception& e) {
        FalhaDownload("Erro na função RecebePedidoPosControle - ", e);
    }
    ReportPosition(0);
}

void TThreadPedido::RecebeVendasPos(const TPosSettings& pos, TDurableDownload& box,
                                    std::vector<TInbox::TEntry>& antigos) {
    const TPosSalesWindow antes = PosSalesWindow();
    const TDateTime pedido = Now();
    // A window stored ahead of the clock (the clock was set back) starts at today's 00:00:00.
    const TDateTime inicio = antes.Inicio > pedido ? DateOf(pedido) : antes.Inicio;

    // One request per day of the window, from its start to the end of today. Any request that
    // fails ends the step with the window as it was: the next run asks for all of it again.
    TJsonArray vendas;
    bool lista = false;  // some reply held a list of sales (possibly empty)
    for (TDateTime dia = DateOf(inicio); dia <= DateOf(pedido); dia = TDateTime(dia.Value + 1)) {
        TJsonObject janela;
        JsonPut(janela, "datetimeini",
                FormatDateTime("yyyy-mm-dd hh:nn:ss", dia == DateOf(inicio) ? inicio : dia));
        JsonPut(janela, "datetimeend", FormatDateTime("yyyy-mm-dd", dia) + " 23:59:59");
        const TPosReply reply = PosRequest(pos, "GET", "sales", JsonToString(janela));
        if (!reply.errorText.empty()) throw Exception(reply.errorText);
        if (Trim(reply.reply) == kSemVendas) continue;
        TJsonObject o = JsonParseObject(reply.reply);
        // An answer without "Sales" (an error object: a refused token, a refused request) is a
        // failed request, not an empty day.
        TJsonValue* sales = JsonFind(o, "Sales");
        if (!sales) throw Exception("Resposta sem \"Sales\": " + reply.reply.substr(0, 300));
        if (sales->is_null()) continue;
        if (!sales->is_array()) throw EConvertError("\"Sales\" is not a list");
        lista = true;
        for (TJsonValue& v : sales->as_array()) vendas.push_back(std::move(v));
    }

    // Kept before any row is written.
    std::vector<TInbox::TRecord> records;
    records.reserve(vendas.size());
    for (const TJsonValue& v : vendas) {
        std::string text = JsonToString(v);
        records.push_back({IdentidadeVenda(v, text), std::move(text)});
    }
    const std::vector<TInbox::TEntry> entries = box.Receive(records);

    std::map<std::string, TResultado> resultados;
    const std::vector<TInbox::TEntry> resto = NotResent(antigos, records);
    antigos.clear();
    for (const TInbox::TEntry& e : resto) {
        const std::string* text = box.Text(e);
        if (text) resultados[e.Id] = GravaRegistroVenda(*FDBCon, box, e, JsonParse(*text));
        box.Release(e);
    }
    if (lista) {
        const int count = static_cast<int>(vendas.size());
        ReportMax(count);
        ReportStatus("Pedido Insert");
        ReportLine("Qtd Reg: " + std::to_string(count));
        // A sale held after failing run after run is kept in the inbox: the window need not
        // wait for it.
        for (const TInbox::TRecord& r : records) resultados[r.Id] = {TDesfecho::Gravada, TDateTime()};
        for (const TInbox::TEntry& e : entries) {
            resultados[e.Id] = GravaRegistroVenda(*FDBCon, box, e, vendas[e.Position]);
            ReportPosition(static_cast<int>(e.Position + 1));
        }
        ReportLine("Fim Pedido");
    }

    const TPosSalesWindow depois = NovaJanela(antes, pedido, Now(), resultados);
    try {
        SetPosSalesWindow(depois);
    } catch (const std::exception& e) {
        Registra(std::string("a janela de vendas não pôde ser guardada: ") + e.what());
    }
}

}  // namespace qv
