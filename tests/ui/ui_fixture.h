// ui_fixture.h - the QApplication of the window tests (offscreen), a sandbox
// data tree with fresh preferences, and screenshots into build/screenshots/.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "platform/files.h"
#include "platform/jobs.h"
#include "ui/app.h"
#include "../support/wait.h"

namespace uitest {

namespace fs = std::filesystem;

inline const fs::path kSourceDir = QV_SOURCE_DIR;
inline const fs::path kScreenshots = fs::path(QV_BINARY_DIR) / "screenshots";

/// The one QApplication of the test binary (the menu tests' one when they
/// made it first), on the offscreen platform, destroyed at the end.
inline QApplication& TheApplication() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "test_ui";
  static char* argv[] = {name, nullptr};
  struct Owner : ::testing::Environment {
    void TearDown() override { delete QCoreApplication::instance(); }
  };
  ::testing::AddGlobalTestEnvironment(new Owner);
  return *new Application(argc, argv);
}

/// Processes events until the condition holds or `milliseconds` have passed.
inline bool WaitUntil(const std::function<bool()>& condition, int milliseconds = 30000) {
  return testsupport::WaitFor(condition, std::chrono::milliseconds(milliseconds), [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  });
}

/// Runs `answer` once on the modal dialog of type `Dialog` (a QFileDialog, a
/// QMessageBox), once it is shown and the active window. The watch lasts as
/// long as what this returns, so keep that while the dialog may come: a watch
/// that outlived its test could answer a later one's dialog through
/// references that are gone. A dialog that has not become the active window
/// within `limit` fails the test, and every modal dialog shown then is
/// rejected, so the exec() that waits for one returns instead of hanging.
template <typename Dialog, typename Answer>
[[nodiscard]] std::unique_ptr<QTimer> WhenShown(Answer answer,
                                                std::chrono::milliseconds limit = testsupport::kWaitLimit) {
  auto poll = std::make_unique<QTimer>();
  QElapsedTimer waited;
  waited.start();
  QObject::connect(poll.get(), &QTimer::timeout, poll.get(), [poll = poll.get(), answer, waited, limit] {
    auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
    if (dialog != nullptr && dialog->isVisible() && QApplication::activeWindow() == dialog) {
      poll->stop();
      answer(dialog);
      return;
    }
    if (waited.elapsed() < limit.count()) return;
    poll->stop();
    ADD_FAILURE() << "no " << Dialog::staticMetaObject.className() << " became the active window within "
                  << limit.count() << " ms";
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* modal = qobject_cast<QDialog*>(top);
      if (modal != nullptr && modal->isVisible() && modal->isModal()) modal->reject();
    }
  });
  poll->start(10);
  return poll;
}

/// Saves the widget as build/screenshots/<name>.png.
inline void SaveScreenshot(QWidget& widget, const std::string& name) {
  fs::create_directories(kScreenshots);
  EXPECT_TRUE(widget.grab().save(QString::fromStdString((kScreenshots / (name + ".png")).string())));
}

/// A private data tree with the fresh preferences.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheApplication();
    LogModule::StopWriter();
    LogModule::DiscardPending();
    LogModule::DiscardConsoleRows();
    char pattern[] = "/tmp/qv ui XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    setenv(Folders::kHomeVariable, home.c_str(), 1);
    ASSERT_TRUE(Setup::InitializeFolderTree().empty());
    Vars::Prefs().Clear();
    Setup::ResetPreferences();
    States::Starting = false;
    States::Quitting = false;
    States::ShutdownBegun = false;
    Counts::InitializeCounts();
  }

  void TearDown() override {
    jobs.Stop();
    LogModule::StopWriter();
    LogModule::DiscardPending();
    LogModule::DiscardConsoleRows();
    Vars::Prefs().Clear();
    States::Starting = false;
    States::Quitting = false;
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(home, ec);
  }

  /// The preferences as the file holds them now.
  static std::unique_ptr<Preferences> SavedPrefs() {
    auto saved = std::make_unique<Preferences>();
    const std::string text =
        platform::ReadWholeFile(Folders::SupportFolder() / Setup::kPrefsFileName).value_or("");
    Setup::ParsePrefsText(Setup::CryptPrefs(text, Setup::PrefsPassPhrase()), *saved);
    return saved;
  }

  /// One saved preference as text.
  static std::string Saved(const char* key) { return SavedPrefs()->GetText(key); }

  /// The runner of the jobs this test starts; they end in TearDown.
  platform::InstalledJobRunner jobs;
  fs::path home;
};

}  // namespace uitest
