// Memory and time of reading a large web service reply, the whole path from the request to the
// "data" text a step receives (SiteRequest), against the former reading as a baseline in the same
// run: the reply gathered whole, parsed into a tree, "data" written from the tree.
//
//   reply_memory_bench [MiB ...]        (default: 50 200)
//
// The reply is a list of person-like records served over loopback by a separate process, without
// an announced length. Each measurement runs in a child process of its own, so that its peak
// resident memory (getrusage) is its own; baseline and new reading alternate in paired rounds.
// Left out: the step's own reading of the "data" text into records, which is the same either way.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "shared/AppConfig.h"
#include "shared/HttpClient.h"
#include "shared/JsonToolkit.h"
#include "shared/SiteRequest.h"
#include "support/StreamingServer.h"
#include "support/TestSupport.h"

namespace {

const char* const kHead = R"({"success":true,"data":{"ownsObjects":true,"listHelper":[)";
const char* const kItem =
    R"({"id":1234,"nome":"Jo\u00e3o da Concei\u00e7\u00e3o","cel1":"11999990000","cnpj":"123.456.789-09",)"
    R"("logradouro":"Rua das Ac\u00e1cias, 1500","obs":"cliente antigo \/ sem restri\u00e7\u00e3o","limite":1500.75,)"
    R"("dt_cadastro":"2024-05-17T00:00:00.000Z","insert":"S","update":"N"})";
const char* const kTail = "]}}";

long PeakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct TMeasure {
    long PeakMiB = 0;      // peak resident memory added by the reading
    double Seconds = 0;    // request to "data" text
    size_t ResultMiB = 0;  // size of the "data" text
};

// The reading before: the reply gathered whole, a tree of it, "data" written from the tree.
std::string ReadWhole(const std::string& port) {
    qv::THttpRequest request;
    request.Url = "http://127.0.0.1:" + port + "/sinc/RecebePessoa";
    request.Body = R"({"cnpj":"1","valor":"Recebe"})";
    const qv::THttpResponse response = qv::HttpExchange(request);
    boost::json::monotonic_resource arena;
    const qv::TJsonObject reply = qv::JsonParseObject(response.Body, &arena);
    const qv::TJsonValue* data = qv::JsonFind(reply, "data");
    return data ? qv::JsonToString(*data) : "";
}

// One reading in a child process; its figures come back through a pipe.
TMeasure Measure(bool baseline, const std::string& port) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const long before = PeakKiB();
        const auto t0 = std::chrono::steady_clock::now();
        std::string result;
        if (baseline) {
            result = ReadWhole(port);
        } else {
            result = qv::SiteRequest({"127.0.0.1", port}, "Recebe", "1", "RecebePessoa").result;
        }
        TMeasure m;
        m.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        m.PeakMiB = (PeakKiB() - before) / 1024;
        m.ResultMiB = result.size() >> 20;
        if (write(fds[1], &m, sizeof m) != sizeof m) _exit(2);
        _exit(result.empty() ? 3 : 0);
    }
    close(fds[1]);
    TMeasure m;
    const bool got = read(fds[0], &m, sizeof m) == sizeof m;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "measurement failed (status %d)\n", status);
        std::exit(1);
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {50, 200};

    qvtest::TempHome home(
        "[QUORVEL]\r\nWebServiceKey=K9x2Lm4Pq7\r\nHttpTimeout=600\r\nHttpMaxReply=4096\r\n");
    qv::LoadAppConfig();

    std::printf("%9s %-9s %10s %10s %9s %9s\n", "reply", "reading", "peak MiB", "per reply", "seconds",
                "data MiB");
    for (const int mib : sizes) {
        // The server runs in a process of its own, started before any thread of this one.
        int fds[2];
        if (pipe(fds) != 0) return 1;
        const pid_t server = fork();
        if (server == 0) {
            close(fds[0]);
            qvtest::StreamingServer s(kHead, kItem, static_cast<uint64_t>(mib) << 20, kTail, ",");
            const int port = s.Port();
            if (write(fds[1], &port, sizeof port) != sizeof port) _exit(2);
            pause();
            _exit(0);
        }
        close(fds[1]);
        int port = 0;
        if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
        close(fds[0]);
        const std::string portText = std::to_string(port);

        for (int round = 0; round < 3; ++round) {
            const TMeasure whole = Measure(true, portText);
            const TMeasure streamed = Measure(false, portText);
            for (const auto& [name, m] : {std::pair{"whole", whole}, std::pair{"streamed", streamed}})
                std::printf("%5d MiB %-9s %10ld %10.2f %9.2f %9zu\n", mib, name, m.PeakMiB,
                            static_cast<double>(m.PeakMiB) / mib, m.Seconds, m.ResultMiB);
            std::printf("%9s peak memory whole / streamed: %.2f, time: %.2f\n", "",
                        static_cast<double>(whole.PeakMiB) / std::max<long>(streamed.PeakMiB, 1),
                        whole.Seconds / streamed.Seconds);
        }
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    return 0;
}
