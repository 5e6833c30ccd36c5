// listener.h - a Unix socket in a folder only its maker may enter, that
// counts the connections it hears and closes each at once: the socket a
// daemon's user would link to, to learn whether the program connects there;
// and what that user could put at its daemon's socket's place.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace testsupport {

class Listener {
 public:
  /// Listens at `folder`/`name`; the folder is made, mode 0700.
  Listener(const std::filesystem::path& folder, const std::string& name) : path_(folder / name) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    socket_ = platform::Descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    stop_ = platform::Descriptor(::eventfd(0, EFD_CLOEXEC));
    if (!socket_.valid() || !stop_.valid() ||
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 16) != 0) {
      throw std::runtime_error("cannot listen at " + path_.string());
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Listener() {
    const uint64_t one = 1;
    const ssize_t written = ::write(stop_.get(), &one, sizeof one);
    (void)written;
    thread_.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  /// The connections heard so far.
  int Heard() const { return heard_.load(); }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const platform::Descriptor peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.valid()) ++heard_;
    }
  }

  std::filesystem::path path_;
  platform::Descriptor socket_;
  platform::Descriptor stop_;
  std::atomic<int> heard_{0};
  std::thread thread_;
};

/// Something a daemon's user could put at its daemon's socket's place, to
/// learn whether the program connects there.
struct SocketSwap {
  const char* what;
  std::string named;  ///< how the program's line names it, after the path
  bool needsRoot;     ///< made only when the test runs as root
  /// Puts it at `socket` (made beside it, then renamed over it); the listener
  /// it made, if any.
  std::function<std::unique_ptr<Listener>(const std::filesystem::path& socket)> put;
};

/// A link to `closed`, a socket only root may reach; root's own listener; a
/// socket of the daemon's user that nothing listens on.
inline std::vector<SocketSwap> SocketSwaps(const Listener& closed) {
  const auto swap = [](const std::filesystem::path& made, const std::filesystem::path& socket) {
    std::filesystem::rename(made, socket);
  };
  return {
      {"a link", " is a symbolic link;", false,
       [&closed, swap](const std::filesystem::path& socket) -> std::unique_ptr<Listener> {
         const auto made = socket.parent_path() / "swapped";
         std::filesystem::create_symlink(closed.Path(), made);
         swap(made, socket);
         return nullptr;
       }},
      {"root's socket", " is a socket of uid 0,", true,
       [swap](const std::filesystem::path& socket) {
         auto listener = std::make_unique<Listener>(socket.parent_path(), "swapped");
         swap(listener->Path(), socket);
         return listener;
       }},
      // The daemon's own socket moved aside, and one of its user's bound in
      // its place and closed: every connect there is refused.
      {"a socket nobody listens on", " could not be connected:", false,
       [swap](const std::filesystem::path& socket) -> std::unique_ptr<Listener> {
         const auto made = socket.parent_path() / "stale";
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, made.c_str(), sizeof address.sun_path - 1);
         const platform::Descriptor bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         if (!bound.valid() || ::bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
           throw std::runtime_error("cannot bind " + made.string());
         }
         // The daemon's user owns its folder, and so the socket it would bind.
         struct stat folder {};
         if (::stat(socket.parent_path().c_str(), &folder) != 0 ||
             ::lchown(made.c_str(), folder.st_uid, folder.st_gid) != 0) {
           throw std::runtime_error("cannot give " + made.string() + " to the daemon's user");
         }
         std::filesystem::rename(socket, socket.parent_path() / "moved-aside");
         swap(made, socket);
         return nullptr;
       }},
  };
}

}  // namespace testsupport
