// The program's start and shutdown with its windows, against the real daemons.
#include <QLabel>
#include <QGroupBox>

#include "app_fixture.h"

namespace uitest {
namespace {

// A first start with cleared preferences, ending in a quit that must stop the daemons and close
// the log.
TEST_F(AppTest, AFirstStartOnAnEmptyTreeRunsEveryStepAndTheQuitStopsEverything) {
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  StatusWindow* window = app->statusWindow();
  // Waits for the window and its display timer, which come up after the start.
  ASSERT_TRUE(WaitUntil([&] { return window->isVisible() && app->updateDisplay()->isActive(); }));
  // Empty preferences place the window at 50, 50.
  EXPECT_EQ(QPoint(window->Left(), window->Top()), QPoint(50, 50));
  EXPECT_TRUE(fs::exists(Folders::TemplatesFolder() / "spam_bounce.txt"));
  ASSERT_NE(LogWindow::Existing(), nullptr);
  EXPECT_FALSE(LogWindow::Existing()->isVisible());
  EXPECT_NE(clamd::clamd_IsRunning(), 0);
  EXPECT_TRUE(app->timerOf(Setup::UpdateTrigger)->isActive());
  EXPECT_TRUE(app->timerOf(Setup::MaintenanceTrigger)->isActive());
  // The winnow timer stays off on a first start.
  EXPECT_FALSE(app->timerOf(Setup::WinnowTrigger)->isActive());
  // The SpamAssassin version and the virus percentage are filled in later, so the test waits for
  // them.
  ASSERT_TRUE(WaitUntil([&] {
    return window->findChild<QGroupBox*>("SpamBox")->title().startsWith("SpamAssassin 4") &&
           window->findChild<QLabel*>("VirusPercent")->text() == "0%";
  }));
  EXPECT_TRUE(window->findChild<QGroupBox*>("VirusBox")->title().endsWith(" (On)"));
  SaveScreenshot(*window, "status_window_after_startup");

  ASSERT_TRUE(QuitAndWait());
  EXPECT_EQ(app->ExitStatus(), 0);
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  const std::vector<std::string> lines = LogLines();
  // The log opens with its start line and the startup line, and it ends with the shutdown line.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], LogModule::kStartOfLog);
  EXPECT_EQ(lines[1], "APPLICATION STARTUP v.2.13");
  EXPECT_EQ(lines.back(), "APPLICATION SHUTDOWN");
  // The preferences file is written by the time the App has finished.
  EXPECT_TRUE(fs::exists(Folders::SupportFolder() / Setup::kPrefsFileName));
}

}  // namespace
}  // namespace uitest
