// sockets.cpp - the checked descriptor of a daemon's socket.
#include "platform/sockets.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

// Opens the folder first, then the name inside it with openat, both with O_NOFOLLOW, so a link at
// either place is refused rather than followed. fstat on the O_PATH descriptor then gives the
// item's type and owner. The result starts with fault Missing, and each refusal overwrites that
// fault.
CheckedSocket OpenCheckedSocket(const std::filesystem::path& path, uid_t owner) {
  CheckedSocket result;
  // A bare name such as "daemon.sock" has no parent path, so its folder is the current one.
  const std::filesystem::path folderPath = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();
  // Records the fault and reason and hands back the partly filled result by move. Its descriptor
  // stays invalid, because the item is moved in only after every check has passed.
  auto refuse = [&result](SocketFault fault, std::string reason) {
    result.fault = fault;
    result.reason = std::move(reason);
    return std::move(result);
  };
  Descriptor folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return refuse(SocketFault::Missing, "is missing");
    if (errno == ELOOP || errno == ENOTDIR) {
      return refuse(SocketFault::Link, "lies in " + folderPath.string() + ", which is not a folder");
    }
    return refuse(SocketFault::Unreadable, std::string("could not be opened: ") + std::strerror(errno));
  }
  // O_PATH with O_NOFOLLOW opens a symbolic link itself instead of failing, so a link at the name
  // reaches the S_ISLNK check below.
  Descriptor item(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  // Short-circuiting runs fstat only on a valid descriptor, so errno comes from whichever of
  // openat or fstat failed.
  if (!item.valid() || ::fstat(item.get(), &info) != 0) {
    if (errno == ENOENT) return refuse(SocketFault::Missing, "is missing");
    return refuse(SocketFault::Unreadable, std::string("could not be opened: ") + std::strerror(errno));
  }
  if (S_ISLNK(info.st_mode)) return refuse(SocketFault::Link, "is " + ItemKindText(ItemKind::Link));
  if (!S_ISSOCK(info.st_mode)) {
    return refuse(SocketFault::NotSocket, "is " + ItemKindText(KindOfMode(info.st_mode)) + ", not a socket");
  }
  // A socket of uid 0 checked against owner 1000 gives "is a socket of uid 0, not of uid 1000".
  if (info.st_uid != owner) {
    return refuse(SocketFault::Foreign, "is a socket of uid " + std::to_string(info.st_uid) + ", not of uid " +
                                            std::to_string(owner));
  }
  result.descriptor = std::move(item);
  result.fault = SocketFault::None;
  return result;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The address names the socket by its /proc/self/fd entry, so the kernel follows the held
// descriptor, not whatever now sits at the original path.
Connection ConnectChecked(int fd, std::chrono::milliseconds slice) {
  Connection connection;
  const std::string path = DescriptorPath(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating NUL along with the path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    connection.error = errno;
    return connection;
  }
  // A zero time would mean no limit at all.
  const auto micros = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(slice).count(), 1000);
  const timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Set only once a socket exists, so Refused() never reports a failure to create one.
  connection.attempted = true;
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    connection.error = errno;
    return connection;
  }
  connection.descriptor = std::move(socket);
  return connection;
}

ssize_t Send(int fd, std::string_view bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

ssize_t Receive(int fd, char* buffer, size_t size) { return ::recv(fd, buffer, size, 0); }

bool HostReachable(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* addresses = nullptr;
  // Port "80" only fills in the address; a datagram connect sends nothing to it.
  if (getaddrinfo(host.c_str(), "80", &hints, &addresses) != 0) return false;
  bool reachable = false;
  // Stops at the first address whose connect succeeds; an address for which no socket can be made
  // is skipped.
  for (const addrinfo* address = addresses; address != nullptr && !reachable; address = address->ai_next) {
    // A datagram socket's connect only picks a route: nothing is sent.
    const Descriptor socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (!socket.valid()) continue;
    reachable = ::connect(socket.get(), address->ai_addr, address->ai_addrlen) == 0;
  }
  // Each socket was closed at the end of its iteration, so only the address list is left to free.
  freeaddrinfo(addresses);
  return reachable;
}

std::string HostName() {
  std::array<char, 256> host{};
  // Passing one byte less than the buffer keeps its last byte zero, so the text ends even when the
  // name fills the buffer. On failure the empty text is returned.
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return host.data();
}

}  // namespace platform
