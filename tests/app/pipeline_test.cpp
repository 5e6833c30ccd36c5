// The start-up steps of the pipeline that need no daemon: the leftovers of
// "Temp", the mail server's version, and a start that a missing prerequisite
// ends before anything runs.
#include <set>

#include "platform/folders.h"
#include "platform/file_move.h"
#include "road_fixture.h"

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
