// main.cpp - quorvane-proxy-settings: writes the system's HTTP proxy, and the
// account and password kept for it, into freshclam's configuration.
//
// No arguments, no output on success. The file is $QUORVANE_FRESHCLAM_CONF,
// else /usr/local/brevMoor/etc/freshclam.conf when it exists, else Debian's
// /etc/clamav/freshclam.conf. Its four proxy lines become active settings when
// a proxy is on, else freshclam's commented sample lines (proxy_config.h).
//
// The file is replaced whole (a temporary file renamed over it) with its group
// and mode, the mode narrowed to the owner when a password is written in it
// (freshclam refuses a configuration with a password that others may read). Run
// as root, the new file belongs to root; otherwise it keeps its owner. A file
// that cannot be replaced (a mount point of its own, as containers bind it, or
// a folder that only root may write while the file is writable) is rewritten
// in place instead. Runs at the same time take turns under a lock on the file;
// a run waits for it at most kLockWait.
//
// Refused, with the file untouched: a file that is a symbolic link or lies
// below a folder that someone other than root and the caller may write (a
// sticky folder's own entries excepted), and values that would break or
// overflow a configuration line (proxy_config.h's ValueFault).
//
// Exit status 0 after a completed run; 255 when the file is refused or cannot
// be read or written, or when a value is refused (the file is then untouched);
// the reason goes to standard error and the system log.
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/users.h"
#include "proxy_config.h"
#include "system_proxy.h"

namespace {

namespace fs = std::filesystem;
using proxy_settings::ProxyLines;
using Clock = std::chrono::steady_clock;

constexpr int kFailed = 255;
constexpr const char* kProgram = "quorvane-proxy-settings";
constexpr const char* kConfigVariable = "QUORVANE_FRESHCLAM_CONF";
constexpr std::chrono::seconds kLockWait{30};
/// freshclam's configuration is a few kilobytes.
constexpr size_t kMaxConfigBytes = 1024 * 1024;
constexpr const char* kUnchanged = "; the config file was left unchanged";
constexpr const char* kReadError = "Error, couldn't read the config file";
constexpr const char* kWriteError = "Error, couldn't write the config file back out";

void LogError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  openlog(kProgram, LOG_PID, LOG_USER);
  syslog(LOG_ERR, "%s", message.c_str());
  closelog();
}

fs::path ConfigPath() {
  if (const char* path = std::getenv(kConfigVariable); path != nullptr && *path != '\0') return path;
  std::error_code ec;
  if (fs::exists("/usr/local/brevMoor/etc/freshclam.conf", ec)) return "/usr/local/brevMoor/etc/freshclam.conf";
  return "/etc/clamav/freshclam.conf";
}

/// The first folder from `folder` up to "/" that someone other than root and
/// this process's user may write (and so swap the file or a folder on the
/// way); nullopt when there is none. A sticky folder counts as safe: there
/// only an entry's owner may rename or remove it.
std::optional<fs::path> FolderOthersMayWrite(const fs::path& folder) {
  const uid_t self = platform::EffectiveUid();
  for (fs::path current = folder;; current = current.parent_path()) {
    const platform::ItemInfo info = platform::InspectItem(current);
    if (info.kind != platform::ItemKind::Folder) return current;
    const bool trustedOwner = info.owner == 0 || info.owner == self;
    const bool othersWrite = (info.permissions & (S_IWGRP | S_IWOTH)) != 0 && (info.permissions & S_ISVTX) == 0;
    if (!trustedOwner || othersWrite) return current;
    if (current == current.parent_path()) return std::nullopt;
  }
}

/// The configuration file, open and locked: closed (and the lock released)
/// when it goes out of scope.
struct LockedFile {
  platform::Descriptor fd;
  bool writable = false;  ///< open for writing too: it can be rewritten in place
  struct stat info {};
};

enum class Opened { Locked, Unreadable, Link, Busy };

/// Waits until the lock is ours or the deadline passes.
bool LockBy(int fd, Clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

/// Opens the regular file at `path` without following a link, for reading and,
/// where allowed, writing, and locks it; when another run replaced the file
/// while this one waited, locks the new one.
Opened OpenLocked(const fs::path& path, LockedFile& file) {
  const Clock::time_point deadline = Clock::now() + kLockWait;
  for (;;) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    file.fd = platform::Descriptor(::open(path.c_str(), O_RDWR | kFlags));
    file.writable = file.fd.valid();
    if (!file.fd.valid() && errno != ELOOP) file.fd = platform::Descriptor(::open(path.c_str(), O_RDONLY | kFlags));
    if (!file.fd.valid()) return errno == ELOOP ? Opened::Link : Opened::Unreadable;
    if (::fstat(file.fd.get(), &file.info) != 0 || !S_ISREG(file.info.st_mode)) return Opened::Unreadable;
    if (!LockBy(file.fd.get(), deadline)) return errno == EWOULDBLOCK ? Opened::Busy : Opened::Unreadable;
    const platform::ItemInfo current = platform::InspectItem(path);
    if (current.kind != platform::ItemKind::Missing && current.device == file.info.st_dev &&
        current.inode == file.info.st_ino) {
      ::fcntl(file.fd.get(), F_SETFL, ::fcntl(file.fd.get(), F_GETFL) & ~O_NONBLOCK);
      return Opened::Locked;
    }
    file.fd.Reset();
  }
}

/// Whether a failed replacement means the file has to be rewritten where it
/// is: a mount point (EBUSY, EXDEV), a folder this process may not write
/// (EACCES, EROFS) or an owner it may not give (EPERM).
bool ReplacementImpossible(const std::error_code& ec) {
  for (const int error : {EBUSY, EXDEV, EACCES, EPERM, EROFS}) {
    if (ec.value() == error) return true;
  }
  return false;
}

/// The locked file rewritten in place with its new owner and mode, both set
/// before the text goes in.
bool RewriteInPlace(const LockedFile& file, std::string_view text, mode_t mode, uid_t owner, gid_t group) {
  if (!file.writable) return false;
  if ((file.info.st_uid != owner || file.info.st_gid != group) && ::fchown(file.fd.get(), owner, group) != 0) {
    return false;
  }
  struct stat now {};
  if (::fstat(file.fd.get(), &now) != 0 || ((now.st_mode & 07777) != mode && ::fchmod(file.fd.get(), mode) != 0)) {
    return false;
  }
  return platform::RewriteOpenFile(file.fd.get(), text);
}

/// Rewrites the configuration's proxy lines; false (after the message) when
/// the file is refused or could not be read or written.
bool writeConfFile(const ProxyLines& lines) {
  // The folder is taken as it really is; the file itself must be no link.
  const fs::path given = ConfigPath();
  std::error_code ec;
  const fs::path folder = fs::canonical(given.parent_path().empty() ? "." : given.parent_path(), ec);
  if (ec) {
    LogError(kReadError);
    return false;
  }
  if (const auto unsafe = FolderOthersMayWrite(folder)) {
    LogError("Error, others may write the folder " + unsafe->string() + kUnchanged);
    return false;
  }
  const fs::path path = folder / given.filename();

  LockedFile file;
  switch (OpenLocked(path, file)) {
    case Opened::Locked:
      break;
    case Opened::Link:
      LogError(std::string("Error, the config file is a symbolic link") + kUnchanged);
      return false;
    case Opened::Busy:
      LogError("Error, the config file stayed locked for " + std::to_string(kLockWait.count()) + " seconds" +
               kUnchanged);
      return false;
    case Opened::Unreadable:
      LogError(kReadError);
      return false;
  }
  const platform::RegularRead read = platform::ReadOpenFile(file.fd.get(), kMaxConfigBytes);
  const std::optional<std::string>& text = read.bytes;
  if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
    LogError(kReadError);
    return false;
  }

  mode_t mode = file.info.st_mode & 07777;
  if (lines.host && lines.HasCredentials()) mode &= 0700;
  const uid_t owner = platform::EffectiveUid() == 0 ? 0 : file.info.st_uid;
  const gid_t group = file.info.st_gid;
  const std::string rewritten = proxy_settings::RewriteProxyLines(*text, lines);
  if (platform::WriteFileAtomic(path, rewritten, mode, owner, group, &ec)) return true;
  if (ReplacementImpossible(ec) && RewriteInPlace(file, rewritten, mode, owner, group)) return true;
  LogError(kWriteError);
  return false;
}

}  // namespace

int main() {
  ProxyLines lines;
  if (const auto proxy = proxy_settings::SystemHttpProxy()) {
    lines.host = proxy->host;
    lines.port = proxy->port;
    // The keyring is searched by the port's low 16 bits (a port outside
    // 1..65535 is refused below).
    auto credentials = proxy_settings::FindNetworkPassword(proxy->host, static_cast<uint16_t>(proxy->port & 0xFFFF));
    if (!credentials && proxy->account && proxy->password) {
      credentials = proxy_settings::NetworkPassword{*proxy->account, *proxy->password};
    }
    // A line with an empty value would stop freshclam reading its configuration.
    if (credentials && !credentials->account.empty() && !credentials->password.empty()) {
      lines.account = credentials->account;
      lines.password = credentials->password;
    }
  }

  if (const std::string fault = proxy_settings::ValueFault(lines); !fault.empty()) {
    LogError("Error, " + fault + kUnchanged);
    return kFailed;
  }
  return writeConfFile(lines) ? 0 : kFailed;
}
