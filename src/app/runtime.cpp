// runtime.cpp - Runtime.
#include "app/runtime.h"

#include <exception>

#include "core/log.h"

namespace {

/// Logs that a stop failed; logging never fails the stop path.
void LogStopFailure(const std::string& what, const char* error) noexcept {
  try {
    LogModule::WriteLog(1, "ERROR: Stopping " + what + " failed: " + error);
  } catch (...) {
  }
}

}  // namespace

Runtime::~Runtime() { StopAll(); }

void Runtime::Started(std::string what, std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  started_.emplace_back(std::move(what), std::move(stop));
}

bool Runtime::StopAll() noexcept {
  bool clean = true;
  for (;;) {
    std::pair<std::string, std::function<void()>> last;
    {
      std::lock_guard lock(mutex_);
      if (started_.empty()) break;
      last = std::move(started_.back());
      started_.pop_back();
    }
    // A stop that fails is logged here, where the stop goes on with the next.
    try {
      if (last.second) last.second();
    } catch (const std::exception& error) {
      clean = false;
      LogStopFailure(last.first, error.what());
    } catch (...) {
      clean = false;
      LogStopFailure(last.first, "an unknown error");
    }
  }
  return clean;
}

void Runtime::OpenJobs() {
  jobs_.Open();
  Started("jobs", [this] { jobs_.Stop(); });
}
