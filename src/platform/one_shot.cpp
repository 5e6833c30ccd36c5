// one_shot.cpp - OneShotThreads.
#include "platform/one_shot.h"

#include "platform/thread.h"

namespace platform {

OneShotThreads::~OneShotThreads() { JoinAll(); }

void OneShotThreads::Start(std::string where, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // Ended threads are joined and dropped here, under the lock, so the list holds only live or
  // just-ended threads; a set flag means the body has returned, so the join waits only for the
  // thread's exit.
  threads_.remove_if([](Entry& entry) {
    if (!entry.done->load()) return false;
    entry.thread.join();
    return true;
  });
  threads_.push_back({StartThread(std::move(where),
                                  [body = std::move(body), done] {
                                    // The flag is set in a destructor so that it is set even when
                                    // body() throws.
                                    struct Done {
                                      std::atomic<bool>& flag;
                                      ~Done() { flag = true; }
                                    } mark{*done};
                                    body();
                                  }),
                      done});
}

void OneShotThreads::JoinAll() {
  for (;;) {
    std::list<Entry> threads;
    {
      std::lock_guard lock(mutex_);
      // Joining happens outside the lock, so a body that calls Start() cannot deadlock against
      // JoinAll().
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (Entry& entry : threads) entry.thread.join();  // a body may have started another
  }
}

int OneShotThreads::Running() const {
  std::lock_guard lock(mutex_);
  int running = 0;
  // Threads that have ended but are not yet joined are not counted.
  for (const Entry& entry : threads_) running += entry.done->load() ? 0 : 1;
  return running;
}

}  // namespace platform
