// process_waiting.h - the intake thread that takes message files from the mail
// server's "Received Mail".
//
// Each cycle: at 00:00 the nightly log archive and the daily maintenance (when
// `Logging` is on and `last_archive` is not today); when files wait, the list
// files are brought up to date; then up to 50 entries are taken, from the
// highest position down: a visible regular file is moved into "Temp" and
// made into a Message (Message::Create makes the intake decision), a visible
// item of any other kind (link, FIFO, folder, ...) is handed to Message::Create
// where it lies and set aside in "Corrupted" unopened, a hidden one is
// deleted. After each entry the thread pauses 100 ms; after a cycle that leaves
// nothing to take, 1000 ms. Once messages were taken in and both queues are
// empty, the allocator's free pages go back to the system (platform/memory.h)
// before that pause, or in a steady stream after every 50 messages. Every
// pause goes through platform::GetClock().
//
// Failure policy: the thread never dies. A file that cannot be moved into
// "Temp" stays in "Received Mail", is logged once at level 1 and is tried
// again once per cycle, without holding back the others or keeping the thread
// from pausing. An error while one file is taken in is logged at level 1; the
// file stays in "Temp", from where the next start returns it to "Received
// Mail".
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "platform/thread.h"

class ProcessWaiting : public platform::Thread {
 protected:
  std::string ThreadName() const override { return "Intake Thread"; }

 public:
  /// Most entries taken in one cycle.
  static constexpr size_t kBatchSize = 50;

  ProcessWaiting() = default;
  /// Stop() asks the thread to end after the entry it is on, and waits for it.
  ~ProcessWaiting() override;

  /// The thread's body: Cycle() until Stop().
  void Event_Run() override;
  /// One cycle (nightly trigger, lists, batch, idle pause). Returns false when
  /// the thread should end.
  bool Cycle();
  /// Makes the Message for a file in "Temp", pauses 100 ms, lets go of it.
  void DispatchFile(const std::filesystem::path& file);

 private:
  void NightlyTrigger();
  /// Moves one visible entry into "Temp" and dispatches it.
  void TakeIn(const std::filesystem::path& entry);

  /// Names in "Received Mail" that could not be handled (logged once each).
  std::set<std::string> stuck_;
  /// Messages taken in since the allocator's free pages last went back to the
  /// system (platform::ReturnFreeMemory, with both queues empty).
  size_t takenSinceReturn_ = 0;
};
