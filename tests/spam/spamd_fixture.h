// spamd_fixture.h - a private data tree, the log, a recording status window and
// helpers to play or run spamd, for the SpamAssassin daemon and configuration
// tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/jobs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "spam/spamd.h"
#include "spam/spamd_config.h"
#include "../support/wait.h"

namespace spamdtest {

namespace fs = std::filesystem;
using testsupport::WaitFor;

/// Records the status line, the progress bar and the SpamBox caption, and the
/// restart flag at each status-line change.
class RecordingStatus : public StatusSurface {
 public:
  void SetMessageText(const std::string& text) override {
    std::lock_guard lock(mutex);
    messages.push_back(text);
    flagAtMessage.push_back(States::SARestartInProgress.load());
  }
  void SetProgressVisible(bool visible) override {
    std::lock_guard lock(mutex);
    progress.push_back(visible);
  }
  void SetCaption(StatusCaption caption, const std::string& text) override {
    std::lock_guard lock(mutex);
    if (caption == StatusCaption::SpamBox) spamCaptions.push_back(text);
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::vector<std::string> SpamCaptions() {
    std::lock_guard lock(mutex);
    return spamCaptions;
  }

  std::mutex mutex;
  std::vector<std::string> spamCaptions;
  std::vector<std::string> messages;
  std::vector<bool> flagAtMessage;
  std::vector<bool> progress;
};

inline std::string ReadFile(const fs::path& path) { return platform::ReadWholeFile(path).value_or(""); }

inline void WriteFile(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  ASSERT_TRUE(platform::WriteFileAtomic(path, bytes, mode)) << path;
}

/// How often `needle` occurs in `text`.
inline size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

/// Every test gets its own QUORVANE_HOME (with a blank in its name, readable
/// by the SpamAssassin user), a laid-out data tree, the spam preferences'
/// fill-in values, a log that takes every level, a recording status window,
/// and a manual clock unless it asks for the real one.
class SpamdTest : public ::testing::Test {
 protected:
  explicit SpamdTest(bool realClock = false) : realClock_(realClock) {}

  void SetUp() override {
    LogModule::StopWriter();
    LogModule::DiscardPending();
    if (!realClock_) platform::SetClock(&clock);
    char pattern[] = "/tmp/qv spamd XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    chmod(home.c_str(), 0755);
    setenv(Folders::kHomeVariable, home.c_str(), 1);
    ASSERT_TRUE(Setup::InitializeFolderTree().empty());
    Vars::Prefs().Clear();
    Vars::Prefs().Set("Logging_Level", int32_t{3});
    Vars::Prefs().Set("Log_Line_Endings", int32_t{10});
    Vars::Prefs().Set("Spam_Action", "Deliver");
    Vars::Prefs().Set("Spam_Threshold", 5.0);
    Vars::Prefs().Set("Use_Bayes", int32_t{1});
    Vars::Prefs().Set("Bayes_Auto_Learn", int32_t{1});
    States::SARestartInProgress = false;
    States::SpamScannersRunning = 0;
    States::ShutdownBegun = false;
    StatusSurface::Install(status);
    LogModule::StartWriter();
  }

  void TearDown() override {
    jobs.Stop();
    spamd::SetSignalSenderForTests(nullptr);
    spamd::spamd_stop();  // the daemon child a test started, if any
    for (pid_t pid : daemons) StopByPid(pid);
    LogModule::StopWriter();
    LogModule::DiscardPending();
    StatusSurface::Install(nullptr);
    Vars::Prefs().Clear();
    platform::SetClock(nullptr);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  /// The log file's text once every line logged so far is written.
  std::string LogText() {
    LogModule::Flush();
    return ReadFile(LogModule::LogFilePath());
  }

  /// Remembers a daemon this test started, so TearDown stops it by its id
  /// (with its children) should the test end early.
  void Remember(pid_t pid) {
    if (pid <= 0) return;
    daemons.insert(pid);
    for (pid_t child : spamd::DaemonChildren(pid)) children.insert(child);
  }

  void StopByPid(pid_t pid) {
    if (!platform::ProcessExists(pid)) return;
    ::kill(pid, SIGKILL);
    for (pid_t child : children) {
      if (platform::ProcessExists(child) && platform::ProcessName(child).starts_with("spamd")) ::kill(child, SIGKILL);
    }
  }

  /// A folder "name" in the sandbox holding an executable "program" with the
  /// given shell script body.
  fs::path FakeProgram(const std::string& folder, const std::string& program, const std::string& script) {
    fs::path dir = fs::path(home) / folder;
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    platform::WriteFileAtomic(dir / program, "#!/bin/sh\n" + script, 0755);
    return dir;
  }

  platform::ManualClock clock{platform::LocalDateTime{2026, 3, 2, 9, 30, 5, 61}};
  /// The runner of the jobs this test starts; they end in TearDown.
  platform::InstalledJobRunner jobs;
  std::string home;
  std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>();
  std::set<pid_t> daemons;
  std::set<pid_t> children;

 private:
  bool realClock_;
};

}  // namespace spamdtest
