// file_move.h - the one hand-over of a file from one folder to another.
//
// A message file travels with its "._" fork file: the fork is moved first,
// then the data, each with renameat2(RENAME_NOREPLACE), so nothing that is
// already in the destination is ever replaced; when the data cannot follow, the
// fork goes back. Across file systems the two are copied into the destination
// (flushed to disk under hidden "._" names, then linked in without replacing)
// and the originals removed only once both copies are in place; when the
// original cannot be removed, the copies are taken back and the move fails.
//
// A move cut short by the end of the process leaves the fork in the
// destination without its data file. The next move of the same file finishes
// it: a source without its fork simply follows its fork; a source that still
// has its fork (a copy across file systems cut short) replaces a destination
// fork of the very same bytes. A destination fork with other bytes is another
// file's and blocks the move.
#pragma once

#include <filesystem>

namespace MessageModule {

/// Moves the file and its fork into the folder under the same name. Never
/// replaces; a failed move leaves both where they were. Returns whether the
/// move was made. Logs nothing.
bool MoveFile(const std::filesystem::path& file, const std::filesystem::path& destinationFolder);

/// Whether two files are copies of one message: the same bytes, and either
/// both without a fork or both with forks of the same bytes. Nothing is
/// followed through a link, and memory stays small whatever their size.
bool SameFileAndFork(const std::filesystem::path& a, const std::filesystem::path& b);

/// Moves the file and its fork into the folder under its own name or, when
/// that name is taken, under the first free one of "<name>-1", "<name>-2", ...
/// (kept within the name length a fork file allows). Never replaces. Returns
/// the new path, or an empty path when the move could not be made.
std::filesystem::path MoveFileUnderFreeName(const std::filesystem::path& file,
                                            const std::filesystem::path& destinationFolder);

}  // namespace MessageModule
