// sockets.h - a daemon's Unix socket reached through a descriptor that was
// checked, never by its path.
//
// A daemon that runs as another user keeps its socket in a folder that user
// owns, so the user may put anything at the socket's name: a link to a socket
// only root may reach, a socket of someone else, a FIFO. The socket is opened
// as an O_PATH descriptor from a descriptor of its folder, neither followed
// through a link, and taken only when it is a socket of the daemon's user.
// connect(2) then reaches it through "/proc/self/fd/<n>" (also in a child that
// was handed the descriptor), whatever is put at its name afterwards.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/files.h"

namespace platform {

/// What stood at a socket's place when it was not taken.
enum class SocketFault { None, Missing, Link, NotSocket, Foreign, Unreadable };

struct CheckedSocket {
  Descriptor descriptor;  ///< O_PATH, close-on-exec; valid only with fault None
  SocketFault fault = SocketFault::Missing;
  /// For the log when refused: "is a symbolic link", "is a FIFO", "is a socket
  /// of user 0", "is missing", "could not be opened: ...".
  std::string reason;
};

/// The socket at `path` when it is a socket owned by `owner`, opened without
/// following a link at its name or at its folder's.
CheckedSocket OpenCheckedSocket(const std::filesystem::path& path, uid_t owner);

/// The name by which connect(2) reaches the socket this process holds as
/// descriptor `fd`: "/proc/self/fd/<fd>".
std::string DescriptorPath(int fd);

}  // namespace platform
