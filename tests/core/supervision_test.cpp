// supervision_test.cpp - the look at a daemon's socket after a failed scan,
// which the supervision of clamd and of spamd share: only a socket that
// nothing listens on is the outage of a daemon that runs on, and a daemon
// that ends meanwhile is its own loss.
#include "core/supervision.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "../platform/sandbox.h"
#include "../support/failing_syscall.h"
#include "../support/listener.h"

namespace {

namespace fs = std::filesystem;

/// A socket of `type` bound at `path` that nothing listens on.
platform::Descriptor Bound(const fs::path& path, int type) {
  platform::Descriptor fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

TEST(SupervisionSocket, OnlyASocketNothingListensOnIsTheOutageOfADaemonThatRunsOn) {
  const platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const fs::path folder = sandbox.root();
  const testsupport::Listener listening(folder, "listening.sock");
  const platform::Descriptor deaf = Bound(folder / "deaf.sock", SOCK_STREAM);
  const platform::Descriptor datagram = Bound(folder / "datagram.sock", SOCK_DGRAM);

  enum class Daemon { Runs, Killed, None };
  struct Case {
    const char* what;
    const char* socket;
    Daemon daemon;
    int connectFails;     // an errno connect(2) is made to fail with; 0: none
    bool refused;
    std::string restart;  // the reason the restart is called with; "": none
  } cases[] = {
      {"a listener", "listening.sock", Daemon::Runs, 0, false, ""},
      {"nothing listens", "deaf.sock", Daemon::Runs, 0, true, "could not be connected: Connection refused"},
      {"another type", "datagram.sock", Daemon::Runs, 0, true,
       "could not be connected: Protocol wrong type for socket"},
      {"no memory on this side", "deaf.sock", Daemon::Runs, ENOMEM, false, ""},
      {"a security module's veto", "deaf.sock", Daemon::Runs, EACCES, false, ""},
      {"no daemon runs", "deaf.sock", Daemon::None, 0, true, ""},
      {"the daemon is being killed", "deaf.sock", Daemon::Killed, 0, true, ""},
      {"no socket", "missing.sock", Daemon::Runs, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::AsyncProcess daemon;
    if (c.daemon != Daemon::None) {
      ASSERT_TRUE(daemon.Start({"/bin/sleep", "60"}, {}));
    }
    const platform::CheckedSocket socket = platform::OpenCheckedSocket(folder / c.socket, ::geteuid());
    std::optional<std::string> restarted;
    bool installed = true;
    bool refused = false;
    // A filter holds on the thread that installs it, and ends with it.
    std::thread([&] {
      if (c.connectFails != 0) installed = testsupport::FailSyscallOnThisThread(SYS_connect, c.connectFails);
      if (!installed) return;
      refused = Supervision::ConnectionRefused(
          socket,
          [&] {
            platform::PinnedProcess pinned(daemon.Pid());
            // Killed now, it ends within the moment the look waits for it.
            if (c.daemon == Daemon::Killed) ::kill(daemon.Pid(), SIGKILL);
            return pinned;
          },
          [&](const std::string& reason) { restarted = reason; });
    }).join();
    if (!installed) GTEST_SKIP() << "no seccomp filter can make connect(2) fail here";
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(restarted.value_or(""), c.restart);
    EXPECT_EQ(restarted.has_value(), !c.restart.empty());
  }
}

}  // namespace
