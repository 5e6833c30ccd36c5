// Tests of the resource-file reader and writer: a fixture laid out by hand
// from the published format, round trips, and malformed input.
#include "platform/resource_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace platform {
namespace {

using namespace std::string_literals;

std::string U16(unsigned v) { return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string U24(unsigned v) { return static_cast<char>(v >> 16 & 0xFF) + U16(v & 0xFFFF); }
std::string U32(unsigned v) { return U16(v >> 16) + U16(v & 0xFFFF); }

// A resource file written by hand: data right after the header (offset 16,
// not the usual 256), two types, a named resource and an unnamed one.
//   'STR ' 8192 (no name) "\x05alice"; 'STR ' 128 "Greeting", attributes 0x20, "hi";
//   'vers' 1 "Version": a version resource whose short version is "5.0".
struct Fixture {
  static constexpr unsigned kDataOffset = 16;
  std::string data, map, bytes;
  unsigned mapOffsetOfTypeList = 28;

  Fixture() {
    data = U32(6) + "\x05" "alice"s          // offset 0
           + U32(2) + "hi"                   // offset 10
           + U32(11) + "\x05\x00\x80\x00\x00\x00\x03" "5.0\x00"s;  // offset 16
    const std::string typeList = U16(1)                      // two types, less one
                                 + "STR " + U16(1) + U16(18)  // two references at 18
                                 + "vers" + U16(0) + U16(42);
    const std::string references =
        U16(8192) + U16(0xFFFF) + "\x00"s + U24(0) + U32(0)   // at 18: no name
        + U16(128) + U16(0) + "\x20"s + U24(10) + U32(0)      // at 30: name at 0
        + U16(1) + U16(9) + "\x00"s + U24(16) + U32(0);       // at 42: name at 9
    const std::string names = "\x08" "Greeting" "\x07" "Version";
    const unsigned nameListOffset = 28 + static_cast<unsigned>(typeList.size() + references.size());
    const unsigned mapLength = nameListOffset + static_cast<unsigned>(names.size());
    const std::string header =
        U32(kDataOffset) + U32(kDataOffset + static_cast<unsigned>(data.size())) + U32(data.size()) + U32(mapLength);
    map = header + U32(0) + U16(0) + U16(0) + U16(28) + U16(nameListOffset) + typeList + references + names;
    bytes = header + data + map;
  }
};

/// Parses from a heap buffer of exactly the given size, so that the address
/// sanitizer catches any read past its end.
std::optional<ResourceFile> ParseExact(std::string_view bytes, std::string* error = nullptr) {
  auto buffer = std::make_unique<char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  return ResourceFile::Parse(std::string_view(buffer.get(), bytes.size()), error);
}

TEST(ResourceFile, ReadsTheFixtureLaidOutByHand) {
  const Fixture fixture;
  std::string error;
  const auto file = ParseExact(fixture.bytes, &error);
  ASSERT_TRUE(file) << error;
  ASSERT_EQ(file->Resources().size(), 3u);

  const Resource* sender = file->Find("STR ", 8192);
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->data, "\x05" "alice");
  EXPECT_EQ(sender->name, "");
  const Resource* greeting = file->Find("STR ", 128);
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->data, "hi");
  EXPECT_EQ(greeting->name, "Greeting");
  EXPECT_EQ(greeting->attributes, 0x20);
  const Resource* vers = file->Find("vers", 1);
  ASSERT_TRUE(vers);
  EXPECT_EQ(vers->name, "Version");
  EXPECT_EQ(vers->data.substr(7, static_cast<unsigned char>(vers->data[6])), "5.0");

  EXPECT_FALSE(file->Find("vers", 2));
  EXPECT_FALSE(file->Find("STR#", 8192));
}

TEST(ResourceFile, WritesThePublishedLayout) {
  ResourceFile file;
  file.Add({"STR ", 8192, "", 0, "\x03" "bob"});
  const std::string bytes = file.Serialize();
  // Header: data at 256, map right after the data.
  const std::string data = U32(4) + "\x03" "bob";
  EXPECT_EQ(bytes.substr(0, 16), U32(256) + U32(256 + 8) + U32(8) + U32(bytes.size() - 264));
  EXPECT_EQ(bytes.substr(256, 8), data);
  const std::string map = bytes.substr(264);
  EXPECT_EQ(map.substr(0, 16), bytes.substr(0, 16));  // the map begins with a copy of the header
  EXPECT_EQ(map.substr(24, 2), U16(28));              // type list right after the map header
  EXPECT_EQ(map.substr(28), U16(0) + "STR " + U16(0) + U16(10) +           // one type, one reference
                                U16(8192) + U16(0xFFFF) + "\x00"s + U24(0) + U32(0));
  EXPECT_EQ(map.substr(26, 2), U16(static_cast<unsigned>(map.size())));     // empty name list at the end
}

TEST(ResourceFile, RoundTripKeepsEveryTypeIdNameAndByte) {
  ResourceFile file;
  file.Add({"STR ", 8192, "", 0, "\x11" "alice@example.org"});
  file.Add({"STR#", 8192, "", 0, "\x00\x02\x01" "a\x01" "b"s});
  file.Add({"RELY", 8192, "", 0, "\x01\x00"s});
  file.Add({"BODY", 8192, "", 0, "822 "});
  file.Add({"STR ", -3, "negative id", 0x40, ""});
  file.Add({"vers", 1, std::string(255, 'n'), 0, "\x05\x00\x80\x00\x00\x00\x03" "5.0\x00"s});
  file.Add({"blob", 32767, "binary", 0xFF, std::string("\x00\xFF\r\n\x00", 5) + std::string(70000, 'x')});

  std::string error;
  const auto read = ParseExact(file.Serialize(), &error);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->Resources().size(), file.Resources().size());
  for (const Resource& want : file.Resources()) {
    const Resource* got = read->Find(want.type, want.id);
    ASSERT_TRUE(got) << want.type << " " << want.id;
    EXPECT_EQ(got->name, want.name) << want.type << " " << want.id;
    EXPECT_EQ(got->attributes, want.attributes) << want.type << " " << want.id;
    EXPECT_EQ(got->data, want.data) << want.type << " " << want.id;
  }
  // A file read from another writer's layout writes back what it read.
  const auto fixture = ParseExact(Fixture().bytes);
  ASSERT_TRUE(fixture);
  const auto again = ParseExact(fixture->Serialize());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Serialize(), fixture->Serialize());
}

TEST(ResourceFile, EmptyFileStoresTypeCountLessOne) {
  const std::string bytes = ResourceFile().Serialize();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.substr(bytes.size() - 2), U16(0xFFFF));
  const auto read = ParseExact(bytes);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Resources().empty());
}

TEST(ResourceFile, AddReplacesSameTypeAndIdAndRemoveDeletes) {
  ResourceFile file;
  file.Add({"STR ", 8192, "", 0, "old"});
  file.Add({"STR ", 8193, "", 0, "other id"});
  file.Add({"STR#", 8192, "", 0, "other type"});
  file.Add({"STR ", 8192, "", 0, "new"});
  ASSERT_EQ(file.Resources().size(), 3u);
  EXPECT_EQ(file.Find("STR ", 8192)->data, "new");

  EXPECT_TRUE(file.Remove("STR ", 8192));
  EXPECT_FALSE(file.Remove("STR ", 8192));
  EXPECT_FALSE(file.Find("STR ", 8192));
  EXPECT_EQ(file.Find("STR ", 8193)->data, "other id");
}

TEST(ResourceFile, SerializeRefusesWhatTheFormatCannotHold) {
  const struct {
    const char* what;
    Resource resource;
  } cases[] = {
      {"type of three bytes", {"STR", 1, "", 0, "x"}},
      {"type of five bytes", {"STR##", 1, "", 0, "x"}},
      {"name of 256 bytes", {"STR ", 1, std::string(256, 'n'), 0, "x"}},
  };
  for (const auto& c : cases) {
    ResourceFile file;
    file.Add(c.resource);
    EXPECT_EQ(file.Serialize(), "") << c.what;
  }
  // Data offsets have three bytes: a resource may start no later than 16 MB in.
  ResourceFile big;
  big.Add({"data", 1, "", 0, std::string(0xFFFFFF, 'a')});
  big.Add({"data", 2, "", 0, "b"});
  EXPECT_EQ(big.Serialize(), "");
}

TEST(ResourceFile, MalformedInputIsRefusedWithAReason) {
  const Fixture f;
  const size_t map = Fixture::kDataOffset + f.data.size();  // where the map starts in the file
  const size_t typeList = map + 28;
  auto patched = [&](size_t at, const std::string& with) {
    std::string bytes = f.bytes;
    bytes.replace(at, with.size(), with);
    return bytes;
  };
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "shorter than the resource file header"},
      {"header cut short", f.bytes.substr(0, 15), "shorter than the resource file header"},
      {"data length past the end", patched(8, U32(0x7FFFFFFF)), "data area runs past the end"},
      {"data offset past the end", patched(0, U32(0xFFFFFFF0)), "data area runs past the end"},
      {"map offset past the end", patched(4, U32(f.bytes.size())), "resource map runs past the end"},
      {"map length past the end", patched(12, U32(f.map.size() + 1)), "resource map runs past the end"},
      {"map too short for its header", patched(12, U32(20)), "resource map too short"},
      {"type list offset outside the map", patched(map + 24, U16(0xFFF0)), "type list outside the map"},
      {"name list offset outside the map", patched(map + 26, U16(0xFFF0)), "name list outside the map"},
      {"type count past the map", patched(typeList, U16(0x7FFF)), "type list runs past the map"},
      {"reference list past the map", patched(typeList + 2 + 6, U16(0xFFF0)), "reference list runs past the map"},
      {"reference count past the map", patched(typeList + 2 + 4, U16(0xFFFF)), "reference list runs past the map"},
      {"name offset outside the name list", patched(typeList + 30 + 2, U16(0x0400)),
       "resource name outside the name list"},
      {"name length past the map", patched(typeList + 54 + 9, "\x7F"), "resource name runs past the map"},
      {"data offset outside the data area", patched(typeList + 18 + 5, U24(0xFFFFFF)),
       "resource data outside the data area"},
      {"data length past the data area", patched(Fixture::kDataOffset, U32(1000)),
       "resource data runs past the data area"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseExact(c.bytes, &error)) << c.what;
    EXPECT_EQ(error, c.reason) << c.what;
  }
}

TEST(ResourceFile, OverlappingReferencesAndDataAreRefused) {
  // Many types sharing one reference list, or references sharing data, would
  // let a small file claim far more resources or memory than it holds.
  constexpr unsigned kTypes = 16;
  std::string typeList = U16(kTypes - 1);
  for (unsigned t = 0; t < kTypes; ++t) typeList += "T" + std::to_string(100 + t) + U16(0) + U16(2 + 8 * kTypes);
  const std::string reference = U16(1) + U16(0xFFFF) + "\x00"s + U24(0) + U32(0);
  const unsigned mapLength = 28 + static_cast<unsigned>(typeList.size() + reference.size());
  const std::string header = U32(16) + U32(20) + U32(4) + U32(mapLength);
  const std::string shared = header + U32(0) + header + U32(0) + U16(0) + U16(0) + U16(28) + U16(mapLength) +
                             typeList + reference;
  std::string reason;
  EXPECT_FALSE(ParseExact(shared, &reason));
  EXPECT_EQ(reason, "reference lists overlap");

  Fixture f;
  const size_t types = Fixture::kDataOffset + f.data.size() + 28;
  std::string bytes = f.bytes;
  bytes.replace(types + 18 + 5, 3, U24(16));  // both 'STR ' now point at the 'vers' data too
  bytes.replace(types + 30 + 5, 3, U24(16));
  std::string error;
  EXPECT_FALSE(ParseExact(bytes, &error));
  EXPECT_NE(error.find("overlap"), std::string::npos) << error;
}

TEST(ResourceFile, NoTruncationOrCorruptedByteReadsOutOfBounds) {
  ResourceFile file;
  file.Add({"STR ", 8192, "sender", 0, "\x05" "alice"});
  file.Add({"STR#", 8192, "", 0, "\x00\x01\x03" "bob"s});
  file.Add({"vers", 1, "v", 0, "\x05\x00\x80\x00\x00\x00\x03" "5.0\x00"s});
  for (const std::string& whole : {file.Serialize(), Fixture().bytes}) {
    for (size_t length = 0; length < whole.size(); ++length) {
      // Cutting off any part of the map or data leaves a file that says it is longer.
      EXPECT_FALSE(ParseExact(whole.substr(0, length))) << "cut at " << length;
    }
    for (size_t at = 0; at < whole.size(); ++at) {
      for (const char value : {'\x00', '\x7F', '\xFF'}) {
        std::string bytes = whole;
        bytes[at] = value;
        ParseExact(bytes);  // accepted or refused; the sanitizer build watches the reads
      }
    }
  }
}

}  // namespace
}  // namespace platform
