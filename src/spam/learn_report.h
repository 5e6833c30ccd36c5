// learn_report.h - LearnReportThread: trains SpamAssassin's Bayes database from
// the files the spam side keeps for learning.
//
// Files to be learned arrive in "LearnSpam" and "LearnHam" (training messages,
// spam kept back at the can-spam score, spam-trap hits). Each pass moves them
// into the batch folders ".spamcache" and ".hamcache" and learns a batch with
// "sa-learn --spam|--ham --no-sync" (or, with `Spam_Report` on, reports or
// revokes it with "spamassassin --report|--revoke"):
//   - the spam batch once it holds more than kBatchThreshold files, or as soon
//     as "Temp" and "LearnSpam" are both empty (no mail in process);
//   - the ham batch whenever it holds a file.
// With both learning folders empty the thread suspends on
// Vars::LearnerReporter (a Resume() sent meanwhile is never lost); while a
// spam batch waits for "Temp" to empty it looks again every kIdlePace.
//
// The learning commands run as SpamAssassin's user when the program runs as
// root (the batch files are given to that user first), so the database stays
// readable by spamd.
//
// Failure policy: a batch is removed only after its command succeeded (exit
// status 0, in time, or status 1 with no message examined: every file was
// skipped, logged at level 2), and then only the files that were in it when the
// command started. Lock files whose holder is gone are removed before each
// command. A failed command keeps its batch; the batch is tried again after
// kRetryDelay, or earlier when a producer wakes the thread, and the failure is
// logged at level 1 once per run of failures. Hidden entries of the learning
// and batch folders are removed, never learned. A pass that could move nothing
// and learn nothing waits kIdlePace (or a wake) before the next, so an entry
// that cannot be moved does not make the thread spin.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "spam/sa_command.h"

class LearnReportThread : public platform::Thread {
 public:
  /// The spam batch is learned early (while mail is in process) once it holds
  /// more than this many files.
  static constexpr size_t kBatchThreshold = 50;
  /// How long a pass waits in steps while SpamAssassin restarts.
  static constexpr std::chrono::milliseconds kRestartWaitStep{5000};
  /// How often a running learning command is polled.
  static constexpr std::chrono::milliseconds kPollStep{500};
  /// The time limit of one learning command.
  static constexpr std::chrono::minutes kLearnTimeout{30};
  /// How long a failed batch waits before it is tried again.
  static constexpr std::chrono::minutes kRetryDelay{5};
  /// The pause after a pass that could do nothing while files wait.
  static constexpr std::chrono::seconds kIdlePace{5};

  LearnReportThread() = default;
  ~LearnReportThread() override { Stop(); }

  /// The run body: passes until Stop(); suspends while
  /// nothing waits to be learned.
  void Event_Run() override;

  /// Runs the learning command on a batch folder. `kind` is "spam" or "ham",
  /// `verb` "report" or "revoke"; `report` picks spamassassin over sa-learn.
  /// Removes the batch's files when the command succeeded. Returns whether it
  /// succeeded.
  bool LearnBayes(const std::filesystem::path& batch, const std::string& kind, bool report, const std::string& verb);

  /// Whether a learning command ended because it examined no message (every
  /// file skipped): sa-learn's exit status 1 with "(0 message(s) examined)",
  /// or spamassassin's --report/--revoke exit status 1. No failure: the batch
  /// leaves.
  static bool ExaminedNothing(const spamd::CommandRun& run, bool report);

  /// The argument vector of a learning command (see the header comment).
  static std::vector<std::string> LearnCommand(const std::filesystem::path& batch, const std::string& kind,
                                               bool report, const std::string& verb);

 private:
  /// A batch folder and what is known of its last failure.
  struct Batch {
    bool failing = false;      ///< the last command on this batch failed
    uint32_t failedAt = 0;     ///< clock ticks of that failure
  };

  void WakeForStop() override;
  /// Waits up to `limit` of clock time for a producer's wake; false when
  /// stopping.
  bool WaitForWake(std::chrono::milliseconds limit);
  /// One pass of the body; returns whether it moved or learned anything.
  bool Pass();
  /// Moves every entry of a learning folder into its batch (hidden ones are
  /// removed). Returns whether anything moved.
  bool MoveEntries(const std::filesystem::path& folder, const std::filesystem::path& batch, const char* kindName);
  /// Runs LearnBayes on the batch unless a recent failure holds it back.
  /// Returns whether the command ran.
  bool LearnBatch(Batch& state, const std::filesystem::path& batch, const std::string& kind, const std::string& verb);
  /// The time until a failing batch may be tried again (0 when none waits).
  std::chrono::milliseconds RetryWait() const;

  Batch spam_;
  Batch ham_;
  std::string failure_;  ///< why the last LearnBayes failed ("" after a success)
};
