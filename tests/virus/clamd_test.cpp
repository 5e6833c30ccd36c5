// The program's own clamd: its private files, start with the status line, the
// probes, restart and stop by its id, the bounded start of a daemon that fails
// or never gets ready, and a daemon left running by an earlier run.
#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "platform/access.h"
#include "platform/environment.h"
#include "../support/proc_environment.h"
#include "virus_fixture.h"
#include "../support/sleep_hook_clock.h"

namespace virustest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

uid_t OwnerOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

gid_t GroupOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_gid : static_cast<gid_t>(-1);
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
  // Root's own folder holds what root writes or hands to ClamAV's programs;
  // the daemon's user owns its folder only and reads clamd.conf by its group.
  const auto user = clamd::DaemonUser();
  EXPECT_EQ(OwnerOf(clamd::ClamAVFolder()), ::geteuid());
  EXPECT_EQ(ModeOf(clamd::ClamAVFolder()) & 0707, 0700u);
  EXPECT_EQ(OwnerOf(clamd::ConfigPath()), ::geteuid());
  EXPECT_EQ(ModeOf(clamd::ConfigPath()), user ? 0640u : 0600u);
  if (user) {
    EXPECT_EQ(platform::UserPermissions(clamd::ClamAVFolder(), user->first), static_cast<int>(platform::kSearch));
    EXPECT_EQ(GroupOf(clamd::ConfigPath()), user->second);
  }
  EXPECT_EQ(clamd::SocketPath().parent_path(), clamd::DaemonFolder());
  EXPECT_EQ(clamd::DaemonFolder().parent_path(), clamd::ClamAVFolder());
  EXPECT_EQ(OwnerOf(clamd::DaemonFolder()), user ? user->first : ::geteuid());
  EXPECT_EQ(ModeOf(clamd::DaemonFolder()), 0700u);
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

TEST_F(VirusTest, TheDaemonGetsAnEnvironmentOfItsOwnAndNoFileOfRootsToFill) {
  // What root's environment may hold that the daemon's user must not read.
  const std::map<std::string, std::string> roots = {{"QV_TEST_MARKER", "root's"},
                                                    {"QUORVANE_PREFS_KEY", "secret"},
                                                    {"http_proxy", "http://user:password@proxy.example:3128"}};
  for (const auto& [name, value] : roots) setenv(name.c_str(), value.c_str(), 1);
  StartDaemon();
  for (const auto& [name, value] : roots) unsetenv(name.c_str());
  const pid_t daemon = clamd::clamd_IsRunning();
  ASSERT_NE(daemon, 0);

  if (clamd::DaemonUser()) {
    const auto environment = testsupport::EnvironmentOf(daemon);
    ASSERT_FALSE(environment.empty());
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"QV_TEST_MARKER", std::nullopt},
        {"QUORVANE_PREFS_KEY", std::nullopt},
        {"http_proxy", std::nullopt},
        {"HOME", clamd::DaemonFolder().string()},
        {"TMPDIR", clamd::TemporaryFolder().string()},
        {"PATH", platform::kSystemPath},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(testsupport::VariableOf(environment, name), want) << name;
  }

  // Its output comes through a pipe of the program's; its log is its own,
  // written by itself in its own folder, and stops at a size.
  for (const int fd : {1, 2}) EXPECT_THAT(testsupport::DescriptorOf(daemon, fd), StartsWith("pipe:")) << fd;
  EXPECT_EQ(clamd::DaemonOutputPath().parent_path(), clamd::DaemonFolder());
  EXPECT_FALSE(fs::exists(clamd::ClamAVFolder() / "clamd.log"));
  const std::string config = intaketest::ReadText(clamd::ConfigPath());
  EXPECT_THAT(config, HasSubstr("\nLogFile " + clamd::DaemonOutputPath().string() + "\n"));
  EXPECT_THAT(config, HasSubstr("\nLogFileMaxSize " + std::to_string(clamd::kMaxDaemonLogBytes) + "\n"));
  ASSERT_TRUE(WaitFor([] { return fs::exists(clamd::DaemonOutputPath()); }));
  const auto user = clamd::DaemonUser();
  EXPECT_EQ(OwnerOf(clamd::DaemonOutputPath()), user ? user->first : ::geteuid());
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

TEST_F(VirusTest, NoDaemonIsLaunchedOnceQuitBeganDuringTheStart) {
  // Each launch ends while loading; Quit begins in the pause before the next.
  fs::remove(signatures / "quorvane-test.ndb");
  // Quit begins at the first sleep.
  testsupport::SleepHookClock quitting(clock, [] { States::ShutdownBegun = true; });
  platform::SetClock(&quitting);
  clamd::clamd_start();
  platform::SetClock(&clock);
  States::ShutdownBegun = false;
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  const auto log = TakeLog();
  EXPECT_TRUE(Contains(log, "INFO: The ClamAV daemon ended while loading, attempt 1 of 3"));
  EXPECT_FALSE(Contains(log, "attempt 2 of 3")) << "launched after Quit began";
  EXPECT_TRUE(Contains(log, "The ClamAV daemon is not started: the program is shutting down"));
  EXPECT_EQ(status->Last("Progress"), "hidden");
}

TEST_F(VirusTest, ARecoveryThatFailsSaysWhatTheProgramDoesNextAndDoesIt) {
  Vars::Prefs().Set("Virus_Scanning", "On");
  StartDaemon();
  const int32_t killed = clamd::clamd_IsRunning();
  // Every restart ends while loading, until the signatures come back.
  const fs::path signature = signatures / "quorvane-test.ndb";
  const std::string database = intaketest::ReadText(signature);
  fs::remove(signature);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([] {
    clamd::WatchDaemon();
    return clamd::Recovering();
  }));
  ASSERT_TRUE(WaitFor([] { return !clamd::Recovering(); }));
  LogModule::Flush();
  const std::string log = platform::ReadWholeFile(LogModule::LogFilePath()).value_or("");
  // Each restart attempt's line says when the next one comes, the last one
  // when the program tries again.
  for (const char* line : {
           "ERROR: The ClamAV daemon has stopped (killed by signal 9); virus scans wait while it is restarted",
           "It is started again in 5 seconds (restart attempt 1 of 5).",
           "It is started again in 10 seconds (restart attempt 2 of 5).",
           "It is started again in 20 seconds (restart attempt 3 of 5).",
           "It is started again in 40 seconds (restart attempt 4 of 5).",
           "Restart attempt 5 of 5.",
           "ERROR: The ClamAV daemon could not be restarted after 5 attempts; messages are passed on unscanned until "
           "it runs again, and it is started again in 600 seconds\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("until ClamAV is restarted"), std::string::npos) << log;
  EXPECT_EQ(log.find("Restart ClamAV Daemon"), std::string::npos) << log;

  // And so it is: not before the time, then by itself.
  ASSERT_TRUE(platform::WriteFileAtomic(signature, database));
  clock.Advance(std::chrono::seconds(599));
  clamd::WatchDaemon();
  EXPECT_FALSE(clamd::Recovering());
  clock.Advance(std::chrono::seconds(2));
  clamd::WatchDaemon();
  EXPECT_TRUE(WaitFor([] { return clamd::clamd_IsRunning() != 0 && !clamd::Recovering(); }));
  EXPECT_TRUE(Contains(TakeLog(), "INFO: The ClamAV daemon runs again (restart attempt 1, "));
  EXPECT_THAT(status->Last("VirusBox").value_or(""), testing::EndsWith(" (On)"));
}

TEST_F(VirusTest, APidFileNamesALeftoverOnlyWhenItRunsAsTheDaemonsUserOnOurConfiguration) {
  ASSERT_TRUE(clamd::PrepareDaemonFiles());
  const std::string ours = "--config-file=" + clamd::ConfigPath().string();
  // Decoys: a process called clamd, holding our clamd.conf among its arguments.
  const fs::path decoy = home / "decoys" / "clamd";
  fs::create_directories(decoy.parent_path());
  ::chmod(decoy.parent_path().c_str(), 0755);
  ASSERT_TRUE(platform::WriteFileAtomic(decoy, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755));
  const auto daemonUser = clamd::DaemonUser();
  platform::ProcessOptions asDaemonUser;
  if (daemonUser) {
    asDaemonUser.uid = daemonUser->first;
    asDaemonUser.gid = daemonUser->second;
  }
  platform::ProcessOptions asNobody;
  if (const passwd* nobody = ::getpwnam("nobody")) asNobody.uid = nobody->pw_uid;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    platform::ProcessOptions options;
    bool stopped;
    bool needsRoot;  // another user than ours to be
  };
  const std::vector<Case> cases = {
      {"a clamd an earlier run left, of the daemon's user", {clamd::ClamdProgram()->string(), ours}, asDaemonUser, true,
       false},
      {"a process of root called clamd on our clamd.conf", {decoy.string(), ours}, {}, false, true},
      {"a process of nobody called clamd on our clamd.conf", {decoy.string(), ours}, asNobody, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    platform::AsyncProcess process;
    platform::ProcessOptions options = c.options;
    options.stdoutFile = home / "process.log";
    ASSERT_TRUE(process.Start(c.argv, options));
    const pid_t pid = process.Pid();
    // Its name comes with the exec, its arguments a moment later.
    ASSERT_TRUE(WaitFor([&] {
      const std::vector<std::string> arguments = platform::ProcessArguments(pid);
      return platform::ProcessName(pid) == "clamd" && !arguments.empty() && arguments.back() == ours;
    }));
    if (c.stopped) {
      ASSERT_TRUE(WaitFor([] { return IsSocket(clamd::SocketPath()) && fs::exists(clamd::PidFilePath()); }));
    } else {
      // The daemon's user names it, as it may.
      platform::WriteFileAtomic(clamd::PidFilePath(), std::to_string(pid) + "\n", 0644);
    }
    ASSERT_EQ(intaketest::ReadText(clamd::PidFilePath()), std::to_string(pid) + "\n");

    StartDaemon();
    const int32_t daemon = clamd::clamd_IsRunning();
    EXPECT_NE(daemon, pid);
    const std::string named = platform::ReadWholeFile(clamd::PidFilePath()).value_or("");
    EXPECT_NE(named, std::to_string(pid) + "\n") << "the pid file was removed";
    if (c.stopped) {
      EXPECT_TRUE(process.Wait(std::chrono::seconds(60))) << "the leftover daemon was stopped";
      EXPECT_EQ(process.Result().termSignal, SIGKILL);
    } else {
      EXPECT_TRUE(platform::ProcessExists(pid)) << "signalled at the start";
      // Nor does the forced end of the program signal what the pid file
      // names: it ends the program's own daemon alone.
      platform::WriteFileAtomic(clamd::PidFilePath(), std::to_string(pid) + "\n", 0644);
      clamd::KillDaemonNow();
      EXPECT_TRUE(WaitFor([] { return clamd::clamd_IsRunning() == 0; })) << "the own daemon was killed";
      EXPECT_FALSE(platform::ProcessExists(daemon));
      EXPECT_TRUE(platform::ProcessExists(pid)) << "signalled at the forced end";
    }
    EXPECT_EQ(Contains(TakeLog(), "INFO: Stopped the ClamAV daemon an earlier run left running (process " +
                                      std::to_string(pid) + ")"),
              c.stopped);
    process.Close();
    clamd::clamd_stop();
  }
}

TEST_F(VirusTest, LinksAndFifosInTheDaemonsFolderAreReplacedNeverFollowedOrWaitedOn) {
  ASSERT_TRUE(clamd::PrepareDaemonFiles());
  const fs::path outside = home / "outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  struct Case {
    const char* name;
    fs::path path;
    const char* target;  // a link to it; nullptr: a FIFO
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"pid file linked to /dev/zero", clamd::PidFilePath(), "/dev/zero", " is a symbolic link; it was removed unread"},
      {"pid file a FIFO", clamd::PidFilePath(), nullptr, " is a FIFO; it was removed unread"},
      {"temporary folder linked to a folder", clamd::TemporaryFolder(), outside.c_str(),
       " was a symbolic link; it was replaced by a folder"},
      {"daemon output a FIFO", clamd::DaemonOutputPath(), nullptr, " was a FIFO; it was removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c.path);
    ASSERT_EQ(c.target ? ::symlink(c.target, c.path.c_str()) : ::mkfifo(c.path.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread start([&] {
      clamd::clamd_start();
      done = true;
    });
    const bool ended = WaitFor([&] { return done.load(); }, std::chrono::seconds(60));
    if (!ended) ::unlink(c.path.c_str());  // lets a start that waits on it go on
    start.join();
    EXPECT_TRUE(ended) << "the start waited on the item";
    EXPECT_NE(clamd::clamd_IsRunning(), 0) << intaketest::ReadText(clamd::DaemonOutputPath());
    EXPECT_TRUE(Contains(TakeLog(), "ERROR: " + c.path.string() + c.logged));
    EXPECT_EQ(ModeOf(outside), 0755u) << "the link's target is left alone";
    EXPECT_EQ(OwnerOf(outside), ::geteuid());
    clamd::clamd_stop();
  }
}

// clamd's scratch folder lies in its own folder, which its user may change: a
// folder of root's that the user renamed into that place is never handed
// over. It is moved aside as it is, the daemon gets a new one of its own, and
// a level-1 line says so.
TEST_F(VirusTest, AFolderOfRootsInPlaceOfTheScratchFolderIsNeverHandedOver) {
  const auto user = clamd::DaemonUser();
  if (!user) GTEST_SKIP() << "needs root and the ClamAV user: only then is the folder handed over";
  ASSERT_TRUE(clamd::PrepareDaemonFiles());
  const fs::path scratch = clamd::TemporaryFolder();
  const fs::path roots = clamd::DaemonFolder() / "roots";
  fs::create_directories(roots);
  ASSERT_TRUE(platform::WriteFileAtomic(roots / "secret", "root's", 0600));
  fs::remove_all(scratch);
  ASSERT_EQ(::rename(roots.c_str(), scratch.c_str()), 0);
  TakeLog();

  ASSERT_TRUE(clamd::PrepareDaemonFiles());

  EXPECT_EQ(OwnerOf(scratch), user->first);
  EXPECT_TRUE(fs::is_empty(scratch));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(clamd::DaemonFolder())) {
    if (entry.path().filename().string().starts_with(".tmp.set-aside-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(OwnerOf(aside[0]), 0u);
  EXPECT_EQ(OwnerOf(aside[0] / "secret"), 0u);
  EXPECT_EQ(intaketest::ReadText(aside[0] / "secret"), "root's");
  EXPECT_TRUE(Contains(TakeLog(), "ERROR: " + scratch.string() +
                                      " was a folder of another user's (in a folder that user may change); it was "
                                      "not handed over but moved to " + aside[0].string() +
                                      ", and a new folder was made"));
}

}  // namespace
}  // namespace virustest
