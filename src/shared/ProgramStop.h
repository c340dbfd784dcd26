#pragma once
// The program's stop, asked by a signal or by closing the window: process-wide, set once and
// never cleared. Workers start no new step once it is set, and an HTTP transfer in flight is cut
// (HttpExchange raises ETransferStopped).

namespace qv {

// Asks every part of the program to stop. Safe from a signal handler (one lock-free store).
void RequestProgramStop() noexcept;
bool ProgramStopRequested() noexcept;

}  // namespace qv
