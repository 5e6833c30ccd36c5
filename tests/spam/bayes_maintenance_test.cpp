// bayes_maintenance_test.cpp - learning, Bayes maintenance and rule updates
// with SpamAssassin's real programs, and the maintenance flag and time limits
// on stand-ins.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "../support/bayes_magic.h"
#include "../support/proc_environment.h"
#include "../support/rules_folder.h"
#include "platform/environment.h"
#include "spam/bayes_maintenance.h"
#include "spam/learn_report.h"
#include "spam_fixture.h"

namespace spamtest {
namespace {

const std::string kSpamBody =
    "Buy cheap replica watches and discount pharmacy pills today, limited offer, click now for the casino "
    "bonus and the lottery winnings.\r\n";
const std::string kHamBody =
    "The quarterly budget meeting agenda is attached; please review the project figures before Thursday's "
    "steering committee.\r\n";

/// Gives a path to SpamAssassin's user when the test runs as root.
void GiveToSpamAssassinUser(const fs::path& path) {
  const platform::ProcessOptions options = spamd::SpamAssassinUserOptions();
  if (options.uid) {
    ASSERT_EQ(lchown(path.c_str(), *options.uid, options.gid.value_or(-1)), 0) << path;
  }
}

/// The real SpamAssassin on the real clock: local.cf, a test .cf that keeps
/// scans offline and lets Bayes rules fire after a few messages, and a
/// private rules folder for updates (the system's is never touched).
class RealBayesTest : public SpamTest {
 protected:
  RealBayesTest() : SpamTest(true) {}

  void SetUp() override {
    SpamTest::SetUp();
    if (HasFatalFailure()) return;
    spamd::find_spamassassin();
    ASSERT_TRUE(Setup::SpamAssassinInstalled.load()) << "SpamAssassin is not installed";
    spamd::spamd_save_config(false);
    spamdtest::WriteFile(Folders::RulesFolder() / "zz_test.cf",
                         "dns_available no\nbayes_auto_learn 0\nbayes_min_ham_num 1\nbayes_min_spam_num 1\n");
  }

  void TearDown() override {
    platform::JoinJobs();
    unsetenv(spamd::kRulesUpdateVariable);
    unsetenv(spamd::kUpdateKeysVariable);
    SpamTest::TearDown();
    if (updateHome.empty()) return;
    // gpg leaves an agent behind for each key folder it used.
    for (const char* keys : {"gnupg", "sa-update-keys"}) {
      if (fs::exists(updateHome / keys)) platform::RunProcess({"gpgconf", "--homedir", (updateHome / keys).string(), "--kill", "all"});
    }
    std::error_code ec;
    fs::remove_all(updateHome, ec);
  }

  /// A private rules folder that spamd reads and sa-update writes, seeded
  /// with the installation's rules as sa-update's own folder would be.
  fs::path UsePrivateRules() {
    // sa-update hands some paths to gpg through a shell, unquoted: this
    // sandbox's path has no blank.
    char pattern[] = "/tmp/qv-sa-update-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    updateHome = pattern;
    chmod(updateHome.c_str(), 0755);
    // The update folder's parent is that user's, as /var/lib/spamassassin is.
    const fs::path folder = updateHome / "spamassassin" / "rules";
    fs::create_directories(folder);
    chmod(folder.parent_path().c_str(), 0755);
    GiveToSpamAssassinUser(folder.parent_path());
    SeedRules(folder);
    setenv(spamd::kRulesUpdateVariable, folder.c_str(), 1);
    const fs::path keys = updateHome / "sa-update-keys";
    fs::create_directories(keys);
    chmod(keys.c_str(), 0700);
    GiveToSpamAssassinUser(keys);
    setenv(spamd::kUpdateKeysVariable, keys.c_str(), 1);
    return folder;
  }

  /// The installation's rules copied into a new folder of SpamAssassin's user.
  static void SeedRules(const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator("/usr/share/spamassassin")) {
      if (entry.path().extension() == ".cf") fs::copy_file(entry.path(), folder / entry.path().filename());
    }
    GiveToSpamAssassinUser(folder);
    for (const auto& entry : fs::directory_iterator(folder)) GiveToSpamAssassinUser(entry.path());
  }

  /// A folder of stand-ins for SpamAssassin's programs, which the update runs
  /// from now on: the real spamc, spamassassin and sa-learn, and an sa-update
  /// of the test's (a shell script).
  fs::path UseStandInUpdate(const std::string& saUpdate) {
    const fs::path fakes = updateHome / "fake-sa";
    fs::create_directories(fakes);
    chmod(fakes.c_str(), 0755);
    for (const char* program : {"spamc", "spamassassin", "sa-learn"}) {
      fs::create_symlink(fs::path(Vars::SpamAssassinPath.Get()) / program, fakes / program);
    }
    spamdtest::WriteFile(fakes / "sa-update", saUpdate, 0755);
    Vars::SpamAssassinPath.Set(fakes.string() + "/");
    return fakes;
  }

  /// A message file to be learned.
  void Drop(const fs::path& file, const std::string& subject, const std::string& body) {
    spamdtest::WriteFile(file, MessageText("", subject, body));
  }

  int32_t StartDaemon() {
    spamd::spamd_start();
    const int32_t pid = spamd::spamd_IsRunning();
    Remember(pid);
    return pid;
  }

  /// The daemon's X-Spam-Status header for a message.
  std::string Verdict(const std::string& message) {
    platform::ProcessOptions options;
    options.stdinText = message;
    options.timeout = 60s;
    const auto result = platform::RunProcess(
        {Vars::SpamAssassinPath.Get() + "spamc", "-U", spamd::SocketPath().string(), "-x"}, options);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    const size_t at = result.output.find("X-Spam-Status: ");
    if (at == std::string::npos) return "";
    // The header with its folded lines, unfolded.
    std::string header;
    for (size_t end = at; end < result.output.size();) {
      const size_t next = result.output.find('\n', end);
      header += result.output.substr(end, next - end) + " ";
      end = next + 1;
      if (next == std::string::npos || (result.output[end] != '\t' && result.output[end] != ' ')) break;
    }
    return header;
  }

  /// Runs a program as SpamAssassin's user; its output and exit status.
  platform::ProcessResult RunAsSpamAssassin(const std::vector<std::string>& argv) {
    platform::ProcessOptions options = spamd::SpamAssassinUserOptions();
    options.timeout = 120s;
    return platform::RunProcess(argv, options);
  }

  /// Runs this test again in a process of its own, a link to this program
  /// beside a quorvane-rules that runs `wrapper` (shell lines, with $real the
  /// real tool and $here the folder of both) before it hands over to the real
  /// one; all open to SpamAssassin's user. True in that process, where the
  /// test goes on; false in this one, once that process passed (or failed the
  /// test).
  bool InProcessBesideTool(const std::string& wrapper) {
    constexpr const char* kChild = "QV_TEST_BESIDE_RULES_TOOL";
    if (std::getenv(kChild) != nullptr) return true;
    const fs::path beside = UsePrivateRules().parent_path().parent_path() / "beside-tool";
    fs::create_directories(beside);
    chmod(beside.c_str(), 0755);
    fs::copy_file(QV_TEST_RULES_TOOL, beside / "real-rules");
    spamdtest::WriteFile(beside / "quorvane-rules",
                         "#!/bin/sh\nhere=" + beside.string() + "\nreal=$here/real-rules\n" + wrapper +
                             "exec \"$real\" \"$@\"\n",
                         0755);
    const fs::path program = beside / "test_spam";
    EXPECT_EQ(::link(fs::read_symlink("/proc/self/exe").c_str(), program.c_str()), 0) << std::strerror(errno);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    platform::ProcessOptions options;
    options.environment = {{kChild, "1"}};
    options.timeout = 600s;
    const platform::ProcessResult child = platform::RunProcess(
        {program.string(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, options);
    EXPECT_EQ(child.exitStatus, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    return false;
  }

  fs::path updateHome;  ///< the sandbox of sa-update's folders
};

TEST_F(RealBayesTest, LearnedThroughTheThreadSyncedAndUsedByTheDaemon) {
  StartDaemon();
  for (int i = 1; i <= 3; ++i) {
    Drop(Folders::LearnSpamFolder() / ("spam" + std::to_string(i)), "Cheap pills offer " + std::to_string(i), kSpamBody);
    Drop(Folders::LearnHamFolder() / ("ham" + std::to_string(i)), "Quarterly meeting " + std::to_string(i), kHamBody);
  }
  LearnReportThread learner;
  learner.Run();
  Vars::LearnerReporter.Resume();
  ASSERT_TRUE(WaitFor([] {
    for (const fs::path& folder : {Folders::LearnSpamFolder(), Folders::LearnHamFolder(), Folders::LearnSpamCache(),
                                   Folders::LearnHamCache()}) {
      if (platform::CountItems(folder) != 0) return false;
    }
    return true;
  })) << LogText();
  learner.Stop();
  EXPECT_TRUE(LogWith("ERROR").empty()) << LogText();
  EXPECT_EQ(LogWith("Learned tokens from 3 message(s) (3 message(s) examined)").size(), 2u) << LogText();

  // Learned into the journal only, until the sync folds it in.
  EXPECT_EQ(testsupport::BayesMagic()["nspam"], 0);
  spamd::bayes_sync();
  EXPECT_EQ(LogWith("ACTION: Bayes database synchronization triggered.").size(), 1u);
  platform::JoinJobs();
  auto magic = testsupport::BayesMagic();
  EXPECT_EQ(magic["nspam"], 3);
  EXPECT_EQ(magic["nham"], 3);
  EXPECT_TRUE(LogWith("ERROR").empty()) << LogText();

  EXPECT_NE(Verdict(MessageText("", "Cheap pills offer 9", kSpamBody)).find("BAYES_99"), std::string::npos);
  EXPECT_NE(Verdict(MessageText("", "Quarterly meeting 9", kHamBody)).find("BAYES_00"), std::string::npos);
  spamd::spamd_stop();
}

TEST_F(RealBayesTest, DailyMaintenanceExpiresCleansUpdatesAndReloadsInOrder) {
  const fs::path rules = UsePrivateRules();
  const int32_t first = StartDaemon();
  ASSERT_NE(first, 0) << spamdtest::ReadFile(spamd::DaemonLogPath());
  // A lock whose holder is gone (a temporary lock file, which sa-learn's own
  // locking does not wait for), and one that this process holds.
  pid_t gonePid = 0;
  {
    platform::AsyncProcess probe;
    ASSERT_TRUE(probe.Start({"true"}));
    gonePid = probe.Pid();
    probe.Wait(10s);
  }
  const fs::path stale = Folders::BayesFolder() / ("bayes.lock.host." + std::to_string(gonePid));
  spamdtest::WriteFile(stale, "host." + std::to_string(gonePid) + "\n");
  spamdtest::WriteFile(Folders::BayesFolder() / "autowhitelist.lock", "host." + std::to_string(getpid()) + "\n");

  SAUpdateThread().Event_Run();

  // sa-update cannot reach its channel here and ends with status 4, leaving
  // an empty channel folder in the staging folder: nothing is installed and
  // the daemon keeps running on the rules it has.
  const int32_t after = spamd::spamd_IsRunning();
  EXPECT_EQ(after, first) << "no reload after a failed update";
  EXPECT_TRUE(spamd::spamd_answers());
  EXPECT_TRUE(testsupport::HoldsRules(rules));
  EXPECT_FALSE(fs::exists(rules / "updates_spamassassin_org"));
  EXPECT_FALSE(fs::exists(Folders::SAFolder() / "RulesUpdate"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(Folders::BayesFolder() / "autowhitelist.lock"));

  const long expiry = LogIndex("ACTION: Bayes database maintenance triggered.");
  const long cleanup = LogIndex("Removing stale lock files from ");
  const long update = LogIndex("Updating SpamAssassin: ");
  const long failed =
      LogIndex("ERROR: SpamAssassin rule update failed (it ended with exit status 4: no update could be downloaded, "
               "the update channel could not be reached); the rules in use are kept");
  const long completed = LogIndex("ACTION: SA rules maintenance completed.");
  EXPECT_GE(expiry, 0) << LogText();
  EXPECT_LT(expiry, cleanup);
  EXPECT_LT(cleanup, update);
  EXPECT_LT(update, failed);
  EXPECT_LT(failed, completed);
  EXPECT_TRUE(LogWith("kill -1 ").empty());
  EXPECT_TRUE(LogWith("ERROR: Bayes database maintenance failed").empty()) << LogText();
  const std::string command = LogWith("Updating SpamAssassin: ").at(0);
  EXPECT_EQ(command.find("--nogpg"), std::string::npos);
  EXPECT_NE(command.find("sa-update -D"), std::string::npos);
  EXPECT_NE(command.find("--gpghomedir " + (updateHome / "sa-update-keys").string() + " --updatedir " +
                         platform::CommandText({(Folders::SAFolder() / "RulesUpdate" / "staging").string()})),
            std::string::npos)
      << command;
  // Progress shown while sa-update runs; no reload follows.
  const auto messages = status->Messages();
  const auto updating = std::find(messages.begin(), messages.end(), "Updating SA rules...");
  ASSERT_NE(updating, messages.end());
  EXPECT_EQ(std::vector<std::string>(updating, messages.end()), (std::vector<std::string>{"Updating SA rules...", ""}));
  spamd::spamd_stop();
}

TEST_F(RealBayesTest, AnUpdateInstalledFromASignedChannelArchiveChangesTheVerdict) {
  const fs::path rules = UsePrivateRules();
  ASSERT_NE(StartDaemon(), 0) << spamdtest::ReadFile(spamd::DaemonLogPath());
  const std::string marked = MessageText("", "Status report", "quorvane-update-marker in the text.\r\n");
  EXPECT_NE(Verdict(marked).find("X-Spam-Status: No"), std::string::npos);

  // A test key signs a channel archive of one rule.
  const fs::path gnupg = updateHome / "gnupg";
  fs::create_directories(gnupg);
  chmod(gnupg.c_str(), 0700);
  platform::ProcessOptions gpgOptions;
  gpgOptions.environment = {{"GNUPGHOME", gnupg.string()}};
  gpgOptions.timeout = 120s;
  auto gpg = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"gpg", "--batch", "--quiet", "--passphrase", ""});
    platform::ProcessResult result = platform::RunProcess(arguments, gpgOptions);
    EXPECT_EQ(result.exitStatus, 0) << platform::CommandText(arguments) << "\n" << result.output;
    return result;
  };
  gpg({"--quick-gen-key", "Quorvane Test <rules@example.invalid>", "ed25519", "sign", "never"});
  std::string fingerprint;
  for (const std::string& line : platform::Split(gpg({"--list-keys", "--with-colons"}).output, "\n")) {
    if (line.starts_with("fpr:")) {
      fingerprint = platform::Split(line, ":").at(9);
      break;
    }
  }
  ASSERT_EQ(fingerprint.size(), 40u);
  const fs::path channel = updateHome / "channel";
  fs::create_directories(channel / "content");
  spamdtest::WriteFile(channel / "content" / "99_quorvane_test.cf",
                       "body QV_TEST_UPDATE_RULE /quorvane-update-marker/\nscore QV_TEST_UPDATE_RULE 50\n");
  const fs::path archive = channel / "123.tar.gz";
  ASSERT_EQ(platform::RunProcess({"tar", "-C", (channel / "content").string(), "-czf", archive.string(),
                                  "99_quorvane_test.cf"})
                .exitStatus,
            0);
  for (const char* sum : {"sha256", "sha512"}) {
    const auto result = platform::RunProcess({std::string(sum) + "sum", archive.string()});
    spamdtest::WriteFile(archive.string() + "." + sum, platform::Split(result.output, " ").at(0) + "\n");
  }
  gpg({"--armor", "--detach-sign", archive.string()});
  const fs::path publicKey = updateHome / "test-key.asc";
  spamdtest::WriteFile(publicKey, gpg({"--armor", "--export", fingerprint}).output);
  for (const auto& entry : fs::recursive_directory_iterator(channel)) chmod(entry.path().c_str(), 0755);
  chmod(channel.c_str(), 0755);
  chmod(publicKey.c_str(), 0644);

  // sa-update takes the key and installs the archive, checking its signature.
  const fs::path keys = updateHome / "sa-update-keys";
  const std::string saUpdate = Vars::SpamAssassinPath.Get() + "sa-update";
  auto imported = RunAsSpamAssassin({saUpdate, "--gpghomedir", keys.string(), "--import", publicKey.string()});
  ASSERT_EQ(imported.exitStatus, 0) << imported.output;
  auto installed = RunAsSpamAssassin({saUpdate, "--gpghomedir", keys.string(), "--gpgkey", fingerprint, "--updatedir",
                                      rules.string(), "--channel", "test.quorvane.invalid", "--install",
                                      archive.string()});
  ASSERT_EQ(installed.exitStatus, 0) << installed.output;

  // The reload that follows every rule update loads it.
  spamd::spamd_softrestart();
  Remember(spamd::spamd_IsRunning());
  const std::string verdict = Verdict(marked);
  EXPECT_NE(verdict.find("X-Spam-Status: Yes"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("QV_TEST_UPDATE_RULE"), std::string::npos) << verdict;
  spamd::spamd_stop();
}

// A stand-in sa-update (run as SpamAssassin's user) in a folder beside the
// real spamassassin, spamc and sa-learn: it writes into its --updatedir what
// the file "mode" beside it asks for, and ends with the status it names.
TEST_F(RealBayesTest, OnlyANewRuleSetThatPassesLintIsInstalledAndLoaded) {
  const fs::path rules = UsePrivateRules();
  const fs::path fakes = UseStandInUpdate(R"SH(#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = --updatedir ] && dir="$2"; shift; done
case $(cat "$(dirname "$0")/mode") in
broken) printf 'body QV_BROKEN /(unclosed/\nscore QV_BROKEN 50\n' > "$dir/99_quorvane_test.cf"; exit 0 ;;
good) printf 'body QV_NEW_RULE /quorvane-new-rule-marker/\nscore QV_NEW_RULE 50\n' > "$dir/99_quorvane_test.cf"; exit 0 ;;
esac
exit 1
)SH");
  const std::string marked = MessageText("", "Status report", "quorvane-new-rule-marker in the text.\r\n");
  const int32_t first = StartDaemon();
  ASSERT_NE(first, 0) << spamdtest::ReadFile(spamd::DaemonLogPath());

  // No newer rules: nothing changes, no reload, no error.
  spamdtest::WriteFile(fakes / "mode", "none\n", 0644);
  spamd::sa_update();
  EXPECT_EQ(spamd::spamd_IsRunning(), first);
  EXPECT_EQ(LogWith("INFO: No newer SpamAssassin rules were found; the rules in use are kept").size(), 1u) << LogText();

  // Rules that fail lint are never installed.
  spamdtest::WriteFile(fakes / "mode", "broken\n", 0644);
  spamd::sa_update();
  EXPECT_EQ(spamd::spamd_IsRunning(), first) << "no reload";
  EXPECT_FALSE(fs::exists(rules / "99_quorvane_test.cf"));
  EXPECT_EQ(LogWith("ERROR: SpamAssassin rule update failed (the new rules fail spamassassin --lint").size(), 1u)
      << LogText();
  EXPECT_NE(Verdict(marked).find("X-Spam-Status: No"), std::string::npos);

  // Rules that pass are swapped in whole and loaded by a reload.
  spamdtest::WriteFile(fakes / "mode", "good\n", 0644);
  spamd::sa_update();
  const int32_t reloaded = spamd::spamd_IsRunning();
  Remember(reloaded);
  // A reload keeps the daemon's process; only the new rules' update sent one.
  EXPECT_EQ(reloaded, first);
  EXPECT_EQ(LogWith("kill -1 " + std::to_string(first)).size(), 1u) << LogText();
  EXPECT_TRUE(fs::exists(rules / "99_quorvane_test.cf"));
  EXPECT_TRUE(fs::exists(rules / "10_default_prefs.cf")) << "the rules it had are kept with the new one";
  EXPECT_FALSE(fs::exists(rules.parent_path() / ".rules.old"));
  EXPECT_FALSE(fs::exists(Folders::SAFolder() / "RulesUpdate"));
  EXPECT_NE(Verdict(marked).find("QV_NEW_RULE"), std::string::npos);
  EXPECT_TRUE(spamd::DaemonAnswering());
  EXPECT_EQ(LogWith("ERROR").size(), 1u) << LogText();
  spamd::spamd_stop();
}

/// A stand-in sa-update that installs one new rule into its --updatedir.
constexpr const char* kOneNewRule = R"SH(#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = --updatedir ] && dir="$2"; shift; done
printf 'body QV_NEW_RULE /quorvane-new-rule-marker/\nscore QV_NEW_RULE 50\n' > "$dir/99_quorvane_test.cf"
exit 0
)SH";

// An install that ends without its status (here the tool is ended by a
// signal once its work is done, exchange included) is never taken for one
// that changed nothing: the update looks which rules are in place, says that
// the new ones are, and loads them.
TEST_F(RealBayesTest, AnInstallEndedByASignalIsToldByTheRulesInPlaceAndTheyAreLoaded) {
  if (!InProcessBesideTool("if [ \"$1\" = install ]; then \"$real\" \"$@\"; kill -KILL $$; fi\n")) return;
  const fs::path rules = UsePrivateRules();
  UseStandInUpdate(kOneNewRule);
  const int32_t first = StartDaemon();
  ASSERT_NE(first, 0) << spamdtest::ReadFile(spamd::DaemonLogPath());

  spamd::sa_update();

  EXPECT_EQ(LogWith("WARNING: The install of the new SpamAssassin rules did not end as it should (it was ended by "
                    "signal 9), yet they are in place")
                .size(),
            1u)
      << LogText();
  EXPECT_EQ(LogWith("INFO: New SpamAssassin rules were installed in " + rules.string()).size(), 1u) << LogText();
  EXPECT_TRUE(LogWith("the rules in use are kept").empty()) << LogText();
  EXPECT_EQ(LogWith("kill -1 " + std::to_string(first)).size(), 1u) << LogText();
  EXPECT_TRUE(fs::exists(rules / "99_quorvane_test.cf"));
  EXPECT_FALSE(fs::exists(rules.parent_path() / ".rules.old")) << "the replaced rules are removed after the reload";
  EXPECT_NE(Verdict(MessageText("", "Status report", "quorvane-new-rule-marker in the text.\r\n")).find("QV_NEW_RULE"),
            std::string::npos);
  spamd::spamd_stop();
}

// An identity step that fails leaves the install out, and with it any look
// at the rules in place: whatever the target is afterwards, the update
// failed, nothing is said to be installed and the daemon is not reloaded.
// The tool's identity step meets a target that is a file for that moment
// (a folder again after it), or one it cannot look at from then on.
TEST_F(RealBayesTest, AnUpdateWhoseIdentityStepFailsInstallsNothingAndLooksAtNothing) {
  if (!InProcessBesideTool(R"SH(if [ "$1" = identity ]; then
  case $(cat "$here/case") in
  file) mv "$2" "$2.aside" && : > "$2"; "$real" "$@"; status=$?; rm -f "$2"; mv "$2.aside" "$2"; exit $status ;;
  closed) chmod 0 "$(dirname "$2")" ;;
  esac
fi
)SH")) {
    return;
  }
  const fs::path rules = UsePrivateRules();
  UseStandInUpdate(kOneNewRule);
  const fs::path caseFile = fs::read_symlink("/proc/self/exe").parent_path() / "case";
  const int32_t first = StartDaemon();
  ASSERT_NE(first, 0) << spamdtest::ReadFile(spamd::DaemonLogPath());

  const struct {
    const char* name;
    std::string reason;
  } cases[] = {
      {"file", rules.string() + " is a regular file, not a folder"},
      {"closed", rules.string() + " could not be looked at: " + std::strerror(EACCES)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spamdtest::WriteFile(caseFile, std::string(c.name) + "\n", 0644);
    const size_t mark = LogLines().size();
    spamd::sa_update();
    chmod(rules.parent_path().c_str(), 0755);
    std::string log;
    const auto lines = LogLines();
    for (size_t i = mark; i < lines.size(); ++i) log += lines[i] + "\n";

    EXPECT_EQ(spamdtest::Occurrences(log, "ERROR: SpamAssassin rule update failed (" + c.reason +
                                              "); the rules in use are kept"),
              1u)
        << log;
    for (const std::string& absent : std::vector<std::string>{" installed " + rules.string(),
                                                              "INFO: New SpamAssassin rules were installed",
                                                              "yet they are in place", "could not be told", "kill -1 "}) {
      EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(rules)));
    EXPECT_TRUE(testsupport::HoldsRules(rules));
    EXPECT_FALSE(fs::exists(rules / "99_quorvane_test.cf"));
    EXPECT_EQ(spamd::spamd_IsRunning(), first);
  }
  EXPECT_TRUE(spamd::DaemonAnswering());
  spamd::spamd_stop();
}

/// Owner, mode and content of every item of a tree, for a before-and-after
/// comparison.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> items;
  auto note = [&](const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    std::string text = std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " +
                       std::to_string(info.st_mode);
    if (S_ISREG(info.st_mode)) text += " " + spamdtest::ReadFile(path);
    items[path.string()] = text;
  };
  note(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) note(entry.path());
  return items;
}

/// Regular files under `folder` that hold `secret`, but for `original` itself
/// (and its hard links).
std::vector<std::string> CopiesOf(const fs::path& folder, const std::string& secret, const fs::path& original) {
  std::vector<std::string> found;
  struct stat originalInfo {};
  ::lstat(original.c_str(), &originalInfo);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino == originalInfo.st_ino) continue;
    if (spamdtest::ReadFile(it->path()).find(secret) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// What SpamAssassin's user may do to its own update folder, before a rule
// update or while its sa-update runs (a stand-in that installs one rule and
// makes the move), never reaches root's files: a root-only folder and file
// stay as they were and their content is copied nowhere; the update is
// either made or refused with a level-1 line.
TEST_F(RealBayesTest, TheSpamAssassinUsersMovesInItsUpdateFolderNeverReachRootsFiles) {
  if (!spamd::SpamAssassinUserOptions().uid) GTEST_SKIP() << "needs root and a SpamAssassin user to play that user";
  const fs::path rules = UsePrivateRules();
  const fs::path victim = updateHome / "root-only";
  fs::create_directories(victim);
  chmod(victim.c_str(), 0700);
  const std::string secret = "root-only secret 7c1e\n";
  spamdtest::WriteFile(victim / "secret", secret, 0600);
  const fs::path fakes = UseStandInUpdate(R"SH(#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = --updatedir ] && dir="$2"; shift; done
here=$(dirname "$0")
victim=$(cat "$here/victim")
printf 'body QV_NEW_RULE /quorvane-new-rule-marker/\nscore QV_NEW_RULE 50\n' > "$dir/99_quorvane_test.cf"
case $(cat "$here/mode") in
staged-link) rm -rf "$dir/updates_spamassassin_org"; ln -s "$victim" "$dir/updates_spamassassin_org" ;;
new-link) ln -s "$victim" "$(dirname "$(cat "$here/target")")/.rules.new" ;;
staging-link) rm -rf "$dir" && ln -s "$victim" "$dir" ;;
fifo) mkfifo "$dir/pipe" ;;
esac
exit 0
)SH");
  spamdtest::WriteFile(fakes / "victim", victim.string() + "\n", 0644);
  spamdtest::WriteFile(fakes / "target", rules.string() + "\n", 0644);
  ASSERT_NE(StartDaemon(), 0) << spamdtest::ReadFile(spamd::DaemonLogPath());
  const auto before = Snapshot(victim);

  struct Case {
    std::string name;
    std::function<void()> before;  // root plays the user's earlier move (or one it may not make itself)
    std::string mode;              // the stand-in's move while it runs
    bool installed;
    std::string line;              // the level-1 line of a refusal
  };
  const std::vector<Case> cases = {
      {"target a link to a root-owned folder",
       [&] {
         fs::remove_all(rules);
         fs::create_directory_symlink(victim, rules);
       },
       "", false, " is a symbolic link, not a folder"},
      {"a folder of the target a link", [&] { fs::create_directory_symlink(victim, rules / "channel"); }, "", false,
       (rules / "channel").string() + " is a symbolic link"},
      {"a hard link to a root file in the target",
       [&] { ASSERT_EQ(::link((victim / "secret").c_str(), (rules / "hard.cf").c_str()), 0); }, "", false,
       (rules / "hard.cf").string() + " is a file with 2 links"},
      {"a device in the target",
       [&] { ASSERT_EQ(::mknod((rules / "null.cf").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }, "", false,
       (rules / "null.cf").string() + " is a device"},
      {"\".new\" a link before the update",
       [&] { fs::create_directory_symlink(victim, rules.parent_path() / ".rules.new"); }, "", true, ""},
      {"\".new\" a link made while sa-update runs", nullptr, "new-link", true, ""},
      {"a staged folder swapped for a link", nullptr, "staged-link", true, ""},
      {"the staging folder swapped for a link", nullptr, "staging-link", false, "ERROR: SpamAssassin rule update failed"},
      {"a FIFO in staging", nullptr, "fifo", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(rules, ec);
    fs::remove_all(rules.parent_path() / ".rules.new", ec);
    SeedRules(rules);
    if (c.before) c.before();
    spamdtest::WriteFile(fakes / "mode", c.mode + "\n", 0644);
    const size_t mark = LogLines().size();
    spamd::sa_update();
    auto logWith = [&](const std::string& text) {
      std::vector<std::string> found;
      const auto lines = LogLines();
      for (size_t i = mark; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) found.push_back(lines[i]);
      }
      return found;
    };

    EXPECT_EQ(Snapshot(victim), before);
    EXPECT_EQ(CopiesOf(updateHome, secret, victim / "secret"), std::vector<std::string>{});
    EXPECT_EQ(CopiesOf(Folders::SAFolder(), secret, victim / "secret"), std::vector<std::string>{});
    const bool installed = fs::is_regular_file(fs::symlink_status(rules / "99_quorvane_test.cf"));
    EXPECT_EQ(installed, c.installed) << LogText();
    EXPECT_EQ(logWith("INFO: New SpamAssassin rules were installed in ").size(), c.installed ? 1u : 0u) << LogText();
    if (!c.installed) {
      const auto lines = logWith("ERROR: SpamAssassin rule update failed (");
      ASSERT_EQ(lines.size(), 1u) << LogText();
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
      EXPECT_TRUE(testsupport::HoldsRules(rules) || fs::is_symlink(rules)) << "the rules in use are kept";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(Folders::SAFolder() / "RulesUpdate" / "staging")));
    if (fs::is_symlink(rules)) fs::remove(rules);
  }
  EXPECT_TRUE(spamd::DaemonAnswering());
  spamd::spamd_stop();
}

TEST_F(RealBayesTest, AnUpdateFolderAFailedUpdateLeftEmptyIsRemovedBeforeTheDaemonStarts) {
  const fs::path rules = UsePrivateRules();
  for (const auto& entry : fs::directory_iterator(rules)) fs::remove(entry.path());
  fs::create_directories(rules / "updates_spamassassin_org");
  EXPECT_NE(StartDaemon(), 0) << spamdtest::ReadFile(spamd::DaemonLogPath());
  EXPECT_TRUE(spamd::spamd_answers());
  EXPECT_FALSE(fs::exists(rules));
  EXPECT_EQ(LogWith("INFO: Removed the SpamAssassin update folder " + rules.string()).size(), 1u) << LogText();
  spamd::spamd_stop();
}

TEST_F(RealBayesTest, AMessageTooLargeToLearnLeavesAndAStaleLockHoldsNoRun) {
  StartDaemon();
  // sa-learn skips a message over its size limit (500 KB) and examines none.
  const std::string big = MessageText("", "Cheap pills offer", kSpamBody + std::string(700 * 1024, 'x') + "\r\n");
  spamdtest::WriteFile(Folders::LearnSpamFolder() / "big", big);
  LearnReportThread learner;
  learner.Run();
  Vars::LearnerReporter.Resume();
  auto allLearned = [] {
    return platform::CountItems(Folders::LearnSpamFolder()) == 0 && platform::CountItems(Folders::LearnSpamCache()) == 0;
  };
  ASSERT_TRUE(WaitFor(allLearned)) << LogText();
  EXPECT_EQ(LogWith("INFO: Nothing was learned from the spam batch").size(), 1u) << LogText();

  // A lock that a killed daemon's child left behind: removed before the run,
  // which then learns at once instead of waiting for the lock and failing.
  pid_t gonePid = 0;
  {
    platform::AsyncProcess probe;
    ASSERT_TRUE(probe.Start({"true"}));
    gonePid = probe.Pid();
    probe.Wait(10s);
  }
  spamdtest::WriteFile(Folders::BayesFolder() / "bayes.lock", "host." + std::to_string(gonePid) + "\n");
  GiveToSpamAssassinUser(Folders::BayesFolder() / "bayes.lock");
  Drop(Folders::LearnSpamFolder() / "small", "Cheap pills offer 1", kSpamBody);
  Vars::LearnerReporter.Resume();
  ASSERT_TRUE(WaitFor(allLearned)) << LogText();
  learner.Stop();
  // sa-learn waits 30 s for a lock that is held, then gives up with an
  // error and examines nothing: the outcome shows whether it waited.
  EXPECT_FALSE(fs::exists(Folders::BayesFolder() / "bayes.lock"));
  EXPECT_TRUE(LogWith("ERROR").empty()) << LogText();
  EXPECT_EQ(LogWith("(1 message(s) examined)").size(), 1u) << LogText();
  spamd::spamd_stop();
}

// ---- Stand-ins ---------------------------------------------------------------

/// Stand-in sa-learn and sa-update on the real clock: each notes its
/// arguments; sa-learn waits while the file "hold" exists.
class MaintenanceFlagTest : public SpamTest {
 protected:
  MaintenanceFlagTest() : SpamTest(true) {}

  void SetUp() override {
    SpamTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path folder = FakeProgram("fake-sa", "sa-learn", R"SH(dir=$(dirname "$0")
echo "sa-learn $*" >> "$dir/runs"
while [ -e "$dir/hold" ]; do sleep 0.05; done
exit 0
)SH");
    chmod(folder.c_str(), 0777);
    Vars::SpamAssassinPath.Set(folder.string() + "/");
    hold_ = folder / "hold";
    runs_ = folder / "runs";
  }

  void TearDown() override {
    fs::remove(hold_);
    platform::JoinJobs();
    SpamTest::TearDown();
  }

  size_t Runs(const std::string& text) { return spamdtest::Occurrences(spamdtest::ReadFile(runs_), text); }

  fs::path hold_;
  fs::path runs_;
};

TEST_F(MaintenanceFlagTest, TheFlagHoldsWhileAnyManualMaintenanceRunsAndComesDownAfter) {
  spamdtest::WriteFile(hold_, "");
  BayesMaintenanceThread::Start();
  ASSERT_TRUE(WaitFor([&] { return Runs("--force-expire") == 1; })) << spamdtest::ReadFile(runs_);
  EXPECT_TRUE(States::BayesMaintenanceInProgress.load());
  // The sync was started first and returned at once.
  EXPECT_TRUE(WaitFor([&] { return Runs("sa-learn --sync") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return LogIndex("ACTION: Bayes database maintenance triggered.") >= 0; }));
  EXPECT_LT(LogIndex("ACTION: Bayes database synchronization triggered."),
            LogIndex("ACTION: Bayes database maintenance triggered."));

  BayesMaintenanceThread::Start();  // a second run overlaps the first
  ASSERT_TRUE(WaitFor([&] { return Runs("--force-expire") == 2; }));
  fs::remove(hold_);
  platform::JoinJobs();
  EXPECT_FALSE(States::BayesMaintenanceInProgress.load());
  EXPECT_EQ(LogWith("ACTION: Bayes database maintenance triggered.").size(), 2u);
  EXPECT_EQ(LogWith("ACTION: Bayes database synchronization triggered.").size(), 2u);
  EXPECT_TRUE(LogWith("ERROR").empty()) << LogText();
}

TEST_F(MaintenanceFlagTest, AtQuitRunsUnderWayAreStoppedAndTheFlagComesDown) {
  spamdtest::WriteFile(hold_, "");
  BayesMaintenanceThread::Start();
  ASSERT_TRUE(WaitFor([&] { return Runs("--force-expire") == 1; }));
  jobs.Stop();  // as at quit
  EXPECT_FALSE(States::BayesMaintenanceInProgress.load());
  EXPECT_EQ(LogWith("ERROR: Bayes database maintenance failed (it was stopped by the shutdown)").size(), 1u)
      << LogText();
}

// What root's environment may hold never reaches a program run as
// SpamAssassin's user; the rule update, which downloads, alone takes the
// proxy settings along. Each stand-in writes down what it was given.
TEST_F(MaintenanceFlagTest, ProgramsRunAsTheSpamAssassinUserGetAnEnvironmentOfTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only then do the programs run as another user";
  const fs::path fakes = fs::path(Vars::SpamAssassinPath.Get());
  spamdtest::WriteFile(fakes / "sa-learn", "#!/bin/sh\nenv > \"$(dirname \"$0\")/sa-learn.env\"\n", 0755);
  spamdtest::WriteFile(fakes / "sa-update", "#!/bin/sh\nenv > \"$(dirname \"$0\")/sa-update.env\"\nexit 1\n", 0755);
  const fs::path updates = fs::path(home) / "updates";
  fs::create_directories(updates);
  setenv(spamd::kRulesUpdateVariable, updates.c_str(), 1);
  const std::map<std::string, std::string> roots = {{"QV_TEST_MARKER", "root's"},
                                                    {"QUORVANE_PREFS_KEY", "secret"},
                                                    {"http_proxy", "http://user:password@proxy.example:3128"}};
  for (const auto& [name, value] : roots) setenv(name.c_str(), value.c_str(), 1);
  spamd::expire_bayes();
  spamd::sa_update();
  UseFakeDaemon();
  const pid_t daemon = spamd::spamd_IsRunning();
  for (const auto& [name, value] : roots) unsetenv(name.c_str());
  unsetenv(spamd::kRulesUpdateVariable);

  // Each program's environment, as it wrote it down or as /proc shows it.
  auto written = [&](const char* name) {
    std::map<std::string, std::string> environment;
    for (const std::string& line : platform::Split(spamdtest::ReadFile(fakes / name), "\n")) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return environment;
  };
  const struct {
    const char* program;
    std::map<std::string, std::string> environment;
    bool downloads;
  } cases[] = {
      {"sa-learn", written("sa-learn.env"), false},
      {"sa-update", written("sa-update.env"), true},
      {"spamd", testsupport::EnvironmentOf(daemon), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_FALSE(c.environment.empty());
    EXPECT_EQ(testsupport::VariableOf(c.environment, "QV_TEST_MARKER"), std::nullopt);
    EXPECT_EQ(testsupport::VariableOf(c.environment, "QUORVANE_PREFS_KEY"), std::nullopt);
    EXPECT_EQ(testsupport::VariableOf(c.environment, "http_proxy"),
              c.downloads ? std::optional<std::string>(roots.at("http_proxy")) : std::nullopt);
    EXPECT_EQ(testsupport::VariableOf(c.environment, "HOME"), spamd::DaemonFolder().string());
    EXPECT_EQ(testsupport::VariableOf(c.environment, "PATH"), std::string(platform::kSystemPath));
  }
}

/// The stand-ins on the manual clock, which runs through time limits at once.
class MaintenanceLimitTest : public spamdtest::SpamdTest {};

TEST_F(MaintenanceLimitTest, ARunThatDoesNotEndIsStoppedAtItsLimitAndLoggedAndTheFlagComesDown) {
  const fs::path folder = FakeProgram("fake-sa", "sa-learn", "exec sleep 600\n");
  Vars::SpamAssassinPath.Set(folder.string() + "/");
  BayesMaintenanceThread().Event_Run();
  platform::JoinJobs();
  EXPECT_FALSE(States::BayesMaintenanceInProgress.load());
  const std::string log = LogText();
  EXPECT_EQ(spamdtest::Occurrences(log, "ERROR: Bayes database maintenance failed (it did not end within 120 minutes "
                                        "and was stopped)"),
            1u)
      << log;
  EXPECT_EQ(spamdtest::Occurrences(log, "ERROR: Bayes database synchronization failed (it did not end within 60 "
                                        "minutes and was stopped)"),
            1u)
      << log;
}

}  // namespace
}  // namespace spamtest
