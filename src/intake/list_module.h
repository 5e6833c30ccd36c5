// list_module.h - the administrator's list files and their dictionaries.
//
// Five plain-text lists in the "Lists" folder steer the filter: three
// whitelists, the spam traps and the training addresses. Each is kept as a
// ListDictionary from a regular-expression key to an action text and reloaded
// whole when its file's modification time changes; a missing file is created
// from its default text. Each list type is one row of Lists(), which the
// loading, the reset and the matching all walk. The loaders and the matching
// run on the intake thread (and at start-up before it runs); the dictionaries
// lock themselves anyway.
//
// List file format: lines end at CR, LF or CR LF; each line is trimmed; empty
// lines and lines starting with "#" are skipped; the rest split at TAB into
// pattern and action (further fields ignored). A line without TAB gets the
// action "ALL", except in Training-Addresses, where it is skipped. The pattern
// becomes the key by "." -> "\." and then "*" -> ".*".
//
// A list file that exists but cannot be read leaves its dictionary as it was
// and is logged at level 1; it is tried again at the next call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/regex.h"

/// The bounds of one search of a list key: a key that backtracks without end
/// (nested stars) fails within about a millisecond on an address instead of
/// taking seconds, and its failure takes it out of the list like an invalid
/// key.
inline constexpr platform::RegexLimits kListKeyLimits{100000, 0, 0};

/// One entry of a list: its key, its action text, and the key compiled once
/// when the entry was added (nullopt when it is not a valid expression).
struct ListEntry {
  std::string key;
  std::string value;
  std::optional<platform::Regex> expression;
};

/// An ordered map from key to action text, keys compared without regard to
/// ASCII letter case. Positions follow the order in which keys were first
/// added; setting an existing key replaces its value in place. Each key is
/// compiled as a regular expression (within kListKeyLimits) when it is added,
/// so a match never compiles. Thread-safe; a change replaces the entries
/// whole, so a snapshot stays as it was.
class ListDictionary {
 public:
  ListDictionary() = default;
  ListDictionary(const ListDictionary& other) : entries_(other.Snapshot()) {}
  ListDictionary& operator=(const ListDictionary& other) {
    if (this != &other) Assign(other.Entries());
    return *this;
  }

  size_t Count() const;
  /// The key and value at a position 0..Count()-1; nullopt outside.
  std::optional<std::pair<std::string, std::string>> At(size_t position) const;
  /// The value of a key; nullopt when there is none.
  std::optional<std::string> Value(std::string_view key) const;
  /// Adds the entry or replaces the value of the key (which keeps its first
  /// spelling and position).
  void Set(std::string_view key, std::string_view value);
  /// Removes the key; false when there was none.
  bool Remove(std::string_view key);
  void Clear();
  /// Every entry in position order.
  std::vector<std::pair<std::string, std::string>> Entries() const;
  /// Replaces every entry at once.
  void Assign(std::vector<std::pair<std::string, std::string>> entries);
  /// The entries with their compiled keys as they stand now.
  std::shared_ptr<const std::vector<ListEntry>> Snapshot() const;

 private:
  size_t IndexOf(std::string_view key) const;  // npos when absent; lock held
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<ListEntry>> entries_ = std::make_shared<const std::vector<ListEntry>>();
};

/// One periodic rule download listed in "Update Rules List": the rule's name
/// (also its file name in the rules folder), where it is fetched from, the
/// hours between downloads and when it is due next. The download itself is
/// the spam side's.
struct RulesDownloader {
  std::string Name;
  std::string URL;
  int32_t Frequency = 0;
  platform::LocalDateTime NextDownLoad;
};

namespace ListModule {

inline constexpr const char* kWhitelistIPsFile = "Whitelist-IPs";
inline constexpr const char* kWhitelistSendersFile = "Whitelist-Senders";
inline constexpr const char* kWhitelistRecipientsFile = "Whitelist-Recipients";
inline constexpr const char* kSpamTrapsFile = "SpamTraps";
inline constexpr const char* kTrainingAddressesFile = "Training-Addresses";
inline constexpr const char* kRulesListFile = "Update Rules List";

// Made once and never destroyed, so the intake thread still running while the
// process exits never meets a destroyed list.
inline ListDictionary& WhitelistIPs = *new ListDictionary;
inline ListDictionary& WhitelistSenders = *new ListDictionary;
inline ListDictionary& WhitelistRecipients = *new ListDictionary;
inline ListDictionary& SpamTraps = *new ListDictionary;
inline ListDictionary& TrainingAddresses = *new ListDictionary;

/// The text of a message that a list is matched against. Routing tests the
/// texts in this order.
enum class ListTarget { SenderIP, Sender, FirstRecipient };

/// The check that reads a list, and with it what an entry's action means:
/// Exemptions (VIRUS, SPAM, ALL), SpamTraps (any action) and Training (HAM,
/// SPAM). Training lists are read when the intake decides on a message, before
/// it is routed; the others when it is routed.
enum class ListCheck { Exemptions, SpamTraps, Training };

/// One list type: where its file lives, what a missing file is made of, the
/// dictionary it loads into and the check that reads it.
struct ListSpec {
  const char* fileName;          ///< in the Lists folder; also the list's name in log lines
  ListDictionary& dictionary;
  std::string (*defaultText)();  ///< written into a missing file
  ListCheck check;
  ListTarget target;
  /// Lines written after the default text into a new file; none when null.
  std::string (*extraLines)() = nullptr;
  /// Runs once a new file holding the extra lines has been written.
  void (*created)() = nullptr;

  /// Lines without TAB are skipped rather than getting "ALL": a training
  /// entry means nothing without its action.
  bool ActionRequired() const { return check == ListCheck::Training; }
};

/// Every list type, in the order UpdateLists loads them.
std::span<const ListSpec> Lists();

/// Brings every list up to date: Whitelist-IPs, Whitelist-Recipients,
/// Whitelist-Senders, SpamTraps, Training-Addresses, in that order.
void UpdateLists();
/// Bring one list up to date.
void LoadWhitelistIPs();
void LoadSpamTraps();
void LoadTrainingAddresses();

/// The default texts written into a missing list file.
std::string WhitelistIPs_template();
std::string WhitelistSenders_template();
std::string WhitelistRecipients_template();
std::string SpamTraps_template();
std::string TrainingAddresses_template();

/// "." -> "\." then "*" -> ".*"; nothing else changes.
std::string PatternToKey(std::string_view pattern);
/// The entries of a list file's text, in line order (a key met again keeps
/// its first place and takes the later action). `actionRequired`: lines
/// without TAB are skipped instead of getting "ALL".
std::vector<std::pair<std::string, std::string>> ParseListText(std::string_view text, bool actionRequired);

/// Forgets every loaded list and date (tests only).
void ResetLists();

/// The rules downloads by name, loaded from "Update Rules List".
std::map<std::string, RulesDownloader> RulesList();
/// Loads "Update Rules List" in the SpamAssassin folder into RulesList when it
/// changed (entries no longer in the file stay), or creates it when missing.
void LoadRulesUpdaters();

}  // namespace ListModule
