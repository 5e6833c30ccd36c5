// files.h - whole-file reads and writes that never leave a half-written file.
//
// WriteFileAtomic() writes a temporary file in the same folder (named "." +
// the file's name + a random suffix), flushes it to disk, gives it its mode,
// lets an optional check look at it, and renames it over the old file, so a
// reader sees the old file or the new one, never a mixture; on failure (or a
// check that refuses) the temporary file is removed and the old file is
// untouched. Failures come back as false with the errno in `ec`.
//
// Beside them: the single operations on one item of the file system (look at
// it, remove, rename, make a folder, set permissions), each giving the system
// call's outcome as a value with errno set, and a descriptor's owner.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

/// A file descriptor closed once, by its one owner (movable, not copyable).
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes now, if open, ignoring the result.
  void Reset();
  /// Closes now and reports the result (a failed close may mean lost data).
  bool Close();

 private:
  int fd_ = -1;
};

/// What an item of a folder is, by lstat (links are not followed).
enum class ItemKind { Missing, Regular, Link, Folder, Fifo, Socket, Device, Other };

/// The item's kind, owner, group, permissions and identity and, for a
/// regular file, its size in bytes (64-bit).
struct ItemInfo {
  ItemKind kind = ItemKind::Missing;
  uint64_t size = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t permissions = 0;  ///< the mode's permission bits (07777)
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified = 0;  ///< the last change of its data, in nanoseconds since 1970
};
/// The item at `path` (lstat: a link is not followed); kind Missing, with
/// errno set, when nothing can be looked at there.
ItemInfo InspectItem(const std::filesystem::path& path);
/// The same of what `path` leads to, a link followed (stat).
ItemInfo InspectTarget(const std::filesystem::path& path);
/// Whether anything stands at `path` (a link counts, and is not followed).
bool Exists(const std::filesystem::path& path);
/// The kind of an item of this st_mode.
ItemKind KindOfMode(mode_t mode);
/// "a symbolic link", "a folder", "a FIFO", ...: the kind as log lines name it.
std::string ItemKindText(ItemKind kind);

/// Why a read of outside data gave nothing.
enum class ReadFailure { None, Missing, NotRegular, TooLarge, Unreadable };

/// The result of ReadRegularFile: the bytes, or the failure with its reason.
struct RegularRead {
  std::optional<std::string> bytes;
  ReadFailure failure = ReadFailure::None;
  std::string reason;  ///< for the log: "is a symbolic link", "is over 1048576 bytes", ...
};

/// Opens a file for reading only when it is a regular file: never follows a
/// link, never blocks on a FIFO or device (O_NOFOLLOW | O_NONBLOCK, then
/// fstat). -1 with errno set otherwise (ELOOP for a link, EINVAL for an item
/// that is not a regular file).
int OpenRegularFile(const std::filesystem::path& path);
/// Writes all of `bytes` to `fd`, going on after a signal; false with errno
/// set when a write fails.
bool WriteAll(int fd, std::string_view bytes);
/// Reads at most `size` bytes from `fd` into `buffer`, going on after a
/// signal: the count read (0 at the end), or -1 with errno set.
ssize_t ReadSome(int fd, char* buffer, size_t size);
/// Appends `bytes` to the file at `path`, creating it with `mode` when it is
/// missing; never through a link at its name, never waiting on a FIFO
/// (O_NOFOLLOW | O_NONBLOCK). False when it cannot be opened, written
/// completely or closed.
bool AppendToFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
/// The whole of a regular file, when it holds at most `limit` bytes; nothing
/// else is opened or followed, and no more than `limit` + 1 bytes are read.
/// With `truncate`, a longer file gives its first `limit` bytes and the
/// failure TooLarge alongside them.
RegularRead ReadRegularFile(const std::filesystem::path& path, size_t limit, bool truncate = false);
/// The same bounded read from an open descriptor, from its current offset.
RegularRead ReadOpenFile(int fd, size_t limit, bool truncate = false);
/// Whether two regular files hold the same bytes: each opened as
/// OpenRegularFile does, both of one size of at most `limit` bytes, compared
/// in pieces of 64 KB, so memory stays small whatever their size. False when
/// either cannot be read, is not a regular file, or is over the limit.
bool SameFileBytes(const std::filesystem::path& a, const std::filesystem::path& b,
                   uint64_t limit = UINT64_MAX);

/// Unlinks `name` in the folder open as `folder` (AT_FDCWD: `name` is a
/// path), never following a link: 0 once nothing stands there; EISDIR when it
/// is a folder, which unlink never removes (Linux says EISDIR for a folder and
/// only for one); else unlink's own reason, which is the item's (an immutable
/// file says EPERM), so a caller tries a folder's removal on EISDIR alone.
int UnlinkAt(int folder, const char* name);
/// Removes the item at `path` without following it (a folder only when
/// empty): 0 once nothing stands there, else the errno.
int RemoveItem(const std::filesystem::path& path);
/// Removes the file (or link, never followed) at `path`, never a folder
/// (unlink); false with errno set (ENOENT: nothing was there).
bool RemoveFile(const std::filesystem::path& path);
/// Removes the folder at `path` when it is empty (rmdir); false with errno set.
bool RemoveFolder(const std::filesystem::path& path);
/// Renames `from` to `to`, replacing what stands there (rename); false with
/// errno set.
bool Rename(const std::filesystem::path& from, const std::filesystem::path& to);
/// Renames `from` to `to` only when nothing stands at `to` (renameat2 with
/// RENAME_NOREPLACE); false with errno set (EEXIST: something does).
bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
/// Gives the item at `path` (a link followed) the permissions `mode` (chmod);
/// false with errno set.
bool SetPermissions(const std::filesystem::path& path, mode_t mode);
/// Makes the folder `path` with `mode`, less what the creation mask takes
/// (mkdir); false with errno set (EEXIST: an item stands there).
bool MakeFolder(const std::filesystem::path& path, mode_t mode);
/// Makes a new folder (mode 0700) named `prefix` followed by six random
/// characters (mkdtemp); its path, or nullopt with errno set.
std::optional<std::filesystem::path> MakeTemporaryFolder(const std::filesystem::path& prefix);
/// Opens the folder at `path` for reading, never through a link at its name
/// (O_NOFOLLOW | O_NONBLOCK); invalid, with errno set, for anything else.
Descriptor OpenFolder(const std::filesystem::path& path);
/// Whether this process may write the item at `path` (access W_OK: by its
/// real ids, a link followed).
bool MayWrite(const std::filesystem::path& path);
/// Sets the process's file creation mask; the one before comes back.
mode_t SetCreationMask(mode_t mask);
/// What RemoveUnlessRegular found and did.
struct Removal {
  ItemKind kind = ItemKind::Missing;  ///< Missing: nothing there, or a regular file
  int error = 0;                      ///< 0: removed; else why it is still there
};
/// Removes what stands at `path` unless it is a regular file (a folder only
/// when it is empty). For a file that another user may replace before it is
/// opened.
Removal RemoveUnlessRegular(const std::filesystem::path& path);
/// What a removal that found something did, for a log line: "<path> was a
/// folder; it was removed", or "<path> is a folder and could not be removed:
/// Directory not empty".
std::string RemovalText(const std::filesystem::path& path, const Removal& removal);

/// The whole file as bytes, with no conversion; nullopt when it cannot be read
/// (errno tells why).
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);
/// Replaces the file (or creates it) with `bytes`, atomically, with exactly
/// the permissions `mode`.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                     std::error_code* ec = nullptr);
/// The same, with the new file given this owner and group before it replaces
/// the old one (EPERM when the caller may not give them).
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, uid_t owner,
                     gid_t group, std::error_code* ec = nullptr);
/// Looks at the complete temporary file (closed, with its mode and owner)
/// before it replaces the old one; false keeps the old file.
using CommitCheck = std::function<bool(const std::filesystem::path& written)>;
/// Replaces the file with `bytes` and the permissions `mode` only when `check`
/// accepts the written file; a refusal leaves the old file and gives ECANCELED.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, const CommitCheck& check,
                     std::error_code* ec = nullptr);
/// Creates a new file with `bytes` and exactly the permissions `mode`; never
/// replaces an existing one (EEXIST). A file it created but could not write
/// completely is removed again.
bool WriteNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                  std::error_code* ec = nullptr);
/// A new file that stands under its name only once it is whole. It is made
/// (mode 0600) in the name's folder without a name (O_TMPFILE), or, on a
/// file system without unnamed files, under a hidden name of its own ("." +
/// the name + a random suffix, created O_EXCL, so no one else's file is ever
/// taken for it). Publish() flushes it to disk and gives it the name, never
/// replacing an item there. A file that is not published is gone: an unnamed
/// one with its descriptor, also when the process is killed; a hidden one is
/// removed by the destructor (only a process killed meanwhile leaves it
/// behind, under its hidden name).
class PendingFile {
 public:
  /// Makes the file for `path`; valid() is false, with errno set, when it
  /// cannot be made.
  explicit PendingFile(std::filesystem::path path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  bool valid() const { return file_.valid(); }
  /// The descriptor to write to.
  int get() const { return file_.get(); }
  /// Flushes the file to disk, closes it and gives it its name; false with
  /// errno set (EEXIST: an item has the name) and the file removed.
  bool Publish();

 private:
  /// Closes and removes the file (errno kept).
  void Discard();

  std::filesystem::path path_;
  std::string temporary_;  ///< the hidden name; "" for an unnamed file
  Descriptor file_;
};

/// Flushes a folder's entries to disk (best effort), so that a file created or
/// renamed into it survives a crash.
void SyncFolder(const std::filesystem::path& folder);
/// Rewrites an open regular file in place with `bytes` (from its start, then
/// cut to their length) and flushes it to disk: for a file that cannot be
/// replaced, such as a mount point of its own. Not atomic: a crash midway can
/// leave a mixture, so callers hold a lock against other writers and prefer
/// WriteFileAtomic.
bool RewriteOpenFile(int fd, std::string_view bytes, std::error_code* ec = nullptr);
/// Deletes the data file, then its "._" fork file if there is one. False when
/// the data file could not be deleted (a missing one included) or the fork
/// stayed behind.
bool DeleteFileAndFork(const std::filesystem::path& dataFile);

}  // namespace platform
