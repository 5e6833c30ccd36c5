// folders.cpp - folder listings without fork files.
#include "platform/folders.h"

#include <algorithm>
#include <system_error>

#include "platform/fork_store.h"

namespace platform {

// Entries come in the order the iterator gives and are sorted below; a folder that cannot be
// opened, or an error while advancing, ends the loop, keeping only what was gathered before it.
std::vector<std::filesystem::path> FolderItems(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> items;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsForkFile(it->path())) items.push_back(it->path());
  }
  // Compares the raw bytes of the names alone, not of whole paths, so "B" sorts before "a".
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
  return items;
}

size_t CountItems(const std::filesystem::path& folder) { return FolderItems(folder).size(); }

std::optional<std::filesystem::path> ItemAt(const std::filesystem::path& folder, size_t position) {
  auto items = FolderItems(folder);
  // Positions start at 1, so 0 and anything past the count give nullopt; each call lists the
  // folder anew, so a change between CountItems and ItemAt can shift them.
  if (position < 1 || position > items.size()) return std::nullopt;
  return std::move(items[position - 1]);
}

bool IsVisible(const std::filesystem::path& path) { return !path.filename().string().starts_with("."); }

}  // namespace platform
