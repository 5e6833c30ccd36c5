// fork_store.h - resource forks on a file system without them.
//
// A data file's resource fork lives beside it in "._" + its name, an
// AppleDouble file (version 2) that holds the fork in the resource-file format
// and the Finder info (file type and creator). Reading tells a file without a
// fork apart from one whose fork is damaged; writing replaces the "._" file
// atomically. Also here: the length-prefixed strings of the message envelope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/resource_file.h"

namespace platform {

/// The envelope of a mail-server message file: resources of id 8192.
inline constexpr int16_t kEnvelopeId = 8192;
inline constexpr std::string_view kSenderType = "STR ";      ///< the sender, a length-prefixed string
inline constexpr std::string_view kRecipientsType = "STR#";  ///< the recipients, a string list
inline constexpr std::string_view kFlagsType = "RELY";       ///< authenticated byte, relay byte
inline constexpr std::string_view kBodyType = "BODY";        ///< the body kind
inline constexpr std::string_view kBodyKind822 = "822 ";     ///< an RFC 822 data fork

/// The largest "._" file read: an envelope takes a few hundred bytes, so a
/// fork file far larger than this is damaged (never read whole into memory).
inline constexpr size_t kMaxForkFileSize = 1024 * 1024;

/// "._" + the data file's name, in the same folder.
std::filesystem::path ForkPath(const std::filesystem::path& dataFile);
/// The longest data file name whose fork file name ("._" + it) a file system
/// with 255-byte names can hold.
inline constexpr size_t kMaxDataFileName = 253;
/// `name` + `suffix` ("m1" + "_Deliver"), the name of a file made from
/// another; when that would exceed kMaxDataFileName, the end of `name` gives
/// way to "~" and eight hex digits of a hash of the whole name, so different
/// long names stay apart and every derived name has room for its fork.
std::string DerivedName(std::string_view name, std::string_view suffix);
/// Whether the name starts with "._" (a fork file, never a message of its own).
bool IsForkFile(const std::filesystem::path& path);

enum class ForkStatus { Ok, None, Damaged };

struct ForkRead {
  ForkStatus status = ForkStatus::None;
  ResourceFile resources;  ///< the fork's resources when Ok
  std::string error;       ///< why, when Damaged
};

/// The data file's resource fork: None when there is no "._" file or it holds
/// no (or an empty) fork; Damaged when it cannot be read or parsed, is not a
/// regular file (a link is never followed, a FIFO never waited on) or is over
/// kMaxForkFileSize bytes.
ForkRead ReadResourceFork(const std::filesystem::path& dataFile);
/// Writes the data file's fork (temporary file in the same folder, fsync,
/// rename), with the data file's permissions; an existing "._" file that is
/// not a regular file is never opened and fails the write. Creating a new fork sets the
/// Finder info to fileType/creator; an existing fork keeps its Finder info.
/// False with the errno in `ec` on failure (ENOENT without a data file, EFBIG
/// when the resources exceed the format).
bool WriteResourceFork(const std::filesystem::path& dataFile, const ResourceFile& resources,
                       std::string_view fileType = "TEXT", std::string_view creator = "????",
                       std::error_code* ec = nullptr);

/// One length byte and the bytes; nullopt for a text over 255 bytes.
std::optional<std::string> EncodePString(std::string_view text);
/// The 'STR#' layout: a 16-bit big-endian count, then length-prefixed strings;
/// nullopt when an item is over 255 bytes or there are over 65535 items.
std::optional<std::string> EncodeStringList(const std::vector<std::string>& items);
/// The string of a length-prefixed string (bytes after it are ignored);
/// nullopt when the data is shorter than its length byte says.
std::optional<std::string> DecodePString(std::string_view data);
/// The strings of a 'STR#' list; nullopt when the data is shorter than its
/// count and lengths say.
std::optional<std::vector<std::string>> DecodeStringList(std::string_view data);

}  // namespace platform
