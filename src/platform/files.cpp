// files.cpp - whole-file reads and writes on POSIX descriptors.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/fork_store.h"

namespace platform {

namespace {

// Stores `error` in `ec` when one is given and returns false, so that callers can write `return
// Failed(ec, errno)` in one step.
bool Failed(std::error_code* ec, int error) {
  if (ec) *ec = std::error_code(error, std::generic_category());
  return false;
}

struct Owner {
  uid_t user;
  gid_t group;
};

/// Writes, sets the owner (before the mode, which a change of owner may
/// clear) and the mode, flushes to disk and closes; errno set on failure.
bool FillAndClose(Descriptor& file, std::string_view bytes, mode_t mode, std::optional<Owner> owner = std::nullopt) {
  return WriteAll(file.get(), bytes) && (!owner || ::fchown(file.get(), owner->user, owner->group) == 0) &&
         ::fchmod(file.get(), mode) == 0 && ::fsync(file.get()) == 0 && file.Close();
}

/// A new file (mode 0600) beside `path` under a hidden name of its own: "." +
/// the name + "." + six random characters, kept within the name length limit,
/// created O_EXCL; its name in `temporary`.
Descriptor CreateHiddenBeside(const std::filesystem::path& path, std::string& temporary) {
  // Only the first 200 characters of the name are kept. A 250-character name gives ".", then 200
  // characters, then ".XXXXXX", which is 208 characters in all.
  const std::string name = path.filename().string();
  temporary = (path.parent_path() / ("." + name.substr(0, 200) + ".XXXXXX")).string();
  // mkostemp fills in the X's within `temporary`, so the string ends up holding the real name. On
  // failure the descriptor holds -1.
  return Descriptor(::mkostemp(temporary.data(), O_CLOEXEC));
}

// Fills a hidden file beside `path` and lets `check` inspect it. Only then is it renamed over
// `path`, which replaces any file already there. Any failure unlinks the hidden file and reports
// the error through `ec`.
bool ReplaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::optional<Owner> owner,
                 const CommitCheck& check, std::error_code* ec) {
  std::string temporary;
  Descriptor file = CreateHiddenBeside(path, temporary);
  if (!file.valid()) return Failed(ec, errno);
  int error = 0;
  if (!FillAndClose(file, bytes, mode, owner)) {
    error = errno;
  } else if (check && !check(temporary)) {
    error = ECANCELED;
  } else if (!Rename(temporary, path)) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return Failed(ec, error);
  }
  // Flushes the folder so that the rename itself reaches the disk and not only the bytes.
  SyncFolder(path.parent_path());
  return true;
}

/// What InspectItem and InspectTarget give of a stat result.
ItemInfo InfoOf(const struct stat& info) {
  ItemInfo item;
  item.kind = KindOfMode(info.st_mode);
  item.owner = info.st_uid;
  item.group = info.st_gid;
  item.permissions = info.st_mode & 07777;
  item.device = info.st_dev;
  item.inode = info.st_ino;
  // Nanoseconds since the epoch: tv_sec 2 and tv_nsec 5 give 2000000005.
  item.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  // Only a regular file gets a size; every other kind keeps the default.
  if (item.kind == ItemKind::Regular) item.size = static_cast<uint64_t>(info.st_size);
  return item;
}

}  // namespace

void Descriptor::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// fd_ is cleared before the close, so a failed close is never tried again. Closing an empty
// descriptor (-1) returns false.
bool Descriptor::Close() {
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

// Character and block devices both map to Device; any type not listed maps to Other.
ItemKind KindOfMode(mode_t mode) {
  const mode_t type = mode & S_IFMT;
  return type == S_IFREG    ? ItemKind::Regular
         : type == S_IFLNK  ? ItemKind::Link
         : type == S_IFDIR  ? ItemKind::Folder
         : type == S_IFIFO  ? ItemKind::Fifo
         : type == S_IFSOCK ? ItemKind::Socket
         : type == S_IFCHR || type == S_IFBLK ? ItemKind::Device
                                              : ItemKind::Other;
}

// lstat reports a link itself, while InspectTarget below uses stat and reports what the link
// points to. Either one returns a default ItemInfo when the call fails.
ItemInfo InspectItem(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return InfoOf(info);
}

ItemInfo InspectTarget(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return InfoOf(info);
}

// lstat is used, so a dangling link still counts as existing.
bool Exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string ItemKindText(ItemKind kind) {
  switch (kind) {
    case ItemKind::Missing: return "missing";
    case ItemKind::Regular: return "a regular file";
    case ItemKind::Link: return "a symbolic link";
    case ItemKind::Folder: return "a folder";
    case ItemKind::Fifo: return "a FIFO";
    case ItemKind::Socket: return "a socket";
    case ItemKind::Device: return "a device";
    case ItemKind::Other: return "not a regular file";
  }
  return "not a regular file";
}

// Keeps writing until every byte is out, even when write takes only part at a time, and retries
// after EINTR.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Retries only after EINTR. A result of 0 means the end was reached; -1 leaves errno set.
ssize_t ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool AppendToFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // O_NOFOLLOW refuses a final link, and O_NONBLOCK stops the open from waiting on a FIFO. `mode`
  // applies only when the file is created.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  return file.valid() && WriteAll(file.get(), bytes) && file.Close();
}

int OpenRegularFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open. O_NOFOLLOW makes a link fail with ELOOP, which
  // ReadRegularFile reports as not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno;
    ::close(fd);
    // An item that is open but not regular is reported as EINVAL.
    errno = S_ISREG(info.st_mode) ? error : EINVAL;
    return -1;
  }
  // A regular file never blocks; reads go back to the ordinary mode.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

RegularRead ReadRegularFile(const std::filesystem::path& path, size_t limit, bool truncate) {
  RegularRead result;
  Descriptor file(OpenRegularFile(path));
  if (!file.valid()) {
    const int error = errno;
    if (error == ENOENT) {
      result.failure = ReadFailure::Missing;
      result.reason = "is missing";
    } else if (error == ELOOP || error == EINVAL) {
      result.failure = ReadFailure::NotRegular;
      // The item is looked at again with lstat, so that the reason can name its kind, such as "is
      // a FIFO".
      result.reason = "is " + ItemKindText(InspectItem(path).kind);
    } else {
      result.failure = ReadFailure::Unreadable;
      result.reason = "cannot be read: " + std::generic_category().message(error);
    }
    // errno is restored because InspectItem and the building of the text may have changed it.
    errno = error;
    return result;
  }
  return ReadOpenFile(file.get(), limit, truncate);
}

// Reads at most limit + 1 bytes, so a file that is too large is caught without reading all of it.
// With a limit of 10 and a 15-byte file, the first read asks for 11 bytes. The size then becomes
// 11, which is over 10, so the result is TooLarge. With `truncate` set, the first 10 bytes are
// kept and the failure is still reported; otherwise no bytes are kept.
RegularRead ReadOpenFile(int fd, size_t limit, bool truncate) {
  RegularRead result;
  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(info.st_size), limit) + 1));
  }
  char buffer[65536];
  for (;;) {
    // The loop stops once the size passes the limit, so `wanted` is always at least 1 here.
    const size_t wanted = std::min(sizeof buffer, limit + 1 - bytes.size());
    const ssize_t got = ::read(fd, buffer, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      result.failure = ReadFailure::Unreadable;
      result.reason = "cannot be read: " + std::generic_category().message(errno);
      return result;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    if (bytes.size() > limit) {
      result.failure = ReadFailure::TooLarge;
      result.reason = "is over " + std::to_string(limit) + " bytes";
      if (!truncate) return result;
      bytes.resize(limit);
      break;
    }
  }
  result.bytes = std::move(bytes);
  return result;
}

bool SameFileBytes(const std::filesystem::path& a, const std::filesystem::path& b, uint64_t limit) {
  Descriptor first(OpenRegularFile(a));
  Descriptor second(first.valid() ? OpenRegularFile(b) : -1);
  struct stat one {}, other {};
  // If the sizes differ, or the size is over `limit`, the result is false without reading a byte.
  if (!second.valid() || ::fstat(first.get(), &one) != 0 || ::fstat(second.get(), &other) != 0 ||
      one.st_size != other.st_size || static_cast<uint64_t>(one.st_size) > limit) {
    return false;
  }
  // Reads one piece of `want` bytes whole; false on an error or an early end.
  auto readPiece = [](int fd, char* buffer, size_t want) {
    for (size_t done = 0; done < want;) {
      const ssize_t got = ::read(fd, buffer + done, want - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  };
  constexpr size_t kPiece = 64 * 1024;
  // Two fixed 64 KiB buffers on the heap keep memory use flat whatever the file size.
  std::unique_ptr<char[]> x(new char[kPiece]), y(new char[kPiece]);
  for (uint64_t left = static_cast<uint64_t>(one.st_size); left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
    if (!readPiece(first.get(), x.get(), want) || !readPiece(second.get(), y.get(), want) ||
        std::memcmp(x.get(), y.get(), want) != 0) {
      return false;
    }
    left -= want;
  }
  // Neither grew meanwhile.
  char probe;
  // One more read must reach the end in both files; a byte read here means that file grew after
  // fstat.
  return ::read(first.get(), &probe, 1) == 0 && ::read(second.get(), &probe, 1) == 0;
}

int UnlinkAt(int folder, const char* name) {
  // A name that is already gone counts as removed. On Linux, unlinkat with no flags fails with
  // EISDIR on a folder, and RemoveItem relies on that.
  return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT ? 0 : errno;
}

int RemoveItem(const std::filesystem::path& path) {
  const int error = UnlinkAt(AT_FDCWD, path.c_str());
  if (error != EISDIR) return error;
  // rmdir removes only an empty folder; a folder that disappeared in the meantime counts as
  // removed.
  return RemoveFolder(path) || errno == ENOENT ? 0 : errno;
}

bool RemoveFile(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

bool RemoveFolder(const std::filesystem::path& path) { return ::rmdir(path.c_str()) == 0; }

bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Fails with EEXIST when `to` exists, so nothing is ever replaced; renameat2 is specific to
  // Linux.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool SetPermissions(const std::filesystem::path& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0; }

bool MakeFolder(const std::filesystem::path& path, mode_t mode) { return ::mkdir(path.c_str(), mode) == 0; }

std::optional<std::filesystem::path> MakeTemporaryFolder(const std::filesystem::path& prefix) {
  std::string pattern = prefix.string() + "XXXXXX";
  // mkdtemp replaces the six X's with random characters and creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

Descriptor OpenFolder(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a link to a folder fail instead of opening the folder it points to.
  return Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// access checks the real user and group IDs, not the effective ones.
bool MayWrite(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

mode_t SetCreationMask(mode_t mask) { return ::umask(mask); }

// A missing or regular item gives a default Removal, and nothing is removed. Any other kind is
// removed, and the result holds its kind and the error from RemoveItem.
Removal RemoveUnlessRegular(const std::filesystem::path& path) {
  const ItemKind kind = InspectItem(path).kind;
  if (kind == ItemKind::Missing || kind == ItemKind::Regular) return {};
  return {kind, RemoveItem(path)};
}

std::string RemovalText(const std::filesystem::path& path, const Removal& removal) {
  const std::string kind = ItemKindText(removal.kind);
  if (removal.error == 0) return path.string() + " was " + kind + "; it was removed";
  return path.string() + " is " + kind + " and could not be removed: " + std::strerror(removal.error);
}

void SyncFolder(const std::filesystem::path& folder) {
  // A path with no folder part, such as "file.txt", has an empty parent, which means the current
  // folder. Any failure is ignored.
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  // Unlike ReadRegularFile, this opens without O_NOFOLLOW, has no size limit and may block on a
  // FIFO.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string bytes;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::error_code* ec) {
  return ReplaceFile(path, bytes, mode, std::nullopt, nullptr, ec);
}

bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, const CommitCheck& check,
                     std::error_code* ec) {
  return ReplaceFile(path, bytes, mode, std::nullopt, check, ec);
}

bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, uid_t owner, gid_t group,
                     std::error_code* ec) {
  return ReplaceFile(path, bytes, mode, Owner{owner, group}, nullptr, ec);
}

bool RewriteOpenFile(int fd, std::string_view bytes, std::error_code* ec) {
  // Written first and cut after, so the file is never shorter than its text.
  if (::lseek(fd, 0, SEEK_SET) != 0 || !WriteAll(fd, bytes) ||
      ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd) != 0) {
    return Failed(ec, errno);
  }
  return true;
}

bool WriteNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::error_code* ec) {
  // O_EXCL fails with EEXIST when anything already has the name, a link included, so an existing
  // item is never overwritten.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file.valid()) return Failed(ec, errno);
  if (!FillAndClose(file, bytes, mode)) {
    const int error = errno;
    ::unlink(path.c_str());
    return Failed(ec, error);
  }
  SyncFolder(path.parent_path());
  return true;
}

PendingFile::PendingFile(std::filesystem::path path) : path_(std::move(path)) {
  const std::filesystem::path folder = path_.parent_path().empty() ? "." : path_.parent_path();
  // O_TMPFILE creates a file with no name in the folder; it gets a name only in Publish.
  file_ = Descriptor(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  // A file system (or kernel) without unnamed files: a hidden name instead.
  if (!file_.valid() && (errno == EOPNOTSUPP || errno == EISDIR)) file_ = CreateHiddenBeside(path_, temporary_);
}

PendingFile::~PendingFile() { Discard(); }

void PendingFile::Discard() {
  // errno is saved and restored, so that a caller's failure reason survives the close and the
  // unlink.
  const int error = errno;
  file_.Reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  errno = error;
}

bool PendingFile::Publish() {
  if (!file_.valid()) return false;
  bool named = false;
  if (::fsync(file_.get()) == 0) {
    if (temporary_.empty()) {
      // An unnamed file is linked in through its descriptor, before it is
      // closed (closing it would free it).
      const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
      // linkat through the /proc link names the open file itself. It fails with EEXIST when
      // `path_` exists, so it never replaces anything.
      named = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (named && !file_.Close()) {
        const int error = errno;
        ::unlink(path_.c_str());
        errno = error;
        named = false;
      }
    } else if (file_.Close()) {
      // The fallback hidden name is moved into place without replacing; once it has moved, Discard
      // must not unlink it.
      named = RenameNoReplace(temporary_, path_);
      if (named) temporary_.clear();
    }
  }
  if (!named) {
    // Any failed step discards the work: the unnamed file vanishes with its descriptor, and a
    // hidden file is unlinked.
    Discard();
    return false;
  }
  SyncFolder(path_.parent_path());
  return true;
}

bool DeleteFileAndFork(const std::filesystem::path& dataFile) {
  // The data first: should the fork stay behind, no file is left without its
  // envelope.
  const bool dataRemoved = ::unlink(dataFile.c_str()) == 0;
  // A missing fork counts as removed, so a file without a fork returns true once its data is
  // removed.
  const bool forkGone = ::unlink(ForkPath(dataFile).c_str()) == 0 || errno == ENOENT;
  return dataRemoved && forkGone;
}

}  // namespace platform
