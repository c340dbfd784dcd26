#include "client/thread/UThreadBase.h"

#include <thread>

#include "app/FrmQuorvel.h"
#include "shared/Clock.h"
#include "shared/DateTime.h"
#include "shared/ErrorLog.h"

namespace qv {

TChannelThread::TChannelThread(bool /*CreateSuspended*/, TfrmQuorvel* AForm, TChannel channel)
    : _Frm(AForm), FChannel(channel) {
    if (!FLock.TryAcquire(ChannelKey(channel)))
        throw EChannelBusy(std::string("O canal ") + ChannelName(channel) + " já está em execução.");
    if (_Frm) _Frm->WorkerCreated(FChannel);
}

TChannelThread::~TChannelThread() {
    // The lock goes first, so that a start waiting for this channel finds it free.
    FLock.Release();
    if (_Frm) _Frm->WorkerDestroyed(FChannel);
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
    {
        // A log that cannot be written shows itself once in this run: memo and standard error.
        TChannelThread* worker = self.get();
        TLogFailureNotice notice(ChannelName(self->FChannel),
                                 [worker](const std::string& line) { worker->ReportLine(line); });
        try {
            self->Execute();
        } catch (...) {
            // A step reports its own errors; whatever escapes the run ends it silently.
        }
    }
    self->_Finalizar = true;
    // The thread held the last strong reference: the worker frees itself here.
    self.reset();
}

void TChannelThread::ReportLine(const std::string& message) {
    if (_Frm) _Frm->ReportLine(FChannel, FormatDateTime("hh:nn:ss", Now()) + " - " + message);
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
