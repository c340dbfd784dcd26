#include "client/thread/UThaedRecebePedidoWeb.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/SyncSettings.h"
#include "client/thread/OrderDownloads.h"
#include "shared/AppConfig.h"
#include "shared/AtomicFile.h"
#include "shared/Clock.h"
#include "shared/CrashPoint.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/HeldRecords.h"
#include "shared/IniFile.h"
#include "shared/JsonToolkit.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace {

const char* const kStatusRecebido = "Pedido Recebido pelo Estabelecimento";

// The point of sale's INI file is small; anything bigger is not one.
constexpr std::uintmax_t kMaxIniPdv = 1024 * 1024;

const char* const kPedidos = "SELECT * FROM PEDIDO\nWHERE IMPORTADO='N' ORDER BY ID";
// The same, leaving out the orders held after failing run after run while their row stays as it
// was (same id and row version); a changed row comes back.
const char* const kPedidosAImportar =
    "SELECT PEDIDO.*, PEDIDO.xmin::text AS VERSAO_REGISTRO FROM PEDIDO\nWHERE IMPORTADO='N' AND NOT (ID || "
    "'/' || xmin::text = ANY(CAST(:RETIDOS AS text[]))) ORDER BY ID";
// The kind of the held records of this import: web orders by their local id.
const char* const kRetidoDelivery = "delivery";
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
// A delivery's print rows are written together, in one transaction: any of them there means all.
const char* const kImpressoesDoDelivery =
    "SELECT count(*) AS QTD FROM IMPRESSAO_PDV WHERE ID_MOVIMENTO=:ID_MOVIMENTO AND TIPO IN ('DN','PD','FD')";
const char* const kDeliveryGravado = "SELECT ID FROM DELIVERY WHERE ID=:ID AND ID_PEDIDO=:ID_PEDIDO";
// The order's header, read and locked inside the transaction that imports it: another agent
// importing it at the same moment waits here, then finds it imported.
const char* const kPedidoAImportar = "SELECT * FROM PEDIDO WHERE ID=:ID AND IMPORTADO='N' FOR UPDATE";
const char* const kFormaPagamento =
    "SELECT ID,NOME,TIPO FROM FORMA_PAGAMENTO WHERE ELIMINADO = 'N' AND "
    "IDENTIFICADOR_WEB=:IDENTIFICADOR_WEB ORDER BY ID LIMIT 1";
const char* const kInsertPagamento =
    "INSERT INTO TP_FINALIZACAO\n"
    "(ID_DELIVERY,VALOR,TIPO,CANCELADO,TIPO_NOME,HORA,DATA,ID_FORMA_PAGAMENTO)\n"
    "VALUES(:ID_DELIVERY,:VALOR,:TIPO,'N',:TIPO_NOME,:HORA,:DATA,:ID_FORMA_PAGAMENTO)";
const char* const kMarcaPedido =
    "UPDATE PEDIDO SET\nIMPORTADO='S',MARCADO='N'\nWHERE ID=:ID AND IMPORTADO='N'";

// The print jobs a committed delivery still owes the point of sale, one file per delivery in
// state/delivery_print/ ({"pedido":N,"delivery":M}), written before the ERP's commit and removed
// once its print rows are in the queue.
std::filesystem::path PastaImpressoes() {
    return HomeDir() / "state" / "delivery_print";
}
std::filesystem::path NotaImpressao(int64_t idDelivery) {
    return PastaImpressoes() / (std::to_string(idDelivery) + ".json");
}
struct TNotaImpressao {
    int64_t Pedido = 0, Delivery = 0;
};
std::vector<TNotaImpressao> NotasImpressao() {
    std::vector<TNotaImpressao> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(PastaImpressoes(), ec)) return out;
    for (const auto& e : std::filesystem::directory_iterator(PastaImpressoes())) {
        if (e.path().extension() != ".json" || IsAtomicTempPath(e.path())) continue;
        const std::optional<std::string> text = ReadStateFile(e.path());
        if (!text) continue;
        const TJsonObject nota = JsonParseObject(*text);
        out.push_back({JsonAsInteger(JsonGet(nota, "pedido")), JsonAsInteger(JsonGet(nota, "delivery"))});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Delivery < b.Delivery; });
    return out;
}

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

const char* const kErroImportacao = "Erro ao Realizar a Importação do Pedidos para Delivery - ";

IDBConnectionPtr Conecta(const TDBLogin& login) {
    auto con = TDBConnection::NewWithLogin(login);
    con->Connected(true);
    return con;
}

// A date or time as a parameter, NULL staying NULL.
void CopiaData(TParam& p, const std::optional<TDateTime>& v) {
    if (v)
        p.AsDate(*v);
    else
        p.Clear();
}
void CopiaHora(TParam& p, const std::optional<TDateTime>& v) {
    if (v)
        p.AsTime(*v);
    else
        p.Clear();
}
std::optional<TDateTime> DataOuNulo(const TField& f) {
    if (f.IsNull()) return std::nullopt;
    return f.AsDateTime();
}

void Registra(const std::string& linha) {
    try {
        WriteErrorLog(linha);
    } catch (const std::exception&) {
    }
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
        // The worker ends without importing; the run shows and logs why (Execute).
        FErroConexao = "Erro ao abrir a conexão com o banco " + FConexaoAbrindo + " - " + UmaLinha(e.what());
        _Finalizar = true;
    } catch (...) {
        FErroConexao = "Erro ao abrir a conexão com o banco " + FConexaoAbrindo;
        _Finalizar = true;
    }
    // The ERP's session is the one that writes: it holds the channel's lock.
    if (ConSrvTd && FErroConexao.empty()) HoldChannelLockOn(*ConSrvTd);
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
    FConexaoAbrindo = "do ERP";
    const TIniFile ini(ConfigIniPath());
    const TSyncSettings& s = SyncSettings();
    const TAppConfig& cfg = AppConfig();
    FServidorBase = ini.ReadString("SERVIDOR", "Base");
    const bool sinc = FServidorBase == kCnpjSinc;

    ConSrvTd = Conecta(TDBLogin{s.CONEXAO.Host, PortText(s.CONEXAO.Port, nullptr), s.CONEXAO.Base,
                                s.CONEXAO.User, s.CONEXAO.Pass});
    if (!sinc && !Trim(s.SITE_INI_PDV).empty()) {
        FConexaoAbrindo = "do PDV";
        const TIniFile pdv = IniPdv(s.SITE_INI_PDV);
        ConSrvPDV = Conecta(TDBLogin{pdv.ReadString("CONEXAO-PDV", "Host"),
                                     PortText(pdv.ReadString("CONEXAO-PDV", "Porta"), "5432"),
                                     pdv.ReadString("CONEXAO-PDV", "Banco"), "postgres", cfg.PdvPassword});
    } else if (sinc) {
        FConexaoAbrindo = "de sincronização";
        ConSrvTdSinc = Conecta(TDBLogin{
            ini.ReadString("CONEXAO-SINC", "host"), PortText(ini.ReadString("CONEXAO-SINC", "port"), "5432"),
            ini.ReadString("CONEXAO-SINC", "base"), cfg.SincUser, cfg.SincPassword});
    }
    FConexaoAbrindo = "de CEP";
    ConSrvCEP = Conecta(TDBLogin{
        ini.ReadString("CONEXAO-CEP", "host"), PortText(ini.ReadString("CONEXAO-CEP", "port"), "5432"),
        ini.ReadString("CONEXAO-CEP", "base"), ini.ReadString("CONEXAO-CEP", "user"), cfg.CepPassword});
    FConexaoAbrindo.clear();
}

const std::vector<TChannelThread::TStep<TThreadRecebePedidoWeb>>& TThreadRecebePedidoWeb::Steps() {
    using T = TThreadRecebePedidoWeb;
    static const std::vector<TStep<T>> kSteps = {
        {&TSyncSettings::SITE_SINC_DELIVERY, &T::ImportaPedidos, "Pedidos para o Delivery"},
    };
    return kSteps;
}

void TThreadRecebePedidoWeb::Execute() {
    // A connection that could not be opened stops every delivery: say so wherever the operator
    // looks, at every run the channel is on.
    if (!FErroConexao.empty() && SyncSettings().SITE_SINC_DELIVERY) {
        ReportLine(FErroConexao);
        Registra(FErroConexao);
        PreparationFailed(FErroConexao);  // the run's status tells it too
    }
    RunSteps(this, Steps());
    _Finalizar = true;
}

// Every web order not yet imported becomes a delivery with its items, side dishes, customer and
// payment, and its print jobs are queued at the point of sale. Each order is read and written on
// its own (ImportaPedido); one that fails is rolled back alone, logged with its number, and
// imported again by the next run, while the orders after it go on. An ERP that cannot be reached
// at all ends the import.
void TThreadRecebePedidoWeb::ImportaPedidos() {
    try {
        auto qPedido = ConSrvTd->GetQruery();
        THeldRecords retidos;
        std::string lista;
        for (const auto& [id, versao] : retidos.Held(kRetidoDelivery))
            lista += (lista.empty() ? "\"" : ",\"") + id + "/" + versao + "\"";
        // Print jobs a delivery still owes since a run that ended before queueing them.
        AcertaImpressoes();
        qPedido->SetSQL(kPedidosAImportar);
        qPedido->ParamByName("RETIDOS").AsString("{" + lista + "}");
        qPedido->Open();
        ReportMax(qPedido->RecordCount());
        ReportStatus("Pedidos para o Delivery");
        ReportLine("Qtd Reg: " + std::to_string(qPedido->RecordCount()));

        for (; !qPedido->Eof() && !_Finalizar; qPedido->Next()) {
            const int64_t id = qPedido->FieldByName("ID").AsInteger();
            const std::string chave = std::to_string(id);
            const std::string versao = qPedido->FieldByName("VERSAO_REGISTRO").AsString();
            // Held with another row version: changed since, so released and imported again.
            retidos.IsHeld(kRetidoDelivery, chave, versao);
            // A session the server ended is opened again (taking the channel's lock again).
            if (!ConSrvTd->Connected()) ConSrvTd->Connected(true);
            try {
                ImportaPedido(id);
                try {
                    retidos.Succeeded(kRetidoDelivery, chave);
                } catch (...) {
                    // The order is imported; a count that could not be cleared is cleared later.
                }
            } catch (const std::exception& e) {
                Registra(kErroImportacao + std::string("Pedido ") + std::to_string(id) + ": " +
                         UmaLinha(e.what()));
                // One failed run for this order, unless the database itself is gone (then it is
                // not the order's fault).
                try {
                    if (ConSrvTd->Connected())
                        retidos.Failed(kRetidoDelivery, chave, UmaLinha(e.what()), versao);
                } catch (...) {
                }
            }
            ReportPosition(qPedido->RecNo());
        }
        if (!_Finalizar) ReportLine("Fim Pedido para o Delivery");
    } catch (const std::exception& e) {
        Registra(kErroImportacao + UmaLinha(e.what()));
        _Finalizar = true;
    }
    ReportPosition(0);
}

TPedidoDelivery TThreadRecebePedidoWeb::LePedido(const TQuery& q) {
    auto campo = [&q](const char* name) { return q.FieldByName(name); };
    TPedidoDelivery p;
    p.Id = campo("ID").AsInteger();
    p.Total = campo("TOTAL").AsFloat();
    p.TxEntrega = campo("TX_ENTREGA").AsFloat();
    p.TrocoPara = campo("TROCO_PARA").AsFloat();
    p.Desconto = campo("DESCONTO").AsFloat();
    p.Data = DataOuNulo(campo("DATA"));
    p.Hora = DataOuNulo(campo("HORA"));
    p.Formapag = campo("FORMAPAG").AsInteger();
    p.Cep = campo("CEP").AsString();
    p.NumeroWeb = campo("NUMERO_WEB").AsString();
    p.Cliente = campo("CLIENTE").AsString();
    p.Logradouro = campo("LOGRADOURO").AsString();
    p.NumeroEndereco = campo("NUMERO_ENDERECO").AsString();
    p.Bairro = campo("BAIRRO").AsString();
    p.Cidade = campo("CIDADE").AsString();
    p.Referencia = campo("REFERENCIA").AsString();
    p.Complemento = campo("COMPLEMENTO").AsString();
    p.Obs = campo("OBS").AsString();
    p.Status = campo("STATUS").AsString();
    p.RetirarLoja = campo("RETIRAR_LOJA").AsString();
    return p;
}

void TThreadRecebePedidoWeb::LeItens(TPedidoDelivery& p) {
    auto qi = ConSrvTd->GetQruery();
    auto qa = ConSrvTd->GetQruery();
    qi->SetSQL(kItens);
    qi->ParamByName("ID_PEDIDO").AsInteger(p.Id);
    qa->SetSQL(kAcompanhamentos);
    for (qi->Open(); !qi->Eof(); qi->Next()) {
        TItemDelivery it;
        it.Id = qi->FieldByName("ID").AsInteger();
        it.IdProduto = qi->FieldByName("ID_PRODUTO").AsInteger();
        it.Qtd = qi->FieldByName("QTD").AsFloat();
        it.Valor = qi->FieldByName("VALOR").AsFloat();
        it.Total = qi->FieldByName("TOTAL").AsFloat();
        it.Obs = qi->FieldByName("OBS").AsString();
        qa->ParamByName("ID_PEDIDO_PRODUTO").AsInteger(it.Id);
        for (qa->Open(); !qa->Eof(); qa->Next())
            it.Acompanhamentos.push_back(
                {qa->FieldByName("ID_PRODUTO").AsInteger(),
                 qa->FieldByName("ID_PRODUTO_ACOMPANHAMENTO").AsInteger(), qa->FieldByName("PRECO").AsFloat(),
                 qa->FieldByName("QTD").AsFloat(), qa->FieldByName("ELIMINADO").AsString()});
        p.Itens.push_back(std::move(it));
    }
}

// One order: its delivery, items, side dishes, customer, payment and marking in one transaction
// of the ERP database, which reads and locks the order's header first: an order imported
// meanwhile (by another agent) is skipped. An accepted order owes print jobs: they are noted in
// state/ before the ERP's commit, queued at the point of sale after it, and the note is removed
// once they are queued. Whatever ends the run between those steps, the note tells the next run
// what is owed (AcertaImpressoes), so a delivery is never left without its tickets and never
// queues them twice, and no print row is ever taken back.
void TThreadRecebePedidoWeb::ImportaPedido(int64_t idPedido) {
    const bool sinc = FServidorBase == kCnpjSinc;
    TTransaction tx(*ConSrvTd);
    auto q = ConSrvTd->GetQruery();
    auto qi = ConSrvTd->GetQruery();
    q->SetSQL(kPedidoAImportar);
    q->ParamByName("ID").AsInteger(idPedido);
    q->Open();
    if (q->Eof()) {
        Registra("Pedido " + std::to_string(idPedido) + " já importado por outro agente: ignorado");
        return;
    }
    TPedidoDelivery pedido = LePedido(*q);
    const bool recebido = pedido.Status == kStatusRecebido;
    const bool imprime = !sinc && recebido;
    if (imprime && !ConSrvPDV)
        throw EDatabaseError("No connection to the point-of-sale database (SITE_INI_PDV is empty)");
    LeItens(pedido);

    q->SetSQL(kStatusPadrao);
    q->Open();
    const std::string statusPadrao = q->Eof() ? "" : q->FieldByName("STATUS_PADRAO_DELIVERY").AsString();

    q->SetSQL(kNumDelivery);
    q->Open();
    const int64_t numDelivery = (q->Eof() ? 0 : q->FieldByName("NUM_DELIVERY").AsInteger()) + 1;

    std::string codMunicipio;
    {
        auto qc = ConSrvCEP->GetQruery();
        qc->SetSQL(kCep);
        qc->ParamByName("cep").AsString(pedido.Cep);
        qc->Open();
        if (!qc->Eof()) codMunicipio = UpperText(qc->FieldByName("CODIGO_IBGE").AsString());
    }

    const int64_t idCliente = Cliente(pedido, codMunicipio);

    qi->SetSQL(kInsertDelivery);
    for (const char* nulo :
         {"ORDEM", "DATA_FECHAMENTO", "HORA_FECHAMENTO", "ID_ENTREGADOR", "NOME_ENTREGADOR", "CEL2",
          "HORA_ENVIO", "ID_MALA", "IMPRESSO_FINAL", "MOTIVO_CANCELAMENTO", "MAQUINETA",
          "ID_USUARIO_CANCELAMENTO", "HORA_CANCELAMENTO", "LACRE_IDA", "LACRE_VOLTA", "DATA_DEVOLUCAO_MALA",
          "DATA_CANCELAMENTO", "DT_HR_ALTERACAO", "MOTIVO_RETORNO_ENTREGA"})
        qi->ParamByName(nulo).Clear();
    qi->ParamByName("TOTAL").AsFloat(pedido.Total);
    for (const char* n :
         {"CANCELADO", "FINALIZADA", "MARCAR", "IMPORTADO", "GERENCIADO", "PENDENTE_FINALIZACAO", "SINC"})
        qi->ParamByName(n).AsString("N");
    CopiaData(qi->ParamByName("DATA_ABERTURA"), pedido.Data);
    CopiaData(qi->ParamByName("DT_ENTREGA"), pedido.Data);
    CopiaHora(qi->ParamByName("HORA_ABERTURA"), pedido.Hora);
    qi->ParamByName("ID_CLIENTE").AsInteger(idCliente);
    qi->ParamByName("CEL1").AsString(pedido.NumeroWeb);
    qi->ParamByName("NOME_CLIENTE").AsString(UpperText(pedido.Cliente));
    qi->ParamByName("TAXA_ENTREGA").AsFloat(pedido.TxEntrega);
    qi->ParamByName("TROCO").AsFloat(pedido.Total - pedido.TrocoPara);
    qi->ParamByName("DESCONTO").AsFloat(pedido.Desconto);
    qi->ParamByName("CEP").AsString("");
    qi->ParamByName("STATUS").AsString(statusPadrao);
    qi->ParamByName("USUARIO").AsString("APP");
    qi->ParamByName("NOME_ATENDENTE").AsString("APP");
    qi->ParamByName("NUM_DELIVERY").AsInteger(numDelivery);
    qi->ParamByName("TROCO_PARA").AsFloat(pedido.TrocoPara);
    qi->ParamByName("TERMINAL").AsString("SERVIDOR");
    qi->ParamByName("ID_ATENDENTE").AsInteger(0);
    qi->ParamByName("ID_LOCALIDADE").AsInteger(0);
    qi->ParamByName("ID_PEDIDO").AsInteger(pedido.Id);
    qi->ParamByName("RETIRAR_LOJA").AsString(pedido.RetirarLoja);
    qi->ParamByName("OBS").AsString(UpperText(pedido.Obs));
    if (sinc)
        qi->ParamByName("PEDIDO_IMPORTADO").Clear();
    else
        qi->ParamByName("PEDIDO_IMPORTADO").AsString(recebido ? "S" : "N");
    qi->ParamByName("NOME_ENTREGA").AsString("WEB");
    qi->ParamByName("CEP_ENTREGA").AsString(pedido.Cep);
    qi->ParamByName("LOGRADOURO_ENTREGA").AsString(UpperText(pedido.Logradouro));
    qi->ParamByName("NUMERO_ENTREGA").AsString(UpperText(pedido.NumeroEndereco));
    qi->ParamByName("BAIRRO_ENTREGA").AsString(UpperText(pedido.Bairro));
    qi->ParamByName("CIDADE_ENTREGA").AsString(UpperText(pedido.Cidade));
    qi->ParamByName("UF_ENTREGA").AsString("PE");
    qi->ParamByName("REFERENCIA_ENTREGA").AsString(UpperText(pedido.Referencia));
    qi->ParamByName("COMPLEMENTO_ENTREGA").AsString(UpperText(pedido.Complemento));
    qi->ParamByName("COD_PAIS").AsString("1058");
    qi->ParamByName("COD_MUNICIPIO").AsString(codMunicipio);
    qi->ParamByName("PAIS").AsString("BRASIL");
    qi->Open();
    const int64_t idDelivery = qi->FieldByName("ID").AsInteger();

    GravaItens(pedido, idDelivery);

    q->SetSQL(kFormaPagamento);
    q->ParamByName("IDENTIFICADOR_WEB").AsInteger(pedido.Formapag);
    q->Open();
    qi->SetSQL(kInsertPagamento);
    qi->ParamByName("ID_DELIVERY").AsInteger(idDelivery);
    qi->ParamByName("VALOR").AsFloat(pedido.Total);
    qi->ParamByName("TIPO").AsInteger(q->Eof() ? 0 : q->FieldByName("TIPO").AsInteger());
    qi->ParamByName("TIPO_NOME").AsString(q->Eof() ? "" : q->FieldByName("NOME").AsString());
    CopiaHora(qi->ParamByName("HORA"), pedido.Hora);
    CopiaData(qi->ParamByName("DATA"), pedido.Data);
    qi->ParamByName("ID_FORMA_PAGAMENTO").AsInteger(q->Eof() ? 0 : q->FieldByName("ID").AsInteger());
    qi->ExecSQL();

    qi->SetSQL(kMarcaPedido);
    qi->ParamByName("ID").AsInteger(pedido.Id);
    if (qi->ExecSQL() != 1)
        throw EDatabaseError("The order " + std::to_string(pedido.Id) + " was imported meanwhile");

    if (imprime) {
        TJsonObject nota;
        JsonPut(nota, "pedido", pedido.Id);
        JsonPut(nota, "delivery", idDelivery);
        WriteFileAtomic(NotaImpressao(idDelivery), JsonToString(nota));
        CrashPoint("delivery.noted");
    }
    tx.Commit();
    CrashPoint("delivery.committed");
    if (imprime) Imprime(pedido.Id, idDelivery);
}

// The print jobs of a committed delivery, then its note removed. A point of sale that cannot
// take them now keeps the note for the next run (logged); the order itself is imported.
void TThreadRecebePedidoWeb::Imprime(int64_t idPedido, int64_t idDelivery) {
    try {
        GravaImpressoes(idDelivery);
        CrashPoint("delivery.printed");
        RemoveFileDurably(NotaImpressao(idDelivery));
    } catch (const std::exception& e) {
        Registra(kErroImportacao + std::string("Pedido ") + std::to_string(idPedido) +
                 ": as impressões do delivery " + std::to_string(idDelivery) +
                 " ficam para a próxima execução - " + UmaLinha(e.what()));
    }
}

// The notes left by a run that ended between a delivery's note and its print rows. A delivery
// that is not in the ERP was never committed (its order is imported again, with a note of its
// own): its note goes. One that is there gets its print rows, unless the queue already holds them.
void TThreadRecebePedidoWeb::AcertaImpressoes() {
    const std::vector<TNotaImpressao> notas = NotasImpressao();
    if (notas.empty()) return;
    auto q = ConSrvTd->GetQruery();
    q->SetSQL(kDeliveryGravado);
    for (const TNotaImpressao& n : notas) {
        q->ParamByName("ID").AsInteger(n.Delivery);
        q->ParamByName("ID_PEDIDO").AsInteger(n.Pedido);
        q->Open();
        const bool gravado = !q->Eof();
        q->Close();
        if (gravado)
            Imprime(n.Pedido, n.Delivery);
        else
            RemoveFileDurably(NotaImpressao(n.Delivery));
    }
}

// The customer: an active person with the order's phone, or a new one.
int64_t TThreadRecebePedidoWeb::Cliente(const TPedidoDelivery& pedido, const std::string& codMunicipio) {
    auto q = ConSrvTd->GetQruery();
    q->SetSQL(kCliente);
    q->ParamByName("CEL").AsString(pedido.NumeroWeb);
    q->Open();
    if (!q->Eof()) return q->FieldByName("ID").AsInteger();
    q->SetSQL(kInsertCliente);
    const std::string nome = UpperText(pedido.Cliente);
    q->ParamByName("NOME").AsString(nome);
    q->ParamByName("FANTASIA").AsString(nome);
    q->ParamByName("DDD").Clear();
    q->ParamByName("CEL1").AsString(pedido.NumeroWeb);
    q->ParamByName("LOGRADOURO").AsString(UpperText(pedido.Logradouro));
    q->ParamByName("NUMERO").AsString(UpperText(pedido.NumeroEndereco));
    q->ParamByName("BAIRRO").AsString(UpperText(pedido.Bairro));
    q->ParamByName("CIDADE").AsString(UpperText(pedido.Cidade));
    q->ParamByName("C").AsString("S");
    q->ParamByName("F").AsString("N");
    q->ParamByName("T").AsString("N");
    q->ParamByName("DT_CADASTRO").AsDate(Now());
    q->ParamByName("TIPO_PESSOA").AsInteger(1);
    q->ParamByName("CANCELADO").AsString("N");
    q->ParamByName("REFERENCIA").AsString(UpperText(pedido.Referencia));
    q->ParamByName("COD_MUNICIPIO").AsString(codMunicipio);
    q->ParamByName("COD_PAIS").AsString("1058");
    q->ParamByName("PAIS").AsString("BRASIL");
    q->Open();
    return q->FieldByName("ID").AsInteger();
}

// The delivery's items, each with its side dishes. A side dish that cannot be written is logged
// and undone alone (a savepoint of its own); the item's other side dishes and the order go on.
void TThreadRecebePedidoWeb::GravaItens(const TPedidoDelivery& pedido, int64_t idDelivery) {
    auto q = ConSrvTd->GetQruery();
    auto qi = ConSrvTd->GetQruery();
    auto qa = ConSrvTd->GetQruery();
    qa->SetSQL(kInsertAcompanhamento);
    int ordem = 0;
    for (const TItemDelivery& item : pedido.Itens) {
        ++ordem;
        q->SetSQL(kProduto);
        q->ParamByName("ID").AsInteger(item.IdProduto);
        q->Open();
        const bool temProduto = !q->Eof();
        const TDateTime agora = Now();
        qi->SetSQL(kInsertItem);
        qi->ParamByName("id_delivery").AsInteger(idDelivery);
        qi->ParamByName("id_produto").AsInteger(item.IdProduto);
        qi->ParamByName("qtd").AsFloat(item.Qtd);
        qi->ParamByName("preco").AsFloat(item.Valor);
        qi->ParamByName("total").AsFloat(item.Total);
        qi->ParamByName("ordem").AsInteger(ordem);
        qi->ParamByName("cancelado").AsString("N");
        qi->ParamByName("atacado").AsString("N");
        qi->ParamByName("codigo").AsString(temProduto ? q->FieldByName("CODIGO").AsString() : "");
        qi->ParamByName("nome_produto").AsString(temProduto ? q->FieldByName("NOME").AsString() : "");
        qi->ParamByName("data_lancamento").AsDate(agora);
        qi->ParamByName("hora_lancamento").AsTime(agora);
        const bool cozinha = temProduto && Trim(q->FieldByName("IMPRIME_COZINHA").AsString()) == "S";
        qi->ParamByName("impresso_final").AsString(cozinha ? "S" : "N");
        qi->ParamByName("obsproduto").AsString(item.Obs);
        for (const char* nulo : {"preco_compra", "data_cancelamento", "motivo_cancelamento",
                                 "id_usuario_cancelamento", "hora_cancelamento"})
            qi->ParamByName(nulo).Clear();
        qi->Open();
        const int64_t idItem = qi->FieldByName("id").AsInteger();

        for (const TAcompanhamentoDelivery& a : item.Acompanhamentos) {
            try {
                TSavepoint sp(*ConSrvTd);
                qa->ParamByName("ID_DELIVERY").AsInteger(idDelivery);
                qa->ParamByName("ID_PRODUTO").AsInteger(a.IdProduto);
                qa->ParamByName("ID_PRODUTO_ACOMPANHAMENTO").AsInteger(a.IdProdutoAcompanhamento);
                qa->ParamByName("PRECO").AsFloat(a.Preco);
                qa->ParamByName("QTD").AsFloat(a.Qtd);
                qa->ParamByName("ELIMINADO").AsString(a.Eliminado);
                qa->ParamByName("ID_DELIVERY_PRODUTO").AsInteger(idItem);
                qa->ExecSQL();
                sp.Commit();
            } catch (const std::exception&) {
                if (!ConSrvTd->Connected()) throw;  // the order's transaction is lost with it
                Registra("Erro ao Inserir os Acompanhamentos");
            }
        }
    }
}

// The delivery's print jobs in the point of sale's queue, committed there in one transaction: a
// "DN" row, then a "PD" row per kitchen item (printers per group) or one "FD" row. Nothing is
// written when the queue holds the delivery's rows already.
void TThreadRecebePedidoWeb::GravaImpressoes(int64_t idDelivery) {
    if (!ConSrvPDV)
        throw EDatabaseError("No connection to the point-of-sale database (SITE_INI_PDV is empty)");
    TTransaction ptx(*ConSrvPDV);
    auto qp = ConSrvPDV->GetQruery();
    qp->SetSQL(kImpressoesDoDelivery);
    qp->ParamByName("ID_MOVIMENTO").AsInteger(idDelivery);
    qp->Open();
    if (qp->FieldByName("QTD").AsInteger() > 0) return;
    qp->SetSQL(kParametrosPdv);
    qp->Open();
    const std::string terminal = qp->Eof() ? "" : qp->FieldByName("NOME_TERMINAL").AsString();
    const bool porGrupo = !qp->Eof() && qp->FieldByName("USA_IMPRESSORA_COZINHA_GRUPO").AsString() == "S";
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
        auto q = ConSrvTd->GetQruery();  // the delivery's items, committed
        q->SetSQL(kItensCozinha);
        q->ParamByName("ID_DELIVERY").AsInteger(idDelivery);
        for (q->Open(); !q->Eof(); q->Next()) imprimir("PD");
    } else {
        imprimir("FD");
    }
    ptx.Commit();
}

std::vector<TPendingQuery> TThreadRecebePedidoWeb::Pendentes() {
    return {{"PEDIDO (not imported)", CountOfSelection(kPedidos)}};
}
}  // namespace qv
