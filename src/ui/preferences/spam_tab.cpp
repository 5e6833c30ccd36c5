// spam_tab.cpp - the Spam tab: thresholds, spam action, reports and the
// scoring switches. It sets spamd_needs_restart for the changes that alter the
// daemon's configuration; the threshold arrows also rewrite local.cf at once.
#include <QCheckBox>
#include <QLabel>

#include "core/preferences.h"
#include "platform/text.h"
#include "spam/reports.h"
#include "spam/spamd_config.h"
#include "ui/preferences/preferences_window.h"

namespace {

// Each arrow click moves a score by half a point. The spam threshold is capped at 100 and the
// can-spam score at 50.
constexpr double kScoreStep = 0.5;
constexpr double kThresholdTop = 100.0;
constexpr double kCanSpamTop = 50.0;

QString OneDecimal(double value) { return QString::fromStdString(Reports::FormatOneDecimal(value)); }

}  // namespace

void PreferencesWindow::SpamThresholdText_Open() {
  Preferences& prefs = Vars::Prefs();
  // A missing threshold is first written as 5.0, so the label and any later step have a value to
  // start from.
  if (!prefs.Has(Pref::Spam_Threshold)) prefs.Set(Pref::Spam_Threshold, PrefValue(5.0));
  Control<QLabel>("SpamThresholdText")->setText(OneDecimal(prefs.GetNumber(Pref::Spam_Threshold)));
}

void PreferencesWindow::CanSpamText_Open() {
  Preferences& prefs = Vars::Prefs();
  // A can-spam score of 0 means never. The label then reads "Never" and the bounce switch is
  // disabled.
  if (!prefs.Has(Pref::Can_Spam_Score)) prefs.Set(Pref::Can_Spam_Score, PrefValue(int32_t{0}));
  const bool never = prefs.GetInt(Pref::Can_Spam_Score) == 0;
  Control<QLabel>("CanSpamText")->setText(never ? QString("Never") : OneDecimal(prefs.GetNumber(Pref::Can_Spam_Score)));
  Control<QCheckBox>("BounceSpam")->setEnabled(!never);
}

void PreferencesWindow::StepSpamThreshold(bool up) {
  Preferences& prefs = Vars::Prefs();
  double threshold = 0.0;
  // Without a stored threshold the step gives 0.0, not half a point from anything. Example: 99.5
  // up gives 100.0 and 100.0 up stays 100.0, while 0.0 down would give -0.5 and is held at 0.0.
  if (const auto stored = prefs.Get(Pref::Spam_Threshold)) {
    threshold = stored->ToNumber() + (up ? kScoreStep : -kScoreStep);
    if (up && threshold >= kThresholdTop) threshold = kThresholdTop;
    if (!up && threshold < 0.0) threshold = 0.0;
  }
  prefs.Replace(Pref::Spam_Threshold, PrefValue(threshold));
  Control<QLabel>("SpamThresholdText")->setText(OneDecimal(threshold));
  // Raising the threshold carries a set can-spam score up with it.
  if (up && prefs.GetInt(Pref::Can_Spam_Score) >= 1 && prefs.GetNumber(Pref::Can_Spam_Score) < threshold) {
    prefs.Set(Pref::Can_Spam_Score, PrefValue(threshold));
    Control<QLabel>("CanSpamText")->setText(OneDecimal(threshold));
  }
  // local.cf is rewritten at once. The daemon reload waits for the window to close, through
  // spamd_needs_restart.
  spamd::spamd_save_config(false);
  spamd_needs_restart = true;
  Redraw();
}

void PreferencesWindow::CanSpamUpDown_Up() {
  Preferences& prefs = Vars::Prefs();
  double score = 0.0;
  if (const auto stored = prefs.Get(Pref::Can_Spam_Score)) {
    const double old = stored->ToNumber();
    // From never, the first step up goes straight to the spam threshold (for example 5.0) instead
    // of to 0.5. After that each click adds 0.5, up to 50. Both switches come on because the score
    // is no longer 0.
    score = old == 0.0 ? prefs.GetNumber(Pref::Spam_Threshold) : old + kScoreStep;
    if (score >= kCanSpamTop) score = kCanSpamTop;
    Control<QCheckBox>("BounceSpam")->setEnabled(true);
    Control<QCheckBox>("ReportSpam")->setEnabled(true);
  }
  prefs.Replace(Pref::Can_Spam_Score, PrefValue(score));
  Control<QLabel>("CanSpamText")->setText(OneDecimal(score));
  Redraw();
}

void PreferencesWindow::CanSpamUpDown_Down() {
  Preferences& prefs = Vars::Prefs();
  double score = 0.0;
  if (const auto stored = prefs.Get(Pref::Can_Spam_Score)) {
    score = stored->ToNumber() - kScoreStep;
    // A step that falls below the spam threshold drops the score to 0 (never). With a threshold of
    // 5.0, a score of 5.0 stepped down becomes 4.5, which is then set to 0.
    if (score < prefs.GetNumber(Pref::Spam_Threshold)) score = 0.0;
  }
  prefs.Replace(Pref::Can_Spam_Score, PrefValue(score));
  // Never is judged from the stored value's text form read back as a number. A result of exactly 0
  // disables both the bounce and the report switches.
  const bool never = platform::Val(PrefValue(score).ToText()) == 0.0;
  Control<QLabel>("CanSpamText")->setText(never ? QString("Never") : OneDecimal(score));
  Control<QCheckBox>("BounceSpam")->setEnabled(!never);
  Control<QCheckBox>("ReportSpam")->setEnabled(!never);
  Redraw();
}

// Reporting to the databases is offered only with a can-spam score.
void PreferencesWindow::ReportSpam_Open() {
  Control<QCheckBox>("ReportSpam")->setEnabled(Vars::Prefs().GetInt(Pref::Can_Spam_Score) != 0);
}

// Auto-learning is offered only with the Bayes database on.
void PreferencesWindow::BayesAutoLearn_Open() {
  Control<QCheckBox>("BayesAutoLearn")->setEnabled(Vars::Prefs().GetInt(Pref::Use_Bayes) == 1);
}

// Turning the Bayes switch off disables auto-learning at once, matching what BayesAutoLearn_Open
// shows on load.
void PreferencesWindow::UseBayes_Action(bool checked) { Control<QCheckBox>("BayesAutoLearn")->setEnabled(checked); }
