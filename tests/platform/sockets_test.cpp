// Tests of the checked descriptor of a daemon's socket: what stands at the
// socket's place is taken only when it is a socket of the daemon's user, the
// descriptor reaches that socket whatever is put at its name later, and a
// connection through it tells a socket nobody listens on from a busy one and
// from a connect that failed on this side.
#include "platform/sockets.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "sandbox.h"
#include "../support/failing_syscall.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

/// A listening Unix socket bound at `path` that never blocks an accept;
/// invalid when it could not be made.
Descriptor Listen(const fs::path& path) {
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return Descriptor();
  }
  return fd;
}

/// Connects to the socket by this name; true when it was reached.
bool Connects(const std::string& name) {
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

/// A daemon's folder with its socket, and a folder beside it with another
/// listener (the one only root may reach).
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox.ok() && own.valid() && elsewhere.valid()); }

  platform_test::Sandbox sandbox;
  const fs::path daemon = sandbox.Folder("daemon");
  const fs::path hidden = sandbox.Folder("hidden");
  const Descriptor own = Listen(daemon / "own.sock");
  const Descriptor elsewhere = Listen(hidden / "root.sock");
};

TEST_F(Sockets, OnlyASocketOfTheDaemonsUserAtItsPlaceIsTaken) {
  fs::create_symlink(hidden / "root.sock", daemon / "link.sock");
  ASSERT_EQ(::mkfifo((daemon / "fifo.sock").c_str(), 0600), 0);
  platform_test::WriteBytes(daemon / "file.sock", "x");
  fs::create_directory(daemon / "folder.sock");
  fs::create_directory_symlink(hidden, sandbox / "linked");

  const uid_t us = ::geteuid();
  struct Case {
    fs::path path;
    uid_t owner;
    SocketFault fault;
    std::string reason;
  } cases[] = {
      {daemon / "own.sock", us, SocketFault::None, ""},
      {daemon / "own.sock", us + 1, SocketFault::Foreign,
       "is a socket of uid " + std::to_string(us) + ", not of uid " + std::to_string(us + 1)},
      {daemon / "link.sock", us, SocketFault::Link, "is a symbolic link"},
      {sandbox / "linked" / "root.sock", us, SocketFault::Link,
       "lies in " + (sandbox / "linked").string() + ", which is not a folder"},
      {daemon / "fifo.sock", us, SocketFault::NotSocket, "is a FIFO, not a socket"},
      {daemon / "file.sock", us, SocketFault::NotSocket, "is a regular file, not a socket"},
      {daemon / "folder.sock", us, SocketFault::NotSocket, "is a folder, not a socket"},
      {daemon / "missing.sock", us, SocketFault::Missing, "is missing"},
      {sandbox / "missing" / "x.sock", us, SocketFault::Missing, "is missing"},
  };
  for (const Case& c : cases) {
    const CheckedSocket socket = OpenCheckedSocket(c.path, c.owner);
    EXPECT_EQ(socket.fault, c.fault) << c.path;
    EXPECT_EQ(socket.reason, c.reason) << c.path;
    EXPECT_EQ(socket.descriptor.valid(), c.fault == SocketFault::None) << c.path;
  }
}

TEST_F(Sockets, TheDescriptorReachesTheCheckedSocketWhateverItsNameBecomes) {
  const CheckedSocket socket = OpenCheckedSocket(daemon / "own.sock", ::geteuid());
  ASSERT_EQ(socket.fault, SocketFault::None) << socket.reason;

  // The daemon's user swaps the name for a link to another listener.
  fs::create_symlink(hidden / "root.sock", daemon / "swap");
  fs::rename(daemon / "swap", daemon / "own.sock");
  ASSERT_TRUE(Connects(DescriptorPath(socket.descriptor.get())));
  EXPECT_GE(Descriptor(::accept4(own.get(), nullptr, nullptr, SOCK_CLOEXEC)).get(), 0)
      << "the checked socket heard the connection";
  EXPECT_LT(Descriptor(::accept4(elsewhere.get(), nullptr, nullptr, SOCK_CLOEXEC)).get(), 0)
      << "the other listener heard nothing";
}

// A socket of the daemon's user with nothing behind it refuses; so does one
// of another type. A full queue is no refusal: the daemon is only busy.
TEST_F(Sockets, AConnectionTellsASocketNobodyListensOnFromABusyOne) {
  const auto bound = [this](const char* name, int type) {
    Descriptor fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (daemon / name).c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << name;
    return fd;
  };
  Descriptor closed = bound("closed.sock", SOCK_STREAM);
  closed.Reset();
  const Descriptor deaf = bound("deaf.sock", SOCK_STREAM);
  const Descriptor datagram = bound("datagram.sock", SOCK_DGRAM);
  const Descriptor full = bound("full.sock", SOCK_STREAM);
  ASSERT_EQ(::listen(full.get(), 0), 0);
  // A backlog of 0 takes one connection that nobody accepts; the next waits.
  const Connection first = ConnectChecked(OpenCheckedSocket(daemon / "full.sock", ::geteuid()).descriptor.get(),
                                          std::chrono::milliseconds(100));
  ASSERT_TRUE(first.descriptor.valid()) << std::strerror(first.error);

  struct Case {
    const char* name;
    bool connected;
    bool refused;
  } cases[] = {
      {"own.sock", true, false},       {"closed.sock", false, true}, {"deaf.sock", false, true},
      {"datagram.sock", false, true},  {"full.sock", false, false},
  };
  for (const Case& c : cases) {
    const CheckedSocket socket = OpenCheckedSocket(daemon / c.name, ::geteuid());
    ASSERT_EQ(socket.fault, SocketFault::None) << c.name << ": " << socket.reason;
    const Connection connection = ConnectChecked(socket.descriptor.get(), std::chrono::milliseconds(100));
    EXPECT_EQ(connection.descriptor.valid(), c.connected) << c.name << ": " << std::strerror(connection.error);
    EXPECT_EQ(connection.Refused(), c.refused) << c.name << ": " << std::strerror(connection.error);
  }
}

// Only a refusal or a socket of another type says that nothing listens
// there. Every other errno of connect(2) (memory or buffers short, a security
// module's veto, a signal, a full queue) leaves the daemon's absence unknown:
// the healthy listener here is reached, and connect(2) made to fail with each.
TEST_F(Sockets, OnlyARefusalOrASocketOfAnotherTypeMeansNothingListens) {
  const CheckedSocket socket = OpenCheckedSocket(daemon / "own.sock", ::geteuid());
  ASSERT_EQ(socket.fault, SocketFault::None) << socket.reason;
  struct Case {
    int error;
    bool refused;
  } cases[] = {
      {ECONNREFUSED, true}, {EPROTOTYPE, true}, {EAGAIN, false}, {EINTR, false},     {ENOMEM, false},
      {ENOBUFS, false},     {EACCES, false},    {EPERM, false},  {ETIMEDOUT, false}, {ENOENT, false},
  };
  for (const Case& c : cases) {
    bool installed = false;
    Connection connection;
    // The filter holds on the thread that installs it, and ends with it.
    std::thread([&] {
      installed = testsupport::FailSyscallOnThisThread(SYS_connect, c.error);
      if (installed) connection = ConnectChecked(socket.descriptor.get(), std::chrono::milliseconds(100));
    }).join();
    if (!installed) GTEST_SKIP() << "no seccomp filter can make connect(2) fail here";
    EXPECT_TRUE(connection.attempted) << std::strerror(c.error);
    EXPECT_FALSE(connection.descriptor.valid()) << std::strerror(c.error);
    EXPECT_EQ(connection.error, c.error) << std::strerror(connection.error);
    EXPECT_EQ(connection.Refused(), c.refused) << std::strerror(c.error);
  }
}

}  // namespace
}  // namespace platform
