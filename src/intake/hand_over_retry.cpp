// hand_over_retry.cpp - hand-overs that failed, tried again while the program
// runs.
//
// A hand-over whose move failed (a name the mail server has not collected yet,
// a full disk, a folder that is briefly gone) is kept here with what is to
// follow once it is made. The intake thread tries the kept ones at every
// cycle, each no sooner than its pause allows: kFirstPause after the failure,
// doubled after every further failure up to kLongestPause. The failure was
// logged once by the caller; a later failure is not logged again, the success
// is. A file whose hand-over is still kept when the program ends stays where
// it is, and start-up hands it on as it does every file left behind.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "intake/message_module.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace MessageModule {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kFirstPauseTicks = 60;          // 1 s
constexpr int32_t kLongestPauseTicks = 60 * 60;   // 60 s

struct Pending {
  fs::path file;
  fs::path folder;
  std::string folderName;
  std::function<void()> done;
  uint32_t dueAt = 0;
  int32_t pause = kFirstPauseTicks;
  int attempts = 1;
};

struct RetryState {
  std::mutex mutex;
  std::vector<Pending> pending;
};

RetryState& Retries() {
  static auto* const state = new RetryState;
  return *state;
}

}  // namespace

void RetryHandOver(fs::path file, fs::path folder, std::string folderName, std::function<void()> done) {
  Pending entry{std::move(file), std::move(folder), std::move(folderName), std::move(done)};
  entry.dueAt = platform::GetClock().Ticks() + static_cast<uint32_t>(entry.pause);
  RetryState& state = Retries();
  std::lock_guard lock(state.mutex);
  // One entry per file: a second failure of the same hand-over replaces it.
  std::erase_if(state.pending, [&](const Pending& other) { return other.file == entry.file; });
  state.pending.push_back(std::move(entry));
}

void RetryHandOvers() {
  RetryState& state = Retries();
  const uint32_t now = platform::GetClock().Ticks();
  std::vector<Pending> due;
  {
    std::lock_guard lock(state.mutex);
    auto split = std::stable_partition(state.pending.begin(), state.pending.end(), [now](const Pending& entry) {
      return static_cast<int32_t>(now - entry.dueAt) < 0;
    });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(state.pending.end()));
    state.pending.erase(split, state.pending.end());
  }
  std::vector<Pending> again;
  for (Pending& entry : due) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(entry.file, ec))) {
      // Gone meanwhile (taken by hand, or by a restart's clean-up): nothing to hand over.
      LogModule::WriteLog(2, "INFO: Message file " + entry.file.filename().string() + " is no longer in " +
                                 entry.file.parent_path().string() + "; its hand-over to " + entry.folderName +
                                 " is given up");
      continue;
    }
    ++entry.attempts;
    if (MoveFile(entry.file, entry.folder)) {
      LogModule::WriteLog(1, "INFO: Message file " + entry.file.filename().string() + " was moved to " +
                                 entry.folderName + " on attempt " + platform::Str(entry.attempts));
      if (entry.done) entry.done();
      continue;
    }
    entry.pause = std::min(entry.pause * 2, kLongestPauseTicks);
    entry.dueAt = platform::GetClock().Ticks() + static_cast<uint32_t>(entry.pause);
    again.push_back(std::move(entry));
  }
  if (again.empty()) return;
  std::lock_guard lock(state.mutex);
  for (Pending& entry : again) state.pending.push_back(std::move(entry));
}

size_t PendingHandOvers() {
  RetryState& state = Retries();
  std::lock_guard lock(state.mutex);
  return state.pending.size();
}

void ForgetHandOvers() {
  RetryState& state = Retries();
  std::lock_guard lock(state.mutex);
  state.pending.clear();
}

}  // namespace MessageModule
