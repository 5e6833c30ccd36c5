// Tests of the file move: the fork travels with the file, nothing is replaced,
// and a move that cannot be made changes nothing.
#include "platform/file_move.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/fork_store.h"
#include "sandbox.h"

namespace {

using platform::ForkPath;
using platform::ReadWholeFile;

/// Every file under a folder with its contents, to show what a move left.
std::map<std::string, std::string> Tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    tree[name] = entry.is_directory() ? "<folder>" : ReadWholeFile(entry.path()).value_or("<unreadable>");
  }
  return tree;
}

/// A message file with its envelope, sender `sender`.
void MakeMessage(const std::filesystem::path& file, const std::string& body, const std::string& sender) {
  platform_test::WriteBytes(file, body);
  platform::ResourceFile envelope;
  envelope.Add({"STR ", platform::kEnvelopeId, "", 0, *platform::EncodePString(sender)});
  envelope.Add({"STR#", platform::kEnvelopeId, "", 0, *platform::EncodeStringList({"bob@example.com"})});
  ASSERT_TRUE(platform::WriteResourceFork(file, envelope));
}

std::string SenderOf(const std::filesystem::path& file) {
  const platform::ForkRead fork = platform::ReadResourceFork(file);
  const platform::Resource* sender = fork.resources.Find("STR ", platform::kEnvelopeId);
  return sender ? platform::DecodePString(sender->data).value_or("<short>") : "<none>";
}

class FileMove : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.ok());
    from_ = sandbox_.Folder("Received Mail");
    to_ = sandbox_.Folder("Temp");
  }
  /// Whether `other` lies on another file system than the sandbox.
  bool OnAnotherFileSystem(const platform_test::Sandbox& other) const {
    struct stat here {}, there {};
    return other.ok() && ::stat(sandbox_.root().c_str(), &here) == 0 && ::stat(other.root().c_str(), &there) == 0 &&
           here.st_dev != there.st_dev;
  }

  platform_test::Sandbox sandbox_;
  std::filesystem::path from_, to_;
};

TEST_F(FileMove, TheForkArrivesWithTheFile) {
  MakeMessage(from_ / "msg 1", "Subject: hi\r\n\r\nbody\r\n", "alice@example.org");
  ::chmod((from_ / "msg 1").c_str(), 0600);
  ASSERT_TRUE(MessageModule::MoveFile(from_ / "msg 1", to_));
  EXPECT_TRUE(std::filesystem::is_empty(from_));
  EXPECT_EQ(ReadWholeFile(to_ / "msg 1"), "Subject: hi\r\n\r\nbody\r\n");
  EXPECT_EQ(SenderOf(to_ / "msg 1"), "alice@example.org");
  struct stat info {};
  ::stat((to_ / "msg 1").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A file without a fork moves alone; so does a folder.
  platform_test::WriteBytes(from_ / "plain", "x");
  std::filesystem::create_directory(from_ / "folder");
  EXPECT_TRUE(MessageModule::MoveFile(from_ / "plain", to_));
  EXPECT_TRUE(MessageModule::MoveFile(from_ / "folder", to_));
  EXPECT_EQ(Tree(to_).size(), 4u);
  EXPECT_TRUE(std::filesystem::is_empty(from_));
}

TEST_F(FileMove, NeverReplacesAndAFailedMoveChangesNothing) {
  MakeMessage(from_ / "m", "incoming", "new@example.org");
  MakeMessage(to_ / "m", "already there", "old@example.org");
  MakeMessage(from_ / "n", "second", "n@example.org");
  platform_test::WriteBytes(ForkPath(to_ / "n"), "stray fork");       // only the fork's name is taken
  MakeMessage(from_ / "o", "third", "o@example.org");
  platform_test::WriteBytes(to_ / "o", "data without a fork");        // the data's name is taken
  platform_test::WriteBytes(ForkPath(from_ / "gone"), "fork of a file that is gone");
  MakeMessage(from_ / "p", "fourth", "p@example.org");
  const auto before = Tree(sandbox_.root());

  const struct {
    const char* what;
    std::filesystem::path file, folder;
  } cases[] = {
      {"a file of that name there", from_ / "m", to_},
      {"a fork of that name there", from_ / "n", to_},
      {"a file but no fork of that name there", from_ / "o", to_},
      {"the source is gone", from_ / "gone", to_},
      {"the destination is gone", from_ / "p", sandbox_ / "missing"},
      {"the destination is a file", from_ / "p", to_ / "m"},
      {"the source's folder is gone", sandbox_ / "missing" / "m", to_},
      {"into its own folder", from_ / "p", from_},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(MessageModule::MoveFile(c.file, c.folder)) << c.what;
    EXPECT_EQ(Tree(sandbox_.root()), before) << c.what;
  }
  EXPECT_EQ(SenderOf(from_ / "m"), "new@example.org");
  EXPECT_EQ(SenderOf(to_ / "m"), "old@example.org");
}

TEST_F(FileMove, AMoveThatTheEndOfTheProcessCutShortIsFinishedByTheNext) {
  // Ended after the fork's rename: the data follows its fork.
  MakeMessage(from_ / "renamed", "first", "a@example.org");
  ASSERT_EQ(::rename(ForkPath(from_ / "renamed").c_str(), ForkPath(to_ / "renamed").c_str()), 0);
  // Ended after the fork's copy was linked in (across file systems): the copy
  // of the same bytes gives way to the fork itself.
  MakeMessage(from_ / "copied", "second", "b@example.org");
  std::filesystem::copy_file(ForkPath(from_ / "copied"), ForkPath(to_ / "copied"));

  for (const char* name : {"renamed", "copied"}) {
    EXPECT_TRUE(MessageModule::MoveFile(from_ / name, to_)) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(from_));
  EXPECT_EQ(ReadWholeFile(to_ / "renamed"), "first");
  EXPECT_EQ(SenderOf(to_ / "renamed"), "a@example.org");
  EXPECT_EQ(ReadWholeFile(to_ / "copied"), "second");
  EXPECT_EQ(SenderOf(to_ / "copied"), "b@example.org");
  EXPECT_EQ(Tree(to_).size(), 4u);
}

TEST_F(FileMove, AcrossFileSystemsTheFileIsCopiedWholeBeforeTheOriginalGoes) {
  platform_test::Sandbox other("/dev/shm");
  if (!OnAnotherFileSystem(other)) GTEST_SKIP() << "no second file system to move across";
  const auto incoming = other.Folder("Incoming Mail");
  MakeMessage(from_ / "m", "message body", "alice@example.org");
  platform_test::WriteBytes(from_ / "plain", "no fork");
  MakeMessage(incoming / "taken", "already there", "old@example.org");
  MakeMessage(from_ / "taken", "wants in", "new@example.org");
  platform_test::WriteBytes(incoming / "data only", "already there");
  MakeMessage(from_ / "data only", "wants in", "new@example.org");

  ASSERT_TRUE(MessageModule::MoveFile(from_ / "m", incoming));
  ASSERT_TRUE(MessageModule::MoveFile(from_ / "plain", incoming));
  EXPECT_EQ(ReadWholeFile(incoming / "m"), "message body");
  EXPECT_EQ(SenderOf(incoming / "m"), "alice@example.org");
  EXPECT_EQ(ReadWholeFile(incoming / "plain"), "no fork");

  const auto before = Tree(sandbox_.root());
  const auto beforeThere = Tree(other.root());
  EXPECT_FALSE(MessageModule::MoveFile(from_ / "taken", incoming));
  EXPECT_FALSE(MessageModule::MoveFile(from_ / "data only", incoming));
  EXPECT_EQ(Tree(sandbox_.root()), before);
  EXPECT_EQ(Tree(other.root()), beforeThere);  // no copies left behind
  EXPECT_FALSE(std::filesystem::exists(from_ / "m"));
  EXPECT_FALSE(std::filesystem::exists(ForkPath(from_ / "m")));
}

/// Makes a folder append-only (entries can be added, none removed) while it
/// lives; false when the file system or the process cannot.
class AppendOnlyFolder {
 public:
  explicit AppendOnlyFolder(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_APPEND_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~AppendOnlyFolder() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_APPEND_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

TEST_F(FileMove, AcrossFileSystemsAnOriginalThatCannotBeRemovedFailsTheMove) {
  platform_test::Sandbox other("/dev/shm");
  if (!OnAnotherFileSystem(other)) GTEST_SKIP() << "no second file system to move across";
  const auto incoming = other.Folder("Incoming Mail");
  MakeMessage(from_ / "m", "message body", "alice@example.org");
  platform_test::WriteBytes(from_ / "plain", "no fork");
  const auto before = Tree(sandbox_.root());
  {
    AppendOnlyFolder locked(from_);
    if (!locked.ok()) GTEST_SKIP() << "cannot make a folder append-only here";
    // Were the copies kept, the originals would be taken in again: every
    // later pass over the folder would hand the message over once more.
    EXPECT_FALSE(MessageModule::MoveFile(from_ / "m", incoming));
    EXPECT_FALSE(MessageModule::MoveFile(from_ / "plain", incoming));
  }
  EXPECT_EQ(Tree(sandbox_.root()), before);
  EXPECT_TRUE(std::filesystem::is_empty(incoming));
}

TEST(FileMoveFreeName, UnderAFreeNameWhenTheOwnIsTaken) {
  platform_test::Sandbox sandbox;
  const auto from = sandbox.Folder("from");
  const auto to = sandbox.Folder("to");
  ASSERT_TRUE(platform::WriteFileAtomic(from / "m", "new"));
  ASSERT_TRUE(platform::WriteFileAtomic(platform::ForkPath(from / "m"), "fork"));
  ASSERT_TRUE(platform::WriteFileAtomic(to / "m", "old"));
  ASSERT_TRUE(platform::WriteFileAtomic(platform::ForkPath(to / "m-1"), "a fork alone takes the name too"));
  EXPECT_EQ(MessageModule::MoveFileUnderFreeName(from / "m", to), to / "m-2");
  EXPECT_EQ(platform::ReadWholeFile(to / "m").value_or(""), "old");
  EXPECT_EQ(platform::ReadWholeFile(to / "m-2").value_or(""), "new");
  EXPECT_EQ(platform::ReadWholeFile(platform::ForkPath(to / "m-2")).value_or(""), "fork");
  EXPECT_FALSE(std::filesystem::exists(from / "m"));
  EXPECT_FALSE(std::filesystem::exists(platform::ForkPath(from / "m")));

  // A symbolic link travels as the link; nothing is followed.
  std::filesystem::create_symlink("/etc/hostname", from / "link");
  EXPECT_EQ(MessageModule::MoveFileUnderFreeName(from / "link", to), to / "link");
  EXPECT_EQ(std::filesystem::read_symlink(to / "link"), "/etc/hostname");

  // A name at the length limit still gets a free one that a fork name fits.
  const std::string longName(253, 'n');
  ASSERT_TRUE(platform::WriteFileAtomic(from / longName, "a"));
  ASSERT_TRUE(platform::WriteFileAtomic(to / longName, "b"));
  const auto kept = MessageModule::MoveFileUnderFreeName(from / longName, to);
  EXPECT_EQ(kept.filename().string(), std::string(251, 'n') + "-1");

  // No destination: nothing moves.
  ASSERT_TRUE(platform::WriteFileAtomic(from / "x", "x"));
  EXPECT_TRUE(MessageModule::MoveFileUnderFreeName(from / "x", sandbox / "gone").empty());
  EXPECT_TRUE(std::filesystem::exists(from / "x"));
}

}  // namespace
