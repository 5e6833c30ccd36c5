// users.h - the system's users: looked up by name or id, and the identity a
// daemon of the program runs as.
//
// When the program runs as root, each of its daemons runs as a user of its
// own (clamd as "clamav", spamd as the SpamAssassin user), which owns the
// daemon's folder, socket and pid file; otherwise a daemon runs as the
// program does. Failures come back as nullopt.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

/// One entry of the user database.
struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  ///< the primary group
  std::string home;
};

/// The user called `name`; nullopt when there is none.
std::optional<UserEntry> LookUpUser(const std::string& name);
/// The user with the id `uid`; nullopt when there is none.
std::optional<UserEntry> LookUpUser(uid_t uid);
/// The groups a process of `user` holds when it runs with `gid` as its group:
/// `gid` and every group the group database names the user a member of (what
/// a login of the user gets). Just `gid` when the lookup fails.
std::vector<gid_t> UserGroups(const std::string& user, gid_t gid);

/// The user id the program acts as.
uid_t EffectiveUid();
/// The group id the program acts as.
gid_t EffectiveGid();

/// The user and group ids a daemon runs as: `user`'s when the program runs as
/// root and that user exists; nullopt otherwise (it runs as the program does).
std::optional<std::pair<uid_t, gid_t>> DaemonIds(const std::string& user);
/// The user id a daemon runs as, and so owns its socket and files with:
/// DaemonIds(user)'s, else the program's own.
uid_t DaemonUid(const std::string& user);

}  // namespace platform
