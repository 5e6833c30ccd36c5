// Tests of a process pinned by a pidfd: what it is matched on, its parent,
// signals and the wait for its end, and that nothing reaches it once it has
// ended.
#include "platform/pinned_process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/reachable.h"
#include "../support/wait.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

const std::string kHelper = testsupport::Reachable(QV_PROCESS_HELPER).string();

// The helper's name as the kernel shows it (at most 15 characters).
std::string HelperName() { return std::filesystem::path(kHelper).filename().string().substr(0, 15); }

TEST(PinnedProcessTest, MatchesOnItsUserArgumentAndName) {
  std::vector<std::pair<const char*, std::optional<uid_t>>> users = {{"ours", std::nullopt}};
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && nobody != nullptr) users.emplace_back("nobody", nobody->pw_uid);
  for (const auto& [who, uid] : users) {
    SCOPED_TRACE(who);
    ProcessOptions options;
    options.uid = uid;
    AsyncProcess process;
    ASSERT_TRUE(process.Start({kHelper, "sleep", "60000", "--config-file=/ours"}, options));
    // Its name comes with the exec, its arguments a moment later.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return ProcessName(process.Pid()) == HelperName() && ProcessArguments(process.Pid()).size() == 4; }));
    const PinnedProcess pinned(process.Pid());
    ASSERT_TRUE(pinned.Valid());
    EXPECT_TRUE(pinned.Running());
    const uid_t user = uid.value_or(::geteuid());
    struct Case {
      uid_t user;
      std::string argument;
      std::string name;
      bool matches;
    };
    const std::vector<Case> cases = {
        {user, "--config-file=/ours", "", true},
        {user, "--config-file=/ours", HelperName(), true},
        {user, "--config-file=/ours", "clamd", false},
        {user, "--config-file=/other", "", false},
        {user, "--config-file", "", false},
        {user + 1, "--config-file=/ours", "", false},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(pinned.Matches(c.user, c.argument, c.name), c.matches)
          << "user " << c.user << " " << c.argument << " " << c.name;
    }
    // Once it has ended, it matches nothing and takes no signal.
    ASSERT_TRUE(pinned.Signal(SIGKILL));
    EXPECT_TRUE(process.Wait(60s));
    EXPECT_FALSE(pinned.Running());
    EXPECT_FALSE(pinned.Matches(user, "--config-file=/ours"));
    EXPECT_FALSE(pinned.Signal(SIGKILL));
  }
  EXPECT_FALSE(PinnedProcess(0).Valid());
  EXPECT_FALSE(PinnedProcess(-1).Signal(SIGKILL));
}

TEST(PinnedProcessTest, KnowsItsParentAndWaitsForItsEndInTheProcessClock) {
  AsyncProcess process;
  ASSERT_TRUE(process.Start({kHelper, "grandchild", "60000", "sleep", "60000"}));
  while (process.Output().find('\n') == std::string::npos) ASSERT_FALSE(process.Wait(20ms));
  const PinnedProcess grandchild(std::atoi(process.Output().c_str()));
  EXPECT_TRUE(grandchild.ChildOf(process.Pid()));
  EXPECT_FALSE(grandchild.ChildOf(::getpid()));

  // A process that does not end holds a wait only for its bound, in the
  // process clock's time.
  ManualClock clock;
  SetClock(&clock);
  EXPECT_FALSE(grandchild.AwaitEnd(10s, 250ms));
  EXPECT_TRUE(grandchild.Running());
  SetClock(nullptr);
  ASSERT_TRUE(grandchild.Signal(SIGTERM));
  EXPECT_TRUE(grandchild.AwaitEnd(60s, 10ms));
  EXPECT_FALSE(grandchild.Running());
  process.Close();
}

}  // namespace
}  // namespace platform
