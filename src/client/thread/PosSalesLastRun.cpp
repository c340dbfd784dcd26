#include "client/thread/PosSalesLastRun.h"

#include <mutex>

namespace qv {

namespace {
std::mutex gMutex;
TDateTime gLastRun;  // 00:00:00
}  // namespace

TDateTime PosSalesLastRun() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLastRun;
}

void SetPosSalesLastRun(TDateTime moment) {
    const TDateTime t = TimeOf(moment);
    std::lock_guard<std::mutex> lock(gMutex);
    gLastRun = t;
}

void ResetPosSalesLastRun() {
    std::lock_guard<std::mutex> lock(gMutex);
    gLastRun = TDateTime();
}

}  // namespace qv
