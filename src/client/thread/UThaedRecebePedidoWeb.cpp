#include "client/thread/UThaedRecebePedidoWeb.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/SyncSettings.h"
#include "shared/AppConfig.h"
#include "shared/Clock.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/IniFile.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace {

const char* const kStatusRecebido = "Pedido Recebido pelo Estabelecimento";

// The point of sale's INI file is small; anything bigger is not one.
constexpr std::uintmax_t kMaxIniPdv = 1024 * 1024;

const char* const kPedidos = "SELECT * FROM PEDIDO\nWHERE IMPORTADO='N' ORDER BY ID";
const char* const kStatusPadrao = "SELECT STATUS_PADRAO_DELIVERY FROM PARAMETROS";
const char* const kNumDelivery = "SELECT MAX(NUM_DELIVERY) AS NUM_DELIVERY FROM DELIVERY";
const char* const kCep =
    "select c.* , i.codigo_ibge\nfrom cep c , ibge i\n"
    "where upper(c.cidade)=upper(i.cidade) and c.cep=:cep and upper(i.uf)=upper(c.uf)";
const char* const kCliente =
    "SELECT ID FROM PESSOA WHERE CANCELADO = 'N' AND (CEL1=:CEL OR CEL2=:CEL) ORDER BY ID LIMIT 1";
// The new customer's id comes back from its own insert: a cancelled person with the same phone
// must not be taken for the one just created.
const char* const kInsertCliente =
    "INSERT INTO PESSOA\n"
    "(NOME,FANTASIA,DDD,CEL1,LOGRADOURO,NUMERO,BAIRRO,CIDADE,C,F,T,DT_CADASTRO,TIPO_PESSOA,CANCELADO,"
    "REFERENCIA,COD_MUNICIPIO,COD_PAIS,PAIS)\n"
    "VALUES(:NOME,:FANTASIA,:DDD,:CEL1,:LOGRADOURO,:NUMERO,:BAIRRO,:CIDADE,:C,:F,:T,:DT_CADASTRO,:TIPO_"
    "PESSOA,"
    ":CANCELADO,:REFERENCIA,:COD_MUNICIPIO,:COD_PAIS,:PAIS) RETURNING ID";
// New rows' ids come back from their own inserts, so a delivery the point of sale creates at the
// same moment is never taken for ours.
const char* const kInsertDelivery =
    "INSERT INTO DELIVERY\n"
    "(TOTAL,ORDEM,CANCELADO,FINALIZADA,DATA_ABERTURA,HORA_ABERTURA,DATA_FECHAMENTO,HORA_FECHAMENTO,"
    "ID_ENTREGADOR,NOME_ENTREGADOR,ID_CLIENTE,CEL1,CEL2,NOME_CLIENTE,TAXA_ENTREGA,TROCO,DESCONTO,CEP,STATUS,"
    "MARCAR,HORA_ENVIO,USUARIO,ID_MALA,IMPRESSO_FINAL,MOTIVO_CANCELAMENTO,IMPORTADO,NUM_DELIVERY,MAQUINETA,"
    "ID_USUARIO_CANCELAMENTO,HORA_CANCELAMENTO,TROCO_PARA,LACRE_IDA,LACRE_VOLTA,DATA_DEVOLUCAO_MALA,TERMINAL,"
    "ID_ATENDENTE,NOME_ATENDENTE,DATA_CANCELAMENTO,DT_HR_ALTERACAO,MOTIVO_RETORNO_ENTREGA,GERENCIADO,"
    "PENDENTE_FINALIZACAO,ID_LOCALIDADE,ID_PEDIDO,RETIRAR_LOJA,OBS,PEDIDO_IMPORTADO,NOME_ENTREGA,DT_ENTREGA,"
    "CEP_ENTREGA,LOGRADOURO_ENTREGA,NUMERO_ENTREGA,BAIRRO_ENTREGA,CIDADE_ENTREGA,UF_ENTREGA,REFERENCIA_"
    "ENTREGA,"
    "COMPLEMENTO_ENTREGA,SINC,COD_PAIS,COD_MUNICIPIO,PAIS)\n"
    "VALUES(:TOTAL,:ORDEM,:CANCELADO,:FINALIZADA,:DATA_ABERTURA,:HORA_ABERTURA,:DATA_FECHAMENTO,"
    ":HORA_FECHAMENTO,:ID_ENTREGADOR,:NOME_ENTREGADOR,:ID_CLIENTE,:CEL1,:CEL2,:NOME_CLIENTE,:TAXA_ENTREGA,"
    ":TROCO,:DESCONTO,:CEP,:STATUS,:MARCAR,:HORA_ENVIO,:USUARIO,:ID_MALA,:IMPRESSO_FINAL,:MOTIVO_"
    "CANCELAMENTO,"
    ":IMPORTADO,:NUM_DELIVERY,:MAQUINETA,:ID_USUARIO_CANCELAMENTO,:HORA_CANCELAMENTO,:TROCO_PARA,:LACRE_IDA,"
    ":LACRE_VOLTA,:DATA_DEVOLUCAO_MALA,:TERMINAL,:ID_ATENDENTE,:NOME_ATENDENTE,:DATA_CANCELAMENTO,"
    ":DT_HR_ALTERACAO,:MOTIVO_RETORNO_ENTREGA,:GERENCIADO,:PENDENTE_FINALIZACAO,:ID_LOCALIDADE,:ID_PEDIDO,"
    ":RETIRAR_LOJA,:OBS,:PEDIDO_IMPORTADO,:NOME_ENTREGA,:DT_ENTREGA,:CEP_ENTREGA,:LOGRADOURO_ENTREGA,"
    ":NUMERO_ENTREGA,:BAIRRO_ENTREGA,:CIDADE_ENTREGA,:UF_ENTREGA,:REFERENCIA_ENTREGA,:COMPLEMENTO_ENTREGA,"
    ":SINC,:COD_PAIS,:COD_MUNICIPIO,:PAIS) RETURNING ID";
const char* const kItens = "SELECT * FROM PEDIDO_PRODUTO\nWHERE ID_PEDIDO=:ID_PEDIDO ORDER BY ID";
const char* const kProduto = "SELECT NOME,CODIGO,IMPRIME_COZINHA FROM PRODUTOS WHERE ID=:ID";
const char* const kInsertItem =
    "insert into delivery_produto\n"
    "(id_delivery,id_produto,qtd,preco,total,ordem,cancelado,codigo,data_lancamento,hora_lancamento,"
    "preco_compra,nome_produto,data_cancelamento,motivo_cancelamento,id_usuario_cancelamento,hora_"
    "cancelamento,"
    "impresso_final,obsproduto,atacado)\n"
    "values(:id_delivery,:id_produto,:qtd,:preco,:total,:ordem,:cancelado,:codigo,:data_lancamento,"
    ":hora_lancamento,:preco_compra,:nome_produto,:data_cancelamento,:motivo_cancelamento,"
    ":id_usuario_cancelamento,:hora_cancelamento,:impresso_final,:obsproduto,:atacado) returning id";
const char* const kAcompanhamentos =
    "SELECT * FROM PEDIDO_PRODUTO_ACOMPANHAMENTO WHERE ID_PEDIDO_PRODUTO=:ID_PEDIDO_PRODUTO ORDER BY ID";
const char* const kInsertAcompanhamento =
    "INSERT INTO DELIVERY_PRODUTO_ACOMPANHAMENTO\n"
    "(ID_DELIVERY,ID_PRODUTO,ID_PRODUTO_ACOMPANHAMENTO,PRECO,QTD,ELIMINADO,ID_DELIVERY_PRODUTO)\n"
    "VALUES(:ID_DELIVERY,:ID_PRODUTO,:ID_PRODUTO_ACOMPANHAMENTO,:PRECO,:QTD,:ELIMINADO,:ID_DELIVERY_PRODUTO)";
const char* const kParametrosPdv = "SELECT NOME_TERMINAL,USA_IMPRESSORA_COZINHA_GRUPO FROM PARAMETROS";
const char* const kItensCozinha =
    "SELECT ID FROM DELIVERY_PRODUTO WHERE IMPRESSO_FINAL='S' AND ID_DELIVERY=:ID_DELIVERY ORDER BY ID";
const char* const kInsertImpressao =
    "INSERT INTO IMPRESSAO_PDV\n(TERMINAL,ID_MOVIMENTO,STATUS,DATA,HORA,TIPO)\n"
    "VALUES(:TERMINAL,:ID_MOVIMENTO,:STATUS,:DATA,:HORA,:TIPO)";
const char* const kFormaPagamento =
    "SELECT ID,NOME,TIPO FROM FORMA_PAGAMENTO WHERE ELIMINADO = 'N' AND "
    "IDENTIFICADOR_WEB=:IDENTIFICADOR_WEB ORDER BY ID LIMIT 1";
const char* const kInsertPagamento =
    "INSERT INTO TP_FINALIZACAO\n"
    "(ID_DELIVERY,VALOR,TIPO,CANCELADO,TIPO_NOME,HORA,DATA,ID_FORMA_PAGAMENTO)\n"
    "VALUES(:ID_DELIVERY,:VALOR,:TIPO,'N',:TIPO_NOME,:HORA,:DATA,:ID_FORMA_PAGAMENTO)";
const char* const kMarcaPedido = "UPDATE PEDIDO SET\nIMPORTADO='S',MARCADO='N'\nWHERE ID=:ID";

// A port as an integer; blank gives the default when there is one, anything else is an error.
std::string PortText(const std::string& text, const char* blankDefault) {
    const std::string t = Trim(text);
    if (t.empty() && blankDefault) return blankDefault;
    int port = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), port);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
        throw EConvertError("'" + t + "' is not a valid integer value");
    return std::to_string(port);
}

// The point of sale's INI file named by SITE_INI_PDV: it must be given as a full path and be a
// regular file of INI size; a relative name is not read from wherever the program happens to
// run, and a device or pipe is never opened.
TIniFile IniPdv(const std::string& setting) {
    const std::filesystem::path path(Trim(setting));
    if (!path.is_absolute()) throw EInOutError("SITE_INI_PDV is not a full path: " + path.string());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw EInOutError("File not found: " + path.string());
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxIniPdv) throw EInOutError("Invalid file: " + path.string());
    TIniFile ini(path);
    if (!ini.Loaded()) throw EInOutError("Cannot read " + path.string());
    return ini;
}

// An error message as one log line: the server's detail lines joined with blanks.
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

IDBConnectionPtr Conecta(const TDBLogin& login) {
    auto con = TDBConnection::NewWithLogin(login);
    con->Connected(true);
    return con;
}

// A date or time column copied to a parameter, NULL staying NULL.
void CopiaData(TParam& p, const TField& f) {
    if (f.IsNull())
        p.Clear();
    else
        p.AsDate(f.AsDateTime());
}
void CopiaHora(TParam& p, const TField& f) {
    if (f.IsNull())
        p.Clear();
    else
        p.AsTime(f.AsDateTime());
}

}  // namespace

std::shared_ptr<TThreadRecebePedidoWeb> TThreadRecebePedidoWeb::Create(bool CreateSuspended,
                                                                       TfrmQuorvel* AForm) {
    return Launch(std::shared_ptr<TThreadRecebePedidoWeb>(new TThreadRecebePedidoWeb(CreateSuspended, AForm)),
                  CreateSuspended);
}

TThreadRecebePedidoWeb::TThreadRecebePedidoWeb(bool CreateSuspended, TfrmQuorvel* AForm)
    : TChannelThread(CreateSuspended, AForm, TChannel::Delivery) {
    try {
        AbreConexoes();
    } catch (const std::exception& e) {
        // Nothing is shown or logged: the worker simply ends without importing (the operator's
        // status still tells why).
        PreparationFailed("Erro ao abrir as conexões - " + std::string(e.what()));
        _Finalizar = true;
    } catch (...) {
        _Finalizar = true;
    }
}

TThreadRecebePedidoWeb::~TThreadRecebePedidoWeb() {
    for (auto* con : {&ConSrvTd, &ConSrvTdSinc, &ConSrvCEP, &ConSrvPDV}) {
        try {
            if (*con) (*con)->Connected(false);
        } catch (...) {
        }
        con->reset();
    }
}

void TThreadRecebePedidoWeb::AbreConexoes() {
    const TIniFile ini(ConfigIniPath());
    const TSyncSettings& s = SyncSettings();
    const TAppConfig& cfg = AppConfig();
    FServidorBase = ini.ReadString("SERVIDOR", "Base");
    const bool sinc = FServidorBase == kCnpjSinc;

    ConSrvTd = Conecta(TDBLogin{s.CONEXAO.Host, PortText(s.CONEXAO.Port, nullptr), s.CONEXAO.Base,
                                s.CONEXAO.User, s.CONEXAO.Pass});
    if (!sinc && !Trim(s.SITE_INI_PDV).empty()) {
        const TIniFile pdv = IniPdv(s.SITE_INI_PDV);
        ConSrvPDV = Conecta(TDBLogin{pdv.ReadString("CONEXAO-PDV", "Host"),
                                     PortText(pdv.ReadString("CONEXAO-PDV", "Porta"), "5432"),
                                     pdv.ReadString("CONEXAO-PDV", "Banco"), "postgres", cfg.PdvPassword});
    } else if (sinc) {
        ConSrvTdSinc = Conecta(TDBLogin{
            ini.ReadString("CONEXAO-SINC", "host"), PortText(ini.ReadString("CONEXAO-SINC", "port"), "5432"),
            ini.ReadString("CONEXAO-SINC", "base"), cfg.SincUser, cfg.SincPassword});
    }
    ConSrvCEP = Conecta(TDBLogin{
        ini.ReadString("CONEXAO-CEP", "host"), PortText(ini.ReadString("CONEXAO-CEP", "port"), "5432"),
        ini.ReadString("CONEXAO-CEP", "base"), ini.ReadString("CONEXAO-CEP", "user"), cfg.CepPassword});
}

const std::vector<TChannelThread::TStep<TThreadRecebePedidoWeb>>& TThreadRecebePedidoWeb::Steps() {
    using T = TThreadRecebePedidoWeb;
    static const std::vector<TStep<T>> kSteps = {
        {&TSyncSettings::SITE_SINC_DELIVERY, &T::ImportaPedidos, "Pedidos para o Delivery"},
    };
    return kSteps;
}

void TThreadRecebePedidoWeb::Execute() {
    RunSteps(this, Steps());
    _Finalizar = true;
}

// Every web order not yet imported becomes a delivery with its items, side dishes, customer and
// payment, and its print jobs are queued at the point of sale. One order's rows are written in a
// transaction of the ERP database (and its print jobs in one of the point of sale's, committed
// after it), so an order that fails half-way leaves nothing behind and is imported again by the
// next run. The first error ends the import; the orders after it wait for the next run.
void TThreadRecebePedidoWeb::ImportaPedidos() {
    const bool sinc = FServidorBase == kCnpjSinc;
    try {
        auto qPedido = ConSrvTd->GetQruery();
        auto q = ConSrvTd->GetQruery();
        auto qi = ConSrvTd->GetQruery();
        qPedido->SetSQL(kPedidos);
        qPedido->Open();
        ReportMax(qPedido->RecordCount());
        ReportStatus("Pedidos para o Delivery");
        ReportLine("Qtd Reg: " + std::to_string(qPedido->RecordCount()));

        while (!qPedido->Eof() && !_Finalizar) {
            const TQuery& p = *qPedido;
            auto campo = [&p](const char* name) { return p.FieldByName(name); };
            const int64_t idPedido = campo("ID").AsInteger();
            const std::string cel = campo("NUMERO_WEB").AsString();
            const bool recebido = campo("STATUS").AsString() == kStatusRecebido;
            const bool imprime = !sinc && recebido;

            ConSrvTd->StartTransaction();
            bool pdvAberta = false;
            try {
                q->SetSQL(kStatusPadrao);
                q->Open();
                const std::string statusPadrao =
                    q->Eof() ? "" : q->FieldByName("STATUS_PADRAO_DELIVERY").AsString();

                q->SetSQL(kNumDelivery);
                q->Open();
                const int64_t numDelivery = (q->Eof() ? 0 : q->FieldByName("NUM_DELIVERY").AsInteger()) + 1;

                std::string codMunicipio;
                {
                    auto qc = ConSrvCEP->GetQruery();
                    qc->SetSQL(kCep);
                    qc->ParamByName("cep").AsString(campo("CEP").AsString());
                    qc->Open();
                    if (!qc->Eof()) codMunicipio = UpperText(qc->FieldByName("CODIGO_IBGE").AsString());
                }

                int64_t idCliente = 0;
                q->SetSQL(kCliente);
                q->ParamByName("CEL").AsString(cel);
                q->Open();
                if (!q->Eof()) {
                    idCliente = q->FieldByName("ID").AsInteger();
                } else {
                    qi->SetSQL(kInsertCliente);
                    const std::string nome = UpperText(campo("CLIENTE").AsString());
                    qi->ParamByName("NOME").AsString(nome);
                    qi->ParamByName("FANTASIA").AsString(nome);
                    qi->ParamByName("DDD").Clear();
                    qi->ParamByName("CEL1").AsString(cel);
                    qi->ParamByName("LOGRADOURO").AsString(UpperText(campo("LOGRADOURO").AsString()));
                    qi->ParamByName("NUMERO").AsString(UpperText(campo("NUMERO_ENDERECO").AsString()));
                    qi->ParamByName("BAIRRO").AsString(UpperText(campo("BAIRRO").AsString()));
                    qi->ParamByName("CIDADE").AsString(UpperText(campo("CIDADE").AsString()));
                    qi->ParamByName("C").AsString("S");
                    qi->ParamByName("F").AsString("N");
                    qi->ParamByName("T").AsString("N");
                    qi->ParamByName("DT_CADASTRO").AsDate(Now());
                    qi->ParamByName("TIPO_PESSOA").AsInteger(1);
                    qi->ParamByName("CANCELADO").AsString("N");
                    qi->ParamByName("REFERENCIA").AsString(UpperText(campo("REFERENCIA").AsString()));
                    qi->ParamByName("COD_MUNICIPIO").AsString(codMunicipio);
                    qi->ParamByName("COD_PAIS").AsString("1058");
                    qi->ParamByName("PAIS").AsString("BRASIL");
                    qi->Open();
                    idCliente = qi->FieldByName("ID").AsInteger();
                }

                const double total = campo("TOTAL").AsFloat();
                const double trocoPara = campo("TROCO_PARA").AsFloat();
                qi->SetSQL(kInsertDelivery);
                for (const char* nulo :
                     {"ORDEM", "DATA_FECHAMENTO", "HORA_FECHAMENTO", "ID_ENTREGADOR", "NOME_ENTREGADOR",
                      "CEL2", "HORA_ENVIO", "ID_MALA", "IMPRESSO_FINAL", "MOTIVO_CANCELAMENTO", "MAQUINETA",
                      "ID_USUARIO_CANCELAMENTO", "HORA_CANCELAMENTO", "LACRE_IDA", "LACRE_VOLTA",
                      "DATA_DEVOLUCAO_MALA", "DATA_CANCELAMENTO", "DT_HR_ALTERACAO",
                      "MOTIVO_RETORNO_ENTREGA"})
                    qi->ParamByName(nulo).Clear();
                qi->ParamByName("TOTAL").AsFloat(total);
                for (const char* n : {"CANCELADO", "FINALIZADA", "MARCAR", "IMPORTADO", "GERENCIADO",
                                      "PENDENTE_FINALIZACAO", "SINC"})
                    qi->ParamByName(n).AsString("N");
                CopiaData(qi->ParamByName("DATA_ABERTURA"), campo("DATA"));
                CopiaData(qi->ParamByName("DT_ENTREGA"), campo("DATA"));
                CopiaHora(qi->ParamByName("HORA_ABERTURA"), campo("HORA"));
                qi->ParamByName("ID_CLIENTE").AsInteger(idCliente);
                qi->ParamByName("CEL1").AsString(cel);
                qi->ParamByName("NOME_CLIENTE").AsString(UpperText(campo("CLIENTE").AsString()));
                qi->ParamByName("TAXA_ENTREGA").AsFloat(campo("TX_ENTREGA").AsFloat());
                qi->ParamByName("TROCO").AsFloat(total - trocoPara);
                qi->ParamByName("DESCONTO").AsFloat(campo("DESCONTO").AsFloat());
                qi->ParamByName("CEP").AsString("");
                qi->ParamByName("STATUS").AsString(statusPadrao);
                qi->ParamByName("USUARIO").AsString("APP");
                qi->ParamByName("NOME_ATENDENTE").AsString("APP");
                qi->ParamByName("NUM_DELIVERY").AsInteger(numDelivery);
                qi->ParamByName("TROCO_PARA").AsFloat(trocoPara);
                qi->ParamByName("TERMINAL").AsString("SERVIDOR");
                qi->ParamByName("ID_ATENDENTE").AsInteger(0);
                qi->ParamByName("ID_LOCALIDADE").AsInteger(0);
                qi->ParamByName("ID_PEDIDO").AsInteger(idPedido);
                qi->ParamByName("RETIRAR_LOJA").AsString(campo("RETIRAR_LOJA").AsString());
                qi->ParamByName("OBS").AsString(UpperText(campo("OBS").AsString()));
                if (sinc)
                    qi->ParamByName("PEDIDO_IMPORTADO").Clear();
                else
                    qi->ParamByName("PEDIDO_IMPORTADO").AsString(recebido ? "S" : "N");
                qi->ParamByName("NOME_ENTREGA").AsString("WEB");
                qi->ParamByName("CEP_ENTREGA").AsString(campo("CEP").AsString());
                qi->ParamByName("LOGRADOURO_ENTREGA").AsString(UpperText(campo("LOGRADOURO").AsString()));
                qi->ParamByName("NUMERO_ENTREGA").AsString(UpperText(campo("NUMERO_ENDERECO").AsString()));
                qi->ParamByName("BAIRRO_ENTREGA").AsString(UpperText(campo("BAIRRO").AsString()));
                qi->ParamByName("CIDADE_ENTREGA").AsString(UpperText(campo("CIDADE").AsString()));
                qi->ParamByName("UF_ENTREGA").AsString("PE");
                qi->ParamByName("REFERENCIA_ENTREGA").AsString(UpperText(campo("REFERENCIA").AsString()));
                qi->ParamByName("COMPLEMENTO_ENTREGA").AsString(UpperText(campo("COMPLEMENTO").AsString()));
                qi->ParamByName("COD_PAIS").AsString("1058");
                qi->ParamByName("COD_MUNICIPIO").AsString(codMunicipio);
                qi->ParamByName("PAIS").AsString("BRASIL");
                qi->Open();
                const int64_t idDelivery = qi->FieldByName("ID").AsInteger();

                auto qItem = ConSrvTd->GetQruery();
                qItem->SetSQL(kItens);
                qItem->ParamByName("ID_PEDIDO").AsInteger(idPedido);
                qItem->Open();
                for (int ordem = 1; !qItem->Eof(); qItem->Next(), ++ordem) {
                    q->SetSQL(kProduto);
                    q->ParamByName("ID").AsInteger(qItem->FieldByName("ID_PRODUTO").AsInteger());
                    q->Open();
                    const bool temProduto = !q->Eof();
                    const TDateTime agora = Now();
                    qi->SetSQL(kInsertItem);
                    qi->ParamByName("id_delivery").AsInteger(idDelivery);
                    qi->ParamByName("id_produto").AsInteger(qItem->FieldByName("ID_PRODUTO").AsInteger());
                    qi->ParamByName("qtd").AsFloat(qItem->FieldByName("QTD").AsFloat());
                    qi->ParamByName("preco").AsFloat(qItem->FieldByName("VALOR").AsFloat());
                    qi->ParamByName("total").AsFloat(qItem->FieldByName("TOTAL").AsFloat());
                    qi->ParamByName("ordem").AsInteger(ordem);
                    qi->ParamByName("cancelado").AsString("N");
                    qi->ParamByName("atacado").AsString("N");
                    qi->ParamByName("codigo").AsString(temProduto ? q->FieldByName("CODIGO").AsString() : "");
                    qi->ParamByName("nome_produto")
                        .AsString(temProduto ? q->FieldByName("NOME").AsString() : "");
                    qi->ParamByName("data_lancamento").AsDate(agora);
                    qi->ParamByName("hora_lancamento").AsTime(agora);
                    const bool cozinha =
                        temProduto && Trim(q->FieldByName("IMPRIME_COZINHA").AsString()) == "S";
                    qi->ParamByName("impresso_final").AsString(cozinha ? "S" : "N");
                    qi->ParamByName("obsproduto").AsString(qItem->FieldByName("OBS").AsString());
                    for (const char* nulo : {"preco_compra", "data_cancelamento", "motivo_cancelamento",
                                             "id_usuario_cancelamento", "hora_cancelamento"})
                        qi->ParamByName(nulo).Clear();
                    qi->Open();
                    const int64_t idItem = qi->FieldByName("id").AsInteger();

                    // A side dish that cannot be written is logged and the order goes on; the
                    // savepoint keeps the order's transaction usable after such an error.
                    q->SetSQL("SAVEPOINT ACOMPANHAMENTO");
                    q->ExecSQL();
                    try {
                        auto qa = ConSrvTd->GetQruery();
                        qa->SetSQL(kAcompanhamentos);
                        qa->ParamByName("ID_PEDIDO_PRODUTO").AsInteger(qItem->FieldByName("ID").AsInteger());
                        qa->Open();
                        for (; !qa->Eof(); qa->Next()) {
                            qi->SetSQL(kInsertAcompanhamento);
                            qi->ParamByName("ID_DELIVERY").AsInteger(idDelivery);
                            qi->ParamByName("ID_PRODUTO")
                                .AsInteger(qa->FieldByName("ID_PRODUTO").AsInteger());
                            qi->ParamByName("ID_PRODUTO_ACOMPANHAMENTO")
                                .AsInteger(qa->FieldByName("ID_PRODUTO_ACOMPANHAMENTO").AsInteger());
                            qi->ParamByName("PRECO").AsFloat(qa->FieldByName("PRECO").AsFloat());
                            qi->ParamByName("QTD").AsFloat(qa->FieldByName("QTD").AsFloat());
                            qi->ParamByName("ELIMINADO").AsString(qa->FieldByName("ELIMINADO").AsString());
                            qi->ParamByName("ID_DELIVERY_PRODUTO").AsInteger(idItem);
                            qi->ExecSQL();
                        }
                        q->SetSQL("RELEASE SAVEPOINT ACOMPANHAMENTO");
                        q->ExecSQL();
                    } catch (const std::exception&) {
                        WriteErrorLog("Erro ao Inserir os Acompanhamentos");
                        q->SetSQL("ROLLBACK TO SAVEPOINT ACOMPANHAMENTO");
                        q->ExecSQL();
                    }
                }

                if (imprime) {
                    if (!ConSrvPDV)
                        throw EDatabaseError(
                            "No connection to the point-of-sale database (SITE_INI_PDV is empty)");
                    auto qp = ConSrvPDV->GetQruery();
                    qp->SetSQL(kParametrosPdv);
                    qp->Open();
                    const std::string terminal = qp->Eof() ? "" : qp->FieldByName("NOME_TERMINAL").AsString();
                    const bool porGrupo =
                        !qp->Eof() && qp->FieldByName("USA_IMPRESSORA_COZINHA_GRUPO").AsString() == "S";
                    ConSrvPDV->StartTransaction();
                    pdvAberta = true;
                    auto imprimir = [&](const char* tipo) {
                        const TDateTime agora = Now();
                        qp->SetSQL(kInsertImpressao);
                        qp->ParamByName("TERMINAL").AsString(terminal);
                        qp->ParamByName("ID_MOVIMENTO").AsInteger(idDelivery);
                        qp->ParamByName("STATUS").AsString("S");
                        qp->ParamByName("DATA").AsDate(agora);
                        qp->ParamByName("HORA").AsTime(agora);
                        qp->ParamByName("TIPO").AsString(tipo);
                        qp->ExecSQL();
                    };
                    imprimir("DN");
                    if (porGrupo) {
                        q->SetSQL(kItensCozinha);
                        q->ParamByName("ID_DELIVERY").AsInteger(idDelivery);
                        q->Open();
                        for (; !q->Eof(); q->Next()) imprimir("PD");
                    } else {
                        imprimir("FD");
                    }
                }

                q->SetSQL(kFormaPagamento);
                q->ParamByName("IDENTIFICADOR_WEB").AsInteger(campo("FORMAPAG").AsInteger());
                q->Open();
                qi->SetSQL(kInsertPagamento);
                qi->ParamByName("ID_DELIVERY").AsInteger(idDelivery);
                qi->ParamByName("VALOR").AsFloat(total);
                qi->ParamByName("TIPO").AsInteger(q->Eof() ? 0 : q->FieldByName("TIPO").AsInteger());
                qi->ParamByName("TIPO_NOME").AsString(q->Eof() ? "" : q->FieldByName("NOME").AsString());
                CopiaHora(qi->ParamByName("HORA"), campo("HORA"));
                CopiaData(qi->ParamByName("DATA"), campo("DATA"));
                qi->ParamByName("ID_FORMA_PAGAMENTO")
                    .AsInteger(q->Eof() ? 0 : q->FieldByName("ID").AsInteger());
                qi->ExecSQL();

                qi->SetSQL(kMarcaPedido);
                qi->ParamByName("ID").AsInteger(idPedido);
                qi->ExecSQL();

                ConSrvTd->Commit();
                if (pdvAberta) {
                    pdvAberta = false;
                    ConSrvPDV->Commit();
                }
            } catch (...) {
                try {
                    if (ConSrvTd->InTransaction()) ConSrvTd->Rollback();
                } catch (...) {
                }
                try {
                    if (pdvAberta) ConSrvPDV->Rollback();
                } catch (...) {
                }
                throw;
            }
            ReportPosition(qPedido->RecNo());
            qPedido->Next();
        }
        if (!_Finalizar) ReportLine("Fim Pedido para o Delivery");
    } catch (const std::exception& e) {
        WriteErrorLog(std::string("Erro ao Realizar a Importação do Pedidos para Delivery - ") +
                      UmaLinha(e.what()));
        _Finalizar = true;
    }
    ReportPosition(0);
}

std::vector<TPendingQuery> TThreadRecebePedidoWeb::Pendentes() {
    return {{"PEDIDO (not imported)", CountOfSelection(kPedidos)}};
}
}  // namespace qv
