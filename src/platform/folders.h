// folders.h - the items of a folder, as the intake and start-up see them.
//
// Items are every entry of a folder, hidden ones and subfolders included, in
// byte order of their names, links not followed; a "._x" file belongs to "x"
// and is never an item of its own. A folder that cannot be read has no items.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace platform {

/// The folder's items in name order.
std::vector<std::filesystem::path> FolderItems(const std::filesystem::path& folder);
size_t CountItems(const std::filesystem::path& folder);
/// The item at a position from 1 to CountItems(); nullopt outside that range.
std::optional<std::filesystem::path> ItemAt(const std::filesystem::path& folder, size_t position);
/// Whether the name does not start with "." (hidden files start with one).
bool IsVisible(const std::filesystem::path& path);

}  // namespace platform
