// Tests of local.cf, the copy of the plug-in loader files, the lint of the
// written configuration by the real SpamAssassin, and SpamAssassinRestartThread.
#include "spam/restart_thread.h"
#include "spamd_fixture.h"

namespace spamdtest {
namespace {

using namespace std::chrono_literals;

// The banner every expected local.cf starts with. Each case compares the whole generated text, so
// any change to the heading the writer emits must be made here too.
const std::string kHead =
    "####################################################################\n"
    "######  SpamAssassin Config File to use with Quorvane 2.0  #####\n"
    "####################################################################\n"
    "\n"
    "######  Do not change this file as it may effect how Quorvane functions  #####\n"
    "\n";

/// The lines after report_safe and required_score for the Bayes folder "B",
/// with the auto-whitelist on (the fill-in) or off.
std::string Tail(const std::string& bayes, bool autoWhitelist = true) {
  // The AWL loadplugin line is written only when the auto-whitelist is on, but the ifplugin block
  // is always written, with use_auto_whitelist set to 1 or 0. For the Bayes folder "/b" the paths
  // become "/b/bayes" and "/b/autowhitelist".
  return "use_bayes 1\n"
         "bayes_auto_learn 1\n"
         "bayes_auto_expire 0\n"
         "bayes_path " + bayes + "/bayes\n"
         "bayes_learn_to_journal 1\n"
         "bayes_journal_max_size 5120000\n"
         "bayes_expiry_max_db_size 500000\n"
         + std::string(autoWhitelist ? "loadplugin Mail::SpamAssassin::Plugin::AWL\n" : "") +
         "ifplugin Mail::SpamAssassin::Plugin::AWL\n"
         "use_auto_whitelist " + (autoWhitelist ? "1" : "0") + "\n"
         "auto_whitelist_path " + bayes + "/autowhitelist\n"
         "endif\n"
         "add_header spam Autolearned _AUTOLEARN_\n";
}

class SpamdConfigTest : public SpamdTest {};

// Each Spam_Action sets report_safe and the optional Subject rewrite. "MARK" and "attach" show the
// action is matched regardless of case, and Deliver and Delete give identical text.
TEST_F(SpamdConfigTest, LocalCfForEachSpamAction) {
  // The Bayes folder holds a blank, and the expected text shows it written unquoted into
  // bayes_path and auto_whitelist_path.
  const std::string bayes = "/srv/Quorvane Files/SpamAssassin/Bayes";
  struct Case {
    std::string action;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Deliver", kHead + "report_safe 0\nrequired_score 5\n" + Tail(bayes)},
      {"Mark", kHead + "rewrite_header Subject ***SPAM***\nreport_safe 0\nrequired_score 5\n" + Tail(bayes)},
      {"MARK", kHead + "rewrite_header Subject ***SPAM***\nreport_safe 0\nrequired_score 5\n" + Tail(bayes)},
      {"Attach", kHead + "report_safe 1\nrequired_score 5\n" + Tail(bayes)},
      {"attach", kHead + "report_safe 1\nrequired_score 5\n" + Tail(bayes)},
      {"Delete", kHead + "report_safe 0\nrequired_score 5\n" + Tail(bayes)},
  };
  // The cases share one set of preferences, so each Set replaces the previous action. After the
  // loop Spam_Action is "Delete", whose report_safe 0 the later checks expect.
  for (const Case& c : cases) {
    Vars::Prefs().Set("Spam_Action", c.action);
    EXPECT_EQ(spamd::LocalCfText(Vars::Prefs(), bayes), c.expected) << c.action;
  }
  // The auto-whitelist switch, as stored and as read back from the file.
  for (const PrefValue& value : {PrefValue(int32_t{0}), PrefValue("0")}) {
    // Both the integer 0 and the string "0" (the form read back from the preferences file) turn
    // the auto-whitelist off. That drops the loadplugin line and writes use_auto_whitelist 0.
    Vars::Prefs().Set("Use_Auto_Whitelist", value);
    EXPECT_EQ(spamd::LocalCfText(Vars::Prefs(), bayes), kHead + "report_safe 0\nrequired_score 5\n" + Tail(bayes, false));
  }
  // The string "1" gives the same text as the fill-in values, with the loadplugin line back.
  Vars::Prefs().Set("Use_Auto_Whitelist", "1");
  EXPECT_EQ(spamd::LocalCfText(Vars::Prefs(), bayes), kHead + "report_safe 0\nrequired_score 5\n" + Tail(bayes, true));
}

// Values stored as numbers are written in their shortest text form, so 12.0 becomes "12". Values
// stored as strings are written as they stand, so "6.0" keeps its decimal.
TEST_F(SpamdConfigTest, LocalCfWritesPreferenceValuesInTheirTextForm) {
  struct Case {
    PrefValue threshold;
    PrefValue useBayes;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {5.5, int32_t{0}, "required_score 5.5\nuse_bayes 0\n"},
      {12.0, int32_t{1}, "required_score 12\nuse_bayes 1\n"},
      {"6.0", "1", "required_score 6.0\nuse_bayes 1\n"},  // as read back from the preferences file
  };
  for (const Case& c : cases) {
    Vars::Prefs().Set("Spam_Threshold", c.threshold);
    Vars::Prefs().Set("Use_Bayes", c.useBayes);
    std::string text = spamd::LocalCfText(Vars::Prefs(), "/b");
    // Searching for the whole run after report_safe checks the values and also the order:
    // required_score right after report_safe, and use_bayes right after it.
    EXPECT_NE(text.find("\nreport_safe 0\n" + c.lines), std::string::npos) << text;
  }
}

// A value of a hand-edited or damaged preferences file never becomes a line of
// local.cf: a number setting that is not exactly a number is replaced by its
// default, logged.
TEST_F(SpamdConfigTest, NumberSettingsThatAreNotNumbersNeverReachLocalCf) {
  // Each case is one raw preferences-file line, the line local.cf must hold instead, and whether a
  // "is not a" complaint must reach the log. In the first case the value holds an escaped newline
  // followed by a directive.
  struct Case {
    const char* name;
    std::string prefsLine;  // as the preferences file holds it
    std::string written;
    bool logged;
  } cases[] = {
      {"escaped newline", "Spam_Threshold\t\t5\\nrequired_score 50\n", "required_score 5\n", true},
      {"trailing CR", "Spam_Threshold\t6.5\r\n", "required_score 6.5\n", false},
      {"text", "Spam_Threshold\tfive\n", "required_score 5\n", true},
      {"use_bayes with a plug-in", "Use_Bayes\t\t0\\nloadplugin Evil /tmp/evil.pm\n", "use_bayes 1\n", true},
      {"bayes_auto_learn with a fraction", "Bayes_Auto_Learn\t0.5\n", "bayes_auto_learn 1\n", true},
  };
  const fs::path localCf = Folders::RulesFolder() / spamd::kLocalCfName;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is flushed and removed before each case, so the later search sees only that case's
    // lines. Clearing the preferences makes OpenPrefs load nothing but the file written here.
    LogModule::Flush();
    fs::remove(LogModule::LogFilePath());
    Vars::Prefs().Clear();
    // The file is encrypted with the setup's pass phrase, as OpenPrefs expects. Logging_Level 3 is
    // kept so the complaint is logged.
    WriteFile(Folders::SupportFolder() / Setup::kPrefsFileName,
              Setup::CryptPrefs("Logging_Level\t3\n" + c.prefsLine, Setup::PrefsPassPhrase()));
    Setup::OpenPrefs();
    spamd::spamd_save_config(false);

    const std::string text = ReadFile(localCf);
    EXPECT_NE(text.find("\n" + c.written), std::string::npos) << text;
    // Both injected directives are checked in every case, so neither payload may reach local.cf in
    // any form.
    for (const char* injected : {"required_score 50", "loadplugin Evil"}) {
      EXPECT_EQ(text.find(injected), std::string::npos) << text;
    }
    LogModule::Flush();
    const std::string log = ReadFile(LogModule::LogFilePath());
    EXPECT_EQ(log.find("is not a ") != std::string::npos, c.logged) << log;
  }
}

TEST_F(SpamdConfigTest, SaveConfigReplacesLocalCfAndCopiesThePluginLoaders) {
  fs::path localCf = Folders::RulesFolder() / spamd::kLocalCfName;
  // A stale local.cf with a different score must be replaced entirely, not merged.
  WriteFile(localCf, "required_score 99\n");

  spamd::spamd_save_config(false);

  EXPECT_EQ(ReadFile(localCf), kHead + "report_safe 0\nrequired_score 5\n" + Tail(Folders::BayesFolder().string()));
  std::set<std::string> expected = {spamd::kLocalCfName};
  std::error_code ec;
  // The error_code overload makes a missing system configuration folder yield no entries. Then
  // only local.cf is expected in the rules folder.
  for (const auto& entry : fs::directory_iterator(spamd::kSystemConfigFolder, ec)) {
    if (entry.path().extension() == ".pre") {
      expected.insert(entry.path().filename().string());
      EXPECT_EQ(ReadFile(Folders::RulesFolder() / entry.path().filename()), ReadFile(entry.path()));
    }
  }
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(Folders::RulesFolder())) written.insert(entry.path().filename().string());
  EXPECT_EQ(written, expected);  // no temporary file left behind
  EXPECT_TRUE(status->Messages().empty());  // the daemon is not touched
}

TEST_F(SpamdConfigTest, TheRealSpamAssassinLintsTheWrittenConfiguration) {
  spamd::find_spamassassin();
  // The test fails rather than skips when find_spamassassin finds no installation.
  ASSERT_TRUE(Setup::SpamAssassinInstalled.load()) << "SpamAssassin is not installed";
  fs::create_directories(spamd::DaemonFolder());  // the SpamAssassin user's home
  ASSERT_TRUE(spamd::PrepareBayesFolder());
  // Under root the home folder is handed to the SpamAssassin user, so the lint that runs as that
  // user can use it.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(spamd::DaemonFolder().c_str(), spamd::SpamAssassinUserOptions().uid.value(),
                    spamd::SpamAssassinUserOptions().gid.value()),
              0);
  }
  struct Case {
    const char* action;
    int32_t autoWhitelist;
  };
  // The three cases cover report_safe 0 with the whitelist on, the Subject rewrite with it off,
  // and report_safe 1 with it on.
  for (const Case& c : {Case{"Deliver", 1}, Case{"Mark", 0}, Case{"Attach", 1}}) {
    Vars::Prefs().Set("Spam_Action", c.action);
    Vars::Prefs().Set("Use_Auto_Whitelist", c.autoWhitelist);
    spamd::spamd_save_config(false);
    platform::ProcessOptions options = spamd::SpamAssassinUserOptions();
    options.timeout = 120s;
    // --siteconfigpath points the lint at the rules folder just written, -D plugin adds the plugin
    // debug lines checked below, and -x keeps it from creating a user preferences file.
    auto result = platform::RunProcess({Vars::SpamAssassinPath.Get() + "spamassassin", "-x", "-D", "plugin",
                                        "--siteconfigpath=" + Folders::RulesFolder().string(), "--lint"},
                                       options);
    EXPECT_EQ(result.exitStatus, 0) << c.action << ":\n" << result.output;
    // Only debug lines: no warning or error.
    for (const std::string& line : platform::Split(platform::Trim(result.output), "\n")) {
      EXPECT_NE(line.find(" dbg: "), std::string::npos) << c.action << ": " << line;
    }
    // The AWL loading line shows the loadplugin line was honoured, so it must appear exactly when
    // the whitelist was on.
    const bool loaded = result.output.find("plugin: loading Mail::SpamAssassin::Plugin::AWL") != std::string::npos;
    EXPECT_EQ(loaded, c.autoWhitelist == 1) << c.action;
  }
}

TEST_F(SpamdConfigTest, RestartThreadWaitsForIdleScannersAndLeavesTheDaemonAlone) {
  States::SpamScannersRunning = 2;
  // The guard resets the scanner count even when an assertion returns early, so the thread is not
  // held back after the test.
  struct ScannersEnd {
    ~ScannersEnd() { States::SpamScannersRunning = 0; }
  } scannersEnd;
  // Elapsed time is read in manual-clock ticks. The check waits for 5 * 60 ticks, and the message
  // divides by 60 to show seconds.
  uint32_t started = clock.Ticks();
  SpamAssassinRestartThread::Start(false);
  // Some seconds of the thread's 250-ms waits pass on the manual clock.
  ASSERT_TRUE(WaitFor([&] { return clock.Ticks() - started >= 5 * 60; }))
      << (clock.Ticks() - started) / 60 << " s passed on the clock";
  // After that wait local.cf must still be absent, showing the thread does not write while
  // scanners run.
  EXPECT_FALSE(fs::exists(Folders::RulesFolder() / spamd::kLocalCfName));

  // Releasing the scanners and joining the jobs lets the thread finish. Start(false) must only
  // rewrite local.cf, with no status message and the restart flag cleared.
  States::SpamScannersRunning = 0;
  platform::JoinJobs();
  EXPECT_EQ(ReadFile(Folders::RulesFolder() / spamd::kLocalCfName),
            spamd::LocalCfText(Vars::Prefs(), Folders::BayesFolder()));
  EXPECT_TRUE(status->Messages().empty());
  EXPECT_FALSE(States::SARestartInProgress.load());
}

TEST_F(SpamdConfigTest, RestartThreadRewritesThenReloadsWithNewScansHeldBack) {
  // A spamd that exits at once: the reload finds no daemon and starts one.
  fs::path folder = FakeProgram("fake", "spamd", "exit 0\n");
  spamd::find_spamassassin_in({{folder, folder}});
  Vars::Prefs().Set("Spam_Action", "Attach");

  auto thread = std::make_shared<SpamAssassinRestartThread>();
  // RestartSpamd asks for a reload after the rewrite. Run is called directly, and JoinJobs waits
  // for the jobs it started.
  thread->RestartSpamd = true;
  thread->Run();
  platform::JoinJobs();

  // Attach gives report_safe 1, so the new preference reached local.cf before the reload.
  EXPECT_NE(ReadFile(Folders::RulesFolder() / spamd::kLocalCfName).find("\nreport_safe 1\n"), std::string::npos);
  // The stand-in daemon never answers: the status line says so at the end.
  EXPECT_EQ(status->Messages(), (std::vector<std::string>{"Restarting SpamAssassin...", "Starting SpamAssassin...",
                                                          "", "", "SpamAssassin is not answering"}));
  // The restart flag was set at every status change, so new scans were held back until the last
  // message.
  EXPECT_EQ(status->flagAtMessage, (std::vector<bool>{true, true, true, true, true}));
  EXPECT_FALSE(States::SARestartInProgress.load());
}

}  // namespace
}  // namespace spamdtest
