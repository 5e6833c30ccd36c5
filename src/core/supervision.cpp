// supervision.cpp - a daemon's pid file, read within a bound and judged
// through a pidfd, the look at a daemon's socket after a failed scan, and the
// status line of a start.
#include "core/supervision.h"

#include <cstring>

#include "core/log.h"
#include "core/status.h"
#include "platform/files.h"
#include "platform/text.h"

namespace Supervision {

namespace {

// The moment a killed daemon takes from closing its socket to its end is a
// few milliseconds; a busy machine gets a wide margin.
constexpr std::chrono::milliseconds kEndAfterSocketLimit{2000};
constexpr std::chrono::milliseconds kEndAfterSocketStep{20};
// How long the look at a daemon's socket waits for room in its queue.
constexpr std::chrono::milliseconds kConnectSlice{1000};

}  // namespace

bool EndsAfterItsSocket(const platform::PinnedProcess& daemon) {
  return !daemon.Valid() || daemon.AwaitEnd(kEndAfterSocketLimit, kEndAfterSocketStep);
}

std::optional<std::string> Refusal(const platform::CheckedSocket& socket) {
  if (!socket.descriptor.valid()) return std::nullopt;
  const platform::Connection connection = platform::ConnectChecked(socket.descriptor.get(), kConnectSlice);
  if (!connection.Refused()) return std::nullopt;
  return "could not be connected: " + std::string(std::strerror(connection.error));
}

bool ConnectionRefused(const platform::CheckedSocket& socket, const std::function<platform::PinnedProcess()>& pinDaemon,
                       const std::function<void(const std::string& reason)>& restart) {
  const std::optional<std::string> refusal = Refusal(socket);
  if (!refusal) return false;
  if (!EndsAfterItsSocket(pinDaemon())) restart(*refusal);
  return true;
}

std::optional<pid_t> ReadPidFile(const std::filesystem::path& path, size_t maxBytes) {
  const platform::RegularRead read = platform::ReadRegularFile(path, maxBytes);
  if (read.failure == platform::ReadFailure::NotRegular || read.failure == platform::ReadFailure::TooLarge) {
    // The daemon's user may put anything there: it is removed, never followed.
    const int error = platform::RemoveItem(path);
    LogModule::WriteLog(1, "ERROR: " + path.string() + " " + read.reason +
                               (error == 0 ? "; it was removed unread"
                                           : "; it was not read, and could not be removed: " + std::string(std::strerror(error))));
    return std::nullopt;
  }
  if (!read.bytes) return std::nullopt;
  const std::string_view text = *read.bytes;
  return static_cast<pid_t>(platform::ValInt(text.substr(0, text.find_first_of("\r\n"))));
}

Named NamedByPidFile(const std::filesystem::path& path, size_t maxBytes, pid_t current, uid_t uid,
                     std::string_view argument, std::string_view name) {
  Named named;
  const std::optional<pid_t> pid = ReadPidFile(path, maxBytes);
  if (!pid) return named;
  named.pid = *pid;
  if (named.pid > 0 && named.pid == current) {
    named.kind = Named::Kind::Current;
    return named;
  }
  named.process = platform::PinnedProcess(named.pid);
  if (named.process.Matches(uid, argument, name)) {
    named.kind = Named::Kind::Leftover;
  } else {
    named.kind = named.process.Running() ? Named::Kind::Other : Named::Kind::Nothing;
  }
  return named;
}

void ShowProgress(const std::string& text) {
  const auto status = StatusSurface::Get();
  status->SetMessageText(text);
  status->SetProgressVisible(true);
  status->Refresh();
}

void ClearProgress() {
  const auto status = StatusSurface::Get();
  status->SetProgressVisible(false);
  status->SetMessageText("");
  status->Refresh();
}

}  // namespace Supervision
