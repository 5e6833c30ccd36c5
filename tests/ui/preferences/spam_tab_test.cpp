// Tests of the Spam tab's handlers: the score arrows, the spam action, the
// report and scoring switches, and which of them set spamd_needs_restart.
#include "platform/files.h"
#include "preferences_fixture.h"
#include "spam/spamd_config.h"

namespace prefstest {
namespace {

std::string LocalCf() {
  return platform::ReadWholeFile(Folders::RulesFolder() / spamd::kLocalCfName).value_or("<none>");
}

// Each case stores both scores, shows a fresh window and clicks arrows in order on that same
// window. After each click it checks the stored values, both labels, the canned-spam switches,
// local.cf and the restart flag. For example, with both scores at 5.0, an up click on the
// threshold gives 5.5 and 5.5. A down click then gives 5.0 for the threshold while the can-spam
// score stays at 5.5.
TEST_F(PreferencesWindowTest, ScoreArrows) {
  struct Step {
    const char* arrows;
    bool up;
    double threshold, canSpam;  // stored afterwards
    const char *thresholdText, *canSpamText;
    bool reportEnabled;  // "Bounce Canned Spam" and "Report Canned Spam to Databases"
  };
  struct Case {
    const char* name;
    double threshold, canSpam;  // stored before
    // Steps share one window, so each step starts from the scores and the flag that the step
    // before it left.
    std::vector<Step> steps;
  } cases[] = {
      {"threshold at the bottom", 0.0, 0.0, {{"SpamScoreUpDown", false, 0.0, 0.0, ".0", "Never", false}}},
      {"threshold at the top", 100.0, 0.0, {{"SpamScoreUpDown", true, 100.0, 0.0, "100.0", "Never", false}}},
      {"a set can-spam score rises with the threshold, and stays when it falls",
       5.0,
       5.0,
       {{"SpamScoreUpDown", true, 5.5, 5.5, "5.5", "5.5", true},
        {"SpamScoreUpDown", false, 5.0, 5.5, "5.0", "5.5", true}}},
      {"can-spam jumps between never and the threshold",
       7.5,
       0.0,
       {{"CanSpamUpDown", true, 7.5, 7.5, "7.5", "7.5", true},
        {"CanSpamUpDown", true, 7.5, 8.0, "7.5", "8.0", true},
        {"CanSpamUpDown", false, 7.5, 7.5, "7.5", "7.5", true},
        {"CanSpamUpDown", false, 7.5, 0.0, "7.5", "Never", false}}},
      {"can-spam capped at 50 below a higher threshold",
       60.0,
       0.0,
       {{"CanSpamUpDown", true, 60.0, 50.0, "60.0", "50.0", true},
        {"SpamScoreUpDown", true, 60.5, 60.5, "60.5", "60.5", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vars::Prefs().Set("Spam_Threshold", c.threshold);
    Vars::Prefs().Set("Can_Spam_Score", c.canSpam);
    Shown();
    bool thresholdMoved = false;
    for (const Step& step : c.steps) {
      // Removing local.cf before each click means the search below can only find a required_score
      // written by this click, not one left by an earlier step or by loading.
      std::filesystem::remove(Folders::RulesFolder() / spamd::kLocalCfName);
      Arrow(step.arrows, step.up);
      EXPECT_EQ(Vars::Prefs().Get("Spam_Threshold"), PrefValue(step.threshold));
      EXPECT_EQ(Vars::Prefs().GetNumber("Can_Spam_Score"), step.canSpam);
      EXPECT_EQ(Text("SpamThresholdText"), step.thresholdText);
      EXPECT_EQ(Text("CanSpamText"), step.canSpamText);
      EXPECT_EQ(Find<QCheckBox>("BounceSpam")->isEnabled(), step.reportEnabled);
      EXPECT_EQ(Find<QCheckBox>("ReportSpam")->isEnabled(), step.reportEnabled);
      // The threshold arrows rewrite local.cf at once, every click; the
      // can-spam arrows leave it and the restart flag alone.
      const bool threshold = std::string(step.arrows) == "SpamScoreUpDown";
      // The flag is expected to stay set once any threshold click has happened in the case. In the
      // "capped at 50" case, step 1 (can-spam) expects false and step 2 (threshold) expects true.
      thresholdMoved |= threshold;
      // The line looked for is built with the same ToText as the stored value, so a threshold of
      // 5.5 must appear as "required_score 5.5" followed by a newline.
      EXPECT_EQ(LocalCf().find("required_score " + PrefValue(step.threshold).ToText() + "\n") != std::string::npos,
                threshold)
          << LocalCf();
      EXPECT_EQ(PreferencesWindow::Get()->spamd_needs_restart, thresholdMoved);
    }
    // Deleting the window makes the next case's Shown build a new one that reads the newly stored
    // scores, with spamd_needs_restart starting false again.
    delete PreferencesWindow::Get();
  }
}

// Stored values of several kinds (text, number and integer) must all load as the same label. Any
// value below 1, such as 0.5, shows "Never" and disables both canned-spam switches.
TEST_F(PreferencesWindowTest, CanSpamScoreLoadsAsNeverOrItsValue) {
  struct Case {
    PrefValue stored;
    const char* shown;
    bool enabled;
  } cases[] = {{PrefValue("0"), "Never", false}, {0.0, "Never", false}, {PrefValue("12.5"), "12.5", true},
               {int32_t{15}, "15.0", true}, {0.5, "Never", false}};  // below 1 counts as never
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.ToText());
    Vars::Prefs().Set("Can_Spam_Score", c.stored);
    // Get builds the window without showing it; loading alone is enough to fill the label and set
    // the switches.
    PreferencesWindow::Get();
    EXPECT_EQ(Text("CanSpamText"), c.shown);
    EXPECT_EQ(Find<QCheckBox>("BounceSpam")->isEnabled(), c.enabled);
    EXPECT_EQ(Find<QCheckBox>("ReportSpam")->isEnabled(), c.enabled);
    delete PreferencesWindow::Get();
  }
  // With both keys gone, loading the window stores the defaults: an integer 0 for the can-spam
  // score and 5.0 for the threshold.
  Vars::Prefs().Remove("Can_Spam_Score");
  Vars::Prefs().Remove("Spam_Threshold");
  PreferencesWindow::Get();
  EXPECT_EQ(Vars::Prefs().Get("Can_Spam_Score"), PrefValue(int32_t{0}));
  EXPECT_EQ(Vars::Prefs().Get("Spam_Threshold"), PrefValue(5.0));
  EXPECT_EQ(Text("SpamThresholdText"), "5.0");
}

// The flag column records which settings need spamd restarted. DeliverSpam matches the value
// already stored, so clicking it sets no flag.
TEST_F(PreferencesWindowTest, SpamChangesAndTheRestartFlag) {
  struct Case {
    const char* control;
    const char* key;
    PrefValue want;
    bool flag;
  } cases[] = {
      {"DeliverSpam", "Spam_Action", "Deliver", false},  // already stored
      {"DeliverAttachment", "Spam_Action", "Attach", true},
      {"SpamReportToAdmin", "Spam_Admin_Report", true, false},
      {"LearnSpamTraps", "Spamtraps_ReportToDBs", false, false},
      {"BayesAutoLearn", "Bayes_Auto_Learn", int32_t{0}, true},
      {"UseBayes", "Use_Bayes", int32_t{0}, true},
      {"UseAutoWhitelist", "Use_Auto_Whitelist", int32_t{0}, true},
  };
  Vars::Prefs().Set("Can_Spam_Score", 9.0);  // so the canned-spam switches can be used
  // The comma operator shows the window first and then reads local.cf, so the baseline is whatever
  // exists once the window is up.
  const std::string localCf = (Shown(), LocalCf());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // A new window for each case means the flag reflects only this one click.
    delete PreferencesWindow::Get();
    Shown();
    Click(c.control);
    EXPECT_EQ(Vars::Prefs().Get(c.key), c.want);
    EXPECT_EQ(PreferencesWindow::Get()->spamd_needs_restart, c.flag);
  }
  EXPECT_EQ(LocalCf(), localCf);  // rewritten only at the close
  delete PreferencesWindow::Get();
  Shown();
  // Both canned-spam switches turn on with one click each, and neither of them sets the restart
  // flag.
  for (const auto& [box, key] : {std::pair{"ReportSpam", "Spam_Report"}, std::pair{"BounceSpam", "Bounce_Canned_Spam"}}) {
    Click(box);
    EXPECT_EQ(Vars::Prefs().Get(key), PrefValue(true)) << box;
  }
  EXPECT_FALSE(PreferencesWindow::Get()->spamd_needs_restart);

  // A change and its undoing leave the flag set.
  Click("UseAutoWhitelist");
  Click("UseAutoWhitelist");
  // The loop's earlier click stored 0, so two clicks bring the value back to 0. The flag is not
  // cleared when the value returns.
  EXPECT_EQ(Vars::Prefs().Get("Use_Auto_Whitelist"), PrefValue(int32_t{0}));
  EXPECT_TRUE(PreferencesWindow::Get()->spamd_needs_restart);
}

// Both Bayes switches start ticked. Unticking UseBayes only disables auto-learn; ticking it again
// enables auto-learn.
TEST_F(PreferencesWindowTest, UseBayesSwitchesBayesAutoLearnOnAndOff) {
  Shown();
  auto* autoLearn = Find<QCheckBox>("BayesAutoLearn");
  ASSERT_TRUE(autoLearn->isChecked());
  Click("UseBayes");
  EXPECT_EQ(Vars::Prefs().Get("Use_Bayes"), PrefValue(int32_t{0}));
  EXPECT_FALSE(autoLearn->isEnabled());
  EXPECT_TRUE(autoLearn->isChecked());  // its check and key unchanged
  EXPECT_EQ(Vars::Prefs().Get("Bayes_Auto_Learn"), PrefValue(int32_t{1}));
  Click("UseBayes");
  EXPECT_EQ(Vars::Prefs().Get("Use_Bayes"), PrefValue(int32_t{1}));
  EXPECT_TRUE(autoLearn->isEnabled());

  // The text "0" is stored, then the window is deleted. Find rebuilds the window through Get, so
  // this checks that loading a switched-off Bayes also disables auto-learn.
  Vars::Prefs().Set("Use_Bayes", "0");
  delete PreferencesWindow::Get();
  EXPECT_FALSE(Find<QCheckBox>("BayesAutoLearn")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>("UseBayes")->isChecked());
}

}  // namespace
}  // namespace prefstest
