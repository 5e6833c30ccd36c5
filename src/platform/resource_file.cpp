// resource_file.cpp - reader and writer of the Mac OS resource-file format.
#include "platform/resource_file.h"

#include <algorithm>

#include "platform/big_endian.h"

namespace platform {

namespace {

// The file header is four big-endian 32-bit values: data offset, map offset, data length and map
// length.
constexpr size_t kHeaderSize = 16;
// The map's own header: a copy of the file header (16), the next-map handle
// (4), the file reference (2), the attributes (2), the offsets of the type list
// and of the name list (2 each).
constexpr size_t kMapHeaderSize = 28;
constexpr size_t kTypeEntrySize = 8;   // type, count - 1, offset of its references
constexpr size_t kReferenceSize = 12;  // id, name offset, attributes, data offset (3), handle
// The header is followed by 112 bytes reserved for the system and 128 bytes for
// the application; the data area starts after them.
constexpr uint32_t kDataStart = 256;
// A reference stores its data offset in three bytes, relative to the data area.
constexpr uint32_t kMaxDataOffset = 0xFFFFFF;
// The type-list, reference-list and name-list offsets are 16-bit.
constexpr uint32_t kMaxMapOffset = 0xFFFF;
// A name offset of 0xFFFF marks a resource without a name.
constexpr uint16_t kNoName = 0xFFFF;

std::optional<ResourceFile> Fail(std::string* error, const char* reason) {
  if (error) *error = reason;
  return std::nullopt;
}

}  // namespace

std::optional<ResourceFile> ResourceFile::Parse(std::string_view bytes, std::string* error) {
  if (bytes.size() < kHeaderSize) return Fail(error, "shorter than the resource file header");
  // The values are widened to 64 bits, so a sum such as 0xFFFFFFFF + 1 cannot wrap past the size
  // checks below.
  const uint64_t dataOffset = be::U32(bytes, 0);
  const uint64_t mapOffset = be::U32(bytes, 4);
  const uint64_t dataLength = be::U32(bytes, 8);
  const uint64_t mapLength = be::U32(bytes, 12);
  if (dataOffset + dataLength > bytes.size()) return Fail(error, "data area runs past the end");
  if (mapOffset + mapLength > bytes.size()) return Fail(error, "resource map runs past the end");
  // The map needs its 28-byte header plus the 2-byte type count.
  if (mapLength < kMapHeaderSize + 2) return Fail(error, "resource map too short");

  const std::string_view data = bytes.substr(dataOffset, dataLength);
  const std::string_view map = bytes.substr(mapOffset, mapLength);
  // Both list offsets are relative to the start of the map.
  const size_t typeListOffset = be::U16(map, 24);
  const size_t nameListOffset = be::U16(map, 26);
  // There must be room for the 2-byte type count.
  if (typeListOffset + 2 > map.size()) return Fail(error, "type list outside the map");
  if (nameListOffset > map.size()) return Fail(error, "name list outside the map");
  const std::string_view typeList = map.substr(typeListOffset);
  const std::string_view names = map.substr(nameListOffset);

  // The type count is stored less one, so an empty file holds 0xFFFF.
  const size_t typeCount = (be::U16(typeList, 0) + 1u) & 0xFFFF;
  // Stored 0 gives one type, and 0xFFFF gives 0. At most 65536 × 8 bytes are needed, so the
  // product cannot overflow.
  if (2 + typeCount * kTypeEntrySize > typeList.size()) return Fail(error, "type list runs past the map");

  ResourceFile file;
  size_t referenceTotal = 0;
  size_t dataTotal = 0;
  for (size_t t = 0; t < typeCount; ++t) {
    const size_t entry = 2 + t * kTypeEntrySize;
    const std::string type(typeList.substr(entry, 4));
    const size_t count = be::U16(typeList, entry + 4) + size_t{1};
    const size_t referencesAt = be::U16(typeList, entry + 6);
    // Reference-list offsets are relative to the start of the type list, as is every reference
    // read below.
    if (referencesAt + count * kReferenceSize > typeList.size())
      return Fail(error, "reference list runs past the map");
    // Each reference has its own twelve bytes of map; more references than
    // fit can only come from lists that overlap.
    referenceTotal += count;
    // This bounds the number of resources read to the map size divided by 12.
    if (referenceTotal * kReferenceSize > map.size()) return Fail(error, "reference lists overlap");

    for (size_t r = 0; r < count; ++r) {
      const size_t at = referencesAt + r * kReferenceSize;
      Resource resource;
      resource.type = type;
      // The id is a signed 16-bit value.
      resource.id = static_cast<int16_t>(be::U16(typeList, at));
      const uint16_t nameAt = be::U16(typeList, at + 2);
      resource.attributes = be::Byte(typeList, at + 4);
      // Offset within the data area, where each resource is a 4-byte length followed by its bytes.
      const size_t dataAt = be::U24(typeList, at + 5);

      if (nameAt != kNoName) {
        // A name is one length byte followed by that many bytes, at an offset relative to the name
        // list.
        if (nameAt >= names.size()) return Fail(error, "resource name outside the name list");
        const size_t nameLength = be::Byte(names, nameAt);
        if (nameAt + 1 + nameLength > names.size()) return Fail(error, "resource name runs past the map");
        resource.name = std::string(names.substr(nameAt + 1, nameLength));
      }

      if (dataAt + 4 > data.size()) return Fail(error, "resource data outside the data area");
      const size_t length = be::U32(data, dataAt);
      // The check above guarantees dataAt + 4 <= data.size(), so this subtraction cannot
      // underflow.
      if (length > data.size() - dataAt - 4) return Fail(error, "resource data runs past the data area");
      dataTotal += length;
      // The total copied never exceeds the data area, so lengths that share or overlap data fail.
      // Resources with the same type and id are all kept.
      if (dataTotal > data.size()) return Fail(error, "resource data overlaps");
      resource.data = std::string(data.substr(dataAt + 4, length));
      file.resources_.push_back(std::move(resource));
    }
  }
  return file;
}

// Returns an empty string when any value does not fit the format's field widths.
std::string ResourceFile::Serialize() const {
  // Types in the order of their first resource; references grouped by type.
  std::vector<std::string> types;
  for (const Resource& resource : resources_) {
    // The type must be exactly four bytes, and a name's length must fit its one length byte.
    if (resource.type.size() != 4 || resource.name.size() > 255) return {};
    if (std::find(types.begin(), types.end(), resource.type) == types.end()) types.push_back(resource.type);
  }

  std::string data;
  std::string references;
  std::string names;
  std::string typeList;
  be::PutU16(typeList, static_cast<uint32_t>(types.size()) - 1);  // 0xFFFF when there are none
  const size_t referencesStart = 2 + types.size() * kTypeEntrySize;
  for (const std::string& type : types) {
    const size_t referencesAt = referencesStart + references.size();
    size_t count = 0;
    for (const Resource& resource : resources_) {
      if (resource.type != type) continue;
      ++count;
      // This is checked before appending, so each resource's start offset fits the 24-bit field.
      if (data.size() > kMaxDataOffset || resource.data.size() > UINT32_MAX) return {};
      be::PutU16(references, static_cast<uint16_t>(resource.id));
      if (resource.name.empty()) {
        be::PutU16(references, kNoName);
      } else {
        // A name offset must stay below 0xFFFF, or it would read back as kNoName.
        if (names.size() >= kNoName) return {};
        be::PutU16(references, static_cast<uint32_t>(names.size()));
        be::PutU8(names, static_cast<uint32_t>(resource.name.size()));
        names += resource.name;
      }
      be::PutU8(references, resource.attributes);
      // The offset is relative to the data area, as Parse reads it.
      be::PutU24(references, static_cast<uint32_t>(data.size()));
      be::PutU32(references, 0);  // handle
      be::PutU32(data, static_cast<uint32_t>(resource.data.size()));
      data += resource.data;
    }
    // The reference-list offset is relative to the type list and must fit 16 bits.
    if (referencesAt > kMaxMapOffset) return {};
    typeList += type;
    // count is at least 1 here, because every type in `types` came from a resource.
    be::PutU16(typeList, static_cast<uint32_t>(count - 1));
    be::PutU16(typeList, static_cast<uint32_t>(referencesAt));
  }

  // The name list follows the 28-byte map header, the type list and the reference lists. For
  // example, one type with one reference gives 28 + 10 + 12 = 50.
  const size_t nameListOffset = kMapHeaderSize + typeList.size() + references.size();
  if (nameListOffset > kMaxMapOffset || data.size() > UINT32_MAX - kDataStart) return {};
  const size_t mapLength = nameListOffset + names.size();
  // The data area starts at byte 256, and the map follows it directly.
  const size_t mapOffset = kDataStart + data.size();
  if (mapLength > UINT32_MAX - mapOffset) return {};

  std::string header;
  be::PutU32(header, kDataStart);
  be::PutU32(header, static_cast<uint32_t>(mapOffset));
  be::PutU32(header, static_cast<uint32_t>(data.size()));
  be::PutU32(header, static_cast<uint32_t>(mapLength));

  std::string out = header;
  // Pads the header with zeros out to kDataStart, covering the reserved system and application
  // bytes.
  out.resize(kDataStart, '\0');
  out += data;
  // The map opens with a copy of the file header.
  out += header;
  be::PutU32(out, 0);  // next-map handle
  be::PutU16(out, 0);  // file reference
  be::PutU16(out, 0);  // attributes
  // The type list starts right after the map header.
  be::PutU16(out, static_cast<uint32_t>(kMapHeaderSize));
  be::PutU16(out, static_cast<uint32_t>(nameListOffset));
  out += typeList;
  out += references;
  out += names;
  return out;
}

// A linear search that returns the first resource with this type and id.
const Resource* ResourceFile::Find(std::string_view type, int16_t id) const {
  for (const Resource& resource : resources_)
    if (resource.type == type && resource.id == id) return &resource;
  return nullptr;
}

// Replaces an existing resource with the same type and id in place, keeping its position.
// Otherwise appends.
void ResourceFile::Add(Resource resource) {
  for (Resource& existing : resources_) {
    if (existing.type == resource.type && existing.id == resource.id) {
      existing = std::move(resource);
      return;
    }
  }
  resources_.push_back(std::move(resource));
}

// Removes only the first resource with this type and id.
bool ResourceFile::Remove(std::string_view type, int16_t id) {
  const auto it = std::find_if(resources_.begin(), resources_.end(),
                               [&](const Resource& r) { return r.type == type && r.id == id; });
  if (it == resources_.end()) return false;
  resources_.erase(it);
  return true;
}

}  // namespace platform
