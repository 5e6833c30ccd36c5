// maintenance_test.cpp - the daily maintenance against a loopback HTTPS
// update service: the probe, the version checks and their mails, replies other
// than 200 and bytes that are not UTF-8, an address that is not https, the
// bounds of the requests, and the midnight run beside the intake.
#include "spam/maintenance.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include "../support/http_server.h"
#include "core/services.h"
#include "intake/process_waiting.h"
#include "platform/http.h"
#include "spam_fixture.h"
#include "virus/clamd.h"

namespace spamtest {
namespace {

using testsupport::HttpAnswer;
using testsupport::HttpServer;

// Both lower- and upper-case proxy variables are cleared, so that a proxy named in the environment
// cannot come between the requests and the loopback server.
inline void UnsetProxies() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
}

// Each test gets a fresh certificate, a loopback HTTPS server whose base becomes the service
// variable, and a StartSAUpdate hook that only counts its calls and notes how many log lines
// existed at that moment.
class MaintenanceTest : public SpamTest {
 protected:
  void SetUp() override {
    SpamTest::SetUp();
    if (HasFatalFailure()) return;
    UnsetProxies();
    const fs::path tls = fs::path(home) / "tls";
    fs::create_directories(tls);
    // The certificate is made in the test's own home; setting it as the HTTP CA file lets the
    // client accept the loopback server, and TearDown sets it back to "".
    const auto [cert, key] = testsupport::MakeTestCertificate(tls);
    platform::SetHttpCaFileForTests(cert.string());
    server = std::make_unique<HttpServer>(fs::path(home) / "update-service", cert, key);
    // The base gets a trailing slash, and the request paths checked below, such as
    // "/registration/test_connect.php", are routed on this server.
    setenv(Maintenance::kServiceVariable, (server->Base(true) + "/").c_str(), 1);
    // logLinesAtSAUpdate lets a test compare the log's length when SpamAssassin maintenance
    // started with its final length, which shows whether anything was logged after that start.
    Maintenance::StartSAUpdate.Set([this] {
      ++saUpdates;
      logLinesAtSAUpdate = LogLines().size();
    });
  }

  void TearDown() override {
    // The server is stopped before JoinJobs, because a job still waiting on a "hang" route only
    // ends once its connection closes; the midnight test relies on the same order.
    if (server) server->Stop();
    platform::JoinJobs();
    Maintenance::StartSAUpdate.Set(nullptr);
    Services::DailyMaintenance.Set(nullptr);
    unsetenv(Maintenance::kServiceVariable);
    platform::SetHttpCaFileForTests("");
    SpamTest::TearDown();
  }

  /// The mails in "Incoming Mail", in name order.
  static std::vector<fs::path> Mails() {
    std::vector<fs::path> mails;
    for (const fs::path& item : platform::FolderItems(Folders::IncomingMailFolder())) {
      // Fork files are skipped, and the names are sorted so that mails[0] is the same file on
      // every run.
      if (!platform::IsForkFile(item)) mails.push_back(item);
    }
    std::sort(mails.begin(), mails.end());
    return mails;
  }
  static void RemoveMails() {
    // Unlike Mails, this removes fork files too, so each case starts from an empty folder.
    for (const fs::path& item : platform::FolderItems(Folders::IncomingMailFolder())) fs::remove(item);
  }

  /// A mail as Python's email package reads it: header fields and body.
  struct Mail {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // The mail is parsed into a scratch folder and must show no defects; the body is the first
  // part's payload, or "" when there is no part.
  Mail ReadMail(const fs::path& file) {
    testsupport::ParsedMail parsed = testsupport::ParseMime(file, fs::path(home) / "mime-parts");
    EXPECT_EQ(parsed.defects, "DEFECTS 0");
    return {parsed.headers, parsed.parts.empty() ? "" : parsed.parts.front().payload};
  }

  /// Drops a message into "Received Mail" as the mail server does.
  void Drop(const std::string& name) {
    // The message is written into the temp folder first and then moved whole into "Received Mail",
    // so the intake never sees a half-written file.
    Received(name, MessageText());
    ASSERT_TRUE(MessageModule::MoveFile(Folders::QVTempFolder() / name, Folders::QVIncomingFolder()));
  }

  void Probe(const std::string& reply) { server->Route("/registration/test_connect.php", {200, reply}); }

  std::unique_ptr<HttpServer> server;
  // These are atomic because the hook can run on the maintenance job's own thread, as in the
  // midnight test, while the test thread reads them.
  std::atomic<int> saUpdates{0};
  std::atomic<size_t> logLinesAtSAUpdate{0};
};

// Fields are compared number by number: "2.9" is older than "2.13" because 9 < 13, "2.13.0" and
// "02.13" equal "2.13", an empty or non-numeric latest version is never newer, and twenty-digit
// fields still compare correctly.
TEST(VersionOrderTest, ComparesNumberByNumber) {
  struct Case {
    const char* latest;
    const char* installed;
    bool newer;
  };
  const Case cases[] = {
      {"0.96", "0.95.3", true},       {"0.100.1", "0.95.3", true}, {"0.95.3", "0.95.3", false},
      {"0.95", "0.95.3", false},      {"2.14", "2.13", true},      {"2.13", "2.13", false},
      {"2.9", "2.13", false},         {"2.2", "2.13", false},      {"2.13.0", "2.13", false},
      {"2.13.1", "2.13", true},       {"10.0", "9.99", true},      {"1.0.7", "1.4.3", false},
      {"4.0.1", "4.0.0", true},       {"4.0.1", "4.0.1", false},   {"1.0b", "1.0a", true},
      {"1.0RC2", "1.0rc1", true},     {"02.13", "2.13", false},    {"", "2.13", false},
      {"<html>", "2.13", false},      {"Not", "2.13", false},      {"3", "", true},
      {"99999999999999999999.1", "99999999999999999998.9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Maintenance::IsNewerVersion(c.latest, c.installed), c.newer)
        << "latest " << c.latest << ", installed " << c.installed;
  }
}

// Only a 200 reply whose whole body is the phrase, in any letter case, passes; a trailing line end
// fails. A non-200 reply logs an empty text even when its body holds the phrase.
TEST_F(MaintenanceTest, ProbePassesOnlyOnTheExactReplyInAnyCase) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    bool passes;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"exact", {200, "GOOD CONNECTION"}, true, "Test Connection: GOOD CONNECTION"},
      {"lower case", {200, "good connection"}, true, "Test Connection: good connection"},
      {"trailing line end", {200, "GOOD CONNECTION\n"}, false, "Test Connection: GOOD CONNECTION"},
      {"other text", {200, "BAD CONNECTION"}, false, "Test Connection: BAD CONNECTION"},
      {"no answer", {200, "", "close"}, false, "Test Connection: "},
      {"a redirect with the right body", {302, "GOOD CONNECTION"}, false, "Test Connection: "},
      {"a server error with the right body", {500, "GOOD CONNECTION"}, false, "Test Connection: "},
  };
  for (const Case& c : cases) {
    server->Route("/registration/test_connect.php", c.answer);
    EXPECT_EQ(Maintenance::TestConnection(), c.passes) << c.name;
    // The expected text is trimmed as well, so "Test Connection: " is compared as "Test
    // Connection:".
    EXPECT_EQ(LogLines().back(), platform::Trim(c.logged)) << c.name;  // the log trims its lines
  }
}

TEST_F(MaintenanceTest, VersionCheckMailsANewerVersionWithNetworkTextsKeptOutOfTheHeader) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    const char* logged;   // after "Installed: 2.13, Latest Version: "
    const char* subject;  // "" when no mail
    const char* body;
  };
  // The reply is a version, a blank, then an address. CR and LF are dropped, so "2.14\r\nBcc:"
  // becomes the single word "2.14Bcc:", and only the next word becomes the address. A non-200
  // reply, an empty reply or no reply logs an empty latest version and sends no mail.
  const std::vector<Case> cases = {
      {"newer", {200, "2.14 https://example.test/get"}, "2.14", "[Quorvane] Quorvane 2.14 now available",
       "Quorvane version 2.14 is now available at https://example.test/get"},
      {"newer in the second number", {200, "2.100 https://example.test/get"}, "2.100",
       "[Quorvane] Quorvane 2.100 now available", "Quorvane version 2.100 is now available at https://example.test/get"},
      {"older as a number", {200, "2.9 https://example.test/get"}, "2.9", "", ""},
      {"equal", {200, "2.13 https://example.test/get"}, "2.13", "", ""},
      {"no blank", {200, "3.0"}, "3.0", "[Quorvane] Quorvane 3.0 now available",
       "Quorvane version 3.0 is now available at "},
      {"line end after the address", {200, "3.1 https://example.test/get\r\n"}, "3.1",
       "[Quorvane] Quorvane 3.1 now available", "Quorvane version 3.1 is now available at https://example.test/get"},
      {"empty reply", {200, ""}, "", "", ""},
      {"no answer", {200, "", "close"}, "", "", ""},
      {"error page", {404, "<html>Not Found</html>"}, "", "", ""},
      {"a server error announcing a version", {500, "77.0 https://example.test/get"}, "", "", ""},
      {"a redirect announcing a version", {302, "77.0 https://example.test/get"}, "", "", ""},
      // Invalid bytes become U+FFFD; C1 (U+0085) and U+2028 go, as control characters do.
      {"bytes that are not UTF-8",
       {200, "3.2\xff\xc3 https://example.test/\xe2\x80\xa8x\xc2\x85y\xed\xa0\x80"},
       "3.2\xef\xbf\xbd\xef\xbf\xbd",
       "[Quorvane] Quorvane 3.2\xef\xbf\xbd\xef\xbf\xbd now available",
       "Quorvane version 3.2\xef\xbf\xbd\xef\xbf\xbd is now available at "
       "https://example.test/xy\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"header injection",
       {200, "2.14\r\nBcc: victim@example.test https://example.test/\r\nX-Evil: 1"},
       "2.14Bcc:",
       "[Quorvane] Quorvane 2.14Bcc: now available",
       "Quorvane version 2.14Bcc: is now available at victim@example.test"},
      {"overlong", {200, std::string("4.") + std::string(500, '1') + " https://example.test/" + std::string(900, 'a')},
       nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveMails();
    server->Route("/data/latest_quorvane.php", c.answer);
    Maintenance::QuorvaneIsCurrent();
    const std::string line = LogLines().back();
    // A null logged value marks the overlong case, whose log line is not checked.
    if (c.logged != nullptr) {
      EXPECT_EQ(line, platform::Trim(std::string("INFO: Checked Quorvane Version. Installed: 2.13, Latest Version: ") +
                                     c.logged));  // the log trims its lines
    }
    const auto mails = Mails();
    if (c.logged == nullptr) {
      // Cut to a sane length in the mail: the version to 64 bytes, the address to 512.
      ASSERT_EQ(mails.size(), 1u);
      Mail mail = ReadMail(mails[0]);
      EXPECT_EQ(mail.headers[2].second, "[Quorvane] Quorvane 4." + std::string(62, '1') + " now available");
      EXPECT_EQ(mail.body.size(), std::string("Quorvane version  is now available at \n\n").size() + 64 + 512);
      continue;
    }
    // An empty expected subject means the version was not newer, or the reply was not usable, so
    // no mail may appear.
    if (*c.subject == '\0') {
      EXPECT_TRUE(mails.empty());
      continue;
    }
    ASSERT_EQ(mails.size(), 1u);
    const std::string raw = platform::ReadWholeFile(mails[0]).value_or("");
    // ValidUtf8 returns the text unchanged only when it is already valid, so this checks that the
    // replacement characters were written as proper UTF-8.
    EXPECT_EQ(platform::ValidUtf8(raw), raw);
    const std::string_view subject = c.subject;
    // A subject with any byte of 0x80 or more is checked on the raw CRLF text instead of through
    // the parser.
    if (std::any_of(subject.begin(), subject.end(), [](char b) { return static_cast<unsigned char>(b) >= 0x80; })) {
      // Beyond ASCII the mail is read as it was written.
      EXPECT_THAT(raw, ::testing::HasSubstr(std::string("\r\nSubject: ") + c.subject + "\r\n"));
      EXPECT_THAT(raw, ::testing::EndsWith(std::string("\r\n\r\n") + c.body + "\r\n\r\n"));
      continue;
    }
    Mail mail = ReadMail(mails[0]);
    using Header = std::pair<std::string, std::string>;
    // The header order is exact, and that is why headers[2] is taken as the subject elsewhere in
    // these tests.
    EXPECT_EQ(mail.headers, (std::vector<Header>{{"From", kAdmin},
                                                 {"To", kAdmin},
                                                 {"Subject", c.subject},
                                                 {"X-Mailer", "Quorvane 2.13"}}));
    EXPECT_EQ(mail.body, std::string(c.body) + "\n\n");
    // Both the envelope's sender and its one recipient are the admin address, the same as the From
    // and To fields.
    auto envelope = ReadEnvelope(mails[0]);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->sender, kAdmin);
    EXPECT_EQ(envelope->recipients, std::vector<std::string>{kAdmin});
  }
}

TEST_F(MaintenanceTest, DailyRunChecksAllThreeThenStartsSpamAssassinMaintenance) {
  // SpamAssassin and clamd must really be installed, because the installed versions that are
  // logged come from them: the second blank-separated word of clamav_version is ClamAV's version.
  spamd::find_spamassassin();
  ASSERT_TRUE(Setup::SpamAssassinInstalled.load());
  const std::vector<std::string> clamWords = platform::Split(clamd::clamav_version(), " ");
  ASSERT_GT(clamWords.size(), 1u) << "ClamAV's clamd is not installed";
  const std::string clamInstalled = clamWords[1];
  const std::string saInstalled = platform::Trim(spamd::spamassassin_version());

  Probe("GOOD CONNECTION");
  server->Route("/data/latest_quorvane.php", {200, "99.0 https://example.test/quorvane"});
  server->Route("/data/latest_clamav.php", {200, "99.1 https://example.test/clamav"});
  server->Route("/data/latest_spamassassin.php", {200, "99.2 https://example.test/sa \r\n"});
  Maintenance::DailyMaintenance();

  std::vector<std::string> paths;
  // Each request carries only the Host and User-Agent headers, and they come in the order probe,
  // Quorvane, ClamAV, SpamAssassin.
  for (const auto& request : server->Requests()) {
    paths.push_back(request.path);
    EXPECT_EQ(request.headers, (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server->Port()),
                                                         "User-Agent: Quorvane 2.13"}));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/registration/test_connect.php", "/data/latest_quorvane.php",
                                             "/data/latest_clamav.php", "/data/latest_spamassassin.php"}));
  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 3u) << LogText();
  std::vector<std::string> subjects;
  for (const fs::path& mail : mails) subjects.push_back(ReadMail(mail).headers[2].second);
  // The subjects are sorted because the mails' name order need not follow the order of the checks.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"[Quorvane] ClamAV 99.1 now available",
                                                "[Quorvane] Quorvane 99.0 now available",
                                                "[Quorvane] SpamAssassin 99.2 now available"}));
  EXPECT_LT(LogIndex("Starting Daily Maintenance routines..."), LogIndex("Test Connection: GOOD CONNECTION"));
  EXPECT_EQ(LogWith("INFO: Checked ClamAV Version. Installed: " + clamInstalled + ", Latest Version: 99.1").size(),
            1u);
  EXPECT_EQ(saUpdates, 1);
  // Equal counts mean nothing was logged after the SpamAssassin maintenance hook ran, so it was
  // started last.
  EXPECT_EQ(logLinesAtSAUpdate, LogLines().size());  // started last
  EXPECT_FALSE(LogWith("INFO: Checked SpamAssassin version. Installed: " + saInstalled).empty());
}

// A probe reply with a trailing line end fails, so only the probe is requested. With the variable
// unset, nothing is requested at all. In both cases SpamAssassin maintenance still starts.
TEST_F(MaintenanceTest, WithoutTheServiceOrAPassingProbeOnlySpamAssassinMaintenanceStarts) {
  Probe("GOOD CONNECTION\n");
  Maintenance::DailyMaintenance();
  EXPECT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(saUpdates, 1);

  unsetenv(Maintenance::kServiceVariable);
  Maintenance::DailyMaintenance();
  EXPECT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(saUpdates, 2);
  EXPECT_EQ(LogWith("INFO: No update service is set (QUORVANE_UPDATE_SERVICE_URL); the version checks are skipped.")
                .size(),
            1u);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(MaintenanceTest, AnAddressThatIsNotHttpsIsNeverAsked) {
  Probe("GOOD CONNECTION");
  server->Route("/data/latest_quorvane.php", {200, "99.0 https://example.test/quorvane"});
  Vars::Prefs().Set("Logging_Level", int32_t{1});
  // Neither an http base nor an ftp base is ever contacted. saUpdates reaches 2, one for each
  // DailyMaintenance call, and the error is expected twice with Logging_Level set to 1.
  for (const std::string& base : {"http://127.0.0.1:" + std::to_string(server->Port()), std::string("ftp://x.test")}) {
    SCOPED_TRACE(base);
    setenv(Maintenance::kServiceVariable, base.c_str(), 1);
    EXPECT_FALSE(Maintenance::TestConnection());
    Maintenance::QuorvaneIsCurrent();
    Maintenance::DailyMaintenance();
  }
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_TRUE(Mails().empty());
  EXPECT_EQ(saUpdates, 2);
  EXPECT_EQ(LogWith("ERROR: The update service's address is not an https address (QUORVANE_UPDATE_SERVICE_URL); "
                    "the version checks are skipped.")
                .size(),
            2u)
      << LogText();
}

// A route that never answers makes TestConnection fail after about kTotalTimeout: at least one
// second less than it, and less than fifteen seconds more.
TEST_F(MaintenanceTest, AServiceThatNeverAnswersHoldsARunOnlyForTheBound) {
  server->Route("/registration/test_connect.php", {200, "", "hang"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Maintenance::TestConnection());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, Maintenance::kTotalTimeout - 1s);
  EXPECT_LT(took, Maintenance::kTotalTimeout + 15s);
}

TEST_F(MaintenanceTest, MidnightRunLeavesTheIntakeTakingMailIn) {
  Services::DailyMaintenance.Set(&Maintenance::StartDailyMaintenance);
  server->Route("/registration/test_connect.php", {200, "", "hang"});
  Vars::Prefs().Set("Logging", "On");
  Vars::Prefs().Set("last_archive", int32_t{61});
  Vars::Prefs().Set("Spam_Scanning", "Off");
  // The clock is set to thirty seconds past midnight, so the intake's cycle starts the daily run
  // through the Services hook set above.
  clock.Set({2026, 3, 3, 0, 0, 30, 62});
  Drop("m1");

  ProcessWaiting intake;
  ASSERT_TRUE(intake.Cycle());
  EXPECT_EQ(Vars::Prefs().GetInt("last_archive"), 62);  // the archive ran on the intake thread
  // Mail keeps moving into "Incoming Mail" across two cycles while the probe still hangs, so the
  // run is not blocking the intake.
  EXPECT_TRUE(fs::exists(Folders::IncomingMailFolder() / "m1"));
  Drop("m2");
  ASSERT_TRUE(intake.Cycle());
  EXPECT_TRUE(fs::exists(Folders::IncomingMailFolder() / "m2"));

  // Meanwhile the run waits for the service's answer on a thread of its own.
  WaitFor([&] { return !server->Requests().empty(); });
  // The run has sent only the probe; it has neither logged an answer nor started SpamAssassin
  // maintenance.
  ASSERT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(saUpdates, 0);
  EXPECT_TRUE(LogWith("Test Connection:").empty());

  server->Stop();  // the answer never comes: the connection ends
  platform::JoinJobs();
  // After the join, the probe is logged once as failed and the run goes on to start SpamAssassin
  // maintenance once.
  EXPECT_EQ(LogWith("Test Connection:").size(), 1u);
  EXPECT_EQ(saUpdates, 1);
}

}  // namespace
}  // namespace spamtest
