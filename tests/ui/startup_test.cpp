// startup_test.cpp - what ends the program's start early, the countdown, the
// scanner captions and the timers the start switches on.
#include <QFileDialog>
#include <QGroupBox>
#include <QMessageBox>

#include <string>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "platform/clock.h"
#include "platform/stop.h"
#include "spam/spamd.h"
#include "spam/winnow.h"

namespace uitest {
namespace {

/// Answers the start's modal dialogs and message boxes: records each one (its
/// name, and a message box's text) and dismisses it. Polls from a timer, so it
/// runs inside the modal's own event loop too.
class ModalAnswerer {
 public:
  // Polls every 50 ms for the active modal widget; since the timer fires in any event loop running
  // on this thread, it also answers modals opened with their own exec loop, and it stops when the
  // answerer is destroyed.
  ModalAnswerer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) return;
      auto* box = qobject_cast<QMessageBox*>(modal);
      // A modal that is not a message box, such as a file dialog, is recorded with empty text.
      seen.emplace_back(modal->objectName().toStdString(), box != nullptr ? box->text().toStdString() : "");
      // QMessageBox is a QDialog too, so message boxes and dialogs are both rejected, as a Cancel
      // would; other modal widgets are only closed.
      if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
      } else {
        modal->close();
      }
    });
    timer_.start(50);
  }

  std::vector<std::pair<std::string, std::string>> seen;

 private:
  QTimer timer_;
};

class StartupTest : public AppTest {
 protected:
  // Both variables are set by the missing-SpamAssassin cases; unsetting them keeps later tests
  // looking for spamd and spamc in the usual places.
  void TearDown() override {
    unsetenv(spamd::kSbinVariable);
    unsetenv(spamd::kBinVariable);
    AppTest::TearDown();
  }

  /// The program ended on its own after the start declined: exit 0, nothing runs.
  void ExpectEndedWithNothingRunning() {
    ASSERT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
    EXPECT_EQ(app->Outcome(), StartOutcome::Declined);
    EXPECT_EQ(app->ExitStatus(), 0);
    EXPECT_EQ(clamd::clamd_IsRunning(), 0);
    EXPECT_EQ(spamd::spamd_IsRunning(), 0);
    EXPECT_FALSE(LogModule::WriterRunning());
    // rfind with position 0 is a prefix test: no line may begin with the startup banner, so the
    // log writer never began its run.
    for (const std::string& line : LogLines()) EXPECT_NE(line.rfind("APPLICATION STARTUP", 0), 0u) << line;
  }
};

TEST_F(StartupTest, TheFourStartupLinesLeadTheLogBeforeAnyWorkersLine) {
  Vars::Prefs().Set("Logging_Level", int32_t{2});
  ASSERT_TRUE(Setup::SavePrefs());
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  // The delivery that follows puts a workers' line into the log after the startup lines.
  Drop(0);
  ASSERT_TRUE(WaitUntil([&] { return Counts::DeliveredTotal >= 1; }, 120000));
  ASSERT_TRUE(QuitAndWait());
  const std::vector<std::string> lines = LogLines();
  // Six or more: the start-of-log marker at index 0, the four startup lines at 1 to 4, and at
  // least one line after them.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], LogModule::kStartOfLog);
  EXPECT_EQ(lines[1], "APPLICATION STARTUP v.2.13");
  EXPECT_EQ(lines[2], "EIMS 5.0");
  EXPECT_EQ(lines[3].rfind("ClamAV ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("SpamAssassin 4", 0), 0u) << lines[4];
}

TEST_F(StartupTest, AMissingSpamAssassinOrSpamcEndsWithItsMessageAndStartsNoDaemon) {
  const fs::path empty = home / "empty";
  fs::create_directories(empty);
  const std::string message =
      "SpamAssassin must be installed for Quorvane to work. Please install SpamAssassin and restart Quorvane.";
  struct Case {
    const char* what;
    std::string sbin;  // where spamd is looked for
    std::string bin;   // where spamc and the other tools are
  };
  // With both folders empty spamd is not found; with spamd in /usr/sbin but an empty tools folder,
  // only spamc is missing. Both cases must end the same way.
  const Case cases[] = {
      {"no SpamAssassin", empty.string(), empty.string()},
      {"no spamc", "/usr/sbin", empty.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv(spamd::kSbinVariable, c.sbin.c_str(), 1);
    setenv(spamd::kBinVariable, c.bin.c_str(), 1);
    ModalAnswerer answerer;
    Open();
    ExpectEndedWithNothingRunning();
    // Exactly one modal: the alert, with nothing shown before or after it.
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].first, "Alert");
    EXPECT_EQ(answerer.seen[0].second, message);
    // Dropping the App lets the next case's Open build a fresh one.
    app.reset();
  }
}

TEST_F(StartupTest, ACancelledMailServerDialogEndsWithItsMessage) {
  ModalAnswerer answerer;
  App::Options options;
  options.mailServerApplication = home / "no such server";
  Open(options);
  ExpectEndedWithNothingRunning();
  // First the file dialog that asks for the server, cancelled by the answerer's reject, then the
  // alert that the cancel leads to.
  ASSERT_EQ(answerer.seen.size(), 2u);
  EXPECT_EQ(answerer.seen[0].first, "FindEIMSApp");
  EXPECT_EQ(answerer.seen[1], std::make_pair(std::string("Alert"),
                                             std::string("Unable to locate the EIMS Server X application.  "
                                                         "Quorvane must shutdown.")));
}

/// Records the status line's texts.
class RecordingStatus : public StatusSurface {
 public:
  void SetMessageText(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

TEST_F(StartupTest, TheCountdownShowsTenToOneSecondsThenTheTestsAndStopsOnAShutdown) {
  auto status = std::make_shared<RecordingStatus>();
  StatusSurface::Install(status);
  platform::ManualClock clock;
  platform::SetClock(&clock);
  // Returns true when the countdown ran through to its end.
  EXPECT_TRUE(Setup::Startup_Delay());
  std::vector<std::string> want;
  // Nine plural lines from 10 down to 2, then the singular "1 second", then the tests line: eleven
  // texts in all.
  for (int n = 10; n >= 2; --n) want.push_back("Startup in " + std::to_string(n) + " seconds...");
  want.push_back("Startup in 1 second...");
  want.push_back("Conducting startup tests...");
  EXPECT_EQ(status->texts, want);

  status->texts.clear();
  std::stop_source stop;
  // The stop is requested before the scope is entered, so the delay sees it at once.
  stop.request_stop();
  {
    platform::StopScope scope(stop.get_token());
    EXPECT_FALSE(Setup::Startup_Delay());
  }
  // Only the first text is shown before the stopped delay returns false.
  EXPECT_EQ(status->texts, std::vector<std::string>{"Startup in 10 seconds..."});
  platform::SetClock(nullptr);
  StatusSurface::Install(nullptr);
}

TEST_F(StartupTest, ScanningOffShowsInTheCaptionsAndWinnowDownloadsSwitchTheirTimerOn) {
  // Nothing reaches the network: a Winnow download finds no server.
  setenv(Validation::kWinnowHostVariable, "127.0.0.1:1", 1);
  Vars::Prefs().Set("Virus_Scanning", "Off");
  Vars::Prefs().Set("Spam_Scanning", "Off");
  Vars::Prefs().Set("Winnow_Downloads_Enabled", true);
  ASSERT_TRUE(Setup::SavePrefs());
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  StatusWindow* window = app->statusWindow();
  // With Winnow downloads enabled, the start switches their timer on; the download itself fails,
  // since port 1 has no server.
  EXPECT_TRUE(app->timerOf(Setup::WinnowTrigger)->isActive());
  // The captions may change after the start is reported, so this waits for both " (Off)" suffixes.
  EXPECT_TRUE(WaitUntil([&] {
    return window->findChild<QGroupBox*>("VirusBox")->title().endsWith(" (Off)") &&
           window->findChild<QGroupBox*>("SpamBox")->title().endsWith(" (Off)");
  })) << window->findChild<QGroupBox*>("VirusBox")->title().toStdString() << " / "
      << window->findChild<QGroupBox*>("SpamBox")->title().toStdString();
  ASSERT_TRUE(QuitAndWait());
  // The shutdown switches the Winnow timer off again.
  EXPECT_FALSE(app->timerOf(Setup::WinnowTrigger)->isActive());
  unsetenv(Validation::kWinnowHostVariable);
}

}  // namespace
}  // namespace uitest
