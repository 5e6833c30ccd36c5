// virus_tab.cpp - the Virus tab: automatic database updates, what happens to
// infected and suspicious mail, and the administrator's notifications. Its
// stores (radio words, notification switches) are wired in InstallHandlers.
#include "core/preferences.h"
#include "ui/preferences/preferences_window.h"

void PreferencesWindow::DATGroup_Open() {
  LoadRadioGroup("AutoUpdate", {{"AutoUpdateOn", "On"}, {"AutoUpdateOff", "Off"}});
}

void PreferencesWindow::InfectedBox_Open() {
  LoadRadioGroup("Infected_Action", {{"DeleteInfected", "Delete"}, {"QuarantineInfected", "Quarantine"}});
}

void PreferencesWindow::SuspiciousBox_Open() {
  LoadRadioGroup("Suspicious_Action", {{"DeleteSuspicious", "Delete"},
                                       {"QuarantineSuspicious", "Quarantine"},
                                       {"DeliverSuspicious", "Deliver"}});
}

void PreferencesWindow::NotificationBox_Open() {
  LoadBoolBox("NotifyVirusErrors", "notify_virus_errors");
  LoadBoolBox("NotifyVirusUpdates", "notify_virus_updates");
  LoadBoolBox("NotifyInfected", "notify_infected");
  LoadBoolBox("NotifySuspicious", "notify_suspicious");
}
