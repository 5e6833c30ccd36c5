// spam_pipeline_test.cpp - messages taken in by intake, scanned by the real
// spamd through the dispatcher and its workers, and handed to the mail server,
// kept for learning, reported and bounced. A test-only rules file gives fixed
// scores to marker subjects and bodies, so verdicts are predictable:
//   subject "qvmarker-low"   6 points  (spam below the can-spam score 10)
//   subject "qvmarker-high" 14 points  (header points only: not auto-learned)
//   body "qvbody-high"       6 points  (with the high subject: auto-learned)
#include "spam/spam_dispatch.h"

#include <map>

#include "spam/reports.h"
#include "spam/spam_scan.h"
#include "spam/spamd.h"
#include "spam/spamd_config.h"
#include "spam_fixture.h"

namespace spamtest {
namespace {

constexpr const char* kTestRules =
    "dns_available no\n"
    "header QVT_SUBJ_LOW Subject =~ /qvmarker-low/\n"
    "describe QVT_SUBJ_LOW Test marker in the subject\n"
    "score QVT_SUBJ_LOW 6.0\n"
    "header QVT_SUBJ_HIGH Subject =~ /qvmarker-high/\n"
    "describe QVT_SUBJ_HIGH Strong test marker in the subject\n"
    "score QVT_SUBJ_HIGH 14.0\n"
    "body QVT_BODY_HIGH /qvbody-high/\n"
    "describe QVT_BODY_HIGH Test marker in the body\n"
    "score QVT_BODY_HIGH 6.0\n";

/// A message as the mail server receives it, with an id of its own.
std::string Mail(const std::string& name, const std::string& subject,
                 const std::string& body = "The figures for the quarter are attached.\r\n") {
  return "Received: from gateway (192.0.2.7) by mail.example.com; Mon, 02 Mar 2026 09:30:00 +0000\r\n"
         "From: Sender <sender@example.org>\r\n"
         "To: user@example.com\r\n"
         "Subject: " + subject + "\r\n"
         "Message-ID: <20260302093000." + name + ".4711@mail.example.org>\r\n"
         "Date: Mon, 02 Mar 2026 09:30:00 +0000\r\n"
         "\r\n" + body;
}

class PipelineTest : public SpamTest {
 protected:
  PipelineTest() : SpamTest(/*realClock=*/true) {}

  void SetUp() override {
    SpamTest::SetUp();
    if (HasFatalFailure()) return;
    auto& prefs = Vars::Prefs();
    prefs.Set("Can_Spam_Score", 10.0);
    prefs.Set("Spam_Admin_Report", true);
    prefs.Set("Bounce_Canned_Spam", true);
    ListModule::SpamTraps.Set("trap@example\\.com", "ALL");
    ListModule::TrainingAddresses.Set("learn-spam@example\\.com", "SPAM");
    ListModule::TrainingAddresses.Set("learn-ham@example\\.com", "HAM");

    spamd::find_spamassassin();
    ASSERT_TRUE(Setup::SpamAssassinInstalled);
    spamdtest::WriteFile(Folders::RulesFolder() / "zz_quorvane_test.cf", kTestRules);
    spamd::spamd_save_config(false);
    spamd::spamd_start();
    ASSERT_TRUE(spamd::spamd_answers()) << LogText();
    Remember(spamd::spamd_IsRunning());
    dispatcher.Run();
  }

  void TearDown() override {
    dispatcher.Stop();
    platform::SetClock(nullptr);
    spamd::spamd_stop();
    SpamTest::TearDown();
  }

  /// Drops a message into "Temp" and takes it in as the intake thread does.
  fs::path Take(const std::string& name, const std::string& data, const std::string& recipient = "user@example.com",
                const std::string& sender = "sender@example.org") {
    const fs::path file = Received(name, data, sender, {recipient});
    Message::Create(file);
    return file;
  }

  /// Switches the spam action and has the daemon load the new local.cf.
  void SetSpamAction(const std::string& action) {
    Vars::Prefs().Set("Spam_Action", action);
    spamd::spamd_save_config(true);
    ASSERT_TRUE(spamd::spamd_answers());
    Remember(spamd::spamd_IsRunning());
  }

  std::string Incoming(const std::string& name) { return spamdtest::ReadFile(Folders::IncomingMailFolder() / name); }

  /// The score and required score SpamAssassin wrote into a delivered copy.
  static std::string StatusOf(const std::string& text) {
    const size_t at = text.find("X-Spam-Status: ");
    return at == std::string::npos ? "" : text.substr(at, text.find("\r\n", at) - at);
  }

  SpamDispatchThread dispatcher;
};

TEST_F(PipelineTest, EveryVerdictEndsOnItsPath) {
  const std::string ham = Mail("ham", "Quarterly figures");
  const std::string low = Mail("low", "qvmarker-low offer");
  const std::string high = Mail("high", "qvmarker-high offer");
  const std::string learned = Mail("learned", "qvmarker-high offer", "Buy now qvbody-high\r\n");
  Take("ham", ham);
  Take("low", low);
  Take("high", high);
  Take("learned", learned);
  Take("trap", Mail("trap", "Hello"), "trap@example.com");
  Take("tspam", Mail("tspam", "Learn this"), "learn-spam@example.com");
  Take("tham", Mail("tham", "Learn that"), "learn-ham@example.com");
  ASSERT_TRUE(WaitUntilSettled(120s)) << LogText();

  EXPECT_EQ(Names(Folders::IncomingMailFolder()),
            (std::vector<std::string>{"ham_Deliver", "high_Bounce", "high_Report", "learned_Bounce", "learned_Report",
                                      "low_Bounce", "low_Deliver", "low_Report", "trap_SpamTrap"}));
  EXPECT_EQ(Names(Folders::LearnSpamFolder()), (std::vector<std::string>{"high", "trap", "tspam"}));
  EXPECT_EQ(Names(Folders::LearnHamFolder()), std::vector<std::string>{"tham"});
  EXPECT_TRUE(Names(Folders::QVTempFolder()).empty());
  EXPECT_TRUE(Names(Folders::WorkingFolder()).empty());

  EXPECT_EQ(Counts::SpamTotal, 3);
  EXPECT_EQ(Counts::SpamScannedTotal, 4);
  EXPECT_EQ(Counts::SpamSkippedTotal, 2);
  EXPECT_EQ(Counts::SpamTrapsTriggered, 1);
  EXPECT_EQ(Counts::DeliveredTotal, 2);
  EXPECT_EQ(Counts::SpamQueuedTotal, 0);

  // Ham and the spam below the can-spam score go out as SpamAssassin tagged them.
  const std::string hamCopy = Incoming("ham_Deliver");
  EXPECT_TRUE(StatusOf(hamCopy).starts_with("X-Spam-Status: No, score=")) << hamCopy;
  EXPECT_TRUE(hamCopy.ends_with(ham));
  const std::string lowCopy = Incoming("low_Deliver");
  EXPECT_NE(lowCopy.find("X-Spam-Flag: YES\r\n"), std::string::npos);
  EXPECT_NE(lowCopy.find("QVT_SUBJ_LOW"), std::string::npos);
  const auto envelope = ReadEnvelope(Folders::IncomingMailFolder() / "low_Deliver");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->sender, "sender@example.org");
  EXPECT_EQ(envelope->recipients, std::vector<std::string>{"user@example.com"});
  EXPECT_EQ(spamdtest::ReadFile(Folders::LearnSpamFolder() / "high"), high);

  // One verdict line per message, scores as SpamAssassin gave them.
  Message lowScan;
  SpamScanThread::ParseSpamHeaders(lowScan, MessageModule::ReadHeaderBlock(Folders::IncomingMailFolder() / "low_Deliver"));
  EXPECT_GE(lowScan.SpamScore, 6.0);
  EXPECT_LT(lowScan.SpamScore, 10.0);
  EXPECT_EQ(LogWith("SPAM(" + Reports::FormatOneDecimal(lowScan.SpamScore) +
                    "/5.0): From sender@example.org at 192.0.2.7 for user@example.com (Message low)")
                .size(),
            1u);
  EXPECT_EQ(LogWith("HAM(").size(), 1u);
  EXPECT_EQ(LogWith("SPAM(").size(), 3u);
  EXPECT_EQ(LogWith("SPAM DELETED: Spam exceeded 'Can Spam' threshold of 10.0. (Message high)").size(), 1u);
  EXPECT_EQ(LogWith("SPAM DELETED: Spam exceeded 'Can Spam' threshold of 10.0. (Message learned)").size(), 1u);
  EXPECT_EQ(LogWith("Message learned already Autolearned as Spam").size(), 1u);
  EXPECT_EQ(LogWith("SPAMTRAP: From sender@example.org at 192.0.2.7 for trap@example.com (Message trap)").size(), 1u);
  EXPECT_EQ(LogWith("Train message tspam as SPAM").size(), 1u);
  EXPECT_EQ(LogWith("Train message tham as HAM").size(), 1u);
  EXPECT_TRUE(LogWith("ERROR").empty()) << LogText();

  // The report on a spam kept back says so and lists the rule that fired.
  const auto report = ParseMime(Folders::IncomingMailFolder() / "high_Report");
  ASSERT_EQ(report.size(), 5u);
  EXPECT_NE(report[1].payload.find("*** This message exceeded the 'Can Spam' score and was not delivered. ***"),
            std::string::npos);
  EXPECT_NE(report[1].payload.find("Spam Report Details:\n--------------------\n\t"), std::string::npos);
  EXPECT_NE(report[1].payload.find("QVT_SUBJ_HIGH"), std::string::npos);
  EXPECT_EQ(Lf(report[4].payload), Lf(high) + "\n");
  EXPECT_NE(Incoming("low_Report").find("*** This message was delivered to the recipient. ***"), std::string::npos);

  // The bounce goes to the sender, from the built-in template.
  const auto bounceEnvelope = ReadEnvelope(Folders::IncomingMailFolder() / "low_Bounce");
  ASSERT_TRUE(bounceEnvelope);
  EXPECT_EQ(bounceEnvelope->sender, kAdmin);
  EXPECT_EQ(bounceEnvelope->recipients, std::vector<std::string>{"sender@example.org"});
  const auto bounce = ParseMime(Folders::IncomingMailFolder() / "low_Bounce");
  ASSERT_EQ(bounce.size(), 3u);
  EXPECT_NE(bounce[1].payload.find("Subject: qvmarker-low offer"), std::string::npos);
  EXPECT_NE(bounce[1].payload.find("QVT_SUBJ_LOW"), std::string::npos);
  EXPECT_EQ(bounce[2].filename, "low.txt");
  EXPECT_EQ(Lf(bounce[2].payload), Lf(low) + "\n");
  EXPECT_NE(Incoming("low_Bounce").find("Subject: Your message \"qvmarker-low offer\" was not delivered\r\n"),
            std::string::npos);
}

TEST_F(PipelineTest, MarkAndAttachActions) {
  Vars::Prefs().Set("Bounce_Canned_Spam", false);
  SetSpamAction("Mark");
  Take("marked", Mail("marked", "qvmarker-low offer"));
  Take("plain", Mail("plain", "Quarterly figures"));
  ASSERT_TRUE(WaitUntilSettled(120s)) << LogText();
  EXPECT_NE(Incoming("marked_Deliver").find("\r\nSubject: ***SPAM*** qvmarker-low offer\r\n"), std::string::npos);
  EXPECT_NE(Incoming("plain_Deliver").find("\r\nSubject: Quarterly figures\r\n"), std::string::npos);

  SetSpamAction("Attach");
  Vars::Prefs().Set("Bounce_Canned_Spam", true);
  const std::string original = Mail("wrapped", "qvmarker-low offer");
  Take("wrapped", original);
  ASSERT_TRUE(WaitUntilSettled(120s)) << LogText();
  const auto wrapped = ParseMime(Folders::IncomingMailFolder() / "wrapped_Deliver");
  ASSERT_GE(wrapped.size(), 3u);
  EXPECT_EQ(wrapped[0].type, "multipart/mixed");
  EXPECT_TRUE(std::any_of(wrapped.begin(), wrapped.end(), [](const MimePart& part) {
    return part.type == "message/rfc822";
  }));

  // The report takes the rule table's rows from SpamAssassin's wrapper: no TAB.
  const std::string report = Incoming("wrapped_Report");
  const size_t details = report.find("Spam Report Details:\r\n--------------------\r\n");
  ASSERT_NE(details, std::string::npos);
  const std::string rules = report.substr(details + 44, report.find("\r\n\r\n\r\n--", details) - details - 44);
  EXPECT_NE(rules.find("QVT_SUBJ_LOW"), std::string::npos) << rules;
  EXPECT_FALSE(rules.starts_with("\t")) << rules;
  EXPECT_EQ(rules.find("\r\n\r\n"), std::string::npos) << rules;
  // The bounce lists the same rows.
  const auto bounce = ParseMime(Folders::IncomingMailFolder() / "wrapped_Bounce");
  ASSERT_EQ(bounce.size(), 3u);
  EXPECT_NE(bounce[1].payload.find(Lf(rules)), std::string::npos) << bounce[1].payload;
  EXPECT_EQ(Counts::SpamTotal, 2);
  EXPECT_EQ(Counts::DeliveredTotal, 3);
}

// spamd killed and unable to start for half a minute: the worker's requeues
// wait it out, and the message is scanned once the daemon is back.
TEST_F(PipelineTest, AnOutageOfHalfAMinuteIsWaitedOutNotRacedThrough) {
  const fs::path wrapper = FakeProgram("flaky-sa", "spamd",
                                       "[ \"$1\" = -V ] && exec /usr/sbin/spamd -V\n"
                                       "[ -e \"$(dirname \"$0\")/down\" ] && exec /usr/sbin/spamd --no-such-option \"$@\"\n"
                                       "exec /usr/sbin/spamd \"$@\"\n");
  spamd::find_spamassassin_in({{wrapper, "/usr/bin"}});
  const int32_t killed = spamd::spamd_IsRunning();
  const std::vector<pid_t> children = spamd::DaemonChildren(killed);
  spamdtest::WriteFile(wrapper / "down", "");
  ::kill(killed, SIGKILL);
  for (const pid_t child : children) ::kill(child, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !platform::ProcessExists(killed); }));

  const auto begun = std::chrono::steady_clock::now();
  Take("waited", Mail("waited", "qvmarker-low offer"));
  // The daemon comes back once the worker has waited out half a minute: its
  // fifth requeue follows pauses of 1, 2, 4, 8 and 16 seconds.
  ASSERT_TRUE(WaitFor([&] { return !LogWith("on message waited.  Message requeued for scanning (attempt 5).").empty(); }))
      << LogText();
  fs::remove(wrapper / "down");
  ASSERT_TRUE(WaitUntilSettled(180s)) << LogText();
  Remember(spamd::spamd_IsRunning());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 30s);
  EXPECT_NE(Incoming("waited_Deliver").find("X-Spam-Flag: YES"), std::string::npos) << LogText();
  EXPECT_TRUE(LogWith("Message skipped due to").empty()) << LogText();
  EXPECT_EQ(Counts::SpamTotal, 1);
  // The caption said so while no daemon answered, and says "(On)" again.
  const auto captions = status->SpamCaptions();
  ASSERT_GE(captions.size(), 2u);
  EXPECT_TRUE(std::any_of(captions.begin(), captions.end(),
                          [](const std::string& caption) { return caption.ends_with(" (Down)"); }))
      << testing::PrintToString(captions);
  EXPECT_TRUE(captions.back().ends_with(" (On)")) << captions.back();
  EXPECT_EQ(LogWith("INFO: The SpamAssassin daemon runs again").size(), 1u) << LogText();
}

TEST_F(PipelineTest, DaemonGoneMidRun) {
  // A daemon that went away is started again by the first worker that finds it gone.
  spamd::spamd_stop();
  ASSERT_FALSE(spamd::spamd_status());
  Take("back", Mail("back", "qvmarker-low offer"));
  ASSERT_TRUE(WaitUntilSettled(120s)) << LogText();
  Remember(spamd::spamd_IsRunning());
  EXPECT_EQ(States::SpamdRestartAttempts, 1);
  EXPECT_NE(Incoming("back_Deliver").find("X-Spam-Flag: YES"), std::string::npos);

  // When it cannot be started (a daemon that refuses its command line and
  // ends at once), no start waits for an answer that cannot come, the
  // restarts back off, and every message is tried six more times and then
  // handed on unscanned; nothing is lost.
  spamd::spamd_stop();
  const fs::path broken = FakeProgram("broken-sa", "spamd",
                                      "[ \"$1\" = -V ] && exec /usr/sbin/spamd -V\n"
                                      "echo 'Unknown option: no-such-option'\nexit 64\n");
  spamd::find_spamassassin_in({{broken, "/usr/bin"}});
  // Each start waits for the daemon in the process clock's time, while the
  // other workers sleep: a paced clock would end that wait before the daemon
  // had a chance to end.
  UseFastClock();
  States::SpamdRestartAttempts = 0;
  std::map<std::string, std::string> sent = {{"gone1", Mail("gone1", "qvmarker-low offer")},
                                             {"gone2", Mail("gone2", "Quarterly figures")},
                                             {"gone3", Mail("gone3", "qvmarker-high offer")}};
  Counts::InitializeCounts();
  const uint32_t begun = platform::GetClock().Ticks();
  for (const auto& [name, text] : sent) Take(name, text);
  ASSERT_TRUE(WaitUntilSettled(120s)) << LogText();
  const double clockSeconds = (platform::GetClock().Ticks() - begun) / 60.0;

  for (const auto& [name, text] : sent) {
    EXPECT_EQ(Incoming(name), text) << name;
    EXPECT_EQ(LogWith("Spamd returned no response on message " + name + ".  Message requeued for scanning (attempt 6).")
                  .size(),
              1u);
    EXPECT_EQ(LogWith("Message skipped due to no response from SpamAssassin.  (Message file " + name + ")").size(), 1u);
  }
  EXPECT_TRUE(Names(Folders::QVTempFolder()).empty());
  EXPECT_TRUE(Names(Folders::LearnSpamFolder()).empty());
  EXPECT_EQ(Counts::SpamSkippedTotal, 3);
  EXPECT_EQ(Counts::SpamScannedTotal, 0);
  EXPECT_EQ(Counts::SpamTotal, 0);
  EXPECT_EQ(Counts::DeliveredTotal, 0);
  EXPECT_EQ(Counts::SpamQueuedTotal, 0);
  EXPECT_FALSE(spamd::spamd_status());
  // Each start ended with its launcher; 21 scans found no daemon, yet the
  // restarts came at growing intervals only.
  const auto starts = LogWith("ERROR: The SpamAssassin daemon ended while it started (");
  ASSERT_GE(starts.size(), 1u) << LogText();
  EXPECT_NE(starts[0].find("(exit status 64)"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find("Unknown option: no-such-option"), std::string::npos) << starts[0];
  EXPECT_EQ(static_cast<int32_t>(starts.size()), States::SpamdRestartAttempts.load());
  int32_t allowed = 0;  // restarts that back-off lets through in the time that passed
  // The k-th restart is followed by a pause of RestartBackoff(k).
  for (double at = 0; at <= clockSeconds; at += static_cast<double>(spamd::RestartBackoff(allowed).count())) ++allowed;
  EXPECT_LE(static_cast<int32_t>(starts.size()), allowed) << clockSeconds << " s on the clock";
  // No start waited for an answer that could not come.
  EXPECT_TRUE(LogWith("did not answer within").empty());
}

}  // namespace
}  // namespace spamtest
