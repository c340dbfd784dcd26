// The order worker's telesales download: telesales orders entered through the web back office
// into TELEVENDAS with their customer, items and payments, the stock of an order of type "P"
// moved from the telesales origin location to location 1000, every order marked for upload.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/SyncSettings.h"
#include "client/thread/UThreadPedido.h"
#include "shared/ChangeFlags.h"
#include "shared/DateTime.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "shared/SqlIdentifier.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace {

// Orders are written in batches of this many, each batch committed as a whole.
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
    ":DT_ROMANEIO_FIM,:FIN_TEL,:NUMERO_TP,:MOTIVO_CANCELAMENTO,:FILIAL,:UPDATE,:INSERT,:ID_SERVIDOR)";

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

const char* const kTelevendasGravado =
    "SELECT ID,TIPO FROM TELEVENDAS WHERE ID_SERVIDOR=:ID_SERVIDOR AND FILIAL=:FILIAL";
const char* const kApagaItens = "DELETE FROM TELEVENDAS_PRODUTOS WHERE ID_TELEVENDAS=:ID_TELEVENDAS";
const char* const kLocalizaTelevendas =
    "SELECT MAX(ID) AS ID FROM TELEVENDAS\nWHERE ID_SERVIDOR=:ID_SERVIDOR AND FILIAL=:FILIAL";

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
const char* const kBaixaNaVenda = "SELECT BAIXA_NA_VENDA FROM PRODUTOS WHERE ID=:ID";
const char* const kComponentes = "SELECT * FROM PRODUTO__COMP WHERE ID_PRODUTO=:ID_PRODUTO ORDER BY ID";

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

const char* const kMarcaTelevendas = "UPDATE TELEVENDAS SET " QV_FLAG_UPDATE "=:UPDATE WHERE ID=:ID";

const char* const kEstoqueNome = "SELECT NOME FROM ESTOQUE WHERE ID=:ID_ESTOQUE";
const char* const kInsertMovimento =
    "INSERT INTO MOV_PRODUTO\n"
    "(ID_PRODUTO,ID_MOVIMENTACAO,TIPO,QUANTIDADE,DESCRICAO,ID_ESTOQUE,SALDO_ESTOQUE,DATA)\n"
    "VALUES(:ID_PRODUTO,:ID_MOVIMENTACAO,:TIPO,:QUANTIDADE,:DESCRICAO,:ID_ESTOQUE,:SALDO_ESTOQUE,:DATA)";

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

// One order as parameter row `row` of the order insert or update (same parameter names).
void ParametrosTelevendas(TQuery& q, const TJsonObject& o, std::optional<int64_t> idPessoa, size_t row) {
    if (idPessoa)
        q.ParamByName("ID_PESSOA").AsInteger(*idPessoa, row);
    else
        q.ParamByName("ID_PESSOA").Clear(row);
    for (const char* k : kInteiros) q.ParamByName(k).AsInteger(Inteiro(o, k), row);
    for (const char* k : kNumeros) q.ParamByName(k).AsFloat(Numero(o, k), row);
    for (const char* k : kDatas) q.ParamByName(k).AsDate(Data(o, k), row);
    for (const char* k : kHoras) q.ParamByName(k).AsTime(Hora(o, k), row);
    for (const char* k : kTextos) q.ParamByName(k).AsString(Texto(o, k), row);
    q.ParamByName("NUMERO").AsInteger(Inteiro(o, "ID"), row);
    q.ParamByName("ID_SERVIDOR").AsInteger(Inteiro(o, "ID"), row);
    q.ParamByName("UPDATE").AsString("N", row);
    q.ParamByName("INSERT").AsString("N", row);
}

// The rows gathered for one array execution of a statement.
struct TLoteTelevendas {
    TQuery& Query;
    size_t Count = 0;
    void Add(const TJsonObject& o, std::optional<int64_t> idPessoa) {
        ParametrosTelevendas(Query, o, idPessoa, Count++);
    }
    void Execute() {
        if (Count == 0) return;
        Query.SetArraySize(Count);
        Query.Execute(Count);
        Count = 0;
    }
};

enum class TAcao { Nenhuma, Inserir, Alterar };

TAcao AcaoDoTelevendas(const TJsonObject& o) {
    const std::string insert = Texto(o, "INSERT");
    if (insert == "S") return TAcao::Inserir;
    if (insert == "N" && Texto(o, "UPDATE") == "S") return TAcao::Alterar;
    return TAcao::Nenhuma;
}

struct TParametrosTelevendas {
    int64_t TipoComissao = 0;
    int64_t EstoqueOrigem = 0;
    std::string IndiceMax;
    std::string IndiceMin;
};

// The queries and settings the item phase shares.
struct TItens {
    IDBConnection& Con;
    const TParametrosTelevendas& Par;
    const TTableColumns& Colunas;
    std::unique_ptr<TQuery> Q = Con.GetQruery();    // lookups
    std::unique_ptr<TQuery> Mov = Con.GetQruery();  // stock movements

    // One movement of quantity q of product p at location `estoque`, its balance read by
    // `saldoSql` + column + `saldoWhere` with `saldoKey` = `saldoValor`. Guarded on its own.
    void Movimento(int64_t p, int64_t estoque, bool soma, const char* tipo, double qtd, int64_t idTelevendas,
                   TDateTime data, const std::string& saldoWhere, const char* saldoKey, int64_t saldoValor) {
        try {
            Mov->SetSQL(kEstoqueNome);
            Mov->ParamByName("ID_ESTOQUE").AsInteger(estoque);
            Mov->Open();
            const std::string c = Colunas.Quoted(Mov->Eof() ? "" : Mov->FieldByName("NOME").AsString());
            Mov->SetSQL("UPDATE PRODUTOS SET " + c + " = " + c + (soma ? " + " : " - ") +
                        ":QUANTIDADE WHERE ID=:ID_PRODUTO");
            Mov->ParamByName("QUANTIDADE").AsFloat(qtd);
            Mov->ParamByName("ID_PRODUTO").AsInteger(p);
            Mov->ExecSQL();
            Mov->SetSQL("SELECT ID,TEMPORARIO,LOJA," + c + " FROM PRODUTOS WHERE " + saldoWhere);
            Mov->ParamByName(saldoKey).AsInteger(saldoValor);
            Mov->Open();
            const double saldo = Mov->Eof() ? 0.0 : Mov->Field(3).AsFloat();
            Mov->SetSQL(kInsertMovimento);
            Mov->ParamByName("ID_PRODUTO").AsInteger(p);
            Mov->ParamByName("ID_MOVIMENTACAO").AsInteger(idTelevendas);
            Mov->ParamByName("TIPO").AsString(tipo);
            Mov->ParamByName("QUANTIDADE").AsFloat(qtd);
            Mov->ParamByName("DESCRICAO").AsString("TELEVENDAS");
            Mov->ParamByName("ID_ESTOQUE").AsInteger(estoque);
            Mov->ParamByName("SALDO_ESTOQUE").AsFloat(saldo);
            Mov->ParamByName("DATA").AsDate(data);
            Mov->ExecSQL();
        } catch (const std::exception& e) {
            WriteErrorLog(std::string("Erro ao inserir na tabela mov_produto - ") + e.what());
        }
    }

    // Takes (devolve = false) or gives back (devolve = true) the stock of quantity qtd of local
    // product p: from the origin to location 1000, or the other way. A product that is not sold
    // off by itself moves its components instead.
    void Estoque(int64_t p, double qtd, bool devolve, int64_t idTelevendas, TDateTime data,
                 const std::string& saldoWhere, const char* saldoKey, int64_t saldoValor) {
        Q->SetSQL(kBaixaNaVenda);
        Q->ParamByName("ID").AsInteger(p);
        Q->Open();
        const bool baixa = !Q->Eof() && Q->FieldByName("BAIXA_NA_VENDA").AsString() == "S";
        auto mover = [&](int64_t produto, double quantidade) {
            Movimento(produto, Par.EstoqueOrigem, devolve, devolve ? "E" : "S", quantidade, idTelevendas,
                      data, saldoWhere, saldoKey, saldoValor);
            Movimento(produto, kEstoqueDestino, !devolve, devolve ? "S" : "E", quantidade, idTelevendas, data,
                      saldoWhere, saldoKey, saldoValor);
        };
        if (baixa) {
            mover(p, qtd);
            return;
        }
        try {
            Q->SetSQL(kComponentes);
            Q->ParamByName("ID_PRODUTO").AsInteger(p);
            Q->Open();
            struct TComp {
                int64_t Id;
                double Qtd;
            };
            std::vector<TComp> comps;
            for (; !Q->Eof(); Q->Next())
                comps.push_back(
                    {Q->FieldByName("ID_MATERIA_PRIMA").AsInteger(), Q->FieldByName("QUANTIDADE").AsFloat()});
            for (const TComp& c : comps) mover(c.Id, c.Qtd * qtd);
        } catch (const std::exception& e) {
            WriteErrorLog(std::string("Erro ao alterar estoques dos produtos compostos - ") + e.what());
        }
    }

    // Gives back the stock of the order's stored items and deletes them.
    void DevolveItens(int64_t idTelevendas, TDateTime data, bool devolve) {
        Q->SetSQL(kItensGravados);
        Q->ParamByName("ID_TELEVENDAS").AsInteger(idTelevendas);
        Q->Open();
        struct TGravado {
            int64_t Produto;
            double Qtd;
        };
        std::vector<TGravado> gravados;
        for (; !Q->Eof(); Q->Next())
            gravados.push_back(
                {Q->FieldByName("ID_PRODUTO").AsInteger(), Q->FieldByName("QUANTIDADE").AsFloat()});
        if (gravados.empty()) return;
        if (devolve)
            for (const TGravado& g : gravados)
                Estoque(g.Produto, g.Qtd, true, idTelevendas, data, "ID=:ID", "ID", g.Produto);
        Q->SetSQL(kApagaItens);
        Q->ParamByName("ID_TELEVENDAS").AsInteger(idTelevendas);
        Q->ExecSQL();
    }
};

}  // namespace

void TThreadPedido::RecebeTelevendas() {
    try {
        SelectDatabase();
        const TSiteReply reply =
            SiteRequest(Site(), "Recebe", SyncSettings().SITE_RDW_BASE, "RecebeTelevendas");
        if (!Trim(reply.result).empty()) {
            auto q = FDBCon->GetQruery();
            TParametrosTelevendas par;
            q->SetSQL(kParametros);
            q->Open();
            if (!q->Eof()) {
                par.TipoComissao = q->FieldByName("TIPO_COMISSAO").AsInteger();
                par.EstoqueOrigem = q->FieldByName("ID_ESTOQUE_TELEVENDAS_ORIGEM").AsInteger();
                par.IndiceMax = q->FieldByName("INDICE_TAB_MAX_FLEX").AsString();
                par.IndiceMin = q->FieldByName("INDICE_TAB_MIN_FLEX").AsString();
            }
            q->Close();
            const TTableColumns colunas(*q, "PRODUTOS");

            const TJsonArray lista = JsonParseArray(reply.result);
            const size_t count = lista.size();
            std::vector<const TJsonObject*> objs;
            std::vector<TAcao> acoes;
            for (const TJsonValue& v : lista) {
                const TJsonObject& o = JsonAsObject(v);
                // a wrong shape anywhere is refused before anything is written
                Lista(o, "PESSOA");
                Lista(o, "televendas_produtos");
                Lista(o, "televendas_forma_pagamento");
                objs.push_back(&o);
                acoes.push_back(AcaoDoTelevendas(o));
            }
            // The type each changed order had in the ERP before this run.
            std::vector<std::string> tipoGravado(count);

            // Orders, in batches committed one by one.
            if (count > 0) {
                ReportMax(static_cast<int>(count));
                ReportStatus("Televendas Insert");
                ReportLine("Qtd Reg: " + std::to_string(count));
                auto qi = FDBCon->GetQruery();
                auto qu = FDBCon->GetQruery();
                auto pessoa = FDBCon->GetQruery();
                auto pessoaInsert = FDBCon->GetQruery();
                qi->SetSQL(kInsertTelevendas);
                qu->SetSQL(kUpdateTelevendas);
                pessoaInsert->SetSQL(kInsertPessoa);
                TLoteTelevendas inserir{*qi};
                TLoteTelevendas alterar{*qu};
                FDBCon->StartTransaction();
                for (size_t i = 0; i < count; ++i) {
                    const TJsonObject& o = *objs[i];
                    if (i > 0 && i % kLoteTelevendas == 0) {
                        inserir.Execute();
                        alterar.Execute();
                        FDBCon->Commit();
                        FDBCon->StartTransaction();
                    }
                    if (acoes[i] == TAcao::Nenhuma) {
                        ReportPosition(static_cast<int>(i + 1));
                        continue;
                    }
                    if (acoes[i] == TAcao::Alterar) {
                        q->SetSQL(kTelevendasGravado);
                        q->ParamByName("ID_SERVIDOR").AsInteger(Inteiro(o, "ID"));
                        q->ParamByName("FILIAL").AsString(Texto(o, "FILIAL"));
                        q->Open();
                        if (!q->Eof()) {
                            tipoGravado[i] = q->FieldByName("TIPO").AsString();
                            // a quote turned into another type: its items were never taken from stock
                            if (tipoGravado[i] == "O" && Texto(o, "TIPO") != tipoGravado[i]) {
                                const int64_t id = q->FieldByName("ID").AsInteger();
                                q->SetSQL(kApagaItens);
                                q->ParamByName("ID_TELEVENDAS").AsInteger(id);
                                q->ExecSQL();
                            }
                        }
                        ReportLine("Alterando Televendas");
                    }
                    // The customer: found by its web number (branch "000") or its local id, and
                    // inserted when the ERP does not know it.
                    std::optional<int64_t> idPessoa;
                    if (const TJsonArray* clientes = Lista(o, "PESSOA")) {
                        for (const TJsonValue& cv : *clientes) {
                            const TJsonObject& c = JsonAsObject(cv);
                            const std::string filial = Texto(c, "FILIAL");
                            if (filial == "000") {
                                pessoa->SetSQL(kPessoaPorServidor);
                                pessoa->ParamByName("ID_SERVIDOR").AsInteger(Inteiro(c, "ID"));
                            } else {
                                pessoa->SetSQL(kPessoaPorId);
                                pessoa->ParamByName("ID").AsInteger(Inteiro(c, "ID_CLIENTE"));
                            }
                            pessoa->ParamByName("FILIAL").AsString(filial);
                            pessoa->Open();
                            if (!pessoa->Eof()) {
                                idPessoa = pessoa->FieldByName("ID").AsInteger();
                            } else {
                                for (const char* k : kPessoaTextos)
                                    pessoaInsert->ParamByName(k).AsString(Texto(c, k));
                                pessoaInsert->ParamByName("ID_SERVIDOR").AsInteger(Inteiro(c, "ID"));
                                pessoaInsert->ParamByName("UPDATE").AsString("N");
                                pessoaInsert->ParamByName("INSERT").AsString("N");
                                pessoaInsert->Open();
                                idPessoa = pessoaInsert->FieldByName("ID").AsInteger();
                            }
                        }
                    }
                    if (acoes[i] == TAcao::Inserir)
                        inserir.Add(o, idPessoa);
                    else
                        alterar.Add(o, idPessoa);
                    ReportPosition(static_cast<int>(i + 1));
                }
                inserir.Execute();
                alterar.Execute();
                FDBCon->Commit();
            }

            // The local id of every order written; one the ERP does not have keeps the id it
            // arrived with.
            ReportLine("Atualizando Retorno Televendas");
            std::vector<int64_t> idLocal(count, 0);
            q->SetSQL(kLocalizaTelevendas);
            for (size_t i = 0; i < count; ++i) {
                const TJsonObject& o = *objs[i];
                idLocal[i] = Inteiro(o, "ID_CLIENTE");
                if (acoes[i] == TAcao::Nenhuma) continue;
                q->ParamByName("ID_SERVIDOR").AsInteger(Inteiro(o, "ID"));
                q->ParamByName("FILIAL").AsString(Texto(o, "FILIAL"));
                q->Open();
                if (!q->Eof() && !q->FieldByName("ID").IsNull())
                    idLocal[i] = q->FieldByName("ID").AsInteger();
            }

            // Items with their stock, payments, and the marking for upload.
            ReportLine("Inserindo Produtos do Televendas");
            TItens itens{*FDBCon, par, colunas};
            auto item = FDBCon->GetQruery();
            item->SetSQL(kInsertItem);
            std::optional<std::string> sqlProduto;
            for (size_t i = 0; i < count; ++i) {
                const TJsonObject& o = *objs[i];
                if (acoes[i] == TAcao::Nenhuma) continue;
                const int64_t id = idLocal[i];
                const std::string tipo = Texto(o, "TIPO");
                const TDateTime data = Data(o, "DATA");
                const TJsonArray* produtos = Lista(o, "televendas_produtos");
                if (produtos && Texto(o, "STATUS") == "A") {
                    // The items received replace the stored ones; stock that was taken for them
                    // (an order of type "P") is given back first.
                    if (!produtos->empty()) {
                        if (tipo == "P")
                            itens.DevolveItens(id, data, true);
                        else
                            itens.DevolveItens(id, data, tipoGravado[i] == "P");
                    }
                    for (const TJsonValue& iv : *produtos) {
                        const TJsonObject& it = JsonAsObject(iv);
                        if (!sqlProduto)
                            sqlProduto = "SELECT ID,TEMPORARIO,LOJA," +
                                         colunas.Quoted("PRECO_VENDA" + par.IndiceMin) + "," +
                                         colunas.Quoted("PRECO_VENDA" + par.IndiceMax) +
                                         " FROM PRODUTOS WHERE ID_SERVIDOR=:ID_SERVIDOR ORDER BY ID";
                        q->SetSQL(*sqlProduto);
                        q->ParamByName("ID_SERVIDOR").AsInteger(Inteiro(it, "ID_PRODUTO"));
                        q->Open();
                        const bool achou = !q->Eof();
                        const int64_t idProduto = achou ? q->FieldByName("ID").AsInteger() : 0;
                        const double precoMin = achou ? q->Field(3).AsFloat() : 0.0;
                        const double precoMax = achou ? q->Field(4).AsFloat() : 0.0;
                        const double valor = Numero(it, "VALOR");
                        double diferenca = 0;
                        if (achou) {
                            if (valor > precoMax) diferenca = valor - precoMax;
                            if (valor < precoMin) diferenca = valor - precoMin;
                        }
                        double pctComissao = 0;
                        if (par.TipoComissao != 0) {
                            q->SetSQL(kComissaoProduto);
                            q->ParamByName("ID").AsInteger(idProduto);
                        } else {
                            q->SetSQL(kComissaoVendedor);
                            q->ParamByName("ID").AsInteger(Inteiro(o, "ID_VENDEDOR"));
                        }
                        q->Open();
                        if (!q->Eof()) pctComissao = q->FieldByName("COMISSAO").AsFloat();
                        const double total = Numero(it, "TOTAL");

                        item->ParamByName("ID_TELEVENDAS").AsInteger(id);
                        item->ParamByName("ID_PRODUTO").AsInteger(idProduto);
                        for (const char* k : {"QUANTIDADE", "VALOR", "DESCONTO", "TOTAL", "QTD_QUILO",
                                              "SUBTOTAL", "LUCRO", "PRECO_ORIGINAL"})
                            item->ParamByName(k).AsFloat(Numero(it, k));
                        for (const char* k :
                             {"STATUS", "LOTE", "OBSERVACAO", "NUM_PEDIDO", "NUM_ITEM_PEDIDO", "NOME_TABELA"})
                            item->ParamByName(k).AsString(Texto(it, k));
                        item->ParamByName("DT_HR_LANCAMENTO")
                            .AsDateTime(IsoDateTimeToDateTime(
                                DefaultIfBlank(Texto(it, "DT_HR_LANCAMENTO"), "1899-12-30T00:00:00")));
                        item->ParamByName("DIFERENCA").AsFloat(diferenca);
                        item->ParamByName("ID_VENDEDOR").AsInteger(Inteiro(o, "ID_VENDEDOR"));
                        item->ParamByName("PCT_COMISSAO").AsFloat(pctComissao);
                        item->ParamByName("VALOR_COMISSAO").AsFloat(total * pctComissao / 100);
                        item->ParamByName("FILIAL").AsString(Texto(it, "FILIAL"));
                        item->ParamByName("ID_SERVIDOR").AsInteger(Inteiro(it, "ID"));
                        item->ExecSQL();

                        if (tipo == "P")
                            itens.Estoque(idProduto, Numero(it, "QUANTIDADE"), false, id, data,
                                          "ID_SERVIDOR=:ID_SERVIDOR", "ID_SERVIDOR",
                                          Inteiro(it, "ID_PRODUTO"));
                    }
                }

                ReportLine("Inserindo Foma de Pgto da Televendas");
                const TJsonArray* pagamentos = Lista(o, "televendas_forma_pagamento");
                if (pagamentos && !pagamentos->empty()) {
                    q->SetSQL(kApagaPagamentos);
                    q->ParamByName("ID_TELEVENDAS").AsInteger(id);
                    q->ExecSQL();
                    for (const TJsonValue& pv : *pagamentos) {
                        const TJsonObject& pg = JsonAsObject(pv);
                        q->SetSQL(kFormaPagamento);
                        q->ParamByName("ID_SERVIDOR").AsInteger(Inteiro(pg, "ID_FORMA_PAGAMENTO"));
                        q->Open();
                        const int64_t forma = q->Eof() ? 0 : q->FieldByName("ID").AsInteger();
                        item->SetSQL(kInsertPagamento);
                        item->ParamByName("ID_TELEVENDAS").AsInteger(id);
                        item->ParamByName("ID_FORMA_PAGAMENTO").AsInteger(forma);
                        for (const char* k : {"VALOR", "SUBTOTAL", "DESCONTO"})
                            item->ParamByName(k).AsFloat(Numero(pg, k));
                        for (const char* k : {"PRAZO", "ID_CREDITO_CLIENTE"})
                            item->ParamByName(k).AsInteger(Inteiro(pg, k));
                        for (const char* k : {"BANCO", "AGENCIA", "CONTACORRENTE", "CHEQUE"})
                            item->ParamByName(k).AsString(Texto(pg, k));
                        item->ExecSQL();
                    }
                    item->SetSQL(kInsertItem);
                }

                q->SetSQL(kMarcaTelevendas);
                q->ParamByName("UPDATE").AsString("S");
                q->ParamByName("ID").AsInteger(id);
                q->ExecSQL();
            }
            ReportLine("Fim Pedido");
        }
    } catch (const std::exception& e) {
        FalhaDownload("Erro na função RecebePedido - ", e);
    }
    ReportPosition(0);
}

}  // namespace qv
