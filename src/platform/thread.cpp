// thread.cpp - starting, guarding, stopping and joining threads.
#include "platform/thread.h"

#include <cstdio>
#include <exception>

#include "platform/clock.h"
#include "platform/stop.h"

namespace platform {
namespace {

// Atomic so a handler can be installed from one thread while bodies on others read it.
std::atomic<ThreadErrorHandler> g_handler{nullptr};
std::atomic<ThreadErrorHandler> g_unhandled{nullptr};

// Uses the unhandled-error handler only when asked and one is set, else the general one; with
// neither, or when the handler throws, the text goes to standard error.
void Report(std::string_view where, const std::string& what, bool unhandled = false) {
  ThreadErrorHandler handler = unhandled ? g_unhandled.load() : nullptr;
  if (handler == nullptr) handler = g_handler.load();
  if (handler != nullptr) {
    try {
      handler(std::string(where), what);
      return;
    } catch (...) {
      // The handler itself failed: fall through to standard error.
    }
  }
  // The precision form prints exactly where.size() characters, because a string_view need not end
  // in a null.
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(where.size()), where.data(), what.c_str());
}

}  // namespace

void SetThreadErrorHandler(ThreadErrorHandler handler) { g_handler = handler; }
void SetUnhandledErrorHandler(ThreadErrorHandler handler) { g_unhandled = handler; }

namespace {

// True only when the body returned normally.
bool Guarded(std::string_view where, const std::function<void()>& body, bool unhandled) {
  try {
    body();
    return true;
  } catch (const std::exception& error) {
    Report(where, error.what(), unhandled);
  } catch (...) {
    Report(where, "an unknown error", unhandled);
  }
  return false;
}

}  // namespace

bool RunGuarded(std::string_view where, const std::function<void()>& body) { return Guarded(where, body, false); }

std::thread StartThread(std::string where, std::function<void()> body, std::stop_token stop) {
  return std::thread([where = std::move(where), body = std::move(body), stop = std::move(stop)] {
    StopScope scope(stop);
    Guarded(where, body, true);
  });
}

Thread::~Thread() {
  // A derived class has already stopped the body; this only reaps it.
  if (thread_.joinable()) thread_.join();
}

// A finished earlier thread is joined before the new one starts. running_ is set before the start,
// so a second Run() right away returns without starting another.
void Thread::Run() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  if (thread_.joinable()) thread_.join();
  stop_ = false;
  stopSource_ = std::stop_source();
  running_ = true;
  thread_ = StartThread(
      ThreadName(),
      [this] {
        // The destructor clears running_ even when Event_Run throws, since it runs during
        // unwinding before Guarded catches.
        struct Done {
          std::atomic<bool>& running;
          ~Done() { running = false; }
        } done{running_};
        Event_Run();
      },
      stopSource_.get_token());
}

void Thread::Stop() {
  std::lock_guard lock(mutex_);
  // Set before WakeForStop() so the woken body already sees StopRequested() true.
  stop_ = true;
  stopSource_.request_stop();
  WakeForStop();
  if (thread_.joinable()) thread_.join();
}

bool Thread::Pause(std::chrono::milliseconds duration) {
  // Checked before and after the sleep, so a stop arriving during it also yields false.
  return !StopRequested() && GetClock().Sleep(duration) && !StopRequested();
}

void Thread::Join() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform
