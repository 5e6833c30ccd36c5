// Tests of the process runner against a real helper program: output, exit
// status, arguments, stdin and stdout files, time-outs of whole process groups,
// daemons that fork away, polling, a clean start of every child, stop
// requests, the registry of children and the parent-death signal.
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "../support/reachable.h"
#include "../support/wait.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/launcher.h"
#include "platform/users.h"
#include <linux/userfaultfd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>
#include <utility>

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Some children run as another user, who may not reach the build tree.
const std::string kHelper = testsupport::Reachable(QV_PROCESS_HELPER).string();

std::vector<std::string> Helper(std::vector<std::string> args) {
  args.insert(args.begin(), kHelper);
  return args;
}

// A folder of its own for each test, removed afterwards.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-process-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Waits until the process is gone: killing is asynchronous.
  static bool GoneSoon(pid_t pid) { return testsupport::WaitFor([&] { return !ProcessExists(pid); }); }
  // Polls the command until its output holds a whole line; false when it
  // ended without one or the wait's limit passed first.
  static bool FirstLine(AsyncProcess& process) {
    const auto hasLine = [&] { return process.Output().find('\n') != std::string::npos; };
    bool ended = false;
    testsupport::WaitFor([&] { return ended || hasLine(); }, testsupport::kWaitLimit,
                         [&] { ended = process.Wait(20ms); });
    return hasLine();
  }

  fs::path dir_;
};

TEST_F(ProcessTest, OutputAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    bool mergeStderr;
    std::string output;
    int exitStatus;
    int termSignal;
  } cases[] = {
      {{"out", "hello"}, true, "hello", 0, 0},
      {{"out", "a", "err", "b", "out", "c", "exit", "3"}, true, "abc", 3, 0},
      {{"out", "a", "err", "b", "exit", "1"}, false, "a", 1, 0},
      {{"out", "partial", "raise", "15"}, true, "partial", -1, SIGTERM},
      {{}, true, "", 0, 0},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.mergeStderr = c.mergeStderr;
    const ProcessResult result = RunProcess(Helper(c.args), options);
    const std::string name = CommandText(c.args);
    EXPECT_TRUE(result.started) << name;
    EXPECT_EQ(result.output, c.output) << name;
    EXPECT_EQ(result.exitStatus, c.exitStatus) << name;
    EXPECT_EQ(result.termSignal, c.termSignal) << name;
    EXPECT_FALSE(result.timedOut) << name;
  }
}

TEST_F(ProcessTest, DiscardedOutputGoesToTheNullDeviceThroughNoPipe) {
  ProcessOptions options;
  options.discardOutput = true;
  const ProcessResult result = RunProcess(
      {"/bin/sh", "-c",
       "echo out; echo err >&2; for fd in 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 9; done; exit 4"},
      options);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exitStatus, 4) << "9: stdout or stderr is not /dev/null";
}

TEST_F(ProcessTest, ProgramsThatCannotStart) {
  const fs::path notExecutable = dir_ / "script";
  WriteFile(notExecutable, "#!/bin/sh\necho hi\n");
  ProcessOptions badFolder;
  badFolder.workingDirectory = dir_ / "missing";
  ProcessOptions badStdin;
  badStdin.stdinFile = dir_ / "missing";
  // Input is read only from a regular file: a FIFO without a writer would
  // hold the start for ever, a link may lead anywhere.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ProcessOptions fifoStdin;
  fifoStdin.stdinFile = dir_ / "fifo";
  WriteFile(dir_ / "target", "x");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  ProcessOptions linkStdin;
  linkStdin.stdinFile = dir_ / "link";
  // The errno of a failed exec still comes back when descriptor 3 is passed.
  const int passedFile = open((dir_ / "target").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(passedFile, 0);
  ProcessOptions passing;
  passing.passDescriptor = passedFile;
  ProcessOptions badPass;
  badPass.passDescriptor = 1000;
  struct Case {
    std::vector<std::string> argv;
    ProcessOptions options;
    int error;
  } cases[] = {
      {{}, {}, EINVAL},
      {{"qv-no-such-program"}, {}, ENOENT},
      {{(dir_ / "missing").string()}, {}, ENOENT},
      {{notExecutable.string()}, {}, EACCES},
      {{kHelper}, badFolder, ENOENT},
      {{kHelper}, badStdin, ENOENT},
      {{kHelper}, fifoStdin, EINVAL},
      {{kHelper}, linkStdin, ELOOP},
      {{notExecutable.string()}, passing, EACCES},
      {{kHelper}, badPass, EBADF},
  };
  for (const auto& c : cases) {
    const ProcessResult result = RunProcess(c.argv, c.options);
    EXPECT_FALSE(result.started) << CommandText(c.argv);
    EXPECT_EQ(result.error, c.error) << CommandText(c.argv);
  }
  close(passedFile);
  AsyncProcess process;
  EXPECT_FALSE(process.Start({"qv-no-such-program"}));
  EXPECT_FALSE(process.IsRunning());
  EXPECT_EQ(process.Pid(), 0);
  EXPECT_EQ(process.Result().error, ENOENT);
}

TEST_F(ProcessTest, LooksProgramsUpInThePathOfTheChild) {
  ProcessOptions options;
  options.environment = {{"PATH", "/nonexistent:" + fs::path(kHelper).parent_path().string()}};
  const ProcessResult result = RunProcess({fs::path(kHelper).filename().string(), "out", "found"}, options);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.output, "found");
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUnparsed) {
  const std::string marker = (dir_ / "marker").string();
  const std::vector<std::string> args = {
      "Spam Report \"1\" it's $(touch " + marker + ").txt",
      "`touch " + marker + "`; rm -rf *",
      "",
      "$HOME ~ > x | y & z\n2",
  };
  std::vector<std::string> argv = Helper({"args"});
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = RunProcess(argv);
  std::string want;
  for (const auto& arg : args) want += "[" + arg + "]\n";
  EXPECT_EQ(result.output, want);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, StdinFromFileAndStdoutToFile) {
  const fs::path in = dir_ / "in message";
  const fs::path out = dir_ / "out message";
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\r\n";
  WriteFile(in, text);
  WriteFile(out, "old contents that are longer than nothing");
  chmod(out.c_str(), 0644);

  ProcessOptions options;
  options.stdinFile = in;
  options.stdoutFile = out;
  const ProcessResult result = RunProcess(Helper({"cat", "err", "diagnostic"}), options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "diagnostic");  // stderr still comes back
  EXPECT_EQ(ReadFile(out), text);
  struct stat info {};
  ASSERT_EQ(stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Without stdin the child reads an empty /dev/null and does not hang.
  EXPECT_EQ(RunProcess(Helper({"cat", "out", "done"})).output, "done");
}

TEST_F(ProcessTest, StdinFromTextLargerThanThePipe) {
  std::string text(3 * 1024 * 1024 + 7, 'm');
  text[12345] = '\0';
  ProcessOptions options;
  options.stdinText = text;
  const ProcessResult result = RunProcess(Helper({"cat"}), options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, text);

  // A child that never reads its stdin: no SIGPIPE for us, no hang.
  const ProcessResult ignored = RunProcess(Helper({"out", "quick"}), options);
  EXPECT_EQ(ignored.output, "quick");
  EXPECT_EQ(ignored.exitStatus, 0);
}

TEST_F(ProcessTest, OutputBeyondTheLimitIsDropped) {
  ProcessOptions options;
  options.maxOutput = 1000;
  const ProcessResult result = RunProcess(Helper({"bytes", "500000", "out", "end", "exit", "4"}), options);
  EXPECT_EQ(result.exitStatus, 4);  // the child was never stuck on a full pipe
  EXPECT_EQ(result.output, std::string(1000, 'x'));
}

TEST_F(ProcessTest, TimeOutKillsTheWholeProcessGroup) {
  ProcessOptions options;
  options.timeout = 2s;  // room for a slow start of the helper on a loaded machine
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = RunProcess(Helper({"grandchild", "60000", "sleep", "60000"}), options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.exitStatus, -1);
  EXPECT_EQ(result.termSignal, SIGKILL);
  const pid_t grandchild = std::atoi(result.output.c_str());
  ASSERT_GT(grandchild, 0) << result.output;
  EXPECT_TRUE(GoneSoon(grandchild));
}

TEST_F(ProcessTest, DaemonThatForksAwayDoesNotHoldTheCaller) {
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = RunProcess(Helper({"daemon", "60000", "out", "started", "exit", "0"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0);
  const pid_t daemon = std::atoi(result.output.c_str());
  ASSERT_GT(daemon, 0) << result.output;
  EXPECT_EQ(result.output, std::to_string(daemon) + "\nstarted");
  EXPECT_TRUE(ProcessExists(daemon));  // it left the group, so it lives on
  kill(daemon, SIGKILL);
  EXPECT_TRUE(GoneSoon(daemon));
}

TEST_F(ProcessTest, WhatAChildLeftInItsGroupEndsWithItWhenAsked) {
  // A worker left behind in the child's group, no longer holding its output.
  auto leaveWorker = [](bool endGroup) {
    ProcessOptions options;
    options.endGroupAtExit = endGroup;
    const ProcessResult result = RunProcess({"/bin/sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"}, options);
    const pid_t worker = std::atoi(result.output.c_str());
    EXPECT_GT(worker, 0) << result.output;
    return worker;
  };
  const pid_t kept = leaveWorker(false);
  const pid_t ended = leaveWorker(true);
  ASSERT_GT(kept, 0);
  ASSERT_GT(ended, 0);
  EXPECT_TRUE(GoneSoon(ended)) << "the group ends with the child";
  // A group's kill is sent before the run returns: had the first group been
  // sent one, its worker would have ended before the second one's.
  EXPECT_TRUE(ProcessExists(kept)) << "the group lives on";
  kill(kept, SIGKILL);
}

TEST_F(ProcessTest, ChildStartsClean) {
  // What the test changes in the process is put back however it ends: a
  // failed assertion must not leave a later test in a removed folder.
  struct Undo {
    std::function<void()> undo;
    ~Undo() { undo(); }
  };
  // Leave things behind that a careless spawn would hand down.
  const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  const Undo closeLeaked{[leaked] { close(leaked); }};
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &saved);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  const Undo restoreSignals{[&] {
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGUSR1, &saved, nullptr);
  }};
  // Limits are handed down as they are.
  std::string limits;
  for (const auto& [name, resource] : {std::pair{"nofile", RLIMIT_NOFILE}, std::pair{"core", RLIMIT_CORE}}) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(resource, &limit), 0);
    auto number = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("-1") : std::to_string(value); };
    limits += std::string(limits.empty() ? "" : " ") + name + "=" + number(limit.rlim_cur) + "/" + number(limit.rlim_max);
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));

  // The program's own settings and whatever else its environment holds.
  setenv("QUORVANE_TEST_SECRET", "secret", 1);
  setenv("QV_TEST_MARK", "ours", 1);
  const Undo unsetVariables{[] {
    unsetenv("QUORVANE_TEST_SECRET");
    unsetenv("QV_TEST_MARK");
  }};
  ProcessOptions plain;
  ProcessOptions here;
  here.workingDirectory = dir_;
  here.environment = {{"QV_TEST_VALUE", "a b=c"}, {"HOME", "/qv-home"}};
  ProcessOptions alone;
  alone.inheritEnvironment = false;
  alone.environment = {{"QV_TEST_VALUE", "given"}};
  ProcessOptions nobody;
  nobody.uid = 65534;
  ProcessOptions term;
  term.parentDeathSignal = SIGTERM;
  ProcessOptions nobodyUsers = nobody;
  nobodyUsers.gid = 100;
  ProcessOptions nobodyHome = nobody;
  nobodyHome.environment = {{"HOME", "/qv-home"}};
  // A descriptor passed on is the child's 3, and the only one beside 0 to 2.
  const fs::path passedPath = dir_ / "passed";
  WriteFile(passedPath, "");
  const int passedFile = open(passedPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(passedFile, 0);
  const Undo closePassed{[passedFile] { close(passedFile); }};
  ProcessOptions passing;
  passing.passDescriptor = passedFile;
  ProcessOptions nobodyPassing = nobody;
  nobodyPassing.passDescriptor = passedFile;
  // Another user's child starts in its own folder: its HOME when that user
  // may enter it, else "/"; never in ours.
  const fs::path nobodysHome = dir_ / "home";
  fs::create_directory(nobodysHome);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(nobodysHome.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  }
  ProcessOptions nobodyOwnHome = nobody;
  nobodyOwnHome.environment = {{"HOME", nobodysHome.string()}};
  const fs::path closed = dir_ / "closed";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::owner_all);
  ProcessOptions nobodyClosedHome = nobody;
  nobodyClosedHome.environment = {{"HOME", closed.string()}};
  const fs::path ourFolder = fs::current_path();
  fs::current_path(dir_);
  const Undo backToOurFolder{[&ourFolder] {
    // Never the throwing form: a throw from a destructor ends the whole run.
    std::error_code error;
    fs::current_path(ourFolder, error);
    if (error) ADD_FAILURE() << "could not go back to " << ourFolder << ": " << error.message();
  }};
  struct Case {
    std::string what;
    std::vector<std::string> args;
    const ProcessOptions& options;
    std::string want;
    bool needsRoot = false;
  } cases[] = {
      {"descriptors", {"fds"}, plain, "fds:"},
      {"signals", {"signals"}, plain, "blocked=0 ignored=0"},
      {"process group", {"pgid"}, plain, "leader"},
      {"limits", {"limits"}, plain, limits},
      {"parent-death signal", {"pdeathsig"}, plain, std::to_string(SIGKILL)},
      {"parent-death signal chosen", {"pdeathsig"}, term, std::to_string(SIGTERM)},
      {"variable set", {"env", "QV_TEST_VALUE"}, here, "a b=c"},
      {"variable replaced", {"env", "HOME"}, here, "/qv-home"},
      {"variable kept", {"env", "PATH"}, here, getenv("PATH")},
      {"own setting never handed down", {"env", "QUORVANE_TEST_SECRET"}, plain, "<unset>"},
      {"other variable of ours inherited", {"env", "QV_TEST_MARK"}, plain, "ours"},
      {"nothing of ours when not inherited", {"env", "QV_TEST_MARK", "env", "QV_TEST_VALUE"}, alone, "<unset>given"},
      {"folder", {"pwd"}, here, fs::canonical(dir_).string()},
      {"descriptor passed", {"fds", "link", "3"}, passing, "fds: 3" + fs::canonical(passedPath).string()},
      // A uid alone takes the user's primary group and no supplementary root groups.
      {"user", {"ids"}, nobody, "65534 65534 65534", true},
      {"user and group", {"ids"}, nobodyUsers, "65534 100 100", true},
      // Another user never inherits the program's environment.
      {"nothing of ours for another user", {"env", "QV_TEST_MARK", "env", "PATH"}, nobody,
       std::string("<unset>") + kSystemPath, true},
      {"variables given to another user", {"env", "HOME"}, nobodyHome, "/qv-home", true},
      {"descriptor passed to another user", {"fds"}, nobodyPassing, "fds: 3", true},
      // The identity change clears the parent-death signal: it is set after.
      {"parent-death signal of another user", {"pdeathsig"}, nobody, std::to_string(SIGKILL), true},
      {"descriptors, signals and group of another user", {"fds", "signals", "pgid"}, nobody,
       "fds:blocked=0 ignored=0leader", true},
      {"folder of another user", {"pwd"}, nobodyOwnHome, fs::canonical(nobodysHome).string(), true},
      {"folder of another user without a home", {"pwd"}, nobody, "/", true},
      {"folder of another user who may not enter its home", {"pwd", "env", "HOME"}, nobodyClosedHome,
       "/" + closed.string(), true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    const ProcessResult result = RunProcess(Helper(c.args), c.options);
    EXPECT_TRUE(result.started) << c.what;
    EXPECT_EQ(result.output, c.want) << c.what;
  }

  // A folder given is entered as the child's user.
  if (geteuid() == 0) {
    ProcessOptions given = nobody;
    given.workingDirectory = closed;
    const ProcessResult result = RunProcess(Helper({"pwd"}), given);
    EXPECT_FALSE(result.started) << result.output;
    EXPECT_EQ(result.error, EACCES);
  }

  // A child shares our memory until it runs its program: its identity change
  // must not have touched ours.
  EXPECT_EQ(geteuid(), uid);
  EXPECT_EQ(getegid(), gid);
  std::vector<gid_t> groupsAfter(groups.size() + 1);
  groupsAfter.resize(static_cast<size_t>(getgroups(static_cast<int>(groupsAfter.size()), groupsAfter.data())));
  EXPECT_EQ(groupsAfter, groups);
}

// What a program run with the pseudo-terminal `terminal` as its controlling
// terminal (in a session of its own, as a login shell's command runs) writes
// there until it ends, with "\r\n" as "\n"; nullopt when it could not be
// run there or did not end with status 0.
std::optional<std::string> RunOnTerminal(int terminal, const std::vector<std::string>& argv) {
  const char* name = ptsname(terminal);
  if (name == nullptr) return std::nullopt;
  const std::string slave = name;
  // Held open here, so the terminal lives until everything is read.
  const int held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (held < 0) return std::nullopt;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Async-signal-safe calls only: this copy of the test has one thread.
    setsid();
    const int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(126);
    dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
    if (fd > 2) close(fd);
    execv(args[0], args.data());
    _exit(127);
  }
  std::string text;
  const auto drain = [&](int waitMs) {
    pollfd ready{terminal, POLLIN, 0};
    char buffer[4096];
    ssize_t got = 0;
    while (poll(&ready, 1, waitMs) > 0 && (got = read(terminal, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
    }
  };
  int status = -1;
  const bool ended = pid > 0 && testsupport::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                                     testsupport::kWaitLimit, [&] { drain(10); });
  if (pid > 0 && !ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  drain(0);
  close(held);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::erase(text, '\r');
  return text;
}

TEST_F(ProcessTest, NoChildSharesTheProgramsTerminal) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    GTEST_SKIP() << "no pseudo-terminal can be made here: " << std::strerror(errno);
  }
  // The helper itself, run straight on the terminal, has it: the fixture
  // works, and shows what a child that shared it could do.
  const std::optional<std::string> own = RunOnTerminal(terminal, Helper({"terminal"}));
  if (!own || own->find("devtty=open") == std::string::npos) {
    close(terminal);
    GTEST_SKIP() << "the pseudo-terminal did not become the controlling terminal: " << own.value_or("<not run>");
  }
  EXPECT_EQ(own->find("tty=0 "), std::string::npos) << *own;

  // Started by a program on that terminal, as the program's user and as
  // another user, a child leads a session of its own without a terminal:
  // nothing it pushes reaches the terminal's input, nor its echo the screen.
  const std::string spawner = testsupport::Reachable(QV_SPAWNER).string();
  for (const std::string user : {"-", "65534"}) {
    if (user != "-" && geteuid() != 0) continue;
    const std::optional<std::string> child = RunOnTerminal(terminal, {spawner, "--output", kHelper, user, "terminal"});
    ASSERT_TRUE(child.has_value()) << user;
    EXPECT_EQ(*child, "session tty=0 devtty=ENXIO") << "as " << user;
  }
  close(terminal);
}

// A child run as another user holds that user's groups, as a login of the
// user would: its primary group and every group that names it a member.
TEST_F(ProcessTest, AChildOfAnotherUserHoldsThatUsersGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  std::optional<UserEntry> member;
  std::set<gid_t> want;
  setgrent();
  while (const group* entry = getgrent()) {
    for (char** name = entry->gr_mem; !member && name != nullptr && *name != nullptr; ++name) {
      member = LookUpUser(std::string(*name));
      if (member && (member->uid == 0 || member->gid == entry->gr_gid)) member.reset();
    }
    if (member) break;
  }
  if (member) {
    want = {member->gid};
    setgrent();
    while (const group* entry = getgrent()) {
      for (char** name = entry->gr_mem; name != nullptr && *name != nullptr; ++name) {
        if (member->name == *name) want.insert(entry->gr_gid);
      }
    }
  }
  endgrent();
  if (!member) GTEST_SKIP() << "no user other than root is a member of a group besides its own";
  ProcessOptions options;
  options.uid = member->uid;
  const ProcessResult result = RunProcess(Helper({"ids"}), options);
  ASSERT_TRUE(result.started) << std::strerror(result.error);
  std::istringstream ids(result.output);
  uid_t uid = 0;
  gid_t gid = 0;
  ids >> uid >> gid;
  EXPECT_EQ(uid, member->uid);
  EXPECT_EQ(gid, member->gid);
  std::set<gid_t> held;
  for (gid_t group; ids >> group;) held.insert(group);
  EXPECT_EQ(held, want) << member->name << ": " << result.output;
}

TEST_F(ProcessTest, ManyThreadsSpawnAtOnce) {
  // Pipes made by one thread must not leak into another thread's child.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 15; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const ProcessResult result = RunProcess(Helper({"out", id, "out", " ", "fds"}));
        if (result.output != id + " fds:" || result.exitStatus != 0) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ProcessTest, AsyncPolling) {
  AsyncProcess process;
  ASSERT_TRUE(process.Start(Helper({"out", "first", "sleep", "300", "out", " second", "exit", "2"})));
  const pid_t pid = process.Pid();
  EXPECT_GT(pid, 0);
  bool sawFirstAlone = false;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (!process.IsRunning()) return true;
    EXPECT_EQ(process.Pid(), pid);
    if (process.Output() == "first" && !sawFirstAlone) {
      sawFirstAlone = true;
      // The kernel names the process once its program runs.
      EXPECT_EQ(ProcessName(pid), fs::path(kHelper).filename().string().substr(0, 15));
    }
    return false;
  })) << "the command never ended";
  EXPECT_TRUE(sawFirstAlone);  // output arrives while the command runs
  EXPECT_EQ(process.Pid(), 0);
  EXPECT_EQ(process.Output(), "first second");
  const ProcessResult result = process.Result();
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_FALSE(ProcessExists(pid));

  // Start again on the same object, then Wait.
  ASSERT_TRUE(process.Start(Helper({"out", "again"})));
  EXPECT_TRUE(process.Wait(30s));
  EXPECT_EQ(process.Result().output, "again");
}

TEST_F(ProcessTest, AsyncCloseAndTimeOutKillTheGroup) {
  AsyncProcess process;
  ASSERT_TRUE(process.Start(Helper({"grandchild", "60000", "sleep", "60000"})));
  const pid_t pid = process.Pid();
  ASSERT_TRUE(FirstLine(process)) << process.Output();
  const pid_t grandchild = std::atoi(process.Output().c_str());
  EXPECT_FALSE(process.Wait(50ms));
  process.Close();
  EXPECT_FALSE(process.IsRunning());
  EXPECT_EQ(process.Pid(), 0);
  EXPECT_EQ(process.Result().termSignal, SIGKILL);
  EXPECT_FALSE(process.Result().timedOut);
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_TRUE(GoneSoon(grandchild));

  ProcessOptions options;
  options.timeout = 200ms;
  ASSERT_TRUE(process.Start(Helper({"sleep", "60000"}), options));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !process.IsRunning(); })) << "the time-out never came";
  EXPECT_TRUE(process.Result().timedOut);

  // The destructor and a move end a running command too.
  pid_t moved = 0;
  {
    AsyncProcess first;
    ASSERT_TRUE(first.Start(Helper({"sleep", "60000"})));
    AsyncProcess second = std::move(first);
    moved = second.Pid();
    EXPECT_GT(moved, 0);
  }
  EXPECT_FALSE(ProcessExists(moved));
}

TEST_F(ProcessTest, SignalReachesTheChildOrItsGroupUntilTheChildIsReaped) {
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "the group" : "the child alone");
    AsyncProcess process;
    ASSERT_TRUE(process.Start(Helper({"grandchild", "60000", "sleep", "60000"})));
    while (process.Output().find('\n') == std::string::npos) ASSERT_FALSE(process.Wait(20ms));
    const pid_t grandchild = std::atoi(process.Output().c_str());
    // From another thread, while the owner is not looking.
    bool sent = false;
    std::thread([&] { sent = process.Signal(SIGTERM, group); }).join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(process.Wait(60s));
    EXPECT_EQ(process.Result().termSignal, SIGTERM);
    // The group's signal went out before the child's.
    EXPECT_TRUE(group ? GoneSoon(grandchild) : ProcessExists(grandchild));
    kill(grandchild, SIGKILL);
    EXPECT_FALSE(process.Signal(SIGKILL, true)) << "reaped: nothing is sent";
  }
  EXPECT_FALSE(AsyncProcess().Signal(SIGKILL)) << "never started";
}

TEST_F(ProcessTest, SignalGroupReachesEveryProcessOfTheGroup) {
  AsyncProcess process;
  ASSERT_TRUE(process.Start(Helper({"grandchild", "60000", "sleep", "60000"})));
  ASSERT_TRUE(FirstLine(process));
  const pid_t grandchild = std::atoi(process.Output().c_str());
  // A child leads a process group of its own.
  EXPECT_TRUE(SignalGroup(process.Pid(), SIGKILL));
  EXPECT_TRUE(process.Wait(60s));
  EXPECT_EQ(process.Result().termSignal, SIGKILL);
  EXPECT_TRUE(GoneSoon(grandchild));
  errno = 0;
  EXPECT_FALSE(SignalGroup(std::numeric_limits<pid_t>::max(), 0)) << "no such group";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessTest, StopRequestKillsTheGroupAndEndsTheWait) {
  // The owner blocks in Wait for as long as it takes; the request from
  // another thread ends the wait.
  std::stop_source source;
  ProcessOptions options;
  options.stop = source.get_token();
  AsyncProcess process;
  ASSERT_TRUE(process.Start(Helper({"grandchild", "60000", "sleep", "60000"}), options));
  ASSERT_TRUE(FirstLine(process)) << process.Output();
  const pid_t grandchild = std::atoi(process.Output().c_str());
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&source] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  EXPECT_TRUE(process.Wait(std::chrono::hours(1)));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ProcessResult result = process.Result();
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, SIGKILL);
  EXPECT_TRUE(GoneSoon(grandchild));

  // A stop requested before the start: nothing starts.
  result = RunProcess(Helper({"out", "x"}), options);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.error, ECANCELED);
  EXPECT_TRUE(result.stopped);

  // RunProcess ends at the request too; a command that ended by itself is
  // not marked stopped.
  std::stop_source second;
  options.stop = second.get_token();
  EXPECT_FALSE(RunProcess(Helper({"out", "x"}), options).stopped);
  std::thread secondStopper([&second] {
    std::this_thread::sleep_for(200ms);
    second.request_stop();
  });
  result = RunProcess(Helper({"sleep", "60000"}), options);
  secondStopper.join();
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.exitStatus, -1);
}

TEST_F(ProcessTest, KillAllChildrenEndsEveryRegisteredGroup) {
  AsyncProcess first, second;
  ASSERT_TRUE(first.Start(Helper({"grandchild", "60000", "sleep", "60000"})));
  ASSERT_TRUE(second.Start(Helper({"sleep", "60000"})));
  ASSERT_TRUE(FirstLine(first)) << first.Output();
  const pid_t grandchild = std::atoi(first.Output().c_str());
  const pid_t firstPid = first.Pid(), secondPid = second.Pid();
  EXPECT_TRUE(detail::Launcher::Get().Holds(firstPid));
  EXPECT_TRUE(detail::Launcher::Get().Holds(secondPid));

  KillAllChildren();
  // The owners still reap, and see the kill.
  EXPECT_TRUE(first.Wait(30s));
  EXPECT_TRUE(second.Wait(30s));
  EXPECT_EQ(first.Result().termSignal, SIGKILL);
  EXPECT_EQ(second.Result().termSignal, SIGKILL);
  EXPECT_TRUE(GoneSoon(grandchild));
  EXPECT_FALSE(detail::Launcher::Get().Holds(firstPid));
  EXPECT_FALSE(detail::Launcher::Get().Holds(secondPid));
}

// A start stuck between the child's creation and its program: the child's
// setup is the runner's, but for its program's path, which lies on a page
// that the kernel, copying the path for execve(), waits on for as long as it
// stays empty (userfaultfd). The launcher waits for the child meanwhile.
class StuckStart {
 public:
  StuckStart() {
    faults_ = Descriptor(static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK)));
    if (!faults_.valid()) {
      refused_ = std::string("no userfaultfd here: ") + std::strerror(errno);
      return;
    }
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_THREAD_ID;  // a fault names the child
    if (ioctl(faults_.get(), UFFDIO_API, &api) != 0) {
      refused_ = "userfaultfd refused its API";
      return;
    }
    pageSize_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    page_ = mmap(nullptr, pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page_ == MAP_FAILED) {
      page_ = nullptr;
      refused_ = std::string("no page: ") + std::strerror(errno);
      return;
    }
    uffdio_register watched{};
    watched.range = {reinterpret_cast<uintptr_t>(page_), pageSize_};
    watched.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(faults_.get(), UFFDIO_REGISTER, &watched) != 0) {
      refused_ = "userfaultfd refused the page";
      return;
    }
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
      refused_ = std::string("no pipe: ") + std::strerror(errno);
      return;
    }
    errorRead_ = Descriptor(errorPipe[0]);
    errorWrite_ = Descriptor(errorPipe[1]);
    null_ = Descriptor(open("/dev/null", O_RDWR | O_CLOEXEC));
    setup_ = std::make_shared<detail::ChildSetup>();
    setup_->program = static_cast<const char*>(page_);  // never touched here
    setup_->argv = argv_;
    setup_->envp = envp_;
    setup_->stdinFd = setup_->stdoutFd = setup_->stderrFd = null_.get();
    setup_->errorFd = errorWrite_.get();
    setup_->maxFd = 1024;
    setup_->parent = getpid();
    setup_->deathSignal = SIGKILL;
  }
  ~StuckStart() {
    Fill();
    if (page_ != nullptr) munmap(page_, pageSize_);
  }
  StuckStart(const StuckStart&) = delete;
  StuckStart& operator=(const StuckStart&) = delete;

  /// Why the kernel gives no such page here; empty when it does.
  const std::string& Refused() const { return refused_; }
  std::shared_ptr<const detail::ChildSetup> Setup() const { return setup_; }
  /// Waits until the child reads the page; false when it never did.
  bool AwaitFault() {
    return testsupport::WaitFor(
        [&] { return read(faults_.get(), &fault_, sizeof fault_) == static_cast<ssize_t>(sizeof fault_); });
  }
  const uffd_msg& Fault() const { return fault_; }
  /// The child that read the page (once AwaitFault said so).
  pid_t Child() const { return static_cast<pid_t>(fault_.arg.pagefault.feat.ptid); }
  /// Fills the page, so nothing stays stuck: the program's path is then
  /// empty, which fails.
  void Fill() {
    if (page_ == nullptr || filled_) return;
    uffdio_zeropage fill{};
    fill.range = {reinterpret_cast<uintptr_t>(page_), pageSize_};
    ioctl(faults_.get(), UFFDIO_ZEROPAGE, &fill);
    filled_ = true;
  }

 private:
  std::string refused_;
  Descriptor faults_;
  void* page_ = nullptr;
  size_t pageSize_ = 0;
  bool filled_ = false;
  uffd_msg fault_{};
  Descriptor null_, errorRead_, errorWrite_;
  char name_[6] = "stuck";
  char* argv_[2] = {name_, nullptr};
  char* envp_[1] = {nullptr};
  std::shared_ptr<detail::ChildSetup> setup_;
};

// The shutdown's kill neither waits for a stuck start nor for a lock it
// holds: it returns at once and kills the child too, and the start then ends.
TEST_F(ProcessTest, KillAllChildrenEndsAStartStuckInTheLauncher) {
  StuckStart stuckStart;
  if (!stuckStart.Refused().empty()) GTEST_SKIP() << stuckStart.Refused();
  std::atomic<pid_t> started{0};
  std::thread starter([&] { started = detail::Launcher::Get().Launch(stuckStart.Setup()); });

  const bool stuck = stuckStart.AwaitFault();
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    KillAllChildren();
    killed = true;
  });
  const bool killerReturned = testsupport::WaitFor([&] { return killed.load(); });
  const bool startEnded = testsupport::WaitFor([&] { return started.load() != 0; });
  // Whatever happened, nothing stays stuck now.
  stuckStart.Fill();
  killer.join();
  starter.join();

  ASSERT_TRUE(stuck) << "the start never reached the page";
  EXPECT_EQ(stuckStart.Fault().event, UFFD_EVENT_PAGEFAULT);
  EXPECT_TRUE(killerReturned) << "KillAllChildren waited for the stuck start";
  EXPECT_TRUE(startEnded);
  const pid_t child = started;
  ASSERT_GT(child, 0);
  int status = 0;
  EXPECT_EQ(detail::Launcher::Get().Reap(child, status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was killed, not ended by its exec";
  EXPECT_FALSE(detail::Launcher::Get().Holds(child));
}

// A start waits for its child's exec only so long: one stuck there (in the
// kernel) gives its caller, and the lock its caller holds (a daemon's), back
// at the limit; its child is killed and the launcher reaps it, and serves the
// next start. All of that while the page is still empty.
TEST_F(ProcessTest, AStartStuckBeforeItsProgramRunsIsGivenUpAtItsLimit) {
  StuckStart stuckStart;
  if (!stuckStart.Refused().empty()) GTEST_SKIP() << stuckStart.Refused();
  std::mutex daemonLock;
  std::atomic<bool> returned{false};
  std::atomic<pid_t> started{0};
  std::thread starter([&] {
    std::lock_guard lock(daemonLock);
    started = detail::Launcher::Get().Launch(stuckStart.Setup(), 500ms);
    returned = true;
  });

  const bool stuck = stuckStart.AwaitFault();
  const bool gaveUp = testsupport::WaitFor([&] { return returned.load(); });
  const bool lockFree = gaveUp && testsupport::WaitFor([&] {
    std::unique_lock lock(daemonLock, std::try_to_lock);
    return lock.owns_lock();
  });
  // Reaped: its id is gone, and so is its place in the registry.
  const pid_t child = stuckStart.Child();
  const bool childGone = stuck && testsupport::WaitFor([&] {
    return kill(child, 0) != 0 && errno == ESRCH && !detail::Launcher::Get().Holds(child);
  });
  ProcessOptions options;
  options.timeout = 60s;
  const ProcessResult next = gaveUp ? RunProcess(Helper({"out", "next"}), options) : ProcessResult{};
  stuckStart.Fill();
  starter.join();

  ASSERT_TRUE(stuck) << "the start never reached the page";
  EXPECT_TRUE(gaveUp) << "the start waited for the stuck child";
  EXPECT_TRUE(lockFree);
  EXPECT_EQ(started.load(), -ETIMEDOUT);
  EXPECT_TRUE(childGone) << "the stuck child was not killed and reaped";
  EXPECT_EQ(next.output, "next");
  EXPECT_EQ(next.exitStatus, 0);
}

// Refusal is for good, so it runs in a process of its own.
TEST(ProcessShutdownDeathTest, NothingStartsOnceRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AsyncProcess running;
        bool ok = running.Start(Helper({"sleep", "60000"}));
        const pid_t pid = running.Pid();
        RefuseNewChildren();
        const ProcessResult refused = RunProcess(Helper({"out", "x"}));
        AsyncProcess later;
        ok = ok && !refused.started && refused.error == ECANCELED && !later.Start(Helper({"out", "x"})) &&
             later.Result().error == ECANCELED && running.IsRunning();
        KillAllChildren();
        ok = ok && running.Wait(30s) && running.Result().termSignal == SIGKILL &&
             !detail::Launcher::Get().Holds(pid);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the thread that created the child; the
  // runner's own launcher thread creates them all and never ends.
  AsyncProcess process;
  std::thread([&process] { process.Start(Helper({"sleep", "60000"})); }).join();
  ASSERT_GT(process.Pid(), 0);
  EXPECT_FALSE(process.Wait(500ms));
  EXPECT_TRUE(process.IsRunning());
  process.Close();
  EXPECT_EQ(process.Result().termSignal, SIGKILL);
}

TEST_F(ProcessTest, ChildrenDieWithAProgramKilledOutright) {
  std::vector<std::string> users = {"-"};
  if (geteuid() == 0) users.push_back("65534");
  for (const std::string& user : users) {
    // The program starts its child from a thread that ends, then waits.
    AsyncProcess program;
    ASSERT_TRUE(program.Start({testsupport::Reachable(QV_SPAWNER).string(), kHelper, user, "sleep", "60000"}));
    ASSERT_TRUE(FirstLine(program)) << program.Output();
    const pid_t child = std::atoi(program.Output().c_str());
    ASSERT_GT(child, 0) << program.Output();
    EXPECT_TRUE(ProcessExists(child)) << user;
    kill(program.Pid(), SIGKILL);  // the program alone, not its child's group
    EXPECT_TRUE(program.Wait(30s));
    EXPECT_EQ(program.Result().termSignal, SIGKILL);
    EXPECT_TRUE(GoneSoon(child)) << user;
    kill(child, SIGKILL);
  }
}

TEST(ProcessTextTest, CommandText) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"/usr/bin/clamdscan", "--no-summary", "--config-file=/a/clamd.conf", "/tmp/x_1.eml"},
       "/usr/bin/clamdscan --no-summary --config-file=/a/clamd.conf /tmp/x_1.eml"},
      {{"spamc", "-d", "/Mail Folder/a b"}, "spamc -d '/Mail Folder/a b'"},
      {{"echo", "it's", "$(x)", "a;b", ""}, "echo 'it'\\''s' '$(x)' 'a;b' ''"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandText(c.argv), c.want);
}

TEST(ProcessTextTest, ProcessProbe) {
  EXPECT_EQ(ThisProcessId(), getpid());
  EXPECT_TRUE(ProcessExists(getpid()));
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-1));
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(ProcessName(getpid()), comm);
  EXPECT_EQ(ProcessName(0), "");
  EXPECT_EQ(ProcessName(-5), "");

  // A zombie counts as gone.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return !ProcessExists(child); }));
  EXPECT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(ProcessExists(child));
}

}  // namespace
}  // namespace platform
