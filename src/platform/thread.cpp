// thread.cpp - starting, stopping and joining a worker thread.
#include "platform/thread.h"

namespace platform {

Thread::~Thread() {
  // A derived class has already stopped the body; this only reaps it.
  if (thread_.joinable()) thread_.join();
}

void Thread::Run() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  if (thread_.joinable()) thread_.join();
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] {
    Event_Run();
    running_ = false;
  });
}

void Thread::Stop() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  WakeForStop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform
