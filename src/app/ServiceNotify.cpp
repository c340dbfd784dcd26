#include "app/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "app/FrmQuorvel.h"
#include "shared/ErrorLog.h"

namespace qv {

TServiceNotifier TServiceNotifier::FromEnvironment() {
    TServiceNotifier n;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return n;
    // Only a path or an abstract name: a vsock address ("vsock:...") is not this program's case.
    if (socket[0] != '/' && socket[0] != '@') return n;
    n.FSocket = socket;
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    if (usec && *usec &&
        (!pid || !*pid || std::strtoll(pid, nullptr, 10) == static_cast<long long>(::getpid()))) {
        char* end = nullptr;
        const long long v = std::strtoll(usec, &end, 10);
        if (end && *end == '\0' && v > 0) n.FWatchdog = std::chrono::microseconds(v);
    }
    return n;
}

bool TServiceNotifier::Send(const std::string& assignments) const {
    if (FSocket.empty()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (FSocket.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, FSocket.data(), FSocket.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + FSocket.size());
    if (FSocket[0] == '@')
        addr.sun_path[0] = '\0';  // an abstract name: no terminating zero counted
    else
        ++len;
    // Never waits: a manager that reads slowly (its queue full) loses a datagram rather than
    // stopping the program's timers or a worker's last report.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const ssize_t n = ::sendto(fd, assignments.data(), assignments.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), len);
    ::close(fd);
    return n == static_cast<ssize_t>(assignments.size());
}

namespace {
// A status is one line of the protocol: line breaks would start new assignments.
std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}
}  // namespace

TServiceWatchdog::TServiceWatchdog(TfrmQuorvel& frm, TServiceNotifier notifier,
                                   std::chrono::seconds stallLimit,
                                   std::function<void(const std::string&)> journal)
    : FFrm(frm), FNotifier(std::move(notifier)), FLimit(stallLimit), FJournal(std::move(journal)) {}

void TServiceWatchdog::Ready(const std::string& status) {
    FNotifier.Send("READY=1\nSTATUS=" + OneLine(status));
    FNextPing = std::chrono::steady_clock::now();
}

void TServiceWatchdog::Status(const std::string& line) {
    FNotifier.Send("STATUS=" + OneLine(line));
}

std::chrono::milliseconds TServiceWatchdog::Tick() {
    using namespace std::chrono;
    constexpr milliseconds kIdle = hours(1);
    const microseconds interval = FNotifier.WatchdogInterval();
    if (!FNotifier.Enabled() || interval.count() == 0 || FStalled) return kIdle;
    const auto now = steady_clock::now();
    if (const auto stuck = FFrm.StalledChannel(FLimit)) {
        FStalled = stuck;
        const std::string line = std::string("The channel ") + ChannelName(*stuck) +
                                 " has reported nothing for " + std::to_string(FLimit.count()) +
                                 " s (QUORVEL WorkerStallLimit): its worker hangs; the watchdog is no longer "
                                 "kept alive, so the service will be restarted";
        if (FJournal) FJournal(line);
        try {
            WriteErrorLog(line);
        } catch (const std::exception&) {
            // an unwritable log shows itself on standard error (see WriteErrorLog)
        }
        FNotifier.Send("STATUS=" + line);
        return kIdle;
    }
    if (now >= FNextPing) {
        FNotifier.Send("WATCHDOG=1");
        // Twice per interval, as systemd advises: a late wake-up still pings in time.
        FNextPing = now + duration_cast<steady_clock::duration>(interval / 2);
    }
    // The next ping, or sooner so that a worker stuck meanwhile stops the pings within a second.
    const auto untilPing = duration_cast<milliseconds>(FNextPing - now);
    return std::max(milliseconds(1), std::min(untilPing, milliseconds(1000)));
}

}  // namespace qv
