// sa_command.cpp - polling a SpamAssassin program to its end or its limit.
#include "spam/sa_command.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/text.h"

namespace spamd {
namespace {

// Shows whole minutes when the limit divides evenly into them, else seconds with the rest dropped:
// 120000 ms gives "2 minutes", 90000 ms gives "90 seconds".
std::string DurationText(std::chrono::milliseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (seconds >= 60 && seconds % 60 == 0) return platform::Str(static_cast<int64_t>(seconds / 60)) + " minutes";
  return platform::Str(static_cast<int64_t>(seconds)) + " seconds";
}

}  // namespace

bool ClockSleep(std::chrono::milliseconds step) { return platform::GetClock().Sleep(step); }

// The deadline is checked before each sleep, so a program still running at the limit is never
// given another pass.
CommandRun WaitPolled(platform::AsyncProcess& runner, std::chrono::milliseconds step,
                      std::chrono::milliseconds limit, const PassSleep& sleep) {
  CommandRun run;
  // The limit is read on the clock: a pass that takes longer than its step
  // counts for what it took, and the last one sleeps only what is left.
  const platform::Deadline deadline(limit);
  while (runner.IsRunning()) {
    if (deadline.Passed()) {
      run.timedOut = true;
      break;
    }
    // When the sleep says stop, cutShort is set only if the program is still running, so one that
    // ended during that pass counts as ended by itself.
    if (!sleep(deadline.Cap(step))) {
      run.cutShort = runner.IsRunning();
      break;
    }
  }
  // Close runs on every path before Result is read, so the result covers a timed-out or cut-short
  // run as well.
  runner.Close();
  run.result = runner.Result();
  return run;
}

CommandRun RunPolled(const std::vector<std::string>& argv, const platform::ProcessOptions& options,
                     std::chrono::milliseconds step, std::chrono::milliseconds limit, const PassSleep& sleep) {
  platform::AsyncProcess runner;
  runner.Start(argv, options);
  return WaitPolled(runner, step, limit, sleep);
}

// Trims first, so leading blank output does not use up the 500 bytes, then makes the cut text fit
// on one line.
std::string OutputText(const platform::ProcessResult& result) {
  constexpr size_t kMaxBytes = 500;
  return platform::HeaderSafe(platform::Trim(result.output).substr(0, kMaxBytes), kMaxBytes);
}

// The checks go from the caller's own stops to the process's end, so a program killed at its limit
// or at shutdown is reported that way and not by the signal that ended it.
std::string FailureText(const CommandRun& run, std::chrono::milliseconds limit, std::initializer_list<int> accepted) {
  if (run.timedOut) return "it did not end within " + DurationText(limit) + " and was stopped";
  if (run.cutShort) return "it was stopped by the shutdown";
  const platform::ProcessResult& result = run.result;
  if (!result.started) return std::string("it could not be started: ") + std::strerror(result.error);
  if (result.termSignal != 0) return "it was ended by signal " + platform::Str(static_cast<int64_t>(result.termSignal));
  if (std::find(accepted.begin(), accepted.end(), result.exitStatus) == accepted.end()) {
    return "it ended with exit status " + platform::Str(static_cast<int64_t>(result.exitStatus));
  }
  return "";
}

}  // namespace spamd
