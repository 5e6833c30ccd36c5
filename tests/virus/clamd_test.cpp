// The program's own clamd: its private files, start with the status line, the
// probes, restart and stop by its id, the bounded start of a daemon that fails
// or never gets ready, and a daemon left running by an earlier run.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "virus_fixture.h"

namespace virustest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool IsSocket(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

TEST_F(VirusTest, StartWaitsForTheSocketAndRestartAndStopEndOnlyOurDaemon) {
  Vars::Prefs().Set("Virus_Scanning", "On");
  StartDaemon();
  const int32_t first = clamd::clamd_IsRunning();
  EXPECT_EQ(platform::ProcessName(first), "clamd");
  EXPECT_TRUE(IsSocket(clamd::SocketPath()));
  EXPECT_EQ(ModeOf(clamd::ClamAVFolder()), 0700u);
  EXPECT_EQ(ModeOf(clamd::ConfigPath()), 0600u);
  const std::string config = intaketest::ReadText(clamd::ConfigPath());
  EXPECT_THAT(config, HasSubstr("\nLocalSocket " + clamd::SocketPath().string() + "\n"));
  EXPECT_THAT(config, HasSubstr("\nDatabaseDirectory " + signatures.string() + "\n"));
  EXPECT_THAT(config, HasSubstr("\nForeground yes\n"));
  EXPECT_THAT(status->Values("MessageText"), ElementsAre("Starting ClamAV...", "ClamAV loading databases...", ""));
  EXPECT_EQ(status->Last("Progress"), "hidden");

  const std::string version = clamd::clamav_version();
  EXPECT_THAT(version, StartsWith("ClamAV "));
  EXPECT_EQ(version.find('/'), std::string::npos);
  EXPECT_EQ(clamd::ClamAVCaption(), version + " (On)");

  // A start while the daemon runs starts a fresh one; so does a restart.
  clamd::clamd_start();
  const int32_t second = clamd::clamd_IsRunning();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(platform::ProcessExists(first));
  clamd::clamd_restart();
  const int32_t third = clamd::clamd_IsRunning();
  EXPECT_NE(third, 0);
  EXPECT_NE(third, second);
  EXPECT_FALSE(platform::ProcessExists(second));

  clamd::clamd_stop();
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  EXPECT_FALSE(platform::ProcessExists(third));
  EXPECT_FALSE(fs::exists(clamd::PidFilePath()));
  EXPECT_TRUE(Contains(TakeLog(), "Quitting clamd"));
}

TEST_F(VirusTest, ADaemonThatEndsWhileLoadingIsTriedThreeTimesThenTheProgramCarriesOn) {
  fs::remove(signatures / "quorvane-test.ndb");
  clamd::clamd_start();
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  const auto log = TakeLog();
  EXPECT_TRUE(Contains(log, "INFO: The ClamAV daemon ended while loading, attempt 1 of 3 (exit status 1)"));
  EXPECT_TRUE(Contains(log, "INFO: The ClamAV daemon ended while loading, attempt 2 of 3 (exit status 1)"));
  EXPECT_TRUE(Contains(log, "ERROR: The ClamAV daemon could not be started after 3 attempts (exit status 1): "));
  EXPECT_TRUE(Contains(log, "No supported database files found"));
  EXPECT_EQ(status->Last("MessageText"), "");
  EXPECT_EQ(status->Last("Progress"), "hidden");
}

TEST_F(VirusTest, ADaemonThatNeverGetsReadyIsGivenUpAfterTheTimeLimitAndKilled) {
  UseFakeSbin();
  std::atomic<bool> done{false};
  std::thread start([&] {
    clamd::clamd_start();
    done = true;
  });
  // Time moves on only once the fake daemon has noted its pid, however slowly it starts.
  const bool ended = WaitFor([&] {
    if (!FakePids().empty()) clock.Advance(std::chrono::seconds(30));
    return done.load();
  });
  start.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  EXPECT_TRUE(Contains(TakeLog(), "ERROR: The ClamAV daemon did not get ready within 300 seconds and was stopped"));
  ASSERT_EQ(FakePids().size(), 1u) << "one launch only: a daemon that hangs is not tried again";
  EXPECT_FALSE(platform::ProcessExists(FakePids()[0]));
  EXPECT_EQ(status->Last("MessageText"), "");
  EXPECT_EQ(status->Last("Progress"), "hidden");
}

TEST_F(VirusTest, ADaemonAnEarlierRunLeftRunningIsReplaced) {
  ASSERT_TRUE(clamd::PrepareDaemonFiles());
  platform::AsyncProcess leftover;
  platform::ProcessOptions options;
  options.stdoutFile = home / "leftover.log";
  ASSERT_TRUE(leftover.Start({clamd::ClamdProgram()->string(), "--config-file=" + clamd::ConfigPath().string()}, options));
  ASSERT_TRUE(WaitFor([] { return IsSocket(clamd::SocketPath()) && fs::exists(clamd::PidFilePath()); }));

  const pid_t leftoverPid = leftover.Pid();

  StartDaemon();
  EXPECT_NE(clamd::clamd_IsRunning(), leftoverPid);
  EXPECT_TRUE(leftover.Wait(std::chrono::seconds(10))) << "the leftover daemon was stopped";
  EXPECT_EQ(leftover.Result().termSignal, SIGKILL);
  EXPECT_TRUE(Contains(TakeLog(), "INFO: Stopped the ClamAV daemon an earlier run left running (process "));
}

}  // namespace
}  // namespace virustest
