// bayes_maintenance.h - the Bayes database's upkeep and SpamAssassin's rule
// updates.
//
// Learning goes into the Bayes journal and automatic expiry is off (local.cf),
// so the program merges the journal (hourly, bayes_sync), expires old tokens
// (expire_bayes), clears stale lock files (bayes_cleanup) and updates the rules
// (sa_update) itself. Two one-shot threads run them in sequence:
// SAUpdateThread (daily maintenance: expiry, lock clean-up, rule update) and
// BayesMaintenanceThread (menu command: sync, expiry, with
// States::BayesMaintenanceInProgress held so the spam dispatcher hands out no
// message meanwhile).
//
// Every SpamAssassin program here runs as SpamAssassin's user when the program
// runs as root (the Bayes folder and, on Debian, the rule and key folders
// belong to that user). Each run has a time limit; its output is logged at
// level 3, and a run that fails, ends by signal or reaches its limit is logged
// at level 1. sa-update keeps its signature check: rules that are not signed
// with a key it trusts are never installed.
#pragma once

#include <chrono>

namespace spamd {

/// Environment setting naming the folder of the keys that sa-update trusts;
/// unset, Debian's key folder when it exists, else sa-update's own default.
inline constexpr const char* kUpdateKeysVariable = "QUORVANE_SA_UPDATE_KEYS";
/// Debian's store of the keys that sa-update trusts.
inline constexpr const char* kDebianUpdateKeys = "/var/lib/spamassassin/sa-update-keys";

/// Time limits of the maintenance runs.
inline constexpr std::chrono::hours kExpireTimeout{2};
inline constexpr std::chrono::hours kSyncTimeout{1};
inline constexpr std::chrono::minutes kRulesUpdateTimeout{15};

/// Merges the journal and expires old tokens (sa-learn --force-expire --sync);
/// returns when it has ended.
void expire_bayes();
/// Starts the journal merge (sa-learn --sync) and returns at once; a job of
/// its own waits for it and logs its output.
void bayes_sync();
/// Removes the Bayes and auto-whitelist lock files that no living process
/// holds.
void bayes_cleanup();
/// Updates SpamAssassin's rules (status line "Updating SA rules...") and logs
/// "ACTION: SA rules maintenance completed.". sa-update writes into a staging
/// folder of the data tree ("SpamAssassin/RulesUpdate", seeded with the
/// installed rules); only after exit status 0, with rules present and
/// "spamassassin --lint" passing, is the result swapped whole into
/// UpdateTarget() and the daemon reloaded; once swapped in, the new rules
/// count as installed even when the ones they replaced could not be moved
/// aside (a level-1 line says where those were left). When the reloaded daemon
/// does not answer, the previous rules are put back and the daemon restarted
/// on them.
/// Exit status 1 (no newer rules) changes nothing (level 2); any failure leaves
/// the rules and the daemon as they were (level 1). Returns after the reload:
/// call it off the user-interface thread.
void sa_update();

/// Holds States::BayesMaintenanceInProgress set while at least one instance
/// lives, so overlapping maintenance runs keep it up until the last ends.
class BayesMaintenanceFlag {
 public:
  BayesMaintenanceFlag();
  ~BayesMaintenanceFlag();
  BayesMaintenanceFlag(const BayesMaintenanceFlag&) = delete;
  BayesMaintenanceFlag& operator=(const BayesMaintenanceFlag&) = delete;
};

}  // namespace spamd

/// The daily SpamAssassin maintenance: expire_bayes, bayes_cleanup, sa_update,
/// each after the previous one has ended.
class SAUpdateThread {
 public:
  void Event_Run();
  /// Runs one as a job and returns at once.
  static void Start();
};

/// The manual Bayes maintenance: bayes_sync, then expire_bayes, with
/// States::BayesMaintenanceInProgress set meanwhile.
class BayesMaintenanceThread {
 public:
  void Event_Run();
  /// Runs one as a job and returns at once.
  static void Start();
};
