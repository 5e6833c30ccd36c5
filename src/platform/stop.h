// stop.h - the stop request of the work that runs on the calling thread.
//
// Every job of the runner (jobs.h) and every long-lived thread (thread.h) runs
// with a stop request of its own; the code it calls, however deep, asks here
// whether to give up: the process clock's sleeps end at once, HTTP transfers
// and polled child processes are cancelled. A thread that runs no such work
// has a stop request that is never made.
#pragma once

#include <stop_token>

namespace platform {

/// The stop request of the work running on the calling thread.
std::stop_token ThisThreadStop();

/// Whether the work on the calling thread was asked to stop.
bool Stopping();

/// Makes `stop` the calling thread's stop request while it lives; the one
/// before comes back after.
class StopScope {
 public:
  explicit StopScope(std::stop_token stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace platform
