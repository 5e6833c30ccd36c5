// access.cpp - POSIX access lists, read and written as the kernel's extended
// attribute "system.posix_acl_access" (version 2: a 32-bit version, then
// entries of a 16-bit tag, 16-bit permissions and 32-bit id, little-endian,
// sorted by tag and id).
#include "platform/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr const char* kAttribute = "system.posix_acl_access";
constexpr uint32_t kVersion = 2;
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xFFFFFFFF;

struct Entry {
  uint16_t tag;
  uint16_t perms;
  uint32_t id;
};

uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

/// An access list's entries from the attribute's bytes (`size` from the
/// read, negative when it failed), or from the mode bits when there is none.
bool ParseList(const unsigned char* buffer, ssize_t size, mode_t mode, std::vector<Entry>& entries) {
  if (size < 0 && errno != ENODATA) return false;
  if (size >= 4 && Le32(buffer) == kVersion && (size - 4) % 8 == 0) {
    for (ssize_t at = 4; at < size; at += 8) entries.push_back({Le16(buffer + at), Le16(buffer + at + 2), Le32(buffer + at + 4)});
    return true;
  }
  const auto bits = [&](int shift) { return static_cast<uint16_t>((mode >> shift) & 7); };
  entries = {{kUserObj, bits(6), kNoId}, {kGroupObj, bits(3), kNoId}, {kOther, bits(0), kNoId}};
  return true;
}

/// The attribute's room: a list holds no more entries than this.
constexpr size_t kListBytes = 4 + 8 * 64;

/// The path's access list; built from its mode bits when it has none.
bool ReadList(const std::filesystem::path& path, std::vector<Entry>& entries) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    errno = ELOOP;
    return false;
  }
  unsigned char buffer[kListBytes];
  return ParseList(buffer, ::lgetxattr(path.c_str(), kAttribute, buffer, sizeof buffer), info.st_mode, entries);
}

bool WriteList(const std::filesystem::path& path, std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
  std::string bytes;
  auto put = [&bytes](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(kVersion, 4);
  for (const Entry& entry : entries) {
    put(entry.tag, 2);
    put(entry.perms, 2);
    put(entry.id, 4);
  }
  return ::lsetxattr(path.c_str(), kAttribute, bytes.data(), bytes.size(), 0) == 0;
}

}  // namespace

Access AllowUser(const std::filesystem::path& path, uid_t uid, unsigned perms) {
  std::vector<Entry> entries;
  if (!ReadList(path, entries)) return Access::Failed;
  std::erase_if(entries, [uid](const Entry& e) { return e.tag == kMask || (e.tag == kUser && e.id == uid); });
  entries.push_back({kUser, static_cast<uint16_t>(perms & 7), static_cast<uint32_t>(uid)});
  // The mask lets every named entry and the owning group have what they hold.
  uint16_t mask = 0;
  for (const Entry& entry : entries) {
    if (entry.tag == kUser || entry.tag == kGroup || entry.tag == kGroupObj) mask |= entry.perms;
  }
  entries.push_back({kMask, mask, kNoId});
  if (WriteList(path, std::move(entries))) return Access::Granted;
  if (errno != ENOTSUP && errno != EOPNOTSUPP) return Access::Failed;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return Access::Failed;
  return ::chmod(path.c_str(), (info.st_mode & 07777) | (perms & 7)) == 0 ? Access::Widened : Access::Failed;
}

bool KeepPrivate(const std::filesystem::path& file) {
  bool ok = true;
  for (const std::filesystem::path& path : {file, file.parent_path() / ("._" + file.filename().string())}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (path == file && errno != ELOOP) ok = false;
      continue;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd, 0600) != 0) ok = false;
    ::close(fd);
  }
  return ok;
}

bool UserMayChange(int folder, uid_t uid, gid_t gid) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) return true;
  if (info.st_uid == uid || (info.st_mode & S_IWOTH) != 0 || (info.st_gid == gid && (info.st_mode & S_IWGRP) != 0)) {
    return true;
  }
  unsigned char buffer[kListBytes];
  const ssize_t size = ::fgetxattr(folder, kAttribute, buffer, sizeof buffer);
  if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return false;  // no access lists: the mode told all
  std::vector<Entry> entries;
  if (!ParseList(buffer, size, info.st_mode, entries)) return true;
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
    const bool names = (entry.tag == kUser && entry.id == uid) || (entry.tag == kGroup && entry.id == gid);
    return names && (entry.perms & kWrite) != 0;
  });
}

int UserPermissions(const std::filesystem::path& path, uid_t uid) {
  std::vector<Entry> entries;
  if (!ReadList(path, entries)) return -1;
  for (const Entry& entry : entries) {
    if (entry.tag == kUser && entry.id == uid) return entry.perms;
  }
  return -1;
}

}  // namespace platform
