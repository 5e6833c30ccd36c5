// users.cpp - getpwnam_r, getpwuid_r and getgrouplist, and a daemon's identity.
#include "platform/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace platform {

namespace {

// The entry getpwnam_r or getpwuid_r filled in, when it found one.
template <typename Find>
std::optional<UserEntry> Entry(Find find) {
  // The 16384-byte buffer holds the strings that the filled entry points into; if a record needs
  // more room, `find` returns non-zero and the lookup yields nullopt.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A zero return with `found` still null means no such user; a non-zero return means the lookup
  // itself failed. Both give nullopt.
  if (find(entry, buffer, found) != 0 || found == nullptr) return std::nullopt;
  // The fields are copied into strings here because they point into `buffer`, which is freed on
  // return; a null `pw_dir` becomes an empty home.
  return UserEntry{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir != nullptr ? found->pw_dir : ""};
}

}  // namespace

std::optional<UserEntry> LookUpUser(const std::string& name) {
  return Entry([&name](passwd& entry, std::vector<char>& buffer, passwd*& found) {
    return getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  });
}

std::optional<UserEntry> LookUpUser(uid_t uid) {
  return Entry([uid](passwd& entry, std::vector<char>& buffer, passwd*& found) {
    return getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  });
}

std::vector<gid_t> UserGroups(const std::string& user, gid_t gid) {
  std::vector<gid_t> groups(32);
  // The buffer starts at 32 and at least doubles on each try, so the eighth try has room for at
  // least 32*2^7 = 4096 groups.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    // `count` goes in as the capacity and comes back as the number of groups; a negative return
    // means the array was too small.
    if (getgrouplist(user.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    // Too small: count says how many there are (glibc), else grow.
    groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
  }
  // After eight failed tries, only the primary group is given.
  return {gid};
}

uid_t EffectiveUid() { return geteuid(); }

gid_t EffectiveGid() { return getegid(); }

std::optional<std::pair<uid_t, gid_t>> DaemonIds(const std::string& user) {
  // Only a root process switches daemons to another user; otherwise the caller keeps the program's
  // own ids.
  if (geteuid() != 0) return std::nullopt;
  const std::optional<UserEntry> entry = LookUpUser(user);
  if (!entry) return std::nullopt;
  return std::make_pair(entry->uid, entry->gid);
}

uid_t DaemonUid(const std::string& user) {
  const auto ids = DaemonIds(user);
  return ids ? ids->first : geteuid();
}

}  // namespace platform
