// reachable.h - copies of test programs where every user can run them.
//
// A test that starts a program as another user (nobody, clamav) needs that
// user to reach it, and the source and build trees may lie in a folder closed
// to others (a checkout in /root). Such a test runs a copy kept in a folder
// of its own in /tmp that every user may pass through; the folder is removed
// when the test program ends.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace testsupport {

/// A copy of `program` (a file, or a folder of files copied whole) that every
/// user may run; made once per program and test process.
inline std::filesystem::path Reachable(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  static std::mutex mutex;
  static std::map<fs::path, fs::path> copies;
  static fs::path folder;
  std::lock_guard lock(mutex);
  if (auto found = copies.find(program); found != copies.end()) return found->second;
  if (folder.empty()) {
    char pattern[] = "/tmp/qv-reachable-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chmod(pattern, 0755) != 0) {
      throw std::runtime_error("cannot make a folder for test programs in /tmp");
    }
    folder = pattern;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    });
  }
  // Each copy in a folder of its own keeps the program's own name.
  const fs::path copy = folder / (std::to_string(copies.size()) + "-" + program.filename().string());
  const fs::path target = copy / program.filename();
  fs::create_directory(copy);
  chmod(copy.c_str(), 0755);
  fs::copy(program, target, fs::copy_options::recursive);
  return copies.emplace(program, target).first->second;
}

}  // namespace testsupport
