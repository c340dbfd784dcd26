#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/Channel.h"
#include "app/Platform.h"
#include "app/SyncSettings.h"
#include "shared/Exceptions.h"

namespace qv {

class TfrmQuorvel;

// Raised when a worker is created while another worker of its channel still runs (in this
// process or another one: the channel's lock file is held).
class EChannelBusy : public Exception {
public:
    using Exception::Exception;
};

// What the four channel workers share: the window that created them (`_Frm`), the stop flag
// (`_Finalizar`), the run on a thread of its own that frees the worker when it ends, and the
// reporting helpers that write into the worker's own channel column.
//
// A worker is made with its class's Create(CreateSuspended, AForm) and owned by its own thread
// while it runs: the window keeps only a weak reference, so the worker (and whatever its
// destructor frees) is gone as soon as its run has ended.
//
// From construction to destruction a worker holds the exclusive lock of its channel
// (lock/<channel>.lock in the home folder); constructing a second one while the first exists
// raises EChannelBusy. The window counts its live workers and waits for them when destroyed,
// since they report into it.
class TChannelThread : public std::enable_shared_from_this<TChannelThread> {
public:
    virtual ~TChannelThread();
    TChannelThread(const TChannelThread&) = delete;
    TChannelThread& operator=(const TChannelThread&) = delete;

    // The window that created the worker; every report goes to its column of this channel.
    TfrmQuorvel* const _Frm;
    // Stop flag: false at creation; a step that must end the run sets it; always true once the
    // run has ended. Setting it from outside makes the worker skip every step not yet begun.
    std::atomic<bool> _Finalizar{false};

    TChannel Channel() const { return FChannel; }
    // Starts the run of a worker created suspended (once; later calls do nothing).
    void Start();

protected:
    TChannelThread(bool CreateSuspended, TfrmQuorvel* AForm, TChannel channel);

    // The run: the worker's steps in their fixed order.
    virtual void Execute() = 0;

    // Memo line: the time of day "hh:mm:ss", " - " and the message (the time taken now).
    void ReportLine(const std::string& message);
    void ReportStatus(const std::string& text);
    void ReportMax(int value);
    void ReportPosition(int value);

    // One step of a run: the switch that enables it and the procedure.
    template <class T>
    struct TStep {
        bool TSyncSettings::*Switch;
        void (T::*Proc)();
    };
    // Runs the steps in order, each only while _Finalizar is false and its switch is on.
    template <class T>
    void RunSteps(T* self, const std::vector<TStep<T>>& steps) {
        for (const auto& s : steps) {
            if (_Finalizar) break;
            if (SyncSettings().*(s.Switch)) (self->*(s.Proc))();
        }
    }

    // Finishes construction: called by the classes' Create once the object is whole, starting
    // the run unless a suspended start was asked for.
    template <class T>
    static std::shared_ptr<T> Launch(std::shared_ptr<T> worker, bool CreateSuspended) {
        if (!CreateSuspended) worker->Start();
        return worker;
    }

private:
    static void Run(std::shared_ptr<TChannelThread> self);
    const TChannel FChannel;
    std::atomic<int> FMemoErrors{0};  // memo lines of this run that are error lines
    std::atomic<bool> FStarted{false};
    TChannelLock FLock;
};

}  // namespace qv
