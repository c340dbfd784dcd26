// The inbox's cost in a person download of 5,000 new persons (4.6 KB of JSON each, as the record
// writer gives them), on the disk of the home folder.
//
// Paired rounds, in the same run:
//   baseline   the persons written as JSON once (what the step spends to read and keep a reply
//              anyway: ObjectToJson of each record);
//   inbox      the reply kept (one atomic file, flushed) and then settled in ten batches of 500,
//              each batch leaving the inbox as it commits (a rewrite of the file, flushed), as the
//              person download does.
// Printed: the median of each and their ratio. Left out: the database (the batches' own writes)
// and the web request, which the person download adds to both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/thread/DurableDownload.h"
#include "records/Pessoa.h"
#include "shared/ObjectList.h"
#include "shared/RecordJson.h"
#include "support/TestSupport.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPersons = 5000;
constexpr int kBatch = 500;
constexpr int kRounds = 5;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    TObjectList<TPessoa> list;
    for (int i = 1; i <= kPersons; ++i) {
        TPessoa& p = list.Add();
        p.SetId(i);
        p.SetNome("Pessoa " + std::to_string(i));
        p.SetInsert("S");
        p.SetUpdate("N");
        p.SetFilial("001");
    }
    std::vector<double> base, inbox;
    size_t bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        qvtest::TempHome home;
        // baseline
        auto t0 = Clock::now();
        std::vector<TInbox::TRecord> records;
        records.reserve(kPersons);
        for (const TPessoa& p : list)
            records.push_back({std::to_string(p.Id()) + "/" + p.Filial(), ObjectToJson(p)});
        auto t1 = Clock::now();
        base.push_back(Seconds(t0, t1));
        // inbox
        t0 = Clock::now();
        TDurableDownload box("pessoa");
        box.Replay();
        const auto entries = box.Receive(records);
        if (round == 0)
            for (const auto& f : std::filesystem::directory_iterator(box.Inbox().Folder()))
                bytes += f.file_size();
        for (size_t i = 0; i < entries.size(); i += kBatch)
            box.Written(std::vector<TInbox::TEntry>(entries.begin() + i,
                                                    entries.begin() + std::min(entries.size(), i + kBatch)));
        box.Finish();
        t1 = Clock::now();
        inbox.push_back(Seconds(t0, t1));
        if (box.Inbox().Count() != 0) {
            std::fprintf(stderr, "records left in the inbox\n");
            return 1;
        }
    }
    const double b = Median(base), n = Median(inbox);
    std::printf("persons: %d, inbox files: %.1f MB, rounds: %d\n", kPersons, bytes / 1e6, kRounds);
    std::printf("baseline (records as JSON):          %.3f s\n", b);
    std::printf("inbox (kept, settled in %d batches): %.3f s\n", kPersons / kBatch, n);
    std::printf("ratio inbox / baseline:              %.2f\n", n / b);
    return 0;
}
