// The running pipeline notices a daemon that ends while no mail flows: each
// real daemon, killed while idle, is logged at level 1 and shown "(Down)" at
// once, comes back by itself, is logged and shown "(On)" again, and then
// scans as before. The program's own restarts and its stop log nothing.
#include <signal.h>

#include <algorithm>
#include <mutex>

#include "core/state.h"
#include "core/status.h"
#include "road_fixture.h"
#include "spam/spamd.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

/// Keeps every scanner caption written, in order.
class CaptionRecorder final : public StatusSurface {
 public:
  void SetCaption(StatusCaption caption, const std::string& text) override {
    std::lock_guard lock(mutex_);
    captions_[caption].push_back(text);
  }
  /// The captions of one box written so far.
  std::vector<std::string> Seen(StatusCaption caption) {
    std::lock_guard lock(mutex_);
    return captions_[caption];
  }
  std::string Caption(StatusCaption caption) {
    const std::vector<std::string> seen = Seen(caption);
    return seen.empty() ? "" : seen.back();
  }

 private:
  std::mutex mutex_;
  std::map<StatusCaption, std::vector<std::string>> captions_;
};

/// Where, from `from` on, the first caption ending in `state` stands; npos
/// when none does.
size_t FindState(const std::vector<std::string>& seen, size_t from, const std::string& state) {
  for (size_t i = from; i < seen.size(); ++i) {
    if (seen[i].ends_with(state)) return i;
  }
  return std::string::npos;
}

struct Daemon {
  const char* name;
  StatusCaption caption;
  std::function<pid_t()> running;
  std::string lost;  ///< the start of its loss line
  std::string back;  ///< the start of its return line
};

class DaemonWatchTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    StatusSurface::Install(captions);
  }
  void TearDown() override {
    RoadTest::TearDown();
    StatusSurface::Install(nullptr);
  }

  /// The log's lines so far, once the writer has written them.
  std::vector<std::string> Lines() {
    LogModule::Flush();
    return LogLines();
  }

  std::shared_ptr<CaptionRecorder> captions = std::make_shared<CaptionRecorder>();
};

const char* const kGtubeLine = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
const char* const kVirusMarker = "QUORVANE-VIRUS-TEST-MARKER";

std::string Mail(const std::string& subject, const std::string& body) {
  return "From: Sender <sender@sender.example>\r\nTo: User <user@local.example>\r\nSubject: " + subject +
         "\r\nDate: Mon, 02 Mar 2026 09:30:00 +0000\r\nMessage-ID: <" + subject.substr(0, 8) +
         "@sender.example>\r\n\r\n" + body + "\r\n";
}

TEST_F(DaemonWatchTest, ADaemonKilledWhileIdleIsReportedAtOnceAndComesBackByItself) {
  ASSERT_EQ(pipeline.Start({application}), "");
  const std::vector<Daemon> daemons = {
      {"clamd", StatusCaption::VirusBox, [] { return static_cast<pid_t>(clamd::clamd_IsRunning()); },
       "ERROR: The ClamAV daemon has stopped (killed by signal 9)", "INFO: The ClamAV daemon runs again"},
      {"spamd", StatusCaption::SpamBox, [] { return static_cast<pid_t>(spamd::spamd_IsRunning()); },
       "ERROR: The SpamAssassin daemon stopped (signal 9); it is being restarted",
       "INFO: The SpamAssassin daemon runs again"},
  };
  for (const Daemon& daemon : daemons) {
    SCOPED_TRACE(daemon.name);
    const pid_t pid = daemon.running();
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(captions->Caption(daemon.caption).ends_with(" (On)")) << captions->Caption(daemon.caption);
    const std::vector<pid_t> children = spamd::DaemonChildren(pid);

    const size_t before = captions->Seen(daemon.caption).size();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The aim is a second or two; the limit leaves room for a busy machine.
    EXPECT_TRUE(WaitFor([&] { return CountStarting(Lines(), daemon.lost) == 1; }, 30s)) << daemon.lost;
    const auto seen = std::chrono::steady_clock::now();
    // The daemon may be back, and shown so, before this looks: every caption
    // written since the kill counts.
    size_t down = std::string::npos;
    EXPECT_TRUE(WaitFor(
        [&] { return (down = FindState(captions->Seen(daemon.caption), before, " (Down)")) != std::string::npos; }, 30s))
        << testing::PrintToString(captions->Seen(daemon.caption));
    std::printf("%s killed while idle: its loss was logged after %lld ms\n", daemon.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(seen - killed).count()));
    // The children it left end with it.
    EXPECT_TRUE(WaitFor(
        [&] { return std::none_of(children.begin(), children.end(), platform::ProcessExists); }, 30s));

    // Back without a message needing it.
    EXPECT_TRUE(WaitFor([&] { return CountStarting(Lines(), daemon.back) == 1; }, 120s)) << daemon.back;
    EXPECT_TRUE(WaitFor(
        [&] { return down != std::string::npos && FindState(captions->Seen(daemon.caption), down + 1, " (On)") != std::string::npos; },
        30s))
        << testing::PrintToString(captions->Seen(daemon.caption));
    EXPECT_TRUE(captions->Caption(daemon.caption).ends_with(" (On)")) << captions->Caption(daemon.caption);
    const pid_t again = daemon.running();
    EXPECT_NE(again, 0);
    EXPECT_NE(again, pid);
  }

  // Both scan as before: GTUBE is flagged, the test virus quarantined.
  const Envelope envelope{"sender@sender.example", {"user@local.example"}};
  const std::string gtube = Drop(Mail("Quarterly figures", kGtubeLine), envelope);
  const std::string virus = Drop(Mail("Invoice", std::string("payload ") + kVirusMarker + " end"), envelope);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(Folders::QuarantinedFolder() / virus); }, 120s));
  // The spam count goes up just before the verdict line is written: the
  // line is what is waited for.
  EXPECT_TRUE(WaitFor([&] { return CountStarting(Lines(), "SPAM(") == 1; }, 120s)) << gtube;
  EXPECT_EQ(Counts::SpamTotal, 1);
  EXPECT_EQ(Counts::InfectedTotal, 1);

  // The program's own restarts and its stop are no loss.
  // The watcher looks between them, and the looks are made here too.
  for (const std::function<void()>& own : std::vector<std::function<void()>>{
           clamd::clamd_restart, spamd::spamd_softrestart, spamd::spamd_restart}) {
    own();
    clamd::WatchDaemon();
    spamd::WatchDaemon();
  }
  pipeline.Stop();
  clamd::WatchDaemon();
  spamd::WatchDaemon();
  const std::vector<std::string> lines = LogLines();
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_EQ(CountStarting(lines, "ERROR"), 2u) << all;
  EXPECT_EQ(CountStarting(lines, "INFO: The ClamAV daemon runs again"), 1u);
  EXPECT_EQ(CountStarting(lines, "INFO: The SpamAssassin daemon runs again"), 1u);
}

}  // namespace
}  // namespace apptest
