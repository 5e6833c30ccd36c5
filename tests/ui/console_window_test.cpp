// The console: its 101 rows, its geometry preferences, close and reopen, and
// rows from many threads in the order the log took them.
#include <QAbstractItemModel>
#include <QApplication>
#include <QFontMetrics>
#include <QListWidget>
#include <QScrollBar>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "ui/console_window.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

class ConsoleTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    console = std::make_shared<WindowConsole>(&guiObject);
    Console::Install(console);
  }
  void TearDown() override {
    if (LogWindow* window = LogWindow::Existing()) delete window;
    Console::Install(nullptr);
    UiTest::TearDown();
  }

  /// The rows of the console as texts.
  static std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    QListWidget* box = LogWindow::Get()->LogBox();
    for (int i = 0; i < box->count(); ++i) rows.push_back(box->item(i)->text().toStdString());
    return rows;
  }

  QObject guiObject;
  std::shared_ptr<WindowConsole> console;
};

TEST_F(ConsoleTest, HoldsAtMost101RowsOfLevelsOneAndTwoStampedAsLogged) {
  Vars::Prefs().Set("logWindow_open", true);
  Vars::Prefs().Set("Logging_Level", int32_t{0});  // nothing to the file, the console still fed
  LogWindow* window = LogWindow::Get();
  EXPECT_EQ(window->windowTitle(), "Quorvane Console");
  for (int i = 1; i <= 100; ++i) LogModule::WriteLog(1 + i % 2, "line " + std::to_string(i));
  LogModule::WriteLog(3, "detail never shown");
  ASSERT_TRUE(WaitUntil([&] { return window->LogBox()->count() == 100; }));
  LogModule::WriteLog(2, "line 101");
  ASSERT_TRUE(WaitUntil([&] { return Rows().back().ends_with("\tline 101"); }));
  EXPECT_EQ(window->LogBox()->count(), 101);
  LogModule::WriteLog(1, "line 102");
  ASSERT_TRUE(WaitUntil([&] { return Rows().back().ends_with("\tline 102"); }));
  const std::vector<std::string> rows = Rows();
  EXPECT_EQ(rows.size(), 101u);
  EXPECT_TRUE(rows.front().ends_with("\tline 2")) << rows.front();
  // "YYYY-MM-DD HH:MM:SS", a TAB, the text unchanged.
  EXPECT_EQ(rows.back().find('\t'), 19u);
  EXPECT_EQ(LogModule::PendingLines(), 0u);

  // Filled and shown for the screenshot.
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  SaveScreenshot(*window, "console_with_rows");
}

TEST_F(ConsoleTest, RowsStandOnOneLineEachAtOneHeightWholeWithASmallGapAfterTheStamp) {
  Vars::Prefs().Set("logWindow_open", true);
  LogWindow* window = LogWindow::Get();
  // A two-line row first (the one whose height the list once gave every row),
  // a row far wider than the list, and short ones.
  const std::string wide = "INFO: " + std::string(60, 'w') + " the end of a long line";
  LogModule::WriteLog(1, "ERROR: Winnow download failed:\nthe server answered 503");
  LogModule::WriteLog(1, wide);
  for (int i = 0; i < 30; ++i) LogModule::WriteLog(2, "ACTION: row " + std::to_string(i));
  QListWidget* box = window->LogBox();
  ASSERT_TRUE(WaitUntil([&] { return box->count() == 32; }));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  box->scrollToTop();
  QTest::qWait(50);
  SaveScreenshot(*window, "console_rows_top");

  const QFontMetrics metrics(box->font());
  const int lineHeight = box->visualItemRect(box->item(box->count() - 1)).height();
  EXPECT_LT(lineHeight, 2 * metrics.height()) << "a row is one line high";
  int widest = 0;
  for (int i = 0; i < box->count(); ++i) {
    SCOPED_TRACE(i);
    const QString row = box->item(i)->text();
    EXPECT_EQ(row.indexOf('\t'), 19) << "the row keeps the stamped line";
    const QString shown = LogWindow::DisplayText(row);
    EXPECT_FALSE(shown.contains('\n') || shown.contains('\t')) << shown.toStdString();
    // The text starts a small gap after the stamp.
    const int gap = metrics.horizontalAdvance(shown.left(19) + LogWindow::kTabGap) - metrics.horizontalAdvance(row.left(19));
    EXPECT_GT(gap, 0);
    EXPECT_LE(gap, 3 * metrics.averageCharWidth());
    // Whole: the row's place holds all of its text, at the height of every other row.
    const QRect place = box->visualItemRect(box->item(i));
    EXPECT_EQ(place.height(), lineHeight);
    EXPECT_GE(place.width(), metrics.horizontalAdvance(shown)) << shown.toStdString();
    widest = std::max(widest, metrics.horizontalAdvance(shown));
  }
  // The widest row is reached by scrolling sideways.
  EXPECT_GT(widest, box->viewport()->width());
  EXPECT_GE(box->horizontalScrollBar()->maximum() + box->viewport()->width(), widest);
  box->horizontalScrollBar()->setValue(box->horizontalScrollBar()->maximum());
  QTest::qWait(50);
  SaveScreenshot(*window, "console_rows_scrolled_right");
  box->horizontalScrollBar()->setValue(0);
  box->scrollToBottom();
  QTest::qWait(50);
  SaveScreenshot(*window, "console_rows_bottom");
}

TEST_F(ConsoleTest, TheListShowsTheFocusByItsFrameAndLeftAndRightScrollAWideRowIntoSight) {
  Vars::Prefs().Set("logWindow_open", true);
  LogWindow* window = LogWindow::Get();
  const std::string wide = "ERROR: ClamAV update failed: freshclam " + std::string(80, 'w') + " the end";
  LogModule::WriteLog(1, "a short row");
  LogModule::WriteLog(1, wide);
  QListWidget* box = window->LogBox();
  ASSERT_TRUE(WaitUntil([&] { return box->count() == 2; }));
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  ASSERT_TRUE(WaitUntil([&] { return box->hasFocus(); })) << "the list has the keys as the window opens";
  const QColor focus = box->palette().color(QPalette::Active, QPalette::Highlight);
  const auto frameColour = [&] { return box->grab().toImage().pixelColor(0, box->height() / 2); };
  EXPECT_EQ(frameColour(), focus) << "the frame shows the focus";
  SaveScreenshot(*window, "console_focused");

  // Right scrolls sideways until the wide row's end is in sight, Left back;
  // neither moves the selection.
  QScrollBar* sideways = box->horizontalScrollBar();
  ASSERT_GT(sideways->maximum(), 0);
  box->setCurrentRow(0);
  QTest::keyClick(box, Qt::Key_Right);
  EXPECT_GT(sideways->value(), 0);
  for (int press = 0; press < 200 && sideways->value() < sideways->maximum(); ++press) QTest::keyClick(box, Qt::Key_Right);
  EXPECT_EQ(sideways->value(), sideways->maximum());
  EXPECT_LE(box->visualItemRect(box->item(1)).right(), box->viewport()->width()) << "the row's end in sight";
  SaveScreenshot(*window, "console_scrolled_by_keys");
  QTest::keyClick(box, Qt::Key_Left);
  EXPECT_LT(sideways->value(), sideways->maximum());
  EXPECT_EQ(box->currentRow(), 0);

  box->clearFocus();
  EXPECT_NE(frameColour(), focus) << "without the focus, the plain frame";
}

TEST_F(ConsoleTest, GeometryComesFromThePreferencesAndCloseSavesItAndReopensEmpty) {
  // Without any geometry key: the defined size.
  LogWindow* first = LogWindow::Get();
  EXPECT_EQ(first->ContentSize(), QSize(528, 273));
  delete first;

  Vars::Prefs().Set("logWindow_left", "70");
  Vars::Prefs().Set("logWindow_top", "80");
  Vars::Prefs().Set("logWindow_width", "400");
  Vars::Prefs().Set("logWindow_height", "200");
  Vars::Prefs().Set("logWindow_open", true);
  LogWindow* window = LogWindow::Get();
  EXPECT_EQ(window->pos(), QPoint(70, 80)) << "the frame's place";
  EXPECT_EQ(window->ContentSize(), QSize(400, 200));
  LogModule::WriteLog(1, "a row");
  ASSERT_TRUE(WaitUntil([&] { return window->LogBox()->count() == 1; }));

  // A move while starting or hidden stores nothing; a move while shown does.
  States::Starting = true;
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->move(90, 100);
  EXPECT_FALSE(fs::exists(Folders::SupportFolder() / Setup::kPrefsFileName));
  States::Starting = false;
  window->move(110, 120);
  ASSERT_TRUE(WaitUntil([&] { return Saved("logWindow_left") == "110"; }));
  EXPECT_EQ(Saved("logWindow_top"), "120");

  // Closing by hand: geometry and the closed state saved; a fresh empty console next.
  window->close();
  ASSERT_TRUE(WaitUntil([&] { return LogWindow::Existing() == nullptr; }));
  EXPECT_EQ(Saved("logWindow_open"), "False");
  EXPECT_EQ(Saved("logWindow_width"), "400");
  LogModule::WriteLog(1, "not shown: the console is closed");
  QCoreApplication::processEvents();
  LogWindow* reopened = LogWindow::Get();
  EXPECT_EQ(reopened->LogBox()->count(), 0);
  EXPECT_EQ(reopened->pos(), QPoint(110, 120));

  // Closing while quitting keeps the open state and saves nothing.
  Vars::Prefs().Set("logWindow_open", true);
  ASSERT_TRUE(Setup::SavePrefs());
  States::Quitting = true;
  reopened->close();
  ASSERT_TRUE(WaitUntil([&] { return LogWindow::Existing() == nullptr; }));
  EXPECT_TRUE(Vars::Prefs().GetBool("logWindow_open"));
  EXPECT_EQ(Saved("logWindow_open"), "True");
}

TEST_F(ConsoleTest, EscapeClosesTheConsoleAsItsCloseBoxDoesOnceNoMenuIsOpen) {
  // With a menu of its bar open, the first Escape closes the menu alone. It
  // goes where the keyboard's keys go then: to the menu, or as the window
  // system delivers it, to the menu's window.
  struct Case {
    const char* what;
    std::function<void(QWidget* menu)> escape;  // none: no menu opened
  };
  const Case cases[] = {
      {"no menu open", nullptr},
      {"Escape to the open menu", [](QWidget* menu) { QTest::keyClick(menu, Qt::Key_Escape); }},
      {"Escape to the open menu's window",
       [](QWidget* menu) { QTest::keyClick(menu->windowHandle(), Qt::Key_Escape); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vars::Prefs().Set("logWindow_open", true);
    LogWindow* window = LogWindow::Get();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    window->LogBox()->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return window->LogBox()->hasFocus(); }));
    if (c.escape) {
      QTest::keyClick(window, Qt::Key_E, Qt::AltModifier);
      ASSERT_TRUE(WaitUntil([] { return QApplication::activePopupWidget() != nullptr; }))
          << "Alt+E opens the Edit menu";
      c.escape(QApplication::activePopupWidget());
      ASSERT_TRUE(WaitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
      QCoreApplication::processEvents();
      ASSERT_EQ(LogWindow::Existing(), window) << "the console stays";
      EXPECT_TRUE(window->isVisible());
      ASSERT_TRUE(WaitUntil([&] { return window->focusWidget() == window->LogBox(); }))
          << "the keyboard back on the rows";
      // A window system gives the activation back from a closed menu; the
      // offscreen platform may leave it with the menu.
      window->activateWindow();
      ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == window; }));
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([] { return LogWindow::Existing() == nullptr; })) << "Escape closes the console";
    EXPECT_EQ(Saved("logWindow_open"), "False");
  }
}

TEST_F(ConsoleTest, SixThreadsLoggingReachTheConsoleOnceEachInTheLogsOrderEvenWhenTheWindowLogs) {
  Vars::Prefs().Set("logWindow_open", true);
  Vars::Prefs().Set("Logging_Level", int32_t{3});
  Vars::Prefs().Set("Log_Line_Endings", int32_t{10});
  LogWindow* window = LogWindow::Get();
  // A window handler that logs: it would deadlock if rows were added inside the log lock.
  QObject::connect(window->LogBox()->model(), &QAbstractItemModel::rowsInserted, window,
                   [] { LogModule::WriteLog(3, "window saw a row"); });
  LogModule::StartWriter();
  constexpr int kThreads = 6;
  constexpr int kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogModule::WriteLog(2, "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  // The GUI thread keeps draining meanwhile.
  WaitUntil([] { return false; }, 200);
  for (std::thread& thread : threads) thread.join();
  const std::string last = "thread-last";
  LogModule::WriteLog(2, last);
  ASSERT_TRUE(WaitUntil([&] { return Rows().back().ends_with(last); }));
  LogModule::Flush();

  // The console holds the last 101 of the log file's level-2 lines, in the file's order.
  std::vector<std::string> fileRows;
  for (const std::string& line : platform::Split(platform::ReadWholeFile(LogModule::LogFilePath()).value_or(""), "\n")) {
    if (line.find("\tthread") != std::string::npos) fileRows.push_back(line);
  }
  ASSERT_EQ(fileRows.size(), static_cast<size_t>(kThreads * kLines + 1));
  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(rows.size(), 101u);
  EXPECT_EQ(rows, std::vector<std::string>(fileRows.end() - 101, fileRows.end()));
}

}  // namespace
}  // namespace uitest
