/*
 * Runs a one-connection-at-a-time HTTP server on a loopback port that the kernel picks, serving
 * from a background thread started by the constructor. Serve polls the listening socket and hands
 * each accepted connection to Answer, which reads and discards one request and then streams the
 * head, repeated items and the tail. FSent, FPauses, FConnections and FTailAt are written by the
 * server thread and read by the test thread, so they are atomics or guarded by FMutex. The
 * destructor sets FStop and joins the thread before closing the listening socket.
 */
#include "support/StreamingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace qvtest {

StreamingServer::StreamingServer(std::string head, std::string item, uint64_t total, std::string tail,
                                 std::string separator)
    : FHead(std::move(head)),
      FItem(std::move(item)),
      FTail(std::move(tail)),
      FSeparator(std::move(separator)),
      FTotal(total) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    if (FListen < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one, so Port()
    // is valid as soon as the constructor returns.
    a.sin_port = 0;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 8) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // Started last, once FPort and the socket are ready, because Serve uses both immediately.
    FThread = std::thread(&StreamingServer::Serve, this);
}

StreamingServer::~StreamingServer() {
    // Serve polls with a 100 ms timeout and the item loop checks FStop, so an endless stream also
    // ends here and the join returns.
    FStop = true;
    if (FThread.joinable()) FThread.join();
    ::close(FListen);
}

void StreamingServer::Serve() {
    while (!FStop) {
        pollfd p{FListen, POLLIN, 0};
        // A timeout or an interrupted poll just goes round again, which is how FStop is seen
        // without a connection arriving.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept(FListen, nullptr, nullptr);
        if (fd < 0) continue;
        ++FConnections;
        Answer(fd);
        ::close(fd);
    }
}

void StreamingServer::Answer(int fd) {
    // The request: headers, then as many body bytes as Content-Length says.
    std::string in;
    char buf[4096];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        end = in.find("\r\n\r\n");
    }
    size_t length = 0;
    // Headers are lowercased so that Content-Length is found whatever its case; 15 is the length
    // of "content-length:", and strtoul skips the spaces after it.
    std::string lower = in.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (const auto cl = lower.find("content-length:"); cl != std::string::npos)
        length = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
    // The body is read to its end and dropped. A client that closes early gets no reply.
    while (in.size() < end + 4 + length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
    }

    const std::string status =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL keeps a client that has gone away from raising SIGPIPE in the test process; the
    // status line is not counted in FSent.
    if (::send(fd, status.data(), status.size(), MSG_NOSIGNAL) < 0) return;
    uint64_t sent = 0;
    FSent = 0;
    auto write = [&](const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t w = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return false;  // the client went away
            done += static_cast<size_t>(w);
            sent += static_cast<uint64_t>(w);
            FSent = sent;
        }
        return true;
    };
    if (!write(FHead)) return;
    // items gathered into blocks of about 64 KiB
    std::string unit = FSeparator + FItem;
    std::string block;
    bool first = true;
    FPauses = 0;
    // The tail's size is counted in advance, so the whole body reaches at least FTotal. Example:
    // head 5, item 20, separator 1, tail 10, total 100: block grows 20, 41, 62, 83, 104; at 104, 5
    // + 104 + 10 = 119 is not below 100, so the body is 119 bytes.
    while (!FStop && (FTotal == 0 || sent + block.size() + FTail.size() < FTotal)) {
        if (first) {
            block += FItem;
            first = false;
        } else {
            block += unit;
        }
        // With an item pause each item is flushed alone, so the client sees the body arrive piece
        // by piece.
        if (block.size() >= 64 * 1024 || FItemPause.count() > 0) {
            if (!write(block)) return;
            block.clear();
        }
        if (FItemPause.count() > 0) {
            std::this_thread::sleep_for(FItemPause);
            ++FPauses;
        }
    }
    if (!write(block)) return;
    if (FPause.count() > 0) std::this_thread::sleep_for(FPause);
    {
        // A time_point is not atomic, so TailSentAt reads it under the same mutex.
        std::lock_guard<std::mutex> lock(FMutex);
        FTailAt = std::chrono::steady_clock::now();
    }
    write(FTail);
}

}  // namespace qvtest
