// Hostile mail and hostile files on the whole road, with the real clamd and
// spamd and the mail-server stand-in: each hostile item is followed by a
// normal message, which must still be delivered. Nothing outside the tree is
// read, nothing hangs, and the mails the program writes (reports, bounces) are
// parsed with Python's email package, so a header a sender smuggled in would
// show as a field of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "../support/mail_files.h"
#include "platform/folders.h"
#include "road_fixture.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

const char* const kSecret = "SECRET-OUTSIDE-THE-TREE-3141";
const char* const kSpamMarker = "QV-ROAD-SPAM-MARKER";
const Envelope kToUser{"sender@sender.example", {"user@local.example"}};

std::string Mail(const std::string& subject, const std::string& body, const std::string& id,
                 bool received = true) {
  return std::string(received ? "Received: from mx.sender.example (192.0.2.10) by mail.local.example with SMTP; "
                                "Mon, 02 Mar 2026 09:30:00 +0000\r\n"
                              : "") +
         "From: Sender <sender@sender.example>\r\n"
         "To: User <user@local.example>\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Mon, 02 Mar 2026 09:30:00 +0000\r\n"
         "Message-ID: <" + id + "@sender.example>\r\n"
         "\r\n" + body;
}

std::string Ham(const std::string& id) {
  return Mail("Minutes of the planning meeting " + id,
              "Hello,\r\n\r\nthe minutes of Monday's meeting are below.\r\n\r\nRegards,\r\nSender\r\n", id);
}

class HostileRoadTest : public RoadTest {
 public:
  using RoadTest::CountStarting;
  using RoadTest::LogLines;
  using RoadTest::PlaceMessage;
  std::vector<std::pair<std::string, PrefValue>> Preferences() const override {
    auto preferences = RoadTest::Preferences();
    preferences.emplace_back("Bounce_Canned_Spam", true);
    preferences.emplace_back("Spam_Admin_Report", true);
    return preferences;
  }

  /// The envelope fork of a normal message, given to an item that is no
  /// regular file.
  void ForkFor(const fs::path& item) {
    const fs::path scratch = home / "scratch";
    PlaceMessage(scratch, "x", kToUser);
    ASSERT_EQ(::rename(platform::ForkPath(scratch).c_str(), platform::ForkPath(item).c_str()), 0);
    fs::remove(scratch);
  }

  /// A file in Incoming Mail, once it is there.
  std::optional<fs::path> Arrived(const std::string& name) {
    const fs::path file = Folders::IncomingMailFolder() / name;
    if (!WaitFor([&] { return fs::exists(file); }, 120s)) return std::nullopt;
    return file;
  }

  /// Whether a log line begins with the text, once the log writer has
  /// written it (it writes on a thread of its own).
  bool Logged(const std::string& text) {
    return WaitFor([&] { return CountStarting(LogLines(), text) == 1; }, 30s);
  }

  testsupport::ParsedMail Parse(const fs::path& mail) { return testsupport::ParseMime(mail, home / "parsed"); }

  /// The "Spam Report Details:" section of a spam report's text part.
  std::string ReportDetails(const fs::path& report) {
    const testsupport::ParsedMail parsed = Parse(report);
    if (parsed.parts.size() < 2) return "<no text part>";
    const std::string& text = parsed.parts[1].payload;
    const size_t at = text.find("Spam Report Details:");
    return at == std::string::npos ? "<no details>" : text.substr(at);
  }

  fs::path outside, secret;
};

/// One hostile item: how it is put into "Received Mail" (or dropped), and
/// what must hold once the normal message after it is delivered.
struct RoadCase {
  std::string name;
  std::function<void(HostileRoadTest&, const fs::path& item)> place;
  std::function<void(HostileRoadTest&, const std::string& name)> check;
};

/// The item is in "Corrupted" as it was, with the corrupted-file line.
std::function<void(HostileRoadTest&, const std::string&)> SetAside(const std::string& kind) {
  return [kind](HostileRoadTest& t, const std::string& name) {
    const fs::path kept = Folders::CorruptedMailFolder() / name;
    EXPECT_TRUE(WaitFor([&] { return platform::InspectItem(kept).kind != platform::ItemKind::Missing; }, 60s))
        << "not in Corrupted: " << name;
    EXPECT_TRUE(t.Logged("ERROR: Message file " + name + " " + kind));
  };
}

TEST_F(HostileRoadTest, EachHostileItemIsHandledAndTheNextMessageDelivered) {
  outside = home / "outside";
  fs::create_directories(outside);
  secret = outside / "secret";
  ASSERT_TRUE(platform::WriteFileAtomic(secret, std::string("Subject: ") + kSecret + "\r\n\r\n" + kSecret, 0600));
  ASSERT_EQ(pipeline.Start({application}), "");

  const std::string everyPlaceholder =
      std::string(kSpamMarker) +
      " [!QV_score!] [!QV_threshold!] [!QV_subject!] [!QV_sender!] [!QV_recipient!] [!QV_sender_IP!] "
      "[!QV_triggered_rules!]";
  const std::vector<RoadCase> cases = {
      {"link-with-fork",
       [](HostileRoadTest& t, const fs::path& item) {
         fs::create_symlink(t.secret, item);
         t.ForkFor(item);
       },
       SetAside("is a symbolic link, not a message")},
      {"link-without-fork", [](HostileRoadTest& t, const fs::path& item) { fs::create_symlink(t.secret, item); },
       SetAside("is a symbolic link, not a message")},
      {"link-to-folder", [](HostileRoadTest& t, const fs::path& item) { fs::create_directory_symlink(t.outside, item); },
       SetAside("is a symbolic link, not a message")},
      {"fifo-as-message",
       [](HostileRoadTest& t, const fs::path& item) {
         ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);
         t.ForkFor(item);
       },
       SetAside("is a FIFO, not a message")},
      {"fifo-as-fork",
       [](HostileRoadTest&, const fs::path& item) {
         HostileRoadTest::PlaceMessage(item, Ham("fifo-as-fork"), std::nullopt);
         ASSERT_EQ(::mkfifo(platform::ForkPath(item).c_str(), 0600), 0);
       },
       SetAside("has a damaged resource fork (._fifo-as-fork is a FIFO)")},
      {"folder-with-fork",
       [](HostileRoadTest& t, const fs::path& item) {
         fs::create_directory(item);
         t.ForkFor(item);
       },
       SetAside("is a folder, not a message")},
      {"fork-link-to-dev-zero",
       [](HostileRoadTest&, const fs::path& item) {
         HostileRoadTest::PlaceMessage(item, Ham("zero"), std::nullopt);
         fs::create_symlink("/dev/zero", platform::ForkPath(item));
       },
       SetAside("has a damaged resource fork (._fork-link-to-dev-zero is a symbolic link)")},
      {"sparse-over-4-GiB",
       [](HostileRoadTest&, const fs::path& item) {
         HostileRoadTest::PlaceMessage(item, Ham("sparse"), kToUser);
         ASSERT_EQ(::truncate(item.c_str(), (off_t{4} << 30) + 10), 0);
       },
       [](HostileRoadTest& t, const std::string& name) {
         // Over `MaxScanSize` by its 64-bit size: handed back unscanned, unread.
         const fs::path handedBack = Folders::IncomingMailFolder() / name;
         EXPECT_EQ(platform::InspectItem(handedBack).size, (uint64_t{4} << 30) + 10);
         fs::remove(handedBack);
         EXPECT_TRUE(t.Logged("SKIPPED: Message size limit (97.65625k) exceded on message " + name +
                              " from sender@sender.example at 192.0.2.10"));
       }},
  };
  const fs::path staging = home / "staging";
  fs::create_directories(staging);
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made aside, then moved in whole, the fork first, as the mail server
    // moves its files: the intake never sees an item half made.
    c.place(*this, staging / c.name);
    if (HasFatalFailure()) return;
    const fs::path item = Folders::QVIncomingFolder() / c.name;
    if (platform::InspectItem(platform::ForkPath(staging / c.name)).kind != platform::ItemKind::Missing) {
      ASSERT_EQ(::rename(platform::ForkPath(staging / c.name).c_str(), platform::ForkPath(item).c_str()), 0);
    }
    ASSERT_EQ(::rename((staging / c.name).c_str(), item.c_str()), 0);
    const std::string next = Drop(Ham("after-" + c.name), kToUser);
    ASSERT_TRUE(Arrived(next + "_Deliver")) << "the next message is delivered: " << next;
    // The received file leaves "Temp" just after its copy is handed over.
    ASSERT_TRUE(WaitFor([&] { return platform::FolderItems(Folders::QVIncomingFolder()).empty(); }, 60s));
    EXPECT_TRUE(WaitFor([&] { return platform::FolderItems(Folders::QVTempFolder()).empty(); }, 60s));
    c.check(*this, c.name);
  }

  // Mail a sender wrote to do harm: the mails about it stay whole.
  {
    SCOPED_TRACE("header line of several MB");
    const std::string name =
        Drop(Mail("Long", "x\r\n", "long").insert(0, "X-Long: " + std::string(6 << 20, 'y') + "\r\n"), kToUser);
    ASSERT_TRUE(Arrived(name));  // over the size limit: handed back as it came
    EXPECT_TRUE(Logged("SKIPPED: Message size limit (97.65625k) exceded on message " + name));
  }
  {
    SCOPED_TRACE("NUL bytes and a subject with every placeholder");
    const std::string name = Drop(Mail(everyPlaceholder + std::string(" nul\0here", 9),
                                       std::string("body with\0NUL\r\n", 15), "nul"),
                                  kToUser);
    ASSERT_TRUE(Arrived(name + "_Deliver"));
    const auto bounce = Arrived(name + "_Bounce");
    const auto report = Arrived(name + "_Report");
    ASSERT_TRUE(bounce && report);
    const testsupport::ParsedMail parsed = Parse(*bounce);
    std::vector<std::string> names;
    for (const auto& [field, value] : parsed.headers) names.push_back(field);
    EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "X-Spam-Rejector", "Mime-version",
                                               "Content-Type"}));
    // Expanded once: the placeholders the sender wrote stay as written.
    EXPECT_EQ(parsed.headers[2].second, "Your message \"" + everyPlaceholder + " nulhere\" was not delivered");
    ASSERT_GE(parsed.parts.size(), 2u);
    EXPECT_NE(parsed.parts[1].payload.find("Subject: " + everyPlaceholder + " nulhere"), std::string::npos)
        << parsed.parts[1].payload;
    EXPECT_EQ(parsed.defects, "DEFECTS 0");

    EXPECT_EQ(ReportDetails(*report).find("Message-ID:"), std::string::npos);
  }
  {
    SCOPED_TRACE("envelope sender with CR LF");
    const Envelope injecting{"spammer@spam.example\r\nBcc: victim@elsewhere.example", {"user@local.example"}};
    // Without a Received line, as mail submitted on the server itself.
    const std::string name =
        Drop(Mail(std::string(kSpamMarker) + " offer", "Buy now.\r\n", "crlf", false), injecting);
    const auto report = Arrived(name + "_Report");
    ASSERT_TRUE(report);
    ASSERT_TRUE(Arrived(name + "_Deliver"));
    EXPECT_FALSE(fs::exists(Folders::IncomingMailFolder() / (name + "_Bounce")));
    EXPECT_TRUE(Logged("No spam bounce for message " + name + ": the envelope sender holds control characters"));
    const testsupport::ParsedMail parsed = Parse(*report);
    for (const auto& [field, value] : parsed.headers) EXPECT_NE(field, "Bcc");
    ASSERT_GE(parsed.parts.size(), 2u);
    EXPECT_NE(parsed.parts[1].payload.find("Sender: spammer@spam.exampleBcc: victim@elsewhere.example\n"),
              std::string::npos)
        << parsed.parts[1].payload;
    // The details are SpamAssassin's report alone, never the message's own
    // header block after it.
    const std::string details = ReportDetails(*report);
    EXPECT_NE(details.find("QV_ROAD_SPAM_MARKER"), std::string::npos) << details;
    EXPECT_EQ(details.find("Message-ID:"), std::string::npos) << details;
    EXPECT_EQ(details.find("From: Sender"), std::string::npos) << details;
  }
  {
    SCOPED_TRACE("last: a normal message");
    const std::string name = Drop(Ham("last"), kToUser);
    ASSERT_TRUE(Arrived(name + "_Deliver"));
  }

  pipeline.Stop();
  EXPECT_TRUE(testsupport::FilesHolding(home / "Quorvane Files", kSecret).empty());
  EXPECT_TRUE(testsupport::FilesHolding(server, kSecret).empty());
  const std::vector<fs::path> left = platform::FolderItems(Folders::WorkingFolder());
  EXPECT_TRUE(left.empty()) << "left in the working folder: " << left.front();
}

}  // namespace
}  // namespace apptest
