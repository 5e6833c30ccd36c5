// menu_quit_test.cpp - the program end to end, quit from the menu: with a
// batch of mail flowing, and with clamd gone and the desktop's opener
// running; the windows' commands.
#include <gmock/gmock.h>

#include <QAction>
#include <QMainWindow>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "fake_opener.h"
#include "spam/spamd.h"
#include "ui/menu_bar.h"

namespace uitest {
namespace {

using ::testing::IsEmpty;

class MenuQuitTest : public AppTest {
 protected:
  static void Pick(const char* name) {
    QAction* action = Menu::Get()->Action(name);
    ASSERT_NE(action, nullptr) << name;
    ASSERT_TRUE(action->isEnabled()) << name;
    action->trigger();
  }
};

TEST_F(MenuQuitTest, QuitWithABatchFlowingLeavesEveryFileInExactlyOnePlaceAndNoDaemon) {
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  const DaemonPids daemons = DaemonPids::Running();
  ASSERT_TRUE(daemons.BothRunning());

  std::set<std::string> sent;
  for (int i = 0; i < 37; ++i) sent.insert(Drop(i));
  // Quit once the first messages came through, with the rest on their way.
  // However fast a machine takes the rest, some are still on their way at
  // the quit: from here spam scanning waits as it does while spamd
  // restarts, so clean messages pile up while the intake and the virus
  // scanning go on, and the last ones are dropped just before the quit.
  ASSERT_TRUE(WaitUntil([&] { return Counts::DeliveredTotal + Counts::InfectedTotal >= 3; }, 120000));
  {
    const spamd::RestartInProgress spamdRestarting;
    for (int i = 37; i < 40; ++i) sent.insert(Drop(i));
    Vars::Prefs().Set("admin_email", "saved-at-quit@example.test");
    Pick("FileQuit");
    ASSERT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
  }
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
  daemons.ExpectGone();
}

TEST_F(MenuQuitTest, QuitWhileClamdIsDownStillRunsEveryStepAndEndsAnOpenerStillRunning) {
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  const int32_t spamdPid = spamd::spamd_IsRunning();
  clamd::clamd_stop();
  ASSERT_EQ(clamd::clamd_IsRunning(), 0);
  // The desktop's opener still runs (a program it opened in the foreground).
  const FakeOpener browser(home / "browser", "sleep 300");
  Pick("FileOpenLogsFolder");
  ASSERT_TRUE(WaitUntil([&] { return browser.Pid() > 0; }));

  Vars::Prefs().Set("admin_email", "saved-at-quit@example.test");
  Pick("FileQuit");
  ASSERT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
  EXPECT_FALSE(platform::ProcessExists(browser.Pid())) << "the opener ended with the program";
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
  // A minimised window comes back.
  status->showMinimized();
  ASSERT_TRUE(WaitUntil([&] { return status->isMinimized(); }));
  Pick("StatusMenuItem");
  EXPECT_TRUE(status->isVisible());
  EXPECT_FALSE(status->isMinimized());
  Pick("WindowLog");
  ASSERT_NE(LogWindow::Existing(), nullptr);
  LogWindow::Existing()->showMinimized();
  ASSERT_TRUE(WaitUntil([&] { return LogWindow::Existing()->isMinimized(); }));
  Pick("WindowLog");
  EXPECT_TRUE(LogWindow::Existing()->isVisible());
  EXPECT_FALSE(LogWindow::Existing()->isMinimized());
  LogWindow::Existing()->hide();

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

TEST_F(MenuQuitTest, TheStatusWindowRefusesTheWindowSystemsCloseAndTheSessionsEndQuits) {
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  StatusWindow* status = app->statusWindow();
  ASSERT_TRUE(WaitUntil([&] { return status->isVisible(); }));

  // Alt+F4 or a taskbar's Close: the window stays, the program goes on filtering.
  EXPECT_FALSE(status->close());
  QCoreApplication::processEvents();
  EXPECT_TRUE(status->isVisible());
  EXPECT_FALSE(app->QuitRequested());
  Drop(0);
  ASSERT_TRUE(WaitUntil([&] { return Counts::DeliveredTotal >= 1; }, 120000));
  EXPECT_FALSE(app->Finished());

  // The session's end: the whole shutdown, then the end of the event loop.
  const int32_t clamdPid = clamd::clamd_IsRunning();
  QEvent quit(QEvent::Quit);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
  EXPECT_TRUE(app->QuitRequested());
  ASSERT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
  EXPECT_EQ(app->ExitStatus(), 0);
  EXPECT_FALSE(status->isVisible());
  EXPECT_EQ(LogLines().back(), "APPLICATION SHUTDOWN");
  EXPECT_FALSE(platform::ProcessExists(clamdPid));
}

}  // namespace
}  // namespace uitest
