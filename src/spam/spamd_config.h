// spamd_config.h - SpamAssassin's site configuration in the rules folder.
//
// local.cf is written whole from the spam preferences, into a temporary file
// that is renamed over the old one, so spamd never reads half a file. The
// system's plug-in loader files ("*.pre") are copied beside it, since spamd
// reads the rules folder in place of the system's configuration folder.
//
// Lines that need a plug-in the installed SpamAssassin may not load (the
// auto-whitelist path) are wrapped in "ifplugin" ... "endif", so the file
// passes "spamassassin --lint" whether or not the plug-in is loaded.
//
// Failure policy: a local.cf that cannot be written is logged at level 1 and
// the old file stays; a .pre file that cannot be copied is skipped.
#pragma once

#include <filesystem>
#include <string>

class Preferences;

namespace spamd {

/// The system's SpamAssassin configuration folder, source of the *.pre files.
inline constexpr const char* kSystemConfigFolder = "/etc/mail/spamassassin";
/// The name of the site configuration file in the rules folder.
inline constexpr const char* kLocalCfName = "local.cf";

/// The text of local.cf for these preferences and Bayes folder.
std::string LocalCfText(const Preferences& preferences, const std::filesystem::path& bayesFolder);

/// Writes local.cf into the rules folder from Vars::Prefs(), copies the *.pre
/// files, and reloads the daemon when `RestartSpamd` is true.
void spamd_save_config(bool RestartSpamd);

/// Copies every "*.pre" file of kSystemConfigFolder into the rules folder.
void spamd_move_configs();

}  // namespace spamd
