/*
 * Keeps one replaceable process-wide clock. Now copies the shared pointer under the lock and calls
 * the clock outside it, so SetClock may swap clocks during a reading; the old clock lives until
 * that reading ends.
 */
#include "shared/Clock.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace qv {
namespace {
std::mutex gClockMutex;
std::shared_ptr<IClock> gClock = std::make_shared<TSystemClock>();
std::mutex gFixedMutex;
}  // namespace

TDateTime TSystemClock::Now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    // The milliseconds are the remainder of the time since the epoch, the part to_time_t drops.
    const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    // A leap second's 60 is clamped to 59, which EncodeDateTime can hold.
    return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec > 59 ? 59 : tm.tm_sec, ms);
}

TDateTime TFixedClock::Now() {
    std::lock_guard<std::mutex> lock(gFixedMutex);
    return FNow;
}

void TFixedClock::Set(TDateTime t) {
    std::lock_guard<std::mutex> lock(gFixedMutex);
    FNow = t;
}

void TFixedClock::AddSeconds(double s) {
    std::lock_guard<std::mutex> lock(gFixedMutex);
    // Truncated to whole milliseconds: AddSeconds(1.0005) moves the clock by 1000 ms.
    FNow = FromMilliseconds(ToMilliseconds(FNow) + static_cast<int64_t>(s * 1000));
}

TDateTime Now() {
    std::shared_ptr<IClock> c;
    {
        std::lock_guard<std::mutex> lock(gClockMutex);
        c = gClock;
    }
    return c->Now();
}

void SetClock(std::shared_ptr<IClock> clock) {
    std::lock_guard<std::mutex> lock(gClockMutex);
    gClock = clock ? std::move(clock) : std::make_shared<TSystemClock>();
}

}  // namespace qv
