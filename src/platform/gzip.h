// gzip.h - the gzip form (RFC 1952) of a file, made piece by piece.
//
// The file is read as outside data (never through a link, never waiting on a
// FIFO, at most a given number of bytes, as it was when opened) in pieces of
// 64 KB, so memory stays small whatever its size. The result is written as a
// PendingFile (files.h): it stands under its name only once it is whole and
// flushed to disk, never replacing another file, and a work that fails, is
// stopped or is killed leaves nothing under that name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

/// What GzipFile did.
struct GzipOutcome {
  bool ok = false;
  /// The file held more than the limit: only its last `limit` bytes went in.
  bool cut = false;
  uint64_t size = 0;     ///< the file's size when it was opened
  uint64_t dropped = 0;  ///< the bytes of its beginning left out when `cut`
  /// Why it failed, for a log line: of the file when `unreadable` ("is a
  /// symbolic link", "is over 10 bytes", "cannot be read: ..."), else of the
  /// compressed file ("File exists", "compression failed", ...).
  std::string reason;
  bool unreadable = false;
};

/// Writes the gzip form of the regular file `file`, as it was when opened
/// (bytes appended later are not read), into the new file `compressed` (mode
/// 0600; never replacing one). At most `limit` bytes are read: a longer file
/// fails, or with `keepEnd` gives its last `limit` bytes, the newest of a log
/// (`cut`, with the bytes `dropped` from its beginning).
GzipOutcome GzipFile(const std::filesystem::path& file, const std::filesystem::path& compressed, uint64_t limit,
                     bool keepEnd = false);

}  // namespace platform
