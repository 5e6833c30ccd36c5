// spamd_places.cpp - the daemon's places and user: its folder, socket, pid
// file and log (with the log's rotation), the rules folders it is started on,
// the user SpamAssassin runs as, and the Bayes folder made ready for that user.
//
// The nightly rotation of the daemon's log runs as a job of its own
// (StartLogRotation), never on a thread that carries mail: its reload waits
// for the daemon, and its compression for quorvane-rules run as the
// SpamAssassin user, both processes that user may stop. The job is bounded
// (the reload's answer time, kLogCompressionTimeout for the compression) and
// ends with the program, its child killed with its process group; the ".gz"
// stands under its name only once it is whole, and the rotated log stays
// until then.
#include "spam/spamd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "platform/access.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/jobs.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "platform/text.h"
#include "platform/trees.h"
#include "platform/users.h"
#include "spam/rules_tool/rules_tool.h"
#include "spam/sa_command.h"
#include "spam/spamd_internal.h"

namespace fs = std::filesystem;

namespace spamd {

using namespace detail;

namespace {

/// Removes what stands where the daemon's log belongs unless it is a regular
/// file, and says at level 1 what it found and did, with `whenLeft` added
/// when the item stays; true when something other than a regular file was
/// there.
bool RemoveStrangeLog(std::string_view whenLeft = "") {
  const platform::Removal removal = platform::RemoveUnlessRegular(DaemonLogPath());
  if (removal.kind == platform::ItemKind::Missing) return false;
  Log(1, "ERROR: " + platform::RemovalText(DaemonLogPath(), removal) + std::string(removal.error != 0 ? whenLeft : ""));
  return true;
}


/// quorvane-rules beside the program, a plain file (never followed through a
/// link); nothing else is looked at.
std::optional<fs::path> RulesTool() {
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / rules_tool::kToolName;
  if (!ec && platform::InspectItem(beside).kind == platform::ItemKind::Regular) return beside;
  return std::nullopt;
}

/// Runs a sub-command of quorvane-rules as SpamAssassin's user within
/// `limit`: how it ended, or nullopt when the tool is missing (logged at
/// level 1).
std::optional<platform::ProcessResult> RunRulesTool(const std::vector<std::string>& arguments,
                                                    std::chrono::seconds limit = kVersionTimeout) {
  platform::ProcessOptions options = SpamAssassinUserOptions();
  std::string problem;
  const std::optional<fs::path> tool = RulesToolFor(options, problem);
  if (!tool) {
    Log(1, "ERROR: " + problem);
    return std::nullopt;
  }
  options.timeout = limit;
  options.stop = platform::ThisThreadStop();  // a stop of the work that runs it ends it
  std::vector<std::string> argv = {tool->string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return platform::RunProcess(argv, options);
}

/// Whether the tool ran and ended with `status`.
bool EndedWith(const std::optional<platform::ProcessResult>& run, int status) {
  return run && run->started && run->termSignal == 0 && !run->timedOut && run->exitStatus == status;
}

}  // namespace

namespace detail {

std::optional<std::pair<uid_t, gid_t>> SwitchUser() { return platform::DaemonIds(SpamAssassinUser()); }

bool PrepareDaemonFolder() {
  std::error_code ec;
  fs::create_directories(DaemonFolder().parent_path(), ec);
  auto user = SwitchUser();
  if (platform::EffectiveUid() == 0 && !user) return false;  // PrepareBayesFolder logs the unknown user
  const platform::FolderResult folder = platform::PrepareFolder(DaemonFolder(), 0700, user);
  if (const std::string replaced = platform::ReplacementText(DaemonFolder(), folder); !replaced.empty()) {
    Log(1, "ERROR: " + replaced);
  }
  if (!folder.ok) {
    Log(1, "ERROR: Could not create the SpamAssassin daemon folder " + DaemonFolder().string());
    return false;
  }
  // What the folder holds is left as it is: that user could have moved any
  // of it in, so none of it is handed over.
  RemoveStrangeLog();
  return true;
}

}  // namespace detail

fs::path DaemonFolder() { return Folders::SAFolder() / "spamd"; }
fs::path SocketPath() { return DaemonFolder() / "spamd.sock"; }
fs::path PidFilePath() { return DaemonFolder() / "spamd.pid"; }

std::string PidFileArgument() { return "--pidfile=" + PidFilePath().string(); }

fs::path DaemonLogPath() { return DaemonFolder() / "spamd.log"; }

void StartLogRotation(const std::string& date) {
  if (!platform::StartJob("SpamAssassin log rotation", [date] { RotateLog(date); })) {
    Log(2, "INFO: The SpamAssassin daemon's log was not rotated: the program is stopping");
  }
}

void RotateLog(const std::string& date) {
  const fs::path log = DaemonLogPath();
  std::error_code ec;
  if (RemoveStrangeLog("; the log was not rotated") || !fs::exists(fs::symlink_status(log, ec))) return;
  const fs::path archive = DaemonFolder() / ("spamd-" + date + ".log");
  if (!platform::RenameNoReplace(log, archive)) {
    Log(1, "ERROR: Cannot rename the SpamAssassin daemon's log to " + archive.string() + ": " + std::strerror(errno));
    return;
  }
  // A reload makes spamd open its log file afresh.
  if (spamd_status()) spamd_softrestart();
  // The archive is that user's, of a size that user chose: it is compressed
  // by that user, never read by root.
  const std::optional<platform::ProcessResult> compressed =
      RunRulesTool({"compress", archive.string()}, kLogCompressionTimeout);
  if (!compressed) return;
  const std::string said = OutputText(*compressed);
  if (EndedWith(compressed, rules_tool::kCompressedCut)) {
    Log(1, "WARNING: The SpamAssassin daemon's log " + archive.string() + " was compressed cut short: " + said);
  } else if (!EndedWith(compressed, rules_tool::kToolDone)) {
    Log(1, "ERROR: The SpamAssassin daemon's log " + archive.string() + " could not be compressed: " +
               (said.empty() ? FailureText({*compressed, compressed->timedOut, compressed->stopped},
                                           kLogCompressionTimeout)
                             : said));
  }
}

std::optional<fs::path> RulesUpdateFolder() {
  const char* folder = std::getenv(kRulesUpdateVariable);
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  return fs::path(folder);
}

std::vector<std::string> RulesPathArguments() {
  auto folder = RulesUpdateFolder();
  if (!folder) return {};
  // spamd refuses to start without rules: the folder counts once it holds a
  // rules file at its top (sa-update leaves one "<channel>.cf" per installed
  // channel). The folder may be SpamAssassin's user's: that user looks into
  // it, never root, so a link there shows root nothing.
  if (!EndedWith(RunRulesTool({"holds-rules", folder->string(), "top"}), rules_tool::kToolDone)) return {};
  return {"--configpath=" + folder->string()};
}

std::optional<fs::path> UpdateTarget() {
  if (auto folder = RulesUpdateFolder()) return folder;
  // sa-update's help names its default folder: "(default: /var/lib/...)".
  static const std::optional<fs::path> kDefault = []() -> std::optional<fs::path> {
    platform::ProcessOptions options;
    options.timeout = kVersionTimeout;
    const std::string program = Vars::SpamAssassinPath.Get() + "sa-update";
    const std::string help = platform::RunProcess({program, "--help"}, options).output;
    const size_t option = help.find("--updatedir");
    const size_t start = option == std::string::npos ? option : help.find("(default: ", option);
    const size_t end = start == std::string::npos ? start : help.find(')', start);
    if (end == std::string::npos) return std::nullopt;
    const fs::path folder = platform::Trim(help.substr(start + 10, end - start - 10));
    if (!folder.is_absolute() || folder.string().find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return folder;
  }();
  return kDefault;
}

bool RemoveEmptyUpdateFolder(const fs::path& folder) {
  if (platform::InspectItem(folder).kind != platform::ItemKind::Folder) return false;
  // The folder is SpamAssassin's user's: looked into and removed as that user.
  if (!EndedWith(RunRulesTool({"remove-empty", folder.string()}), rules_tool::kToolDone)) return false;
  Log(1, "INFO: Removed the SpamAssassin update folder " + folder.string() +
             ", which held no rules (a failed rule update left it; SpamAssassin refuses to start with it)");
  return true;
}

bool HandedOver(const platform::HandOver& result) {
  for (const std::string& item : result.skipped) {
    Log(1, "ERROR: " + item + " was not given to the user \"" + SpamAssassinUser() + "\"; it was left as it is");
  }
  for (const auto& [item, reason] : result.failed) {
    Log(1, "ERROR: Could not give " + item + " to the user \"" + SpamAssassinUser() + "\": " + reason);
  }
  return result.ok;
}

/// The tool where the user it runs as can run it: as root, a root-owned copy
/// in the SpamAssassin folder (root's, which that user may pass through but
/// not change), since the program's own folder may be closed to that user.
std::optional<fs::path> RulesToolFor(const platform::ProcessOptions& options, std::string& problem) {
  const std::optional<fs::path> tool = RulesTool();
  if (!tool) {
    problem = std::string(rules_tool::kToolName) + " was not found beside the program";
    return std::nullopt;
  }
  if (!options.uid) return tool;
  const fs::path copy = Folders::SAFolder() / rules_tool::kToolName;
  const std::optional<std::string> bytes = platform::ReadWholeFile(*tool);
  if (!bytes) {
    problem = tool->string() + " could not be read: " + std::strerror(errno);
    return std::nullopt;
  }
  if (platform::ReadRegularFile(copy, bytes->size()).bytes != bytes) {
    std::error_code ec;
    if (!platform::WriteFileAtomic(copy, *bytes, 0755, 0, 0, &ec)) {
      problem = copy.string() + " could not be written: " + ec.message();
      return std::nullopt;
    }
  }
  return copy;
}

std::string SpamAssassinUser() {
  const char* user = std::getenv(kUserVariable);
  if (user != nullptr && *user != '\0') return user;
  return platform::LookUpUser(kDebianUser) ? kDebianUser : kDefaultUser;
}

platform::ProcessOptions SpamAssassinUserOptions(bool downloads) {
  platform::ProcessOptions options;
  if (auto user = SwitchUser()) {
    LetSpamAssassinUserIn();
    options.uid = user->first;
    options.gid = user->second;
    // The user's own home (often /nonexistent) is no place for SpamAssassin's
    // state, and root's temporary folder may be closed to it: both are the
    // daemon's folder, which belongs to that user (made by descriptor in the
    // root-owned SpamAssassin folder, so the user cannot swap it).
    std::error_code ec;
    fs::create_directories(DaemonFolder().parent_path(), ec);
    platform::PrepareFolder(DaemonFolder(), 0700, user);
    // sa-update hands paths in its temporary folder to gpg through a shell,
    // unquoted: a folder whose path has a blank (the data tree's name has
    // one) makes every signature check fail, so such a tree leaves the
    // temporary files to the system's shared folder, where every user may
    // write.
    const std::string folder = DaemonFolder().string();
    const bool shellSafe = folder.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@") ==
                           std::string::npos;
    // An environment of its own, never root's; the proxy settings only for
    // a program that downloads.
    options.inheritEnvironment = false;
    options.environment = platform::AllowListedEnvironment(
        DaemonFolder(), shellSafe ? folder : std::string(P_tmpdir),
        downloads ? std::span<const std::string_view>(platform::kProxyVariables) : std::span<const std::string_view>());
  }
  return options;
}

bool LetSpamAssassinUserRead(const fs::path& folder) {
  auto user = SwitchUser();
  return !user || platform::AllowUser(folder, user->first, platform::kRead | platform::kSearch) != platform::Access::Failed;
}

bool LetSpamAssassinUserIn() {
  auto user = SwitchUser();
  if (!user) return true;
  // The user passes through the data tree to the SpamAssassin folder and
  // reads the rules; no one else gains anything.
  for (const auto& [folder, perms] : {std::pair{Folders::ApplicationDocsFolder(), platform::kSearch},
                                      std::pair{Folders::SAFolder(), platform::kSearch},
                                      std::pair{Folders::RulesFolder(), platform::kRead | platform::kSearch}}) {
    if (platform::AllowUser(folder, user->first, perms) == platform::Access::Failed) {
      Log(1, "ERROR: Could not let the user \"" + SpamAssassinUser() + "\" into " + folder.string() + ": " +
                 std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool PrepareBayesFolder() {
  if (platform::EffectiveUid() != 0) return true;
  auto user = SwitchUser();
  if (!user) {
    Log(1, "ERROR: The user \"" + SpamAssassinUser() + "\" that SpamAssassin runs as does not exist");
    return false;
  }
  if (!LetSpamAssassinUserIn()) return false;
  // The folder is handed over as a folder. While it is still root's (the
  // first start as root, or a tree from a run without root), what root has in
  // it changes hands first, within a bound, and the folder only when all of
  // that did: a hand-over that could not finish leaves it root's, and the
  // next start tries again. Walking it again is safe because, until then,
  // the folder is root's with mode 0700, which the program sets at each of
  // its starts before any daemon starts (Setup::InitializeFolderTree), and
  // no access entry lets the user in (LetSpamAssassinUserIn names only the
  // folders above it): the user cannot have changed anything in it since the
  // last walk, so what the walk finds there is still what root left. Once it
  // is that user's, nothing in it is looked at, at this start or any later
  // one.
  if (!HandedOver(platform::GiveTree(Folders::BayesFolder(), *user))) {
    Log(1, "ERROR: Could not give the Bayes folder to the user \"" + SpamAssassinUser() + "\"");
    return false;
  }
  return true;
}

}  // namespace spamd
