// The stop path: the Runtime stops what was started in reverse order, each
// part once, logs a stop that fails and goes on with the next, and throws
// nothing, not even from its destructor; the pipeline's shutdown saves the
// preferences and ends the log with "APPLICATION SHUTDOWN" whatever a stop did.
#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "app/runtime.h"
#include "platform/folders.h"
#include "road_fixture.h"
#include "spam/spamd.h"

namespace apptest {
namespace {

using RuntimeTest = RoadTest;

// Every destructor is noexcept, so a stop that throws out of one ends the
// program: the stop paths the destructors take are declared never to throw
// (and the tests below show that they catch what their stops throw).
static_assert(noexcept(std::declval<Runtime&>().StopAll()), "~Runtime stops through StopAll");
static_assert(noexcept(std::declval<Pipeline&>().Stop()), "~Pipeline stops through Stop");

/// The position of the first log line that is `text`; -1 when none is.
long IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  const auto found = std::find(lines.begin(), lines.end(), text);
  return found == lines.end() ? -1 : static_cast<long>(found - lines.begin());
}

TEST_F(RuntimeTest, StopsRunInReverseOrderOnceEachAndAFailingStopIsLoggedBeforeTheNextRuns) {
  std::vector<std::string> stopped;
  Runtime runtime;
  runtime.Started("timers", [&] { stopped.push_back("timers"); });
  runtime.Started("daemons", [&] {
    stopped.push_back("daemons");
    throw std::runtime_error("clamd would not stop");
  });
  runtime.Started("intake", [&] {
    stopped.push_back("intake");
    throw 7;  // not even a std::exception
  });
  runtime.Started("learner", [&] { stopped.push_back("learner"); });

  EXPECT_FALSE(runtime.StopAll());
  EXPECT_EQ(stopped, (std::vector<std::string>{"learner", "intake", "daemons", "timers"}));
  EXPECT_TRUE(runtime.StopAll()) << "nothing is left to stop";
  EXPECT_EQ(stopped.size(), 4u) << "each stop runs once";

  LogModule::WriteOut();
  const std::vector<std::string> lines = LogLines();
  const long intake = IndexOf(lines, "ERROR: Stopping intake failed: an unknown error");
  const long daemons = IndexOf(lines, "ERROR: Stopping daemons failed: clamd would not stop");
  ASSERT_GE(intake, 0) << testing::PrintToString(lines);
  EXPECT_GT(daemons, intake) << testing::PrintToString(lines);
}

TEST_F(RuntimeTest, TheDestructorStopsWhatIsLeftAndThrowsNothing) {
  std::vector<std::string> stopped;
  EXPECT_NO_THROW({
    Runtime runtime;
    runtime.Started("queues", [&] { stopped.push_back("queues"); });
    runtime.Started("dispatcher", [&] {
      stopped.push_back("dispatcher");
      throw std::runtime_error("refused");
    });
  });
  EXPECT_EQ(stopped, (std::vector<std::string>{"dispatcher", "queues"}));
}

/// The program's host, but its display refresher's stop fails.
class FailingRefresherHost final : public StartupHost {
 public:
  void StopDisplayRefresher() override { throw std::runtime_error("the refresher's window is gone"); }
};

TEST_F(RuntimeTest, AStopThatFailsLeavesTheRestOfTheShutdownToRun) {
  FailingRefresherHost host;
  int exitStatus = -1;
  ASSERT_EQ(pipeline.Start({application}, host, &exitStatus), StartOutcome::Running) << exitStatus;
  const pid_t clamdPid = clamd::clamd_IsRunning();
  const pid_t spamdPid = spamd::spamd_IsRunning();
  ASSERT_NE(clamdPid, 0);
  ASSERT_NE(spamdPid, 0);
  // A setting changed while the program runs is saved at the shutdown.
  Vars::Prefs().Set("admin_email", "changed@local.example");

  EXPECT_FALSE(pipeline.Stop());
  EXPECT_FALSE(pipeline.Running());
  EXPECT_FALSE(platform::ProcessExists(clamdPid)) << "the daemons still stopped";
  EXPECT_FALSE(platform::ProcessExists(spamdPid));
  const std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "APPLICATION SHUTDOWN");
  EXPECT_GE(IndexOf(lines, "ERROR: Stopping display refresher failed: the refresher's window is gone"), 0)
      << testing::PrintToString(lines);

  ::Preferences saved;
  const std::string text = platform::ReadWholeFile(Folders::SupportFolder() / Setup::kPrefsFileName).value_or("");
  Setup::ParsePrefsText(Setup::CryptPrefs(text, Setup::PrefsPassPhrase()), saved);
  EXPECT_EQ(saved.GetText("admin_email"), "changed@local.example");
}

}  // namespace
}  // namespace apptest
