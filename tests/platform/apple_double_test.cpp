// Tests of the AppleDouble reader and writer and of the attachment header.
#include "platform/apple_double.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/fork_store.h"
#include "sandbox.h"

namespace platform {
namespace {

using namespace std::string_literals;

// Big-endian bytes: U16(0x1234) gives 0x12 then 0x34, and U32 writes its high half first.
std::string U16(unsigned v) { return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string U32(unsigned v) { return U16(v >> 16) + U16(v & 0xFFFF); }

// Magic and version take four bytes each, followed by 16 zero bytes, 24 bytes in all. The U16
// entry count follows, and 12-byte entries (id, offset, length) start at byte 26.
const std::string kHeaderStart = U32(0x00051607) + U32(0x00020000) + std::string(16, '\0');

// Parses a view over a separately allocated copy of exactly bytes.size() bytes.
std::optional<AppleDouble> ParseExact(std::string_view bytes, std::string* error = nullptr) {
  auto buffer = std::make_unique<char[]>(bytes.size() + 1);
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  return AppleDouble::Parse(std::string_view(buffer.get(), bytes.size()), error);
}

TEST(AppleDouble, FindsEntriesByIdWhateverTheirOrder) {
  // Fork first, a comment (entry 4) between, Finder info last, and the data
  // stored in yet another order.
  const std::string finder = "TEXTEIMS" + std::string(24, '\0');
  // 26 header bytes plus three 12-byte entries gives 62. Finder info is at 62 (32 bytes), the
  // comment at 94 (7 bytes) and the fork at 101 (4 bytes).
  const unsigned data = 26 + 3 * 12;
  const std::string bytes = kHeaderStart + U16(3) +                //
                            U32(2) + U32(data + 32 + 7) + U32(4) +  // fork last in the data
                            U32(4) + U32(data + 32) + U32(7) +      //
                            U32(9) + U32(data) + U32(32) +          //
                            finder + "comment" + "fork";
  std::string error;
  const auto header = ParseExact(bytes, &error);
  ASSERT_TRUE(header) << error;
  EXPECT_EQ(header->resourceFork, "fork");
  EXPECT_EQ(header->finderInfo, finder);
  ASSERT_EQ(header->otherEntries.size(), 1u);
  // An entry id the reader has no field for is kept with its bytes in otherEntries.
  EXPECT_EQ(header->otherEntries[0], std::make_pair(4u, "comment"s));

  // Written back, it reads the same.
  const auto again = ParseExact(header->Serialize());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->resourceFork, header->resourceFork);
  EXPECT_EQ(again->finderInfo, header->finderInfo);
  EXPECT_EQ(again->otherEntries, header->otherEntries);
}

TEST(AppleDouble, WritesVersionTwoWithTheForkLast) {
  AppleDouble header;
  header.resourceFork = "RSRC";
  header.finderInfo = AppleDouble::MakeFinderInfo("TEXT", "????");
  const std::string bytes = header.Serialize();
  EXPECT_EQ(bytes.substr(0, 26), kHeaderStart + U16(2));
  // Two entries end the header at 26 + 24 = 50. The 32-byte Finder info sits at 50, and the 4-byte
  // fork follows at 82.
  EXPECT_EQ(bytes.substr(26, 24), U32(9) + U32(50) + U32(32) + U32(2) + U32(82) + U32(4));
  EXPECT_EQ(bytes.substr(50), header.finderInfo.value() + "RSRC");

  // Entries that are absent stay absent; an empty fork stays an empty fork.
  AppleDouble sparse;
  // An empty fork is still written as an entry, unlike the absent Finder info.
  sparse.resourceFork = "";
  const auto read = ParseExact(sparse.Serialize());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->resourceFork, "");
  EXPECT_FALSE(read->finderInfo);
  EXPECT_TRUE(read->otherEntries.empty());
}

TEST(AppleDouble, MakeFinderInfoPutsTypeAndCreatorFirst) {
  EXPECT_EQ(AppleDouble::MakeFinderInfo("TEXT", "????"), "TEXT????" + std::string(24, '\0'));
  // The type is padded with spaces to four bytes, and the creator is cut to four.
  EXPECT_EQ(AppleDouble::MakeFinderInfo("AP", "EIMSX"), "AP  EIMS" + std::string(24, '\0'));
}

// "entry past the end" points at byte 38 (26 + 12) for five bytes when only four follow.
// 0xFFFFFFFF plus a length of 2 wraps in 32-bit arithmetic, so the reader must not trust such a
// sum.
TEST(AppleDouble, MalformedHeadersAreRefused) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header cut short", kHeaderStart},
      {"wrong magic", U32(0x00051600) + kHeaderStart.substr(4) + U16(0)},
      {"version 1", U32(0x00051607) + U32(0x00010000) + std::string(16, '\0') + U16(0)},
      {"entry list past the end", kHeaderStart + U16(2) + U32(2) + U32(0) + U32(0)},
      {"entry past the end", kHeaderStart + U16(1) + U32(2) + U32(38) + U32(5) + "four"},
      {"entry offset far past the end", kHeaderStart + U16(1) + U32(2) + U32(0xFFFFFFFF) + U32(2) + "xx"},
      {"fork twice", kHeaderStart + U16(2) + U32(2) + U32(50) + U32(1) + U32(2) + U32(50) + U32(1) + "x"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseExact(c.bytes, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  AppleDouble header;
  header.resourceFork = "fork";
  header.finderInfo = AppleDouble::MakeFinderInfo("TEXT", "????");
  header.otherEntries = {{3, "name"}};
  const std::string whole = header.Serialize();
  // Every proper prefix of a valid file must be refused.
  for (size_t length = 0; length < whole.size(); ++length)
    EXPECT_FALSE(ParseExact(whole.substr(0, length))) << "cut at " << length;
}

TEST(AppleDouble, EncodeHeaderOfCarriesTheStoredForkOrADefault) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto plain = sandbox / "plain";
  platform_test::WriteBytes(plain, "data");
  const auto header = ParseExact(AppleDouble::EncodeHeaderOf(plain));
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->resourceFork);
  EXPECT_EQ(header->finderInfo, AppleDouble::MakeFinderInfo("TEXT", "????"));

  const auto message = sandbox / "message";
  platform_test::WriteBytes(message, "data");
  ResourceFile resources;
  resources.Add({"STR ", 8192, "", 0, "\x05" "alice"});
  ASSERT_TRUE(WriteResourceFork(message, resources, "APPL", "EIMS"));
  const auto withFork = ParseExact(AppleDouble::EncodeHeaderOf(message));
  ASSERT_TRUE(withFork);
  EXPECT_EQ(withFork->finderInfo, AppleDouble::MakeFinderInfo("APPL", "EIMS"));
  ASSERT_TRUE(withFork->resourceFork);
  const auto fork = ResourceFile::Parse(*withFork->resourceFork);
  ASSERT_TRUE(fork && fork->Find("STR ", 8192));
  EXPECT_EQ(fork->Find("STR ", 8192)->data, "\x05" "alice");
}

}  // namespace
}  // namespace platform
