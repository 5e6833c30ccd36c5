// intake_fixture.h - a sandboxed data tree and mail-server folder, a manual
// clock, a running log writer whose lines the tests read back, and helpers that
// write message files the way the mail server does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "intake/message_module.h"
#include "intake/list_module.h"
#include "intake/message.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/jobs.h"
#include "platform/folders.h"
#include "platform/fork_store.h"

namespace intaketest {

namespace fs = std::filesystem;

/// The envelope of a test message; a field left unset is not written.
struct Envelope {
  std::optional<std::string> sender = std::string("sender@example.org");
  std::optional<std::vector<std::string>> recipients = std::vector<std::string>{"user@example.com"};
  std::optional<std::string> flags;            ///< 'RELY' bytes
  std::optional<std::string> rawRecipients;    ///< 'STR#' bytes as given (instead of recipients)
  std::optional<std::string> rawSender;        ///< 'STR ' bytes as given (instead of sender)
  bool fork = true;                            ///< false: no resource fork at all
};

inline const char* const kPlainMessage =
    "Received: from gateway (10.0.0.1) by mail.example.com\r\n"
    "From: sender@example.org\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "Body text\r\n";

inline std::string ReadText(const fs::path& file) { return platform::ReadWholeFile(file).value_or("<missing>"); }

/// The names of a folder's items, in name order.
inline std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::path& item : platform::FolderItems(folder)) names.push_back(item.filename().string());
  return names;
}

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogModule::StopWriter();
    LogModule::DiscardPending();
    platform::SetClock(&clock);
    char pattern[] = "/tmp/qv intake XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    setenv(Folders::kHomeVariable, home.c_str(), 1);
    ASSERT_TRUE(Setup::InitializeFolderTree().empty());
    fs::create_directory(home / "server");
    ASSERT_TRUE(Folders::SetMailServer(home / "server" / "EIMS Server X"));
    Vars::Prefs().Clear();
    Vars::Prefs().Set("Logging_Level", int32_t{3});
    Vars::Prefs().Set("Log_Line_Endings", int32_t{10});
    Vars::Prefs().Set("Virus_Scanning", "On");
    Vars::Prefs().Set("Spam_Scanning", "On");
    Vars::Prefs().Set("MaxScanSize", int32_t{0});
    Vars::Prefs().Set("Logging", "Off");
    Counts::InitializeCounts();
    Vars::VirusQueue.Clear();
    Vars::SpamQueue.Clear();
    ListModule::ResetLists();
    LogModule::StartWriter();
    // Drop any wake left over from an earlier test.
    Vars::VirusScanner.SuspendFor(std::chrono::milliseconds(0));
    Vars::SpamScanner.SuspendFor(std::chrono::milliseconds(0));
  }

  void TearDown() override {
    jobs.Stop();
    MessageModule::ForgetHandOvers();
    Vars::VirusQueue.Clear();
    Vars::SpamQueue.Clear();
    ListModule::ResetLists();
    LogModule::StopWriter();
    LogModule::DiscardPending();
    Vars::Prefs().Clear();
    platform::SetClock(nullptr);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  /// The texts of the log lines written since the last call (stamps removed).
  std::vector<std::string> TakeLog() {
    LogModule::Flush();
    const std::string text = platform::ReadWholeFile(LogModule::LogFilePath()).value_or("");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const size_t tab = line.find('\t');
      if (tab != std::string::npos && tab > 0 && line.substr(tab + 1) != LogModule::kStartOfLog) {
        lines.push_back(line.substr(tab + 1));
      }
      start = end + 1;
    }
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(std::min(logSeen, lines.size())),
                                   lines.end());
    logSeen = lines.size();
    return fresh;
  }

  /// Whether any log line since the last TakeLog contains the text.
  static bool Contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  /// Writes a message file with its envelope into the folder.
  fs::path WriteMessage(const fs::path& folder, const std::string& name, const std::string& data = kPlainMessage,
                        const Envelope& envelope = {}) {
    const fs::path file = folder / name;
    EXPECT_TRUE(platform::WriteFileAtomic(file, data));
    if (!envelope.fork) return file;
    platform::ResourceFile fork;
    auto add = [&](std::string_view type, const std::string& bytes) {
      fork.Add({std::string(type), platform::kEnvelopeId, "", 0, bytes});
    };
    if (envelope.rawSender) {
      add(platform::kSenderType, *envelope.rawSender);
    } else if (envelope.sender) {
      add(platform::kSenderType, *platform::EncodePString(*envelope.sender));
    }
    if (envelope.rawRecipients) {
      add(platform::kRecipientsType, *envelope.rawRecipients);
    } else if (envelope.recipients) {
      add(platform::kRecipientsType, *platform::EncodeStringList(*envelope.recipients));
    }
    if (envelope.flags) add(platform::kFlagsType, *envelope.flags);
    EXPECT_TRUE(platform::WriteResourceFork(file, fork));
    return file;
  }

  /// A message file in "Temp", as the intake thread hands it to Message::Create.
  fs::path InTemp(const std::string& name, const std::string& data = kPlainMessage, const Envelope& envelope = {}) {
    return WriteMessage(Folders::QVTempFolder(), name, data, envelope);
  }

  /// Writes a list file and gives it a modification time of its own, so that
  /// a reload sees a change even within one second.
  void WriteList(const char* name, const std::string& text, int secondsOffset = 0) {
    const fs::path file = Folders::ListsFolder() / name;
    ASSERT_TRUE(platform::WriteFileAtomic(file, text));
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(++listStamp + secondsOffset));
  }

  /// The runner of the jobs this test starts; they end in TearDown.
  platform::InstalledJobRunner jobs;
  platform::ManualClock clock{platform::LocalDateTime{2026, 3, 2, 9, 30, 5, 61}};
  fs::path home;
  size_t logSeen = 0;
  int listStamp = 0;
};

}  // namespace intaketest
