// Tests of folder listings: name order, fork files skipped, hidden items kept.
#include "platform/folders.h"

#include <gtest/gtest.h>

#include "sandbox.h"

namespace platform {
namespace {

// Fork files ("._b", and "._orphan", which has no data file) are dropped, while ".DS_Store", the
// dangling link and the subfolder stay. The order is by byte, not by number or case: "10" comes
// before "9", and "A" before "a".
TEST(Folders, ItemsInNameOrderWithoutForkFiles) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto folder = sandbox.Folder("Received Mail");
  for (const char* name : {"b", "._b", "A", "a", ".DS_Store", "._orphan", "10", "9"})
    platform_test::WriteBytes(folder / name, "x");
  std::filesystem::create_directory(folder / "sub");
  std::filesystem::create_symlink("/nonexistent", folder / "link");

  std::vector<std::string> names;
  for (const auto& item : FolderItems(folder)) names.push_back(item.filename().string());
  const std::vector<std::string> want = {".DS_Store", "10", "9", "A", "a", "b", "link", "sub"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(CountItems(folder), want.size());
  // ItemAt counts from 1, so 1 gives the first item and the count gives the last, while 0 and
  // count + 1 give nullopt.
  EXPECT_EQ(ItemAt(folder, 1), folder / ".DS_Store");
  EXPECT_EQ(ItemAt(folder, want.size()), folder / "sub");
  EXPECT_EQ(ItemAt(folder, 0), std::nullopt);
  EXPECT_EQ(ItemAt(folder, want.size() + 1), std::nullopt);
}

TEST(Folders, MissingOrEmptyFolderHasNoItems) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto empty = sandbox.Folder("empty");
  platform_test::WriteBytes(empty / "._only-a-fork", "x");
  // A folder holding only a fork file, a missing folder and a path that is a file all give no
  // items instead of an error.
  for (const auto& folder : {empty, sandbox / "missing", sandbox / "empty" / "._only-a-fork"}) {
    EXPECT_TRUE(FolderItems(folder).empty()) << folder;
    EXPECT_EQ(CountItems(folder), 0u) << folder;
    EXPECT_EQ(ItemAt(folder, 1), std::nullopt) << folder;
  }
}

TEST(Folders, VisibilityFollowsTheLeadingDot) {
  const struct {
    const char* path;
    bool visible;
  } cases[] = {{"/a/msg", true}, {"/a/.hidden", false}, {"/a/._msg", false}, {"/.a/msg", true}, {"msg.", true}};
  for (const auto& c : cases) EXPECT_EQ(IsVisible(c.path), c.visible) << c.path;
}

}  // namespace
}  // namespace platform
