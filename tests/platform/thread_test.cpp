// Tests of the program's one way to start a thread: whatever a body throws is
// handed to the error handler and the program goes on; a Thread whose body
// threw can be run again.
#include "platform/thread.h"

#include <gtest/gtest.h>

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
    while (thread.IsRunning()) std::this_thread::yield();
  }
  thread.Stop();
  EXPECT_EQ(thread.runs, 2) << "a body that threw can be run again";
  EXPECT_EQ(g_reports, (std::vector<std::string>{"Worker: disk on fire", "Loop step: bad state",
                                                 "Throwing Thread: an unknown error",
                                                 "Throwing Thread: an unknown error"}));
}

}  // namespace
