// learn_report_test.cpp - the learning thread's batch rules on a stand-in
// learner. Each learning command is a real child, bounded in the process
// clock's time: the tests run on the fast clock, which keeps that bound real
// time; the retry delay is measured on the fast clock held, which only the
// test's advances move.
#include <sys/stat.h>

#include <functional>

#include "spam/learn_report.h"
#include "spam_fixture.h"

namespace spamtest {
namespace {

class LearnReportTest : public SpamTest {
 protected:
  void SetUp() override {
    SpamTest::SetUp();
    if (HasFatalFailure()) return;
    UseFastClock();
    Vars::Prefs().Set("Spam_Report", false);
    // The stand-in sa-learn and spamassassin note their arguments and the
    // batch they were given, and end with the code in the file "exit".
    const std::string script = R"SH(dir=$(dirname "$0")
for last; do :; done
{ printf '%s' "$(basename "$0")"; for a; do printf ' %s' "$a"; done; printf ' |'; ls -A "$last" | tr '\n' ' '; echo; } >> "$dir/runs"
cat "$dir/say" 2>/dev/null
exit $(cat "$dir/exit" 2>/dev/null || echo 0)
)SH";
    learner_ = FakeProgram("fake-learner", "sa-learn", script);
    FakeProgram("fake-learner", "spamassassin", script);
    chmod(learner_.c_str(), 0777);  // the learner may run as SpamAssassin's user
    Vars::SpamAssassinPath.Set(learner_.string() + "/");
  }

  void TearDown() override {
    thread_.reset();
    SpamTest::TearDown();
  }

  /// A file moved into the folder whole, as the spam side hands files over
  /// (a file written in place would show its hidden temporary name).
  void Drop(const fs::path& folder, const std::string& name) {
    const fs::path staging = fs::path(home) / "staging";
    fs::create_directories(staging);
    spamdtest::WriteFile(staging / name, MessageText("", "Training " + name));
    ASSERT_TRUE(MessageModule::MoveFile(staging / name, folder)) << name;
  }
  void DropMany(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) Drop(folder, "m" + std::to_string(100 + i));
  }

  void Start() {
    thread_ = std::make_unique<LearnReportThread>();
    thread_->Run();
    Vars::LearnerReporter.Resume();
  }

  /// The number of times the thread has logged its suspension.
  size_t Suspensions() { return LogWith("Suspending LearnReport Thread").size(); }
  /// Waits for the thread's next suspension after `before` of them.
  void WaitForSuspension(size_t before = 0) {
    ASSERT_TRUE(WaitFor([&] { return Suspensions() > before; })) << LogText();
  }

  /// Whether a log line is a learning command's.
  static bool IsCommand(const std::string& line) { return line.starts_with("nice -n 0 "); }
  /// The number of learning commands logged.
  size_t Commands() {
    const std::vector<std::string> lines = LogLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), IsCommand));
  }
  /// Whether the thread has suspended since its `run`th learning command's
  /// line, so that command has ended.
  bool SuspendedAfterRun(size_t run) {
    size_t seen = 0;
    for (const std::string& line : LogLines()) {
      if (IsCommand(line)) {
        ++seen;
      } else if (seen == run && line == "Suspending LearnReport Thread") {
        return true;
      }
    }
    return false;
  }

  /// The learner's runs: program, arguments, "|", the batch's entries.
  std::vector<std::string> Runs() {
    std::vector<std::string> runs;
    for (const std::string& line : platform::Split(spamdtest::ReadFile(learner_ / "runs"), "\n")) {
      if (!line.empty()) runs.push_back(line);
    }
    return runs;
  }

  std::string Learn(const std::string& program, const std::string& options, const fs::path& batch,
                    const std::string& entries) {
    return program + " " + options + " --siteconfigpath=" + Folders::RulesFolder().string() + " " +
           batch.string() + " |" + entries;
  }

  fs::path learner_;
  std::unique_ptr<LearnReportThread> thread_;
};

TEST_F(LearnReportTest, BatchRules) {
  struct Case {
    std::string name;
    int spam;
    int ham;
    bool tempBusy;
    bool report;
    std::function<std::vector<std::string>()> runs;
    size_t spamLeft;  // files left in the spam batch
  };
  const fs::path spamBatch = Folders::LearnSpamCache();
  const fs::path hamBatch = Folders::LearnHamCache();
  const std::vector<Case> cases = {
      {"three spam, Temp empty", 3, 0, false, false,
       [&] {
         return std::vector<std::string>{Learn("sa-learn", "--spam --no-sync", spamBatch, "m100 m101 m102 ")};
       },
       0},
      {"three spam, Temp busy", 3, 0, true, false, [] { return std::vector<std::string>{}; }, 3},
      {"sixty spam while mail flows", 60, 0, true, false,
       [&] {
         std::vector<std::string> runs = Runs();
         EXPECT_EQ(runs.size(), 1u);
         if (!runs.empty()) {
           EXPECT_EQ(platform::Split(platform::Trim(runs[0].substr(runs[0].find('|') + 1)), " ").size(), 60u);
         }
         return runs;
       },
       0},
      {"ham is learned at once", 0, 2, true, false,
       [&] {
         return std::vector<std::string>{Learn("sa-learn", "--ham --no-sync", hamBatch, "m100 m101 ")};
       },
       0},
      {"Spam_Report reports spam and revokes ham", 1, 1, false, true,
       [&] {
         return std::vector<std::string>{
             "spamassassin --report --siteconfigpath=" + Folders::RulesFolder().string() + " --nocreate-prefs " +
                 spamBatch.string() + " |m100 ",
             "spamassassin --revoke --siteconfigpath=" + Folders::RulesFolder().string() + " --nocreate-prefs " +
                 hamBatch.string() + " |m100 "};
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& folder : {Folders::QVTempFolder(), spamBatch, hamBatch, Folders::LearnSpamFolder(),
                                   Folders::LearnHamFolder()}) {
      fs::remove_all(folder);
      fs::create_directory(folder);
    }
    fs::remove(learner_ / "runs");
    Vars::Prefs().Set("Spam_Report", c.report);
    if (c.tempBusy) Received("in-process", MessageText());
    DropMany(Folders::LearnSpamFolder(), c.spam);
    DropMany(Folders::LearnHamFolder(), c.ham);
    const size_t before = Suspensions();
    Start();
    WaitForSuspension(before);
    thread_->Stop();

    std::vector<std::string> expected = c.runs();
    EXPECT_EQ(Runs(), expected);
    EXPECT_EQ(platform::CountItems(spamBatch), c.spamLeft);
    EXPECT_EQ(platform::CountItems(hamBatch), 0u);
    EXPECT_EQ(platform::CountItems(Folders::LearnSpamFolder()), 0u);
    EXPECT_EQ(platform::CountItems(Folders::LearnHamFolder()), 0u);
  }
  // The log of the first case, in order.
  const std::vector<std::string> lines = LogLines();
  const auto first = std::find(lines.begin(), lines.end(), "Spam waiting to be learned: 3");
  ASSERT_NE(first, lines.end());
  const std::vector<std::string> expected = {"Spam waiting to be learned: 3",
                                             "Learning m100 as Spam",
                                             "Learning m101 as Spam",
                                             "Learning m102 as Spam",
                                             platform::CommandText(LearnReportThread::LearnCommand(
                                                 spamBatch, "spam", false, "report")),
                                             "Ham waiting to be learned: 0",
                                             "Suspending LearnReport Thread"};
  EXPECT_EQ(std::vector<std::string>(first, first + std::min<long>(expected.size(), lines.end() - first)), expected);
}

TEST_F(LearnReportTest, AHeldBatchIsLearnedOnceTempEmptiesWithoutAWake) {
  const fs::path temp = Received("in-process", MessageText());
  DropMany(Folders::LearnSpamFolder(), 3);
  Start();
  WaitForSuspension();
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(platform::CountItems(Folders::LearnSpamCache()), 3u);

  // The last message leaves "Temp" (delivered as ham, say): no one wakes the
  // thread, and the batch is learned all the same.
  platform::DeleteFileAndFork(temp);
  ASSERT_TRUE(WaitFor([] { return platform::CountItems(Folders::LearnSpamCache()) == 0; })) << LogText();
  EXPECT_EQ(Runs().size(), 1u);
}

TEST(LearnReportExit, ABatchOfWhichNothingWasExaminedIsNoFailure) {
  struct Case {
    std::string what;
    int exitStatus;
    int termSignal;
    bool timedOut;
    bool report;
    std::string output;
    bool nothing;
  };
  const std::string none = "Learned tokens from 0 message(s) (0 message(s) examined)\n";
  const std::vector<Case> cases = {
      {"sa-learn skipped every file", 1, 0, false, false, none, true},
      {"sa-learn examined one", 0, 0, false, false, "Learned tokens from 0 message(s) (1 message(s) examined)\n", false},
      {"sa-learn 1 without the count", 1, 0, false, false, "ERROR: something\n", false},
      {"another status", 2, 0, false, false, none, false},
      {"a signal", 1, 9, false, false, none, false},
      {"its time limit", 1, 0, true, false, none, false},
      {"spamassassin --report with nothing to report", 1, 0, false, true, "", true},
      {"spamassassin --report failed", 255, 0, false, true, "", false},
  };
  for (const Case& c : cases) {
    spamd::CommandRun run;
    run.result.started = true;
    run.result.exitStatus = c.exitStatus;
    run.result.termSignal = c.termSignal;
    run.result.output = c.output;
    run.timedOut = c.timedOut;
    EXPECT_EQ(LearnReportThread::ExaminedNothing(run, c.report), c.nothing) << c.what;
  }
}

TEST_F(LearnReportTest, ABatchSaLearnSkippedWhollyLeavesWithoutAnError) {
  spamdtest::WriteFile(learner_ / "exit", "1\n", 0666);
  spamdtest::WriteFile(learner_ / "say", "Learned tokens from 0 message(s) (0 message(s) examined)\n", 0666);
  DropMany(Folders::LearnSpamFolder(), 1);
  Start();
  WaitForSuspension();
  thread_->Stop();
  EXPECT_EQ(platform::CountItems(Folders::LearnSpamCache()), 0u);
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_TRUE(LogWith("ERROR").empty()) << LogText();
  EXPECT_EQ(LogWith("INFO: Nothing was learned from the spam batch in " + Folders::LearnSpamCache().string() +
                    " (no message in it was examined); its files are removed")
                .size(),
            1u)
      << LogText();
}

TEST_F(LearnReportTest, HiddenEntriesAreRemovedNeverLearned) {
  Drop(Folders::LearnHamFolder(), ".hidden");
  Drop(Folders::LearnHamFolder(), "visible");
  Drop(Folders::LearnSpamCache(), ".stray");  // would otherwise hold the spam rule in every pass
  fs::create_directory(Folders::LearnSpamFolder() / ".folder");
  Start();
  WaitForSuspension();
  thread_->Stop();

  EXPECT_EQ(LogWith("Ham waiting to be learned: ").front(), "Ham waiting to be learned: 2");
  EXPECT_EQ(Runs(), (std::vector<std::string>{Learn("sa-learn", "--ham --no-sync", Folders::LearnHamCache(), "visible ")}));
  EXPECT_TRUE(Names(Folders::LearnHamFolder()).empty());
  EXPECT_TRUE(Names(Folders::LearnSpamFolder()).empty());
  EXPECT_TRUE(Names(Folders::LearnSpamCache()).empty());
  EXPECT_TRUE(LogWith("Learning .").empty());
}

TEST_F(LearnReportTest, APassWaitsWhileSpamAssassinRestarts) {
  States::SARestartInProgress = true;
  DropMany(Folders::LearnSpamFolder(), 1);
  const uint32_t startTicks = platform::GetClock().Ticks();
  Start();
  ASSERT_TRUE(WaitFor([&] { return platform::GetClock().Ticks() - startTicks >= 60u * 60; }));  // a minute of waiting
  EXPECT_TRUE(LogWith("Spam waiting to be learned").empty());
  EXPECT_TRUE(Runs().empty());
  States::SARestartInProgress = false;
  WaitForSuspension();
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(LearnReportTest, AFailingLearnerKeepsItsBatchAndLearnsItOnceItSucceeds) {
  // The retry delay is the test's to measure: only its advances move the
  // clock.
  fast.Hold();
  spamdtest::WriteFile(learner_ / "exit", "3\n", 0666);
  DropMany(Folders::LearnSpamFolder(), 2);
  Start();
  // Each failed run ends in a wait for the retry delay (the thread suspends),
  // with the batch whole. A second before the delay's end the thread is given
  // two steps of that wait, in which a retry due earlier would begin; only the
  // last second brings the next run.
  for (size_t run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(WaitFor([&] { return SuspendedAfterRun(run); })) << LogText();
    EXPECT_EQ(Runs().size(), run);
    EXPECT_EQ(platform::CountItems(Folders::LearnSpamCache()), 2u);
    if (run == 3) break;
    clock.Advance(LearnReportThread::kRetryDelay - 1s);
    // The learning thread is the only one here that sleeps on the clock. Its
    // second sleep from now comes after it has looked at the clock once more:
    // a retry due by then has logged its command first.
    const size_t sleeps = fast.Sleeps();
    ASSERT_TRUE(WaitFor([&] { return fast.Sleeps() >= sleeps + 2; }));
    EXPECT_EQ(Commands(), run) << "a retry came before the delay had passed\n" << LogText();
    clock.Advance(1s);
  }
  std::vector<int64_t> started;  // the runs' stamps
  for (const std::string& line : platform::Split(LogText(), "\n")) {
    if (line.find("\tnice -n 0 ") != std::string::npos) started.push_back(StampSeconds(line));
  }
  ASSERT_EQ(started.size(), 3u) << LogText();
  for (size_t k = 1; k < started.size(); ++k) {
    EXPECT_EQ(started[k] - started[k - 1], 300) << "run " << k + 1 << " came at the delay's end";
  }

  // New spam joins the kept batch; the learner recovers.
  fs::remove(learner_ / "exit");
  Drop(Folders::LearnSpamFolder(), "late");
  clock.Advance(LearnReportThread::kRetryDelay);
  Vars::LearnerReporter.Resume();
  ASSERT_TRUE(WaitFor([] {
    return platform::CountItems(Folders::LearnSpamCache()) == 0 && platform::CountItems(Folders::LearnSpamFolder()) == 0;
  })) << LogText();
  thread_->Stop();
  const std::string last = Runs().back();
  // The late message goes with the kept batch or in a run of its own, which
  // may come before or after the batch's: both empty folders above show that
  // everything was learned.
  EXPECT_TRUE(last.ends_with(" |late ") || last.ends_with(" |late m100 m101 ") || last.ends_with(" |m100 m101 "))
      << last;
  const auto errors = LogWith("ERROR: ");
  ASSERT_EQ(errors.size(), 1u) << LogText();
  EXPECT_NE(errors[0].find("ERROR: Learning the spam batch in " + Folders::LearnSpamCache().string() +
                           " failed (it ended with exit status 3)"),
            std::string::npos);
}

TEST_F(LearnReportTest, ALearnerThatDoesNotEndIsStoppedAtItsTimeLimit) {
  // The paced clock runs the half hour out in seconds: the stand-in never ends.
  UsePacedClock();
  platform::WriteFileAtomic(learner_ / "sa-learn", "#!/bin/sh\nexec sleep 600\n", 0755);
  DropMany(Folders::LearnHamFolder(), 1);
  Start();
  ASSERT_TRUE(WaitFor([&] { return !LogWith("ERROR: ").empty(); })) << LogText();
  thread_->Stop();
  EXPECT_NE(LogWith("ERROR: ")[0].find("did not end within 30 minutes"), std::string::npos);
  EXPECT_EQ(Names(Folders::LearnHamCache()), (std::vector<std::string>{"m100"}));
}

}  // namespace
}  // namespace spamtest
