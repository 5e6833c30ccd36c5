// virus_scan.h - the virus dispatcher and its six scanner threads.
//
// The dispatcher takes messages from Vars::VirusQueue, first in first out, and
// gives each to an idle worker; it suspends itself on Vars::VirusScanner when
// the queue is empty. A worker runs clamdscan on the message file against the
// program's own daemon, with the `VirusTimeout` limit, and routes the message:
// infected mail is quarantined or deleted (`Infected_Action`), clean mail goes
// on to the spam queue or back to the mail server.
//
// The verdict comes from clamdscan's line for this very file together with its
// exit status: "<file>: OK" with status 0 is clean, "<file>: <name> FOUND" with
// status 1 is infected, anything else is a scanner error. ClamAV's own scan
// time limit ("Heuristics.Limits.Exceeded.MaxScanTime FOUND") is a time-out,
// handled as one of ours: the message is requeued, never quarantined.
//
// Failure policy: mail is never held back because the scanner failed. A
// scanner error, or a scan that timed out on every attempt, is logged at level
// 1 (and mailed when `notify_virus_errors` is on) and the message goes on as
// clean. A time-out kills the scan's process group and requeues the message
// (up to six times), waking the dispatcher; so does a scanner error while the
// program's clamd is lost or being restarted (clamd::DaemonLost), or at a
// socket that refuses the connection (no daemon behind it: it is restarted,
// clamd::ConnectionRefused), and the dispatcher hands out nothing until the
// daemon is back or given up. A message file that cannot be
// moved stays in "Temp" (logged at level 1), from where the next start hands
// it back to "Received Mail"; nothing is deleted unless `Infected_Action` says
// so.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/thread.h"

class Message;
class VirusDispatchThread;

/// What a scan found.
struct ScanVerdict {
  enum class Kind { Clean, Infected, Error, TimedOut };
  Kind kind = Kind::Error;
  /// "OK", the signature name, "ERROR" or "TIMEDOUT": the message's VirusResult.
  std::string text = "ERROR";

  bool operator==(const ScanVerdict&) const = default;
};

/// One scanner thread. Each Run() scans ThisMessage on a thread of its own;
/// the worker is idle again when that thread has ended.
class VirusScanThread {
 public:
  /// Test period of a running scan.
  static constexpr std::chrono::milliseconds kPollStep{100};

  /// `owner` is the dispatcher whose stop request a running scan obeys.
  explicit VirusScanThread(const VirusDispatchThread* owner = nullptr);
  ~VirusScanThread();
  VirusScanThread(const VirusScanThread&) = delete;
  VirusScanThread& operator=(const VirusScanThread&) = delete;

  /// The message being scanned; set by the dispatcher while the worker is
  /// idle, cleared by the worker when its run ends.
  std::shared_ptr<Message> ThisMessage;

  /// Starts scanning ThisMessage on a new thread; `done` runs on that thread
  /// once the worker is idle again.
  void Run(std::function<void()> done = nullptr);
  /// Whether a scan is under way.
  bool IsRunning() const { return running_.load(); }
  /// Waits for the current run to end.
  void Join();

  /// Scans ThisMessage and routes it (the body of a run; tests call it directly).
  void Event_Run();
  /// The verdict on `file` from clamdscan's output and exit status.
  static ScanVerdict ParseVirusResult(std::string_view output, const std::filesystem::path& file, int exitStatus);
  /// The infected route for ThisMessage.
  void HandleVirus();
  /// The clean route for ThisMessage.
  void HandleClean();

 private:
  bool StopRequested() const;

  /// The body of a run: the scan, then the worker is idle and `done_` runs.
  void RunBody();

  const VirusDispatchThread* owner_;
  std::atomic<bool> running_{false};
  std::function<void()> done_;
  platform::FunctionThread thread_;
};

/// The dispatcher of the virus queue.
class VirusDispatchThread : public platform::Thread {
 public:
  static constexpr int kWorkers = 6;
  /// Pause after a worker was started; longest wait while all six are busy.
  static constexpr std::chrono::milliseconds kStartPause{100};
  static constexpr std::chrono::milliseconds kBusyWait{250};

  VirusDispatchThread() = default;
  ~VirusDispatchThread() override { Stop(); }

  /// Whether Stop() has been asked for: running scans are then killed and
  /// their messages stay in "Temp"; messages still queued stay queued.
  bool Stopping() const { return StopRequested(); }

  /// The dispatcher's body: hand queued messages to idle workers, suspend when
  /// the queue is empty, until Stop(); then waits for its workers.
  void Event_Run() override;

 private:
  void WakeForStop() override;
  std::string ThreadName() const override { return "Virus Dispatch Thread"; }
  void WorkerDone();

  std::array<std::unique_ptr<VirusScanThread>, kWorkers> workers_;
  std::mutex doneMutex_;
  std::condition_variable doneSignal_;
  bool workerDone_ = false;
};
