// program_test.cpp - the quorvane program itself, on the offscreen platform
// against the mail-server stand-in with the real daemons: a batch through,
// then SIGTERM; SIGTERM while a Winnow download trickles in; and the status
// window after a batch.
#include <signal.h>
#include <unistd.h>

#include <QLabel>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/http_server.h"
#include "app_fixture.h"
#include "platform/environment.h"
#include "spam/spamd.h"
#include "spam/winnow.h"

namespace uitest {
namespace {

inline const char* const kProgram = QV_BINARY_DIR "/src/ui/quorvane";

using Clock = std::chrono::steady_clock;

/// The live process a pid file names; 0 when none.
pid_t PidIn(const fs::path& pidFile) {
  const pid_t pid = static_cast<pid_t>(platform::ValInt(platform::ReadWholeFile(pidFile).value_or("0")));
  return pid > 0 && platform::ProcessExists(pid) ? pid : 0;
}

/// Starts the program against the stand-in on the offscreen platform, with
/// `more` environment settings.
bool StartProgram(platform::AsyncProcess& program, const fs::path& application,
                  std::vector<std::pair<std::string, std::string>> more = {}) {
  platform::ProcessOptions options;
  options.environment = {{App::kMailServerVariable, application.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
  options.environment.insert(options.environment.end(), more.begin(), more.end());
  // The program's own settings that this test set (its data tree above all):
  // no child inherits them, so they are handed over by name.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    const bool given = std::any_of(options.environment.begin(), options.environment.end(),
                                   [&](const auto& variable) { return variable.first == name; });
    if (platform::IsOwnSetting(name) && !given) options.environment.emplace_back(name, text.substr(name.size() + 1));
  }
  return program.Start({kProgram}, options);
}

/// SIGTERM to the program if it still runs when the test ends: a failed check
/// still lets it stop its daemons.
struct ShutDownOnExit {
  platform::AsyncProcess& program;
  ~ShutDownOnExit() {
    if (program.IsRunning() && ::kill(program.Pid(), SIGTERM) == 0) program.Wait(std::chrono::minutes(2));
  }
};

/// The daemons the program has started, once both pid files name one (or the
/// program has ended).
DaemonPids WaitForDaemons(platform::AsyncProcess& program) {
  pid_t clamdPid = 0;
  pid_t spamdPid = 0;
  testsupport::WaitFor([&] {
    clamdPid = PidIn(clamd::PidFilePath());
    spamdPid = PidIn(spamd::PidFilePath());
    return (clamdPid != 0 && spamdPid != 0) || !program.IsRunning();
  });
  return {clamdPid, spamdPid};
}

bool FolderEmpty(const fs::path& folder) {
  std::error_code ec;
  return fs::is_empty(folder, ec) && !ec;
}

TEST_F(AppTest, TheProgramTakesABatchThroughAndShutsDownOnSigterm) {
  // The mail server's folders, as the program finds them, for the census.
  StartupHost noWindows;
  ASSERT_TRUE(Setup::InitializeEIMSFolders(noWindows, application));
  platform::AsyncProcess program;
  ASSERT_TRUE(StartProgram(program, application)) << program.Result().output;
  const ShutDownOnExit shutDownOnExit{program};

  // The banner is logged once the daemons have been started.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    const std::vector<std::string> lines = LogLines();
    return std::find(lines.begin(), lines.end(), "APPLICATION STARTUP v.2.13") != lines.end() || !program.IsRunning();
  })) << program.Output();
  ASSERT_TRUE(program.IsRunning()) << program.Output();
  const DaemonPids daemons = WaitForDaemons(program);
  ASSERT_TRUE(daemons.BothRunning()) << program.Output();

  std::set<std::string> sent;
  for (int i = 0; i < 6; ++i) sent.insert(Drop(i));
  // The batch has gone through once no message is waiting or in a scan.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    const auto census = Census();
    for (const std::string& name : sent) {
      const auto found = census.find(name);
      // Settled: in one place, past intake and scanning.
      if (found == census.end() || found->second.size() != 1 || found->second.front() == "Received" ||
          found->second.front() == "Temp") {
        return false;
      }
    }
    return true;
  })) << program.Output();

  // File times come from a coarse clock: a little slack below the moment of the signal.
  const auto beforeQuit = fs::file_time_type::clock::now() - std::chrono::milliseconds(50);
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  ASSERT_TRUE(program.Wait(std::chrono::minutes(2))) << program.Output();
  EXPECT_EQ(program.Result().exitStatus, 0) << program.Output();

  const std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "APPLICATION SHUTDOWN");
  daemons.ExpectGone();
  const fs::path prefs = Folders::SupportFolder() / Setup::kPrefsFileName;
  ASSERT_TRUE(fs::exists(prefs));
  EXPECT_GE(fs::last_write_time(prefs), beforeQuit) << "the preferences were not saved at the shutdown";

  EXPECT_TRUE(FolderEmpty(Folders::QVIncomingFolder()));
  EXPECT_TRUE(FolderEmpty(Folders::QVTempFolder()));
  const auto census = Census();
  int delivered = 0;
  int quarantined = 0;
  for (const std::string& name : sent) {
    const auto found = census.find(name);
    ASSERT_NE(found, census.end()) << name << " is nowhere";
    EXPECT_EQ(found->second.size(), 1u) << name << " is in " << ::testing::PrintToString(found->second);
    delivered += found->second.front() == "Incoming";
    quarantined += found->second.front() == "Quarantined";
  }
  // Messages 0 to 5: number 2 carries the virus, the others go on.
  EXPECT_EQ(delivered, 5);
  EXPECT_EQ(quarantined, 1);
}

TEST_F(AppTest, ScreenshotOfTheStatusWindowAfterABatch) {
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  for (int i = 0; i < 6; ++i) Drop(i);
  StatusWindow* window = app->statusWindow();
  // The display refresher shows the totals within its next pass.
  ASSERT_TRUE(WaitUntil([&] { return Counts::DeliveredTotal + Counts::InfectedTotal >= 6; }, 120000));
  ASSERT_TRUE(WaitUntil([&] { return window->findChild<QLabel*>("VirusPercent")->text() != "0%"; }));
  SaveScreenshot(*window, "status_window_after_batch");
  ASSERT_TRUE(QuitAndWait());
}

TEST_F(AppTest, SigtermWithAWinnowDownloadTricklingInEndsTheProgramWithinTenSecondsWithNothingLeft) {
  // A rules file arriving one byte every 3 seconds; scheduled downloads are on
  // and one is due, so the minute timer starts it.
  testsupport::HttpServer service(home / "winnow-service");
  service.Route("/GetWinnowRules.php?id=7", {200, std::string(100, '#'), "drip"});
  Setup::OpenPrefs();
  Vars::Prefs().Set("Winnow_URL", service.Base() + "/GetWinnowRules.php?id=7");
  Vars::Prefs().Set("Winnow_Downloads_Enabled", true);
  Vars::Prefs().Set("Winnow_Next_Update", -1.0);
  ASSERT_TRUE(Setup::SavePrefs());
  Vars::Prefs().Clear();

  platform::AsyncProcess program;
  ASSERT_TRUE(StartProgram(program, application,
                           {{Validation::kWinnowHostVariable, "127.0.0.1:" + std::to_string(service.Port())}}))
      << program.Result().output;
  const ShutDownOnExit shutDownOnExit{program};
  const DaemonPids daemons = WaitForDaemons(program);
  ASSERT_TRUE(daemons.BothRunning()) << program.Output();
  // The first tick of the minute timer starts the download.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !service.Requests().empty() || !program.IsRunning(); },
                                   std::chrono::seconds(150)))
      << program.Output();
  // The download is under way once a byte or two of it has come.
  ASSERT_TRUE(testsupport::WaitFor([&] { return service.DrippedBytes() >= 2 || !program.IsRunning(); }))
      << service.DrippedBytes() << " bytes sent\n" << program.Output();
  ASSERT_TRUE(program.IsRunning()) << program.Output();

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  ASSERT_TRUE(program.Wait(std::chrono::minutes(2))) << program.Output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  std::printf("SIGTERM with a Winnow download trickling in: the program ended after %lld ms\n",
              static_cast<long long>(took.count()));
  // The program's own watchdog ends a shutdown that overruns ten seconds, with
  // an ERROR line and exit status 1: exit 0 without that line is a shutdown
  // within the limit, however busy the machine.
  EXPECT_EQ(program.Result().exitStatus, 0) << program.Output();
  const std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("ERROR: The shutdown did not end")) << line;
  EXPECT_EQ(lines.back(), "APPLICATION SHUTDOWN");
  daemons.ExpectGone();
}

/// The processes whose command line or working folder names the folder: the
/// program's daemons carry the data tree's paths in theirs, spamd's children
/// (renamed "spamd child") work in the daemon's folder.
std::vector<pid_t> ProcessesNaming(const fs::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (!platform::ProcessExists(pid)) continue;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd.string().starts_with(folder.string())) {
      found.push_back(pid);
      continue;
    }
    for (const std::string& argument : platform::ProcessArguments(pid)) {
      if (argument.find(folder.string()) != std::string::npos) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

TEST_F(AppTest, NothingTheProgramStartedOutlivesItWhenItIsKilled) {
  platform::AsyncProcess program;
  ASSERT_TRUE(StartProgram(program, application)) << program.Result().output;
  const ShutDownOnExit shutDownOnExit{program};
  DaemonPids daemons = WaitForDaemons(program);
  ASSERT_TRUE(daemons.BothRunning()) << program.Output();
  // spamd forks its children once it listens.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !spamd::DaemonChildren(daemons.spamd).empty(); }));
  daemons = WaitForDaemons(program);
  ASSERT_FALSE(ProcessesNaming(home).empty());

  const auto killed = Clock::now();
  ASSERT_EQ(::kill(program.Pid(), SIGKILL), 0);
  ASSERT_TRUE(program.Wait(std::chrono::seconds(30)));
  // The aim is a few seconds; the limit leaves room for a busy machine.
  EXPECT_TRUE(testsupport::WaitFor([&] { return ProcessesNaming(home).empty(); }, std::chrono::seconds(30)))
      << ::testing::PrintToString(ProcessesNaming(home));
  std::printf("The program killed: nothing of its data tree ran %lld ms later\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
  daemons.ExpectGone();
  for (const pid_t pid : ProcessesNaming(home)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace uitest
