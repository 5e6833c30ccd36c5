// thread.cpp - starting, guarding, stopping and joining threads.
#include "platform/thread.h"

#include <cstdio>
#include <exception>

namespace platform {
namespace {

std::atomic<ThreadErrorHandler> g_handler{nullptr};

void Report(std::string_view where, const std::string& what) {
  if (const ThreadErrorHandler handler = g_handler.load()) {
    try {
      handler(std::string(where), what);
      return;
    } catch (...) {
      // The handler itself failed: fall through to standard error.
    }
  }
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(where.size()), where.data(), what.c_str());
}

}  // namespace

void SetThreadErrorHandler(ThreadErrorHandler handler) { g_handler = handler; }

bool RunGuarded(std::string_view where, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& error) {
    Report(where, error.what());
  } catch (...) {
    Report(where, "an unknown error");
  }
  return false;
}

std::thread StartThread(std::string where, std::function<void()> body) {
  return std::thread([where = std::move(where), body = std::move(body)] { RunGuarded(where, body); });
}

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
  thread_ = StartThread(ThreadName(), [this] {
    struct Done {
      std::atomic<bool>& running;
      ~Done() { running = false; }
    } done{running_};
    Event_Run();
  });
}

void Thread::Stop() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  WakeForStop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform
