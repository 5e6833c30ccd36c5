// app.cpp - the application object: the control thread that starts and stops
// the pipeline, the windows' part of the start, timers, signals, crash alert.
#include "ui/app.h"

#include <QDir>
#include <QMessageBox>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/clock.h"
#include "platform/jobs.h"
#include "platform/process.h"
#include "platform/quit_signals.h"
#include "platform/stop.h"
#include "spam/spamd.h"
#include "ui/commands.h"
#include "ui/desktop_opener.h"
#include "ui/console_window.h"
#include "ui/menu_bar.h"
#include "ui/gui_post.h"
#include "ui/mail_server_dialog.h"
#include "ui/placement.h"
#include "ui/status_window.h"
#include "ui/window_front.h"
#include "virus/clamd.h"

namespace fs = std::filesystem;

namespace {

App* g_app = nullptr;

/// The longest the program's Quit takes, whatever runs.
constexpr std::chrono::seconds kShutdownLimit{10};
/// The longest a program that ends at once spends on its last log lines.
constexpr std::chrono::seconds kLastWriteLimit{1};
/// The longest the watchdog sleeps between two looks at the clock.
constexpr std::chrono::milliseconds kWatchStep{100};

/// The text of the exception in flight ("unknown exception" when it is none of ours).
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

/// std::terminate (an error no handler could take): the crash alert, every
/// child and daemon stopped, exit status 1.
[[noreturn]] void OnTerminate() {
  static std::atomic<bool> once{false};
  // The children first: the alert may wait on what the error left locked.
  App::StopChildrenNow();
  if (std::current_exception() && !once.exchange(true)) {
    const std::string text = CurrentExceptionText();
    if (App* app = App::Get()) app->Event_UnhandledException(text, EmailModule::CallStack());
  }
  LogModule::WriteOutWithin(kLastWriteLimit);
  std::_Exit(1);
}

/// An error that escaped a job's or a long-lived thread's body: the crash
/// alert, then the orderly shutdown, which stops every daemon, and exit 1.
void OnUnhandledThreadError(const std::string& where, const std::string& what) {
  LogModule::WriteLog(1, "ERROR: " + where + " stopped on an error: " + what);
  App* app = App::Get();
  if (app == nullptr) return;
  app->Event_UnhandledException(what, EmailModule::CallStack());
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { if (App* running = App::Get()) running->Quit(); }, Qt::QueuedConnection);
}

}  // namespace

// ---- Application ---------------------------------------------------------------

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  setQuitOnLastWindowClosed(false);
}

bool Application::event(QEvent* event) {
  // The end of the session (or any other quit of the application) runs the
  // program's own shutdown, which ends the event loop when it is done; the
  // windows are not asked to close meanwhile.
  if (event->type() == QEvent::Quit) {
    if (App* app = App::Get(); app != nullptr && !app->Finished()) {
      app->Quit();
      return true;
    }
  }
  return QApplication::event(event);
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    const std::string text = CurrentExceptionText();
    if (App* app = App::Get()) {
      app->Event_UnhandledException(text, EmailModule::CallStack());
      app->Quit();
    }
    return false;
  }
}

// ---- Host: the windows' part of the start ---------------------------------------

class App::Host final : public StartupHost {
 public:
  explicit Host(App& app) : app_(app) {}

  void ShowConsole(bool visible) override {
    OnGui([visible] {
      LogWindow* console = LogWindow::Get();
      if (visible) {
        ui::BringToFront(console);
      } else {
        console->hide();
      }
    });
  }

  std::optional<fs::path> FindEIMSApp() override {
    std::optional<fs::path> chosen;
    OnGui([this, &chosen] {
      if (app_.QuitRequested()) return;
      chosen = ui::LocateMailServer(QDir::homePath());
    });
    return chosen;
  }

  void PlaceStatusWindow(int32_t left, int32_t top) override {
    OnGui([this, left, top] {
      StatusWindow* window = app_.statusWindow();
      window->Place(left, top);
      window->show();
    });
  }

  void Alert(const std::string& text) override {
    OnGui([this, text] {
      if (app_.QuitRequested()) return;
      ui::ShowMessage(app_.statusWindow(), QMessageBox::Warning, QStringLiteral("Alert"),
                      QString::fromStdString(text));
    });
  }

  void StartDisplayRefresher() override {
    OnGui([this] {
      if (app_.QuitRequested()) return;
      app_.RefreshCounts();
      app_.updateDisplay_.start();
    });
  }

  void StopDisplayRefresher() override {
    OnGui([this] { app_.updateDisplay_.stop(); });
  }

 private:
  template <typename Function>
  void OnGui(Function function) {
    gui::Call(&app_, std::move(function), app_.guiGone_);
  }

  App& app_;
};

// ---- App ------------------------------------------------------------------------

App::Options App::FromEnvironment() {
  Options options;
  if (const char* server = std::getenv(kMailServerVariable); server != nullptr && *server != '\0') {
    options.mailServerApplication = server;
  }
  options.shutdownLimit = kShutdownLimit;
  return options;
}

bool App::InstallQuitSignals() { return platform::CatchQuitSignals(); }

App::App(Options options)
    : options_(std::move(options)),
      control_("Control Thread", [this] { ControlBody(); }),
      watchdog_("Shutdown Watchdog", [this] { WatchShutdown(); }, [this] { WakeWaiters(); }) {
  g_app = this;
  std::set_terminate(&OnTerminate);
  platform::SetUnhandledErrorHandler(&OnUnhandledThreadError);

  // The menu bar and its commands (off until the start has finished), then
  // the status window, hidden, before anything writes to it.
  Commands::Bind(Menu::Get());
  Commands::SetEnabled(false);
  statusWindow_ = new StatusWindow;
  Menu::Get()->AttachTo(statusWindow_->menuBar());
  StatusSurface::Install(std::make_shared<WindowStatusSurface>(statusWindow_));
  Console::Install(std::make_shared<WindowConsole>(this));

  updateDisplay_.setInterval(1000);
  connect(&updateDisplay_, &QTimer::timeout, this, &App::RefreshCounts);
  host_ = std::make_unique<Host>(*this);
  WireTimers();
  connect(this, &App::startupEnded, this, [this] {
    if (outcome_ != StartOutcome::Running || quitRequested_) return;
    Commands::SetEnabled(true);
    StartTimers();
  });
  if (options_.handleSignals) InstallSignalHandling();
}

App::~App() {
  guiGone_ = true;
  struct StopWatchdog {
    platform::FunctionThread& watchdog;
    ~StopWatchdog() { watchdog.Stop(); }
  } stopWatchdog{watchdog_};
  if (controlStarted_) {
    Quit();
    control_.Join();
  }
  platform::SetUnhandledErrorHandler(nullptr);
  Commands::SetEnabled(true);
  for (Trigger* trigger : {&Setup::UpdateTrigger, &Setup::MaintenanceTrigger, &Setup::WinnowTrigger}) {
    trigger->SetListener(nullptr);
  }
  StatusSurface::Install(nullptr);
  Console::Install(nullptr);
  if (options_.handleSignals) platform::ReleaseQuitSignals();
  if (LogWindow* console = LogWindow::Existing()) delete console;
  delete statusWindow_;
  g_app = nullptr;
}

App* App::Get() { return g_app; }

void App::ShowConsole() { ui::BringToFront(LogWindow::Get()); }

QTimer* App::timerOf(const Trigger& trigger) {
  for (auto& [owner, timer] : timers_) {
    if (owner == &trigger) return timer;
  }
  return nullptr;
}

void App::WireTimers() {
  for (Trigger* trigger : {&Setup::UpdateTrigger, &Setup::MaintenanceTrigger, &Setup::WinnowTrigger}) {
    auto* timer = new QTimer(this);
    timer->setInterval(static_cast<int>(trigger->Period().count()));
    connect(timer, &QTimer::timeout, this, [this, trigger] { FireTimer(trigger); });
    timers_.emplace_back(trigger, timer);
    timerBusy_.emplace_back(trigger, std::make_shared<std::atomic<bool>>(false));
    // Switching the trigger on or off (from any thread) starts or stops its
    // timer; none runs before the start has finished or after Quit.
    trigger->SetListener([this, timer](bool enabled) {
      gui::Post(timer, [this, timer, enabled] {
        if (enabled && !quitRequested_ && startEnded_ && outcome_ == StartOutcome::Running) {
          timer->start();
        } else if (!enabled) {
          timer->stop();
        }
      });
    });
  }
}

void App::StartTimers() {
  for (auto& [trigger, timer] : timers_) {
    if (trigger->Enabled() && !timer->isActive()) timer->start();
  }
}

void App::FireTimer(Trigger* trigger) {
  for (auto& [owner, busy] : timerBusy_) {
    if (owner != trigger) continue;
    // A timer that fires while its last action still runs is skipped.
    if (quitRequested_ || busy->exchange(true)) return;
    const platform::JobHandle job = platform::StartJob("Timer", [trigger, busy = busy] {
      struct Idle {
        std::atomic<bool>& busy;
        ~Idle() { busy = false; }
      } idle{*busy};
      trigger->Fire();
    });
    if (!job) *busy = false;
    return;
  }
}

void App::InstallSignalHandling() {
  if (!InstallQuitSignals()) return;
  signalNotifier_ = std::make_unique<QSocketNotifier>(platform::QuitSignalSocket(), QSocketNotifier::Read);
  connect(signalNotifier_.get(), &QSocketNotifier::activated, this, &App::OnSignal);
}

void App::OnSignal() {
  if (platform::TakeQuitSignals()) Quit();
}

void App::RefreshCounts() { statusWindow_->SetCounters(Counts::CurrentTexts()); }

void App::Event_Open() {
  // A signal that came before the event loop ran is a Quit before the start,
  // whichever of the two events the loop delivers first.
  if (signalNotifier_ && platform::TakeQuitSignals()) Quit();
  if (quitRequested_ || controlStarted_.exchange(true)) return;
  control_.Run();
}

void App::ControlBody() {
  int exitStatus = 0;
  StartOutcome outcome = StartOutcome::Declined;
  try {
    outcome = pipeline_.Start({options_.mailServerApplication, options_.countdown, options_.startStepReached}, *host_,
                              &exitStatus);
  } catch (...) {
    // The start stopped what it had started; the alert goes out, the program ends.
    Event_UnhandledException(CurrentExceptionText(), EmailModule::CallStack());
    LogModule::WriteOut();
    exitStatus = 1;
  }
  outcome_ = outcome;
  startEnded_ = true;
  gui::Post(this, [this] { emit startupEnded(); });

  if (outcome == StartOutcome::Running) {
    std::unique_lock lock(mutex_);
    quitCondition_.wait(lock, [this] { return quitRequested_.load(); });
  }
  // A stop that fails is logged and the shutdown goes on; the program then
  // ends with status 1.
  if (!pipeline_.Stop()) exitStatus = 1;
  // A crash alert may set 1 meanwhile, from any thread; it stays.
  int unset = 0;
  exitStatus_.compare_exchange_strong(unset, exitStatus);
  shutdownEnded_ = true;
  WakeWaiters();
  gui::Post(this, [this] { Finish(); });
}

void App::Quit() {
  // The start learns of the Quit before anyone else: whoever sees
  // QuitRequested() knows that the start's next step ends it.
  if (!startEnded_) pipeline_.Cancel();
  if (quitRequested_.exchange(true)) return;
  // The limit counts from here, whatever the steps below meet.
  if (controlStarted_ && options_.shutdownLimit.count() > 0) watchdog_.Run();
  // From now on no command but Quit runs and no timer fires. The refresher
  // goes first, then the timers; the counters keep their last values.
  Commands::SetEnabled(false);
  if (ui::DesktopOpener* opener = ui::DesktopOpener::Existing()) opener->StopAll();
  updateDisplay_.stop();
  for (auto& [trigger, timer] : timers_) timer->stop();
  if (!startEnded_) {
    // A dialog or message box of the start gives way to the quit.
    while (QWidget* modal = QApplication::activeModalWidget()) {
      modal->close();
      if (QApplication::activeModalWidget() == modal) break;
    }
  }
  WakeWaiters();
  if (!controlStarted_) Finish();  // nothing was started, and nothing will be
}

void App::WakeWaiters() {
  std::lock_guard lock(mutex_);
  quitCondition_.notify_all();
}

void App::WatchShutdown() {
  // Both limits count from the Quit, on the process clock.
  const platform::Deadline stopChildren(
      std::max(options_.shutdownLimit - options_.childrenKilledBeforeLimit, std::chrono::seconds(0)));
  const platform::Deadline giveUp(options_.shutdownLimit);
  const auto shutdownEnded = [this] { return shutdownEnded_.load() || platform::Stopping(); };
  // True when the shutdown ended before the deadline.
  const auto endsBefore = [&](const platform::Deadline& deadline) {
    std::unique_lock lock(mutex_);
    while (!shutdownEnded()) {
      if (deadline.Passed()) return false;
      quitCondition_.wait_for(lock, deadline.Cap(kWatchStep), shutdownEnded);
    }
    return true;
  };
  if (endsBefore(stopChildren)) return;
  // From here on no step waits on a lock that a stuck stop or start may hold
  // (the log's, the preferences'): a line that finds the log's queue taken is
  // written by the last write itself. The warning is queued before the kill:
  // the kill lets the shutdown go on, whose last line would otherwise come
  // first and leave the warning unwritten.
  std::vector<std::string> unqueued;
  const auto log = [&unqueued](const std::string& text) {
    if (std::string entry = LogModule::TryWriteLog(1, text); !entry.empty()) unqueued.push_back(std::move(entry));
  };
  log("WARNING: The shutdown is taking long; the programs it waits for are stopped.");
  platform::KillAllChildren();
  if (endsBefore(giveUp)) return;
  // Something does not end at all: the program ends without it.
  StopChildrenNow();
  log("ERROR: The shutdown did not end within " + std::to_string(options_.shutdownLimit.count()) +
      " seconds; the program ends now.");
  log("APPLICATION SHUTDOWN");
  LogModule::WriteOutWithin(kLastWriteLimit, std::move(unqueued));
  if (options_.endNow) options_.endNow(1);
}

void App::Finish() {
  if (finished_.exchange(true)) return;
  control_.Join();
  // Quitting is set: the console stores its geometry without saving.
  States::Quitting = true;
  if (LogWindow* console = LogWindow::Existing()) console->close();
  statusWindow_->close();
  emit finished();
}

void App::StopChildrenNow() {
  platform::RefuseNewChildren();
  platform::KillAllChildren();
  clamd::KillDaemonNow();
  spamd::KillDaemonNow();
}

void App::Event_UnhandledException(const std::string& message, const std::vector<std::string>& callStack) {
  exitStatus_ = 1;
  EmailModule::ReportCrash(message, callStack);
}
