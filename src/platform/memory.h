// memory.h - giving the memory allocator's free pages back to the system.
//
// The C library's allocator keeps the pages of blocks that were freed. After a
// burst of mail (hundreds of messages waiting in the queues while the scanners
// catch up, each record holding its header block) the records are gone once
// the queues drain, but their pages stay with the program: its resident memory
// would stay at the burst's height. ReturnFreeMemory() hands every whole free
// page of every allocator arena back to the system.
//
// BUGS: only the GNU C library's allocator is asked; with another allocator
// (a sanitizer's, another C library) it does nothing.
#pragma once

namespace platform {

/// Gives the allocator's whole free pages back to the system; true when some
/// memory went back.
bool ReturnFreeMemory();

}  // namespace platform
