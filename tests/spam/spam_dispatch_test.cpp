// spam_dispatch_test.cpp - the spam dispatcher with its nine workers, against
// the stand-in spamc: hand-out order, training moves, the two flags, requeues
// that wake it, and its idle state.
#include "spam/spam_dispatch.h"

#include "spam_fixture.h"

namespace spamtest {
namespace {

class DispatchTest : public StandInTest {
 protected:
  void TearDown() override {
    // The dispatcher is stopped before the base teardown stops the daemon and clears the queue and
    // lists, so none of its workers is still scanning while they go.
    dispatcher.Stop();
    StandInTest::TearDown();
  }

  // Writes the file with its envelope, makes intake's record and hands it to the spam queue; tests
  // set training flags on the returned record before Run(), while no worker can read it yet.
  std::shared_ptr<Message> Queued(const std::string& name, const std::string& headers = "",
                                  const std::string& recipient = "user@example.com") {
    auto message = Record(name, MessageText(headers), "sender@example.org", {recipient});
    Queue(message);
    return message;
  }

  SpamDispatchThread dispatcher;
};

constexpr const char* kHam = "X-Spam-Status: No, score=0.1 required=5.0\r\n";

// Four messages, two of them flagged for training: only a and b reach spamc (2 runs, 2 scanned),
// while t and h are moved to the learn folders and counted as the 2 skipped.
TEST_F(DispatchTest, TrainingMessagesAreMovedAndNeverScanned) {
  Queued("a", kHam);
  Queued("t", kHam)->TrainedSpam = true;
  Queued("b", kHam);
  Queued("h", kHam)->TrainedHam = true;
  dispatcher.Run();
  ASSERT_TRUE(WaitUntilSettled());

  EXPECT_EQ(Names(Folders::IncomingMailFolder()), (std::vector<std::string>{"a_Deliver", "b_Deliver"}));
  EXPECT_EQ(Names(Folders::LearnSpamFolder()), std::vector<std::string>{"t"});
  EXPECT_EQ(Names(Folders::LearnHamFolder()), std::vector<std::string>{"h"});
  EXPECT_TRUE(Names(Folders::QVTempFolder()).empty());
  EXPECT_EQ(SpamcRuns().size(), 2u);
  // A true return shows a wake is waiting for the learning thread after the moves to its folders.
  EXPECT_TRUE(Vars::LearnerReporter.SuspendFor(0ms));
  EXPECT_EQ(Counts::SpamSkippedTotal, 2);
  EXPECT_EQ(Counts::SpamScannedTotal, 2);
  EXPECT_EQ(Counts::SpamQueuedTotal, 0);
  const long trained = LogIndex("Train message t as SPAM");
  ASSERT_GE(trained, 0);
  EXPECT_GT(LogIndex("/Temp/b' >"), trained) << "b is handed out only after t was moved";
  EXPECT_GE(LogIndex("Train message h as HAM"), 0);
}

TEST_F(DispatchTest, RestartHoldsEverythingAndMaintenanceHoldsOnlyScans) {
  States::SARestartInProgress = true;
  States::BayesMaintenanceInProgress = true;
  Queued("t")->TrainedSpam = true;
  Queued("a", kHam);
  dispatcher.Run();
  // The seconds are read on the paced clock, which moves only as the threads sleep, so five of
  // them mean the dispatcher went on polling while it held the work.
  const double start = clock.Now().TotalSeconds();
  ASSERT_TRUE(WaitFor([&] { return clock.Now().TotalSeconds() - start >= 5; }));
  EXPECT_TRUE(Names(Folders::LearnSpamFolder()).empty());

  States::SARestartInProgress = false;
  // Once the restart flag clears, the training move goes ahead, but for the next five seconds the
  // maintenance flag still holds a: no spamc run, and one message stays queued.
  ASSERT_TRUE(WaitFor([] { return !Names(Folders::LearnSpamFolder()).empty(); }));
  const double moved = clock.Now().TotalSeconds();
  ASSERT_TRUE(WaitFor([&] { return clock.Now().TotalSeconds() - moved >= 5; }));
  EXPECT_TRUE(SpamcRuns().empty());
  EXPECT_EQ(Counts::SpamQueuedTotal, 1);

  States::BayesMaintenanceInProgress = false;
  ASSERT_TRUE(WaitUntilSettled());
  EXPECT_EQ(Names(Folders::IncomingMailFolder()), std::vector<std::string>{"a_Deliver"});
}

TEST_F(DispatchTest, RequeuesRunToTheirLimitWithoutOtherArrivals) {
  // X-Fake-Empty-Until 2 gives no output for the first two scans, so late ends with 2 requeues;
  // zero and silent each run to 6 requeues.
  auto late = Queued("late", "X-Fake-Empty-Until: 2\r\n" + std::string(kHam));  // answers at the third try
  auto zero = Queued("zero");                                                    // always 0/0
  auto silent = Queued("silent", "X-Fake-Empty-Until: 99\r\n");                  // never answers
  dispatcher.Run();
  ASSERT_TRUE(WaitUntilSettled());

  EXPECT_EQ(late->ScanAttempts, 2);
  EXPECT_EQ(zero->ScanAttempts, 6);
  EXPECT_EQ(silent->ScanAttempts, 6);
  EXPECT_EQ(LogWith("HAM(0.1/5): From sender@example.org at 192.0.2.7 for user@example.com (Message late)").size(), 1u);
  EXPECT_EQ(LogWith("(Message zero) Size = ").size(), 1u);
  EXPECT_EQ(LogWith("Message skipped due to no response from SpamAssassin.  (Message file silent)").size(), 1u);
  for (int attempt = 1; attempt <= 6; ++attempt) {
    EXPECT_EQ(LogWith("no response on message silent.  Message requeued for scanning (attempt " +
                      std::to_string(attempt) + ").")
                  .size(),
              1u);
  }
  // After its last requeue, silent stays in the incoming folder under its own name, without the
  // _Deliver suffix.
  EXPECT_EQ(Names(Folders::IncomingMailFolder()), (std::vector<std::string>{"late_Deliver", "silent", "zero_Deliver"}));
  EXPECT_TRUE(Names(Folders::QVTempFolder()).empty());
  EXPECT_EQ(Counts::SpamScannedTotal, 2);
  EXPECT_EQ(Counts::SpamSkippedTotal, 2);
  EXPECT_EQ(Counts::DeliveredTotal, 2);
  EXPECT_EQ(Counts::SpamQueuedTotal, 0);
}

TEST_F(DispatchTest, MoreMessagesThanWorkersAllGetThrough) {
  // Twelve 0.3-second scans for nine workers, so some messages must wait for a free worker; each
  // still gets exactly one spamc run.
  for (int i = 0; i < 12; ++i) Queued("m" + std::to_string(10 + i), "X-Fake-Sleep: 0.3\r\n" + std::string(kHam));
  dispatcher.Run();
  ASSERT_TRUE(WaitUntilSettled());
  EXPECT_EQ(Names(Folders::IncomingMailFolder()).size(), 12u);
  EXPECT_EQ(SpamcRuns().size(), 12u);
  EXPECT_EQ(Counts::SpamScannedTotal, 12);
}

TEST_F(DispatchTest, IdleDispatcherWakesTheLearnerForCachedFiles) {
  // The dispatcher has nothing queued, but a file sits in the learn-spam cache; once it suspends
  // as Idle, it must have left a wake for the learner.
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::LearnSpamCache() / ".left-over", "x"));
  dispatcher.Run();
  ASSERT_TRUE(WaitFor([&] { return !LogWith("Suspending Spam Dispatch Thread").empty(); }));
  EXPECT_EQ(States::SpamScannerStatus.Get(), "Idle");
  EXPECT_TRUE(Vars::LearnerReporter.SuspendFor(0ms));

  // A producer's wake starts a new pass.
  Queued("after", kHam);
  ASSERT_TRUE(WaitUntilSettled());
  EXPECT_EQ(Names(Folders::IncomingMailFolder()), std::vector<std::string>{"after_Deliver"});
}

TEST_F(DispatchTest, StopEndsAScanUnderWayWithoutAVerdict) {
  auto slow = Queued("slow", "X-Fake-Sleep: 30\r\n" + std::string(kHam));
  dispatcher.Run();
  ASSERT_TRUE(WaitFor([] { return States::SpamScannersRunning == 1; }));
  const auto before = std::chrono::steady_clock::now();
  dispatcher.Stop();
  // The wait is timed on steady_clock because the fixture's clock is paced rather than real; a
  // stop that waited for the 30-second scan would take longer than 25 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 25s) << "the stop waited for the 30-s scan";
  EXPECT_EQ(States::SpamScannersRunning, 0);
  EXPECT_TRUE(fs::exists(slow->MessageFile));
  EXPECT_TRUE(Names(Folders::IncomingMailFolder()).empty());
  EXPECT_EQ(LogWith("Spam scan of message slow stopped; the message stays in").size(), 1u);
  EXPECT_EQ(Counts::SpamQueuedTotal, 1);
}

}  // namespace
}  // namespace spamtest
