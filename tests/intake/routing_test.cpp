// Routing messages to the queues or back to the mail server, and delivery of
// rewritten copies.
#include <gmock/gmock.h>

#include "intake/message_module.h"
#include "intake_fixture.h"
#include "platform/apple_double.h"

namespace intaketest {
namespace {

using ::testing::ElementsAre;

// The three places Observe can tell apart: the virus queue, the spam queue, or straight into the
// Incoming Mail folder.
enum class Route { Virus, Spam, Straight };

class RoutingTest : public IntakeTest {
 protected:
  /// A message read at intake, lying in "Temp".
  std::shared_ptr<Message> InFlight(const std::string& name, const std::string& sender = "s@x.org",
                                    const std::string& recipient = "r@y.org") {
    auto message = std::make_shared<Message>();
    message->MessageFile = InTemp(name);
    message->FileName = name;
    message->Sender = sender;
    // Recipients keeps an empty entry ahead of the real recipient; Rewritten builds the list the
    // same way.
    message->Recipients = {"", recipient};
    return message;
  }

  /// Where the message went, checked against the queues, folders and wakes.
  Route Observe(const std::shared_ptr<Message>& message) {
    // Both scanners' wake states are read before any branch, so each branch can also check that
    // the other scanner was not woken.
    const bool virusWoken = Vars::VirusScanner.SuspendFor(std::chrono::milliseconds(0));
    const bool spamWoken = Vars::SpamScanner.SuspendFor(std::chrono::milliseconds(0));
    const bool inIncoming = fs::exists(Folders::IncomingMailFolder() / message->FileName);
    // The virus queue is checked first; a message found there must not also sit in the spam queue
    // or in Incoming Mail.
    if (Vars::VirusQueue.Size() == 1) {
      EXPECT_TRUE(virusWoken && !spamWoken && !inIncoming && Vars::SpamQueue.Empty());
      // Compared as shared pointers, so the queue must hold this very Message object.
      EXPECT_EQ(Vars::VirusQueue.TakeFirst(), message);
      return Route::Virus;
    }
    // Reached only when the virus queue does not hold exactly one message.
    if (Vars::SpamQueue.Size() == 1) {
      EXPECT_TRUE(spamWoken && !virusWoken && !inIncoming);
      EXPECT_EQ(Vars::SpamQueue.TakeFirst(), message);
      return Route::Spam;
    }
    // In neither queue, the message must have been moved into Incoming Mail under its own file
    // name.
    EXPECT_TRUE(inIncoming && !virusWoken && !spamWoken);
    return Route::Straight;
  }
};

// Worked rows: "whitelist SPAM, virus off" has virus Off, so the spam scanner would be next, but
// the SPAM entry skips it too, giving Straight. "training with both on" goes to Virus even with an
// ALL entry and a trap, so training overrides both. "a damaged switch stays on" reads "yes" as On.
TEST_F(RoutingTest, RouteTable) {
  struct Case {
    const char* name;
    const char* virus;
    const char* spam;
    const char* senderAction;  // Whitelist-Senders entry for the sender, or nullptr
    bool trap;                 // first recipient is listed in SpamTraps
    const char* training;      // "SPAM", "HAM" or nullptr
    Route route;
  };
  const Case cases[] = {
      {"both on", "On", "On", nullptr, false, nullptr, Route::Virus},
      {"switch read without case", "on", "On", nullptr, false, nullptr, Route::Virus},
      {"virus off", "Off", "On", nullptr, false, nullptr, Route::Spam},
      {"a damaged switch stays on", "yes", "", nullptr, false, nullptr, Route::Virus},
      {"both off", "Off", "Off", nullptr, false, nullptr, Route::Straight},
      {"whitelist VIRUS", "On", "On", "VIRUS", false, nullptr, Route::Spam},
      {"whitelist SPAM", "On", "On", "SPAM", false, nullptr, Route::Virus},
      {"whitelist SPAM, virus off", "Off", "On", "SPAM", false, nullptr, Route::Straight},
      {"whitelist ALL beats a trap", "On", "On", "ALL", true, nullptr, Route::Straight},
      {"trap alone plays no part in the route", "Off", "On", nullptr, true, nullptr, Route::Spam},
      {"training with both on", "On", "On", "ALL", true, "SPAM", Route::Virus},
      {"training with spam only", "Off", "On", "ALL", false, "HAM", Route::Spam},
      {"training with both off", "Off", "Off", nullptr, false, "SPAM", Route::Straight},
  };
  // Each case gets its own file name (q1, q2, ...), so a file an earlier Straight case left in
  // Incoming Mail cannot clash with a later one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters and lists are reset per case, so the counter checks below compare against exactly 0
    // or 1 and no whitelist entry leaks into the next case.
    Counts::InitializeCounts();
    ListModule::ResetLists();
    Vars::Prefs().Set("Virus_Scanning", c.virus);
    Vars::Prefs().Set("Spam_Scanning", c.spam);
    // The entries are keyed "s@x" and "r@y" while the addresses end in ".org". The expected routes
    // show these entries still take effect for those addresses.
    if (c.senderAction) ListModule::WhitelistSenders.Set("s@x", c.senderAction);
    // The trap entry is set in every case; the trap flag only chooses whether the recipient is the
    // listed address or one that is not listed.
    ListModule::SpamTraps.Set("r@y", "ALL");
    auto message = InFlight("q" + std::to_string(++n), "s@x.org", c.trap ? "r@y.org" : "nobody@z.org");
    message->TrainedSpam = c.training && std::string(c.training) == "SPAM";
    message->TrainedHam = c.training && std::string(c.training) == "HAM";
    // QueueMessage takes this second pointer by reference and empties it (checked next), while
    // message keeps the object alive for the checks.
    auto handed = message;
    TakeLog();

    MessageModule::QueueMessage(handed);

    EXPECT_EQ(handed, nullptr);
    EXPECT_EQ(message->Status, "Queued");
    EXPECT_EQ(message->SenderIP, "10.0.0.1");  // the header block was read
    // A message counts as a spam trap only when its recipient is listed and it is not a training
    // message.
    EXPECT_EQ(message->IsSpamTrap, c.trap && !c.training);
    // The log shows a list search only for untrained messages.
    EXPECT_EQ(Contains(TakeLog(), "Searching"), c.training == nullptr);
    const Route route = Observe(message);
    EXPECT_EQ(route, c.route);
    // Every route adds one to its own counters. The spam route also counts one virus skip, and the
    // straight route counts both a skip and a delivery.
    EXPECT_EQ(Counts::VirusQueuedTotal, route == Route::Virus ? 1 : 0);
    EXPECT_EQ(Counts::SpamQueuedTotal, route == Route::Spam ? 1 : 0);
    EXPECT_EQ(Counts::VirusSkippedTotal, route == Route::Spam ? 1 : 0);
    EXPECT_EQ(Counts::SkippedTotal, route == Route::Straight ? 1 : 0);
    EXPECT_EQ(Counts::DeliveredTotal, route == Route::Straight ? 1 : 0);
  }
}

// A file of the same name already in Incoming Mail blocks the move. The message stays in Temp and
// nothing is counted until RetryHandOvers succeeds.
TEST_F(RoutingTest, StraightRouteThatCannotMoveCountsNothingAndKeepsTheFile) {
  Vars::Prefs().Set("Virus_Scanning", "Off");
  Vars::Prefs().Set("Spam_Scanning", "Off");
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::IncomingMailFolder() / "clash", "another message"));
  auto message = InFlight("clash");
  auto handed = message;
  MessageModule::QueueMessage(handed);
  EXPECT_EQ(ReadText(message->MessageFile), kPlainMessage);
  EXPECT_EQ(ReadText(Folders::IncomingMailFolder() / "clash"), "another message");
  EXPECT_EQ(Counts::SkippedTotal, 0);
  EXPECT_EQ(Counts::DeliveredTotal, 0);
  EXPECT_TRUE(Contains(TakeLog(), "ERROR: Message file clash could not be moved to Incoming Mail; it stays in " +
                                        Folders::QVTempFolder().string() + " and is tried again"));

  // Once the server has taken the earlier file, the next try hands it over.
  ASSERT_TRUE(fs::remove(Folders::IncomingMailFolder() / "clash"));
  clock.Advance(std::chrono::seconds(1));
  MessageModule::RetryHandOvers();
  EXPECT_EQ(ReadText(Folders::IncomingMailFolder() / "clash"), kPlainMessage);
  EXPECT_EQ(Counts::SkippedTotal, 1);
  EXPECT_EQ(Counts::DeliveredTotal, 1);
}

// Adds a rewritten copy in the working folder, named after the message plus "_Deliver", next to
// the received file in Temp.
class DeliveryTest : public RoutingTest {
 protected:
  /// The spam scanner's rewritten copy of a received message.
  std::shared_ptr<Message> Rewritten(const std::string& name, std::vector<std::string> recipients,
                                     const std::string& sender = "s@x.org") {
    auto message = InFlight(name);
    message->Sender = sender;
    // Gives Recipients the same leading empty entry that InFlight uses.
    recipients.insert(recipients.begin(), "");
    message->Recipients = recipients;
    message->MessageTempFile = Folders::WorkingFolder() / (name + "_Deliver");
    EXPECT_TRUE(platform::WriteFileAtomic(message->MessageTempFile, "X-Spam-Status: No\r\n\r\nbody\r\n"));
    return message;
  }
};

TEST_F(DeliveryTest, EnvelopeWrittenBackTable) {
  struct Case {
    const char* name;
    std::string sender;
    std::vector<std::string> recipients;
    std::string wantSender, wantList;
  };
  // Both expected strings begin with a zero byte, so their lengths are passed explicitly (15 = 3 +
  // 3 + 1 + 4 + 1 + 3). The literals are split after each hex escape so that a following letter is
  // not read as part of the escape.
  const Case cases[] = {
      {"three", "s@x", {"a@1", "bb@2", "c@3"}, std::string("\x03s@x"),
       std::string("\x00\x03\x03" "a@1\x04" "bb@2\x03" "c@3", 15)},
      {"none", "", {}, std::string("\x00", 1), std::string("\x00\x00", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counts::InitializeCounts();
    auto message = Rewritten(c.name, c.recipients, c.sender);
    ASSERT_TRUE(MessageModule::DeliverMessage(*message));
    const fs::path delivered = Folders::IncomingMailFolder() / (std::string(c.name) + "_Deliver");
    EXPECT_EQ(ReadText(delivered), "X-Spam-Status: No\r\n\r\nbody\r\n");
    // The delivered file must carry a resource fork with exactly three resources, all with id 8192
    // and no name, in the order checked below.
    const platform::ForkRead fork = platform::ReadResourceFork(delivered);
    ASSERT_EQ(fork.status, platform::ForkStatus::Ok);
    std::vector<std::string> order;
    for (const platform::Resource& r : fork.resources.Resources()) {
      order.push_back(r.type);
      EXPECT_EQ(r.id, 8192);
      EXPECT_EQ(r.name, "");
    }
    EXPECT_THAT(order, ElementsAre("STR ", "STR#", "BODY"));
    EXPECT_EQ(fork.resources.Find("STR ", 8192)->data, c.wantSender);
    EXPECT_EQ(fork.resources.Find("STR#", 8192)->data, c.wantList);
    EXPECT_EQ(fork.resources.Find("BODY", 8192)->data, "822 ");
    // The fork is stored as an AppleDouble file at ForkPath; its Finder info begins with the
    // four-byte type and the four-byte creator.
    const auto header = platform::AppleDouble::Parse(*platform::ReadWholeFile(platform::ForkPath(delivered)));
    ASSERT_TRUE(header && header->finderInfo);
    EXPECT_EQ(header->finderInfo->substr(0, 8), "TEXT????") << "a new fork gives the file type TEXT";
    // DeliverMessage leaves the received file in Temp; RemoveDeliveredFile deletes it separately.
    EXPECT_TRUE(fs::exists(message->MessageFile)) << "the received file is the caller's";
    EXPECT_EQ(Counts::DeliveredTotal, 1);
  }
}

// A fork already on the rewritten copy is merged with the envelope resources rather than replaced,
// so the resource added here survives delivery.
TEST_F(DeliveryTest, ExistingForkKeepsItsOtherResources) {
  auto message = Rewritten("kept", {"a@1"});
  platform::ResourceFile own;
  own.Add({"TEST", 1, "", 0, "mine"});
  ASSERT_TRUE(platform::WriteResourceFork(message->MessageTempFile, own, "APPL", "abcd"));
  ASSERT_TRUE(MessageModule::DeliverMessage(*message));
  const platform::ForkRead fork = platform::ReadResourceFork(Folders::IncomingMailFolder() / "kept_Deliver");
  ASSERT_EQ(fork.status, platform::ForkStatus::Ok);
  EXPECT_EQ(fork.resources.Find("TEST", 1)->data, "mine");
  EXPECT_EQ(fork.resources.Find("STR#", 8192)->data, std::string("\x00\x01\x03" "a@1", 6));
}

TEST_F(DeliveryTest, FailedDeliveriesReturnFalseCountNothingAndLog) {
  struct Case {
    const char* name;
    std::string sender;
    std::vector<std::string> recipients;
    bool clash;
    const char* reason;
  };
  // The clash row comes first and is the only one that queues a retry, so PendingHandOvers stays 1
  // through all three rows. 256 is one byte over the limit, and the 300-byte second recipient
  // shows that every recipient is checked, not just the first.
  const Case cases[] = {
      {"clash", "s@x", {"a@1"}, true, "it could not be moved to Incoming Mail; it is tried again"},
      {"longsender", std::string(256, 's'), {"a@1"}, false, "an envelope address is longer than 255 bytes"},
      {"longrecipient", "s@x", {"a@1", std::string(300, 'r')}, false, "an envelope address is longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = Rewritten(c.name, c.recipients, c.sender);
    const fs::path target = Folders::IncomingMailFolder() / (std::string(c.name) + "_Deliver");
    if (c.clash) {
      ASSERT_TRUE(platform::WriteFileAtomic(target, "earlier"));
    }
    EXPECT_FALSE(MessageModule::DeliverMessage(*message));
    EXPECT_TRUE(fs::exists(message->MessageTempFile));
    EXPECT_TRUE(fs::exists(message->MessageFile));
    // ReadText gives "<missing>" for an absent file, so an address failure writes nothing into
    // Incoming Mail.
    EXPECT_EQ(ReadText(target), c.clash ? "earlier" : "<missing>");
    EXPECT_EQ(Counts::DeliveredTotal, 0);
    EXPECT_TRUE(Contains(TakeLog(), "ERROR: Could not deliver message " + std::string(c.name) + " (" + c.name +
                                        "_Deliver): " + c.reason + ". The message file is kept."));
    EXPECT_EQ(MessageModule::PendingHandOvers(), 1u) << "only a failed move is tried again";
  }
  // The clash gone, the copy goes in and then the received file goes.
  ASSERT_TRUE(fs::remove(Folders::IncomingMailFolder() / "clash_Deliver"));
  clock.Advance(std::chrono::seconds(1));
  // The retry moves the clash copy in, then removes the received file from Temp and counts the
  // delivery.
  MessageModule::RetryHandOvers();
  EXPECT_EQ(MessageModule::PendingHandOvers(), 0u);
  EXPECT_TRUE(fs::exists(Folders::IncomingMailFolder() / "clash_Deliver"));
  EXPECT_FALSE(fs::exists(Folders::QVTempFolder() / "clash"));
  EXPECT_EQ(Counts::DeliveredTotal, 1);
}

TEST_F(DeliveryTest, ADeliveredFileThatStaysBehindIsLogged) {
  auto removable = Rewritten("gone", {"a@1"});
  // Removing a delivered file removes both the file and its fork sidecar.
  MessageModule::RemoveDeliveredFile(*removable);
  EXPECT_FALSE(fs::exists(removable->MessageFile));
  EXPECT_FALSE(fs::exists(platform::ForkPath(removable->MessageFile)));
  EXPECT_FALSE(Contains(TakeLog(), "could not be removed"));

  // A folder in the file's place cannot be removed like a file: it stays, and
  // the next start would hand it over again.
  auto stuck = Rewritten("stuck", {"a@1"});
  // A non-empty folder put where the file was cannot be removed as a file.
  ASSERT_TRUE(fs::remove(stuck->MessageFile));
  fs::create_directories(stuck->MessageFile / "inside");
  MessageModule::RemoveDeliveredFile(*stuck);
  EXPECT_TRUE(fs::exists(stuck->MessageFile));
  EXPECT_TRUE(Contains(TakeLog(), "ERROR: Message file stuck was delivered but could not be removed from " +
                                      Folders::QVTempFolder().string()));
}

}  // namespace
}  // namespace intaketest
