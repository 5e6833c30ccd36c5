// Tests of the "._" fork store and the envelope's length-prefixed strings.
#include "platform/fork_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/apple_double.h"
#include "platform/files.h"
#include "sandbox.h"

namespace platform {
namespace {

using namespace std::string_literals;
using platform_test::WriteBytes;

// Puts three resources under kEnvelopeId: the sender as a length-prefixed string, one recipient as
// a string list, and the body kind. The `*` depends on encoding succeeding, which holds for
// strings of at most 255 bytes.
ResourceFile Envelope(const std::string& sender) {
  ResourceFile resources;
  resources.Add({std::string(kSenderType), kEnvelopeId, "", 0, *EncodePString(sender)});
  resources.Add({std::string(kRecipientsType), kEnvelopeId, "", 0, *EncodeStringList({"bob@example.com"})});
  resources.Add({std::string(kBodyType), kEnvelopeId, "", 0, std::string(kBodyKind822)});
  return resources;
}

// Gives the first 8 bytes of the Finder info, which are MakeFinderInfo's two 4-byte arguments side
// by side. It gives "" when there is no fork file, when the fork file does not parse, or when it
// has no Finder info.
std::string FinderInfoOf(const std::filesystem::path& dataFile) {
  const auto bytes = ReadWholeFile(ForkPath(dataFile));
  if (!bytes) return "";
  const auto header = AppleDouble::Parse(*bytes);
  return header && header->finderInfo ? header->finderInfo->substr(0, 8) : "";
}

TEST(ForkStore, ForkPathAndForkFileNames) {
  EXPECT_EQ(ForkPath("/m/Received Mail/msg 1"), "/m/Received Mail/._msg 1");
  EXPECT_EQ(ForkPath("msg"), "._msg");
  const struct {
    const char* path;
    bool fork;
  } cases[] = {{"/a/._x", true}, {"._", true}, {"/a/x", false}, {"/a/.x", false}, {"/a._/x", false}, {"/a/x._", false}};
  for (const auto& c : cases) EXPECT_EQ(IsForkFile(c.path), c.fork) << c.path;
}

TEST(ForkStore, ReadTellsNoForkFromADamagedOne) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto file = sandbox / "m";
  WriteBytes(file, "data");
  // A data file without a "._" file has no fork, which is reported as None rather than as damage.
  EXPECT_EQ(ReadResourceFork(file).status, ForkStatus::None);

  AppleDouble finderOnly;
  finderOnly.finderInfo = AppleDouble::MakeFinderInfo("TEXT", "????");
  AppleDouble emptyFork = finderOnly;
  emptyFork.resourceFork = "";
  AppleDouble badFork = finderOnly;
  badFork.resourceFork = "not a resource file";
  const struct {
    const char* what;
    std::string forkFile;
    ForkStatus status;
  } cases[] = {
      {"Finder info only", finderOnly.Serialize(), ForkStatus::None},
      {"empty fork", emptyFork.Serialize(), ForkStatus::None},
      {"not AppleDouble", "garbage", ForkStatus::Damaged},
      {"empty fork file", "", ForkStatus::Damaged},
      {"fork not a resource file", badFork.Serialize(), ForkStatus::Damaged},
  };
  // The same fork path is overwritten in each pass, so each case is read on its own. Finder info
  // alone, or an empty fork, still counts as no fork, while anything that fails to parse is
  // Damaged.
  for (const auto& c : cases) {
    WriteBytes(ForkPath(file), c.forkFile);
    const ForkRead read = ReadResourceFork(file);
    EXPECT_EQ(read.status, c.status) << c.what;
    // An error text is given exactly when the fork is Damaged.
    EXPECT_EQ(read.error.empty(), c.status != ForkStatus::Damaged) << c.what << ": " << read.error;
  }
  std::filesystem::remove(ForkPath(file));
  // A folder in the fork file's place cannot be read, which is Damaged, not None.
  std::filesystem::create_directory(ForkPath(file));
  EXPECT_EQ(ReadResourceFork(file).status, ForkStatus::Damaged) << "unreadable fork file";
}

TEST(ForkStore, NewForkTakesTheFileTypeAndTheDataFilesPermissions) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto file = sandbox / "m";
  WriteBytes(file, "data");
  ::chmod(file.c_str(), 0640);
  std::error_code ec;
  ASSERT_TRUE(WriteResourceFork(file, Envelope("alice@example.org"), "TEXT", "????", &ec)) << ec.message();

  const ForkRead read = ReadResourceFork(file);
  ASSERT_EQ(read.status, ForkStatus::Ok) << read.error;
  EXPECT_EQ(DecodePString(read.resources.Find(kSenderType, kEnvelopeId)->data), "alice@example.org");
  EXPECT_EQ(read.resources.Find(kBodyType, kEnvelopeId)->data, "822 ");
  EXPECT_EQ(FinderInfoOf(file), "TEXT????");
  struct stat info {};
  ASSERT_EQ(::stat(ForkPath(file).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadWholeFile(file), "data");  // the data fork is untouched
}

TEST(ForkStore, RewrittenForkKeepsFinderInfoAndOtherEntries) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto file = sandbox / "m";
  WriteBytes(file, "data");
  AppleDouble stored;
  stored.finderInfo = AppleDouble::MakeFinderInfo("APPL", "EIMS");
  stored.resourceFork = Envelope("old@example.org").Serialize();
  stored.otherEntries = {{4, "comment"}};
  WriteBytes(ForkPath(file), stored.Serialize());

  ASSERT_TRUE(WriteResourceFork(file, Envelope("new@example.org"), "TEXT", "????"));
  const auto header = AppleDouble::Parse(*ReadWholeFile(ForkPath(file)));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->finderInfo, stored.finderInfo);
  EXPECT_EQ(header->otherEntries, stored.otherEntries);
  const ForkRead read = ReadResourceFork(file);
  ASSERT_EQ(read.status, ForkStatus::Ok);
  EXPECT_EQ(DecodePString(read.resources.Find(kSenderType, kEnvelopeId)->data), "new@example.org");

  // A "._" file with Finder info but no fork yet: creating the fork sets the type.
  AppleDouble noFork;
  noFork.finderInfo = AppleDouble::MakeFinderInfo("APPL", "EIMS");
  WriteBytes(ForkPath(file), noFork.Serialize());
  // With Finder info present but no resource fork, writing the fork sets the type from the
  // arguments.
  ASSERT_TRUE(WriteResourceFork(file, Envelope("x@example.org"), "TEXT", "????"));
  EXPECT_EQ(FinderInfoOf(file), "TEXT????");
  // A damaged "._" file is replaced whole.
  WriteBytes(ForkPath(file), "garbage");
  ASSERT_TRUE(WriteResourceFork(file, Envelope("y@example.org")));
  EXPECT_EQ(ReadResourceFork(file).status, ForkStatus::Ok);
}

TEST(ForkStore, WriteFailsWithoutDataFileOrForResourcesPastTheFormat) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  std::error_code ec;
  // A missing data file gives ENOENT, and no fork file is created for it.
  EXPECT_FALSE(WriteResourceFork(sandbox / "missing", Envelope("a@b"), "TEXT", "????", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(ForkPath(sandbox / "missing")));

  const auto file = sandbox / "m";
  WriteBytes(file, "data");
  ASSERT_TRUE(WriteResourceFork(file, Envelope("a@b")));
  ResourceFile bad;
  bad.Add({"BAD", 1, "", 0, "three-byte type"});
  // A resource whose type is three bytes cannot be written; this is reported as file_too_large,
  // and the previous fork stays readable with its old sender.
  EXPECT_FALSE(WriteResourceFork(file, bad, "TEXT", "????", &ec));
  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_EQ(DecodePString(ReadResourceFork(file).resources.Find(kSenderType, kEnvelopeId)->data), "a@b");
}

TEST(ForkStore, LengthPrefixedStrings) {
  // One length byte, so 255 bytes is the longest string; 256 gives nullopt.
  EXPECT_EQ(EncodePString(""), "\x00"s);
  EXPECT_EQ(EncodePString(std::string(255, 'a')), "\xFF"s + std::string(255, 'a'));
  EXPECT_EQ(EncodePString(std::string(256, 'a')), std::nullopt);
  // A list is a two-byte count, here 1, followed by each item as a length-prefixed string.
  EXPECT_EQ(EncodeStringList({"admin"}), "\x00\x01\x05" "admin"s);
  EXPECT_EQ(EncodeStringList({}), "\x00\x00"s);
  EXPECT_EQ(EncodeStringList({"a", std::string(256, 'b')}), std::nullopt);

  const struct {
    const char* what;
    std::string data;
    std::optional<std::string> want;
  } strings[] = {
      {"empty data", "", std::nullopt},
      {"length only", "\x00"s, ""},
      {"exact", "\x03" "bob", "bob"},
      {"trailing bytes ignored", "\x03" "bobby", "bob"},
      {"shorter than its length", "\x05" "bob", std::nullopt},
      {"longest", "\xFF"s + std::string(255, 'z'), std::string(255, 'z')},
  };
  // Bytes past the stated length are ignored, but data shorter than its length byte gives nullopt.
  for (const auto& c : strings) EXPECT_EQ(DecodePString(c.data), c.want) << c.what;

  using List = std::vector<std::string>;
  const struct {
    const char* what;
    std::string data;
    std::optional<List> want;
  } lists[] = {
      {"empty data", "", std::nullopt},
      {"half a count", "\x00"s, std::nullopt},
      {"no items", "\x00\x00"s, List{}},
      {"two items", "\x00\x02\x01" "a\x02" "bc"s, List{"a", "bc"}},
      {"count beyond the items", "\x00\x03\x01" "a\x01" "b"s, std::nullopt},
      {"item beyond the data", "\x00\x01\x09" "abc"s, std::nullopt},
      {"count read as negative", "\xFF\xFF\x01" "a"s, std::nullopt},
  };
  // A count higher than the items present, an item running past the data, and a count of 0xFFFF,
  // which reads as negative, all give nullopt.
  for (const auto& c : lists) EXPECT_EQ(DecodeStringList(c.data), c.want) << c.what;
}

}  // namespace
}  // namespace platform
