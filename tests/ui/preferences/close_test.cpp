// Tests of loading and closing the preferences window: loading stores
// nothing back, closing (its close box or Escape, once no list or menu is
// open) saves the preferences and rewrites SpamAssassin's configuration (with
// the real spamd), and values with control bytes survive a save and a new
// start.
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QMenuBar>
#include <QPointer>

#include "platform/files.h"
#include "platform/process.h"
#include "preferences_fixture.h"
#include "spam/spamd.h"
#include "spam/spamd_config.h"

namespace prefstest {
namespace {

using namespace std::chrono_literals;

/// The dictionary as text pairs, for comparing two states of it.
std::vector<std::pair<std::string, std::string>> Entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : Vars::Prefs().Snapshot()) entries.emplace_back(key, value.ToText());
  return entries;
}

/// Saves the dictionary, empties it and loads it back as a new start does.
void SaveAndStartAgain() {
  ASSERT_TRUE(Setup::SavePrefs());
  Vars::Prefs().Clear();
  Setup::OpenPrefs();
}

TEST_F(PreferencesWindowTest, LoadingStoresNothingBackAndSetsNoFlag) {
  // Every value as text, as after a new start, with spellings in other cases.
  Vars::Prefs().Set("Winnow_URL", "http://rules.example.org/GetWinnowRules.php?id=7");
  Vars::Prefs().Set("Winnow_Downloads_Enabled", true);
  Vars::Prefs().Set("Winnow_Frequency", int32_t{6});
  Vars::Prefs().Set("Winnow_Last_Update", 3855000000.0);
  Vars::Prefs().Set("Can_Spam_Score", 12.5);
  Vars::Prefs().Set("Spam_Action", "Attach");
  Vars::Prefs().Set("Use_Bayes", int32_t{0});
  SaveAndStartAgain();
  Vars::Prefs().Remove("Spam_Threshold");
  Vars::Prefs().Set("SPAM_THRESHOLD", "6.5");
  const auto before = Entries();

  PreferencesWindow* window = Shown();
  EXPECT_EQ(Entries(), before);
  EXPECT_FALSE(window->spamd_needs_restart);
  EXPECT_EQ(Text("SpamThresholdText"), "6.5");
  EXPECT_TRUE(Find<QRadioButton>("DeliverAttachment")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("UseBayes")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("WinnowEnabled")->isChecked());
  EXPECT_EQ(Find<QComboBox>("WinnowFrequency")->currentText(), "6");
  EXPECT_TRUE(Find<QPushButton>("UpdateWinnowButton")->isEnabled());

  // A later fetch returns the same instance without loading it again.
  Find<QTabWidget>("PreferencesPanel")->setCurrentIndex(2);
  Find<QLabel>("SpamThresholdText")->setText("changed");
  EXPECT_EQ(PreferencesWindow::Get(), window);
  EXPECT_EQ(Text("SpamThresholdText"), "changed");
}

TEST_F(PreferencesWindowTest, CloseSavesAndBuildsAFreshWindowNextTime) {
  PreferencesWindow* window = Shown();
  Find<QTabWidget>("PreferencesPanel")->setCurrentIndex(3);
  Click("SpamReportToAdmin");  // no reload needed: the daemon is left alone
  ASSERT_FALSE(window->spamd_needs_restart);
  const fs::path localCf = Folders::RulesFolder() / spamd::kLocalCfName;
  fs::remove(localCf);
  QPointer<PreferencesWindow> closed = window;
  window->close();
  EXPECT_FALSE(window->spamd_needs_restart);
  platform::JoinJobs();  // the close started one
  EXPECT_TRUE(fs::exists(localCf));
  EXPECT_TRUE(fs::exists(Folders::SupportFolder() / Setup::kPrefsFileName));
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, 60000));  // discarded

  Vars::Prefs().Clear();
  Setup::OpenPrefs();
  EXPECT_EQ(Vars::Prefs().Get("Spam_Admin_Report"), PrefValue("True"));

  PreferencesWindow* fresh = PreferencesWindow::Get();
  EXPECT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->isVisible());
  EXPECT_FALSE(fresh->spamd_needs_restart);
  EXPECT_EQ(Find<QTabWidget>("PreferencesPanel")->currentIndex(), 0);
  EXPECT_TRUE(Find<QCheckBox>("SpamReportToAdmin")->isChecked());
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);  // no daemon was started
}

TEST_F(PreferencesWindowTest, EscapeClosesTheWindowAsItsCloseBoxDoesWhereverTheFocusIs) {
  struct Case {
    const char* focus;  // the control that has the focus
    bool barHolds;      // Alt was pressed alone: the menu bar holds the keyboard
  };
  const Case cases[] = {{"AdminEmail", false}, {"LogLevelMenu", false}, {"MaxSizeArrows", false},
                        {"AdminEmail", true}};
  int typed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + (c.barHolds ? ", the bar holding the keyboard" : ""));
    QPointer<PreferencesWindow> window = Shown();
    auto* control = Find<QWidget>(c.focus);
    ASSERT_TRUE(FocusOn(window, control));
    const std::string address = "admin" + std::to_string(++typed) + "@example.org";
    Find<QLineEdit>("AdminEmail")->setText(QString::fromStdString(address));
    if (c.barHolds) {
      QTest::keyClick(window, Qt::Key_Alt);
      ASSERT_TRUE(QTest::qWaitFor([&] { return window->findChild<QMenuBar*>()->hasFocus(); }));
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
      ASSERT_TRUE(QTest::qWaitFor([&] { return control->hasFocus(); })) << "the first Escape is the bar's";
      EXPECT_TRUE(window->isVisible());
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); })) << "closed and discarded";
    platform::JoinJobs();  // the close started one
    // Kept as on any close: saved.
    Vars::Prefs().Clear();
    Setup::OpenPrefs();
    EXPECT_EQ(Vars::Prefs().GetText("admin_email"), address);
  }
}

TEST_F(PreferencesWindowTest, EscapeInAnOpenListOrMenuClosesItAloneAndTheNextEscapeTheWindow) {
  Vars::Prefs().Set("Winnow_Downloads_Enabled", true);  // the frequency list takes the keyboard
  using Open = std::function<void(QWidget* window, QWidget* control)>;
  // A list opens as from the keyboard: its label's letter, then Alt+Down.
  const auto list = [](Qt::Key letter) -> Open {
    return [letter](QWidget* window, QWidget* control) {
      QTest::keyClick(window, letter, Qt::AltModifier);
      if (!QTest::qWaitFor([&] { return control->hasFocus(); })) return;
      QTest::keyClick(control, Qt::Key_Down, Qt::AltModifier);
    };
  };
  struct Case {
    const char* what;
    const char* control;  // the control that has the focus
    const char* pref;     // the setting the control holds (none: nullptr)
    Open open;
  };
  const Case cases[] = {
      {"the Level list", "LogLevelMenu", "Logging_Level", list(Qt::Key_L)},
      {"the Frequency list", "WinnowFrequency", "Winnow_Frequency", list(Qt::Key_R)},
      {"the field's context menu", "AdminEmail", "admin_email",
       [](QWidget*, QWidget* control) {
         // What the window system sends for the Menu key.
         QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(4, 4), control->mapToGlobal(QPoint(4, 4)));
         QCoreApplication::sendEvent(control, &menuKey);
       }},
      {"the bar's Edit menu", "AdminEmail", "admin_email",
       [](QWidget* window, QWidget*) { QTest::keyClick(window, Qt::Key_E, Qt::AltModifier); }},
  };
  // The Escape key goes where the keyboard's keys go while a popup is open:
  // to the popup's focus widget (else the popup), or as the window system
  // delivers it, to the popup's window.
  struct Delivery {
    const char* how;
    std::function<void(QWidget* popup)> escape;
  };
  const Delivery deliveries[] = {
      {"to the popup's focus widget",
       [](QWidget* popup) {
         QTest::keyClick(popup->focusWidget() != nullptr ? popup->focusWidget() : popup, Qt::Key_Escape);
       }},
      {"to the popup's window", [](QWidget* popup) { QTest::keyClick(popup->windowHandle(), Qt::Key_Escape); }},
  };
  // One case and delivery; a failed one ends there and the next goes on.
  const auto check = [&](const Case& c, const Delivery& d) {
    QPointer<PreferencesWindow> window = Shown();
    auto* control = Find<QWidget>(c.control);
    ASSERT_TRUE(FocusOn(window, control));
    const std::string stored = Vars::Prefs().GetText(c.pref);
    c.open(window, control);
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; })) << "open";
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_TRUE(popup->isVisible());
    auto* combo = qobject_cast<QComboBox*>(control);
    const int chosen = combo != nullptr ? combo->currentIndex() : -1;
    if (combo != nullptr) {
      // Another item highlighted: an Escape that chose it would show.
      ASSERT_TRUE(combo->view()->isVisible());
      QTest::keyClick(combo->view(), chosen + 1 < combo->count() ? Qt::Key_Down : Qt::Key_Up);
      ASSERT_NE(combo->view()->currentIndex().row(), chosen);
    }

    d.escape(popup);
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; })) << "closed";
    QCoreApplication::processEvents();
    ASSERT_FALSE(window.isNull()) << "the window stays";
    EXPECT_TRUE(window->isVisible());
    if (combo != nullptr) {
      EXPECT_FALSE(combo->view()->isVisible());
      EXPECT_EQ(combo->currentIndex(), chosen) << "the list's value stays";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->focusWidget() == control; }))
        << "the keyboard back on the control";
    // A window system gives the activation back from a closed popup; the
    // offscreen platform may leave no window active.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == window; }));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); })) << "the second Escape closes the window";
    platform::JoinJobs();  // the close started one
    EXPECT_EQ(Vars::Prefs().GetText(c.pref), stored);
  };
  for (const Case& c : cases) {
    for (const Delivery& d : deliveries) {
      SCOPED_TRACE(std::string(c.what) + ", Escape " + d.how);
      check(c, d);
      if (PreferencesWindow* left = PreferencesWindow::Existing()) delete left;
      platform::JoinJobs();
    }
  }
}

TEST_F(PreferencesWindowTest, ValuesWithControlBytesSurviveSaveAndNewStart) {
  const std::string url = "http://rules.example.org/GetWinnowRules.php?a=1\tb=2\x01";
  const std::string address = "Boss\t<boss@example.org>";
  const std::string longValue(40000, 'x');  // longer than a text field takes by default
  Vars::Prefs().Set("Winnow_URL", url);
  Vars::Prefs().Set("Old_Layout_Key", "line one\nline two\r\n\x1B[0m");
  Vars::Prefs().Set("Key\twith tab", "x");
  PreferencesWindow* window = Shown();
  auto* field = Find<QLineEdit>("AdminEmail");
  field->setText(QString::fromStdString(address));
  const auto before = Entries();
  window->close();
  platform::JoinJobs();

  Vars::Prefs().Clear();
  Setup::OpenPrefs();
  auto after = Entries();
  EXPECT_EQ(std::set(after.begin(), after.end()), std::set(before.begin(), before.end()));
  EXPECT_TRUE(fs::exists(Folders::SupportFolder() / Setup::kPrefsFileName));  // not set aside

  Shown();
  EXPECT_EQ(Find<QLineEdit>("WinnowURL")->text().toStdString(), url);
  Vars::Prefs().Set("Winnow_URL", longValue);
  delete PreferencesWindow::Get();
  Find<QLineEdit>("WinnowURL")->end(false);
  QTest::keyClick(Find<QLineEdit>("WinnowURL"), Qt::Key_Backspace);
  EXPECT_EQ(Vars::Prefs().GetText("Winnow_URL"), longValue.substr(1));
  EXPECT_EQ(Find<QLineEdit>("AdminEmail")->text().toStdString(), address);
}

// ---- The real spamd ---------------------------------------------------------

class RealSpamdCloseTest : public PreferencesWindowTest {
 protected:
  RealSpamdCloseTest() : PreferencesWindowTest(/*realClock=*/true) {}

  void SetUp() override {
    PreferencesWindowTest::SetUp();
    chmod(home.c_str(), 0755);  // readable by the SpamAssassin user
    spamd::find_spamassassin();
    ASSERT_TRUE(Setup::SpamAssassinInstalled.load()) << "SpamAssassin is not installed";
    spamd::spamd_save_config(false);
    ASSERT_TRUE(platform::WriteFileAtomic(Folders::RulesFolder() / "zz_test.cf", "dns_available no\n", 0644));
    spamd::spamd_start();
    Remember();
  }

  void TearDown() override {
    if (PreferencesWindow* window = PreferencesWindow::Existing()) delete window;
    platform::JoinJobs();
    spamd::spamd_stop();
    for (pid_t pid : pids_) {
      if (platform::ProcessExists(pid) && platform::ProcessName(pid).starts_with("spamd")) ::kill(pid, SIGKILL);
    }
    PreferencesWindowTest::TearDown();
  }

  /// The running daemon's id, remembered (with its children) for TearDown.
  int32_t Remember() {
    const int32_t pid = spamd::spamd_IsRunning();
    if (pid > 0) {
      pids_.insert(pid);
      for (pid_t child : spamd::DaemonChildren(pid)) pids_.insert(child);
    }
    return pid;
  }

  /// The X-Spam-Status header's "required=" figure for the GTUBE message.
  std::string RequiredScore() {
    platform::ProcessOptions options;
    options.stdinFile = fs::path(QV_SOURCE_DIR) / "tests/spam/data/gtube.eml";
    options.timeout = 60s;
    const auto result = platform::RunProcess(
        {Vars::SpamAssassinPath.Get() + "spamc", "-U", spamd::SocketPath().string(), "-x"}, options);
    const size_t at = result.output.find("required=");
    if (at == std::string::npos) return "<no answer: " + result.output + ">";
    return result.output.substr(at + 9, result.output.find_first_of(" \t\r\n", at) - at - 9);
  }

 private:
  std::set<pid_t> pids_;
};

TEST_F(RealSpamdCloseTest, ThresholdChangeReloadsTheDaemonAndAQuietCloseDoesNot) {
  const int32_t first = Remember();
  ASSERT_NE(first, 0) << platform::ReadWholeFile(spamd::DaemonLogPath()).value_or("");
  EXPECT_EQ(RequiredScore(), "5.0");

  PreferencesWindow* window = Shown();
  Arrow("SpamScoreUpDown", true);
  ASSERT_TRUE(window->spamd_needs_restart);
  window->close();
  EXPECT_FALSE(window->spamd_needs_restart);
  platform::JoinJobs();
  const int32_t reloaded = Remember();
  // A reload keeps the daemon's process and gives it the new score.
  EXPECT_EQ(reloaded, first);
  EXPECT_EQ(RequiredScore(), "5.5");

  // No spam change: local.cf is written again, the daemon keeps running.
  const fs::path localCf = Folders::RulesFolder() / spamd::kLocalCfName;
  fs::remove(localCf);
  Shown()->close();
  platform::JoinJobs();
  EXPECT_NE(platform::ReadWholeFile(localCf).value_or("").find("required_score 5.5\n"), std::string::npos);
  EXPECT_EQ(Remember(), reloaded);
  EXPECT_EQ(RequiredScore(), "5.5");
}

}  // namespace
}  // namespace prefstest
