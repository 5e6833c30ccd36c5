// files.h - whole-file reads and writes that never leave a half-written file.
//
// WriteFileAtomic() writes a temporary file in the same folder (named "." +
// the file's name + a random suffix), flushes it to disk, gives it its mode and
// renames it over the old file, so a reader sees the old file or the new one,
// never a mixture; on failure the temporary file is removed and the old file
// is untouched. Failures come back as false with the errno in `ec`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

/// The whole file as bytes, with no conversion; nullopt when it cannot be read
/// (errno tells why).
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);
/// Replaces the file (or creates it) with `bytes`, atomically, with exactly
/// the permissions `mode`.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                     std::error_code* ec = nullptr);
/// Creates a new file with `bytes` and exactly the permissions `mode`; never
/// replaces an existing one (EEXIST). A file it created but could not write
/// completely is removed again.
bool WriteNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                  std::error_code* ec = nullptr);
/// Flushes a folder's entries to disk (best effort), so that a file created or
/// renamed into it survives a crash.
void SyncFolder(const std::filesystem::path& folder);
/// Deletes the data file, then its "._" fork file if there is one. False when
/// the data file could not be deleted (a missing one included) or the fork
/// stayed behind.
bool DeleteFileAndFork(const std::filesystem::path& dataFile);

}  // namespace platform
