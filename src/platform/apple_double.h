// apple_double.h - AppleDouble version 2 (RFC 1740): a file's resource fork and
// Finder info kept apart from its data.
//
// The fork store keeps every resource fork in this form beside its data file,
// and report mails carry it as their "application/applefile" part. Parse()
// finds entries by id whatever their order and keeps entries it does not know,
// so a round trip loses nothing; it never reads past the bytes it was given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct AppleDouble {
  static constexpr uint32_t kResourceForkEntry = 2;
  static constexpr uint32_t kFinderInfoEntry = 9;

  std::optional<std::string> resourceFork;  ///< entry 2
  std::optional<std::string> finderInfo;    ///< entry 9, 32 bytes (file type and creator first)
  std::vector<std::pair<uint32_t, std::string>> otherEntries;  ///< kept on round trip

  /// Reads an AppleDouble version 2 header; nullopt (the reason in `error`)
  /// when malformed.
  static std::optional<AppleDouble> Parse(std::string_view bytes, std::string* error = nullptr);
  /// Version 2: Finder info first, then the other entries, the fork last.
  std::string Serialize() const;
  /// 32 bytes of Finder info: the type and creator (each padded with blanks or
  /// cut to four bytes), then zeros.
  static std::string MakeFinderInfo(std::string_view fileType, std::string_view creator);
  /// The AppleDouble header of a data file for a mail attachment: the file's
  /// fork and Finder info from the fork store, or no fork and Finder info
  /// "TEXT"/"????" when it has none.
  static std::string EncodeHeaderOf(const std::filesystem::path& dataFile);
};

}  // namespace platform
