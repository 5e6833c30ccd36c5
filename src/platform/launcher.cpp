// launcher.cpp - the launcher thread that starts every child of the program,
// and the kill list of children started and not reaped yet, with the kills of
// the shutdown (RefuseNewChildren, KillAllChildren).
//
// Children are started by one launcher thread, created at the first start
// and never ended, with clone(CLONE_VM | CLONE_VFORK): the child runs on a
// stack of the launcher's own in the program's memory (no copy of the address
// space) while the launcher waits until it has called execve() or ended.
// Because the launcher thread never ends, the child's parent-death signal
// means that the program died, not that some thread that asked for the start
// has ended. The launcher blocks every signal, so no handler of ours can run
// in a child before it has reset every disposition to the default.
//
// The child only makes system calls (the identity through raw syscalls: the C
// library's setuid() would change every thread of the program it shares
// memory with). An exec failure comes back to the caller as an errno over a
// close-on-exec pipe (descriptor 3, or 4 when 3 is one the caller passes).
//
// A start waits for its child's execve() at most Launcher::kExecLimit: a
// child stuck before its program runs (in the kernel, reading the program)
// never holds its caller, nor a lock the caller holds, for good. A start
// given up is killed and reaped by the launcher, which keeps the setup (and
// the memory it points to, which the child shares) until the child's
// creation has returned. A killed child whose end its owner did not see in
// time is handed to the launcher too (Adopt), which reaps it once it ends.
//
// A child leaves the registry when its owner reaps it, under the registry's
// lock. The shutdown's kill of every child takes no lock and waits for no
// start (a start can be stuck before its program runs): it reads the kill
// list (one slot per child, cleared while the reaped child is still a zombie,
// so a slot never names an id another process may have) and the id of the
// child being created, which the kernel writes before that child runs.
#include "platform/launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/process.h"

namespace platform {

namespace detail {

namespace {

// The child, between clone() and execve(), on the launcher's child stack in
// memory shared with the program: system calls only, no allocation, no lock,
// nothing the C library keeps per process. On failure the errno goes to the
// caller over the errno pipe and the child ends with 127. Not instrumented by
// the sanitizers: their runtime does not know this stack.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* argument) {
  const ChildSetup& setup = *static_cast<const ChildSetup*>(argument);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &defaultAction, nullptr);
  }
  // A session of its own, so a group of its own too: no controlling
  // terminal, nothing it writes or injects reaches the terminal of whoever
  // started the program, and no signal typed there reaches it.
  int error = setsid() < 0 ? errno : 0;
  if (dup2(setup.stdinFd, 0) < 0 || dup2(setup.stdoutFd, 1) < 0 || dup2(setup.stderrFd, 2) < 0) error = errno;
  // The errno pipe goes to 3, or to 4 when 3 is the passed descriptor (which
  // the caller keeps above 4, out of the way of both).
  const int errorTarget = setup.passFd >= 0 ? kPassedDescriptor + 1 : 3;
  if (setup.errorFd != errorTarget) {
    dup2(setup.errorFd, errorTarget);
    fcntl(errorTarget, F_SETFD, FD_CLOEXEC);
  }
  if (setup.passFd >= 0 && error == 0 && dup2(setup.passFd, kPassedDescriptor) < 0) error = errno;
  const unsigned firstClosed = static_cast<unsigned>(errorTarget) + 1;
  if (syscall(SYS_close_range, firstClosed, ~0u, 0u) != 0) {
    for (unsigned fd = firstClosed; fd < setup.maxFd; ++fd) ::close(static_cast<int>(fd));
  }
  if (error == 0 && setup.changeIdentity) {
    if (setup.setGroups && syscall(SYS_setgroups, setup.groupCount, setup.groups) != 0) error = errno;
    if (error == 0 && setup.haveGid && syscall(SYS_setresgid, setup.gid, setup.gid, setup.gid) != 0) error = errno;
    if (error == 0 && setup.haveUid && syscall(SYS_setresuid, setup.uid, setup.uid, setup.uid) != 0) error = errno;
  }
  // As the new user: a folder that user could not enter is not entered for it.
  if (error == 0 && setup.workingDirectory != nullptr && chdir(setup.workingDirectory) != 0) {
    error = errno;
    if (setup.workingDirectoryOrRoot && chdir("/") == 0) error = 0;
  }
  // After the identity change, which clears it; then make sure the program
  // did not end before the signal was armed.
  if (error == 0 && prctl(PR_SET_PDEATHSIG, setup.deathSignal) != 0) error = errno;
  if (error == 0 && getppid() != setup.parent) _exit(127);
  if (error == 0) {
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    execve(setup.program, setup.argv, setup.envp);
    error = errno;
  }
  ssize_t ignored = ::write(errorTarget, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

namespace {

void KillGroup(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

}  // namespace

pid_t Launcher::Launch(std::shared_ptr<const ChildSetup> setup, std::chrono::milliseconds limit) {
  const auto request = std::make_shared<Request>();
  request->setup = std::move(setup);
  std::unique_lock lock(mutex_);
  queue_.push_back(request);
  wake_.notify_one();
  if (answered_.wait_for(lock, limit, [&request] { return request->done; })) return request->result;
  if (!request->cloning) {
    // Still queued behind a start that is stuck: nothing was started.
    std::erase(queue_, request);
    return -ETIMEDOUT;
  }
  // The child exists, or is being created: it is killed (again by the
  // launcher once its creation returns, which then reaps it). The launcher
  // keeps the setup until then, so the child never reads freed memory.
  request->abandoned = true;
  KillGroup(launchingPid_.load());
  return -ETIMEDOUT;
}

void Launcher::Adopt(pid_t pid) {
  if (pid <= 0) return;
  std::lock_guard lock(mutex_);
  adopted_.push_back(pid);
  wake_.notify_one();
}

void Launcher::ReapAdopted() {
  std::erase_if(adopted_, [this](pid_t pid) {
    int status = 0;
    const pid_t done = Reap(pid, status, WNOHANG);
    return done == pid || (done < 0 && errno == ECHILD);
  });
}

pid_t Launcher::Reap(pid_t pid, int& status, int flags) {
  if ((flags & WNOHANG) != 0) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
      return 0;
    }
  }
  std::lock_guard lock(registryMutex_);
  // An ended child leaves the kill list while its id is still its own (a
  // zombie's); one waited for while it runs stays on it until then.
  siginfo_t ended{};
  if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) {
    Forget(pid);
  }
  pid_t done;
  do {
    done = waitpid(pid, &status, flags);
  } while (done < 0 && errno == EINTR);
  const int error = errno;
  if (done == pid || (done < 0 && error == ECHILD)) Forget(pid);
  errno = error;
  return done;
}

void Launcher::Refuse() { refused_ = true; }

bool Launcher::Refused() { return refused_; }

void Launcher::KillAll() {
  // First, so that a start creating its child now sees it and kills the
  // child as soon as it has one.
  kills_.fetch_add(1);
  KillGroup(launchingPid_.load());
  for (const std::atomic<pid_t>& slot : slots_) KillGroup(slot.load());
}

bool Launcher::SlotFree() const {
  for (const std::atomic<pid_t>& slot : slots_) {
    if (slot.load() == 0) return true;
  }
  return false;
}

void Launcher::Remember(pid_t pid) {
  for (std::atomic<pid_t>& slot : slots_) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

void Launcher::Forget(pid_t pid) {
  for (std::atomic<pid_t>& slot : slots_) {
    pid_t held = pid;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

bool Launcher::Holds(pid_t pid) const {
  if (pid <= 0) return false;
  for (const std::atomic<pid_t>& slot : slots_) {
    if (slot.load() == pid) return true;
  }
  return false;
}

Launcher::Launcher() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // inherited by the thread
  std::thread(&Launcher::Run, this).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Launcher::Run() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* stack = mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                     -1, 0);
  const int stackError = stack == MAP_FAILED ? errno : 0;
  if (stack != MAP_FAILED) mprotect(stack, page, PROT_NONE);
  char* const stackTop = static_cast<char*>(stack) + page + kStackSize;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto queued = [this] { return !queue_.empty(); };
    if (adopted_.empty()) {
      wake_.wait(lock, queued);
    } else {
      wake_.wait_for(lock, kAdoptedStep, queued);
    }
    ReapAdopted();
    if (queue_.empty()) continue;
    const std::shared_ptr<Request> request = queue_.front();
    queue_.pop_front();
    // Read before the refusal: a shutdown refuses, then kills; a start that
    // saw no refusal sees the kill once its child exists.
    const unsigned kills = kills_.load();
    if (refused_) {
      request->result = -ECANCELED;
    } else if (stackError != 0) {
      request->result = -stackError;
    } else if (!SlotFree()) {
      request->result = -EAGAIN;  // more children than the kill list holds
    } else {
      // Unlocked while the child runs up to its execve(), so callers can
      // queue. The kernel writes the child's id into launchingPid_ before
      // the child runs, for a KillAll meanwhile.
      static_assert(sizeof(std::atomic<pid_t>) == sizeof(pid_t) && std::atomic<pid_t>::is_always_lock_free);
      request->cloning = true;
      lock.unlock();
      const pid_t child = clone(ChildMain, stackTop, CLONE_VM | CLONE_VFORK | CLONE_PARENT_SETTID | SIGCHLD,
                                const_cast<ChildSetup*>(request->setup.get()), reinterpret_cast<pid_t*>(&launchingPid_));
      const int error = errno;
      if (child > 0) {
        std::lock_guard registry(registryMutex_);
        Remember(child);
      }
      if (kills_.load() != kills) KillGroup(child);
      lock.lock();
      if (request->abandoned && child > 0) {
        // Its caller gave up: nobody owns the child but the launcher.
        KillGroup(child);
        adopted_.push_back(child);
      }
      launchingPid_ = 0;
      request->result = child > 0 ? child : -error;
    }
    request->done = true;
    request->setup.reset();
    answered_.notify_all();
  }
}

namespace {

std::mutex launcherMutex;
Launcher* launcher = nullptr;

}  // namespace

Launcher& Launcher::Get() {
  static const bool forkHandlers = [] {
    // A forked copy of the program has no launcher thread and no children.
    pthread_atfork([] { launcherMutex.lock(); }, [] { launcherMutex.unlock(); },
                   [] {
                     launcher = nullptr;
                     launcherMutex.unlock();
                   });
    return true;
  }();
  (void)forkHandlers;
  std::lock_guard lock(launcherMutex);
  if (launcher == nullptr) launcher = new Launcher();
  return *launcher;
}

}  // namespace detail

void RefuseNewChildren() { detail::Launcher::Get().Refuse(); }

void KillAllChildren() { detail::Launcher::Get().KillAll(); }

}  // namespace platform
