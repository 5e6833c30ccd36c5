// spamd_probe.cpp - probing the daemon: the process it runs as, its
// children, whether it answers on its socket, and whether a process the pid
// file names is a daemon an earlier run left behind.
#include "spam/spamd.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/supervision.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/stop.h"
#include "platform/text.h"
#include "platform/users.h"
#include "spam/spamd_internal.h"

namespace fs = std::filesystem;

namespace spamd {

using namespace detail;

namespace {

// The longest a probe's connect, send or receive blocks before the probe
// looks at its time and at the stop request.
constexpr std::chrono::milliseconds kProbeSlice{100};

}  // namespace

namespace detail {

std::optional<pid_t> ReadPidFile() { return Supervision::ReadPidFile(PidFilePath(), kMaxPidFileBytes); }

uid_t DaemonUid() { return platform::DaemonUid(SpamAssassinUser()); }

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
  platform::CheckedSocket socket = platform::OpenCheckedSocket(SocketPath(), DaemonUid());
  if (socket.fault == platform::SocketFault::None) {
    refusalLogged = false;
  } else if (socket.fault != platform::SocketFault::Missing && !refusalLogged.exchange(true)) {
    Log(1, "ERROR: " + SocketPath().string() + " " + socket.reason +
               "; it is not the SpamAssassin daemon's socket and is never connected");
  }
  return socket;
}

namespace detail {

bool TakesConnections(const platform::CheckedSocket& socket) {
  return socket.descriptor.valid() && !Supervision::Refusal(socket);
}

}  // namespace detail

bool ConnectionRefused(const platform::CheckedSocket& socket) {
  // A daemon that has ended (a killed one refuses before it has) is the
  // watcher's and the recovery's to bring back.
  return Supervision::ConnectionRefused(socket, detail::PinDaemon, [](const std::string& reason) {
    if (spamd_status()) {
      RestartForSocket(reason, "ERROR: " + SocketPath().string() + " " + reason +
                                   "; nothing of the SpamAssassin daemon listens there");
    }
  });
}

bool spamd_answers() { return spamd_answers(kAnswerProbeTimeout); }

bool spamd_answers(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return false;
  const platform::CheckedSocket checked = OpenSocket();
  if (!checked.descriptor.valid()) return false;
  // Each blocking step lasts a slice at most; between slices the probe looks
  // at its deadline, at the stop request and at the slices it has left.
  const platform::Deadline deadline(limit);
  int64_t slices = (limit + kProbeSlice - std::chrono::milliseconds(1)) / kProbeSlice;
  auto goOn = [&](int error) {
    const bool retry = error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
    return retry && slices-- > 0 && !deadline.Passed() && !platform::Stopping();
  };
  // A connect waits for room in a full backlog.
  platform::Connection connection = platform::ConnectChecked(checked.descriptor.get(), kProbeSlice);
  while (!connection.descriptor.valid()) {
    if (!goOn(connection.error)) return false;
    connection = platform::ConnectChecked(checked.descriptor.get(), kProbeSlice);
  }
  const int fd = connection.descriptor.get();
  static constexpr std::string_view kPing = "PING SPAMC/1.5\r\n\r\n";
  if (platform::Send(fd, kPing) != static_cast<ssize_t>(kPing.size())) return false;
  std::string reply;
  char buffer[256];
  while (reply.size() < 1024) {
    const ssize_t got = platform::Receive(fd, buffer, sizeof buffer);
    if (got > 0) {
      reply.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || !goOn(errno)) {
      break;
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
