// The order worker's Pos Controle sales download: the sales not yet recorded become finished
// sales in SAIDA, SAIDA_PRODUTO and TP_FINALIZACAO, with their stock movements and totals.
//
// The request window (PosSalesLastRun.h) reaches back from the moment the last answered request
// was made by the PosSalesOverlap setting (and by as much again as our clock runs ahead of the
// service's), to the end of the service's day; at the first run after 01:00 it takes in the
// whole previous day as well. A terminal that was offline sends its sales late with their own
// times: the overlap and the daily look back still ask for them. Sales already recorded are
// recognised by ID_POS, so a sale asked for again writes nothing. Requests are written in the
// service's local time, which its sales show (their zone); sale and payment times carrying a zone
// are recorded in this machine's local time.
//
// Each sale is kept in the inbox before anything is written, read into a TVendaPos and written in
// a transaction of its own with its items, payments, stock movements and totals. A sale that
// cannot be read (an id that is not one, a date that is none) is held with a log line naming what
// is wrong: it stays in the inbox, counts in the status, and returns when a changed copy arrives
// or the operator releases it. Nothing received is ever given up.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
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
// Two writers of one sale (two agents, each sure it holds the channel) take turns on it: the
// lock lasts until the transaction ends, so the second one's check runs after the first one's
// commit and finds the sale.
const char* const kVendaEmEscrita =
    "SELECT pg_advisory_xact_lock(CAST(:CLASSE AS integer), hashtext(:ID_POS)) IS NULL AS LIVRE";
// The lock class of the sales being written (ASCII "QVSP"), apart from the channels' locks.
constexpr int64_t kClasseVendaPos = 0x51565350;
// After the insert: the sale must be the only one with its ID_POS.
const char* const kVendasComIdPos = "SELECT count(*) AS QTD FROM SAIDA WHERE ID_POS=:ID_POS";

// Clocks further apart than this are logged (once a day) and shown in the status.
constexpr int64_t kDiferencaMaxima = 120;  // seconds

// The newest sale the ERP holds from Pos Controle (the window rebuilt without its state).
const char* const kVendaMaisRecente =
    "SELECT DATA, HORA FROM SAIDA WHERE TERMINAL = 'POS CONTROLE' AND ID_POS <> '' "
    "ORDER BY DATA DESC, HORA DESC LIMIT 1";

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

// A sale's list member: null or missing reads as an empty list; anything else that is not an
// array makes the sale unreadable.
const TJsonArray& Lista(const TJsonValue& venda, const char* key) {
    static const TJsonArray kVazia;
    const TJsonValue& v = JsonGet(venda, key);
    if (v.is_null()) return kVazia;
    if (!v.is_array()) throw EConvertError(std::string("\"") + key + "\" is not a list");
    return v.as_array();
}

// A whole number that identifies something (a product): a JSON integer, or a number with no
// fraction; 12.7, true, a text, null or a missing member refuse the record, naming the field.
int64_t Identidade(const TJsonValue& obj, const char* key, const std::string& onde) {
    const TJsonValue& v = JsonGet(obj, key);
    const std::string nome = std::string("\"") + key + "\"" + onde;
    if (v.is_int64()) return v.as_int64();
    if (v.is_uint64()) {
        if (v.as_uint64() > static_cast<uint64_t>(INT64_MAX)) throw EConvertError(nome + " is too large");
        return static_cast<int64_t>(v.as_uint64());
    }
    if (v.is_double()) {
        const double d = v.as_double();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)
            return static_cast<int64_t>(d);
    }
    if (v.is_null()) throw EConvertError(nome + " is missing");
    throw EConvertError(nome + " is not a whole number: " + JsonToString(v));
}

// The sale's number: a text that is not blank, or a whole number (written as its digits).
std::string NumeroEstrito(const TJsonValue& venda) {
    const TJsonValue& v = JsonGet(venda, "SaleID");
    if (v.is_string()) {
        std::string t(v.as_string());
        if (Trim(t).empty()) throw EConvertError("\"SaleID\" is empty");
        return t;
    }
    if (v.is_int64() || v.is_uint64()) return JsonToString(v);
    if (v.is_null()) throw EConvertError("\"SaleID\" is missing");
    throw EConvertError("\"SaleID\" is not a text or a whole number: " + JsonToString(v));
}

}  // namespace

std::string NumeroDaVenda(const TJsonValue& venda) {
    try {
        const std::string n = Texto(venda, "SaleID");
        return Trim(n).empty() ? "?" : n;
    } catch (const std::exception&) {
        return "?";
    }
}

TVendaPos LeVendaPos(const TJsonValue& venda) {
    if (!venda.is_object()) throw EConvertError("A sale is not a JSON object");
    TVendaPos v;
    v.SaleId = NumeroEstrito(venda);
    v.Momento = PosTimeToLocal(ParsePosTime(Texto(venda, "DatetimeSale")));
    v.UserName = Texto(venda, "UserName");
    v.Nfce = !Trim(Texto(venda, "XMLautURL")).empty();
    v.PropertyNumber = Texto(venda, "PropertyNumber");
    size_t n = 0;
    for (const TJsonValue& it : Lista(venda, "SaleItems")) {
        const std::string onde = " of item " + std::to_string(++n);
        if (!it.is_object()) throw EConvertError("item " + std::to_string(n) + " is not a JSON object");
        TItemVendaPos i;
        i.InternalCode = Identidade(it, "InternalCode", onde);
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
    n = 0;
    for (const TJsonValue& pg : Lista(venda, "SalePaymentType")) {
        if (!pg.is_object()) throw EConvertError("payment " + std::to_string(++n) + " is not a JSON object");
        TPagamentoVendaPos p;
        p.Dinheiro = UpperText(Texto(pg, "Name")) == "DINHEIRO";
        p.PaidAmount = Numero(pg, "PaidAmount");
        // A payment that did not go through card processing (cash) may carry no time, an empty
        // one or a bare date: it takes the sale's.
        p.Quando = v.Momento;
        try {
            p.Quando = PosTimeToLocal(ParsePosTime(Texto(pg, "TEFDataHora")));
        } catch (const std::exception&) {
        }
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
// committed together or not at all. A sale already recorded (its ID_POS exists) writes nothing,
// even when another agent writes it at the same moment.
// Gives true when the sale was written now.
bool GravaVendaPos(IDBConnection& con, const TVendaPos& v) {
    TTransaction tx(con);
    auto existe = con.GetQruery();
    existe->SetSQL(kVendaEmEscrita);
    existe->ParamByName("CLASSE").AsInteger(kClasseVendaPos);
    existe->ParamByName("ID_POS").AsString(v.SaleId);
    existe->Open();
    existe->SetSQL(kVendaExiste);
    existe->ParamByName("ID_POS").AsString(v.SaleId);
    existe->Open();
    if (!existe->Eof()) return false;
    const auto [idSaida, crt] = GravaCabecalho(con, v);
    // A writer that does not take the lock (another program) is caught here: nothing is committed.
    existe->SetSQL(kVendasComIdPos);
    existe->ParamByName("ID_POS").AsString(v.SaleId);
    existe->Open();
    if (existe->FieldByName("QTD").AsInteger() != 1)
        throw EDatabaseError("The sale " + v.SaleId + " is in SAIDA more than once: it is not written again");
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

void Registra(const std::string& linha) {
    try {
        WriteErrorLog("Erro na função RecebePedidoPosControle - " + linha);
    } catch (const std::exception&) {
    }
}

void Anota(const std::string& linha) {
    try {
        WriteErrorLog(linha);
    } catch (const std::exception&) {
    }
}

std::string TextoLocal(TDateTime t) {
    return FormatDateTime("dd/mm/yyyy hh:nn:ss", t);
}

// "+10 min", "-3 min 20 s"
std::string TextoDiferenca(int64_t s) {
    std::string out = s < 0 ? "-" : "+";
    const int64_t a = std::llabs(s);
    if (a >= 60) out += std::to_string(a / 60) + " min";
    if (a % 60 || a < 60) out += std::string(a >= 60 ? " " : "") + std::to_string(a % 60) + " s";
    return out;
}

// Without a readable state: the window starts at the newest sale the ERP holds from Pos Controle
// less the overlap, or today's 00:00:00 when it holds none; the log says which.
int64_t JanelaRefeita(IDBConnection& con, TDateTime agora, int64_t sobreposicao) {
    auto q = con.GetQruery();
    q->SetSQL(kVendaMaisRecente);
    q->Open();
    if (q->Eof()) {
        Anota(
            "Janela de vendas do Pos Controle sem estado guardado e sem vendas do Pos Controle no ERP: "
            "pedindo desde " +
            TextoLocal(DateOf(agora)));
        return LocalToUnix(DateOf(agora));
    }
    const TDateTime ultima = TDateTime(DateOf(q->FieldByName("DATA").AsDateTime()).Value +
                                       TimeOf(q->FieldByName("HORA").AsDateTime()).Value);
    const int64_t inicio = LocalToUnix(ultima) - sobreposicao;
    Anota("Janela de vendas do Pos Controle sem estado guardado: pedindo desde " +
          TextoLocal(UnixToLocal(inicio)) + " (a venda mais recente do ERP, de " + TextoLocal(ultima) +
          ", menos " + std::to_string(sobreposicao / 60) + " min)");
    return inicio;
}

// The inbox and held records' kind of the downloaded Pos Controle sales (known by their number).
const char* const kKindVenda = "venda";

// A sale's identity in the inbox: its number; one without a number is known by its text's digest.
std::string IdentidadeVenda(const TJsonValue& venda, const std::string& text) {
    try {
        const std::string numero = Texto(venda, "SaleID");
        if (!Trim(numero).empty()) return numero;
    } catch (const std::exception&) {
    }
    return "?" + Md5Hex(text);
}

// Of the sales' numbers, those the ERP has recorded already (one statement per thousand). The
// overlap and the daily look back bring every recorded sale of their hours again: those need
// nothing, and are not even kept in the inbox.
std::set<std::string> VendasGravadas(IDBConnection& con, const std::vector<std::string>& ids) {
    std::set<std::string> out;
    auto q = con.GetQruery();
    q->SetSQL("SELECT ID_POS FROM SAIDA WHERE ID_POS = ANY(string_to_array(:IDS, chr(31)))");
    for (size_t from = 0; from < ids.size(); from += 1000) {
        std::string lista;
        for (size_t i = from; i < ids.size() && i < from + 1000; ++i) (lista += ids[i]) += '\x1f';
        q->ParamByName("IDS").AsString(lista);
        q->Open();
        for (; !q->Eof(); q->Next()) out.insert(q->FieldByName("ID_POS").AsString());
    }
    return out;
}

// The zone the sales show (minutes from UTC): that of the last sale carrying one.
std::optional<int> FusoDasVendas(const TJsonArray& vendas) {
    std::optional<int> fuso;
    for (const TJsonValue& v : vendas) try {
            if (const auto o = ParsePosTime(Texto(v, "DatetimeSale")).Offset) fuso = o;
        } catch (const std::exception&) {
        }
    return fuso;
}

// One sale of the inbox read and written in its own transaction. It leaves the inbox when it
// commits or proves to be recorded already. One that cannot be read is held at once (its text
// cannot change by itself); one whose writing fails while the connection stays counts a failed
// run; a lost connection counts nothing against it. Either way it stays in the inbox.
void GravaRegistroVenda(IDBConnection& con, TDurableDownload& box, const TInbox::TEntry& e,
                        const TJsonValue& dados) {
    std::optional<TVendaPos> venda;
    try {
        venda = LeVendaPos(dados);
    } catch (const std::exception& erro) {
        const std::string motivo = UmaLinha(erro.what());
        Registra("Venda " + NumeroDaVenda(dados) + " não pôde ser lida: " + motivo +
                 " (retida até chegar mudada ou ser liberada)");
        box.Held().HoldNow(box.Kind(), e.Id, motivo, e.Digest);
        return;
    }
    // A database that cannot be reached at all ends the step.
    con.Connected(true);
    try {
        TCommitNote note(box, {e});
        GravaVendaPos(con, *venda);
    } catch (const std::exception& erro) {
        Registra("Venda " + venda->SaleId + " não pôde ser gravada: " + UmaLinha(erro.what()));
        if (con.Connected()) box.Failed(e, UmaLinha(erro.what()));
        return;
    }
    box.Written(e);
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
    const int64_t sobreposicao = static_cast<int64_t>(AppConfig().PosSalesOverlap) * 60;
    const TDateTime agoraLocal = Now();
    const int64_t agora = LocalToUnix(agoraLocal);
    int64_t inicio = antes.Stored ? antes.Inicio : JanelaRefeita(*FDBCon, agoraLocal, sobreposicao);
    // A window stored ahead of the clock (the clock was set back) starts at today's 00:00:00.
    if (inicio > agora) inicio = LocalToUnix(DateOf(agoraLocal));

    // The service's wall clock: in its zone once its sales have shown it, in ours until then.
    const auto servico = [&](int64_t u) { return antes.Fuso ? UnixToZone(u, *antes.Fuso) : UnixToLocal(u); };
    const TDateTime hoje = DateOf(servico(agora));
    TDateTime ini = servico(inicio);
    // Once a day, at the first run after 01:00, the whole previous day again (a window rebuilt
    // without its state starts where it was rebuilt).
    const bool revisa =
        antes.Stored && TimeOf(servico(agora)) >= EncodeTime(1, 0, 0) && antes.DiaRevisto < hoje;
    if (revisa && ini > TDateTime(hoje.Value - 1)) ini = TDateTime(hoje.Value - 1);

    // One request per day of the window, from its start to the end of today. Any request that
    // fails ends the step with the window as it was: the next run asks for all of it again.
    TJsonArray vendas;
    std::string data;    // the service's "Date" header
    bool lista = false;  // some reply held a list of sales (possibly empty)
    for (TDateTime dia = DateOf(ini); dia <= hoje; dia = TDateTime(dia.Value + 1)) {
        TJsonObject janela;
        JsonPut(janela, "datetimeini", FormatDateTime("yyyy-mm-dd hh:nn:ss", dia == DateOf(ini) ? ini : dia));
        JsonPut(janela, "datetimeend", FormatDateTime("yyyy-mm-dd", dia) + " 23:59:59");
        const TPosReply reply = PosRequest(pos, "GET", "sales", JsonToString(janela));
        if (!reply.errorText.empty()) throw Exception(reply.errorText);
        if (data.empty()) data = reply.date;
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

    // Kept before any row is written, but for the sales recorded already.
    std::vector<TInbox::TRecord> records;
    std::vector<size_t> posicoes;  // each record's place in the replies
    {
        std::vector<TInbox::TRecord> todas;
        todas.reserve(vendas.size());
        std::vector<std::string> ids;
        for (const TJsonValue& v : vendas) {
            std::string text = JsonToString(v);
            todas.push_back({IdentidadeVenda(v, text), std::move(text)});
            ids.push_back(todas.back().Id);
        }
        const std::set<std::string> gravadas = VendasGravadas(*FDBCon, ids);
        for (size_t i = 0; i < todas.size(); ++i) {
            if (gravadas.count(todas[i].Id)) continue;
            records.push_back(std::move(todas[i]));
            posicoes.push_back(i);
        }
    }
    const std::vector<TInbox::TEntry> entries = box.Receive(records);

    const std::vector<TInbox::TEntry> resto = NotResent(antigos, records);
    antigos.clear();
    for (const TInbox::TEntry& e : resto) {
        const std::string* text = box.Text(e);
        if (text) GravaRegistroVenda(*FDBCon, box, e, JsonParse(*text));
        box.Release(e);
    }
    if (lista) {
        const int count = static_cast<int>(vendas.size());
        ReportMax(count);
        ReportStatus("Pedido Insert");
        ReportLine("Qtd Reg: " + std::to_string(count));
        for (const TInbox::TEntry& e : entries) {
            GravaRegistroVenda(*FDBCon, box, e, vendas[posicoes[e.Position]]);
            ReportPosition(static_cast<int>(posicoes[e.Position] + 1));
        }
        ReportLine("Fim Pedido");
    }

    // The window after the answered requests. Every sale received is in the ERP or in the inbox
    // (held or to be tried again), so none holds the window back.
    TPosSalesWindow depois = antes;
    int64_t diferenca = antes.DiferencaEm.Value != 0 ? antes.Diferenca : 0;
    if (const std::optional<int64_t> servicoAgora = ParseHttpDate(data)) {
        diferenca = *servicoAgora - agora;
        depois.Diferenca = diferenca;
        depois.DiferencaEm = agoraLocal;
        if (std::llabs(diferenca) > kDiferencaMaxima && depois.DiferencaLogada < DateOf(agoraLocal)) {
            Anota("Relógio do Pos Controle difere do relógio desta máquina em " + TextoDiferenca(diferenca) +
                  " (Date: " + data + ", aqui " + TextoLocal(agoraLocal) + ")");
            depois.DiferencaLogada = DateOf(agoraLocal);
        }
    }
    const std::optional<int> fuso = FusoDasVendas(vendas);
    if (fuso && fuso != antes.Fuso) {
        // These requests were written in another zone than the service's: their window is not
        // taken as answered, and the next run asks from the same start in the service's zone.
        depois.Inicio = inicio;
        depois.Fuso = fuso;
    } else {
        // Our clock ahead of the service's reaches back by as much again.
        depois.Inicio = agora - sobreposicao + std::min<int64_t>(diferenca, 0);
        if (revisa) depois.DiaRevisto = hoje;
    }
    if (!antes.Stored) depois.DiaRevisto = hoje;
    try {
        SetPosSalesWindow(depois);
    } catch (const std::exception& e) {
        Registra(std::string("a janela de vendas não pôde ser guardada: ") + e.what());
    }
}

}  // namespace qv
