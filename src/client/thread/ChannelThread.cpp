#include "client/thread/ChannelThread.h"

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/ChannelStatus.h"
#include "app/FrmQuorvel.h"
#include "shared/Clock.h"
#include "shared/DateTime.h"
#include "shared/ErrorLog.h"
#include "shared/HeldRecords.h"
#include "shared/TextUtil.h"

namespace qv {

namespace {

// Every worker thread not yet joined, with the window it was started for.
struct TWorkerThread {
    const TfrmQuorvel* Owner;
    std::shared_ptr<std::atomic<bool>> Returned;  // its run has returned
    std::thread Thread;
};
// At the very end of the program a thread nobody waited for (a worker without a window) is let go
// rather than ending the program.
struct TWorkerThreads : std::vector<TWorkerThread> {
    ~TWorkerThreads() {
        for (TWorkerThread& w : *this)
            if (w.Thread.joinable()) w.Thread.detach();
    }
};
std::mutex gThreadsMutex;
TWorkerThreads gThreads;

// Takes out of the list the threads that `pick` chooses.
std::vector<std::thread> TakeThreads(const std::function<bool(const TWorkerThread&)>& pick) {
    std::vector<std::thread> out;
    std::lock_guard<std::mutex> lock(gThreadsMutex);
    for (auto it = gThreads.begin(); it != gThreads.end();) {
        if (pick(*it)) {
            out.push_back(std::move(it->Thread));
            it = gThreads.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

}  // namespace

void JoinChannelThreads(const TfrmQuorvel* owner) {
    for (std::thread& t : TakeThreads([owner](const TWorkerThread& w) { return w.Owner == owner; })) t.join();
}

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
    // The threads of earlier runs that have returned are joined (at most the moment their
    // thread's storage takes to be freed), so that the list stays short over the years.
    for (std::thread& t : TakeThreads([](const TWorkerThread& w) { return w.Returned->load(); })) t.join();
    try {
        auto returned = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(gThreadsMutex);
        gThreads.reserve(gThreads.size() + 1);  // nothing can fail once the thread runs
        std::thread thread([self = shared_from_this(), returned]() mutable {
            Run(std::move(self));
            returned->store(true);
        });
        gThreads.push_back({_Frm, std::move(returned), std::move(thread)});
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
    // A worker whose preparation failed (its connections) is already finished when it starts
    // (unless the program's stop came first).
    outcome.Prepared = !self->_Finalizar || self->FStopAsked;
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
    // Asked to stop while it still ran (a stop after the run's end changes nothing).
    outcome.Stopped = self->FStopAsked.exchange(true);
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

void TChannelThread::Stop() {
    if (_Finalizar) return;  // the run has ended, or ends by itself
    FStopAsked = true;
    _Finalizar = true;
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
