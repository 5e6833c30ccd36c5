// quit_signals.h - SIGTERM and SIGINT, which ask the program to quit, turned
// into bytes on a socket that an event loop watches for reading.
//
// The handler only sends one byte (without blocking, errno kept), so it is
// safe whatever the program was doing when the signal came; the event loop
// takes the bytes and quits. The socket pair is made once and kept for the
// program's life.
#pragma once

namespace platform {

/// Catches SIGTERM and SIGINT from now on and unblocks them on the calling
/// thread (a program started with them blocked would never see its Quit);
/// false, with nothing changed, when the socket pair cannot be made.
bool CatchQuitSignals();
/// The socket to watch for reading: a byte comes on it for each signal
/// caught; -1 before CatchQuitSignals() succeeded.
int QuitSignalSocket();
/// Takes the bytes of the signals caught since the last look; true when
/// there was one.
bool TakeQuitSignals();
/// SIGTERM and SIGINT take their default action again.
void ReleaseQuitSignals();

}  // namespace platform
