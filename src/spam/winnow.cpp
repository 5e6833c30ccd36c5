// winnow.cpp - Winnow rule downloads: timer, download thread, address test,
// schedule, and the lint check of a downloaded rules file.
#include "spam/winnow.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/jobs.h"
#include "platform/process.h"
#include "platform/regex.h"
#include "platform/stop.h"
#include "platform/text.h"
#include "platform/trees.h"
#include "platform/users.h"
#include "spam/spamd.h"

namespace fs = std::filesystem;

namespace {

constexpr double kSecondsPerHour = 3600;
/// Scheduled downloads switched on before any good download wait this long.
constexpr double kFirstScheduleDelay = 60000;
/// The longest reason (from the network or the lint check) put into a line.
constexpr size_t kMaxReasonBytes = 300;

std::mutex& SurfaceMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<WinnowSurface>& InstalledSurface() {  // guarded by SurfaceMutex()
  static auto* surface = new std::shared_ptr<WinnowSurface>(std::make_shared<WinnowSurface>());
  return *surface;
}

/// Held for the whole of a download, so two never overlap.
std::mutex& DownloadMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

void StartThread(const std::string& url) {
  auto thread = std::make_shared<WinnowUpdateThread>();
  thread->URL = url;
  thread->LocalFile = Winnow::RulesFile();
  thread->Run();
}

/// The first `count` words of a line (separated by blanks, tabs and a CR).
std::vector<std::string_view> LeadingWords(std::string_view line, size_t count) {
  constexpr std::string_view kBlanks = " \t\r\v\f";
  std::vector<std::string_view> words;
  for (size_t at = line.find_first_not_of(kBlanks); at != std::string_view::npos && words.size() < count;
       at = line.find_first_not_of(kBlanks, at)) {
    const size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

/// Removes a folder and what it holds when it goes out of scope.
struct RemovedFolder {
  fs::path folder;
  ~RemovedFolder() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

/// A file of `from` made to appear at `to`: a hard link, else a copy.
bool Place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (!ec) return true;
  return fs::copy_file(from, to, ec);
}

/// The first line of the lint output that tells what is wrong.
std::string LintReason(const std::string& output) {
  std::string first;
  for (const std::string& line : platform::Split(output, "\n")) {
    std::string trimmed = platform::Trim(line);
    if (trimmed.empty()) continue;
    if (first.empty()) first = trimmed;
    if (platform::FindIgnoreCase(trimmed, "config:") != std::string::npos ||
        platform::FindIgnoreCase(trimmed, "lint:") != std::string::npos) {
      return trimmed;
    }
  }
  return first;
}

/// SpamAssassin's lint check of the configuration that the rules folder will
/// hold once `candidate` replaces `rulesFile`: a scratch folder inside the
/// rules folder gets the folder's other .cf and .pre files and the candidate
/// under the rules file's name. Returns "" when the check passes, else why not.
std::string LintCheck(const fs::path& candidate, const fs::path& rulesFile) {
  const fs::path rulesFolder = rulesFile.parent_path();
  const std::optional<fs::path> made = platform::MakeTemporaryFolder(rulesFolder / ".winnow-check-");
  if (!made) {
    return "The check folder could not be made in " + rulesFolder.string() + ": " + std::strerror(errno);
  }
  RemovedFolder scratch{*made};
  // The folder as open to SpamAssassin's user as the rules folder is.
  const platform::ItemInfo rules = platform::InspectTarget(rulesFolder);
  if (rules.kind != platform::ItemKind::Missing) {
    platform::SetPermissions(scratch.folder, rules.permissions);
    if (platform::EffectiveUid() == 0) {
      spamd::HandedOver(platform::GiveItem(scratch.folder, {rules.owner, rules.group}));
    }
    spamd::LetSpamAssassinUserRead(scratch.folder);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(rulesFolder, ec)) {
    const fs::path& path = entry.path();
    const std::string name = path.filename().string();
    const std::string extension = path.extension().string();
    if (name == rulesFile.filename().string() || (extension != ".cf" && extension != ".pre")) continue;
    std::error_code statError;
    if (!fs::is_regular_file(fs::symlink_status(path, statError))) continue;
    if (!Place(path, scratch.folder / name)) return "The file " + name + " could not be placed for the check";
  }
  if (!Place(candidate, scratch.folder / rulesFile.filename())) {
    return "The downloaded rules could not be placed for the check";
  }

  // prlimit sets the address-space limit on itself and then runs the check,
  // so a file that needs more fails instead of taking the machine's memory.
  const std::vector<std::string> argv = {"prlimit",
                                         "--as=" + std::to_string(Winnow::kLintMemoryBytes),
                                         "--",
                                         Vars::SpamAssassinPath.Get() + "spamassassin",
                                         "--lint",
                                         "-L",
                                         "-x",
                                         "--siteconfigpath=" + scratch.folder.string()};
  LogModule::WriteLog(3, platform::CommandText(argv));
  platform::ProcessOptions options = spamd::SpamAssassinUserOptions();
  options.timeout = Winnow::kLintTimeout;
  options.maxOutput = 64 * 1024;
  options.stop = platform::ThisThreadStop();
  const platform::ProcessResult lint = platform::RunProcess(argv, options);
  const std::string output = platform::Trim(lint.output);
  if (!output.empty()) LogModule::WriteLog(3, output);
  if (!lint.started) return "spamassassin could not be run: " + std::string(std::strerror(lint.error));
  if (lint.stopped) return "SpamAssassin's lint check was stopped";
  if (lint.timedOut) return "SpamAssassin's lint check did not end within its time";
  if (lint.exitStatus == 0) return "";
  const std::string reason = LintReason(output);
  return "The rules failed SpamAssassin's lint check" + (reason.empty() ? std::string() : ": " + reason);
}

/// Writes the body to a temporary file beside `rulesFile`, has it checked and
/// renames it over the rules file. Returns "" on success, else why not (the
/// rules file is then untouched and no temporary file is left).
std::string InstallRules(const std::string& body, const fs::path& rulesFile) {
  if (body.empty()) return "The answer's body is empty";
  if (std::string refused = Winnow::RefusedContent(body); !refused.empty()) return refused;
  std::string lintFailure;
  std::error_code ec;
  const bool installed = platform::WriteFileAtomic(
      rulesFile, body, 0644,
      [&](const fs::path& written) {
        lintFailure = LintCheck(written, rulesFile);
        return lintFailure.empty();
      },
      &ec);
  if (installed) return "";
  if (!lintFailure.empty()) return lintFailure;
  return "The rules file could not be written: " + rulesFile.string() + ": " + ec.message();
}

/// What went wrong with a request.
std::string RequestReason(const platform::HttpResult& answer) {
  switch (answer.error) {
    case platform::HttpError::None:
      return "";
    case platform::HttpError::TooLarge:
      return "The answer is longer than " + platform::Str(static_cast<int64_t>(Winnow::kMaxRulesBytes)) + " bytes";
    default:
      return answer.errorText;
  }
}

/// Logs a failed download at level 1 and mails it when asked to.
void ReportFailure(long status, const std::string& reason) {
  std::string text = "ERROR Unable to download Winnow rules.  HTTP status code: " + platform::Str(static_cast<int64_t>(status));
  const std::string safeReason = platform::HeaderSafe(reason, kMaxReasonBytes);
  if (!safeReason.empty()) text += " (" + safeReason + ")";
  LogModule::WriteLog(1, text);
  if (Vars::Prefs().GetBool(Pref::Winnow_Notify_Errors)) EmailModule::SendToAdmin(text, "[Quorvane] Winnow Download Error");
}

}  // namespace

// ---- WinnowSurface ---------------------------------------------------------------

std::shared_ptr<WinnowSurface> WinnowSurface::Get() {
  std::lock_guard lock(SurfaceMutex());
  return InstalledSurface();
}

void WinnowSurface::Install(std::shared_ptr<WinnowSurface> surface) {
  std::lock_guard lock(SurfaceMutex());
  InstalledSurface() = surface ? std::move(surface) : std::make_shared<WinnowSurface>();
}

// ---- Validation ------------------------------------------------------------------

namespace Validation {

std::string WinnowHost() {
  const char* host = std::getenv(kWinnowHostVariable);
  return host != nullptr ? host : "";
}

bool ValidateWinnowURL(std::string_view url) {
  static const std::optional<platform::Regex> pattern =
      platform::Regex::Compile(R"(^https?://([^/?#\s]*)/GetWinnowRules.php\?)");
  const std::optional<platform::RegexMatch> match = pattern ? pattern->Search(url) : std::nullopt;
  if (!match) return false;
  // The authority: an account part ("user@") would put any host behind it.
  const std::string authority = match->Group(1);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  const std::string host = WinnowHost();
  if (host.empty()) return true;
  // Without its port, unless the port is part of the setting.
  std::string_view name = authority;
  const size_t colon = name.rfind(':');
  if (colon != std::string_view::npos && name.find(']', colon) == std::string_view::npos) name = name.substr(0, colon);
  return platform::EqualsIgnoreCase(authority, host) || platform::EqualsIgnoreCase(name, host);
}

}  // namespace Validation

// ---- Schedule --------------------------------------------------------------------

namespace Winnow {

fs::path RulesFile() { return Folders::RulesFolder() / kRulesFileName; }

std::string RefusedContent(std::string_view text) {
  // The rule types count towards kMaxRules; the rest only describe, score or
  // group them. SpamAssassin reads directive names in any letter case.
  static const std::set<std::string, std::less<>> kRuleTypes = {"header", "body", "rawbody", "full",
                                                               "uri",    "mimeheader", "meta"};
  static const std::set<std::string, std::less<>> kRuleLines = {"score", "describe", "tflags", "priority",
                                                               "ifplugin", "if", "else", "endif"};
  size_t rules = 0;
  size_t number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++number;
    const std::vector<std::string_view> words = LeadingWords(line, 3);
    if (words.empty() || words[0].starts_with("#")) continue;
    const std::string directive = platform::Lower(words[0]);
    if (kRuleTypes.contains(directive)) {
      if (++rules > kMaxRules) return "The file defines more than " + platform::Str(static_cast<int64_t>(kMaxRules)) + " rules";
      continue;
    }
    if (kRuleLines.contains(directive)) continue;
    if (directive == "lang" && words.size() == 3 && platform::EqualsIgnoreCase(words[2], "describe")) continue;
    return "Line " + platform::Str(static_cast<int64_t>(number)) + " holds \"" + std::string(words[0].substr(0, 40)) +
           "\", which a rules file may not";
  }
  return "";
}

double Now() { return platform::GetClock().Now().TotalSeconds(); }

bool IsNone(double time) { return PrefValue(time).ToInt() == -1; }

double NextAfterDownload(double finished, bool downloadsEnabled, int32_t frequencyHours) {
  return downloadsEnabled ? finished + frequencyHours * kSecondsPerHour : -1;
}

double NextAfterFrequencyChange(double lastUpdate, int32_t frequencyHours, double now) {
  return IsNone(lastUpdate) ? now : lastUpdate + frequencyHours * kSecondsPerHour;
}

std::optional<double> NextAfterEnabledChange(double lastUpdate, double now) {
  if (!IsNone(lastUpdate)) return std::nullopt;
  return now + kFirstScheduleDelay;
}

bool IsDue(double now, double next, bool downloadsEnabled, bool updateInProgress) {
  return now >= next && downloadsEnabled && !updateInProgress;
}

// ---- Starting downloads ----------------------------------------------------------

bool UpdateWinnowRules() {
  if (!Validation::ValidateWinnowURL(Vars::Prefs().GetText(Pref::Winnow_URL))) return false;
  StartThread(Vars::Prefs().GetText(Pref::Winnow_URL));
  return true;
}

void StartDownload() { StartThread(Vars::Prefs().GetText(Pref::Winnow_URL)); }

}  // namespace Winnow

// ---- WinnowTimer -----------------------------------------------------------------

void WinnowTimer::Event_Action() {
  const Preferences& prefs = Vars::Prefs();
  if (!Winnow::IsDue(Winnow::Now(), prefs.GetNumber(Pref::Winnow_Next_Update), prefs.GetBool(Pref::Winnow_Downloads_Enabled),
                     States::WinnowUpdateInProgress.load())) {
    return;
  }
  StartThread(prefs.GetText(Pref::Winnow_URL));
}

// ---- WinnowUpdateThread ----------------------------------------------------------

void WinnowUpdateThread::Run() {
  auto self = shared_from_this();
  platform::StartJob("Winnow Update Thread", [self] { self->Event_Run(); });
}

void WinnowUpdateThread::Event_Run() {
  std::lock_guard serial(DownloadMutex());
  States::WinnowUpdateInProgress = true;
  const std::shared_ptr<WinnowSurface> surface = WinnowSurface::Get();
  const std::shared_ptr<StatusSurface> status = StatusSurface::Get();

  // The end steps, on every path out of the download.
  struct EndSteps {
    const std::shared_ptr<WinnowSurface>& surface;
    const std::shared_ptr<StatusSurface>& status;
    ~EndSteps() {
      surface->SetUpdateWinnowButtonEnabled(true);
      surface->UpdateWinnowInfo();
      status->SetProgressVisible(false);
      status->SetMessageText("");
      States::WinnowUpdateInProgress = false;
      surface->SetUpdateWinnowItemEnabled(Validation::ValidateWinnowURL(Vars::Prefs().GetText(Pref::Winnow_URL)));
    }
  } endSteps{surface, status};

  surface->SetUpdateWinnowItemEnabled(false);
  surface->SetUpdateWinnowButtonEnabled(false);
  try {
    LogModule::WriteLog(3, "INFO: Updating Winnow rules...");
    status->SetMessageText("Updating Winnow Rules...");
    status->SetProgressVisible(true);

    platform::HttpRequest request;
    request.url = URL;
    request.headers = {{"User-Agent", EmailModule::kUserAgent}};
    request.connectTimeout = Winnow::kConnectTimeout;
    request.totalTimeout = Winnow::kTotalTimeout;
    request.stallTimeout = Winnow::kStallTimeout;
    request.maxBodyBytes = Winnow::kMaxRulesBytes;
    request.cancelled = [] { return platform::Stopping(); };
    const double start = Winnow::Now();
    const platform::HttpResult answer = platform::HttpGet(request);
    const double end = Winnow::Now();

    if (answer.status != 200) {
      // A body refused for its size came with a status code; other failures
      // brought no complete answer (0).
      const bool tooLarge = answer.error == platform::HttpError::TooLarge;
      ReportFailure(tooLarge ? answer.announcedStatus : answer.status, RequestReason(answer));
      return;
    }
    if (std::string refused = InstallRules(answer.body, LocalFile); !refused.empty()) {
      ReportFailure(answer.status, refused);
      return;
    }
    const std::string text =
        "INFO: Winnow rules updated. Download took " + platform::Str(end - start) + " seconds.";
    LogModule::WriteLog(1, text);
    spamd::spamd_softrestart();
    const double finished = Winnow::Now();
    Preferences& prefs = Vars::Prefs();
    prefs.Set(Pref::Winnow_Last_Update, finished);
    prefs.Set(Pref::Winnow_Next_Update, Winnow::NextAfterDownload(finished, prefs.GetBool(Pref::Winnow_Downloads_Enabled),
                                                              prefs.GetInt(Pref::Winnow_Frequency)));
    if (prefs.GetBool(Pref::Winnow_Notify_Updates)) EmailModule::SendToAdmin(text, "[Quorvane] Winnow Rules Updated");
  } catch (const std::exception& error) {
    EmailModule::ReportException(error);
  } catch (...) {
    LogModule::WriteLog(1, "ERROR: The Winnow download failed with an unknown error");
  }
}
