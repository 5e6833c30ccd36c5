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
//
// A socket of the daemon's user is not yet the daemon's: that user may bind
// one of its own there and leave it without a listener. ConnectChecked tells
// a connection refused there (nothing listens) from a full queue (a busy
// daemon) and from a connect that failed on this side (no memory, a security
// module's veto), which says nothing of the daemon.
//
// Beside them: one send and one receive on a connected socket, whether a
// route leads to a host of the network, and this machine's host name.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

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

/// A stream connection to a checked socket.
struct Connection {
  Descriptor descriptor;  ///< connected, close-on-exec; invalid when none was made
  bool attempted = false;  ///< connect(2) was called (a socket could be made)
  int error = 0;           ///< the errno of the failure
  /// Whether nothing takes stream connections at that socket: the connect
  /// itself was refused (ECONNREFUSED: no listener) or met a socket of
  /// another type (EPROTOTYPE). Any other failure (a queue that stayed full,
  /// a signal, no memory or buffers, a security module's EACCES) says nothing
  /// of what listens there.
  bool Refused() const {
    return attempted && !descriptor.valid() && (error == ECONNREFUSED || error == EPROTOTYPE);
  }
};

/// Connects a new stream socket to the socket this process holds as the
/// checked descriptor `fd` (through DescriptorPath). The connect, and every
/// later send and receive on it, blocks at most `slice` (at least 1 ms; a
/// full queue gives EAGAIN then).
Connection ConnectChecked(int fd, std::chrono::milliseconds slice);

/// Sends `bytes` on the connected socket `fd` once (send(2), without a
/// SIGPIPE when the peer has gone): the count sent, or -1 with errno set.
ssize_t Send(int fd, std::string_view bytes);
/// Receives at most `size` bytes from the connected socket `fd` once
/// (recv(2)): the count, 0 at the end, or -1 with errno set (EAGAIN once a
/// time limit of the socket has passed).
ssize_t Receive(int fd, char* buffer, size_t size);

/// Whether the host's name resolves and a route leads to one of its
/// addresses: a datagram socket is connected to port 80 of each in turn,
/// which picks a route and sends nothing. False for an empty name.
bool HostReachable(const std::string& host);

/// This machine's host name; "" when it cannot be told.
std::string HostName();

}  // namespace platform
