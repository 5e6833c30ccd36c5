// The start-up steps of the pipeline that need no daemon: the leftovers of
// "Temp", the mail server's version, and a start that a missing prerequisite
// ends before anything runs.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "platform/folders.h"
#include "platform/file_move.h"
#include "road_fixture.h"
#include "../support/failing_syscall.h"

namespace apptest {
namespace {

using PipelineStartTest = RoadTest;

/// The names of a folder's items.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::path& item : platform::FolderItems(folder)) names.insert(item.filename().string());
  return names;
}

TEST_F(PipelineStartTest, LeftoversGoBackToReceivedMailWithTheirEnvelopeAndHiddenItemsAreDeleted) {
  ASSERT_TRUE(Folders::SetMailServer(application));
  const Envelope envelope{"a@sender.example", {"b@local.example", "c@local.example"}};
  for (const char* name : {"m1", "m2", "m3", "taken"}) {
    PlaceMessage(Folders::QVTempFolder() / name, std::string("Subject: ") + name + "\r\n\r\nbody\r\n", envelope);
  }
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::QVTempFolder() / ".DS_Store", "finder"));
  // "Received Mail" already holds a file of the same name: neither is replaced.
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::QVIncomingFolder() / "taken", "the server's own"));

  Setup::CheckForStragglers();

  EXPECT_EQ(Names(Folders::QVIncomingFolder()), (std::set<std::string>{"m1", "m2", "m3", "taken"}));
  EXPECT_EQ(Names(Folders::QVTempFolder()), (std::set<std::string>{"taken"}));
  EXPECT_FALSE(fs::exists(Folders::QVTempFolder() / ".DS_Store"));
  EXPECT_EQ(platform::ReadWholeFile(Folders::QVIncomingFolder() / "taken"), "the server's own");
  const platform::ProcessResult listed = StandIn({"list", server.string()});
  const auto envelopes = ParseEnvelopes(listed.output);
  for (const char* name : {"m1", "m2", "m3"}) {
    ASSERT_EQ(envelopes.count(name), 1u) << listed.output;
    EXPECT_EQ(envelopes.at(name), envelope) << name;
  }
  LogModule::StartWriter();
  LogModule::Flush();
  EXPECT_NE(platform::ReadWholeFile(LogModule::LogFilePath())
                .value_or("")
                .find("ERROR: Message file taken could not be returned from Temp to Received Mail; it stays in Temp"),
            std::string::npos);

  // An empty "Temp" is left alone.
  ASSERT_TRUE(platform::DeleteFileAndFork(Folders::QVTempFolder() / "taken"));
  Setup::CheckForStragglers();
  EXPECT_TRUE(Names(Folders::QVTempFolder()).empty());
  EXPECT_EQ(Names(Folders::QVIncomingFolder()).size(), 4u);
}

TEST_F(PipelineStartTest, MovesThatTheEndOfTheProcessCutShortAreFinishedWithTheirEnvelopes) {
  ASSERT_TRUE(Folders::SetMailServer(application));
  const Envelope envelope{"a@sender.example", {"b@local.example"}};
  // Taken in: the fork reached "Temp", the data stayed in "Received Mail".
  PlaceMessage(Folders::QVIncomingFolder() / "taken-in", "Subject: taken\r\n\r\nbody\r\n", envelope);
  ASSERT_EQ(::rename(platform::ForkPath(Folders::QVIncomingFolder() / "taken-in").c_str(),
                     platform::ForkPath(Folders::QVTempFolder() / "taken-in").c_str()),
            0);
  // Handed back: the fork reached "Incoming Mail", the data stayed in "Temp".
  PlaceMessage(Folders::QVTempFolder() / "handed-back", "Subject: back\r\n\r\nbody\r\n", envelope);
  ASSERT_EQ(::rename(platform::ForkPath(Folders::QVTempFolder() / "handed-back").c_str(),
                     platform::ForkPath(Folders::IncomingMailFolder() / "handed-back").c_str()),
            0);

  Setup::CheckForStragglers();
  // The next intake pass takes the first in whole.
  ASSERT_TRUE(MessageModule::MoveFile(Folders::QVIncomingFolder() / "taken-in", Folders::QVTempFolder()));

  EXPECT_TRUE(Names(Folders::QVIncomingFolder()).empty());
  EXPECT_EQ(Names(Folders::QVTempFolder()), (std::set<std::string>{"taken-in"}));
  const platform::ForkRead takenIn = platform::ReadResourceFork(Folders::QVTempFolder() / "taken-in");
  EXPECT_EQ(takenIn.status, platform::ForkStatus::Ok);
  const platform::ProcessResult collected = StandIn({"collect", server.string()});
  const auto envelopes = ParseEnvelopes(collected.output);
  ASSERT_EQ(envelopes.count("handed-back"), 1u) << collected.output;
  EXPECT_EQ(envelopes.at("handed-back"), envelope);
}

/// The file's inode number (0 when it is missing), never followed.
ino_t Inode(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The same message in "Temp" and in "Received Mail" keeps the copy the mail
// server left, untouched, whatever system call fails at the start: the copy
// in "Temp" goes when it can, and stays with a level-1 line when it cannot.
TEST_F(PipelineStartTest, AMessageInTempAndReceivedMailStaysInReceivedMailWhateverFails) {
  ASSERT_TRUE(Folders::SetMailServer(application));
  const Envelope envelope{"a@sender.example", {"b@local.example"}};
  const std::string data = "Subject: twice\r\n\r\nbody\r\n";
  const struct {
    const char* name;
    std::vector<long> failing;  // system calls that fail with EIO during the start's step
    bool removed;
  } cases[] = {
      {"nothing-fails", {}, true},
      {"renames-fail", {SYS_rename, SYS_renameat, SYS_renameat2}, true},
      {"removals-fail", {SYS_unlink, SYS_unlinkat}, false},
  };
  LogModule::StartWriter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path inTemp = Folders::QVTempFolder() / c.name;
    const fs::path inReceived = Folders::QVIncomingFolder() / c.name;
    PlaceMessage(inTemp, data, envelope);
    PlaceMessage(inReceived, data, envelope);
    const ino_t received = Inode(inReceived);
    const ino_t receivedFork = Inode(platform::ForkPath(inReceived));

    if (!testsupport::RunWithSyscallsFailing(c.failing, EIO, Setup::CheckForStragglers)) {
      GTEST_SKIP() << "no seccomp filter can make a system call fail here";
    }

    EXPECT_EQ(Inode(inReceived), received);
    EXPECT_EQ(Inode(platform::ForkPath(inReceived)), receivedFork);
    EXPECT_EQ(platform::ReadWholeFile(inReceived), data);
    EXPECT_EQ(Names(Folders::QVTempFolder()), c.removed ? std::set<std::string>{} : std::set<std::string>{c.name});
    EXPECT_TRUE(c.removed || MessageModule::SameFileAndFork(inTemp, inReceived));
    LogModule::Flush();
    const std::vector<std::string> lines = LogLines();
    const std::string said =
        std::string("Message file ") + c.name + (c.removed ? " was" : " is") +
        " in Temp and in Received Mail with the same content and envelope (a move cut short); the copy in Temp " +
        (c.removed ? "was removed" : "could not be removed, and both stay until the next start");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), (c.removed ? "INFO: " : "ERROR: ") + said), 1) << said;
    platform::DeleteFileAndFork(inTemp);
    platform::DeleteFileAndFork(inReceived);
  }
}

/// Moves the file with its fork into the folder in a child process that ends
/// at its first removal of a file: across file systems the move is cut short
/// once both copies are in place, before the original goes. False when no
/// such child can be made here.
bool MoveCutShortAtTheRemoval(const fs::path& file, const fs::path& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!testsupport::EndProcessAtSyscall({SYS_unlink}) || !testsupport::EndProcessAtSyscall({SYS_unlinkat})) {
      ::_exit(126);
    }
    MessageModule::MoveFile(file, folder);
    ::_exit(0);
  }
  int status = 0;
  const bool ended = WaitFor([&] { return child > 0 && ::waitpid(child, &status, WNOHANG) == child; },
                             std::chrono::seconds(60));
  return ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
}

// A move from "Received Mail" into "Temp" across file systems, cut short by the
// end of the process after the copy was made and before the original went,
// leaves the message in both. At the next start the copy in "Temp" goes, with
// a level-2 line, and the message is taken in once from where the mail server
// left it. A file of that name with other bytes (here another envelope) is
// another message: both stay, with the line that says so.
TEST_F(PipelineStartTest, AMoveCutShortBetweenTheCopyAndTheRemovalOfTheOriginalGoesOnOnce) {
  char pattern[] = "/dev/shm/qv-server-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no second file system to move across";
  const fs::path elsewhere = pattern;
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{elsewhere};
  struct stat here {}, there {};
  if (::stat(home.c_str(), &here) != 0 || ::stat(elsewhere.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  ASSERT_EQ(StandIn({"init", elsewhere.string(), "--version", "5.0"}).exitStatus, 0);
  ASSERT_TRUE(Folders::SetMailServer(elsewhere / "EIMS Server X"));
  const Envelope envelope{"a@sender.example", {"b@local.example"}};
  for (const char* name : {"same", "other"}) {
    PlaceMessage(Folders::QVIncomingFolder() / name, std::string("Subject: ") + name + "\r\n\r\nbody\r\n", envelope);
    if (!MoveCutShortAtTheRemoval(Folders::QVIncomingFolder() / name, Folders::QVTempFolder())) {
      GTEST_SKIP() << "no child process can be ended at its removal of a file here";
    }
  }
  ASSERT_EQ(Names(Folders::QVIncomingFolder()), (std::set<std::string>{"other", "same"}));
  ASSERT_EQ(Names(Folders::QVTempFolder()), (std::set<std::string>{"other", "same"}));
  for (const char* name : {"same", "other"}) {
    ASSERT_TRUE(fs::exists(platform::ForkPath(Folders::QVTempFolder() / name))) << name;
  }
  PlaceMessage(Folders::QVIncomingFolder() / "other", "Subject: other\r\n\r\nbody\r\n",
               Envelope{"c@sender.example", {"b@local.example"}});
  const ino_t received = Inode(Folders::QVIncomingFolder() / "same");

  Setup::CheckForStragglers();

  EXPECT_EQ(Names(Folders::QVIncomingFolder()), (std::set<std::string>{"other", "same"}));
  EXPECT_EQ(Names(Folders::QVTempFolder()), (std::set<std::string>{"other"}));
  EXPECT_EQ(Inode(Folders::QVIncomingFolder() / "same"), received) << "the mail server's file stays as it was";
  const auto envelopes = ParseEnvelopes(StandIn({"list", elsewhere.string()}).output);
  ASSERT_EQ(envelopes.count("same"), 1u);
  EXPECT_EQ(envelopes.at("same"), envelope);
  // The intake takes it in once.
  EXPECT_TRUE(MessageModule::MoveFile(Folders::QVIncomingFolder() / "same", Folders::QVTempFolder()));
  EXPECT_EQ(platform::ReadWholeFile(Folders::QVTempFolder() / "same"), "Subject: same\r\n\r\nbody\r\n");
  LogModule::StartWriter();
  LogModule::Flush();
  const std::string log = platform::ReadWholeFile(LogModule::LogFilePath()).value_or("");
  EXPECT_NE(log.find("\tINFO: Message file same was in Temp and in Received Mail with the same content and envelope "
                     "(a move cut short); the copy in Temp was removed"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ERROR: Message file same"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: Message file other could not be returned from Temp to Received Mail; it stays in Temp"),
            std::string::npos)
      << log;
}

TEST_F(PipelineStartTest, TheMailServersVersionIsItsVersResourcesShortString) {
  EXPECT_EQ(Setup::GetEIMSVersion(application), "5.0");
  ASSERT_EQ(StandIn({"init", (home / "other").string(), "--version", "10.4.1"}).exitStatus, 0);
  EXPECT_EQ(Setup::GetEIMSVersion(home / "other" / "EIMS Server X"), "10.4.1");

  struct Case {
    const char* name;
    std::optional<std::string> vers;  // none: a file without fork
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no fork", std::nullopt, ""},
      {"short resource", std::string("\x05\x00\x80\x00\x00\x00", 6), ""},
      {"length beyond the data", std::string("\x05\x00\x80\x00\x00\x00\x09" "5.1", 10), "5.1"},
  };
  for (const Case& c : cases) {
    const fs::path file = home / c.name;
    ASSERT_TRUE(platform::WriteFileAtomic(file, ""));
    if (c.vers) {
      platform::ResourceFile fork;
      fork.Add({"vers", 1, "", 0, *c.vers});
      ASSERT_TRUE(platform::WriteResourceFork(file, fork));
    }
    EXPECT_EQ(Setup::GetEIMSVersion(file), c.want) << c.name;
  }
}

TEST_F(PipelineStartTest, AMissingPrerequisiteEndsTheStartBeforeAnythingRuns) {
  EXPECT_NE(pipeline.Start({}), "");
  EXPECT_FALSE(pipeline.Running());

  const fs::path empty = home / "no-clamav";
  fs::create_directories(empty);
  setenv(clamd::kSbinVariable, empty.c_str(), 1);
  EXPECT_EQ(pipeline.Start({application}),
            "ClamAV must be installed for Quorvane to work. Please install ClamAV and restart Quorvane.");
  unsetenv(clamd::kSbinVariable);
  EXPECT_FALSE(pipeline.Running());
  EXPECT_FALSE(States::Starting.load());
  EXPECT_FALSE(LogModule::WriterRunning());
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  EXPECT_FALSE(fs::exists(Folders::SAFolder() / "spamd" / "spamd.pid"));
}

}  // namespace
}  // namespace apptest
