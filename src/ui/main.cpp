// main.cpp - the program's entry: the application, its object and event loop.
//
// Without a display (no DISPLAY or WAYLAND_DISPLAY, and no platform chosen)
// the program runs on Qt's offscreen platform, so the mail pipeline works on a
// headless server too. SIGTERM and SIGINT are taken as Quit from the first
// line on; one that comes before the start has begun ends the program without
// starting anything.
#include <QTimer>

#include <cstdlib>

#include "platform/process.h"
#include "ui/app.h"

int main(int argc, char** argv) {
  // A Quit by signal counts from the first moment.
  App::InstallQuitSignals();
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
  };
  if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  Application application(argc, argv);
  App app(App::FromEnvironment());
  QObject::connect(&app, &App::finished, &app, [&app] { Application::exit(app.ExitStatus()); });
  QTimer::singleShot(0, &app, &App::Event_Open);
  const int status = Application::exec();
  // Nothing the program started outlives it.
  platform::RefuseNewChildren();
  platform::KillAllChildren();
  return status;
}
