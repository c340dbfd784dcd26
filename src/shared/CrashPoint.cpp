/*
 * Stores the hook behind a shared pointer; CrashPoint copies it under the lock and calls it
 * outside, so a hook may itself call SetCrashHook without deadlocking.
 */
#include "shared/CrashPoint.h"

#include <memory>
#include <mutex>

namespace qv {

namespace {

std::mutex gHookMutex;
std::shared_ptr<const TCrashHook> gHook;

}  // namespace

void SetCrashHook(TCrashHook hook) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gHook = hook ? std::make_shared<const TCrashHook>(std::move(hook)) : nullptr;
}

void CrashPoint(const char* point) {
    std::shared_ptr<const TCrashHook> hook;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        hook = gHook;
    }
    if (hook) (*hook)(point);
}

}  // namespace qv
