// Virus scanning against the program's own clamd on the test signatures: the
// verdict of clamdscan's line and exit status, the routes of clean, infected
// and failed scans, the time-out and requeue path with a clamdscan that hangs,
// and a batch dropped by the mail-server stand-in scanned end to end.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "intake/message_module.h"
#include "intake/process_waiting.h"
#include "platform/fork_store.h"
#include "virus_fixture.h"
#include "../support/listener.h"

namespace virustest {
namespace {

using Kind = ScanVerdict::Kind;

// ---- The verdict ---------------------------------------------------------------------

TEST(ParseVirusResult, ReadsTheLineOfThisFileTogetherWithTheExitStatus) {
  struct Case {
    const char* what;
    std::string output;
    int exitStatus;
    ScanVerdict want;
  };
  const fs::path file = "/q/Temp/msg 1";
  const std::vector<Case> cases = {
      {"clean", "/q/Temp/msg 1: OK\n", 0, {Kind::Clean, "OK"}},
      {"clean, CR LF", "/q/Temp/msg 1: OK\r\n", 0, {Kind::Clean, "OK"}},
      {"infected", "/q/Temp/msg 1: Win.Test.EICAR_HDB-1 FOUND\n", 1, {Kind::Infected, "Win.Test.EICAR_HDB-1"}},
      {"a name that begins with OK is a virus", "/q/Temp/msg 1: OK.Quorvane.Marker.UNOFFICIAL FOUND\n", 1,
       {Kind::Infected, "OK.Quorvane.Marker.UNOFFICIAL"}},
      {"a virus called ERROR is still a virus", "/q/Temp/msg 1: ERROR FOUND\n", 1, {Kind::Infected, "ERROR"}},
      {"a virus called TIMEDOUT is still a virus", "/q/Temp/msg 1: timedout FOUND\n", 1, {Kind::Infected, "timedout"}},
      {"ClamAV's own scan time limit is a time-out",
       "/q/Temp/msg 1: Heuristics.Limits.Exceeded.MaxScanTime FOUND\n", 1, {Kind::TimedOut, "TIMEDOUT"}},
      {"its nesting limit stays a virus", "/q/Temp/msg 1: Heuristics.Limits.Exceeded.MaxRecursion FOUND\n", 1,
       {Kind::Infected, "Heuristics.Limits.Exceeded.MaxRecursion"}},
      {"its file count limit stays a virus", "/q/Temp/msg 1: Heuristics.Limits.Exceeded.MaxFiles FOUND\n", 1,
       {Kind::Infected, "Heuristics.Limits.Exceeded.MaxFiles"}},
      {"only this file's line counts", "/q/Temp/other: OK\n/q/Temp/msg 1: Bad.Thing FOUND\n", 1,
       {Kind::Infected, "Bad.Thing"}},
      {"another file's OK", "/q/Temp/other: OK\n", 0, {}},
      {"the path inside another line", "x/q/Temp/msg 1: OK\n", 0, {}},
      {"OK with an error status", "/q/Temp/msg 1: OK\n", 2, {}},
      {"FOUND with a clean status", "/q/Temp/msg 1: Bad.Thing FOUND\n", 0, {}},
      {"FOUND without a name", "/q/Temp/msg 1:  FOUND\n", 1, {}},
      {"daemon unreachable",
       "ERROR: Could not connect to clamd on LocalSocket /q/ClamAV/clamd.socket: No such file or directory\n", 2, {}},
      {"empty output", "", 2, {}},
      {"killed", "", -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VirusScanThread::ParseVirusResult(c.output, file, c.exitStatus), c.want) << c.what;
  }
  // A path holding a line break is still found whole.
  EXPECT_EQ(VirusScanThread::ParseVirusResult("/q/a\nb: OK\n", "/q/a\nb", 0), (ScanVerdict{Kind::Clean, "OK"}));
}

// ---- Routes against the real daemon ---------------------------------------------------

std::string Where(const std::string& name) {
  auto has = [&](const fs::path& folder) { return fs::exists(folder / name); };
  auto forkOf = [&](const fs::path& folder) { return fs::exists(platform::ForkPath(folder / name)); };
  std::string where;
  if (has(Folders::IncomingMailFolder())) where += std::string("Incoming") + (forkOf(Folders::IncomingMailFolder()) ? "+fork " : " ");
  if (has(Folders::QuarantinedFolder())) where += std::string("Quarantined") + (forkOf(Folders::QuarantinedFolder()) ? "+fork " : " ");
  if (has(Folders::QVTempFolder())) where += std::string("Temp") + (forkOf(Folders::QVTempFolder()) ? "+fork " : " ");
  return where.empty() ? "gone" : platform::Trim(where);
}

TEST_F(VirusTest, EachVerdictTakesItsRouteWithItsCountersLogLineAndMail) {
  struct Case {
    std::string name;
    std::string data;
    std::string action;
    std::string spamScanning;
    bool exemptSpam;
    std::string where;       // Where() afterwards
    bool spamQueued;
    std::string logLine;     // the line that must be written
    std::string mailSubject; // "" when no mail
  };
  const std::string origin = " from sender@example.org at 192.0.2.7 for user@example.com";
  const std::vector<Case> cases = {
      {"clean-off", intaketest::kPlainMessage, "Quarantine", "Off", false, "Incoming+fork", false,
       "VIRUS OK: From sender@example.org at 192.0.2.7 for user@example.com (Message clean-off)", ""},
      {"clean-on", intaketest::kPlainMessage, "Quarantine", "On", false, "Temp+fork", true,
       "VIRUS OK: From sender@example.org at 192.0.2.7 for user@example.com (Message clean-on)", ""},
      {"clean-exempt", intaketest::kPlainMessage, "Quarantine", "On", true, "Incoming+fork", false,
       "VIRUS OK: From sender@example.org at 192.0.2.7 for user@example.com (Message clean-exempt)", ""},
      {"infected-q", InfectedMessage(), "Quarantine", "On", false, "Quarantined+fork", false,
       std::string("INFECTED: ") + kMarkerName + origin + " (Message infected-q) QUARANTINED.",
       "[Quorvane] Infected Mail Found"},
      {"infected-d", InfectedMessage(), "delete", "On", false, "gone", false,
       std::string("INFECTED: ") + kMarkerName + origin + " (Message infected-d) DELETED.",
       "[Quorvane] Infected Mail Found"},
      {"infected-k", InfectedMessage(), "Keep", "On", false, "Temp+fork", false,
       std::string("INFECTED: ") + kMarkerName + origin + " (Message infected-k)", "[Quorvane] Infected Mail Found"},
      {"ok-named", InfectedMessage(kOkNamedMarker), "QUARANTINE", "Off", false, "Quarantined+fork", false,
       std::string("INFECTED: ") + kOkNamedMarkerName + origin + " (Message ok-named) QUARANTINED.",
       "[Quorvane] Infected Mail Found"},
  };
  StartDaemon();
  Vars::Prefs().Set("notify_infected", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counts::InitializeCounts();
    Vars::SpamQueue.Clear();
    EmptyIncoming();
    Vars::Prefs().Set("Infected_Action", c.action);
    Vars::Prefs().Set("Spam_Scanning", c.spamScanning);
    Counts::VirusQueuedTotal = 1;

    VirusScanThread worker;
    worker.ThisMessage = TempMessage(c.name, c.data);
    worker.ThisMessage->ExemptSpam = c.exemptSpam;
    worker.Event_Run();

    EXPECT_EQ(worker.ThisMessage, nullptr);
    EXPECT_EQ(Where(c.name), c.where);
    EXPECT_EQ(Vars::SpamQueue.Size(), c.spamQueued ? 1u : 0u);
    EXPECT_EQ(Counts::SpamQueuedTotal, c.spamQueued ? 1 : 0);
    EXPECT_EQ(Counts::SpamSkippedTotal, c.exemptSpam ? 1 : 0);
    EXPECT_EQ(Counts::VirusQueuedTotal, 0);
    EXPECT_EQ(Counts::VirusScannedTotal, 1);
    EXPECT_EQ(Counts::InfectedTotal, c.mailSubject.empty() ? 0 : 1);
    EXPECT_EQ(Counts::DeliveredTotal, 0);
    const auto log = TakeLog();
    EXPECT_TRUE(Contains(log, c.logLine)) << ::testing::PrintToString(log);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("INFECTED: "); }),
              c.mailSubject.empty() ? 0 : 1);
    ExpectAdminMail(c.mailSubject, c.logLine);
    if (c.spamQueued) {
      EXPECT_EQ(Vars::SpamQueue.TakeFirst()->VirusResult, "OK");
    }
  }
}

TEST_F(VirusTest, AScannerErrorPassesTheMessageOnAsCleanWithItsLineAndMail) {
  StartDaemon();
  clamd::clamd_stop();
  ASSERT_EQ(clamd::clamd_IsRunning(), 0);
  Vars::Prefs().Set("Spam_Scanning", "Off");
  Vars::Prefs().Set("notify_virus_errors", true);
  Counts::VirusQueuedTotal = 1;

  VirusScanThread worker;
  worker.ThisMessage = TempMessage("while-down", InfectedMessage());
  worker.Event_Run();

  EXPECT_EQ(Where("while-down"), "Incoming+fork");
  EXPECT_EQ(Counts::VirusScannedTotal, 1);
  EXPECT_EQ(Counts::InfectedTotal, 0);
  const std::string line = "ERROR: ERROR: Could not connect to clamd on LocalSocket " + clamd::SocketPath().string();
  const std::string named = " (Message while-down)";
  const auto log = TakeLog();
  EXPECT_TRUE(Contains(log, line));
  EXPECT_TRUE(Contains(log, named)) << "the line names the message";
  ExpectAdminMail("[Quorvane] Virus Scanner Error", line);

  // The restart command brings scanning back.
  clamd::clamd_restart();
  ASSERT_NE(clamd::clamd_IsRunning(), 0);
  worker.ThisMessage = TempMessage("after-restart", InfectedMessage());
  worker.Event_Run();
  EXPECT_EQ(Where("after-restart"), "Quarantined+fork");
  EXPECT_EQ(Counts::InfectedTotal, 1);
}

TEST_F(VirusTest, AFileThatCannotBeQuarantinedStaysInTempAndTheLineSaysSo) {
  StartDaemon();
  // A file of that name already in quarantine is never replaced.
  platform::WriteFileAtomic(Folders::QuarantinedFolder() / "twin", "an earlier message");
  VirusScanThread worker;
  worker.ThisMessage = TempMessage("twin", InfectedMessage());
  worker.Event_Run();
  EXPECT_EQ(Where("twin"), "Quarantined Temp+fork");
  EXPECT_EQ(intaketest::ReadText(Folders::QuarantinedFolder() / "twin"), "an earlier message");
  EXPECT_TRUE(Contains(TakeLog(), std::string("INFECTED: ") + kMarkerName +
                                      " from sender@example.org at 192.0.2.7 for user@example.com (Message twin) "
                                      "NOT QUARANTINED: the file could not be moved and stays in " +
                                      Folders::QVTempFolder().string() + "."));
}

TEST_F(VirusTest, AKilledDaemonIsStartedAgainAndTheVirusesSentMeanwhileAreQuarantined) {
  Vars::Prefs().Set("Spam_Scanning", "Off");
  Vars::Prefs().Set("notify_virus_errors", true);
  StartDaemon();
  dispatcher.Run();
  MessageModule::HandToVirusQueue(TempMessage("before", InfectedMessage()));
  ASSERT_TRUE(WaitFor([] { return Counts::InfectedTotal == 1; }));

  const int32_t killed = clamd::clamd_IsRunning();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !platform::ProcessExists(killed) || platform::ProcessName(killed) != "clamd"; }));
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "after-" + std::to_string(i);
    MessageModule::HandToVirusQueue(TempMessage(name, i % 2 ? InfectedMessage() : std::string(intaketest::kPlainMessage)));
  }
  ASSERT_TRUE(WaitFor([] { return Counts::VirusQueuedTotal == 0 && platform::FolderItems(Folders::QVTempFolder()).empty(); },
                      std::chrono::seconds(60)));
  dispatcher.Stop();
  // A worker that a pass started before the recovery began may scan with the
  // new daemon before the recovery has logged and mailed that it runs again.
  ASSERT_TRUE(clamd::AwaitRecovery(std::chrono::seconds(120)));

  const int32_t again = clamd::clamd_IsRunning();
  EXPECT_NE(again, 0);
  EXPECT_NE(again, killed);
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "after-" + std::to_string(i);
    EXPECT_EQ(Where(name), i % 2 ? "Quarantined+fork" : "Incoming+fork") << name;
  }
  EXPECT_EQ(Counts::InfectedTotal, 4);
  EXPECT_EQ(Counts::VirusScannedTotal, 7) << "each message counted once";
  const auto log = TakeLog();
  auto count = [&](const std::string& start) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_EQ(count("ERROR: The ClamAV daemon has stopped (killed by signal 9); virus scans wait"), 1);
  // Under load the first start of the daemon can fail and the next one bring it back.
  EXPECT_EQ(count("INFO: The ClamAV daemon runs again (restart attempt "), 1) << testing::PrintToString(log);
  EXPECT_EQ(count("ERROR: ERROR: "), 0) << "no scan was passed on as an error";
  std::vector<std::string> subjects;
  for (const AdminMail& mail : AdminMails()) subjects.push_back(mail.subject);
  EXPECT_EQ(subjects, std::vector<std::string>(2, "[Quorvane] Virus Scanner Error"));
}

// A refused connection that a scan meets is no outage of the daemon running
// now when the scan had the socket of the daemon before it, and the end of a
// killed daemon is told as that end, never as a socket left without a listener.
TEST_F(VirusTest, ARefusalThroughTheSocketOfAnEarlierOrAKilledDaemonIsToldAsItsEnd) {
  Vars::Prefs().Set("Spam_Scanning", "Off");
  StartDaemon();
  const uint64_t first = clamd::DaemonGeneration();
  const platform::CheckedSocket earlier = clamd::ScanSocket();
  ASSERT_TRUE(earlier.descriptor.valid());
  clamd::clamd_restart();
  const int32_t restarted = clamd::clamd_IsRunning();
  ASSERT_NE(restarted, 0);
  EXPECT_TRUE(clamd::ConnectionRefused(earlier, first));
  EXPECT_TRUE(clamd::DaemonLost(first)) << "the scan is requeued";
  EXPECT_FALSE(clamd::Recovering());
  EXPECT_EQ(clamd::clamd_IsRunning(), restarted) << "the daemon started since was restarted";

  // A killed daemon's socket refuses a moment before the daemon has ended,
  // and the refusal waits that moment out in real time: on the fixture's
  // clock, whose sleeps return at once, a busy machine would let the wait end
  // first.
  platform::SetClock(nullptr);
  const uint64_t second = clamd::DaemonGeneration();
  const platform::CheckedSocket current = clamd::ScanSocket();
  ASSERT_EQ(::kill(restarted, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return platform::ConnectChecked(current.descriptor.get(), std::chrono::seconds(1)).Refused(); }));
  EXPECT_TRUE(clamd::ConnectionRefused(current, second));
  EXPECT_TRUE(clamd::DaemonLost(second));
  ASSERT_TRUE(clamd::AwaitRecovery(std::chrono::seconds(120)));
  EXPECT_NE(clamd::clamd_IsRunning(), 0);
  const auto log = TakeLog();
  EXPECT_TRUE(Contains(log, "ERROR: The ClamAV daemon has stopped (killed by signal 9); virus scans wait while it is "
                            "restarted"))
      << testing::PrintToString(log);
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("could not be connected") != std::string::npos;
  })) << testing::PrintToString(log);
}

TEST_F(VirusTest, NothingButTheDaemonsOwnSocketIsConnectedAndTheMessageWaitsForItsNewSocket) {
  Vars::Prefs().Set("Spam_Scanning", "Off");
  StartDaemon();
  // What the daemon's user could put at its socket's place: a link to a
  // socket only root may reach, and (as root) root's own listener.
  testsupport::Listener closed(home / "root-only", "root.sock");
  for (const testsupport::SocketSwap& c : testsupport::SocketSwaps(closed)) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.what);
    const int32_t before = clamd::clamd_IsRunning();
    ASSERT_NE(before, 0);
    const std::unique_ptr<testsupport::Listener> placed = c.put(clamd::SocketPath());
    Counts::VirusQueuedTotal = 1;
    const std::string name = std::string("past-") + c.what;
    {
      VirusScanThread worker;
      worker.ThisMessage = TempMessage(name, InfectedMessage());
      worker.Event_Run();
    }
    EXPECT_EQ(closed.Heard(), 0) << "the listener behind the link heard nothing";
    if (placed) {
      EXPECT_EQ(placed->Heard(), 0) << "root's socket heard nothing";
    }
    EXPECT_EQ(Where(name), "Temp+fork") << "the message waits";
    // The restart makes the socket anew, and the message is scanned then.
    ASSERT_TRUE(clamd::AwaitRecovery(std::chrono::seconds(120)));
    const auto log = TakeLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
                return line.starts_with("ERROR: " + clamd::SocketPath().string() + c.named);
              }),
              1)
        << testing::PrintToString(log);
    EXPECT_FALSE(Contains(log, "passed on without a virus scan"));
    EXPECT_NE(clamd::clamd_IsRunning(), 0);
    EXPECT_NE(clamd::clamd_IsRunning(), before);
    EXPECT_EQ(platform::InspectItem(clamd::SocketPath()).kind, platform::ItemKind::Socket);
    std::shared_ptr<Message> requeued = Vars::VirusQueue.TakeFirst();
    ASSERT_NE(requeued, nullptr);
    VirusScanThread worker;
    worker.ThisMessage = requeued;
    worker.Event_Run();
    EXPECT_EQ(Where(name), "Quarantined+fork");
  }
  EXPECT_EQ(closed.Heard(), 0);
}

// A daemon whose socket stays deaf through its restarts (the stand-in binds it
// and never listens) is an outage like a daemon that does not start: its
// recovery's restarts are paced and bounded, a scan during the rest after the
// recovery failed restarts nothing, and the message that met the deaf socket
// waits until the daemon is back and is scanned then.
TEST_F(VirusTest, ASocketThatStaysDeafRestartsTheDaemonOnlyAsARecoveryAllows) {
  Vars::Prefs().Set("Spam_Scanning", "Off");
  UseDeafSbin();
  StartDaemon();
  ASSERT_EQ(FakePids().size(), 1u);
  const auto scan = [this](const std::string& name, const std::string& data) {
    Counts::VirusQueuedTotal = 1;
    VirusScanThread worker;
    worker.ThisMessage = TempMessage(name, data);
    worker.Event_Run();
  };
  const uint32_t before = clock.Ticks();
  scan("waits", InfectedMessage());
  ASSERT_TRUE(clamd::AwaitRecovery(std::chrono::seconds(120)));
  EXPECT_EQ(FakePids().size(), 1u + clamd::kRecoveryAttempts) << "one launch for each restart attempt";
  for (const pid_t pid : FakePids()) EXPECT_FALSE(platform::ProcessExists(pid)) << "a deaf daemon is stopped";
  EXPECT_GE((clock.Ticks() - before) / 60, uint32_t{5 + 10 + 20 + 40}) << "the attempts are paced";
  EXPECT_EQ(Where("waits"), "Temp+fork");
  LogModule::Flush();
  const std::string log = platform::ReadWholeFile(LogModule::LogFilePath()).value_or("");
  const std::string refused =
      "ERROR: " + clamd::SocketPath().string() + " could not be connected: Connection refused; nothing of the ClamAV "
      "daemon listens there";
  for (const std::string& line : {
           refused + ". The daemon is restarted to make it anew; virus scans wait meanwhile\n",
           refused + "; the daemon was stopped.\n",
           std::string("It is started again in 5 seconds (restart attempt 1 of 5).\n"),
           std::string("It is started again in 40 seconds (restart attempt 4 of 5).\n"),
           std::string("Restart attempt 5 of 5.\n"),
           std::string("ERROR: The ClamAV daemon could not be restarted after 5 attempts; messages are passed on "
                       "unscanned until it runs again, and it is started again in 600 seconds\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("INFO: The ClamAV daemon runs again"), std::string::npos) << log;
  const auto lines = TakeLog();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.starts_with(refused); }),
            1 + clamd::kRecoveryAttempts)
      << testing::PrintToString(lines);

  // During the rest a scan that meets the deaf socket restarts nothing, and
  // its message goes on as after any recovery that failed.
  clock.Advance(clamd::kRecoveryRetryAfter - std::chrono::seconds(1));
  scan("meanwhile", intaketest::kPlainMessage);
  clamd::WatchDaemon();
  EXPECT_FALSE(clamd::Recovering());
  EXPECT_EQ(FakePids().size(), 1u + clamd::kRecoveryAttempts);
  EXPECT_EQ(Where("meanwhile"), "Incoming+fork");
  EXPECT_TRUE(Contains(TakeLog(), "SKIPPED: Message meanwhile from sender@example.org at 192.0.2.7 for "
                                  "user@example.com was passed on without a virus scan (the scanner failed)"));

  // After it the watcher's recovery brings the real daemon back, and the
  // message that waited is scanned.
  unsetenv(clamd::kSbinVariable);
  clock.Advance(std::chrono::seconds(2));
  clamd::WatchDaemon();
  ASSERT_TRUE(WaitFor([] { return clamd::clamd_IsRunning() != 0 && !clamd::Recovering(); }));
  const auto back = TakeLog();
  EXPECT_TRUE(std::any_of(back.begin(), back.end(), [](const std::string& line) {
    return line.starts_with("INFO: The ClamAV daemon runs again (restart attempt ");
  })) << testing::PrintToString(back);
  std::shared_ptr<Message> waiting = Vars::VirusQueue.TakeFirst();
  ASSERT_NE(waiting, nullptr);
  ASSERT_EQ(waiting->MessageFile.filename(), "waits");
  Counts::VirusQueuedTotal = 1;
  VirusScanThread worker;
  worker.ThisMessage = waiting;
  worker.Event_Run();
  EXPECT_EQ(Where("waits"), "Quarantined+fork");
}

// ---- Size limits ---------------------------------------------------------------------

TEST(ClamdLimits, AtLeastTheSettingAndClamAVsDefaultsAtMostItsLargest) {
  struct Case {
    int64_t setting;
    int64_t file;
    int64_t scan;
  };
  const int64_t mb = 1024 * 1024;
  const std::vector<Case> cases = {
      {0, clamd::kLargestFileSize, clamd::kLargestScanSize},  // "Unlimited"
      {5242880, 100 * mb, 400 * mb},
      {200 * mb, 200 * mb, 400 * mb},
      {1000 * mb, 1000 * mb, 1000 * mb},
  };
  for (const Case& c : cases) {
    const clamd::SizeLimits limits = clamd::LimitsFor(c.setting);
    EXPECT_EQ(limits.file, c.file) << c.setting;
    EXPECT_EQ(limits.scan, c.scan) << c.setting;
  }
}

// A message ClamAV would not read whole is never called clean: one larger than
// its largest file ("Unlimited"), written sparse, is passed on unscanned with
// a level-1 line; a scan ClamAV broke off at a limit is no virus and no clean
// verdict either.
TEST_F(VirusTest, AMessageClamAVWouldNotReadWholeIsSkippedNeverClean) {
  Vars::Prefs().Set("Spam_Scanning", "Off");
  Vars::Prefs().Set("MaxScanSize", int32_t{0});
  Vars::Prefs().Set("Logging_Level", int32_t{1});
  StartDaemon();
  const std::string config = intaketest::ReadText(clamd::ConfigPath());
  for (const std::string& line : {"MaxFileSize " + std::to_string(clamd::kLargestFileSize),
                                  "StreamMaxLength " + std::to_string(clamd::kLargestFileSize),
                                  "MaxScanSize " + std::to_string(clamd::kLargestScanSize), std::string("AlertExceedsMax yes")}) {
    EXPECT_NE(config.find("\n" + line + "\n"), std::string::npos) << line;
  }
  const std::string head = "X-Spam-Status: No, score=-9.9 required=5.0\r\n" + virustest::InfectedMessage() +
                           "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
  auto big = TempMessage("big", head);
  fs::resize_file(big->MessageFile, clamd::kLargestFileSize + 1);  // sparse
  Counts::VirusQueuedTotal = 1;
  VirusScanThread worker;
  worker.ThisMessage = big;
  worker.Event_Run();
  EXPECT_EQ(Where("big"), "Incoming+fork");
  EXPECT_EQ(Counts::InfectedTotal, 0);
  EXPECT_EQ(Counts::VirusSkippedTotal, 1);
  EXPECT_EQ(Counts::VirusScannedTotal, 0);
  EXPECT_EQ(Counts::VirusQueuedTotal, 0);

  UseFakeBin();
  PlaceDaemonSocket();
  worker.ThisMessage = TempMessage("limited", "QV-FAKE-VERDICT: Heuristics.Limits.Exceeded.MaxScanSize\r\n" +
                                                  std::string(intaketest::kPlainMessage));
  Counts::VirusQueuedTotal = 1;
  worker.Event_Run();
  EXPECT_EQ(Where("limited"), "Incoming+fork");
  EXPECT_EQ(Counts::InfectedTotal, 0);
  EXPECT_EQ(Counts::VirusSkippedTotal, 2);

  const auto log = TakeLog();
  EXPECT_TRUE(Contains(log, "SKIPPED: Message big from sender@example.org at 192.0.2.7 for user@example.com was passed "
                            "on without a virus scan (" + std::to_string(clamd::kLargestFileSize + 1) +
                                " bytes, larger than the " + std::to_string(clamd::kLargestFileSize) +
                                " bytes ClamAV scans)"))
      << testing::PrintToString(log);
  EXPECT_TRUE(Contains(log, "SKIPPED: Message limited from sender@example.org at 192.0.2.7 for user@example.com was "
                            "passed on without a virus scan (ClamAV stopped at its limits: "
                            "Heuristics.Limits.Exceeded.MaxScanSize)"))
      << testing::PrintToString(log);
  for (const std::string& line : log) {
    EXPECT_FALSE(line.starts_with("VIRUS OK") || line.starts_with("INFECTED")) << line;
  }
}

// ClamAV breaks a scan off at its own time limit when the machine is slow,
// whatever the message holds: that answer is the scan's time-out, whatever
// our own limit is (none, or longer than ClamAV's). The message is requeued
// and at last passed on with the time-out's lines, never quarantined or
// deleted as a virus; ClamAV's limits on the message's shape stay a virus.
TEST_F(VirusTest, ClamAVsOwnScanTimeLimitIsATimeOutNeverAVirus) {
  UseFakeBin();
  PlaceDaemonSocket();
  Vars::Prefs().Set("Spam_Scanning", "Off");
  Vars::Prefs().Set("Infected_Action", "Delete");
  const std::string origin = " from sender@example.org at 192.0.2.7 for user@example.com";
  struct Case {
    std::string name;
    int32_t timeout;  // VirusTimeout
    std::string verdict;
    bool timedOut;
  };
  for (const Case& c : {Case{"unlimited", 0, "Heuristics.Limits.Exceeded.MaxScanTime", true},
                        Case{"longer", 300, "Heuristics.Limits.Exceeded.MaxScanTime", true},
                        Case{"files", 0, "Heuristics.Limits.Exceeded.MaxFiles", false}}) {
    SCOPED_TRACE(c.name);
    Counts::InitializeCounts();
    Vars::Prefs().Set("VirusTimeout", c.timeout);
    VirusScanThread worker;
    worker.ThisMessage = TempMessage(c.name, "QV-FAKE-VERDICT: " + c.verdict + "\r\n" + intaketest::kPlainMessage);
    Counts::VirusQueuedTotal = 1;
    worker.Event_Run();
    if (!c.timedOut) {
      EXPECT_EQ(Where(c.name), "gone");
      EXPECT_EQ(Counts::InfectedTotal, 1);
      EXPECT_TRUE(Contains(TakeLog(), "INFECTED: " + c.verdict + origin + " (Message " + c.name + ") DELETED."));
      continue;
    }
    // The first time: requeued, like a scan our own limit ended.
    EXPECT_EQ(Where(c.name), "Temp+fork");
    ASSERT_EQ(Vars::VirusQueue.Size(), 1u);
    std::shared_ptr<Message> again = Vars::VirusQueue.TakeFirst();
    EXPECT_EQ(again->ScanAttempts, 1);
    EXPECT_EQ(again->VirusResult, "TIMEDOUT");
    EXPECT_TRUE(Contains(TakeLog(), "ClamAV timed out on message " + c.name +
                                        ".  Message requeued for scanning (attempt 1)."));
    // After the last attempt: passed on, with the time-out's lines.
    again->ScanAttempts = 6;
    worker.ThisMessage = again;
    worker.Event_Run();
    EXPECT_EQ(Where(c.name), "Incoming+fork");
    const auto log = TakeLog();
    EXPECT_TRUE(Contains(log, "TIMEDOUT: ClamAV timed out (" + std::to_string(c.timeout) + " secs) on message " +
                                  c.name + origin))
        << testing::PrintToString(log);
    EXPECT_TRUE(Contains(log, "SKIPPED: Message " + c.name + origin +
                                  " was passed on without a virus scan (ClamAV timed out on every attempt)"));
    for (const std::string& line : log) EXPECT_FALSE(line.starts_with("INFECTED")) << line;
    EXPECT_EQ(Counts::InfectedTotal, 0);
    EXPECT_EQ(Counts::VirusScannedTotal, 0);
    EXPECT_EQ(Vars::VirusQueue.Size(), 0u);
    EmptyIncoming();
  }
}

// ClamAV names its own limits exactly as below (seen from clamd 1.4 with
// AlertExceedsMax: "Heuristics.Limits.Exceeded.MaxFileSize FOUND"); a
// signature of another database that is named like one gets ".UNOFFICIAL"
// after it. Only the whole name is a limit: anything longer is a virus.
TEST_F(VirusTest, ALimitIsKnownByItsWholeNameAndAnythingLongerIsAVirus) {
  UseFakeBin();
  PlaceDaemonSocket();
  Vars::Prefs().Set("Spam_Scanning", "Off");
  Vars::Prefs().Set("Infected_Action", "Delete");
  enum class Route { TimedOut, Unscanned, Infected };
  struct Case {
    std::string verdict;
    Route route;
  };
  const std::vector<Case> cases = {
      {"Heuristics.Limits.Exceeded.MaxScanTime", Route::TimedOut},
      {"Heuristics.Limits.Exceeded.MaxScanTimeFake.Trojan", Route::Infected},
      {"Heuristics.Limits.Exceeded.MaxScanTime.UNOFFICIAL", Route::Infected},
      {"Heuristics.Limits.Exceeded.MaxFileSize", Route::Unscanned},
      {"Heuristics.Limits.Exceeded.MaxFileSizeEvil", Route::Infected},
      {"Heuristics.Limits.Exceeded.MaxScanSize", Route::Unscanned},
      {"Heuristics.Limits.Exceeded.MaxScanSize.UNOFFICIAL", Route::Infected},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    Counts::InitializeCounts();
    Vars::VirusQueue.Clear();
    const std::string name = "limit-" + std::to_string(++n);
    VirusScanThread worker;
    worker.ThisMessage = TempMessage(name, "QV-FAKE-VERDICT: " + c.verdict + "\r\n" + intaketest::kPlainMessage);
    Counts::VirusQueuedTotal = 1;
    worker.Event_Run();
    const auto log = TakeLog();
    switch (c.route) {
      case Route::TimedOut:
        EXPECT_EQ(Where(name), "Temp+fork");
        EXPECT_EQ(Vars::VirusQueue.Size(), 1u);
        EXPECT_TRUE(Contains(log, "ClamAV timed out on message " + name +
                                      ".  Message requeued for scanning (attempt 1)."))
            << testing::PrintToString(log);
        break;
      case Route::Unscanned:
        EXPECT_EQ(Where(name), "Incoming+fork");
        EXPECT_EQ(Counts::VirusSkippedTotal, 1);
        EXPECT_TRUE(Contains(log, "SKIPPED: Message " + name +
                                      " from sender@example.org at 192.0.2.7 for user@example.com was passed on "
                                      "without a virus scan (ClamAV stopped at its limits: " + c.verdict + ")"))
            << testing::PrintToString(log);
        break;
      case Route::Infected:
        EXPECT_EQ(Where(name), "gone");
        EXPECT_EQ(Counts::InfectedTotal, 1);
        EXPECT_TRUE(Contains(log, "INFECTED: " + c.verdict + " from sender@example.org at 192.0.2.7 for "
                                  "user@example.com (Message " + name + ") DELETED."))
            << testing::PrintToString(log);
        break;
    }
    EmptyIncoming();
  }
}

/// The test marker zipped `depth` times over, as a message's attachment.
std::string NestedZipMessage(int depth) {
  const char* script =
      "import base64, io, sys, zipfile\n"
      "data, name = b'payload ' + sys.argv[2].encode() + b' end\\n', 'invoice.txt'\n"
      "for level in range(int(sys.argv[1])):\n"
      "    out = io.BytesIO()\n"
      "    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as archive:\n"
      "        archive.writestr(name, data)\n"
      "    data, name = out.getvalue(), 'level%d.zip' % level\n"
      "print(base64.encodebytes(data).decode().replace('\\n', '\\r\\n'), end='')\n";
  const platform::ProcessResult zipped =
      platform::RunProcess({"python3", "-c", script, std::to_string(depth), kMarker});
  EXPECT_EQ(zipped.exitStatus, 0) << zipped.output;
  return "Received: from relay (192.0.2.7) by mail.example.com\r\n"
         "From: sender@example.org\r\n"
         "Subject: archive\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
         "\r\n"
         "--b1\r\n"
         "Content-Type: application/zip; name=\"archive.zip\"\r\n"
         "Content-Disposition: attachment; filename=\"archive.zip\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         zipped.output + "--b1--\r\n";
}

// A virus nested deeper than ClamAV unpacks is held like any virus: ClamAV
// names its nesting limit, and only its size limits hand mail on unscanned.
TEST_F(VirusTest, AVirusNestedBeyondClamAVsLimitsIsQuarantinedUnderItsLimitsName) {
  Vars::Prefs().Set("Spam_Scanning", "Off");
  Vars::Prefs().Set("Infected_Action", "Quarantine");
  StartDaemon();
  struct Case {
    std::string name;
    int depth;
    std::string verdict;
  };
  for (const Case& c : {Case{"nested-3", 3, kMarkerName},
                        Case{"nested-20", 20, "Heuristics.Limits.Exceeded.MaxRecursion"}}) {
    SCOPED_TRACE(c.name);
    Counts::InitializeCounts();
    Counts::VirusQueuedTotal = 1;
    const std::string message = NestedZipMessage(c.depth);
    EXPECT_LT(message.size(), 8000u);
    VirusScanThread worker;
    worker.ThisMessage = TempMessage(c.name, message);
    worker.Event_Run();
    EXPECT_EQ(Where(c.name), "Quarantined+fork");
    EXPECT_EQ(Counts::InfectedTotal, 1);
    EXPECT_EQ(Counts::VirusScannedTotal, 1);
    EXPECT_EQ(Counts::VirusSkippedTotal, 0);
    const auto log = TakeLog();
    EXPECT_TRUE(Contains(log, "INFECTED: " + c.verdict + " from sender@example.org at 192.0.2.7 for "
                              "user@example.com (Message " + c.name + ") QUARANTINED."))
        << testing::PrintToString(log);
  }
}

// ---- Time-outs -------------------------------------------------------------------------

TEST_F(VirusTest, AScanThatHangsIsKilledAndRequeuedSixTimesThenPassedOnAsClean) {
  UseFakeBin();
  PlaceDaemonSocket();
  Vars::Prefs().Set("VirusTimeout", int32_t{1});
  Vars::Prefs().Set("Spam_Scanning", "Off");
  Vars::Prefs().Set("notify_virus_errors", true);
  auto message = TempMessage("slow");
  dispatcher.Run();
  MessageModule::HandToVirusQueue(std::move(message));

  // Only this one message ever arrives: every requeue must wake the dispatcher.
  // Time moves on only while the scan under way has noted its pid, so each of
  // them is counted below however slowly it starts.
  ASSERT_TRUE(WaitFor([&] {
    const auto pids = FakePids();
    const pid_t scan = clamd::clamdscan_IsRunning();
    if (scan != 0 && std::find(pids.begin(), pids.end(), scan) != pids.end()) clock.Advance(std::chrono::seconds(1));
    return fs::exists(Folders::IncomingMailFolder() / "slow");
  }));
  dispatcher.Stop();

  const auto log = TakeLog();
  std::vector<std::string> requeues;
  for (const std::string& line : log) {
    if (line.starts_with("ClamAV timed out on message slow.")) requeues.push_back(line);
  }
  std::vector<std::string> want;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    want.push_back("ClamAV timed out on message slow.  Message requeued for scanning (attempt " +
                   std::to_string(attempt) + ").");
  }
  EXPECT_EQ(requeues, want);
  const std::string timedOut =
      "TIMEDOUT: ClamAV timed out (1 secs) on message slow from sender@example.org at 192.0.2.7 for user@example.com";
  EXPECT_TRUE(Contains(log, timedOut));
  EXPECT_TRUE(Contains(log, "SKIPPED: Message slow from sender@example.org at 192.0.2.7 for user@example.com was passed "
                            "on without a virus scan (ClamAV timed out on every attempt)"));
  ExpectAdminMail("[Quorvane] Virus Scanner Error", timedOut);
  EXPECT_EQ(Where("slow"), "Incoming+fork");
  EXPECT_EQ(Counts::VirusQueuedTotal, 0);
  EXPECT_EQ(Counts::VirusScannedTotal, 0);
  // Seven scans were started, and each was killed and collected.
  const auto pids = FakePids();
  EXPECT_EQ(pids.size(), 7u);
  for (const pid_t pid : pids) EXPECT_FALSE(platform::ProcessExists(pid)) << pid;
  EXPECT_EQ(clamd::clamdscan_IsRunning(), 0);
}

/// The fixture's manual clock, counting how often it is read: a scan's worker
/// reads it at each look at its scan.
class LookCountingClock final : public platform::Clock {
 public:
  explicit LookCountingClock(platform::ManualClock& manual) : manual_(manual) {}
  platform::LocalDateTime Now() const override { return manual_.Now(); }
  uint32_t Ticks() const override {
    ++looks;
    return manual_.Ticks();
  }
  bool Sleep(std::chrono::milliseconds duration) override { return manual_.Sleep(duration); }
  mutable std::atomic<int> looks{0};

 private:
  platform::ManualClock& manual_;
};

TEST_F(VirusTest, WithoutATimeLimitAScanIsNeverKilledAndAStopLeavesItsMessageInTemp) {
  UseFakeBin();
  PlaceDaemonSocket();
  Vars::Prefs().Set("VirusTimeout", int32_t{0});
  Vars::Prefs().Set("Spam_Scanning", "Off");
  LookCountingClock counting(clock);
  platform::SetClock(&counting);
  // The worker is gone before the counting clock is.
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } restore{[&] {
    dispatcher.Stop();
    platform::SetClock(&clock);
  }};
  dispatcher.Run();
  MessageModule::HandToVirusQueue(TempMessage("hung"));
  // The fake writes its pid as it starts, a moment before the worker registers the scan.
  ASSERT_TRUE(WaitFor([&] { return FakePids().size() == 1 && clamd::clamdscan_IsRunning() != 0; }));
  const pid_t scan = FakePids()[0];
  EXPECT_EQ(clamd::clamdscan_IsRunning(), scan);
  clock.Advance(std::chrono::hours(1));
  // The worker has looked at its scan a few times since the hour passed.
  const int looksBefore = counting.looks;
  ASSERT_TRUE(WaitFor([&] { return counting.looks >= looksBefore + 3; }))
      << counting.looks - looksBefore << " looks since the hour passed";
  EXPECT_TRUE(platform::ProcessExists(scan));

  dispatcher.Stop();
  EXPECT_FALSE(platform::ProcessExists(scan));
  EXPECT_EQ(Where("hung"), "Temp+fork");
  EXPECT_EQ(Counts::VirusQueuedTotal, 1) << "still waiting for its scan";
  EXPECT_TRUE(Contains(TakeLog(), "Virus scan of message hung stopped; the message stays in " +
                                      Folders::QVTempFolder().string()));
}

// ---- End to end ------------------------------------------------------------------------

platform::ProcessResult StandIn(std::vector<std::string> args) {
  args.insert(args.begin(), kStandIn);
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  return platform::RunProcess(args, options);
}

TEST_F(VirusTest, MessagesDroppedByTheServerComeOutScanned) {
  Vars::Prefs().Set("Spam_Scanning", "Off");
  const fs::path server = home / "server";
  ASSERT_EQ(StandIn({"init", server.string()}).exitStatus, 0);
  const fs::path sources = home / "sources";
  fs::create_directory(sources);
  std::map<std::string, bool> infected;  // file name -> carries a marker
  for (int i = 0; i < 8; ++i) {
    const bool bad = i % 3 == 0;
    const fs::path source = sources / ("m" + std::to_string(i));
    ASSERT_TRUE(platform::WriteFileAtomic(source, bad ? InfectedMessage() : std::string(intaketest::kPlainMessage)));
    const auto dropped = StandIn({"drop", server.string(), source.string(), "--from", "s" + std::to_string(i) + "@example.org",
                                  "--to", "user@example.com", "--to", "other@example.com"});
    ASSERT_EQ(dropped.exitStatus, 0) << dropped.output;
    infected[platform::Trim(dropped.output)] = bad;
  }
  const auto before = StandIn({"list", server.string()});
  StartDaemon();
  dispatcher.Run();
  ProcessWaiting intake;
  ASSERT_TRUE(intake.Cycle());
  ASSERT_TRUE(WaitFor([] { return platform::FolderItems(Folders::QVTempFolder()).empty() && Counts::VirusQueuedTotal == 0; }));

  EXPECT_EQ(Counts::VirusScannedTotal, 8);
  EXPECT_EQ(Counts::InfectedTotal, 3);
  const auto incoming = intaketest::Names(Folders::IncomingMailFolder());
  const auto quarantined = intaketest::Names(Folders::QuarantinedFolder());
  for (const auto& [name, bad] : infected) {
    EXPECT_EQ(std::count(quarantined.begin(), quarantined.end(), name), bad ? 1 : 0) << name;
    EXPECT_EQ(std::count(incoming.begin(), incoming.end(), name), bad ? 0 : 1) << name;
  }
  // The clean ones reach the server with the envelope it wrote.
  const auto collected = StandIn({"collect", server.string()});
  ASSERT_EQ(collected.exitStatus, 0) << collected.output;
  for (const auto& [name, bad] : infected) {
    if (bad) continue;
    const size_t at = before.output.find(name + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    const std::string printed = before.output.substr(at, before.output.find("\n  Subject:", at) - at);
    EXPECT_NE(collected.output.find(printed), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace virustest
