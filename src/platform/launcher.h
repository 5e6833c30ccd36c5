// launcher.h - the launcher thread that starts every child, and its registry
// of children not reaped yet. Internal to the platform library: the runner in
// process.cpp prepares a ChildSetup and hands it to Launcher::Get().Launch().
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::detail {

// What a child needs, prepared by the caller before the start; the child only
// reads it.
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  int errorFd = -1;  // the close-on-exec pipe that takes an errno
  int passFd = -1;   // handed to the child as kPassedDescriptor; at 5 or above
  unsigned maxFd = 0;
  // Entered once the child has its identity, so as that user; nullptr: ours.
  const char* workingDirectory = nullptr;
  bool workingDirectoryOrRoot = false;  // "/" when workingDirectory cannot be entered
  bool changeIdentity = false;
  const gid_t* groups = nullptr;  // the supplementary groups, when set (needs root)
  size_t groupCount = 0;
  bool setGroups = false;
  bool haveGid = false, haveUid = false;
  gid_t gid = 0;
  uid_t uid = 0;
  pid_t parent = 0;  // the program, which the child checks is still its parent
  int deathSignal = 0;  // the parent-death signal
};

// The one thread that starts children, and the registry of started children
// not reaped yet. Created at the first start, never destroyed: the thread
// must outlive every child. A process forked from the program (not by us)
// gets a launcher of its own at its first start.
class Launcher {
 public:
  // How long a start waits for its child to run its program (or end), the
  // wait for the launcher included.
  static constexpr std::chrono::milliseconds kExecLimit{10000};

  static Launcher& Get();

  // Starts the child: its pid, or -errno. -ETIMEDOUT when the child has
  // neither run its program nor ended within `limit` (one stuck in the
  // kernel, say), or the launcher was busy that long: the start is then
  // given up, its child killed (once it exists) and reaped by the launcher.
  // `setup`, and all it points to (descriptors included), must stay as they
  // are while the launcher holds it, also after a start that was given up.
  pid_t Launch(std::shared_ptr<const ChildSetup> setup, std::chrono::milliseconds limit = kExecLimit);
  // waitpid() for a registered child; one that is reaped (or found reaped
  // elsewhere) leaves the registry at once. A child that has not ended is
  // looked at without the lock.
  pid_t Reap(pid_t pid, int& status, int flags);
  // Takes over the reap of a registered child that was killed and has not
  // ended yet: the launcher reaps it once it has, and it stays on the kill
  // list until then. Its owner never waits for it.
  void Adopt(pid_t pid);
  void Refuse();
  bool Refused();
  // Kills every registered child's group, and the child of a start under way,
  // without a lock and without waiting: a start stuck before its program runs
  // holds nothing up. A start that was creating its child meanwhile kills
  // that child itself once it exists.
  void KillAll();
  // Whether the child is on the kill list (tests look).
  bool Holds(pid_t pid) const;

 private:
  // One start, shared by its caller and the launcher; the fields are
  // guarded by mutex_.
  struct Request {
    std::shared_ptr<const ChildSetup> setup;
    bool cloning = false;    // the launcher is creating the child
    bool abandoned = false;  // the caller has given up waiting
    bool done = false;
    pid_t result = 0;
  };
  // How often the launcher looks at the children it took over.
  static constexpr std::chrono::milliseconds kAdoptedStep{100};
  // The child's stack; the launcher waits while a child runs on it, so one
  // serves every start. A guard page below it.
  static constexpr size_t kStackSize = 256 * 1024;

  // The registered children, each in a slot that KillAll reads without a
  // lock: from the registration until just before the child is reaped, so a
  // slot never names an id that another process may have taken.
  static constexpr size_t kSlots = 1024;

  Launcher();
  void Run();
  void ReapAdopted();
  bool SlotFree() const;
  void Remember(pid_t pid);
  void Forget(pid_t pid);

  std::mutex mutex_;  // the queue
  std::condition_variable wake_;
  std::condition_variable answered_;
  std::deque<std::shared_ptr<Request>> queue_;
  std::vector<pid_t> adopted_;  // killed children the launcher reaps
  std::atomic<bool> refused_{false};
  // The child of the start under way, written by the kernel as it creates it
  // (before it runs); 0 between starts.
  std::atomic<pid_t> launchingPid_{0};
  std::atomic<unsigned> kills_{0};  // KillAll calls so far
  std::array<std::atomic<pid_t>, kSlots> slots_{};
  std::mutex registryMutex_;  // orders Remember and Forget; taken after mutex_ when both are held
};

}  // namespace platform::detail
