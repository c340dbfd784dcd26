/*
 * Keeps the process-wide dry-run sink as an atomic pointer, read at each send.
 */
#include "shared/DryRun.h"

#include <atomic>

namespace qv {
namespace {
std::atomic<IDryRunSink*> gSink{nullptr};
}

IDryRunSink* DryRunSink() {
    return gSink.load();
}

void SetDryRunSink(IDryRunSink* sink) {
    gSink = sink;
}

}  // namespace qv
