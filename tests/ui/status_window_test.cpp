// The status window: its controls against the table they are built from,
// the counters and percentages, the placement and the moves that are saved.
#include <QGroupBox>
#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include "ui/menu_bar.h"
#include "ui/placement.h"
#include "ui/status_window.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

using StatusWindowTest = UiTest;

/// One control as the window is to show it: name, geometry in the content
/// area, initial text, font size in pixels, bold, alignment.
struct Control {
  const char* name;
  int left, top, width, height;
  const char* text;
  int pixels;
  bool bold;
  Qt::Alignment alignment;
};

const Control kControls[] = {
    {"GeneralBox", 20, 6, 200, 83, "General", 12, true, {}},
    {"ReceivedSt", 26, 27, 71, 20, "Received:", 11, true, Qt::AlignRight},
    {"ReceivedCount", 104, 27, 73, 20, "0", 11, false, Qt::AlignLeft},
    {"SkippedST", 26, 45, 71, 20, "Skipped:", 11, true, Qt::AlignRight},
    {"SkippedCount", 104, 45, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"DeliveredText", 26, 63, 71, 20, "Delivered:", 11, true, Qt::AlignRight},
    {"DeliveredCount", 104, 63, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"VirusBox", 20, 96, 200, 122, "ClamAV", 12, true, {}},
    {"DATVersionText", 136, 97, 73, 15, "", 9, false, Qt::AlignRight},
    {"VirusQueuedText", 26, 118, 71, 20, "Queued:", 11, true, Qt::AlignRight},
    {"VirusQueuedCount", 104, 118, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"ScannedST", 26, 136, 71, 20, "Scanned:", 11, true, Qt::AlignRight},
    {"ScannedFileCount", 104, 136, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"InfectedST", 26, 154, 71, 20, "Infected:", 11, true, Qt::AlignRight},
    {"InfectedCount", 104, 154, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"VirusPercent", 185, 155, 30, 20, "", 9, false, Qt::AlignRight},
    {"SuspiciousST", 26, 172, 71, 20, "Suspicious:", 11, true, Qt::AlignRight},
    {"SuspiciousCount", 104, 172, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"VirusSkippedText", 26, 190, 71, 20, "Skipped:", 11, true, Qt::AlignRight},
    {"VirusSkippedCount", 104, 190, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"SpamBox", 20, 226, 200, 122, "SpamAssassin", 12, true, {}},
    {"SpamQueuedText", 26, 248, 71, 20, "Queued:", 11, true, Qt::AlignRight},
    {"SpamQueuedCount", 104, 248, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"SpamScannedText", 26, 266, 71, 20, "Scanned:", 11, true, Qt::AlignRight},
    {"SpamScannedCount", 104, 266, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"SpamCountText", 26, 284, 71, 20, "Spam:", 11, true, Qt::AlignRight},
    {"SpamCount", 104, 284, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"SpamPercent", 185, 285, 30, 20, "", 9, false, Qt::AlignRight},
    {"SpamTrapText", 26, 302, 71, 20, "SpamTraps:", 11, true, Qt::AlignRight},
    {"SpamTrapCount", 104, 302, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"SpamSkippedText", 26, 320, 71, 20, "Skipped:", 11, true, Qt::AlignRight},
    {"SpamSkippedCount", 104, 320, 76, 20, "0", 11, false, Qt::AlignLeft},
    {"MessageText", 20, 355, 200, 20, "", 11, true, Qt::AlignHCenter},
    {"IndefiniteProgress", 20, 376, 200, 9, nullptr, 0, false, {}},
};

TEST_F(StatusWindowTest, EveryControlHasItsNameGeometryTextAndFont) {
  StatusWindow window;
  EXPECT_EQ(window.windowTitle(), "Quorvane 2");
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(window.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  QWidget* content = window.centralWidget();
  EXPECT_EQ(content->size(), QSize(240, 397));

  for (const Control& want : kControls) {
    SCOPED_TRACE(want.name);
    QWidget* widget = window.findChild<QWidget*>(want.name);
    ASSERT_NE(widget, nullptr);
    const QRect got(widget->mapTo(content, QPoint(0, 0)), widget->size());
    EXPECT_EQ(got, QRect(want.left, want.top, want.width, want.height));
    if (auto* box = qobject_cast<QGroupBox*>(widget)) {
      EXPECT_EQ(box->title(), want.text);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
      EXPECT_EQ(label->text(), want.text);
      EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, want.alignment);
    } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
      EXPECT_EQ(line->text(), want.text);
      EXPECT_EQ(line->alignment() & Qt::AlignHorizontal_Mask, want.alignment);
      EXPECT_TRUE(line->isReadOnly());
    } else {
      auto* bar = qobject_cast<QProgressBar*>(widget);
      ASSERT_NE(bar, nullptr);
      EXPECT_EQ(bar->maximum(), 0);
      EXPECT_TRUE(bar->isHidden());
      continue;
    }
    EXPECT_EQ(widget->font().pixelSize(), want.pixels);
    EXPECT_EQ(widget->font().bold(), want.bold);
  }
}

// What the window shows while no SpamAssassin daemon answers fits its controls.
TEST_F(StatusWindowTest, ADaemonThatDoesNotAnswerShowsInTheCaptionAndTheStatusLine) {
  StatusWindow window;
  window.SetCaption(StatusCaption::SpamBox, "SpamAssassin 4.0.1 (Down)");
  window.SetMessageText("SpamAssassin is not answering");
  window.show();
  auto* box = window.findChild<QGroupBox*>("SpamBox");
  auto* line = window.findChild<QLineEdit*>("MessageText");
  ASSERT_NE(box, nullptr);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(box->title(), "SpamAssassin 4.0.1 (Down)");
  EXPECT_LE(QFontMetrics(box->font()).horizontalAdvance(box->title()), box->width());
  EXPECT_LE(QFontMetrics(line->font()).horizontalAdvance(line->text()), line->width());
  EXPECT_EQ(line->toolTip(), "") << "nothing cut short";
  SaveScreenshot(window, "status_window_spamd_down");
}

TEST_F(StatusWindowTest, TheStatusLinesWholeTextIsReadAndCopiedFromTheKeyboard) {
  StatusWindow window;
  const QString text = "ClamAV update failed: freshclam ended with exit status 11 (the mirror could not be reached).";
  window.SetMessageText(text);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto* line = window.findChild<QLineEdit*>("MessageText");
  ASSERT_NE(line, nullptr);
  // As the window opens the line has no focus: its text ends in an ellipsis,
  // the mouse's tooltip holds it whole.
  EXPECT_FALSE(line->hasFocus());
  EXPECT_EQ(line->toolTip(), text);
  SaveScreenshot(window, "status_window_long_status");

  // Tab takes the keyboard to the line, which holds the whole text; End and
  // Home move through it, and Copy copies it.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(QTest::qWaitFor([&] { return line->hasFocus(); }));
  EXPECT_EQ(line->text(), text);
  QApplication::clipboard()->clear();
  QTest::keyClick(line, Qt::Key_C, Qt::ControlModifier);  // Tab selected it all
  EXPECT_EQ(QApplication::clipboard()->text(), text);
  QTest::keyClick(line, Qt::Key_End);
  EXPECT_EQ(line->cursorPosition(), text.size());
  SaveScreenshot(window, "status_window_long_status_end");  // the line scrolls as it paints
  EXPECT_TRUE(line->rect().contains(line->inputMethodQuery(Qt::ImCursorRectangle).toRect().center()))
      << "the end scrolled into sight";
  QTest::keyClick(line, Qt::Key_Home);
  EXPECT_EQ(line->cursorPosition(), 0);
  QTest::keyClick(line, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(line->selectedText(), "C");
  QTest::keyClick(line, Qt::Key_X, Qt::ControlModifier);  // read-only: nothing goes
  EXPECT_EQ(line->text(), text);
}

TEST_F(StatusWindowTest, TheMenuBarShowsAllSevenTitlesAtTheWindowsWidthWhateverTheDesktopFont) {
  const QFont desktop = QApplication::font();
  struct Case {
    const char* what;
    int pixels;  // the desktop font's size; 0: as it is
  };
  const Case cases[] = {{"this desktop's font", 0}, {"a large desktop font", 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pixels > 0) {
      QFont large = desktop;
      large.setPixelSize(c.pixels);
      QApplication::setFont(large);
    }
    StatusWindow window;
    Menu::Get()->AttachTo(window.menuBar());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(20);
    QMenuBar* bar = window.menuBar();
    EXPECT_EQ(window.centralWidget()->size(), QSize(240, 397));
    EXPECT_LE(bar->width(), 240);
    const QList<QAction*> titles = bar->actions();
    ASSERT_EQ(titles.size(), 7);
    for (QAction* title : titles) {
      const QRect place = bar->actionGeometry(title);
      const QString caption = title->iconText();  // as shown: the mnemonic's "&" is not
      EXPECT_FALSE(place.isEmpty()) << caption.toStdString();
      EXPECT_TRUE(bar->rect().contains(place)) << caption.toStdString();
      // The whole caption fits its place, in the bar's own font.
      EXPECT_LE(QFontMetrics(bar->font()).horizontalAdvance(caption), place.width()) << caption.toStdString();
    }
    auto* overflow = bar->findChild<QToolButton*>("qt_menubar_ext_button");
    EXPECT_TRUE(overflow == nullptr || !overflow->isVisible()) << "no title behind the overflow arrow";
    EXPECT_GE(bar->font().pixelSize() > 0 ? bar->font().pixelSize() : QFontInfo(bar->font()).pixelSize(), 9)
        << "still readable";
    SaveScreenshot(window, c.pixels > 0 ? "status_window_menu_bar_large_font" : "status_window_menu_bar");
    // The last title opens its menu under itself, in the desktop's font.
    QMenu* help = titles.last()->menu();
    help->popup(bar->mapToGlobal(bar->actionGeometry(titles.last()).bottomLeft()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(help));
    EXPECT_EQ(help->pos(), bar->mapToGlobal(bar->actionGeometry(titles.last()).bottomLeft()));
    EXPECT_EQ(QFontInfo(help->font()).pixelSize(), QFontInfo(QApplication::font(help)).pixelSize());
    if (c.pixels == 0) SaveScreenshot(*help, "status_window_menu_Help");
    help->hide();
  }
  QApplication::setFont(desktop);
}

TEST_F(StatusWindowTest, CountersAndPercentagesShowAsTheirTexts) {
  StatusWindow window;
  struct Case {
    int32_t part, whole;
    const char* want;
  };
  // 0 scans, 1 of 2, 1 of 3, 2 of 2.
  const Case cases[] = {{0, 0, "0%"}, {1, 2, "50%"}, {1, 3, "33.3%"}, {2, 2, "100%"}};
  for (const Case& c : cases) {
    Counts::InfectedTotal = c.part;
    Counts::VirusScannedTotal = c.whole;
    Counts::SpamTotal = c.part;
    Counts::SpamScannedTotal = c.whole;
    Counts::ReceivedTotal = -3;
    window.SetCounters(Counts::CurrentTexts());
    EXPECT_EQ(window.findChild<QLabel*>("VirusPercent")->text(), c.want);
    EXPECT_EQ(window.findChild<QLabel*>("SpamPercent")->text(), c.want);
    EXPECT_EQ(window.findChild<QLabel*>("InfectedCount")->text(), QString::number(c.part));
    EXPECT_EQ(window.findChild<QLabel*>("ReceivedCount")->text(), "-3");
  }
}

TEST_F(StatusWindowTest, MovesAreSavedOnlyWhenVisibleAndNeitherStartingNorQuitting) {
  StatusWindow window;
  States::Starting = true;
  window.Place(120, 130);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.Left(), 120);
  EXPECT_EQ(window.Top(), 130);
  EXPECT_FALSE(fs::exists(Folders::SupportFolder() / Setup::kPrefsFileName)) << "placing at start-up saves nothing";

  States::Starting = false;
  window.Place(140, 150);
  ASSERT_TRUE(WaitUntil([&] { return Saved("statusWindow_left") == "140"; }));
  EXPECT_EQ(Saved("statusWindow_top"), "150");

  States::Quitting = true;
  window.Place(160, 170);
  States::Quitting = false;
  window.hide();
  window.Place(180, 190);
  QCoreApplication::processEvents();
  EXPECT_EQ(Saved("statusWindow_left"), "140");
}

TEST_F(StatusWindowTest, APlaceOnNoScreenBecomesFiftyFiftyAndATitleBarOffTheScreenComesBack) {
  StatusWindow window;
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  window.Place(screen.right() + 500, 40);
  EXPECT_EQ(QPoint(window.Left(), window.Top()), QPoint(50, 50));
  window.Place(-5000, -5000);
  EXPECT_EQ(QPoint(window.Left(), window.Top()), QPoint(50, 50));
  window.Place(screen.right() - 100, 60);  // its title bar can be grabbed: left as stored
  EXPECT_EQ(QPoint(window.Left(), window.Top()), QPoint(screen.right() - 100, 60));
  window.Place(screen.right() - 10, 60);  // too little of it to grab
  EXPECT_EQ(QPoint(window.Left(), window.Top()), QPoint(screen.right() + 1 - ui::FrameSize(&window).width(), 60));
  window.Place(70, screen.top() - 20);  // above the screen
  EXPECT_EQ(QPoint(window.Left(), window.Top()), QPoint(70, screen.top()));
}

TEST_F(StatusWindowTest, AStoredPlaceWithTheTitleBarOnTheScreenIsKeptAndOneOffItComesBackWholeBesideIt) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    const char* what;
    QPoint stored;
    bool kept;
    bool atRight, atBottom;  // else: the edges it comes back to
  };
  const Case cases[] = {
      {"lower right corner, title bar on", {screen.right() - 60, screen.bottom() - 12}, true, false, false},
      {"bottom edge, the title bar's top rows on", {200, screen.bottom() - 8}, true, false, false},
      {"right edge, a grip of the title bar on", {screen.right() - 30, 100}, true, false, false},
      {"lower right corner, title bar below the bottom", {screen.right() - 60, screen.bottom() - 3}, false, true, true},
      {"only a sliver at the right", {screen.right() - 10, 100}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusWindow window;
    States::Starting = true;  // as the start places it
    window.Place(c.stored.x(), c.stored.y());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    if (c.kept) {
      EXPECT_TRUE(WaitUntil([&] { return window.frameGeometry().topLeft() == c.stored; }, 5000))
          << "at " << window.frameGeometry().x() << "," << window.frameGeometry().y();
      continue;
    }
    // Once framed, the whole frame is on the screen.
    EXPECT_TRUE(WaitUntil([&] { return screen.contains(window.frameGeometry()); }, 5000));
    const QRect frame = window.frameGeometry();
    if (c.atRight) {
      EXPECT_EQ(frame.right(), screen.right()) << "beside where it was left";
    }
    if (c.atBottom) {
      EXPECT_EQ(frame.bottom(), screen.bottom());
    } else {
      EXPECT_EQ(frame.top(), c.stored.y());
    }
  }
  States::Starting = false;
}

TEST_F(StatusWindowTest, AMessageBoxOverTheWindowAtTheScreensEdgeIsCentredOverItWholeOnTheScreen) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The text of the widest box the status window raises.
  const QString text = "You must enter a valid Winnow URL in the Winnow Preferences to use this option.";
  struct Case {
    const char* what;
    QPoint place;
  };
  const Case cases[] = {
      {"the fresh place", {50, 50}},
      {"at the left edge", {screen.left(), 50}},
      {"at the right edge", {screen.right() + 1 - 240, 50}},
      {"in the middle", {screen.center().x() - 120, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusWindow window;
    window.Place(c.place.x(), c.place.y());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(WaitUntil([&] { return window.frameGeometry().topLeft() == c.place; }, 5000));
    QRect frame;
    bool whole = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      frame = box->frameGeometry();
      whole = true;
      for (QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text() == text) whole = label->height() >= label->heightForWidth(label->width());
      }
      if (std::string(c.what) == "at the left edge") SaveScreenshot(*box, "status_window_message_box");
      box->accept();
    });
    answer.start(10);
    ui::ShowMessage(&window, QMessageBox::Warning, "Alert", text);
    ASSERT_TRUE(frame.isValid());
    EXPECT_LE(std::abs(frame.center().x() - window.frameGeometry().center().x()), 1) << "centred over the window";
    EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    EXPECT_TRUE(whole) << "its text shows whole";
  }
}

TEST(Placement, ATitleBarThatCannotBeGrabbedIsBroughtOntoTheScreen) {
  const QList<QRect> screens = {QRect(0, 0, 1024, 768), QRect(1024, 0, 800, 600)};
  struct Case {
    const char* what;
    QRect frame;
    QPoint want;
  };
  const Case cases[] = {
      {"on the main screen", {50, 50, 240, 440}, {50, 50}},
      {"on the second screen", {1100, 40, 240, 440}, {1100, 40}},
      {"across both", {900, 10, 240, 440}, {900, 10}},
      {"title above the top", {50, -20, 240, 440}, {50, 0}},
      {"hanging below, title on", {50, 600, 240, 440}, {50, 600}},
      {"the title bar's top rows at the bottom", {50, 760, 240, 440}, {50, 760}},
      {"title below the bottom", {50, 762, 240, 440}, {50, 328}},
      {"a grip of the title at the right", {1800, 100, 240, 440}, {1800, 100}},
      {"a removed monitor", {2500, 300, 528, 300}, {496, 300}},
      {"far up and left", {-5000, -5000, 240, 440}, {0, 0}},
      {"only a sliver at the right", {1810, 100, 240, 440}, {1584, 100}},
      {"taller than the screen", {1200, -50, 300, 900}, {1200, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::OnScreen(c.frame, screens), c.want) << c.what;
  }
  EXPECT_EQ(ui::OnScreen(QRect(-30, -30, 10, 10), {}), QPoint(-30, -30)) << "no screen: as it is";
}

}  // namespace
}  // namespace uitest
