// state.cpp - queues, shared texts, timers, counters and the folder tree.
//
// Failure policy: laying out the folder tree never stops start-up; folders
// that could not be made are returned to the caller, who logs them once the
// log is usable.
#include "core/state.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/stop.h"
#include "platform/text.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// MessageQueue, SharedText, Trigger

void MessageQueue::Append(std::shared_ptr<Message> message) {
  // Only stores the message; waking the dispatcher is the producer's own call on the matching
  // WakeSignal once this returns.
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(message));
}

std::shared_ptr<Message> MessageQueue::TakeFirst() {
  std::lock_guard lock(mutex_);
  // Testing for empty and popping under one lock keeps two consumers from ever taking the same
  // message; an empty queue gives nullptr at once rather than blocking, so a dispatcher treats
  // nullptr as its cue to Suspend().
  if (items_.empty()) return nullptr;
  // Moving out of the front avoids a reference-count round trip and leaves nothing behind in the
  // slot that pop_front then discards.
  std::shared_ptr<Message> first = std::move(items_.front());
  items_.pop_front();
  return first;
}

// The answer may be stale as soon as the lock is released, so a consumer decides emptiness from
// TakeFirst's nullptr instead.
size_t MessageQueue::Size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool MessageQueue::Empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

void MessageQueue::Clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

// Returns a copy, so the caller holds nothing that points into the guarded string once the lock is
// released.
std::string SharedText::Get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void SharedText::Set(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void Trigger::SetEnabled(bool enabled) {
  // exchange returns the previous state, so a call that changes nothing, such as SetEnabled(true)
  // on an enabled timer, returns here without telling the listener.
  if (enabled_.exchange(enabled) == enabled) return;
  std::function<void(bool)> listener;
  {
    // The listener is copied under the lock and run outside it, so a listener that calls
    // SetListener or SetAction does not deadlock on this non-recursive mutex.
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener(enabled);
}

void Trigger::SetAction(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  action_ = std::move(action);
}

void Trigger::SetListener(std::function<void(bool)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void Trigger::Fire() {
  // A disabled timer does nothing, even when the event loop or a test still calls Fire().
  if (!enabled_.load()) return;
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    // The action runs on a copy outside the lock, so it may rewire itself or switch the timer off
    // while it runs.
    action = action_;
  }
  if (action) action();
}

// ---------------------------------------------------------------------------
// Counts

namespace Counts {

namespace {

// The eleven totals that a reset zeroes (every counter but the two gauges).
std::atomic<int32_t>* const kTotals[] = {
    &ReceivedTotal,    &SkippedTotal,   &DeliveredTotal,   &VirusScannedTotal,
    &VirusSkippedTotal, &InfectedTotal, &SuspiciousTotal,  &SpamScannedTotal,
    &SpamTotal,        &SpamSkippedTotal, &SpamTrapsTriggered,
};

}  // namespace

void InitializeCounts() {
  for (auto* total : kTotals) total->store(0);
  // Only here do the two queue gauges return to 0; ResetCounts below leaves them as they are.
  VirusQueuedTotal.store(0);
  SpamQueuedTotal.store(0);
}

void ResetCounts() {
  for (auto* total : kTotals) total->store(0);
}

std::string FormatPercent(int32_t part, int32_t whole) {
  // A whole of 0 or less gives "0%" before any division. Example: part 3, whole 0 gives "0%".
  if (whole <= 0) return "0%";
  // The share in tenths of a percent, halves rounded away from zero. The
  // quotient of two exact integers is correctly rounded, so a true half stays
  // a half.
  const long long tenths =
      std::llround(static_cast<double>(part) * 1000.0 / static_cast<double>(whole));
  // Shares below a twentieth of a percent round to 0 tenths and show as "0%". Example: part 1,
  // whole 4000 is 0.25 tenths.
  if (tenths == 0) return "0%";
  const long long magnitude = tenths < 0 ? -tenths : tenths;
  std::string text = tenths < 0 ? "-" : "";
  // An integer part of 0 is left out, so 5 tenths shows as ".5%". Examples: part 1, whole 8 gives
  // 125 tenths and "12.5%"; part 1, whole 200 gives 5 tenths and ".5%"; part 8, whole 8 gives 1000
  // tenths and "100%".
  if (magnitude / 10 != 0) text += std::to_string(magnitude / 10);
  if (magnitude % 10 != 0) text += "." + std::to_string(magnitude % 10);
  return text + "%";
}

// Each load is its own atomic read, so counters that change while these are built can come from
// slightly different moments. The percentages read their counters again instead of reusing the
// texts above.
CounterTexts CurrentTexts() {
  CounterTexts texts;
  texts.ReceivedCount = platform::Str(ReceivedTotal.load());
  texts.SkippedCount = platform::Str(SkippedTotal.load());
  texts.DeliveredCount = platform::Str(DeliveredTotal.load());
  texts.VirusQueuedCount = platform::Str(VirusQueuedTotal.load());
  texts.ScannedFileCount = platform::Str(VirusScannedTotal.load());
  texts.InfectedCount = platform::Str(InfectedTotal.load());
  texts.SuspiciousCount = platform::Str(SuspiciousTotal.load());
  texts.VirusSkippedCount = platform::Str(VirusSkippedTotal.load());
  texts.SpamQueuedCount = platform::Str(SpamQueuedTotal.load());
  texts.SpamScannedCount = platform::Str(SpamScannedTotal.load());
  texts.SpamCount = platform::Str(SpamTotal.load());
  texts.SpamTrapCount = platform::Str(SpamTrapsTriggered.load());
  texts.SpamSkippedCount = platform::Str(SpamSkippedTotal.load());
  texts.VirusPercent = FormatPercent(InfectedTotal.load(), VirusScannedTotal.load());
  texts.SpamPercent = FormatPercent(SpamTotal.load(), SpamScannedTotal.load());
  return texts;
}

}  // namespace Counts

// ---------------------------------------------------------------------------
// Folders

namespace Folders {

namespace {

// root stays empty until InitializeFolderTree stores it. eimsApp is an empty path until
// SetMailServer.
struct Places {
  std::mutex mutex;
  std::optional<fs::path> root;  // set by Setup::InitializeFolderTree
  fs::path eimsApp;
};

Places& State() {
  static Places* const places = new Places;  // never destroyed
  return *places;
}

fs::path Root() {
  Places& places = State();
  {
    std::lock_guard lock(places.mutex);
    // The lock is released before HomeFolder() runs, so the environment and filesystem lookups
    // never happen under it.
    if (places.root) return *places.root;
  }
  // Before set-up, this is the same path that InitializeFolderTree will later store, worked out
  // again on each call.
  return HomeFolder() / kDataRootName;
}

fs::path App() {
  Places& places = State();
  std::lock_guard lock(places.mutex);
  // Before SetMailServer this is an empty path. EIMSFolder() is then empty as well, and
  // MailFolder() becomes the relative "Mail Folder", which resolves against the current directory.
  return places.eimsApp;
}

}  // namespace

fs::path HomeFolder() {
  // An empty value counts as unset.
  if (const char* home = std::getenv(kHomeVariable); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  std::error_code ec;
  // The executable is found through /proc/self/exe. When that link cannot be read, the current
  // directory is used, and if that fails too, current_path gives an empty path.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return executable.parent_path();
  return fs::current_path(ec);
}

// Each location is built from Root() on every call, so the same function gives the fallback path
// before set-up and the stored root after it.
fs::path ApplicationDocsFolder() { return Root(); }
fs::path QVTempFolder() { return Root() / "Temp"; }
fs::path WorkingFolder() { return Root() / ".tempfolder"; }
fs::path QVMailFolder() { return Root() / "Mail"; }
fs::path SupportFolder() { return Root() / "Support"; }
fs::path ListsFolder() { return Root() / "Lists"; }
fs::path SAFolder() { return Root() / "SpamAssassin"; }
fs::path RulesFolder() { return SAFolder() / "Rules"; }
fs::path BayesFolder() { return SAFolder() / "Bayes"; }
fs::path LearnSpamFolder() { return SAFolder() / "LearnSpam"; }
fs::path LearnSpamCache() { return SAFolder() / ".spamcache"; }
fs::path LearnHamCache() { return SAFolder() / ".hamcache"; }
fs::path LearnHamFolder() { return SAFolder() / "LearnHam"; }
fs::path QuarantinedFolder() { return QVMailFolder() / "Quarantined"; }
fs::path SuspiciousFolder() { return QVMailFolder() / "Suspicious"; }
fs::path ArchivedMailFolder() { return QVMailFolder() / "Archived"; }
fs::path CorruptedMailFolder() { return QVMailFolder() / "Corrupted"; }
fs::path SpamArchiveFolder() { return QVMailFolder() / "Spam"; }
fs::path LogsFolder() { return Root() / "Logs"; }
fs::path TemplatesFolder() { return Root() / "Templates"; }

fs::path EIMSApp() { return App(); }
fs::path EIMSFolder() { return App().parent_path(); }
fs::path MailFolder() { return EIMSFolder() / "Mail Folder"; }
fs::path QVIncomingFolder() { return MailFolder() / "Received Mail"; }
fs::path IncomingMailFolder() { return MailFolder() / "Incoming Mail"; }

bool SetMailServer(const fs::path& application) {
  {
    // This scope closes before the loop because MailFolder() and the others call App(), which
    // takes this same non-recursive mutex.
    Places& places = State();
    std::lock_guard lock(places.mutex);
    places.eimsApp = application;
  }
  bool all = true;
  // The folders are listed parent first, because create_directory makes only the last level. An
  // existing folder is no error.
  for (const fs::path& folder : {MailFolder(), QVIncomingFolder(), IncomingMailFolder()}) {
    std::error_code ec;
    fs::create_directory(folder, ec);
    // is_directory comes before && so it runs for every folder, even after an earlier failure. A
    // plain file in a folder's place counts as a failure.
    all = fs::is_directory(folder, ec) && all;
  }
  return all;
}

}  // namespace Folders

namespace Setup {

std::vector<fs::path> InitializeFolderTree() {
  // The root is stored before the tree is resolved, so every Folders:: function below builds on it
  // instead of the fallback.
  const fs::path root = Folders::HomeFolder() / Folders::kDataRootName;
  {
    Folders::Places& places = Folders::State();
    std::lock_guard lock(places.mutex);
    places.root = root;
  }
  // Every folder of the tree is the program's alone (0700, whatever the
  // umask); a daemon's user is let into the few it needs by the daemon's own
  // set-up.
  const auto makePrivate = [](const fs::path& folder) {
    // The mode is set only on a real folder, so a file or link occupying a folder's name is left
    // untouched.
    if (platform::InspectItem(folder).kind == platform::ItemKind::Folder) platform::SetPermissions(folder, 0700);
  };
  std::vector<fs::path> failed;
  std::error_code ec;
  // Only the root gets its missing parents made. When it fails, every child below fails too and is
  // listed with it.
  fs::create_directories(root, ec);
  if (!fs::is_directory(root, ec)) failed.push_back(root);
  makePrivate(root);

  // The order matters: each parent (Mail, SpamAssassin) comes before its children, since
  // create_directory makes one level only.
  const fs::path tree[] = {
      Folders::QVTempFolder(),      Folders::WorkingFolder(),      Folders::QVMailFolder(),
      Folders::SupportFolder(),     Folders::ListsFolder(),        Folders::SAFolder(),
      Folders::RulesFolder(),       Folders::BayesFolder(),        Folders::LearnSpamFolder(),
      Folders::LearnSpamCache(),    Folders::LearnHamCache(),      Folders::LearnHamFolder(),
      Folders::QuarantinedFolder(), Folders::SuspiciousFolder(),   Folders::ArchivedMailFolder(),
      Folders::CorruptedMailFolder(), Folders::SpamArchiveFolder(), Folders::LogsFolder(),
      Folders::TemplatesFolder(),
  };
  const fs::path working = Folders::WorkingFolder();
  for (const fs::path& folder : tree) {
    // The scratch folder starts empty at every start. remove_all does not
    // follow a symbolic link, so only the link itself would go.
    if (folder == working) fs::remove_all(folder, ec);
    // ec is overwritten by each call; only is_directory's verdict decides what is reported.
    fs::create_directory(folder, ec);
    if (!fs::is_directory(folder, ec)) failed.push_back(folder);
    makePrivate(folder);
  }
  return failed;
}

}  // namespace Setup

namespace States {

// Both conditions must hold. A thread asked to stop may not start a daemon even while the program
// is still running.
bool DaemonMayStart() { return !ShutdownBegun && !platform::Stopping(); }

}  // namespace States
