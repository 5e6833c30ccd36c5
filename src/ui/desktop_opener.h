// desktop_opener.h - hands a folder or a web page to the desktop's opener
// (xdg-open) and says, on screen and in the log, when it was not opened.
//
// The opener is found through the program's PATH and starts like every other
// child of the program (platform/process.h): descriptors 0 to 2 only, all on
// /dev/null (what it starts for the desktop may outlive it, so it holds no
// pipe of ours), its own process group, and an environment of its own: the
// fixed PATH, the locale, the user's HOME and TMPDIR and the desktop
// session's variables of kSessionVariables, nothing else of the program's.
//
// When the program runs as root inside a desktop user's session (started
// through sudo or pkexec, which name that user), the opener runs as that user
// (SessionUser), with that user's session settings (UserSessionEnvironment):
// no web browser or file manager runs as root then. A folder is first looked
// at as that user (test -r -x, run as the user): one the user may not read is
// not handed over, and the box says so. With no such user the opener runs as
// the program does.
//
// Its exit status is awaited on the GUI thread's timer, never by a blocking
// wait. An opener that is not found, is found but cannot be run, or ends
// within kVerdictLimit with a status other than 0 or by a signal, is named,
// as it failed, in a message box ("OpenFailed") over the window the command
// came from and in the log at level 1. One still running at that limit has handed the address on
// (xdg-open runs some programs in the foreground until they are closed): its
// end is no longer judged, and it is reaped when it ends. StopAll() kills the
// openers still running with their process groups (Quit); what an opener
// started in a session of its own (a browser, a file manager) is the
// desktop's.
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/users.h"

class QWidget;

namespace ui {

/// The desktop session's settings the opener takes along: the display and
/// its authority, the session bus, the desktop's name and its folders of
/// settings and programs, and the user's choice of browser.
inline constexpr std::array<std::string_view, 15> kSessionVariables = {
    "DISPLAY",         "WAYLAND_DISPLAY", "XAUTHORITY",           "XDG_RUNTIME_DIR",     "DBUS_SESSION_BUS_ADDRESS",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "DESKTOP_SESSION", "KDE_FULL_SESSION",    "KDE_SESSION_VERSION",
    "XDG_DATA_DIRS",   "XDG_CONFIG_DIRS", "XDG_DATA_HOME",        "XDG_CONFIG_HOME",     "BROWSER"};

/// The user of the desktop session the program was started in.
using DesktopUser = platform::UserEntry;

/// The user the desktop's programs are started as when the program runs as
/// root (`euid` 0) for another user: the one pkexec names (PKEXEC_UID), else
/// sudo (SUDO_UID, else SUDO_USER), when that user exists and is not root.
/// None otherwise: the opener then runs as the program does. `variable` reads
/// the program's environment.
std::optional<DesktopUser> SessionUser(
    uid_t euid, const std::function<const char*(const char*)>& variable = [](const char* name) -> const char* {
      return std::getenv(name);
    });

/// The environment of a program started for `user`'s desktop: the fixed
/// PATH, the locale, the user's HOME, USER and LOGNAME, the program's values
/// of the display's settings (kSessionVariables but the per-user ones), and
/// of the user's session XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS: the
/// folder `runtimeRoot`/<uid> when it is a folder of that user's, and its
/// "bus" when that is a socket of that user's. Nothing else of the
/// program's: no TMPDIR, no runtime folder or bus of root's.
platform::Environment UserSessionEnvironment(const DesktopUser& user,
                                             const std::filesystem::path& runtimeRoot = "/run/user");

/// Says that a command failed: a modal message box named "OpenFailed" with
/// `text`, centred over `over`'s window, and "ERROR: " + `text` in the log at
/// level 1.
void ReportFailure(QWidget* over, const QString& text);

class DesktopOpener : public QObject {
  Q_OBJECT

 public:
  /// The desktop's opener, looked up in the program's PATH.
  static constexpr const char* kProgram = "xdg-open";
  /// How long an opener's end still says whether the address was opened.
  static constexpr std::chrono::seconds kVerdictLimit{15};

  /// The one opener of the program, made on the first call (a QApplication
  /// must exist).
  static DesktopOpener* Get();
  /// The one opener, nullptr when none was made.
  static DesktopOpener* Existing();

  /// Asks the desktop to open `address` (a local file is handed over as its
  /// path) and returns at once. `what` names the address in a failure ("The
  /// folder /x"); the box goes over `over`'s window, else the active one.
  /// Run for a desktop user (SessionUser), a local address is handed over
  /// only once that user proves able to read it.
  void Open(const QUrl& address, const QString& what, QWidget* over);
  /// Openers started and not reaped yet.
  int Running() const { return static_cast<int>(running_.size()); }
  /// Kills every opener still running, with its process group, and reaps it;
  /// nothing is reported for them.
  void StopAll();

 private:
  struct Started;
  DesktopOpener();
  ~DesktopOpener() override;
  /// Reaps the openers that ended and reports those that failed in time;
  /// starts the opener of a folder the desktop's user may read.
  void Poll();

  std::list<std::unique_ptr<Started>> running_;
  QTimer poll_;
  static QPointer<DesktopOpener> instance_;
};

}  // namespace ui
