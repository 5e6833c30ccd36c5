// The intake thread end to end: the mail-server stand-in drops a batch of every
// kind of message into "Received Mail"; the thread takes them all in, and each
// file ends up where its kind says, none lost, delivered ones with their
// envelope unchanged.
#include <gmock/gmock.h>

#include <map>
#include <set>
#include <thread>

#include "intake/process_waiting.h"
#include "intake_fixture.h"
#include "platform/file_move.h"
#include "platform/process.h"
#include "platform/text.h"
#include "../support/wait.h"

namespace intaketest {
namespace {

using ::testing::IsEmpty;

constexpr const char* kStandIn = QV_BINARY_DIR "/tools/mailserver_standin/mailserver_standin";

// The three places a file can end in. VirusQueue is checked as a pair: the file sits in the Temp
// folder and its Message was taken from Vars::VirusQueue.
enum class Place { Incoming, VirusQueue, Corrupted };

struct Kind {
  std::string name;
  std::vector<std::string> options;  // envelope options of the stand-in's drop
  size_t size;                       // bytes of the message
  Place scanning, notScanning;       // where it ends with scanning on and off
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"plain", {"--from", "a@ext.example", "--to", "user@local.example"}, 300, Place::VirusQueue, Place::Incoming},
      {"whitelisted", {"--from", "vip@partner.example", "--to", "user@local.example"}, 300, Place::Incoming,
       Place::Incoming},
      {"trap", {"--from", "b@ext.example", "--to", "trap@local.example", "--to", "user@local.example"}, 300,
       Place::VirusQueue, Place::Incoming},
      {"training", {"--from", "c@ext.example", "--to", "learn-spam@local.example", "--auth"}, 300, Place::VirusQueue,
       Place::Incoming},
      {"authenticated", {"--from", "d@local.example", "--to", "e@ext.example", "--auth"}, 300, Place::Incoming,
       Place::Incoming},
      {"relay", {"--from", "f@local.example", "--to", "g@ext.example", "--relay"}, 300, Place::Incoming,
       Place::Incoming},
      {"oversize", {"--from", "h@ext.example", "--to", "user@local.example"}, 5000, Place::Incoming, Place::Incoming},
      {"corrupted", {}, 300, Place::Corrupted, Place::Corrupted},
  };
  return kinds;
}

platform::ProcessResult StandIn(std::vector<std::string> args) {
  args.insert(args.begin(), kStandIn);
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  return platform::RunProcess(args, options);
}

// The bool parameter is true for the run with virus and spam scanning on, and false for the run
// with both off; the instantiation below names the two runs On and Off.
class IntakeBatchTest : public IntakeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IntakeBatchTest, EveryKindEndsInItsPlaceAndNoneIsLost) {
  const bool scanning = GetParam();
  // The parameter sets both scanning preferences and later picks which of each Kind's two Place
  // fields is expected.
  Vars::Prefs().Set("Virus_Scanning", scanning ? "On" : "Off");
  Vars::Prefs().Set("Spam_Scanning", scanning ? "On" : "Off");
  // These settings go with the authenticated and relay rows, which the table expects in Incoming
  // whether scanning is on or off.
  Vars::Prefs().Set("Skip_SMTPAuth", true);
  Vars::Prefs().Set("Skip_Relays", true);
  // The 300-byte rows are below this limit and the 5000-byte oversize row is above it.
  Vars::Prefs().Set("MaxScanSize", int32_t{2048});
  // A TAB separates a key from its action. The trap line has no TAB, so the parser gives it ALL.
  // These three lists make the whitelisted, trap and training rows match.
  WriteList("Whitelist-Senders", "vip@*\tALL\n");
  WriteList("SpamTraps", "trap@*\n");
  WriteList("Training-Addresses", "learn-spam@*\tSPAM\n");

  const fs::path server = home / "server";
  // The server tree is needed by every later drop, so a failed init stops the test here.
  ASSERT_EQ(StandIn({"init", server.string()}).exitStatus, 0);
  const fs::path sources = home / "sources";
  fs::create_directory(sources);

  std::map<std::string, const Kind*> kindOf;  // file name -> kind
  std::map<std::string, std::string> listing;  // file name -> the stand-in's print of it
  for (const Kind& kind : Kinds()) {
    // The headers carry the kind's name as the Subject. resize pads the body with 'x' up to
    // kind.size, so each file has exactly its row's byte count.
    std::string data = "Received: from host (192.0.2.7) by mx\r\nSubject: " + kind.name + "\r\n\r\n";
    data.resize(kind.size, 'x');
    if (kind.options.empty()) {
      // A file without envelope, moved in whole as the server moves its files.
      Envelope none;
      none.fork = false;
      const fs::path file = WriteMessage(sources, "corrupted-file", data, none);
      ASSERT_TRUE(MessageModule::MoveFile(file, Folders::QVIncomingFolder()));
      kindOf["corrupted-file"] = &kind;
      continue;
    }
    const fs::path source = sources / kind.name;
    // The body is written to its own source file first; the drop command then receives its path
    // with the kind's envelope options appended.
    ASSERT_TRUE(platform::WriteFileAtomic(source, data));
    std::vector<std::string> args = {"drop", server.string(), source.string()};
    args.insert(args.end(), kind.options.begin(), kind.options.end());
    const platform::ProcessResult dropped = StandIn(args);
    ASSERT_EQ(dropped.exitStatus, 0) << dropped.output;
    // The drop prints the name it gave the file. Trim strips the surrounding whitespace so the key
    // matches the folder listings.
    kindOf[platform::Trim(dropped.output)] = &kind;
  }
  // The envelopes as the server wrote them, to compare with what comes back.
  const platform::ProcessResult before = StandIn({"list", server.string()});
  // This listing is searched later for each delivered name, to compare its envelope with the one
  // collected.
  ASSERT_EQ(before.exitStatus, 0);

  ProcessWaiting intake;
  // Stop is called whether or not the wait succeeded, so a timeout is reported by the EXPECT below
  // and the thread does not keep running past the test.
  intake.Run();
  const bool allReceived =
      testsupport::WaitFor([&] { return Counts::ReceivedTotal >= static_cast<int32_t>(Kinds().size()); });
  intake.Stop();
  EXPECT_TRUE(allReceived) << Counts::ReceivedTotal << " of " << Kinds().size() << " received";

  // Every file must have been taken out of the intake folder.
  EXPECT_THAT(Names(Folders::QVIncomingFolder()), IsEmpty());
  std::set<std::string> queued;
  // Drains the queue until TakeFirst returns nothing. Only the trap row may set IsSpamTrap and
  // only the training row may set TrainedSpam. kindOf.at throws on a name this test never dropped,
  // which fails the test.
  while (auto message = Vars::VirusQueue.TakeFirst()) {
    queued.insert(message->FileName);
    EXPECT_EQ(message->IsSpamTrap, kindOf.at(message->FileName)->name == "trap");
    EXPECT_EQ(message->TrainedSpam, kindOf.at(message->FileName)->name == "training");
    EXPECT_EQ(message->Status, "Queued");
  }
  // The folders are listed once, after the queue has been drained.
  const std::vector<std::string> incoming = Names(Folders::IncomingMailFolder());
  const std::vector<std::string> corrupted = Names(Folders::CorruptedMailFolder());
  const std::vector<std::string> temp = Names(Folders::QVTempFolder());
  for (const auto& [name, kind] : kindOf) {
    SCOPED_TRACE(kind->name);
    // Example: with scanning on, plain wants VirusQueue, so it must be both in Temp and among the
    // drained names, and be in neither Incoming nor Corrupted.
    const Place want = scanning ? kind->scanning : kind->notScanning;
    const bool inIncoming = std::count(incoming.begin(), incoming.end(), name) == 1;
    const bool inCorrupted = std::count(corrupted.begin(), corrupted.end(), name) == 1;
    const bool inTemp = std::count(temp.begin(), temp.end(), name) == 1;
    EXPECT_EQ(inIncoming, want == Place::Incoming);
    EXPECT_EQ(inCorrupted, want == Place::Corrupted);
    EXPECT_EQ(inTemp && queued.count(name) == 1, want == Place::VirusQueue);
    // The bools add as 0 or 1, so a file found in two folders, or in none, fails here.
    EXPECT_EQ(inIncoming + inCorrupted + inTemp, 1) << "each file is in exactly one place";
  }
  // The three folders together hold exactly the batch: no file is lost and none is added.
  EXPECT_EQ(incoming.size() + corrupted.size() + temp.size(), kindOf.size());
  EXPECT_EQ(Counts::ReceivedTotal, static_cast<int32_t>(kindOf.size()));
  // The counters must agree with the folders: delivered equals the files in Incoming, and
  // virus-queued equals the messages drained.
  EXPECT_EQ(Counts::DeliveredTotal, static_cast<int32_t>(incoming.size()));
  EXPECT_EQ(Counts::VirusQueuedTotal, static_cast<int32_t>(queued.size()));

  // Delivered files come back out with the envelope the server wrote: the
  // stand-in prints each with its envelope, as its listing did before.
  const platform::ProcessResult collected = StandIn({"collect", server.string()});
  ASSERT_EQ(collected.exitStatus, 0) << collected.output;
  // For each delivered name, the earlier listing is cut from the name line up to its indented
  // Subject line. That slice holds the envelope lines, and it must appear verbatim in the collect
  // output.
  for (const std::string& name : incoming) {
    const size_t at = before.output.find(name + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    const size_t end = before.output.find("\n  Subject:", at);
    const std::string printed = before.output.substr(at, end - at);
    EXPECT_NE(collected.output.find(printed), std::string::npos) << printed;
  }
  // Collect takes the delivered files out of Incoming, which leaves the folder empty.
  EXPECT_THAT(Names(Folders::IncomingMailFolder()), IsEmpty());
}

// ::testing::Bool supplies false and then true; the lambda turns each value into the run's name.
INSTANTIATE_TEST_SUITE_P(Scanning, IntakeBatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace intaketest
