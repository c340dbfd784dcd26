#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qvtest {

// A loopback HTTP server that answers every request with status 200 and a body it does not
// announce the length of: the head text, then the item repeated (with the separator between two
// items) until the body holds `total` bytes or more, then the tail, then it closes the
// connection. With `total` 0 the items go on without end, until the client goes away.
class StreamingServer {
public:
    StreamingServer(std::string head, std::string item, uint64_t total = 0, std::string tail = "",
                    std::string separator = "");
    ~StreamingServer();
    StreamingServer(const StreamingServer&) = delete;
    StreamingServer& operator=(const StreamingServer&) = delete;

    int Port() const { return FPort; }
    std::string PortText() const { return std::to_string(FPort); }
    // Body bytes written to the last connection before it ended.
    uint64_t BytesSent() const { return FSent; }
    int Connections() const { return FConnections; }
    // Waits this long after the items before sending the tail (set before the request).
    void PauseBeforeTail(std::chrono::milliseconds pause) { FPause = pause; }
    // Sends each item on its own, followed by this pause (set before the request): a reply that
    // keeps arriving slowly. Pauses() counts the pauses made for the last connection.
    void PauseBetweenItems(std::chrono::milliseconds pause) { FItemPause = pause; }
    int Pauses() const { return FPauses; }
    // When the last connection began sending its tail (after the pause).
    std::chrono::steady_clock::time_point TailSentAt() const {
        std::lock_guard<std::mutex> lock(FMutex);
        return FTailAt;
    }

private:
    void Serve();
    void Answer(int fd);

    std::string FHead, FItem, FTail, FSeparator;
    uint64_t FTotal;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<uint64_t> FSent{0};
    std::atomic<int> FConnections{0};
    std::chrono::milliseconds FPause{0};
    std::chrono::milliseconds FItemPause{0};
    std::atomic<int> FPauses{0};
    mutable std::mutex FMutex;
    std::chrono::steady_clock::time_point FTailAt;
    std::thread FThread;
};

}  // namespace qvtest
