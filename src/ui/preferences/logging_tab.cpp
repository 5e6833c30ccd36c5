// logging_tab.cpp - the Logging/Archiving tab: log level, line ends and the
// nightly log mail. The log reads these keys live.
#include <QCheckBox>
#include <QComboBox>

#include "core/preferences.h"
#include "ui/preferences/preferences_window.h"

namespace {
constexpr int32_t kLineFeed = 10;
constexpr int32_t kCarriageReturn = 13;
}  // namespace

void PreferencesWindow::LogLevelMenu_Open() {
  QComboBox* menu = Control<QComboBox>("LogLevelMenu");
  const int32_t level = Vars::Prefs().GetInt("Logging_Level");
  menu->setCurrentIndex(level >= 0 && level < menu->count() ? level : -1);  // none for a level out of range
}

void PreferencesWindow::LogLevelMenu_Change(int index) {
  if (index >= 0) Vars::Prefs().Set("Logging_Level", PrefValue(int32_t{index}));
}

void PreferencesWindow::LineEndings_Open() {
  Control<QCheckBox>("LineEndings")->setChecked(Vars::Prefs().GetInt("Log_Line_Endings") == kLineFeed);
}

void PreferencesWindow::LineEndings_Action(bool checked) {
  Vars::Prefs().Set("Log_Line_Endings", PrefValue(checked ? kLineFeed : kCarriageReturn));
}

void PreferencesWindow::EmailLogs_Open() { LoadBoolBox("EmailLogs", "email_logs"); }

void PreferencesWindow::EmailLogs_Action(bool checked) { Vars::Prefs().Replace("email_logs", PrefValue(checked)); }
