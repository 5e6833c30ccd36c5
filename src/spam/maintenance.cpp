// maintenance.cpp - the daily maintenance and the version checks.
#include "spam/maintenance.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/jobs.h"
#include "platform/stop.h"
#include "platform/text.h"
#include "spam/spamd.h"
#include "virus/clamd.h"

namespace {

/// The body of the reply to a GET of `path` on the update service; "" when
/// no 200 reply came (any other status reads as none), and when the service's
/// address is not https: it is never asked in the clear.
std::string Fetch(std::string_view path) {
  // The base address is read from the environment on each call and checked here too, so a caller
  // that skips DailyMaintenance's checks still never sends a request to a non-https address.
  const std::string base = Maintenance::ServiceURL();
  if (!Maintenance::IsHttpsAddress(base)) return "";
  platform::HttpRequest request;
  request.url = base + std::string(path);
  request.headers = {{"User-Agent", EmailModule::kUserAgent}};
  request.connectTimeout = Maintenance::kConnectTimeout;
  request.totalTimeout = Maintenance::kTotalTimeout;
  request.maxBodyBytes = Maintenance::kMaxReplyBytes;
  // The request is given this callback, which reports platform::Stopping(), as its cancellation
  // test during shutdown.
  request.cancelled = [] { return platform::Stopping(); };
  platform::HttpResult reply = platform::HttpGet(request);
  // Any status other than 200 becomes "", which IsNewerVersion rejects because it does not begin
  // with a digit, so no mail follows.
  return reply.status == 200 ? std::move(reply.body) : std::string();
}

// What one version check asks for and how it logs; only the SpamAssassin check sets trimmed.
struct VersionCheck {
  const char* path;
  const char* name;
  const char* logStart;
  bool trimmed;  ///< both reply fields trimmed
};

void CheckVersion(const VersionCheck& check, const std::string& installed) {
  // The reply is split at blanks: the first field is the version and the second the address; any
  // later fields are ignored.
  const std::vector<std::string> fields = platform::Split(Fetch(check.path), " ");
  std::string latest = platform::HeaderSafe(fields[0], Maintenance::kMaxVersionBytes);
  std::string url = fields.size() > 1 ? platform::HeaderSafe(fields[1], Maintenance::kMaxAddressBytes) : "";
  if (check.trimmed) {
    latest = platform::Trim(latest);
    url = platform::Trim(url);
  }
  // The log line is written whether or not a mail went out.
  if (Maintenance::IsNewerVersion(latest, installed)) Maintenance::SendUpdateEmail(check.name, latest, url);
  LogModule::WriteLog(3, check.logStart + installed + ", Latest Version: " + latest);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/// One dot-separated part of a version: its leading number and the rest.
struct VersionPart {
  std::string digits;  ///< without leading zeros
  std::string rest;    ///< lower case
};

// Example: "007rc1" gives digits "7" and rest "rc1"; "000" keeps one zero because first stops one
// short of end; "beta" gives empty digits and rest "beta".
VersionPart ReadPart(std::string_view part) {
  size_t end = 0;
  while (end < part.size() && IsDigit(part[end])) ++end;
  size_t first = 0;
  while (first + 1 < end && part[first] == '0') ++first;
  return {std::string(part.substr(first, end - first)), platform::Lower(part.substr(end))};
}

/// -1, 0 or 1 as a is below, equal to or above b.
int ComparePart(const VersionPart& a, const VersionPart& b) {
  // Numbers of any length: the longer digit run is the larger number.
  const std::string& x = a.digits.empty() ? std::string("0") : a.digits;
  const std::string& y = b.digits.empty() ? std::string("0") : b.digits;
  // With leading zeros gone, a longer digit run is the larger number: "100" against "95" is 3
  // digits to 2, so 1.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  if (x != y) return x < y ? -1 : 1;
  // The rests compare by byte order, and an empty rest sorts first, so "1.0b" is above "1.0".
  if (a.rest != b.rest) return a.rest < b.rest ? -1 : 1;
  return 0;
}

}  // namespace

namespace Maintenance {

std::string ServiceURL() {
  const char* value = std::getenv(kServiceVariable);
  std::string url = platform::Trim(value != nullptr ? value : "");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool IsHttpsAddress(std::string_view url) {
  return url.size() > 8 && platform::EqualsIgnoreCase(url.substr(0, 8), "https://");
}

void DailyMaintenance() {
  try {
    LogModule::WriteLog(3, "Starting Daily Maintenance routines...");
    if (ServiceURL().empty()) {
      LogModule::WriteLog(3, std::string("INFO: No update service is set (") + kServiceVariable +
                                 "); the version checks are skipped.");
    } else if (!IsHttpsAddress(ServiceURL())) {
      LogModule::WriteLog(1, std::string("ERROR: The update service's address is not an https address (") +
                                 kServiceVariable + "); the version checks are skipped.");
    } else if (TestConnection()) {
      QuorvaneIsCurrent();
      ClamAVisCurrent();
      SpamAssassinIsCurrent();
    }
  } catch (const std::exception& error) {
    // An exception from the checks is reported by mail and ends them, but StartSAUpdate below
    // still runs.
    EmailModule::ReportException(error);
  }
  StartSAUpdate();
}

void StartDailyMaintenance() { platform::StartJob("Daily Maintenance", [] { DailyMaintenance(); }); }

bool TestConnection() {
  const std::string reply = Fetch("/registration/test_connect.php");
  LogModule::WriteLog(3, "Test Connection: " + reply);
  return platform::EqualsIgnoreCase(reply, "GOOD CONNECTION");
}

void QuorvaneIsCurrent() {
  CheckVersion({"/data/latest_quorvane.php", "Quorvane", "INFO: Checked Quorvane Version. Installed: ", false},
               EmailModule::kVersion);
}

void ClamAVisCurrent() {
  // The installed version is the second blank-separated word of clamav_version(); with fewer words
  // it is "".
  const std::vector<std::string> words = platform::Split(clamd::clamav_version(), " ");
  const std::string installed = words.size() > 1 ? words[1] : "";
  CheckVersion({"/data/latest_clamav.php", "ClamAV", "INFO: Checked ClamAV Version. Installed: ", false}, installed);
}

void SpamAssassinIsCurrent() {
  const std::string installed = platform::Trim(spamd::spamassassin_version());
  CheckVersion({"/data/latest_spamassassin.php", "SpamAssassin", "INFO: Checked SpamAssassin version. Installed: ",
                true},
               installed);
}

void SendUpdateEmail(std::string_view name, std::string_view version, std::string_view url) {
  const std::string safeVersion = platform::HeaderSafe(version, kMaxVersionBytes);
  const std::string safeURL = platform::HeaderSafe(url, kMaxAddressBytes);
  const std::string subject = "[Quorvane] " + std::string(name) + " " + safeVersion + " now available";
  const std::string body = std::string(name) + " version " + safeVersion + " is now available at " + safeURL;
  const std::string admin = Vars::Prefs().GetText(Pref::admin_email);
  EmailModule::CreateEmail(body, admin, admin, subject, std::nullopt, "");
}

bool IsNewerVersion(std::string_view latest, std::string_view installed) {
  // A reply of "" or an error page stops here before any comparison.
  if (latest.empty() || !IsDigit(latest.front())) return false;
  const std::vector<std::string> a = platform::Split(latest, ".");
  const std::vector<std::string> b = platform::Split(installed, ".");
  // The loop runs to the longer list and gives the shorter one empty parts, so "2.13" equals
  // "2.13.0". Example: "2.13" against "2.9" ties on 2, then "13" has two digits to one, so it is
  // newer.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const int order = ComparePart(i < a.size() ? ReadPart(a[i]) : VersionPart{},
                                  i < b.size() ? ReadPart(b[i]) : VersionPart{});
    if (order != 0) return order > 0;
  }
  // Equal versions are not newer, so an up-to-date install mails nothing.
  return false;
}

}  // namespace Maintenance

// The timer only hands the run to a job and returns at once.
void MaintenanceTimer::Event_Action() { Maintenance::StartDailyMaintenance(); }
