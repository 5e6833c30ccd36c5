// resource_file.h - the Mac OS resource-file format, read and written in memory.
//
// A resource file holds resources addressed by a four-byte type and a 16-bit
// id, each with an optional name and an attributes byte. The layout is the
// published one: a 16-byte header (data offset, map offset, data length, map
// length), the data area (each resource a 4-byte length and its bytes), and the
// map (type list, reference lists, name list). Parse() checks every offset and
// length against the bytes it was given and never reads past them; malformed
// input gives nullopt with the reason. Serialize() writes the layout the Mac's
// Resource Manager writes (data at offset 256).
//
// Limits: the format holds at most 16 MB of data (3-byte offsets), a map of at
// most 64 KB and names of at most 255 bytes; Serialize() gives an empty text for
// resources past those limits or a type that is not four bytes long.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// One resource; an empty name means the resource has none.
struct Resource {
  std::string type;  ///< four bytes, such as "STR "
  int16_t id = 0;
  std::string name;
  uint8_t attributes = 0;
  std::string data;
};

/// The resources of one resource fork, in the order they were read or added.
class ResourceFile {
 public:
  /// Reads a resource file; nullopt (the reason in `error`) when malformed.
  static std::optional<ResourceFile> Parse(std::string_view bytes, std::string* error = nullptr);
  /// The bytes of the resource file; empty when the resources exceed the format.
  std::string Serialize() const;
  /// The resource of that type and id; nullptr when there is none.
  const Resource* Find(std::string_view type, int16_t id) const;
  /// Adds a resource, replacing one of the same type and id.
  void Add(Resource resource);
  /// Removes the resource of that type and id; false when there was none.
  bool Remove(std::string_view type, int16_t id);
  const std::vector<Resource>& Resources() const { return resources_; }

 private:
  std::vector<Resource> resources_;
};

}  // namespace platform
