// Tests of the SpamAssassin installation look-up and of the daemon's control:
// stand-in processes for the probe and stop, and a real spamd on a private
// socket for start, reload, restart and stop.
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "core/log_archive.h"
#include "core/services.h"
#include "spam/rules_tool/rules_tool.h"
#include "spamd_fixture.h"
#include "../support/failing_syscall.h"
#include "../support/immutable_file.h"
#include "../support/sleep_hook_clock.h"

namespace spamdtest {
namespace {

using namespace std::chrono_literals;

/// The manual clock, but each sleep also gives a real process a millisecond to
/// act on a signal it was sent.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(platform::ManualClock& clock) : clock_(clock) {}
  platform::LocalDateTime Now() const override { return clock_.Now(); }
  uint32_t Ticks() const override { return clock_.Ticks(); }
  bool Sleep(std::chrono::milliseconds duration) override {
    usleep(1000);
    return clock_.Sleep(duration);
  }

 private:
  platform::ManualClock& clock_;
};

TEST(SpamdVersion, ReadsTheVersionWordOfVersionOutputs) {
  struct Case {
    std::string output;
    std::string server;  // ServerVersionFromOutput (spamd -V)
    std::string client;  // VersionFromOutput (spamassassin -V)
  };
  const std::vector<Case> cases = {
      {"SpamAssassin Server version 3.2.5\n  running on Perl 5.8.8\n", "3.2.5", "Server"},
      {"SpamAssassin version 3.2.5\n  running on Perl version 5.8.8\n", "3.2.5", "3.2.5"},
      {"SpamAssassin version 4.0.1\r\n", "4.0.1", "4.0.1"},
      {"SpamAssassin VERSION 4.0.1", "4.0.1", "4.0.1"},
      {"no such program\n", "", "such"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spamd::ServerVersionFromOutput(c.output), c.server) << "output: " << c.output;
    EXPECT_EQ(spamd::VersionFromOutput(c.output), c.client) << "output: " << c.output;
  }
}

class SpamdControlTest : public SpamdTest {
 protected:
  void SetUp() override {
    SpamdTest::SetUp();
    platform::SetClock(&stepping);
    Vars::SpamAssassinPath.Set("");
    Vars::SpamAssassinVersion.Set("");
    Setup::SpamAssassinInstalled = false;
  }

  /// A process called "spamd" (a link to sleep), run as the daemon's user.
  platform::AsyncProcess StartNamedSpamd() {
    fs::path link = fs::path(home) / "stand-ins" / "spamd";
    fs::create_directories(link.parent_path());
    std::error_code ec;
    if (!fs::exists(link, ec)) fs::create_symlink("/bin/sleep", link);
    platform::AsyncProcess process;
    EXPECT_TRUE(process.Start({link.string(), "300"}, spamd::SpamAssassinUserOptions()));
    WaitForExec(process.Pid(), "spamd", "300");
    return process;
  }

  /// Waits until the exec has given the process its name and its arguments,
  /// the last one `last`: the name comes first, the arguments a moment later.
  static void WaitForExec(pid_t pid, const std::string& name, const std::string& last) {
    const auto done = [&] {
      const std::vector<std::string> arguments = platform::ProcessArguments(pid);
      return platform::ProcessName(pid) == name && !arguments.empty() && arguments.back() == last;
    };
    WaitFor(done);
    ASSERT_TRUE(done()) << platform::ProcessName(pid) << " " << testing::PrintToString(platform::ProcessArguments(pid));
  }

  static void WritePidFile(const std::string& content) {
    fs::create_directories(spamd::DaemonFolder());
    WriteFile(spamd::PidFilePath(), content);
  }

  /// A daemon an earlier run left, which the pid file names and which takes
  /// its time to end: it ignores SIGTERM.
  platform::AsyncProcess StartSlowLeftover() {
    const fs::path program = FakeProgram("stand-ins", "spamd", "trap '' TERM\nwhile :; do sleep 1; done\n") / "spamd";
    platform::ProcessOptions options = spamd::SpamAssassinUserOptions();
    options.endGroupAtExit = true;  // its sleep goes with it
    platform::AsyncProcess process;
    EXPECT_TRUE(process.Start({program.string(), spamd::PidFileArgument()}, options));
    WaitForExec(process.Pid(), "spamd", spamd::PidFileArgument());
    WritePidFile(std::to_string(process.Pid()) + "\n");
    return process;
  }

  /// Polls (real time) until the process has ended.
  static bool Ends(platform::AsyncProcess& process) { return process.Wait(60s); }

  /// Runs `step` on the real clock: its waits for a stand-in's end last as
  /// long as a busy machine takes, where the stepping clock would run them out.
  void InRealTime(const std::function<void()>& step) {
    platform::SetClock(nullptr);
    step();
    platform::SetClock(&stepping);
  }

  SteppingClock stepping{clock};
};

TEST_F(SpamdControlTest, FindsSpamdInTheFirstFolderThatHoldsIt) {
  auto spamd = [this](const std::string& folder, const std::string& version) {
    return FakeProgram(folder, "spamd", "echo 'SpamAssassin Server version " + version + "'\necho '  running on Perl'\n");
  };
  fs::path localBin = spamd("local-bin", "3.2.5");
  fs::path bin = spamd("bin", "3.2.6");
  fs::path sbin = spamd("sbin", "4.0.1");
  fs::path tools = fs::path(home) / "tools";
  fs::path empty = fs::path(home) / "empty";
  fs::create_directories(empty);

  struct Case {
    std::vector<spamd::Location> locations;
    bool installed;
    std::string path;
    std::string version;
    std::string program;
  };
  const std::vector<Case> cases = {
      {{{localBin, localBin}, {bin, bin}}, true, localBin.string() + "/", "3.2.5", (localBin / "spamd").string()},
      {{{empty, empty}, {bin, bin}}, true, bin.string() + "/", "3.2.6", (bin / "spamd").string()},
      {{{empty, empty}, {sbin, tools}}, true, tools.string() + "/", "4.0.1", (sbin / "spamd").string()},
      {{{empty, empty}}, false, "kept/", "kept", ""},
  };
  for (const Case& c : cases) {
    Setup::SpamAssassinInstalled = false;
    Vars::SpamAssassinPath.Set("kept/");
    Vars::SpamAssassinVersion.Set("kept");
    spamd::find_spamassassin_in(c.locations);
    EXPECT_EQ(Setup::SpamAssassinInstalled.load(), c.installed) << c.path;
    EXPECT_EQ(Vars::SpamAssassinPath.Get(), c.path);
    EXPECT_EQ(Vars::SpamAssassinVersion.Get(), c.version);
    if (c.installed) {
      EXPECT_EQ(spamd::SpamdProgram(), c.program);
    }
    EXPECT_NE(LogText().find("SpamAssassin Path: " + c.path + "\n"), std::string::npos);
  }
}

TEST_F(SpamdControlTest, EnvironmentSettingsReplaceTheInstallFolders) {
  struct Case {
    const char* sbin;
    const char* bin;
    std::optional<spamd::Location> first;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, std::nullopt},
      {"/opt/sa/sbin", "/opt/sa/bin", spamd::Location{"/opt/sa/sbin", "/opt/sa/bin"}},
      {"/opt/sa/sbin", nullptr, spamd::Location{"/opt/sa/sbin", "/opt/sa/sbin"}},
      {nullptr, "/opt/sa/bin", spamd::Location{"/opt/sa/bin", "/opt/sa/bin"}},
  };
  for (const Case& c : cases) {
    c.sbin ? setenv(spamd::kSbinVariable, c.sbin, 1) : unsetenv(spamd::kSbinVariable);
    c.bin ? setenv(spamd::kBinVariable, c.bin, 1) : unsetenv(spamd::kBinVariable);
    std::vector<spamd::Location> locations = spamd::DefaultLocations();
    ASSERT_EQ(locations.size(), c.first ? 1u : 3u);
    if (c.first) {
      EXPECT_EQ(locations[0].daemonFolder, c.first->daemonFolder);
      EXPECT_EQ(locations[0].toolsFolder, c.first->toolsFolder);
    } else {
      EXPECT_EQ(locations.back().daemonFolder, "/usr/sbin");
      EXPECT_EQ(locations.back().toolsFolder, "/usr/bin");
    }
  }
  unsetenv(spamd::kSbinVariable);
  unsetenv(spamd::kBinVariable);
}

TEST_F(SpamdControlTest, TheRulesToolIsAPlainFileBesideTheProgramAndNothingElse) {
  // A program of its own, in a folder of its own, asks where its tool is.
  const fs::path folder = fs::path(home) / "installed";
  fs::create_directories(folder);
  const fs::path program = folder / "probe";
  fs::copy_file(QV_RULES_TOOL_PROBE, program);
  const fs::path beside = folder / "quorvane-rules";
  const fs::path real = fs::read_symlink("/proc/self/exe").parent_path() / "quorvane-rules";
  ASSERT_TRUE(fs::is_regular_file(real)) << "the build puts a copy beside the test";
  const std::string missing = "missing: quorvane-rules was not found beside the program\n";
  struct Case {
    const char* what;
    std::function<void()> lay;  // what lies beside the program
    std::string want;
  };
  const Case cases[] = {
      {"nothing", [] {}, missing},
      {"the tool", [&] { fs::copy_file(real, beside); }, beside.string() + "\n"},
      {"a link to the tool", [&] { fs::create_symlink(real, beside); }, missing},
      {"a folder", [&] { fs::create_directory(beside); }, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(beside);
    c.lay();
    const platform::ProcessResult probed = platform::RunProcess({program.string()});
    EXPECT_EQ(probed.exitStatus, 0);
    EXPECT_EQ(probed.output, c.want);
  }
}

TEST_F(SpamdControlTest, SpamAssassinVersionReadsTheFirstLineAndLogsTheWholeOutput) {
  fs::path tools = FakeProgram("tools", "spamassassin",
                               "echo 'SpamAssassin version 3.2.5'\necho '  running on Perl version 5.8.8'\n");
  Vars::SpamAssassinPath.Set(tools.string() + "/");
  EXPECT_EQ(spamd::spamassassin_version(), "3.2.5");
  std::string log = LogText();
  EXPECT_NE(log.find("\t" + platform::CommandText({(tools / "spamassassin").string(), "-V"}) + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\tSpamAssassin version 3.2.5   running on Perl version 5.8.8\n"), std::string::npos) << log;
}

TEST_F(SpamdControlTest, APidFileNamesADaemonOnlyWhenAnEarlierRunOfTheProgramLeftIt) {
  // A start that finds the pid file naming another process: only a daemon an
  // earlier run left (its command line names our pid file, it runs as the
  // daemon's user) is stopped; the file is removed in every case.
  fs::path folder = FakeProgram("fake", "spamd", "exit 0\n");
  spamd::find_spamassassin_in({{folder, folder}});
  const fs::path standIn = FakeProgram("stand-ins", "spamd", "sleep 300\n") / "spamd";
  const std::string ours = "--pidfile=" + spamd::PidFilePath().string();
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    bool asDaemonUser;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"a process called spamd of the daemon's user", {standIn.string(), "--pidfile=/elsewhere/spamd.pid"}, true,
       false},
      {"a spamd an earlier run left", {standIn.string(), "-l", ours}, true, true},
      {"a process of another user naming our pid file", {standIn.string(), ours}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.asDaemonUser && geteuid() != 0) continue;  // there is no other user to be
    platform::AsyncProcess process;
    ASSERT_TRUE(process.Start(c.argv, c.asDaemonUser ? spamd::SpamAssassinUserOptions() : platform::ProcessOptions{}));
    // The start reads the arguments to tell a leftover from anything else.
    WaitForExec(process.Pid(), "spamd", c.argv.back());
    WritePidFile(std::to_string(process.Pid()) + "\n");
    EXPECT_EQ(spamd::spamd_IsRunning(), 0) << "the pid file's process is never the daemon";

    const pid_t pid = process.Pid();
    spamd::spamd_start();
    // The start has stopped a leftover before it returns: a process that
    // still runs then was left alone, without waiting for it to end.
    EXPECT_EQ(c.stopped ? Ends(process) : !platform::ProcessExists(pid), c.stopped);
    EXPECT_FALSE(fs::exists(spamd::PidFilePath()));
    EXPECT_EQ(LogText().find("earlier run left running (process " + std::to_string(pid) + ")") !=
                  std::string::npos,
              c.stopped);
  }
}

TEST_F(SpamdControlTest, StopEndsTheOwnDaemonAndNothingElseCalledSpamd) {
  // The own daemon: a stand-in that never answers, started as the daemon.
  fs::path folder = FakeProgram("fake", "spamd", "[ \"$1\" = -V ] && exit 0\nexec sleep 300\n");
  spamd::find_spamassassin_in({{folder, folder}});
  // Another spamd, and a client that names the socket as spamc -U does.
  platform::AsyncProcess other = StartNamedSpamd();
  platform::AsyncProcess client;
  ASSERT_TRUE(client.Start({"/bin/sh", "-c", "sleep 300", "spamc", "-U", spamd::SocketPath().string()}));
  spamd::spamd_start();
  const pid_t ownPid = spamd::spamd_IsRunning();
  ASSERT_NE(ownPid, 0);
  WritePidFile(std::to_string(other.Pid()) + "\n");

  // The stop waits for the daemon's end after its TERM.
  InRealTime(spamd::spamd_stop);
  EXPECT_FALSE(platform::ProcessExists(ownPid));
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);
  EXPECT_TRUE(platform::ProcessExists(other.Pid()));
  EXPECT_TRUE(platform::ProcessExists(client.Pid()));
  std::string log = LogText();
  EXPECT_NE(log.find("\tQuitting spamd\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tkill -15 " + std::to_string(ownPid) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::to_string(other.Pid())), std::string::npos) << log;
  EXPECT_EQ(log.find(std::to_string(client.Pid())), std::string::npos) << log;

  // With no daemon of its own, a stop signals nothing.
  spamd::spamd_stop();
  EXPECT_TRUE(platform::ProcessExists(other.Pid()));
  EXPECT_TRUE(platform::ProcessExists(client.Pid()));
  EXPECT_EQ(Occurrences(LogText(), "\tkill -15 "), 1u);
}

/// Sends the daemon its signals as the program does (the KILL to its process
/// group), and from the KILL on lets time run real: the wait for the end of
/// a daemon that ignores TERM runs out on the test's clock, the wait for the
/// end the KILL brings lasts as long as the machine takes.
int KillInRealTime(pid_t pid, int signal) {
  if (pid <= 0) return -1;  // ended meanwhile: never our own group
  if (signal != SIGKILL) return ::kill(pid, signal);
  platform::SetClock(nullptr);
  return ::kill(-pid, signal);
}

TEST_F(SpamdControlTest, StopKillsADaemonThatIgnoresTerm) {
  fs::path folder = FakeProgram("stubborn", "spamd",
                                "[ \"$1\" = -V ] && exit 0\ntrap '' TERM\necho > \"$PWD/ready\"\n"
                                "while :; do sleep 1; done\n");
  spamd::find_spamassassin_in({{folder, folder}});
  spamd::spamd_start();
  const pid_t pid = spamd::spamd_IsRunning();
  ASSERT_NE(pid, 0);
  // A TERM sent before the shell has set its trap would end it at once.
  WaitFor([] { return fs::exists(spamd::DaemonFolder() / "ready"); });
  ASSERT_TRUE(fs::exists(spamd::DaemonFolder() / "ready"));

  spamd::SetSignalSenderForTests(&KillInRealTime);
  spamd::spamd_stop();
  spamd::SetSignalSenderForTests(nullptr);
  EXPECT_FALSE(platform::ProcessExists(pid));
  std::string log = LogText();
  EXPECT_NE(log.find("\tkill -15 " + std::to_string(pid) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tkill -9 " + std::to_string(pid) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR: The SpamAssassin daemon (pid"), std::string::npos) << log;
}

int IgnoreSignal(pid_t, int) { return 0; }

TEST_F(SpamdControlTest, StartGivesUpAfterBoundedRestartsWhenTheDaemonCannotBeStopped) {
  fs::path folder = FakeProgram("fake", "spamd", "[ \"$1\" = -V ] && exit 0\nexec sleep 300\n");
  spamd::find_spamassassin_in({{folder, folder}});
  spamd::spamd_start();
  const pid_t unstoppable = spamd::spamd_IsRunning();
  ASSERT_NE(unstoppable, 0);
  spamd::SetSignalSenderForTests(&IgnoreSignal);

  spamd::spamd_start();

  EXPECT_TRUE(platform::ProcessExists(unstoppable));
  EXPECT_FALSE(States::SARestartInProgress.load());
  std::string log = LogText();
  EXPECT_EQ(Occurrences(log, "\tQuitting spamd\n"), static_cast<size_t>(spamd::kMaxRestartAttempts)) << log;
  EXPECT_EQ(Occurrences(log, "ERROR: The SpamAssassin daemon (pid " + std::to_string(unstoppable) +
                                 ") could not be stopped after 3 restart attempts; it was left running\n"),
            1u)
      << log;
  EXPECT_EQ(Occurrences(log, "--socketpath="), 1u) << "no second daemon is launched\n" << log;
  spamd::SetSignalSenderForTests(nullptr);
  // This stop's TERM ends the daemon, and it waits for that end.
  InRealTime(spamd::spamd_stop);
  EXPECT_FALSE(platform::ProcessExists(unstoppable));
}

TEST_F(SpamdControlTest, StartLaunchesSpamdWithItsPrivatePlacesAndReportsOneThatNeverAnswers) {
  // A spamd that records how it was run and exits without serving.
  fs::path folder = FakeProgram("fake", "spamd",
                                 "[ \"$1\" = -V ] && exit 0\n"  // the version probe runs in the test's folder
                                 "{ id -u; for a in \"$@\"; do echo \"$a\"; done; } > \"$PWD/launch\"\n");
  spamd::find_spamassassin_in({{folder, folder}});
  fs::create_directories(Folders::BayesFolder() / "sub");
  WriteFile(Folders::BayesFolder() / "sub" / "bayes_toks", "x");

  // The start waits for the stand-in to write its launch file and end.
  InRealTime(spamd::spamd_start);

  std::string launch = ReadFile(spamd::DaemonFolder() / "launch");
  std::string user = std::to_string(geteuid());
  if (geteuid() == 0) {
    passwd* nobody = getpwnam(spamd::SpamAssassinUser().c_str());
    ASSERT_NE(nobody, nullptr);
    user = std::to_string(nobody->pw_uid);
    for (const fs::path& path : {spamd::DaemonFolder(), Folders::BayesFolder(), Folders::BayesFolder() / "sub" / "bayes_toks"}) {
      struct stat info {};
      ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
      EXPECT_EQ(info.st_uid, nobody->pw_uid) << path;
    }
  }
  struct stat folderInfo {};
  ASSERT_EQ(stat(spamd::DaemonFolder().c_str(), &folderInfo), 0);
  EXPECT_EQ(folderInfo.st_mode & 0777, 0700u);
  EXPECT_EQ(launch, user + "\n-l\n-x\n--max-children=15\n--min-children=10\n--siteconfigpath=" +
                        Folders::RulesFolder().string() + "\n--pidfile=" + spamd::PidFilePath().string() +
                        "\n--socketpath=" + spamd::SocketPath().string() + "\n--syslog=" +
                        spamd::DaemonLogPath().string() + "\n");
  EXPECT_EQ(status->Messages(),
            (std::vector<std::string>{"Starting SpamAssassin...", "", "SpamAssassin is not answering"}));
  EXPECT_EQ(status->progress, (std::vector<bool>{true, false}));
  Vars::Prefs().Set("Spam_Scanning", "On");
  EXPECT_TRUE(spamd::SpamAssassinCaption("4.0.1").ends_with(" (Down)"));
  ASSERT_FALSE(status->SpamCaptions().empty());
  EXPECT_FALSE(status->SpamCaptions().back().ends_with(" (On)"));
  // It wrote no pid file: given up after a short grace, not the whole minute.
  EXPECT_NE(LogText().find("ERROR: The SpamAssassin daemon ended while it started"), std::string::npos) << LogText();
}

// The Bayes folder is handed over once, at the start that finds it root's,
// with what root made in it. Once it is the user's a start looks at nothing
// in it, however deep: root's files that the user moved in since (one at the
// end of a chain of the user's folders 60 deep) stay root's and unnamed, and
// the hand-over goes through where no folder could be listed.
TEST_F(SpamdControlTest, TheBayesFolderIsHandedOverOnceAndNotWalkedAtLaterStarts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only then is anything handed over";
  const fs::path folder = FakeProgram("fake", "spamd", "exit 0\n");
  spamd::find_spamassassin_in({{folder, folder}});
  const uid_t user = *spamd::SpamAssassinUserOptions().uid;
  auto ownerOf = [](const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
  };
  const fs::path bayes = Folders::BayesFolder();
  WriteFile(bayes / "bayes_toks", "x");
  fs::create_directories(bayes / "sub");
  WriteFile(bayes / "sub" / "bayes_seen", "x");
  ASSERT_EQ(ownerOf(bayes), 0u);
  spamd::spamd_start();
  for (const fs::path& path : {bayes, bayes / "bayes_toks", bayes / "sub", bayes / "sub" / "bayes_seen"}) {
    EXPECT_EQ(ownerOf(path), user) << path;
  }

  fs::path deep = bayes;
  for (int i = 0; i < 60; ++i) {
    deep /= "d";
    fs::create_directory(deep);
    ASSERT_EQ(lchown(deep.c_str(), user, static_cast<gid_t>(-1)), 0);
  }
  const fs::path moved[] = {bayes / "roots", deep / "roots", spamd::DaemonFolder() / "roots"};
  for (const fs::path& path : moved) WriteFile(path, "secret", 0600);
  spamd::spamd_start();
  for (const fs::path& path : moved) EXPECT_EQ(ownerOf(path), 0u) << path;
  EXPECT_EQ(Occurrences(LogText(), "roots"), 0u) << LogText();

  bool prepared = false;
  if (!testsupport::RunWithSyscallsFailing({SYS_getdents64}, EIO, [&] { prepared = spamd::PrepareBayesFolder(); })) {
    GTEST_SKIP() << "no seccomp filter can make a folder's read fail here";
  }
  EXPECT_TRUE(prepared) << LogText();
  EXPECT_EQ(Occurrences(LogText(), "could not be read"), 0u) << LogText();
}

// A hand-over of the Bayes folder that could not finish (a file root may not
// change, here an immutable one) leaves the folder root's, and every start
// tries again and says why at level 1, until one finishes: then the folder
// and all it held are the user's, and no later start walks it. A link and a
// file with two links are left as they are, with their lines, at each start
// that walks: they do not hold the hand-over back, and what they lead to
// outside the folder stays root's.
TEST_F(SpamdControlTest, AHandOverOfTheBayesFolderThatDidNotFinishIsTriedAgainAtEachStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only then is anything handed over";
  const std::optional<uid_t> user = spamd::SpamAssassinUserOptions().uid;
  if (!user) GTEST_SKIP() << "the SpamAssassin user \"" << spamd::SpamAssassinUser() << "\" does not exist";
  const fs::path folder = FakeProgram("fake", "spamd", "exit 0\n");
  spamd::find_spamassassin_in({{folder, folder}});
  auto ownerOf = [](const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
  };
  const fs::path bayes = Folders::BayesFolder();
  const fs::path locked = bayes / "bayes_toks";
  const fs::path plain = bayes / "bayes_seen";
  const fs::path outside = fs::path(home) / "outside";
  WriteFile(locked, "x");
  WriteFile(plain, "x");
  WriteFile(outside, "x");
  ASSERT_EQ(symlink(outside.c_str(), (bayes / "link").c_str()), 0);
  ASSERT_EQ(link(outside.c_str(), (bayes / "hard").c_str()), 0);
  testsupport::ImmutableFile immutable(locked);
  if (!immutable.immutable()) GTEST_SKIP() << "no file can be made immutable here: " << immutable.problem();

  // Only what is logged at level 1 reaches the log.
  Vars::Prefs().Set("Logging_Level", int32_t{1});
  const std::string to = " to the user \"" + spamd::SpamAssassinUser() + "\"";
  const std::string lines[] = {
      "ERROR: Could not give " + locked.string() + to + ": " + std::strerror(EPERM),
      "ERROR: Could not give the Bayes folder" + to,
  };
  const std::string left[] = {
      "ERROR: " + (bayes / "link").string() + " (a symbolic link) was not given" + to + "; it was left as it is",
      "ERROR: " + (bayes / "hard").string() + " (a file with 2 links) was not given" + to + "; it was left as it is",
  };
  auto expectLines = [&](size_t failures, size_t walks) {
    const std::string log = LogText();
    for (const std::string& line : lines) EXPECT_EQ(Occurrences(log, line), failures) << line << "\n" << log;
    for (const std::string& line : left) EXPECT_EQ(Occurrences(log, line), walks) << line << "\n" << log;
  };

  for (size_t start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start) + " with the file immutable");
    spamd::spamd_start();
    expectLines(start, start);
    EXPECT_EQ(ownerOf(bayes), 0u);
    EXPECT_EQ(ownerOf(locked), 0u);
    EXPECT_EQ(ownerOf(plain), *user);
  }

  ASSERT_TRUE(immutable.Release());
  for (size_t start = 3; start <= 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start) + " with the file mutable");
    spamd::spamd_start();
    expectLines(2, 3);
    for (const fs::path& path : {bayes, locked, plain}) EXPECT_EQ(ownerOf(path), *user) << path;
    for (const char* name : {"link", "hard"}) EXPECT_EQ(ownerOf(bayes / name), 0u) << name;
    EXPECT_EQ(ownerOf(outside), 0u);
  }
}

// A hand-over that fails (here every change of owner is refused) names the
// item and why.
TEST_F(SpamdControlTest, AHandOverThatFailsNamesTheItemAndWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only then is anything handed over";
  bool prepared = true;
  if (!testsupport::RunWithSyscallsFailing({SYS_fchownat}, EROFS, [&] { prepared = spamd::PrepareBayesFolder(); })) {
    GTEST_SKIP() << "no seccomp filter can make a change of owner fail here";
  }
  EXPECT_FALSE(prepared);
  EXPECT_EQ(Occurrences(LogText(), "ERROR: Could not give " + Folders::BayesFolder().string() + " to the user \"" +
                                       spamd::SpamAssassinUser() + "\": " + std::strerror(EROFS)),
            1u)
      << LogText();
}

/// The first bytes of a gzip file's content and the size it gives (its
/// trailer's, modulo 4 GB).
std::pair<std::string, uint32_t> GzipHeadAndSize(const fs::path& file) {
  const platform::RegularRead head = platform::ReadRegularFile(file, 4096, true);
  std::string compressed = head.bytes.value_or("");
  z_stream stream{};
  std::string out(64, '\0');
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};
  stream.next_in = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  inflate(&stream, Z_NO_FLUSH);
  out.resize(out.size() - stream.avail_out);
  inflateEnd(&stream);
  std::ifstream in(file, std::ios::binary);
  in.seekg(-4, std::ios::end);
  unsigned char trailer[4] = {};
  in.read(reinterpret_cast<char*>(trailer), 4);
  return {out, trailer[0] | trailer[1] << 8 | trailer[2] << 16 | static_cast<uint32_t>(trailer[3]) << 24};
}

// The daemon's log lies in its user's folder at whatever size that user
// makes it (here sparse, hundreds of MB): the program never reads it. The
// rotated log is compressed by a child run as that user, so the program's own
// memory does not grow by it; the archive holds the log, and one over the
// bound holds its newest bytes up to the bound, with a line that says how
// many of its first bytes were dropped.
TEST_F(SpamdControlTest, TheRotatedLogIsCompressedByAChildWithinABoundAndNeverReadByTheProgram) {
  const platform::ProcessOptions asUser = spamd::SpamAssassinUserOptions();  // makes the daemon's folder
  const std::string first = "spamd: server started on UNIX domain socket\n";
  const std::string keptFrom = "spamd: the first line within the bound\n";
  constexpr uint64_t kMB = 1024 * 1024;
  constexpr uint64_t kBound = rules_tool::kMaxCompressedBytes;
  struct Case {
    const char* date;
    uint64_t size;
    bool cut;
  };
  for (const Case& c : {Case{"2026-03-03", 192 * kMB, false}, Case{"2026-03-04", 300 * kMB, true}}) {
    SCOPED_TRACE(c.date);
    {
      platform::Descriptor log(::open(spamd::DaemonLogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(log.valid());
      ASSERT_EQ(::write(log.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
      if (c.cut) {
        ASSERT_EQ(::pwrite(log.get(), keptFrom.data(), keptFrom.size(), static_cast<off_t>(c.size - kBound)),
                  static_cast<ssize_t>(keptFrom.size()));
      }
      ASSERT_EQ(::ftruncate(log.get(), static_cast<off_t>(c.size)), 0);
      if (asUser.uid) {
        ASSERT_EQ(::fchown(log.get(), *asUser.uid, asUser.gid.value_or(-1)), 0);
      }
    }
    rusage before {};
    ::getrusage(RUSAGE_SELF, &before);

    spamd::RotateLog(c.date);

    rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KB more at the peak";
    const fs::path archive = spamd::DaemonFolder() / ("spamd-" + std::string(c.date) + ".log");
    const fs::path compressed = archive.string() + ".gz";
    EXPECT_FALSE(fs::exists(fs::symlink_status(spamd::DaemonLogPath())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));
    ASSERT_TRUE(fs::exists(compressed)) << LogText();
    struct stat info {};
    ASSERT_EQ(::lstat(compressed.c_str(), &info), 0);
    if (asUser.uid) {
      EXPECT_EQ(info.st_uid, *asUser.uid) << "made by the child, as the daemon's user";
    }
    const auto [head, size] = GzipHeadAndSize(compressed);
    const std::string& start = c.cut ? keptFrom : first;
    EXPECT_EQ(head.substr(0, start.size()), start);
    EXPECT_EQ(size, static_cast<uint32_t>(c.cut ? kBound : c.size));
    EXPECT_EQ(Occurrences(LogText(), "WARNING: The SpamAssassin daemon's log " + archive.string() +
                                         " was compressed cut short: its first " + std::to_string(c.size - kBound) +
                                         " of " + std::to_string(c.size) + " bytes were dropped; the last " +
                                         std::to_string(kBound) + " were kept"),
              c.cut ? 1u : 0u)
        << LogText();
  }
  EXPECT_EQ(LogText().find("ERROR"), std::string::npos) << LogText();
}

// What stands where the daemon's log belongs and is no regular file is
// removed at the rotation when it can be, and the line says what was done:
// a folder that holds something stays, and the log is then not rotated.
TEST_F(SpamdControlTest, AFolderAtTheLogsPlaceIsToldAsItWasHandled) {
  spamd::SpamAssassinUserOptions();  // makes the daemon's folder
  const fs::path log = spamd::DaemonLogPath();
  struct Case {
    const char* name;
    bool holdsAFile;
    std::string said;
  };
  const Case cases[] = {
      {"an empty folder", false, log.string() + " was a folder; it was removed"},
      {"a folder that holds a file", true,
       log.string() + " is a folder and could not be removed: " + std::strerror(ENOTEMPTY) +
           "; the log was not rotated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log);
    fs::create_directory(log);
    if (c.holdsAFile) WriteFile(log / "held", "x");

    spamd::RotateLog("2026-03-02");

    EXPECT_EQ(Occurrences(LogText(), "\tERROR: " + c.said + "\n"), 1u) << LogText();
    EXPECT_EQ(platform::InspectItem(log).kind, c.holdsAFile ? platform::ItemKind::Folder : platform::ItemKind::Missing);
    EXPECT_FALSE(fs::exists(fs::symlink_status(spamd::DaemonFolder() / "spamd-2026-03-02.log")));
  }
  fs::remove_all(log);
}

// The update folder may be SpamAssassin's user's: that user looks into it,
// so root's folders show through it nothing root alone may see.
TEST_F(SpamdControlTest, WhatTheSpamAssassinUserSeesInTheUpdateFolderDecidesTheRulesPath) {
  const fs::path updates = fs::path(home) / "updates";
  const fs::path closed = fs::path(home) / "root-only";
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  WriteFile(closed / "x.cf", "");
  setenv(spamd::kRulesUpdateVariable, updates.c_str(), 1);
  struct Case {
    const char* what;
    std::function<void()> make;
    bool counts;
    bool needsRoot;
  } cases[] = {
      {"a rules file at its top",
       [&] {
         fs::create_directories(updates);
         WriteFile(updates / "a.cf", "");
       },
       true, false},
      {"rules in a channel folder only",
       [&] {
         fs::create_directories(updates / "channel");
         WriteFile(updates / "channel" / "a.cf", "");
       },
       false, false},
      {"a link to a folder only root may enter", [&] { fs::create_directory_symlink(closed, updates); }, false, true},
      {"a folder only root may enter", [&] { fs::copy(closed, updates, fs::copy_options::recursive); }, false, true},
      {"nothing", [] {}, false, false},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    fs::remove_all(updates);
    c.make();
    EXPECT_EQ(spamd::RulesPathArguments(),
              c.counts ? std::vector<std::string>{"--configpath=" + updates.string()} : std::vector<std::string>{})
        << c.what;
  }
  unsetenv(spamd::kRulesUpdateVariable);
}

TEST_F(SpamdControlTest, ADaemonThatAcceptsButNeverAnswersIsGivenUpAtTheBoundAndTheLocksAreFreeAfter) {
  // A stand-in that listens on the socket it is given, takes every
  // connection and never says a word: each probe would wait its whole limit.
  fs::path folder = FakeProgram("silent", "spamd", R"([ "$1" = -V ] && exit 0
for arg; do case "$arg" in --socketpath=*) socket=${arg#--socketpath=};; esac; done
exec /usr/bin/python3 -c '
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(64)
held = []
while True:
    held.append(server.accept()[0])
' "$socket"
)");
  spamd::find_spamassassin_in({{folder, folder}});
  // The start, then a reload, which may run only once the start has let go
  // of the operation lock and the restart flag.
  const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
      {"start", [] { spamd::spamd_start(); return true; }},
      {"reload", [] { spamd::spamd_softrestart(); return true; }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fs::remove(spamd::SocketPath(), ec);
    std::atomic<bool> done{false};
    bool ran = false;
    std::thread thread([&, operation = operation] {
      ran = operation();
      done = true;
    });
    // The process clock runs on once the stand-in listens, however slowly it starts.
    const bool ended = WaitFor([&] {
      if (fs::exists(fs::symlink_status(spamd::SocketPath(), ec))) clock.Advance(5s);
      return done.load();
    });
    if (!ended) ::kill(spamd::spamd_IsRunning(), SIGKILL);  // lets a wait that never ends go on
    thread.join();
    ASSERT_TRUE(ended) << "the wait outlived its bound";
    EXPECT_TRUE(ran);
    EXPECT_FALSE(States::SARestartInProgress.load());
    EXPECT_NE(spamd::spamd_IsRunning(), 0) << "a silent daemon is left running";
  }
  EXPECT_EQ(Occurrences(LogText(), "\tERROR: The SpamAssassin daemon did not answer within 60 seconds of its start"),
            2u)
      << LogText();
  EXPECT_EQ(status->Messages().back(), "SpamAssassin is not answering");
}

TEST_F(SpamdControlTest, NoDaemonIsStartedOnceQuitBeganDuringTheStart) {
  fs::path folder = FakeProgram("fake", "spamd", "[ \"$1\" = -V ] && exit 0\necho > \"$PWD/launch\"\nexec sleep 300\n");
  spamd::find_spamassassin_in({{folder, folder}});
  // The start waits for a leftover to end, and Quit begins meanwhile.
  platform::AsyncProcess process = StartSlowLeftover();
  // Quit begins at the first sleep.
  testsupport::SleepHookClock quitting(clock, [] { States::ShutdownBegun = true; });
  platform::SetClock(&quitting);

  spamd::spamd_start();

  platform::SetClock(&stepping);
  EXPECT_TRUE(Ends(process)) << "the leftover was stopped";
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);
  EXPECT_FALSE(fs::exists(spamd::DaemonFolder() / "launch"));
  EXPECT_NE(LogText().find("\tThe SpamAssassin daemon is not started: the program is shutting down\n"),
            std::string::npos)
      << LogText();
}

TEST_F(SpamdControlTest, ARecoveryLooksAgainOnceItHoldsTheLockAndLeavesADaemonStartedMeanwhileAlone) {
  fs::path folder = FakeProgram("fake", "spamd", "[ \"$1\" = -V ] && exit 0\nexec sleep 300\n");
  spamd::find_spamassassin_in({{folder, folder}});
  // A start holds the operation lock while it waits for a leftover to end,
  // and waits there until the test lets it go on.
  platform::AsyncProcess process = StartSlowLeftover();
  std::atomic<bool> held{false};
  std::atomic<bool> goOn{false};
  testsupport::SleepHookClock gated(clock, [&] {
    held = true;
    WaitFor([&] { return goOn.load(); });
  });
  platform::SetClock(&gated);
  std::thread start([] { spamd::spamd_start(); });
  const bool startWaits = WaitFor([&] { return held.load(); });

  // Meanwhile a scanner finds no daemon and recovers it, no back-off in its
  // way: it waits for the lock.
  States::SpamdRestartAttempts = 0;
  std::atomic<bool> recovered{true};
  std::thread recovery([&] { recovered = spamd::spamd_recover(); });
  const bool recoveryWaits = WaitFor([] { return States::SARestartInProgress.load(); });
  goOn = true;
  start.join();
  recovery.join();
  platform::SetClock(&stepping);
  ASSERT_TRUE(startWaits);
  ASSERT_TRUE(recoveryWaits);

  EXPECT_FALSE(recovered) << "the daemon the start brought was there";
  const std::string log = LogText();
  EXPECT_EQ(Occurrences(log, "--socketpath="), 1u) << log;
  EXPECT_EQ(log.find("\tkill -"), std::string::npos) << log;
  EXPECT_NE(spamd::spamd_IsRunning(), 0);
}

TEST_F(SpamdControlTest, ASoftRestartWhoseDaemonNeverAnswersSaysSoInTheStatusLine) {
  fs::path folder = FakeProgram("fake", "spamd", "exit 0\n");
  spamd::find_spamassassin_in({{folder, folder}});
  spamd::spamd_softrestart();
  // The stand-in never answers: the status line says so once the reload
  // has ended and let go of the restart flag.
  EXPECT_EQ(status->Messages(), (std::vector<std::string>{"Restarting SpamAssassin...", "Starting SpamAssassin...",
                                                          "", "", "SpamAssassin is not answering"}));
  EXPECT_EQ(status->flagAtMessage, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_FALSE(States::SARestartInProgress.load());
}

TEST(SpamdBackoff, RestartsInARowWaitLongerAndLonger) {
  using std::chrono::seconds;
  EXPECT_EQ(spamd::RestartBackoff(0), seconds(0));
  EXPECT_EQ(spamd::RestartBackoff(1), seconds(10));
  EXPECT_EQ(spamd::RestartBackoff(2), seconds(20));
  EXPECT_EQ(spamd::RestartBackoff(3), seconds(40));
  EXPECT_EQ(spamd::RestartBackoff(7), seconds(600));
  EXPECT_EQ(spamd::RestartBackoff(1000), seconds(600));
}

TEST(SpamdLocks, LockHolderReadsTheProcessIdAfterTheHostName) {
  struct Case {
    std::string content;
    std::optional<pid_t> holder;
  };
  const std::vector<Case> cases = {
      {"mail.example.org.4242\n", 4242},
      {"mail.example.org.4242\nmail.example.org.4242\n", 4242},
      {"4242", 4242},
      {"bayes.lock.mail.example.org.77", 77},
      {"", std::nullopt},
      {"mail.example.org.\n", std::nullopt},
      {"mail.example.org.42a\n", std::nullopt},
      {"mail.0\n", std::nullopt},
      {"bayes.lock", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(spamd::LockHolder(c.content), c.holder) << c.content;
}

TEST_F(SpamdControlTest, RemovesOnlyTheLockFilesThatNoLivingProcessHolds) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string live = std::to_string(getpid());
  const std::string gone = std::to_string(dead);
  fs::path bayes = Folders::BayesFolder();
  WriteFile(bayes / "bayes.lock", "mail.example.org." + live + "\n");
  WriteFile(bayes / ("bayes.lock.mail.example.org." + live), "");  // just made, not yet written
  WriteFile(bayes / "autowhitelist.lock", "mail.example.org." + gone + "\n");
  WriteFile(bayes / ("bayes.lock.mail.example.org." + gone), "mail.example.org." + gone + "\n");
  WriteFile(bayes / "bayes.lock.damaged", "???");
  WriteFile(bayes / "bayes_toks", "tokens");

  spamd::RemoveStaleLocks();

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(bayes)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"bayes.lock", "bayes.lock.mail.example.org." + live, "bayes_toks"}));
  EXPECT_NE(LogText().find("\trm " + (bayes / "autowhitelist.lock").string() + "\n"), std::string::npos);
}

// ---- The real spamd ---------------------------------------------------------

/// A real SpamAssassin on the data tree's rules folder, kept off the network.
class RealSpamdTest : public SpamdTest {
 protected:
  RealSpamdTest() : SpamdTest(/*realClock=*/true) {}

  void SetUp() override {
    SpamdTest::SetUp();
    spamd::find_spamassassin();
    ASSERT_TRUE(Setup::SpamAssassinInstalled.load()) << "SpamAssassin is not installed";
    spamd::spamd_save_config(false);
    WriteFile(Folders::RulesFolder() / "zz_test.cf", "dns_available no\n");
  }

  /// The daemon's id after a start or reload, remembered for TearDown.
  int32_t Running() {
    int32_t pid = spamd::spamd_IsRunning();
    Remember(pid);
    return pid;
  }

  /// spamc's answer for the GTUBE message.
  std::string ScanGtube() {
    platform::ProcessOptions options;
    options.stdinFile = fs::path(QV_SOURCE_DIR) / "tests/spam/data/gtube.eml";
    options.timeout = 60s;
    auto result = platform::RunProcess(
        {Vars::SpamAssassinPath.Get() + "spamc", "-U", spamd::SocketPath().string(), "-x"}, options);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result.output;
  }
};

TEST_F(RealSpamdTest, StartProbeSoftRestartRestartAndStop) {
  EXPECT_EQ(Vars::SpamAssassinVersion.Get(), spamd::spamassassin_version());
  EXPECT_FALSE(Vars::SpamAssassinVersion.Get().empty());

  spamd::spamd_start();
  int32_t first = Running();
  ASSERT_NE(first, 0) << ReadFile(spamd::DaemonLogPath());
  EXPECT_TRUE(spamd::spamd_status());
  EXPECT_TRUE(spamd::spamd_answers());
  EXPECT_FALSE(spamd::DaemonChildren(first).empty());
  if (geteuid() == 0) {
    std::string procStatus = ReadFile("/proc/" + std::to_string(first) + "/status");
    EXPECT_NE(procStatus.find("Uid:\t" + std::to_string(getpwnam(spamd::SpamAssassinUser().c_str())->pw_uid)),
              std::string::npos);
  }
  EXPECT_EQ(status->Messages(), (std::vector<std::string>{"Starting SpamAssassin...", ""}));

  // A reload re-executes the daemon in place: the same process, with new
  // children, answers.
  const std::vector<pid_t> firstChildren = spamd::DaemonChildren(first);
  spamd::spamd_softrestart();
  int32_t reloaded = Running();
  EXPECT_EQ(reloaded, first);
  EXPECT_TRUE(spamd::spamd_answers());
  for (pid_t child : firstChildren) EXPECT_FALSE(platform::ProcessExists(child)) << child;
  EXPECT_FALSE(States::SARestartInProgress.load());
  EXPECT_NE(LogText().find("\tkill -1 " + std::to_string(first) + "\n"), std::string::npos);

  // A start while the daemon runs restarts it.
  spamd::spamd_start();
  int32_t restarted = Running();
  EXPECT_NE(restarted, 0);
  EXPECT_NE(restarted, reloaded);
  EXPECT_FALSE(platform::ProcessExists(reloaded));
  EXPECT_TRUE(spamd::spamd_answers());
  EXPECT_FALSE(States::SARestartInProgress.load());

  std::vector<pid_t> children = spamd::DaemonChildren(restarted);
  spamd::spamd_stop();
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);
  EXPECT_FALSE(platform::ProcessExists(restarted));
  for (pid_t child : children) EXPECT_FALSE(platform::ProcessExists(child)) << child;
  EXPECT_FALSE(spamd::spamd_answers());
  EXPECT_EQ(LogText().find("ERROR"), std::string::npos) << LogText();
}

TEST_F(RealSpamdTest, SoftRestartStartsAMissingDaemonAndLoadsTheRewrittenConfiguration) {
  fs::create_directories(spamd::DaemonFolder());
  WriteFile(spamd::PidFilePath(), "12345\n");  // left over; names no daemon
  spamd::spamd_softrestart();
  int32_t first = Running();
  ASSERT_NE(first, 0) << ReadFile(spamd::DaemonLogPath());
  std::string answer = ScanGtube();
  EXPECT_NE(answer.find("X-Spam-Flag: YES"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\nSubject: Quarterly figures\n"), std::string::npos) << answer;

  Vars::Prefs().Set("Spam_Action", "Mark");
  spamd::spamd_save_config(true);
  int32_t reloaded = Running();
  EXPECT_EQ(reloaded, first) << "reloaded in place";
  answer = ScanGtube();
  EXPECT_NE(answer.find("\nSubject: ***SPAM*** Quarterly figures\n"), std::string::npos) << answer;

  spamd::spamd_stop();
  EXPECT_FALSE(platform::ProcessExists(reloaded));
}

TEST_F(RealSpamdTest, TheNightlyArchiveLeavesTheDaemonAFreshLog) {
  Services::RotateDaemonLogs.Set(&spamd::StartLogRotation);
  spamd::spamd_start();
  const int32_t first = Running();
  ASSERT_NE(first, 0) << ReadFile(spamd::DaemonLogPath());
  const std::string before = ReadFile(spamd::DaemonLogPath());
  ASSERT_FALSE(before.empty());

  LogModule::archiveLog();
  Services::RotateDaemonLogs.Set(nullptr);
  // The daemon's log is rotated by a job of its own.
  jobs.JoinAll();

  const int32_t reloaded = Running();
  EXPECT_EQ(reloaded, first) << "reloaded in place";
  EXPECT_TRUE(spamd::spamd_answers());
  const std::string date = platform::GetClock().Now().SQLDate();
  const fs::path archive = spamd::DaemonFolder() / ("spamd-" + date + ".log.gz");
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(spamd::DaemonFolder() / ("spamd-" + date + ".log")));
  // The reloaded daemon writes into a new file, which holds none of the old lines.
  const std::string after = ReadFile(spamd::DaemonLogPath());
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(after.find(before.substr(0, before.find('\n'))), std::string::npos) << after;
  spamd::spamd_stop();
}

TEST_F(RealSpamdTest, ADecoyNamedInThePidFileIsSignalledNeitherAtStartNorAtStop) {
  // A copy of sleep called spamd, run as the SpamAssassin user (ourselves when
  // not root), whose id the user wrote into the pid file.
  const fs::path decoyProgram = fs::path(home) / "decoy" / "spamd";
  fs::create_directories(decoyProgram.parent_path());
  fs::copy_file("/bin/sleep", decoyProgram);
  ::chmod(decoyProgram.parent_path().c_str(), 0755);
  std::vector<std::string> argv = {decoyProgram.string(), "300"};
  if (geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", spamd::SpamAssassinUser(), "--"});
  platform::AsyncProcess runner;
  ASSERT_TRUE(runner.Start(argv));
  // runuser runs it as its child: found by its program.
  pid_t decoy = 0;
  WaitFor([&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto id = static_cast<pid_t>(std::stol(name));
      const std::vector<std::string> args = platform::ProcessArguments(id);
      if (!args.empty() && args[0] == decoyProgram.string() && platform::ProcessName(id) == "spamd") decoy = id;
    }
    return decoy != 0;
  });
  ASSERT_NE(decoy, 0);
  fs::create_directories(spamd::DaemonFolder());
  WriteFile(spamd::PidFilePath(), std::to_string(decoy) + "\n");

  spamd::spamd_start();
  const int32_t daemon = Running();
  ASSERT_NE(daemon, 0) << ReadFile(spamd::DaemonLogPath());
  EXPECT_NE(daemon, decoy);
  EXPECT_TRUE(platform::ProcessExists(decoy)) << "signalled at the start";

  WriteFile(spamd::PidFilePath(), std::to_string(decoy) + "\n");
  spamd::spamd_stop();
  EXPECT_FALSE(platform::ProcessExists(daemon));
  EXPECT_TRUE(platform::ProcessExists(decoy)) << "signalled at the stop";
  EXPECT_EQ(LogText().find("kill -15 " + std::to_string(decoy)), std::string::npos);
  ::kill(decoy, SIGKILL);
}

TEST_F(RealSpamdTest, AKilledDaemonIsReportedAtOnceItsChildrenEndAndItComesBack) {
  Vars::Prefs().Set("Spam_Scanning", "On");
  spamd::spamd_start();
  const int32_t first = Running();
  ASSERT_NE(first, 0) << ReadFile(spamd::DaemonLogPath());
  const std::vector<pid_t> children = spamd::DaemonChildren(first);
  ASSERT_FALSE(children.empty());

  const size_t captionsBefore = status->SpamCaptions().size();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The watcher's look: the loss is said, the caption shows it, and the
  // children it left are gone with it.
  WaitFor([] { return spamd::spamd_IsRunning() == 0; });
  spamd::WatchDaemon();
  const auto gone = [&children] {
    return std::none_of(children.begin(), children.end(), [](pid_t child) { return platform::ProcessExists(child); });
  };
  WaitFor(gone);
  EXPECT_TRUE(gone());
  EXPECT_NE(LogText().find("\tERROR: The SpamAssassin daemon stopped (signal 9); it is being restarted\n"),
            std::string::npos)
      << LogText();
  // The recovery job may have brought the daemon back, and shown "(On)",
  // before this looks: the first caption written since the kill is the loss's.
  const std::vector<std::string> captions = status->SpamCaptions();
  ASSERT_GT(captions.size(), captionsBefore);
  EXPECT_TRUE(captions[captionsBefore].ends_with(" (Down)")) << testing::PrintToString(captions);

  // The recovery, in a job of its own, brings it back.
  jobs.JoinAll();
  const int32_t again = Running();
  EXPECT_NE(again, 0);
  EXPECT_TRUE(spamd::spamd_answers());
  EXPECT_NE(LogText().find("\tINFO: The SpamAssassin daemon runs again\n"), std::string::npos) << LogText();
  EXPECT_TRUE(status->SpamCaptions().back().ends_with(" (On)")) << status->SpamCaptions().back();
  EXPECT_NE(ScanGtube().find("X-Spam-Flag: YES"), std::string::npos);

  // The program's own reload and stop are no loss.
  spamd::spamd_softrestart();
  spamd::WatchDaemon();
  spamd::spamd_stop();
  spamd::WatchDaemon();
  jobs.JoinAll();
  EXPECT_EQ(Occurrences(LogText(), "ERROR"), 1u) << LogText();
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);
}

TEST_F(RealSpamdTest, LinksAndFifosInTheDaemonsFoldersAreRemovedNeverFollowedOrWaitedOn) {
  struct Case {
    const char* name;
    fs::path path;
    bool fifo;  // else a link to /dev/zero
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"pid file linked to /dev/zero", spamd::PidFilePath(), false, " is a symbolic link; it was removed unread"},
      {"pid file a FIFO", spamd::PidFilePath(), true, " is a FIFO; it was removed unread"},
      {"log a FIFO", spamd::DaemonLogPath(), true, " was a FIFO; it was removed"},
      {"lock file a FIFO", Folders::BayesFolder() / "bayes.lock", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.path.parent_path());
    fs::remove(c.path);
    ASSERT_EQ(c.fifo ? ::mkfifo(c.path.c_str(), 0600) : ::symlink("/dev/zero", c.path.c_str()), 0);
    spamd::spamd_start();
    const int32_t daemon = Running();
    EXPECT_NE(daemon, 0) << ReadFile(spamd::DaemonLogPath());
    if (!c.logged.empty()) {
      EXPECT_NE(LogText().find("ERROR: " + c.path.string() + c.logged), std::string::npos);
    }
    EXPECT_NE(platform::InspectItem(c.path).kind, c.fifo ? platform::ItemKind::Fifo : platform::ItemKind::Link);
    spamd::spamd_stop();
    EXPECT_FALSE(platform::ProcessExists(daemon));
  }
  // A log to rotate that is not a regular file is removed, not read.
  fs::remove(spamd::DaemonLogPath());
  ASSERT_EQ(::mkfifo(spamd::DaemonLogPath().c_str(), 0600), 0);
  spamd::RotateLog("2026-03-02");
  EXPECT_FALSE(fs::exists(fs::symlink_status(spamd::DaemonLogPath())));
  EXPECT_FALSE(fs::exists(spamd::DaemonFolder() / "spamd-2026-03-02.log.gz"));
  EXPECT_NE(LogText().find("ERROR: " + spamd::DaemonLogPath().string() + " was a FIFO; it was removed"),
            std::string::npos);
}

}  // namespace
}  // namespace spamdtest
