// menu_commands_test.cpp - the menu commands, each picked through its action:
// the folder and documentation commands (the desktop's opener stood in for
// by a script first in PATH) and what they say when they fail, the counter reset, the log mail, the signature updates and the
// restart of the real clamd, during which the windows keep repainting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "../support/http_server.h"
#include "../support/mail_files.h"
#include "../support/rules_folder.h"
#include "../virus/virus_fixture.h"
#include "fake_opener.h"
#include "ui_fixture.h"
#include "spam/bayes_maintenance.h"
#include "spam/spamd.h"
#include "spam/spamd_config.h"
#include "spam/winnow.h"
#include "platform/environment.h"
#include "ui/commands.h"
#include "ui/desktop_opener.h"
#include "ui/menu_bar.h"
#include "ui/preferences/preferences_window.h"

namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testsupport::WaitFor;
using virustest::VirusTest;
namespace fs = std::filesystem;

/// The status window as the GUI thread shows it: the status line is a label
/// that the pipeline's threads write by posting, as the program's window does.
class PostingStatus : public virustest::RecordingStatus {
 public:
  // The label is held, not owned. It must outlive every queued call, which is why the restart test
  // installs the fixture's status again before its label goes out of scope.
  explicit PostingStatus(QLabel* line) : line_(line) {}
  // The text is recorded first, so `Last("MessageText")` sees it at once. The label itself is
  // changed by a queued call that runs in the label's thread. This means the change appears only
  // when the GUI thread next processes events, which is the only time the restart test's sampler
  // reads it.
  void SetMessageText(const std::string& text) override {
    RecordingStatus::SetMessageText(text);
    QMetaObject::invokeMethod(
        line_, [line = line_, text] { line->setText(QString::fromStdString(text)); }, Qt::QueuedConnection);
  }

 private:
  // The label whose text mirrors every message the pipeline sets.
  QLabel* line_;
};

// The fixture for commands picked from the real menu, on the virus test's home, log, clock and
// status. `TearDown` stops anything a command left running, so each test starts with no opener, no
// preferences window and no spam daemon.
class MenuCommandsTest : public VirusTest {
 protected:
  // The order matters. The application object has to exist before any widget or action, and the
  // menu's actions are connected to their commands only after the base fixture has set up folders
  // and preferences.
  void SetUp() override {
    uitest::TheApplication();
    VirusTest::SetUp();
    Commands::Bind(Menu::Get());
  }
  void TearDown() override {
    // `Existing()` is used rather than `Get()`, so a test that never opened anything does not
    // create an opener just to stop it. Stopping comes first, so no child outlives the test's
    // folders.
    if (ui::DesktopOpener* opener = ui::DesktopOpener::Existing()) opener->StopAll();
    // What a download posted to the windows, then the preferences window a
    // command or a download built: the next test starts without one.
    QCoreApplication::processEvents();
    // Deleting a null pointer does nothing, so this is harmless when no test built the window.
    delete PreferencesWindow::Existing();
    // If no daemon is left behind, this still runs before the base teardown removes the folders it
    // would use.
    spamd::spamd_stop();  // a daemon a failed test left behind
    VirusTest::TearDown();
  }

  // Picking fails if the item is missing or disabled. Because `Pick` returns void, a failed
  // `ASSERT` here ends only `Pick`; the calling test goes on, and its later checks report too.
  static void Pick(const char* name) {
    QAction* action = Menu::Get()->Action(name);
    ASSERT_NE(action, nullptr) << name;
    ASSERT_TRUE(action->isEnabled()) << name;
    // `trigger()` emits the signal directly. Whatever part of the command runs synchronously has
    // therefore finished when `Pick` returns, and the asynchronous parts are waited for by the
    // callers.
    action->trigger();
  }

  /// Waits until every opener started has ended and been judged (a box it
  /// shows is answered meanwhile).
  static bool OpenersEnded() {
    // The wait's result is returned, so callers can `ASSERT` on it and stop rather than check
    // leftovers after a timeout.
    return uitest::WaitUntil([] { return ui::DesktopOpener::Get()->Running() == 0; });
  }

  /// The log's ERROR lines since the last TakeLog.
  std::vector<std::string> Errors() {
    // `TakeLog` drains the log, so a call consumes its lines. A later call sees only newer ones,
    // and mixing it with other `TakeLog` calls moves the starting point.
    std::vector<std::string> errors;
    for (const std::string& line : TakeLog()) {
      // The prefix includes the colon and space. For example, "ERROR: x" is kept, while "INFO: x"
      // and a line merely containing "ERROR" are dropped.
      if (line.starts_with("ERROR: ")) errors.push_back(line);
    }
    return errors;
  }
};

/// A message box the program showed: its name, text, centre and the window
/// it belongs to. Each is dismissed as the administrator would.
struct ShownBox {
  // The box's object name as it was when answered.
  QString name;
  QString text;
  // The centre of the frame in global coordinates, so it can be compared with another top-level
  // window's frame.
  QPoint centre;
  // The parent is compared only by address and is never dereferenced after the box has gone.
  QWidget* parent;
};

/// Answers every modal message box while it lives, noting each.
class BoxAnswerer {
 public:
  // The box is polled every 10 ms rather than caught by an event filter. The timer fires while a
  // modal box's own event loop runs, so a box shown from inside `Pick` is still answered. The
  // `isVisible` check skips a modal widget not yet shown, and accepting hides the box, so each box
  // is noted once.
  BoxAnswerer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      shown.push_back({box->objectName(), box->text(), box->frameGeometry().center(), box->parentWidget()});
      box->accept();
    });
    // 10 ms keeps answering prompt without busy-looping the GUI thread.
    timer_.start(10);
  }
  // The boxes in the order they were answered.
  std::vector<ShownBox> shown;

 private:
  // The timer is a member, so it stops with the answerer. The lambda's captured `this` can never
  // be called after destruction, and the class cannot be copied because `QTimer` cannot.
  QTimer timer_;
};

// The first half opens the three folders while they exist. The second half removes them, puts a
// plain file where one folder was, and picks again. In that half no opener may start and no box
// may appear.
TEST_F(MenuCommandsTest, TheFolderCommandsOpenTheirFolderOnlyWhileItExists) {
  // The opener is a script that answers "exit 0" and notes what it was asked to open. `Opened()`
  // lists those notes across every run in its folder.
  const uitest::FakeOpener desktop(home / "desktop", "exit 0");
  BoxAnswerer answerer;
  TakeLog();
  // The three picks are made back to back without waiting, so the openers overlap.
  Pick("FileOpenQuarantinedFolder");
  Pick("FileOpenSuspiciousFolder");
  Pick("FileOpenLogsFolder");
  // `Errors` comes after the wait, so a failure judged late would still be in the log.
  ASSERT_TRUE(OpenersEnded());
  // The three openers run side by side.
  EXPECT_THAT(desktop.Opened(), UnorderedElementsAre(Folders::QuarantinedFolder().string(),
                                                     Folders::SuspiciousFolder().string(), Folders::LogsFolder().string()));
  EXPECT_TRUE(answerer.shown.empty()) << "opened: nothing to say";
  EXPECT_THAT(Errors(), IsEmpty());

  LogModule::StopWriter();  // it would make the logs folder again
  fs::remove_all(Folders::LogsFolder());
  fs::remove_all(Folders::SuspiciousFolder());
  fs::remove_all(Folders::QuarantinedFolder());
  // A regular file at the quarantined folder's path checks that something which exists but is not
  // a folder counts as absent.
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::QuarantinedFolder(), "a file, not a folder"));
  Pick("FileOpenQuarantinedFolder");
  Pick("FileOpenSuspiciousFolder");
  Pick("FileOpenLogsFolder");
  // Checked at once without waiting: a started opener would still be counted here.
  EXPECT_EQ(ui::DesktopOpener::Get()->Running(), 0) << "no opener started";
  // Still the three notes from the first half, so none was added by the second round.
  EXPECT_EQ(desktop.Opened().size(), 3u);
  EXPECT_TRUE(answerer.shown.empty());
}

TEST_F(MenuCommandsTest, DocumentationOpensTheSitesDocsPage) {
  const uitest::FakeOpener desktop(home / "desktop", "exit 0");
  // The guard unsets the variable on every exit, including an `ASSERT` that ends the test early.
  const auto restore = qScopeGuard([] { unsetenv(Commands::kWebsiteVariable); });
  BoxAnswerer answerer;
  setenv(Commands::kWebsiteVariable, "https://www.example.test", 1);
  Pick("DocumentationItem");
  setenv(Commands::kWebsiteVariable, "http://example.test/quorvane/?from=menu#top", 1);
  Pick("DocumentationItem");
  ASSERT_TRUE(OpenersEnded());
  EXPECT_THAT(desktop.Opened(),
              UnorderedElementsAre("https://www.example.test/docs/", "http://example.test/quorvane/docs/"));
  EXPECT_TRUE(answerer.shown.empty());
}

// The lookup is tried in a temporary tree whose name has a space, so paths with spaces are
// covered. The README beside the program wins over the one under `share/doc`, two levels up from
// `bin`. A folder that merely has that name counts as nothing.
TEST(Readme, IsFoundBesideTheProgramElseInTheInstallationsDocumentationFolder) {
  char pattern[] = "/tmp/qv readme XXXXXX";
  // `mkdtemp` rewrites the trailing XXXXXX in place, so `pattern` then names the created folder.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const fs::path bin = root / "bin";
  const fs::path beside = bin / "README.md";
  const fs::path shared = root / "share" / "doc" / "quorvane" / "README.md";
  fs::create_directories(bin);
  fs::create_directories(shared.parent_path());
  struct Case {
    const char* what;
    std::vector<fs::path> files;    // README files laid out
    std::vector<fs::path> folders;  // folders named README.md
    // An empty path means no README is found. Its string is empty, matching the empty `QString`
    // the lookup then returns.
    fs::path want;                  // "": none
  };
  const Case cases[] = {
      {"none", {}, {}, ""},
      {"beside the program", {beside}, {}, beside},
      {"in share/doc", {shared}, {}, shared},
      {"both: beside first", {beside, shared}, {}, beside},
      {"folders of that name", {}, {beside, shared}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both places are cleared before each case, whether a file or a folder lies there, so only
    // that case's layout is seen.
    fs::remove_all(beside);
    fs::remove_all(shared);
    for (const fs::path& file : c.files) ASSERT_TRUE(platform::WriteFileAtomic(file, "# Quorvane\n"));
    for (const fs::path& folder : c.folders) fs::create_directory(folder);
    // The program's folder is given explicitly, so the lookup does not depend on where the test
    // binary lies.
    EXPECT_EQ(Commands::ReadmeFor(QString::fromStdString(bin.string())).toStdString(), c.want.string());
  }
  // Removed at the end; an `ASSERT` failing inside the loop leaves the tree behind.
  fs::remove_all(root);
}

// For each failure of a command, exactly one box must appear, parented to and centred over the
// active window, with a given text. When `logged` is set, the same text must appear as the only
// ERROR line. The second part runs the real freshclam against a mirror that cannot be reached.
TEST_F(MenuCommandsTest, ACommandThatFailsSaysSoOverItsWindowAndInTheLog) {
  // The window the commands are picked in.
  QMainWindow window;
  // A fixed geometry and activation, so the box's centre can be compared with a known frame.
  window.setGeometry(300, 200, 400, 300);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  const auto restore = qScopeGuard([] { unsetenv(Commands::kWebsiteVariable); });
  // The shared beginning of every folder failure text; the reason follows it.
  auto folder = [](const fs::path& folder) { return "The folder " + folder.string() + " could not be opened: "; };
  const std::string page = "The documentation page https://www.example.test/docs/ could not be opened: ";
  // The test program has no README beside it.
  const std::string noPage = "No documentation page is known: QUORVANE_WEBSITE names no web site and no README.md is "
                             "installed beside the program (in " +
                             QCoreApplication::applicationDirPath().toStdString() + ").";
  struct Case {
    const char* item;
    const char* site;    // QUORVANE_WEBSITE, nullptr: unset
    const char* opener;  // how the opener ends; nullptr: there is none
    // `@OPENER@` is replaced with the script's path once the case's opener exists, since that path
    // differs for each case.
    std::string want;    // the message box's text; "@OPENER@" stands for the opener's file
    bool logged;
    // Only the mode 0644 case overrides this, to make the script present but not executable.
    mode_t mode = 0755;  // the opener's mode
  };
  const Case cases[] = {
      {"FileOpenLogsFolder", nullptr, "exit 3",
       folder(Folders::LogsFolder()) + "xdg-open ended with exit status 3 (no program to open it was found).", true},
      {"FileOpenQuarantinedFolder", nullptr, "exit 4",
       folder(Folders::QuarantinedFolder()) +
           "xdg-open ended with exit status 4 (the program that was to open it failed).",
       true},
      {"FileOpenSuspiciousFolder", nullptr, "kill -9 $$",
       folder(Folders::SuspiciousFolder()) + "xdg-open was ended by signal 9.", true},
      {"FileOpenLogsFolder", nullptr, nullptr,
       folder(Folders::LogsFolder()) + "xdg-open, the desktop's opener, was not found.", true},
      {"FileOpenLogsFolder", nullptr, "exit 0",
       folder(Folders::LogsFolder()) +
           "xdg-open, the desktop's opener, was found at @OPENER@ but cannot be run: it is not executable "
           "(mode 0644).",
       true, 0644},
      {"DocumentationItem", "https://www.example.test", "exit 2",
       page + "xdg-open ended with exit status 2 (it does not exist).", true},
      {"DocumentationItem", "https://www.example.test", "exit 77", page + "xdg-open ended with exit status 77.", true},
      {"DocumentationItem", nullptr, "exit 0", noPage, true},
      {"DocumentationItem", "", "exit 0", noPage, true},
      {"DocumentationItem", "ftp://example.test", "exit 0", noPage, true},
      {"DocumentationItem", "www.example.test", "exit 0", noPage, true},
      {"UpdateWinnowItem", nullptr, "exit 0", Winnow::kInvalidAddressMessage, false},
  };
  // An empty Winnow address makes the Winnow update case fail at once with the invalid-address
  // box, which is not logged.
  Vars::Prefs().Set("Winnow_URL", "");
  // Each case gets its own desktop folder, numbered 1, 2, and so on, so no script or notes from a
  // previous case carry over.
  int run = 0;
  for (const Case& c : cases) {
    // The trace names the item, site and ending, so a failing case can be told apart from the
    // others that share an item.
    SCOPED_TRACE(std::string(c.item) + " " + (c.site ? c.site : "") + " " + (c.opener ? c.opener : "(no opener)"));
    const fs::path desktopFolder = home / ("desktop-" + std::to_string(++run));
    const uitest::FakeOpener desktop(desktopFolder, c.opener, c.mode);
    std::string want = c.want;
    // The placeholder is eight characters long, hence 8 in the replace call.
    if (const size_t at = want.find("@OPENER@"); at != std::string::npos) {
      want.replace(at, 8, desktop.Program().string());
    }
    // A null site unsets the variable, while an empty string sets it to empty; these are two
    // different cases.
    if (c.site) {
      setenv(Commands::kWebsiteVariable, c.site, 1);
    } else {
      unsetenv(Commands::kWebsiteVariable);
    }
    // Activated again each time, since the previous box may have taken activation, and a box is
    // expected to be parented to the active window.
    window.activateWindow();  // picked in this window
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Clearing the log here means `Errors` sees only this case's lines.
    TakeLog();
    // A fresh answerer for each case, so `shown` holds this case's boxes alone.
    BoxAnswerer answerer;
    Pick(c.item);
    ASSERT_TRUE(OpenersEnded());
    ASSERT_EQ(answerer.shown.size(), 1u);
    const ShownBox& box = answerer.shown.front();
    EXPECT_EQ(box.text.toStdString(), want);
    EXPECT_EQ(box.parent, &window);
    // A Manhattan distance of up to 2 pixels allows for halving odd widths and heights.
    EXPECT_LE((box.centre - window.frameGeometry().center()).manhattanLength(), 2) << "centred over its window";
    // A logged failure must produce exactly one ERROR line, equal to the box text with the prefix.
    // Otherwise there must be none.
    EXPECT_EQ(Errors(), c.logged ? std::vector<std::string>{"ERROR: " + want} : std::vector<std::string>{});
  }

  // The update of the signatures on a machine whose mirror cannot be reached:
  // commanded, freshclam runs and its reason is logged and shown.
  const fs::path config = home / "system-freshclam.conf";
  // A mirror under `.invalid` never resolves, and `MaxAttempts 1` keeps freshclam from retrying,
  // so the update fails quickly.
  ASSERT_TRUE(platform::WriteFileAtomic(config, "DatabaseMirror mirror.invalid\nMaxAttempts 1\n"));
  setenv(clamd::kFreshclamConfVariable, config.c_str(), 1);
  TakeLog();
  // The status is cleared so that `Last` reads values from this update only.
  status->Clear();
  Pick("ClamAVUpdateVirusDatabases");
  virustest::WaitForSignatureUpdate();
  const auto log = TakeLog();
  const auto failed = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("ERROR: ClamAV database update failed: freshclam exit status ");
  });
  ASSERT_NE(failed, log.end()) << ::testing::PrintToString(log);
  // This finds the ": " that follows the exit status. For "…exit status 1: reason", `reason`
  // points at that colon, and at least one character must follow `reason + 2`.
  const size_t reason = failed->find(": ", failed->find("exit status"));
  ASSERT_NE(reason, std::string::npos) << "freshclam's reason follows: " << *failed;
  EXPECT_GT(failed->size(), reason + 2) << *failed;
  // The prefix "ERROR: ClamAV database update failed: " is 38 characters. The status line
  // therefore shows "ClamAV update failed: " followed by the log line from "freshclam exit status"
  // on.
  EXPECT_EQ(status->Last("MessageText"), "ClamAV update failed: " + failed->substr(38));
  EXPECT_EQ(status->Last("Progress"), "hidden");
}

// A descriptor the test opens without close-on-exec, plus three settings, are placed where the
// opener would inherit them. The opener must list only descriptors 0 to 2, and must keep DISPLAY,
// the desktop name, the system PATH and HOME. Test-only settings and settings with the program's
// own prefix must not reach it.
TEST_F(MenuCommandsTest, TheOpenerStartsWithTheStandardDescriptorsAndTheDesktopSessionsSettingsAlone) {
  const uitest::FakeOpener desktop(home / "desktop", "exit 0");
  // A descriptor any child could inherit, and settings of the program's own.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const char* display = getenv("DISPLAY");
  // The old DISPLAY is saved so the guard can put it back exactly, set or unset.
  const std::optional<std::string> savedDisplay = display ? std::optional<std::string>(display) : std::nullopt;
  // The guard captures by reference and runs on every exit, closing the stray descriptor and
  // restoring the settings.
  const auto restore = qScopeGuard([&] {
    ::close(stray);
    if (savedDisplay) {
      setenv("DISPLAY", savedDisplay->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("QV_TEST_NOT_FOR_THE_DESKTOP");
  });
  // A display number no real session is expected to use, so a match can only come from this test.
  setenv("DISPLAY", ":71", 1);
  setenv("XDG_CURRENT_DESKTOP", "Test", 1);
  setenv("QV_TEST_NOT_FOR_THE_DESKTOP", "secret", 1);
  // A precondition from the fixture: the program's home setting is present while the opener
  // starts.
  ASSERT_NE(getenv(Folders::kHomeVariable), nullptr);

  BoxAnswerer answerer;
  Pick("FileOpenLogsFolder");
  ASSERT_TRUE(OpenersEnded());
  // The script's notes are one line listing its open descriptors, then one NAME=value line per
  // setting.
  const std::vector<std::string> started = platform::Split(desktop.Started(), "\n");
  ASSERT_FALSE(started.empty());
  // "fds:" with nothing after it means no descriptor above 2 was open, so `stray` was not
  // inherited.
  EXPECT_EQ(started[0], "fds:") << "descriptors 0 to 2 only";
  const char* userHome = getenv("HOME");
  EXPECT_THAT(started, AllOf(::testing::Contains("DISPLAY=:71"), ::testing::Contains("XDG_CURRENT_DESKTOP=Test"),
                             ::testing::Contains(std::string("PATH=") + platform::kSystemPath),
                             ::testing::Contains(std::string("HOME=") + (userHome ? userHome : ""))));
  EXPECT_THAT(started, Each(Not(AnyOf(StartsWith("QV_TEST_NOT_FOR_THE_DESKTOP="), StartsWith("QUORVANE_")))));
  EXPECT_TRUE(answerer.shown.empty());
}

/// The program's environment with these settings set (a value) or unset
/// (nullptr) while it lives, as they were after.
class ScopedVariables {
 public:
  // Each old value is recorded before it is changed. The name is copied into a string because the
  // given pointer need not outlive the constructor.
  explicit ScopedVariables(const std::vector<std::pair<const char*, const char*>>& settings) {
    for (const auto& [name, value] : settings) {
      const char* old = getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  // Restores each setting in the order it was set: its old value, or unset if it had none.
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // For each setting, its name and its old value, or nullopt if it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// An unprivileged user of the machine ("nobody").
std::optional<passwd> Nobody() {
  passwd* entry = getpwnam("nobody");
  if (entry == nullptr || entry->pw_uid == 0) return std::nullopt;
  return *entry;
}

// Session user lookup with an injected effective uid and getter, so no root or real sudo is
// needed. Only euid 0 looks at the variables. `PKEXEC_UID` is taken before `SUDO_UID`, `SUDO_USER`
// alone is enough, and root, unknown users and ids that are not numbers give no user.
TEST(DesktopUserTest, TheOpenersUserIsTheOneSudoOrPkexecNamesWhenTheProgramRunsAsRoot) {
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "the machine has no user nobody";
  // Cases use the real id of nobody, so the lookup can resolve it through the password database.
  const std::string uid = std::to_string(nobody->pw_uid);
  struct Case {
    const char* what;
    uid_t euid;  // the program's
    std::map<std::string, std::string> variables;
    bool wantNobody;  // else none: the opener runs as the program does
  };
  const Case cases[] = {
      {"root through sudo", 0, {{"SUDO_UID", uid}, {"SUDO_USER", "nobody"}}, true},
      {"root through sudo, the name alone", 0, {{"SUDO_USER", "nobody"}}, true},
      {"root through pkexec", 0, {{"PKEXEC_UID", uid}}, true},
      {"pkexec's before sudo's", 0, {{"PKEXEC_UID", uid}, {"SUDO_UID", "0"}}, true},
      {"root with neither", 0, {}, false},
      {"root through sudo from root", 0, {{"SUDO_UID", "0"}, {"SUDO_USER", "root"}}, false},
      {"a user that does not exist", 0, {{"SUDO_UID", "3999999999"}}, false},
      {"a name that does not exist", 0, {{"SUDO_USER", "no-such-user-here"}}, false},
      {"an id that is no number", 0, {{"SUDO_UID", uid + "x"}}, false},
      {"not root", 1000, {{"SUDO_UID", uid}, {"SUDO_USER", "nobody"}}, false},
      {"not root, pkexec", 1000, {{"PKEXEC_UID", uid}}, false},
  };
  for (const Case& c : cases) {
    // The getter answers from the case's map and gives nullptr for an absent name. The returned
    // pointer stays valid while `cases` lives.
    const auto user = ui::SessionUser(c.euid, [&c](const char* name) -> const char* {
      const auto found = c.variables.find(name);
      return found == c.variables.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(user.has_value(), c.wantNobody) << c.what;
    // Fields are compared only when a user was both expected and found; the mismatch itself is
    // reported above.
    if (!user || !c.wantNobody) continue;
    EXPECT_EQ(user->uid, nobody->pw_uid) << c.what;
    EXPECT_EQ(user->gid, nobody->pw_gid) << c.what;
    EXPECT_EQ(user->name, "nobody") << c.what;
    EXPECT_EQ(user->home, nobody->pw_dir) << c.what;
  }
}

// Builds the environment for nobody under a temporary runtime base. Only the display settings come
// from root, and the runtime folder and session bus are offered only while they belong to the
// user. Giving the socket and then the folder back to root removes the bus address first and then
// both.
TEST(DesktopUserTest, TheUsersSessionSettingsAreItsOwnAndNothingOfRootsButTheDisplay) {
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "the machine has no user nobody";
  // `chown` to another user needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the user a runtime folder of its own";
  char pattern[] = "/tmp/qv runtime XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path runtime = pattern;
  const auto cleanup = qScopeGuard([&] { fs::remove_all(runtime); });
  // The user is built from the password entry, not looked up, so only the environment code is
  // tested.
  const ui::DesktopUser user{"nobody", nobody->pw_uid, nobody->pw_gid, nobody->pw_dir};
  // Root's own runtime folder, bus, temp folder and a private setting are set, so any of them
  // leaking would show in the set.
  const ScopedVariables program({{"DISPLAY", ":71"},
                                 {"XAUTHORITY", "/run/user/1000/xauth"},
                                 {"XDG_RUNTIME_DIR", "/run/user/0"},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
                                 {"TMPDIR", "/root/tmp"},
                                 {"QV_TEST_ROOTS_OWN", "secret"}});
  // The user's runtime folder is expected at `<base>/<uid>`, as the runtime base is laid out.
  const fs::path folder = runtime / std::to_string(nobody->pw_uid);

  // The user's runtime folder, with its session bus.
  ASSERT_TRUE(fs::create_directory(folder));
  ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Close-on-exec, so the socket is not inherited by anything the test starts.
  const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bus, 0);
  const auto closeBus = qScopeGuard([bus] { ::close(bus); });
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string busPath = (folder / "bus").string();
  // The zero-initialised address supplies the terminator, since the path is shorter than
  // `sun_path` and `memcpy` copies no terminator.
  ASSERT_LT(busPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, busPath.c_str(), busPath.size());
  // Binding creates the socket file at the path, which is what the environment code looks for.
  ASSERT_EQ(::bind(bus, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // `lchown` changes the socket file itself, without following any link.
  ASSERT_EQ(::lchown(busPath.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // The environment but the locale, which the test program may or may not have.
  auto names = [&] {
    std::set<std::string> set;
    for (const auto& [name, value] : ui::UserSessionEnvironment(user, runtime)) {
      // Locale settings are dropped before comparing, because whether they are present depends on
      // the test's own environment.
      if (name != "LANG" && name != "LANGUAGE" && !name.starts_with("LC_")) set.insert(name + "=" + value);
    }
    return set;
  };
  EXPECT_THAT(names(), ::testing::UnorderedElementsAre(
                           std::string("PATH=") + platform::kSystemPath, std::string("HOME=") + nobody->pw_dir,
                           "USER=nobody", "LOGNAME=nobody", "DISPLAY=:71", "XAUTHORITY=/run/user/1000/xauth",
                           "XDG_RUNTIME_DIR=" + folder.string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath));

  // A runtime folder or bus that is not the user's is not the user's session.
  ASSERT_EQ(::lchown(busPath.c_str(), 0, 0), 0);
  EXPECT_THAT(names(), AllOf(::testing::Contains("XDG_RUNTIME_DIR=" + folder.string()),
                             Each(Not(StartsWith("DBUS_SESSION_BUS_ADDRESS=")))));
  // Now the folder itself is root's, so the user has no runtime folder and no bus.
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  EXPECT_THAT(names(), Each(Not(AnyOf(StartsWith("XDG_RUNTIME_DIR="), StartsWith("DBUS_SESSION_BUS_ADDRESS=")))));
}

// Run as root, the documentation command opens the page as nobody under sudo or pkexec, with
// nobody's home and working folder. Without either, it opens as root in the test's own folder. A
// folder nobody may not read is refused with a box and a log line, while one made readable to
// nobody is opened as that user.
TEST_F(MenuCommandsTest, RunAsRootForADesktopUserTheOpenerRunsAsThatUserAndOpensNoFolderItCannotRead) {
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "the machine has no user nobody";
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to start the opener as another user";
  const std::string uid = std::to_string(nobody->pw_uid);
  // Clears any real sudo or pkexec settings, so only each case's own settings name a user.
  const ScopedVariables program({{"SUDO_UID", nullptr},
                                 {"SUDO_USER", nullptr},
                                 {"PKEXEC_UID", nullptr},
                                 {"DISPLAY", ":71"},
                                 {"TMPDIR", "/root/tmp"},
                                 {"XDG_RUNTIME_DIR", "/run/user/0"},
                                 {Commands::kWebsiteVariable, "https://www.example.test"}});
  // The opener's notes lie where the user may write them.
  char pattern[] = "/tmp/qv desktop XXXXXX";
  // `mkdtemp` creates the folder with mode 0700; 0755 lets nobody reach the subfolders below it.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path notes = pattern;
  const auto cleanup = qScopeGuard([&] { fs::remove_all(notes); });
  ASSERT_EQ(::chmod(notes.c_str(), 0755), 0);
  int run = 0;
  // Each call gets a new subfolder owned by nobody, so a script run as nobody can write its notes
  // there.
  auto opener = [&](const char* ending) {
    const fs::path folder = notes / std::to_string(++run);
    fs::create_directory(folder);
    EXPECT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    return std::make_unique<uitest::FakeOpener>(folder, ending);
  };

  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> session;
    long wantUid;
    std::string wantHome;
    // This is what the opener's working folder must be.
    std::string wantFolder;  // the user's home, else "/"; ours only when it runs as we do
  };
  const std::string ours = fs::current_path().string();
  // Nobody's home is often missing, in which case "/" is the expected working folder.
  const std::string nobodysFolder = fs::is_directory(nobody->pw_dir) ? nobody->pw_dir : "/";
  const Case cases[] = {
      {"sudo", {{"SUDO_UID", uid.c_str()}, {"SUDO_USER", "nobody"}}, nobody->pw_uid, nobody->pw_dir, nobodysFolder},
      {"pkexec", {{"PKEXEC_UID", uid.c_str()}}, nobody->pw_uid, nobody->pw_dir, nobodysFolder},
      {"neither", {}, 0, getenv("HOME") ? getenv("HOME") : "", ours},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Scoped to the iteration, so each case's session settings are undone before the next one.
    const ScopedVariables session(c.session);
    const auto desktop = opener("exit 0");
    BoxAnswerer answerer;
    Pick("DocumentationItem");
    ASSERT_TRUE(OpenersEnded());
    EXPECT_TRUE(answerer.shown.empty());
    EXPECT_THAT(desktop->Opened(), ElementsAre("https://www.example.test/docs/"));
    // The uid the script ran as, taken from its notes.
    EXPECT_EQ(desktop->Uid(), c.wantUid);
    EXPECT_EQ(desktop->Folder(), c.wantFolder);
    const std::vector<std::string> started = platform::Split(desktop->Started(), "\n");
    EXPECT_THAT(started, AllOf(::testing::Contains("HOME=" + c.wantHome), ::testing::Contains("DISPLAY=:71")));
    // Root's settings are checked for only when the opener ran as another user.
    if (c.wantUid != 0) {
      EXPECT_THAT(started, Each(Not(AnyOf(StartsWith("TMPDIR="), StartsWith("XDG_RUNTIME_DIR=/run/user/0")))))
          << "nothing of root's";
    }
  }

  // A folder the user may not read is not opened; the box says where it is and why.
  const ScopedVariables session({{"SUDO_UID", uid.c_str()}, {"SUDO_USER", "nobody"}});
  const auto desktop = opener("exit 0");
  {
    BoxAnswerer answerer;
    TakeLog();
    // The logs folder is chosen as one nobody may not read.
    Pick("FileOpenLogsFolder");
    ASSERT_TRUE(OpenersEnded());
    const std::string want = "The folder " + Folders::LogsFolder().string() +
                             " could not be opened: it is opened as the desktop's user nobody, who may not read it.";
    ASSERT_EQ(answerer.shown.size(), 1u);
    EXPECT_EQ(answerer.shown.front().text.toStdString(), want);
    EXPECT_EQ(Errors(), std::vector<std::string>{"ERROR: " + want});
    // The refusal comes before any opener starts, so the script notes nothing.
    EXPECT_THAT(desktop->Opened(), IsEmpty());
  }
  // One it may read is opened, as that user.
  const fs::path quarantined = Folders::QuarantinedFolder();
  // Walks from the quarantined folder up to the home's parent, which is not itself changed. The
  // quarantined folder becomes 0755, readable and listable. Each folder above it becomes 0711,
  // passable without being listed. For home/a/Q, that gives Q 0755, a 0711 and home 0711.
  for (fs::path at = quarantined; at != home.parent_path(); at = at.parent_path()) {
    ASSERT_EQ(::chmod(at.c_str(), at == quarantined ? 0755 : 0711), 0) << at;
  }
  {
    BoxAnswerer answerer;
    Pick("FileOpenQuarantinedFolder");
    ASSERT_TRUE(OpenersEnded());
    EXPECT_TRUE(answerer.shown.empty());
    EXPECT_THAT(desktop->Opened(), ElementsAre(quarantined.string()));
    EXPECT_EQ(desktop->Uid(), nobody->pw_uid);
  }
}

// An opener still running when the test clock passes the verdict limit is taken to have handed the
// address on, so its later exit 3 brings no box and no log line. `StopAll` ends a running opener
// at once, together with a program it started in its process group.
TEST_F(MenuCommandsTest, AnOpenerRunningAtTheLimitHasHandedTheAddressOnAndStopAllEndsItWithItsGroup) {
  // Still running when the time to judge it is up: its end says nothing.
  const fs::path slow = home / "slow";
  // The script loops until an "end" file appears, then exits with status 3, which would otherwise
  // be reported as a failure.
  const uitest::FakeOpener handing(slow, "while [ ! -e '" + (slow / "end").string() + "' ]; do sleep 0.05; done\nexit 3");
  BoxAnswerer answerer;
  TakeLog();
  Pick("FileOpenLogsFolder");
  // Waiting for its pid ensures the opener has started before the clock moves on.
  ASSERT_TRUE(uitest::WaitUntil([&] { return handing.Pid() > 0; }));
  // Moves the fixture's clock, not real time, one second past the limit.
  clock.Advance(ui::DesktopOpener::kVerdictLimit + std::chrono::seconds(1));
  // Only now may the script end. Its status 3 arrives after the verdict time.
  ASSERT_TRUE(platform::WriteFileAtomic(slow / "end", ""));
  ASSERT_TRUE(OpenersEnded());
  EXPECT_TRUE(answerer.shown.empty());
  EXPECT_THAT(Errors(), IsEmpty());

  // One that runs a program in the foreground is ended with it.
  const fs::path browser = home / "browser";
  // The script starts a long sleep in the background, writes its pid and waits, like an opener
  // running a program in the foreground.
  const uitest::FakeOpener foreground(browser, "sleep 300 &\necho $! > '" + (browser / "child").string() + "'\nwait");
  Pick("FileOpenLogsFolder");
  ASSERT_TRUE(uitest::WaitUntil([&] { return fs::exists(browser / "child") && foreground.Pid() > 0; }));
  const pid_t opener = foreground.Pid();
  const pid_t child = static_cast<pid_t>(platform::ValInt(platform::ReadWholeFile(browser / "child").value_or("")));
  ASSERT_GT(child, 0);
  ASSERT_EQ(ui::DesktopOpener::Get()->Running(), 1);
  // Synchronous: `Running` is already 0 and the opener's process is gone when it returns.
  ui::DesktopOpener::Get()->StopAll();
  EXPECT_EQ(ui::DesktopOpener::Get()->Running(), 0);
  EXPECT_FALSE(platform::ProcessExists(opener));
  // The child may take a moment to go, so this waits instead of checking once.
  EXPECT_TRUE(WaitFor([&] { return !platform::ProcessExists(child); })) << "its group ended with it";
  EXPECT_TRUE(answerer.shown.empty());
}

// Every total is set to 7, and the reset must bring the shown texts to "0". The percentages show
// "0%", while the two queue gauges keep showing "7" because the reset leaves them alone.
TEST_F(MenuCommandsTest, ResetCountersZeroesEveryTotalButLeavesTheQueueGauges) {
  for (std::atomic<int32_t>* counter :
       {&Counts::ReceivedTotal, &Counts::SkippedTotal, &Counts::DeliveredTotal, &Counts::VirusQueuedTotal,
        &Counts::VirusScannedTotal, &Counts::VirusSkippedTotal, &Counts::InfectedTotal, &Counts::SuspiciousTotal,
        &Counts::SpamQueuedTotal, &Counts::SpamScannedTotal, &Counts::SpamTotal, &Counts::SpamSkippedTotal,
        &Counts::SpamTrapsTriggered}) {
    *counter = 7;
  }
  Pick("ResetCountsMenuItem");
  // Built from defaults; the listed texts are then set to what the reset must show.
  CounterTexts want;
  for (std::string* text : {&want.ReceivedCount, &want.SkippedCount, &want.DeliveredCount, &want.ScannedFileCount,
                            &want.InfectedCount, &want.SuspiciousCount, &want.VirusSkippedCount, &want.VirusPercent,
                            &want.SpamScannedCount, &want.SpamCount, &want.SpamTrapCount, &want.SpamSkippedCount,
                            &want.SpamPercent}) {
    *text = "0";
  }
  // With nothing scanned after the reset, the percentages read "0%".
  want.VirusPercent = want.SpamPercent = "0%";
  want.VirusQueuedCount = want.SpamQueuedCount = "7";
  EXPECT_EQ(Counts::CurrentTexts(), want);
}

TEST_F(MenuCommandsTest, EmailCurrentLogFileMailsTheLogCompressedToTheAdministrator) {
  const fs::path server = home / "server";
  ASSERT_EQ(platform::RunProcess({virustest::kStandIn, "init", server.string()}).exitStatus, 0);
  // One INFECTED line, so the summary has a nonzero virus count to show.
  LogModule::WriteLog(1, "INFECTED: Eicar (Message m1) QUARANTINED.");
  // Flushed so the file read next, and the copy mailed, both hold the line.
  LogModule::Flush();
  const std::string log = intaketest::ReadText(LogModule::LogFilePath());

  Pick("FileEmailLogFile");  // returns once the mail is there

  const fs::path collected = home / "collected";
  fs::create_directory(collected);
  const platform::ProcessResult printed =
      platform::RunProcess({virustest::kStandIn, "collect", server.string(), "--into", collected.string()});
  ASSERT_EQ(printed.exitStatus, 0) << printed.output;
  EXPECT_THAT(printed.output, HasSubstr("  Subject: [Quorvane] Log\n"));
  EXPECT_THAT(printed.output, HasSubstr("  Recipient: admin@example.test\n"));
  const auto names = intaketest::Names(collected);
  ASSERT_EQ(names.size(), 1u);
  // The three parts are assumed to be the container, the summary and the attachment, by index.
  const testsupport::ParsedMail mail = testsupport::ParseMime(collected / names[0], home / "parts");
  ASSERT_EQ(mail.parts.size(), 3u);
  EXPECT_THAT(mail.parts[1].payload, HasSubstr("Viruses Found: 1"));
  EXPECT_EQ(mail.parts[2].filename, "Quorvane.log.gz");
  ASSERT_TRUE(platform::WriteFileAtomic(home / "log.gz", mail.parts[2].payload));
  // The attachment is written out and run through `gzip -dc`, so the comparison is of the
  // decompressed text against the log as it was before mailing.
  EXPECT_EQ(platform::RunProcess({"gzip", "-dc", (home / "log.gz").string()}).output, log);
  EXPECT_FALSE(fs::exists(Folders::ApplicationDocsFolder() / "Quorvane.log")) << "no scratch copy left";
  EXPECT_FALSE(fs::exists(Folders::ApplicationDocsFolder() / "Quorvane.log.gz"));
}

// Two picks, each waited for, run two updates, each reporting up to date. A pick made while a hung
// update is running starts no second process, and logs once that an update is already running.
TEST_F(MenuCommandsTest, UpdateVirusDefinitionsStartsAnUpdateEachTimeButNeverTwoAtOnce) {
  const fs::path config = home / "system-freshclam.conf";
  ASSERT_TRUE(platform::WriteFileAtomic(config, "DatabaseMirror 127.0.0.1\nMaxAttempts 1\n"));
  setenv(clamd::kFreshclamConfVariable, config.c_str(), 1);
  UseFakeBin();
  setenv("QV_FAKE_FRESHCLAM_OUTPUT", (virustest::kData / "freshclam" / "up-to-date.txt").c_str(), 1);
  TakeLog();

  // Picked twice in a row: two updates, each returning at once.
  Pick("ClamAVUpdateVirusDatabases");
  virustest::WaitForSignatureUpdate();
  Pick("ClamAVUpdateVirusDatabases");
  virustest::WaitForSignatureUpdate();
  // Counts whole lines that match exactly.
  auto count = [](const std::vector<std::string>& log, const std::string& line) {
    return std::count(log.begin(), log.end(), line);
  };
  const auto log = TakeLog();
  EXPECT_EQ(count(log, "INFO: Checking for new ClamAV database"), 2) << ::testing::PrintToString(log);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("ACTION: ClamAV database up to date: "); }),
            2);

  // Picked again while a freshclam hangs: that one update goes on alone.
  unsetenv("QV_FAKE_FRESHCLAM_OUTPUT");
  Pick("ClamAVUpdateVirusDatabases");
  ASSERT_TRUE(WaitFor([&] { return FakePids().size() == 1; }));
  Pick("ClamAVUpdateVirusDatabases");
  EXPECT_TRUE(UpdateFreshClam::InProgress());
  EXPECT_EQ(FakePids().size(), 1u);
  EXPECT_EQ(count(TakeLog(), "INFO: A ClamAV database update is already running"), 1);
  // Stopped here, so no hung process outlives the test.
  UpdateFreshClam::Stop();
}

// Restarting clamd blocks `Pick`, but the GUI thread keeps processing: a 5 ms sampler must tick
// during it and see a restart message on the posted label. The new daemon must have another pid,
// the old one must be gone, and the new one must quarantine an infected message.
TEST_F(MenuCommandsTest, RestartClamAVReturnsWithANewDaemonThatScansWhileTheWindowsKeptRepainting) {
  QLabel line;
  auto posting = std::make_shared<PostingStatus>(&line);
  StatusSurface::Install(posting);
  StartDaemon();
  // The daemon's pid, compared after the restart.
  const int32_t before = clamd::clamd_IsRunning();

  // What the GUI thread shows while the command runs.
  std::set<std::string> shown;
  int ticks = 0;
  QTimer sampler;
  // Each tick notes the label's text at that moment, so `shown` collects what the window
  // displayed.
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    ++ticks;
    shown.insert(line.text().toStdString());
  });
  sampler.start(5);
  Pick("ClamAVRestart");
  sampler.stop();
  // Counted right after `Pick`, so only ticks during the restart count.
  const int ticksDuring = ticks;

  const int32_t after = clamd::clamd_IsRunning();
  EXPECT_NE(after, 0);
  EXPECT_NE(after, before);
  EXPECT_FALSE(platform::ProcessExists(before));
  EXPECT_GT(ticksDuring, 0) << "the GUI thread's timers ran during the restart";
  EXPECT_TRUE(shown.count("Starting ClamAV...") || shown.count("ClamAV loading databases..."))
      << "the status line showed the restart: " << ::testing::PrintToString(shown);
  // The status line is cleared once the restart is done.
  EXPECT_EQ(posting->Last("MessageText"), "");

  // The new daemon scans: an infected message is found and quarantined.
  Counts::VirusQueuedTotal = 1;
  VirusScanThread worker;
  worker.ThisMessage = TempMessage("after-restart", virustest::InfectedMessage());
  // Run directly on this thread, so its results can be checked right after.
  worker.Event_Run();
  EXPECT_EQ(Counts::InfectedTotal, 1);
  EXPECT_TRUE(fs::exists(Folders::QuarantinedFolder() / "after-restart"));
  // Puts the fixture's status back before `posting` and its label go out of scope.
  StatusSurface::Install(status);
}

// Three refused addresses each produce one box with the invalid-address text, leave the item on
// and send no request. A valid address starts one download against a hanging route and turns the
// item off until it ends. A trigger on the disabled item adds no request, and the failed download
// then shows no box.
TEST_F(MenuCommandsTest, UpdateWinnowRulesExplainsARefusedAddressAndOtherwiseRunsOneDownloadWithTheItemOff) {
  QAction* item = Menu::UpdateWinnowItem();
  // The modal message box, as the administrator would see and dismiss it.
  QStringList boxes;
  QTimer dismisser;
  QObject::connect(&dismisser, &QTimer::timeout, [&] {
    // Each box is saved as a screenshot before being accepted, so what the administrator sees is
    // kept.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      boxes.push_back(box->text());
      uitest::SaveScreenshot(*box, "menu_winnow_message");
      box->accept();
    }
  });
  dismisser.start(10);

  testsupport::HttpServer server(home / "http");
  // The server holds this request open without answering, so the download stays running until the
  // server stops.
  testsupport::HttpAnswer hang;
  hang.mode = "hang";
  server.Route("/GetWinnowRules.php?id=7", hang);
  for (const char* refused : {"", "ftp://127.0.0.1/GetWinnowRules.php?id=1", "http://127.0.0.1/rules.cf"}) {
    SCOPED_TRACE(refused);
    Vars::Prefs().Set("Winnow_URL", refused);
    Pick("UpdateWinnowItem");
    EXPECT_THAT(boxes, ElementsAre(QString(Winnow::kInvalidAddressMessage)));
    boxes.clear();
    // A refused address never turns the item off.
    EXPECT_TRUE(item->isEnabled());
    EXPECT_FALSE(States::WinnowUpdateInProgress);
  }
  EXPECT_TRUE(server.Requests().empty());

  Vars::Prefs().Set("Winnow_URL", server.Base() + "/GetWinnowRules.php?id=7");
  Pick("UpdateWinnowItem");
  // Turned off synchronously, before `Pick` returns.
  EXPECT_FALSE(item->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.Requests().size() == 1; }, 20000));
  // A short wait, so anything that would turn the item back on early has time to do so.
  QTest::qWait(100);
  EXPECT_FALSE(item->isEnabled()) << "off while the download runs";
  EXPECT_TRUE(States::WinnowUpdateInProgress);
  // `QAction::trigger` does nothing on a disabled action, so the request count must stay at one.
  item->trigger();  // as a shortcut would: a disabled item does nothing
  QTest::qWait(100);
  EXPECT_EQ(server.Requests().size(), 1u);
  // Stopping the server ends the hanging request, so the download fails.
  server.Stop();  // the download ends without an answer
  EXPECT_TRUE(QTest::qWaitFor([&] { return item->isEnabled(); }, 20000)) << "on again once it ended";
  // Waits for the download job itself, so its state is final before it is checked.
  platform::JoinJobs();
  EXPECT_FALSE(States::WinnowUpdateInProgress);
  EXPECT_TRUE(boxes.isEmpty());
}

// `PreferencesItem` builds and shows one window without refreshing it on later picks.
// `EditPreferences` brings the same window forward and refreshes its Winnow fields. A last update
// of -1 shows "None".
TEST_F(MenuCommandsTest, EditPreferencesRefreshesTheWinnowFieldsWindowPreferencesOnlyBringsTheWindowForward) {
  Vars::Prefs().Set("Winnow_Last_Update", -1.0);
  Pick("PreferencesItem");
  // `QPointer` becomes null if the window is deleted, so checks below would fail instead of
  // reading freed memory.
  QPointer<PreferencesWindow> window = PreferencesWindow::Existing();
  ASSERT_FALSE(window.isNull());
  EXPECT_TRUE(window->isVisible());
  auto* last = window->findChild<QLabel*>("LastWinnowText");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text(), "None");

  // A real last-update time. The label changes only when the window is refreshed.
  Vars::Prefs().Set("Winnow_Last_Update", platform::GetClock().Now().TotalSeconds());
  Pick("PreferencesItem");
  EXPECT_EQ(PreferencesWindow::Existing(), window.data()) << "the one window";
  EXPECT_EQ(last->text(), "None");
  Pick("EditPreferences");
  EXPECT_EQ(PreferencesWindow::Existing(), window.data());
  EXPECT_NE(last->text(), "None");
  EXPECT_TRUE(window->isVisible());
}

// Against the real SpamAssassin daemon, with sa-learn and sa-update replaced by scripts that note
// their arguments. Maintenance runs as a job while the daemon keeps running. A failed offline rule
// update keeps the rules, reloads nothing and leaves no channel or staging folder. A restart runs
// as a job with its item off until it ends.
TEST_F(MenuCommandsTest, TheSpamMenuMaintainsUpdatesAndReloadsWithTheRealSpamd) {
  platform::SetClock(nullptr);  // the daemon's start counts real time
  chmod(home.c_str(), 0755);    // SpamAssassin's user reads the rules folder in here
  spamd::find_spamassassin();
  ASSERT_TRUE(Setup::SpamAssassinInstalled);
  spamd::spamd_save_config(false);
  // Loaded with the other rules, so the daemon does no DNS lookups.
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::RulesFolder() / "zz_test.cf", "dns_available no\n", 0644));
  // Stand-ins for sa-learn and sa-update (run as SpamAssassin's user): each
  // notes its arguments; sa-learn waits while "hold" exists.
  const fs::path fakes = home / "fake-sa";
  fs::create_directory(fakes);
  // Writable by all, so the scripts, run as SpamAssassin's user, can append to "runs".
  chmod(fakes.c_str(), 0777);
  // Each script appends its own name followed by its arguments to "runs" beside it.
  const std::string note = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$(dirname \"$0\")/runs\"\n";
  ASSERT_TRUE(platform::WriteFileAtomic(fakes / "sa-learn",
                                        note + "while [ -e \"$(dirname \"$0\")/hold\" ]; do sleep 0.05; done\n", 0755));
  // sa-update as it behaves offline: it leaves an empty channel folder in its
  // update folder and ends with status 4.
  ASSERT_TRUE(platform::WriteFileAtomic(
      fakes / "sa-update",
      note + "while [ $# -gt 0 ]; do [ \"$1\" = --updatedir ] && dir=\"$2\"; shift; done\n"
             "sleep 0.3\nmkdir -p \"$dir/updates_spamassassin_org\"\nexit 4\n",
      0755));
  // The real spamc and spamassassin are linked in, since every SpamAssassin program is found by
  // appending its name to one folder path.
  for (const char* program : {"spamc", "spamassassin"}) fs::create_symlink(fs::path("/usr/bin") / program, fakes / program);
  // The path ends in "/", so program names are appended directly.
  Vars::SpamAssassinPath.Set(fakes.string() + "/");
  auto runs = [&] { return intaketest::ReadText(fakes / "runs"); };
  // Never SpamAssassin's own update folder: a private one, holding rules.
  const fs::path updates = home / "sa-updates";
  fs::create_directory(updates);
  // Seeded with the installed rule files, so a rule update has rules in use to keep.
  for (const auto& entry : fs::directory_iterator("/usr/share/spamassassin")) {
    if (entry.path().extension() == ".cf") fs::copy_file(entry.path(), updates / entry.path().filename());
  }
  chmod(updates.c_str(), 0755);
  setenv(spamd::kRulesUpdateVariable, updates.c_str(), 1);
  spamd::spamd_start();
  // The daemon's pid, used later to show that no reload or restart replaced it.
  const int32_t before = spamd::spamd_IsRunning();
  ASSERT_NE(before, 0) << intaketest::ReadText(spamd::DaemonLogPath());

  // Database maintenance runs on beside the menu, with the spam side held.
  ASSERT_TRUE(platform::WriteFileAtomic(fakes / "hold", ""));
  Pick("MaintenanceItem");
  EXPECT_TRUE(WaitFor([&] { return States::BayesMaintenanceInProgress.load(); }));
  fs::remove(fakes / "hold");
  // Waits for the maintenance job, so its end state and its notes are final.
  platform::JoinJobs();
  EXPECT_FALSE(States::BayesMaintenanceInProgress);
  EXPECT_THAT(runs(), HasSubstr("--force-expire"));
  EXPECT_TRUE(Contains(TakeLog(), "ACTION: Bayes database maintenance triggered."));

  // A rule update that fails offline installs nothing and reloads nothing:
  // the daemon answers on the rules it had, and GTUBE is still spam. The GUI
  // thread's timers run meanwhile.
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(5);
  status->Clear();
  // Blocks until the update ends, including the script's 0.3 s sleep, while the ticker runs on the
  // GUI thread.
  Pick("SARulesUpdate");
  const int ticksDuring = ticks;
  EXPECT_GT(ticksDuring, 0);
  EXPECT_THAT(runs(), HasSubstr("sa-update -D"));
  const int32_t daemon = spamd::spamd_IsRunning();
  EXPECT_EQ(daemon, before) << "no reload";
  EXPECT_TRUE(spamd::spamd_answers());
  EXPECT_FALSE(fs::exists(updates / "updates_spamassassin_org")) << "no empty channel folder";
  EXPECT_FALSE(fs::exists(Folders::SAFolder() / "RulesUpdate")) << "the staging folder is gone";
  EXPECT_TRUE(testsupport::HoldsRules(updates));
  platform::ProcessOptions scan;
  scan.stdinFile = "/usr/share/doc/spamc/sample-spam.txt";  // GTUBE
  scan.timeout = std::chrono::seconds(60);
  // `-U` reaches the daemon through its unix socket. The 60 s timeout bounds a daemon that does
  // not answer.
  const auto verdict = platform::RunProcess({"/usr/bin/spamc", "-x", "-U", spamd::SocketPath().string()}, scan);
  EXPECT_THAT(verdict.output, HasSubstr("X-Spam-Status: Yes")) << verdict.output;
  const auto log = TakeLog();
  EXPECT_TRUE(Contains(log, "ERROR: SpamAssassin rule update failed (it ended with exit status 4: no update could be downloaded, the "
                             "update channel could not be reached); the rules in use are kept"));
  EXPECT_TRUE(Contains(log, "ACTION: SA rules maintenance completed."));
  EXPECT_TRUE(spamd::DaemonAnswering());
  // No status value may report the daemon as down during the failed update.
  for (const auto& event : status->Events()) EXPECT_EQ(event.value.find("(Down)"), std::string::npos);
  EXPECT_EQ(spamd::SpamAssassinCaption("4.0.1"), "SpamAssassin 4.0.1 (" + Vars::Prefs().GetText("Spam_Scanning") + ")");
  // Unset here, so the restart below uses the default update folder setting.
  unsetenv(spamd::kRulesUpdateVariable);

  // The restart returns at once and runs as a job, its item off meanwhile;
  // the GUI thread goes on with everything, user input included.
  QAction* restart = Menu::Get()->Action("RestartSpamdMenuItem");
  // Returns at once; the restart goes on as a job.
  Pick("RestartSpamdMenuItem");
  EXPECT_FALSE(restart->isEnabled()) << "off while it runs";
  // Ticks are counted from here, so `EXPECT_GT` shows that timers ran while the restart was waited
  // for.
  ticks = 0;
  // Waits up to 120 s for the item to come back on, which marks the restart's end.
  ASSERT_TRUE(QTest::qWaitFor([&] { return restart->isEnabled(); }, 120000));
  EXPECT_GT(ticks, 0);
  EXPECT_NE(spamd::spamd_IsRunning(), 0);
  EXPECT_TRUE(spamd::spamd_answers()) << "answers once the restart has ended";
  EXPECT_FALSE(States::SARestartInProgress);
  EXPECT_TRUE(Contains(status->Values("MessageText"), "Restarting SpamAssassin..."));
  spamd::spamd_stop();
  // `daemon` is the pid from before the restart's job, so this checks that the daemon from before
  // the restart is gone too.
  EXPECT_FALSE(platform::ProcessExists(daemon));
}

// `RunWhileRepainting` rethrows an exception from its work on the calling thread. Work that
// returns normally has finished before the call returns, so `ran` is already true.
TEST_F(MenuCommandsTest, ASynchronousCommandPassesOnAnExceptionOfItsWork) {
  EXPECT_THROW(Commands::RunWhileRepainting([] { throw std::runtime_error("failed"); }), std::runtime_error);
  bool ran = false;
  Commands::RunWhileRepainting([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace

