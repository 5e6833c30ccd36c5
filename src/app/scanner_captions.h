// scanner_captions.h - the status window's two scanner captions.
//
// Each caption shows the installed scanner's version and its switch, for
// example "ClamAV 1.4.6 (On)" and "SpamAssassin 4.0.1 (Off)". Both ask the
// scanner for its version each time, through a short synchronous command, so
// callers on the GUI thread run them elsewhere. They write through the status
// surface and may be called from any thread.
#pragma once

namespace Setup {

/// Sets the caption of `VirusBox` to the ClamAV version + " (" + the
/// `Virus_Scanning` switch + ")".
void UpdateClamAVStatus();
/// Sets the caption of `SpamBox` to "SpamAssassin " + the SpamAssassin version
/// + " (" + the `Spam_Scanning` switch + ")" ("(Down)" in place of
/// "(On)" while no daemon answers: spamd::SpamAssassinCaption).
void UpdateSAStatus();

}  // namespace Setup
