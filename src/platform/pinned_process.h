// pinned_process.h - a process this program did not start, named by an id
// from outside (a pid file), held by a pidfd while it is checked and signalled.
//
// An id alone may name another process by the time it is used: the process
// it named ends and another takes the id. A pidfd refers to one process for
// good. What is read of it through /proc by its id counts only when it still
// runs after the read (it cannot have given its id away meanwhile), and a
// signal through the pidfd never reaches a process that took its id.
//
// Failures come back as values: a process that is gone, or a kernel without
// pidfds, gives a PinnedProcess that is not Valid() and matches nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string_view>

#include "platform/files.h"

namespace platform {

class PinnedProcess {
 public:
  /// Pins the process `pid` (an id <= 0 pins nothing).
  explicit PinnedProcess(pid_t pid);

  bool Valid() const { return fd_.valid(); }
  pid_t Pid() const { return pid_; }
  /// Whether it has not ended (a zombie has).
  bool Running() const;
  /// Whether it runs as `user` (real, effective, saved and file-system user
  /// id alike), holds `argument` among its arguments and, unless `name` is
  /// empty, is called `name`; read by its id, then confirmed still running.
  bool Matches(uid_t user, std::string_view argument, std::string_view name = {}) const;
  /// Whether its parent is `parent`, confirmed as Matches is.
  bool ChildOf(pid_t parent) const;
  /// Sends `signal` to it; false when it has ended (nothing is sent then).
  bool Signal(int signal) const;
  /// Waits until it has ended, for at most `limit` of the process clock in
  /// steps of `step`; true when it has ended.
  bool AwaitEnd(std::chrono::milliseconds limit, std::chrono::milliseconds step) const;

 private:
  pid_t pid_;
  Descriptor fd_;
};

}  // namespace platform
