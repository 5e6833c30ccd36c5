// winnow.h - downloads of the Winnow rules file, its schedule, the address
// test, and the surface through which a download shows itself in the windows.
//
// The rules come from the address in `Winnow_URL` and are stored as
// "winnow_spamassassin_rules.cf" in the rules folder, which the SpamAssassin
// daemon reads at its next reload. A download runs on a thread of its own:
// started by the minute timer when one is due (WinnowTimer), by the Spam menu
// (UpdateWinnowRules) and by the preferences window's button (StartDownload).
//
// A downloaded file is data, never configuration: it is used only when it is a
// complete answer of status 200, not empty, at most kMaxRulesBytes long, every
// line of it defines rules (RefusedContent: rule types, score, describe,
// tflags, priority, conditionals and comments; nothing that loads code,
// includes files, changes the threshold, the headers, the reports or the
// trusted networks), it defines at most kMaxRules rules, and SpamAssassin's
// lint check, run as the SpamAssassin user under kLintTimeout and
// kLintMemoryBytes, passes with it in place of the old file. It is written to
// a temporary file beside the rules file and renamed over it only then, so the
// old rules stay whole on every failure. A good download logs at level 1,
// reloads the daemon, sets `Winnow_Last_Update` and `Winnow_Next_Update` and,
// with `Winnow_Notify_Updates`, mails the administrator. Any failure (no
// answer, another status, a body refused) logs one level-1 line, the error
// line with the reason in parentheses, mails it with `Winnow_Notify_Errors`,
// and leaves the rules file and both times alone, so the next timer tick tries
// again. The end steps (flag, controls, status line) run on every path.
//
// Settings: QUORVANE_WINNOW_HOST, the rules service's host name (with an
// optional ":port"); an address passes the test only when its host is exactly
// that one (with none set, any host name passes).
//
// Times are seconds on the 1904 date clock (platform::LocalDateTime::
// TotalSeconds); -1 means none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// What a Winnow download shows outside the status window: the Spam menu's
/// "Update Winnow Rules" item (`UpdateWinnowItem`) and the preferences
/// window's Winnow tab. The desktop program installs an implementation that
/// posts each call, in order, to the GUI thread; until then, and in tests that
/// install nothing, every call is a no-op. Calls come from download threads.
class WinnowSurface {
 public:
  virtual ~WinnowSurface() = default;
  /// Enables or disables the menu item `UpdateWinnowItem`.
  virtual void SetUpdateWinnowItemEnabled(bool enabled) { (void)enabled; }
  /// Only while the preferences window is visible: enables or disables its
  /// button `UpdateWinnowButton`. Does nothing when the window is not visible.
  virtual void SetUpdateWinnowButtonEnabled(bool enabled) { (void)enabled; }
  /// Only while the preferences window is visible: runs its
  /// `UpdateWinnowInfo` (the two time texts and the button's enabled state).
  virtual void UpdateWinnowInfo() {}

  /// The installed surface (a no-op one when none is installed); the pointer
  /// keeps it alive while the caller uses it.
  static std::shared_ptr<WinnowSurface> Get();
  /// Installs the surface; nullptr restores the no-op one.
  static void Install(std::shared_ptr<WinnowSurface> surface);
};

namespace Validation {

/// The environment setting that holds the Winnow rules service's host name.
inline constexpr const char* kWinnowHostVariable = "QUORVANE_WINNOW_HOST";

/// The host name an address must name: $QUORVANE_WINNOW_HOST, or "" when it
/// is unset.
std::string WinnowHost();
/// Whether `url` is a download address of the service, letter case ignored:
/// "http://" or "https://", a host (exactly WinnowHost(), with or without a
/// port, when that is set; any host without an account part otherwise), then
/// "/GetWinnowRules", any one character, "php?" and anything after it. E.g.
/// "https://<host>/GetWinnowRules.php?id=7" passes; no "?", a text before the
/// scheme, or another host in front fails.
bool ValidateWinnowURL(std::string_view url);

}  // namespace Validation

namespace Winnow {

/// The rules file's name in the rules folder.
inline constexpr const char* kRulesFileName = "winnow_spamassassin_rules.cf";
/// The longest rules file taken.
inline constexpr size_t kMaxRulesBytes = 16 * 1024 * 1024;
/// A download ends when nothing arrives for this long.
inline constexpr std::chrono::seconds kStallTimeout{120};
/// Bounds of the connect and of the whole download.
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kTotalTimeout{600};
/// The most rules (rule-type lines) a rules file may define.
inline constexpr size_t kMaxRules = 5000;
/// How long SpamAssassin's lint check of a download may take, and the most
/// address space it may use.
inline constexpr std::chrono::seconds kLintTimeout{120};
inline constexpr uint64_t kLintMemoryBytes = uint64_t{1} << 30;
/// The Spam menu's message for an address the test refuses.
inline constexpr const char* kInvalidAddressMessage =
    "You must enter a valid Winnow URL in the Winnow Preferences to use this option.";

/// Folders::RulesFolder() / kRulesFileName.
std::filesystem::path RulesFile();

/// Why a downloaded rules file is not taken as data: "" when every line is a
/// comment, blank, or a rule-defining directive (the rule types header, body,
/// rawbody, full, uri, mimeheader and meta; score, describe, "lang <code>
/// describe", tflags, priority; ifplugin, if, else, endif) and it defines at
/// most kMaxRules rules; otherwise the first offending line's number and
/// directive, or the rule count.
std::string RefusedContent(std::string_view rules);

// ---- Schedule (seconds on the date clock; -1 none) ------------------------

/// The current time on the date clock (platform::GetClock()).
double Now();
/// Whether a stored time means none (it reads as the whole number -1).
bool IsNone(double time);
/// `Winnow_Next_Update` after a good download that finished at `finished`:
/// finished + frequency x 3600 with scheduled downloads on, else -1.
double NextAfterDownload(double finished, bool downloadsEnabled, int32_t frequencyHours);
/// `Winnow_Next_Update` when the frequency is changed: the last good download
/// + frequency x 3600, or `now` when none ever succeeded (due at once).
double NextAfterFrequencyChange(double lastUpdate, int32_t frequencyHours, double now);
/// `Winnow_Next_Update` when scheduled downloads are switched on or off:
/// now + 60000 s when no download ever succeeded; nullopt (unchanged) else.
std::optional<double> NextAfterEnabledChange(double lastUpdate, double now);
/// Whether the timer starts a download now: `now` has reached `next`, downloads
/// are on and none runs.
bool IsDue(double now, double next, bool downloadsEnabled, bool updateInProgress);

// ---- Starting downloads ----------------------------------------------------

/// The Spam menu's "Update Winnow Rules": when `Winnow_URL` passes the
/// address test, starts a download and returns true; otherwise starts nothing
/// and returns false (the menu then shows kInvalidAddressMessage).
bool UpdateWinnowRules();
/// The preferences window's "Update Winnow Now": starts a download of
/// `Winnow_URL` at once, without tests (the button is enabled only for a valid
/// address while no download runs).
void StartDownload();

}  // namespace Winnow

/// The one-minute timer `Setup::WinnowTrigger`'s action.
class WinnowTimer {
 public:
  /// Starts a download when one is due (Winnow::IsDue with the preferences and
  /// States::WinnowUpdateInProgress); the address is not tested here.
  static void Event_Action();
};

/// One download of the rules file.
class WinnowUpdateThread : public std::enable_shared_from_this<WinnowUpdateThread> {
 public:
  /// The address to fetch, sent unchanged.
  std::string URL;
  /// The file to replace.
  std::filesystem::path LocalFile;

  /// Runs Event_Run as a job of the running system and returns at once; the
  /// instance lives until the run ends. A std::shared_ptr must own the
  /// instance. Nothing runs once the program is stopping.
  void Run();
  /// The download, on the calling thread. Downloads run one at a time: a
  /// second one waits until the first has ended.
  void Event_Run();
};
