// rules_folder.h - what a test sees of a SpamAssassin rules folder.
#pragma once

#include <filesystem>
#include <system_error>

namespace testsupport {

/// Whether the rules folder holds a rules file ("*.cf") at its top or in a
/// channel folder below it.
inline bool HoldsRules(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it.depth() > 1) continue;
    if (it->path().extension() == ".cf" && it->is_regular_file(ec)) return true;
  }
  return false;
}

}  // namespace testsupport
