// Tests of the access lists that let one daemon's user into one folder.
#include "platform/access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(Access, EachUserGetsItsOwnEntryAndNobodyElseGainsAnything) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const std::filesystem::path folder = sandbox.Folder("private");
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

  const platform::Access first = platform::AllowUser(folder, 4242, platform::kSearch);
  if (first == platform::Access::Widened) GTEST_SKIP() << "no access lists on this file system";
  ASSERT_EQ(first, platform::Access::Granted);
  ASSERT_EQ(platform::AllowUser(folder, 4343, platform::kRead | platform::kSearch), platform::Access::Granted);
  ASSERT_EQ(platform::AllowUser(folder, 4242, platform::kSearch), platform::Access::Granted);  // again: no second entry

  EXPECT_EQ(platform::UserPermissions(folder, 4242), static_cast<int>(platform::kSearch));
  EXPECT_EQ(platform::UserPermissions(folder, 4343), static_cast<int>(platform::kRead | platform::kSearch));
  EXPECT_EQ(platform::UserPermissions(folder, 4444), -1);
  // The owner keeps everything; the mask (shown as the group's bits) covers
  // the named users; everyone else still has nothing.
  EXPECT_EQ(ModeOf(folder), 0750u);

  // A link is never followed.
  const std::filesystem::path link = sandbox.root() / "link";
  std::filesystem::create_directory_symlink(folder, link);
  EXPECT_EQ(platform::AllowUser(link, 4545, platform::kSearch), platform::Access::Failed);
  EXPECT_EQ(platform::UserPermissions(folder, 4545), -1);
}

}  // namespace
