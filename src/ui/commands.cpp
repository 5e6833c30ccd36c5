// commands.cpp - the menu commands.
#include "ui/commands.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/log_archive.h"
#include "core/state.h"
#include "platform/jobs.h"
#include "spam/bayes_maintenance.h"
#include "spam/spamd.h"
#include "spam/winnow.h"
#include "ui/app.h"
#include "ui/desktop_opener.h"
#include "ui/menu_bar.h"
#include "ui/placement.h"
#include "ui/preferences/preferences_window.h"
#include "ui/status_window.h"
#include "ui/window_front.h"
#include "virus/clamd.h"
#include "virus/signature_update.h"

namespace Commands {

namespace {

/// Whether the commands (but Quit) may run: not before the start is done, not
/// after Quit was chosen. GUI thread only.
bool g_enabled = true;

/// The command items that the gate switches: every bound item but Quit.
bool Gated(const char* name) { return std::string_view(name) != "FileQuit"; }

QString FromPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

/// What a Winnow download shows: the download thread switches the Spam
/// menu's item and the preferences window's Winnow tab through it, by posting
/// to the GUI thread.
class MenuWinnowSurface : public WinnowSurface {
 public:
  explicit MenuWinnowSurface(QAction* item) : item_(item) {}
  // Called from the download thread and queued to the action's thread. At delivery the gate is
  // checked too, so a download that ends before the start is done, or after Quit, leaves the item
  // off.
  void SetUpdateWinnowItemEnabled(bool enabled) override {
    QMetaObject::invokeMethod(
        item_, [item = item_, enabled] { if (item) item->setEnabled(enabled && g_enabled); }, Qt::QueuedConnection);
  }
  void SetUpdateWinnowButtonEnabled(bool enabled) override { PreferencesWindow::PostWinnowButtonEnabled(enabled); }
  void UpdateWinnowInfo() override { PreferencesWindow::PostUpdateWinnowInfo(); }

 private:
  // A QPointer, so a queued call that arrives after the action was deleted finds null and does
  // nothing.
  QPointer<QAction> item_;
};

}  // namespace

// Runs the work as a job while a local event loop keeps the windows repainting; user input is
// excluded, so no other command can be picked meanwhile. An exception from the work is caught on
// the job's thread and rethrown here on the GUI thread, once the job has ended.
void RunWhileRepainting(const std::function<void()>& work) {
  QEventLoop loop;
  // Written by the job's thread and read only after job->Wait(), so the two threads never touch it
  // at once.
  std::exception_ptr failure;
  const platform::JobHandle job = platform::StartJob("Menu command", [&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    // Queued, so it ends the loop even when posted before the loop runs.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // No job means the work never runs; the caller gets no error and no exception.
  if (!job) return;  // the program is starting or stopping: nothing runs
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  // The job captured loop and failure by reference, so it must have ended before this frame's
  // locals go out of scope.
  job->Wait();
  if (failure) std::rethrow_exception(failure);
}

// Stores the gate, then switches every gated item that the menu actually has; FileQuit is never
// touched, so Quit stays available throughout.
void SetEnabled(bool enabled) {
  g_enabled = enabled;
  Menu* menu = Menu::Get();
  for (const auto& [name, handler] : Table()) {
    if (!Gated(name)) continue;
    QAction* action = menu->Action(QString::fromLatin1(name));
    if (action == nullptr) continue;
    // A Winnow download under way keeps its item off until it ends.
    const bool busy = std::string_view(name) == "UpdateWinnowItem" && States::WinnowUpdateInProgress.load();
    action->setEnabled(enabled && !busy);
  }
}

bool Enabled() { return g_enabled; }

// Message boxes are parented to the active window, else to the status window; with no App the
// result is null.
QWidget* CommandWindow() {
  if (QWidget* active = QApplication::activeWindow()) return active;
  App* app = App::Get();
  return app != nullptr ? app->statusWindow() : nullptr;
}

// Returns false, opening nothing, for an empty path or one that is not an existing folder; true
// only means the open was handed to the opener.
bool OpenFolder(const QString& folder) {
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return false;
  ui::DesktopOpener::Get()->Open(QUrl::fromLocalFile(folder),
                                 QStringLiteral("The folder %1").arg(QDir::toNativeSeparators(folder)), CommandWindow());
  return true;
}

// Tries README.md in the program folder, then the shared doc path; cleanPath resolves the "..", so
// /opt/q/bin gives /opt/q/share/doc/quorvane/README.md. Returns an empty string when neither is a
// file.
QString ReadmeFor(const QString& programFolder) {
  const QDir folder(programFolder);
  for (const char* place : {"README.md", "../share/doc/quorvane/README.md"}) {
    const QString readme = QDir::cleanPath(folder.filePath(QString::fromLatin1(place)));
    if (QFileInfo(readme).isFile()) return readme;
  }
  return {};
}

QUrl DocumentationUrl() {
  const char* site = std::getenv(kWebsiteVariable);
  QUrl url(QString::fromUtf8(site != nullptr ? site : ""), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty()) {
    QString path = url.path();
    if (!path.endsWith('/')) path += '/';
    url.setPath(path + "docs/");
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
  }
  const QString readme = ReadmeFor(QCoreApplication::applicationDirPath());
  return readme.isEmpty() ? QUrl() : QUrl::fromLocalFile(readme);
}

// ---- Handlers ----------------------------------------------------------------

void FileOpenQuarantinedFolder_Action() { OpenFolder(FromPath(Folders::QuarantinedFolder())); }

void FileOpenSuspiciousFolder_Action() { OpenFolder(FromPath(Folders::SuspiciousFolder())); }

void FileOpenLogsFolder_Action() { OpenFolder(FromPath(Folders::LogsFolder())); }

// Quit is the one ungated command; without an App it does nothing.
void FileQuit_Action() {
  if (App* app = App::Get()) app->Quit();
}

void FileEmailLogFile_Action() {
  // Mailing the log runs off the GUI thread; any exception it throws is rethrown here.
  RunWhileRepainting([] { LogModule::emailLog(LogModule::kLogFileName, true); });
}

void EditPreferences_Action() {
  PreferencesWindow* window = PreferencesWindow::Get();
  window->UpdateWinnowInfo();
  ui::BringToFront(window);
}

void PreferencesItem_Action() { ui::BringToFront(PreferencesWindow::Get()); }

void ResetCountsMenuItem_Action() { Counts::ResetCounts(); }

void ClamAVRestart_Action() { RunWhileRepainting(clamd::clamd_restart); }

void ClamAVUpdateVirusDatabases_Action() { UpdateFreshClam::Run(true); }

// A false result means the Winnow address was not valid, so nothing was started and a warning is
// shown instead.
void UpdateWinnowItem_Action() {
  if (Winnow::UpdateWinnowRules()) {
    // Off at once, so no second pick slips in before the download's own
    // switch-off arrives; the download switches it on again when it ends.
    if (QAction* item = Menu::UpdateWinnowItem()) item->setEnabled(false);
    return;
  }
  ui::ShowMessage(CommandWindow(), QMessageBox::Warning, QStringLiteral("WinnowURLMessage"),
                  QString::fromUtf8(Winnow::kInvalidAddressMessage));
}

void MaintenanceItem_Action() { BayesMaintenanceThread::Start(); }

void SARulesUpdate_Action() { RunWhileRepainting(spamd::sa_update); }

void RestartSpamdMenuItem_Action() {
  const QPointer<QAction> item = Menu::Get()->Action("RestartSpamdMenuItem");
  // The Done guard re-enables the item through a queued call even when the restart throws. It
  // turns the item on only if the gate is open at that moment.
  const platform::JobHandle job = platform::StartJob("Restart SpamAssassin Daemon", [item] {
    // The item comes back when the restart has ended, however it ended.
    struct Done {
      QPointer<QAction> item;
      ~Done() {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [item = item] { if (item) item->setEnabled(g_enabled); },
            Qt::QueuedConnection);
      }
    } done{item};
    spamd::spamd_softrestart();
  });
  // The re-enable is queued to the GUI thread, which is busy running this handler, so it always
  // lands after this switch-off. No job means the item is never turned off.
  if (job && item) item->setEnabled(false);
}

void StatusMenuItem_Action() {
  if (App* app = App::Get()) ui::BringToFront(app->statusWindow());
}

void WindowLog_Action() {
  if (App* app = App::Get()) app->ShowConsole();
}

void DocumentationItem_Action() {
  const QUrl url = DocumentationUrl();
  // An empty URL means neither a web site nor a README was found, so the failure message names the
  // variable and the program folder.
  if (url.isEmpty()) {
    ui::ReportFailure(CommandWindow(),
                      QStringLiteral("No documentation page is known: %1 names no web site and no README.md is "
                                     "installed beside the program (in %2).")
                          .arg(QString::fromLatin1(kWebsiteVariable),
                               QDir::toNativeSeparators(QCoreApplication::applicationDirPath())));
    return;
  }
  ui::DesktopOpener::Get()->Open(url, QStringLiteral("The documentation page %1").arg(url.toDisplayString()),
                                 CommandWindow());
}

// ---- Binding -------------------------------------------------------------------

const std::vector<std::pair<const char*, void (*)()>>& Table() {
  // Each name must match a menu action name; the table is built once and shared by Bind and
  // SetEnabled.
  static const std::vector<std::pair<const char*, void (*)()>> table = {
      {"EditPreferences", EditPreferences_Action},
      {"FileQuit", FileQuit_Action},
      {"FileOpenLogsFolder", FileOpenLogsFolder_Action},
      {"FileOpenQuarantinedFolder", FileOpenQuarantinedFolder_Action},
      {"FileOpenSuspiciousFolder", FileOpenSuspiciousFolder_Action},
      {"FileEmailLogFile", FileEmailLogFile_Action},
      {"ClamAVRestart", ClamAVRestart_Action},
      {"ClamAVUpdateVirusDatabases", ClamAVUpdateVirusDatabases_Action},
      {"PreferencesItem", PreferencesItem_Action},
      {"RestartSpamdMenuItem", RestartSpamdMenuItem_Action},
      {"StatusMenuItem", StatusMenuItem_Action},
      {"DocumentationItem", DocumentationItem_Action},
      {"MaintenanceItem", MaintenanceItem_Action},
      {"UpdateWinnowItem", UpdateWinnowItem_Action},
      {"SARulesUpdate", SARulesUpdate_Action},
      {"ResetCountsMenuItem", ResetCountsMenuItem_Action},
      {"WindowLog", WindowLog_Action},
  };
  return table;
}

// Resets the gate to open. Each handler is wrapped so that the gate is read when the item is
// chosen: a gated command picked while the gate is closed does nothing, whatever state its item
// shows.
void Bind(Menu* menu) {
  g_enabled = true;
  for (const auto& [name, handler] : Table()) {
    const bool gated = Gated(name);
    menu->SetHandler(QString::fromLatin1(name), [handler, gated] {
      if (!gated || g_enabled) handler();
    });
  }
  // The Winnow surface is bound to the action as it exists now; a later deletion only nulls its
  // QPointer.
  WinnowSurface::Install(std::make_shared<MenuWinnowSurface>(menu->Action("UpdateWinnowItem")));
}

}  // namespace Commands
