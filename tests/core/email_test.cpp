// email_test.cpp - generated mail files: text, envelope, hand-over, the
// AppleDouble entity and the hex forms.
#include "core/email.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "mail_fixture.h"
#include "platform/apple_double.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;

// The manual clock never moves by itself, so every tick-based name and boundary in a test is built
// from the single value set here. Tests hand mail over through the incoming mail folder and read
// it back through MailTest's helpers.
class EmailTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // At 60 ticks a second, 205750 ms is 205.75 × 60 = 12345 ticks. Starting from a known tick
    // makes the mail names and MIME boundaries predictable.
    clock.Advance(std::chrono::milliseconds(205750));  // 12345 ticks
  }

  // Decimal text of the current tick count. It matches the prefix that mail file names and
  // boundaries carry while the clock stands still.
  static std::string Ticks() { return platform::Str(platform::GetClock().Ticks()); }

  /// Files named "mail_..." left beside the data tree.
  std::vector<fs::path> MailsBesideDataTree() const {
    std::vector<fs::path> left;
    // Scans only the top level of the test home, where a mail file stays when it cannot be moved
    // into the incoming folder.
    for (const auto& entry : fs::directory_iterator(home)) {
      if (entry.path().filename().string().starts_with("mail_")) left.push_back(entry.path());
    }
    return left;
  }

  fs::path WriteAttachment(const std::string& name, const std::string& bytes) {
    const fs::path file = home / name;
    WriteFile(file, bytes);
    return file;
  }
};

// The To and Subject header lines are trimmed of blanks and line breaks, but the envelope keeps
// the recipient exactly as given. The From line is the administrator address whatever sender is
// passed, and empty inputs still yield a mail.
TEST_F(EmailTest, MailWithoutAttachmentHasFourHeaderLinesAndUntrimmedEnvelope) {
  struct Case {
    const char* sender;
    const char* recipient;
    const char* subject;
    const char* wantTo;
    const char* wantSubject;
  };
  const Case cases[] = {
      {"admin@example.test", "admin", "Hello", "admin", "Hello"},
      {"crash@maker.test", "  bob@example.test \t", "Notice\r\n", "bob@example.test", "Notice"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipient);
    // Emptying the incoming folder for each case lets OnlyMail find just this case's file.
    fs::remove_all(Folders::IncomingMailFolder());
    fs::create_directory(Folders::IncomingMailFolder());

    const auto handed = EmailModule::CreateEmail("line one\r\nline two", c.sender, c.recipient, c.subject);
    const fs::path mail = OnlyMail();
    ASSERT_EQ(handed, mail);
    // The name is "mail_", then the tick count, then four digits starting at 1000, so it never has
    // a leading zero.
    EXPECT_TRUE(std::regex_match(mail.filename().string(), std::regex("mail_" + Ticks() + "[1-9][0-9]{3}")))
        << mail.filename();
    EXPECT_EQ(ReadFile(mail), std::string("From: admin@example.test\r\nTo: ") + c.wantTo + "\r\nSubject: " +
                                  c.wantSubject + "\r\nX-Mailer: Quorvane 2.13\r\n\r\nline one\r\nline two\r\n\r\n");

    const auto envelope = ReadEnvelope(mail);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->sender, c.sender);
    EXPECT_EQ(envelope->recipients, std::vector<std::string>{c.recipient});
    EXPECT_EQ(envelope->bodyKind, "822 ");
    // The first eight bytes of the Finder info in the AppleDouble fork file are the file type
    // followed by the creator.
    const std::string finderInfo = *platform::AppleDouble::Parse(ReadFile(platform::ForkPath(mail)))->finderInfo;
    EXPECT_EQ(finderInfo.substr(0, 8), "TEXT????");
  }
  EXPECT_TRUE(MailsBesideDataTree().empty());
}

TEST_F(EmailTest, EnvelopeBytesOfAdmin) {
  Vars::Prefs().Set("admin_email", "admin");
  EmailModule::SendToAdmin("body", "[Quorvane] Test");
  const auto envelope = ReadEnvelope(OnlyMail());
  ASSERT_TRUE(envelope);
  // The expected value is built with an explicit length of 8 because it starts with a NUL byte,
  // which would otherwise end the literal. The sender is a length byte of 5 followed by the five
  // letters of "admin".
  EXPECT_EQ(envelope->recipientBytes, std::string("\x00\x01\x05" "admin", 8));
  EXPECT_EQ(envelope->senderBytes, std::string("\x05" "admin"));
}

TEST_F(EmailTest, MailServerStandInCollectsAdministratorMail) {
  const std::string standIn = std::string(QV_BINARY_DIR) + "/tools/mailserver_standin/mailserver_standin";
  const fs::path server = home / "server";
  ASSERT_EQ(platform::RunProcess({standIn, "init", server.string()}).exitStatus, 0);
  ASSERT_TRUE(Folders::SetMailServer(server / "EIMS Server X"));

  EmailModule::SendToAdmin("Signatures updated.\r\n", "[Quorvane] Notice");
  const platform::ProcessResult collected = platform::RunProcess({standIn, "collect", server.string()});
  EXPECT_EQ(collected.exitStatus, 0);
  // "collect" prints each mail's name followed by indented Sender, Recipient and Subject lines.
  // The brackets in the subject are escaped for the regex.
  const std::regex shown("mail_" + Ticks() + "[0-9]{4}\n\\s+Sender: admin@example.test\n"
                         "\\s+Recipient: admin@example.test\n\\s+Subject: \\[Quorvane\\] Notice\n");
  EXPECT_TRUE(std::regex_search(collected.output, shown)) << collected.output;
}

TEST_F(EmailTest, MailWithAttachmentIsWellFormedMime) {
  std::string binary;
  // 300 bytes of i*7, truncated to char, take values outside printable text. Only a lossless
  // encoding can round-trip them.
  for (int i = 0; i < 300; ++i) binary.push_back(static_cast<char>(i * 7));
  const fs::path attachment = WriteAttachment("2026-03-02.log.gz", binary);

  EmailModule::CreateEmail("Summary:\r\n     Viruses Found: 3", "admin@example.test", "admin@example.test",
                           "[Quorvane] Log", attachment, "base64");
  const fs::path mail = OnlyMail();
  // The boundary ends in the tick count, so it stays stable within the test.
  const std::string boundary = "quorvane_mime_boundary_" + Ticks();
  const std::string text = ReadFile(mail);
  const std::string encoded = EmailModule::EncodeAttachment(attachment, "base64");
  EXPECT_EQ(text,
            "From: admin@example.test\r\nTo: admin@example.test\r\nSubject: [Quorvane] Log\r\n"
            "X-Mailer: Quorvane 2.13\r\nMime-version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n"
            "--" + boundary + "\r\nContent-Type: text/plain; charset=US-ASCII\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\nSummary:\r\n     Viruses Found: 3\r\n\r\n"
            "--" + boundary + "\r\nContent-Type: text/plain; name=\"2026-03-02.log.gz\";\r\n"
            "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            encoded + "\r\n\r\n--" + boundary + "--\r\n\r\n\r\n");

  const ParsedMail parsed = ParseMime(mail);
  EXPECT_EQ(parsed.defects, "DEFECTS 0");
  ASSERT_EQ(parsed.parts.size(), 3u);
  EXPECT_EQ(parsed.parts[0].type, "multipart/mixed");
  EXPECT_EQ(parsed.parts[0].boundary, boundary);
  EXPECT_EQ(parsed.parts[1].type, "text/plain");
  // The parser gives the text part with LF line endings, so the mail's CRLF body comes back
  // normalized.
  EXPECT_EQ(parsed.parts[1].payload, "Summary:\n     Viruses Found: 3\n");
  EXPECT_EQ(parsed.parts[2].filename, "2026-03-02.log.gz");
  EXPECT_EQ(parsed.parts[2].payload, binary);
}

TEST_F(EmailTest, EncodeAttachment) {
  struct Case {
    size_t bytes;
    const char* encoding;
    std::vector<size_t> lineLengths;  // empty: the text unchanged
  };
  // Base64 wraps each 57 bytes into one 76-character line. So 58 bytes give a full line plus 4
  // characters (one padded group), and 114 bytes give two full lines. The encoding name is matched
  // without regard to case. "8bit" and an empty name return the bytes unchanged. Zero bytes encode
  // to empty text, which must still decode.
  const Case cases[] = {
      {0, "base64", {}},         {57, "base64", {76}},      {58, "BASE64", {76, 4}},
      {114, "Base64", {76, 76}}, {58, "8bit", {}},          {58, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.encoding);
    std::string bytes;
    for (size_t i = 0; i < c.bytes; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    const fs::path file = WriteAttachment("attached", bytes);
    const std::string encoded = EmailModule::EncodeAttachment(file, c.encoding);
    // This branch is only for encodings that pass bytes through unchanged. The zero-byte base64
    // case also has no line lengths, but it falls through because its byte count is 0.
    if (c.lineLengths.empty() && c.bytes > 0) {
      EXPECT_EQ(encoded, bytes);
      continue;
    }
    std::vector<size_t> lengths;
    // Without the guard, splitting empty output could report one empty line instead of the
    // expected empty list.
    if (!encoded.empty()) {
      for (const std::string& line : platform::Split(encoded, "\r\n")) lengths.push_back(line.size());
    }
    EXPECT_EQ(lengths, c.lineLengths);
    std::string decoded;
    ASSERT_TRUE(platform::Base64Decode(encoded, decoded));
    EXPECT_EQ(decoded, bytes);
  }
}

TEST_F(EmailTest, HexForms) {
  struct Case {
    std::string text;
    const char* hexB;
    const char* hex;
  };
  // HexB writes space-separated uppercase pairs and ConvertToHex writes them joined. A NUL byte
  // and a byte above 0x7F are included to show that neither is dropped or sign-extended.
  const Case cases[] = {
      {"", "", ""},
      {"a", "61", "61"},
      {"abc", "61 62 63", "616263"},
      {"TEXT", "54 45 58 54", "54455854"},
      {"????", "3F 3F 3F 3F", "3F3F3F3F"},
      {std::string("\x00\xff\x0a", 3), "00 FF 0A", "00FF0A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringUtils::HexB(c.text), c.hexB);
    EXPECT_EQ(EmailModule::ConvertToHex(c.text), c.hex);
  }
}

TEST_F(EmailTest, AppleDoubleEntityCarriesForkAndDataUnchanged) {
  const fs::path message = home / "received 1";
  // The data holds a non-ASCII byte, and the file name holds a blank, so both must pass through
  // the entity unchanged.
  const std::string data = "From: x@y\r\nSubject: caf\xe9\r\n\r\nbody\r\n";
  WriteFile(message, data);
  platform::ResourceFile fork;
  fork.Add({"STR ", platform::kEnvelopeId, "", 0, *platform::EncodePString("x@y")});
  ASSERT_TRUE(platform::WriteResourceFork(message, fork, "TEXT", "EIMS"));

  const std::string entity = EmailModule::CreateAppleDoubleAttachment(message);
  // The entity uses its own boundary prefix, distinct from the mixed-mail boundary, so it can sit
  // inside such a mail.
  const std::string boundary = "qv_attachment_boundary_" + Ticks();
  const std::string name = "received 1";
  const std::string header = platform::AppleDouble::EncodeHeaderOf(message);
  // The first part carries the base64 AppleDouble header, which holds the fork and Finder info.
  // The second carries the message data verbatim as 8bit, with the fork's type and creator in the
  // joined hex form ConvertToHex produces.
  EXPECT_EQ(entity,
            "Content-Type: multipart/appledouble;\r\n\tboundary=" + boundary + "\r\n"
            "Content-Disposition: attachment\r\nContent-Description: Original message before filtering\r\n\r\n\r\n"
            "--" + boundary + "\r\nContent-Transfer-Encoding: base64\r\nContent-Type: application/applefile;\r\n"
            "\tname=" + name + "\r\nContent-Disposition: attachment;\r\n\tfilename=" + name + "\r\n\r\n" +
            platform::Base64Encode(header, "\r\n") + "\r\n"
            "--" + boundary + "\r\nContent-Transfer-Encoding: 8bit\r\n"
            "Content-Id: <52B6C7EE-5238-42A3-8073-2EE405836753@local>\r\nContent-Type: text/plain;\r\n"
            "\tx-mac-type=54455854;\r\n\tx-mac-creator=45494D53;\r\n\tx-unix-mode=0660;\r\n\tname=" + name + "\r\n"
            "Content-Disposition: attachment;\r\n\tfilename=" + name + "\r\n\r\n" + data + "\r\n\r\n"
            "--" + boundary + "--\r\n");

  // As a report mail embeds it: one body part of a multipart/mixed mail.
  const fs::path report = home / "report";
  // The entity is wrapped as the second body part of an outer mixed mail. Parts then come out as
  // the outer container, the report text, the appledouble container, the applefile header and the
  // message data.
  WriteFile(report, "Subject: report\r\nMime-version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
                    "--outer\r\nContent-Type: text/plain\r\n\r\nSpam report\r\n\r\n--outer\r\n" +
                        entity + "\r\n--outer--\r\n");
  const ParsedMail parsed = ParseMime(report);
  EXPECT_EQ(parsed.defects, "DEFECTS 0");
  ASSERT_EQ(parsed.parts.size(), 5u);
  EXPECT_EQ(parsed.parts[2].type, "multipart/appledouble");
  EXPECT_EQ(parsed.parts[2].boundary, boundary);
  EXPECT_EQ(parsed.parts[3].type, "application/applefile");
  const auto decoded = platform::AppleDouble::Parse(parsed.parts[3].payload);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->resourceFork);
  const auto resources = platform::ResourceFile::Parse(*decoded->resourceFork);
  ASSERT_TRUE(resources);
  ASSERT_TRUE(resources->Find("STR ", platform::kEnvelopeId));
  // EncodePString stored a length byte of 3 before "x@y". Decoding the header must recover that
  // resource intact.
  EXPECT_EQ(resources->Find("STR ", platform::kEnvelopeId)->data, "\x03x@y");
  EXPECT_EQ(decoded->finderInfo->substr(0, 8), "TEXTEIMS");
  // The parsed payload has LF endings plus one extra newline, coming from the blank line the
  // entity puts before its closing boundary.
  EXPECT_EQ(parsed.parts[4].payload, platform::NormalizeLineEndings(data, "\n") + "\n");
}

TEST_F(EmailTest, AppleDoubleEntityOfFileWithoutForkDeclaresTextType) {
  const fs::path message = home / "plain";
  WriteFile(message, "x");
  const std::string entity = EmailModule::CreateAppleDoubleAttachment(message);
  EXPECT_NE(entity.find("\tx-mac-type=54455854;\r\n\tx-mac-creator=3F3F3F3F;\r\n"), std::string::npos);
}

TEST_F(EmailTest, EnvelopeAddressOver255BytesIsRefused) {
  const std::string longest(255, 'a');
  const std::string tooLong(256, 'a');
  struct Case {
    const std::string& sender;
    const std::string& recipient;
    bool sent;
  };
  // Exactly 255 bytes is accepted. 256 bytes in either the sender or the recipient refuses the
  // mail before any file is written.
  const Case cases[] = {{longest, longest, true}, {tooLong, "bob", false}, {"bob", tooLong, false}};
  for (const Case& c : cases) {
    fs::remove_all(Folders::IncomingMailFolder());
    fs::create_directory(Folders::IncomingMailFolder());
    EXPECT_EQ(EmailModule::CreateEmail("b", c.sender, c.recipient, "Long").has_value(), c.sent);
    EXPECT_EQ(IncomingMails().size(), c.sent ? 1u : 0u);
  }
  EXPECT_TRUE(MailsBesideDataTree().empty());
  // Each of the two refused cases logs one console row.
  EXPECT_EQ(ConsoleRowsWith("\"Long\" was not sent: an envelope address is longer than 255 bytes").size(), 2u);
}

TEST_F(EmailTest, FailedHandOverKeepsTheMailAndIsLogged) {
  // With the incoming folder gone the hand-over fails. SendToAdmin then returns false and the
  // written mail, envelope included, stays beside the data tree.
  fs::remove_all(Folders::IncomingMailFolder());
  EXPECT_FALSE(EmailModule::SendToAdmin("body", "[Quorvane] Notice"));
  const auto left = MailsBesideDataTree();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(ReadFile(left[0]).substr(0, 24), "From: admin@example.test");
  EXPECT_TRUE(ReadEnvelope(left[0]));
  const auto rows = ConsoleRowsWith("ERROR: Cannot move the mail " + left[0].filename().string());
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(EmailTest, MailFileThatCannotBeMadeIsLoggedAndReplacesNothing) {
  // Every name this tick can give is taken: no file is replaced.
  for (int suffix = 1000; suffix <= 9999; ++suffix) WriteFile(home / ("mail_" + Ticks() + std::to_string(suffix)), "");
  EXPECT_FALSE(EmailModule::SendToAdmin("body", "[Quorvane] Notice"));
  EXPECT_EQ(MailsBesideDataTree().size(), 9000u);
  for (const fs::path& file : MailsBesideDataTree()) ASSERT_EQ(fs::file_size(file), 0u) << file;

  // The folder beside the data tree is gone.
  setenv(Folders::kHomeVariable, (home / "gone").c_str(), 1);
  EXPECT_FALSE(EmailModule::SendToAdmin("body", "[Quorvane] Notice"));

  EXPECT_TRUE(IncomingMails().empty());
  EXPECT_EQ(ConsoleRowsWith("ERROR: Cannot write the mail \"[Quorvane] Notice\"").size(), 2u);
}

TEST_F(EmailTest, ExceptionAlertGoesToAdministratorUnlessACrashAddressIsSet) {
  struct Case {
    const char* crashAddress;  // nullptr: setting missing
    const char* wantAddress;
  };
  // Prefs are not cleared between cases, so the missing case must come first. A blank address
  // counts as unset.
  const Case cases[] = {{nullptr, "admin@example.test"}, {"  ", "admin@example.test"},
                        {"crash@maker.test", "crash@maker.test"}};
  for (const Case& c : cases) {
    fs::remove_all(Folders::IncomingMailFolder());
    fs::create_directory(Folders::IncomingMailFolder());
    if (c.crashAddress) Vars::Prefs().Set(EmailModule::kCrashReportKey, c.crashAddress);
    EmailModule::ReportException(std::runtime_error("boom"), {"frame one", "frame two"});
    const fs::path mail = OnlyMail();
    const auto envelope = ReadEnvelope(mail);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->sender, c.wantAddress);
    EXPECT_EQ(envelope->recipients, std::vector<std::string>{c.wantAddress});
    // Sender and recipient both become the chosen address, while the From header line stays the
    // administrator's.
    EXPECT_EQ(ReadFile(mail), std::string("From: admin@example.test\r\nTo: ") + c.wantAddress +
                                  "\r\nSubject: [Quorvane} Exception Alert\r\nX-Mailer: Quorvane 2.13\r\n\r\n"
                                  "Quorvane 2.13 Exception Alert:\r\n\r\nboom\r\nframe one\r\nframe two\r\n\r\n\r\n");
  }
  // Each of the three reports writes one console row with the exception's message.
  EXPECT_EQ(ConsoleRowsWith("\tQuorvane Exception: boom").size(), 3u);
}

}  // namespace
}  // namespace coretest
