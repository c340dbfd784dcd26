#pragma once
#include <memory>

#include "shared/DateTime.h"

namespace qv {

// Every reading of the local date and time goes through one clock, so that tests can set the
// time (midnight, the opening window's bounds, a token's age) instead of waiting for it.
class IClock {
public:
    virtual ~IClock() = default;
    virtual TDateTime Now() = 0;  // local date and time
};

class TSystemClock : public IClock {
public:
    TDateTime Now() override;
};

// A clock that stands still until told otherwise.
class TFixedClock : public IClock {
public:
    explicit TFixedClock(TDateTime t = TDateTime()) : FNow(t) {}
    TDateTime Now() override;
    void Set(TDateTime t);
    void AddSeconds(double s);

private:
    TDateTime FNow;
};

// The process-wide clock (the system clock unless replaced).
TDateTime Now();
// Replace the process-wide clock; nullptr restores the system clock.
void SetClock(std::shared_ptr<IClock> clock);

}  // namespace qv
