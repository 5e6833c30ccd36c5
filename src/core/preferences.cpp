// preferences.cpp - the settings dictionary, its key tables and its file.
//
// Failure policy: loading never stops start-up. A preferences file that cannot
// be read as preferences text is renamed aside, logged at level 1 and replaced
// in memory by the fresh set; lines of a readable file that cannot be read are
// skipped and logged at level 1, their settings taking their fill-ins. A failed save is logged at level 1 and leaves the
// previous file as it was.
#include "core/preferences.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/log.h"
#include "core/state.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/rc4.h"
#include "platform/sockets.h"
#include "platform/text.h"

// ---------------------------------------------------------------------------
// PrefValue

namespace {

// Truncates toward zero, then saturates at the 32-bit limits, so 3e9 gives 2147483647, -2.5 gives
// -2 and NaN gives 0; the limit tests come before the cast because casting an out-of-range double
// to int32_t is undefined.
int32_t ClampToInt32(double value) {
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  if (truncated >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (truncated <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(truncated);
}

// Shortest fixed-point text that reads back as exactly the same double.
std::string NumberText(double value) {
  // Fixed notation of the largest double needs 309 integer digits, and the shortest round-trip
  // form of the smallest subnormal needs a few hundred places after the point, so 1100 bytes holds
  // either; 2.5 gives "2.5", 5.0 gives "5" and 1e20 gives twenty-one digits with no exponent.
  std::array<char, 1100> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  // Used only when std::to_chars reports an error.
  if (result.ec != std::errc()) return platform::Str(value);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace

// Each switch in PrefValue ends with a return after it, reached only when kind() yields none of
// the four enumerators.
std::string PrefValue::ToText() const {
  switch (kind()) {
    case Kind::Text:
      return std::get<std::string>(value_);
    case Kind::Boolean:
      return std::get<bool>(value_) ? "True" : "False";
    case Kind::Integer:
      return platform::Str(std::get<int32_t>(value_));
    case Kind::Number:
      return NumberText(std::get<double>(value_));
  }
  return {};
}

bool PrefValue::ToBool() const {
  switch (kind()) {
    case Kind::Text: {
      const std::string& text = std::get<std::string>(value_);
      // The word test comes first so that a saved boolean, written as "True" or "False" by ToText,
      // reads back as it was. Any other text is true only when platform::Val reads it as non-zero.
      if (platform::EqualsIgnoreCase(platform::Trim(text), "true")) return true;
      return platform::Val(text) != 0.0;
    }
    case Kind::Boolean:
      return std::get<bool>(value_);
    case Kind::Integer:
      return std::get<int32_t>(value_) != 0;
    case Kind::Number:
      return std::get<double>(value_) != 0.0;
  }
  return false;
}

int32_t PrefValue::ToInt() const {
  switch (kind()) {
    case Kind::Text:
      // Text goes through platform::ValInt directly and not through ToNumber and ClampToInt32.
      return platform::ValInt(std::get<std::string>(value_));
    case Kind::Boolean:
      return std::get<bool>(value_) ? 1 : 0;
    case Kind::Integer:
      return std::get<int32_t>(value_);
    case Kind::Number:
      return ClampToInt32(std::get<double>(value_));
  }
  return 0;
}

// For text, the whole trimmed string must parse as one double; " 42 " passes, while "42abc" fails
// because from_chars stops before the end.
bool PrefValue::IsNumber(bool whole) const {
  double number = 0.0;
  switch (kind()) {
    case Kind::Integer:
      // An int32_t is always whole and in range, so no further test is needed.
      return true;
    case Kind::Number:
      number = std::get<double>(value_);
      break;
    case Kind::Boolean:
      return false;
    case Kind::Text: {
      const std::string text = platform::Trim(std::get<std::string>(value_));
      const char* end = text.data() + text.size();
      const auto result = std::from_chars(text.data(), end, number);
      // The empty test also rejects text that was only blanks before trimming.
      if (text.empty() || result.ec != std::errc() || result.ptr != end) return false;
      break;
    }
  }
  // Keeps NaN and infinity out, including "inf" or "nan" text that from_chars accepts.
  if (!std::isfinite(number)) return false;
  // With whole set, 4.5 fails the trunc test and 3e9 fails the range test, while 7.0 passes.
  return !whole || (number == std::trunc(number) && number >= std::numeric_limits<int32_t>::min() &&
                    number <= std::numeric_limits<int32_t>::max());
}

double PrefValue::ToNumber() const {
  switch (kind()) {
    case Kind::Text:
      return platform::Val(std::get<std::string>(value_));
    case Kind::Boolean:
      return std::get<bool>(value_) ? 1.0 : 0.0;
    case Kind::Integer:
      return static_cast<double>(std::get<int32_t>(value_));
    case Kind::Number:
      return std::get<double>(value_);
  }
  return 0.0;
}

// ---------------------------------------------------------------------------
// Preferences

bool Preferences::Has(std::string_view key) const {
  // Keys are folded before the lock is taken, so only the map lookup runs under it; index_ holds
  // only folded keys.
  const std::string folded = platform::Lower(key);
  std::lock_guard lock(mutex_);
  return index_.count(folded) != 0;
}

std::optional<PrefValue> Preferences::Get(std::string_view key) const {
  const std::string folded = platform::Lower(key);
  std::lock_guard lock(mutex_);
  const auto found = index_.find(folded);
  if (found == index_.end()) return std::nullopt;
  // Returns a copy taken under the lock, so the caller's value does not change if another thread
  // sets the key afterwards.
  return entries_[found->second].value;
}

void Preferences::Set(std::string_view key, PrefValue value) {
  std::string folded = platform::Lower(key);
  std::lock_guard lock(mutex_);
  const auto found = index_.find(folded);
  // An existing key keeps its position and its stored spelling; only the value changes.
  if (found != index_.end()) {
    entries_[found->second].value = std::move(value);
    return;
  }
  // The new entry's position is the current size, recorded before push_back appends it there,
  // which keeps index_ and entries_ in step.
  index_.emplace(std::move(folded), entries_.size());
  entries_.push_back(Entry{std::string(key), std::move(value)});
}

void Preferences::Replace(std::string_view key, PrefValue value) {
  std::string folded = platform::Lower(key);
  std::lock_guard lock(mutex_);
  // Removal and re-adding happen under one lock hold, so no other call sees the key missing. The
  // entry moves to the end under the new spelling.
  RemoveLocked(folded);
  index_.emplace(std::move(folded), entries_.size());
  entries_.push_back(Entry{std::string(key), std::move(value)});
}

bool Preferences::Remove(std::string_view key) {
  const std::string folded = platform::Lower(key);
  std::lock_guard lock(mutex_);
  return RemoveLocked(folded);
}

// Caller must hold mutex_ and pass an already folded key.
bool Preferences::RemoveLocked(const std::string& folded) {
  const auto found = index_.find(folded);
  if (found == index_.end()) return false;
  const size_t position = found->second;
  index_.erase(found);
  // Erasing from the vector shifts every later entry down by one, so the loop below lowers their
  // recorded positions to match. With a, b and c at 0, 1 and 2, removing b moves c's index from 2
  // to 1.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  for (auto& [_, index] : index_) {
    if (index > position) --index;
  }
  return true;
}

void Preferences::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  index_.clear();
}

size_t Preferences::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::pair<std::string, PrefValue>> Preferences::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, PrefValue>> copy;
  copy.reserve(entries_.size());
  // The copy is taken entry by entry in stored order, which is the order FormatPrefsText writes
  // lines in.
  for (const Entry& entry : entries_) copy.emplace_back(entry.key, entry.value);
  return copy;
}

std::string Preferences::GetText(std::string_view key) const {
  const auto value = Get(key);
  return value ? value->ToText() : std::string();
}

bool Preferences::GetBool(std::string_view key) const {
  const auto value = Get(key);
  return value ? value->ToBool() : false;
}

int32_t Preferences::GetInt(std::string_view key) const {
  const auto value = Get(key);
  return value ? value->ToInt() : 0;
}

double Preferences::GetNumber(std::string_view key) const {
  const auto value = Get(key);
  return value ? value->ToNumber() : 0.0;
}

// Only a trimmed "Off" in any letter case turns the switch off. "off ", "OFF" and "Off" read as
// off; "Of", "" and "No" read as on, and a missing key reads as off.
bool Preferences::GetSwitch(std::string_view key) const {
  const auto value = Get(key);
  return value && !platform::EqualsIgnoreCase(platform::Trim(value->ToText()), "Off");
}

Preferences& Vars::Prefs() {
  // The object is created once and never deleted, so it stays usable by any code that runs during
  // static destruction at process exit.
  static Preferences* const preferences = new Preferences;  // never destroyed
  return *preferences;
}

// ---------------------------------------------------------------------------
// Key tables

const std::vector<PrefKey>& PrefKeys() {
  using T = PrefType;
  // Lets rows write none for an absent fresh value or fill-in.
  const std::nullopt_t none = std::nullopt;
  // KeyOf indexes this table by the numeric value of a Pref, so the rows must stay in the enum's
  // declaration order. A row that differs in its fresh value and fill-in, such as MaxScanSize,
  // gives a new installation 5242880 but a file lacking the key 2097152.
  static const std::vector<PrefKey> table = {
      // id, stored name, type, fresh set, fill-in, place in the fresh set
      {Pref::verbose_logs, "verbose_logs", T::Boolean, false, false, 10},
      {Pref::email_logs, "email_logs", T::Boolean, false, true, 11},
      {Pref::Logging_Level, "Logging_Level", T::Integer, none, int32_t{1}, 0},
      // LF: what tail, less and grep read as a line end; a stored 13 (CR) is kept.
      {Pref::Log_Line_Endings, "Log_Line_Endings", T::Integer, none, int32_t{10}, 0},
      {Pref::Skip_SMTPAuth, "Skip_SMTPAuth", T::Boolean, none, true, 0},
      {Pref::Skip_Relays, "Skip_Relays", T::Boolean, none, true, 0},
      {Pref::PathToEIMS, "PathToEIMS", T::Text, none, "Macintosh HD:Applications:EIMS Server:EIMS Server X", 0},
      {Pref::MaxScanSize, "MaxScanSize", T::Integer, int32_t{5242880}, int32_t{2097152}, 13},
      {Pref::Virus_Scanning, "Virus_Scanning", T::Switch, "On", "On", 8},
      {Pref::VirusTimeout, "VirusTimeout", T::Integer, int32_t{30}, int32_t{60}, 14},
      {Pref::VirusScanner, "VirusScanner", T::Text, "ClamAV", "ClamAV", 7},
      {Pref::notify_virus_errors, "notify_virus_errors", T::Boolean, none, false, 0},
      {Pref::notify_virus_updates, "notify_virus_updates", T::Boolean, none, false, 0},
      {Pref::notify_infected, "notify_infected", T::Boolean, none, false, 0},
      {Pref::notify_suspicious, "notify_suspicious", T::Boolean, none, false, 0},
      {Pref::update_interval_dat, "update_interval_dat", T::Integer, none, int32_t{1}, 0},
      {Pref::Spam_Scanning, "Spam_Scanning", T::Switch, "On", "On", 9},
      {Pref::Spam_Threshold, "Spam_Threshold", T::Number, none, 5.0, 0},
      {Pref::Can_Spam_Score, "Can_Spam_Score", T::Number, none, 0.0, 0},
      {Pref::Spam_Action, "Spam_Action", T::Text, none, "Deliver", 0},
      {Pref::Report_Spam, "Report_Spam", T::Boolean, none, false, 0},
      {Pref::Spam_Report, "Spam_Report", T::Boolean, none, false, 0},
      {Pref::Spam_Admin_Report, "Spam_Admin_Report", T::Boolean, none, false, 0},
      {Pref::Spamtraps_Immediate_Learn, "Spamtraps_Immediate_Learn", T::Boolean, none, true, 0},
      {Pref::Spamtraps_ReportToDBs, "Spamtraps_ReportToDBs", T::Boolean, none, true, 0},
      {Pref::Spam_Use_DCC, "Spam_Use_DCC", T::Boolean, none, false, 0},
      {Pref::Bounce_Canned_Spam, "Bounce_Canned_Spam", T::Boolean, none, false, 0},
      {Pref::Use_Bayes, "Use_Bayes", T::Integer, none, int32_t{1}, 0},
      {Pref::Bayes_Auto_Learn, "Bayes_Auto_Learn", T::Integer, none, int32_t{1}, 0},
      {Pref::Use_Auto_Whitelist, "Use_Auto_Whitelist", T::Integer, none, int32_t{1}, 0},
      {Pref::Winnow_Downloads_Enabled, "Winnow_Downloads_Enabled", T::Boolean, none, false, 0},
      {Pref::Winnow_URL, "Winnow_URL", T::Text, none, "", 0},
      {Pref::Winnow_Frequency, "Winnow_Frequency", T::Integer, none, int32_t{4}, 0},
      {Pref::Winnow_Last_Update, "Winnow_Last_Update", T::Number, none, int32_t{-1}, 0},
      {Pref::Winnow_Next_Update, "Winnow_Next_Update", T::Number, none, int32_t{-1}, 0},
      {Pref::Winnow_Notify_Updates, "Winnow_Notify_Updates", T::Boolean, none, false, 0},
      {Pref::Winnow_Notify_Errors, "Winnow_Notify_Errors", T::Boolean, none, false, 0},
      // Made by Setup::ResetAdminEmail when missing, after the fill-ins.
      {Pref::admin_email, "admin_email", T::Text, none, none, 0},
      // Where crash and exception alerts go when not empty; only ever set by hand.
      {Pref::crash_report_email, "crash_report_email", T::Text, none, none, 0},
      {Pref::last_archive, "last_archive", T::Integer, none, int32_t{0}, 0},
      {Pref::logWindow_open, "logWindow_open", T::Boolean, none, false, 0},
      // Keys of the fresh set only.
      {Pref::statusWindow_left, "statusWindow_left", T::Integer, int32_t{50}, none, 1},
      {Pref::statusWindow_top, "statusWindow_top", T::Integer, int32_t{50}, none, 2},
      {Pref::admin_password, "admin_password", T::Text, "NONE", none, 3},
      {Pref::Infected_Action, "Infected_Action", T::Text, "Quarantine", none, 4},
      {Pref::Suspicious_Action, "Suspicious_Action", T::Text, "Quarantine", none, 5},
      {Pref::AutoUpdate, "AutoUpdate", T::Switch, "On", none, 6},
      {Pref::Logging, "Logging", T::Text, "On", none, 12},
      // Places and sizes of the console window, and an earlier layout's keys.
      {Pref::logWindow_left, "logWindow_left", T::Integer, none, none, 0},
      {Pref::logWindow_top, "logWindow_top", T::Integer, none, none, 0},
      {Pref::logWindow_width, "logWindow_width", T::Integer, none, none, 0},
      {Pref::logWindow_height, "logWindow_height", T::Integer, none, none, 0},
      {Pref::Spam_Training_Email, "Spam_Training_Email", T::Text, none, none, 0},
      {Pref::Ham_Training_Email, "Ham_Training_Email", T::Text, none, none, 0},
  };
  // Built on first call; C++ makes that first initialisation of a function-local static run once
  // even under concurrent callers.
  return table;
}

// No bounds check is made: an id past the table's end would read outside the vector.
const PrefKey& KeyOf(Pref id) { return PrefKeys()[static_cast<size_t>(id)]; }

namespace Setup {

const std::vector<PrefDefault>& FreshSet() {
  // Built once, from the rows that have a fresh value; rows without one are left out even if they
  // carry a freshPosition.
  static const std::vector<PrefDefault> set = [] {
    std::vector<const PrefKey*> rows;
    for (const PrefKey& row : PrefKeys()) {
      if (row.fresh) rows.push_back(&row);
    }
    // A stable sort keeps table order among rows with equal positions. With the current rows the
    // order runs statusWindow_left (1) through VirusTimeout (14).
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PrefKey* a, const PrefKey* b) { return a->freshPosition < b->freshPosition; });
    std::vector<PrefDefault> ordered;
    // Dereferencing is safe because only rows with a fresh value were collected above.
    for (const PrefKey* row : rows) ordered.push_back({row->name, *row->fresh});
    return ordered;
  }();
  return set;
}

const std::vector<PrefDefault>& FillIns() {
  static const std::vector<PrefDefault> set = [] {
    std::vector<PrefDefault> ordered;
    for (const PrefKey& row : PrefKeys()) {
      // Rows without a fill-in, such as admin_email and the console window keys, are skipped, so
      // OpenPrefs never invents values for them.
      if (row.fillIn) ordered.push_back({row.name, *row.fillIn});
    }
    return ordered;
  }();
  return set;
}

// ---------------------------------------------------------------------------
// The file's text and cipher

std::string PrefsPassPhrase() {
  const char* configured = std::getenv(kPrefsPassPhraseVariable);
  // An environment value that is set but empty counts as unset and falls back to the built-in
  // phrase.
  if (configured != nullptr && *configured != '\0') return configured;
  return kDefaultPrefsPassPhrase;
}

std::string CryptPrefs(std::string_view bytes, std::string_view passPhrase) {
  // A new cipher per call restarts the key stream from the start, so enciphering and then
  // deciphering the same bytes with the same phrase gives the original text back.
  platform::RC4 cipher(passPhrase);
  return cipher.Crypt(bytes);
}

namespace {

// A byte that would break the line layout or that no text editor shows.
bool IsControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes at 0x80 and above do not count, so UTF-8 text in keys or values is written on plain
  // lines.
  return byte < 0x20 || byte == 0x7F;
}

bool NeedsEscape(std::string_view text) {
  for (const char c : text) {
    if (IsControlByte(c)) return true;
  }
  return false;
}

// Backslash escapes for one field of an escaped line: "\\", "\t", "\n", "\r"
// and "\xHH" for the other control bytes; every other byte as it is.
std::string EscapeField(std::string_view text) {
  // The backslash itself is doubled so that UnescapeField can tell a literal backslash from the
  // start of an escape.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (IsControlByte(c)) {
          const auto byte = static_cast<unsigned char>(c);
          out += "\\x";
          // The high nibble comes first, in upper-case hex, so byte 0x01 becomes "\x01" and 0x1B
          // becomes "\x1B".
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Returns -1 for anything but a hex digit, which UnescapeField treats as "no escape here".
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inverse of EscapeField; a backslash that starts no known escape stays.
std::string UnescapeField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash as the last byte has nothing after it and is copied as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    if (next == '\\') {
      out += '\\';
    } else if (next == 't') {
      out += '\t';
    } else if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == 'x' && i + 3 < text.size() && HexDigit(text[i + 2]) >= 0 &&
               HexDigit(text[i + 3]) >= 0) {
      // "\x41" gives byte 0x41; i moves past 'x' and the two digits here, and the ++i below skips
      // the backslash's own partner.
      out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
      i += 2;
    } else {
      // An unknown escape such as "\q", or "\x" without two hex digits, keeps the backslash. The
      // continue skips the ++i, so the next byte is copied on the following pass.
      out += '\\';
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace

std::string FormatPrefsText(const std::vector<std::pair<std::string, PrefValue>>& entries) {
  std::string text;
  for (const auto& [key, value] : entries) {
    const std::string valueText = value.ToText();
    // Plain lines carry backslashes raw, because ParsePrefsText does not unescape them. Only lines
    // holding a control byte switch to escaped form, so older files read back unchanged.
    if (NeedsEscape(key) || NeedsEscape(valueText)) {
      text += EscapeField(key);
      // The doubled TAB marks an escaped line. A plain line cannot start its value with TAB, since
      // a TAB anywhere forces escaping, so the parser can tell the two forms apart. For example,
      // key "Note" with value "a\nb" is written as Note TAB TAB a\nb LF.
      text += "\t\t";
      text += EscapeField(valueText);
    } else {
      text += key;
      text += '\t';
      text += valueText;
    }
    text += '\n';
  }
  return text;
}

bool IsPrefsText(std::string_view plain) {
  // An empty file deciphers to empty text and is accepted, leaving the parser nothing to load.
  if (plain.empty()) return true;
  // Saving writes key TAB value on every line.
  if (plain.find('\t') == std::string_view::npos) return false;
  // Text deciphered with another key holds a control byte in about every
  // eighth byte; a saved file holds none, one written before values were
  // escaped holds them only inside the odd value, and one damaged in place or
  // cut short only in the damaged stretch.
  size_t lines = plain.back() == '\n' ? 0 : 1;  // a last line cut short counts too
  size_t controlBytes = 0;
  // TAB and CR are left out of the count because plain lines hold TABs and a file edited elsewhere
  // may end its lines in CR.
  for (const char c : plain) {
    if (c == '\n') {
      ++lines;
    } else if (c != '\t' && c != '\r' && IsControlByte(c)) {
      ++controlBytes;
    }
  }
  // Three lines with one stray control byte pass (1 <= 3). Text deciphered with the wrong key
  // averages several control bytes per line of typical length and fails.
  return controlBytes <= lines;
}

std::vector<size_t> ParsePrefsText(std::string_view plain, Preferences& into) {
  std::vector<size_t> unreadable;
  size_t start = 0;
  // Every line is counted, blank ones too, so the reported numbers match the file's own line
  // numbers.
  size_t number = 0;
  while (start < plain.size()) {
    ++number;
    size_t end = plain.find('\n', start);
    const bool cutShort = end == std::string_view::npos;
    if (cutShort) end = plain.size();
    const std::string_view line = plain.substr(start, end - start);
    start = end + 1;
    // Blank lines, and a blank cut-short tail, are skipped without being reported.
    if (platform::Trim(line).empty()) continue;
    const size_t tab = line.find('\t');
    if (cutShort || tab == std::string_view::npos) {
      unreadable.push_back(number);
      continue;
    }
    std::string_view value = line.substr(tab + 1);
    // A value starting with TAB means two TABs followed the key: the escaped form written by
    // FormatPrefsText.
    if (!value.empty() && value.front() == '\t') {
      // An escaped line: key TAB TAB value, both fields escaped and exact.
      value.remove_prefix(1);
      // Escaped fields hold no raw TAB, so anything after another TAB is extra and is dropped. The
      // key is taken untrimmed, exactly as written.
      value = value.substr(0, value.find('\t'));
      // Set lets a later line for the same key, in any letter case, overwrite the value while the
      // first spelling stays.
      into.Set(UnescapeField(line.substr(0, tab)), PrefValue(UnescapeField(value)));
      continue;
    }
    // On plain lines the key and the value are trimmed, and the value ends at the next TAB if
    // there is one.
    const std::string key = platform::Trim(line.substr(0, tab));
    if (NeedsEscape(key)) {  // saving escapes such a key: this line is damaged
      unreadable.push_back(number);
      continue;
    }
    into.Set(key, PrefValue(platform::Trim(value.substr(0, value.find('\t')))));
  }
  return unreadable;
}

// ---------------------------------------------------------------------------
// Loading and saving

namespace {

// The path is rebuilt on each call from Folders::SupportFolder.
std::filesystem::path PrefsFile() { return Folders::SupportFolder() / kPrefsFileName; }

// Renames an unreadable preferences file aside, never over another file;
// returns the new name, or "" when it could not be moved.
std::string SetAside(const std::filesystem::path& path) {
  // The name carries the local date and time to the second, so files set aside on different runs
  // get different names.
  const platform::LocalDateTime now = platform::GetClock().Now();
  std::array<char, 32> stamp{};
  std::snprintf(stamp.data(), stamp.size(), "%04d%02d%02d-%02d%02d%02d", now.year, now.month,
                now.day, now.hour, now.minute, now.second);
  const std::string base = std::string(kPrefsFileName) + ".unreadable-" + stamp.data();
  // Tries the plain stamped name, then the stamp with "-2" up to "-999" added, skipping any name
  // already in use. Only the first free name is tried, so a failed rename gives "" without trying
  // further.
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    const std::filesystem::path target = path.parent_path() / name;
    std::error_code ec;
    // symlink_status counts a link as present even if its target is gone, so no existing link is
    // renamed over.
    if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) continue;
    std::filesystem::rename(path, target, ec);
    return ec ? std::string() : name;
  }
  return {};
}

// "ERROR: The preferences file is damaged: lines 3 and 7 could not be read; ..."
std::string UnreadableLinesText(const std::vector<size_t>& lines) {
  constexpr size_t kListed = 10;
  std::string list;
  for (size_t i = 0; i < lines.size() && i < kListed; ++i) {
    // Separators are ", " except before the last listed number: {3, 7} gives "3 and 7" and {1, 2,
    // 3} gives "1, 2 and 3".
    if (i > 0) list += i + 1 == lines.size() ? " and " : ", ";
    list += std::to_string(lines[i]);
  }
  // Only the first ten numbers are listed. With twelve bad lines the text reads "1, 2, ... 10 and
  // 2 more", because the " and " separator above is used only when the last line is itself listed.
  if (lines.size() > kListed) list += " and " + std::to_string(lines.size() - kListed) + " more";
  return "ERROR: The preferences file is damaged: " + std::string(lines.size() == 1 ? "line " : "lines ") + list +
         " could not be read; what they held has its default value, every other setting is kept.";
}

}  // namespace

void ResetPreferences() {
  Preferences& prefs = Vars::Prefs();
  // Set keeps entries already present in their place and spelling, and adds the rest at the end in
  // fresh-set order; nothing else in the dictionary is removed.
  for (const PrefDefault& row : FreshSet()) prefs.Set(row.key, row.value);
}

void ResetAdminEmail() {
  std::string address;
  // $EMAIL is used only when it is set and not empty.
  if (const char* email = std::getenv("EMAIL"); email != nullptr && *email != '\0') {
    address = email;
  } else {
    address = "postmaster@" + platform::Trim(platform::HostName());
  }
  Preferences& prefs = Vars::Prefs();
  // Removing first makes Set add the entry anew at the end under the table's spelling, instead of
  // keeping a differently spelled key from the file.
  prefs.Remove(Pref::admin_email);
  prefs.Set(Pref::admin_email, PrefValue(address));
}

// Runs the steps in a fixed order: read or reset, then fill-ins, switch repair, admin_email,
// remaining fresh keys, and last the log messages collected on the way.
void OpenPrefs() {
  Preferences& prefs = Vars::Prefs();
  const std::filesystem::path path = PrefsFile();
  std::string problem;
  std::string setAsideName;
  std::vector<size_t> unreadableLines;

  std::error_code ec;
  // A path that exists but cannot be read, a dangling link included, is treated as a damaged file
  // and set aside.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    const std::optional<std::string> bytes = platform::ReadWholeFile(path);
    if (!bytes) {
      problem = std::string("could not be read (") + std::strerror(errno) + ")";
    } else {
      // The file is deciphered whole with the pass phrase in force. Text that passes IsPrefsText
      // is loaded even if some of its lines cannot be read.
      const std::string plain = CryptPrefs(*bytes, PrefsPassPhrase());
      if (IsPrefsText(plain)) {
        unreadableLines = ParsePrefsText(plain, prefs);
      } else {
        problem = "is damaged or was enciphered with another key";
      }
    }
    // On a problem the parser has not run, so the fresh set goes into whatever the dictionary
    // already holds.
    if (!problem.empty()) {
      setAsideName = SetAside(path);
      ResetPreferences();
    }
  } else {
    ResetPreferences();
  }

  // Fill-ins come before the switch check, so Virus_Scanning and Spam_Scanning always have a value
  // to test.
  for (const PrefDefault& row : FillIns()) {
    if (!prefs.Has(row.key)) prefs.Set(row.key, row.value);
  }
  std::vector<std::string> warnings;
  // Only rows of type Switch that have an entry are checked; AutoUpdate is checked only when the
  // file or the fresh set supplied it.
  for (const PrefKey& row : PrefKeys()) {
    if (row.type != PrefType::Switch || !prefs.Has(row.id)) continue;
    const std::string word = prefs.GetText(row.id);
    // The comparison does not trim, so "off" in any case is kept while "Yes", or "On" with
    // surrounding blanks from an escaped line, becomes "On" with a warning.
    if (platform::EqualsIgnoreCase(word, "On") || platform::EqualsIgnoreCase(word, "Off")) continue;
    prefs.Set(row.id, PrefValue("On"));
    warnings.push_back(std::string("WARNING: The preferences file holds \"") + platform::HeaderSafe(word, 40) +
                       "\" for " + row.name + ", which is neither On nor Off; it is taken as On.");
  }
  // Runs after the fill-ins because admin_email has no fill-in of its own.
  if (!prefs.Has(Pref::admin_email)) ResetAdminEmail();
  // Keys that only the fresh set gives are read without a presence test, so a
  // file that lacks them gets them too.
  for (const PrefDefault& row : FreshSet()) {
    if (!prefs.Has(row.key)) prefs.Set(row.key, row.value);
  }

  // For example: the preferences file "is damaged or was enciphered with another key; it was kept
  // as" the stamped name "and the default preferences are in use."
  if (!problem.empty()) {
    std::string text = "ERROR: The preferences file " + problem + "; ";
    text += setAsideName.empty() ? "it could not be renamed"
                                 : "it was kept as \"" + setAsideName + "\"";
    text += " and the default preferences are in use.";
    LogModule::WriteLog(1, text);
  }
  // Lines that could not be read are logged only after every setting has its value; the switch
  // warnings follow.
  if (!unreadableLines.empty()) LogModule::WriteLog(1, UnreadableLinesText(unreadableLines));
  for (const std::string& warning : warnings) LogModule::WriteLog(1, warning);
}

bool SavePrefs() {
  // The snapshot is taken under the dictionary's lock, while formatting and enciphering run
  // outside it.
  const std::string plain = FormatPrefsText(Vars::Prefs().Snapshot());
  const std::string bytes = CryptPrefs(plain, PrefsPassPhrase());
  LogModule::WriteLog(3, "Writing Preferences File");
  std::error_code ec;
  // The file is written only with mode 0600; on failure the old file stays as it was and the error
  // code's text is logged.
  if (!platform::WriteFileAtomic(PrefsFile(), bytes, 0600, &ec)) {
    LogModule::WriteLog(1, "ERROR: The preferences file could not be written: " + ec.message());
    return false;
  }
  return true;
}

}  // namespace Setup
