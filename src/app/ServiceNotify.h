#pragma once
// The service manager's view of the program: systemd's notification protocol (sd_notify(3)).
// Under systemd (Type=notify) the program says when its start-up is done (READY=1), shows the
// outcome of the last run in `systemctl status` (STATUS=...), and keeps the unit's watchdog
// (WatchdogSec=) alive with WATCHDOG=1 for as long as no running worker is stuck. Without systemd
// (no NOTIFY_SOCKET in the environment: the window, a plain shell) none of this does anything.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/Channel.h"

namespace qv {

class TfrmQuorvel;

// Sends the protocol's datagrams to the socket named by NOTIFY_SOCKET: a path, or an abstract
// socket when the name begins with "@". The watchdog interval is WATCHDOG_USEC, when
// WATCHDOG_PID is absent or names this process.
class TServiceNotifier {
public:
    TServiceNotifier() = default;  // disabled: sends nothing
    static TServiceNotifier FromEnvironment();

    bool Enabled() const { return !FSocket.empty(); }
    // The interval systemd expects a keep-alive within; zero when no watchdog is asked for.
    std::chrono::microseconds WatchdogInterval() const { return FWatchdog; }
    // One datagram of newline-separated assignments ("READY=1\nSTATUS=..."). False when disabled
    // or when the datagram could not be sent (the program goes on as it was).
    bool Send(const std::string& assignments) const;

private:
    std::string FSocket;
    std::chrono::microseconds FWatchdog{0};
};

// The watchdog's judge and the notifications of a running agent. Each channel whose worker runs
// must report something (a memo line, a status, a progress position) within `stallLimit`; the
// first time one has not, one line naming the channel goes to `journal` (standard error: the
// journal) and to the day's log, STATUS says which channel hangs, and no WATCHDOG=1 is sent again,
// so systemd finds the watchdog expired and restarts the service.
class TServiceWatchdog {
public:
    TServiceWatchdog(TfrmQuorvel& frm, TServiceNotifier notifier, std::chrono::seconds stallLimit,
                     std::function<void(const std::string&)> journal);

    const TServiceNotifier& Notifier() const { return FNotifier; }
    // Start-up is done: READY=1 with the status given.
    void Ready(const std::string& status);
    // A run ended with this outcome line (any thread): shown as the service's STATUS.
    void Status(const std::string& line);
    // Sends the keep-alive when one is due and no worker is stuck; returns how long the caller
    // may wait before calling again (a long time when there is no watchdog or it has been let go).
    std::chrono::milliseconds Tick();
    // The channel found stuck, once one has been.
    std::optional<TChannel> Stalled() const { return FStalled; }

private:
    TfrmQuorvel& FFrm;
    TServiceNotifier FNotifier;
    std::chrono::seconds FLimit;
    std::function<void(const std::string&)> FJournal;
    std::chrono::steady_clock::time_point FNextPing{};
    std::optional<TChannel> FStalled;
};

}  // namespace qv
