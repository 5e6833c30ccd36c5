// Tests of the Winnow tab: the schedule rules of the frequency popup and the
// downloads switch, the shown times, and the download button's state.
#include <QDir>
#include <QLocale>
#include <QScopeGuard>

#include "preferences_fixture.h"
#include "spam/winnow.h"
#include "ui/preferences/focus_keeping_button.h"

namespace prefstest {
namespace {

// A well-formed http address with a query string; the address cases below treat it as one that
// enables the download button.
constexpr const char* kValidURL = "http://rules.example.org/GetWinnowRules.php?id=7";

class WinnowTabTest : public PreferencesWindowTest {
 protected:
  // The fixture's manual clock does not move, so values such as now + 60000 can be compared
  // exactly.
  double Now() { return clock.Now().TotalSeconds(); }
  // Builds the text the tab is expected to show for a time: the locale's short date, " @ ", and
  // then the locale's short time.
  static QString DateText(double seconds) {
    const auto when = platform::LocalDateTime::FromTotalSeconds(seconds);
    return QLocale().toString(QDate(when.year, when.month, when.day), QLocale::ShortFormat) + " @ " +
           QLocale().toString(QTime(when.hour, when.minute, when.second), QLocale::ShortFormat);
  }
  double Next() { return Vars::Prefs().GetNumber("Winnow_Next_Update"); }
};

// Every case starts with frequency 4 and then either ticks the switch or picks a popup item. For
// example, with the last download at T (10:00 on the previous day) and 6 chosen, the next time
// becomes T + 6 h. That is still before the clock's time, so the tab shows "Pending..." rather
// than a date.
TEST_F(WinnowTabTest, ScheduleFollowsTheSwitchAndTheFrequency) {
  const double now = Now();
  // The day before the manual clock's day, at 10:00.
  const double yesterdayTen = platform::LocalDateTime{2026, 3, 1, 10, 0, 0, 60}.TotalSeconds();
  struct Case {
    const char* name;
    double last;      // -1: no download ever succeeded
    bool enabled;     // downloads on before
    double next;      // stored before
    const char* act;  // "tick" the switch, or the popup item chosen
    double wantNext;
    bool wantEnabled;
    const char* shown;  // "" for the date text of wantNext
  } cases[] = {
      {"first switch-on waits 60000 seconds", -1, false, -1, "tick", now + 60000, true, ""},
      {"first switch-off also moves the next time", -1, true, -1, "tick", now + 60000, false, "None Scheduled"},
      {"another frequency without a download: due at once", -1, true, -1, "2", now, true, ""},
      {"a new frequency counts from the last download", yesterdayTen, true, yesterdayTen + 4 * 3600, "6",
       yesterdayTen + 6 * 3600, true, "Pending..."},
      {"switching off after a download keeps the next time", yesterdayTen, true, now + 100, "tick", now + 100, false,
       "None Scheduled"},
      {"switching on after a download keeps it too", yesterdayTen, false, now + 100, "tick", now + 100, true, ""},
      {"item 1 after a download at T: T + 3600", yesterdayTen, false, -1, "1", yesterdayTen + 3600, false,
       "None Scheduled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vars::Prefs().Set("Winnow_Last_Update", c.last);
    Vars::Prefs().Set("Winnow_Downloads_Enabled", c.enabled);
    Vars::Prefs().Set("Winnow_Next_Update", c.next);
    // The same stored frequency in every case keeps the popup showing "4" before the action.
    Vars::Prefs().Set("Winnow_Frequency", int32_t{4});
    // The trigger is set to match the stored switch, so the checks below can show that both change
    // together.
    Setup::WinnowTrigger.SetEnabled(c.enabled);
    Shown();
    auto* frequency = Find<QComboBox>("WinnowFrequency");
    EXPECT_EQ(frequency->currentText(), "4");
    EXPECT_EQ(frequency->isEnabled(), c.enabled);
    if (std::string(c.act) == "tick") {
      Click("WinnowEnabled");
    } else {
      // The popup is disabled while downloads are off, so it is enabled by hand to let a choice go
      // through. The test expects item i-1 to hold frequency i, so "1" selects index 0.
      frequency->setEnabled(true);
      frequency->setCurrentIndex(std::stoi(c.act) - 1);
      EXPECT_EQ(Vars::Prefs().Get("Winnow_Frequency"), PrefValue(int32_t{std::stoi(c.act)}));
    }
    EXPECT_EQ(Next(), c.wantNext);
    EXPECT_EQ(Vars::Prefs().GetBool("Winnow_Downloads_Enabled"), c.wantEnabled);
    EXPECT_EQ(Setup::WinnowTrigger.Enabled(), c.wantEnabled);
    // The popup's enabling is only checked after a tick, because in the other cases the test
    // enabled the popup itself.
    if (std::string(c.act) == "tick") {
      EXPECT_EQ(frequency->isEnabled(), c.wantEnabled);
    }
    // An empty expected text means the tab should show the date of the expected next time.
    EXPECT_EQ(Text("NextWinnowText"), *c.shown ? QString(c.shown) : DateText(c.wantNext));
    // A last time of -1 means no download has ever succeeded, and the tab shows "None".
    EXPECT_EQ(Text("LastWinnowText"), c.last == -1 ? QString("None") : DateText(c.last));
    delete PreferencesWindow::Get();
  }
}

// After the three keys are removed, loading stores their defaults and a next time of -1, and shows
// "None Scheduled". The notify-errors box reads the text "True" as ticked.
TEST_F(WinnowTabTest, LoadingGivesDefaultsAndStoresNothingElse) {
  for (const char* key : {"Winnow_Downloads_Enabled", "Winnow_URL", "Winnow_Frequency"}) Vars::Prefs().Remove(key);
  Vars::Prefs().Set("Winnow_Notify_Errors", "True");
  PreferencesWindow::Get();
  EXPECT_EQ(Vars::Prefs().Get("Winnow_Downloads_Enabled"), PrefValue(false));
  EXPECT_EQ(Vars::Prefs().Get("Winnow_URL"), PrefValue(""));
  EXPECT_EQ(Vars::Prefs().Get("Winnow_Frequency"), PrefValue(int32_t{4}));
  EXPECT_EQ(Vars::Prefs().Get("Winnow_Next_Update"), PrefValue(int32_t{-1}));
  EXPECT_TRUE(Find<QCheckBox>("NotifyWinnowErrors")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("NotifyWinnowUpdates")->isChecked());
  EXPECT_EQ(Text("NextWinnowText"), "None Scheduled");
  Click("NotifyWinnowUpdates");
  EXPECT_EQ(Vars::Prefs().Get("Winnow_Notify_Updates"), PrefValue(true));

  // A frequency outside the popup's items selects none and stays stored.
  delete PreferencesWindow::Get();
  // The key is stored after the old window is deleted; Find then builds a new window that reads
  // it. No popup item holds 30, so none is selected, and loading leaves the stored text unchanged.
  Vars::Prefs().Set("Winnow_Frequency", "30");
  EXPECT_EQ(Find<QComboBox>("WinnowFrequency")->currentIndex(), -1);
  EXPECT_EQ(Vars::Prefs().Get("Winnow_Frequency"), PrefValue("30"));
}

// With no download running, the button follows the address. http and https in any letter case with
// a "?" enable it, while ftp or a missing "?" disable it. While a download runs, the button keeps
// whatever state it had, except that an empty address turns it off.
TEST_F(WinnowTabTest, DownloadButtonFollowsTheAddress) {
  Shown();
  auto* field = Find<QLineEdit>("WinnowURL");
  auto* button = Find<QPushButton>("UpdateWinnowButton");
  EXPECT_FALSE(button->isEnabled());
  struct Case {
    const char* url;
    bool inProgress;
    bool enabledBefore;
    bool want;
  } cases[] = {
      {kValidURL, false, false, true},
      {"HTTP://RULES.EXAMPLE.ORG/GETWINNOWRULES.PHP?", false, false, true},
      {"https://rules.example.org/GetWinnowRules.php?id=7", false, false, true},
      {"ftp://rules.example.org/GetWinnowRules.php?id=7", false, true, false},
      {"http://rules.example.org/GetWinnowRules.php", false, true, false},
      {kValidURL, true, false, false},  // a download runs: left as it was
      {kValidURL, true, true, true},
      {"", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    States::WinnowUpdateInProgress = c.inProgress;
    // The starting state is set for each case, so the in-progress cases can show that a valid
    // address leaves false as false and true as true.
    button->setEnabled(c.enabledBefore);
    field->setText(c.url);
    // Every edit stores Winnow_URL at once, even when the address is not one that enables the
    // button.
    EXPECT_EQ(Vars::Prefs().Get("Winnow_URL"), PrefValue(c.url));
    EXPECT_EQ(button->isEnabled(), c.want);
  }
  States::WinnowUpdateInProgress = false;
  field->clear();
  ShowTabOf(field);
  QTest::keyClicks(field, kValidURL);
  EXPECT_EQ(Vars::Prefs().GetText("Winnow_URL"), kValidURL);
  EXPECT_TRUE(button->isEnabled());
  // Five backspaces remove "?id=7". With no "?" left, the address no longer enables the button.
  for (int i = 0; i < 5; ++i) QTest::keyClick(field, Qt::Key_Backspace);  // "?id=7" gone
  EXPECT_FALSE(button->isEnabled());
}

/// Records what a Winnow download shows and hands it on to the window.
class RecordingWinnowSurface : public WinnowSurface {
 public:
  // Records the call and then passes it on to the window, so the test can check both the order of
  // calls and the button's resulting state.
  void SetUpdateWinnowButtonEnabled(bool enabled) override {
    Record(enabled ? "button on" : "button off");
    PreferencesWindow::PostWinnowButtonEnabled(enabled);
  }
  void UpdateWinnowInfo() override {
    Record("info");
    PreferencesWindow::PostUpdateWinnowInfo();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Appends under mutex_, which Calls also takes, so a download job adding entries and the test
  // reading them never touch the vector at the same time.
  void Record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A refused connection ends the download quickly. The surface must see the button turned off,
// turned back on, then an info refresh, and a failed download must leave the last time at "None".
// Later posts must be ignored while the window is hidden and applied while it is shown.
TEST_F(WinnowTabTest, ButtonStartsADownloadThatRefreshesTheVisibleTab) {
  auto surface = std::make_shared<RecordingWinnowSurface>();
  WinnowSurface::Install(surface);
  // Nothing listens on port 1: the download fails at once.
  Vars::Prefs().Set("Winnow_URL", "http://127.0.0.1:1/GetWinnowRules.php?id=7");
  Shown();
  auto* button = Find<FocusKeepingButton>("UpdateWinnowButton");
  ASSERT_TRUE(button->IsOn());
  Click(button);
  // Waiting for the jobs makes the recorded calls complete. The button itself changes only when
  // the posted calls run, hence the qWaitFor below.
  platform::JoinJobs();
  EXPECT_EQ(surface->Calls(), (std::vector<std::string>{"button off", "button on", "info"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->IsOn(); }, 60000));
  EXPECT_EQ(Text("LastWinnowText"), "None");  // a failed download changes no time
  WinnowSurface::Install(nullptr);

  // While the window is hidden, a download's calls leave it alone.
  PreferencesWindow::Get()->hide();
  PreferencesWindow::PostWinnowButtonEnabled(false);
  // Giving the event loop 50 ms lets a posted call run if it was going to. The button still being
  // on shows the hidden window ignored it.
  QTest::qWait(50);
  EXPECT_TRUE(button->IsOn());
  PreferencesWindow::Get()->show();
  PreferencesWindow::PostWinnowButtonEnabled(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !button->IsOn(); }, 60000));
  // An info refresh with a valid address and no download running turns the button back on.
  PreferencesWindow::PostUpdateWinnowInfo();  // a valid address with no download running
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->IsOn(); }, 60000));
}

TEST_F(WinnowTabTest, TheDownloadButtonKeepsTheFocusWhileItsDownloadRunsAndNoKeyPressesItThen) {
  auto surface = std::make_shared<RecordingWinnowSurface>();
  WinnowSurface::Install(surface);
  // The guard uninstalls the surface even when an ASSERT ends the test early.
  const auto uninstall = qScopeGuard([] { WinnowSurface::Install(nullptr); });
  // Nothing listens on port 1: the download fails at once.
  Vars::Prefs().Set("Winnow_URL", "http://127.0.0.1:1/GetWinnowRules.php?id=7");
  PreferencesWindow* window = Shown();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  auto* button = Find<FocusKeepingButton>("UpdateWinnowButton");
  ShowTabOf(button);
  button->setFocus();
  // Focus arrives through the event loop, so the test waits for it before pressing keys.
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }));

  // Space starts a download, which switches the button off and on again;
  // the focus stays on it all along.
  QTest::keyClick(button, Qt::Key_Space);
  platform::JoinJobs();
  const std::vector<std::string> oneDownload = {"button off", "button on", "info"};
  ASSERT_EQ(surface->Calls(), oneDownload);
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->IsOn(); }));
  EXPECT_EQ(QApplication::focusWidget(), button);

  // While a download runs the button is off and keeps the focus, and neither
  // Space nor a click presses it.
  PreferencesWindow::PostWinnowButtonEnabled(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !button->IsOn(); }));
  EXPECT_EQ(QApplication::focusWidget(), button);
  QTest::keyClick(button, Qt::Key_Space);
  QTest::mouseClick(button, Qt::LeftButton);
  platform::JoinJobs();
  // Unchanged calls show that neither the Space key nor the click started a second download while
  // the button was off.
  EXPECT_EQ(surface->Calls(), oneDownload) << "no second download";
  QDir().mkpath(QString(QV_BINARY_DIR) + "/screenshots");
  // Saves an image of the off-but-focused button under the build folder's screenshots directory.
  EXPECT_TRUE(window->grab().save(QString(QV_BINARY_DIR) + "/screenshots/preferences-winnow-button-off-focused.png"));
  PreferencesWindow::PostWinnowButtonEnabled(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->IsOn(); }));
  EXPECT_EQ(QApplication::focusWidget(), button);

  // Switched off once the focus has left it, it is disabled: Tab passes it by.
  PreferencesWindow::PostWinnowButtonEnabled(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !button->IsOn(); }));
  // Tab moves the focus away. Once the focus has gone, the off button is disabled.
  QTest::keyClick(button, Qt::Key_Tab);
  EXPECT_NE(QApplication::focusWidget(), button);
  EXPECT_FALSE(button->isEnabled());
  // Backtab from the next widget lands on NotifyWinnowErrors, which shows that the disabled button
  // is skipped in the tab order.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), Find<QCheckBox>("NotifyWinnowErrors"));
}

}  // namespace
}  // namespace prefstest
