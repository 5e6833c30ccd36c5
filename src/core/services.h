// services.h - hooks through which core and lower layers call up the library
// order (platform <- core <- intake <- virus/spam <- ui).
//
// The program wires each hook once at start-up, before any worker thread runs;
// tests wire the ones they need. An unset hook is a no-op that returns a
// default-constructed result. A hook may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

/// One replaceable function. Calls copy the function under a lock and run it
/// outside, so a hook may be rewired while another thread calls it.
template <typename Signature>
class Hook;

template <typename Result, typename... Args>
class Hook<Result(Args...)> {
 public:
  using Function = std::function<Result(Args...)>;

  /// Wires the hook; an empty function unwires it.
  void Set(Function function) {
    auto shared = function ? std::make_shared<const Function>(std::move(function)) : nullptr;
    std::lock_guard lock(mutex_);
    function_ = std::move(shared);
  }
  /// Whether the hook is wired.
  bool IsSet() const {
    std::lock_guard lock(mutex_);
    return function_ != nullptr;
  }
  /// Runs the wired function, or returns Result{} when unwired.
  Result operator()(Args... args) const {
    std::shared_ptr<const Function> function;
    {
      std::lock_guard lock(mutex_);
      function = function_;
    }
    if (!function) {
      if constexpr (std::is_void_v<Result>) {
        return;
      } else {
        return Result{};
      }
    }
    return (*function)(std::forward<Args>(args)...);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Function> function_;
};

namespace Services {

/// Starts the daily maintenance of the spam side (version checks, SpamAssassin
/// maintenance) on a thread of its own and returns at once; called by the
/// intake thread after the nightly log archive, which goes on taking mail in.
inline Hook<void()> DailyMaintenance;

/// Starts the rotation of the daemons' own log files as a job of its own and
/// returns at once; called by the nightly log archive on the intake thread,
/// with the archive's date (YYYY-MM-DD). The rotation waits on processes of
/// the daemons' users (a reload, a compression run as that user), and no
/// mail may wait for those.
inline Hook<void(const std::string& date)> RotateDaemonLogs;

/// Starts the synchronisation of SpamAssassin's Bayes database and returns;
/// run by the hourly update timer while `Spam_Scanning` is "On".
inline Hook<void()> BayesSync;

}  // namespace Services
