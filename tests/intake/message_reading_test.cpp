// Reading the envelope, header block, sender IP and subject of message files.
#include <gmock/gmock.h>

#include "intake/message_module.h"
#include "intake_fixture.h"

namespace intaketest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds a string from byte values, so test data can hold length bytes, zeros and 0xFF. Each int
// is cast to char, so values above 127 become negative chars.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

// The sender resource is expected to be read as everything after its first byte, whatever that
// length byte says, then trimmed of blanks and line ends. The list is a two-byte count followed by
// strings that each start with a length byte. On failure the sender stays empty and the recipients
// shrink to a single empty slot.
TEST(DecodeResources, EnvelopeTable) {
  struct Case {
    const char* name;
    std::string sender, list;
    bool ok;
    std::string wantSender;
    std::vector<std::string> wantRecipients;
  };
  // Two recipients "A" and "B": count bytes 0 and 2, then length 1 with "A" and length 1 with "B".
  // Decoded, this gives {"", "A", "B"}, because slot 0 is always left empty.
  const std::string ab = Bytes({0, 2, 1}) + "A" + Bytes({1}) + "B";
  const Case cases[] = {
      {"length byte smaller than the bytes", Bytes({3}) + "alice@x.org", ab, true, "alice@x.org", {"", "A", "B"}},
      {"sender trimmed", Bytes({9}) + " \t bob@y \r\n", Bytes({0, 1, 3}) + "one", true, "bob@y", {"", "one"}},
      {"empty sender resource", "", ab, true, "", {"", "A", "B"}},
      {"count 0", "", Bytes({0, 0}), true, "", {""}},
      {"no recipients resource", "", "", false, "", {""}},
      {"one byte of count", "", Bytes({0}), false, "", {""}},
      {"count beyond the strings", "", Bytes({0, 3, 1}) + "A" + Bytes({1}) + "B", false, "", {""}},
      {"length beyond the data", "", Bytes({0, 1, 9}) + "abc", false, "", {""}},
      {"negative count", "", Bytes({0xFF, 0xFF, 1}) + "A", false, "", {""}},
      {"bytes after the list ignored", "", Bytes({0, 1, 1}) + "A" + "junk", true, "", {"", "A"}},
  };
  // In the "negative count" case, 0xFF 0xFF as a count must fail rather than be read as a large
  // length. In the "length beyond the data" case, a length of 9 ahead of only three bytes must
  // fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message message;
    // The record starts with stale recipients, so every case proves that DecodeResources rebuilds
    // the list rather than appending to it, on failure as well.
    message.Recipients = {"stale", "stale"};
    EXPECT_EQ(MessageModule::DecodeResources(c.sender, c.list, message), c.ok);
    EXPECT_EQ(message.Sender, c.wantSender);
    EXPECT_THAT(message.Recipients, ElementsAreArray(c.wantRecipients));
  }
}

// The flags resource's first byte marks an authenticated sender and its second a relay; any
// nonzero value counts as set. A single byte sets only the first flag. An empty or missing
// resource leaves both false, and none of these makes the file corrupted.
TEST_F(IntakeTest, GetResourcesReadsEnvelopeAndFlags) {
  struct Case {
    const char* name;
    std::optional<std::string> flags;
    bool authenticated, relay;
  };
  const Case cases[] = {
      {"authenticated", Bytes({1, 0}), true, false},
      {"relay only", Bytes({0, 5}), false, true},
      {"both", Bytes({2, 2, 0}), true, true},
      {"one byte", Bytes({1}), true, false},
      {"empty", std::string(), false, false},
      {"missing", std::nullopt, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope envelope;
    // Three recipients in the envelope are expected to read back after the empty first slot.
    envelope.recipients = std::vector<std::string>{"a@x", "b@y", "c@z"};
    envelope.flags = c.flags;
    Message message;
    // Each case gets its own file, m1, m2 and so on, and FileName is expected to be that bare name
    // without the folder.
    message.MessageFile = InTemp("m" + std::to_string(++n), kPlainMessage, envelope);
    MessageModule::GetResources(message);
    EXPECT_FALSE(message.IsCorrupted);
    EXPECT_EQ(message.FileName, "m" + std::to_string(n));
    EXPECT_EQ(message.Sender, "sender@example.org");
    EXPECT_THAT(message.Recipients, ElementsAre("", "a@x", "b@y", "c@z"));
    EXPECT_EQ(message.AuthorizedSender, c.authenticated);
    EXPECT_EQ(message.AuthorizedRelay, c.relay);
  }
  // No valid envelope in the table, even one with short or absent flags, may send a file to the
  // Corrupted folder.
  EXPECT_TRUE(Names(Folders::CorruptedMailFolder()).empty());
}

// Each unusable envelope marks the record corrupted, logs the reason, and moves the file out of
// Temp into Corrupted. The fork moves with the file only when the file had one.
TEST_F(IntakeTest, FilesWithoutUsableEnvelopeAreSetAsideAsCorrupted) {
  struct Case {
    const char* name;
    Envelope envelope;
    const char* reason;
  };
  Envelope noFork;
  noFork.fork = false;
  Envelope noList;
  noList.recipients.reset();
  Envelope emptyList;
  emptyList.recipients = std::vector<std::string>{};
  Envelope shortList;
  shortList.rawRecipients = Bytes({0, 2, 1}) + "A";
  Envelope longSender;  // the length byte cannot count it: no delivery could write it back
  // A length byte of 255 ahead of 260 bytes of address text.
  longSender.rawSender = Bytes({255}) + std::string(250, 'a') + "@b.example";
  const Case cases[] = {
      {"nofork", noFork, "has no resource fork"},
      {"nolist", noList, "has no envelope recipient"},
      {"emptylist", emptyList, "has no envelope recipient"},
      {"shortlist", shortList, "has no envelope recipient"},
      {"longsender", longSender, "has an envelope sender longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message message;
    message.MessageFile = InTemp(c.name, kPlainMessage, c.envelope);
    MessageModule::GetResources(message);
    EXPECT_TRUE(message.IsCorrupted);
    EXPECT_EQ(message.FileName, c.name);
    // Only the long-sender case has a readable recipient list, so its record keeps the empty slot
    // plus one recipient. In the other cases the list goes no further than the empty slot.
    if (c.envelope.rawSender) {
      EXPECT_EQ(message.Recipients.size(), 2u);
    } else {
      EXPECT_LE(message.Recipients.size(), 1u);
    }
    EXPECT_EQ(message.LogEntry, std::string("ERROR: Message file ") + c.name + " " + c.reason +
                                    " and appears to be corrupted. It was moved to Corrupted folder.");
    EXPECT_TRUE(fs::exists(Folders::CorruptedMailFolder() / c.name));
    EXPECT_FALSE(fs::exists(Folders::QVTempFolder() / c.name));
    // The fork is expected in Corrupted exactly when the envelope was written with one.
    EXPECT_EQ(fs::exists(platform::ForkPath(Folders::CorruptedMailFolder() / c.name)), c.envelope.fork);
    const auto log = TakeLog();
    EXPECT_TRUE(Contains(log, message.LogEntry));
  }
}

// A fork file that is not AppleDouble counts as damaged. With notify_virus_errors and admin_email
// set, one notice mail naming the file is expected in Incoming Mail.
TEST_F(IntakeTest, DamagedForkIsCorruptedAndNoticeIsMailedOnRequest) {
  const fs::path file = InTemp("damaged", kPlainMessage, {});
  ASSERT_TRUE(platform::WriteFileAtomic(platform::ForkPath(file), "not an AppleDouble file"));
  Vars::Prefs().Set("notify_virus_errors", true);
  Vars::Prefs().Set("admin_email", "admin@example.com");
  Message message;
  message.MessageFile = file;
  MessageModule::GetResources(message);
  EXPECT_TRUE(message.IsCorrupted);
  EXPECT_TRUE(fs::exists(Folders::CorruptedMailFolder() / "damaged"));
  const std::vector<std::string> mails = Names(Folders::IncomingMailFolder());
  ASSERT_EQ(mails.size(), 1u);
  const std::string mail = ReadText(Folders::IncomingMailFolder() / mails[0]);
  EXPECT_NE(mail.find("[Quorvane] Application Error"), std::string::npos) << mail;
  EXPECT_NE(mail.find("damaged has a damaged resource fork"), std::string::npos) << mail;
}

// With clash and clash-1 already taken, the moved file takes the next free name, clash-2. The
// older file under the plain name is left untouched, and the log line names the new name.
TEST_F(IntakeTest, CorruptedFileTakesAFreeNameOrStaysWhenItCannotMove) {
  Envelope noFork;
  noFork.fork = false;
  // A name taken in "Corrupted": the file is kept there under the next free one.
  const fs::path clash = InTemp("clash", kPlainMessage, noFork);
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::CorruptedMailFolder() / "clash", "older"));
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::CorruptedMailFolder() / "clash-1", "older too"));
  Message message;
  message.MessageFile = clash;
  MessageModule::GetResources(message);
  EXPECT_TRUE(message.IsCorrupted);
  EXPECT_FALSE(fs::exists(clash));
  EXPECT_EQ(ReadText(Folders::CorruptedMailFolder() / "clash"), "older");
  EXPECT_EQ(ReadText(Folders::CorruptedMailFolder() / "clash-2"), kPlainMessage);
  EXPECT_EQ(message.LogEntry,
            "ERROR: Message file clash has no resource fork and appears to be corrupted. It was moved to Corrupted "
            "folder. It is kept there as clash-2.");
  EXPECT_TRUE(Contains(TakeLog(), message.LogEntry));

  // No "Corrupted" folder at all: the file stays, and says so.
  const fs::path stays = InTemp("stays", kPlainMessage, noFork);
  // Removing the Corrupted folder makes the move fail; the file must stay where it was with its
  // content unchanged, and the log line says it stays.
  fs::remove_all(Folders::CorruptedMailFolder());
  Message second;
  second.MessageFile = stays;
  MessageModule::GetResources(second);
  EXPECT_TRUE(second.IsCorrupted);
  EXPECT_EQ(ReadText(stays), kPlainMessage);
  EXPECT_TRUE(Contains(TakeLog(), "ERROR: Message file stays has no resource fork and appears to be corrupted. It "
                                  "could not be moved to Corrupted folder; it stays in "));
}

// GetHeaders stops at the first empty or blanks-only line. It returns each kept line ending in CR
// LF, whether the file used CR LF, LF or CR, and it adds that ending to a last line that had none.
TEST_F(IntakeTest, HeaderBlockEnds) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  // In the several-megabyte case, the kept text is kMaxHeaderBlockRead bytes counting the "A: "
  // prefix. The x run is therefore three shorter than the bound, and CR LF is added after it.
  const Case cases[] = {
      {"crlf", "A: 1\r\nB: 2\r\n\r\nbody\r\n", "A: 1\r\nB: 2\r\n"},
      {"lf", "A: 1\nB: 2\n\nbody\n", "A: 1\r\nB: 2\r\n"},
      {"cr", "A: 1\rB: 2\r\rbody\r", "A: 1\r\nB: 2\r\n"},
      {"blanks-only line ends it", "A: 1\r\n \t \r\nB: 2\r\n", "A: 1\r\n"},
      {"folded line kept", "A: 1\r\n  more\r\n\r\n", "A: 1\r\n  more\r\n"},
      {"no blank line", "A: 1\r\nB: 2", "A: 1\r\nB: 2\r\n"},
      {"first line blank", "\r\nA: 1\r\n", ""},
      {"empty file", "", ""},
      // Reads come in pieces: a CR LF split between two of them is one line end.
      {"line end across a read", std::string(16383, 'a') + "\r\n\r\nbody", std::string(16383, 'a') + "\r\n"},
      // Outside input is read to a bound: a header block that has not ended
      // by then ends there.
      {"one line of several MB", "A: " + std::string(3 << 20, 'x') + "\r\n\r\n",
       "A: " + std::string(MessageModule::kMaxHeaderBlockRead - 3, 'x') + "\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message message;
    message.MessageFile = InTemp("h" + std::to_string(++n), c.data);
    // Headers start as "stale", so an empty result proves the field is overwritten, not left
    // alone.
    message.Headers = "stale";
    MessageModule::GetHeaders(message);
    EXPECT_EQ(message.Headers, c.want);
  }
  // A file that does not exist gives an empty header block, not a failure.
  Message missing;
  missing.MessageFile = Folders::QVTempFolder() / "missing";
  MessageModule::GetHeaders(missing);
  EXPECT_EQ(missing.Headers, "");
}

// The address is the first parenthesized group of four dot-separated runs of one to three digits
// anywhere in the block; its value range is not checked. HELO is the text after "Received: from "
// up to that parenthesis, the next Received line or the end of the block. It is empty with no
// Received line, or when the address comes first. The subject comes from the first header whose
// name ends in Subject, in any case, and needs a blank after the colon.
TEST(GetIPSubject, PatternsTable) {
  struct Case {
    const char* name;
    std::string headers;
    std::string ip, helo, subject;
  };
  const Case cases[] = {
      {"received line", "Received: from gateway (10.0.0.1) by mx\r\nSubject: hi\r\n", "10.0.0.1", "gateway ", "hi"},
      {"digits limited, not values", "Received: from h (999.1.2.3)\r\n", "999.1.2.3", "h ", "<No Subject>"},
      {"first address wins", "X: (1.2.3.4)\r\nReceived: from a (5.6.7.8)\r\n", "1.2.3.4", "", "<No Subject>"},
      {"helo up to next Received", "Received: from one\r\nReceived: from two (1.1.1.1)\r\n", "1.1.1.1",
       "one\r\n", "<No Subject>"},
      {"no address", "Received: from nowhere\r\nSubject: x\r\n", "<Unknown IP>", "nowhere\r\nSubject: x\r\n", "x"},
      {"four-digit group is no address", "Received: from h (1234.1.1.1)\r\n", "<Unknown IP>",
       "h (1234.1.1.1)\r\n", "<No Subject>"},
      {"header ending in Subject", "X-Old-Subject: abc\r\nSubject: xyz\r\n", "<Unknown IP>", "", "abc"},
      {"lower case name", "subject: low\r\n", "<Unknown IP>", "", "low"},
      {"empty subject", "Subject: \r\nX: y\r\n", "<Unknown IP>", "", ""},
      {"no blank after colon", "Subject:xyz\r\n", "<Unknown IP>", "", "<No Subject>"},
      {"empty header block", "", "<Unknown IP>", "", "<No Subject>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message message;
    message.Headers = c.headers;
    MessageModule::GetIPSubject(message);
    EXPECT_EQ(message.SenderIP, c.ip);
    EXPECT_EQ(message.HELOname, c.helo);
    EXPECT_EQ(message.Subject, c.subject);
    MessageModule::GetIPSubject(message);  // running it again gives the same
    EXPECT_EQ(message.SenderIP, c.ip);
  }
}

// The header literal is exactly 16 bytes long: "Subject: " is nine, the three accented bytes make
// twelve, and two CR LF pairs make sixteen. The NUL is appended separately because a literal would
// end there. GetSource must return all the bytes unchanged.
TEST_F(IntakeTest, SourcesAreReturnedByteForByte) {
  const std::string bytes = std::string("Subject: \xE9t\xE9\r\n\r\n", 16) + std::string(1, '\0') + "\xFF\r\n";
  Message message;
  message.MessageFile = InTemp("received", bytes);
  message.MessageTempFile = Folders::WorkingFolder() / "received_Deliver";
  ASSERT_TRUE(platform::WriteFileAtomic(message.MessageTempFile, "rewritten\r\n"));
  EXPECT_EQ(MessageModule::GetSource(message), bytes);
  EXPECT_EQ(MessageModule::GetNewSource(message), "rewritten\r\n");
  // With no temp file set, GetNewSource is expected to return an empty string.
  message.MessageTempFile.clear();
  EXPECT_EQ(MessageModule::GetNewSource(message), "");
}

}  // namespace
}  // namespace intaketest
