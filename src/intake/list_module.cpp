// list_module.cpp - loading the list files into their dictionaries.
#include "intake/list_module.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <unordered_map>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

// --- ListDictionary ----------------------------------------------------------

namespace {

ListEntry MakeEntry(std::string key, std::string value) {
  ListEntry entry{std::move(key), std::move(value), std::nullopt};
  entry.expression = platform::Regex::Compile(entry.key, nullptr, kListKeyLimits);
  return entry;
}

}  // namespace

// Linear search comparing keys without regard to case, so "Abuse@.*" finds "abuse@.*"; npos when
// absent. It takes no lock itself: each caller shown (Value, Set, Remove) holds mutex_ around it.
size_t ListDictionary::IndexOf(std::string_view key) const {
  for (size_t i = 0; i < entries_->size(); ++i) {
    if (platform::EqualsIgnoreCase((*entries_)[i].key, key)) return i;
  }
  return std::string::npos;
}

// Taken under the lock, so the size belongs to one published vector; a Set, Remove or Assign right
// after may change it.
size_t ListDictionary::Count() const {
  std::lock_guard lock(mutex_);
  return entries_->size();
}

// Returns copies, so the pair stays valid after the lock is released. Positions move when Remove
// or Assign publishes a new vector, so stepping from 0 to Count() can skip or repeat an entry if
// the list changes in between.
std::optional<std::pair<std::string, std::string>> ListDictionary::At(size_t position) const {
  std::lock_guard lock(mutex_);
  if (position >= entries_->size()) return std::nullopt;
  const ListEntry& entry = (*entries_)[position];
  return std::make_pair(entry.key, entry.value);
}

std::optional<std::string> ListDictionary::Value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const size_t i = IndexOf(key);
  if (i == std::string::npos) return std::nullopt;
  return (*entries_)[i].value;
}

// Copy-on-write: the whole vector is copied, the copy changed, then published. Walks keep reading
// their own snapshot undisturbed. An existing key, matched without regard to case, keeps its
// spelling and compiled expression and gets only the new value. A new key is compiled here while
// the lock is held.
void ListDictionary::Set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  auto entries = std::make_shared<std::vector<ListEntry>>(*entries_);
  const size_t i = IndexOf(key);
  if (i == std::string::npos) {
    entries->push_back(MakeEntry(std::string(key), std::string(value)));
  } else {
    (*entries)[i].value = std::string(value);
  }
  entries_ = std::move(entries);
}

// Returns false and publishes nothing when the key is absent. Walk removes keys by name while it
// iterates its snapshot; the snapshot it holds is not the vector changed here, so its loop goes on
// over the old entries.
bool ListDictionary::Remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  const size_t i = IndexOf(key);
  if (i == std::string::npos) return false;
  auto entries = std::make_shared<std::vector<ListEntry>>(*entries_);
  entries->erase(entries->begin() + static_cast<std::ptrdiff_t>(i));
  entries_ = std::move(entries);
  return true;
}

// Publishes a fresh empty vector rather than clearing the old one, which snapshots may still hold.
void ListDictionary::Clear() {
  std::lock_guard lock(mutex_);
  entries_ = std::make_shared<const std::vector<ListEntry>>();
}

// All pairs come from one snapshot, so they are consistent with each other; the compiled
// expressions are left out.
std::vector<std::pair<std::string, std::string>> ListDictionary::Entries() const {
  const auto entries = Snapshot();
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(entries->size());
  for (const ListEntry& entry : *entries) pairs.emplace_back(entry.key, entry.value);
  return pairs;
}

// Duplicates are not folded here; ParseListText has already merged keys that differ only in case.
// A key that fails to compile is still stored; Walk drops it when it first reaches it.
void ListDictionary::Assign(std::vector<std::pair<std::string, std::string>> entries) {
  // Compiled before the lock is taken: a long list never holds up a reader.
  auto compiled = std::make_shared<std::vector<ListEntry>>();
  compiled->reserve(entries.size());
  for (auto& [key, value] : entries) compiled->push_back(MakeEntry(std::move(key), std::move(value)));
  std::lock_guard lock(mutex_);
  entries_ = std::move(compiled);
}

// Set, Remove, Clear and Assign each build a new vector and swap the pointer, so the vector
// returned is never changed afterwards. A reader can walk it without holding mutex_.
std::shared_ptr<const std::vector<ListEntry>> ListDictionary::Snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

namespace ListModule {
namespace {

/// Line end of every line the system writes into a list file.
constexpr const char* kLineEnd = "\n";

/// What the loaders remember of a list between calls.
struct ListMemory {
  std::optional<fs::file_time_type> loadedDate;  // date of the file last loaded
  std::optional<fs::file_time_type> failedDate;  // date of a file that could not be read (logged once)
  bool createFailed = false;                     // a missing file could not be created (logged once)
};

// Allocated with new and never deleted, so the mutex outlives static destruction and stays usable
// by threads still running at exit; Memory and Rules below follow the same pattern.
std::mutex& MemoryLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

// Keyed by a list's file name (spec.fileName, or kRulesListFile for the rules). Reads and writes
// happen only under MemoryLock.
std::map<std::string, ListMemory>& Memory() {
  static auto& memory = *new std::map<std::string, ListMemory>;
  return memory;
}

// Rule name to downloader, also guarded by MemoryLock.
std::map<std::string, RulesDownloader>& Rules() {
  static auto& rules = *new std::map<std::string, RulesDownloader>;
  return rules;
}

// Appended to the default text when Whitelist-Recipients is first created. ParseListText turns the
// pattern into the key "abuse@.*" with value SPAM.
std::string RecipientsExtraLines() { return std::string(kLineEnd) + "abuse@*\tSPAM" + kLineEnd; }

/// The preference keys of the old training addresses and their actions.
constexpr std::pair<Pref, const char*> kOldTrainingKeys[] = {{Pref::Spam_Training_Email, "SPAM"},
                                                             {Pref::Ham_Training_Email, "HAM"}};

/// The old training addresses of the preferences as list lines. The keys are
/// removed only once the file holding them has been written.
std::string TrainingExtraLines() {
  // The leading line end starts the first entry on a line of its own after the template. A
  // preference that is absent adds nothing, so with neither set the result is just "\n". Addresses
  // are written as patterns; ParseListText converts them on load.
  std::string lines = kLineEnd;
  for (const auto& [key, action] : kOldTrainingKeys) {
    if (Vars::Prefs().Has(key)) lines += Vars::Prefs().GetText(key) + "\t" + action + kLineEnd;
  }
  return lines;
}

/// Forgets the old training addresses once the file holding them is written.
void ForgetOldTrainingAddresses() {
  // Runs through spec.created only when this call wrote the file, so the addresses are never lost
  // unwritten.
  for (const auto& [key, action] : kOldTrainingKeys) Vars::Prefs().Remove(key);
}

/// Splits a text into lines at CR LF, CR or LF.
std::vector<std::string_view> Lines(std::string_view text) {
  // CR LF counts as one break. For example, "a\r\nb\n" gives "a", "b"; a final break adds no empty
  // line, while "a\n\nb" gives "a", "", "b"; an empty text gives no lines.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

/// The entry lines of a list-format text: trimmed, without empty lines and
/// "#" comments.
std::vector<std::string> EntryLines(std::string_view text) {
  // Trimming comes first, so an indented "  # note" is a comment too.
  std::vector<std::string> entries;
  for (std::string_view line : Lines(text)) {
    std::string trimmed = platform::Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    entries.push_back(std::move(trimmed));
  }
  return entries;
}

// Any error, a missing file included, gives nullopt.
std::optional<fs::file_time_type> ModificationDate(const fs::path& file) {
  std::error_code ec;
  const auto date = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return date;
}

/// Creates a missing file with its text; a failure is logged once until a
/// creation succeeds. Returns whether this call created it.
bool CreateListFile(const std::string& memoryKey, const fs::path& file, const std::string& text) {
  // The mode 0644 applies only when the file is made. file_exists means another creator got there
  // first; it is neither a failure nor logged, and false is returned, so `created` does not run.
  std::error_code ec;
  const bool created = platform::WriteNewFile(file, text, 0644, &ec);
  bool firstFailure = false;
  {
    std::lock_guard lock(MemoryLock());
    bool& failed = Memory()[memoryKey].createFailed;
    // Example: failure, failure, success, failure logs the first and the fourth. createFailed is
    // cleared by a success or by file_exists.
    firstFailure = !created && !failed && ec != std::errc::file_exists;
    failed = !created && ec != std::errc::file_exists;
  }
  if (firstFailure) {
    LogModule::WriteLog(1, "ERROR: Could not create the list file " + file.string() + ": " + ec.message());
  }
  return created;
}

/// Reads the file when its date differs from the one last loaded. Returns the
/// text and the date it had before reading; nullopt when there is nothing to
/// load (unchanged, or unreadable: logged once per date).
std::optional<std::pair<std::string, fs::file_time_type>> ReadIfChanged(const std::string& memoryKey,
                                                                        const fs::path& file) {
  // The date is taken before the lock and before the read. MemoryLock is then held through the
  // whole read, so the loaders and RulesList wait for it.
  const auto date = ModificationDate(file);
  std::lock_guard lock(MemoryLock());
  ListMemory& memory = Memory()[memoryKey];
  // An unchanged date costs only this stat.
  if (date && memory.loadedDate == date) return std::nullopt;
  auto text = date ? platform::ReadWholeFile(file) : std::nullopt;
  if (!text) {
    const std::error_code ec(errno, std::generic_category());
    // A file whose date cannot be read is logged at every call. One with a date is logged once
    // until its date changes.
    if (!date || memory.failedDate != date) {
      LogModule::WriteLog(1, "ERROR: Could not read the list file " + file.string() + ": " + ec.message());
    }
    memory.failedDate = date;
    return std::nullopt;
  }
  // Cleared on success, so a later failure at the same date is logged again.
  memory.failedDate.reset();
  return std::make_pair(std::move(*text), *date);
}

// Called only after the parsed text has been stored, so a load that stops early is retried at the
// next call.
void RememberLoaded(const std::string& memoryKey, fs::file_time_type date) {
  std::lock_guard lock(MemoryLock());
  Memory()[memoryKey].loadedDate = date;
}

/// Brings one list up to date: creates its missing file, or loads the file
/// when its date changed.
void LoadList(const ListSpec& spec) {
  // symlink_status is used, so a symbolic link counts as present and is never replaced by a new
  // file. A file made here is not loaded in this call; the next call finds no loadedDate and loads
  // it.
  const fs::path file = Folders::ListsFolder() / spec.fileName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    const std::string text = spec.defaultText() + (spec.extraLines ? spec.extraLines() : "");
    // CreateListFile decides whether `created` runs: only when this call wrote the file.
    if (CreateListFile(spec.fileName, file, text) && spec.created) spec.created();
    return;
  }
  auto loaded = ReadIfChanged(spec.fileName, file);
  if (!loaded) return;
  spec.dictionary.Assign(ParseListText(loaded->first, spec.ActionRequired()));
  // The date taken before reading: an edit made while reading brings a reload.
  RememberLoaded(spec.fileName, loaded->second);
  LogModule::WriteLog(2, std::string("ACTION: Reloaded '") + spec.fileName + "'");
}

// Loads every spec with that file name; an unknown name does nothing.
void LoadNamedList(std::string_view fileName) {
  for (const ListSpec& spec : Lists()) {
    if (spec.fileName == fileName) LoadList(spec);
  }
}

/// "Monday, December 14, 2026".
std::string LongDate(const platform::LocalDateTime& date) {
  // c_encoding numbers the days from 0 for Sunday, matching kDays. An out-of-range month shows
  // January in the text.
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  const std::chrono::year_month_day ymd{std::chrono::year{date.year}, std::chrono::month{static_cast<unsigned>(date.month)},
                                        std::chrono::day{static_cast<unsigned>(date.day)}};
  const unsigned weekday = std::chrono::weekday{std::chrono::sys_days{ymd}}.c_encoding();
  const int month = date.month >= 1 && date.month <= 12 ? date.month : 1;
  return std::string(kDays[weekday % 7]) + ", " + kMonths[month - 1] + " " + std::to_string(date.day) + ", " +
         std::to_string(date.year);
}

}  // namespace

// Dots are escaped before stars are expanded. In the other order, the dot of ".*" would be escaped
// as well. For example, "*@example.com" becomes ".*@example\.com". Other regex characters pass
// through as typed.
std::string PatternToKey(std::string_view pattern) {
  return platform::ReplaceAll(platform::ReplaceAll(pattern, ".", "\\."), "*", ".*");
}

// Fields after the second are ignored. A line without a TAB is skipped when actionRequired,
// otherwise it gets "ALL". Keys are compared after conversion and in lower case: "a.b\tSPAM" then
// "A.B\tHAM" gives one entry "a\.b" with HAM, keeping the first line's position and spelling.
std::vector<std::pair<std::string, std::string>> ParseListText(std::string_view text, bool actionRequired) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_map<std::string, size_t> positions;  // key in lower case -> its entry
  for (const std::string& line : EntryLines(text)) {
    const std::vector<std::string> fields = platform::Split(line, "\t");
    if (fields.size() < 2 && actionRequired) continue;
    std::string key = PatternToKey(fields[0]);
    std::string value = fields.size() < 2 ? "ALL" : fields[1];
    const auto [at, added] = positions.try_emplace(platform::Lower(key), entries.size());
    if (added) {
      entries.emplace_back(std::move(key), std::move(value));
    } else {
      entries[at->second].second = std::move(value);
    }
  }
  return entries;
}

// Every example in these templates is behind "#", so a newly created list holds only what
// extraLines adds.
std::string WhitelistIPs_template() {
  return "# Whitelist-IPs: sending hosts whose mail skips scanning.\n"
         "# One entry a line: an IP address or pattern, a TAB, then VIRUS, SPAM or ALL\n"
         "# (what to skip). An entry without TAB skips ALL. \"*\" stands for any run of\n"
         "# characters, and an entry matches anywhere in the address (192.168.1.1 also\n"
         "# matches 192.168.1.10). Lines starting with # are ignored.\n"
         "#\n"
         "# Example:\n"
         "# 127.0.0.1\tALL\n";
}

std::string WhitelistSenders_template() {
  return "# Whitelist-Senders: envelope senders whose mail skips scanning.\n"
         "# One entry a line: an address or pattern, a TAB, then VIRUS, SPAM or ALL\n"
         "# (what to skip). An entry without TAB skips ALL. \"*\" stands for any run of\n"
         "# characters. Lines starting with # are ignored.\n"
         "#\n"
         "# Example:\n"
         "# *@partner.example\tSPAM\n";
}

std::string WhitelistRecipients_template() {
  return "# Whitelist-Recipients: first envelope recipients whose mail skips scanning.\n"
         "# One entry a line: an address or pattern, a TAB, then VIRUS, SPAM or ALL\n"
         "# (what to skip). An entry without TAB skips ALL. \"*\" stands for any run of\n"
         "# characters. Lines starting with # are ignored.\n"
         "#\n"
         "# Example:\n"
         "# postmaster@*\tSPAM\n";
}

std::string SpamTraps_template() {
  return "# SpamTraps: addresses that only spammers write to. Mail whose first\n"
         "# envelope recipient matches is handled as spam and learned.\n"
         "# One address or pattern a line; \"*\" stands for any run of characters.\n"
         "# Lines starting with # are ignored.\n"
         "#\n"
         "# Example:\n"
         "# trap@example.com\n";
}

std::string TrainingAddresses_template() {
  return "# Training-Addresses: mail sent to these addresses trains the spam filter.\n"
         "# One entry a line: an address or pattern, a TAB, then SPAM or HAM.\n"
         "# Lines without an action and lines starting with # are ignored.\n"
         "#\n"
         "# Example:\n"
         "# learn-spam@example.com\tSPAM\n";
}

// Order matters: UpdateLists loads in this order. CheckRoutingLists walks the specs with the same
// target in this order too, so Whitelist-Recipients is searched before SpamTraps.
std::span<const ListSpec> Lists() {
  // Made on first use, so it never meets a dictionary not yet made.
  static const ListSpec kLists[] = {
      {.fileName = kWhitelistIPsFile,
       .dictionary = WhitelistIPs,
       .defaultText = WhitelistIPs_template,
       .check = ListCheck::Exemptions,
       .target = ListTarget::SenderIP},
      {.fileName = kWhitelistRecipientsFile,
       .dictionary = WhitelistRecipients,
       .defaultText = WhitelistRecipients_template,
       .check = ListCheck::Exemptions,
       .target = ListTarget::FirstRecipient,
       .extraLines = RecipientsExtraLines},
      {.fileName = kWhitelistSendersFile,
       .dictionary = WhitelistSenders,
       .defaultText = WhitelistSenders_template,
       .check = ListCheck::Exemptions,
       .target = ListTarget::Sender},
      {.fileName = kSpamTrapsFile,
       .dictionary = SpamTraps,
       .defaultText = SpamTraps_template,
       .check = ListCheck::SpamTraps,
       .target = ListTarget::FirstRecipient},
      {.fileName = kTrainingAddressesFile,
       .dictionary = TrainingAddresses,
       .defaultText = TrainingAddresses_template,
       .check = ListCheck::Training,
       .target = ListTarget::FirstRecipient,
       .extraLines = TrainingExtraLines,
       .created = ForgetOldTrainingAddresses},
  };
  return kLists;
}

void LoadWhitelistIPs() { LoadNamedList(kWhitelistIPsFile); }
void LoadSpamTraps() { LoadNamedList(kSpamTrapsFile); }
void LoadTrainingAddresses() { LoadNamedList(kTrainingAddressesFile); }

// Each call creates missing files and reloads changed ones; an unchanged list costs one stat.
void UpdateLists() {
  for (const ListSpec& spec : Lists()) LoadList(spec);
}

// Forgetting Memory makes the next UpdateLists reread every file, even unchanged ones, and log a
// creation failure again. The dictionaries are cleared under their own locks, before MemoryLock is
// taken.
void ResetLists() {
  for (const ListSpec& spec : Lists()) spec.dictionary.Clear();
  std::lock_guard lock(MemoryLock());
  Memory().clear();
  Rules().clear();
}

// Returns a copy, so the caller iterates it without holding MemoryLock.
std::map<std::string, RulesDownloader> RulesList() {
  std::lock_guard lock(MemoryLock());
  return Rules();
}

void LoadRulesUpdaters() {
  const platform::LocalDateTime now = platform::GetClock().Now();
  const fs::path file = Folders::SAFolder() / kRulesListFile;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    // The created file holds only a comment, so it yields no rule.
    CreateListFile(kRulesListFile, file, std::string("## Enter SpamAssassin Rules to periodically update here. ") + kLineEnd);
    return;
  }
  auto loaded = ReadIfChanged(kRulesListFile, file);
  if (!loaded) return;
  // Rules are only added or replaced by name, never removed here. A rule whose line was deleted
  // stays in Rules until ResetLists.
  for (const std::string& line : EntryLines(loaded->first)) {
    const std::vector<std::string> fields = platform::Split(line, "\t");
    if (fields.size() < 3) continue;  // not a rule: name, hours and address are all needed
    RulesDownloader rule;
    rule.Name = fields[0];
    // Rounded, then clamped to int32: "2.5" gives 3, and "1e12" gives INT32_MAX.
    const double hours = std::round(platform::Val(fields[1]));
    rule.Frequency = hours >= INT32_MAX ? INT32_MAX : hours <= INT32_MIN ? INT32_MIN : static_cast<int32_t>(hours);
    rule.URL = fields[2];
    rule.NextDownLoad = now;
    {
      std::lock_guard lock(MemoryLock());
      Rules()[rule.Name] = rule;
    }
    LogModule::WriteLog(3, rule.Name + " " + LongDate(now) + " " + rule.URL);
  }
  // Remembered only after every rule line has been stored.
  RememberLoaded(kRulesListFile, loaded->second);
  LogModule::WriteLog(2, "ACTION: Reloaded 'Rules Downloader'");
}

}  // namespace ListModule
