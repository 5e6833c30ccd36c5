// road_fixture.h - a sandbox for the whole pipeline: its own data tree and
// mail-server folder, the preferences the tests start from, the mail-server
// stand-in, and readers of the log and the folders.
//
// The pipeline runs on the real clock: the daemons' start and reload waits
// count their sleep steps, so a clock whose sleeps return at once would end
// them before the real daemons could answer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/pipeline.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "platform/files.h"
#include "platform/fork_store.h"
#include "platform/process.h"
#include "platform/text.h"
#include "virus/clamd.h"
#include "../support/wait.h"

namespace apptest {

namespace fs = std::filesystem;

inline const fs::path kSourceDir = QV_SOURCE_DIR;
inline const char* const kStandIn = QV_BINARY_DIR "/tools/mailserver_standin/mailserver_standin";

/// The envelope that the mail server stored with a message.
struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
  bool authenticated = false;
  bool relay = false;

  bool operator==(const Envelope&) const = default;
};

/// Runs the mail-server stand-in with the arguments.
inline platform::ProcessResult StandIn(std::vector<std::string> args) {
  args.insert(args.begin(), kStandIn);
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  return platform::RunProcess(args, options);
}

/// The envelopes that the stand-in prints ("name", then "  Sender: ...",
/// "  Recipient: ..." and "  Flags: ..." lines), by file name.
inline std::map<std::string, Envelope> ParseEnvelopes(const std::string& printed) {
  std::map<std::string, Envelope> envelopes;
  Envelope* current = nullptr;
  for (const std::string& line : platform::Split(printed, "\n")) {
    if (line.empty()) continue;
    if (!line.starts_with("  ")) {
      current = &envelopes[line];
    } else if (current != nullptr && line.starts_with("  Sender: ")) {
      current->sender = line.substr(10);
    } else if (current != nullptr && line.starts_with("  Recipient: ")) {
      current->recipients.push_back(line.substr(13));
    } else if (current != nullptr && line.starts_with("  Flags:")) {
      current->authenticated = line.find(" authenticated") != std::string::npos;
      current->relay = line.find(" relay") != std::string::npos;
    }
  }
  return envelopes;
}

using testsupport::WaitFor;

/// A private home with a data tree, the mail server's folder, the test
/// signatures and SpamAssassin rules; the pipeline itself is started by the
/// test.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogModule::StopWriter();
    LogModule::DiscardPending();
    char pattern[] = "/tmp/qv road XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    // SpamAssassin runs as an unprivileged user under root and reads the
    // rules folder in here.
    chmod(home.c_str(), 0755);
    setenv(Folders::kHomeVariable, home.c_str(), 1);
    ASSERT_TRUE(Setup::InitializeFolderTree().empty());

    server = home / "server";
    ASSERT_EQ(StandIn({"init", server.string(), "--version", "5.0"}).exitStatus, 0);
    application = server / "EIMS Server X";

    const fs::path signatures = home / "signatures";
    fs::create_directories(signatures);
    fs::copy_file(kSourceDir / "tests/virus/data/signatures/quorvane-test.ndb", signatures / "quorvane-test.ndb");
    setenv(clamd::kDatabaseVariable, signatures.c_str(), 1);
    fs::copy_file(kSourceDir / "tests/app/data/road.cf", Folders::RulesFolder() / "zz_road.cf");

    // The preferences file the program finds at its start; OpenPrefs fills
    // in every other key.
    Vars::Prefs().Clear();
    for (const auto& [key, value] : Preferences()) Vars::Prefs().Set(key, value);
    ASSERT_TRUE(Setup::SavePrefs());
    LogModule::DiscardPending();
  }

  void TearDown() override {
    pipeline.Stop();
    unsetenv(clamd::kDatabaseVariable);
    LogModule::StopWriter();
    LogModule::DiscardPending();
    Vars::Prefs().Clear();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(home, ec);
  }

  /// The preferences of the test's program, as the file holds them.
  virtual std::vector<std::pair<std::string, PrefValue>> Preferences() const {
    return {
        {"admin_email", "admin@local.example"},
        {"Logging", "Off"},  // no nightly archive, whatever the hour
        {"Logging_Level", int32_t{3}},
        {"Log_Line_Endings", int32_t{10}},
        {"Virus_Scanning", "On"},
        {"Spam_Scanning", "On"},
        {"Infected_Action", "Quarantine"},
        {"VirusTimeout", int32_t{60}},
        {"Skip_SMTPAuth", true},
        {"Skip_Relays", true},
        {"MaxScanSize", int32_t{100000}},
        {"Spam_Threshold", 5.0},
        {"Can_Spam_Score", 20.0},
        {"Spam_Action", "Deliver"},
    };
  }

  /// Writes a list file of the "Lists" folder.
  void WriteList(const char* name, const std::string& text) {
    ASSERT_TRUE(platform::WriteFileAtomic(Folders::ListsFolder() / name, text));
  }

  /// Drops a message the way the mail server does; returns its file name.
  std::string Drop(const std::string& data, const Envelope& envelope) {
    const fs::path source = home / "sources" / ("m" + std::to_string(++dropped));
    fs::create_directories(source.parent_path());
    EXPECT_TRUE(platform::WriteFileAtomic(source, data));
    std::vector<std::string> args = {"drop", server.string(), source.string(), "--from", envelope.sender};
    for (const std::string& recipient : envelope.recipients) {
      args.push_back("--to");
      args.push_back(recipient);
    }
    if (envelope.authenticated) args.push_back("--auth");
    if (envelope.relay) args.push_back("--relay");
    const platform::ProcessResult result = StandIn(args);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return platform::Trim(result.output);
  }

  /// Writes a message file with its envelope into a folder (as an earlier
  /// run or the mail server left it there).
  static void PlaceMessage(const fs::path& file, const std::string& data, const std::optional<Envelope>& envelope) {
    ASSERT_TRUE(platform::WriteFileAtomic(file, data));
    if (!envelope) return;
    platform::ResourceFile fork;
    fork.Add({std::string(platform::kSenderType), platform::kEnvelopeId, "", 0,
              *platform::EncodePString(envelope->sender)});
    fork.Add({std::string(platform::kRecipientsType), platform::kEnvelopeId, "", 0,
              *platform::EncodeStringList(envelope->recipients)});
    ASSERT_TRUE(platform::WriteResourceFork(file, fork));
  }

  /// The texts of the log's lines (stamps removed), once the log is written.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string text = platform::ReadWholeFile(LogModule::LogFilePath()).value_or("");
    for (const std::string& line : platform::Split(text, "\n")) {
      const size_t tab = line.find('\t');
      if (tab == 19) lines.push_back(line.substr(tab + 1));
    }
    return lines;
  }

  /// How many log lines begin with the text.
  static size_t CountStarting(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(text); }));
  }

  fs::path home;
  fs::path server;
  fs::path application;
  Pipeline pipeline;
  int dropped = 0;
};

}  // namespace apptest
