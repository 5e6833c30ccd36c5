// immutable_file.h - a file made immutable (chattr +i) for as long as a test
// needs it: a file that even root may not remove or change.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/files.h"

namespace testsupport {

/// Makes a file immutable (chattr +i) while it lives, and mutable again at
/// its end, also when the test fails early, so that the test's folder can go.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::filesystem::path path) : path_(std::move(path)) {
    if (Set(true)) {
      immutable_ = true;
    } else {
      problem_ = std::strerror(errno);
    }
  }
  ~ImmutableFile() { Release(); }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool immutable() const { return immutable_; }
  /// Why the file could not be made immutable.
  const std::string& problem() const { return problem_; }
  /// Makes the file mutable again; true when it is.
  bool Release() {
    if (immutable_ && Set(false)) immutable_ = false;
    return !immutable_;
  }

 private:
  bool Set(bool on) {
    platform::Descriptor file(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!file.valid() || ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }

  std::filesystem::path path_;
  bool immutable_ = false;
  std::string problem_;
};

}  // namespace testsupport
