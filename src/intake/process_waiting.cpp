// process_waiting.cpp - the intake thread's cycle.
#include "intake/process_waiting.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <vector>

#include "core/email.h"
#include "core/log.h"
#include "core/log_archive.h"
#include "core/preferences.h"
#include "core/services.h"
#include "core/state.h"
#include "intake/list_module.h"
#include "intake/message.h"
#include "intake/message_module.h"
#include "platform/clock.h"
#include "platform/file_move.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kEntryPause{100};
constexpr milliseconds kDispatchPause{100};
constexpr milliseconds kIdlePause{1000};

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

ProcessWaiting::~ProcessWaiting() { Stop(); }

void ProcessWaiting::Event_Run() {
  while (!StopRequested()) {
    try {
      if (!Cycle()) break;
    } catch (const std::exception& error) {
      EmailModule::ReportException(error);
      if (!platform::GetClock().Sleep(kIdlePause)) break;
    } catch (...) {
      LogModule::WriteLog(1, "ERROR: The intake cycle failed with an unknown error");
      if (!platform::GetClock().Sleep(kIdlePause)) break;
    }
  }
}

void ProcessWaiting::NightlyTrigger() {
  if (!platform::EqualsIgnoreCase(Vars::Prefs().GetText(Pref::Logging), "On")) return;
  const platform::LocalDateTime now = platform::GetClock().Now();
  if (Vars::Prefs().GetInt(Pref::last_archive) == now.dayOfYear || now.hour != 0 || now.minute != 0) return;
  LogModule::archiveLog();
  Services::DailyMaintenance();
}

bool ProcessWaiting::Cycle() {
  platform::Clock& clock = platform::GetClock();
  NightlyTrigger();
  MessageModule::RetryHandOvers();

  const fs::path received = Folders::QVIncomingFolder();
  std::vector<fs::path> items = platform::FolderItems(received);
  if (!items.empty()) ListModule::UpdateLists();

  // Entries that could not be handled before are retried once per cycle and
  // take no place in the batch, so they never hold back the others.
  items = platform::FolderItems(received);
  std::vector<fs::path> batch, retries;
  std::set<std::string> present;
  for (fs::path& item : items) {
    const std::string name = item.filename().string();
    present.insert(name);
    if (stuck_.count(name)) {
      retries.push_back(std::move(item));
    } else if (batch.size() < kBatchSize) {
      batch.push_back(std::move(item));
    }
  }
  std::erase_if(stuck_, [&](const std::string& name) { return !present.count(name); });

  for (auto entry = batch.rbegin(); entry != batch.rend(); ++entry) {
    if (StopRequested()) return false;
    TakeIn(*entry);
    if (!clock.Sleep(kEntryPause)) return false;
  }
  for (const fs::path& entry : retries) {
    if (StopRequested()) return false;
    TakeIn(entry);
  }

  bool waiting = false;
  for (const fs::path& item : platform::FolderItems(received)) {
    if (!stuck_.count(item.filename().string())) {
      waiting = true;
      break;
    }
  }
  // The records of the messages taken in are gone once both queues have
  // drained; the pages they took go back to the system, not only to the
  // allocator: when the intake goes idle, and in a steady stream after every
  // kBatchSize messages.
  if (takenSinceReturn_ > 0 && (!waiting || takenSinceReturn_ >= kBatchSize) && Vars::VirusQueue.Empty() &&
      Vars::SpamQueue.Empty()) {
    platform::ReturnFreeMemory();
    takenSinceReturn_ = 0;
  }
  if (!waiting && !clock.Sleep(kIdlePause)) return false;
  return !StopRequested();
}

void ProcessWaiting::TakeIn(const fs::path& entry) {
  if (!Exists(entry)) return;  // vanished since the listing
  const std::string name = entry.filename().string();
  if (!platform::IsVisible(entry)) {
    if (!platform::DeleteFileAndFork(entry) && Exists(entry) && stuck_.insert(name).second) {
      LogModule::WriteLog(1, "ERROR: Could not delete the hidden item " + name + " in Received Mail");
    }
    return;
  }
  if (platform::InspectItem(entry).kind != platform::ItemKind::Regular) {
    // Not a message (a link, a FIFO, a folder, ...): never opened or
    // followed; the record sets it aside in "Corrupted" from where it lies.
    // One that cannot be moved there is not taken in again while it stays.
    if (stuck_.count(name)) return;
    DispatchFile(entry);
    if (Exists(entry)) stuck_.insert(name);
    return;
  }
  const fs::path temp = Folders::QVTempFolder();
  if (!MessageModule::MoveFile(entry, temp)) {
    // Whatever "Temp" holds under this name is another file: it is not taken in.
    if (Exists(entry) && stuck_.insert(name).second) {
      LogModule::WriteLog(1, "ERROR: Message file " + name +
                                 " could not be moved from Received Mail to Temp; it stays in Received Mail");
    }
    return;
  }
  stuck_.erase(name);
  ++takenSinceReturn_;
  DispatchFile(temp / name);
}

void ProcessWaiting::DispatchFile(const fs::path& file) {
  try {
    std::shared_ptr<Message> message = Message::Create(file);
    platform::GetClock().Sleep(kDispatchPause);
  } catch (...) {
    LogModule::WriteLog(1, "ERROR: Message file " + file.filename().string() +
                               " could not be taken in; it stays in Temp");
    try {
      throw;
    } catch (const std::exception& error) {
      EmailModule::ReportException(error);
    } catch (...) {
    }
  }
}
