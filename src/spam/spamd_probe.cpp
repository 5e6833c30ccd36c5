// spamd_probe.cpp - probing the daemon: the process it runs as, its
// children, whether it answers on its socket, and whether a process the pid
// file names is a daemon an earlier run left behind.
#include "spam/spamd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "spam/spamd_internal.h"

namespace fs = std::filesystem;

namespace spamd {

using namespace detail;

namespace {

/// Whether `pid` runs as the user the daemon is started as.
bool RunsAsDaemonUser(pid_t pid) {
  struct stat info {};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return false;
  if (geteuid() != 0) return info.st_uid == geteuid();
  auto user = SwitchUser();
  return !user || info.st_uid == user->first;
}

}  // namespace

namespace detail {

std::optional<pid_t> ReadPidFile() {
  const platform::RegularRead read = platform::ReadRegularFile(PidFilePath(), kMaxPidFileBytes);
  if (read.failure == platform::ReadFailure::NotRegular || read.failure == platform::ReadFailure::TooLarge) {
    // The daemon's user may put anything there: it is removed, never followed.
    ::unlink(PidFilePath().c_str());
    Log(1, "ERROR: " + PidFilePath().string() + " " + read.reason + "; it was removed unread");
    return std::nullopt;
  }
  if (!read.bytes) return std::nullopt;
  return static_cast<pid_t>(platform::ValInt(FirstLine(*read.bytes)));
}

bool IsLeftoverDaemon(pid_t pid) {
  if (pid <= 0 || pid == DaemonPid() || !platform::ProcessExists(pid) || !RunsAsDaemonUser(pid)) return false;
  // After a reload spamd runs as "perl ... spamd <arguments>": its name says
  // little, its arguments name the data tree.
  return NamesOurPidFile(pid);
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  auto text = platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  size_t open = text->find('(');
  size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // After ") " come the state and the parent's id.
  auto fields = platform::Split(std::string_view(*text).substr(close + 1), " ");
  if (fields.size() < 4) return std::nullopt;
  return ProcStat{static_cast<pid_t>(platform::ValInt(fields[2])), text->substr(open + 1, close - open - 1)};
}

}  // namespace detail

int32_t spamd_IsRunning() {
  pid_t pid = DaemonPid();
  Log(3, "spamd PID's: " + (pid != 0 ? platform::Str(static_cast<int64_t>(pid)) : std::string()));
  return pid;
}

bool spamd_status() { return spamd_IsRunning() != 0; }

platform::CheckedSocket OpenSocket() {
  static std::atomic<bool> refusalLogged{false};
  const auto user = SwitchUser();
  platform::CheckedSocket socket = platform::OpenCheckedSocket(SocketPath(), user ? user->first : geteuid());
  if (socket.fault == platform::SocketFault::None) {
    refusalLogged = false;
  } else if (socket.fault != platform::SocketFault::Missing && !refusalLogged.exchange(true)) {
    Log(1, "ERROR: " + SocketPath().string() + " " + socket.reason +
               "; it is not the SpamAssassin daemon's socket and is never connected");
  }
  return socket;
}

bool spamd_answers() {
  const platform::CheckedSocket socket = OpenSocket();
  if (!socket.descriptor.valid()) return false;
  const std::string path = platform::DescriptorPath(socket.descriptor.get());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const platform::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // Each step (the connection, each send and receive) is bounded by what is
  // left of the probe's time.
  const platform::Deadline deadline(kAnswerProbeTimeout);
  const auto limitStep = [&fd, &deadline] {
    const auto left = deadline.Cap(kAnswerProbeTimeout);
    const timeval timeout{static_cast<time_t>(left.count() / 1000),
                          static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return left.count() > 0;
  };
  std::string reply;
  if (limitStep() && connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    static constexpr std::string_view kPing = "PING SPAMC/1.5\r\n\r\n";
    if (limitStep() &&
        send(fd.get(), kPing.data(), kPing.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kPing.size())) {
      char buffer[256];
      ssize_t got;
      while (reply.size() < 1024 && limitStep() && (got = recv(fd.get(), buffer, sizeof buffer, 0)) > 0) {
        reply.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  return reply.starts_with("SPAMD/") && reply.find("PONG") != std::string::npos;
}

std::vector<pid_t> DaemonChildren(pid_t pid) {
  std::vector<pid_t> children;
  if (pid <= 0) return children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t id = static_cast<pid_t>(platform::ValInt(name));
    auto stat = ReadProcStat(id);
    if (stat && stat->ppid == pid && stat->comm.starts_with("spamd") && platform::ProcessExists(id)) {
      children.push_back(id);
    }
  }
  return children;
}

}  // namespace spamd
