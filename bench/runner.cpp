// runner.cpp - the pipeline in a process of its own, as the program runs it,
// so the benchmark can read its CPU time and memory from /proc. The console
// (open, as the administrator may keep it) writes each row with the moment it
// was logged, which dates the verdicts of every message.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/pipeline.h"
#include "bench.h"
#include "core/preferences.h"
#include "core/status.h"
#include "virus/clamd.h"

namespace bench {
namespace {

/// Writes every console row, with its monotonic time, to a file.
class TimedConsole : public Console {
 public:
  explicit TimedConsole(std::FILE* file) : file_(file) {}
  void AppendRow(const std::string& row) override {
    std::lock_guard lock(mutex_);
    std::fprintf(file_, "%lld\t%s\n", static_cast<long long>(NowNs()), row.c_str());
  }

 private:
  std::mutex mutex_;
  std::FILE* file_;
};

}  // namespace

int RunRunner(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::cout << "FAILED usage: --runner APPLICATION ROWS-FILE" << std::endl;
    return 1;
  }
  // Every thread the pipeline starts inherits the blocked signals, so only
  // the wait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::FILE* rows = std::fopen(args[1].c_str(), "w");
  if (rows == nullptr) {
    std::cout << "FAILED cannot write " << args[1] << std::endl;
    return 1;
  }
  Console::Install(std::make_shared<TimedConsole>(rows));

  Pipeline pipeline;
  const std::string failure = pipeline.Start({args[0]});
  if (!failure.empty()) {
    std::cout << "FAILED " << failure << std::endl;
    return 1;
  }
  Vars::Prefs().Set(Pref::logWindow_open, true);
  std::cout << "READY " << clamd::clamd_IsRunning() << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  pipeline.Stop();
  Console::Install(nullptr);
  std::fclose(rows);
  std::cout << "STOPPED" << std::endl;
  return 0;
}

}  // namespace bench
