// spam_scan.h - SpamScanThread: one spam worker of the spam dispatcher.
//
// One run handles one message: a spam-trap hit goes straight to the spam-trap
// path; any other message is piped through spamc to the program's spamd into
// the working folder's "<name>_Deliver" file, whose header block gives the
// score, the required score and the auto-learn flag. Spam goes to HandleSpam,
// ham to DeliverHam; a message without a usable answer goes back to the end of
// the spam queue (and wakes the dispatcher) while its ScanAttempts is at most
// 5, and afterwards is delivered as ham (a "0/0" answer) or handed to the mail
// server unscanned (no answer), with a level-1 line either way. Each requeue
// waits first (RetryPause: 1 s, doubled each time), so an outage of a minute
// is waited out. A spamc that ends with an error or a signal, or gives back
// its input unchanged, counts as no answer, whatever its output file holds;
// when the daemon's socket then refuses a connection (nothing listens behind
// it), the daemon is restarted to make it anew (spamd::ConnectionRefused). A
// message larger than SpamcSizeLimit() is never given to spamc (which would
// pass it through unscanned): it goes to the mail server, logged at level 1
// and counted as skipped.
//
// The worker waits while SpamAssassin restarts and restarts a daemon that it
// finds gone (one at a time, backing off while restarts fail:
// spamd::spamd_recover). spamc runs with -x, so a daemon that fails gives no
// answer rather than the message with the sender's own headers.
//
// Message files: the received file is deleted only once SpamAssassin's copy
// is in "Incoming Mail"; a delivery or a move into "LearnSpam" that fails
// leaves it in "Temp" (logged), from where start-up returns it to intake.
// An error inside a report or bounce builder is logged and the message goes
// on its way. Every run ends with States::SpamScannersRunning lowered again.
// When the dispatcher stops, a scan under way is ended (spamc killed) without a
// verdict, and the received file stays in "Temp".
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/thread.h"

class Message;
class SpamDispatchThread;

class SpamScanThread : public platform::Thread {
 public:
  /// The largest message handed to SpamAssassin (spamc -s), also when
  /// `MaxScanSize` is 0 (no limit) or above it: a spamd child grows to about
  /// sixteen times the message it parses. Larger messages are passed on
  /// without a spam scan.
  static constexpr int32_t kSpamcMaxSize = 16 * 1024 * 1024;
  /// Requeues a message may get in all (virus time-outs included).
  static constexpr int32_t kMaxScanAttempts = 6;
  /// The pause before the first requeue after a scan without an answer,
  /// doubled before each further one (1 + 2 + ... + 32 s: an outage of a
  /// minute is waited out before a message is passed on unscanned).
  static constexpr std::chrono::seconds kFirstRetryPause{1};

  /// The pause before the requeue that makes `attempt` (1 for the first).
  static std::chrono::seconds RetryPause(int32_t attempt);
  /// The -s value given to spamc: `MaxScanSize`, capped at kSpamcMaxSize.
  static int64_t SpamcSizeLimit();

  /// `owner` is the dispatcher whose stop ends a scan under way.
  explicit SpamScanThread(const SpamDispatchThread* owner = nullptr) : owner_(owner) {}
  /// Waits for a run under way to end.
  ~SpamScanThread() override { Stop(); }

  /// The message of the current run: set while the worker is idle, before
  /// Run(); cleared when the run ends.
  std::shared_ptr<Message> ThisMessage;
  /// Process id of the spamc of the current run (0 when none runs).
  std::atomic<pid_t> ScanPID{0};

  // Run() starts one run (Event_Run) on a thread of its own; the worker counts
  // as running (IsRunning()) from that call until the run has ended.

  /// The run body: scans ThisMessage and settles its fate; does nothing
  /// without a message. Tests call it directly.
  void Event_Run() override;
  /// Sets SpamScore, SpamThreshold (both 0 without an X-Spam-Status line) and,
  /// on an "X-Spam-Autolearned: spam" line, AutoLearned, from a header block.
  static void ParseSpamHeaders(Message& message, const std::string& block);

  /// The spam path: report and bounce when switched on, the "SPAM(" line,
  /// then delivery, or below a reached `Can_Spam_Score` the received file
  /// into "LearnSpam" (deleted when SpamAssassin auto-learned it).
  void HandleSpam(Message& message);
  /// The ham path: delivers SpamAssassin's copy and logs the "HAM(" line.
  void DeliverHam(Message& message);
  /// The spam-trap path: logs and counts the hit, reports it when switched
  /// on, and moves the received file into "LearnSpam".
  void HandleSpamTrap(Message& message);

  /// The spamc command of a message (program, options, socket) and its
  /// input and output files.
  struct ScanCommand {
    std::vector<std::string> argv;
    std::filesystem::path input;
    std::filesystem::path output;
    /// The command as the log shows it, with its redirections.
    std::string Text() const;
  };
  static ScanCommand BuildScanCommand(const Message& message);

 private:
  std::string ThreadName() const override { return "Spam Scan Thread"; }
  /// Whether the owning dispatcher is stopping.
  bool Stopping() const;
  void Scan(const std::shared_ptr<Message>& message);
  bool PauseBeforeRetry(const Message& message);
  void Requeue(const std::shared_ptr<Message>& message, const std::string& what);

  const SpamDispatchThread* owner_;
};
