// The night's work holds up no mail. At midnight the intake thread archives
// the logs; the SpamAssassin daemon's log is then compressed by quorvane-rules
// run as the SpamAssassin user, who may stop that process. Beside this test
// lies a stand-in of the tool whose compression stops itself (SIGSTOP): a
// message dropped while it is stopped is still taken in, scanned and
// delivered at its pace, and the Quit ends the stopped compression, leaving
// the rotated log as it was and no ".gz" under its name.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "../road_fixture.h"
#include "core/services.h"
#include "platform/clock.h"
#include "spam/spamd.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

/// The real clock's ticks and sleeps, at 00:00 on 2 March 2026.
class MidnightClock final : public platform::Clock {
 public:
  platform::LocalDateTime Now() const override { return {2026, 3, 2, 0, 0, 0, 61}; }
  uint32_t Ticks() const override { return real_.Ticks(); }
  bool Sleep(std::chrono::milliseconds duration) override { return real_.Sleep(duration); }

 private:
  platform::SystemClock real_;
};

/// The process of the stand-in's compression of `archive` while it is
/// stopped; 0 when there is none.
pid_t StoppedCompression(const fs::path& archive) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    const std::vector<std::string> args = platform::ProcessArguments(pid);
    const auto compress = std::find(args.begin(), args.end(), "compress");
    if (compress == args.begin() || compress == args.end() || compress + 1 == args.end() ||
        compress[1] != archive.string() || !compress[-1].ends_with("/quorvane-rules")) {
      continue;
    }
    // The state follows the command's name in brackets: "T" is stopped.
    const std::string stat = platform::ReadWholeFile(entry.path() / "stat").value_or("");
    const size_t close = stat.rfind(") ");
    if (close != std::string::npos && stat.compare(close + 2, 1, "T") == 0) return pid;
  }
  return 0;
}

std::string Ham() {
  return "From: Sender <sender@sender.example>\r\nTo: User <user@local.example>\r\n"
         "Subject: Minutes of the planning meeting\r\nDate: Mon, 02 Mar 2026 00:00:02 +0000\r\n"
         "Message-ID: <minutes@sender.example>\r\n\r\n"
         "Hello,\r\n\r\nthe minutes of Monday's planning meeting are below.\r\n\r\nRegards,\r\nSender\r\n";
}

class NightTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    platform::SetClock(&midnight);
  }
  void TearDown() override {
    RoadTest::TearDown();
    platform::SetClock(nullptr);
  }
  std::vector<std::pair<std::string, PrefValue>> Preferences() const override {
    auto preferences = RoadTest::Preferences();
    preferences.emplace_back("last_archive", int32_t{60});  // the night before
    return preferences;
  }

  MidnightClock midnight;
};

TEST_F(NightTest, AStoppedCompressionOfTheDaemonsLogHoldsUpNoMail) {
  ASSERT_EQ(pipeline.Start({application}), "");
  // The daily maintenance that follows the archive (version checks, a rule
  // update) is not what this test is about.
  Services::DailyMaintenance.Set(nullptr);
  // With the nightly work on, the intake's next cycle archives the logs.
  Vars::Prefs().Set("Logging", "On");
  const fs::path archive = spamd::DaemonFolder() / "spamd-2026-03-02.log";
  pid_t stopped = 0;
  ASSERT_TRUE(WaitFor([&] { return (stopped = StoppedCompression(archive)) != 0; }))
      << "no compression of " << archive << " was stopped";

  const auto dropped = std::chrono::steady_clock::now();
  const std::string name = Drop(Ham(), {"sender@sender.example", {"user@local.example"}});
  // Virus-scanned, spam-scanned (hence "_Deliver") and delivered in a few
  // seconds; a compression that held the intake up would hold the message
  // for its limit of ten minutes. The wait leaves room for a busy machine.
  const fs::path delivered = Folders::IncomingMailFolder() / (name + "_Deliver");
  if (WaitFor([&] { return fs::exists(delivered); }, 120s)) {
    std::printf("delivered %lld ms after its drop while the compression was stopped\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped)
                        .count()));
  } else {
    ADD_FAILURE() << name << " was not delivered within 120 s";
  }
  EXPECT_EQ(StoppedCompression(archive), stopped) << "the compression was stopped all the while";

  // The Quit ends the stopped compression with its job: the rotated log
  // stays as it was, and no ".gz" stands under its name.
  pipeline.Stop();
  EXPECT_FALSE(platform::ProcessExists(stopped));
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(fs::symlink_status(archive.string() + ".gz")));
  EXPECT_EQ(CountStarting(LogLines(), "ERROR: The SpamAssassin daemon's log " + archive.string() +
                                          " could not be compressed: it was stopped by the shutdown"),
            1u);
}

}  // namespace
}  // namespace apptest
