// runtime.cpp - Runtime.
#include "app/runtime.h"

#include <exception>

Runtime::~Runtime() { StopAll(); }

void Runtime::Started(std::string what, std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  started_.emplace_back(std::move(what), std::move(stop));
}

void Runtime::StopAll() {
  // A stop that throws does not keep the others from running; the first
  // error goes on to the caller once all have run.
  std::exception_ptr failure;
  for (;;) {
    std::function<void()> stop;
    {
      std::lock_guard lock(mutex_);
      if (started_.empty()) break;
      stop = std::move(started_.back().second);
      started_.pop_back();
    }
    try {
      if (stop) stop();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void Runtime::OpenJobs() {
  jobs_.Open();
  Started("jobs", [this] { jobs_.Stop(); });
}
