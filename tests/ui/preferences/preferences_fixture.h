// preferences_fixture.h - a sandboxed data tree with the preferences a fresh
// start gives, a recording status window, the offscreen Qt application and
// helpers that drive the preferences window's controls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/clock.h"
#include "platform/jobs.h"
#include "spam/restart_thread.h"
#include "ui/preferences/preferences_window.h"
#include "ui/preferences/up_down_arrows.h"

/// Shows a setting's value in test failures as its kind and text.
inline void PrintTo(const PrefValue& value, std::ostream* out) {
  static const char* const kinds[] = {"text", "boolean", "integer", "number"};
  *out << kinds[static_cast<int>(value.kind())] << " \"" << value.ToText() << "\"";
}

namespace prefstest {

namespace fs = std::filesystem;

/// The one application object of the test binary, on the offscreen platform;
/// destroyed after the last test.
inline QApplication& App() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
  static int argc = 1;
  static char name[] = "test_preferences_window";
  static char* argv[] = {name, nullptr};
  struct Owner : ::testing::Environment {
    void TearDown() override { delete QCoreApplication::instance(); }
  };
  ::testing::AddGlobalTestEnvironment(new Owner);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  return *new QApplication(argc, argv);
}

/// Records the captions written to the status window.
class RecordingStatus : public StatusSurface {
 public:
  void SetCaption(StatusCaption caption, const std::string& text) override {
    std::lock_guard lock(mutex);
    captions[caption] = text;
  }
  std::string Caption(StatusCaption caption) {
    std::lock_guard lock(mutex);
    return captions.count(caption) ? captions[caption] : std::string();
  }

  std::mutex mutex;
  std::map<StatusCaption, std::string> captions;
};

/// Every test gets its own QUORVANE_HOME, laid out, with the preferences of a
/// fresh start (no file), a recording status window and, unless it asks for
/// the real one, a manual clock.
class PreferencesWindowTest : public ::testing::Test {
 protected:
  explicit PreferencesWindowTest(bool realClock = false) : realClock_(realClock) {}

  void SetUp() override {
    App();
    LogModule::StopWriter();
    LogModule::DiscardPending();
    if (!realClock_) platform::SetClock(&clock);
    char pattern[] = "/tmp/qv prefs XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    setenv(Folders::kHomeVariable, home.c_str(), 1);
    unsetenv(Setup::kPrefsPassPhraseVariable);
    setenv("EMAIL", "admin@example.org", 1);
    ASSERT_TRUE(Setup::InitializeFolderTree().empty());
    Vars::Prefs().Clear();
    Setup::OpenPrefs();
    States::WinnowUpdateInProgress = false;
    States::SpamScannersRunning = 0;
    Setup::WinnowTrigger.SetEnabled(false);
    StatusSurface::Install(status);
  }

  void TearDown() override {
    if (PreferencesWindow* window = PreferencesWindow::Existing()) delete window;
    jobs.Stop();
    LogModule::StopWriter();
    LogModule::DiscardPending();
    StatusSurface::Install(nullptr);
    Vars::Prefs().Clear();
    Setup::WinnowTrigger.SetEnabled(false);
    platform::SetClock(nullptr);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  /// The window, built if need be, shown.
  PreferencesWindow* Shown() {
    PreferencesWindow* window = PreferencesWindow::Get();
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }

  template <typename T>
  T* Find(const char* name) {
    T* control = PreferencesWindow::Get()->findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
  }

  /// Brings the tab that holds the control to the front.
  void ShowTabOf(QWidget* control) {
    auto* panel = PreferencesWindow::Get()->findChild<QTabWidget*>("PreferencesPanel");
    for (int i = 0; i < panel->count(); ++i) {
      if (panel->widget(i)->isAncestorOf(control)) panel->setCurrentIndex(i);
    }
  }

  /// Makes the window the active one and gives the keyboard to the control,
  /// its tab in front; false when either did not come.
  bool FocusOn(QWidget* window, QWidget* control) {
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window)) return false;
    ShowTabOf(control);
    control->setFocus();
    return QTest::qWaitFor([&] { return control->hasFocus(); });
  }

  /// A click on the control, as the administrator makes it.
  void Click(QAbstractButton* button) {
    ShowTabOf(button);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
  }
  void Click(const char* name) { Click(Find<QAbstractButton>(name)); }
  /// One click on an arrow of the arrows control.
  void Arrow(const char* name, bool up) {
    auto* arrows = Find<UpDownArrows>(name);
    ShowTabOf(arrows);
    QAbstractButton* arrow = up ? static_cast<QAbstractButton*>(arrows->upButton()) : arrows->downButton();
    QTest::mouseClick(arrow, Qt::LeftButton, {}, arrow->rect().center());
  }
  QString Text(const char* label) { return Find<QLabel>(label)->text(); }

  /// The runner of the jobs this test starts; they end in TearDown.
  platform::InstalledJobRunner jobs;
  platform::ManualClock clock{platform::LocalDateTime{2026, 3, 2, 9, 30, 5, 61}};
  std::string home;
  std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>();

 private:
  bool realClock_;
};

}  // namespace prefstest
