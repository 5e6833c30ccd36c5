// quorvane-rules - the file work of a rule update in SpamAssassin's trees,
// run as the user who owns them (see rules_tool.h for the sub-commands).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/files.h"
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
  platform::Descriptor top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return false;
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
    if (::mkdir(staging.c_str(), 0700) != 0) return Fail(Failure(staging, "could not be made"));
  } else {
    return Fail(target.string() + " is " + platform::ItemKindText(kind) + ", not a folder");
  }
  if (::chmod(staging.c_str(), 0700) != 0) return Fail(Failure(staging, "could not be made private"));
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
  if (::rename(staging.c_str(), fresh.c_str()) != 0) {
    if (errno != EXDEV) return Fail(Failure(fresh, "could not be made"));
    if (!platform::CopyTree(staging, fresh, problem)) return Fail(problem);
  }
  if (KindOf(target) == platform::ItemKind::Missing) {
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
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
  if (::rename(fresh.c_str(), previous.c_str()) != 0) {
    // The new rules are in use from the exchange on: that is what happened,
    // with the replaced ones where they are.
    std::cout << "the rules replaced in " << target.string() << " could not be moved to " << previous.string()
              << " (" << std::strerror(errno) << "); they were left in " << fresh.string() << std::endl;
    return kInstalledPreviousLeft;
  }
  return kToolDone;
}

/// `place` is where the replaced rules wait: ".old", ".new" or "" for none.
int PutBack(const fs::path& target, const std::string& place) {
  const fs::path previous = Beside(target, place.c_str());
  const fs::path failed = Beside(target, ".failed");
  if (int removed = Remove({failed}); removed != kToolDone) return removed;
  // Without earlier updates the last good rules are the installation's own.
  if (!place.empty()) {
    if (!platform::ExchangeItems(previous, target) || ::rename(previous.c_str(), failed.c_str()) != 0) {
      return Fail(std::strerror(errno));
    }
  } else if (::rename(target.c_str(), failed.c_str()) != 0) {
    return Fail(std::strerror(errno));
  }
  return Remove({failed});
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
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
  if (command == "remove-empty" && args.size() == 2) {
    if (KindOf(args[1]) != platform::ItemKind::Folder || HoldsRules(args[1]) || !FoldersOnly(args[1])) return kToolNo;
    return Remove({args[1]});
  }
  std::cerr << "usage: " << kToolName << " seed|holds-rules|install|put-back|remove|remove-empty ..." << std::endl;
  return kToolFailed;
}
