// commands.h - the handlers of the menu commands, bound to the items by Name.
//
// Each handler runs on the GUI thread when the administrator picks its item or
// types its shortcut, and calls one operation of another part of the program.
// The ones that the administrator waits for (mailing the log, restarting
// ClamAV, the rule update) return only when the work is done, but run it on a
// thread of their own meanwhile, so the windows keep repainting and the
// status line and counters stay live; user input waits until they return.
// The ones that start an update, a maintenance or the SpamAssassin restart
// return at once.
//
// Failure policy: the operations the handlers call log and show their
// failures themselves. A folder that does not exist is not opened, and nothing
// is said; a folder or documentation page that the desktop's opener does not
// open (desktop_opener.h), and a documentation page that is not known, are
// named in a message box over the window the command came from and in the log
// at level 1.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <utility>
#include <vector>

class Menu;
class QWidget;

namespace Commands {

/// Environment setting holding the product's web site (an http or https
/// address); the documentation command opens its "docs/" page. There is no
/// built-in site: without it the command opens the project's README.
inline constexpr const char* kWebsiteVariable = "QUORVANE_WEBSITE";

/// The command table: each item's Name and its handler.
const std::vector<std::pair<const char*, void (*)()>>& Table();

/// Binds every command handler to the item of its Name in the menu bar (and
/// so enables those items), and installs the surface through which a Winnow
/// download switches "UpdateWinnowItem" off while it runs.
void Bind(Menu* menu);

/// Switches every command but Quit on or off: off until the start-up has
/// finished and again from the moment Quit is chosen. An item picked (or its
/// shortcut typed) while off does nothing.
void SetEnabled(bool enabled);
bool Enabled();

/// Runs the work as a job of the running system and returns when it has
/// ended. The GUI thread meanwhile goes on with everything but user input:
/// repaints, timers, and what worker threads post to the windows. An
/// exception the work throws is thrown again here. While the program starts
/// or stops (the job runner is closed) nothing runs.
void RunWhileRepainting(const std::function<void()>& work);

/// The window a command's message box belongs over: the active window, else
/// the status window.
QWidget* CommandWindow();

/// Hands the folder to the desktop's opener when it is a folder (its failure
/// is reported when it ends). Returns whether the folder was handed over.
bool OpenFolder(const QString& folder);

/// The project's README where an installation of the program in
/// `programFolder` keeps it: beside the program, else in
/// ../share/doc/quorvane/ ("" when neither holds one).
QString ReadmeFor(const QString& programFolder);

/// The documentation page: the web site's "docs/" page when the site is set to
/// an http or https address, else the README of the running program
/// (ReadmeFor; "" when there is none).
QUrl DocumentationUrl();

// ---- The handlers, one per command Name ------------------------------------

/// The shutdown sequence of the application object (App::Quit).
void FileQuit_Action();
void FileOpenQuarantinedFolder_Action();
void FileOpenSuspiciousFolder_Action();
void FileOpenLogsFolder_Action();
/// Refreshes the preferences window's Winnow information (the window is
/// built hidden when there is none), then shows it.
void EditPreferences_Action();
/// Shows the preferences window, refreshing nothing.
void PreferencesItem_Action();
void FileEmailLogFile_Action();
void ResetCountsMenuItem_Action();
void ClamAVRestart_Action();
void ClamAVUpdateVirusDatabases_Action();
/// Starts the Bayes database maintenance on a thread of its own.
void MaintenanceItem_Action();
/// Updates SpamAssassin's rules and reloads the daemon; returns when done.
void SARulesUpdate_Action();
/// Starts a Winnow download when `Winnow_URL` passes the address test, and
/// switches the item off until it ends; else shows why, modally.
void UpdateWinnowItem_Action();
/// Starts the soft restart of the SpamAssassin daemon as a job and returns at
/// once; the status line shows it, and the item stays off until it has ended.
void RestartSpamdMenuItem_Action();
/// Shows the status window and brings it to the front.
void StatusMenuItem_Action();
/// Shows the console (a fresh one when it was closed).
void WindowLog_Action();
void DocumentationItem_Action();

}  // namespace Commands
