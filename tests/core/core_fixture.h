// core_fixture.h - a sandboxed data tree, a manual clock and recording surfaces
// for the core tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/clock.h"

namespace coretest {

/// Records every call made to the status surface.
class RecordingStatus : public StatusSurface {
 public:
  void SetMessageText(const std::string& text) override {
    std::lock_guard lock(mutex);
    messages.push_back(text);
  }
  void Refresh() override {
    std::lock_guard lock(mutex);
    ++refreshes;
  }

  std::mutex mutex;
  std::vector<std::string> messages;
  int refreshes = 0;
};

/// Records the console's rows.
class RecordingConsole : public Console {
 public:
  void AppendRow(const std::string& row) override {
    std::lock_guard lock(mutex);
    rows.push_back(row);
  }
  std::vector<std::string> Rows() {
    std::lock_guard lock(mutex);
    return rows;
  }

  std::mutex mutex;
  std::vector<std::string> rows;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

/// Every test gets its own QUORVANE_HOME (with a blank in its name), a laid-out
/// data tree, an empty dictionary, zeroed counters, a stopped log writer with an
/// empty queue, a manual clock and recording surfaces.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogModule::StopWriter();
    LogModule::DiscardPending();
    platform::SetClock(&clock);
    char pattern[] = "/tmp/qv core XXXXXX";
    home = mkdtemp(pattern);
    setenv(Folders::kHomeVariable, home.c_str(), 1);
    unsetenv(Setup::kPrefsPassPhraseVariable);
    ASSERT_TRUE(Setup::InitializeFolderTree().empty());
    Vars::Prefs().Clear();
    Counts::InitializeCounts();
    StatusSurface::Install(status);
    Console::Install(console);
  }

  void TearDown() override {
    LogModule::StopWriter();
    LogModule::DiscardPending();
    StatusSurface::Install(nullptr);
    Console::Install(nullptr);
    Vars::Prefs().Clear();
    platform::SetClock(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  /// Settings under which every line of level 1 to 3 reaches the log file.
  void LogEverything(int32_t lineEnding = 13) {
    Vars::Prefs().Set("Logging_Level", int32_t{3});
    Vars::Prefs().Set("Log_Line_Endings", lineEnding);
  }

  std::filesystem::path PrefsPath() const { return Folders::SupportFolder() / Setup::kPrefsFileName; }

  platform::ManualClock clock{platform::LocalDateTime{2026, 3, 2, 9, 30, 5, 61}};
  std::filesystem::path home;
  std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>();
  std::shared_ptr<RecordingConsole> console = std::make_shared<RecordingConsole>();
};

}  // namespace coretest
