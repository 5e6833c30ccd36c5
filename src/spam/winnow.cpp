// winnow.cpp - Winnow rule downloads: timer, download thread, address test,
// schedule, and the lint check of a downloaded rules file.
#include "spam/winnow.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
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
  std::string pattern = (rulesFolder / ".winnow-check-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return "The check folder could not be made in " + rulesFolder.string() + ": " + std::strerror(errno);
  }
  RemovedFolder scratch{pattern};
  // The folder as open to SpamAssassin's user as the rules folder is.
  struct stat rules {};
  if (::stat(rulesFolder.c_str(), &rules) == 0) {
    ::chmod(scratch.folder.c_str(), rules.st_mode & 07777);
    if (geteuid() == 0) (void)::lchown(scratch.folder.c_str(), rules.st_uid, rules.st_gid);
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

  const std::vector<std::string> argv = {Vars::SpamAssassinPath.Get() + "spamassassin", "--lint", "-L", "-x",
                                         "--siteconfigpath=" + scratch.folder.string()};
  LogModule::WriteLog(3, platform::CommandText(argv));
  platform::ProcessOptions options = spamd::SpamAssassinUserOptions();
  options.timeout = Winnow::kLintTimeout;
  options.maxOutput = 64 * 1024;
  const platform::ProcessResult lint = platform::RunProcess(argv, options);
  const std::string output = platform::Trim(lint.output);
  if (!output.empty()) LogModule::WriteLog(3, output);
  if (!lint.started) return "spamassassin could not be run: " + std::string(std::strerror(lint.error));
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
  const fs::path folder = rulesFile.parent_path();
  std::string pattern = (folder / ("." + rulesFile.filename().string() + ".XXXXXX")).string();
  const int descriptor = mkstemp(pattern.data());
  if (descriptor < 0) {
    return "The rules file could not be written in " + folder.string() + ": " + std::strerror(errno);
  }
  ::close(descriptor);
  const fs::path temporary = pattern;
  std::error_code ec;
  fs::remove(temporary, ec);  // written anew below, with the rules file's mode
  struct RemoveOnFailure {
    fs::path file;
    bool keep = false;
    ~RemoveOnFailure() {
      std::error_code error;
      if (!keep) fs::remove(file, error);
    }
  } cleanup{temporary};
  if (!platform::WriteNewFile(temporary, body, 0644, &ec)) {
    return "The rules file could not be written: " + temporary.string() + ": " + ec.message();
  }
  if (std::string failed = LintCheck(temporary, rulesFile); !failed.empty()) return failed;
  if (::rename(temporary.c_str(), rulesFile.c_str()) != 0) {
    return "The rules file could not be replaced: " + rulesFile.string() + ": " + std::strerror(errno);
  }
  cleanup.keep = true;
  platform::SyncFolder(folder);
  return "";
}

/// What went wrong with a request, in a line of its own.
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
  if (!safeReason.empty()) text += "\n" + safeReason;
  LogModule::WriteLog(1, text);
  if (Vars::Prefs().GetBool("Winnow_Notify_Errors")) {
    EmailModule::SendToAdmin(platform::ReplaceAll(text, "\n", "\r\n"), "[Quorvane] Winnow Download Error");
  }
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

std::string WinnowURLPattern() {
  const std::string host = WinnowHost();
  return "http://" + (host.empty() ? std::string("[^/?#\\s]+") : host) +
         "/GetWinnowRules.php\\?(/[\\w\\- ./?%&=]*)?";
}

bool ValidateWinnowURL(std::string_view url) {
  const std::optional<platform::Regex> pattern = platform::Regex::Compile(WinnowURLPattern());
  return pattern && pattern->Matches(url);
}

}  // namespace Validation

// ---- Schedule --------------------------------------------------------------------

namespace Winnow {

fs::path RulesFile() { return Folders::RulesFolder() / kRulesFileName; }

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
  if (!Validation::ValidateWinnowURL(Vars::Prefs().GetText("Winnow_URL"))) return false;
  StartThread(Vars::Prefs().GetText("Winnow_URL"));
  return true;
}

void StartDownload() { StartThread(Vars::Prefs().GetText("Winnow_URL")); }

}  // namespace Winnow

// ---- WinnowTimer -----------------------------------------------------------------

void WinnowTimer::Event_Action() {
  const Preferences& prefs = Vars::Prefs();
  if (!Winnow::IsDue(Winnow::Now(), prefs.GetNumber("Winnow_Next_Update"), prefs.GetBool("Winnow_Downloads_Enabled"),
                     States::WinnowUpdateInProgress.load())) {
    return;
  }
  StartThread(prefs.GetText("Winnow_URL"));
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
      surface->SetUpdateWinnowItemEnabled(Validation::ValidateWinnowURL(Vars::Prefs().GetText("Winnow_URL")));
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
    prefs.Set("Winnow_Last_Update", finished);
    prefs.Set("Winnow_Next_Update", Winnow::NextAfterDownload(finished, prefs.GetBool("Winnow_Downloads_Enabled"),
                                                              prefs.GetInt("Winnow_Frequency")));
    if (prefs.GetBool("Winnow_Notify_Updates")) EmailModule::SendToAdmin(text, "[Quorvane] Winnow Rules Updated");
  } catch (const std::exception& error) {
    EmailModule::ReportException(error);
  } catch (...) {
    LogModule::WriteLog(1, "ERROR: The Winnow download failed with an unknown error");
  }
}
