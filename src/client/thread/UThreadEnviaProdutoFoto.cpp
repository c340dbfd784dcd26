// The products channel's photo publishing, the last step of each run: pending product photos,
// section, group, banner and manufacturer pictures become WebP files and go to the web store's
// file server (FTP or SFTP), then are marked published; a changed store logo goes as it is
// stored.
#include <filesystem>
#include <mutex>

#include "app/ChannelStatus.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/FotoPublicacao.h"
#include "client/thread/UThreadEnviaProduto.h"
#include "data/UdtmClient.h"
#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "shared/FileTransfer.h"
#include "shared/HeldRecords.h"
#include "shared/Images.h"
#include "shared/SftpClient.h"
#include "shared/TextUtil.h"

namespace qv {

// One kind of picture: its switch, its statements, how its local file is named and where it
// lies, and its texts.
//
// Each selection also reads the row's version (xmin) and leaves out the rows held after failing
// on their own (:RETIDAS, "id/version" texts); each mark applies only to the version selected,
// so a picture changed while it was on its way is published again in the next run.
struct TThreadEnviaProduto::TTipoFoto {
    const char* Chave;   // the table
    const char* Retido;  // the kind of its held pictures
    bool TSyncSettings::*Switch;
    const char* Selecao;
    const char* Marca;
    const char* Sufixo;  // of the local name
    bool Ordem;          // ORDEM in the local name (else 1)
    bool Produto;        // product photos: ID_PRODUTO in the name, SITE_FTP_DIRO's folder, 600 x 600
    TLeituraImagem Imagem;
    const char* Rotulo;
    const char* Qtd;
    const char* Salva;
    const char* Erro;
};

namespace {

using T = TThreadEnviaProduto;

constexpr int kLadoFotoProduto = 600;  // product photos are stretched to 600 x 600

const T::TTipoFoto kTipos[] = {
    {"PRODUTO_FOTO", "FotoProduto", &TSyncSettings::SITE_SINC_FOTO_PRODUTO,
     "SELECT PF.ID,PF.ID_PRODUTO,PF.FOTO_DESCRICAO,PF.FOTO_DESCRICAO2,PF.ORDEM,PF.xmin::text AS QV_VERSAO\n"
     "FROM PRODUTOS P, PRODUTO_FOTO PF\n"
     "WHERE PF.ID_PRODUTO=P.ID AND PF.FOTO <> '' AND PF.FOTO_FTP='N' AND P.WEB = 'S'\n"
     "AND NOT (PF.ID || '/' || PF.xmin::text = ANY(:RETIDAS::text[])) ORDER BY ID LIMIT 5",
     "UPDATE PRODUTO_FOTO SET FOTO_FTP='S' WHERE ID=:ID AND xmin::text=:QV_VERSAO", "_pd.jpg", true, true,
     &TdtmClient::ProdutoFotoSite, "Foto Produto FTP",
     "Qtd Foto Produto : ", "Salva Foto Produto Local : ", "Erro ao Enviar Foto Produto - "},
    {"SECAO", "FotoSecao", &TSyncSettings::SITE_SINC_FOTO_SECAO,
     "SELECT ID,FOTO_DESCRICAO2,xmin::text AS QV_VERSAO FROM SECAO WHERE FOTO <> '' AND FOTO_FTP='N'\n"
     "AND NOT (ID || '/' || xmin::text = ANY(:RETIDAS::text[])) ORDER BY ID LIMIT 5",
     "UPDATE SECAO SET FOTO_FTP='S' WHERE ID=:ID AND xmin::text=:QV_VERSAO", "_sc.jpg", false, false,
     &TdtmClient::SecaoFoto, "Foto Seção FTP",
     "Qtd Foto Seção : ", "Salva Foto Seção Local : ", "Erro ao Enviar Foto Seção - "},
    {"GRUPO", "FotoGrupo", &TSyncSettings::SITE_SINC_FOTO_GRUPO,
     "SELECT ID,FOTO_DESCRICAO2,xmin::text AS QV_VERSAO FROM GRUPO WHERE FOTO <> '' AND FOTO_FTP='N'\n"
     "AND NOT (ID || '/' || xmin::text = ANY(:RETIDAS::text[])) ORDER BY ID LIMIT 5",
     "UPDATE GRUPO SET FOTO_FTP='S' WHERE ID=:ID AND xmin::text=:QV_VERSAO", "_gp.jpg", false, false,
     &TdtmClient::GrupoFoto, "Foto Grupo FTP",
     "Qtd Foto Grupo : ", "Salva Foto Grupo Local : ", "Erro ao Enviar Foto Grupo - "},
    {"BANNER", "FotoBanner", &TSyncSettings::SITE_SINC_FOTO_BANNER,
     "SELECT ID,FOTO_DESCRICAO2,ORDEM,xmin::text AS QV_VERSAO FROM BANNER WHERE FOTO <> '' AND FOTO_FTP='N'\n"
     "AND NOT (ID || '/' || xmin::text = ANY(:RETIDAS::text[])) ORDER BY ID LIMIT 5",
     "UPDATE BANNER SET FOTO_FTP='S' WHERE ID=:ID AND xmin::text=:QV_VERSAO", "_bn.jpg", true, false,
     &TdtmClient::BannerFoto, "Foto Banner FTP",
     "Qtd Foto Banner : ", "Salva Foto Banner Local : ", "Erro ao Enviar Foto Banner - "},
    {"FABRICANTE", "FotoFabricante", &TSyncSettings::SITE_SINC_FOTO_FABRICANTE,
     "SELECT ID,FOTO_DESCRICAO2,xmin::text AS QV_VERSAO FROM FABRICANTE WHERE FOTO <> '' AND FOTO_FTP='N'\n"
     "AND NOT (ID || '/' || xmin::text = ANY(:RETIDAS::text[])) ORDER BY ID LIMIT 5",
     "UPDATE FABRICANTE SET FOTO_FTP='S' WHERE ID=:ID AND xmin::text=:QV_VERSAO", "_fb.jpg", false, false,
     &TdtmClient::FabricanteFoto, "Foto Fabricante FTP",
     "Qtd Foto Fabricante : ", "Salva Foto Fabricante Local : ", "Erro ao Enviar Foto Fabricante - "},
};

// The logo: every PARAMETROS row flagged ALT_LOGO; the flag is cleared on every row except those
// flagged again after the selection (a version not selected), whose new logo goes next time.
const char* const kSelecaoLogo =
    "SELECT SITE_LOGO_PRINCIPAL,xmin::text AS QV_VERSAO FROM PARAMETROS WHERE ALT_LOGO='S'";
const char* const kMarcaLogo =
    "UPDATE PARAMETROS SET ALT_LOGO='N' WHERE ALT_LOGO IS DISTINCT FROM 'S' OR xmin::text = "
    "ANY(:QV_VERSOES::text[])";

}  // namespace

std::vector<TPendingQuery> TThreadEnviaProduto::PendentesFotos() {
    std::vector<TPendingQuery> out;
    for (const T::TTipoFoto& tipo : kTipos) {
        // The selection with no picture left out as held: a held picture still waits.
        std::string sql = tipo.Selecao;
        const std::string retidas = ":RETIDAS::text[]";
        const size_t at = sql.find(retidas);
        if (at != std::string::npos) sql.replace(at, retidas.size(), "'{}'::text[]");
        out.push_back({std::string(tipo.Chave) + " image (not published)", CountOfSelection(sql)});
    }
    out.push_back({"PARAMETROS logo (not published)", CountOfSelection(kSelecaoLogo)});
    return out;
}

namespace {

// The folder of the pictures other than product photos: "img" in the home folder.
std::filesystem::path PastaImagens() {
    return HomeDir() / "img";
}

// The folder of product photos: "img" in SITE_FTP_DIRO (taken from the home folder when relative).
std::filesystem::path PastaFotosProduto() {
    std::filesystem::path base = SyncSettings().SITE_FTP_DIRO;
    if (base.is_relative()) base = HomeDir() / base;
    return base / "img";
}

// The SFTP client of a run without a window.
TSftpClient& ClienteSemJanela() {
    static TSftpClient client;
    return client;
}

}  // namespace

void TThreadEnviaProduto::EnviaFotos() {
    const TSyncSettings& s = SyncSettings();
    FEnviosRecusados.clear();
    FEnvioAceito = false;
    IDBConnectionPtr con;
    try {
        // the same values the ERP connection itself refuses (SetConfig), and the port as an integer
        if (s.CONEXAO.Base.empty()) throw EDatabaseError("Base Invalid!");
        if (s.CONEXAO.Host.empty()) throw EDatabaseError("Host Invalid!");
        StrToInt(s.CONEXAO.Port);
        con = TDBConnection::NewWithLogin(
            {s.CONEXAO.Host, s.CONEXAO.Port, s.CONEXAO.Base, s.CONEXAO.User, s.CONEXAO.Pass});
        con->Connected(true);
    } catch (const std::exception& e) {
        ReportLine(std::string("Erro Geral - ") + e.what());
        ReportStatus("...");
        return;
    }
    if (!con->Connected()) {
        ReportStatus("...");
        return;
    }
    try {
        for (const TTipoFoto& tipo : kTipos)
            if (s.*(tipo.Switch)) PublicaTipo(*con, tipo);
        if (!Trim(s.SITE_RDW_HOST).empty()) PublicaLogo(*con);
    } catch (const std::exception& e) {
        // Not a picture's own error (the database, the local folders): the rest waits for the
        // next run.
        ReportLine(std::string("Erro Geral - ") + e.what());
        ReportMax(0);
    }
    con->Connected(false);
    // A file refused while the server took others is that picture's own failed run.
    if (FEnvioAceito) {
        try {
            THeldRecords& held = HeldOfRun();
            for (const TEnvioRecusado& r : FEnviosRecusados)
                held.Failed(r.Kind, r.Id, "the file server did not take the file", r.Version);
        } catch (const std::exception& e) {
            ReportLine(std::string("Erro Geral - ") + e.what());
        }
    }
    FEnviosRecusados.clear();
    ReportStatus("...");
}

void TThreadEnviaProduto::PublicaTipo(IDBConnection& con, const TTipoFoto& tipo) {
    auto q = con.GetQruery();  // the selection
    auto w = con.GetQruery();  // the marks
    std::string retidas = "{";
    for (const auto& [id, versao] : HeldOfRun().Held(tipo.Retido)) {
        if (retidas.size() > 1) retidas += ',';
        retidas += '"' + id + '/' + versao + '"';  // digits and '/' only
    }
    q->SetSQL(tipo.Selecao);
    q->ParamByName("RETIDAS").AsString(retidas + "}");
    q->Open();
    const int rows = q->RecordCount();
    ReportStatus(tipo.Rotulo);
    ReportMax(rows);
    ReportLine(tipo.Qtd + std::to_string(rows));
    int row = 0;
    // one picture at a time; when the program is stopping, the pictures not yet begun wait for
    // the next run
    for (; !q->Eof() && !_Finalizar; q->Next()) {
        PublicaFoto(con, tipo, *q, *w);
        ReportPosition(++row);
    }
    ReportMax(0);
}

void TThreadEnviaProduto::PublicaFoto(IDBConnection& con, const TTipoFoto& tipo, TQuery& q, TQuery& w) {
    const TSyncSettings& s = SyncSettings();
    const int64_t id = q.FieldByName("ID").AsInteger();
    const std::string versao = q.FieldByName("QV_VERSAO").AsString();
    const std::string webpNome = q.FieldByName("FOTO_DESCRICAO2").AsString();
    const std::string localNome =
        s.SITE_RDW_BASE + "_" + std::to_string(tipo.Produto ? q.FieldByName("ID_PRODUTO").AsInteger() : id) +
        "_" + (tipo.Ordem ? std::to_string(q.FieldByName("ORDEM").AsInteger()) : std::string("1")) +
        tipo.Sufixo;
    const std::filesystem::path pasta = tipo.Produto ? PastaFotosProduto() : PastaImagens();
    THeldRecords& held = HeldOfRun();
    // Held with another row version: it has changed, so it is released and published again.
    held.IsHeld(tipo.Retido, std::to_string(id), versao);

    std::filesystem::path webp;
    std::vector<std::string> avisos;  // the JPEG decoder's warnings
    try {
        NomeArquivoSimples(localNome, "The local name");
        NomeArquivoSimples(webpNome, "FOTO_DESCRICAO2");
        CriaPasta(pasta);
        ReportLine(tipo.Salva + localNome);
        const std::optional<std::string> imagem = LeImagem(tipo.Imagem, con, id);
        if (!imagem || imagem->empty()) throw EFotoInvalida("the row has no picture");
        const TImageFormat formato = DetectImageFormat(*imagem);
        if (formato != TImageFormat::Jpeg && formato != TImageFormat::Unknown)
            throw EFotoInvalida(std::string("the picture is a ") + ImageFormatName(formato) +
                                " image, not a JPEG image");
        webp = tipo.Produto ? PreparaFotoWebp(*imagem, pasta, localNome, webpNome, kLadoFotoProduto,
                                              kLadoFotoProduto, &avisos)
                            : PreparaFotoWebp(*imagem, pasta, localNome, webpNome, 0, 0, &avisos);
    } catch (const EFotoInvalida& e) {
        // This picture's own fault, which no later run mends while the row stays as it is: held
        // until its row changes, the others go on.
        ReportLine(std::string(tipo.Erro) + "ID " + std::to_string(id) + ": " + e.what());
        held.HoldNow(tipo.Retido, std::to_string(id), e.what(), versao);
        return;
    }

    if (!avisos.empty()) {
        // Damaged data the decoder got past (stray bytes, padding): the picture is whole and goes,
        // and the log says which one to look at.
        std::string texto;
        for (const std::string& a : avisos) texto += (texto.empty() ? "" : "; ") + a;
        try {
            WriteErrorLog("JPEG warnings, the picture is published - " + std::string(tipo.Retido) + " " +
                          std::to_string(id) + " - " + texto);
        } catch (const std::exception&) {
            // an unwritable log shows itself on standard error (see WriteErrorLog)
        }
    }

    if (!std::filesystem::exists(webp)) return;
    bool enviado = false;
    try {
        ReportLine("Send Foto FTP");
        enviado = EnviaArquivo(webp, webpNome);
        if (enviado) {
            FEnvioAceito = true;
            held.Succeeded(tipo.Retido, std::to_string(id));
            ReportLine("Atualiza Status Foto");
            w.SetSQL(tipo.Marca);
            w.ParamByName("ID").AsInteger(id);
            w.ParamByName("QV_VERSAO").AsString(versao);
            w.ExecSQL();
        }
    } catch (const std::exception& e) {
        ReportLine(std::string(tipo.Erro) + e.what());
    }
    if (!enviado) FEnviosRecusados.push_back({tipo.Retido, std::to_string(id), versao});
}

void TThreadEnviaProduto::PublicaLogo(IDBConnection& con) {
    const TSyncSettings& s = SyncSettings();
    auto q = con.GetQruery();
    auto w = con.GetQruery();
    q->SetSQL(kSelecaoLogo);
    q->Open();
    const int rows = q->RecordCount();
    ReportStatus("Foto Logo Principal FTP");
    ReportMax(rows);
    ReportLine("Qtd Foto Logo Principal : " + std::to_string(rows));
    if (rows == 0) return;

    const std::string logo = q->FieldByName("SITE_LOGO_PRINCIPAL").AsBytes();
    std::string versoes = "{";
    for (; !q->Eof(); q->Next()) {
        if (versoes.size() > 1) versoes += ',';
        versoes += '"' + q->FieldByName("QV_VERSAO").AsString() + '"';  // digits only
    }
    versoes += '}';
    q->Close();

    try {
        const std::string nome = NomeArquivoSimples(s.SITE_RDW_BASE + ".png", "The logo's name");
        CriaPasta(PastaImagens());
        ReportLine("Salva Foto Logo Local : " + nome);
        // Saved as it is stored, whatever picture format that is.
        if (logo.empty()) throw EFotoInvalida("the store has no logo (SITE_LOGO_PRINCIPAL is empty)");
        if (DetectImageFormat(logo) == TImageFormat::Unknown)
            throw EFotoInvalida("SITE_LOGO_PRINCIPAL does not hold a picture in a known format");
        const std::filesystem::path arquivo = PastaImagens() / nome;
        GravaArquivo(arquivo, logo);
        if (std::filesystem::exists(arquivo)) {
            ReportLine("Send Foto FTP");
            if (EnviaArquivo(arquivo, nome)) {
                ReportLine("Atualiza Status Foto");
                w->SetSQL(kMarcaLogo);
                w->ParamByName("QV_VERSOES").AsString(versoes);
                w->ExecSQL();
            }
        }
    } catch (const std::exception& e) {
        ReportLine(std::string("Erro ao Enviar Foto Logo Principal - ") + e.what());
    }
}

bool TThreadEnviaProduto::EnviaArquivo(const std::filesystem::path& local, const std::string& nome) {
    const TSyncSettings& s = SyncSettings();
    const int port = StrToInt(s.SITE_FTP_PORT);
    TSftpClient& sftp = _Frm ? _Frm->SftpClient() : ClienteSemJanela();
    return FtpSend(sftp, s.SITE_FTP_HOST, s.SITE_FTP_USER, s.SITE_FTP_PASS, local, s.SITE_FTP_DIRD + nome,
                   port, [this](const std::string& line) { ReportRawLine(line); });
}

}  // namespace qv
