// quorvane-rules - the file work of a rule update in SpamAssassin's trees,
// run as the user who owns them (see rules_tool.h for the sub-commands).
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/gzip.h"
#include "platform/trees.h"
#include "spam/rules_tool/rules_tool.h"

namespace fs = std::filesystem;
using namespace rules_tool;

namespace {

int Fail(const std::string& reason) {
  std::cout << reason << std::endl;
  return kToolFailed;
}

std::string Failure(const fs::path& path, const std::string& what) {
  return path.string() + " " + what + ": " + std::strerror(errno);
}

/// What stands at a path, never followed.
platform::ItemKind KindOf(const fs::path& path) { return platform::InspectItem(path).kind; }

/// A rules file ("*.cf", plain) in the folder or, unless `topOnly`, in a
/// folder inside it, never following a link.
bool HoldsRules(const fs::path& folder, bool topOnly = false, int depth = 0) {
  if (!platform::OpenFolder(folder).valid()) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const platform::ItemKind kind = KindOf(entry.path());
    if (kind == platform::ItemKind::Regular && entry.path().extension() == ".cf") return true;
    if (kind == platform::ItemKind::Folder && !topOnly && depth == 0 && HoldsRules(entry.path(), false, 1)) return true;
  }
  return false;
}

/// Only folders, however deep (a failed update leaves its channel folders).
bool FoldersOnly(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (KindOf(it->path()) != platform::ItemKind::Folder) return false;
  }
  return !ec;
}

fs::path Beside(const fs::path& target, const char* suffix) {
  return target.parent_path() / ("." + target.filename().string() + suffix);
}

int Remove(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    std::string problem;
    if (!platform::RemoveTree(path, problem)) return Fail(problem);
  }
  return kToolDone;
}

int Seed(const fs::path& target, const fs::path& staging) {
  if (int removed = Remove({staging}); removed != kToolDone) return removed;
  const platform::ItemKind kind = KindOf(target);
  std::string problem;
  if (kind == platform::ItemKind::Folder && HoldsRules(target)) {
    if (!platform::CopyTree(target, staging, problem)) return Fail(problem);
  } else if (kind == platform::ItemKind::Missing || kind == platform::ItemKind::Folder) {
    if (!platform::MakeFolder(staging, 0700)) return Fail(Failure(staging, "could not be made"));
  } else {
    return Fail(target.string() + " is " + platform::ItemKindText(kind) + ", not a folder");
  }
  if (!platform::SetPermissions(staging, 0700)) return Fail(Failure(staging, "could not be made private"));
  return kToolDone;
}

int Install(const fs::path& staging, const fs::path& target) {
  const fs::path fresh = Beside(target, ".new");
  const fs::path previous = Beside(target, ".old");
  if (int removed = Remove({fresh, previous}); removed != kToolDone) return removed;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  std::string problem;
  // A rename within one file system, else a copy next to the target.
  if (!platform::Rename(staging, fresh)) {
    if (errno != EXDEV) return Fail(Failure(fresh, "could not be made"));
    if (!platform::CopyTree(staging, fresh, problem)) return Fail(problem);
  }
  if (KindOf(target) == platform::ItemKind::Missing) {
    if (!platform::Rename(fresh, target)) {
      const std::string failure = Failure(target, "could not be made");
      Remove({fresh});
      return Fail(failure);
    }
    return kInstalledFirst;
  }
  if (!platform::ExchangeItems(fresh, target)) {
    const std::string failure = "the rules could not be moved into " + target.string() + ": " + std::strerror(errno);
    Remove({fresh});
    return Fail(failure);
  }
  if (!platform::RenameNoReplace(fresh, previous)) {
    // The new rules are in use from the exchange on: that is what happened,
    // with the replaced ones where they are.
    std::cout << "the rules replaced in " << target.string() << " could not be moved to " << previous.string()
              << " (" << std::strerror(errno) << "); they were left in " << fresh.string() << std::endl;
    return kInstalledPreviousLeft;
  }
  return kToolDone;
}

/// The folder's identity on the file system, never followed: "<device>:<inode>",
/// "none" when nothing is there, "" (the reason in `problem`) otherwise.
std::string Identity(const fs::path& path, std::string& problem) {
  const platform::ItemInfo info = platform::InspectItem(path);
  if (info.kind == platform::ItemKind::Missing) {
    if (errno == ENOENT) return "none";
    problem = Failure(path, "could not be looked at");
    return "";
  }
  if (info.kind != platform::ItemKind::Folder) {
    problem = path.string() + " is " + platform::ItemKindText(info.kind) + ", not a folder";
    return "";
  }
  return std::to_string(info.device) + ":" + std::to_string(info.inode);
}

/// Where an install that ended without its own status left things, given the
/// target's identity before it: the rules keep their folders through the
/// exchange and the renames, so the folder that held them shows where they
/// are.
int Installed(const fs::path& target, const std::string& before) {
  std::string problem;
  const std::string now = Identity(target, problem);
  if (now.empty()) return Fail(problem);
  if (now == before) return kToolNo;
  if (before == "none") return kInstalledFirst;
  if (now == "none") return Fail(target.string() + " is missing");
  for (const auto& [suffix, status] : {std::pair{".old", kToolDone}, std::pair{".new", kInstalledPreviousLeft}}) {
    std::string ignored;
    if (Identity(Beside(target, suffix), ignored) != before) continue;
    std::cout << "the rules that were in " << target.string() << " are in " << Beside(target, suffix).string()
              << std::endl;
    return status;
  }
  std::cout << "the rules that were in " << target.string() << " are in neither " << Beside(target, ".old").string()
            << " nor " << Beside(target, ".new").string() << std::endl;
  return kInstalledPreviousGone;
}

/// `place` is where the replaced rules wait: ".old", ".new" or "" for none.
int PutBack(const fs::path& target, const std::string& place) {
  const fs::path previous = Beside(target, place.c_str());
  const fs::path failed = Beside(target, ".failed");
  if (int removed = Remove({failed}); removed != kToolDone) return removed;
  // The previous rules are in place from the exchange on (without earlier
  // updates the last good rules are the installation's own, once the target
  // is gone): what becomes of the failed ones after it is told apart.
  auto left = [](const std::string& what) {
    std::cout << what << std::endl;
    return kPutBackLeft;
  };
  if (!place.empty()) {
    if (!platform::ExchangeItems(previous, target)) {
      return Fail("the previous rules could not be moved from " + previous.string() + " into " + target.string() +
                  ": " + std::strerror(errno));
    }
    if (!platform::RenameNoReplace(previous, failed)) {
      return left("the failed rules were left in " + previous.string() + ": " + std::strerror(errno));
    }
  } else if (!platform::RenameNoReplace(target, failed)) {
    return Fail(Failure(target, "could not be moved to " + failed.string()));
  }
  std::string problem;
  if (!platform::RemoveTree(failed, problem)) return left("the failed rules were left: " + problem);
  return kToolDone;
}

/// The file's gzip form beside it, then the file removed. Run as the user
/// whose file it is, so a file of any size costs its owner alone, and within
/// a bound. The ".gz" stands under its name only once it is whole, and the
/// file is removed only then: a run that is killed leaves the file as it was.
int Compress(const fs::path& file) {
  const fs::path compressed = file.string() + ".gz";
  const platform::GzipOutcome outcome = platform::GzipFile(file, compressed, kMaxCompressedBytes, true);
  if (!outcome.ok) {
    return Fail(outcome.unreadable ? file.string() + " " + outcome.reason : compressed.string() + ": " + outcome.reason);
  }
  if (!platform::RemoveFile(file)) return Fail(Failure(file, "could not be removed"));
  if (!outcome.cut) return kToolDone;
  std::cout << "its first " << outcome.dropped << " of " << outcome.size << " bytes were dropped; the last "
            << kMaxCompressedBytes << " were kept" << std::endl;
  return kCompressedCut;
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetCreationMask(077);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (command == "seed" && args.size() == 3) return Seed(args[1], args[2]);
  if (command == "holds-rules" && args.size() == 2) return HoldsRules(args[1]) ? kToolDone : kToolNo;
  if (command == "holds-rules" && args.size() == 3 && args[2] == "top") {
    return HoldsRules(args[1], true) ? kToolDone : kToolNo;
  }
  if (command == "install" && args.size() == 3) return Install(args[1], args[2]);
  if (command == "put-back" && args.size() == 3 && (args[2] == "old" || args[2] == "new" || args[2] == "none")) {
    return PutBack(args[1], args[2] == "none" ? "" : "." + args[2]);
  }
  if (command == "remove" && args.size() >= 2) return Remove(std::vector<fs::path>(args.begin() + 1, args.end()));
  if (command == "identity" && args.size() == 2) {
    std::string problem;
    const std::string identity = Identity(args[1], problem);
    if (identity.empty()) return Fail(problem);
    std::cout << identity << std::endl;
    return kToolDone;
  }
  if (command == "installed" && args.size() == 3) return Installed(args[1], args[2]);
  if (command == "compress" && args.size() == 2) return Compress(args[1]);
  if (command == "remove-empty" && args.size() == 2) {
    if (KindOf(args[1]) != platform::ItemKind::Folder || HoldsRules(args[1]) || !FoldersOnly(args[1])) return kToolNo;
    return Remove({args[1]});
  }
  std::cerr << "usage: " << kToolName << " seed|holds-rules|install|identity|installed|put-back|remove|remove-empty|compress ..." << std::endl;
  return kToolFailed;
}
