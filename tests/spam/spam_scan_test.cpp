// spam_scan_test.cpp - the spam worker: header parsing, the spamc command, the
// verdict table with its requeues, and the spam, ham and spam-trap paths.
#include "spam/spam_scan.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "spam/reports.h"
#include "spam_fixture.h"
#include "../support/listener.h"

namespace spamtest {
namespace {

// ---- ParseSpamHeaders --------------------------------------------------------

TEST(ParseSpamHeaders, ReadsScoreThresholdAndAutolearn) {
  struct Case {
    std::string block;
    double score;
    double threshold;
    bool autolearned;
  };
  const std::vector<Case> cases = {
      {"X-Spam-Status: Yes, score=12.3 required=5.0 tests=GTUBE\r\n", 12.3, 5.0, false},
      {"X-Spam-Status: No, score=-1.2 required=5.0 tests=none\r\n", -1.2, 5.0, false},
      {"x-spam-status: yes, score=7.0 required=5.0\r\n", 7.0, 5.0, false},  // case ignored
      {"Received: from a\r\nX-Spam-Status: Yes, score=5.0 required=5.0\r\n", 5.0, 5.0, false},  // any line
      {"X-Spam-Status: Yes, score=5 required=5.0\r\n", 0.0, 0.0, false},  // no decimal point: no match
      {"X-Spam-Status: Yes, score=3.0 required=0.0\r\n", 3.0, 0.0, false},
      {"Subject: no status\r\n", 0.0, 0.0, false},
      {"X-Spam-Status: Yes, score=20.3 required=5.0\r\nX-Spam-Autolearned: spam autolearn_force=no\r\n", 20.3, 5.0,
       true},
      {"X-Spam-Status: Yes, score=14.3 required=5.0\r\nX-Spam-Autolearned: no autolearn_force=no\r\n", 14.3, 5.0,
       false},
  };
  for (const Case& c : cases) {
    Message message;
    message.SpamScore = 99;
    message.SpamThreshold = 99;
    SpamScanThread::ParseSpamHeaders(message, c.block);
    EXPECT_DOUBLE_EQ(message.SpamScore, c.score) << c.block;
    EXPECT_DOUBLE_EQ(message.SpamThreshold, c.threshold) << c.block;
    EXPECT_EQ(message.AutoLearned, c.autolearned) << c.block;
  }
}

class SpamScanTest : public StandInTest {
 protected:
  /// Runs one worker run on the test's thread, as the dispatcher would after
  /// taking the message from the queue.
  void ScanNow(const std::shared_ptr<Message>& message) {
    SpamScanThread worker;
    worker.ThisMessage = message;
    worker.Event_Run();
    EXPECT_EQ(worker.ThisMessage, nullptr);
    EXPECT_EQ(States::SpamScannersRunning, 0);
  }
};

// ---- The command -------------------------------------------------------------

TEST_F(SpamScanTest, CommandPassesTheSizeLimitSpamcAccepts) {
  struct Case {
    int32_t maxScanSize;
    std::string passed;
  };
  // 0 means no limit: spamc's own largest size, never 0 (which would make
  // spamc skip every message); more than spamc takes is cut to that.
  const std::string largest = std::to_string(SpamScanThread::kSpamcMaxSize);
  const std::vector<Case> cases = {{0, largest}, {5242880, "5242880"}, {300000000, largest}};
  int n = 0;
  for (const Case& c : cases) {
    Vars::Prefs().Set("MaxScanSize", c.maxScanSize);
    const std::string name = "size" + std::to_string(++n);
    auto message = Record(name, MessageText("X-Spam-Status: No, score=0.1 required=5.0\r\n"));
    ScanNow(message);
    const auto runs = SpamcRuns();
    ASSERT_EQ(runs.size(), static_cast<size_t>(n));
    // spamc reaches the socket through the checked descriptor it is handed.
    EXPECT_EQ(runs.back(), "-x -s " + c.passed + " -U /proc/self/fd/3");
    const auto logged = LogWith("/fake-sa/spamc' -x -s " + c.passed + " -U /proc/self/fd/3 < '" +
                                message->MessageFile.string() + "' > '" +
                                (Folders::WorkingFolder() / (name + "_Deliver")).string() + "'");
    EXPECT_EQ(logged.size(), 1u) << c.maxScanSize;
  }
}

// ---- The verdict table ----------------------------------------------------------

enum class Outcome { Spam, Ham, Requeued, SkippedZero, SkippedEmpty };

TEST_F(SpamScanTest, VerdictDecidesThePath) {
  struct Case {
    std::string name;
    std::string headers;  ///< put first into the message; the stand-in echoes them
    int32_t attempts;
    Outcome outcome;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"spam", "X-Spam-Status: Yes, score=12.3 required=5.0 tests=X\r\n", 0, Outcome::Spam,
       "SPAM(12.3/5.0): From sender@example.org at 192.0.2.7 for user@example.com (Message spam)"},
      {"equal", "X-Spam-Status: Yes, score=5.0 required=5.0\r\n", 0, Outcome::Spam, "SPAM(5.0/5.0): From"},
      {"ham", "X-Spam-Status: No, score=-1.2 required=5.0\r\n", 0, Outcome::Ham,
       "HAM(-1.2/5): From sender@example.org at 192.0.2.7 for user@example.com (Message ham)"},
      {"zero", "", 0, Outcome::Requeued,
       "Spamd returned a 0/0 response on message zero.  Message requeued for scanning (attempt 1)."},
      {"zerofive", "X-Spam-Status: Yes, score=3.0 required=0.0\r\n", 5, Outcome::Requeued,
       "Spamd returned a 0/0 response on message zerofive.  Message requeued for scanning (attempt 6)."},
      {"zerosix", "", 6, Outcome::SkippedZero,
       "Message skipped due to 0/0 response from SpamAssassin after 6 attempts.  (Message file zerosix)"},
      {"empty", "X-Fake-Empty-Until: 99\r\n", 0, Outcome::Requeued,
       "Spamd returned no response on message empty.  Message requeued for scanning (attempt 1)."},
      {"emptysix", "X-Fake-Empty-Until: 99\r\n", 6, Outcome::SkippedEmpty,
       "Message skipped due to no response from SpamAssassin.  (Message file emptysix)"},
      // An error exit is no answer, whatever spamc wrote.
      {"failed", "X-Fake-Exit: 74\r\nX-Spam-Status: No, score=0.0 required=5.0\r\n", 0, Outcome::Requeued,
       "Spamd returned no response on message failed.  Message requeued for scanning (attempt 1)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counts::InitializeCounts();
    Counts::SpamQueuedTotal = 1;
    Vars::SpamQueue.Clear();
    DrainWakes();
    const std::string data = MessageText(c.headers);
    auto message = Record(c.name, data);
    message->ScanAttempts = c.attempts;
    ScanNow(message);

    EXPECT_EQ(LogWith(c.logLine).size(), 1u) << c.logLine;
    const fs::path received = message->MessageFile;
    const fs::path delivered = Folders::IncomingMailFolder() / (c.name + "_Deliver");
    const bool requeued = c.outcome == Outcome::Requeued;
    EXPECT_EQ(Vars::SpamQueue.Size(), requeued ? 1u : 0u);
    EXPECT_EQ(Vars::SpamScanner.SuspendFor(0ms), requeued) << "a requeue wakes the dispatcher";
    EXPECT_EQ(message->ScanAttempts, c.attempts + (requeued ? 1 : 0));
    EXPECT_EQ(Counts::SpamQueuedTotal, requeued ? 1 : 0);
    EXPECT_EQ(Counts::SpamTotal, c.outcome == Outcome::Spam ? 1 : 0);
    const bool scanned = c.outcome == Outcome::Spam || c.outcome == Outcome::Ham || c.outcome == Outcome::SkippedZero;
    EXPECT_EQ(Counts::SpamScannedTotal, scanned ? 1 : 0);
    EXPECT_EQ(Counts::DeliveredTotal, scanned ? 1 : 0);
    const bool skipped = c.outcome == Outcome::SkippedZero || c.outcome == Outcome::SkippedEmpty;
    EXPECT_EQ(Counts::SpamSkippedTotal, skipped ? 1 : 0);

    if (scanned) {
      EXPECT_FALSE(fs::exists(received));
      EXPECT_EQ(spamdtest::ReadFile(delivered), kCheckerLine + data);
      const auto envelope = ReadEnvelope(delivered);
      ASSERT_TRUE(envelope);
      EXPECT_EQ(envelope->sender, "sender@example.org");
      EXPECT_EQ(envelope->recipients, std::vector<std::string>{"user@example.com"});
      EXPECT_EQ(envelope->bodyKind, "822 ");
    } else if (c.outcome == Outcome::SkippedEmpty) {
      EXPECT_FALSE(fs::exists(received));
      EXPECT_EQ(spamdtest::ReadFile(Folders::IncomingMailFolder() / c.name), data);
      EXPECT_FALSE(fs::exists(Folders::WorkingFolder() / (c.name + "_Deliver"))) << "no scratch file stays";
    } else {
      EXPECT_TRUE(fs::exists(received));
      EXPECT_FALSE(fs::exists(delivered));
    }
  }
  EXPECT_EQ(LogWith("HAM(0/0): From sender@example.org at 192.0.2.7 for user@example.com (Message zerosix) Size = " +
                    std::to_string(MessageText().size()))
                .size(),
            1u);
  EXPECT_EQ(LogWith("Error Code 74").size(), 1u);
}

// An outage is waited out: each requeue waits twice as long as the one
// before, a minute in all, before the message is passed on unscanned.
TEST_F(SpamScanTest, RequeuesBackOffOverAMinuteBeforeTheMessageIsPassedOnUnscanned) {
  const std::string data = MessageText("X-Fake-Empty-Until: 99\r\n");
  auto message = Record("outage", data);
  Counts::SpamQueuedTotal = 1;
  std::vector<uint32_t> pauses;
  for (int attempt = 1; attempt <= SpamScanThread::kMaxScanAttempts + 1; ++attempt) {
    // The hand-back is logged at level 1: only such lines are kept now.
    if (attempt == SpamScanThread::kMaxScanAttempts + 1) Vars::Prefs().Set("Logging_Level", int32_t{1});
    Vars::SpamQueue.Clear();
    const uint32_t before = clock.Ticks();
    ScanNow(message);
    pauses.push_back((clock.Ticks() - before) / 60);
  }
  // Each run also waits for spamc's poll; the pause comes on top.
  const std::vector<uint32_t> want = {1, 2, 4, 8, 16, 32};
  uint32_t total = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(pauses[i], want[i]) << "requeue " << i + 1;
    EXPECT_LE(pauses[i], want[i] + 2) << "requeue " << i + 1;
    total += pauses[i];
  }
  EXPECT_GE(total, 60u);
  EXPECT_LE(pauses.back(), 2u) << "no pause before passing it on";
  EXPECT_EQ(spamdtest::ReadFile(Folders::IncomingMailFolder() / "outage"), data);
  EXPECT_EQ(LogWith("Message skipped due to no response from SpamAssassin.  (Message file outage)").size(), 1u)
      << "an unscanned hand-back is logged at level 1";
}

// spamc passes a message over its -s limit, or one it could not have scanned,
// back unchanged: the sender's own X-Spam-Status is never taken as a verdict.
TEST_F(SpamScanTest, AnUnchangedOrOversizeMessageIsNeverJudgedByItsOwnHeaders) {
  const std::string forged = "X-Spam-Status: No, score=-9.9 required=5.0\r\n";
  Vars::Prefs().Set("Logging_Level", int32_t{1});  // the lines below are level 1
  // Given back unchanged by spamc (the stand-in leaves out its own line).
  auto same = Record("same", MessageText("X-Fake-Plain: 1\r\n" + forged));
  same->ScanAttempts = SpamScanThread::kMaxScanAttempts;
  Counts::SpamQueuedTotal = 2;
  ScanNow(same);
  EXPECT_EQ(LogWith("Message skipped due to no response from SpamAssassin.  (Message file same)").size(), 1u);
  EXPECT_TRUE(fs::exists(Folders::IncomingMailFolder() / "same"));

  // Larger than SpamAssassin is given ("Unlimited"): spamc never runs.
  Vars::Prefs().Set("MaxScanSize", int32_t{0});
  auto big = Record("big", MessageText(forged));
  fs::resize_file(big->MessageFile, SpamScanThread::kSpamcMaxSize + int64_t{1});  // sparse
  const size_t runs = SpamcRuns().size();
  ScanNow(big);
  EXPECT_EQ(SpamcRuns().size(), runs);
  EXPECT_TRUE(fs::exists(Folders::IncomingMailFolder() / "big"));
  const auto skipped = LogWith("SKIPPED: Message big from sender@example.org at 192.0.2.7 for user@example.com was "
                               "passed on without a spam scan (" +
                               std::to_string(SpamScanThread::kSpamcMaxSize + 1) + " bytes, larger than the " +
                               std::to_string(SpamScanThread::kSpamcMaxSize) + " bytes SpamAssassin is given)");
  EXPECT_EQ(skipped.size(), 1u) << LogText();

  EXPECT_TRUE(LogWith("HAM(").empty());
  EXPECT_EQ(Counts::SpamScannedTotal, 0);
  EXPECT_EQ(Counts::SpamSkippedTotal, 2);
  EXPECT_EQ(Counts::SpamQueuedTotal, 0);
}

// A received name at the length a fork file allows: spamc's output, and the
// delivered copy, take a shortened name that still has room for a fork.
TEST_F(SpamScanTest, ALongNameIsShortenedNotRefused) {
  const std::string name(platform::kMaxDataFileName, 'n');
  auto message = Record(name, MessageText("X-Spam-Status: No, score=0.1 required=5.0\r\n"));
  ScanNow(message);
  const std::string derived = platform::DerivedName(name, "_Deliver");
  EXPECT_LE(derived.size(), platform::kMaxDataFileName);
  EXPECT_TRUE(derived.ends_with("_Deliver"));
  EXPECT_NE(derived, platform::DerivedName(std::string(platform::kMaxDataFileName - 1, 'n') + "m", "_Deliver"));
  EXPECT_TRUE(fs::exists(Folders::IncomingMailFolder() / derived));
  EXPECT_TRUE(LogWith("Could not run").empty());
}

TEST_F(SpamScanTest, ASendersOwnStatusHeaderIsNoVerdictWhenTheDaemonFails) {
  // The real spamc against a daemon that takes no connection: without an
  // answer, the message's own "X-Spam-Status: Yes" must not make it spam.
  Vars::SpamAssassinPath.Set("/usr/bin/");
  // The stand-in daemon runs on, but its socket (one of the daemon's user)
  // takes no connection. That has the daemon restarted, which makes its
  // socket anew: the deaf one is put back before each scan.
  std::vector<platform::Descriptor> deaf;
  const auto placeDeafSocket = [&deaf] {
    fs::remove(spamd::SocketPath());
    deaf.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, spamd::SocketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(deaf.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (const platform::ProcessOptions user = spamd::SpamAssassinUserOptions(); user.uid) {
      ASSERT_EQ(::lchown(spamd::SocketPath().c_str(), *user.uid, user.gid.value_or(-1)), 0);
    }
  };
  const std::string data = MessageText("X-Spam-Status: Yes, score=50.0 required=5.0 tests=FAKE\r\n");
  for (const int32_t attempts : {0, 6}) {
    SCOPED_TRACE(attempts);
    // Each scan stands alone: the back-off after an earlier restart for the
    // socket, whose stand-in may not have answered within its start, is over.
    clock.Advance(spamd::kMaxRestartBackoff);
    placeDeafSocket();
    Counts::InitializeCounts();
    Counts::SpamQueuedTotal = 1;
    Vars::SpamQueue.Clear();
    const std::string name = "forged" + std::to_string(attempts);
    auto message = Record(name, data);
    message->ScanAttempts = attempts;
    ScanNow(message);
    // The restarted stand-in makes its own socket in its own time: it has to
    // have made it before the next deaf one takes its place.
    EXPECT_TRUE(WaitFor([] { return spamd::spamd_answers(); })) << LogText();
    EXPECT_EQ(Counts::SpamTotal, 0);
    EXPECT_EQ(Counts::SpamScannedTotal, 0);
    if (attempts == 0) {
      EXPECT_EQ(Vars::SpamQueue.Size(), 1u) << "requeued for another try";
    } else {
      EXPECT_EQ(spamdtest::ReadFile(Folders::IncomingMailFolder() / name), data) << "handed on unscanned";
      EXPECT_EQ(Counts::SpamSkippedTotal, 1);
    }
    EXPECT_TRUE(LogWith("SPAM(").empty());
  }
  EXPECT_EQ(LogWith("Error Code 69").size(), 2u) << LogText();  // spamc: the daemon is unavailable
  EXPECT_EQ(LogWith("INFO: The SpamAssassin daemon is restarted to make its socket anew").size(), 2u) << LogText();
}

/// The test's manual clock, moved on by every sleep, which also lasts a
/// FastClock's share of real time: a wait for a stand-in's end keeps a real,
/// if short, time, and the log's stamps tell when each step came.
class ScaledClock final : public platform::Clock {
 public:
  ScaledClock(platform::ManualClock& manual, FastClock& fast) : manual_(manual), fast_(fast) {}
  platform::LocalDateTime Now() const override { return manual_.Now(); }
  uint32_t Ticks() const override { return manual_.Ticks(); }
  bool Sleep(std::chrono::milliseconds duration) override { return fast_.Sleep(duration) && manual_.Sleep(duration); }

 private:
  platform::ManualClock& manual_;
  FastClock& fast_;
};

// A socket that stays deaf through the daemon's restarts (the stand-in binds
// it and never listens) is an outage like a daemon that stays missing: each
// restart for it comes no sooner after the last one ended than the back-off
// after the restarts in a row allows. The message that meets it waits, and
// once its tries are used up goes on unscanned, never lost.
TEST_F(SpamScanTest, ASocketThatStaysDeafRestartsTheDaemonOnlyAsTheBackOffAllows) {
  // The real spamc, which the deaf socket refuses.
  Vars::SpamAssassinPath.Set("/usr/bin/");
  ScaledClock scaled(clock, fast);
  platform::SetClock(&scaled);
  struct BackToPaced {
    platform::Clock* paced;
    ~BackToPaced() { platform::SetClock(paced); }
  } backToPaced{&paced};
  spamdtest::WriteFile(DeafMarker(), "");
  spamd::spamd_restart();  // waits its minute for an answer
  ASSERT_TRUE(WaitFor([] { return platform::InspectItem(spamd::SocketPath()).kind == platform::ItemKind::Socket; }));
  ASSERT_FALSE(spamd::spamd_answers());
  const std::string data = MessageText("X-Spam-Status: No, score=0.1 required=5.0\r\n");
  Counts::SpamQueuedTotal = 1;
  int scans = 0;
  for (std::shared_ptr<Message> message = Record("deaf", data); message; message = Vars::SpamQueue.TakeFirst()) {
    ++scans;
    ScanNow(message);
  }
  EXPECT_EQ(scans, SpamScanThread::kMaxScanAttempts + 1);
  EXPECT_EQ(spamdtest::ReadFile(Folders::IncomingMailFolder() / "deaf"), data) << "handed on unscanned";
  EXPECT_EQ(Counts::SpamSkippedTotal, 1);
  EXPECT_EQ(Counts::SpamQueuedTotal, 0);

  // Restarts begin with their line and end with the start's that no answer came.
  const std::string socket = spamd::SocketPath().string();
  std::vector<std::pair<int64_t, bool>> restarts;  // stamp, begins
  for (const std::string& line : platform::Split(LogText(), "\n")) {
    const bool begins = line.find("\tINFO: The SpamAssassin daemon is restarted to make its socket anew (" + socket +
                                  " could not be connected: Connection refused)") != std::string::npos;
    if (begins || line.find("\tERROR: The SpamAssassin daemon did not answer within 60 seconds of its start") !=
                      std::string::npos) {
      restarts.emplace_back(StampSeconds(line), begins);
    }
  }
  // The restart above ends first; then each restart for the socket.
  ASSERT_GE(restarts.size(), 3u) << LogText();
  ASSERT_FALSE(restarts.front().second);
  restarts.erase(restarts.begin());
  ASSERT_EQ(restarts.size() % 2, 0u) << LogText();
  const size_t made = restarts.size() / 2;
  EXPECT_GE(made, 2u) << "the back-off lets restarts through" << LogText();
  EXPECT_LT(made, static_cast<size_t>(scans)) << "not one restart for every failed scan" << LogText();
  for (size_t k = 1; k < made; ++k) {
    ASSERT_TRUE(restarts[2 * k - 2].second && !restarts[2 * k - 1].second && restarts[2 * k].second) << LogText();
    EXPECT_GE(restarts[2 * k].first - restarts[2 * k - 1].first, spamd::RestartBackoff(static_cast<int32_t>(k)).count())
        << "restart " << k + 1 << " after " << k << " in a row";
  }
  EXPECT_EQ(LogWith("ERROR: " + socket + " could not be connected: Connection refused; nothing of the SpamAssassin "
                    "daemon listens there")
                .size(),
            made)
      << "one level-1 line for each restart";
  EXPECT_EQ(LogWith("The SpamAssassin daemon is not restarted for its socket").size(), scans - made) << LogText();
}

TEST_F(SpamScanTest, NothingButTheDaemonsOwnSocketIsConnectedAndTheMessageWaitsForItsNewSocket) {
  // What the daemon's user could put at its socket's place: a link to a
  // socket only root may reach, and (as root) root's own listener.
  testsupport::Listener closed(fs::path(home) / "root-only", "root.sock");
  const std::string standIn = Vars::SpamAssassinPath.Get();
  for (const testsupport::SocketSwap& c : testsupport::SocketSwaps(closed)) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.what);
    const int32_t before = spamd::spamd_IsRunning();
    ASSERT_NE(before, 0);
    const std::unique_ptr<testsupport::Listener> placed = c.put(spamd::SocketPath());
    EXPECT_FALSE(spamd::spamd_answers()) << "the probe connects nowhere";

    // The real spamc would connect wherever it is sent. The restart waits
    // for the stand-in's answer in real time.
    Vars::SpamAssassinPath.Set("/usr/bin/");
    platform::SetClock(nullptr);
    Counts::SpamQueuedTotal = 1;
    Vars::SpamQueue.Clear();
    const std::string name = std::string("past-") + c.what;
    ScanNow(Record(name, MessageText("X-Spam-Status: No, score=0.1 required=5.0\r\n")));
    UsePacedClock();
    EXPECT_EQ(closed.Heard(), 0) << "the listener behind the link heard nothing";
    if (placed) {
      EXPECT_EQ(placed->Heard(), 0) << "root's socket heard nothing";
    }
    ASSERT_EQ(Vars::SpamQueue.Size(), 1u) << "the message waits";
    EXPECT_EQ(LogWith("ERROR: " + spamd::SocketPath().string() + c.named).size(), 1u) << LogText();
    EXPECT_EQ(LogWith("Spamd returned no response on message " + name + ".").size(), 1u);

    // The restart made the socket anew: the message is scanned then.
    EXPECT_EQ(LogWith("INFO: The SpamAssassin daemon is restarted to make its socket anew (" +
                      spamd::SocketPath().string() + c.named.substr(0, c.named.size() - 1))
                  .size(),
              1u)
        << LogText();
    EXPECT_NE(spamd::spamd_IsRunning(), before);
    EXPECT_TRUE(spamd::spamd_answers());
    Vars::SpamAssassinPath.Set(standIn);
    ScanNow(Vars::SpamQueue.TakeFirst());
    EXPECT_EQ(LogWith("(Message " + name + ")").size(), 1u) << LogText();
    EXPECT_TRUE(Vars::SpamQueue.Empty());
  }
  EXPECT_EQ(closed.Heard(), 0);
}

TEST_F(SpamScanTest, SpamTrapIsNeverScannedNorRequeued) {
  Vars::Prefs().Set("Spam_Admin_Report", true);
  Counts::SpamQueuedTotal = 1;
  auto message = Record("trapped", MessageText(), "sender@example.org", {"trap@example.com"});
  message->IsSpamTrap = true;
  message->ScanAttempts = 6;
  ScanNow(message);

  EXPECT_TRUE(SpamcRuns().empty());
  EXPECT_EQ(LogWith("SPAMTRAP: From sender@example.org at 192.0.2.7 for trap@example.com (Message trapped)").size(),
            1u);
  EXPECT_EQ(Names(Folders::LearnSpamFolder()), std::vector<std::string>{"trapped"});
  EXPECT_TRUE(Vars::LearnerReporter.SuspendFor(0ms));
  EXPECT_EQ(Names(Folders::IncomingMailFolder()), std::vector<std::string>{"trapped_SpamTrap"});
  EXPECT_EQ(Counts::SpamTrapsTriggered, 1);
  EXPECT_EQ(Counts::SpamScannedTotal, 0);
  EXPECT_EQ(Counts::SpamTotal, 0);
  EXPECT_EQ(Counts::SpamQueuedTotal, 0);
  EXPECT_TRUE(Vars::SpamQueue.Empty());
}

TEST_F(SpamScanTest, RunWaitsWhileSpamAssassinRestarts) {
  States::SARestartInProgress = true;
  struct RestartEnds {
    ~RestartEnds() { States::SARestartInProgress = false; }
  } restartEnds;
  auto message = Record("waiting", MessageText("X-Spam-Status: No, score=0.5 required=5.0\r\n"));
  const double before = clock.Now().TotalSeconds();
  SpamScanThread worker;
  worker.ThisMessage = message;
  worker.Run();
  // The command is logged before the wait; spamc does not run during it.
  ASSERT_TRUE(WaitFor([&] { return !LogWith("spamc' -x -s").empty(); })) << LogText();
  ASSERT_TRUE(WaitFor([&] { return clock.Now().TotalSeconds() - before >= 30; }))
      << clock.Now().TotalSeconds() - before << " s of waiting on the clock";
  EXPECT_TRUE(worker.IsRunning());
  EXPECT_TRUE(SpamcRuns().empty());
  States::SARestartInProgress = false;
  ASSERT_TRUE(WaitFor([&] { return !worker.IsRunning(); })) << LogText();
  EXPECT_EQ(std::fmod(clock.Now().TotalSeconds() - before, 10.0), 0.0) << "waits in 10-second steps";
  EXPECT_EQ(SpamcRuns().size(), 1u);
  EXPECT_TRUE(fs::exists(Folders::IncomingMailFolder() / "waiting_Deliver"));
}

// ---- HandleSpam ----------------------------------------------------------------

TEST_F(SpamScanTest, CanSpamScoreDecidesBetweenDeliveryAndLearning) {
  struct Case {
    PrefValue canSpam;
    double score;
    bool autolearned;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {0.0, 12.3, false, true},  // 0: never
      {10.0, 12.3, false, false},
      {10.0, 12.3, true, false},
      {10.0, 10.0, false, false},  // reached exactly
      {10.0, 7.5, false, true},
      {0.5, 12.3, false, true},    // as a whole number 0: never
      {"8", 8.0, false, false},    // read back from the preferences file as text
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "canspam" + std::to_string(++n);
    SCOPED_TRACE(name);
    Counts::InitializeCounts();
    Counts::SpamQueuedTotal = 1;
    DrainWakes();
    Vars::Prefs().Set("Can_Spam_Score", c.canSpam);
    auto message = Record(name, MessageText());
    message->MessageTempFile = Folders::WorkingFolder() / (name + "_Deliver");
    ASSERT_TRUE(platform::WriteFileAtomic(message->MessageTempFile, "X-Spam-Flag: YES\r\n" + MessageText()));
    message->SpamScore = c.score;
    message->SpamThreshold = 5.0;
    message->AutoLearned = c.autolearned;
    SpamScanThread worker;
    worker.HandleSpam(*message);

    EXPECT_FALSE(fs::exists(message->MessageFile));
    EXPECT_FALSE(fs::exists(message->MessageTempFile));
    EXPECT_EQ(fs::exists(Folders::IncomingMailFolder() / (name + "_Deliver")), c.delivered);
    EXPECT_EQ(Counts::DeliveredTotal, c.delivered ? 1 : 0);
    const bool learned = !c.delivered && !c.autolearned;
    EXPECT_EQ(fs::exists(Folders::LearnSpamFolder() / name), learned);
    EXPECT_EQ(Vars::LearnerReporter.SuspendFor(0ms), learned);
    EXPECT_EQ(LogWith("SPAM(" + Reports::FormatOneDecimal(c.score) +
                      "/5.0): From sender@example.org at 192.0.2.7 for user@example.com (Message " + name + ")")
                  .size(),
              1u);
    EXPECT_EQ(LogWith("SPAM DELETED: Spam exceeded 'Can Spam' threshold of " +
                      Reports::FormatOneDecimal(c.canSpam.ToNumber()) + ". (Message " + name + ")")
                  .size(),
              c.delivered ? 0u : 1u);
    EXPECT_EQ(Counts::SpamScannedTotal, 1);
    EXPECT_EQ(Counts::SpamQueuedTotal, 0);
  }
}

TEST_F(SpamScanTest, ReportAndBounceGoOutBeforeTheMessageIsDelivered) {
  Vars::Prefs().Set("Spam_Admin_Report", true);
  Vars::Prefs().Set("Bounce_Canned_Spam", true);
  auto message = Record("both", MessageText("X-Spam-Status: Yes, score=7.3 required=5.0\r\n"));
  ScanNow(message);
  EXPECT_EQ(Names(Folders::IncomingMailFolder()), (std::vector<std::string>{"both_Bounce", "both_Deliver", "both_Report"}));
  EXPECT_EQ(Counts::SpamTotal, 1);
  EXPECT_TRUE(LogWith("ERROR").empty());
}

TEST_F(SpamScanTest, BuilderErrorsAreLoggedAndTheMessageGoesOn) {
  Vars::Prefs().Set("Spam_Admin_Report", true);
  Vars::Prefs().Set("Bounce_Canned_Spam", true);
  Vars::Prefs().Set("admin_email", std::string(300, 'a') + "@example.test");  // too long for an envelope
  fs::remove_all(Folders::TemplatesFolder());                               // the template cannot be made
  Counts::SpamQueuedTotal = 1;
  auto message = Record("broken", MessageText("X-Spam-Status: Yes, score=7.3 required=5.0\r\n"));
  ScanNow(message);

  EXPECT_EQ(LogWith("ERROR: The spam report for message broken was not sent: the envelope address of 313 bytes is "
                    "longer than 255 bytes")
                .size(),
            1u);
  EXPECT_EQ(LogWith("ERROR: The spam bounce for message broken was not sent: cannot create the template").size(), 1u);
  EXPECT_EQ(Names(Folders::IncomingMailFolder()), std::vector<std::string>{"broken_Deliver"});
  EXPECT_EQ(Names(Folders::WorkingFolder()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(message->MessageFile));
  EXPECT_EQ(Counts::SpamQueuedTotal, 0);
}

TEST_F(SpamScanTest, FailedHandOverKeepsTheReceivedFile) {
  // "Incoming Mail" already holds a file of the copy's name, so delivery fails.
  auto ham = Record("clash", MessageText("X-Spam-Status: No, score=1.0 required=5.0\r\n"));
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::IncomingMailFolder() / "clash_Deliver", "older"));
  // "LearnSpam" already holds a file of the trap's name, so the move fails.
  auto trap = Record("trapclash", MessageText());
  trap->IsSpamTrap = true;
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::LearnSpamFolder() / "trapclash", "older"));
  Counts::SpamQueuedTotal = 2;
  ScanNow(ham);
  ScanNow(trap);

  EXPECT_TRUE(fs::exists(ham->MessageFile));
  EXPECT_TRUE(fs::exists(trap->MessageFile));
  EXPECT_EQ(spamdtest::ReadFile(Folders::IncomingMailFolder() / "clash_Deliver"), "older");
  EXPECT_EQ(LogWith("ERROR: Could not deliver message clash").size(), 1u);
  EXPECT_EQ(LogWith("ERROR: Message file trapclash could not be moved to").size(), 1u);
  EXPECT_EQ(Counts::DeliveredTotal, 0);
  EXPECT_EQ(Counts::SpamQueuedTotal, 0);
}

}  // namespace
}  // namespace spamtest
