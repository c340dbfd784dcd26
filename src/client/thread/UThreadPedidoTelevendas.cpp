// The order worker's telesales download: telesales orders entered through the web back office
// into TELEVENDAS with their customer, items and payments, the stock of an order of type "P"
// moved from the telesales origin location to location 1000, every order marked for upload.
//
// Every order of the reply is read into a TTelevendaRecebida first. Orders that are nothing but
// their header go in committed batches; every other order is written in a transaction of its own
// with its customer, items, stock movements, payments and marking. An order that cannot be read
// or written is logged with its number and the reason, and the others go on.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/SyncSettings.h"
#include "client/thread/DownloadPipeline.h"
#include "client/thread/MovimentoEstoque.h"
#include "client/thread/OrderDownloads.h"
#include "client/thread/UThreadPedido.h"
#include "shared/ChangeFlags.h"
#include "shared/CrashPoint.h"
#include "shared/DateTime.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "shared/ProgramStop.h"
#include "shared/SqlIdentifier.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace {

// Orders that are nothing but their header are written in batches of at most this many, each
// batch committed as a whole.
constexpr size_t kLoteTelevendas = 500;
// The location the stock of a telesales order goes to.
constexpr int64_t kEstoqueDestino = 1000;

const char* const kParametros =
    "SELECT TIPO_COMISSAO,ID_ESTOQUE_TELEVENDAS_ORIGEM,INDICE_TAB_MAX_FLEX,INDICE_TAB_MIN_FLEX FROM "
    "PARAMETROS";

const char* const kInsertTelevendas =
    "INSERT INTO TELEVENDAS (ID_PESSOA,ID_VENDEDOR,TOTAL_PRODUTOS,TOTAL_DESCONTOS,TOTAL,VALOR_FRETE,STATUS,"
    "LIBERACAO_FINANCEIRA,LIBERACAO_COMERCIAL,ID_USUARIO,TERMINAL,DATA,ID_LOCALIDADE,MARCADO,DT_ENTREGA, "
    "CEP_ENTREGA,LOGRADOURO_ENTREGA,NUMERO_ENTREGA,BAIRRO_ENTREGA,CIDADE_ENTREGA,UF_ENTREGA,REFERENCIA_"
    "ENTREGA,"
    "DT_CANCELAMENTO,DT_FINALIZACAO,OBSERVACAO,NUMERO,ESTORNO,NOME_ENTREGA, "
    "NFE_EMITIDA,NUMERO_ENTRADA,ENTREGUE,HORA,ID_ENTREGADOR,NUMERO_ROMANEIO,TURNO_ENTREGA,ID_VEICULO_"
    "ROMANEIO,"
    "ID_CONDUTOR_ROMANEIO,ID_USUARIO_CANCELAMENTO,HR_CANCELAMENTO,DATA_ORCAMENTO,TIPO_REGIME,FISCAL, "
    "TIPO,FORMA_PAGAMENTO,DT_ROMANEIO,DT_ROMANEIO_INICIO,DT_ROMANEIO_FIM,FIN_TEL,NUMERO_TP,MOTIVO_"
    "CANCELAMENTO,"
    "FILIAL," QV_FLAG_UPDATE "," QV_FLAG_INSERT
    ",ID_SERVIDOR) VALUES "
    "(:ID_PESSOA,:ID_VENDEDOR,:TOTAL_PRODUTOS,:TOTAL_DESCONTOS,"
    ":TOTAL,:VALOR_FRETE,:STATUS,:LIBERACAO_FINANCEIRA,:LIBERACAO_COMERCIAL,:ID_USUARIO,:TERMINAL,:DATA,"
    ":ID_LOCALIDADE,:MARCADO,:DT_ENTREGA, :CEP_ENTREGA,:LOGRADOURO_ENTREGA,:NUMERO_ENTREGA,:BAIRRO_ENTREGA,"
    ":CIDADE_ENTREGA,:UF_ENTREGA,:REFERENCIA_ENTREGA,:DT_CANCELAMENTO,:DT_FINALIZACAO,:OBSERVACAO,:NUMERO,"
    ":ESTORNO,:NOME_ENTREGA, :NFE_EMITIDA,:NUMERO_ENTRADA,:ENTREGUE,:HORA,:ID_ENTREGADOR,:NUMERO_ROMANEIO,"
    ":TURNO_ENTREGA,:ID_VEICULO_ROMANEIO,:ID_CONDUTOR_ROMANEIO,:ID_USUARIO_CANCELAMENTO,:HR_CANCELAMENTO,"
    ":DATA_ORCAMENTO,:TIPO_REGIME,:FISCAL, :TIPO,:FORMA_PAGAMENTO,:DT_ROMANEIO,:DT_ROMANEIO_INICIO,"
    ":DT_ROMANEIO_FIM,:FIN_TEL,:NUMERO_TP,:MOTIVO_CANCELAMENTO,:FILIAL,:UPDATE,:INSERT,:ID_SERVIDOR) "
    "RETURNING ID";

// An order that arrives without a customer keeps the customer it has (ID_PESSOA sent as NULL).
const char* const kUpdateTelevendas =
    "UPDATE TELEVENDAS SET ID_PESSOA=COALESCE(:ID_PESSOA,ID_PESSOA),ID_VENDEDOR=:ID_VENDEDOR,"
    "TOTAL_PRODUTOS=:TOTAL_PRODUTOS,TOTAL_DESCONTOS=:TOTAL_DESCONTOS,TOTAL=:TOTAL,VALOR_FRETE=:VALOR_FRETE,"
    "STATUS=:STATUS,LIBERACAO_FINANCEIRA=:LIBERACAO_FINANCEIRA, LIBERACAO_COMERCIAL=:LIBERACAO_COMERCIAL,"
    "ID_USUARIO=:ID_USUARIO,TERMINAL=:TERMINAL,DATA=:DATA,ID_LOCALIDADE=:ID_LOCALIDADE,MARCADO=:MARCADO,"
    "DT_ENTREGA=:DT_ENTREGA, CEP_ENTREGA=:CEP_ENTREGA,LOGRADOURO_ENTREGA=:LOGRADOURO_ENTREGA,"
    "NUMERO_ENTREGA=:NUMERO_ENTREGA,BAIRRO_ENTREGA=:BAIRRO_ENTREGA,CIDADE_ENTREGA=:CIDADE_ENTREGA,"
    "UF_ENTREGA=:UF_ENTREGA, REFERENCIA_ENTREGA=:REFERENCIA_ENTREGA,DT_CANCELAMENTO=:DT_CANCELAMENTO,"
    "DT_FINALIZACAO=:DT_FINALIZACAO,OBSERVACAO=:OBSERVACAO,NUMERO=:NUMERO,ESTORNO=:ESTORNO,"
    "NOME_ENTREGA=:NOME_ENTREGA, NFE_EMITIDA=:NFE_EMITIDA,NUMERO_ENTRADA=:NUMERO_ENTRADA,ENTREGUE=:ENTREGUE,"
    "HORA=:HORA,ID_ENTREGADOR=:ID_ENTREGADOR,NUMERO_ROMANEIO=:NUMERO_ROMANEIO,TURNO_ENTREGA=:TURNO_ENTREGA, "
    "ID_VEICULO_ROMANEIO=:ID_VEICULO_ROMANEIO,ID_CONDUTOR_ROMANEIO=:ID_CONDUTOR_ROMANEIO,"
    "ID_USUARIO_CANCELAMENTO=:ID_USUARIO_CANCELAMENTO,HR_CANCELAMENTO=:HR_CANCELAMENTO,"
    "DATA_ORCAMENTO=:DATA_ORCAMENTO, TIPO=:TIPO,FORMA_PAGAMENTO=:FORMA_PAGAMENTO,DT_ROMANEIO=:DT_ROMANEIO,"
    "DT_ROMANEIO_INICIO=:DT_ROMANEIO_INICIO,DT_ROMANEIO_FIM=:DT_ROMANEIO_FIM,FIN_TEL=:FIN_TEL,"
    "TIPO_REGIME=:TIPO_REGIME,FISCAL=:FISCAL, "
    "NUMERO_TP=:NUMERO_TP,MOTIVO_CANCELAMENTO=:MOTIVO_CANCELAMENTO," QV_FLAG_UPDATE "=:UPDATE," QV_FLAG_INSERT
    "=:INSERT WHERE ID_SERVIDOR=:ID_SERVIDOR AND FILIAL=:FILIAL";

// The order as stored: the newest row of its web number and branch.
const char* const kTelevendasGravado =
    "SELECT ID,TIPO FROM TELEVENDAS WHERE ID_SERVIDOR=:ID_SERVIDOR AND FILIAL=:FILIAL ORDER BY ID DESC";
const char* const kApagaItens = "DELETE FROM TELEVENDAS_PRODUTOS WHERE ID_TELEVENDAS=:ID_TELEVENDAS";

const char* const kPessoaPorServidor =
    "SELECT ID FROM PESSOA\nWHERE ID_SERVIDOR=:ID_SERVIDOR AND FILIAL=:FILIAL";
const char* const kPessoaPorId = "SELECT ID FROM PESSOA\nWHERE ID=:ID AND FILIAL=:FILIAL";
// The new customer's id comes back from its own insert: a customer of another branch is looked
// up by its local id, which a row inserted just now does not carry yet.
const char* const kInsertPessoa =
    "INSERT INTO PESSOA\n"
    "(CNPJ,INSCRICAO_ESTADUAL,NOME,FANTASIA,CEP,LOGRADOURO,NUMERO,BAIRRO,CIDADE,COMPLEMENTO,UF,COD_MUNICIPIO,"
    "COD_PAIS,PAIS,C,F,T,CANCELADO,CEL1,FILIAL,ID_SERVIDOR," QV_FLAG_UPDATE "," QV_FLAG_INSERT
    ")\n"
    "VALUES(:CNPJ,:INSCRICAO_ESTADUAL,:NOME,:FANTASIA,:CEP,:LOGRADOURO,:NUMERO,:BAIRRO,:CIDADE,:COMPLEMENTO,:"
    "UF,"
    ":COD_MUNICIPIO,:COD_PAIS,:PAIS,:C,:F,:T,:CANCELADO,:CEL1,:FILIAL,:ID_SERVIDOR,:UPDATE,:INSERT) "
    "RETURNING ID";
const char* const kPessoaTextos[] = {
    "CNPJ",   "INSCRICAO_ESTADUAL", "NOME", "FANTASIA",      "CEP",      "LOGRADOURO", "NUMERO", "BAIRRO",
    "CIDADE", "COMPLEMENTO",        "UF",   "COD_MUNICIPIO", "COD_PAIS", "PAIS",       "C",      "F",
    "T",      "CANCELADO",          "CEL1", "FILIAL"};

const char* const kItensGravados =
    "SELECT ID_PRODUTO,QUANTIDADE FROM TELEVENDAS_PRODUTOS WHERE ID_TELEVENDAS=:ID_TELEVENDAS ORDER BY ID";
const char* const kInsertItem =
    "INSERT INTO TELEVENDAS_PRODUTOS\n"
    "(ID_TELEVENDAS,ID_PRODUTO,QUANTIDADE,VALOR,DESCONTO,TOTAL,STATUS,LOTE,QTD_QUILO,SUBTOTAL,LUCRO,"
    "OBSERVACAO,\n"
    "NUM_PEDIDO,NUM_ITEM_PEDIDO,NOME_TABELA,DT_HR_LANCAMENTO,PRECO_ORIGINAL,DIFERENCA,ID_VENDEDOR,PCT_"
    "COMISSAO,"
    "VALOR_COMISSAO,FILIAL,ID_SERVIDOR)\n"
    "VALUES "
    "(:ID_TELEVENDAS,:ID_PRODUTO,:QUANTIDADE,:VALOR,:DESCONTO,:TOTAL,:STATUS,:LOTE,:QTD_QUILO,:SUBTOTAL,"
    ":LUCRO,:OBSERVACAO,\n"
    ":NUM_PEDIDO,:NUM_ITEM_PEDIDO,:NOME_TABELA,:DT_HR_LANCAMENTO,:PRECO_ORIGINAL,:DIFERENCA,:ID_VENDEDOR,"
    ":PCT_COMISSAO,:VALOR_COMISSAO,:FILIAL,:ID_SERVIDOR)";
const char* const kComissaoProduto = "SELECT COMISSAO FROM PRODUTOS WHERE ID=:ID";
const char* const kComissaoVendedor = "SELECT COMISSAO FROM VENDEDOR WHERE ID=:ID";

const char* const kApagaPagamentos =
    "DELETE FROM TELEVENDAS_FORMA_PAGAMENTO WHERE ID_TELEVENDAS=:ID_TELEVENDAS";
const char* const kFormaPagamento =
    "SELECT ID FROM FORMA_PAGAMENTO WHERE ID_SERVIDOR=:ID_SERVIDOR ORDER BY ID";
const char* const kInsertPagamento =
    "INSERT INTO TELEVENDAS_FORMA_PAGAMENTO\n"
    "(ID_TELEVENDAS,ID_FORMA_PAGAMENTO,VALOR,PRAZO,SUBTOTAL,DESCONTO,BANCO,AGENCIA,CONTACORRENTE,CHEQUE,"
    "ID_CREDITO_CLIENTE)\n"
    "VALUES "
    "(:ID_TELEVENDAS,:ID_FORMA_PAGAMENTO,:VALOR,:PRAZO,:SUBTOTAL,:DESCONTO,:BANCO,:AGENCIA,:CONTACORRENTE,"
    ":CHEQUE,:ID_CREDITO_CLIENTE)";

// Integer columns of an order; numbers; dates; times. Every other column is text.
const char* const kInteiros[] = {"ID_VENDEDOR",         "ID_USUARIO",           "ID_LOCALIDADE",
                                 "ID_ENTREGADOR",       "NUMERO_ROMANEIO",      "TURNO_ENTREGA",
                                 "ID_VEICULO_ROMANEIO", "ID_CONDUTOR_ROMANEIO", "ID_USUARIO_CANCELAMENTO",
                                 "TIPO_REGIME"};
const char* const kNumeros[] = {"TOTAL_PRODUTOS", "TOTAL_DESCONTOS", "TOTAL", "VALOR_FRETE"};
const char* const kDatas[] = {"DATA",           "DT_ENTREGA",  "DT_CANCELAMENTO",    "DT_FINALIZACAO",
                              "DATA_ORCAMENTO", "DT_ROMANEIO", "DT_ROMANEIO_INICIO", "DT_ROMANEIO_FIM"};
const char* const kHoras[] = {"HORA", "HR_CANCELAMENTO"};
const char* const kTextos[] = {"STATUS",
                               "LIBERACAO_FINANCEIRA",
                               "LIBERACAO_COMERCIAL",
                               "TERMINAL",
                               "MARCADO",
                               "CEP_ENTREGA",
                               "LOGRADOURO_ENTREGA",
                               "NUMERO_ENTREGA",
                               "BAIRRO_ENTREGA",
                               "CIDADE_ENTREGA",
                               "UF_ENTREGA",
                               "REFERENCIA_ENTREGA",
                               "OBSERVACAO",
                               "ESTORNO",
                               "NOME_ENTREGA",
                               "NFE_EMITIDA",
                               "NUMERO_ENTRADA",
                               "ENTREGUE",
                               "TIPO",
                               "FORMA_PAGAMENTO",
                               "FIN_TEL",
                               "NUMERO_TP",
                               "MOTIVO_CANCELAMENTO",
                               "FISCAL",
                               "FILIAL"};

// ---- reading the reply's values (keys without regard to case; a missing key is "" or 0) ------

std::string Texto(const TJsonObject& o, const char* key) {
    return JsonAsString(JsonGet(o, key));
}
int64_t Inteiro(const TJsonObject& o, const char* key) {
    return JsonAsInteger(JsonGet(o, key));
}
double Numero(const TJsonObject& o, const char* key) {
    return JsonAsNumber(JsonGet(o, key));
}
// An empty date is the zero date.
TDateTime Data(const TJsonObject& o, const char* key) {
    return IsoDateToDate(DefaultIfBlank(Texto(o, key), "1899/12/30"));
}
// A time of day "hh:mm:ss" (seconds may be left out); an empty one is midnight.
TDateTime Hora(const TJsonObject& o, const char* key) {
    const std::string text = Trim(DefaultIfBlank(Texto(o, key), "00:00:00"));
    int parts[3] = {0, 0, 0};
    size_t n = 0;
    size_t pos = 0;
    while (true) {
        const size_t colon = text.find(':', pos);
        const std::string part =
            text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (n == 3 || part.empty() || part.size() > 2 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            throw EConvertError("'" + text + "' is not a valid time");
        parts[n++] = std::stoi(part);
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    if (n < 2 || parts[0] > 23 || parts[1] > 59 || parts[2] > 59)
        throw EConvertError("'" + text + "' is not a valid time");
    return EncodeTime(parts[0], parts[1], parts[2]);
}
// An array member: null (or missing) gives nullptr; anything but an array is an error.
const TJsonArray* Lista(const TJsonObject& o, const char* key) {
    const TJsonValue& v = JsonGet(o, key);
    if (v.is_null()) return nullptr;
    if (!v.is_array()) throw EConvertError(std::string("\"") + key + "\" is not a list");
    return &v.as_array();
}

// An order as the log names it: its web number and branch.
std::string NomeTelevendas(int64_t id, const std::string& filial) {
    return "Televendas " + std::to_string(id) + "/" + filial;
}
std::string NomeTelevendas(const TJsonValue& elemento) {
    try {
        return NomeTelevendas(JsonAsInteger(JsonGet(elemento, "ID")),
                              JsonAsString(JsonGet(elemento, "FILIAL")));
    } catch (const std::exception&) {
        return "Televendas ?";
    }
}

// The inbox and held records' kind of the downloaded telesales orders.
const char* const kKindTelevendas = "televendas";

// An order's identity in the inbox: web number and branch ("77/001"); one that cannot be read is
// known by its text's digest.
std::string IdentidadeTelevendas(const TJsonValue& elemento, const std::string& text) {
    try {
        return std::to_string(JsonAsInteger(JsonGet(elemento, "ID"))) + "/" +
               JsonAsString(JsonGet(elemento, "FILIAL"));
    } catch (const std::exception&) {
        return "?" + Md5Hex(text);
    }
}

// One order of the inbox read; empty (logged, and counted as a failed run) when it cannot be.
std::optional<TTelevendaRecebida> LeRegistro(TDurableDownload& box, const TInbox::TEntry& e,
                                             const TJsonValue& elemento) {
    try {
        return LeTelevenda(elemento);
    } catch (const std::exception& erro) {
        try {
            WriteErrorLog("Erro na função RecebePedido - " + NomeTelevendas(elemento) +
                          " ilegível: " + UmaLinha(erro.what()));
        } catch (const std::exception&) {
        }
        box.Failed(e, UmaLinha(erro.what()));
        return std::nullopt;
    }
}

// ---- writing ---------------------------------------------------------------------------------

// One order as parameter row `row` of the order insert or update (same parameter names), marked
// for upload. An order without a customer sends ID_PESSOA as NULL.
void ParametrosTelevendas(TQuery& q, const TTelevendaRecebida& t, std::optional<int64_t> idPessoa,
                          size_t row) {
    if (idPessoa)
        q.ParamByName("ID_PESSOA").AsInteger(*idPessoa, row);
    else
        q.ParamByName("ID_PESSOA").Clear(row);
    for (const auto& [k, v] : t.Inteiros) q.ParamByName(k).AsInteger(v, row);
    for (const auto& [k, v] : t.Numeros) q.ParamByName(k).AsFloat(v, row);
    for (const auto& [k, v] : t.Datas) q.ParamByName(k).AsDate(v, row);
    for (const auto& [k, v] : t.Horas) q.ParamByName(k).AsTime(v, row);
    for (const auto& [k, v] : t.Textos) q.ParamByName(k).AsString(v, row);
    q.ParamByName("NUMERO").AsInteger(t.Id, row);
    q.ParamByName("ID_SERVIDOR").AsInteger(t.Id, row);
    q.ParamByName("UPDATE").AsString("S", row);
    q.ParamByName("INSERT").AsString("N", row);
}

// The order as stored, when the ERP has it: its local id and type.
struct TGravado {
    int64_t Id = 0;
    std::string Tipo;
};
std::optional<TGravado> Gravado(TQuery& q, const TTelevendaRecebida& t) {
    q.SetSQL(kTelevendasGravado);
    q.ParamByName("ID_SERVIDOR").AsInteger(t.Id);
    q.ParamByName("FILIAL").AsString(t.Filial);
    q.Open();
    if (q.Eof()) return std::nullopt;
    return TGravado{q.FieldByName("ID").AsInteger(), q.FieldByName("TIPO").AsString()};
}

// Whether the ERP has the order's web number and branch.
bool TelevendaGravada(IDBConnection& con, const TTelevendaRecebida& t) {
    auto q = con.GetQruery();
    return Gravado(*q, t).has_value();
}

// A stored quote turned into another type: its items were never taken from stock and go.
void ApagaItensDeOrcamento(TQuery& q, const TTelevendaRecebida& t, const TGravado& g) {
    if (g.Tipo != "O" || t.Tipo == g.Tipo) return;
    q.SetSQL(kApagaItens);
    q.ParamByName("ID_TELEVENDAS").AsInteger(g.Id);
    q.ExecSQL();
}

// The customer: found by its web number (branch "000") or its local id, and inserted when the ERP
// does not know it. The order's customer is the last of the list.
std::optional<int64_t> GravaClientes(IDBConnection& con, const TTelevendaRecebida& t) {
    std::optional<int64_t> idPessoa;
    auto pessoa = con.GetQruery();
    auto insert = con.GetQruery();
    insert->SetSQL(kInsertPessoa);
    for (const TClienteTelevenda& c : t.Clientes) {
        if (c.Filial == "000") {
            pessoa->SetSQL(kPessoaPorServidor);
            pessoa->ParamByName("ID_SERVIDOR").AsInteger(c.Id);
        } else {
            pessoa->SetSQL(kPessoaPorId);
            pessoa->ParamByName("ID").AsInteger(c.IdCliente);
        }
        pessoa->ParamByName("FILIAL").AsString(c.Filial);
        pessoa->Open();
        if (!pessoa->Eof()) {
            idPessoa = pessoa->FieldByName("ID").AsInteger();
            continue;
        }
        for (const auto& [k, v] : c.Textos) insert->ParamByName(k).AsString(v);
        insert->ParamByName("ID_SERVIDOR").AsInteger(c.Id);
        insert->ParamByName("UPDATE").AsString("N");
        insert->ParamByName("INSERT").AsString("N");
        insert->Open();
        idPessoa = insert->FieldByName("ID").AsInteger();
    }
    return idPessoa;
}

// The movements of a telesales order: from the origin location to location 1000 when its stock
// is taken, the other way when it is given back.
TMovimentoEstoque ModeloMovimento(int64_t idTelevendas, TDateTime data) {
    TMovimentoEstoque m;
    m.Movimentacao = idTelevendas;
    m.Descricao = "TELEVENDAS";
    m.Data = data;
    return m;
}

// Gives back the stock of the order's stored items (when `devolve`) and deletes them.
void DevolveItens(IDBConnection& con, TEstoques& estoques, const TParametrosTelevendas& par,
                  int64_t idTelevendas, TDateTime data, bool devolve) {
    auto q = con.GetQruery();
    q->SetSQL(kItensGravados);
    q->ParamByName("ID_TELEVENDAS").AsInteger(idTelevendas);
    q->Open();
    struct TItemGravado {
        int64_t Produto;
        double Qtd;
    };
    std::vector<TItemGravado> gravados;
    for (; !q->Eof(); q->Next())
        gravados.push_back(
            {q->FieldByName("ID_PRODUTO").AsInteger(), q->FieldByName("QUANTIDADE").AsFloat()});
    if (gravados.empty()) return;
    if (devolve)
        for (const TItemGravado& g : gravados)
            estoques.MovimentaProduto(g.Produto, g.Qtd, {{par.EstoqueOrigem, true}, {kEstoqueDestino, false}},
                                      ModeloMovimento(idTelevendas, data));
    q->SetSQL(kApagaItens);
    q->ParamByName("ID_TELEVENDAS").AsInteger(idTelevendas);
    q->ExecSQL();
}

// The received items, with their flexible-price difference and commission, and their stock
// taken for an order of type "P".
void GravaItens(IDBConnection& con, TEstoques& estoques, const TParametrosTelevendas& par,
                const TTelevendaRecebida& t, int64_t idTelevendas) {
    auto q = con.GetQruery();
    const TTableColumns colunas(*q, "PRODUTOS");
    const std::string sqlProduto = "SELECT ID,TEMPORARIO,LOJA," +
                                   colunas.Quoted("PRECO_VENDA" + par.IndiceMin) + "," +
                                   colunas.Quoted("PRECO_VENDA" + par.IndiceMax) +
                                   " FROM PRODUTOS WHERE ID_SERVIDOR=:ID_SERVIDOR ORDER BY ID";
    auto item = con.GetQruery();
    item->SetSQL(kInsertItem);
    for (const TItemTelevenda& it : t.Itens) {
        q->SetSQL(sqlProduto);
        q->ParamByName("ID_SERVIDOR").AsInteger(it.IdProduto);
        q->Open();
        const bool achou = !q->Eof();
        const int64_t idProduto = achou ? q->FieldByName("ID").AsInteger() : 0;
        const double precoMin = achou ? q->Field(3).AsFloat() : 0.0;
        const double precoMax = achou ? q->Field(4).AsFloat() : 0.0;
        double diferenca = 0;
        if (achou) {
            if (it.Valor > precoMax) diferenca = it.Valor - precoMax;
            if (it.Valor < precoMin) diferenca = it.Valor - precoMin;
        }
        double pctComissao = 0;
        if (par.TipoComissao != 0) {
            q->SetSQL(kComissaoProduto);
            q->ParamByName("ID").AsInteger(idProduto);
        } else {
            q->SetSQL(kComissaoVendedor);
            q->ParamByName("ID").AsInteger(t.IdVendedor);
        }
        q->Open();
        if (!q->Eof()) pctComissao = q->FieldByName("COMISSAO").AsFloat();

        item->ParamByName("ID_TELEVENDAS").AsInteger(idTelevendas);
        item->ParamByName("ID_PRODUTO").AsInteger(idProduto);
        for (const auto& [k, v] : it.Numeros) item->ParamByName(k).AsFloat(v);
        for (const auto& [k, v] : it.Textos) item->ParamByName(k).AsString(v);
        item->ParamByName("DT_HR_LANCAMENTO").AsDateTime(it.DtHrLancamento);
        item->ParamByName("DIFERENCA").AsFloat(diferenca);
        item->ParamByName("ID_VENDEDOR").AsInteger(t.IdVendedor);
        item->ParamByName("PCT_COMISSAO").AsFloat(pctComissao);
        item->ParamByName("VALOR_COMISSAO").AsFloat(it.Total * pctComissao / 100);
        item->ParamByName("FILIAL").AsString(it.Filial);
        item->ParamByName("ID_SERVIDOR").AsInteger(it.Id);
        item->ExecSQL();

        if (t.Tipo == "P")
            estoques.MovimentaProduto(idProduto, it.Quantidade,
                                      {{par.EstoqueOrigem, false}, {kEstoqueDestino, true}},
                                      ModeloMovimento(idTelevendas, t.Data));
    }
}

// The received payments replace the stored ones.
void GravaPagamentos(IDBConnection& con, const TTelevendaRecebida& t, int64_t idTelevendas) {
    if (t.Pagamentos.empty()) return;
    auto q = con.GetQruery();
    q->SetSQL(kApagaPagamentos);
    q->ParamByName("ID_TELEVENDAS").AsInteger(idTelevendas);
    q->ExecSQL();
    auto insert = con.GetQruery();
    insert->SetSQL(kInsertPagamento);
    q->SetSQL(kFormaPagamento);
    for (const TPagamentoTelevenda& pg : t.Pagamentos) {
        q->ParamByName("ID_SERVIDOR").AsInteger(pg.IdFormaPagamento);
        q->Open();
        insert->ParamByName("ID_TELEVENDAS").AsInteger(idTelevendas);
        insert->ParamByName("ID_FORMA_PAGAMENTO").AsInteger(q->Eof() ? 0 : q->FieldByName("ID").AsInteger());
        for (const auto& [k, v] : pg.Numeros) insert->ParamByName(k).AsFloat(v);
        for (const auto& [k, v] : pg.Inteiros) insert->ParamByName(k).AsInteger(v);
        for (const auto& [k, v] : pg.Textos) insert->ParamByName(k).AsString(v);
        insert->ExecSQL();
    }
}

// Orders that write nothing but their header, in one transaction and one array execution per
// statement: the ones the ERP has are updated (a stored quote turned into another type losing
// its items), the others inserted.
void GravaCabecalhosTelevendas(IDBConnection& con, const std::vector<const TTelevendaRecebida*>& lote) {
    if (lote.empty()) return;
    TTransaction tx(con);
    auto q = con.GetQruery();
    auto qi = con.GetQruery();
    auto qu = con.GetQruery();
    qi->SetSQL(kInsertTelevendas);
    qu->SetSQL(kUpdateTelevendas);
    std::set<std::pair<int64_t, std::string>> novos;
    size_t ni = 0, nu = 0;
    for (const TTelevendaRecebida* t : lote) {
        const std::optional<TGravado> g = Gravado(*q, *t);
        if (g) ApagaItensDeOrcamento(*q, *t, *g);
        // a second order of the same number in the batch updates the first
        if (!g && novos.emplace(t->Id, t->Filial).second)
            ParametrosTelevendas(*qi, *t, std::nullopt, ni++);
        else
            ParametrosTelevendas(*qu, *t, std::nullopt, nu++);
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

bool TTelevendaRecebida::SoCabecalho() const {
    const bool escreveItens = TemItens && Status == "A" && !Itens.empty();
    return Clientes.empty() && !escreveItens && Pagamentos.empty();
}

TTelevendaRecebida LeTelevenda(const TJsonValue& elemento) {
    const TJsonObject& o = JsonAsObject(elemento);
    TTelevendaRecebida t;
    t.Acao = AcaoDownload(Texto(o, "INSERT"), Texto(o, "UPDATE"));
    t.Id = Inteiro(o, "ID");
    t.Filial = Texto(o, "FILIAL");
    t.Tipo = Texto(o, "TIPO");
    t.Status = Texto(o, "STATUS");
    t.IdVendedor = Inteiro(o, "ID_VENDEDOR");
    t.Data = Data(o, "DATA");
    for (const char* k : kInteiros) t.Inteiros.emplace_back(k, Inteiro(o, k));
    for (const char* k : kNumeros) t.Numeros.emplace_back(k, Numero(o, k));
    for (const char* k : kDatas) t.Datas.emplace_back(k, Data(o, k));
    for (const char* k : kHoras) t.Horas.emplace_back(k, Hora(o, k));
    for (const char* k : kTextos) t.Textos.emplace_back(k, Texto(o, k));
    if (const TJsonArray* clientes = Lista(o, "PESSOA")) {
        for (const TJsonValue& cv : *clientes) {
            const TJsonObject& c = JsonAsObject(cv);
            TClienteTelevenda cli;
            cli.Id = Inteiro(c, "ID");
            cli.IdCliente = Inteiro(c, "ID_CLIENTE");
            cli.Filial = Texto(c, "FILIAL");
            for (const char* k : kPessoaTextos) cli.Textos.emplace_back(k, Texto(c, k));
            t.Clientes.push_back(std::move(cli));
        }
    }
    if (const TJsonArray* itens = Lista(o, "televendas_produtos")) {
        t.TemItens = true;
        for (const TJsonValue& iv : *itens) {
            const TJsonObject& it = JsonAsObject(iv);
            TItemTelevenda i;
            i.Id = Inteiro(it, "ID");
            i.IdProduto = Inteiro(it, "ID_PRODUTO");
            i.Quantidade = Numero(it, "QUANTIDADE");
            i.Valor = Numero(it, "VALOR");
            i.Total = Numero(it, "TOTAL");
            i.Filial = Texto(it, "FILIAL");
            i.DtHrLancamento =
                IsoDateTimeToDateTime(DefaultIfBlank(Texto(it, "DT_HR_LANCAMENTO"), "1899-12-30T00:00:00"));
            for (const char* k : {"QUANTIDADE", "VALOR", "DESCONTO", "TOTAL", "QTD_QUILO", "SUBTOTAL",
                                  "LUCRO", "PRECO_ORIGINAL"})
                i.Numeros.emplace_back(k, Numero(it, k));
            for (const char* k :
                 {"STATUS", "LOTE", "OBSERVACAO", "NUM_PEDIDO", "NUM_ITEM_PEDIDO", "NOME_TABELA"})
                i.Textos.emplace_back(k, Texto(it, k));
            t.Itens.push_back(std::move(i));
        }
    }
    if (const TJsonArray* pagamentos = Lista(o, "televendas_forma_pagamento")) {
        for (const TJsonValue& pv : *pagamentos) {
            const TJsonObject& pg = JsonAsObject(pv);
            TPagamentoTelevenda p;
            p.IdFormaPagamento = Inteiro(pg, "ID_FORMA_PAGAMENTO");
            for (const char* k : {"VALOR", "SUBTOTAL", "DESCONTO"}) p.Numeros.emplace_back(k, Numero(pg, k));
            for (const char* k : {"PRAZO", "ID_CREDITO_CLIENTE"}) p.Inteiros.emplace_back(k, Inteiro(pg, k));
            for (const char* k : {"BANCO", "AGENCIA", "CONTACORRENTE", "CHEQUE"})
                p.Textos.emplace_back(k, Texto(pg, k));
            t.Pagamentos.push_back(std::move(p));
        }
    }
    return t;
}

TParametrosTelevendas LeParametrosTelevendas(IDBConnection& con) {
    TParametrosTelevendas par;
    auto q = con.GetQruery();
    q->SetSQL(kParametros);
    q->Open();
    if (!q->Eof()) {
        par.TipoComissao = q->FieldByName("TIPO_COMISSAO").AsInteger();
        par.EstoqueOrigem = q->FieldByName("ID_ESTOQUE_TELEVENDAS_ORIGEM").AsInteger();
        par.IndiceMax = q->FieldByName("INDICE_TAB_MAX_FLEX").AsString();
        par.IndiceMin = q->FieldByName("INDICE_TAB_MIN_FLEX").AsString();
    }
    return par;
}

int64_t GravaTelevenda(IDBConnection& con, const TTelevendaRecebida& t, const TParametrosTelevendas& par) {
    TTransaction tx(con);
    auto q = con.GetQruery();
    const std::optional<TGravado> g = Gravado(*q, t);
    if (g) ApagaItensDeOrcamento(*q, t, *g);
    const std::optional<int64_t> idPessoa = GravaClientes(con, t);
    int64_t id = 0;
    if (g) {
        id = g->Id;
        q->SetSQL(kUpdateTelevendas);
        ParametrosTelevendas(*q, t, idPessoa, 0);
        q->ExecSQL();
    } else {
        // also a changed order the ERP does not have: a new order, never another one's id
        q->SetSQL(kInsertTelevendas);
        ParametrosTelevendas(*q, t, idPessoa, 0);
        q->Open();
        id = q->FieldByName("ID").AsInteger();
    }
    if (t.TemItens && t.Status == "A" && !t.Itens.empty()) {
        // The items received replace the stored ones; stock that was taken for them (an order
        // of type "P") is given back first.
        TEstoques estoques(con);
        DevolveItens(con, estoques, par, id, t.Data, t.Tipo == "P" || (g && g->Tipo == "P"));
        GravaItens(con, estoques, par, t, id);
    }
    GravaPagamentos(con, t, id);
    NoteCommit(con);
    CrashPoint("download.commit");
    tx.Commit();
    return id;
}

void TThreadPedido::RecebeTelevendas() {
    try {
        // Orders remembered once written: a copy sent again unchanged is not written again (a
        // type "P" order would give its stock back and take it again).
        TDurableDownload box(kKindTelevendas, true);
        size_t acoes = 0;  // orders of the reply with something to write
        TDownloadFunctions televendas;
        televendas.Reader = [](const TKeeperFactory& newKeeper) -> std::unique_ptr<TJsonEvents> {
            return std::make_unique<TItemListReader>(TItemListReader::TShape::WholeArray, IdentidadeTelevendas,
                                                     newKeeper, "TELEVENDAS");
        };
        televendas.List = [](TJsonEvents& r) { return static_cast<TItemListReader&>(r).List(); };
        televendas.OnReceived = [&](size_t count) {
            if (count == 0) return;
            ReportMax(static_cast<int>(count));
            ReportStatus("Televendas Insert");
            ReportLine("Qtd Reg: " + std::to_string(count));
        };
        televendas.OnWrite = [&](TDurableDownload& b, const std::vector<TInbox::TEntry>& entries, bool antigos) {
            std::vector<std::optional<TTelevendaRecebida>> lidas;
            lidas.reserve(entries.size());
            std::vector<const TTelevendaRecebida*> ordens;
            for (const TInbox::TEntry& e : entries) {
                TJsonValue elemento;
                try {
                    elemento = JsonParse(e.Text);
                } catch (const std::exception&) {
                }
                lidas.push_back(LeRegistro(b, e, elemento));
                ordens.push_back(lidas.back() ? &*lidas.back() : nullptr);
                if (!antigos && ordens.back() && ordens.back()->Acao != TAcaoDownload::Nenhuma) ++acoes;
            }
            GravaTelevendasRecebidas(b, entries, ordens, antigos, !antigos);
        };
        televendas.OnDone = [&](size_t) {
            ReportLine("Atualizando Retorno Televendas");
            ReportLine("Inserindo Produtos do Televendas");
            for (size_t i = 0; i < acoes; ++i) ReportLine("Inserindo Foma de Pgto da Televendas");
            ReportLine("Fim Pedido");
        };
        RunDownload(
            {Site(), SyncSettings().SITE_RDW_BASE, "RecebeTelevendas", "Erro na função RecebePedido - "}, box,
            televendas, *FDBCon, [&] {
                SelectDatabase();
                // Orders handed out are not handed out again: ask for them only when they can be
                // written.
                FDBCon->Connected(true);
            });
    } catch (const std::exception& e) {
        FalhaDownload("Erro na função RecebePedido - ", e);
    }
    ReportPosition(0);
}

// In list order: runs of orders that are nothing but their header in batches, every other order
// whole (customer, header, items, stock, payments and marking) in a transaction of its own; each
// leaves the inbox when it commits.
void TThreadPedido::GravaTelevendasRecebidas(TDurableDownload& box,
                                             const std::vector<TInbox::TEntry>& entries,
                                             const std::vector<const TTelevendaRecebida*>& ordens,
                                             bool deOutraVez, bool relata) {
    if (entries.empty()) return;
    const TParametrosTelevendas par = LeParametrosTelevendas(*FDBCon);
    auto grava = [&](const TTelevendaRecebida& t, const TInbox::TEntry& e) {
        bool gravado = false;
        try {
            TCommitNote note(box, {e});
            GravaTelevenda(*FDBCon, t, par);
            gravado = true;
        } catch (const std::exception& erro) {
            FalhaRegistro(box, e, NomeTelevendas(t.Id, t.Filial), erro);
        }
        if (gravado) box.Written(e);
    };
    std::vector<const TTelevendaRecebida*> lote;
    std::vector<TInbox::TEntry> loteEntries;
    auto gravaLote = [&] {
        if (lote.empty()) return;
        bool gravado = false;
        try {
            TCommitNote note(box, loteEntries);
            GravaCabecalhosTelevendas(*FDBCon, lote);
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
        if (n > 0 && n % kLoteTelevendas == 0) gravaLote();
        if (const TTelevendaRecebida* t = ordens[i]) {
            if (t->Acao == TAcaoDownload::Nenhuma) {
                box.Settle(e);
            } else if (deOutraVez && t->Acao == TAcaoDownload::Inserir && TelevendaGravada(*FDBCon, *t)) {
                // committed just before a crash or a lost connection: already written
                box.Settle(e);
            } else {
                if (relata && t->Acao == TAcaoDownload::Alterar) ReportLine("Alterando Televendas");
                if (t->SoCabecalho()) {
                    lote.push_back(t);
                    loteEntries.push_back(e);
                } else {
                    gravaLote();
                    grava(*t, e);
                }
            }
        }
        if (relata) ReportPosition(static_cast<int>(n + 1));
    }
    gravaLote();
    box.Finish();
}

}  // namespace qv
