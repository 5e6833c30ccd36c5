// stop.cpp - the calling thread's stop request.
#include "platform/stop.h"

#include <utility>


namespace platform {
namespace {

thread_local std::stop_token t_stop;

}  // namespace

std::stop_token ThisThreadStop() { return t_stop; }

bool Stopping() { return t_stop.stop_requested(); }

StopScope::StopScope(std::stop_token stop) : previous_(std::exchange(t_stop, std::move(stop))) {}

StopScope::~StopScope() { t_stop = std::move(previous_); }

}  // namespace platform
