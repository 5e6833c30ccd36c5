// trees.cpp - hand-over, copy, exchange and removal of folder trees by
// descriptor.
#include "platform/trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/fsuid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>

#include "platform/access.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
/// Deeper trees are refused: no rules or daemon folder nests this far.
constexpr int kMaxDepth = 64;

/// Why an item is not handed over or copied; "" for a folder or a plain
/// file with a single link.
std::string Unfit(const struct stat& info) {
  switch (info.st_mode & S_IFMT) {
    case S_IFDIR:
      return "";
    case S_IFREG:
      return info.st_nlink == 1 ? "" : "a file with " + std::to_string(info.st_nlink) + " links";
    case S_IFLNK:
      return ItemKindText(ItemKind::Link);
    case S_IFIFO:
      return ItemKindText(ItemKind::Fifo);
    case S_IFSOCK:
      return ItemKindText(ItemKind::Socket);
    case S_IFCHR:
    case S_IFBLK:
      return ItemKindText(ItemKind::Device);
    default:
      return ItemKindText(ItemKind::Other);
  }
}

/// The names in a folder, "." and ".." left out, at most `limit` of them.
/// False with errno set when the folder could not be read to its end (or to
/// the limit): a listing cut short is never taken for the whole folder.
bool Names(int folder, std::vector<std::string>& names, size_t limit = SIZE_MAX) {
  names.clear();
  // A copy of the descriptor, since closing the listing closes it.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    errno = error;
    return false;
  }
  ::rewinddir(listing);
  int error = 0;
  while (names.size() < limit) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  errno = error;
  return error == 0;
}

/// Why the item (as fstat saw it) is never handed over: not a folder or a
/// plain file with one link, or in a folder that the new owner could change
/// (`movable`), since that user may have moved it in from anywhere it
/// reaches; "" when it may be.
std::string Refusal(const struct stat& info, bool movable) {
  std::string unfit = Unfit(info);
  if (unfit.empty() && movable) unfit = "in a folder that user may change";
  return unfit;
}

/// Notes an item that could not be handed over or walked, with errno's text.
void NoteFailure(HandOver& result, const fs::path& path, const std::string& why = "") {
  result.ok = false;
  result.failed.emplace_back(path.string(), why.empty() ? std::strerror(errno) : why);
}

/// Hands one item, held by a descriptor that pins it, to the owner. What
/// Refusal names is left and noted in `skipped`: that is what a hand-over
/// does with it, so only a change of owner that failed makes this false.
bool GiveHeld(int item, const struct stat& info, const fs::path& path, std::pair<uid_t, gid_t> owner, bool movable,
              HandOver& result) {
  // An item that is the owner's already needs nothing (the daemon's own
  // socket, say).
  if (info.st_uid == owner.first && info.st_gid == owner.second) return true;
  if (const std::string refusal = Refusal(info, movable); !refusal.empty()) {
    result.skipped.push_back(path.string() + " (" + refusal + ")");
    return true;
  }
  if (::fchownat(item, "", owner.first, owner.second, AT_EMPTY_PATH) != 0) {
    NoteFailure(result, path);
    return false;
  }
  return true;
}

/// Whether the owner could change the folder before the hand-over.
bool Movable(int folder, std::pair<uid_t, gid_t> owner) { return UserMayChange(folder, owner.first, owner.second); }

/// A hand-over under way: to whom, how many more items it may look at, and
/// what it did.
struct Walk {
  std::pair<uid_t, gid_t> owner;
  size_t left;
  bool cut = false;  ///< it stopped at its bound
  HandOver result;
};

bool GiveTreeAt(int folder, const fs::path& path, bool movable, int depth, Walk& walk);

/// Hands a folder, held by `item`, over with what it holds: what it holds
/// first, while the folder is still another's and the owner cannot change
/// it, then the folder, and only when all it holds was handed over: a folder
/// left another's is walked again by the next hand-over, where one of the
/// owner's never is. A folder that is the owner's already is that user's
/// own, and one that is not handed over is not the owner's to have: neither
/// is walked. False when the folder stays another's for a failure.
bool GiveFolder(int item, const struct stat& info, const fs::path& path, bool movable, int depth, Walk& walk) {
  if (info.st_uid != walk.owner.first && Refusal(info, movable).empty()) {
    Descriptor inner(::openat(item, ".", kOpenFolder));
    if (!inner.valid()) {
      NoteFailure(walk.result, path);
      return false;
    }
    if (!GiveTreeAt(inner.get(), path, Movable(inner.get(), walk.owner), depth, walk)) return false;
  }
  return GiveHeld(item, info, path, walk.owner, movable, walk.result);
}

/// Hands over what the folder holds, as far as the walk's bound of items
/// goes; `movable`: whether the owner could change the folder. True when
/// all of it was handed over (or left as Refusal says), false when an item
/// failed or lay beyond the bound.
bool GiveTreeAt(int folder, const fs::path& path, bool movable, int depth, Walk& walk) {
  if (depth > kMaxDepth) {
    NoteFailure(walk.result, path, "nests too deep");
    return false;
  }
  bool whole = true;
  std::vector<std::string> names;
  // What was listed is still handed over.
  if (!Names(folder, names, walk.left + 1)) {
    NoteFailure(walk.result, path, std::string("could not be read: ") + std::strerror(errno));
    whole = false;
  }
  // Names count against the bound as they are listed, so the walk holds no
  // more of them than the bound at any time. Beyond it, each folder reached
  // is still walked, with what was listed, and handed over when that was
  // all it held; where the bound was met is noted once.
  if (names.size() > walk.left) {
    names.resize(walk.left);
    if (!walk.cut) NoteFailure(walk.result, path, "holds more than a hand-over looks at; the rest was left as it is");
    walk.cut = true;
    whole = false;
  }
  walk.left -= names.size();
  for (const std::string& name : names) {
    Descriptor item(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!item.valid() || ::fstat(item.get(), &info) != 0) {
      if (errno != ENOENT) {
        NoteFailure(walk.result, path / name);
        whole = false;
      }
      continue;
    }
    const bool handed = S_ISDIR(info.st_mode)
                            ? GiveFolder(item.get(), info, path / name, movable, depth + 1, walk)
                            : GiveHeld(item.get(), info, path / name, walk.owner, movable, walk.result);
    whole = whole && handed;
  }
  return whole;
}

/// A folder's parent opened by descriptor and the item's name in it.
std::pair<Descriptor, std::string> OpenParent(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return {Descriptor(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path.filename().string()};
}

/// Makes the folder `name` in `parent` as `owner`, with that user's rights
/// and as its own from the start: the file-system identity of this thread
/// alone is that user's for the one call. False with errno set.
bool MakeFolderAs(int parent, const std::string& name, std::pair<uid_t, gid_t> owner) {
  const int group = ::setfsgid(owner.second);
  const int user = ::setfsuid(owner.first);
  // setfsuid answers with the identity it had; asked again, with the one it
  // has now.
  const bool switched = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == owner.first;
  const bool made = switched && ::mkdirat(parent, name.c_str(), 0700) == 0;
  const int error = switched ? errno : EPERM;
  ::setfsuid(static_cast<uid_t>(user));
  ::setfsgid(static_cast<gid_t>(group));
  errno = error;
  return made;
}

/// Takes a folder that is not to be handed over out of the way: removed when
/// empty, else renamed within its folder to a free hidden name, which goes
/// to `aside`. Nothing in it is opened. False with errno set.
bool SetAside(int parent, const std::string& name, const fs::path& path, fs::path& aside) {
  aside.clear();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    const std::string candidate = "." + name.substr(0, 200) + ".set-aside-" + suffix;
    if (::renameat2(parent, name.c_str(), parent, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      aside = path.parent_path() / candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

std::string Failure(const fs::path& path, const std::string& what) {
  return path.string() + " " + what + ": " + std::strerror(errno);
}

bool CopyFileAt(int from, int to, const std::string& name, const struct stat& seen, const fs::path& path,
                std::string& problem) {
  Descriptor source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!source.valid() || ::fstat(source.get(), &info) != 0) {
    problem = Failure(path, "could not be read");
    return false;
  }
  // Replaced since it was looked at: judged again as what it is now.
  if (info.st_ino != seen.st_ino || info.st_dev != seen.st_dev || !Unfit(info).empty() || !S_ISREG(info.st_mode)) {
    problem = path.string() + " changed while it was copied";
    return false;
  }
  Descriptor target(
      ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777));
  if (!target.valid()) {
    problem = Failure(path, "could not be copied");
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = Failure(path, "could not be read");
      return false;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = ::write(target.get(), buffer + done, static_cast<size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        problem = Failure(path, "could not be copied");
        return false;
      }
      done += written;
    }
  }
  if (::fchmod(target.get(), info.st_mode & 07777) != 0 || !target.Close()) {
    problem = Failure(path, "could not be copied");
    return false;
  }
  return true;
}

bool CopyTreeAt(int from, int to, const fs::path& path, int depth, std::string& problem) {
  if (depth > kMaxDepth) {
    problem = path.string() + " nests too deep";
    return false;
  }
  std::vector<std::string> names;
  if (!Names(from, names)) {
    problem = Failure(path, "could not be read");
    return false;
  }
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      problem = Failure(path / name, "could not be read");
      return false;
    }
    if (const std::string unfit = Unfit(info); !unfit.empty()) {
      problem = (path / name).string() + " is " + unfit;
      return false;
    }
    if (S_ISREG(info.st_mode)) {
      if (!CopyFileAt(from, to, name, info, path / name, problem)) return false;
      continue;
    }
    Descriptor inner(::openat(from, name.c_str(), kOpenFolder));
    if (!inner.valid() || ::mkdirat(to, name.c_str(), 0700) != 0) {
      problem = Failure(path / name, "could not be copied");
      return false;
    }
    Descriptor copy(::openat(to, name.c_str(), kOpenFolder));
    if (!copy.valid() || !CopyTreeAt(inner.get(), copy.get(), path / name, depth + 1, problem)) {
      if (problem.empty()) problem = Failure(path / name, "could not be copied");
      return false;
    }
    if (::fchmod(copy.get(), info.st_mode & 07777) != 0) {
      problem = Failure(path / name, "could not be copied");
      return false;
    }
  }
  return true;
}

bool RemoveAt(int folder, const std::string& name, const fs::path& path, int depth, std::string& problem) {
  const int error = UnlinkAt(folder, name.c_str());
  if (error == 0) return true;
  if (error != EISDIR) {
    errno = error;
    problem = Failure(path, "could not be removed");
    return false;
  }
  Descriptor inner(::openat(folder, name.c_str(), kOpenFolder));
  if (!inner.valid()) {
    problem = Failure(path, "could not be removed");
    return false;
  }
  if (depth > kMaxDepth) {
    problem = path.string() + " nests too deep";
    return false;
  }
  std::vector<std::string> names;
  if (!Names(inner.get(), names)) {
    const int error = errno;
    // An empty folder goes even when it cannot be listed.
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    errno = error;
    problem = Failure(path, "could not be read");
    return false;
  }
  for (const std::string& entry : names) {
    if (!RemoveAt(inner.get(), entry, path / entry, depth + 1, problem)) return false;
  }
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    problem = Failure(path, "could not be removed");
    return false;
  }
  return true;
}

}  // namespace

HandOver GiveItem(const fs::path& path, std::pair<uid_t, gid_t> owner) {
  HandOver result;
  auto [parent, name] = OpenParent(path);
  Descriptor item(parent.valid() ? ::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
  struct stat info {};
  if (!item.valid() || ::fstat(item.get(), &info) != 0) {
    if (errno != ENOENT) NoteFailure(result, path);
    return result;
  }
  GiveHeld(item.get(), info, path, owner, Movable(parent.get(), owner), result);
  return result;
}

HandOver GiveTree(const fs::path& folder, std::pair<uid_t, gid_t> owner, size_t maxItems) {
  Walk walk{owner, maxItems, false, {}};
  auto [parent, name] = OpenParent(folder);
  Descriptor top(parent.valid() ? ::openat(parent.get(), name.c_str(), kOpenFolder) : -1);
  struct stat info {};
  if (!top.valid() || ::fstat(top.get(), &info) != 0) {
    NoteFailure(walk.result, folder, errno == ELOOP || errno == ENOTDIR ? "is not a folder" : "");
    return walk.result;
  }
  GiveFolder(top.get(), info, folder, Movable(parent.get(), owner), 0, walk);
  return walk.result;
}

FolderResult PrepareFolder(const fs::path& path, mode_t mode, std::optional<std::pair<uid_t, gid_t>> owner) {
  FolderResult result;
  auto [parent, name] = OpenParent(path);
  if (!parent.valid()) return result;
  // A folder given to another user passes the hand-over's judgement; where
  // that user could put a folder itself, it gets none of another's but one
  // made as itself. Taking a folder back for the program is no hand-over.
  const bool handing = owner && owner->first != ::geteuid();
  const bool movable = handing && Movable(parent.get(), *owner);
  // A few rounds: another user may put something in the way again.
  for (int round = 0; round < 4; ++round) {
    Descriptor folder(::openat(parent.get(), name.c_str(), kOpenFolder));
    if (folder.valid()) {
      struct stat info {};
      if (::fstat(folder.get(), &info) != 0) return result;
      if (handing && info.st_uid != owner->first) {
        result.refused = Refusal(info, movable);
        if (!result.refused.empty()) {
          if (!SetAside(parent.get(), name, path, result.setAside)) return result;
          continue;
        }
      }
      const bool owned = !owner || (info.st_uid == owner->first && info.st_gid == owner->second) ||
                         ::fchown(folder.get(), owner->first, owner->second) == 0;
      result.ok = owned && ::fchmod(folder.get(), mode) == 0;
      return result;
    }
    if (errno == ENOENT) {
      const bool made = movable ? MakeFolderAs(parent.get(), name, *owner) : ::mkdirat(parent.get(), name.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) return result;
      continue;
    }
    if (errno != ELOOP && errno != ENOTDIR) return result;
    struct stat info {};
    const ItemKind kind = ::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
                              ? KindOfMode(info.st_mode)
                              : ItemKind::Missing;
    if (kind == ItemKind::Folder) continue;  // replaced meanwhile by a folder
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) return result;
    result.replaced = kind;
  }
  errno = EAGAIN;
  return result;
}

std::string ReplacementText(const fs::path& path, const FolderResult& result) {
  if (!result.refused.empty()) {
    return path.string() + " was a folder of another user's (" + result.refused + "); it was not handed over but " +
           (result.setAside.empty() ? std::string("removed, being empty,")
                                    : "moved to " + result.setAside.string() + ",") +
           " and a new folder was made";
  }
  if (result.replaced != ItemKind::Missing) {
    return path.string() + " was " + ItemKindText(result.replaced) + "; it was replaced by a folder";
  }
  return "";
}

bool CopyTree(const fs::path& from, const fs::path& to, std::string& problem) {
  Descriptor source = OpenFolder(from);
  struct stat info {};
  if (!source.valid() || ::fstat(source.get(), &info) != 0) {
    problem = errno == ELOOP || errno == ENOTDIR ? from.string() + " is not a folder" : Failure(from, "could not be read");
    return false;
  }
  auto [parent, name] = OpenParent(to);
  if (!parent.valid() || ::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
    problem = Failure(to, "could not be made");
    return false;
  }
  Descriptor target(::openat(parent.get(), name.c_str(), kOpenFolder));
  bool ok = target.valid() && CopyTreeAt(source.get(), target.get(), from, 0, problem) &&
            ::fchmod(target.get(), info.st_mode & 07777) == 0;
  if (!ok) {
    if (problem.empty()) problem = Failure(to, "could not be made");
    std::string ignored;
    RemoveAt(parent.get(), name, to, 0, ignored);
  }
  return ok;
}

bool RemoveTree(const fs::path& path, std::string& problem) {
  auto [parent, name] = OpenParent(path);
  if (!parent.valid()) {
    if (errno == ENOENT) return true;
    problem = Failure(path.parent_path(), "could not be opened");
    return false;
  }
  return RemoveAt(parent.get(), name, path, 0, problem);
}

bool ExchangeItems(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace platform
