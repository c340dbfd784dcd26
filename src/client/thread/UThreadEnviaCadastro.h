#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ChannelStatus.h"
#include "client/thread/UThreadBase.h"
#include "shared/DBConnection.h"
#include "shared/ObjectList.h"
#include "shared/SiteRequest.h"

namespace qv {

struct TChangedRowMember;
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
    void EnviaPessoa();   // flagged persons with receivables and prices, at most 50 a run
    void RecebePessoa();  // persons from the web service into PESSOA
    static const char* SelecaoPessoa();  // the person upload's selection

    // The changed-row procedure shared by the eight reference-data members.
    template <class T>
    void EnviaAlterados(const TChangedRowMember& m);
    // Payment forms and sellers: rows converted straight to JSON objects.
    void EnviaLinhas(const TRowUploadMember& m);

    // A row the web service confirmed: the ERP's id and the web service's id for it.
    struct TRetorno {
        int64_t Id;
        int64_t IdServidor;
    };
    template <class T>
    static std::vector<TRetorno> Confirmados(const TObjectList<T>& list) {
        std::vector<TRetorno> out;
        out.reserve(list.Count());
        for (const T& item : list) out.push_back({item.Id(), item.IdServidor()});
        return out;
    }
    // Writes the confirmed ids back (sql binds :ID_SERVIDOR and :ID), one statement per row,
    // each committed as it runs; writes the line first and counts the rows on the progress bar.
    void GravaRetorno(TQuery& q, const char* sql, const std::string& line, const std::vector<TRetorno>& rows);
    // The same over count reply items, each read just before its statement runs: an item that
    // cannot be read ends the write-back there, the rows before it staying written back.
    void GravaRetorno(TQuery& q, const char* sql, const std::string& line, size_t count,
                      const std::function<TRetorno(size_t)>& item);

    // The web service of the settings, and the connection selecting the ERP database.
    TSiteAddress Site() const;
    void SelectDatabase();
};

}  // namespace qv
