// spam_dispatch.h - SpamDispatchThread: the consumer of the spam queue.
//
// The dispatcher owns nine spam workers (SpamScanThread) and hands the queued
// messages to idle ones, oldest first, one every 100 ms at most. A training
// message (TrainedSpam or TrainedHam) is never scanned: its file moves into
// "LearnSpam" or "LearnHam" and the learning thread is woken. Before every
// hand-out the dispatcher waits, in 1-second steps, while SpamAssassin
// restarts or Bayes maintenance runs (training moves wait only for a restart).
// With the queue empty it suspends on Vars::SpamScanner; a Resume() that comes
// meanwhile is never lost.
//
// The dispatcher is the only one that takes messages from Vars::SpamQueue; it
// holds the message at the head of the queue until a worker takes it.
//
// Failure policy: nothing is reported from here but a training move that
// fails (logged at level 1; the file stays in "Temp" for the next start).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/thread.h"
#include "spam/spam_scan.h"

class Message;

class SpamDispatchThread : public platform::Thread {
 public:
  /// Workers in the pool.
  static constexpr int kWorkers = 9;

  SpamDispatchThread() = default;
  ~SpamDispatchThread() override { Stop(); }

  // Run() starts Event_Run on the dispatcher's own thread. Stop() ends it: the
  // dispatcher leaves at its next step, waits for the runs under way and ends
  // its workers; the message it held at the head is dropped from memory (its
  // file stays in "Temp").

  /// The run body: makes the pool, then drains the queue and suspends, until
  /// Stop().
  void Event_Run() override;

  /// Whether Stop() was asked for: the workers then end their scans under way
  /// without a verdict.
  bool Stopping() const { return StopRequested(); }

 private:
  void WakeForStop() override;
  std::string ThreadName() const override { return "Spam Dispatch Thread"; }
  /// The message at the head of the queue (held here until handed out), or
  /// nullptr when the queue is empty.
  std::shared_ptr<Message> Head();
  /// Waits in 1-second steps while the flag is set.
  void WaitWhile(const std::atomic<bool>& flag);
  /// Moves the training message at the head into its learning folder.
  void TrainingStep();
  /// Hands the head to idle workers, in index order; true when one started.
  bool HandOutLoop();

  std::array<std::unique_ptr<SpamScanThread>, kWorkers> pool_;
  std::shared_ptr<Message> head_;
};

