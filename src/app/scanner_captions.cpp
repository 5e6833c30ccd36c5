// scanner_captions.cpp - the status window's two scanner captions.
#include "app/scanner_captions.h"

#include "core/preferences.h"
#include "core/status.h"
#include "spam/spamd.h"
#include "virus/clamd.h"

namespace Setup {

void UpdateClamAVStatus() { StatusSurface::Get()->SetCaption(StatusCaption::VirusBox, clamd::ClamAVCaption()); }

void UpdateSAStatus() {
  StatusSurface::Get()->SetCaption(StatusCaption::SpamBox, spamd::SpamAssassinCaption(spamd::spamassassin_version()));
}

}  // namespace Setup
