// app_fixture.h - the program's App against a mail-server stand-in, with the
// real ClamAV (a one-line signature file) and SpamAssassin (kept off the
// network) daemons, as the program runs them.
#pragma once

#include <sys/stat.h>

#include <QTimer>

#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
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

  /// Waits until the start has ended; true when it did.
  bool WaitStarted() { return WaitUntil([&] { return app->Started(); }, 120000); }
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

  fs::path server;
  fs::path application;
  fs::path signatures;
  std::unique_ptr<App> app;
};

}  // namespace uitest
