// supervision.h - what the supervision of the program's two daemons (clamd
// and spamd) shares: the read of a daemon's pid file, the judgement of what
// it names, the look at a socket that a failed scan went through, and the
// status line and progress bar of a start.
//
// A daemon's pid file lies in the folder its user owns, so it is outside
// input to root: only a regular file of a bounded size is read, and anything
// else there is removed unread with a line (1) that says what it was. A
// process the file names is held by a pidfd while it is judged, so a signal
// through it never reaches a process that took its id since.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pinned_process.h"
#include "platform/sockets.h"

namespace Supervision {

/// The number on the first line of the pid file at `path` (0 when it holds
/// none); nullopt when there is none to read, or when what stood there was
/// not a regular file of at most `maxBytes` (it is removed and logged).
std::optional<pid_t> ReadPidFile(const std::filesystem::path& path, size_t maxBytes);

/// What a daemon's pid file names.
struct Named {
  enum class Kind {
    NoFile,    ///< there is no pid file to read
    Nothing,   ///< no running process has that id
    Current,   ///< the daemon child the program runs now
    Leftover,  ///< a daemon an earlier run of the program left running
    Other,     ///< a running process that is neither
  };
  Kind kind = Kind::NoFile;
  pid_t pid = 0;
  /// The process, held by its pidfd (valid for Leftover and Other).
  platform::PinnedProcess process{0};
};

/// Reads the pid file (ReadPidFile) and judges what it names. `current` is
/// the id of the daemon child the program runs (0 when none runs). A
/// leftover runs as `uid` (all its user ids), holds `argument` among its
/// arguments and, unless `name` is empty, is called `name`.
Named NamedByPidFile(const std::filesystem::path& path, size_t maxBytes, pid_t current, uid_t uid,
                     std::string_view argument, std::string_view name = {});

/// A daemon that is killed closes its socket before it has ended, so a scan
/// that meets the closed socket may still find the daemon running. Waits a
/// moment (bounded, and cut short by the calling thread's stop) for the end
/// of `daemon`, pinned while it was known to run; true once it has ended, or
/// when nothing was pinned. Its end is then the daemon's loss, told as such,
/// rather than a socket with nothing behind it.
bool EndsAfterItsSocket(const platform::PinnedProcess& daemon);

/// Connects once to a daemon's checked socket, waiting a moment at most for
/// room in its queue. The reason ("could not be connected: Connection
/// refused") when nothing takes stream connections there (no listener, or a
/// socket of another type: platform::Connection::Refused); nullopt when the
/// socket takes the connection or is only busy, when the connect failed on
/// this side (no memory, a security module), and without a socket.
std::optional<std::string> Refusal(const platform::CheckedSocket& socket);

/// After a scan through `socket` (a daemon's checked socket) failed: whether
/// the socket refuses a connection (Refusal), as when the daemon's user bound
/// a socket of its own there and left it without a listener. That is the
/// daemon's outage, and `restart` is called with the reason, unless the
/// scan's daemon (`pinDaemon` pins it while it runs, nothing otherwise) ends
/// within a moment (EndsAfterItsSocket): a killed daemon refuses before it
/// has ended, and its end is then its loss. An answer or another error of
/// the scan stands: false, and nothing is restarted.
bool ConnectionRefused(const platform::CheckedSocket& socket, const std::function<platform::PinnedProcess()>& pinDaemon,
                       const std::function<void(const std::string& reason)>& restart);

/// A start or restart under way: `text` in the status line, the progress bar
/// shown, the window redrawn at once.
void ShowProgress(const std::string& text);
/// Its end: the progress bar hidden, the status line emptied, the window
/// redrawn.
void ClearProgress();

}  // namespace Supervision
