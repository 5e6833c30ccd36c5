// winnow_test.cpp - Winnow rule downloads from a loopback server: the address
// test, the schedule, failed downloads that leave everything as it was, and a
// good download that changes the real spamd's verdict after its reload.
#include "spam/winnow.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include "../support/http_server.h"
#include "spam_fixture.h"

namespace spamtest {
namespace {

using testsupport::HttpAnswer;
using testsupport::HttpServer;

/// Records the calls a download makes on the menu item and the preferences
/// window, in order.
class RecordingWinnowSurface : public WinnowSurface {
 public:
  // Each override only records a label, so a test can compare the whole sequence of calls a
  // download makes, such as "item off", "button off", "button on", "info" and "item on" for a
  // download that ends with a valid address.
  void SetUpdateWinnowItemEnabled(bool enabled) override { Add(enabled ? "item on" : "item off"); }
  void SetUpdateWinnowButtonEnabled(bool enabled) override { Add(enabled ? "button on" : "button off"); }
  void UpdateWinnowInfo() override { Add("info"); }
  // Hands back every call recorded since the last read and empties the list through std::exchange,
  // so each check sees only the calls of the download it just ran.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  // Takes the same mutex as Calls, so a download running as a job can record calls while the test
  // thread reads them.
  void Add(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Every kind of line a rules file may hold.
const char* const kMarkerRules =
    "# Winnow test rules\n"
    "header QV_WINNOW_MARKER Subject =~ /winnow-marker-4711/\n"
    "describe QV_WINNOW_MARKER Subject carries the Winnow test marker\n"
    "lang de describe QV_WINNOW_MARKER Betreff mit der Winnow-Testmarke\n"
    "score QV_WINNOW_MARKER 20.0\n"
    "tflags QV_WINNOW_MARKER noautolearn\n"
    "\n"
    "  body __QV_WINNOW_BODY /winnow-body-4711/\r\n"
    "rawbody __QV_WINNOW_RAW /winnow-raw-4711/\n"
    "uri __QV_WINNOW_URI /winnow-uri-4711/\n"
    "full __QV_WINNOW_FULL /winnow-full-4711/\n"
    "mimeheader __QV_WINNOW_MIME Content-Type =~ /winnow-mime-4711/\n"
    "ifplugin Mail::SpamAssassin::Plugin::MIMEEval\n"
    "META QV_WINNOW_META __QV_WINNOW_BODY && (__QV_WINNOW_RAW || __QV_WINNOW_URI || __QV_WINNOW_FULL || __QV_WINNOW_MIME)\n"
    "endif\n"
    "if (version >= 3.004000)\n"
    "priority QV_WINNOW_META 500\n"
    "else\n"
    "priority QV_WINNOW_META 400\n"
    "endif\n"
    "score QV_WINNOW_META 0.1\n";

// Serves the rules from a loopback HTTP server, points the Winnow host setting at it, and starts
// every test with downloads enabled every 4 hours, no recorded update and both kinds of
// notification mail switched on.
class WinnowTest : public SpamTest {
 protected:
  explicit WinnowTest(bool realClock = false) : SpamTest(realClock) {}

  void SetUp() override {
    SpamTest::SetUp();
    // If the base fixture failed fatally, nothing below is set up, and TearDown copes with a null
    // server.
    if (HasFatalFailure()) return;
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
    spamd::find_spamassassin();
    // The spamd tests need a real SpamAssassin, so a machine without one fails here rather than
    // later with a less clear error.
    ASSERT_TRUE(Setup::SpamAssassinInstalled.load()) << "SpamAssassin is not installed";
    spamd::spamd_save_config(false);
    // "dns_available no" is a SpamAssassin setting that turns off its network tests, so scans here
    // do not depend on DNS.
    spamdtest::WriteFile(Folders::RulesFolder() / "zz_test.cf", "dns_available no\n");
    server = std::make_unique<HttpServer>(fs::path(home) / "winnow-service");
    setenv(Validation::kWinnowHostVariable, ("127.0.0.1:" + std::to_string(server->Port())).c_str(), 1);
    url = server->Base() + "/GetWinnowRules.php?id=7";
    auto& prefs = Vars::Prefs();
    prefs.Set("Winnow_URL", url);
    prefs.Set("Winnow_Downloads_Enabled", true);
    // With a frequency of 4, a good download sets the next update to the last update plus 14400
    // seconds, as the good-download test checks.
    prefs.Set("Winnow_Frequency", int32_t{4});
    // -1 counts as no time (Winnow::IsNone), and a next update of none makes the first Tick due at
    // once.
    prefs.Set("Winnow_Last_Update", -1.0);
    prefs.Set("Winnow_Next_Update", -1.0);
    prefs.Set("Winnow_Notify_Updates", true);
    prefs.Set("Winnow_Notify_Errors", true);
    // The flag is global and a test can leave it set, as the timer test does, which would make
    // every later tick skip its download.
    States::WinnowUpdateInProgress = false;
    // Routes the download's menu and preferences calls into the recorder; TearDown removes it
    // again.
    WinnowSurface::Install(surface);
  }

  void TearDown() override {
    // Waits for any download job before stopping the server and removing the surface, so no job is
    // left running against either.
    platform::JoinJobs();
    if (server) server->Stop();
    WinnowSurface::Install(nullptr);
    unsetenv(Validation::kWinnowHostVariable);
    SpamTest::TearDown();
  }

  /// One timer tick, and the download it starts, to its end.
  void Tick() {
    // The timer action starts a download only when one is due; JoinJobs waits for it, so the
    // checks that follow see its end.
    WinnowTimer::Event_Action();
    platform::JoinJobs();
  }

  /// Subjects and bodies of the mails in "Incoming Mail"; removes them.
  std::vector<std::pair<std::string, std::string>> TakeMails() {
    std::vector<std::pair<std::string, std::string>> mails;
    for (const fs::path& item : platform::FolderItems(Folders::IncomingMailFolder())) {
      // Fork files are skipped here, but the loop below still removes them.
      if (platform::IsForkFile(item)) continue;
      // MIME parts are written under home/mime-parts while the mail is parsed.
      testsupport::ParsedMail parsed = testsupport::ParseMime(item, fs::path(home) / "mime-parts");
      std::string subject;
      for (const auto& [name, value] : parsed.headers) {
        if (name == "Subject") subject = value;
      }
      // A mail with no MIME parts gets an empty body.
      mails.emplace_back(subject, parsed.parts.empty() ? "" : parsed.parts.front().payload);
    }
    // Empties the folder, fork files included, so the next call counts only mail from later
    // downloads.
    for (const fs::path& item : platform::FolderItems(Folders::IncomingMailFolder())) fs::remove(item);
    return mails;
  }

  /// The rules folder's entries.
  static std::set<std::string> RulesFolderNames() {
    std::set<std::string> names;
    // Only the names count: comparing the set before and after a download shows whether a
    // temporary file was left behind.
    for (const auto& entry : fs::directory_iterator(Folders::RulesFolder())) names.insert(entry.path().filename());
    return names;
  }

  std::unique_ptr<HttpServer> server;
  std::string url;
  std::shared_ptr<RecordingWinnowSurface> surface = std::make_shared<RecordingWinnowSurface>();
};

// Host comparison ignores case, a URL port passes when the host setting has none, and with the
// setting unset any host passes, though the URL still needs http or https, a host, no user part
// and a '?'.
TEST(WinnowAddressTest, NeedsTheServiceAddressWithItsExactHostHttpOrHttpsAndAQuestionMark) {
  struct Case {
    const char* host;  // nullptr: the setting is unset
    const char* url;
    bool valid;
  };
  const Case cases[] = {
      {"winnow.example.org", "http://winnow.example.org/GetWinnowRules.php?id=7", true},
      {"winnow.example.org", "HTTP://WINNOW.Example.ORG/getwinnowrules.PHP?ID=7", true},
      {"winnow.example.org", "https://winnow.example.org/GetWinnowRules.php?id=7", true},
      {"winnow.example.org", "http://winnow.example.org/GetWinnowRules.php?", true},
      {"winnow.example.org", "http://winnow.example.org:8080/GetWinnowRules.php?id=7", true},
      {"winnow.example.org:8080", "http://winnow.example.org:8080/GetWinnowRules.php?id=7", true},
      {"winnow.example.org:8080", "http://winnow.example.org:9090/GetWinnowRules.php?id=7", false},
      {"winnow.example.org", "http://winnowXexampleYorg/GetWinnowRules.php?id=7", false},  // the host exactly
      {"winnow.example.org", "http://winnow.example.org.evil.test/GetWinnowRules.php?id=7", false},
      {"winnow.example.org", "http://winnow.example.org@evil.test/GetWinnowRules.php?id=7", false},
      {"winnow.example.org", "http://evil.test/x?u=http://winnow.example.org/GetWinnowRules.php?id=7", false},
      {"winnow.example.org", "see http://winnow.example.org/GetWinnowRules.php?id=7 here", false},
      {"winnow.example.org", "ftp://winnow.example.org/GetWinnowRules.php?id=7", false},
      {"winnow.example.org", "http://winnow.example.org/GetWinnowRules.php", false},
      {"winnow.example.org", "http://other.example.org/GetWinnowRules.php?id=7", false},
      {"winnow.example.org", "", false},
      {nullptr, "http://any.host.test/GetWinnowRules.php?id=7", true},
      {nullptr, "https://any.host.test/GetWinnowRules.php?id=7", true},
      {nullptr, "http://127.0.0.1:8080/GetWinnowRules.php?key=a-b_c%20d", true},
      {nullptr, "http://any.host.test/GetWinnowRules.php", false},
      {nullptr, "http:///GetWinnowRules.php?id=7", false},
      {nullptr, "http://user@any.host.test/GetWinnowRules.php?id=7", false},
      {nullptr, "", false},
  };
  for (const Case& c : cases) {
    if (c.host != nullptr) {
      // Each case sets or unsets the host variable, because the validator reads it from the
      // environment.
      setenv(Validation::kWinnowHostVariable, c.host, 1);
    } else {
      unsetenv(Validation::kWinnowHostVariable);
    }
    EXPECT_EQ(Validation::ValidateWinnowURL(c.url), c.valid) << (c.host ? c.host : "(no host)") << " " << c.url;
  }
  // Later tests in the same process must not see the host from the last case.
  unsetenv(Validation::kWinnowHostVariable);
}

TEST(WinnowScheduleTest, TimesOnTheDateClock) {
  const double t = platform::LocalDateTime{2026, 3, 2, 9, 30, 5, 61}.TotalSeconds();
  EXPECT_EQ(t, 3855288605.0);  // seconds since 1904-01-01 00:00 local time
  // The frequency is in hours: 4 × 3600 = 14400 and 24 × 3600 = 86400; with downloads disabled the
  // next time is -1, which is none.
  EXPECT_EQ(Winnow::NextAfterDownload(t, true, 4), t + 14400);
  EXPECT_EQ(Winnow::NextAfterDownload(t, true, 24), t + 86400);
  EXPECT_EQ(Winnow::NextAfterDownload(t, false, 4), -1);
  // Without a past success the download is due at the time of the change; otherwise the last
  // update plus the new frequency, here 6 × 3600 = 21600.
  EXPECT_EQ(Winnow::NextAfterFrequencyChange(-1, 6, t), t);  // never succeeded: due at once
  EXPECT_EQ(Winnow::NextAfterFrequencyChange(t - 86400, 6, t), t - 86400 + 21600);
  // With no past success, enabling schedules the download 60000 seconds ahead; with one, it
  // returns no value.
  EXPECT_EQ(Winnow::NextAfterEnabledChange(-1, t), t + 60000);
  EXPECT_EQ(Winnow::NextAfterEnabledChange(t - 100, t), std::nullopt);
  // A preference written as -1 and read back as text must still count as none.
  EXPECT_TRUE(Winnow::IsNone(PrefValue("-1").ToNumber()));  // as read back from the preferences file
  EXPECT_FALSE(Winnow::IsNone(t));

  struct Due {
    double next;
    bool enabled, running, due;
  };
  const Due cases[] = {
      {-1, true, false, true},    {t, true, false, true},     {t - 60, true, false, true},
      {t + 1, true, false, false}, {-1, false, false, false}, {-1, true, true, false},
  };
  // Due means enabled, not already running, and a next time that is none or not later than now: t
  // - 60 and t are due, but t + 1 is not.
  for (const Due& c : cases) {
    EXPECT_EQ(Winnow::IsDue(t, c.next, c.enabled, c.running), c.due)
        << "next " << c.next << " enabled " << c.enabled << " running " << c.running;
  }
}

TEST_F(WinnowTest, FailedDownloadsLeaveTheRulesAndTimesAloneAndTryAgainAtTheNextTick) {
  const fs::path rules = Winnow::RulesFile();
  spamdtest::WriteFile(rules, "# the old rules\n");
  Vars::Prefs().Set("Winnow_Last_Update", 3855000000.0);
  // This next update is the last update plus 14400, the 4-hour frequency.
  Vars::Prefs().Set("Winnow_Next_Update", 3855014400.0);  // in the past: due
  const std::set<std::string> namesBefore = RulesFolderNames();

  struct Case {
    const char* name;
    HttpAnswer answer;
    long code;
    const char* reason;  // in parentheses after the code, on the same line
  };
  const std::vector<Case> cases = {
      {"not found", {404, "Not Found"}, 404, nullptr},
      {"no answer", {200, "", "close"}, 0, ""},
      {"rules that fail the lint check", {200, "header QV_BROKEN Subject =~ /unclosed(/\n"}, 200,
       "The rules failed SpamAssassin's lint check"},
      {"empty body", {200, ""}, 200, "The answer's body is empty"},
      {"body over the cap", {200, std::string(1024 * 1024, 'x'), "answer", 17}, 200,
       "The answer is longer than 16777216 bytes"},
  };
  // A failed download leaves Winnow_Next_Update as it was, so every Tick in this loop is due again
  // and each case sends exactly one request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Route replaces the answer for that path, so each case gets only its own failure.
    server->Route("/GetWinnowRules.php?id=7", c.answer);
    const size_t requests = server->Requests().size();
    Tick();
    EXPECT_EQ(server->Requests().size(), requests + 1);
    EXPECT_EQ(spamdtest::ReadFile(rules), "# the old rules\n");
    EXPECT_EQ(RulesFolderNames(), namesBefore);  // no temporary file left
    EXPECT_EQ(Vars::Prefs().GetNumber("Winnow_Last_Update"), 3855000000.0);
    EXPECT_EQ(Vars::Prefs().GetNumber("Winnow_Next_Update"), 3855014400.0);

    const std::string errorLine = "ERROR Unable to download Winnow rules.  HTTP status code: " + std::to_string(c.code);
    const auto lines = LogWith(errorLine);
    ASSERT_EQ(lines.size(), 1u);
    // Without a reason the error line must end at the status code; with one, the reason follows in
    // parentheses, and for the closed connection the empty reason lets that text be anything.
    if (c.reason == nullptr) {
      EXPECT_EQ(lines[0], errorLine);
    } else {
      EXPECT_THAT(lines[0], ::testing::StartsWith(errorLine + " ("));
      EXPECT_THAT(lines[0], ::testing::HasSubstr(c.reason));
      EXPECT_THAT(lines[0], ::testing::EndsWith(")"));
    }
    const std::string text = LogText();
    // A next line that begins with a tab would continue the error entry, so the check requires the
    // entry to be a single line.
    const size_t end = text.find('\n', text.find(errorLine));
    EXPECT_TRUE(end == std::string::npos || text.compare(end + 1, 1, "\t") != 0) << "one line, no continuation";
    const auto mails = TakeMails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].first, "[Quorvane] Winnow Download Error");
    // The error mail's body starts with the same text as the logged error line.
    EXPECT_THAT(mails[0].second, ::testing::StartsWith(lines[0] + "\n"));

    EXPECT_FALSE(States::WinnowUpdateInProgress.load());
    EXPECT_EQ(surface->Calls(),
              (std::vector<std::string>{"item off", "button off", "button on", "info", "item on"}));
    // The status recorder is shared with the download job, so it is read under its mutex.
    std::lock_guard lock(status->mutex);
    EXPECT_EQ(status->messages, (std::vector<std::string>{"Updating Winnow Rules...", ""}));
    EXPECT_EQ(status->progress, (std::vector<bool>{true, false}));
    // Clearing the status and removing the log file makes LogWith in the next case find exactly
    // one error line.
    status->messages.clear();
    status->progress.clear();
    LogModule::Flush();
    fs::remove(LogModule::LogFilePath());
  }
}

TEST_F(WinnowTest, EndStepsRunWhenTheRulesFileCannotBeWrittenAndNoMailWithoutTheSwitch) {
  Vars::Prefs().Set("Winnow_Notify_Errors", false);
  // download.URL below still holds the served address, so the fetch succeeds; only the final menu
  // state depends on this preference, which is why the last call is "item off".
  Vars::Prefs().Set("Winnow_URL", "");  // cleared meanwhile: the item stays off
  server->Route("/GetWinnowRules.php?id=7", {200, kMarkerRules});
  WinnowUpdateThread download;
  download.URL = url;
  // The parent folder does not exist, so the 200 answer cannot be written and the download fails
  // at that step.
  download.LocalFile = fs::path(home) / "no such folder" / Winnow::kRulesFileName;
  // Runs the download directly on the test thread, with no timer and no job.
  download.Event_Run();

  EXPECT_FALSE(fs::exists(download.LocalFile.parent_path()));
  EXPECT_EQ(LogWith("ERROR Unable to download Winnow rules.  HTTP status code: 200").size(), 1u);
  EXPECT_EQ(LogWith("The rules file could not be written").size(), 1u);
  // With Winnow_Notify_Errors off, the failure is logged but no mail is sent.
  EXPECT_TRUE(TakeMails().empty());
  EXPECT_FALSE(States::WinnowUpdateInProgress.load());
  EXPECT_EQ(surface->Calls(), (std::vector<std::string>{"item off", "button off", "button on", "info", "item off"}));
  EXPECT_EQ(status->Messages(), (std::vector<std::string>{"Updating Winnow Rules...", ""}));
  // A failed download records no update time, so the value stays -1 from SetUp.
  EXPECT_EQ(Vars::Prefs().GetNumber("Winnow_Last_Update"), -1);
}

TEST_F(WinnowTest, TheTimerStartsOnlyDueDownloadsAndTheMenuOnlyForAValidAddress) {
  server->Route("/GetWinnowRules.php?id=7", {404, "Not Found"});
  // The first Tick is not yet due; the next two are blocked first by the disabled switch, then by
  // the in-progress flag.
  Vars::Prefs().Set("Winnow_Next_Update", Winnow::Now() + 60);
  Tick();
  Vars::Prefs().Set("Winnow_Next_Update", -1.0);
  Vars::Prefs().Set("Winnow_Downloads_Enabled", false);
  Tick();
  Vars::Prefs().Set("Winnow_Downloads_Enabled", true);
  States::WinnowUpdateInProgress = true;
  Tick();
  States::WinnowUpdateInProgress = false;
  EXPECT_TRUE(server->Requests().empty());

  Vars::Prefs().Set("Winnow_URL", "https://127.0.0.2/GetWinnowRules.php?id=7");  // another host
  // An address whose host differs from the host setting is refused: UpdateWinnowRules returns
  // false and sends nothing.
  EXPECT_FALSE(Winnow::UpdateWinnowRules());
  platform::JoinJobs();
  EXPECT_TRUE(server->Requests().empty());

  // The menu command needs a valid address and ignores the schedule switch;
  // the preferences button starts one whatever the address.
  Vars::Prefs().Set("Winnow_URL", url);
  Vars::Prefs().Set("Winnow_Downloads_Enabled", false);
  // With a valid address the menu command starts a download even though scheduled downloads are
  // off.
  EXPECT_TRUE(Winnow::UpdateWinnowRules());
  platform::JoinJobs();
  Winnow::StartDownload();
  platform::JoinJobs();
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/GetWinnowRules.php?id=7");
  // The request carries only two headers: Host with the loopback address and port, and the
  // User-Agent.
  EXPECT_EQ(requests[0].headers, (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server->Port()),
                                                           "User-Agent: Quorvane 2.13"}));
}

/// With the real clock and a real spamd.
class WinnowSpamdTest : public WinnowTest {
 protected:
  WinnowSpamdTest() : WinnowTest(/*realClock=*/true) {}

  void TearDown() override {
    platform::JoinJobs();
    // spamd is stopped after all jobs have ended, so no download is still reloading it.
    spamd::spamd_stop();
    WinnowTest::TearDown();
  }

  /// spamd's answer for a message with the marker subject.
  std::string ScanMarker() {
    platform::ProcessOptions options;
    options.stdinText = MessageText("", "Figures winnow-marker-4711");
    options.timeout = 60s;
    return Spamc(options);
  }

  /// spamd's answer for the GTUBE message.
  std::string ScanGtube() {
    platform::ProcessOptions options;
    options.stdinFile = fs::path(QV_SOURCE_DIR) / "tests/spam/data/gtube.eml";
    return Spamc(options);
  }

  std::string Spamc(platform::ProcessOptions options) {
    options.timeout = 60s;
    // Talks to the test's spamd over its Unix socket; with -x, spamc reports a failure through its
    // exit status instead of passing the mail through, so a dead spamd fails the check below.
    auto result = platform::RunProcess(
        {Vars::SpamAssassinPath.Get() + "spamc", "-U", spamd::SocketPath().string(), "-x"}, options);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result.output;
  }
};

TEST(WinnowContentTest, RuleLinesPassAnythingElseIsNamedByItsLine) {
  // The marker rules pass, including "lang de describe"; "lang" followed by "report" is refused
  // and named as "lang".
  EXPECT_EQ(Winnow::RefusedContent(kMarkerRules), "");
  EXPECT_EQ(Winnow::RefusedContent("# only a comment\n\n   \n"), "");
  EXPECT_EQ(Winnow::RefusedContent("score A 1\nlang de report Text\n"), "Line 2 holds \"lang\", which a rules file may not");
  // Leading spaces and CRLF endings are accepted, and the refused word is quoted as written in the
  // file, case included.
  EXPECT_EQ(Winnow::RefusedContent("score A 1\r\n  Required_Score 1\r\n"),
            "Line 2 holds \"Required_Score\", which a rules file may not");
  std::string rules;
  // Score lines do not count as rules: exactly kMaxRules body rules pass, and one meta rule more
  // goes over the limit.
  for (size_t i = 0; i < Winnow::kMaxRules; ++i) rules += "body R" + std::to_string(i) + " /x/\nscore R" + std::to_string(i) + " 1\n";
  EXPECT_EQ(Winnow::RefusedContent(rules), "");
  EXPECT_EQ(Winnow::RefusedContent(rules + "meta M R1\n"), "The file defines more than 5000 rules");
}

TEST_F(WinnowSpamdTest, FilesWithAnythingButRulesAreRefusedBeforeTheyReachSpamd) {
  spamd::spamd_start();
  const int32_t daemon = spamd::spamd_IsRunning();
  Remember(daemon);
  ASSERT_NE(daemon, 0) << spamdtest::ReadFile(spamd::DaemonLogPath());
  spamdtest::WriteFile(Winnow::RulesFile(), "# the old rules\n");
  std::string bomb;
  // With i running up to kMaxRules inclusive, the file holds one rule more than the limit.
  for (size_t i = 0; i <= Winnow::kMaxRules; ++i) bomb += "body QV_ALL_" + std::to_string(i) + " /./\n";

  struct Case {
    std::string lines;  // after the marker rules' 21 lines
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"required_score 9999\nloadplugin Evil::Plugin /tmp/evil.pm\n", "Line 22 holds \"required_score\""},
      {"loadplugin Evil::Plugin /tmp/evil.pm\n", "Line 22 holds \"loadplugin\""},
      {"tryplugin Evil::Plugin /tmp/evil.pm\n", "Line 22 holds \"tryplugin\""},
      {"include /etc/shadow\n", "Line 22 holds \"include\""},
      {"clear_headers\nadd_header all Status No\n", "Line 22 holds \"clear_headers\""},
      {"add_header all Status No, score=0.0\n", "Line 22 holds \"add_header\""},
      {"remove_header all Status\n", "Line 22 holds \"remove_header\""},
      {"report_safe 0\n", "Line 22 holds \"report_safe\""},
      {"report Nothing to see\n", "Line 22 holds \"report\""},
      {"trusted_networks 0.0.0.0/0\n", "Line 22 holds \"trusted_networks\""},
      {"whitelist_from *@*\n", "Line 22 holds \"whitelist_from\""},
      {"  REQUIRED_SCORE 9999\n", "Line 22 holds \"REQUIRED_SCORE\""},
      {bomb + "score QV_ALL_0 50\n", "The file defines more than 5000 rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    server->Route("/GetWinnowRules.php?id=7", {200, kMarkerRules + c.lines});
    Tick();
    EXPECT_EQ(LogWith("ERROR Unable to download Winnow rules.  HTTP status code: 200 (" + c.reason).size(), 1u)
        << LogText();
    EXPECT_EQ(spamdtest::ReadFile(Winnow::RulesFile()), "# the old rules\n");
    EXPECT_EQ(spamd::spamd_IsRunning(), daemon) << "not reloaded";
    LogModule::Flush();
    fs::remove(LogModule::LogFilePath());
  }
  // No case got as far as the lint check, so refused content never reaches SpamAssassin.
  EXPECT_TRUE(LogWith("spamassassin --lint").empty()) << "refused before the lint check";
  // spamd still answers and still flags GTUBE after all the refused downloads.
  const std::string answer = ScanGtube();
  EXPECT_NE(answer.find("X-Spam-Flag: YES"), std::string::npos) << answer;
}

TEST_F(WinnowSpamdTest, AGoodDownloadReplacesTheRulesReloadsSpamdAndSchedulesTheNext) {
  spamd::spamd_start();
  const int32_t first = spamd::spamd_IsRunning();
  Remember(first);
  ASSERT_NE(first, 0) << spamdtest::ReadFile(spamd::DaemonLogPath());
  // Before the download, the marker subject matches no rule.
  std::string answer = ScanMarker();
  EXPECT_EQ(answer.find("X-Spam-Flag: YES"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("QV_WINNOW_MARKER"), std::string::npos) << answer;

  spamdtest::WriteFile(Winnow::RulesFile(), "# the old rules\n");
  server->Route("/GetWinnowRules.php?id=7", {200, kMarkerRules});
  {
    // Clears earlier status messages, so the check below sees only this download's.
    std::lock_guard lock(status->mutex);
    status->messages.clear();
  }
  // The two readings bracket the download, so Winnow_Last_Update must lie between them.
  const double before = Winnow::Now();
  Tick();  // Winnow_Next_Update -1: due at once
  const double after = Winnow::Now();

  EXPECT_EQ(spamdtest::ReadFile(Winnow::RulesFile()), kMarkerRules);
  const int32_t reloaded = spamd::spamd_IsRunning();
  Remember(reloaded);
  // A reload keeps the daemon's process.
  EXPECT_EQ(reloaded, first);
  // The reload is logged as "kill -1 <pid>", a SIGHUP that makes spamd reread its configuration in
  // the same process.
  EXPECT_EQ(LogWith("kill -1 " + std::to_string(first)).size(), 1u) << LogText();
  answer = ScanMarker();
  // After the reload, the marker rule and its score of 20 flag the same message as spam.
  EXPECT_NE(answer.find("X-Spam-Flag: YES"), std::string::npos) << answer;
  EXPECT_NE(answer.find("QV_WINNOW_MARKER"), std::string::npos) << answer;

  const double last = Vars::Prefs().GetNumber("Winnow_Last_Update");
  EXPECT_GE(last, before);
  EXPECT_LE(last, after);
  // The next update is the last update plus 4 × 3600 seconds.
  EXPECT_EQ(Vars::Prefs().GetNumber("Winnow_Next_Update"), last + 14400);
  const auto success = LogWith("INFO: Winnow rules updated. Download took ");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_THAT(success[0], ::testing::MatchesRegex("INFO: Winnow rules updated\\. Download took [0-9]+ seconds\\."));
  // The order is: the start notice, the lint check, the success notice, then the reload.
  EXPECT_LT(LogIndex("INFO: Updating Winnow rules..."), LogIndex("spamassassin --lint"));
  EXPECT_LT(LogIndex("spamassassin --lint"), LogIndex("INFO: Winnow rules updated."));
  EXPECT_LT(LogIndex("INFO: Winnow rules updated."), LogIndex("kill -1 " + std::to_string(first)));
  const auto mails = TakeMails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].first, "[Quorvane] Winnow Rules Updated");
  // The success mail's body is the logged success line followed by a blank line.
  EXPECT_EQ(mails[0].second, success[0] + "\n\n");
  EXPECT_EQ(status->Messages(),
            (std::vector<std::string>{"Updating Winnow Rules...", "Restarting SpamAssassin...", "", ""}));
  EXPECT_EQ(surface->Calls(), (std::vector<std::string>{"item off", "button off", "button on", "info", "item on"}));
  EXPECT_FALSE(States::WinnowUpdateInProgress.load());
  // Temporary files named ".winnow…" must be gone once the rules file has been replaced.
  for (const std::string& name : RulesFolderNames()) EXPECT_FALSE(name.starts_with(".winnow")) << name;
}

}  // namespace
}  // namespace spamtest
