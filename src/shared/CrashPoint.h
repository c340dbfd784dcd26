#pragma once
#include <functional>
#include <string>

namespace qv {

// Named places in the program where a power cut or a kill matters most (between writing a
// received record to the disk, making it visible and committing it to the ERP). A test installs a
// hook that ends the process at one of them, as a crash would, and then proves that the next run
// loses nothing and writes nothing twice. In the program no hook is installed and every point
// does nothing.
using TCrashHook = std::function<void(const std::string& point)>;

// Installs the hook (an empty one removes it).
void SetCrashHook(TCrashHook hook);
// Calls the hook, if any, with the point's name.
void CrashPoint(const char* point);

}  // namespace qv
