// spam_dispatch.cpp - the spam dispatcher's passes over the queue.
#include "spam/spam_dispatch.h"

#include "core/log.h"
#include "core/state.h"
#include "intake/message.h"
#include "intake/message_module.h"
#include "platform/clock.h"
#include "platform/folders.h"

using namespace std::chrono_literals;

namespace {

// The pause after each worker is offered the head, and after a pass that started none, so a full
// pool is polled instead of spun on.
constexpr std::chrono::milliseconds kHandOutPause = 100ms;
constexpr std::chrono::milliseconds kFlagWaitStep = 1000ms;

// A message marked as both spam and ham is still a training message; TrainingStep then makes both
// moves.
bool IsTraining(const Message& message) { return message.TrainedSpam || message.TrainedHam; }

// Moves a training message's file into a learning folder and wakes the
// learning thread; a failed move leaves the file in "Temp" (logged).
void MoveForTraining(const Message& message, const std::filesystem::path& folder, const std::string& kind) {
  const auto wake = [] { Vars::LearnerReporter.Resume(); };
  // Wakes the learning thread only after a successful move; the callback is also handed to
  // MoveMessageFile.
  if (MessageModule::MoveMessageFile(message, folder, folder.string(), wake)) wake();
  Counts::SpamSkippedTotal++;
  LogModule::WriteLog(3, "Train message " + message.MessageFile.filename().string() + " as " + kind);
}

}  // namespace

// Resumes the suspended dispatcher so that it sees Stop() at its next step.
void SpamDispatchThread::WakeForStop() { Vars::SpamScanner.Resume(); }

// A message is taken from the queue only while nothing is held, so a head that no idle worker took
// is offered again on the next pass.
std::shared_ptr<Message> SpamDispatchThread::Head() {
  if (!head_) head_ = Vars::SpamQueue.TakeFirst();
  return head_;
}

void SpamDispatchThread::WaitWhile(const std::atomic<bool>& flag) {
  while (flag.load() && Pause(kFlagWaitStep)) {
  }
}

void SpamDispatchThread::Event_Run() {
  for (auto& worker : pool_) worker = std::make_unique<SpamScanThread>(this);

  while (!Stopping()) {
    while (!Stopping() && Head()) {
      States::SpamScannerStatus.Set("Processing");
      WaitWhile(States::SARestartInProgress);
      if (Stopping()) break;
      try {
        if (IsTraining(*head_)) {
          TrainingStep();
        } else if (!HandOutLoop()) {
          Pause(kHandOutPause);
        }
      } catch (const std::exception& error) {
        LogModule::WriteLog(1, std::string("ERROR: Spam Dispatch Thread: ") + error.what());
        Pause(kHandOutPause);
      } catch (...) {
        LogModule::WriteLog(1, "ERROR: Spam Dispatch Thread: an unknown error");
        Pause(kHandOutPause);
      }
    }
    if (Stopping()) break;

    States::SpamScannerStatus.Set("Idle");
    // Once the queue is drained, files left in the learning caches get the learning thread woken
    // before the dispatcher suspends.
    if (platform::CountItems(Folders::LearnSpamCache()) > 0 || platform::CountItems(Folders::LearnHamCache()) > 0) {
      Vars::LearnerReporter.Resume();
    }
    LogModule::WriteLog(3, "Suspending Spam Dispatch Thread ");
    if (!Vars::SpamScanner.Suspend()) break;
  }

  // Each worker ends once its run under way has ended.
  for (auto& worker : pool_) worker.reset();
  head_.reset();
}

void SpamDispatchThread::TrainingStep() {
  const std::shared_ptr<Message> message = head_;
  if (message->TrainedSpam) MoveForTraining(*message, Folders::LearnSpamFolder(), "SPAM");
  if (message->TrainedHam) MoveForTraining(*message, Folders::LearnHamFolder(), "HAM");
  head_.reset();
  // A training message leaves the queue here without a scan, so the queued gauge is lowered at
  // this point.
  Counts::SpamQueuedTotal--;
}

bool SpamDispatchThread::HandOutLoop() {
  bool started = false;
  for (auto& worker : pool_) {
    // A training head is left for the outer loop's TrainingStep; this loop hands out scan messages
    // only.
    if (!Head() || IsTraining(*head_)) continue;
    WaitWhile(States::SARestartInProgress);
    WaitWhile(States::BayesMaintenanceInProgress);
    if (Stopping()) break;
    if (!worker->IsRunning()) {
      worker->ThisMessage = head_;
      head_.reset();
      worker->Run();
      started = true;
    }
    // The pause comes after every worker, busy or not, so a pass over the nine busy workers takes
    // about 900 ms.
    Pause(kHandOutPause);
  }
  return started;
}
