// trees.h - folder trees handled by descriptor: handing items to another
// user, making a folder for one, and the copy, exchange and removal of a tree
// that another user may change while it is worked on.
//
// Every item is reached from a descriptor of its parent folder, never by a
// path walk, and a symbolic link is never followed: a folder swapped for a
// link meanwhile leads nowhere else. Only plain files and folders are handed
// over or copied, and never a file with more than one link (a hard link to
// another user's file would hand that file over, or copy its content). A
// hand-over gives only what the new owner could not have put there: an item
// in a folder that user could change before the hand-over (its own, or one it
// may write) is left, since that user may have moved it in from anywhere. A
// folder made for that user passes the same judgement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace platform {

/// What a hand-over did: `ok` false when an item could not be changed, and
/// `failed` names each such item with the reason; `skipped` names the items
/// left as they were and why ("a symbolic link", "a file with 2 links", ...),
/// for the caller's log.
struct HandOver {
  bool ok = true;
  std::vector<std::string> skipped;
  std::vector<std::pair<std::string, std::string>> failed;  ///< item, reason
};

/// Gives the one item at `path` to `owner` when it is a plain file with a
/// single link or a folder (never followed) in a folder that `owner` may not
/// change; anything else is left and named in `skipped`. A missing item is no
/// failure.
HandOver GiveItem(const std::filesystem::path& path, std::pair<uid_t, gid_t> owner);
/// The most items a hand-over of a tree looks at.
inline constexpr size_t kMaxHandedItems = 10000;
/// Gives the folder and everything in it to `owner`, item by item as
/// GiveItem does, walking by descriptor. What a folder holds changes hands
/// before the folder does, while that user cannot change it yet, and a
/// folder changes hands only once all it holds has (what GiveItem leaves as
/// it is, a link say, is no hindrance): one with an item that failed stays
/// as it was, so the next hand-over walks it again. A folder that is the
/// owner's already is that user's own: nothing in it is looked at (so a
/// hand-over that finished is never walked again, and one tried again skips
/// what the last one finished); nor is anything in a folder that is left. At
/// most `maxItems` items are looked at: what lies beyond stays as it is, as
/// does each folder not walked to its end, and the folder where the walk met
/// the bound fails. A folder that is not one (a link, a file) fails, and so
/// does one that cannot be read to its end.
HandOver GiveTree(const std::filesystem::path& folder, std::pair<uid_t, gid_t> owner,
                  size_t maxItems = kMaxHandedItems);

/// What PrepareFolder found and did.
struct FolderResult {
  bool ok = false;                        ///< the folder is there with its mode and owner (errno set otherwise)
  ItemKind replaced = ItemKind::Missing;  ///< what stood in its place and was removed (Missing: nothing)
  /// A folder that stood there and was not handed over: why, as GiveItem
  /// judges ("in a folder that user may change"); "" when none.
  std::string refused;
  /// Where that folder was moved, in the same folder; empty when it was
  /// empty and removed.
  std::filesystem::path setAside;
};
/// Makes `path` a folder with exactly `mode` (and `owner`, when given), set on
/// a descriptor of the folder opened without following a link. A folder there
/// is kept, and changes hands only as GiveItem would hand it over; one that
/// may not (another's, where the owner could have put it) is removed when
/// empty, else moved aside, and a new one made. Where the owner may change
/// the folder that holds `path`, the new folder is made as that user, so it
/// is never one of another's handed over. A link, FIFO, file or anything else
/// in its place is removed and a folder made. For folders that another user
/// may change.
FolderResult PrepareFolder(const std::filesystem::path& path, mode_t mode,
                           std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);
/// What PrepareFolder replaced, for a log line ("<path> was a symbolic link;
/// it was replaced by a folder"); "" when it replaced nothing.
std::string ReplacementText(const std::filesystem::path& path, const FolderResult& result);

/// Copies the folder `from` to the new folder `to` (which must not exist):
/// folders and plain files with one link, with their modes, never following a
/// link. A link, FIFO, device, socket or file with more than one link in the
/// tree refuses the copy: false with the reason in `problem`, and what was
/// copied is removed again; so does a folder that cannot be read to its end.
bool CopyTree(const std::filesystem::path& from, const std::filesystem::path& to, std::string& problem);
/// Removes the item at `path`, a whole folder tree included, never following
/// a link. True when nothing is left there (nothing was there included); a
/// folder that cannot be read to its end is left and named in `problem`.
bool RemoveTree(const std::filesystem::path& path, std::string& problem);
/// Exchanges two items of the file system in one step (renameat2
/// RENAME_EXCHANGE); false with errno set when they could not be.
bool ExchangeItems(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace platform
