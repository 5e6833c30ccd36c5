// winnow_tab.cpp - the Winnow tab: scheduled rule downloads, the service
// address, the frequency, the notifications, the last and next download
// times, and a download on request.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>

#include "core/preferences.h"
#include "core/state.h"
#include "platform/clock.h"
#include "spam/winnow.h"
#include "ui/preferences/focus_keeping_button.h"
#include "ui/preferences/preferences_window.h"

namespace {

/// The time as the system's short date, " @ ", its short time.
QString DateText(double totalSeconds) {
  // The total seconds are split into local calendar fields by the platform clock, then rebuilt as
  // a QDate and a QTime for the locale's short formats.
  const platform::LocalDateTime when = platform::LocalDateTime::FromTotalSeconds(totalSeconds);
  const QLocale locale;
  return locale.toString(QDate(when.year, when.month, when.day), QLocale::ShortFormat) + " @ " +
         locale.toString(QTime(when.hour, when.minute, when.second), QLocale::ShortFormat);
}

}  // namespace

void PreferencesWindow::GroupBox1_Open() {
  Preferences& prefs = Vars::Prefs();
  // Missing keys get defaults before they are shown: downloads off, an empty address and a
  // frequency of 4.
  if (!prefs.Has(Pref::Winnow_Downloads_Enabled)) prefs.Set(Pref::Winnow_Downloads_Enabled, PrefValue(false));
  Control<QCheckBox>("WinnowEnabled")->setChecked(prefs.GetBool(Pref::Winnow_Downloads_Enabled));
  if (!prefs.Has(Pref::Winnow_URL)) prefs.Set(Pref::Winnow_URL, PrefValue(""));
  Control<QLineEdit>("WinnowURL")->setText(QString::fromStdString(prefs.GetText(Pref::Winnow_URL)));
  if (!prefs.Has(Pref::Winnow_Frequency)) prefs.Set(Pref::Winnow_Frequency, PrefValue(int32_t{4}));
  QComboBox* frequency = Control<QComboBox>("WinnowFrequency");
  const int32_t hours = prefs.GetInt(Pref::Winnow_Frequency);
  // The stored frequency counts from 1 and maps to a list position. For example, 4 selects index
  // 3, while 0 or any value past the list's end clears the selection.
  frequency->setCurrentIndex(hours >= 1 && hours <= frequency->count() ? hours - 1 : -1);  // none out of range
  UpdateWinnowInfo();
}

void PreferencesWindow::WinnowFrequency_Open() {
  // The frequency list can be changed only while scheduled downloads are on.
  Control<QComboBox>("WinnowFrequency")->setEnabled(Vars::Prefs().GetBool(Pref::Winnow_Downloads_Enabled));
}

void PreferencesWindow::WinnowURL_TextChange(const QString& text) {
  // The address is stored on every edit, and the download button then follows whether the address
  // validates.
  Vars::Prefs().Set(Pref::Winnow_URL, PrefValue(text.toStdString()));
  SetWinnowButtonFromURL();
}

void PreferencesWindow::WinnowFrequency_Change(int index) {
  if (index < 0) return;  // the selection was cleared, not changed
  const double now = Winnow::Now();
  Preferences& prefs = Vars::Prefs();
  // Index 3 stores a frequency of 4, the reverse of the mapping in GroupBox1_Open.
  prefs.Set(Pref::Winnow_Frequency, PrefValue(int32_t{index + 1}));
  // The new frequency counts from the last good download; without one, the
  // first download is due at once.
  prefs.Set(Pref::Winnow_Next_Update, PrefValue(Winnow::NextAfterFrequencyChange(prefs.GetNumber(Pref::Winnow_Last_Update),
                                                                             prefs.GetInt(Pref::Winnow_Frequency), now)));
  UpdateWinnowInfo();
}

void PreferencesWindow::WinnowEnabled_Action(bool checked) {
  const double now = Winnow::Now();
  Preferences& prefs = Vars::Prefs();
  prefs.Set(Pref::Winnow_Downloads_Enabled, PrefValue(checked));
  Control<QComboBox>("WinnowFrequency")->setEnabled(checked);
  // The trigger is set from the value just stored, so the schedule and the switch agree.
  Setup::WinnowTrigger.SetEnabled(prefs.GetBool(Pref::Winnow_Downloads_Enabled));
  // Without a good download so far, on or off, the first falls due later.
  if (const auto next = Winnow::NextAfterEnabledChange(prefs.GetNumber(Pref::Winnow_Last_Update), now)) {
    // When NextAfterEnabledChange gives no time, the stored next download stays as it was.
    prefs.Set(Pref::Winnow_Next_Update, PrefValue(*next));
  }
  UpdateWinnowInfo();
}

void PreferencesWindow::UpdateWinnowButton_Action() { Winnow::StartDownload(); }

void PreferencesWindow::UpdateWinnowInfo() {
  Preferences& prefs = Vars::Prefs();
  Control<QLabel>("LastWinnowText")
      ->setText(Winnow::IsNone(prefs.GetNumber(Pref::Winnow_Last_Update)) ? QString("None")
                                                          : DateText(prefs.GetNumber(Pref::Winnow_Last_Update)));
  QString next;
  // The next-download label has three cases: "None Scheduled" when no time is set or downloads are
  // off, "Pending..." when the time has already passed, and otherwise the time itself.
  if (Winnow::IsNone(prefs.GetNumber(Pref::Winnow_Next_Update)) || !prefs.GetBool(Pref::Winnow_Downloads_Enabled)) {
    next = "None Scheduled";
  } else if (prefs.GetNumber(Pref::Winnow_Next_Update) < Winnow::Now()) {
    next = "Pending...";
  } else {
    next = DateText(prefs.GetNumber(Pref::Winnow_Next_Update));
  }
  Control<QLabel>("NextWinnowText")->setText(next);
  // Ending with SetWinnowButtonFromURL keeps the button in step each time the labels are
  // rewritten.
  SetWinnowButtonFromURL();
}

void PreferencesWindow::SetWinnowButtonFromURL() {
  FocusKeepingButton* button = Control<FocusKeepingButton>("UpdateWinnowButton");
  // An invalid address always switches the button off. A valid one switches it on only while no
  // download runs; during a download the button is left as it is.
  if (!Validation::ValidateWinnowURL(Vars::Prefs().GetText(Pref::Winnow_URL))) {
    button->SetOn(false);
  } else if (!States::WinnowUpdateInProgress.load()) {
    button->SetOn(true);
  }
}

void PreferencesWindow::PostWinnowButtonEnabled(bool enabled) {
  // The lambda is queued on the application object, so it runs later in that object's thread
  // whichever thread posts it. Get() may build a hidden window here, and a hidden window's button
  // is not touched.
  QMetaObject::invokeMethod(
      qApp,
      [enabled] {
        PreferencesWindow* window = Get();
        if (window->isVisible()) window->Control<FocusKeepingButton>("UpdateWinnowButton")->SetOn(enabled);
      },
      Qt::QueuedConnection);
}

void PreferencesWindow::PostUpdateWinnowInfo() {
  QMetaObject::invokeMethod(
      qApp,
      [] {
        // This takes the same queued path as PostWinnowButtonEnabled, and a window that is not
        // visible is not refreshed.
        PreferencesWindow* window = Get();
        if (window->isVisible()) window->UpdateWinnowInfo();
      },
      Qt::QueuedConnection);
}
