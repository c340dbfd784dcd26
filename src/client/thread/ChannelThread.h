#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/Channel.h"
#include "app/Platform.h"
#include "app/SyncSettings.h"
#include "shared/DBConnection.h"
#include "shared/DryRun.h"
#include "shared/Exceptions.h"
#include "shared/StepOutcome.h"

namespace qv {

class TfrmQuorvel;
class THeldRecords;

// Raised when a worker is created while another worker of its channel still runs: in this
// process or another one on the same home folder (the channel's lock file is held), or in another
// agent on any machine working on the same ERP database (the channel's database lock is held).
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
// (lock/<channel>.lock in the home folder) and, on a connection of its own to the ERP database,
// the channel's session-level advisory lock (taken with pg_try_advisory_lock, so two agents with
// different home folders never run one channel on one database at once); constructing a second one
// while either is held raises EChannelBusy. When the database cannot be reached for its lock, the
// worker still starts, reports the error as a memo line and runs no step. The window counts its
// live workers and waits for them when destroyed, since they report into it.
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
    // The program is stopping: sets _Finalizar, so that no step not yet begun runs (the step
    // running ends its record), and marks the run's outcome as ended early by the stop.
    void Stop();
    // Starts the run of a worker created suspended (once; later calls do nothing).
    void Start();

protected:
    TChannelThread(bool CreateSuspended, TfrmQuorvel* AForm, TChannel channel);

    // The run: the worker's steps in their fixed order.
    virtual void Execute() = 0;

    // The worker's preparation failed before any step: recorded in the run's status as a
    // "Preparação" step with the line given (nothing is shown or logged by this).
    void PreparationFailed(const std::string& line) {
        FRun.Steps.push_back({"Preparação", TStepResult::Failed, line, 1, {}});
    }

    // The counts of records failing run after run (state/held.json) as this run sees them, read
    // again from the disk at each call: one view for the whole run, so that a record two steps
    // of the run send (the inserted and the updated products) counts one failed run, not two.
    THeldRecords& HeldOfRun();

    // Memo line: the time of day "hh:mm:ss", " - " and the message (the time taken now).
    void ReportLine(const std::string& message);
    // Memo line as given, without the time in front.
    void ReportRawLine(const std::string& line);
    void ReportStatus(const std::string& text);
    void ReportMax(int value);
    void ReportPosition(int value);

    // What a step does to the peers: a dry run runs the uploads only (their requests written
    // down instead of sent) and lists the downloads as what it would ask.
    enum class TStepKind { Other, Upload, Download };
    // One step of a run: the switch that enables it (none: the step always runs), the procedure,
    // the name the operator's status shows, its kind and, for a download, the resource it asks.
    template <class T>
    struct TStep {
        bool TSyncSettings::*Switch;
        void (T::*Proc)();
        const char* Name = "";
        TStepKind Kind = TStepKind::Other;
        const char* Resource = "";
    };
    // Runs the steps in order, each only while _Finalizar is false and its switch (if any) is on;
    // the outcome of every step whose switch is on goes into the run's record.
    template <class T>
    void RunSteps(T* self, const std::vector<TStep<T>>& steps) {
        for (const auto& s : steps) {
            if (s.Switch && !(SyncSettings().*(s.Switch))) continue;
            FRun.Steps.push_back({});
            TStepOutcome& o = FRun.Steps.back();
            o.Step = s.Name;
            if (_Finalizar) {
                o.Result = TStepResult::Skipped;
                continue;
            }
            if (DryRunSink() && s.Kind != TStepKind::Upload) {
                o.Result = s.Kind == TStepKind::Download ? TStepResult::WouldAsk : TStepResult::NotRun;
                o.Error = s.Resource;
                continue;
            }
            TStepScope scope(o);
            try {
                (self->*(s.Proc))();
            } catch (const std::exception& e) {
                if (o.ErrorLines++ == 0) o.Error = e.what();
                o.Result = TStepResult::Failed;
                throw;
            }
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
    // Takes the channel's advisory lock on the ERP database; EChannelBusy when another session
    // holds it. Without a database in the settings there is nothing to share and nothing is taken.
    void LockDatabase();
    const TChannel FChannel;
    TChannelRun FRun;  // this run's record
    std::atomic<int> FMemoErrors{0};  // memo lines of this run that are error lines
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FStopAsked{false};
    TChannelLock FLock;
    IDBConnectionPtr FLockConnection;  // holds the advisory lock; closing it releases the lock
    std::string FLockError;            // why the advisory lock could not be asked for
    std::unique_ptr<THeldRecords> FHeldRun;
};

// The advisory lock of a channel on the ERP database: the pair (kAdvisoryLockClass, channel
// index + 1) of pg_try_advisory_lock(int, int), a key space apart from single-number keys.
constexpr int kAdvisoryLockClass = 0x51564C43;  // "QVLC"
int AdvisoryLockKey(TChannel c);

// "The channel Pedidos is already running.": why a start of the channel was refused.
std::string ChannelBusyText(TChannel c);

// Waits until the threads of the workers started for `owner` have wholly ended. A worker tells its
// window it is gone before its thread has finished (the thread's own storage, that of the libraries
// it used, is freed after that): a window that goes, and the program that ends after it, wait
// here so that no thread is still ending while the program's own data is destroyed.
void JoinChannelThreads(const TfrmQuorvel* owner);

}  // namespace qv
