// process.cpp - running one child: an argument vector started with pipes,
// a process group, a time-out and a stop request; AsyncProcess polls it and
// RunProcess waits for it. The launcher thread that starts every child and
// its registry of children are in launcher.cpp.
//
// Everything the child needs (program path, argv, envp, descriptors, the
// identity) is prepared here before the start; the launcher only hands it to
// the child.
//
// The owner watches the child through a pidfd when the kernel has one (the
// poll wakes at its exit), otherwise by looking every 10 ms.
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/launcher.h"
#include "platform/users.h"

extern char** environ;

namespace platform {

namespace {

using detail::ChildSetup;
using detail::Launcher;
using SteadyClock = std::chrono::steady_clock;

// How long output may pause after the direct child has ended before the
// command counts as ended although some descendant still holds the pipe.
constexpr std::chrono::milliseconds kQuietAfterExit{100};
// How often the child is looked at when there is no pidfd.
constexpr int kReapPollMs = 10;
// The part of a process's command line read.
constexpr size_t kMaxCommandLineBytes = 64 * 1024;

// Moves a new descriptor off 0, 1 and 2 (taken when the process runs with its
// standard descriptors closed) so the child's dup2() onto them cannot clobber it.
Descriptor AboveStdio(int fd) {
  if (fd >= 0 && fd <= 2) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return Descriptor(moved);
  }
  return Descriptor(fd);
}

bool MakePipe(Descriptor& readEnd, Descriptor& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = AboveStdio(fds[0]);
  writeEnd = AboveStdio(fds[1]);
  return readEnd.valid() && writeEnd.valid();
}

Descriptor OpenFile(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  return AboveStdio(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The value of PATH the child will see.
std::string ChildPath(const ProcessOptions& options, bool otherIdentity) {
  for (const auto& [name, value] : options.environment) {
    if (name == "PATH") return value;
  }
  if (!options.inheritEnvironment || otherIdentity) return kSystemPath;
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
    const int problem = ProgramProblem(candidate);
    if (problem == 0) return candidate;
    if (problem == EACCES) error = EACCES;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The child's environment: ours (but our own settings) with the options'
// variables set or replaced, or the options' variables alone. A child that
// takes another identity never inherits ours: it gets the allow-listed one
// (PATH and the locale) under the options' variables.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options, bool otherIdentity) {
  const auto replaced = [&options](std::string_view name) {
    return std::any_of(options.environment.begin(), options.environment.end(),
                       [&](const auto& variable) { return variable.first == name; });
  };
  std::vector<std::string> entries;
  if (options.inheritEnvironment && otherIdentity) {
    for (const auto& [name, value] : AllowListedEnvironment({}, {})) {
      if (!replaced(name)) entries.push_back(name + "=" + value);
    }
  }
  for (char** entry = options.inheritEnvironment && !otherIdentity ? environ : nullptr;
       entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!IsOwnSetting(name) && !replaced(name)) entries.emplace_back(text);
  }
  for (const auto& [name, value] : options.environment) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    entries.push_back(name + "=" + value);
  }
  return entries;
}

// The absolute HOME of a child's environment, else "/".
std::string HomeOf(const std::vector<std::string>& environment) {
  for (auto entry = environment.rbegin(); entry != environment.rend(); ++entry) {
    if (entry->starts_with("HOME=")) return entry->size() > 5 && (*entry)[5] == '/' ? entry->substr(5) : "/";
  }
  return "/";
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

// Writes to an eventfd when a stop is requested, to wake the owner's poll.
struct StopWake {
  int fd;
  void operator()() const noexcept {
    const uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  }
};

// ---- The running child and its pipes ------------------------------------------

// What a child reads before its program runs, with the descriptors it takes
// over: shared with the launcher, which keeps it until the child's creation
// has returned, also when the start was given up meanwhile.
struct ChildStart {
  ChildSetup setup;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::vector<char*> argPointers;
  std::vector<char*> envPointers;
  std::string workingDirectory;
  std::vector<gid_t> groups;
  Descriptor childIn, childOut, nullDevice, pipeWrite, errorWrite, passed;

  // Drops the descriptors only the child needed.
  void CloseChildEnds() {
    childIn.Reset();
    childOut.Reset();
    nullDevice.Reset();
    pipeWrite.Reset();
    errorWrite.Reset();
    passed.Reset();
  }
};

// How long a killed child's owner waits for its end before the launcher
// takes over its reap.
constexpr std::chrono::milliseconds kReapLimit{10000};

// Waits until the child `pid` has ended (without reaping it), for at most
// `limit`; through its pidfd when there is one. True when it has ended (or
// is no child of ours).
bool AwaitEnd(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  const auto end = SteadyClock::now() + limit;
  for (;;) {
    siginfo_t info{};
    const int looked = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((looked == 0 && info.si_pid == pid) || (looked < 0 && errno == ECHILD)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    if (left <= 0) return false;
    if (pidfd >= 0) {
      pollfd look{pidfd, POLLIN, 0};
      poll(&look, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, kReapPollMs)));
    }
  }
}

}  // namespace

struct AsyncProcess::Impl {
  pid_t pid = 0;  // 0 once reaped (or never started)
  bool reaped = true;
  bool finished = true;
  Descriptor output;  // read end of stdout/stderr
  Descriptor input;   // write end of stdin, while stdinText remains
  Descriptor pidfd;
  Descriptor stopEvent;  // readable once a stop was requested
  Launcher* launcher = nullptr;  // the one that started the child
  bool endGroupAtExit = false;
  std::stop_token stop;
  std::optional<std::stop_callback<StopWake>> stopCallback;  // ends before stopEvent closes
  std::string pendingInput;
  size_t inputOffset = 0;
  size_t maxOutput = 0;
  std::optional<SteadyClock::time_point> deadline;
  SteadyClock::time_point quietSince;
  ProcessResult result;
  // What Signal() reaches: the child's id until the child is about to be
  // reaped, and the Signal() calls under way.
  std::atomic<pid_t> signalTarget{0};
  std::atomic<int> signalling{0};

  // Ends Signal()'s reach before the child is reaped: waits out a call that
  // read the id, which then still names the child or its zombie.
  void RetireSignal() {
    signalTarget.store(0);
    while (signalling.load() != 0) std::this_thread::yield();
  }

  void Start(const std::vector<std::string>& argv, const ProcessOptions& options);
  void Pump(int waitMs);
  void KillAndReap();
  void Reap(int status);
  void Finish() {
    stopCallback.reset();
    stopEvent.Reset();
    stop = {};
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
    Finish();
    pendingInput.clear();
    result.started = false;
    result.error = error;
  };
  if (options.stop.stop_requested()) {
    result.stopped = true;
    return fail(ECANCELED);
  }
  if (argv.empty()) return fail(EINVAL);
  launcher = &Launcher::Get();
  if (launcher->Refused()) return fail(ECANCELED);

  // Identity: a uid alone takes the user's primary group; the supplementary
  // groups are the user's own.
  const auto start = std::make_shared<ChildStart>();
  ChildSetup& setup = start->setup;
  const std::optional<UserEntry> user = options.uid ? LookUpUser(*options.uid) : std::nullopt;
  std::optional<gid_t> gid = options.gid;
  if (options.uid && !gid) {
    if (!user) return fail(EINVAL);
    gid = user->gid;
  }
  setup.changeIdentity = (options.uid && *options.uid != geteuid()) || (gid && *gid != getegid());
  setup.setGroups = setup.changeIdentity && geteuid() == 0;
  if (setup.setGroups) {
    start->groups = user ? UserGroups(user->name, gid.value_or(user->gid)) : std::vector<gid_t>{gid.value_or(getegid())};
    setup.groups = start->groups.data();
    setup.groupCount = start->groups.size();
  }
  setup.haveGid = gid.has_value();
  setup.gid = gid.value_or(0);
  setup.haveUid = options.uid.has_value();
  setup.uid = options.uid.value_or(0);

  int error = 0;
  const auto program = FindProgram(argv[0], ChildPath(options, setup.changeIdentity), error);
  if (!program) return fail(error);

  // Descriptors for the child, each close-on-exec here.
  if (options.stdinText) {
    if (!MakePipe(start->childIn, input)) return fail(errno);
    pendingInput = *options.stdinText;
    inputOffset = 0;
  } else if (options.stdinFile) {
    // Only a regular file feeds a child: a link is never followed, a FIFO
    // never waited on.
    start->childIn = AboveStdio(OpenRegularFile(*options.stdinFile));
    if (!start->childIn.valid()) return fail(errno);
  }
  if (!options.discardOutput && (!options.stdoutFile || options.mergeStderr)) {
    if (!MakePipe(output, start->pipeWrite)) return fail(errno);
  }
  if (options.stdoutFile) {
    start->childOut = OpenFile(*options.stdoutFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!start->childOut.valid()) return fail(errno);
    fchmod(start->childOut.get(), 0600);
  }
  if (!start->childIn.valid() || !options.mergeStderr || options.discardOutput) {
    start->nullDevice = OpenFile("/dev/null", O_RDWR);
    if (!start->nullDevice.valid()) return fail(errno);
  }
  Descriptor errorRead;
  if (!MakePipe(errorRead, start->errorWrite)) return fail(errno);
  if (options.stop.stop_possible()) {
    stopEvent = AboveStdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent.valid()) return fail(errno);
  }

  // The passed descriptor is held above 4 for the child's moves onto 3 and 4.
  if (options.passDescriptor >= 0) {
    start->passed = Descriptor(fcntl(options.passDescriptor, F_DUPFD_CLOEXEC, 5));
    if (!start->passed.valid()) return fail(errno);
  }

  const int nullFd = start->nullDevice.get();
  setup.stdinFd = start->childIn.valid() ? start->childIn.get() : nullFd;
  setup.stdoutFd = start->childOut.valid()  ? start->childOut.get()
                   : options.discardOutput ? nullFd
                                           : start->pipeWrite.get();
  setup.stderrFd = options.mergeStderr && !options.discardOutput ? start->pipeWrite.get() : nullFd;
  setup.errorFd = start->errorWrite.get();
  setup.passFd = start->passed.get();

  start->program = *program;
  start->args = argv;
  start->environment = ChildEnvironment(options, setup.changeIdentity);
  start->argPointers = PointerArray(start->args);
  start->envPointers = PointerArray(start->environment);
  if (options.workingDirectory) {
    start->workingDirectory = options.workingDirectory->string();
  } else if (setup.changeIdentity) {
    // Another user's child starts in its HOME (else "/"), never in ours.
    start->workingDirectory = HomeOf(start->environment);
    setup.workingDirectoryOrRoot = true;
  }
  setup.program = start->program.c_str();
  setup.argv = start->argPointers.data();
  setup.envp = start->envPointers.data();
  setup.workingDirectory = start->workingDirectory.empty() ? nullptr : start->workingDirectory.c_str();
  rlimit limit{};
  setup.maxFd = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    setup.maxFd = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20));
  }
  setup.parent = ThisProcessId();
  setup.deathSignal = options.parentDeathSignal;

  // The launcher returns once the child runs the program or has ended, or
  // gives the start up at its limit (and keeps `start` until it is done).
  const pid_t child = launcher->Launch(std::shared_ptr<const ChildSetup>(start, &start->setup));
  if (child < 0) return fail(-child);
  start->CloseChildEnds();

  int childError = 0;
  ssize_t got;
  do {
    got = ::read(errorRead.get(), &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    // The child ends right after it wrote the errno.
    if (AwaitEnd(child, -1, kReapLimit)) {
      int status = 0;
      launcher->Reap(child, status, 0);
    } else {
      kill(child, SIGKILL);
      launcher->Adopt(child);
    }
    return fail(childError);
  }

  pid = child;
  signalTarget.store(child);
  endGroupAtExit = options.endGroupAtExit;
  reaped = false;
  finished = false;
  result.started = true;
  pidfd = Descriptor(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  if (output.valid()) SetNonBlocking(output.get());
  if (input.valid()) {
    SetNonBlocking(input.get());
    if (pendingInput.empty()) input.Reset();
  }
  deadline.reset();
  if (options.timeout.count() > 0) deadline = SteadyClock::now() + options.timeout;
  if (stopEvent.valid()) {
    stop = options.stop;
    stopCallback.emplace(stop, StopWake{stopEvent.get()});
  }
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
    // Wait for the end without reaping, then reap under the registry's lock.
    // A child that the kill does not end in time (stuck in the kernel) is
    // left to the launcher, which reaps it once it ends: its owner, and any
    // lock the owner holds, is not kept waiting.
    const bool ended = AwaitEnd(pid, pidfd.get(), kReapLimit);
    RetireSignal();
    int status = 0;
    if (!ended) {
      launcher->Adopt(pid);
      Reap(0);
      result.exitStatus = -1;
      result.termSignal = SIGKILL;  // sent; it ends by it once it leaves the kernel
    } else if (launcher->Reap(pid, status, 0) == pid) {
      Reap(status);
    } else {
      Reap(0);
      result.exitStatus = -1;
    }
  }
  Finish();
}

// One round: waits up to waitMs (-1: until something happens) for output,
// room for stdin, a stop request or the child's end, then takes what is there.
void AsyncProcess::Impl::Pump(int waitMs) {
  if (finished) return;
  const auto now = SteadyClock::now();
  if (stop.stop_requested()) {
    if (!reaped) result.stopped = true;
    KillAndReap();
    return;
  }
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
  if (!reaped && !pidfd.valid()) cap(kReapPollMs);
  if (reaped) cap(std::chrono::ceil<std::chrono::milliseconds>(quietSince + kQuietAfterExit - now).count());

  pollfd fds[4];
  nfds_t count = 0;
  int outputIndex = -1, inputIndex = -1;
  if (output.valid()) {
    outputIndex = static_cast<int>(count);
    fds[count++] = pollfd{output.get(), POLLIN, 0};
  }
  if (input.valid()) {
    inputIndex = static_cast<int>(count);
    fds[count++] = pollfd{input.get(), POLLOUT, 0};
  }
  if (pidfd.valid() && !reaped) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
  if (stopEvent.valid()) fds[count++] = pollfd{stopEvent.get(), POLLIN, 0};
  if (poll(fds, count, waitMs) < 0 && errno != EINTR) return;
  if (stop.stop_requested()) {
    if (!reaped) result.stopped = true;
    KillAndReap();
    return;
  }

  if (inputIndex >= 0 && fds[inputIndex].revents != 0) {
    const size_t left = pendingInput.size() - inputOffset;
    const ssize_t written = WriteWithoutSigpipe(input.get(), pendingInput.data() + inputOffset,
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
      const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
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
    // The ended child stays a zombie until it is reaped, so its id (and its
    // group's) cannot have been taken by another process yet.
    siginfo_t info{};
    const int looked = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    const bool gone = looked < 0 && errno == ECHILD;
    if (gone || (looked == 0 && info.si_pid == pid)) {
      if (endGroupAtExit && !gone) kill(-pid, SIGKILL);
      RetireSignal();
      int status = 0;
      const pid_t done = launcher->Reap(pid, status, gone ? WNOHANG : 0);
      if (done == pid) {
        Reap(status);
      } else if (done < 0 && errno == ECHILD) {
        Reap(0);  // reaped elsewhere; the status is lost
        result.exitStatus = -1;
      }
    }
  }
  if (reaped) {
    // A descendant that keeps writing after the child's end is cut off at
    // the pause or at the time-out.
    const auto after = SteadyClock::now();
    if (!output.valid() || after >= quietSince + kQuietAfterExit || (deadline && after >= *deadline)) Finish();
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

bool AsyncProcess::Signal(int signal, bool group) {
  Impl* impl = impl_.get();
  if (impl == nullptr) return false;
  // Counted before the id is read: RetireSignal() then waits for this call.
  impl->signalling.fetch_add(1);
  const pid_t pid = impl->signalTarget.load();
  bool sent = false;
  if (pid > 0) {
    if (group) ::kill(-pid, signal);
    sent = ::kill(pid, signal) == 0;
  }
  impl->signalling.fetch_sub(1);
  return sent;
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

int ProgramProblem(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ENOENT;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : EACCES;
}

bool IsRunnableProgram(const std::filesystem::path& path) { return ProgramProblem(path) == 0; }

bool SignalGroup(pid_t group, int signal) { return ::kill(-group, signal) == 0; }

pid_t ThisProcessId() { return getpid(); }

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

std::vector<std::string> ProcessArguments(pid_t pid) {
  std::vector<std::string> arguments;
  if (pid <= 0) return arguments;
  const RegularRead read = ReadRegularFile("/proc/" + std::to_string(pid) + "/cmdline", kMaxCommandLineBytes, true);
  if (!read.bytes) return arguments;
  const std::string& text = *read.bytes;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\0', start), text.size());
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace platform
