// scanner_captions.cpp - the status window's two scanner captions.
#include "app/scanner_captions.h"

#include "core/preferences.h"
#include "core/status.h"
#include "spam/spamd.h"
#include "virus/clamd.h"

namespace Setup {

void UpdateClamAVStatus() { StatusSurface::Get()->SetCaption(StatusCaption::VirusBox, clamd::ClamAVCaption()); }

void UpdateSAStatus() {
  const std::string version = spamd::spamassassin_version();
  StatusSurface::Get()->SetCaption(
      StatusCaption::SpamBox,
      "SpamAssassin " + version + " (" + Vars::Prefs().GetText("Spam_Scanning") + ")");
}

}  // namespace Setup
