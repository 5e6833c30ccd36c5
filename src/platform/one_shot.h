// one_shot.h - one-shot threads: each Start() runs a body on a thread of its
// own (platform::StartThread, so nothing it throws ends the program) and
// returns at once; nobody waits for it but JoinAll() (at quit, in tests).
// Threads that have ended are joined at the next Start().
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class OneShotThreads {
 public:
  OneShotThreads() = default;
  /// JoinAll().
  ~OneShotThreads();
  OneShotThreads(const OneShotThreads&) = delete;
  OneShotThreads& operator=(const OneShotThreads&) = delete;

  /// Runs `body` on a new thread and returns at once; `where` names it in
  /// error reports.
  void Start(std::string where, std::function<void()> body);
  /// Waits until every started body has returned.
  void JoinAll();
  /// Bodies started and not yet returned.
  int Running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex_;
  std::list<Entry> threads_;
};

}  // namespace platform
