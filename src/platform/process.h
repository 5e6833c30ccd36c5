// process.h - runs other programs with an argument vector, never through a shell.
//
// A child runs in a session of its own (so also in a process group of its
// own, and without a controlling terminal: nothing it does reaches the
// terminal the program was started from), with default signal dispositions,
// an empty signal mask and no inherited descriptor but 0, 1 and 2 (and 3 when
// the options pass one). A child run as another user also gets that user's
// groups and starts in its own folder, never in ours. Its stdout and
// stderr come back through one pipe as the output text (bounded by maxOutput).
// A time-out, a stop request or Close() kills the whole process group with
// SIGKILL and reaps the child.
//
// Every child is started by one launcher thread that lives as long as the
// program, without copying the program's memory (the child shares it until it
// runs the new program). Each child gets a parent-death signal (SIGKILL unless
// the options name another): when the program ends, also when it is killed
// outright, its direct children get it. A child that starts processes of its
// own (a daemon's workers) takes SIGTERM and ends them itself, or has its
// process group killed by endGroupAtExit once it has ended. The runner keeps
// a registry of the children it has started and not yet reaped, for the
// shutdown: RefuseNewChildren() and KillAllChildren().
//
// The end of a command is the end of its direct child. A child that leaves a
// process behind holding the output pipe (a daemon that forks away) does not
// keep the caller waiting: once the direct child has been reaped, output is
// read only while it keeps coming; a pause of 100 ms without data, the end of
// the pipe or the time-out ends the command.
//
// Failures come back as values: `started` false with the errno when the
// program could not be run (not found, not executable, a file of the options
// that cannot be opened, a uid that cannot be taken, ECANCELED once new
// children are refused or when the stop was requested before the start,
// ETIMEDOUT when the child did not get to run its program within the
// launcher's limit: it is killed then, and the launcher reaps it).
//
// The runner's own waits are bounded: a start waits for its child's exec,
// and Close() for the end of the child it killed, only so long; a child
// still stuck in the kernel after that is left to the launcher, which reaps
// it once it ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace platform {

/// The descriptor number a child gets ProcessOptions::passDescriptor as.
inline constexpr int kPassedDescriptor = 3;

struct ProcessOptions {
  std::chrono::milliseconds timeout{0};            ///< 0: no time-out
  /// stdin from a regular file, never a link or a FIFO (else /dev/null unless
  /// stdinText)
  std::optional<std::filesystem::path> stdinFile;
  std::optional<std::string> stdinText;            ///< stdin from these bytes
  /// stdout into this file (created or truncated, mode 0600, never through a
  /// link); stderr is still
  /// captured in the output.
  std::optional<std::filesystem::path> stdoutFile;
  bool mergeStderr = true;              ///< stderr into the output (else discarded)
  /// stdout (unless stdoutFile) and stderr to /dev/null, no pipe: nothing is
  /// captured, and what the child leaves running holds no pipe of ours.
  bool discardOutput = false;
  size_t maxOutput = 8 * 1024 * 1024;   ///< bytes of output kept; the rest is read and dropped
  /// The folder the child starts in, entered as the child's user (a start
  /// fails when that user cannot enter it). Unset: ours, or for a child run
  /// as another user the HOME of its environment, else "/".
  std::optional<std::filesystem::path> workingDirectory;
  std::vector<std::pair<std::string, std::string>> environment;  ///< set or override in the child
  /// false: the child's environment is `environment` alone, nothing of ours
  /// (platform::AllowListedEnvironment builds one). An inherited environment
  /// never carries the program's own QUORVANE_* settings, and a child run as
  /// another user (uid or gid) never inherits: it gets the allow-listed PATH
  /// and locale under `environment`.
  bool inheritEnvironment = true;
  /// A descriptor of ours that the child gets as kPassedDescriptor (a checked
  /// socket it then reaches as "/proc/self/fd/3", say); -1: none. It stays
  /// the caller's.
  int passDescriptor = -1;
  /// Run as this user and group (needs root). A uid without a gid takes the
  /// user's primary group; the supplementary groups are the user's own (those
  /// the group database gives it), or the group alone for an id without an
  /// account.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  /// A stop request while the command runs kills its process group and ends
  /// the wait at once (ProcessResult::stopped); one made before the start
  /// keeps the command from starting.
  std::stop_token stop;
  /// The signal the child gets when the program ends (SIGTERM lets a daemon
  /// end its own workers first).
  int parentDeathSignal = SIGKILL;
  /// Once the direct child has ended, whatever is left of its process group
  /// (processes it started and left behind) is killed with SIGKILL before the
  /// child is reaped, so nothing it started outlives it.
  bool endGroupAtExit = false;
};

struct ProcessResult {
  bool started = false;   ///< false: could not be started (error holds errno)
  int error = 0;
  int exitStatus = -1;    ///< exit code; -1 when ended by a signal
  int termSignal = 0;
  bool timedOut = false;  ///< killed (whole process group) for the time-out
  bool stopped = false;   ///< killed (whole process group) for a stop request, or never started for one
  std::string output;     ///< merged stdout+stderr (or stderr only with stdoutFile)
};

/// Runs argv[0] (looked up in PATH when it has no slash) with the arguments,
/// no shell; waits for the end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

/// A started command polled by its owner. Poll() gathers output and reaps;
/// IsRunning() polls too. Close() and the destructor kill the whole process
/// group if the command still runs, and reap it.
class AsyncProcess {
 public:
  AsyncProcess();
  ~AsyncProcess();
  AsyncProcess(AsyncProcess&&) noexcept;
  AsyncProcess& operator=(AsyncProcess&&) noexcept;
  AsyncProcess(const AsyncProcess&) = delete;
  AsyncProcess& operator=(const AsyncProcess&) = delete;

  /// Starts the command; false when it could not be started (Result() says why).
  /// A command still running from an earlier Start is closed first.
  bool Start(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  /// Gathers the output so far, feeds stdin, reaps the child, applies the
  /// time-out; never blocks.
  void Poll();
  /// Polls, then says whether the command has not ended yet.
  bool IsRunning();
  /// The direct child's process id while it has not been reaped; 0 otherwise.
  pid_t Pid() const;
  /// The output gathered so far.
  std::string Output();
  /// The result so far; complete once IsRunning() is false.
  ProcessResult Result();
  /// Polls until the command ends or `timeout` passes; true when it has ended.
  bool Wait(std::chrono::milliseconds timeout);
  /// Sends `signal` to the child, and first to its process group when
  /// `group`; false, and nothing sent, once the child has been reaped (or
  /// when none was started). Safe from any thread, without the owner's lock
  /// and while the owner polls or closes: the child is reaped only once a
  /// signal on its way has gone out, so a reaped id, which another process may
  /// have taken since, is never signalled. The AsyncProcess itself must not be
  /// moved or destroyed meanwhile.
  bool Signal(int signal, bool group = false);
  /// Kills the process group if the command still runs, reaps it and closes
  /// the pipes. The output and result stay readable.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The command as one line for the log: arguments joined by blanks, those with
/// blanks or shell characters single-quoted.
std::string CommandText(const std::vector<std::string>& argv);

/// From now on every start fails (started false, error ECANCELED), for good:
/// the program is shutting down.
void RefuseNewChildren();
/// Sends SIGKILL to the process group of every child the runner started and
/// has not reaped yet, the child of a start under way included. Takes no lock
/// and waits for nothing (a start stuck before its program runs included), so
/// a program that ends at once can call it. Their owners still reap them (and
/// see termSignal SIGKILL).
void KillAllChildren();

/// Whether `path` is a program this process may run: 0 when it is (a regular
/// file, a link to one followed, with execute permission for us); ENOENT
/// when no regular file is there; EACCES when it may not be run.
int ProgramProblem(const std::filesystem::path& path);
/// ProgramProblem(path) == 0.
bool IsRunnableProgram(const std::filesystem::path& path);

/// Sends `signal` to the process group `group` (kill(-group, signal)); false
/// with errno set when it could not be sent.
bool SignalGroup(pid_t group, int signal);
/// This process's id.
pid_t ThisProcessId();

/// Whether a process with this id exists (kill(pid, 0)); false for ids <= 0
/// and for a zombie (ended, not yet collected by its parent).
bool ProcessExists(pid_t pid);
/// The process's name from /proc/<pid>/comm; "" when there is none.
std::string ProcessName(pid_t pid);
/// The process's arguments from /proc/<pid>/cmdline (at most its first 64
/// KiB); none when there is no such process.
std::vector<std::string> ProcessArguments(pid_t pid);

}  // namespace platform
