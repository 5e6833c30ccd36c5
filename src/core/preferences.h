// preferences.h - the settings dictionary and the enciphered preferences file.
//
// Every setting of the system lives in one process-wide dictionary,
// Vars::Prefs(). Keys compare without regard to ASCII letter case. A value is a
// text, a boolean, a 32-bit integer or a number; values loaded from the file
// are text, values set at run time keep their kind until the next save. Every
// reader converts with one of the four conversions, which accept any kind.
//
// The file "Quorvane Prefs" in the support folder holds one line per entry,
// key TAB value LF, the whole text run through RC4 keyed with the pass phrase.
// An entry whose key or value holds a control byte (TAB, CR, LF and the like)
// is written as an escaped line, key TAB TAB value with both fields
// backslash-escaped, so every value reads back exactly; every other line is
// written as it always was, and files written before escaping still load.
// Keys and values are read without surrounding blanks, TABs and line ends
// (escaped lines exactly as they were saved). A
// line that cannot be read (no TAB, a control byte in its key, or a last line
// cut short) is skipped and logged, and its setting gets its fill-in like any
// missing key; the file's other lines still count. A file that does not
// decipher to such text at all (another key, noise) is set aside whole, logged
// and replaced by the fresh set; saving replaces the file atomically,
// owner-readable only.
//
// The key table (PrefKeys) declares every setting once: its id, stored name,
// type, fresh-set value and fill-in. A new setting is one row and one id.
//
// Every operation on a Preferences is guarded by its own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

/// One setting's value: text, boolean, 32-bit integer or number.
class PrefValue {
 public:
  enum class Kind { Text, Boolean, Integer, Number };

  PrefValue() : value_(std::string()) {}
  PrefValue(std::string text) : value_(std::move(text)) {}
  PrefValue(std::string_view text) : value_(std::string(text)) {}
  PrefValue(const char* text) : value_(std::string(text)) {}
  PrefValue(bool value) : value_(value) {}
  PrefValue(int32_t value) : value_(value) {}
  PrefValue(double value) : value_(value) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  /// Text unchanged; integers as decimal digits ("-1", "5242880"); booleans as
  /// "True" or "False"; numbers as the shortest fixed-point text that reads
  /// back as the same number ("5", "2.5", "3879000000.25").
  std::string ToText() const;
  /// Booleans as they are; integers and numbers true when not 0; text true
  /// when it reads "true" in any letter case or begins with a number other
  /// than 0 (so a saved boolean or integer reads back), else false.
  bool ToBool() const;
  /// Integers as they are; booleans 1 or 0; numbers and the number a text
  /// begins with (0 when none) truncated toward zero and clamped to 32 bits.
  int32_t ToInt() const;
  /// Numbers as they are; integers exactly; booleans 1 or 0; text the number
  /// it begins with (0 when none).
  double ToNumber() const;
  /// Whether the value is exactly a finite number: a number or an integer, or
  /// a text that (without surrounding blanks) is wholly one decimal number;
  /// with `whole`, one without a fraction that fits in 32 bits.
  bool IsNumber(bool whole = false) const;

  bool operator==(const PrefValue&) const = default;

 private:
  std::variant<std::string, bool, int32_t, double> value_;
};

/// Every setting the program reads or writes, named as it is stored. The
/// table PrefKeys() gives each its stored name, type and defaults; code reads
/// and writes settings through these ids only.
enum class Pref {
  verbose_logs,
  email_logs,
  Logging_Level,
  Log_Line_Endings,
  Skip_SMTPAuth,
  Skip_Relays,
  PathToEIMS,
  MaxScanSize,
  Virus_Scanning,
  VirusTimeout,
  VirusScanner,
  notify_virus_errors,
  notify_virus_updates,
  notify_infected,
  notify_suspicious,
  update_interval_dat,
  Spam_Scanning,
  Spam_Threshold,
  Can_Spam_Score,
  Spam_Action,
  Report_Spam,
  Spam_Report,
  Spam_Admin_Report,
  Spamtraps_Immediate_Learn,
  Spamtraps_ReportToDBs,
  Spam_Use_DCC,
  Bounce_Canned_Spam,
  Use_Bayes,
  Bayes_Auto_Learn,
  Use_Auto_Whitelist,
  Winnow_Downloads_Enabled,
  Winnow_URL,
  Winnow_Frequency,
  Winnow_Last_Update,
  Winnow_Next_Update,
  Winnow_Notify_Updates,
  Winnow_Notify_Errors,
  admin_email,
  crash_report_email,
  last_archive,
  logWindow_open,
  statusWindow_left,
  statusWindow_top,
  admin_password,
  Infected_Action,
  Suspicious_Action,
  AutoUpdate,
  Logging,
  logWindow_left,
  logWindow_top,
  logWindow_width,
  logWindow_height,
  Spam_Training_Email,
  Ham_Training_Email,
};

/// What a setting holds. A switch is the text "On" or "Off"; a value that is
/// neither counts as on, and loading the file makes it "On" with a warning.
enum class PrefType { Text, Switch, Boolean, Integer, Number };

/// One row of the key table.
struct PrefKey {
  Pref id;
  const char* name;  ///< the stored name, as files hold it
  PrefType type;
  std::optional<PrefValue> fresh;   ///< put in by Setup::ResetPreferences
  std::optional<PrefValue> fillIn;  ///< given by Setup::OpenPrefs when missing
  int freshPosition;                ///< place in the fresh set (1 first), 0 when not in it
};

/// Every key, in the order of the fill-ins, then the keys without one.
const std::vector<PrefKey>& PrefKeys();
/// The row of a key.
const PrefKey& KeyOf(Pref id);

/// The settings dictionary: at most one entry per key, keys compared without
/// regard to ASCII case, entries kept in the order they were first added.
/// The program reaches its settings by Pref id; the text-keyed operations
/// serve the file, whose other keys are kept and saved back unchanged.
class Preferences {
 public:
  bool Has(Pref key) const { return Has(KeyOf(key).name); }
  std::optional<PrefValue> Get(Pref key) const { return Get(KeyOf(key).name); }
  void Set(Pref key, PrefValue value) { Set(KeyOf(key).name, std::move(value)); }
  void Replace(Pref key, PrefValue value) { Replace(KeyOf(key).name, std::move(value)); }
  bool Remove(Pref key) { return Remove(KeyOf(key).name); }
  std::string GetText(Pref key) const { return GetText(KeyOf(key).name); }
  bool GetBool(Pref key) const { return GetBool(KeyOf(key).name); }
  int32_t GetInt(Pref key) const { return GetInt(KeyOf(key).name); }
  double GetNumber(Pref key) const { return GetNumber(KeyOf(key).name); }
  bool GetSwitch(Pref key) const { return GetSwitch(KeyOf(key).name); }

  /// Whether the key has an entry (in any letter case).
  bool Has(std::string_view key) const;
  /// The value, or nullopt when the key has no entry.
  std::optional<PrefValue> Get(std::string_view key) const;
  /// Adds the entry, or replaces its value (the key keeps its first spelling).
  void Set(std::string_view key, PrefValue value);
  /// Removes the entry (when present) and adds it anew under this spelling, at
  /// the end, in one step: no reader sees the key missing.
  void Replace(std::string_view key, PrefValue value);
  /// Removes the entry; false when there was none.
  bool Remove(std::string_view key);
  /// Drops every entry.
  void Clear();
  /// Number of entries.
  size_t Count() const;
  /// A copy of every entry, in order, taken under the lock.
  std::vector<std::pair<std::string, PrefValue>> Snapshot() const;
  /// The lock that every operation takes (tests hold it to stand for a
  /// thread stuck while holding it).
  std::mutex& Lock() const { return mutex_; }

  /// The value converted (PrefValue::ToText and the like). A missing key reads
  /// as "", false, 0 and 0.0.
  std::string GetText(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int32_t GetInt(std::string_view key) const;
  double GetNumber(std::string_view key) const;
  /// A switch ("On"/"Off"): on unless its text reads "Off" in any letter case,
  /// so a damaged value leaves the switch on; a missing key reads as off.
  bool GetSwitch(std::string_view key) const;

 private:
  struct Entry {
    std::string key;
    PrefValue value;
  };
  bool RemoveLocked(const std::string& folded);  // with mutex_ held
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;  // lower-case key -> position
};

/// One row of a key table: key and the value put in, of its kind.
struct PrefDefault {
  const char* key;
  PrefValue value;
};

namespace Vars {
/// The process-wide settings dictionary.
Preferences& Prefs();
}  // namespace Vars

namespace Setup {

/// The preferences file's name in the support folder.
inline constexpr const char* kPrefsFileName = "Quorvane Prefs";
/// The pass phrase used when QUORVANE_PREFS_KEY is unset or empty.
inline constexpr const char* kDefaultPrefsPassPhrase = "tvq9382helmwickspargolint";
/// The environment setting that holds another pass phrase.
inline constexpr const char* kPrefsPassPhraseVariable = "QUORVANE_PREFS_KEY";

/// The pass phrase in force: QUORVANE_PREFS_KEY, else the default.
std::string PrefsPassPhrase();

/// The keys a fresh installation starts with, in the order they are set
/// (PrefKeys() rows with a fresh value, by their place in the fresh set).
const std::vector<PrefDefault>& FreshSet();
/// The keys `OpenPrefs` gives a value when they are missing after loading, in
/// the table's order; `admin_email` is not among them (ResetAdminEmail makes it).
const std::vector<PrefDefault>& FillIns();

/// Loads the preferences file into Vars::Prefs(), or the fresh set when there
/// is none or it cannot be read as preferences (that file is then renamed
/// "Quorvane Prefs.unreadable-<date>-<time>" and logged at level 1); then gives
/// every missing key its fill-in, `admin_email` through ResetAdminEmail, and
/// every still missing fresh-set key its fresh value. Writes nothing.
void OpenPrefs();
/// Puts the fresh set into Vars::Prefs() without emptying it first.
void ResetPreferences();
/// Sets `admin_email` to $EMAIL when that is set and not empty, else to
/// "postmaster@" followed by the host name.
void ResetAdminEmail();
/// Writes Vars::Prefs() to the preferences file, replacing it atomically with
/// mode 0600. Logs "Writing Preferences File" at level 3; a failure is logged
/// at level 1 and leaves the old file whole. Returns whether the file was
/// written.
bool SavePrefs();

/// The plain text of the file for these entries: key TAB value LF per entry,
/// or, when the key or the value holds a control byte, key TAB TAB value LF
/// with both fields escaped ("\\", "\t", "\n", "\r", "\xHH").
std::string FormatPrefsText(const std::vector<std::pair<std::string, PrefValue>>& entries);
/// Whether deciphered bytes read as preferences text: empty, or holding a TAB
/// and at most one control byte other than TAB, CR and LF per line (text
/// deciphered with another key holds far more). Damaged lines may remain.
bool IsPrefsText(std::string_view plain);
/// Loads plain text into the dictionary as text values: one entry per
/// non-empty line, key before the first TAB, value up to the second TAB
/// (after two TABs in a row: an escaped line, both fields unescaped and taken
/// exactly; on other lines both without surrounding blanks, TABs and line
/// ends); a later line for a key
/// replaces the earlier value. Returns the numbers (from 1) of the lines that
/// could not be read and were skipped: a line without a TAB, one whose key
/// holds a control byte, and a last line without its LF (cut short).
std::vector<size_t> ParsePrefsText(std::string_view plain, Preferences& into);

/// RC4 with the given pass phrase over the whole text (enciphers and
/// deciphers alike).
std::string CryptPrefs(std::string_view bytes, std::string_view passPhrase);

}  // namespace Setup
