// The intake decision made by Message::Create, and the record's release line.
#include <gmock/gmock.h>

#include "intake/message_module.h"
#include "intake_fixture.h"

namespace intaketest {
namespace {

using ::testing::ElementsAre;

// Same byte helper: values above 127 become negative chars.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

/// A message file of exactly `size` bytes with a header block.
std::string MessageOfSize(size_t size) {
  // The plain message is padded with 'x' bytes, or cut when it is longer, so the file has exactly
  // the requested size.
  std::string data = kPlainMessage;
  data.resize(size, 'x');
  return data;
}

// A message goes straight to Incoming Mail when it is authenticated and Skip_SMTPAuth is on, or
// relayed and Skip_Relays is on. It also goes straight there when it is larger than a nonzero
// MaxScanSize. A training address keeps an authenticated message queued. An oversized training
// message is still queued, but the size line is logged. An authenticated oversized message passes
// without the size line. Every other message is queued for scanning.
TEST_F(IntakeTest, IntakeDecisionTable) {
  struct Case {
    const char* name;
    std::string flags;      // 'RELY'
    bool skipAuth, skipRelays;
    int32_t maxScanSize;
    size_t size;
    const char* training;   // action of a Training-Addresses entry for the recipient
    bool passed;            // straight to "Incoming Mail" rather than queued
    bool skippedLine;
  };
  const Case cases[] = {
      {"plain", Bytes({0, 0}), true, true, 0, 200, nullptr, false, false},
      {"authenticated, skipped", Bytes({1, 0}), true, false, 0, 200, nullptr, true, false},
      {"authenticated, not skipped", Bytes({1, 0}), false, true, 0, 200, nullptr, false, false},
      {"relay, skipped", Bytes({0, 1}), false, true, 0, 200, nullptr, true, false},
      {"relay, not skipped", Bytes({0, 1}), true, false, 0, 200, nullptr, false, false},
      {"authenticated training address", Bytes({1, 0}), true, true, 0, 200, "SPAM", false, false},
      {"no limit", Bytes({0, 0}), true, true, 0, 100000, nullptr, false, false},
      {"one byte over", Bytes({0, 0}), true, true, 2048, 2049, nullptr, true, true},
      {"exactly the limit", Bytes({0, 0}), true, true, 2048, 2048, nullptr, false, false},
      {"over the limit, training", Bytes({0, 0}), true, true, 2048, 4096, "HAM", false, true},
      {"authenticated and oversized: no size test", Bytes({1, 0}), true, true, 2048, 4096, nullptr, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters and lists are shared, so they are reset for every case, or the totals would add up
    // across cases.
    Counts::InitializeCounts();
    ListModule::ResetLists();
    if (c.training) ListModule::TrainingAddresses.Set("user@", c.training);
    Vars::Prefs().Set("Skip_SMTPAuth", c.skipAuth);
    Vars::Prefs().Set("Skip_Relays", c.skipRelays);
    Vars::Prefs().Set("MaxScanSize", c.maxScanSize);
    Envelope envelope;
    envelope.flags = c.flags;
    const std::string name = "d" + std::to_string(++n);
    // Earlier log lines are taken away here, so the checks below see only this Create.
    TakeLog();

    auto message = Message::Create(InTemp(name, MessageOfSize(c.size), envelope));

    EXPECT_FALSE(message->IsCorrupted);
    EXPECT_TRUE(message->ReceivedTime.has_value());
    EXPECT_EQ(message->MessageSize, static_cast<int32_t>(c.size));
    EXPECT_EQ(Counts::ReceivedTotal, 1);
    EXPECT_EQ(fs::exists(Folders::IncomingMailFolder() / name), c.passed);
    EXPECT_EQ(Counts::SkippedTotal, c.passed ? 1 : 0);
    EXPECT_EQ(Counts::DeliveredTotal, c.passed ? 1 : 0);
    EXPECT_EQ(Vars::VirusQueue.Size(), c.passed ? 0u : 1u);
    EXPECT_EQ(message->TrainedSpam || message->TrainedHam, c.training != nullptr);
    const auto log = TakeLog();
    EXPECT_EQ(Contains(log, "SKIPPED: Message size limit"), c.skippedLine);
    // A message passed by the authentication or relay skip is expected to log only the
    // training-address search line.
    if (c.passed && !c.skippedLine) {
      EXPECT_THAT(log, ElementsAre("Searching Training-Addresses..."));
    }
    // The queue is emptied so the next case's queue size starts at zero.
    Vars::VirusQueue.Clear();
  }
}

// 5242880 bytes is 5120k. The message is 600 bytes over, which the line shows as 5121k. Only the
// first of the two recipients is named.
TEST_F(IntakeTest, SizeLimitLine) {
  Vars::Prefs().Set("MaxScanSize", int32_t{5242880});
  Envelope envelope;
  envelope.recipients = std::vector<std::string>{"first@y.org", "second@y.org"};
  auto message = Message::Create(InTemp("big", MessageOfSize(5242880 + 600), envelope));
  EXPECT_TRUE(Contains(TakeLog(), "SKIPPED: Message size limit (5120k) exceded on message big from "
                                  "sender@example.org at 10.0.0.1 for first@y.org (5121k)"));
}

// A corrupted file adds to the received total only: nothing is skipped, delivered or queued, and
// the file ends up in Corrupted.
TEST_F(IntakeTest, CorruptedFileCountsAsReceivedOnly) {
  Envelope noRecipient;
  noRecipient.recipients = std::vector<std::string>{};
  auto message = Message::Create(InTemp("empty", kPlainMessage, noRecipient));
  EXPECT_TRUE(message->IsCorrupted);
  EXPECT_EQ(Counts::ReceivedTotal, 1);
  EXPECT_EQ(Counts::SkippedTotal + Counts::DeliveredTotal + Counts::VirusQueuedTotal + Counts::SpamQueuedTotal, 0);
  EXPECT_TRUE(Vars::VirusQueue.Empty());
  EXPECT_TRUE(fs::exists(Folders::CorruptedMailFolder() / "empty"));
}

// The release line is written when the last shared owner of a record lets it go. The passed
// message's result is discarded at once, so its line appears immediately.
TEST_F(IntakeTest, OneReleaseLinePerRecordWhenTheLastHolderLetsGo) {
  Vars::Prefs().Set("Skip_SMTPAuth", true);
  Envelope authenticated;
  authenticated.flags = Bytes({1, 0});
  Message::Create(InTemp("passed", kPlainMessage, authenticated));
  EXPECT_TRUE(Contains(TakeLog(), "Message object passed released."));

  auto queued = Message::Create(InTemp("queued"));
  queued.reset();
  // The queued record survives the reset of the local pointer because the virus queue still holds
  // a copy.
  EXPECT_FALSE(Contains(TakeLog(), "released."));  // the virus queue holds it
  auto taken = Vars::VirusQueue.TakeFirst();
  Vars::VirusQueue.Append(taken);  // a requeue keeps it alive
  taken.reset();
  // Taking the record out, putting it back and then clearing the queue must still give exactly one
  // release line.
  Vars::VirusQueue.Clear();
  const auto log = TakeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Message object queued released."), 1);
}

}  // namespace
}  // namespace intaketest
