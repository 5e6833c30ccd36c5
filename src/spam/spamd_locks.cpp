// spamd_locks.cpp - stale lock removal: the lock files SpamAssassin leaves
// in the Bayes folder are removed before a start unless their holder lives.
#include "spam/spamd.h"

#include <filesystem>
#include <optional>
#include <string>

#include "core/state.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "spam/spamd_internal.h"

namespace fs = std::filesystem;

namespace spamd {

using namespace detail;

namespace {

// The part of a lock file read for its holder ("host.pid").
constexpr size_t kMaxLockFileBytes = 1024;

}  // namespace

std::optional<pid_t> LockHolder(const std::string& content) {
  std::string line = platform::Trim(FirstLine(content));
  size_t dot = line.rfind('.');
  std::string digits = dot == std::string::npos ? line : line.substr(dot + 1);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  pid_t pid = static_cast<pid_t>(std::stol(digits));
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

void RemoveStaleLocks() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Folders::BayesFolder(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("bayes.lock") && !name.starts_with("autowhitelist.lock")) continue;
    // SpamAssassin writes "host.pid" into its lock files; the temporary ones
    // also carry it in their names ("bayes.lock.host.pid").
    // The folder is the SpamAssassin user's: only a regular file is read, and
    // only its beginning.
    const auto content = platform::ReadRegularFile(entry.path(), kMaxLockFileBytes, true).bytes;
    std::optional<pid_t> holder = content ? LockHolder(*content) : std::nullopt;
    if (!holder) holder = LockHolder(name);
    if (holder && platform::ProcessExists(*holder)) continue;
    std::error_code removeError;
    if (fs::remove(entry.path(), removeError)) Log(3, "rm " + entry.path().string());
  }
}

}  // namespace spamd
