/*
 * Uploads the registration data (parameters, sections, groups, freight, freight radii, banners,
 * discount coupons, manufacturers, side-dish groups, payment forms, sellers, people) from the
 * local database to the web service, and also sends groups to Pos Controle. Execute runs the steps
 * in the fixed order of Steps(), each gated by its settings switch. Each member step selects its
 * pending rows, leaves out the ones held after going unconfirmed run after run, sends them as
 * JSON, and then writes the ids from the reply back through TWriteBack. A failing step writes an
 * error line and sets _Finalizar, which skips every later step. The parameters step is the
 * exception: its failure does not end the run. One data module, shared under gDtmMutex, lives as
 * long as the registration worker, and Pendentes counts the rows each step's own selection would
 * take.
 */
#include "client/thread/UThreadEnviaCadastro.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "app/SyncSettings.h"
#include "client/thread/HeldUploads.h"
#include "data/UdtmClient.h"
#include "records/Banner.h"
#include "records/CupomDesconto.h"
#include "records/Fabricante.h"
#include "records/Frete.h"
#include "records/FreteRaio.h"
#include "records/Grupo.h"
#include "records/GrupoAcompanhamento.h"
#include "records/Parametro.h"
#include "records/Secao.h"
#include "shared/AppConfig.h"
#include "shared/Base64.h"
#include "shared/ChangeFlags.h"
#include "shared/DataSetJson.h"
#include "shared/Exceptions.h"
#include "shared/FileUtil.h"
#include "shared/HeldRecords.h"
#include "shared/JsonToolkit.h"
#include "shared/PosClient.h"
#include "shared/RecordJson.h"
#include "shared/TextUtil.h"
#include "shared/ValueHelpers.h"
#include "shared/WriteBack.h"

namespace qv {

// What sets one reference-data member of the changed-row upload apart from the others: its
// statements, resource, labels and memo texts, and which lines it writes when.
struct TChangedRowMember {
    const char* Select;  // the pending rows, each with its row version last
    const char* Table;   // the table the write-back updates, as its statement names it
    // The web service resource the rows are posted to. It is also the kind the held records file
    // them under and the label of the write-back.
    const char* Resource;
    // Shown in the status label, starts the "Qtd Reg" memo line, and names the step in Steps().
    const char* Label;
    // Memo line written before the rows are turned into records.
    const char* Load;
    // Prefix of the memo line that gives how many records were built.
    const char* Count;
    const char* Send;
    // Prefix of the reply line. With ReplyErrorText the exchange's error text follows it;
    // otherwise it stands alone.
    const char* Reply;
    // Memo line written by GravaRetorno before the write-back runs.
    const char* Updating;
    const char* End;
    // Prefix of the error line written when the step fails. ErrorErrorText decides whether the
    // exchange's error text comes between it and the exception's message.
    const char* Error;
    bool HostTest;          // skip the member when the web service host is empty
    bool ReplyErrorText;    // the reply line carries the exchange's error text
    bool EndWhenRowsFound;  // the end line follows every run with rows (else only a non-empty reply)
    bool ErrorErrorText;    // the error line carries the error text before the message
};

// Payment forms and sellers: rows converted straight to JSON objects.
struct TRowUploadMember {
    const char* Select;  // the pending rows, each with its row version last
    const char* Table;   // the table the write-back updates
    const char* Resource;
    // Resource posted to, kind of the held records and label of the write-back, as in the
    // changed-row members.
    const char* Label;
    const char* Load;
    const char* Count;
    const char* Send;
    const char* Reply;
    // Memo line before the write-back. Unlike the changed-row members, the reply line and the
    // error line of these members always carry the exchange's error text.
    const char* Updating;
    const char* End;
    const char* Error;
    bool Details;  // each payment form carries its FORMA_PAGAMENTO_DETALHE rows
};

namespace {

// Sections marked WEB = 'S'. Runs even with an empty host. Its end line is written only when the
// reply carried data.
const TChangedRowMember kSecao{"SELECT *" QV_SELECT_VERSAO " FROM SECAO WHERE " QV_FLAGS_PENDING
                               " AND WEB = 'S' ORDER BY ID",
                               "SECAO",
                               "EnviaSecao",
                               "Seção",
                               "Carrega Lista Seção",
                               "Qtd Lista Seção: ",
                               "Envia Seção",
                               "Retorno Seção - ",
                               "Atualiza Retorno Seção",
                               "Finaliza Seção",
                               "Erro Seção - ",
                               false,
                               true,
                               false,
                               true};

// Groups other than id 10000 marked WEB = 'S'. Skipped when SITE_RDW_HOST is empty. The same
// switch also drives the Pos Controle upload.
const TChangedRowMember kGrupo{"SELECT *" QV_SELECT_VERSAO
                               " FROM GRUPO WHERE ID NOT IN (10000) AND " QV_FLAGS_PENDING
                               " AND WEB = 'S' ORDER BY ID",
                               "GRUPO",
                               "EnviaGrupo",
                               "Grupo",
                               "Carrega Lista Grupo",
                               "Qtd Lista Grupo: ",
                               "Envia Grupo",
                               "Retorno Grupo - ",
                               "Atualiza Retorno Grupo",
                               "Finaliza Grupo",
                               "Erro Grupo - ",
                               true,
                               true,
                               false,
                               true};

// Every pending freight row. The end line follows any run that found rows, and the error line
// leaves out the exchange's error text.
const TChangedRowMember kFrete{"SELECT *" QV_SELECT_VERSAO " FROM FRETE WHERE " QV_FLAGS_PENDING
                               " ORDER BY ID",
                               "FRETE",
                               "EnviaFrete",
                               "Frete",
                               "Carrega Lista Frete",
                               "Qtd Lista Frete: ",
                               "Envia Frete",
                               "Retorno Frete - ",
                               "Atualiza Retorno Frete",
                               "Finaliza Frete",
                               "Erro Frete - ",
                               false,
                               true,
                               true,
                               false};

// Only rows with ID > 0. Its label and load line are its own, but its later memo lines read as
// Frete's.
const TChangedRowMember kFreteRaio{"SELECT *" QV_SELECT_VERSAO
                                   " FROM FRETE_RAIO WHERE ID > 0 AND " QV_FLAGS_PENDING " ORDER BY ID",
                                   "FRETE_RAIO",
                                   "EnviaFreteRaio",
                                   "Frete Raio",
                                   "Carrega Lista Frete Raio",
                                   "Qtd Lista Frete: ",
                                   "Envia Frete",
                                   "Retorno Frete - ",
                                   "Atualiza Retorno Frete",
                                   "Finaliza Frete",
                                   "Erro Frete - ",
                                   false,
                                   true,
                                   true,
                                   false};

// Every pending banner. The end line follows any run that found rows.
const TChangedRowMember kBanner{"SELECT *" QV_SELECT_VERSAO " FROM BANNER WHERE " QV_FLAGS_PENDING
                                " ORDER BY ID",
                                "BANNER",
                                "EnviaBanner",
                                "Banner",
                                "Carrega Lista Banner",
                                "Qtd Lista Banner: ",
                                "Envia Banner",
                                "Retorno Banner - ",
                                "Atualiza Retorno Banner",
                                "Finaliza Banner",
                                "Erro Banner - ",
                                false,
                                true,
                                true,
                                true};

// Its reply line carries no error text, so it reads just "Retorno Cupom Desconto".
const TChangedRowMember kCupomDesconto{"SELECT *" QV_SELECT_VERSAO
                                       " FROM CUPOM_DESCONTO WHERE " QV_FLAGS_PENDING " ORDER BY ID",
                                       "CUPOM_DESCONTO",
                                       "EnviaCupomDesconto",
                                       "Cupom Desconto",
                                       "Carrega Lista Cupom Desconto",
                                       "Qtd Lista Cupom Desconto: ",
                                       "Envia Cupom Desconto",
                                       "Retorno Cupom Desconto",
                                       "Atualiza Retorno Cupom Desconto",
                                       "Finaliza CupomDesconto",
                                       "Erro Cupom Desconto - ",
                                       false,
                                       false,
                                       true,
                                       true};

// The write-back table is written as "Fabricante", as its statement names it. Pendentes still
// lists the member as FABRICANTE, because it reads the name from the selection.
const TChangedRowMember kFabricante{"SELECT *" QV_SELECT_VERSAO " FROM FABRICANTE WHERE " QV_FLAGS_PENDING
                                    " ORDER BY ID",
                                    "Fabricante",
                                    "EnviaFabricante",
                                    "Fabricante",
                                    "Carrega Lista Fabricante",
                                    "Qtd Lista Fabricante: ",
                                    "Envia Fabricante",
                                    "Retorno Fabricante - ",
                                    "Atualiza Retorno Fabricante",
                                    "Finaliza Fabricante",
                                    "Erro Fabricante - ",
                                    false,
                                    true,
                                    false,
                                    true};

// Side-dish groups marked WEB = 'S' with ID > 0. The error line carries only the exception's
// message.
const TChangedRowMember kGrupoAcompanhamento{
    "SELECT *" QV_SELECT_VERSAO " FROM GRUPO_ACOMPANHAMENTO WHERE WEB = 'S' AND ID > 0 AND " QV_FLAGS_PENDING
    " "
    "ORDER BY ID",
    "GRUPO_ACOMPANHAMENTO",
    "EnviaGrupoAcompanhamento",
    "Grupo Acompanhamento",
    "Carrega Lista Grupo Acompanhamento",
    "Qtd Lista Grupo Acompanhamento: ",
    "Envia Grupo Acompanhamento",
    "Retorno Grupo Acompanhamento - ",
    "Atualiza Retorno Grupo Acompanhamento ",
    "Finaliza Grupo Acompanhamento ",
    "Erro Grupo Acompanhamento - ",
    false,
    true,
    false,
    false};

// Details is on, so each payment form object gains a forma_pagamento_detalhe array before it is
// sent.
const TRowUploadMember kFormaPagamento{
    "SELECT *" QV_SELECT_VERSAO " FROM FORMA_PAGAMENTO WHERE WEB = 'S' AND " QV_FLAGS_PENDING " ORDER BY ID",
    "FORMA_PAGAMENTO",
    "EnviaFormaPagamento",
    "Forma Pagamento",
    "Carrega Lista Forma Pagamento",
    "Qtd Lista Forma Pagamento: ",
    "Envia Forma Pagamento",
    "Retorno Forma Pagamento - ",
    "Atualiza Retorno Forma Pagamento",
    "Finaliza Forma Pagamento",
    "Erro Forma Pagamento - ",
    true};

// Sellers marked WEB = 'S', sent as plain row objects without detail rows.
const TRowUploadMember kVendedor{"SELECT *" QV_SELECT_VERSAO
                                 " FROM VENDEDOR WHERE WEB = 'S' AND " QV_FLAGS_PENDING " ORDER BY ID",
                                 "VENDEDOR",
                                 "EnviaVendedor",
                                 "Vendedor",
                                 "Carrega Lista Vendedor",
                                 "Qtd Lista Vendedor: ",
                                 "Envia Vendedor",
                                 "Retorno Vendedor - ",
                                 "Atualiza Retorno Vendedor",
                                 "Finaliza Vendedor",
                                 "Erro Vendedor - ",
                                 false};

// Bound once per payment form with the "id" member of its JSON object. It runs on the step's own
// query, so it replaces the main selection.
const char* const kDetalheFormaPagamento =
    "SELECT * FROM FORMA_PAGAMENTO_DETALHE WHERE ID_FORMA_PAGAMENTO=:ID_FORMA_PAGAMENTO";

// The parameters record's columns, in the order the statement names them.
const char* const kParametroSelect =
    "SELECT \n"
    "VALIDA_ESTOQUE_SINC,\nMARGEM_ESTOQUE_SINC,\nSITE_HOST_MYSQL,\nSITE_BASE_MYSQL,\nSITE_USER_MYSQL,\n"
    "SITE_PASS_MYSQL,\nSITE_HOST_SMTP,\nSITE_BASE_SMTP,\nSITE_USER_SMTP,\nSITE_PASS_SMTP,\nSITE_TITULO_SMTP,"
    "\n"
    "SITE_EMAIL_TITULO_SMTP,\nSITE_EMAIL,\nSITE_EMAIL_CONTATO_NOTIFICACAO,\nSITE_EMAIL_CONTATO_TITULO,\n"
    "SITE_MSG_PADRAO_EMAIL,\nSITE_COR_PRINCIPAL,\nSITE_COR_BG_LOGO,\nSITE_COR_BG_MENU_LATERAL,\n"
    "SITE_COR_BARRA_SUPERIOR,\nSITE_COR_FONTE_BARRA_SUPERIOR,\nSITE_COR_BARRA_SUPERIOR2,\nSITE_COR_BG_MENU,\n"
    "SITE_COR_BG_FOOTER,\nSITE_COR_FONTE_FOOTER,\nSITE_URL,\nSITE_URL_IMG,\nSITE_URL_API,\nSITE_QTD_PROD_"
    "PAGINA,\n"
    "SITE_POLITICA_ENTREGA,\nSITE_POLITICA_PROMOCAO,\nSITE_POLITICA_PARCELAMENTO,\nSITE_POLITICA_PRIVACIDADE,"
    "\n"
    "SITE_POLITICA_TROCA,\nSITE_TERMO_USO,\nSITE_HORARIO,\nSITE_LINK_WHATSAPP,\nSITE_LINK_INSTAGRAM,\n"
    "SITE_LINK_FACEBOOK,\nSITE_LINK_MAPS,\nSITE_LINK_GOOGLE_MANAGER,\nSITE_NOME_EMPRESA,\nSITE_RAZAO,\nSITE_"
    "CEP,\n"
    "SITE_TELEFONE,\nSITE_LOGRADOURO,\nSITE_NUMERO,\nSITE_BAIRRO,\nSITE_CIDADE,\nSITE_COMPLEMENTO,\n"
    "SITE_REFERENCIA,\nSITE_FRETE,\nSITE_MSG_BOAS_VINDAS,\nSITE_SOBRE,\nSTATUS_CARDAPIO,\n"
    "SITE_TEMPO_MEDIO_ENTREGA,\nSITE_TIPO_ACESSO,\nSITE_PARCELAMENTO1,\nSITE_PARCELAMENTO2,\nSITE_PEDIDO_"
    "MINIMO,\n"
    "SITE_MAIOR_PRECO_ACOMP_WEB,\nSITE_FRETE_RAIO,\nSITE_TRABALHA_FOTO_TELEVENDAS_TORMELIX,\n"
    "NOME_PRECO_VENDA1,\nNOME_PRECO_VENDA2,\nNOME_PRECO_VENDA3,\nNOME_PRECO_VENDA4,\nNOME_PRECO_VENDA5,\n"
    "NOME_PRECO_VENDA6,\nNOME_PRECO_VENDA7,\nNOME_PRECO_VENDA8,\nNOME_PRECO_VENDA9,\nNOME_PRECO_VENDA10,\n"
    "SITE_TRABALHA_LIMITE_TELEVENDAS,\nSITE_ESCONDE_TABELA_PADRAO,\nSITE_TRABALHA_FLEX,\n"
    "SITE_PERMITE_EDITAR_PRECO_TEL,\nESCOLHE_CAB_IMPRESSAO_TEL,\nNOME,\nTEL,\nEMAIL,\nEXIBIR_DTHR_LANC_PROD_"
    "TEL,\n"
    "IMPRIMIR_RECIBO_TELEVENDAS_1VIA,\nDT_FINALIZACAO_TELEVENDAS,\nDT_CRIACAO_TELEVENDAS,\n"
    "IMPRIME_TELEVENDAS_SIMETRICA,\nEXIBE_HORA_IMPRESSAO_TELEVENDAS,\nTRABALHA_QTD_QUILO_TEL,\n"
    "COR_TITULO_TEL_BACKGROUND,\nCOR_TITULO_TEL_LETRA,\nQTD_CASAS_DECIMAIS_TEL,\nEMITCNPJ,\nEMITINSCEST,\n"
    "EMITRAZAO,\nEMITFANTASIA,\nEMITFONE,\nEMITCEP,\nEMITLOGRADOURO,\nEMITNUMERO,\nEMITCOMPLEMENTO,\n"
    "EMITBAIRRO,\nEMITCODCIDADE,\nEMITCIDADE,\nEMITUF,\nEMITCRT,\nINDICE_TAB_MAX_FLEX,\nINDICE_TAB_MIN_FLEX,"
    "\n"
    "OBS_FIXA_TELEVENDAS\n"
    "FROM PARAMETROS WHERE " QV_FLAG_UPDATE " = 'S'";

// The groups waiting for Pos Controle.
const char* const kGrupoPosSelect = "SELECT *" QV_SELECT_VERSAO
                                    " FROM GRUPO WHERE ID NOT IN (10000) AND (POS_I = 'S' OR POS_U='S') AND WEB = "
                                    "'S' ORDER BY ID";

// The held records' kind of the group upload to Pos Controle (groups by their local id), and what
// a row refused by a peer that named no reason is held with.
const char* const kRetidoGrupoPos = "PosGrupo";
// The reason a row is held with when the web service's reply did not confirm it, passed to
// Answered.
const char* const kNaoConfirmado = "left unconfirmed by the web service's reply";
// The same reason for groups that Pos Controle's reply left unconfirmed and refused without a
// message of its own.
const char* const kNaoConfirmadoPos = "left unconfirmed by Pos Controle's reply";

// Pos Controle's status identifiers of an active and an inactive group.
const char* const kStatusAtivo = "ABCDEABC-ABCD-ABCD-ABCD-ABCED1758966";
// Sent as StatusID for any group whose ATIVO_CARDAPIO is anything other than 'S'.
const char* const kStatusInativo = "ABCDEABC-ABCD-ABCD-ABCD-ABCED1457822";

// The registration unit's data module: made by the worker that finds none, freed when it ends
// (one registration worker runs at a time).
std::mutex gDtmMutex;
// Guarded by gDtmMutex: the constructor, the destructor and the Pos Controle photo read all go
// through the mutex.
std::unique_ptr<TdtmClient> gDtmClient;

}  // namespace

// Reads the group number that comes before the first '-' of a Pos Controle group name, the
// "id-description" form EnviaGrupoPosControle sends. Example: "12 -Pizzas" gives head "12" after
// trimming, so the result is 12. "12a-X" throws, because stoll stops after 2 of the 3 characters.
// "42" with no '-' throws even though it is numeric, and so does "-5-X", whose head is empty.
int64_t GroupIdOfName(const std::string& name) {
    const std::string head = Trim(name.substr(0, name.find('-')));
    size_t used = 0;
    int64_t id = 0;
    // A head without digits, or one out of the int64_t range, makes stoll throw. Setting used to 0
    // makes the check below raise EConvertError instead.
    try {
        id = std::stoll(head, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (head.empty() || used != head.size() || name.find('-') == std::string::npos)
        throw EConvertError("'" + name + "' carries no group number before its '-'");
    return id;
}

// Uses new because the constructor is protected. Launch then starts the run unless a suspended
// start was asked for.
std::shared_ptr<TThreadEnviaCadastro> TThreadEnviaCadastro::Create(bool CreateSuspended, TfrmQuorvel* AForm) {
    return Launch(std::shared_ptr<TThreadEnviaCadastro>(new TThreadEnviaCadastro(CreateSuspended, AForm)),
                  CreateSuspended);
}

// The base constructor takes the channel lock first, so a busy channel raises EChannelBusy before
// any connection or data module is made.
TThreadEnviaCadastro::TThreadEnviaCadastro(bool CreateSuspended, TfrmQuorvel* AForm)
    : TChannelThread(CreateSuspended, AForm, TChannel::Cadastros), FDBCon(TDBConnection::New()) {
    // The lock keeps the registration workers down to one at a time, so the worker that finds no
    // data module makes it.
    std::lock_guard<std::mutex> lock(gDtmMutex);
    if (!gDtmClient) gDtmClient = std::make_unique<TdtmClient>();
}

// The body runs before the base destructor releases the channel lock. So the module is already
// reset by the time a new worker can be built, and that worker makes a fresh one.
TThreadEnviaCadastro::~TThreadEnviaCadastro() {
    std::lock_guard<std::mutex> lock(gDtmMutex);
    gDtmClient.reset();
}

// The order of the table is the order of the run. Every step is an upload except RecebePessoa, and
// SITE_SINC_GRUPO drives both group uploads through EnviaGrupos.
const std::vector<TChannelThread::TStep<TThreadEnviaCadastro>>& TThreadEnviaCadastro::Steps() {
    using T = TThreadEnviaCadastro;
    using S = TSyncSettings;
    using K = TStepKind;
    // A function-local static, built once on the first call; the language makes that first
    // initialisation thread-safe.
    static const std::vector<TStep<T>> kSteps = {
        {&S::SITE_SINC_PARAMETROS, &T::EnviaParametro, "Parametro", K::Upload},
        {&S::SITE_SINC_SECAO, &T::EnviaSecao, kSecao.Label, K::Upload},
        {&S::SITE_SINC_GRUPO, &T::EnviaGrupos, kGrupo.Label, K::Upload},
        {&S::SITE_SINC_FRETE, &T::EnviaFrete, kFrete.Label, K::Upload},
        {&S::SITE_SINC_FRETE_RAIO, &T::EnviaFreteRaio, kFreteRaio.Label, K::Upload},
        {&S::SITE_SINC_BANNER, &T::EnviaBanner, kBanner.Label, K::Upload},
        {&S::SITE_SINC_CUPOM_DESCONTO, &T::EnviaCupomDesconto, kCupomDesconto.Label, K::Upload},
        {&S::SITE_SINC_FABRICANTE, &T::EnviaFabricante, kFabricante.Label, K::Upload},
        {&S::SITE_SINC_GRUPO_ACOMP, &T::EnviaGrupoAcompanhamento, kGrupoAcompanhamento.Label, K::Upload},
        {&S::SITE_SINC_FORMA_PGTO, &T::EnviaFormaPagamento, kFormaPagamento.Label, K::Upload},
        {&S::SITE_SINC_VENDEDOR, &T::EnviaVendedor, kVendedor.Label, K::Upload},
        {&S::SITE_SINC_ENV_PESSOA, &T::EnviaPessoa, "Pessoa", K::Upload},
        {&S::SITE_SINC_REC_PESSOA, &T::RecebePessoa, "Recebe Pessoa", K::Download, "RecebePessoa"},
    };
    return kSteps;
}

// RunSteps checks _Finalizar before each step, so a step that fails and sets it stops every step
// after it.
void TThreadEnviaCadastro::Execute() {
    RunSteps(this, Steps());
}

// Host and port are read from the settings on every request.
TSiteAddress TThreadEnviaCadastro::Site() const {
    return TSiteAddress{SyncSettings().SITE_RDW_HOST, SyncSettings().SITE_RDW_PORT};
}

// Each step calls this after taking its query, so the statements run against the base named in
// CONEXAO.
void TThreadEnviaCadastro::SelectDatabase() {
    UseDatabase(*FDBCon, SyncSettings().CONEXAO.Base);
}

// The record type decides both how the rows become JSON and how the reply items are read back.
void TThreadEnviaCadastro::EnviaSecao() {
    EnviaAlterados<TSecao>(kSecao);
}
void TThreadEnviaCadastro::EnviaGrupo() {
    EnviaAlterados<TGrupo>(kGrupo);
}
void TThreadEnviaCadastro::EnviaFrete() {
    EnviaAlterados<TFrete>(kFrete);
}
void TThreadEnviaCadastro::EnviaFreteRaio() {
    EnviaAlterados<TFreteRaio>(kFreteRaio);
}
void TThreadEnviaCadastro::EnviaBanner() {
    EnviaAlterados<TBanner>(kBanner);
}
void TThreadEnviaCadastro::EnviaCupomDesconto() {
    EnviaAlterados<TCupomDesconto>(kCupomDesconto);
}
void TThreadEnviaCadastro::EnviaFabricante() {
    EnviaAlterados<TFabricante>(kFabricante);
}
void TThreadEnviaCadastro::EnviaGrupoAcompanhamento() {
    EnviaAlterados<TGrupoAcompanhamento>(kGrupoAcompanhamento);
}
// Payment forms and sellers go through the row-to-JSON path rather than record types.
void TThreadEnviaCadastro::EnviaFormaPagamento() {
    EnviaLinhas(kFormaPagamento);
}
void TThreadEnviaCadastro::EnviaVendedor() {
    EnviaLinhas(kVendedor);
}

void TThreadEnviaCadastro::EnviaGrupos() {
    // One switch, two steps: the web service half runs first; the Pos Controle half follows
    // it whatever the first did.
    EnviaGrupo();
    EnviaGrupoPosControle();
}

// Selects the groups flagged POS_I or POS_U and builds one ProductGroups array of id-name, status
// and an optional 70x70 photo. It posts the array to Pos Controle's productgroups and writes
// ID_POS back while clearing both flags. Groups that were refused or left unconfirmed are handed
// to the held records.
void TThreadEnviaCadastro::EnviaGrupoPosControle() {
    try {
        // Two queries: q keeps the selection open while w runs the write-back statements.
        auto q = FDBCon->GetQruery();
        auto w = FDBCon->GetQruery();
        SelectDatabase();
        const TSyncSettings& s = SyncSettings();
        const TPosSettings pos{s.SITE_POS_CONTROLE_URL, s.SITE_POS_CONTROLE_KEY, s.SITE_POS_CONTROLE_USER,
                               s.SITE_POS_CONTROLE_PASS};
        // No key, or no fresh token to be had: nothing to do, and nothing to say (a failed token
        // request leaves its own line in the error log).
        if (Trim(pos.Key).empty() || !PosReady(pos)) {
            // This return skips the closing lines below, so it resets the bar and status itself,
            // and it does not call retidos.Finish.
            ReportPosition(0);
            ReportStatus("...");
            return;
        }
        // Groups Pos Controle refused run after run are held and left out.
        THeldUploads retidos(HeldOfRun(), kRetidoGrupoPos);
        q->SetSQL(THeldUploads::LeaveOut(kGrupoPosSelect));
        retidos.Bind(*q);
        q->Open();
        const int rows = q->RecordCount();
        ReportMax(rows);
        ReportStatus("Grupo Pos Controle");
        ReportLine("Grupo Pos Controle Qtd Reg: " + std::to_string(rows));
        if (rows > 0) {
            ReportLine("Carrega Lista Grupo");
            const std::filesystem::path img = HomeDir() / "img";
            TJsonArray groups;
            // Writes into GRUPO.ID_POS as text and clears POS_I and POS_U, labelled
            // "productgroups".
            TWriteBack wb("GRUPO", "ID_POS", "text", {"POS_I", "POS_U"}, "productgroups");
            for (; !q->Eof(); q->Next()) {
                const int64_t id = q->FieldByName("ID").AsInteger();
                // Each sent row is registered with its row version, so the write-back and the held
                // records can tell it apart from a row edited after selection.
                wb.Sent(id, q->FieldByName(QV_VERSAO).AsString());
                retidos.Selected(id, q->FieldByName(QV_VERSAO).AsString());
                TJsonObject group;
                JsonPut(group, "ProductGroupID", q->FieldByName("ID_POS").AsString());
                JsonPut(group, "StatusID",
                        q->FieldByName("ATIVO_CARDAPIO").AsString() == "S" ? kStatusAtivo : kStatusInativo);
                // The local id before the '-' is what GroupIdOfName reads back from the reply to
                // match items to rows. Id 12 gives "12-" followed by the capitalised description.
                JsonPut(group, "Name",
                        std::to_string(id) + "-" + CapitalizeName(q->FieldByName("DESCRICAO").AsString()));

                // The photo is read through a private connection made from the INI file's values.
                const std::filesystem::path foto =
                    img / PlainFileName(s.SITE_RDW_BASE + "_" + std::to_string(id) + "_1_gp.jpg");
                std::optional<std::string> bytes;
                {
                    // A connection made and closed for each group. The mutex is taken because
                    // gDtmClient is the shared module.
                    auto priv = TDBConnection::NewWithLogin(
                        {s.CONEXAO.Host, s.CONEXAO.Port, s.CONEXAO.Base, s.CONEXAO.User, s.CONEXAO.Pass});
                    std::lock_guard<std::mutex> lock(gDtmMutex);
                    bytes = gDtmClient->GrupoFoto(*priv, id);
                    priv->Connected(false);
                }
                // A group without a photo goes without one; a photo that is not a JPEG image stops the step.
                if (bytes && !bytes->empty()) {
                    // This exception ends the whole step through the catch below, so no group is
                    // posted in this run.
                    if (!IsJpeg(*bytes))
                        throw EConvertError("The photo of group " + std::to_string(id) +
                                            " is not a JPEG image");
                    WriteWholeFile(foto, *bytes);
                    const std::filesystem::path tmp = img / "tmp.jpg";
                    std::error_code ec;
                    // Any leftover tmp.jpg is removed first, so an earlier group's resized file is
                    // never taken for this one's.
                    std::filesystem::remove(tmp, ec);
                    ResizeJpeg(70, 70, foto, tmp);
                    // When resizing produced no tmp.jpg, the full-size photo written above is the
                    // one sent.
                    if (std::filesystem::exists(tmp)) {
                        std::filesystem::remove(foto);
                        std::filesystem::rename(tmp, foto);
                    }
                    // The file is read back after the possible replacement, so the resized image
                    // is what gets encoded.
                    JsonPut(group, "ImageGroupBase64", Base64Encode(ReadWholeFile(foto), kBase64LineLength));
                }
                groups.push_back(std::move(group));
            }
            TJsonObject body;
            JsonPut(body, "ProductGroups", std::move(groups));
            const TPosReply reply = PosRequest(pos, "POST", "productgroups", JsonToString(body));
            // A blank reply writes nothing back and holds nothing, so every sent group stays
            // flagged for the next run.
            if (!Trim(reply.reply).empty()) {
                // A group reported inserted gets its Pos Controle id; one reported updated keeps
                // the id it has. Both have their flags cleared, unless edited while in flight.
                const TJsonObject answer = JsonParseObject(reply.reply);
                std::map<int64_t, std::string> recusas;  // Pos Controle's own word on a group refused
                for (const auto& item : JsonAsArray(JsonGet(answer, "retorno"))) {
                    const std::string texto = JsonAsString(JsonGet(item, "msg"));
                    // Compared upper-cased, so "Inserido com sucesso" counts as an insert.
                    const std::string msg = UpperText(texto);
                    const bool inserido = msg == "INSERIDO COM SUCESSO";
                    // Any message other than the two success texts counts as a refusal, recorded
                    // under the group id read from its Name together with Pos Controle's text.
                    if (!inserido && msg != "ATUALIZADO COM SUCESSO") {
                        try {
                            recusas[GroupIdOfName(JsonAsString(JsonGet(item, "Name")))] =
                                "Pos Controle answered: " + texto;
                        } catch (const std::exception&) {
                            // an item naming no group says nothing of any row
                        }
                        continue;
                    }
                    int64_t id = 0;
                    try {
                        id = GroupIdOfName(JsonAsString(JsonGet(item, "Name")));
                    } catch (const EConvertError&) {
                        // A name without its group number ends the step; the items before it
                        // are written back.
                        wb.Execute(*w);
                        throw;
                    }
                    // An inserted group is given the ProductGroupID from the reply. nullopt leaves
                    // the ID_POS of an updated group as it is.
                    wb.Confirm(id, inserido ? std::optional<std::string>(
                                                  JsonAsString(JsonGet(item, "ProductGroupID")))
                                            : std::nullopt);
                }
                // Groups that were sent but not confirmed are held with their refusal text when
                // one was recorded, otherwise with kNaoConfirmadoPos.
                wb.Execute(*w);
                retidos.Answered(wb, kNaoConfirmadoPos, recusas);
            }
        }
        // Reached only on success; after a failure the held records are not finished.
        retidos.Finish();
    } catch (const std::exception& e) {
        ReportLine(std::string("Erro Grupo Pos Controle - ") + e.what());
        // Ends the run: RunSteps skips every step not yet begun.
        _Finalizar = true;
    }
    // Reset on success and after failure alike.
    ReportPosition(0);
    ReportStatus("...");
}

// The shared path of the changed-row members. It reads the pending rows into records of T, posts
// them as one list, confirms the id and web id of each reply item, and writes ID_SERVIDOR back
// while clearing the insert and update flags.
template <class T>
void TThreadEnviaCadastro::EnviaAlterados(const TChangedRowMember& m) {
    // Declared outside the try, so the error line can carry the exchange's error text even when
    // the failure came after the reply.
    std::string errorText;
    try {
        auto q = FDBCon->GetQruery();
        SelectDatabase();
        // The host test follows SelectDatabase. Returning here skips Finish and the closing
        // resets, so it resets the bar and status itself.
        if (m.HostTest && SyncSettings().SITE_RDW_HOST.empty()) {
            ReportPosition(0);
            ReportStatus("...");
            return;
        }
        // Rows the web service left unconfirmed run after run are held and left out.
        THeldUploads retidos(HeldOfRun(), m.Resource);
        q->SetSQL(THeldUploads::LeaveOut(m.Select));
        retidos.Bind(*q);
        q->Open();
        const int rows = q->RecordCount();
        ReportMax(rows);
        ReportStatus(m.Label);
        ReportLine(std::string(m.Label) + " Qtd Reg: " + std::to_string(rows));
        if (rows > 0) {
            ReportLine(m.Load);
            TObjectList<T> list;
            // ID_SERVIDOR is written as an integer, and the insert and update flags are cleared
            // for confirmed rows.
            TWriteBack wb(m.Table, "ID_SERVIDOR", "integer", {QV_FLAG_INSERT, QV_FLAG_UPDATE}, m.Resource);
            int position = 0;
            while (!q->Eof()) {
                T& rec = list.Add();
                FillFromQuery(rec, *q);
                // Every record is sent with Cliente set to "S".
                rec.SetCliente("S");
                wb.Sent(rec.Id(), q->FieldByName(QV_VERSAO).AsString());
                retidos.Selected(rec.Id(), q->FieldByName(QV_VERSAO).AsString());
                q->Next();
                // The bar counts the rows as they are read and ends at rows.
                ReportPosition(++position);
            }
            ReportLine(m.Count + std::to_string(list.Count()));
            ReportLine(m.Send);
            TSiteTreeReply reply =
                SiteRequestTree(Site(), ObjectToJson(list), SyncSettings().SITE_RDW_BASE, m.Resource);
            errorText = reply.errorText;
            ReportLine(m.ReplyErrorText ? m.Reply + errorText : std::string(m.Reply));
            // Without reply data nothing is written back and nothing is held, so the rows stay
            // pending.
            const bool replied = !reply.data.is_null();
            if (replied) {
                // Of each reply item only the row's id and its web id are read.
                const TJsonValue tree = ListReply(std::move(reply.data));
                const TRecordInfo& info = T::RecordInfo();
                const auto items = ReplyListItems(tree, info);
                // An empty list runs no write-back, but Answered below still holds the rows it
                // left unconfirmed.
                if (!items.empty()) {
                    for (const TJsonObject* item : items)
                        ConfirmIds(wb, ReplyMember(*item, info, "FId"), "id",
                                   ReplyMember(*item, info, "FIdServidor"), "idServidor");
                    GravaRetorno(*q, wb, m.Updating, items.size());
                }
                retidos.Answered(wb, kNaoConfirmado);
            }
            // EndWhenRowsFound writes the end line even when no reply data came back.
            if (replied || m.EndWhenRowsFound) ReportLine(m.End);
        }
        retidos.Finish();
    } catch (const std::exception& e) {
        ReportLine(m.ErrorErrorText ? m.Error + errorText + " - " + e.what()
                                    : m.Error + std::string(e.what()));
        _Finalizar = true;
    }
    ReportPosition(0);
    ReportStatus("...");
}

// The path for rows sent as plain JSON objects: the selection becomes an array, payment forms gain
// their detail rows, and the reply's id and id_servidor pairs are written back.
void TThreadEnviaCadastro::EnviaLinhas(const TRowUploadMember& m) {
    std::string errorText;
    try {
        auto q = FDBCon->GetQruery();
        SelectDatabase();
        // Rows the web service left unconfirmed run after run are held and left out.
        THeldUploads retidos(HeldOfRun(), m.Resource);
        q->SetSQL(THeldUploads::LeaveOut(m.Select));
        retidos.Bind(*q);
        q->Open();
        const int rows = q->RecordCount();
        ReportMax(rows);
        ReportStatus(m.Label);
        ReportLine(std::string(m.Label) + " Qtd Reg: " + std::to_string(rows));
        if (rows > 0) {
            ReportLine(m.Load);
            // The row version stands last in the selection and is no member of the objects.
            TJsonArray items = DataSetAsJsonArray(*q, q->FieldCount() - 1);
            TWriteBack wb(m.Table, "ID_SERVIDOR", "integer", {QV_FLAG_INSERT, QV_FLAG_UPDATE}, m.Resource);
            // First starts the walk at the first row, whatever the conversion left. This loop has
            // to come before the detail loop, which reuses q and replaces the selection.
            for (q->First(); !q->Eof(); q->Next()) {
                wb.Sent(q->FieldByName("ID").AsInteger(), q->FieldByName(QV_VERSAO).AsString());
                retidos.Selected(q->FieldByName("ID").AsInteger(), q->FieldByName(QV_VERSAO).AsString());
            }
            if (m.Details) {
                for (auto& item : items) {
                    TJsonObject& obj = JsonAsObject(item);
                    q->SetSQL(kDetalheFormaPagamento);
                    // The form's id is taken from its JSON object, since q no longer holds the
                    // form rows.
                    q->ParamByName("ID_FORMA_PAGAMENTO").AsInteger(JsonAsInteger(JsonGet(obj, "id")));
                    q->Open();
                    JsonPut(obj, "forma_pagamento_detalhe", DataSetAsJsonArray(*q));
                }
            }
            // The bar jumps straight to the number of items.
            ReportPosition(static_cast<int>(items.size()));
            ReportLine(m.Count + std::to_string(items.size()));
            ReportLine(m.Send);
            TSiteTreeReply reply =
                SiteRequestTree(Site(), JsonToString(items), SyncSettings().SITE_RDW_BASE, m.Resource);
            errorText = reply.errorText;
            ReportLine(m.Reply + errorText);
            if (!reply.data.is_null()) {
                // The reply's array replaces the sent items; from here on items means the reply.
                items = JsonTakeArray(std::move(reply.data));
                if (!items.empty()) {
                    for (const TJsonValue& item : items) {
                        // An item that is not an object confirms nothing and is passed to Ignore
                        // with the reason.
                        if (!item.is_object()) {
                            wb.Ignore(JsonToString(item) + " is not an object");
                            continue;
                        }
                        const TJsonObject& obj = item.get_object();
                        // These replies use the snake-case keys id and id_servidor, where the
                        // record path reads FId and FIdServidor.
                        ConfirmIds(wb, JsonFind(obj, "id"), "id", JsonFind(obj, "id_servidor"),
                                   "id_servidor");
                    }
                    GravaRetorno(*q, wb, m.Updating, items.size());
                }
                retidos.Answered(wb, kNaoConfirmado);
                // Written only when the reply carried data.
                ReportLine(m.End);
            }
        }
        retidos.Finish();
    } catch (const std::exception& e) {
        ReportLine(m.Error + errorText + " - " + e.what());
        _Finalizar = true;
    }
    ReportPosition(0);
    ReportStatus("...");
}

// Runs the write-back on q, then moves the bar over the reply's items. With 3 items the positions
// go 0, 1, 2 against a maximum of 3.
void TThreadEnviaCadastro::GravaRetorno(TQuery& q, const TWriteBack& wb, const std::string& line,
                                        size_t items) {
    ReportLine(line);
    ReportPosition(0);
    ReportMax(static_cast<int>(items));
    wb.Execute(q);
    // the bar goes over the reply's items, each reported with its index (from 0)
    for (size_t i = 0; i < items; ++i) ReportPosition(static_cast<int>(i));
}

void TThreadEnviaCadastro::EnviaParametro() {
    // Never moves the progress bar, never names itself in the status label, and a failure
    // does not end the run.
    std::string errorText;
    try {
        TParametro rec;
        auto q = FDBCon->GetQruery();
        SelectDatabase();
        q->SetSQL(kParametroSelect);
        q->Open();
        // When no row has the update flag set, nothing is sent and nothing is written.
        if (!q->Eof()) {
            FillFromQuery(rec, *q);
            ReportLine("Envia Parametro");
            const TSiteTreeReply reply =
                SiteRequestTree(Site(), ObjectToJson(rec), SyncSettings().SITE_RDW_BASE, "EnviaParametro");
            errorText = reply.errorText;
            ReportLine("Retorno Parametro - " + errorText);
            // The flag is cleared only when the web service answered and returned no data: a
            // failed exchange keeps the parameters pending for the next run.
            if (reply.success && reply.data.is_null()) {
                // No WHERE clause, so the flag is cleared on every row of PARAMETROS.
                q->SetSQL("UPDATE PARAMETROS SET\n" QV_FLAG_UPDATE "='N'");
                q->ExecSQL();
            }
        }
    } catch (const std::exception& e) {
        ReportLine("Erro Parametro - " + errorText + " - " + e.what());
    }
    ReportStatus("...");
}

std::vector<TPendingQuery> TThreadEnviaCadastro::Pendentes() {
    // Each count through the very selection of the step that takes the rows up.
    const auto table = [](const char* select) {
        const std::string s = select;
        const size_t from = s.find("FROM ") + 5;
        return s.substr(from, s.find(' ', from) - from);
    };
    // Listed in the order of Steps(), with the Pos Controle group count right after GRUPO. There
    // is no entry for the download step.
    std::vector<TPendingQuery> out{{"PARAMETROS", CountOfSelection(kParametroSelect)}};
    for (const TChangedRowMember* m : {&kSecao, &kGrupo})
        out.push_back({table(m->Select), CountOfSelection(m->Select)});
    out.push_back({"GRUPO (Pos Controle)", CountOfSelection(kGrupoPosSelect)});
    for (const TChangedRowMember* m :
         {&kFrete, &kFreteRaio, &kBanner, &kCupomDesconto, &kFabricante, &kGrupoAcompanhamento})
        out.push_back({table(m->Select), CountOfSelection(m->Select)});
    for (const TRowUploadMember* m : {&kFormaPagamento, &kVendedor})
        out.push_back({table(m->Select), CountOfSelection(m->Select)});
    out.push_back({"PESSOA", CountOfSelection(SelecaoPessoa())});
    return out;
}

}  // namespace qv
