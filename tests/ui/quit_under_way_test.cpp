// quit_under_way_test.cpp - Quit by SIGTERM while work is under way: a Winnow
// download trickling in, a version check to a service that never answers, a
// Bayes learning run, a rule update, a ClamAV restart. Each time the program
// ends within 10 seconds (its shutdown watchdog never has to end it),
// "APPLICATION SHUTDOWN" is its last log line and no process it started is
// left. Menu commands picked during the countdown or
// after Quit start nothing; an error escaping a job ends the program with the
// crash alert, its daemons stopped and exit status 1.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "platform/http.h"
#include "spam/maintenance.h"
#include "spam/spamd.h"
#include "spam/winnow.h"
#include "../support/http_server.h"
#include "../support/reachable.h"
#include "core/log.h"
#include "ui/menu_bar.h"

namespace uitest {
namespace {

using SteadyClock = std::chrono::steady_clock;

/// The longest a Quit may take, whatever runs.
constexpr auto kQuitLimit = std::chrono::seconds(10);
/// The watchdog's line when it kills what the shutdown waits for.
constexpr const char* kTakingLong = "WARNING: The shutdown is taking long; the programs it waits for are stopped.";

/// What runs when the SIGTERM comes.
enum class Work { WinnowDownload, WinnowLint, VersionCheck, LearningRun, RulesUpdate, ClamdRestart, SpamdStart };

std::string Name(const ::testing::TestParamInfo<Work>& info) {
  switch (info.param) {
    case Work::WinnowDownload: return "WinnowDownloadTrickling";
    case Work::WinnowLint: return "WinnowLintThatNeverEnds";
    case Work::VersionCheck: return "VersionCheckWithoutAnswer";
    case Work::LearningRun: return "LearningRun";
    case Work::RulesUpdate: return "RulesUpdate";
    case Work::ClamdRestart: return "ClamdRestart";
    case Work::SpamdStart: return "SpamdStartThatNeverEnds";
  }
  return "";
}

class QuitUnderWayTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    fakePids = home / "fake-pids";
    ASSERT_TRUE(platform::WriteFileAtomic(fakePids, "", 0666));  // fakes may run as a daemon's user
    ::chmod(fakePids.c_str(), 0666);
    setenv("QV_FAKE_PIDS", fakePids.c_str(), 1);
  }
  void TearDown() override {
    app.reset();
    service.reset();
    updateService.reset();
    platform::SetHttpCaFileForTests("");
    for (const char* name : {"QV_FAKE_PIDS", clamd::kSbinVariable, Validation::kWinnowHostVariable,
                             Maintenance::kServiceVariable}) {
      unsetenv(name);
    }
    AppTest::TearDown();
  }

  /// Opens the program with its SIGTERM handling and its shutdown limit, as
  /// it runs; a forced end at the limit is recorded instead of ending the test.
  void OpenWithSignals() {
    App::Options options = App::FromEnvironment();
    options.countdown = false;
    options.handleSignals = true;
    options.mailServerApplication = application;
    OpenWatched(options);
  }

  /// Makes the App with the options and runs its open event; the watchdog's
  /// forced end is recorded in forcedEnd.
  void OpenWatched(App::Options options) {
    options.endNow = [this](int status) { forcedEnd = status; };
    app = std::make_unique<App>(options);
    app->Event_Open();
  }

  /// Options for a program without countdown and signal handling, with this
  /// shutdown limit, and the children killed this long before it.
  App::Options Limited(std::chrono::seconds limit, std::chrono::seconds childrenKilledBefore) const {
    App::Options options;
    options.countdown = false;
    options.handleSignals = false;
    options.mailServerApplication = application;
    options.shutdownLimit = limit;
    options.childrenKilledBeforeLimit = childrenKilledBefore;
    return options;
  }

  /// The exit status a forced end at the shutdown limit asked for; -1 while
  /// none came.
  std::atomic<int> forcedEnd{-1};

  /// A folder of SpamAssassin programs whose `slow` one notes its id and
  /// never ends (but tells its version); the others are the real ones.
  fs::path FakeSpamAssassin(const std::string& slow) {
    const fs::path folder = home / "fake-sa";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    for (const char* name : {"spamd", "spamc", "spamassassin", "sa-learn", "sa-update"}) {
      const fs::path program = folder / name;
      if (name == slow) {
        EXPECT_TRUE(platform::WriteFileAtomic(
            program, "#!/bin/sh\n[ \"$1\" = -V ] && { echo \"" + slow + " version 4.0.1\"; exit 0; }\n"
            "echo \"" + slow + " $$\" >> '" + fakePids.string() + "'\nexec sleep 120\n", 0755));
        ::chmod(program.c_str(), 0755);
      } else {
        fs::create_symlink(fs::path(Vars::SpamAssassinPath.Get() + name), program);
      }
    }
    return folder;
  }

  /// Takes the lock on a thread of its own that never lets it go, and returns
  /// once it is held.
  static void HoldForGood(std::mutex& mutex) {
    std::thread([&mutex] {
      mutex.lock();
      for (;;) ::pause();
    }).detach();
    WaitUntil([&mutex] {
      if (!mutex.try_lock()) return true;
      mutex.unlock();
      return false;
    });
  }

  /// The process ids the fake programs noted.
  std::vector<pid_t> FakePids() const {
    std::vector<pid_t> pids;
    for (const std::string& line : platform::Split(platform::ReadWholeFile(fakePids).value_or(""), "\n")) {
      const auto fields = platform::Split(line, " ");
      if (fields.size() == 2) pids.push_back(static_cast<pid_t>(platform::ValInt(fields[1])));
    }
    return pids;
  }

  /// Picks a menu item from the event loop, since the commands that wait
  /// for their work run an event loop of their own until it ends.
  static void PickLater(const char* name) {
    QTimer::singleShot(0, [name] {
      QAction* action = Menu::Get()->Action(name);
      ASSERT_NE(action, nullptr) << name;
      ASSERT_TRUE(action->isEnabled()) << name;
      action->trigger();
    });
  }

  /// Sends SIGTERM (from the event loop) once `begun` holds; returns when the
  /// program has finished, with the time from the signal to the end.
  std::chrono::milliseconds QuitWhen(const std::function<bool()>& begun) {
    SteadyClock::time_point signalled{};
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (signalled != SteadyClock::time_point{} || !begun()) return;
      signalled = SteadyClock::now();
      ::kill(::getpid(), SIGTERM);
    });
    poll.start();
    EXPECT_TRUE(WaitUntil([&] { return signalled != SteadyClock::time_point{}; }, 60000)) << "the work never began";
    EXPECT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - signalled);
  }

  fs::path fakePids;
  std::unique_ptr<testsupport::HttpServer> service;
  std::unique_ptr<testsupport::HttpServer> updateService;
};

class QuitWithWorkTest : public QuitUnderWayTest, public ::testing::WithParamInterface<Work> {};

TEST_P(QuitWithWorkTest, TheProgramEndsWithinTenSecondsWithTheShutdownLineLastAndNothingLeft) {
  // The services are up before the program reads its settings.
  service = std::make_unique<testsupport::HttpServer>(home / "service");
  setenv(Validation::kWinnowHostVariable, ("127.0.0.1:" + std::to_string(service->Port())).c_str(), 1);
  // The update service is asked over HTTPS only.
  const auto [cert, key] = testsupport::MakeTestCertificate(home);
  platform::SetHttpCaFileForTests(cert.string());
  updateService = std::make_unique<testsupport::HttpServer>(home / "update-service", cert, key);
  setenv(Maintenance::kServiceVariable, updateService->Base(true).c_str(), 1);
  // A rules file arriving one byte every 3 seconds, a probe never answered.
  service->Route("/GetWinnowRules.php?id=7", {200, std::string(100, '#'), "drip"});
  service->Route("/GetWinnowRules.php?id=8", {200, "header LOCAL_WINNOW_TEST Subject =~ /winnow/\n"});
  updateService->Route("/registration/test_connect.php", {200, "", "hang"});

  OpenWithSignals();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  const DaemonPids daemons = DaemonPids::Running();
  ASSERT_TRUE(daemons.BothRunning());

  std::function<bool()> begun;
  switch (GetParam()) {
    case Work::WinnowDownload:
      Vars::Prefs().Set("Winnow_URL", service->Base() + "/GetWinnowRules.php?id=7");
      PickLater("UpdateWinnowItem");
      begun = [&] { return States::WinnowUpdateInProgress && !service->Requests().empty(); };
      break;
    case Work::WinnowLint:
      Vars::SpamAssassinPath.Set(FakeSpamAssassin("spamassassin").string() + "/");
      Vars::Prefs().Set("Winnow_URL", service->Base() + "/GetWinnowRules.php?id=8");
      PickLater("UpdateWinnowItem");
      begun = [&] { return !FakePids().empty(); };
      break;
    case Work::VersionCheck: {
      // The daily timer fires at once.
      QTimer* daily = app->timerOf(Setup::MaintenanceTrigger);
      ASSERT_NE(daily, nullptr);
      ASSERT_TRUE(daily->isActive());
      daily->setInterval(1);
      begun = [&] { return !updateService->Requests().empty(); };
      break;
    }
    case Work::LearningRun:
      Vars::SpamAssassinPath.Set(FakeSpamAssassin("sa-learn").string() + "/");
      PickLater("MaintenanceItem");
      begun = [&] { return !FakePids().empty(); };
      break;
    case Work::RulesUpdate:
      Vars::SpamAssassinPath.Set(FakeSpamAssassin("sa-update").string() + "/");
      PickLater("SARulesUpdate");
      begun = [&] { return !FakePids().empty(); };
      break;
    case Work::ClamdRestart:
      setenv(clamd::kSbinVariable, testsupport::Reachable(kSourceDir / "tests/virus/data/fake-sbin").c_str(), 1);
      PickLater("ClamAVRestart");
      begun = [&] { return !FakePids().empty(); };
      break;
    case Work::SpamdStart: {
      // spamd is gone; the restart starts one whose launcher never ends.
      const std::string tools = Vars::SpamAssassinPath.Get();
      const fs::path fake = FakeSpamAssassin("spamd");
      spamd::find_spamassassin_in({{fake, fake}});
      Vars::SpamAssassinPath.Set(tools);
      spamd::spamd_stop();
      ASSERT_FALSE(platform::ProcessExists(daemons.spamd));
      PickLater("RestartSpamdMenuItem");
      begun = [&] { return !FakePids().empty(); };
      break;
    }
  }

  const std::chrono::milliseconds took = QuitWhen(begun);
  std::printf("Quit with %s under way took %lld ms\n", Name({GetParam(), 0}).c_str(),
              static_cast<long long>(took.count()));
  // Within the limit, by the program's own watchdog: it never had to end the
  // program, nor to kill what the work waited for (the work ended on its stop).
  EXPECT_EQ(forcedEnd, -1) << "the shutdown overran " << kQuitLimit.count() << " s";
  EXPECT_EQ(app->ExitStatus(), 0);
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kTakingLong), 0) << took.count() << " ms";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "APPLICATION SHUTDOWN");

  daemons.ExpectGone();
  for (pid_t pid : FakePids()) EXPECT_FALSE(platform::ProcessExists(pid)) << "the work's program " << pid;
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);
}

INSTANTIATE_TEST_SUITE_P(Work, QuitWithWorkTest,
                         ::testing::Values(Work::WinnowDownload, Work::WinnowLint, Work::VersionCheck,
                                           Work::LearningRun, Work::RulesUpdate, Work::ClamdRestart,
                                           Work::SpamdStart),
                         Name);

TEST_F(QuitUnderWayTest, ACommandPickedDuringTheCountdownOrAfterQuitStartsNothing) {
  App::Options options;
  options.countdown = true;
  options.handleSignals = false;
  options.mailServerApplication = application;
  app = std::make_unique<App>(options);
  app->Event_Open();
  QAction* restart = Menu::Get()->Action("ClamAVRestart");
  ASSERT_NE(restart, nullptr);
  ASSERT_TRUE(WaitUntil([] { return States::Starting.load(); }));
  // During the countdown every command but Quit is off; a pick does nothing.
  EXPECT_FALSE(restart->isEnabled());
  EXPECT_TRUE(Menu::Get()->Action("FileQuit")->isEnabled());
  restart->trigger();
  for (const char* name : {"ClamAVRestart", "RestartSpamdMenuItem", "UpdateWinnowItem", "MaintenanceItem"}) {
    if (QAction* action = Menu::Get()->Action(name)) {
      EXPECT_FALSE(action->isEnabled()) << name;
      action->trigger();
    }
  }
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);

  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  EXPECT_TRUE(restart->isEnabled());
  const pid_t clamdPid = clamd::clamd_IsRunning();
  ASSERT_NE(clamdPid, 0);
  app->Quit();
  // From the moment Quit is chosen, the commands are off again.
  EXPECT_FALSE(restart->isEnabled());
  restart->trigger();
  Menu::Get()->Action("RestartSpamdMenuItem")->trigger();
  ASSERT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
  // And a restart that reaches the daemons now is refused.
  clamd::clamd_restart();
  spamd::spamd_softrestart();
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);
  EXPECT_FALSE(platform::ProcessExists(clamdPid));
  const std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "APPLICATION SHUTDOWN");
}

// A Quit that comes before the start or in any of its first steps: the start
// goes no further, no daemon is started, the program ends with status 0 on
// its own (never by its watchdog), and the preferences file is written by the
// quit only when it was read: values that were not read never replace it.
TEST_F(QuitUnderWayTest, AQuitBeforeOrEarlyInTheStartEndsItThereWithNothingStarted) {
  struct Case {
    const char* at;  // the step the start is held at when SIGTERM comes; "": before the open event
    bool prefsRead;
    bool countdown = false;
  };
  const std::vector<Case> cases = {
      {"", false},           {"data tree", false},    {"preferences", true},
      {"mail server", true}, {"status window", true, true},  // the countdown is cut short
      {"countdown", true},   {"dependencies", true},
  };
  const fs::path prefsFile = Folders::SupportFolder() / Setup::kPrefsFileName;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SIGTERM at ") + (*c.at != '\0' ? c.at : "the open event"));
    Vars::Prefs().Clear();
    Setup::ResetPreferences();
    Vars::Prefs().Set("admin_email", "keeper@example.org");
    ASSERT_TRUE(Setup::SavePrefs());
    const std::string saved = platform::ReadWholeFile(prefsFile).value_or("");
    struct stat before {};
    ASSERT_EQ(::stat(prefsFile.c_str(), &before), 0);
    const uint64_t clamdStarts = clamd::DaemonGeneration();

    App::Options options = App::FromEnvironment();
    options.countdown = c.countdown;
    options.mailServerApplication = application;
    std::mutex mutex;
    std::vector<std::string> reached;
    options.startStepReached = [&](std::string_view step) {
      {
        std::lock_guard lock(mutex);
        reached.emplace_back(step);
      }
      if (step != c.at) return;
      ::kill(::getpid(), SIGTERM);
      // Held here until the Quit has come.
      testsupport::WaitFor([&] { return app->QuitRequested(); }, std::chrono::seconds(60));
    };
    options.endNow = [this](int status) { forcedEnd = status; };
    app = std::make_unique<App>(options);
    if (*c.at == '\0') ::kill(::getpid(), SIGTERM);
    app->Event_Open();
    ASSERT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
    EXPECT_EQ(forcedEnd, -1);
    EXPECT_EQ(app->ExitStatus(), 0);
    {
      std::lock_guard lock(mutex);
      if (*c.at == '\0') {
        EXPECT_TRUE(reached.empty()) << testing::PrintToString(reached);
      } else {
        ASSERT_FALSE(reached.empty());
        EXPECT_EQ(reached.back(), c.at) << "the start went on after the Quit";
      }
    }
    EXPECT_EQ(clamd::DaemonGeneration(), clamdStarts) << "clamd was started";
    EXPECT_EQ(spamd::spamd_IsRunning(), 0);
    EXPECT_FALSE(fs::exists(spamd::PidFilePath())) << "spamd was started";
    struct stat after {};
    ASSERT_EQ(::stat(prefsFile.c_str(), &after), 0);
    if (c.prefsRead) {
      EXPECT_NE(after.st_ino, before.st_ino) << "the preferences read were not saved";
      Vars::Prefs().Clear();
      Setup::OpenPrefs();
      EXPECT_EQ(Vars::Prefs().GetText(Pref::admin_email), "keeper@example.org");
    } else {
      EXPECT_EQ(after.st_ino, before.st_ino) << "the preferences file was written before it was read";
      EXPECT_EQ(platform::ReadWholeFile(prefsFile).value_or(""), saved);
    }
    app.reset();
  }
}

TEST_F(QuitUnderWayTest, AWaitThatIgnoresItsStopIsEndedBeforeTheShutdownLimit) {
  // The children are killed two seconds after the Quit; the limit lies far
  // beyond, so the rest of the shutdown has time on a busy machine too.
  OpenWatched(Limited(std::chrono::seconds(60), std::chrono::seconds(58)));
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  // A job waiting for a child without passing on its stop request.
  const std::string pids = fakePids.string();
  ASSERT_NE(platform::StartJob("Stubborn job",
                               [pids] {
                                 platform::RunProcess({"sh", "-c", "echo \"sleep $$\" >> \"$0\"; exec sleep 120", pids});
                               }),
            nullptr);
  ASSERT_TRUE(WaitUntil([&] { return !FakePids().empty(); }));
  app->Quit();
  ASSERT_TRUE(WaitUntil([&] { return app->Finished() || forcedEnd != -1; }, 120000));
  // The kill ended the wait, and the shutdown its own way: no forced end.
  EXPECT_EQ(forcedEnd, -1);
  EXPECT_EQ(app->ExitStatus(), 0);
  for (pid_t pid : FakePids()) EXPECT_FALSE(platform::ProcessExists(pid)) << "the job's program " << pid;
  const std::vector<std::string> lines = LogLines();
  const auto warning = std::find(lines.begin(), lines.end(), kTakingLong);
  EXPECT_NE(warning, lines.end()) << testing::PrintToString(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "APPLICATION SHUTDOWN");
}

// What holds a shutdown for good: at the limit the program ends at once, its
// daemons killed and "APPLICATION SHUTDOWN" its last log line, with exit
// status 1, taking no lock that what holds the shutdown may hold. Held:
// - by a job that neither ends on its stop nor waits for a child;
// - by a stop stuck holding the log's lock: the log writer cannot write (a
//   file system that does not answer; here the test holds the log file's
//   lock), so the log writer's stop, the last of the shutdown, waits for it
//   for ever while it holds the log's own lock.
// The forced end ends the process, and refuses new children for good, so the
// program runs in a child process of the test (a death test), which leaves
// what it saw in a report for the test.
TEST_F(QuitUnderWayTest, AShutdownThatOverrunsItsLimitEndsTheProgramAtTheLimitWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this test again; the report path is the first run's
  // (the test's, which clears it when it ends, so a repeat sets its own).
  constexpr const char* kReportVariable = "QV_FORCED_END_REPORT";
  if (std::getenv(kReportVariable) == nullptr) setenv(kReportVariable, (home / "forced-end").c_str(), 1);
  struct ClearReport {
    const char* variable;
    ~ClearReport() { unsetenv(variable); }
  } clearReport{kReportVariable};
  struct Case {
    const char* name;
    std::function<void()> hold;  // makes the shutdown stick, once the program runs
  };
  const std::vector<Case> cases = {
      {"a job that never ends",
       [] {
         platform::StartJob("Stuck job", [] {
           for (;;) ::pause();
         });
       }},
      {"the log writer's stop stuck on the log",
       [] {
         LogModule::LogFileLock().lock();  // for good: the writer cannot write
         LogModule::WriteLog(1, "A line the log writer cannot write");
         WaitUntil([] { return LogModule::PendingLines() == 0; });
       }},
      // Every line the stops log waits for these locks, and so would a
      // forced end that logs the usual way.
      {"a thread stuck holding the preferences' lock", [] { HoldForGood(Vars::Prefs().Lock()); }},
      {"a thread stuck holding the log's queue", [] { HoldForGood(LogModule::LogLock()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path report = std::string(std::getenv(kReportVariable)) + "-" + std::to_string(&c - cases.data());
    const auto runToTheLimit = [&] {
      App::Options options = Limited(std::chrono::seconds(3), std::chrono::seconds(2));
      std::vector<pid_t> daemons;
      // The report: this run's data tree, then the daemons' ids, then the log.
      options.endNow = [&](int status) {
        std::string text = home.string() + "\n";
        for (pid_t pid : daemons) text += std::to_string(pid) + " ";
        text += "\n";
        for (const std::string& line : LogLines()) text += line + "\n";
        platform::WriteFileAtomic(report, text);
        std::_Exit(status);
      };
      app = std::make_unique<App>(options);
      app->Event_Open();
      if (!WaitStarted() || app->Outcome() != StartOutcome::Running) return;
      const DaemonPids running = DaemonPids::Running();
      daemons = {running.clamd, running.spamd};
      daemons.insert(daemons.end(), running.spamdChildren.begin(), running.spamdChildren.end());
      c.hold();
      app->Quit();
      WaitUntil([] { return false; }, 120000);
    };
    EXPECT_EXIT(runToTheLimit(), ::testing::ExitedWithCode(1), "");

    const std::vector<std::string> lines = platform::Split(platform::ReadWholeFile(report).value_or(""), "\n");
    ASSERT_GE(lines.size(), 3u) << "no report from the program's forced end";
    std::error_code ec;
    fs::remove_all(lines[0], ec);  // the child's data tree
    for (const std::string& pid : platform::Split(lines[1], " ")) {
      if (pid.empty()) continue;
      EXPECT_TRUE(WaitUntil([&] { return !platform::ProcessExists(platform::ValInt(pid)); })) << "daemon " << pid;
    }
    const std::vector<std::string> log(lines.begin() + 2, lines.end() - (lines.back().empty() ? 1 : 0));
    const auto error = std::find(log.begin(), log.end(),
                                 "ERROR: The shutdown did not end within 3 seconds; the program ends now.");
    ASSERT_NE(error, log.end()) << testing::PrintToString(log);
    EXPECT_LT(std::find(log.begin(), log.end(), kTakingLong), error) << "the children were killed first";
    EXPECT_EQ(log.back(), "APPLICATION SHUTDOWN");
  }
}

TEST_F(QuitUnderWayTest, AnErrorEscapingAJobSendsTheCrashAlertStopsTheDaemonsAndEndsWithStatusOne) {
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  Vars::Prefs().Set("admin_email", "postmaster@example.com");
  const DaemonPids daemons = DaemonPids::Running();
  ASSERT_TRUE(daemons.BothRunning());
  ASSERT_NE(platform::StartJob("Faulty job", [] { throw std::runtime_error("a worker's fault"); }), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
  EXPECT_EQ(app->ExitStatus(), 1);
  daemons.ExpectGone();
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Quorvane Crashed: a worker's fault"), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "APPLICATION SHUTDOWN");
  const platform::ProcessResult collected = StandIn({"collect", server.string()});
  EXPECT_NE(collected.output.find("[Quorvane} Crash Alert"), std::string::npos) << collected.output;
}

}  // namespace
}  // namespace uitest
