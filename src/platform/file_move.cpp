// file_move.cpp - moving a file with its fork, never replacing.
#include "platform/file_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/fork_store.h"

namespace MessageModule {

namespace {

namespace fs = std::filesystem;

using platform::Exists;
using platform::RenameNoReplace;

/// Forks are small: one over this is never taken for the same as another.
constexpr uint64_t kMaxComparedFork = 16 * 1024 * 1024;

/// Copies a regular file into `folder` under a hidden "._" name that folder
/// scans pass over, with its permissions, flushed to disk; the copy's path, or
/// nullopt (and nothing left behind) on failure.
std::optional<fs::path> CopyIntoFolder(const fs::path& source, const fs::path& folder) {
  // Only a regular file is copied: a link is never followed, a FIFO never
  // waited on.
  const int in = platform::OpenRegularFile(source);
  if (in < 0) return std::nullopt;
  struct stat info {};
  std::string temporary = (folder / "._quorvane-move.XXXXXX").string();
  const int out = ::fstat(in, &info) == 0 && S_ISREG(info.st_mode) ? ::mkostemp(temporary.data(), O_CLOEXEC) : -1;
  bool copied = out >= 0;
  char buffer[65536];
  while (copied) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    for (ssize_t done = 0; copied && done < got;) {
      const ssize_t written = ::write(out, buffer + done, static_cast<size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      copied = written > 0;
      done += written;
    }
  }
  copied = copied && ::fchmod(out, info.st_mode & 07777) == 0 && ::fsync(out) == 0;
  ::close(in);
  if (out >= 0) {
    copied = ::close(out) == 0 && copied;
    if (!copied) ::unlink(temporary.c_str());
  }
  if (!copied) return std::nullopt;
  return fs::path(temporary);
}

/// The move across file systems: both copies are made first, then linked in
/// fork first, and the originals are removed only when both are in place.
bool CopyAcross(const fs::path& file, const fs::path& fork, bool hasFork, const fs::path& destinationFolder) {
  const fs::path target = destinationFolder / file.filename();
  const fs::path targetFork = platform::ForkPath(target);
  const std::optional<fs::path> dataCopy = CopyIntoFolder(file, destinationFolder);
  std::optional<fs::path> forkCopy;
  if (dataCopy && hasFork) forkCopy = CopyIntoFolder(fork, destinationFolder);

  bool placed = dataCopy && (!hasFork || forkCopy);
  const bool forkPlaced = placed && hasFork && RenameNoReplace(*forkCopy, targetFork);
  placed = placed && (!hasFork || forkPlaced) && RenameNoReplace(*dataCopy, target);
  if (!placed) {
    if (forkPlaced) ::unlink(targetFork.c_str());
    if (dataCopy) ::unlink(dataCopy->c_str());
    if (forkCopy) ::unlink(forkCopy->c_str());
    return false;
  }
  // The copies' entries reach the disk before the originals go: the two file
  // systems commit apart, and a crash in between must leave one of them.
  platform::SyncFolder(destinationFolder);
  // The file is complete in the destination; the originals go, data first.
  // An original that stays would be taken in again: then the copies go
  // instead, data first, and the move has failed. An original that is gone
  // already leaves the copy as the only one.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    ::unlink(target.c_str());
    if (hasFork) ::unlink(targetFork.c_str());
    return false;
  }
  if (hasFork) ::unlink(fork.c_str());
  return true;
}

}  // namespace

bool MoveFile(const fs::path& file, const fs::path& destinationFolder) {
  if (!Exists(file)) return false;
  const fs::path target = destinationFolder / file.filename();
  const fs::path fork = platform::ForkPath(file);
  const fs::path targetFork = platform::ForkPath(target);

  const bool hasFork = Exists(fork);
  // The fork of an earlier move of this file that was cut short, left in the
  // destination without its data: this move takes its place.
  if (hasFork && !Exists(target) && Exists(targetFork) && platform::SameFileBytes(fork, targetFork, kMaxComparedFork)) {
    ::unlink(targetFork.c_str());
  }
  if (hasFork && !RenameNoReplace(fork, targetFork)) {
    return errno == EXDEV && CopyAcross(file, fork, true, destinationFolder);
  }
  if (RenameNoReplace(file, target)) return true;
  const int error = errno;
  if (hasFork) RenameNoReplace(targetFork, fork);  // the fork goes back
  return error == EXDEV && !hasFork && CopyAcross(file, fork, false, destinationFolder);
}

bool SameFileAndFork(const fs::path& a, const fs::path& b) {
  const fs::path forkA = platform::ForkPath(a);
  const fs::path forkB = platform::ForkPath(b);
  const bool hasFork = Exists(forkA);
  if (hasFork != Exists(forkB) || !platform::SameFileBytes(a, b)) return false;
  return !hasFork || platform::SameFileBytes(forkA, forkB, kMaxComparedFork);
}

fs::path MoveFileUnderFreeName(const fs::path& file, const fs::path& destinationFolder) {
  if (MoveFile(file, destinationFolder)) return destinationFolder / file.filename();
  if (!Exists(file)) return {};
  const std::string name = file.filename().string();
  constexpr size_t kMaxName = 253;  // "._" + the name must fit as well
  for (int n = 1; n <= 999; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    const std::string candidate = name.substr(0, kMaxName - suffix.size()) + suffix;
    const fs::path target = destinationFolder / candidate;
    if (Exists(target) || Exists(platform::ForkPath(target))) continue;
    // Renamed in place first (the fork with it), then moved; the rename into
    // the destination never replaces what another writer put there meanwhile.
    const fs::path renamed = file.parent_path() / candidate;
    if (Exists(renamed) || Exists(platform::ForkPath(renamed))) continue;
    const fs::path fork = platform::ForkPath(file);
    const bool hasFork = Exists(fork);
    if (hasFork && !RenameNoReplace(fork, platform::ForkPath(renamed))) return {};
    if (!RenameNoReplace(file, renamed)) {
      if (hasFork) RenameNoReplace(platform::ForkPath(renamed), fork);
      return {};
    }
    if (MoveFile(renamed, destinationFolder)) return target;
    // Back under its own name, so the caller finds it where it was.
    if (hasFork) RenameNoReplace(platform::ForkPath(renamed), fork);
    RenameNoReplace(renamed, file);
    // Taken meanwhile: the next name; any other failure ends the attempt.
    if (!Exists(renamed) && Exists(target)) continue;
    return {};
  }
  return {};
}

}  // namespace MessageModule
