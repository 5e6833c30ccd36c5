// access.h - opening one folder of a private tree to one other user.
//
// The program's folders are its own (mode 0700). A daemon that runs as
// another user and must reach a folder gets an entry of its own in the
// folder's POSIX access list ("user:<uid>:<perms>"); nobody else gains
// anything. Failures come back as false with errno set (ENOTSUP where the
// file system keeps no access lists).
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace platform {

/// Permission bits of an access-list entry.
inline constexpr unsigned kRead = 4;
inline constexpr unsigned kWrite = 2;
inline constexpr unsigned kSearch = 1;

/// Gives the user `uid` exactly `perms` on the folder or file (replacing an
/// entry it had), keeping the owner's rights and every other entry; the
/// group and everyone else get nothing beyond what they had. Never follows a
/// symbolic link. On a file system that keeps no access lists, `perms` are
/// given to everyone instead (Access::Widened), so the daemon still works.
enum class Access { Granted, Widened, Failed };
Access AllowUser(const std::filesystem::path& path, uid_t uid, unsigned perms);

/// Makes a regular file, and its "._" fork file, readable and writable by the
/// program's user only (0600); a link or any other kind of item is left as it
/// is and never followed. False when the file could not be changed.
bool KeepPrivate(const std::filesystem::path& file);

/// Whether the user `uid` (whose group is `gid`) may add, rename or remove
/// items in the folder open as `folder` (a descriptor that is not O_PATH): it
/// owns it, or the mode lets that group or everyone write, or the access list
/// lets that user or group write. True when that cannot be told.
bool UserMayChange(int folder, uid_t uid, gid_t gid);

/// The access-list entry of `uid` on the path: its perms, or -1 when it has
/// none (or the path has no access list).
int UserPermissions(const std::filesystem::path& path, uid_t uid);

}  // namespace platform
