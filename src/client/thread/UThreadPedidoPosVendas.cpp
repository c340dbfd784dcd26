// The order worker's Pos Controle sales download: the day's sales not yet recorded become
// finished sales in SAIDA, SAIDA_PRODUTO and TP_FINALIZACAO, with their stock movements and totals.
#include <string>

#include "app/SyncSettings.h"
#include "client/thread/PosSalesLastRun.h"
#include "client/thread/SaleTotals.h"
#include "client/thread/UThreadPedido.h"
#include "shared/AppConfig.h"
#include "shared/Clock.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "shared/PosClient.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace {

const char* const kVendaExiste = "SELECT ID FROM SAIDA WHERE ID_POS=:ID_POS";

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
// missing member, another value) cannot be recorded and ends the step.
const TJsonArray* Lista(const TJsonValue& venda, const char* key) {
    const TJsonValue& v = JsonGet(venda, key);
    if (!v.is_array())
        throw EConvertError(std::string("\"") + key + "\" of sale " + Texto(venda, "SaleID") +
                            " is not a list");
    const TJsonArray& a = v.as_array();
    return a.empty() ? nullptr : &a;
}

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

}  // namespace

void TThreadPedido::RecebePedidoPosControle() {
    try {
        SelectDatabase();
        const TSyncSettings& s = SyncSettings();
        const TPosSettings pos{s.SITE_POS_CONTROLE_URL, s.SITE_POS_CONTROLE_KEY, s.SITE_POS_CONTROLE_USER,
                               s.SITE_POS_CONTROLE_PASS};
        // No key, or no fresh token to be had: nothing to do (a failed token request leaves its
        // own line in the error log).
        if (!Trim(pos.Key).empty() && PosReady(pos)) {
            // Today from the end of the previous run to the end of the day.
            const TDateTime hoje = DateOf(Now());
            TJsonObject janela;
            JsonPut(janela, "datetimeini",
                    FormatDateTime("yyyy-mm-dd", hoje) + " " + FormatDateTime("hh:nn:ss", PosSalesLastRun()));
            JsonPut(janela, "datetimeend", FormatDateTime("yyyy-mm-dd", hoje) + " 23:59:59");
            const TPosReply reply = PosRequest(pos, "GET", "sales", JsonToString(janela));
            if (!reply.errorText.empty()) throw Exception(reply.errorText);
            if (Trim(reply.reply) != kSemVendas) RecebeVendasPos(reply.reply);
        }
    } catch (const std::exception& e) {
        FalhaDownload("Erro na função RecebePedidoPosControle - ", e);
    }
    ReportPosition(0);
    SetPosSalesLastRun(Now());
}

void TThreadPedido::RecebeVendasPos(const std::string& replyText) {
    const TJsonObject reply = JsonParseObject(replyText);
    if (reply.empty()) return;
    const TJsonValue& sales = JsonGet(reply, "Sales");
    if (JsonToString(sales) == "null") return;
    const TJsonArray& vendas = JsonAsArray(sales);

    const int count = static_cast<int>(vendas.size());
    ReportMax(count);
    ReportStatus("Pedido Insert");
    ReportLine("Qtd Reg: " + std::to_string(count));

    IDBConnection& con = *FDBCon;
    auto existe = con.GetQruery();
    existe->SetSQL(kVendaExiste);
    auto saida = con.GetQruery();
    saida->SetSQL(kInsereSaida);
    auto produto = con.GetQruery();
    produto->SetSQL(kProduto);
    auto item = con.GetQruery();
    item->SetSQL(kInsereItem);
    auto forma = con.GetQruery();
    forma->SetSQL(kFormaPagamento);
    auto pagamento = con.GetQruery();
    pagamento->SetSQL(kInserePagamento);

    for (int i = 0; i < count; ++i) {
        const TJsonValue& venda = vendas[i];
        const std::string saleId = Texto(venda, "SaleID");
        existe->ParamByName("ID_POS").AsString(saleId);
        existe->Open();
        if (existe->Eof()) {
            // The header, with the issuing company's data read afresh.
            const TDateTime dataVenda = IsoDateTimeToDateTime(Texto(venda, "DatetimeSale"));
            for (const char* p : {"NUMERO", "ID_PESSOA", "ID_MESA", "ID_DELIVERY", "ID_USUARIO",
                                  "ID_VENDEDOR", "NUMERO_DIARIO"})
                saida->ParamByName(p).AsInteger(0);
            for (const char* p : {"TOTAL", "TROCO", "DESCONTO", "ACRESCIMO"})
                saida->ParamByName(p).AsFloat(0);
            saida->ParamByName("SERIE").AsString("POS");
            for (const char* p : {"CANCELADO", "PENDENTE_RETORNO", "VD"}) saida->ParamByName(p).AsString("N");
            saida->ParamByName("FINALIZADA").AsString("S");
            saida->ParamByName("DATA").AsDate(DateOf(dataVenda));
            saida->ParamByName("HORA").AsTime(TimeOf(dataVenda));
            saida->ParamByName("TERMINAL").AsString("POS CONTROLE");
            saida->ParamByName("USUARIO").AsString(Texto(venda, "UserName"));
            saida->ParamByName("TIPO_SAIDA")
                .AsString(Trim(Texto(venda, "XMLautURL")).empty() ? "VNDA" : "NFCE");
            saida->ParamByName("VERSAO_SISTEMA").AsString(Texto(venda, "PropertyNumber"));
            saida->ParamByName("AUT_XML_1").AsString(AppConfig().AutXml);
            for (const char* p : {"AUT_XML_2", "AUT_XML_3", "CHAVE_NFE", "PROTOCOLO"})
                saida->ParamByName(p).AsString("");
            saida->ParamByName("RECIBO").AsString("SINCRONO");
            saida->ParamByName("ID_POS").AsString(saleId);
            const int64_t crt = ParametrosEmitente(con, *saida);
            saida->Open();
            const int64_t idSaida = saida->FieldByName("ID").AsInteger();
            saida->Close();

            if (const TJsonArray* itens = Lista(venda, "SaleItems")) {
                for (const TJsonValue& it : *itens) {
                    produto->ParamByName("ID").AsInteger(JsonAsInteger(JsonGet(it, "InternalCode")));
                    produto->Open();
                    const bool achou = !produto->Eof();
                    auto campo = [&](const char* nome) {
                        return achou ? produto->FieldByName(nome).AsString() : std::string();
                    };
                    const double total = Numero(it, "AmntTotal");
                    const double desconto = 0, outros = 0;
                    const double base = total - desconto + outros;
                    item->ParamByName("ID_SAIDA").AsInteger(idSaida);
                    item->ParamByName("ID_PRODUTO")
                        .AsInteger(achou ? produto->FieldByName("ID").AsInteger() : 0);
                    item->ParamByName("CODIGO").AsString(campo("CODIGO"));
                    item->ParamByName("NOME_PRODUTO").AsString(campo("NOME_WEB"));
                    item->ParamByName("NCM").AsString(campo("NCM"));
                    item->ParamByName("CFOP").AsString(campo("CFOP_NFCE"));
                    item->ParamByName("UNIDADE").AsString(campo("UNIDADE"));
                    item->ParamByName("QTD").AsFloat(Numero(it, "Quantity"));
                    item->ParamByName("PRECO").AsFloat(Numero(it, "UnitPrice"));
                    item->ParamByName("TOTAL").AsFloat(total);
                    item->ParamByName("CST").AsString(Texto(it, "NFCeCST"));
                    item->ParamByName("CSOSN").AsString(crt == 3 ? campo("CSOSN") : std::string("000"));
                    item->ParamByName("VALOR_ICMS").AsFloat(base * (Numero(it, "NFCeAliqICMS") / 100));
                    item->ParamByName("VALOR_PIS").AsFloat(base * (Numero(it, "NFCeAliqPIS") / 100));
                    item->ParamByName("VALOR_COFINS").AsFloat(base * (Numero(it, "NFCeAliqCOFINS") / 100));
                    item->ParamByName("CSTPISCOFINSSAIDA").AsString(Texto(it, "NFCeCSTPIS"));
                    item->ParamByName("VALOR_DESCONTO").AsFloat(desconto);
                    item->ParamByName("OUTROS").AsFloat(outros);
                    item->ParamByName("ID_ESTOQUE").AsInteger(1);
                    item->ParamByName("MOVIMENTA_ESTOQUE").AsString("S");
                    item->ExecSQL();
                }
            }

            if (const TJsonArray* pagamentos = Lista(venda, "SalePaymentType")) {
                for (const TJsonValue& pg : *pagamentos) {
                    const bool dinheiro = UpperText(Texto(pg, "Name")) == "DINHEIRO";
                    forma->ParamByName("TIPO").AsInteger(dinheiro ? 1 : 2);
                    forma->Open();
                    if (forma->Eof()) continue;  // no payment form of that type: not recorded
                    const TDateTime quando = IsoDateTimeToDateTime(Texto(pg, "TEFDataHora"));
                    pagamento->ParamByName("TIPO").AsString(forma->FieldByName("TIPO").AsString());
                    pagamento->ParamByName("VALOR").AsFloat(Numero(pg, "PaidAmount"));
                    for (const char* p : {"ID_MESA", "ID_DELIVERY", "ID_USUARIO"})
                        pagamento->ParamByName(p).AsInteger(0);
                    pagamento->ParamByName("ID_SAIDA").AsInteger(idSaida);
                    pagamento->ParamByName("CANCELADO").AsString("N");
                    pagamento->ParamByName("DATA").AsDate(DateOf(quando));
                    pagamento->ParamByName("HORA").AsTime(TimeOf(quando));
                    pagamento->ParamByName("TIPO_NOME").AsString(forma->FieldByName("NOME").AsString());
                    pagamento->ParamByName("ID_FORMA_PAGAMENTO")
                        .AsInteger(forma->FieldByName("ID").AsInteger());
                    pagamento->ExecSQL();
                }
            }

            BaixaEstoqueVenda(con, idSaida);
            TotalizaVenda(con, idSaida);
        }
        ReportPosition(i + 1);
    }
    ReportLine("Fim Pedido");
}

}  // namespace qv
