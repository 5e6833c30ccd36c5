// spamd_internal.h - what the parts of the spamd module share inside the
// spam library: the log line, output trimming, the pid file and process
// probes, the daemon's user and folder, and the signal sender. Not for use
// outside src/spam/spamd_*.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "platform/pinned_process.h"
#include "platform/sockets.h"
#include "platform/text.h"

namespace spamd::detail {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kVersionTimeout = 60s;
/// The longest the compression of the daemon's rotated log may take.
constexpr std::chrono::seconds kLogCompressionTimeout = 600s;

inline void Log(int32_t level, const std::string& text) { LogModule::WriteLog(level, text); }

/// The first line of a text (up to CR or LF).
inline std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find_first_of("\r\n")); }

/// Every line end of a command's output made a blank, trimmed.
inline std::string OneLine(std::string_view output) {
  return platform::Trim(platform::ReplaceAll(platform::NormalizeLineEndings(output, "\n"), "\n", " "));
}

// ---- spamd_places.cpp -------------------------------------------------------

/// The user SpamAssassin's programs switch to: nullopt when the program does
/// not run as root (nothing to switch) or the user is unknown.
std::optional<std::pair<uid_t, gid_t>> SwitchUser();

/// Makes the daemon's folder (mode 0700, owned by the SpamAssassin user).
bool PrepareDaemonFolder();

// ---- spamd_probe.cpp --------------------------------------------------------

/// The pid file's process id: nullopt when there is no pid file, 0 when its
/// first line holds no number.
std::optional<pid_t> ReadPidFile();

/// The user id the daemon runs as: the SpamAssassin user's when the program
/// is root and that user exists, else ours.
uid_t DaemonUid();

/// The "ppid" and "comm" fields of /proc/<pid>/stat.
struct ProcStat {
  pid_t ppid = 0;
  std::string comm;
};

std::optional<ProcStat> ReadProcStat(pid_t pid);

/// Whether the checked socket takes connections (or its queue is full): a
/// socket the daemon listens on, not one left without a listener.
bool TakesConnections(const platform::CheckedSocket& socket);

// ---- spamd_control.cpp ------------------------------------------------------

/// The daemon's id without logging: the daemon child's while it runs (its end
/// is collected on the way), else 0.
pid_t DaemonPid();
/// The daemon child, pinned while it runs (nothing when none runs).
platform::PinnedProcess PinDaemon();

}  // namespace spamd::detail
