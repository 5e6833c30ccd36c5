// main.cpp - quorvane-proxy-settings: writes the system's HTTP proxy, and the
// account and password kept for it, into freshclam's configuration.
//
// No arguments, no output on success. The file is $QUORVANE_FRESHCLAM_CONF,
// else /usr/local/brevMoor/etc/freshclam.conf when it exists, else Debian's
// /etc/clamav/freshclam.conf. Its four proxy lines become active settings when
// a proxy is on, else freshclam's commented sample lines (proxy_config.h).
//
// The file is replaced whole (a temporary file renamed over it) with its owner,
// group and mode, the mode narrowed to the owner when a password is written in
// it (freshclam refuses a configuration with a password that others may read).
// Runs at the same time take turns under a lock on the file.
//
// Exit status 0 after a completed run; 255 when the file cannot be read or
// written, or when a value would break a configuration line (the file is then
// untouched); the reason goes to standard error and the system log.
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "proxy_config.h"
#include "system_proxy.h"

namespace {

namespace fs = std::filesystem;
using proxy_settings::ProxyLines;

constexpr int kFailed = 255;
constexpr const char* kProgram = "quorvane-proxy-settings";
constexpr const char* kConfigVariable = "QUORVANE_FRESHCLAM_CONF";

void LogError(const char* message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message);
  openlog(kProgram, LOG_PID, LOG_USER);
  syslog(LOG_ERR, "%s", message);
  closelog();
}

fs::path ConfigPath() {
  if (const char* path = std::getenv(kConfigVariable); path != nullptr && *path != '\0') return path;
  std::error_code ec;
  if (fs::exists("/usr/local/brevMoor/etc/freshclam.conf", ec)) return "/usr/local/brevMoor/etc/freshclam.conf";
  return "/etc/clamav/freshclam.conf";
}

/// A descriptor closed (and its lock released) when it goes out of scope.
struct LockedFile {
  int fd = -1;
  struct stat info {};
  LockedFile() = default;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() {
    if (fd >= 0) ::close(fd);
  }
};

/// Opens the regular file at `path` and locks it; when another run replaced
/// the file while this one waited, locks the new one. False when it cannot be
/// opened or is not a regular file.
bool OpenLocked(const fs::path& path, LockedFile& file) {
  for (;;) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) return false;
    int locked;
    while ((locked = ::flock(file.fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat current {};
    if (locked != 0 || ::fstat(file.fd, &file.info) != 0 || !S_ISREG(file.info.st_mode)) return false;
    if (::stat(path.c_str(), &current) == 0 && current.st_dev == file.info.st_dev && current.st_ino == file.info.st_ino) {
      return true;
    }
    ::close(file.fd);
    file.fd = -1;
  }
}

/// Rewrites the configuration's proxy lines; false (after the message) when
/// the file could not be read or written.
bool writeConfFile(const ProxyLines& lines) {
  // A link to the configuration stays a link: the file it names is replaced.
  std::error_code ec;
  const fs::path path = fs::canonical(ConfigPath(), ec);
  LockedFile file;
  std::optional<std::string> text;
  if (!ec && OpenLocked(path, file)) text = platform::ReadWholeFile(path);
  if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
    LogError("Error, couldn't read the config file");
    return false;
  }

  mode_t mode = file.info.st_mode & 07777;
  if (lines.host && lines.HasCredentials()) mode &= 0700;
  if (!platform::WriteFileAtomic(path, proxy_settings::RewriteProxyLines(*text, lines), mode, file.info.st_uid,
                                 file.info.st_gid)) {
    LogError("Error, couldn't write the config file back out");
    return false;
  }
  return true;
}

}  // namespace

int main() {
  ProxyLines lines;
  if (const auto proxy = proxy_settings::SystemHttpProxy()) {
    lines.host = proxy->host;
    lines.port = proxy->port;
    // The keyring is searched by the port's low 16 bits; the port is written in full.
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

  for (const auto& value : {lines.host, lines.account, lines.password}) {
    if (value && proxy_settings::HoldsControlCharacter(*value)) {
      LogError("Error, the proxy's host, account or password holds a control character; "
               "the config file was left unchanged");
      return kFailed;
    }
  }
  return writeConfFile(lines) ? 0 : kFailed;
}
