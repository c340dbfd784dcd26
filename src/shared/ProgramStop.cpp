/*
 * Holds the process-wide stop flag in one lock-free atomic: RequestProgramStop sets it,
 * ProgramStopRequested reads it.
 */
#include "shared/ProgramStop.h"

#include <atomic>

namespace qv {
namespace {
std::atomic<bool> gStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
}  // namespace

void RequestProgramStop() noexcept {
    gStop.store(true);
}

bool ProgramStopRequested() noexcept {
    return gStop.load();
}

}  // namespace qv
