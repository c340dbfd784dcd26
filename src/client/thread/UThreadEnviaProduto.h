#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ChannelStatus.h"
#include "client/thread/ChannelThread.h"
#include "shared/DBConnection.h"
#include "shared/ObjectList.h"

namespace qv {

class TProduto;
class TSftpClient;
class THeldUploads;
class TWriteBack;
class TdtmClient;
struct TPosSettings;

// The products channel's worker: product upload, product upload to Pos Controle, photo publishing.
// A failing step ends the run. The product unit keeps one data module of its own: a worker that
// finds none makes it, and a worker that ends frees it (one product worker runs at a time).
class TThreadEnviaProduto : public TChannelThread {
public:
    static std::shared_ptr<TThreadEnviaProduto> Create(bool CreateSuspended, TfrmQuorvel* AForm);
    ~TThreadEnviaProduto() override;

    IDBConnectionPtr FDBCon;  // this worker's own ERP connection

    // The rows and images waiting for this channel, counted with the steps' own selections.
    static std::vector<TPendingQuery> Pendentes();

    struct TTipoFoto;  // one kind of picture of the photo publishing

protected:
    TThreadEnviaProduto(bool CreateSuspended, TfrmQuorvel* AForm);
    void Execute() override;

private:
    // The run's steps in their order, each with the switch that enables it.
    static const std::vector<TStep<TThreadEnviaProduto>>& Steps();

    void EnviaProdutoInsert();  // products flagged INSERT
    void EnviaProdutoUpdate();  // products flagged UPDATE
    // The changed products of one kind ("I" or "U") in batches of 50, with their stock, photos,
    // codes and side dishes; the web ids of the reply written back.
    void EnviaProduto(const std::string& kind);
    // Sends one batch and writes back what the reply confirms of the products and photos sent.
    void EnviaLote(const TObjectList<TProduto>& lote, TWriteBack& produtos, TWriteBack& fotos, TQuery& w,
                   THeldUploads& retidos);

    void EnviaProdutoPosInsert();  // products flagged POS_I, to Pos Controle
    void EnviaProdutoPosUpdate();  // products flagged POS_U, to Pos Controle
    static std::vector<TPendingQuery> PendentesPos();
    // The pictures not yet published, kind by kind (held ones included: they wait too).
    static std::vector<TPendingQuery> PendentesFotos();
    // The products of one kind ("I" or "U") flagged for Pos Controle, in bodies of 50, with their
    // group's Pos Controle id, fiscal data and photo thumbnail; the Pos Controle ids written back.
    void EnviaProdutoPos(const std::string& kind);
    // Sends one body and writes back the ids the reply's "Result" items carry.
    void EnviaLotePos(const TPosSettings& pos, const boost::json::array& body, TWriteBack& wb, TQuery& w,
                      THeldUploads& retidos);
    // The image of a product photo (PRODUTO_FOTO.FOTO_SITE) through the product unit's data module,
    // read over the given connection.
    std::optional<std::string> FotoSite(IDBConnection& con, int64_t fotoId);

    // Photo publishing: the pending pictures of each kind whose switch is on (products, sections,
    // groups, banners, manufacturers; five a kind) and the store's logo, converted and sent to
    // the file server, each marked published once sent. Runs whatever SITE_SINC_PRODUTO says,
    // over a connection of its own made from the INI file's values.
    //
    // A picture that fails on its own is held (state/held.json) until its row changes or the
    // operator releases it: at once when its content is at fault (not a JPEG image, a name that is
    // no plain file name), after five runs in a row when the file server refuses its file while
    // taking others in the same run. A run in which the server took no file counts nothing.
    void EnviaFotos();
    // Transfers refused in this run, counted at its end when the server took another file.
    struct TEnvioRecusado {
        std::string Kind, Id, Version;
    };
    std::vector<TEnvioRecusado> FEnviosRecusados;
    bool FEnvioAceito = false;  // the file server took a file in this run
    void PublicaTipo(IDBConnection& con, const TTipoFoto& tipo);
    void PublicaFoto(IDBConnection& con, const TTipoFoto& tipo, TQuery& q, TQuery& w);
    void PublicaLogo(IDBConnection& con);
    // Sends one file; a failure leaves its line in the memo (without the time) and gives false.
    bool EnviaArquivo(const std::filesystem::path& local, const std::string& nome);
    // A picture read through the product unit's data module over the given connection.
    using TLeituraImagem = std::optional<std::string> (TdtmClient::*)(IDBConnection&, int64_t) const;
    std::optional<std::string> LeImagem(TLeituraImagem read, IDBConnection& con, int64_t id);
};

// The active stock locations (ESTOQUE.STATUS = 'A', in the order the database returns them): each
// stock's name and its column of PRODUTOS as a quoted identifier. A name that is not a column of
// PRODUTOS (compared as the server folds an unquoted name) raises EDatabaseError.
struct TEstoqueColuna {
    std::string Nome;
    std::string Coluna;
};
std::vector<TEstoqueColuna> EstoquesAtivos(TQuery& q);

}  // namespace qv
