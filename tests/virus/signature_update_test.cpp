// Signature updates: the parse of freshclam's output (recorded and current
// forms), what a run reports, the derived configuration, freshclam's real
// offline failure, a run that times out, one run at a time, and the hourly
// countdown.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "core/services.h"
#include "virus_fixture.h"

namespace virustest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Reads one recorded freshclam output from the test data folder, so the parser and the fake
// freshclam see the same text.
std::string Recorded(const std::string& name) { return intaketest::ReadText(kData / "freshclam" / name); }

// Each case gives freshclam output and the summary expected from it. The capitals case shows that
// the statuses keep the case they were printed in. In the daily.xyz case only a line naming
// daily.cvd fills the daily fields. Offline or empty output gives an all-empty summary.
TEST(ParseFreshclamOutput, FindsTheMainAndDailySummaryLines) {
  struct Case {
    const char* what;
    std::string output;
    FreshclamSummary want;
  };
  const std::vector<Case> cases = {
      {"daily updated, current form", Recorded("daily-updated.txt"),
       {"database is up-to-date", "62", "updated", "27481"}},
      {"both up to date, current form", Recorded("up-to-date.txt"),
       {"database is up-to-date", "62", "database is up-to-date", "27481"}},
      {"older form", Recorded("legacy-updated.txt"), {"is up to date", "51", "updated", "9876"}},
      {"capitals", "MAIN.CVD IS UP TO DATE (VERSION: 51, SIGS: 1)\nDAILY.CVD UPDATED (VERSION: 9876, SIGS: 2)\n",
       {"IS UP TO DATE", "51", "UPDATED", "9876"}},
      {"no version digits", "main.cvd is up to date (version: 51, x)\ndaily.cvd updated (version: , x)\n",
       {"is up to date", "51", "updated", ""}},
      {"another file ending", "main.cvd is up to date (version: 51, x)\ndaily.xyz updated (version: 9876, x)\n",
       {"is up to date", "51", "", ""}},
      {"an offline failure", Recorded("offline-failure.txt"), {}},
      {"nothing", "", {}},
  };
  // Each field is compared on its own, labelled with the case name, so a failure shows which field
  // and which form went wrong.
  for (const Case& c : cases) {
    const FreshclamSummary got = ParseFreshclamOutput(c.output);
    EXPECT_EQ(got.mainStatus, c.want.mainStatus) << c.what;
    EXPECT_EQ(got.mainVersion, c.want.mainVersion) << c.what;
    EXPECT_EQ(got.dailyStatus, c.want.dailyStatus) << c.what;
    EXPECT_EQ(got.dailyVersion, c.want.dailyVersion) << c.what;
  }
  // The test expects a new database when either file is reported updated. The last check has
  // main.cvd in capitals and no closing parentheses, and still counts.
  EXPECT_TRUE(ParseFreshclamOutput(Recorded("daily-updated.txt")).NewDatabase());
  EXPECT_FALSE(ParseFreshclamOutput(Recorded("up-to-date.txt")).NewDatabase());
  EXPECT_TRUE(ParseFreshclamOutput("main.cvd UPDATED (version: 1,\ndaily.cvd is up to date (version: 2,").NewDatabase());
}

// The expected text keeps the system's proxy and mirror lines and turns the CRLF ending into LF.
// It drops the system's owner, log, folder, notify and pid lines, and appends DatabaseDirectory,
// DatabaseOwner and NotifyClamd in that order.
TEST(FreshclamConfig, KeepsTheSystemLinesAndPointsAtOurFolders) {
  const std::string system =
      "# comment\nDatabaseOwner clamav\nUpdateLogFile /var/log/clamav/freshclam.log\n"
      "DatabaseDirectory /var/lib/clamav\nHTTPProxyServer proxy.example.net\nHTTPProxyPort 3128\r\n"
      "NotifyClamd /etc/clamav/clamd.conf\nPidFile /run/freshclam.pid\nDatabaseMirror database.clamav.net\n";
  // The arguments are the system text, the signature folder, the database owner and the clamd.conf
  // path.
  const std::string text = FreshclamConfigText(system, "/q/sig", "root", "/q/ClamAV/clamd.conf");
  EXPECT_THAT(text, HasSubstr("\nHTTPProxyServer proxy.example.net\nHTTPProxyPort 3128\n"));
  EXPECT_THAT(text, HasSubstr("\nDatabaseMirror database.clamav.net\n"));
  EXPECT_THAT(text, HasSubstr("\nDatabaseDirectory /q/sig\nDatabaseOwner root\nNotifyClamd /q/ClamAV/clamd.conf\n"));
  // "clamav\n" catches the system's DatabaseOwner value. The other strings catch the dropped lines
  // and the system paths.
  for (const char* gone : {"clamav\n", "UpdateLogFile", "/var/lib/clamav", "/etc/clamav", "PidFile"}) {
    EXPECT_THAT(text, Not(HasSubstr(gone)));
  }

  struct Case {
    std::string config;
    std::string host;
  };
  // Expected cases: the first DatabaseMirror wins, a PrivateMirror overrides it with scheme and
  // port removed, and a proxy server overrides both. A bracketed IPv6 address is unwrapped. A
  // commented line is ignored, which leaves database.clamav.net.
  for (const Case& c : std::vector<Case>{
           {"DatabaseMirror db.local.clamav.net\nDatabaseMirror database.clamav.net\n", "db.local.clamav.net"},
           {"DatabaseMirror a.example\nPrivateMirror https://mirror.example:8443/clamav\n", "mirror.example"},
           {"DatabaseMirror a.example\nHTTPProxyServer http://proxy.example\nHTTPProxyPort 8080\n", "proxy.example"},
           {"PrivateMirror [2001:db8::1]:80\n", "2001:db8::1"},
           {"# DatabaseMirror commented.example\n", "database.clamav.net"},
       }) {
    EXPECT_EQ(MirrorHost(c.config), c.host) << c.config;
  }
  // Loopback counts as reachable. A name under the reserved .invalid domain never resolves, so it
  // does not.
  EXPECT_TRUE(NetworkReachable("127.0.0.1"));
  EXPECT_FALSE(NetworkReachable("mirror.invalid"));
}

// ---- What a run reports ----------------------------------------------------------------

class UpdateTest : public VirusTest {
 protected:
  void SetUp() override {
    VirusTest::SetUp();
    Vars::Prefs().Set("Virus_Scanning", "On");
    // Resets the shared update countdown so no earlier test's value carries into this one.
    States::NextDATUpdate = 0;
  }

  /// A system freshclam.conf naming this mirror, for the runs to derive from.
  void SystemConfig(const std::string& mirror) {
    const fs::path file = home / "system-freshclam.conf";
    // MaxAttempts 1 lets a real freshclam give up after a single try against the mirror.
    ASSERT_TRUE(platform::WriteFileAtomic(file, "DatabaseOwner clamav\nUpdateLogFile /var/log/clamav/freshclam.log\n"
                                                "DatabaseDirectory /var/lib/clamav\nNotifyClamd /etc/clamav/clamd.conf\n"
                                                "MaxAttempts 1\nDatabaseMirror " + mirror + "\n"));
    // Points the program's lookup for the system freshclam.conf at this file, so runs derive their
    // configuration from it.
    setenv(clamd::kFreshclamConfVariable, file.c_str(), 1);
  }

  /// A fake freshclam that prints the recorded output and exits with `exitStatus`.
  void FakeOutput(const std::string& recorded, int exitStatus = 0) {
    // The fake freshclam reads its output file and exit status from these two variables, which
    // TearDown unsets.
    UseFakeBin();
    setenv("QV_FAKE_FRESHCLAM_OUTPUT", (kData / "freshclam" / recorded).c_str(), 1);
    setenv("QV_FAKE_FRESHCLAM_EXIT", std::to_string(exitStatus).c_str(), 1);
  }
};

// datVersion nullopt means DATVersionText was never written during the case. Exit status 62 with
// up-to-date output still fails, and exit 0 with offline output is only reported as
// unsynchronized.
TEST_F(UpdateTest, ARunReportsTheVersionsItsFreshclamPrinted) {
  struct Case {
    std::string recorded;
    int exitStatus;
    bool notify;
    std::string logLine;
    std::optional<std::string> datVersion;  // nullopt: left as it was
    std::string mailSubject;
  };
  const std::vector<Case> cases = {
      {"daily-updated.txt", 0, true, "ACTION: New ClamAV database installed: 62/27481", "(62/27481)",
       "[Quorvane] ClamAV Database Updated"},
      {"daily-updated.txt", 0, false, "ACTION: New ClamAV database installed: 62/27481", "(62/27481)", ""},
      {"legacy-updated.txt", 0, true, "ACTION: New ClamAV database installed: 51/9876", "(51/9876)",
       "[Quorvane] ClamAV Database Updated"},
      {"up-to-date.txt", 0, true, "ACTION: ClamAV database up to date: 62/27481", "(62/27481)", ""},
      {"up-to-date.txt", 62, true, "ERROR: ClamAV database update failed: freshclam exit status 62", std::nullopt, ""},
      // freshclam's reason: the transfer's message where it printed one.
      {"offline-failure.txt", 11, true,
       "ERROR: ClamAV database update failed: freshclam exit status 11: Couldn't connect to server", std::nullopt, ""},
      {"offline-failure.txt", 0, true, "INFO: ClamAV servers not synchronized, will try again",
       std::nullopt, ""},
  };
  // A loopback mirror passes the reachability check. With mirror.invalid, a run that nobody
  // commanded leaves no trace.
  SystemConfig("127.0.0.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded + " exit " + std::to_string(c.exitStatus));
    // Status events, mails and the notify preference are reset per case, so each case's checks see
    // only its own run.
    status->Clear();
    EmptyIncoming();
    Vars::Prefs().Set("notify_virus_updates", c.notify);
    FakeOutput(c.recorded, c.exitStatus);

    // Run returns true once it has started a run, which goes on in the background until
    // WaitForSignatureUpdate sees it end.
    ASSERT_TRUE(UpdateFreshClam::Run());
    WaitForSignatureUpdate();

    const auto log = TakeLog();
    EXPECT_TRUE(Contains(log, "INFO: Checking for new ClamAV database"));
    EXPECT_TRUE(Contains(log, c.logLine)) << ::testing::PrintToString(log);
    // The count is of whole lines equal to this text, i.e. an up-to-date report whose version is
    // empty.
    EXPECT_EQ(std::count(log.begin(), log.end(), "ACTION: ClamAV database up to date:"), 0)
        << "never up to date without a version";
    EXPECT_EQ(status->Last("DATVersionText"), c.datVersion);
    EXPECT_EQ(status->Values("MessageText").front(), "Updating ClamAV database...");
    // A failure stays in the status line, in the log line's words.
    const std::string failure = "ERROR: ClamAV database update failed: ";
    // For example "ERROR: ClamAV database update failed: freshclam exit status 62" must leave
    // "ClamAV update failed: freshclam exit status 62". Any other outcome must leave the status
    // line empty.
    EXPECT_EQ(status->Last("MessageText"),
              c.logLine.starts_with(failure) ? "ClamAV update failed: " + c.logLine.substr(failure.size()) : "");
    EXPECT_EQ(status->Last("Progress"), "hidden");
    ExpectAdminMail(c.mailSubject, c.logLine);
    // The VirusBox caption is only checked for runs that reported a version.
    if (c.datVersion) {
      EXPECT_EQ(status->Last("VirusBox"), clamd::ClamAVCaption());
    }
  }
}

TEST_F(UpdateTest, TheRealFreshclamFailsOfflineAndTheFailureIsLoggedWithItsExitStatus) {
  SystemConfig("127.0.0.1");
  // No wait follows, so the checks assume Event_Run(false) has finished the run when it returns.
  ASSERT_TRUE(UpdateFreshClam::Event_Run(false));

  const auto log = TakeLog();
  const std::string failed = "ERROR: ClamAV database update failed: freshclam exit status 11: Couldn't connect to server";
  EXPECT_TRUE(Contains(log, failed)) << ::testing::PrintToString(log);
  EXPECT_FALSE(status->Last("DATVersionText").has_value());
  EXPECT_THAT(status->Values("MessageText"),
              ElementsAre("Updating ClamAV database...", "ClamAV update failed: " + failed.substr(38)));
  EXPECT_THAT(status->Values("Progress"), ElementsAre("shown", "hidden"));

  // The configuration it ran with: the system's lines, our folders, owner-only,
  // in a folder that only the program's user may change (freshclam parses it
  // as root); so is the clamd.conf it reads.
  struct stat info {};
  // stat follows links for the file. The folders below use lstat, so a symlinked folder fails the
  // S_ISDIR check.
  ASSERT_EQ(::stat(FreshclamConfigPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  for (const fs::path& path : {FreshclamConfigPath().parent_path(), clamd::ConfigPath().parent_path()}) {
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    // The folders must carry no group or other write bit (mask 022).
    EXPECT_EQ(info.st_mode & 022, 0u);
    EXPECT_NE(path, clamd::DaemonFolder());
  }
  const std::string config = intaketest::ReadText(FreshclamConfigPath());
  EXPECT_THAT(config, HasSubstr("\nDatabaseMirror 127.0.0.1\n"));
  EXPECT_THAT(config, HasSubstr("\nDatabaseDirectory " + signatures.string() + "\n"));
  EXPECT_THAT(config, HasSubstr("\nNotifyClamd " + clamd::ConfigPath().string() + "\n"));
  EXPECT_THAT(config, Not(HasSubstr("UpdateLogFile")));
  EXPECT_FALSE(UpdateFreshClam::InProgress());
}

// With an unreachable mirror, neither the automatic run nor the startup run writes a log line, a
// status event or a configuration file.
TEST_F(UpdateTest, WithTheMirrorOutOfReachARunLeavesNoTraceUnlessTheAdministratorAskedForIt) {
  SystemConfig("mirror.invalid");
  ASSERT_TRUE(UpdateFreshClam::Run());
  WaitForSignatureUpdate();
  clamd::initial_freshclam();
  EXPECT_THAT(TakeLog(), IsEmpty());
  EXPECT_THAT(status->Events(), IsEmpty());
  EXPECT_FALSE(fs::exists(FreshclamConfigPath()));

  // Commanded: the real freshclam runs and says why it cannot update.
  ASSERT_TRUE(UpdateFreshClam::Run(true));
  WaitForSignatureUpdate();
  const auto log = TakeLog();
  const auto failed = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("ERROR: ClamAV database update failed: freshclam exit status ");
  });
  ASSERT_NE(failed, log.end()) << ::testing::PrintToString(log);
  // Looks for ": " after "exit status", i.e. freshclam's reason appended to the status.
  EXPECT_NE(failed->find(": ", failed->find("exit status")), std::string::npos) << "with freshclam's reason: " << *failed;
  EXPECT_EQ(status->Last("MessageText"), "ClamAV update failed: " + failed->substr(38));
}

TEST_F(UpdateTest, AHungFreshclamIsKilledAtTheTimeLimitAndOnlyOneUpdateRunsAtATime) {
  SystemConfig("127.0.0.1");
  // No output file is set, so the fake freshclam is left running and the run only ends at the time
  // limit.
  UseFakeBin();
  ASSERT_TRUE(UpdateFreshClam::Run());
  // The fake notes its pid in the fake-pids file once it runs, so the run has truly started before
  // the second attempts.
  ASSERT_TRUE(WaitFor([&] { return FakePids().size() == 1; }));
  EXPECT_TRUE(UpdateFreshClam::InProgress());
  EXPECT_FALSE(UpdateFreshClam::Run()) << "a second run while one is going";
  EXPECT_FALSE(UpdateFreshClam::Event_Run(true));

  // Each poll moves the test clock 10 seconds until the run's time limit kills freshclam and
  // InProgress turns false.
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(std::chrono::seconds(10));
    return !UpdateFreshClam::InProgress();
  }));
  WaitForSignatureUpdate();

  EXPECT_FALSE(platform::ProcessExists(FakePids()[0]));
  const auto log = TakeLog();
  EXPECT_TRUE(Contains(log, "INFO: A ClamAV database update is already running"));
  EXPECT_TRUE(Contains(log, "ERROR: Freshclam timed out contacting ClamAV servers"));
  // A timeout leaves the status line empty, unlike the failures above, which keep their reason
  // there.
  EXPECT_EQ(status->Last("MessageText"), "");
  EXPECT_EQ(status->Last("Progress"), "hidden");
  EXPECT_FALSE(status->Last("DATVersionText").has_value());
}

TEST_F(UpdateTest, TheStartupRunReportsLikeTheOthers) {
  SystemConfig("127.0.0.1");
  FakeOutput("up-to-date.txt");
  // No wait follows, so the checks assume initial_freshclam has run and reported by its return.
  clamd::initial_freshclam();
  EXPECT_TRUE(Contains(TakeLog(), "ACTION: ClamAV database up to date: 62/27481"));
  EXPECT_EQ(status->Last("DATVersionText"), "(62/27481)");
}

// ---- The hourly countdown ------------------------------------------------------------

TEST_F(UpdateTest, TheCountdownStartsAnUpdateEveryIntervalWhenAutoUpdateIsOn) {
  // An unreachable mirror ends each run at once, so the countdown alone decides which actions
  // start one.
  SystemConfig("mirror.invalid");  // runs that end at once
  struct Case {
    std::string autoUpdate;
    int32_t interval;
    int actions;
    std::vector<int> startedAt;  // the actions (1-based) that start a run
  };
  // An interval of 1 or less starts a run on every action. "on" in lower case counts as on. An
  // interval of 3 starts at actions 1, 4 and 7, and Off never starts one.
  const std::vector<Case> cases = {
      {"On", 1, 3, {1, 2, 3}},
      {"On", 0, 3, {1, 2, 3}},
      {"On", -2, 3, {1, 2, 3}},
      {"on", 3, 7, {1, 4, 7}},
      {"Off", 3, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.autoUpdate + " every " + std::to_string(c.interval));
    States::NextDATUpdate = 0;
    Vars::Prefs().Set("AutoUpdate", c.autoUpdate);
    Vars::Prefs().Set("update_interval_dat", c.interval);
    std::vector<int> started;
    for (int action = 1; action <= c.actions; ++action) {
      // Event_Run returns true only when this action started a run.
      if (UpdateDispatcher::Event_Run()) started.push_back(action);
      WaitForSignatureUpdate();
    }
    EXPECT_EQ(started, c.startedAt);
  }
}

TEST_F(UpdateTest, TheHourlyTimerRunsTheCountdownAndTheBayesSyncWhenSpamScanningIsOn) {
  SystemConfig("mirror.invalid");
  int syncs = 0;
  // The hook captures the local counter by reference, so it is cleared before the test returns.
  Services::BayesSync.Set([&] { ++syncs; });
  UpdateTimer::Attach();
  Setup::UpdateTrigger.SetEnabled(true);
  Vars::Prefs().Set("AutoUpdate", "Off");
  Vars::Prefs().Set("update_interval_dat", int32_t{2});
  // A countdown of 2 with AutoUpdate off lets the test see the decrement and then the reset
  // without starting any run.
  States::NextDATUpdate = 2;

  Vars::Prefs().Set("Spam_Scanning", "On");
  // Fire runs the attached action directly, so its effects can be checked right after it.
  Setup::UpdateTrigger.Fire();
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(States::NextDATUpdate, 1);
  Vars::Prefs().Set("Spam_Scanning", "off");
  Setup::UpdateTrigger.Fire();
  EXPECT_EQ(syncs, 1);
  // Going from 1, the countdown runs out and is set back to update_interval_dat, which is 2.
  EXPECT_EQ(States::NextDATUpdate, 2) << "the countdown ran out and was reset";

  // Disabling the trigger and dropping its action and the hook keeps later tests from reaching
  // this test's counter.
  Setup::UpdateTrigger.SetEnabled(false);
  Setup::UpdateTrigger.SetAction(nullptr);
  Services::BayesSync.Set(nullptr);
}

}  // namespace
}  // namespace virustest
