// Tests of the preferences window's frame and controls: the control table,
// the tabs, focus and drawing order, and a screenshot of each tab.
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QScreen>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTabBar>

#include <map>
#include <optional>
#include <set>

#include "preferences_fixture.h"

namespace prefstest {
namespace {

using preferences::ControlKind;
using preferences::ControlRecord;

// One expected control: its object name, the Qt class it must inherit, its 1-based tab, its
// parent, its frame in content-widget coordinates, its caption, the largest font pixel size
// allowed, and whether its font is bold.
struct Row {
  const char* name;
  const char* kind;  // the Qt class the control is
  int tab;
  const char* parent;  // "Panel" for the tab's page
  int left, top, width, height;
  const char* caption;
  int size;
  bool bold;
  bool enabled;  // with the preferences of a fresh start
};

// Every control of the window in build order, places in window coordinates.
const Row kControls[] = {
    {"AdminInfoBox", "QGroupBox", 1, "Panel", 34, 51, 242, 98, "Admin Information", 11, true, true},
    {"AdminEmail", "QLineEdit", 1, "AdminInfoBox", 48, 85, 216, 19, "admin@example.org", 10, false, true},
    {"StaticText1", "QLabel", 1, "AdminInfoBox", 48, 67, 100, 20, "Admin Email:", 11, false, true},
    {"ScannersBox", "QGroupBox", 1, "Panel", 288, 51, 179, 98, "Scanners", 11, true, true},
    {"VirusScanOn", "QCheckBox", 1, "ScannersBox", 303, 81, 100, 20, "Virus Scan On", 11, false, true},
    {"SpamScanOn", "QCheckBox", 1, "ScannersBox", 303, 113, 100, 20, "Spam Scan On", 11, false, true},
    {"ScannerLimitsGroup", "QGroupBox", 1, "Panel", 288, 159, 179, 98, "Scanner Limits", 11, true, true},
    {"MaxSizeText", "QLabel", 1, "ScannerLimitsGroup", 293, 191, 57, 20, "Max Size:", 11, false, true},
    {"TimeoutText", "QLabel", 1, "ScannerLimitsGroup", 293, 219, 57, 20, "Timeout:", 11, false, true},
    {"MaxSizeArrows", "UpDownArrows", 1, "ScannerLimitsGroup", 352, 190, 13, 23, "", 11, false, true},
    {"TimeOutArrows", "UpDownArrows", 1, "ScannerLimitsGroup", 352, 218, 13, 23, "", 11, false, true},
    {"MaxSizeValue", "QLabel", 1, "ScannerLimitsGroup", 370, 191, 83, 20, "5120k", 11, false, true},
    {"TimeOutValue", "QLabel", 1, "ScannerLimitsGroup", 370, 219, 83, 20, "30 sec", 11, false, true},
    {"SkipAuthRelays", "QGroupBox", 1, "Panel", 34, 159, 241, 98, "SMTP Auth/Relays", 11, true, true},
    {"Skip_SMTPAuth", "QCheckBox", 1, "SkipAuthRelays", 48, 189, 216, 20, "Don't scan SMTP Auth Mail", 11, false, true},
    {"Skip_Relays", "QCheckBox", 1, "SkipAuthRelays", 48, 218, 216, 20, "Don't scan EIMS Authorized Relays", 11, false, true},
    {"DATGroup", "QGroupBox", 2, "Panel", 288, 51, 179, 66, "Auto Database Updates", 11, true, true},
    {"AutoUpdateOn", "QRadioButton", 2, "Panel", 303, 81, 41, 20, "On", 11, false, true},
    {"AutoUpdateOff", "QRadioButton", 2, "Panel", 375, 81, 43, 20, "Off", 11, false, true},
    {"InfectedBox", "QGroupBox", 2, "Panel", 34, 51, 242, 90, "Infected Email", 11, true, true},
    {"DeleteInfected", "QRadioButton", 2, "InfectedBox", 48, 78, 80, 20, "Delete", 11, false, true},
    {"QuarantineInfected", "QRadioButton", 2, "InfectedBox", 48, 107, 188, 20, "Move to Quarantine Folder", 11, false, true},
    {"SuspiciousBox", "QGroupBox", 2, "Panel", 34, 153, 242, 103, "Suspicious Email", 11, true, true},
    {"DeleteSuspicious", "QRadioButton", 2, "SuspiciousBox", 48, 175, 80, 20, "Delete", 11, false, true},
    {"QuarantineSuspicious", "QRadioButton", 2, "SuspiciousBox", 48, 201, 188, 20, "Move to Suspicious Folder", 11, false, true},
    {"DeliverSuspicious", "QRadioButton", 2, "SuspiciousBox", 48, 226, 213, 20, "Mark and Deliver to Recipient", 11, false, true},
    {"NotificationBox", "QGroupBox", 2, "Panel", 288, 129, 179, 127, "Notify Admin On", 11, true, true},
    {"NotifyVirusErrors", "QCheckBox", 2, "Panel", 304, 178, 130, 20, "Scanner Errors", 11, false, true},
    {"NotifyVirusUpdates", "QCheckBox", 2, "Panel", 304, 154, 136, 20, "Database Updates", 11, false, true},
    {"NotifyInfected", "QCheckBox", 2, "Panel", 304, 202, 115, 20, "Infected Email", 11, false, true},
    {"NotifySuspicious", "QCheckBox", 2, "Panel", 304, 226, 115, 20, "Suspicious Email", 11, false, true},
    {"ThresholdsBox", "QGroupBox", 3, "Panel", 34, 51, 179, 98, "Spam Thresholds", 11, true, true},
    {"StaticText3", "QLabel", 3, "ThresholdsBox", 48, 74, 71, 20, "Spam Score:", 11, false, true},
    {"StaticText4", "QLabel", 3, "ThresholdsBox", 48, 99, 71, 20, "Can Spam:", 11, false, true},
    {"SpamScoreUpDown", "UpDownArrows", 3, "ThresholdsBox", 121, 76, 12, 15, "", 11, false, true},
    {"CanSpamUpDown", "UpDownArrows", 3, "ThresholdsBox", 121, 101, 12, 15, "", 11, false, true},
    {"SpamThresholdText", "QLabel", 3, "ThresholdsBox", 139, 75, 57, 20, "5.0", 11, false, true},
    {"CanSpamText", "QLabel", 3, "ThresholdsBox", 139, 99, 57, 20, "Never", 11, false, true},
    {"GroupBox2", "QGroupBox", 3, "Panel", 225, 51, 242, 206, "Reporting Options", 11, true, true},
    {"DeliverSpam", "QRadioButton", 3, "Panel", 235, 79, 220, 20, "Deliver (Spam Headers Added)", 11, false, true},
    {"MarkAndDeliver", "QRadioButton", 3, "Panel", 235, 108, 220, 20, "Mark and Deliver (Subject Rewritten)", 11, false, true},
    {"DeliverAttachment", "QRadioButton", 3, "Panel", 235, 136, 220, 20, "Deliver as Attachment w/Report", 11, false, true},
    {"SpamReportToAdmin", "QCheckBox", 3, "Panel", 235, 175, 220, 20, "Send Spam Report to Admin", 11, false, true},
    {"Separator1", "QFrame", 3, "Panel", 245, 162, 200, 4, "", 11, false, true},
    {"GroupBox3", "QGroupBox", 3, "Panel", 34, 152, 179, 105, "Scoring Options", 11, true, true},
    {"ReportSpam", "QCheckBox", 3, "Panel", 235, 201, 220, 20, "Report Canned Spam to Databases", 11, false, false},
    {"LearnSpamTraps", "QCheckBox", 3, "Panel", 235, 226, 220, 20, "Report SpamTraps to Databases", 11, false, true},
    {"LogOptionsBox", "QGroupBox", 5, "Panel", 34, 51, 432, 59, "Logging Options", 11, true, true},
    {"LogLevelMenu", "QComboBox", 5, "LogOptionsBox", 83, 79, 97, 20, "Basic", 11, false, true},
    {"LogLevelText", "QLabel", 5, "LogOptionsBox", 46, 78, 35, 20, "Level:", 11, false, true},
    {"EmailLogs", "QCheckBox", 5, "LogOptionsBox", 337, 78, 117, 20, "Email Log Nightly", 11, false, true},
    {"LineEndings", "QCheckBox", 5, "LogOptionsBox", 203, 78, 129, 20, "Unix Line Endings", 11, false, true},
    {"BounceSpam", "QCheckBox", 3, "Panel", 59, 120, 127, 20, "Bounce Canned Spam", 10, false, false},
    {"UseBayes", "QCheckBox", 3, "Panel", 48, 175, 148, 20, "Use Bayes Database", 11, false, true},
    {"BayesAutoLearn", "QCheckBox", 3, "Panel", 48, 201, 148, 20, "Bayes Auto Learn", 11, false, true},
    {"UseAutoWhitelist", "QCheckBox", 3, "Panel", 48, 226, 148, 20, "Use Auto Whitelist", 11, false, true},
    {"GroupBox1", "QGroupBox", 4, "Panel", 34, 51, 433, 128, "Winnow Settings", 11, true, true},
    {"WinnowURL", "QLineEdit", 4, "Panel", 120, 108, 329, 22, "", 10, false, true},
    {"WinnowURLText", "QLabel", 4, "Panel", 65, 110, 42, 20, "URL:", 11, true, true},
    {"WinnowURLText1", "QLabel", 4, "Panel", 45, 144, 63, 20, "Frequency:", 11, true, true},
    {"WinnowFrequency", "QComboBox", 4, "Panel", 194, 144, 51, 20, "4", 11, false, false},
    {"WinnowEnabled", "QCheckBox", 4, "Panel", 120, 76, 222, 20, "Auto Winnow Downloads Enabled", 11, false, true},
    {"StaticText5", "QLabel", 4, "Panel", 119, 144, 77, 20, "Update every ", 11, false, true},
    {"StaticText6", "QLabel", 4, "Panel", 252, 144, 100, 20, "hours.", 11, false, true},
    {"GroupBox4", "QGroupBox", 4, "Panel", 34, 182, 179, 75, "Notify Admin On", 11, true, true},
    {"NotifyWinnowUpdates", "QCheckBox", 4, "GroupBox4", 48, 205, 122, 20, "Winnow Updates", 11, false, true},
    {"NotifyWinnowErrors", "QCheckBox", 4, "GroupBox4", 48, 228, 122, 20, "Winnow Errors", 11, false, true},
    {"LastWinnowLabel", "QLabel", 4, "Panel", 239, 187, 73, 20, "Last Update:", 11, false, true},
    {"NextWinnowLabel", "QLabel", 4, "Panel", 239, 205, 73, 20, "Next Update:", 11, false, true},
    {"UpdateWinnowButton", "QPushButton", 4, "Panel", 269, 234, 147, 20, "Update Winnow Now", 10, false, false},
    {"LastWinnowText", "QLabel", 4, "Panel", 316, 187, 129, 20, "None", 10, false, true},
    {"NextWinnowText", "QLabel", 4, "Panel", 316, 205, 129, 20, "None Scheduled", 10, false, true},
    {"ArchivingGroup", "QGroupBox", 5, "Panel", 34, 122, 432, 135, "Archiving Options", 10, true, true},
};

// Only the labels named here must be right-aligned; every other QLabel in the table must be
// left-aligned.
const char* kRightAligned[] = {"MaxSizeText", "TimeoutText", "StaticText3", "StaticText4",
                               "WinnowURLText", "WinnowURLText1", "LastWinnowLabel", "NextWinnowLabel"};

/// A caption as it shows, without the "&" that marks its letter.
QString Plain(QString caption) { return caption.remove(QLatin1Char('&')); }

// Returns the text the table compares with a row's caption. Group boxes are tested before the
// generic button case, and the QAbstractButton case covers check boxes, radio buttons and push
// buttons alike. Any other class, such as UpDownArrows or QFrame, yields an empty string, which
// matches its empty caption in the table.
QString Caption(QWidget* control) {
  if (auto* box = qobject_cast<QGroupBox*>(control)) return box->title();
  if (auto* label = qobject_cast<QLabel*>(control)) return Plain(label->text());
  if (auto* field = qobject_cast<QLineEdit*>(control)) return field->text();
  if (auto* button = qobject_cast<QAbstractButton*>(control)) return Plain(button->text());
  if (auto* menu = qobject_cast<QComboBox*>(control)) return menu->currentText();
  return "";
}

// Compares each table row with the built window: class, parent, frame, caption, enabled state,
// visibility, font, caption fit and label alignment.
TEST_F(PreferencesWindowTest, EveryControlAsTheTableHasIt) {
  // Frames are measured against this content widget rather than the top-level window, so the menu
  // bar's height does not shift the expected coordinates.
  QWidget* window = Shown()->findChild<QWidget*>(PreferencesWindow::kContentName);  // below the menu bar
  ASSERT_NE(window, nullptr);
  auto* panel = Find<QTabWidget>("PreferencesPanel");
  ASSERT_EQ(panel->parentWidget(), window);
  EXPECT_EQ(panel->geometry(), QRect(20, 14, 460, 257));
  // The table's rows plus the tab panel itself make 74 controls; adding or removing a control
  // means updating this count as well as the table.
  EXPECT_EQ(std::size(kControls) + 1, 74u);

  for (const Row& row : kControls) {
    // Tags each failure with the control's name, because the loop keeps going past non-fatal
    // failures.
    SCOPED_TRACE(row.name);
    QWidget* control = window->findChild<QWidget*>(row.name);
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(control->inherits(row.kind)) << control->metaObject()->className();
    // The row's tab is 1-based, so tab 1 is page index 0.
    QWidget* page = panel->widget(row.tab - 1);
    // The "Panel" parent means the tab's page widget itself; any other name is looked up as a
    // sibling control, usually a group box.
    QWidget* parent = std::string(row.parent) == "Panel" ? page : window->findChild<QWidget*>(row.parent);
    EXPECT_EQ(control->parentWidget(), parent);
    // Controls parented to a group box must still sit on the row's tab page, so a group box on the
    // wrong page fails here too.
    EXPECT_TRUE(page->isAncestorOf(control));
    // Maps the control's origin into content coordinates. For example, AdminEmail, inside
    // AdminInfoBox, must come out at 48,85 with size 216 x 19.
    EXPECT_EQ(QRect(control->mapTo(window, QPoint(0, 0)), control->size()),
              QRect(row.left, row.top, row.width, row.height));
    EXPECT_EQ(Caption(control), row.caption);
    EXPECT_EQ(control->isEnabled(), row.enabled);
    // Checked against the page rather than the screen, so controls on tabs that are not current
    // still pass.
    EXPECT_TRUE(control->isVisibleTo(page));
    // The desktop's font at the recorded size, a pixel per point; a caption
    // that would not fit whole gives up a pixel or two.
    const QFont font = control->font();
    EXPECT_EQ(font.bold(), row.bold);
    // With a recorded size of 11, any pixel size from 9 to 11 passes.
    EXPECT_LE(font.pixelSize(), row.size);
    EXPECT_GE(font.pixelSize(), row.size - 2);
    if (qobject_cast<QLabel*>(control) || qobject_cast<QGroupBox*>(control)) {
      // Labels and group boxes must fit their caption's width in the font they use. Trimming drops
      // the trailing space of captions such as "Update every ".
      EXPECT_LE(QFontMetrics(font).horizontalAdvance(QString(row.caption).trimmed()), row.width);
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      // For buttons, the size hint includes the check or radio indicator as well as the text, so
      // the whole control must fit the recorded width.
      EXPECT_LE(button->sizeHint().width(), row.width);
    }
    if (auto* label = qobject_cast<QLabel*>(control)) {
      // A linear search by name over the short right-aligned list.
      const bool right = std::find_if(std::begin(kRightAligned), std::end(kRightAligned), [&](const char* name) {
                           return std::string(name) == row.name;
                         }) != std::end(kRightAligned);
      // Only the horizontal bits are compared, so vertical alignment is free.
      EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, right ? Qt::AlignRight : Qt::AlignLeft);
    }
  }
}

// The two popup menus must list their items in exactly this order.
TEST_F(PreferencesWindowTest, ItemsOfThePopupMenus) {
  auto* level = Find<QComboBox>("LogLevelMenu");
  QStringList levels;
  for (int i = 0; i < level->count(); ++i) levels << level->itemText(i);
  EXPECT_EQ(levels, QStringList({"Off", "Basic", "Verbose", "Debug"}));
  auto* frequency = Find<QComboBox>("WinnowFrequency");
  // The frequency menu must offer 24 items, "1" through "24", with item i showing i + 1.
  ASSERT_EQ(frequency->count(), 24);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(frequency->itemText(i), QString::number(i + 1));
}

TEST_F(PreferencesWindowTest, FrameTabsAndPlacement) {
  // Get() returns the single shared window; it is fetched here without being shown first.
  PreferencesWindow* window = PreferencesWindow::Get();
  EXPECT_FALSE(window->isVisible());  // built hidden
  EXPECT_EQ(PreferencesWindow::Get(), window);  // one instance
  EXPECT_EQ(window->windowTitle(), "Quorvane Preferences");
  // Fixed: the menu bar over a content area of 500 x 291.
  auto* bar = window->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  // The menu bar must carry seven top-level menus.
  EXPECT_EQ(bar->actions().size(), 7);
  // The window's fixed height is the 291-pixel content area plus whatever height the menu bar asks
  // for on this platform.
  EXPECT_EQ(window->minimumSize(), QSize(500, 291 + bar->sizeHint().height()));
  // Equal minimum and maximum sizes make the window non-resizable.
  EXPECT_EQ(window->maximumSize(), window->minimumSize());
  EXPECT_EQ(window->findChild<QWidget*>(PreferencesWindow::kContentName)->size(), QSize(500, 291));
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  // The distance between the window's centre and the centre of the primary screen's available
  // area; up to 2 pixels in total are allowed for rounding.
  const QPoint offCentre =
      window->geometry().center() - QGuiApplication::primaryScreen()->availableGeometry().center();
  EXPECT_LE(offCentre.manhattanLength(), 2);

  auto* panel = Find<QTabWidget>("PreferencesPanel");
  QStringList tabs;
  // Tab texts may carry "&" mnemonics, so they are compared without them.
  for (int i = 0; i < panel->count(); ++i) tabs << Plain(panel->tabText(i));
  EXPECT_EQ(tabs, QStringList({"General", "Virus", "Spam", "Winnow", "Logging/Archiving"}));
  // The General tab is the current one at open, and the tab bar's font is bold at 11 pixels.
  EXPECT_EQ(panel->currentIndex(), 0);
  EXPECT_TRUE(panel->tabBar()->font().bold());
  EXPECT_EQ(panel->tabBar()->font().pixelSize(), 11);
}

// Checks that each parent's children are stacked in the table's build order, since Qt lists
// children in stacking order with later ones on top.
TEST_F(PreferencesWindowTest, BuildOrderGivesDrawingOrder) {
  PreferencesWindow* window = PreferencesWindow::Get();
  // The tab panel is built first, and the table's rows follow in their listed order.
  std::vector<std::string> built{"PreferencesPanel"};
  for (const Row& row : kControls) built.emplace_back(row.name);

  // Within each parent, later controls lie over earlier ones.
  for (QWidget* parent : window->findChildren<QWidget*>()) {
    std::vector<std::string> stacked, expected;
    // Collects this parent's children in stacking order, keeping only names from the build list
    // and skipping Qt's internal children.
    for (QObject* child : parent->children()) {
      if (std::find(built.begin(), built.end(), child->objectName().toStdString()) != built.end()) {
        stacked.push_back(child->objectName().toStdString());
      }
    }
    // The expected order is the build list filtered down to the names this parent actually holds.
    for (const std::string& name : built) {
      if (std::find(stacked.begin(), stacked.end(), name) != stacked.end()) expected.push_back(name);
    }
    EXPECT_EQ(stacked, expected) << parent->objectName().toStdString();
  }
}

/// The name of the control that has the keyboard focus; the tab panel for
/// its row of tabs.
std::string FocusName() {
  // Returns "(none)" when no widget has the focus, so the comparisons fail with a readable name
  // instead of crashing.
  QWidget* focus = QApplication::focusWidget();
  if (focus == nullptr) return "(none)";
  // Focus on a QTabBar is reported under its parent's name, the tab panel, which is what the tests
  // expect.
  if (qobject_cast<QTabBar*>(focus) != nullptr) return focus->parentWidget()->objectName().toStdString();
  return focus->objectName().toStdString();
}

// Walks each page with Tab and checks the order in which the focus reaches its controls, then
// checks Backtab and the arrow key on the tabs.
TEST_F(PreferencesWindowTest, TabReachesEveryControlInReadingOrderFromTheFirstWhichHasTheFocusAtOpen) {
  // Every control enabled: a Can Spam score, Winnow downloads on with an address.
  Vars::Prefs().Set("Can_Spam_Score", int32_t{15});
  Vars::Prefs().Set("Winnow_Downloads_Enabled", true);
  Vars::Prefs().Set("Winnow_URL", "http://rules.example.org/GetWinnowRules.php?id=7");
  // A radio group is one stop, at its selected button.
  Vars::Prefs().Set("Infected_Action", "Quarantine");
  Vars::Prefs().Set("AutoUpdate", "Off");
  Vars::Prefs().Set("Suspicious_Action", "Deliver");
  Vars::Prefs().Set("Spam_Action", "Mark");
  PreferencesWindow* window = PreferencesWindow::Get();
  // The focus is placed at build time, before the window is shown.
  ASSERT_NE(window->focusWidget(), nullptr) << "built with the focus on its first control";
  // A focus widget whose parent is the tab panel is the panel's tab bar.
  EXPECT_EQ(window->focusWidget()->parentWidget(), Find<QTabWidget>("PreferencesPanel"));
  Shown();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_EQ(FocusName(), "PreferencesPanel") << "the first control has the focus when the window opens";
  // This attribute makes Qt draw the focus indicator, so the keyboard focus is visible at open.
  EXPECT_TRUE(window->testAttribute(Qt::WA_KeyboardFocusChange)) << "and shows it";

  // Each tab's controls as they read, left to right and top to bottom, a
  // group box's controls together; Tab goes round them and back to the tabs.
  const std::vector<std::vector<std::string>> tabs = {
      {"AdminEmail", "VirusScanOn", "SpamScanOn", "Skip_SMTPAuth", "Skip_Relays", "MaxSizeArrows", "TimeOutArrows"},
      {"QuarantineInfected", "AutoUpdateOff", "DeliverSuspicious", "NotifyVirusUpdates", "NotifyVirusErrors",
       "NotifyInfected", "NotifySuspicious"},
      {"SpamScoreUpDown", "CanSpamUpDown", "BounceSpam", "MarkAndDeliver", "SpamReportToAdmin", "ReportSpam",
       "LearnSpamTraps", "UseBayes", "BayesAutoLearn", "UseAutoWhitelist"},
      {"WinnowEnabled", "WinnowURL", "WinnowFrequency", "NotifyWinnowUpdates", "NotifyWinnowErrors",
       "UpdateWinnowButton"},
      {"LogLevelMenu", "LineEndings", "EmailLogs"},
  };
  auto* panel = Find<QTabWidget>("PreferencesPanel");
  // Each pass expects the page that the previous pass's Right key brought up.
  for (size_t tab = 0; tab < tabs.size(); ++tab) {
    SCOPED_TRACE(panel->tabText(static_cast<int>(tab)).toStdString());
    ASSERT_EQ(panel->currentIndex(), static_cast<int>(tab));
    std::vector<std::string> reached;
    // One more press than the page has controls: the last press must bring the focus back to the
    // tabs. The General page's seven controls, for example, take eight presses.
    for (size_t press = 0; press <= tabs[tab].size(); ++press) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      reached.push_back(FocusName());
    }
    std::vector<std::string> want = tabs[tab];
    want.push_back("PreferencesPanel");
    EXPECT_EQ(reached, want);
    // Shift+Tab goes the other way.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(FocusName(), tabs[tab].back());
    // Tab from the last control returns the focus to the tab bar, where the Right key works.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The arrow key on the tabs brings the next tab.
    ASSERT_EQ(FocusName(), "PreferencesPanel");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
  }
}

// Checks that the arrow keys move the choice within a radio group and store it at once, while Tab
// and Backtab move between groups.
TEST_F(PreferencesWindowTest, InARadioGroupTheArrowKeysChooseAndTabLeavesTheGroup) {
  PreferencesWindow* window = Shown();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // The window opens with the focus on the tab bar, so Right turns to the Virus page and Tab
  // enters it.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);  // the Virus tab
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(FocusName(), "QuarantineInfected") << "the selected button of the first group";
  // One key press, the control expected to hold the focus afterwards, and the preference name and
  // text value expected to be stored.
  struct Step {
    Qt::Key key;
    const char* focus;   // after the key
    const char* key_stored;
    const char* stored;
  };
  // Tabbing into the auto-update group lands on its checked button, which is "On" at this point.
  // The Backtab step must return to "Off", the button chosen earlier in that group.
  const Step steps[] = {
      {Qt::Key_Up, "DeleteInfected", "Infected_Action", "Delete"},
      {Qt::Key_Down, "QuarantineInfected", "Infected_Action", "Quarantine"},
      {Qt::Key_Tab, "AutoUpdateOn", "AutoUpdate", "On"},
      {Qt::Key_Right, "AutoUpdateOff", "AutoUpdate", "Off"},
      {Qt::Key_Tab, "QuarantineSuspicious", "Suspicious_Action", "Quarantine"},
      {Qt::Key_Down, "DeliverSuspicious", "Suspicious_Action", "Deliver"},
      {Qt::Key_Backtab, "AutoUpdateOff", "AutoUpdate", "Off"},
  };
  // Each step sends its key to whatever widget holds the focus at that moment.
  for (const Step& step : steps) {
    SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
    QTest::keyClick(QApplication::focusWidget(), step.key);
    EXPECT_EQ(FocusName(), step.focus);
    EXPECT_EQ(Vars::Prefs().GetText(step.key_stored), step.stored);
  }
  // Each group keeps its own choice.
  for (const char* chosen : {"QuarantineInfected", "AutoUpdateOff", "DeliverSuspicious"}) {
    EXPECT_TRUE(Find<QRadioButton>(chosen)->isChecked()) << chosen;
  }
}

// Checks that Ctrl+Tab and Ctrl+Shift+Tab turn pages from several kinds of focused control.
TEST_F(PreferencesWindowTest, CtrlTabTurnsThePagesWhereverTheFocusIs) {
  // WinnowFrequency is disabled with fresh-start preferences, and a disabled control cannot take
  // the focus.
  Vars::Prefs().Set("Winnow_Downloads_Enabled", true);  // the frequency popup takes the focus
  PreferencesWindow* window = Shown();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  auto* panel = Find<QTabWidget>("PreferencesPanel");
  // The row of tabs, a field, the arrows, both popup menus, a check box.
  for (const char* name : {"PreferencesPanel", "AdminEmail", "MaxSizeArrows", "LogLevelMenu", "WinnowFrequency",
                           "UseBayes"}) {
    SCOPED_TRACE(name);
    QWidget* control = std::string(name) == "PreferencesPanel" ? panel->tabBar() : Find<QWidget>(name);
    // For the tab bar, the test starts from the last page, so Ctrl+Tab must wrap around to the
    // first.
    if (control == panel->tabBar()) {
      panel->setCurrentIndex(4);  // the last page: the next is the first
    } else {
      // Other controls need their own page current before they can take the focus.
      ShowTabOf(control);
    }
    control->setFocus();
    // Setting the focus on a shown window can land asynchronously, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return control->hasFocus(); }));
    const int page = panel->currentIndex();
    QTest::keyClick(control, Qt::Key_Tab, Qt::ControlModifier);
    // The page index wraps with the modulo: from page 4 of 5, (4 + 1) % 5 gives 0.
    EXPECT_EQ(panel->currentIndex(), (page + 1) % panel->count());
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // The focus must not stay on a control of the page just hidden.
    EXPECT_TRUE(QApplication::focusWidget()->isVisible()) << "the focus stays in sight";
    // Shift+Tab comes as Backtab.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(panel->currentIndex(), page);
  }
}

/// The key of the letter a caption marks (0 when it marks none).
QKeyCombination LetterOf(const QString& caption) {
  // QKeySequence::mnemonic returns Alt plus the letter after "&" in the text, or an empty sequence
  // when there is none; a combined value of 0 stands for "no letter".
  const QKeySequence letter = QKeySequence::mnemonic(caption);
  return letter.isEmpty() ? QKeyCombination::fromCombined(0) : letter[0];
}

// For each tab, presses its mnemonic, checks that the visible mnemonics don't clash and that
// keyboard-taking controls have one, then presses each control's mnemonic.
TEST_F(PreferencesWindowTest, AltAndALetterTakesTheKeyboardToEveryTabAndToEveryControlWhoseCaptionHasOne) {
  // Every control enabled; a download from this address fails at once.
  Vars::Prefs().Set("Can_Spam_Score", int32_t{15});
  Vars::Prefs().Set("Winnow_Downloads_Enabled", true);
  Vars::Prefs().Set("Winnow_URL", "http://127.0.0.1:1/GetWinnowRules.php?id=7");
  PreferencesWindow* window = Shown();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  auto* panel = Find<QTabWidget>("PreferencesPanel");
  // The controls whose captions leave no letter free.
  const std::set<std::string> without = {"AutoUpdateOff", "SpamScoreUpDown", "CanSpamUpDown"};
  const std::set<ControlKind> takeTheKeyboard = {ControlKind::TextField, ControlKind::CheckBox,
                                                 ControlKind::RadioButton, ControlKind::Arrows,
                                                 ControlKind::PopupMenu, ControlKind::PushButton};
  for (int tab = 0; tab < panel->count(); ++tab) {
    SCOPED_TRACE(Plain(panel->tabText(tab)).toStdString());
    // Pressed on the currently focused widget; the page must then be current.
    const QKeyCombination tabLetter = LetterOf(panel->tabText(tab));
    QTest::keyClick(QApplication::focusWidget(), tabLetter.key(), tabLetter.keyboardModifiers());
    ASSERT_EQ(panel->currentIndex(), tab) << "the tab's letter brings its page";

    // The letters shown together are unique: the menu titles', the tabs' and
    // those of the page's controls.
    std::map<int, std::string> owners;
    // Keys owners by the combined key value; a failed emplace means the letter is already taken,
    // and both owners are reported.
    const auto own = [&](QKeyCombination letter, const std::string& owner) {
      const auto [at, added] = owners.emplace(letter.toCombined(), owner);
      EXPECT_TRUE(added) << owner << " and " << at->second << " share a letter";
    };
    // The menu bar's titles and all five tabs stay visible whichever page is current, so they
    // count against every page.
    for (QAction* title : window->findChild<QMenuBar*>()->actions()) {
      own(LetterOf(title->text()), title->objectName().toStdString());
    }
    for (int other = 0; other < panel->count(); ++other) own(LetterOf(panel->tabText(other)), "tab");
    // Each control that takes the keyboard has a letter, its own or its label's.
    std::map<std::string, QKeyCombination> letters;
    for (const ControlRecord& record : preferences::ControlRecords()) {
      if (record.tab != tab + 1) continue;
      QWidget* control = Find<QWidget>(record.name);
      // A button carries its own letter in its text.
      if (auto* button = qobject_cast<QAbstractButton*>(control)) letters[record.name] = LetterOf(button->text());
      // A label with a buddy gives its letter to the buddy control, which is how arrows, text
      // fields and popup menus get one. This assignment runs after the button case, so a buddy
      // entry overwrites the button's own.
      if (auto* label = qobject_cast<QLabel*>(control); label != nullptr && label->buddy() != nullptr) {
        letters[label->buddy()->objectName().toStdString()] = LetterOf(label->text());
      }
    }
    for (const ControlRecord& record : preferences::ControlRecords()) {
      if (record.tab != tab + 1 || !takeTheKeyboard.count(record.kind)) continue;
      // A control counts as lettered only if it has an entry and that entry is non-zero.
      const bool has = letters.count(record.name) && letters[record.name].toCombined() != 0;
      EXPECT_EQ(has, !without.count(record.name)) << record.name;
    }
    for (const auto& [name, letter] : letters) {
      // Controls without a letter are left out, so their shared zero value does not register as a
      // clash.
      if (letter.toCombined() != 0) own(letter, name);
    }

    // Each letter takes the keyboard to its control and ticks a check box or
    // chooses a radio button; a push button's presses it.
    for (const auto& [name, letter] : letters) {
      if (letter.toCombined() == 0) continue;
      SCOPED_TRACE(name);
      auto* control = Find<QWidget>(name.c_str());
      auto* button = qobject_cast<QAbstractButton*>(control);
      // The checked state is recorded before the key press so that the toggle and its reversal can
      // be checked against it.
      const bool checked = button != nullptr && button->isChecked();
      std::optional<QSignalSpy> clicks;
      // The spy is built in place inside the optional because QSignalSpy cannot be copied, and
      // only buttons have the clicked signal.
      if (button != nullptr) clicks.emplace(button, &QAbstractButton::clicked);
      QTest::keyClick(QApplication::focusWidget(), letter.key(), letter.keyboardModifiers());
      if (qobject_cast<QPushButton*>(control) != nullptr) {
        // A push button's mnemonic clicks it once without any focus check. The job it starts must
        // finish before the next letter is pressed.
        EXPECT_TRUE(QTest::qWaitFor([&] { return clicks->size() == 1; })) << "pressed";
        platform::JoinJobs();  // the download it started
        continue;
      }
      EXPECT_EQ(QApplication::focusWidget(), control);
      if (qobject_cast<QCheckBox*>(control) != nullptr) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return button->isChecked() != checked; })) << "ticked or cleared";
        // Pressing the letter again while the box has the focus restores its original state, so
        // the controls are left as they were found.
        QTest::keyClick(control, letter.key(), letter.keyboardModifiers());  // and back
        EXPECT_TRUE(QTest::qWaitFor([&] { return button->isChecked() == checked; }));
      } else if (qobject_cast<QRadioButton*>(control) != nullptr) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return button->isChecked(); })) << "chosen";
      }
    }
  }
}

// Checks that arrow and page keys on focused UpDownArrows change the shown value and the stored
// preference.
TEST_F(PreferencesWindowTest, TheArrowKeysAndPageKeysStepTheArrowsAsAClickDoes) {
  PreferencesWindow* window = Shown();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // One key press on a set of arrows, with the value label's expected text and the preference's
  // expected integer afterwards.
  struct Step {
    const char* arrows;
    Qt::Key key;
    const char* label;
    const char* shown;  // after the key
    const char* key_stored;
    int64_t stored;
  };
  // Per these values, the Up and PageUp keys on the size arrows both add 256k (5120 to 5376 to
  // 5632), and Down and PageDown step back. The stored size is in bytes, for example 5376 * 1024.
  // The timeout steps by 10 seconds per key.
  const Step steps[] = {
      {"MaxSizeArrows", Qt::Key_Up, "MaxSizeValue", "5376k", "MaxScanSize", 5376 * 1024},
      {"MaxSizeArrows", Qt::Key_PageUp, "MaxSizeValue", "5632k", "MaxScanSize", 5632 * 1024},
      {"MaxSizeArrows", Qt::Key_Down, "MaxSizeValue", "5376k", "MaxScanSize", 5376 * 1024},
      {"MaxSizeArrows", Qt::Key_PageDown, "MaxSizeValue", "5120k", "MaxScanSize", 5120 * 1024},
      {"TimeOutArrows", Qt::Key_Up, "TimeOutValue", "40 secs", "VirusTimeout", 40},
      {"TimeOutArrows", Qt::Key_PageUp, "TimeOutValue", "50 secs", "VirusTimeout", 50},
      {"TimeOutArrows", Qt::Key_Down, "TimeOutValue", "40 secs", "VirusTimeout", 40},
      {"TimeOutArrows", Qt::Key_PageDown, "TimeOutValue", "30 secs", "VirusTimeout", 30},
  };
  // Steps run in order, and each one starts from the value the previous step left.
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.arrows) + " " + QKeySequence(step.key).toString().toStdString());
    // Reached by Tab, as the administrator does.
    for (int press = 0; press < 12 && FocusName() != step.arrows; ++press) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(FocusName(), step.arrows);
    // A single screenshot, taken just before the first key, records how the arrows show the focus.
    if (step.key == Qt::Key_Up && std::string(step.arrows) == "MaxSizeArrows") {
      QDir().mkpath(QString(QV_BINARY_DIR) + "/screenshots");
      EXPECT_TRUE(window->grab().save(QString(QV_BINARY_DIR) + "/screenshots/preferences-arrows-focus.png"));
    }
    QTest::keyClick(QApplication::focusWidget(), step.key);
    EXPECT_EQ(Text(step.label).toStdString(), step.shown);
    EXPECT_EQ(Vars::Prefs().GetInt(step.key_stored), step.stored);
  }
  // The Spam tab's arrows take the keys too.
  ShowTabOf(Find<UpDownArrows>("SpamScoreUpDown"));
  Find<UpDownArrows>("SpamScoreUpDown")->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([] { return FocusName() == "SpamScoreUpDown"; }));
  const QString before = Text("SpamThresholdText");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_NE(Text("SpamThresholdText"), before);
  // Changing the spam score must set the window's flag for a spamd restart.
  EXPECT_TRUE(window->spamd_needs_restart);
}

// Saves one picture of each page under the build directory, with Winnow data filled in.
TEST_F(PreferencesWindowTest, ScreenshotOfEachTab) {
  Vars::Prefs().Set("Winnow_URL", "http://rules.example.org/GetWinnowRules.php?id=7");
  Vars::Prefs().Set("Winnow_Downloads_Enabled", true);
  // Sets the last and next update times so both date labels have text to show.
  Vars::Prefs().Set("Winnow_Last_Update", platform::LocalDateTime{2026, 12, 24, 22, 45, 0, 358}.TotalSeconds());
  Vars::Prefs().Set("Winnow_Next_Update", platform::LocalDateTime{2027, 12, 31, 23, 59, 0, 365}.TotalSeconds());
  PreferencesWindow* window = Shown();
  window->activateWindow();  // the focus shows, on the row of tabs
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // Each label's text width in its own font must fit its width.
  for (const char* name : {"LastWinnowText", "NextWinnowText"}) {  // the longest dates fit
    auto* label = Find<QLabel>(name);
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << name;
  }
  auto* panel = Find<QTabWidget>("PreferencesPanel");
  const QString folder = QString(QV_BINARY_DIR) + "/screenshots";
  QDir().mkpath(folder);
  // The file names follow the tab order, index for index.
  const char* names[] = {"general", "virus", "spam", "winnow", "logging"};
  for (int tab = 0; tab < panel->count(); ++tab) {
    panel->setCurrentIndex(tab);
    // Lets the newly current page lay out and paint before it is grabbed.
    QApplication::processEvents();
    ASSERT_TRUE(window->grab().save(folder + "/preferences-" + names[tab] + ".png"));
  }
}

}  // namespace
}  // namespace prefstest
