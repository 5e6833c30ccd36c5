// Tests of the program's one way to start a thread: whatever a body throws is
// handed to the error handler and the program goes on; a Thread whose body
// threw can be run again. The job runner: a stop request reaches a job's
// sleeps at once, a closed runner runs nothing.
#include "platform/thread.h"

#include "platform/clock.h"
#include "platform/jobs.h"
#include "platform/stop.h"

#include <gtest/gtest.h>

#include "../support/wait.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<std::string> g_reports;

void Record(const std::string& where, const std::string& what) {
  std::lock_guard lock(g_mutex);
  g_reports.push_back(where + ": " + what);
}

class ThreadErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    platform::SetThreadErrorHandler(&Record);
  }
  void TearDown() override { platform::SetThreadErrorHandler(nullptr); }
};

class Throwing : public platform::Thread {
 public:
  ~Throwing() override { Stop(); }
  int runs = 0;

 protected:
  void Event_Run() override {
    ++runs;
    throw 42;  // not even a std::exception
  }
  std::string ThreadName() const override { return "Throwing Thread"; }
};

TEST_F(ThreadErrors, WhateverABodyThrowsIsReportedAndNothingEnds) {
  std::thread standard = platform::StartThread("Worker", [] { throw std::runtime_error("disk on fire"); });
  standard.join();
  EXPECT_FALSE(platform::RunGuarded("Loop step", [] { throw std::logic_error("bad state"); }));
  EXPECT_TRUE(platform::RunGuarded("Loop step", [] {}));

  Throwing thread;
  for (int round = 1; round <= 2; ++round) {
    thread.Run();
    ASSERT_TRUE(testsupport::WaitFor([&] { return !thread.IsRunning(); })) << "round " << round;
  }
  thread.Stop();
  EXPECT_EQ(thread.runs, 2) << "a body that threw can be run again";
  EXPECT_EQ(g_reports, (std::vector<std::string>{"Worker: disk on fire", "Loop step: bad state",
                                                 "Throwing Thread: an unknown error",
                                                 "Throwing Thread: an unknown error"}));
}

TEST(JobRunner, StopEndsEveryJobsSleepAtOnceAndClosesTheRunner) {
  platform::InstalledJobRunner runner;
  std::atomic<int> cutShort{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(platform::StartJob("Sleeper", [&] {
                if (!platform::GetClock().Sleep(std::chrono::minutes(10)) && platform::Stopping()) ++cutShort;
              }),
              nullptr);
  }
  // Each sleep ended on the stop (it would have returned true after its ten
  // minutes); the bound only keeps a regression from looking like a hang.
  const auto begun = std::chrono::steady_clock::now();
  runner.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::minutes(2));
  EXPECT_EQ(cutShort, 3);
  EXPECT_EQ(runner.Running(), 0);

  bool ran = false;
  EXPECT_EQ(platform::StartJob("Late", [&] { ran = true; }), nullptr) << "a stopped runner takes no work";
  runner.Open();
  const platform::JobHandle job = platform::StartJob("Again", [&] { ran = true; });
  ASSERT_NE(job, nullptr);
  job->Wait();
  EXPECT_TRUE(ran);
}

TEST(JobRunner, WithoutAnInstalledRunnerNothingRunsAndTheOneBeforeComesBack) {
  EXPECT_EQ(platform::StartJob("Orphan", [] {}), nullptr);
  platform::InstalledJobRunner outer;
  {
    platform::InstalledJobRunner inner(false);
    EXPECT_EQ(platform::StartJob("Closed", [] {}), nullptr);
  }
  const platform::JobHandle job = platform::StartJob("Outer", [] {});
  ASSERT_NE(job, nullptr);
  job->Wait();
}

TEST(JobRunner, AnErrorEscapingAJobGoesToTheUnhandledErrorHandler) {
  static std::vector<std::string> crashes;
  crashes.clear();
  platform::SetUnhandledErrorHandler([](const std::string& where, const std::string& what) {
    crashes.push_back(where + ": " + what);
  });
  {
    platform::InstalledJobRunner runner;
    platform::StartJob("Faulty job", [] { throw std::runtime_error("lost its footing"); })->Wait();
  }
  platform::SetUnhandledErrorHandler(nullptr);
  EXPECT_EQ(crashes, std::vector<std::string>{"Faulty job: lost its footing"});
}

}  // namespace
