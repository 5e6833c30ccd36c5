// Tests of whole-file reads, atomic and exclusive writes, and deletion with the fork.
#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "../support/failing_syscall.h"
#include "../support/immutable_file.h"
#include "platform/fork_store.h"
#include "platform/trees.h"
#include "sandbox.h"

namespace platform {
namespace {

using namespace std::string_literals;

// Lists the names directly inside a folder, sorted, so that a whole folder can be compared against
// an exact expected list and any leftover temporary file shows up as an extra name.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the setuid, setgid and sticky bits as well as the permissions (07777) of what the path
// leads to; a failed stat leaves `info` zeroed, so a missing file gives 0.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

/// Limits the size of files this process may write, so that a write fails
/// part way (EFBIG) as on a full disk; restored when it goes out of scope.
class FileSizeLimit {
 public:
  // Saves the current limits and the SIGXFSZ handler, then lowers only the soft limit. SIGXFSZ
  // must be ignored first: its default action ends the process, while ignored it lets the write
  // fail with EFBIG. The hard limit stays as it was, so the destructor can raise the soft limit
  // back.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Puts back both the limits and the handler that the constructor saved.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  // Holds both the soft and the hard limit as they were at construction.
  rlimit saved_{};
  sighandler_t previous_;
};

// Checks that an empty file gives an empty string rather than nullopt, while a missing path and a
// folder both give nullopt.
TEST(Files, ReadWholeFileGivesTheBytesUnchanged) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  // The `s` suffix makes this a std::string, so the embedded NUL and the bytes after it are kept.
  // The CR, lone CR, NUL and high bytes catch any read that stops early or changes line endings,
  // and the 200000 trailing bytes catch a read that returns only its first buffer.
  const std::string bytes = "line\r\nlone CR\rNUL\0\xFF\xFE end"s + std::string(200000, 'z');
  platform_test::WriteBytes(sandbox / "f", bytes);
  EXPECT_EQ(ReadWholeFile(sandbox / "f"), bytes);
  platform_test::WriteBytes(sandbox / "empty", "");
  EXPECT_EQ(ReadWholeFile(sandbox / "empty"), "");
  EXPECT_EQ(ReadWholeFile(sandbox / "missing"), std::nullopt);
  EXPECT_EQ(ReadWholeFile(sandbox.root()), std::nullopt);  // a folder
}

// Replacing the file with 0644 after 0600 shows that the new file takes the mode it is given, not
// the old file's mode.
TEST(Files, WriteFileAtomicReplacesWithExactModeAndLeavesNoTemporaryFile) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto path = sandbox / "Quorvane Prefs";
  std::error_code ec;
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600, &ec)) << ec.message();
  EXPECT_EQ(ReadWholeFile(path), "first");
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "second\0"s, 0644, &ec)) << ec.message();
  EXPECT_EQ(ReadWholeFile(path), "second\0"s);
  EXPECT_EQ(ModeOf(path), 0644u);
  // A name near the length limit still leaves room for the temporary name.
  const auto longName = sandbox / std::string(250, 'n');
  // A 250-byte name leaves few bytes within the usual 255-byte name limit, so any name the
  // temporary file is given must still fit.
  EXPECT_TRUE(WriteFileAtomic(longName, "x", 0644, &ec)) << ec.message();
  // Exactly these two names after three writes means no temporary file was left behind.
  EXPECT_EQ(Names(sandbox.root()), (std::vector<std::string>{"Quorvane Prefs", std::string(250, 'n')}));
}

// The old file is written before any limit is set, so only the replacement fails, part way
// through, once it passes 4 bytes.
TEST(Files, FailedWritesLeaveTheOldFileWholeAndNoLeftovers) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto path = sandbox / "local.cf";
  ASSERT_TRUE(WriteFileAtomic(path, "old contents"));
  std::error_code ec;
  {
    // The limit lives in its own scope so that it is lifted before the later writes in this test,
    // which it would otherwise make fail too.
    FileSizeLimit limit(4);
    EXPECT_FALSE(WriteFileAtomic(path, "new contents, longer than the limit", 0644, &ec));
  }
  // EFBIG from the failed write comes back unchanged as file_too_large.
  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_EQ(ReadWholeFile(path), "old contents");
  {
    FileSizeLimit limit(4);
    EXPECT_FALSE(WriteNewFile(sandbox / "new", "longer than the limit", 0644, &ec));
  }
  EXPECT_EQ(ec, std::errc::file_too_large);
  // Only "local.cf" is listed, so the failed WriteNewFile left neither a partial "new" nor a
  // temporary file.
  EXPECT_EQ(Names(sandbox.root()), std::vector<std::string>{"local.cf"});

  // A missing parent folder is reported as ENOENT.
  EXPECT_FALSE(WriteFileAtomic(sandbox / "no folder" / "f", "x", 0644, &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  std::filesystem::create_directory(sandbox / "a folder");
  platform_test::WriteBytes(sandbox / "a folder" / "inside", "kept");
  // A folder in the target's place makes the write fail, and the folder and its contents stay as
  // they were.
  EXPECT_FALSE(WriteFileAtomic(sandbox / "a folder", "x", 0644, &ec));
  EXPECT_EQ(ReadWholeFile(sandbox / "a folder" / "inside"), "kept");
  EXPECT_EQ(Names(sandbox.root()), (std::vector<std::string>{"a folder", "local.cf"}));

  // A check sees the complete file, with its mode, before it may replace the
  // old one; a refusal keeps the old file and leaves nothing behind.
  for (const bool accept : {false, true}) {
    std::string seen;
    mode_t seenMode = 0;
    // This overload calls the check on the finished temporary file before renaming it over `path`;
    // the check's answer decides whether the replacement happens.
    const bool written = WriteFileAtomic(
        path, "checked contents", 0640,
        [&](const std::filesystem::path& file) {
          seen = ReadWholeFile(file).value_or("");
          seenMode = ModeOf(file);
          return accept;
        },
        &ec);
    EXPECT_EQ(written, accept);
    EXPECT_EQ(seen, "checked contents");
    EXPECT_EQ(seenMode, 0640u);
    if (!accept) {
      // A refusal by the check is reported as operation_canceled.
      EXPECT_EQ(ec, std::errc::operation_canceled);
    }
    EXPECT_EQ(ReadWholeFile(path), accept ? "checked contents" : "old contents");
    // The same two names after both passes show that a refused temporary file is deleted and an
    // accepted one is renamed into place.
    EXPECT_EQ(Names(sandbox.root()), (std::vector<std::string>{"a folder", "local.cf"}));
  }
}

// WriteNewFile creates only; an existing name gives file_exists and keeps both its bytes and its
// 0600 mode, even though 0644 was asked for.
TEST(Files, WriteNewFileNeverReplaces) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto path = sandbox / "mail_123";
  std::error_code ec;
  ASSERT_TRUE(WriteNewFile(path, "mail", 0600, &ec)) << ec.message();
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(WriteNewFile(path, "other", 0644, &ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(ReadWholeFile(path), "mail");
  EXPECT_EQ(ModeOf(path), 0600u);
  // The link points at a name that does not exist, so a write that followed the link would create
  // "target"; its absence shows that the link was refused.
  std::filesystem::create_symlink(sandbox / "target", sandbox / "link");
  EXPECT_FALSE(WriteNewFile(sandbox / "link", "through a link"));
  EXPECT_FALSE(std::filesystem::exists(sandbox / "target"));
}

// A file without a fork and a fork without a file are both handled. The return value reports only
// the data file, while a stray fork is removed either way.
TEST(Files, DeleteFileAndForkRemovesBoth) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const auto withFork = sandbox / "a";
  platform_test::WriteBytes(withFork, "x");
  platform_test::WriteBytes(ForkPath(withFork), "fork");
  const auto plain = sandbox / "b";
  platform_test::WriteBytes(plain, "x");
  const auto orphan = sandbox / "c";
  platform_test::WriteBytes(ForkPath(orphan), "fork");

  EXPECT_TRUE(DeleteFileAndFork(withFork));
  EXPECT_TRUE(DeleteFileAndFork(plain));
  EXPECT_FALSE(DeleteFileAndFork(sandbox / "missing"));
  EXPECT_FALSE(DeleteFileAndFork(orphan));  // no data file, though its stray fork goes
  // An empty folder proves that the orphan's fork went even though that call returned false.
  EXPECT_TRUE(Names(sandbox.root()).empty());
}

// The bound is inclusive. A 10-byte file passes a limit of 10 and fails a limit of 9 with no
// bytes. With truncation it gives the first 4 bytes and still reports TooLarge.
TEST(Files, ReadRegularFileOpensNothingElseAndReadsToItsBound) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(WriteFileAtomic(sandbox / "plain", "0123456789"));
  ASSERT_EQ(::mkfifo((sandbox / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(sandbox / "plain", sandbox / "link");
  std::filesystem::create_symlink("/dev/zero", sandbox / "zero");
  std::filesystem::create_directory(sandbox / "folder");
  struct Case {
    const char* name;
    size_t limit;
    bool truncate;
    std::optional<std::string> bytes;
    ReadFailure failure;
    ItemKind kind;
  };
  const Case cases[] = {
      {"plain", 10, false, "0123456789", ReadFailure::None, ItemKind::Regular},
      {"plain", 9, false, std::nullopt, ReadFailure::TooLarge, ItemKind::Regular},
      {"plain", 4, true, "0123", ReadFailure::TooLarge, ItemKind::Regular},
      {"fifo", 10, false, std::nullopt, ReadFailure::NotRegular, ItemKind::Fifo},  // no writer: must not block
      {"link", 10, false, std::nullopt, ReadFailure::NotRegular, ItemKind::Link},
      {"zero", 10, false, std::nullopt, ReadFailure::NotRegular, ItemKind::Link},
      {"folder", 10, false, std::nullopt, ReadFailure::NotRegular, ItemKind::Folder},
      {"missing", 10, false, std::nullopt, ReadFailure::Missing, ItemKind::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
    const RegularRead read = ReadRegularFile(sandbox / c.name, c.limit, c.truncate);
    EXPECT_EQ(read.bytes, c.bytes);
    EXPECT_EQ(read.failure, c.failure);
    EXPECT_EQ(InspectItem(sandbox / c.name).kind, c.kind);
  }
  EXPECT_EQ(ReadRegularFile(sandbox / "link", 10).reason, "is a symbolic link");
  EXPECT_EQ(ReadRegularFile(sandbox / "fifo", 10).reason, "is a FIFO");

  // A sparse file of 4 GiB and a few bytes: its size is 64-bit, and a bounded
  // read stops at the bound.
  ASSERT_TRUE(WriteFileAtomic(sandbox / "sparse", ""));
  // truncate makes a sparse file of 4294967306 bytes, (4 << 30) + 10, which needs little disk but
  // is too big for 32 bits. A 1 MiB bound must then report TooLarge instead of reading on.
  ASSERT_EQ(::truncate((sandbox / "sparse").c_str(), (off_t{4} << 30) + 10), 0);
  EXPECT_EQ(InspectItem(sandbox / "sparse").size, (uint64_t{4} << 30) + 10);
  EXPECT_EQ(ReadRegularFile(sandbox / "sparse", 1 << 20).failure, ReadFailure::TooLarge);
}

// InspectItem looks at the item itself, InspectTarget at what a link leads
// to; nothing there gives Missing with errno set.
TEST(Files, InspectItemLooksAtTheItemAndInspectTargetThroughALink) {
  platform_test::Sandbox sandbox;
  platform_test::WriteBytes(sandbox / "plain", "12345");
  // 04751 sets the setuid bit, so `permissions` must keep bits above 0777.
  ASSERT_EQ(::chmod((sandbox / "plain").c_str(), 04751), 0);
  // UTIME_OMIT leaves the access time alone. The modification time becomes 1000000000 s and
  // 123456789 ns, which is read back as 1000000000 * 10^9 + 123456789 = 1000000000123456789 ns.
  const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (sandbox / "plain").c_str(), times, 0), 0);
  std::filesystem::create_symlink(sandbox / "plain", sandbox / "link");
  std::filesystem::create_symlink(sandbox / "missing", sandbox / "dangling");
  std::filesystem::create_directory(sandbox / "folder");
  struct stat plain {};
  // The plain file's own device and inode, against which a followed link must compare equal.
  ASSERT_EQ(::stat((sandbox / "plain").c_str(), &plain), 0);
  struct Case {
    const char* name;
    bool follow;
    ItemKind kind;
    bool thePlainFile;
  };
  const Case cases[] = {
      {"plain", false, ItemKind::Regular, true}, {"link", true, ItemKind::Regular, true},
      {"link", false, ItemKind::Link, false},    {"dangling", false, ItemKind::Link, false},
      {"folder", false, ItemKind::Folder, false}, {"dangling", true, ItemKind::Missing, false},
      {"missing", false, ItemKind::Missing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
    // errno is cleared before each call, so the ENOENT check sees only what this call set.
    errno = 0;
    const ItemInfo item = c.follow ? InspectTarget(sandbox / c.name) : InspectItem(sandbox / c.name);
    EXPECT_EQ(item.kind, c.kind);
    if (c.kind == ItemKind::Missing) {
      EXPECT_EQ(errno, ENOENT);
    }
    if (!c.follow) {
      // Exists agrees with InspectItem, so a dangling link counts as existing.
      EXPECT_EQ(Exists(sandbox / c.name), c.kind != ItemKind::Missing);
    }
    if (!c.thePlainFile) continue;
    EXPECT_EQ(item.size, 5u);
    EXPECT_EQ(item.permissions, 04751u);
    EXPECT_EQ(item.owner, ::geteuid());
    EXPECT_EQ(item.group, ::getegid());
    EXPECT_EQ(item.device, plain.st_dev);
    EXPECT_EQ(item.inode, plain.st_ino);
    EXPECT_EQ(item.modified, 1000000000123456789);
  }
}

// RemoveItem takes away the item itself, never what a link names, and a
// folder only when it is empty; it says when the item stays.
TEST(Files, RemoveItemRemovesTheItemNotWhatItNamesAndSaysWhenItCannot) {
  platform_test::Sandbox sandbox;
  platform_test::WriteBytes(sandbox / "plain", "x");
  platform_test::WriteBytes(sandbox / "target", "kept");
  std::filesystem::create_symlink(sandbox / "target", sandbox / "link");
  std::filesystem::create_directory(sandbox / "empty");
  std::filesystem::create_directories(sandbox / "full" / "inside");
  ASSERT_EQ(::mkfifo((sandbox / "fifo").c_str(), 0600), 0);
  // Each case gives the errno RemoveItem should return. A missing item gives 0, the same as a
  // removal, and only the non-empty folder gives ENOTEMPTY.
  const std::pair<const char*, int> cases[] = {
      {"plain", 0}, {"link", 0}, {"empty", 0}, {"fifo", 0}, {"missing", 0}, {"full", ENOTEMPTY},
  };
  for (const auto& [name, error] : cases) {
    EXPECT_EQ(RemoveItem(sandbox / name), error) << name;
    // The item is gone exactly when no error was returned.
    EXPECT_EQ(InspectItem(sandbox / name).kind == ItemKind::Missing, error == 0) << name;
  }
  EXPECT_EQ(ReadWholeFile(sandbox / "target"), "kept");
  EXPECT_EQ(InspectItem(sandbox / "full" / "inside").kind, ItemKind::Folder);
}

// A file that unlink(2) refuses stays, and the reason is unlink's own, alone
// or in a tree: only a folder (EISDIR) is tried as one, whose reason for a
// file would be "Not a directory".
TEST(Files, RemovalTellsWhyAFileStays) {
  platform_test::Sandbox sandbox;
  const std::filesystem::path file = sandbox / "file";
  platform_test::WriteBytes(file, "kept");
  // Both unlinkat and, where the platform has it, unlink are made to fail, so the error reaches
  // RemoveItem whichever call it makes.
  std::vector<long> unlinks = {SYS_unlinkat};
#ifdef SYS_unlink
  unlinks.push_back(SYS_unlink);
#endif
  for (const int error : {EPERM, EACCES, EROFS, EBUSY, EIO, ETXTBSY}) {
    SCOPED_TRACE(std::strerror(error));
    // These start values are ones neither expected outcome produces, so a body that never ran
    // fails the checks instead of passing.
    int removal = -1;
    bool removed = true;
    std::string problem;
    // RunWithSyscallsFailing gives false when no seccomp filter can be installed here, and the
    // test is then skipped rather than failed.
    if (!testsupport::RunWithSyscallsFailing(unlinks, error, [&] {
          removal = RemoveItem(file);
          removed = RemoveTree(file, problem);
        })) {
      GTEST_SKIP() << "no seccomp filter can be installed here";
    }
    EXPECT_EQ(removal, error) << "got " << std::strerror(removal);
    EXPECT_FALSE(removed);
    EXPECT_EQ(problem, file.string() + " could not be removed: " + std::strerror(error));
    EXPECT_EQ(ReadWholeFile(file), "kept");
  }

  // An immutable file deep in a tree keeps the tree and names itself.
  const std::filesystem::path tree = sandbox / "tree";
  std::filesystem::create_directories(tree / "inner");
  platform_test::WriteBytes(tree / "inner" / "locked", "kept");
  // Removing an immutable file fails with EPERM. RemoveTree must stop there, keep the folders
  // above it, and name the deepest file in its problem text.
  testsupport::ImmutableFile immutable(tree / "inner" / "locked");
  if (!immutable.immutable()) GTEST_SKIP() << "no file can be made immutable here: " << immutable.problem();
  std::string problem;
  EXPECT_FALSE(RemoveTree(tree, problem));
  EXPECT_EQ(problem, (tree / "inner" / "locked").string() + " could not be removed: " + std::strerror(EPERM));
  EXPECT_EQ(RemoveItem(tree / "inner" / "locked"), EPERM);
  EXPECT_EQ(ReadWholeFile(tree / "inner" / "locked"), "kept");
}

// Two files are the same only as regular files of one size within the bound
// whose every byte agrees; a link or a FIFO is never opened as one, even to
// the same file.
TEST(Files, SameFileBytesComparesRegularFilesWithinItsBound) {
  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  // At 200000 bytes the comparison must go past its first piece, and "last byte" differs only in
  // the final byte.
  const std::string big(200000, 'm');  // several pieces
  platform_test::WriteBytes(sandbox / "a", big);
  platform_test::WriteBytes(sandbox / "same", big);
  platform_test::WriteBytes(sandbox / "last byte", big.substr(0, big.size() - 1) + "n");
  platform_test::WriteBytes(sandbox / "shorter", big.substr(1));
  platform_test::WriteBytes(sandbox / "empty", "");
  platform_test::WriteBytes(sandbox / "empty too", "");
  std::filesystem::create_symlink(sandbox / "a", sandbox / "link");
  ASSERT_EQ(::mkfifo((sandbox / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* other;
    uint64_t limit;
    bool same;
  };
  // The bound is inclusive: a limit equal to the size compares the files, one byte less does not.
  // A link to "a" itself still gives false, because links are not opened.
  const Case cases[] = {
      {"same", UINT64_MAX, true},       {"same", big.size(), true},     {"same", big.size() - 1, false},
      {"last byte", UINT64_MAX, false}, {"shorter", UINT64_MAX, false}, {"link", UINT64_MAX, false},
      {"fifo", UINT64_MAX, false},      {"missing", UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.other) + " " + std::to_string(c.limit));
    EXPECT_EQ(SameFileBytes(sandbox / "a", sandbox / c.other, c.limit), c.same);
    // Both argument orders are checked, so the result must not depend on which file comes first.
    EXPECT_EQ(SameFileBytes(sandbox / c.other, sandbox / "a", c.limit), c.same);
  }
  // Two empty files are the same under the default bound.
  EXPECT_TRUE(SameFileBytes(sandbox / "empty", sandbox / "empty too"));
}

}  // namespace
}  // namespace platform
