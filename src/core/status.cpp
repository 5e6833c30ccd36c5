// status.cpp - installation of the status and console surfaces.
#include "core/status.h"

#include <mutex>

#include "core/log.h"

namespace {

// Holds the installed surface, or a no-op one, behind a lock.
template <typename Surface>
class Installed {
 public:
  std::shared_ptr<Surface> Get() {
    std::lock_guard lock(mutex_);
    // Without an installed surface every caller gets the same no-op one. The shared_ptr copy keeps
    // a surface alive for the caller even if another thread installs a new one meanwhile.
    return current_ ? current_ : noop_;
  }
  void Install(std::shared_ptr<Surface> surface) {
    std::lock_guard lock(mutex_);
    // Installing nullptr empties current_, and Get() falls back to the no-op surface.
    current_ = std::move(surface);
  }

 private:
  std::mutex mutex_;
  const std::shared_ptr<Surface> noop_ = std::make_shared<Surface>();
  std::shared_ptr<Surface> current_;
};

Installed<StatusSurface>& StatusSlot() {
  // The slot is left undestroyed, so threads still calling during exit never meet a destroyed
  // mutex.
  static auto* const slot = new Installed<StatusSurface>;  // never destroyed
  return *slot;
}

Installed<Console>& ConsoleSlot() {
  static auto* const slot = new Installed<Console>;  // never destroyed
  return *slot;
}

}  // namespace

std::shared_ptr<StatusSurface> StatusSurface::Get() { return StatusSlot().Get(); }
void StatusSurface::Install(std::shared_ptr<StatusSurface> surface) {
  StatusSlot().Install(std::move(surface));
}

std::shared_ptr<Console> Console::Get() { return ConsoleSlot().Get(); }
void Console::Install(std::shared_ptr<Console> console) { ConsoleSlot().Install(std::move(console)); }

void Console::RowsQueued() {
  static std::mutex& drain = *new std::mutex;  // never destroyed
  // One process-wide lock around take-and-append means rows taken by one thread are all appended
  // before another thread's drain starts.
  std::lock_guard lock(drain);
  for (const std::string& row : LogModule::TakeConsoleRows()) AppendRow(row);
}
