// app_fixture.h - the program's App against a mail-server stand-in, with the
// real ClamAV (a one-line signature file) and SpamAssassin (kept off the
// network) daemons, as the program runs them.
#pragma once

#include <sys/stat.h>

#include <QTimer>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "spam/spamd.h"
#include "ui/commands.h"
#include "ui/console_window.h"
#include "ui/status_window.h"
#include "ui_fixture.h"
#include "virus/clamd.h"

namespace uitest {

inline const char* const kStandIn = QV_BINARY_DIR "/tools/mailserver_standin/mailserver_standin";

/// Runs the mail-server stand-in with the arguments.
inline platform::ProcessResult StandIn(std::vector<std::string> args) {
  args.insert(args.begin(), kStandIn);
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  return platform::RunProcess(args, options);
}

inline const char* const kVirusMarker = "QUORVANE-VIRUS-TEST-MARKER";
inline const char* const kGtubeLine = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

/// The i-th message of the batch: mostly ham, some spam, some infected.
inline std::string BatchMessage(int i) {
  std::string body = "Message number " + std::to_string(i) + " of the batch.\r\n";
  if (i % 5 == 1) body += std::string(kGtubeLine) + "\r\n";
  if (i % 7 == 2) body += std::string(kVirusMarker) + "\r\n";
  return "Received: from relay (192.0.2.7) by mail.example.com\r\n"
         "From: sender" + std::to_string(i) + "@example.org\r\n"
         "To: user@example.com\r\n"
         "Subject: batch " + std::to_string(i) + "\r\n"
         "\r\n" + body;
}

/// The daemons a program has started, spamd's children included, to check
/// that none is left once it has ended.
struct DaemonPids {
  pid_t clamd = 0;
  pid_t spamd = 0;
  std::vector<pid_t> spamdChildren;

  DaemonPids(pid_t clamdPid, pid_t spamdPid)
      : clamd(clamdPid), spamd(spamdPid), spamdChildren(spamd::DaemonChildren(spamdPid)) {}
  /// The daemons this process runs now.
  static DaemonPids Running() { return {clamd::clamd_IsRunning(), spamd::spamd_IsRunning()}; }

  bool BothRunning() const { return clamd != 0 && spamd != 0; }
  void ExpectGone() const {
    EXPECT_FALSE(platform::ProcessExists(clamd)) << "clamd " << clamd;
    EXPECT_FALSE(platform::ProcessExists(spamd)) << "spamd " << spamd;
    for (pid_t child : spamdChildren) EXPECT_FALSE(platform::ProcessExists(child)) << "spamd child " << child;
  }
};

class AppTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // SpamAssassin runs as an unprivileged user under root and reads the
    // rules folder in here.
    chmod(home.c_str(), 0755);
    server = home / "server";
    ASSERT_EQ(StandIn({"init", server.string(), "--version", "5.0"}).exitStatus, 0);
    application = server / "EIMS Server X";
    signatures = home / "signatures";
    fs::create_directories(signatures);
    fs::copy_file(kSourceDir / "tests/virus/data/signatures/quorvane-test.ndb", signatures / "quorvane-test.ndb");
    setenv(clamd::kDatabaseVariable, signatures.c_str(), 1);
    fs::copy_file(kSourceDir / "tests/app/data/road.cf", Folders::RulesFolder() / "zz_road.cf");
    Vars::Prefs().Clear();
  }

  void TearDown() override {
    app.reset();
    unsetenv(clamd::kDatabaseVariable);
    UiTest::TearDown();
  }

  /// Makes the App and runs its open event; the countdown is off.
  void Open(App::Options options = {}) {
    options.countdown = false;
    options.handleSignals = false;
    if (options.mailServerApplication.empty()) options.mailServerApplication = application;
    app = std::make_unique<App>(options);
    app->Event_Open();
  }

  /// Waits until the start has ended (and, when it runs, the commands are on);
  /// true when it did.
  bool WaitStarted() {
    return WaitUntil(
        [&] { return app->Started() && (app->Outcome() != StartOutcome::Running || Commands::Enabled()); }, 120000);
  }
  /// Quits and waits until the App has finished.
  bool QuitAndWait() {
    app->Quit();
    return WaitUntil([&] { return app->Finished(); }, 120000);
  }

  /// The texts of the log's lines (stamps removed).
  static std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    const std::string text = platform::ReadWholeFile(LogModule::LogFilePath()).value_or("");
    for (std::string line : platform::Split(platform::ReplaceAll(text, "\r", "\n"), "\n")) {
      const size_t tab = line.find('\t');
      if (tab == 19) lines.push_back(line.substr(tab + 1));
    }
    return lines;
  }

  /// Drops a message the way the mail server does; returns its file name.
  std::string Drop(int i) {
    const fs::path source = home / "sources" / ("m" + std::to_string(i));
    fs::create_directories(source.parent_path());
    EXPECT_TRUE(platform::WriteFileAtomic(source, BatchMessage(i)));
    const platform::ProcessResult dropped = StandIn(
        {"drop", server.string(), source.string(), "--from", "sender@example.org", "--to", "user@example.com"});
    EXPECT_EQ(dropped.exitStatus, 0) << dropped.output;
    return platform::Trim(dropped.output);
  }

  /// Every place a message file can be in: file name -> the places holding it.
  std::map<std::string, std::vector<std::string>> Census() const {
    const std::vector<std::pair<std::string, fs::path>> places = {
        {"Received", Folders::QVIncomingFolder()},     {"Incoming", Folders::IncomingMailFolder()},
        {"Temp", Folders::QVTempFolder()},             {"Quarantined", Folders::QuarantinedFolder()},
        {"Suspicious", Folders::SuspiciousFolder()},   {"Corrupted", Folders::CorruptedMailFolder()},
        {"LearnSpam", Folders::LearnSpamFolder()},     {"LearnHam", Folders::LearnHamFolder()},
        {"SpamCache", Folders::LearnSpamCache()},      {"HamCache", Folders::LearnHamCache()},
        {"Working", Folders::WorkingFolder()},
    };
    std::map<std::string, std::vector<std::string>> census;
    for (const auto& [label, folder] : places) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("._")) continue;
        // SpamAssassin's copy is delivered under the received file's name
        // with a suffix.
        if (const size_t at = name.find("_Deliver"); at != std::string::npos) name.resize(at);
        census[name].push_back(label);
      }
    }
    return census;
  }

  fs::path server;
  fs::path application;
  fs::path signatures;
  std::unique_ptr<App> app;
};

}  // namespace uitest
