// pinned_process.cpp - pidfd_open, pidfd_send_signal and the reads of
// /proc/<pid> that a pidfd confirms.
#include "platform/pinned_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {

namespace {

// The longest /proc/<pid>/status read.
constexpr size_t kMaxStatusBytes = 16 * 1024;

// The fields of the line of /proc/<pid>/status that starts with `key` (as
// "Uid:"); none when there is no such line.
std::vector<std::string> StatusFields(pid_t pid, std::string_view key) {
  const RegularRead read = ReadRegularFile("/proc/" + std::to_string(pid) + "/status", kMaxStatusBytes, true);
  if (!read.bytes) return {};
  for (const std::string& line : Split(*read.bytes, "\n")) {
    if (!line.starts_with(key)) continue;
    std::vector<std::string> fields;
    for (const std::string& field : Split(ReplaceAll(line.substr(key.size()), "\t", " "), " ")) {
      if (!field.empty()) fields.push_back(field);
    }
    return fields;
  }
  return {};
}

}  // namespace

PinnedProcess::PinnedProcess(pid_t pid) : pid_(pid) {
  if (pid > 0) fd_ = Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool PinnedProcess::Running() const {
  if (!fd_.valid()) return false;
  // The pidfd turns readable when the process ends.
  pollfd look{fd_.get(), POLLIN, 0};
  return ::poll(&look, 1, 0) == 0;
}

bool PinnedProcess::Matches(uid_t user, std::string_view argument, std::string_view name) const {
  if (!fd_.valid()) return false;
  if (!name.empty() && ProcessName(pid_) != name) return false;
  const std::vector<std::string> ids = StatusFields(pid_, "Uid:");
  const std::string wanted = std::to_string(user);
  if (ids.size() != 4 || std::any_of(ids.begin(), ids.end(), [&wanted](const std::string& id) { return id != wanted; })) {
    return false;
  }
  const std::vector<std::string> arguments = ProcessArguments(pid_);
  if (std::find(arguments.begin(), arguments.end(), argument) == arguments.end()) return false;
  // Still running: what was read by its id was its own.
  return Running();
}

bool PinnedProcess::ChildOf(pid_t parent) const {
  if (!fd_.valid()) return false;
  const std::vector<std::string> fields = StatusFields(pid_, "PPid:");
  return fields.size() == 1 && fields[0] == std::to_string(parent) && Running();
}

bool PinnedProcess::Signal(int signal) const {
  return fd_.valid() && ::syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0) == 0;
}

bool PinnedProcess::AwaitEnd(std::chrono::milliseconds limit, std::chrono::milliseconds step) const {
  const Deadline deadline(limit);
  while (Running()) {
    if (deadline.Passed() || !deadline.Sleep(step)) return !Running();
  }
  return true;
}

}  // namespace platform
