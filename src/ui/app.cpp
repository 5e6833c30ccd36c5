// app.cpp - the application object: the control thread that starts and stops
// the pipeline, the windows' part of the start, timers, signals, crash alert.
#include "ui/app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QMessageBox>
#include <QWidget>

#include <cstdlib>
#include <exception>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/clock.h"
#include "ui/commands.h"
#include "ui/console_window.h"
#include "ui/menu_bar.h"
#include "ui/gui_post.h"
#include "ui/mail_server_dialog.h"
#include "ui/status_window.h"
#include "ui/window_front.h"

namespace fs = std::filesystem;

namespace {

App* g_app = nullptr;

/// The write end of the pipe that the signal handler wakes the GUI thread with.
int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  const int saved = errno;
  [[maybe_unused]] const ssize_t wrote = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

/// The process clock of the program: the system's time, with a shutdown (the
/// cut-short of a cancelled start) that can be lifted again, so the shutdown
/// sequence that follows waits for the daemons for real.
class ResumableClock final : public platform::Clock {
 public:
  platform::LocalDateTime Now() const override { return system_.Now(); }
  uint32_t Ticks() const override { return system_.Ticks(); }
  bool Sleep(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return down_; });
  }
  void Shutdown() override {
    std::lock_guard lock(mutex_);
    down_ = true;
    changed_.notify_all();
  }
  bool ShuttingDown() const override {
    std::lock_guard lock(mutex_);
    return down_;
  }
  void Resume() {
    std::lock_guard lock(mutex_);
    down_ = false;
  }

 private:
  platform::SystemClock system_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool down_ = false;
};

ResumableClock& ProgramClock() {
  static auto* const clock = new ResumableClock;  // never destroyed: threads may outlive App
  return *clock;
}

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

/// std::terminate for an exception that left a thread: the crash alert, then abort.
[[noreturn]] void OnTerminate() {
  static std::atomic<bool> once{false};
  if (std::current_exception() && !once.exchange(true)) {
    const std::string text = CurrentExceptionText();
    if (App* app = App::Get()) app->Event_UnhandledException(text, EmailModule::CallStack());
    LogModule::StartWriter();
    LogModule::StopWriter();
  }
  std::abort();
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
      QMessageBox box(QMessageBox::Warning, QStringLiteral("Quorvane"), QString::fromStdString(text),
                      QMessageBox::Ok);
      box.setObjectName(QStringLiteral("Alert"));
      box.exec();
    });
  }

  void StartDisplayRefresher() override {
    OnGui([this] {
      if (app_.QuitRequested()) return;
      app_.RefreshCounts();
      app_.updateDisplay_.start();
    });
  }

 private:
  template <typename Function>
  void OnGui(Function function) {
    gui::Call(&app_, std::move(function), app_.guiGone_);
  }

  App& app_;
};

// ---- TimerActions: timer actions off the GUI thread ------------------------------

/// Runs the timers' actions one after another on a thread of their own, so a
/// slow action (the daily version checks) never holds the windows. A timer
/// that fires while its last action still waits or runs is skipped.
class App::TimerActions {
 public:
  TimerActions() : thread_([this] { Body(); }) {}
  ~TimerActions() { Stop(); }

  void Submit(Trigger* trigger) {
    {
      std::lock_guard lock(mutex_);
      if (stop_ || std::find(pending_.begin(), pending_.end(), trigger) != pending_.end() || running_ == trigger) return;
      pending_.push_back(trigger);
    }
    wake_.notify_one();
  }

  /// Ends the thread after the action it runs; pending ones are dropped.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      pending_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Body() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      running_ = pending_.front();
      pending_.pop_front();
      lock.unlock();
      try {
        running_->Fire();
      } catch (const std::exception& error) {
        EmailModule::ReportException(error);
      }
      lock.lock();
      running_ = nullptr;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Trigger*> pending_;
  Trigger* running_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

// ---- App ------------------------------------------------------------------------

App::Options App::FromEnvironment() {
  Options options;
  if (const char* server = std::getenv(kMailServerVariable); server != nullptr && *server != '\0') {
    options.mailServerApplication = server;
  }
  return options;
}

App::App(Options options) : options_(std::move(options)) {
  g_app = this;
  ProgramClock().Resume();
  if (options_.handleSignals) platform::SetClock(&ProgramClock());
  std::set_terminate(&OnTerminate);

  // The menu bar and its commands, then the status window, hidden, before
  // anything writes to it.
  Commands::Bind(Menu::Get());
  statusWindow_ = new StatusWindow;
  Menu::Get()->AttachTo(statusWindow_->menuBar());
  StatusSurface::Install(std::make_shared<WindowStatusSurface>(statusWindow_));
  Console::Install(std::make_shared<WindowConsole>(this));

  updateDisplay_.setInterval(1000);
  connect(&updateDisplay_, &QTimer::timeout, this, &App::RefreshCounts);
  host_ = std::make_unique<Host>(*this);
  timerActions_ = std::make_unique<TimerActions>();
  WireTimers();
  if (options_.handleSignals) InstallSignalHandling();
}

App::~App() {
  guiGone_ = true;
  if (control_.joinable()) {
    Quit();
    {
      std::lock_guard lock(mutex_);
      quitCondition_.notify_all();
    }
    control_.join();
  }
  timerActions_->Stop();
  for (Trigger* trigger : {&Setup::UpdateTrigger, &Setup::MaintenanceTrigger, &Setup::WinnowTrigger}) {
    trigger->SetListener(nullptr);
  }
  StatusSurface::Install(nullptr);
  Console::Install(nullptr);
  if (options_.handleSignals) {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    platform::SetClock(nullptr);
  }
  if (LogWindow* console = LogWindow::Existing()) delete console;
  delete statusWindow_;
  g_app = nullptr;
}

App* App::Get() { return g_app; }

void App::ShowConsole() { ui::BringToFront(LogWindow::Get()); }

void App::HideConsole() {
  if (LogWindow* console = LogWindow::Existing()) console->hide();
}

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
    connect(timer, &QTimer::timeout, this, [this, trigger] { timerActions_->Submit(trigger); });
    timers_.emplace_back(trigger, timer);
    // Switching the trigger on or off (from any thread) starts or stops its timer.
    trigger->SetListener([this, timer](bool enabled) {
      gui::Post(timer, [this, timer, enabled] {
        if (enabled && !quitRequested_) {
          timer->start();
        } else {
          timer->stop();
        }
      });
    });
  }
}

void App::InstallSignalHandling() {
  if (g_signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
  ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  signalNotifier_ = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
  connect(signalNotifier_.get(), &QSocketNotifier::activated, this, &App::OnSignal);
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void App::OnSignal() {
  char bytes[16];
  [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], bytes, sizeof bytes);
  Quit();
}

void App::RefreshCounts() { statusWindow_->SetCounters(Counts::CurrentTexts()); }

void App::Event_Open() {
  if (control_.joinable()) return;
  control_ = std::thread([this] { ControlBody(); });
}

void App::ControlBody() {
  int exitStatus = 0;
  StartOutcome outcome = StartOutcome::Declined;
  try {
    outcome = pipeline_.Start({options_.mailServerApplication, options_.countdown}, *host_, &exitStatus);
  } catch (...) {
    // The start stopped what it had started; the alert goes out, the program ends.
    Event_UnhandledException(CurrentExceptionText(), EmailModule::CallStack());
    LogModule::StartWriter();
    LogModule::StopWriter();
    exitStatus = 1;
  }
  outcome_ = outcome;
  startEnded_ = true;
  gui::Post(this, [this] { emit startupEnded(); });

  if (outcome == StartOutcome::Running) {
    std::unique_lock lock(mutex_);
    quitCondition_.wait(lock, [this] { return quitRequested_.load(); });
  }
  // A cancelled start cut its waits short; the shutdown waits for real.
  if (&platform::GetClock() == &ProgramClock()) ProgramClock().Resume();
  timerActions_->Stop();
  try {
    pipeline_.Stop();
  } catch (...) {
    Event_UnhandledException(CurrentExceptionText(), EmailModule::CallStack());
    LogModule::StartWriter();
    LogModule::StopWriter();
    exitStatus = 1;
  }
  if (exitStatus_ == 0) exitStatus_ = exitStatus;
  gui::Post(this, [this] { Finish(); });
}

void App::Quit() {
  if (quitRequested_.exchange(true)) return;
  // The refresher goes first, then the timers; the counters keep their last values.
  updateDisplay_.stop();
  for (auto& [trigger, timer] : timers_) timer->stop();
  if (!startEnded_) {
    pipeline_.Cancel();
    // A dialog or message box of the start gives way to the quit.
    while (QWidget* modal = QApplication::activeModalWidget()) {
      modal->close();
      if (QApplication::activeModalWidget() == modal) break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    quitCondition_.notify_all();
  }
  if (!control_.joinable()) Finish();  // nothing was started
}

void App::Finish() {
  if (finished_.exchange(true)) return;
  if (control_.joinable()) control_.join();
  // Quitting is set: the console stores its geometry without saving.
  States::Quitting = true;
  if (LogWindow* console = LogWindow::Existing()) console->close();
  statusWindow_->close();
  emit finished();
}

void App::Event_UnhandledException(const std::string& message, const std::vector<std::string>& callStack) {
  exitStatus_ = 1;
  EmailModule::ReportCrash(message, callStack);
}
