// Trees by descriptor: a hand-over changes plain files with one link and
// folders only, a copy refuses what is neither, a removal never follows a link.
#include "platform/trees.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "../support/failing_syscall.h"
#include "platform/access.h"
#include "platform/files.h"
#include "sandbox.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::pair<uid_t, gid_t> OwnerOf(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return {info.st_uid, info.st_gid};
}

TEST(Trees, AHandOverChangesPlainFilesAndFoldersAndNamesWhatItLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto tree = sandbox / "Bayes";
  const auto outside = sandbox / "outside";
  fs::create_directories(tree / "inner" / "deeper");
  fs::create_directories(outside);
  platform_test::WriteBytes(tree / "bayes_toks", "t");
  platform_test::WriteBytes(tree / "inner" / "deeper" / "f", "f");
  platform_test::WriteBytes(outside / "kept", "k");
  ASSERT_EQ(::symlink(outside.c_str(), (tree / "inner" / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link((outside / "kept").c_str(), (tree / "hard").c_str()), 0);
  const std::pair<uid_t, gid_t> nobody{65534, 65534};
  const HandOver result = GiveTree(tree, nobody);
  EXPECT_TRUE(result.ok);
  for (const char* inside : {"", "bayes_toks", "inner", "inner/deeper", "inner/deeper/f"}) {
    EXPECT_EQ(OwnerOf(tree / inside), nobody) << inside;
  }
  for (const char* left : {"fifo", "inner/link", "hard"}) EXPECT_EQ(OwnerOf(tree / left), (std::pair<uid_t, gid_t>{0, 0})) << left;
  EXPECT_EQ(OwnerOf(outside), (std::pair<uid_t, gid_t>{0, 0}));
  EXPECT_EQ(OwnerOf(outside / "kept"), (std::pair<uid_t, gid_t>{0, 0}));
  std::vector<std::string> skipped = result.skipped;
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{(tree / "fifo").string() + " (a FIFO)",
                                               (tree / "hard").string() + " (a file with 2 links)",
                                               (tree / "inner" / "link").string() + " (a symbolic link)"}));
  EXPECT_FALSE(GiveTree(sandbox / "missing", nobody).ok);
  EXPECT_FALSE(GiveTree(tree / "inner" / "link", nobody).ok);
  // One item: the same judgement.
  EXPECT_EQ(GiveItem(tree / "hard", nobody).skipped.size(), 1u);
  EXPECT_EQ(OwnerOf(outside / "kept"), (std::pair<uid_t, gid_t>{0, 0}));
  EXPECT_TRUE(GiveItem(outside / "kept", nobody).skipped.size() == 1u);
  EXPECT_TRUE(GiveItem(sandbox / "missing", nobody).ok);
}

TEST(Trees, AHandOverLeavesWhatTheUserCouldHaveMovedIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const std::pair<uid_t, gid_t> nobody{65534, 65534};
  const std::pair<uid_t, gid_t> root{0, 0};
  // A root-owned file in a folder of each kind; the user could have moved it
  // into any folder it may change.
  struct Case {
    const char* folder;
    std::function<void(const fs::path&)> make;
    bool handed;
  } cases[] = {
      {"root's", [](const fs::path& f) { ::chmod(f.c_str(), 0755); }, true},
      {"the user's", [&](const fs::path& f) { ::chown(f.c_str(), nobody.first, nobody.second); }, false},
      {"anyone's to write", [](const fs::path& f) { ::chmod(f.c_str(), 0777); }, false},
      {"its group's to write",
       [&](const fs::path& f) {
         ::chown(f.c_str(), 0, nobody.second);
         ::chmod(f.c_str(), 0770);
       },
       false},
      {"its to write by access list",
       [&](const fs::path& f) { ASSERT_NE(AllowUser(f, nobody.first, kWrite | kSearch), Access::Failed); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = sandbox.Folder(c.folder);
    platform_test::WriteBytes(folder / "item", "i");
    c.make(folder);
    const HandOver result = GiveItem(folder / "item", nobody);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(OwnerOf(folder / "item"), c.handed ? nobody : root);
    EXPECT_EQ(result.skipped, c.handed ? std::vector<std::string>{}
                                       : std::vector<std::string>{(folder / "item").string() +
                                                                  " (in a folder that user may change)"});
  }

  // A tree that is the user's already is that user's own: nothing in it is
  // looked at (not even listed: here no folder could be), and what root's it
  // holds, at its top or in a folder of the user's inside, stays root's.
  const fs::path tree = sandbox.Folder("Bayes");
  fs::create_directories(tree / "moved" / "inside");
  fs::create_directories(tree / "own" / "deeper");
  platform_test::WriteBytes(tree / "moved" / "inside" / "f", "f");
  platform_test::WriteBytes(tree / "own" / "deeper" / "f", "f");
  platform_test::WriteBytes(tree / "secret", "s");
  for (const char* users : {"", "own", "own/deeper"}) {
    ASSERT_EQ(::chown((tree / users).c_str(), nobody.first, nobody.second), 0);
  }
  HandOver result;
  auto give = [&] { result = GiveTree(tree, nobody); };
  // Without a filter here the walk runs on readable folders: the owners and
  // the names still tell.
  if (!testsupport::RunWithSyscallsFailing({SYS_getdents64}, EIO, give)) give();
  EXPECT_TRUE(result.ok);
  for (const char* left : {"moved", "moved/inside", "moved/inside/f", "own/deeper/f", "secret"}) {
    EXPECT_EQ(OwnerOf(tree / left), root) << left;
  }
  EXPECT_EQ(result.skipped, std::vector<std::string>{});
  EXPECT_EQ(result.failed.size(), 0u);
  // A tree of root's whose inner folder the user may write: the inner folder
  // is handed over, what lies in it is not.
  const fs::path fresh = sandbox.Folder("fresh");
  fs::create_directories(fresh / "open");
  platform_test::WriteBytes(fresh / "open" / "f", "f");
  ::chmod((fresh / "open").c_str(), 0777);
  EXPECT_EQ(GiveTree(fresh, nobody).skipped,
            std::vector<std::string>{(fresh / "open" / "f").string() + " (in a folder that user may change)"});
  EXPECT_EQ(OwnerOf(fresh / "open"), nobody);
  EXPECT_EQ(OwnerOf(fresh / "open" / "f"), root);
}

// A hand-over looks at a bounded number of items. Within the bound it hands
// over the whole tree. Beyond it, what it reached changes hands and the rest
// stays as it is, and so does each folder it did not walk to its end, the
// top included, so the next hand-over walks that again; the folder where it
// met the bound is named once. A folder that was handed over whole counts as
// one item at the next hand-over, which so gets further; one that holds more
// than the bound itself is never handed over, and each hand-over says so.
TEST(Trees, AHandOverLooksAtABoundedNumberOfItemsAndHandsOverOnlyFoldersItFinished) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const std::pair<uid_t, gid_t> nobody{65534, 65534};
  // Ten items below the top: "one" and "two" with four files each.
  auto make = [&](const fs::path& tree) {
    for (const char* inner : {"one", "two"}) {
      fs::create_directories(tree / inner);
      for (const char* name : {"a", "b", "c", "d"}) platform_test::WriteBytes(tree / inner / name, name);
    }
  };
  auto handed = [&](const fs::path& tree) {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) count += OwnerOf(entry.path()) == nobody;
    return count;
  };
  struct Case {
    const char* name;
    size_t bound;
    size_t handed[2];  // items below the top that are the user's after the first and the second hand-over
  } cases[] = {{"whole", 10, {10, 10}}, {"cut", 7, {6, 10}}, {"none", 1, {0, 0}}};
  for (const Case& c : cases) {
    const fs::path tree = sandbox / c.name;
    make(tree);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", hand-over " + std::to_string(round + 1));
      const HandOver result = GiveTree(tree, nobody, c.bound);
      EXPECT_EQ(handed(tree), c.handed[round]);
      EXPECT_TRUE(result.skipped.empty());
      if (c.handed[round] == 10) {
        EXPECT_EQ(OwnerOf(tree), nobody);
        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(result.failed.empty());
        continue;
      }
      EXPECT_EQ(OwnerOf(tree), (std::pair<uid_t, gid_t>{0, 0}));
      // The folder that holds what was not reached is root's still.
      EXPECT_FALSE(OwnerOf(tree / "one") == nobody && OwnerOf(tree / "two") == nobody);
      EXPECT_FALSE(result.ok);
      ASSERT_EQ(result.failed.size(), 1u);
      const std::string& where = result.failed[0].first;
      EXPECT_TRUE(c.bound == 1 ? where == tree.string()
                               : where == (tree / "one").string() || where == (tree / "two").string())
          << where;
      EXPECT_EQ(result.failed[0].second, "holds more than a hand-over looks at; the rest was left as it is");
    }
  }
}

// A folder made for the user passes the hand-over's judgement: where that
// user may change the folder that holds it, a folder of another's there
// (root's, which the user renamed into place) is never given to it but taken
// out of the way, untouched, and one of the user's own made in its place.
TEST(Trees, AFolderPreparedForAUserIsOneItCouldNotHaveMovedIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const std::pair<uid_t, gid_t> nobody{65534, 65534};
  const std::pair<uid_t, gid_t> root{0, 0};
  struct Case {
    const char* name;
    bool usersParent;                          // the folder that holds it is the user's
    std::function<void(const fs::path&)> put;  // what stands there before
    bool setAside;                             // what stood there was moved aside whole
    bool refused;
  };
  const std::vector<Case> cases = {
      {"nothing there, in the user's folder", true, nullptr, false, false},
      {"root's folder with a file, in the user's folder", true,
       [](const fs::path& p) {
         fs::create_directories(p);
         platform_test::WriteBytes(p / "secret", "s");
       },
       true, true},
      {"root's empty folder, in the user's folder", true, [](const fs::path& p) { fs::create_directories(p); }, false,
       true},
      {"the user's own folder, in the user's folder", true,
       [&](const fs::path& p) {
         fs::create_directories(p);
         ASSERT_EQ(::chown(p.c_str(), nobody.first, nobody.second), 0);
       },
       false, false},
      {"root's folder, in root's folder", false, [](const fs::path& p) { fs::create_directories(p); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path parent = sandbox.Folder(c.name);
    if (c.usersParent) {
      ASSERT_EQ(::chown(parent.c_str(), nobody.first, nobody.second), 0);
    }
    const fs::path path = parent / "tmp";
    if (c.put) c.put(path);

    const FolderResult result = PrepareFolder(path, 0700, nobody);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(OwnerOf(path), nobody);
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_EQ(result.refused.empty(), !c.refused);
    EXPECT_EQ(result.setAside.empty(), !c.setAside);
    if (c.setAside) {
      EXPECT_EQ(result.setAside.parent_path(), parent);
      EXPECT_EQ(OwnerOf(result.setAside), root);
      EXPECT_EQ(OwnerOf(result.setAside / "secret"), root);
      EXPECT_EQ(ReadWholeFile(result.setAside / "secret"), "s");
      EXPECT_EQ(ReplacementText(path, result),
                path.string() + " was a folder of another user's (in a folder that user may change); it was not "
                                "handed over but moved to " + result.setAside.string() + ", and a new folder was made");
    }
    if (!c.refused) {
      EXPECT_EQ(ReplacementText(path, result), "");
    }
  }
}

/// A rules tree: "a.cf" and "channel/b.cf".
fs::path RulesTree(const fs::path& folder) {
  fs::create_directories(folder / "channel");
  platform_test::WriteBytes(folder / "a.cf", "rule a\n");
  platform_test::WriteBytes(folder / "channel" / "b.cf", "rule b\n");
  return folder;
}

TEST(Trees, ACopyTakesFoldersAndPlainFilesWithModesAndRefusesAnythingElse) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto from = RulesTree(sandbox / "from");
  ::chmod((from / "a.cf").c_str(), 0640);
  ::chmod((from / "channel").c_str(), 0750);
  std::string problem;
  ASSERT_TRUE(CopyTree(from, sandbox / "to", problem)) << problem;
  EXPECT_EQ(ReadWholeFile(sandbox / "to" / "channel" / "b.cf"), "rule b\n");
  EXPECT_EQ(fs::status(sandbox / "to" / "a.cf").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(sandbox / "to" / "channel").permissions(), fs::perms(0750));
  EXPECT_FALSE(CopyTree(from, sandbox / "to", problem)) << "the target must be new";

  platform_test::WriteBytes(sandbox / "secret", "secret\n");
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"link", [&](const fs::path& p) { return ::symlink((sandbox / "secret").c_str(), p.c_str()) == 0; },
       "a symbolic link"},
      {"hard", [&](const fs::path& p) { return ::link((sandbox / "secret").c_str(), p.c_str()) == 0; },
       "a file with 2 links"},
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "a FIFO"},
      {"device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       "a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path item = from / "channel" / c.name;
    if (!c.make(item)) {
      ADD_FAILURE() << "could not make " << item;
      continue;
    }
    problem.clear();
    EXPECT_FALSE(CopyTree(from, sandbox / "refused", problem));
    EXPECT_EQ(problem, item.string() + " is " + c.why);
    EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox / "refused"))) << "a refused copy leaves nothing";
    ASSERT_TRUE(RemoveTree(item, problem)) << problem;
  }
  // The source itself a link: refused.
  fs::create_directory_symlink(from, sandbox / "linked");
  EXPECT_FALSE(CopyTree(sandbox / "linked", sandbox / "refused", problem));
}

TEST(Trees, ARemovalTakesTheTreeAndNeverWhatItsLinksName) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto outside = sandbox / "outside";
  fs::create_directories(outside);
  platform_test::WriteBytes(outside / "kept", "k");
  const auto tree = sandbox / "tree";
  fs::create_directories(tree / "a" / "b");
  platform_test::WriteBytes(tree / "a" / "b" / "f", "f");
  fs::create_directory_symlink(outside, tree / "a" / "link");
  std::string problem;
  EXPECT_TRUE(RemoveTree(tree, problem)) << problem;
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  fs::create_directory_symlink(outside, sandbox / "top-link");
  EXPECT_TRUE(RemoveTree(sandbox / "top-link", problem));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  EXPECT_TRUE(RemoveTree(sandbox / "missing", problem));

  // Two folders exchanged in one step.
  fs::create_directories(sandbox / "x");
  fs::create_directories(sandbox / "y");
  platform_test::WriteBytes(sandbox / "x" / "in-x", "");
  ASSERT_TRUE(ExchangeItems(sandbox / "x", sandbox / "y"));
  EXPECT_TRUE(fs::exists(sandbox / "y" / "in-x"));
}

// A folder whose listing ends in an error (here every read of a folder
// fails) is never taken for an empty one: the copy fails and names it, the
// removal leaves it and names it, the hand-over reports a failure.
TEST(Trees, AFolderThatCannotBeReadToItsEndFailsTheWorkAndIsNamed) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto tree = RulesTree(sandbox / "rules");
  const std::string unreadable = tree.string() + " could not be read: " + std::strerror(EIO);

  struct Case {
    const char* name;
    std::function<bool(std::string&)> work;  // false with the problem
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"copy", [&](std::string& problem) { return CopyTree(tree, sandbox / "copy", problem); }, unreadable},
      {"removal", [&](std::string& problem) { return RemoveTree(tree, problem); }, unreadable},
      // To a user whose tree it is not yet (a tree of its own is not walked);
      // without root, the change of owner that follows fails as well.
      {"hand-over",
       [&](std::string& problem) {
         const HandOver result = GiveTree(tree, {65534, 65534});
         if (!result.failed.empty()) problem = result.failed[0].first + " " + result.failed[0].second;
         return result.ok;
       },
       unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool done = true;
    std::string problem;
    if (!testsupport::RunWithSyscallsFailing({SYS_getdents64}, EIO, [&] { done = c.work(problem); })) {
      GTEST_SKIP() << "no seccomp filter can make a folder's read fail here";
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(problem, c.problem);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox / "copy"))) << "a failed copy leaves nothing";
  EXPECT_EQ(ReadWholeFile(tree / "channel" / "b.cf"), "rule b\n") << "a failed removal leaves the tree";
}

}  // namespace
}  // namespace platform
