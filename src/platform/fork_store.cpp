// fork_store.cpp - resource forks kept as "._" AppleDouble files.
#include "platform/fork_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/apple_double.h"
#include "platform/big_endian.h"
#include "platform/files.h"

namespace platform {

namespace {

// Always false, so a failing path can return its result directly.
bool Failed(std::error_code* ec, int error) {
  if (ec) *ec = std::error_code(error, std::generic_category());
  return false;
}

}  // namespace

std::filesystem::path ForkPath(const std::filesystem::path& dataFile) {
  // For "/q/m1" this gives "/q/._m1".
  return dataFile.parent_path() / ("._" + dataFile.filename().string());
}

std::string DerivedName(std::string_view name, std::string_view suffix) {
  if (name.size() + suffix.size() <= kMaxDataFileName) return std::string(name) + std::string(suffix);
  // The tag is "~" and eight hex digits, nine bytes in all, taken from the whole name, so long
  // names that share a start still differ.
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char tag[16];
  std::snprintf(tag, sizeof tag, "~%08x", hash);
  // Room left after the suffix and the tag; a 250-byte name with "_Deliver" (8) gives 253 - 17 =
  // 236 bytes kept and 253 in total, while a suffix of 244 bytes or more keeps none of the name
  // and is cut to 244 bytes.
  const size_t keep = kMaxDataFileName - std::min(kMaxDataFileName, suffix.size() + 9);
  return std::string(name.substr(0, keep)) + tag + std::string(suffix.substr(0, kMaxDataFileName - 9));
}

bool IsForkFile(const std::filesystem::path& path) { return path.filename().string().starts_with("._"); }

ForkRead ReadResourceFork(const std::filesystem::path& dataFile) {
  ForkRead result;
  const std::filesystem::path forkPath = ForkPath(dataFile);
  const RegularRead read = ReadRegularFile(forkPath, kMaxForkFileSize);
  if (!read.bytes) {
    // No "._" file means no fork, so the status stays None with no error; every other failure is
    // Damaged, naming the file and its reason.
    if (read.failure != ReadFailure::Missing) {
      result.status = ForkStatus::Damaged;
      result.error = forkPath.filename().string() + " " + read.reason;
    }
    return result;
  }
  const auto header = AppleDouble::Parse(*read.bytes, &result.error);
  if (!header) {
    result.status = ForkStatus::Damaged;
    return result;
  }
  // A header without a fork, or with an empty one, is None rather than Damaged.
  if (!header->resourceFork || header->resourceFork->empty()) return result;
  auto resources = ResourceFile::Parse(*header->resourceFork, &result.error);
  if (!resources) {
    result.status = ForkStatus::Damaged;
    return result;
  }
  result.status = ForkStatus::Ok;
  result.resources = std::move(*resources);
  return result;
}

bool WriteResourceFork(const std::filesystem::path& dataFile, const ResourceFile& resources,
                       std::string_view fileType, std::string_view creator, std::error_code* ec) {
  struct stat data {};
  // The data file must exist (a link to it is followed); its permission bits become the fork
  // file's.
  if (::stat(dataFile.c_str(), &data) != 0) return Failed(ec, errno);
  const std::filesystem::path forkPath = ForkPath(dataFile);

  // Keep what an existing "._" file holds besides the fork; a damaged one is
  // replaced whole.
  AppleDouble header;
  const RegularRead read = ReadRegularFile(forkPath, kMaxForkFileSize);
  if (read.bytes) {
    // A missing, oversized or unparsable fork file leaves the default header, so it is replaced
    // whole; an item that is not a regular file, or one that cannot be read, stops the write.
    if (auto stored = AppleDouble::Parse(*read.bytes)) header = std::move(*stored);
  } else if (read.failure == ReadFailure::NotRegular) {
    return Failed(ec, EINVAL);
  } else if (read.failure == ReadFailure::Unreadable) {
    return Failed(ec, EIO);
  }
  const bool hadFork = header.resourceFork && !header.resourceFork->empty();
  if (!hadFork || !header.finderInfo) header.finderInfo = AppleDouble::MakeFinderInfo(fileType, creator);

  header.resourceFork = resources.Serialize();
  // An empty serialization is taken as resources the format cannot hold.
  if (header.resourceFork->empty()) return Failed(ec, EFBIG);
  return WriteFileAtomic(forkPath, header.Serialize(), data.st_mode & 07777, ec);
}

std::optional<std::string> EncodePString(std::string_view text) {
  if (text.size() > 255) return std::nullopt;
  std::string out;
  be::PutU8(out, static_cast<uint32_t>(text.size()));
  out += text;
  return out;
}

std::optional<std::string> EncodeStringList(const std::vector<std::string>& items) {
  if (items.size() > 0xFFFF) return std::nullopt;
  std::string out;
  be::PutU16(out, static_cast<uint32_t>(items.size()));
  for (const std::string& item : items) {
    const auto encoded = EncodePString(item);
    if (!encoded) return std::nullopt;
    out += *encoded;
  }
  return out;
}

std::optional<std::string> DecodePString(std::string_view data) {
  if (data.empty()) return std::nullopt;
  const size_t length = be::Byte(data, 0);
  // The data is not empty here, so the subtraction cannot wrap.
  if (length > data.size() - 1) return std::nullopt;
  return std::string(data.substr(1, length));
}

std::optional<std::vector<std::string>> DecodeStringList(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  const size_t count = be::U16(data, 0);
  std::vector<std::string> items;
  size_t at = 2;
  for (size_t i = 0; i < count; ++i) {
    // Each string starts right after the previous one; a list shorter than its count fails at the
    // first string missing, and bytes after the last are ignored.
    const auto item = DecodePString(data.substr(at));
    if (!item) return std::nullopt;
    at += 1 + item->size();
    items.push_back(*item);
  }
  return items;
}

}  // namespace platform
