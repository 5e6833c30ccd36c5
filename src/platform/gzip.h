// gzip.h - the gzip form (RFC 1952) of a file, made piece by piece.
//
// The file is read as outside data (never through a link, never waiting on a
// FIFO, at most a given number of bytes) in pieces of 64 KB, so memory stays
// small whatever its size; the result is a new file that never replaces
// another and is removed again when the work fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

/// What GzipFile did.
struct GzipOutcome {
  bool ok = false;
  /// The file held more than the limit: only its first `limit` bytes went in.
  bool cut = false;
  uint64_t size = 0;  ///< the file's size when it was opened
  /// Why it failed, for a log line: of the file when `unreadable` ("is a
  /// symbolic link", "is over 10 bytes", "cannot be read: ..."), else of the
  /// compressed file ("File exists", "compression failed", ...).
  std::string reason;
  bool unreadable = false;
};

/// Writes the gzip form of the regular file `file` into the new file
/// `compressed` (mode 0600, flushed to disk; never replacing one). At most
/// `limit` bytes are read: a longer file fails, or with `cutLonger` gives its
/// first `limit` bytes and `cut`.
GzipOutcome GzipFile(const std::filesystem::path& file, const std::filesystem::path& compressed, uint64_t limit,
                     bool cutLonger = false);

}  // namespace platform
