#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/ChannelStatus.h"
#include "client/thread/ChannelThread.h"
#include "shared/DBConnection.h"
#include "shared/ObjectList.h"
#include "shared/SiteRequest.h"

namespace qv {

// The group's id in the "Name" of a Pos Controle reply item: the number before the first "-";
// EConvertError when there is none.
int64_t GroupIdOfName(const std::string& name);

struct TChangedRowMember;
class TWriteBack;
class THeldUploads;
struct TRowUploadMember;

// The registrations channel's worker: uploads the reference data whose switches are on, then
// persons. Every step catches its own errors and reports them in the Cadastros column; a
// failing step ends the run (the parameters upload and the person download excepted).
class TThreadEnviaCadastro : public TChannelThread {
public:
    static std::shared_ptr<TThreadEnviaCadastro> Create(bool CreateSuspended, TfrmQuorvel* AForm);
    ~TThreadEnviaCadastro() override;

    IDBConnectionPtr FDBCon;  // this worker's own ERP connection

    // The rows waiting for this channel's uploads, counted with the steps' own selections.
    static std::vector<TPendingQuery> Pendentes();

protected:
    TThreadEnviaCadastro(bool CreateSuspended, TfrmQuorvel* AForm);
    void Execute() override;

private:
    // The run's steps in their order, each with the switch that enables it.
    static const std::vector<TStep<TThreadEnviaCadastro>>& Steps();

    void EnviaParametro();
    void EnviaSecao();
    void EnviaGrupos();  // groups to the web service, then at once to Pos Controle
    void EnviaGrupo();
    void EnviaGrupoPosControle();
    void EnviaFrete();
    void EnviaFreteRaio();
    void EnviaBanner();
    void EnviaCupomDesconto();
    void EnviaFabricante();
    void EnviaGrupoAcompanhamento();
    void EnviaFormaPagamento();
    void EnviaVendedor();
    void EnviaPessoa();  // flagged persons with receivables and prices, at most 50 a run
    // One exchange of persons (`body`, the list as sent), its reply written back through `wb`.
    enum class TEnvioPessoa { Aceito, Falhou, NaoEnviado };
    TEnvioPessoa EnviaListaPessoa(const std::string& body, TWriteBack& wb, TQuery& q, THeldUploads& retidos,
                                  std::string& errorText, std::string& motivo);
    void RecebePessoa();                 // persons from the web service into PESSOA
    static const char* SelecaoPessoa();  // the person upload's selection

    // The changed-row procedure shared by the eight reference-data members.
    template <class T>
    void EnviaAlterados(const TChangedRowMember& m);
    // Payment forms and sellers: rows converted straight to JSON objects.
    void EnviaLinhas(const TRowUploadMember& m);

    // Writes the confirmed ids of a batch back in one statement (see TWriteBack): writes the line
    // first and moves the progress bar over the reply's items.
    void GravaRetorno(TQuery& q, const TWriteBack& wb, const std::string& line, size_t items);

    // The web service of the settings, and the ERP database selected for a step (the run keeps
    // one session for all its steps).
    TSiteAddress Site() const;
    void SelectDatabase();
};

}  // namespace qv
