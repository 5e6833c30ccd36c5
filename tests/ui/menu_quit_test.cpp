// menu_quit_test.cpp - the program end to end, quit from the menu: with a
// batch of mail flowing, and with clamd gone; the windows' commands.
#include <gmock/gmock.h>

#include <QAction>
#include <QMainWindow>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "spam/spamd.h"
#include "ui/menu_bar.h"

namespace uitest {
namespace {

using ::testing::IsEmpty;

const char* const kVirusMarker = "QUORVANE-VIRUS-TEST-MARKER";
const char* const kGtubeLine = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

/// The i-th message of the batch: mostly ham, some spam, some infected.
std::string BatchMessage(int i) {
  std::string body = "Message number " + std::to_string(i) + " of the batch.\r\n";
  if (i % 5 == 1) body += std::string(kGtubeLine) + "\r\n";
  if (i % 7 == 2) body += std::string(kVirusMarker) + "\r\n";
  return "Received: from relay (192.0.2.7) by mail.example.com\r\n"
         "From: sender" + std::to_string(i) + "@example.org\r\n"
         "To: user@example.com\r\n"
         "Subject: batch " + std::to_string(i) + "\r\n"
         "\r\n" + body;
}

class MenuQuitTest : public AppTest {
 protected:
  static void Pick(const char* name) {
    QAction* action = Menu::Get()->Action(name);
    ASSERT_NE(action, nullptr) << name;
    ASSERT_TRUE(action->isEnabled()) << name;
    action->trigger();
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
};

TEST_F(MenuQuitTest, QuitWithABatchFlowingLeavesEveryFileInExactlyOnePlaceAndNoDaemon) {
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  const int32_t clamdPid = clamd::clamd_IsRunning();
  const int32_t spamdPid = spamd::spamd_IsRunning();
  ASSERT_NE(clamdPid, 0);
  ASSERT_NE(spamdPid, 0);
  const std::vector<pid_t> spamdChildren = spamd::DaemonChildren(spamdPid);

  std::set<std::string> sent;
  for (int i = 0; i < 40; ++i) sent.insert(Drop(i));
  // Quit once the first messages came through, with the rest on their way.
  ASSERT_TRUE(WaitUntil([&] { return Counts::DeliveredTotal + Counts::InfectedTotal >= 3; }, 120000));
  Vars::Prefs().Set("admin_email", "saved-at-quit@example.test");
  Pick("FileQuit");
  ASSERT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
  EXPECT_EQ(app->ExitStatus(), 0);
  EXPECT_TRUE(States::Quitting);

  const auto census = Census();
  size_t settled = 0;
  for (const std::string& name : sent) {
    const auto found = census.find(name);
    ASSERT_NE(found, census.end()) << name << " is nowhere";
    EXPECT_EQ(found->second.size(), 1u) << name << " is in " << ::testing::PrintToString(found->second);
    if (found->second != std::vector<std::string>{"Received"} && found->second != std::vector<std::string>{"Temp"}) {
      ++settled;
    }
  }
  EXPECT_GE(settled, 3u);
  EXPECT_LT(settled, sent.size()) << "the batch was still flowing at the quit";

  // The preferences were saved, then the shutdown logged as the last line.
  EXPECT_EQ(Saved("admin_email"), "saved-at-quit@example.test");
  const std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "APPLICATION SHUTDOWN");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "APPLICATION SHUTDOWN"), 1);

  // No daemon is left.
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);
  EXPECT_FALSE(platform::ProcessExists(clamdPid));
  EXPECT_FALSE(platform::ProcessExists(spamdPid));
  for (pid_t child : spamdChildren) EXPECT_FALSE(platform::ProcessExists(child)) << "spamd child " << child;
}

TEST_F(MenuQuitTest, QuitWhileClamdIsDownStillRunsEveryStep) {
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  const int32_t spamdPid = spamd::spamd_IsRunning();
  clamd::clamd_stop();
  ASSERT_EQ(clamd::clamd_IsRunning(), 0);

  Vars::Prefs().Set("admin_email", "saved-at-quit@example.test");
  Pick("FileQuit");
  ASSERT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
  EXPECT_EQ(app->ExitStatus(), 0);
  EXPECT_EQ(Saved("admin_email"), "saved-at-quit@example.test");
  EXPECT_EQ(LogLines().back(), "APPLICATION SHUTDOWN");
  EXPECT_TRUE(States::Quitting);
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);
  EXPECT_FALSE(platform::ProcessExists(spamdPid));
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
}

TEST_F(MenuQuitTest, TheWindowCommandsShowTheStatusWindowAndAFreshConsole) {
  Open();
  ASSERT_TRUE(WaitStarted());
  StatusWindow* status = app->statusWindow();
  status->hide();
  Pick("StatusMenuItem");
  EXPECT_TRUE(status->isVisible());

  Pick("WindowLog");
  QPointer<LogWindow> console = LogWindow::Existing();
  ASSERT_FALSE(console.isNull());
  EXPECT_TRUE(console->isVisible());
  SaveScreenshot(*console, "menu_console_shown");
  console->close();
  ASSERT_TRUE(WaitUntil([&] { return console.isNull(); }));
  Pick("WindowLog");
  ASSERT_NE(LogWindow::Existing(), nullptr);
  EXPECT_TRUE(LogWindow::Existing()->isVisible());
  ASSERT_TRUE(QuitAndWait());
}

}  // namespace
}  // namespace uitest
