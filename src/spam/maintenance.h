// maintenance.h - the daily maintenance: version checks against the update
// service and the start of SpamAssassin's own maintenance.
//
// Once a day (the 24-hour timer, and the intake thread right after the
// nightly log archive) the program asks the update service whether newer
// versions of itself, of ClamAV and of SpamAssassin are announced, mails the
// administrator about each newer one, and starts SpamAssassin's maintenance
// thread (Bayes expiry, lock clean-up, rule update, reload). A run never holds
// its caller: StartDailyMaintenance hands it to a thread of its own.
//
// The update service answers plain GETs on four paths below its base URL:
// "/registration/test_connect.php" ("GOOD CONNECTION" when reachable) and
// "/data/latest_quorvane.php", "/data/latest_clamav.php",
// "/data/latest_spamassassin.php" (the latest version, one blank, the address
// where it can be had). Requests carry only the User-Agent "Quorvane 2.13",
// and are bounded (kConnectTimeout, kTotalTimeout, kMaxReplyBytes). Only a
// 200 reply counts: any other reads as no reply.
// Versions compare number by number (0.100.1 is newer than 0.95.3).
//
// Settings: QUORVANE_UPDATE_SERVICE_URL, the update service's base URL, an
// https address (e.g. "https://updates.example.org"); with none set the
// version checks are skipped with one level-3 line, with another scheme with
// one level-1 line; SpamAssassin's maintenance starts in every case.
//
// Failure policy: nothing is reported to the caller. A probe without the
// right answer skips the checks (its level-3 line is the trace); a check
// without an answer reads an empty version and mails nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/services.h"

namespace Maintenance {

/// The environment setting that holds the update service's base URL.
inline constexpr const char* kServiceVariable = "QUORVANE_UPDATE_SERVICE_URL";
/// Bounds of every request to the update service.
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kTotalTimeout{30};
inline constexpr size_t kMaxReplyBytes = 4096;
/// The longest version and address texts taken from a reply into a mail.
inline constexpr size_t kMaxVersionBytes = 64;
inline constexpr size_t kMaxAddressBytes = 512;

/// Starts SpamAssassin's maintenance thread and returns at once. Wired by the
/// program; unwired it does nothing.
inline Hook<void()> StartSAUpdate;

/// The update service's base URL without a trailing "/"; "" when unset.
std::string ServiceURL();
/// Whether the address begins with "https://" (letter case ignored): the only
/// addresses the update service is asked at.
bool IsHttpsAddress(std::string_view url);

/// One daily run on the calling thread: log (3) "Starting Daily Maintenance
/// routines...", the probe and, when it passes, the three version checks;
/// then, in every case, StartSAUpdate.
void DailyMaintenance();
/// DailyMaintenance as a job of the running system; returns at once.
void StartDailyMaintenance();

/// The connection probe: true when the reply is exactly "GOOD CONNECTION",
/// letter case ignored (not trimmed). Logs (3) "Test Connection: " + reply.
bool TestConnection();

/// The three version checks: each asks for the latest version, mails the
/// administrator when it is newer than the installed one, and logs (3) the
/// installed and the latest version.
void QuorvaneIsCurrent();
void ClamAVisCurrent();
void SpamAssassinIsCurrent();

/// Mails the administrator "[Quorvane] <name> <version> now available". The
/// version and address are made valid UTF-8, lose every control character
/// (platform::HeaderSafe) and are cut to kMaxVersionBytes and kMaxAddressBytes.
void SendUpdateEmail(std::string_view name, std::string_view version, std::string_view url);

/// Whether `latest` is a newer version than `installed`, compared number by
/// number after splitting at dots ("2.13" > "2.9", "0.100.1" > "0.95.3"); a
/// missing part counts as 0 ("2.13" equals "2.13.0"); text after a part's
/// digits breaks a tie, letter case ignored ("1.0b" > "1.0a"). A `latest`
/// that does not begin with a digit (an empty reply, an error page) is never
/// newer.
bool IsNewerVersion(std::string_view latest, std::string_view installed);

}  // namespace Maintenance

/// The 24-hour timer `Setup::MaintenanceTrigger`'s action.
class MaintenanceTimer {
 public:
  /// Maintenance::StartDailyMaintenance.
  static void Event_Action();
};
