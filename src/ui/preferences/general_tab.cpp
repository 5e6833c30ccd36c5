// general_tab.cpp - the General tab: administrator address, scanner switches,
// scanner limits and the two exemptions.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "app/scanner_captions.h"
#include "core/preferences.h"
#include "platform/jobs.h"
#include "platform/text.h"
#include "ui/preferences/preferences_window.h"

namespace {

constexpr int64_t kSizeStepKilobytes = 256;
constexpr int64_t kSizeTopKilobytes = 102400;
constexpr int64_t kTimeoutStep = 10;
constexpr int64_t kTimeoutTop = 600;

/// The scanner captions ask each scanner for its version, which takes a
/// moment; they are rewritten off the GUI thread, as jobs, one at a time. Each
/// reads the switch when its turn comes, so the last caption written shows the
/// last switch made.
void RewriteCaptionLater(void (*rewrite)()) {
  static auto* const serial = new std::mutex;
  platform::StartJob("Scanner caption", [rewrite] {
    std::lock_guard lock(*serial);
    rewrite();
  });
}

QString MaxSizeText() {
  Preferences& prefs = Vars::Prefs();
  if (prefs.GetInt(Pref::MaxScanSize) == 0) return "Unlimited";
  return QString::fromStdString(platform::Str(prefs.GetNumber(Pref::MaxScanSize) / 1024.0) + "k");
}

int32_t ToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

void PreferencesWindow::AdminInfoBox_Open() {
  Control<QLineEdit>("AdminEmail")->setText(QString::fromStdString(Vars::Prefs().GetText(Pref::admin_email)));
}

void PreferencesWindow::AdminEmail_TextChange() {
  QLineEdit* field = Control<QLineEdit>("AdminEmail");
  const int insertionPoint = field->cursorPosition();
  QString text = field->text();
  text.remove(QChar('\r')).remove(QChar('\n'));  // ends removed, not replaced
  if (text != field->text()) field->setText(text);  // runs this handler again, with nothing to remove
  Vars::Prefs().Replace(Pref::admin_email, PrefValue(text.toStdString()));
  field->setCursorPosition(insertionPoint);
}

void PreferencesWindow::ConnectScannerCaptions() {
  // After the bound store of the switch, which was connected first.
  connect(Control<QCheckBox>("VirusScanOn"), &QCheckBox::toggled, this,
          [] { RewriteCaptionLater(&Setup::UpdateClamAVStatus); });
  connect(Control<QCheckBox>("SpamScanOn"), &QCheckBox::toggled, this,
          [] { RewriteCaptionLater(&Setup::UpdateSAStatus); });
}

void PreferencesWindow::ScannerLimitsGroup_Open() {
  if (!Vars::Prefs().Has(Pref::VirusScanner)) Vars::Prefs().Set(Pref::VirusScanner, PrefValue("ClamAV"));
}

void PreferencesWindow::MaxSizeValue_Open() {
  if (!Vars::Prefs().Has(Pref::MaxScanSize)) Vars::Prefs().Set(Pref::MaxScanSize, PrefValue(int32_t{5242880}));
  Control<QLabel>("MaxSizeValue")->setText(MaxSizeText());
}

void PreferencesWindow::TimeOutValue_Open() {
  Preferences& prefs = Vars::Prefs();
  if (!prefs.Has(Pref::VirusTimeout)) prefs.Set(Pref::VirusTimeout, PrefValue(int32_t{30}));
  Control<QLabel>("TimeOutValue")
      ->setText(prefs.GetInt(Pref::VirusTimeout) == 0 ? "None"
                                                   : QString::fromStdString(prefs.GetText(Pref::VirusTimeout) + " sec"));
}

void PreferencesWindow::StepMaxSize(bool up) {
  Preferences& prefs = Vars::Prefs();
  int64_t bytes = 0;
  if (const auto stored = prefs.Get(Pref::MaxScanSize)) {
    const double kilobytes = std::trunc(stored->ToNumber() / 1024.0);
    int64_t k = std::isfinite(kilobytes) ? static_cast<int64_t>(std::clamp(kilobytes, -1e15, 1e15)) : 0;
    if (up) {
      k = std::min(k + kSizeStepKilobytes, kSizeTopKilobytes);
    } else {
      k = std::max<int64_t>(k - kSizeStepKilobytes, 0);
    }
    bytes = k * 1024;
  }
  prefs.Replace(Pref::MaxScanSize, PrefValue(ToInt32(bytes)));
  Control<QLabel>("MaxSizeValue")->setText(MaxSizeText());
  Redraw();
}

void PreferencesWindow::StepTimeOut(bool up) {
  Preferences& prefs = Vars::Prefs();
  int64_t seconds = 0;
  if (const auto stored = prefs.Get(Pref::VirusTimeout)) {
    seconds = int64_t{stored->ToInt()} + (up ? kTimeoutStep : -kTimeoutStep);
    seconds = std::clamp<int64_t>(seconds, 0, kTimeoutTop);
  }
  prefs.Replace(Pref::VirusTimeout, PrefValue(static_cast<int32_t>(seconds)));
  Control<QLabel>("TimeOutValue")->setText(seconds == 0 ? QString("None") : QString("%1 secs").arg(seconds));
  Redraw();
}
