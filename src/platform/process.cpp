// process.cpp - fork/exec of an argument vector with pipes, process groups,
// time-outs and polling.
//
// Everything the child needs (program path, argv, envp, descriptors, the
// default signal action) is prepared before fork(); between fork() and
// execve() the child makes only async-signal-safe calls. Signals are blocked
// in the forking thread across fork() so no handler of ours runs in the child
// before it has reset every disposition to the default. An exec failure comes
// back to the parent as an errno over a close-on-exec pipe.
//
// The parent watches the child through a pidfd when the kernel has one (the
// poll wakes at its exit), otherwise by looking every 10 ms.
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/files.h"

extern char** environ;

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long output may pause after the direct child has ended before the
// command counts as ended although some descendant still holds the pipe.
constexpr std::chrono::milliseconds kQuietAfterExit{100};
// How often the child is looked at when there is no pidfd.
constexpr int kReapPollMs = 10;

/// A descriptor that is closed once, by its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a new descriptor off 0, 1 and 2 (taken when the process runs with its
// standard descriptors closed) so the child's dup2() onto them cannot clobber it.
Fd AboveStdio(int fd) {
  if (fd >= 0 && fd <= 2) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return Fd(moved);
  }
  return Fd(fd);
}

bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = AboveStdio(fds[0]);
  writeEnd = AboveStdio(fds[1]);
  return readEnd.Valid() && writeEnd.Valid();
}

Fd OpenFile(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  return AboveStdio(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The value of PATH the child will see.
std::string ChildPath(const ProcessOptions& options) {
  for (const auto& [name, value] : options.environment) {
    if (name == "PATH") return value;
  }
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// The file to execute: the name itself when it holds a slash, else the first
// executable regular file of that name in the PATH folders. errno-style error.
std::optional<std::string> FindProgram(const std::string& name, const std::string& path, int& error) {
  if (name.empty()) {
    error = ENOENT;
    return std::nullopt;
  }
  if (name.find('/') != std::string::npos) return name;
  error = ENOENT;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The child's environment: ours with the options' variables set or replaced.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                      [&](const auto& variable) { return variable.first == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : options.environment) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    entries.push_back(name + "=" + value);
  }
  return entries;
}

std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Writes without letting a closed reader raise SIGPIPE in this process.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet;
  sigset_t oldSet;
  sigset_t pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  const ssize_t written = ::write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !wasPending) {
    const timespec zero{};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  errno = error;
  return written;
}

void RecordStatus(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitStatus = -1;
    result.termSignal = WTERMSIG(status);
  }
}

// Only async-signal-safe calls from here to execve(); on failure the errno
// goes to the parent over descriptor 3 and the child ends with 127.
[[noreturn]] void ChildAfterFork(int stdinFd, int stdoutFd, int stderrFd, int errorFd, unsigned maxFd,
                                 const char* workingDirectory, bool changeIdentity, bool setGroups, gid_t gid,
                                 bool haveGid, uid_t uid, bool haveUid, const char* program, char* const* argv,
                                 char* const* envp) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &defaultAction, nullptr);
  }
  setpgid(0, 0);
  int error = 0;
  if (dup2(stdinFd, 0) < 0 || dup2(stdoutFd, 1) < 0 || dup2(stderrFd, 2) < 0) error = errno;
  if (errorFd != 3) {
    dup2(errorFd, 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
  }
  if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (unsigned fd = 4; fd < maxFd; ++fd) ::close(static_cast<int>(fd));
  }
  if (error == 0 && workingDirectory != nullptr && chdir(workingDirectory) != 0) error = errno;
  if (error == 0 && changeIdentity) {
    if (setGroups && haveGid && setgroups(1, &gid) != 0) error = errno;
    if (error == 0 && haveGid && setgid(gid) != 0) error = errno;
    if (error == 0 && haveUid && setuid(uid) != 0) error = errno;
  }
  if (error == 0) {
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    execve(program, argv, envp);
    error = errno;
  }
  ssize_t ignored = ::write(3, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

// ---- The running child and its pipes ------------------------------------------

struct AsyncProcess::Impl {
  pid_t pid = 0;  // 0 once reaped (or never started)
  bool reaped = true;
  bool finished = true;
  Fd output;   // read end of stdout/stderr
  Fd input;    // write end of stdin, while stdinText remains
  Fd pidfd;
  std::string pendingInput;
  size_t inputOffset = 0;
  size_t maxOutput = 0;
  std::optional<SteadyClock::time_point> deadline;
  SteadyClock::time_point quietSince;
  ProcessResult result;

  void Start(const std::vector<std::string>& argv, const ProcessOptions& options);
  void Pump(int waitMs);
  void KillAndReap();
  void Reap(int status);
  void Finish() {
    output.Reset();
    input.Reset();
    pidfd.Reset();
    finished = true;
  }
};

void AsyncProcess::Impl::Start(const std::vector<std::string>& argv, const ProcessOptions& options) {
  result = ProcessResult{};
  maxOutput = options.maxOutput;
  auto fail = [this](int error) {
    output.Reset();
    input.Reset();
    pendingInput.clear();
    result.started = false;
    result.error = error;
  };
  if (argv.empty()) return fail(EINVAL);
  int error = 0;
  const auto program = FindProgram(argv[0], ChildPath(options), error);
  if (!program) return fail(error);

  // Descriptors for the child, each close-on-exec here.
  Fd childIn, childOut, nullDevice;
  if (options.stdinText) {
    if (!MakePipe(childIn, input)) return fail(errno);
    pendingInput = *options.stdinText;
    inputOffset = 0;
  } else if (options.stdinFile) {
    // Only a regular file feeds a child: a link is never followed, a FIFO
    // never waited on.
    childIn = AboveStdio(OpenRegularFile(*options.stdinFile));
    if (!childIn.Valid()) return fail(errno);
  }
  Fd pipeWrite;
  if (!options.stdoutFile || options.mergeStderr) {
    if (!MakePipe(output, pipeWrite)) return fail(errno);
  }
  if (options.stdoutFile) {
    childOut = OpenFile(*options.stdoutFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!childOut.Valid()) return fail(errno);
    fchmod(childOut.Get(), 0600);
  }
  if (!childIn.Valid() || !options.mergeStderr) {
    nullDevice = OpenFile("/dev/null", O_RDWR);
    if (!nullDevice.Valid()) return fail(errno);
  }
  const int stdinFd = childIn.Valid() ? childIn.Get() : nullDevice.Get();
  const int stdoutFd = childOut.Valid() ? childOut.Get() : pipeWrite.Get();
  const int stderrFd = options.mergeStderr ? pipeWrite.Get() : nullDevice.Get();
  Fd errorRead, errorWrite;
  if (!MakePipe(errorRead, errorWrite)) return fail(errno);

  // Identity: a uid alone takes the user's primary group.
  std::optional<gid_t> gid = options.gid;
  if (options.uid && !gid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(*options.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return fail(EINVAL);
    }
    gid = found->pw_gid;
  }
  const bool changeIdentity = (options.uid && *options.uid != geteuid()) || (gid && *gid != getegid());
  const bool setGroups = changeIdentity && geteuid() == 0;

  std::vector<std::string> args(argv);
  std::vector<std::string> environment = ChildEnvironment(options);
  std::vector<char*> argPointers = PointerArray(args);
  std::vector<char*> envPointers = PointerArray(environment);
  const std::string workingDirectory = options.workingDirectory ? options.workingDirectory->string() : "";
  rlimit limit{};
  unsigned maxFd = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    maxFd = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20));
  }

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = fork();
  if (child == 0) {
    ChildAfterFork(stdinFd, stdoutFd, stderrFd, errorWrite.Get(), maxFd,
                   options.workingDirectory ? workingDirectory.c_str() : nullptr, changeIdentity, setGroups,
                   gid.value_or(0), gid.has_value(), options.uid.value_or(0), options.uid.has_value(),
                   program->c_str(), argPointers.data(), envPointers.data());
  }
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return fail(forkError);
  // Both sides set the group, so a kill of the group never races the child.
  setpgid(child, child);
  childIn.Reset();
  childOut.Reset();
  pipeWrite.Reset();
  errorWrite.Reset();

  int childError = 0;
  ssize_t got;
  do {
    got = ::read(errorRead.Get(), &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(childError);
  }

  pid = child;
  reaped = false;
  finished = false;
  result.started = true;
  pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  if (output.Valid()) SetNonBlocking(output.Get());
  if (input.Valid()) {
    SetNonBlocking(input.Get());
    if (pendingInput.empty()) input.Reset();
  }
  deadline.reset();
  if (options.timeout.count() > 0) deadline = SteadyClock::now() + options.timeout;
}

void AsyncProcess::Impl::Reap(int status) {
  RecordStatus(result, status);
  reaped = true;
  pid = 0;
  pidfd.Reset();
  quietSince = SteadyClock::now();
}

void AsyncProcess::Impl::KillAndReap() {
  if (!reaped) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    pid_t done;
    do {
      done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done == pid) {
      Reap(status);
    } else {
      Reap(0);
      result.exitStatus = -1;
    }
  }
  Finish();
}

// One round: waits up to waitMs (-1: until something happens) for output,
// room for stdin or the child's end, then takes what is there.
void AsyncProcess::Impl::Pump(int waitMs) {
  if (finished) return;
  const auto now = SteadyClock::now();
  if (deadline && !reaped && now >= *deadline) {
    result.timedOut = true;
    KillAndReap();
    return;
  }
  auto cap = [&waitMs](long long ms) {
    ms = std::max(0LL, ms);
    if (waitMs < 0 || ms < waitMs) waitMs = static_cast<int>(std::min<long long>(ms, 1 << 30));
  };
  if (deadline) cap(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
  if (!reaped && !pidfd.Valid()) cap(kReapPollMs);
  if (reaped) cap(std::chrono::ceil<std::chrono::milliseconds>(quietSince + kQuietAfterExit - now).count());

  pollfd fds[3];
  nfds_t count = 0;
  int outputIndex = -1, inputIndex = -1;
  if (output.Valid()) {
    outputIndex = static_cast<int>(count);
    fds[count++] = pollfd{output.Get(), POLLIN, 0};
  }
  if (input.Valid()) {
    inputIndex = static_cast<int>(count);
    fds[count++] = pollfd{input.Get(), POLLOUT, 0};
  }
  if (pidfd.Valid() && !reaped) fds[count++] = pollfd{pidfd.Get(), POLLIN, 0};
  if (poll(fds, count, waitMs) < 0 && errno != EINTR) return;

  if (inputIndex >= 0 && fds[inputIndex].revents != 0) {
    const size_t left = pendingInput.size() - inputOffset;
    const ssize_t written = WriteWithoutSigpipe(input.Get(), pendingInput.data() + inputOffset,
                                                std::min<size_t>(left, 65536));
    if (written > 0) inputOffset += static_cast<size_t>(written);
    if ((written < 0 && errno != EAGAIN && errno != EINTR) || inputOffset >= pendingInput.size()) {
      input.Reset();  // the end of stdin, or a child that stopped reading
      pendingInput.clear();
    }
  }
  if (outputIndex >= 0 && fds[outputIndex].revents != 0) {
    char buffer[65536];
    for (int round = 0; round < 16; ++round) {
      const ssize_t got = ::read(output.Get(), buffer, sizeof buffer);
      if (got > 0) {
        const size_t keep = std::min<size_t>(static_cast<size_t>(got), maxOutput - std::min(maxOutput, result.output.size()));
        result.output.append(buffer, keep);
        if (reaped) quietSince = SteadyClock::now();
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || errno != EAGAIN) output.Reset();
      break;
    }
  }
  if (!reaped) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      Reap(status);
    } else if (done < 0 && errno == ECHILD) {
      Reap(0);  // reaped elsewhere; the status is lost
      result.exitStatus = -1;
    }
  }
  if (reaped) {
    // A descendant that keeps writing after the child's end is cut off at
    // the pause or at the time-out.
    const auto after = SteadyClock::now();
    if (!output.Valid() || after >= quietSince + kQuietAfterExit || (deadline && after >= *deadline)) Finish();
  }
}

// ---- AsyncProcess ---------------------------------------------------------------

AsyncProcess::AsyncProcess() : impl_(std::make_unique<Impl>()) {}
AsyncProcess::~AsyncProcess() {
  if (impl_) Close();
}
AsyncProcess::AsyncProcess(AsyncProcess&&) noexcept = default;
AsyncProcess& AsyncProcess::operator=(AsyncProcess&& other) noexcept {
  if (this != &other) {
    if (impl_) Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool AsyncProcess::Start(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  Close();
  impl_->Start(argv, options);
  return impl_->result.started;
}

void AsyncProcess::Poll() {
  if (impl_) impl_->Pump(0);
}

bool AsyncProcess::IsRunning() {
  Poll();
  return impl_ && !impl_->finished;
}

pid_t AsyncProcess::Pid() const { return impl_ ? impl_->pid : 0; }

std::string AsyncProcess::Output() { return impl_ ? impl_->result.output : std::string(); }

ProcessResult AsyncProcess::Result() { return impl_ ? impl_->result : ProcessResult{}; }

bool AsyncProcess::Wait(std::chrono::milliseconds timeout) {
  if (!impl_) return true;
  const auto end = SteadyClock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    impl_->Pump(static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    if (impl_->finished) return true;
    if (left <= 0) return false;
  }
}

void AsyncProcess::Close() {
  if (impl_ && !impl_->finished) impl_->KillAndReap();
}

// ---- One-shot run and helpers -------------------------------------------------------

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  AsyncProcess process;
  if (process.Start(argv, options)) {
    while (!process.Wait(std::chrono::hours(1))) {
    }
  }
  return process.Result();
}

std::string CommandText(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             (c != '\0' && std::strchr("_@%+=:,./-", c) != nullptr);
    });
    if (plain) {
      line += arg;
      continue;
    }
    line.push_back('\'');
    for (char c : arg) {
      if (c == '\'') line += "'\\''";
      else line.push_back(c);
    }
    line.push_back('\'');
  }
  return line;
}

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its parent has not collected it yet.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (file && std::getline(file, stat)) {
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
  }
  return true;
}

std::string ProcessName(pid_t pid) {
  if (pid <= 0) return "";
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!file || !std::getline(file, name)) return "";
  return name;
}

}  // namespace platform
