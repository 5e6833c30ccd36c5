// spamd_install.cpp - finding the SpamAssassin installation: where its
// programs are, which spamd the program starts, and the versions they report.
#include "spam/spamd.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "platform/process.h"
#include "platform/text.h"
#include "spam/spamd_internal.h"

namespace fs = std::filesystem;

namespace spamd {

using namespace detail;

namespace {

// Holds the spamd path that find_spamassassin_in records and SpamdProgram reads back; the object
// is allocated once and never destroyed.
SharedText& SpamdProgramText() {
  static auto* text = new SharedText;
  return *text;
}

}  // namespace

// A folder named in the environment replaces the built-in list; if only one is set it fills both
// roles, e.g. only bin "/opt/sa" gives {"/opt/sa", "/opt/sa"}.
std::vector<Location> DefaultLocations() {
  auto setting = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  std::string sbin = setting(kSbinVariable);
  std::string bin = setting(kBinVariable);
  // A folder the environment names is the only place looked at, so it can
  // also stand for an installation without SpamAssassin.
  if (!sbin.empty() || !bin.empty()) return {{sbin.empty() ? bin : sbin, bin.empty() ? sbin : bin}};
  // Searched in this order; /usr/sbin pairs the daemon with tools in /usr/bin.
  return {{"/usr/local/bin", "/usr/local/bin"}, {"/usr/bin", "/usr/bin"}, {"/usr/sbin", "/usr/bin"}};
}

void find_spamassassin() { find_spamassassin_in(DefaultLocations()); }

void find_spamassassin_in(const std::vector<Location>& locations) {
  // Cleared first so the flag stays false when no location holds spamd.
  Setup::SpamAssassinInstalled = false;
  for (const Location& location : locations) {
    fs::path program = location.daemonFolder / "spamd";
    std::error_code ec;
    // A path whose check fails counts as missing.
    if (!fs::exists(program, ec)) continue;
    platform::ProcessOptions options;
    options.timeout = kVersionTimeout;
    platform::ProcessResult result = platform::RunProcess({program.string(), "-V"}, options);
    Vars::SpamAssassinVersion.Set(ServerVersionFromOutput(result.output));
    // The trailing slash lets callers append a program name, as spamassassin_version does.
    Vars::SpamAssassinPath.Set(location.toolsFolder.string() + "/");
    SpamdProgramText().Set(program.string());
    Setup::SpamAssassinInstalled = true;
    // The first location with spamd wins.
    break;
  }
  Log(3, "SpamAssassin Path: " + Vars::SpamAssassinPath.Get());
}

std::string SpamdProgram() { return SpamdProgramText().Get(); }

// Matches case-insensitively; 9 is the length of " version ". "SpamAssassin Server version
// 3.4.6\r\n..." yields "3.4.6"; no match yields "".
std::string ServerVersionFromOutput(const std::string& output) {
  size_t at = platform::FindIgnoreCase(output, " version ");
  if (at == std::string::npos) return "";
  return std::string(FirstLine(std::string_view(output).substr(at + 9)));
}

std::string VersionFromOutput(const std::string& output) {
  std::string line = platform::ReplaceFirstIgnoreCase(FirstLine(output), " version ", " ");
  auto fields = platform::Split(platform::Trim(line), " ");
  // "SpamAssassin version 3.4.6" becomes "SpamAssassin 3.4.6", so the second field, "3.4.6", is
  // returned; fewer than two fields gives "".
  return fields.size() > 1 ? fields[1] : "";
}

std::string spamassassin_version() {
  std::vector<std::string> argv = {Vars::SpamAssassinPath.Get() + "spamassassin", "-V"};
  Log(3, platform::CommandText(argv));
  platform::ProcessOptions options;
  options.timeout = kVersionTimeout;
  platform::ProcessResult result = platform::RunProcess(argv, options);
  Log(3, OneLine(result.output));
  return VersionFromOutput(result.output);
}

}  // namespace spamd
