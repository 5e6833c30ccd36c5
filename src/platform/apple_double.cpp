// apple_double.cpp - reader and writer of AppleDouble version 2.
#include "platform/apple_double.h"

#include "platform/big_endian.h"
#include "platform/files.h"
#include "platform/fork_store.h"

namespace platform {

namespace {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion2 = 0x00020000;
// 4 + 4 + 16 + 2 = 26 bytes.
constexpr size_t kHeaderSize = 26;  // magic, version, 16 filler bytes, entry count
constexpr size_t kEntrySize = 12;   // id, offset, length
constexpr size_t kFinderInfoSize = 32;

// Writes the reason only when the caller passed somewhere to put it. It returns nullopt so Parse
// can return its result directly.
std::optional<AppleDouble> Fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return std::nullopt;
}

}  // namespace

std::optional<AppleDouble> AppleDouble::Parse(std::string_view bytes, std::string* error) {
  if (bytes.size() < kHeaderSize) return Fail(error, "shorter than the AppleDouble header");
  if (be::U32(bytes, 0) != kMagic) return Fail(error, "not an AppleDouble file");
  if (be::U32(bytes, 4) != kVersion2) return Fail(error, "not AppleDouble version 2");
  const size_t count = be::U16(bytes, 24);
  // The count is at most 65535, so 26 + 65535 × 12 cannot overflow size_t.
  if (kHeaderSize + count * kEntrySize > bytes.size()) return Fail(error, "entry list runs past the end");

  AppleDouble result;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kHeaderSize + i * kEntrySize;
    const uint32_t id = be::U32(bytes, at);
    // Both values are widened to 64 bits, so their sum cannot wrap. An offset of 0xFFFFFFFF with a
    // length of 0x10 fails the check below instead of wrapping to 0xF.
    const uint64_t offset = be::U32(bytes, at + 4);
    const uint64_t length = be::U32(bytes, at + 8);
    if (offset + length > bytes.size()) return Fail(error, "entry " + std::to_string(id) + " runs past the end");
    // This substr stays inside the bytes, because offset + length ≤ size was checked above.
    std::string content(bytes.substr(offset, length));
    std::optional<std::string>* known = id == kResourceForkEntry ? &result.resourceFork
                                        : id == kFinderInfoEntry ? &result.finderInfo
                                                                 : nullptr;
    if (!known) {
      result.otherEntries.emplace_back(id, std::move(content));
    } else if (known->has_value()) {
      // A second fork or Finder info entry is rejected; unknown ids may repeat and are all kept.
      return Fail(error, "entry " + std::to_string(id) + " appears twice");
    } else {
      *known = std::move(content);
    }
  }
  return result;
}

std::string AppleDouble::Serialize() const {
  // Holds pointers to the members, so nothing is copied until the final append.
  std::vector<std::pair<uint32_t, const std::string*>> entries;
  if (finderInfo) entries.emplace_back(kFinderInfoEntry, &*finderInfo);
  for (const auto& [id, content] : otherEntries) entries.emplace_back(id, &content);
  if (resourceFork) entries.emplace_back(kResourceForkEntry, &*resourceFork);

  std::string out;
  be::PutU32(out, kMagic);
  be::PutU32(out, kVersion2);
  out.append(16, '\0');
  be::PutU16(out, static_cast<uint32_t>(entries.size()));
  // The data starts after the header and the entry table. With two entries the first data offset
  // is 26 + 24 = 50, and the second is 50 plus the first entry's size.
  size_t offset = kHeaderSize + entries.size() * kEntrySize;
  for (const auto& [id, content] : entries) {
    be::PutU32(out, id);
    be::PutU32(out, static_cast<uint32_t>(offset));
    be::PutU32(out, static_cast<uint32_t>(content->size()));
    offset += content->size();
  }
  for (const auto& entry : entries) out += *entry.second;
  return out;
}

std::string AppleDouble::MakeFinderInfo(std::string_view fileType, std::string_view creator) {
  std::string info;
  info.reserve(kFinderInfoSize);
  // Each code is cut or padded to four bytes, so "TXT" becomes "TXT ".
  for (std::string_view code : {fileType, creator}) {
    std::string field(code.substr(0, 4));
    field.resize(4, ' ');
    info += field;
  }
  info.resize(kFinderInfoSize, '\0');
  return info;
}

std::string AppleDouble::EncodeHeaderOf(const std::filesystem::path& dataFile) {
  AppleDouble header;
  // A fork file that is missing, unreadable or malformed is treated as no header. Entries other
  // than the fork and Finder info are dropped.
  if (const auto bytes = ReadRegularFile(ForkPath(dataFile), kMaxForkFileSize).bytes) {
    if (auto stored = Parse(*bytes)) {
      header.resourceFork = std::move(stored->resourceFork);
      header.finderInfo = std::move(stored->finderInfo);
    }
  }
  if (!header.finderInfo) header.finderInfo = MakeFinderInfo("TEXT", "????");
  return header.Serialize();
}

}  // namespace platform
