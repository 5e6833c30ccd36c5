// sa_command.h - SpamAssassin's programs run and polled with a time limit.
//
// The learning thread and the maintenance operations start a program, then
// wait in passes on the process clock (so tests run on a manual clock), and
// kill the program's process group when its time limit is reached or the
// caller stops waiting (a shutdown). Nothing here logs.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/process.h"

namespace spamd {

/// How a polled command ended.
struct CommandRun {
  platform::ProcessResult result;
  bool timedOut = false;  ///< killed at its time limit
  bool cutShort = false;  ///< killed because the caller stopped waiting
};

/// Sleeps for a pass and says whether to go on waiting.
using PassSleep = std::function<bool(std::chrono::milliseconds)>;
/// The process clock's Sleep: false when the calling thread's work is asked
/// to stop.
bool ClockSleep(std::chrono::milliseconds step);

/// Waits for a started command in passes of `step` until it ends, `limit`
/// has passed on the process clock or `sleep` says stop; kills it in the two
/// last cases. Each pass sleeps at most the time left.
CommandRun WaitPolled(platform::AsyncProcess& runner, std::chrono::milliseconds step,
                      std::chrono::milliseconds limit, const PassSleep& sleep = ClockSleep);
/// Starts the command and waits for it as WaitPolled does.
CommandRun RunPolled(const std::vector<std::string>& argv, const platform::ProcessOptions& options,
                     std::chrono::milliseconds step, std::chrono::milliseconds limit,
                     const PassSleep& sleep = ClockSleep);

/// What the program printed, for a log line: trimmed, on one line, at most
/// 500 bytes.
std::string OutputText(const platform::ProcessResult& result);

/// Why a run failed, for a log line ("it ended with exit status 4", ...); ""
/// when it ended by itself with one of the accepted exit statuses.
std::string FailureText(const CommandRun& run, std::chrono::milliseconds limit,
                        std::initializer_list<int> accepted = {0});

}  // namespace spamd
