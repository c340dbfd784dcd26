#include "client/thread/ChannelThread.h"

#include <optional>
#include <thread>

#include "app/ChannelStatus.h"
#include "app/FrmQuorvel.h"
#include "shared/Clock.h"
#include "shared/DateTime.h"
#include "shared/ErrorLog.h"
#include "shared/HeldRecords.h"
#include "shared/TextUtil.h"

namespace qv {

std::string ChannelBusyText(TChannel c) {
    return std::string("The channel ") + ChannelName(c) + " is already running.";
}

int AdvisoryLockKey(TChannel c) {
    return ChannelIndex(c) + 1;
}

TChannelThread::TChannelThread(bool /*CreateSuspended*/, TfrmQuorvel* AForm, TChannel channel)
    : _Frm(AForm), FChannel(channel) {
    if (!FLock.TryAcquire(ChannelKey(channel))) throw EChannelBusy(ChannelBusyText(channel));
    LockDatabase();
    if (_Frm) _Frm->WorkerCreated(FChannel);
}

TChannelThread::~TChannelThread() {
    // The locks go first, so that a start waiting for this channel finds it free.
    FLockConnection.reset();
    FLock.Release();
    if (_Frm) _Frm->WorkerDestroyed(FChannel);
}

THeldRecords& TChannelThread::HeldOfRun() {
    if (!FHeldRun)
        FHeldRun = std::make_unique<THeldRecords>();
    else
        FHeldRun->Reload();  // the failures counted in this run are kept
    return *FHeldRun;
}

void TChannelThread::LockDatabase() {
    const auto& cx = SyncSettings().CONEXAO;
    if (Trim(cx.Base).empty()) return;
    bool free = false;
    IDBConnectionPtr con = TDBConnection::New();
    try {
        if (!Trim(cx.Host).empty()) con->SetHost(cx.Host);
        con->SetCNPJ(cx.Base);
        auto q = con->GetQruery();
        // The lock's session names itself apart from the sessions that read and write, so that
        // an operator (or a check) looking at the server's sessions tells them apart.
        q->SetSQL(
            "SELECT set_config('application_name', 'quorvel channel lock', false) AS NOME, "
            "pg_try_advisory_lock(CAST(:CLASSE AS integer), CAST(:CANAL AS integer)) AS LIVRE");
        q->ParamByName("CLASSE").AsInteger(kAdvisoryLockClass);
        q->ParamByName("CANAL").AsInteger(AdvisoryLockKey(FChannel));
        q->Open();
        free = q->FieldByName("LIVRE").AsBoolean();
    } catch (const std::exception& e) {
        FLockError = e.what();
        return;
    }
    // Throwing from the constructor releases the lock file with its member.
    if (!free) throw EChannelBusy(ChannelBusyText(FChannel));
    FLockConnection = std::move(con);
}

void TChannelThread::Start() {
    if (FStarted.exchange(true)) return;
    try {
        std::thread(&TChannelThread::Run, shared_from_this()).detach();
    } catch (...) {
        FStarted = false;
        throw;
    }
}

void TChannelThread::Run(std::shared_ptr<TChannelThread> self) {
    // A log that cannot be written shows itself once in this run: memo and standard error.
    TChannelThread* worker = self.get();
    std::optional<TLogFailureNotice> notice(std::in_place, ChannelName(self->FChannel),
                                            [worker](const std::string& line) { worker->ReportLine(line); });
    TRunOutcome outcome;
    outcome.Started = Now();
    // A worker whose preparation failed (its connections) is already finished when it starts.
    outcome.Prepared = !self->_Finalizar;
    const int logErrorsBefore = ErrorLinesOfThisThread();
    self->FRun.Start = outcome.Started;
    try {
        if (!self->FLockError.empty()) {
            // Without its database lock the channel cannot know that no other agent runs it: no
            // step runs.
            outcome.Prepared = false;
            self->ReportLine("Cannot lock the channel on the ERP database - " + self->FLockError);
        } else {
            self->Execute();
        }
    } catch (const std::exception& e) {
        // A step reports its own errors; whatever escapes the run ends it, shown only in the
        // run's outcome.
        outcome.Escaped = e.what();
    } catch (...) {
        outcome.Escaped = "unknown error";
    }
    self->_Finalizar = true;
    outcome.Ended = Now();
    self->FRun.End = outcome.Ended;
    outcome.MemoErrors = self->FMemoErrors;
    outcome.LogErrors = ErrorLinesOfThisThread() - logErrorsBefore;
    // The channel's status (not in a dry run, which changes nothing in state/); a failure to
    // write it goes to the error log and leaves the run as it was.
    if (!DryRunSink()) {
        try {
            SaveChannelRun(self->FChannel, self->FRun);
        } catch (const std::exception& e) {
            try {
                WriteErrorLog(std::string("Erro ao gravar a situação do canal ") +
                              ChannelName(self->FChannel) + " - " + e.what());
            } catch (...) {
            }
        }
    }
    if (self->_Frm) {
        self->_Frm->RunEnded(self->FChannel, self->FRun);
        self->_Frm->RunEnded(self->FChannel, outcome);
    }
    notice.reset();
    // The thread held the last strong reference: the worker frees itself here.
    self.reset();
}

void TChannelThread::ReportLine(const std::string& message) {
    NoteStepLine(message);  // an error line of the running step
    if (StartsWith(message, "Erro")) ++FMemoErrors;
    if (_Frm) _Frm->ReportLine(FChannel, FormatDateTime("hh:nn:ss", Now()) + " - " + message);
}

void TChannelThread::ReportRawLine(const std::string& line) {
    NoteStepLine(line);
    if (StartsWith(line, "Erro")) ++FMemoErrors;
    if (_Frm) _Frm->ReportLine(FChannel, line);
}

void TChannelThread::ReportStatus(const std::string& text) {
    if (_Frm) _Frm->ReportStatus(FChannel, text);
}

void TChannelThread::ReportMax(int value) {
    if (_Frm) _Frm->ReportMax(FChannel, value);
}

void TChannelThread::ReportPosition(int value) {
    if (_Frm) _Frm->ReportPosition(FChannel, value);
}

}  // namespace qv
