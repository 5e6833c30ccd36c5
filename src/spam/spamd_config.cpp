// spamd_config.cpp - writes local.cf and copies the plug-in loader files.
#include "spam/spamd_config.h"

#include <optional>
#include <system_error>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "platform/files.h"
#include "platform/text.h"
#include "spam/spamd.h"

namespace fs = std::filesystem;

namespace spamd {

namespace {

// A number setting as local.cf takes it: its text when the value is exactly a
// number (a whole one when `whole`), else its fill-in, logged; so no text of a
// value other than a number ever reaches the file.
std::string ConfigNumber(const Preferences& preferences, Pref key, bool whole) {
  const std::optional<PrefValue> value = preferences.Get(key);
  if (value && value->IsNumber(whole)) return platform::Trim(value->ToText());
  const std::string fallback = KeyOf(key).fillIn->ToText();
  LogModule::WriteLog(1, std::string("ERROR: The setting ") + KeyOf(key).name + " is not " +
                             (whole ? "a whole number" : "a number") + "; SpamAssassin's configuration uses " +
                             fallback + " in its place.");
  return fallback;
}

}  // namespace

std::string LocalCfText(const Preferences& preferences, const fs::path& bayesFolder) {
  const std::string rule(68, '#');
  const std::string action = preferences.GetText(Pref::Spam_Action);
  const std::string bayes = bayesFolder.string();

  std::string text;
  auto line = [&text](const std::string& content) { text += content + "\n"; };
  line(rule);
  line("######  SpamAssassin Config File to use with Quorvane 2.0  #####");
  line(rule);
  line("");
  line("######  Do not change this file as it may effect how Quorvane functions  #####");
  line("");
  if (platform::EqualsIgnoreCase(action, "Mark")) line("rewrite_header Subject ***SPAM***");
  line(platform::EqualsIgnoreCase(action, "Attach") ? "report_safe 1" : "report_safe 0");
  line("required_score " + ConfigNumber(preferences, Pref::Spam_Threshold, false));
  line("use_bayes " + ConfigNumber(preferences, Pref::Use_Bayes, true));
  line("bayes_auto_learn " + ConfigNumber(preferences, Pref::Bayes_Auto_Learn, true));
  line("bayes_auto_expire 0");
  line("bayes_path " + bayes + "/bayes");
  line("bayes_learn_to_journal 1");
  line("bayes_journal_max_size 5120000");
  line("bayes_expiry_max_db_size 500000");
  // SpamAssassin 4 no longer loads the auto-whitelist plug-in by default and
  // rejects its settings without it: `Use_Auto_Whitelist` 1 loads it; with 0
  // a plug-in that the loader files load anyway is switched off.
  // (A missing key reads as its fill-in, 1.)
  const bool autoWhitelist = !preferences.Get(Pref::Use_Auto_Whitelist) || preferences.GetInt(Pref::Use_Auto_Whitelist) != 0;
  if (autoWhitelist) line("loadplugin Mail::SpamAssassin::Plugin::AWL");
  line("ifplugin Mail::SpamAssassin::Plugin::AWL");
  line(std::string("use_auto_whitelist ") + (autoWhitelist ? "1" : "0"));
  line("auto_whitelist_path " + bayes + "/autowhitelist");
  line("endif");
  line("add_header spam Autolearned _AUTOLEARN_");
  return text;
}

void spamd_move_configs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kSystemConfigFolder, ec)) {
    if (entry.path().extension() != ".pre" || !entry.is_regular_file(ec)) continue;
    if (auto content = platform::ReadWholeFile(entry.path())) {
      platform::WriteFileAtomic(Folders::RulesFolder() / entry.path().filename(), *content, 0644);
    }
  }
}

void spamd_save_config(bool RestartSpamd) {
  fs::path localCf = Folders::RulesFolder() / kLocalCfName;
  std::error_code ec;
  if (!platform::WriteFileAtomic(localCf, LocalCfText(Vars::Prefs(), Folders::BayesFolder()), 0644, &ec)) {
    LogModule::WriteLog(1, "ERROR: Could not write " + localCf.string() + ": " + ec.message());
  }
  spamd_move_configs();
  if (RestartSpamd) spamd_softrestart();
}

}  // namespace spamd
