// reports_test.cpp - the spam report, the spam-trap report and the bounce: their
// exact text, their envelope, the rules text, the template and the refusals.
#include "spam/reports.h"

#include <stdexcept>

#include "core/email.h"
#include "spam_fixture.h"

namespace spamtest {
namespace {

// FormatOneDecimal always keeps one decimal and drops the zero before the point for values under 1
// (0.4 gives ".4", -0.4 gives "-.4", 0.04 rounds to ".0"). FormatPlain drops a ".0" on whole
// numbers, so 5.0 gives "5" and 0.0 gives "0", and keeps the decimal otherwise.
TEST(ReportNumbers, OneDecimalAndPlainForms) {
  const std::vector<std::pair<double, std::string>> oneDecimal = {
      {12.34, "12.3"}, {5.0, "5.0"}, {12.0, "12.0"}, {0.4, ".4"}, {0.5, ".5"},
      {-1.2, "-1.2"},  {-0.4, "-.4"}, {1000.0, "1000.0"}, {0.04, ".0"}};
  // Streaming the value names the failing input, since several cases share one assertion.
  for (const auto& [value, text] : oneDecimal) EXPECT_EQ(Reports::FormatOneDecimal(value), text) << value;
  const std::vector<std::pair<double, std::string>> plain = {{5.0, "5"}, {-1.2, "-1.2"}, {7.3, "7.3"}, {0.0, "0"}};
  for (const auto& [value, text] : plain) EXPECT_EQ(Reports::FormatPlain(value), text) << value;
}

// Each test gets message msg-1 with score 7.3 against threshold 5.0, the scanner headers below,
// and a working-folder file holding those headers followed by the message text.
class ReportsTest : public SpamTest {
 protected:
  void SetUp() override {
    SpamTest::SetUp();
    // Once the base setup has failed fatally, the rest is skipped so no failures pile on top of
    // that one.
    if (HasFatalFailure()) return;
    // The subject "Quarterly figures" is the one every expected report and bounce prints.
    message = Record("msg-1", MessageText("", "Quarterly figures"));
    // 7.3 and 5.0 are printed as "7.3" and "5.0" in the one-decimal fields, and as "7.3" and "5"
    // in the X-Spam-Status header.
    message->SpamScore = 7.3;
    message->SpamThreshold = 5.0;
    message->SpamHeaders = kSpamHeaders;
    // The handover test expects this to be the only name left in the working folder.
    message->MessageTempFile = Folders::WorkingFolder() / "msg-1_Deliver";
    // The same file stands in as scanner output when Spam_Action is Attach, where RulesText reads
    // the rule table from it.
    ASSERT_TRUE(platform::WriteFileAtomic(message->MessageTempFile, kSpamHeaders + MessageText()));
  }

  // The first X-Spam-Report field is folded over two tab-led lines and ends at the
  // X-Spam-Autolearned line. The second one, after the first Received line, must not be picked up.
  static constexpr const char* kSpamHeaders =
      "X-Spam-Status: Yes, score=7.3 required=5.0 tests=QVT_ONE,QVT_TWO\r\n"
      "X-Spam-Report: \r\n"
      "\t*  6.0 QVT_ONE No description available.\r\n"
      "\t*  1.3 QVT_TWO No description available.\r\n"
      "X-Spam-Autolearned: no autolearn_force=no\r\n"
      "Received: from gateway (192.0.2.7) by mail.example.com\r\n"
      "X-Spam-Report: after the first Received line\r\n";
  // The report field alone: the rules end where the field ends.
  static constexpr const char* kRules =
      "\t*  6.0 QVT_ONE No description available.\r\n"
      "\t*  1.3 QVT_TWO No description available.";

  // The expected boundary is rebuilt from the prefix and the current tick count, so it matches a
  // built mail only while the ticks have not moved since that mail was built.
  std::string Boundary() { return Reports::kBoundaryPrefix + std::to_string(clock.Ticks()); }

  /// The closing of a report: the received file as AppleDouble, the closing
  /// delimiter and two empty lines.
  std::string ReportClosing() {
    // Taken once so that the opening and the closing delimiters carry the same boundary.
    const std::string b = Boundary();
    // The attachment is built from MessageFile, the received file, not from the scanner's working
    // copy.
    return "--" + b + "\r\n" + EmailModule::CreateAppleDoubleAttachment(message->MessageFile) + "\r\n--" + b +
           "--\r\n\r\n\r\n";
  }

  std::string Incoming(const std::string& name) {
    return spamdtest::ReadFile(Folders::IncomingMailFolder() / name);
  }

  // Every LF must follow a CR and every CR must come before an LF, so a lone LF at index 0 or a CR
  // as the last byte fails. An empty text passes.
  static bool AllLineEndsCrLf(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
      if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    }
    return true;
  }

  std::shared_ptr<Message> message;
};

// Only a whole number above zero turns the rule on: 0, 0.5 and -1 leave it off even for a score of
// 12 or 50, and the text "10" counts like the number 10. A score equal to the setting already
// exceeds it, so 8.0 against 8 is true and 7.9 is false.
TEST_F(ReportsTest, CanSpamRuleIsTheWholeNumberAboveZeroAndTheScoreReachingIt) {
  struct Case {
    PrefValue canSpam;
    double score;
    bool exceeds;
  };
  const std::vector<Case> cases = {{0.0, 50.0, false}, {8.0, 8.0, true},  {8.0, 7.9, false},
                                   {0.5, 12.0, false}, {"10", 12.0, true}, {-1.0, 12.0, false}};
  for (const Case& c : cases) {
    Vars::Prefs().Set("Can_Spam_Score", c.canSpam);
    EXPECT_EQ(Reports::ExceedsCanSpamScore(c.score), c.exceeds) << c.canSpam.ToText() << " " << c.score;
  }
}

// With Deliver or Mark, the rules come from the first X-Spam-Report field before any Received
// line: a tab, then the field value with its leading space and trailing line end removed. With no
// such field the result is the tab alone. With Attach, in any letter case, they come from the
// scanner output file.
TEST_F(ReportsTest, RulesTextFollowsTheSpamAction) {
  const std::string table = std::string(Reports::kRuleTableLine);
  // The scanner output in Attach mode: summary, column heads, the separator line, two rows, then
  // an empty line that ends the rows before the text that follows.
  const std::string wrapped = "Content analysis details:   (7.3 points, 5.0 required)\r\n\r\n"
                              " pts rule name              description\r\n" +
                              table + "\r\n 6.0 QVT_ONE                No description available.\r\n"
                                      " 1.3 QVT_TWO                No description available.\r\n\r\nAfter the table\r\n";
  struct Case {
    std::string action;
    std::string headers;
    std::string output;
    std::string rules;
  };
  // The LF variant still expects CRLF between rows, so rows are rejoined with CRLF whatever the
  // file used. Output with no separator line gives an empty text.
  const std::vector<Case> cases = {
      {"Deliver", kSpamHeaders, "", kRules},
      {"Mark", "X-Spam-Status: Yes, score=7.3 required=5.0\r\n", "", "\t"},
      {"Deliver", "Received: from a (192.0.2.1)\r\nX-Spam-Report: late\r\n", "", "\t"},
      // An unfolded report field ends at its line end, never running on into
      // the message's own headers after it.
      {"Deliver", "X-Spam-Report: one line\r\nFrom: a@b\r\nSubject: s\r\nX-Other: 1\r\n", "", "\tone line"},
      {"Deliver", "X-Spam-Report: last line of the block", "", "\tlast line of the block"},
      {"Attach", "", wrapped,
       " 6.0 QVT_ONE                No description available.\r\n"
       " 1.3 QVT_TWO                No description available."},
      {"attach", "", platform::NormalizeLineEndings(wrapped, "\n"),  // LF output: the same rows
       " 6.0 QVT_ONE                No description available.\r\n"
       " 1.3 QVT_TWO                No description available."},
      {"Attach", kSpamHeaders, MessageText(), ""},
  };
  for (const Case& c : cases) {
    Vars::Prefs().Set("Spam_Action", c.action);
    message->SpamHeaders = c.headers;
    // Written before each case, because in Attach mode RulesText reads this file rather than
    // SpamHeaders.
    ASSERT_TRUE(platform::WriteFileAtomic(message->MessageTempFile, c.output));
    EXPECT_EQ(Reports::RulesText(*message), c.rules) << c.action << ": " << c.headers;
  }
  Vars::Prefs().Set("Spam_Action", "Attach");
  // With the scanner output gone, Attach mode has nothing to read and RulesText throws instead of
  // returning empty rules.
  fs::remove(message->MessageTempFile);
  EXPECT_THROW(Reports::RulesText(*message), std::runtime_error);
}

// Each report is compared byte for byte. Only the verdict sentence changes between cases, and it
// follows ExceedsCanSpamScore for that case's setting and score.
TEST_F(ReportsTest, SpamReportText) {
  struct Case {
    double canSpam;
    double score;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {0.0, 7.3, "*** This message was delivered to the recipient. ***"},
      {8.0, 8.0, "*** This message exceeded the 'Can Spam' score and was not delivered. ***"},
      {8.0, 7.3, "*** This message was delivered to the recipient. ***"},
  };
  for (const Case& c : cases) {
    // Both files are removed before each build, because a report of a name already in the folder
    // is refused with an exception.
    fs::remove(Folders::IncomingMailFolder() / "msg-1_Report");
    fs::remove(Folders::IncomingMailFolder() / "._msg-1_Report");
    Vars::Prefs().Set("Can_Spam_Score", c.canSpam);
    message->SpamScore = c.score;
    Reports::CreateSpamReportEmail(*message);

    const std::string b = Boundary();
    // The header field uses the plain form and the body the one-decimal form, so a score of 8.0
    // reads "Score=8" and "Score: 8.0".
    const std::string score = Reports::FormatPlain(c.score);
    const std::string expected =
        "From: admin@example.test\r\n"
        "To: admin@example.test\r\n"
        "Subject: [Quorvane] SPAM REPORT\r\n"
        "X-Spam-Status: Yes, Score=" + score + " Required=5\r\n"
        "Mime-version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n"
        "\r\n"
        "This is a multi-part message in MIME format.\r\n"
        "\r\n"
        "--" + b + "\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Disposition: inline\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n"
        "Quorvane 2.13 running SpamAssassin 4.0.1 has identified this message as Spam.\r\n"
        "\r\n"
        "        Score: " + Reports::FormatOneDecimal(c.score) + "\r\n"
        "    Threshold: 5.0\r\n"
        "      Subject: Quarterly figures\r\n"
        "       Sender: sender@example.org\r\n"
        "    Recipient: user@example.com\r\n"
        "Received From: 192.0.2.7\r\n"
        "\r\n" + c.sentence + "\r\n"
        "\r\n"
        "Spam Report Details:\r\n"
        "--------------------\r\n" + kRules + "\r\n"
        "\r\n"
        "\r\n" + ReportClosing();
    EXPECT_EQ(Incoming("msg-1_Report"), expected) << c.canSpam << " " << c.score;
  }

  // Only the last case's envelope is checked: the admin address is both the sender and the single
  // recipient, and the body kind is "822 ".
  const auto envelope = ReadEnvelope(Folders::IncomingMailFolder() / "msg-1_Report");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->sender, kAdmin);
  EXPECT_EQ(envelope->recipients, std::vector<std::string>{kAdmin});
  EXPECT_EQ(envelope->bodyKind, "822 ");
  // Building the report removes neither the received file nor the scanner's working copy.
  EXPECT_TRUE(fs::exists(message->MessageFile));  // the builder leaves the message alone
  EXPECT_TRUE(fs::exists(message->MessageTempFile));

  // Five parts: the outer multipart, the report text, and the attachment as a wrapper holding two
  // parts, the last of which carries the message. The payloads come back with LF line ends, as the
  // find below shows.
  const auto parts = ParseMime(Folders::IncomingMailFolder() / "msg-1_Report");
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].type, "multipart/mixed");
  EXPECT_EQ(parts[1].type, "text/plain");
  EXPECT_NE(parts[1].payload.find("Spam Report Details:\n--------------------\n\t*  6.0 QVT_ONE"), std::string::npos);
  EXPECT_EQ(parts[2].type, "multipart/appledouble");
  EXPECT_EQ(parts[3].type, "application/applefile");
  EXPECT_EQ(parts[4].type, "text/plain");
  // The attached message carries one extra line end after the original text.
  EXPECT_EQ(Lf(parts[4].payload), Lf(MessageText()) + "\n");
}

TEST_F(ReportsTest, LineEndsReachTheMailAsCrLf) {
  // The message and its scanner headers use bare LF, so each builder has to turn every line end
  // into CRLF on its way out.
  auto lf = Record("lf-message", platform::NormalizeLineEndings(MessageText(), "\n"));
  lf->SpamHeaders = "X-Spam-Report: \n\t* 7.3 QVT_ONE\n\t* 0.1 QVT_TWO\n";
  // Bounce_Canned_Spam is set to true before the bounce is built.
  Vars::Prefs().Set("Bounce_Canned_Spam", true);
  Reports::CreateSpamReportEmail(*lf);
  Reports::CreateSpamBounceEmail(*lf);
  Reports::CreateSpamTrapReportEmail(*lf);
  for (const char* name : {"lf-message_Report", "lf-message_Bounce", "lf-message_SpamTrap"}) {
    const std::string mail = Incoming(name);
    ASSERT_FALSE(mail.empty()) << name;
    EXPECT_TRUE(AllLineEndsCrLf(mail)) << name;
  }
  // The folded LF report lines arrive in the report with CRLF.
  EXPECT_NE(Incoming("lf-message_Report").find("\t* 7.3 QVT_ONE\r\n\t* 0.1 QVT_TWO\r\n"), std::string::npos);
}

// Unlike the spam report, the trap report has no score lines and its labels are not padded. The
// verdict sentence follows Spamtraps_ReportToDBs, and four empty lines come before the closing.
TEST_F(ReportsTest, SpamTrapReportText) {
  for (bool reported : {true, false}) {
    fs::remove(Folders::IncomingMailFolder() / "msg-1_SpamTrap");
    fs::remove(Folders::IncomingMailFolder() / "._msg-1_SpamTrap");
    Vars::Prefs().Set("Spamtraps_ReportToDBs", reported);
    Reports::CreateSpamTrapReportEmail(*message);
    const std::string b = Boundary();
    const std::string expected =
        "From: admin@example.test\r\n"
        "To: admin@example.test\r\n"
        "Subject: [Quorvane] SPAM TRAP TRIGGERED\r\n"
        "X-Spam-Status: Yes\r\n" + Reports::MimeOpening(b) +
        "Quorvane 2.13 has received this message at a Spam Trap address.\r\n"
        "\r\n"
        "Subject: Quarterly figures\r\n"
        "Sender: sender@example.org\r\n"
        "Recipient: user@example.com\r\n"
        "Received From: 192.0.2.7\r\n"
        "\r\n" +
        (reported ? "*** This message was reported to spam databases. ***\r\n"
                  : "*** This message was not reported to spam databases. ***\r\n") +
        "\r\n\r\n\r\n\r\n" + ReportClosing();
    EXPECT_EQ(Incoming("msg-1_SpamTrap"), expected) << reported;
  }
  const auto envelope = ReadEnvelope(Folders::IncomingMailFolder() / "msg-1_SpamTrap");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->sender, kAdmin);
  EXPECT_EQ(envelope->recipients, std::vector<std::string>{kAdmin});
  // The same five-part layout as the spam report.
  EXPECT_EQ(ParseMime(Folders::IncomingMailFolder() / "msg-1_SpamTrap").size(), 5u);
}

TEST_F(ReportsTest, HandOverRefusesLongAddressesAndNeverReplacesAMail) {
  // A 256-byte recipient or sender is refused before anything is written: the incoming folder
  // stays empty and the working folder still holds only the scanner's copy.
  EXPECT_THROW(Reports::DeliverReportMail("text", *message, "Bounce", kAdmin, std::string(256, 'x')),
               std::runtime_error);
  EXPECT_THROW(Reports::DeliverReportMail("text", *message, "Bounce", std::string(256, 'x'), kAdmin),
               std::runtime_error);
  EXPECT_TRUE(Names(Folders::IncomingMailFolder()).empty());
  EXPECT_EQ(Names(Folders::WorkingFolder()), std::vector<std::string>{"msg-1_Deliver"});

  // 255 bytes still fit the length byte.
  const std::string longest = std::string(243, 'x') + "@example.org";
  ASSERT_EQ(longest.size(), 255u);
  // The lone LF and the lone CR at the end both become CRLF, and the mail is named after the
  // message id and the kind, here msg-1_Bounce.
  Reports::DeliverReportMail("line one\nline two\r", *message, "Bounce", kAdmin, longest);
  const fs::path mail = Folders::IncomingMailFolder() / "msg-1_Bounce";
  EXPECT_EQ(spamdtest::ReadFile(mail), "line one\r\nline two\r\n");
  ASSERT_TRUE(ReadEnvelope(mail));
  EXPECT_EQ(ReadEnvelope(mail)->recipients, std::vector<std::string>{longest});

  // A second mail of the same name does not replace the first.
  EXPECT_THROW(Reports::DeliverReportMail("other", *message, "Bounce", kAdmin, kAdmin), std::runtime_error);
  EXPECT_EQ(spamdtest::ReadFile(mail), "line one\r\nline two\r\n");
}

// ---- Bounce --------------------------------------------------------------------

class BounceTest : public ReportsTest {
 protected:
  void UseTemplate(const std::string& text) {
    ASSERT_TRUE(platform::WriteFileAtomic(Reports::BounceTemplateFile(), text));
  }

  /// The whole bounce as it must read for a subject and a text part.
  std::string ExpectedBounce(const std::string& subject, const std::string& body) {
    const std::string b = Boundary();
    // The bounce goes to the message's envelope sender. The attachment is named after the message
    // id and carries MessageFile verbatim.
    return "From: admin@example.test\r\n"
           "To: " + message->Sender + "\r\n"
           "Subject: " + subject + "\r\n"
           "X-Spam-Rejector: Quorvane 2.13\r\n" +
           Reports::MimeOpening(b) + body + "\r\n\r\n"
           "--" + b + "\r\n"
           "Content-Type: text/plain; x-spam-type=original; name=msg-1.txt\r\n"
           "Content-Description: Original message before filtering\r\n"
           "Content-Disposition: attachment\r\n"
           "Content-Transfer-Encoding: 8bit\r\n"
           "\r\n" + spamdtest::ReadFile(message->MessageFile) + "\r\n\r\n"
           "--" + b + "--\r\n"
           "\r\n\r\n";
  }

  std::string Bounce() { return Incoming("msg-1_Bounce"); }

  // Emptied before each case, since a second bounce with the same name would throw.
  void ClearIncoming() {
    for (const auto& entry : fs::directory_iterator(Folders::IncomingMailFolder())) fs::remove(entry.path());
  }
};

// The line starting "Subject:" in the template's header block gives the subject, and header lines
// after it join on with CRLF while lines before it are dropped. The body starts at the first empty
// line, which it keeps as "\r\n\r\n". CR or LF templates come out in CRLF, and a second "Subject:"
// line ends the body.
TEST_F(BounceTest, TemplateIsSplitIntoSubjectAndText) {
  const std::string fields = "Score [!QV_score!]/[!QV_threshold!] from [!QV_sender!] at [!QV_sender_IP!] to "
                             "[!QV_recipient!]\r\n[!QV_triggered_rules!]\r\n";
  // Score and threshold take the one-decimal form here, 7.3 and 5.0.
  const std::string filled = "Score 7.3/5.0 from sender@example.org at 192.0.2.7 to user@example.com\r\n" +
                             std::string(kRules) + "\r\n";
  struct Case {
    std::string what;
    std::string templateText;
    std::string messageSubject;
    std::string subject;
    std::string body;
  };
  // Control characters and NUL are removed from the subject, and the rules' CRLFs are dropped
  // there while the body keeps them folded. Placeholder names match in any case and are expanded
  // once, so placeholders inside the message subject stay as written.
  const std::vector<Case> cases = {
      {"CR LF", "Subject: Refused: [!QV_subject!]\r\n\r\n" + fields, "Quarterly figures",
       "Refused: Quarterly figures", "\r\n\r\n" + filled},
      {"LF", platform::NormalizeLineEndings("Subject: Refused: [!QV_subject!]\r\n\r\n" + fields, "\n"),
       "Quarterly figures", "Refused: Quarterly figures", "\r\n\r\n" + filled},
      {"CR", platform::NormalizeLineEndings("Subject: Refused: [!QV_subject!]\r\n\r\n" + fields, "\r"),
       "Quarterly figures", "Refused: Quarterly figures", "\r\n\r\n" + filled},
      {"no empty line", "Subject: Only a header\r\nX-Extra: 1", "s", "Only a header\r\nX-Extra: 1", ""},
      {"no subject", "X-Note: none\r\n\r\nBody", "s", "", "\r\n\r\nBody"},
      {"lines before the subject", "X-First: 1\r\nSubject: S\r\nX-After: 2\r\n\r\nB", "s", "S\r\nX-After: 2",
       "\r\n\r\nB"},
      {"header block repeated", "Subject: Hi\r\n\r\nBody\r\nSubject: Hi\r\nmore", "s", "Hi", "\r\n\r\nBody\r\n"},
      // Placeholders are expanded once: what the sender wrote stays as written.
      {"placeholder from the subject", "Subject: Re: [!QV_subject!]\r\n\r\n[!QV_subject!]",
       "[!QV_sender!] [!QV_triggered_rules!] offer", "Re: [!QV_sender!] [!QV_triggered_rules!] offer",
       "\r\n\r\n[!QV_sender!] [!QV_triggered_rules!] offer"},
      // Control characters of the message stay out; the folded rules become
      // one line in the header block and stay folded in the text.
      {"controls and rules in the subject", "Subject: [!QV_subject!] [!QV_triggered_rules!]\r\n\r\n[!QV_triggered_rules!]",
       std::string("Bad\x01\x1b\x7f offer\0", 13),
       "Bad offer \t*  6.0 QVT_ONE No description available.\t*  1.3 QVT_TWO No description available.",
       std::string("\r\n\r\n") + kRules},
      {"placeholders in any case", "Subject: [!qv_SCORE!]\r\n\r\n[!Qv_Recipient!]", "s", "7.3",
       "\r\n\r\nuser@example.com"},
      {"empty header block", "\r\n\r\nJust a body", "s", "", "\r\n\r\nJust a body"},
      {"empty template", "", "s", "", ""},
  };
  for (const Case& c : cases) {
    ClearIncoming();
    UseTemplate(c.templateText);
    message->Subject = c.messageSubject;
    Reports::CreateSpamBounceEmail(*message);
    EXPECT_EQ(Bounce(), ExpectedBounce(c.subject, c.body)) << c.what;
    // Building the bounce must not rewrite the template file.
    EXPECT_EQ(spamdtest::ReadFile(Reports::BounceTemplateFile()), c.templateText) << "used unchanged";
  }
  const auto envelope = ReadEnvelope(Folders::IncomingMailFolder() / "msg-1_Bounce");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->sender, kAdmin);
  // The bounce envelope runs from the admin address to the message's sender.
  EXPECT_EQ(envelope->recipients, std::vector<std::string>{"sender@example.org"});
}

// Seeding writes the built-in text only when no template exists. A template deleted later is
// written again by the next bounce, which then uses the built-in text.
TEST_F(BounceTest, MissingTemplateIsWrittenFromTheBuiltInText) {
  Reports::SeedBounceTemplate();
  EXPECT_EQ(spamdtest::ReadFile(Reports::BounceTemplateFile()), Reports::spam_bounce_template());
  UseTemplate("Subject: edited\r\n\r\nkept");
  Reports::SeedBounceTemplate();  // an existing template is left alone
  EXPECT_EQ(spamdtest::ReadFile(Reports::BounceTemplateFile()), "Subject: edited\r\n\r\nkept");

  // Deleted while the program runs: the next bounce writes it again.
  fs::remove(Reports::BounceTemplateFile());
  Reports::CreateSpamBounceEmail(*message);
  EXPECT_EQ(spamdtest::ReadFile(Reports::BounceTemplateFile()), Reports::spam_bounce_template());

  const auto parts = ParseMime(Folders::IncomingMailFolder() / "msg-1_Bounce");
  // Three parts: the outer multipart, the text from the built-in template, and the original
  // message as msg-1.txt.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, "multipart/mixed");
  EXPECT_EQ(parts[1].type, "text/plain");
  EXPECT_EQ(parts[1].payload,
            "\n\nYour message to user@example.com was identified as spam and was not accepted.\n\n"
            "     Subject: Quarterly figures\n"
            "      Sender: sender@example.org\n"
            "   Sent from: 192.0.2.7\n"
            "       Score: 7.3 (spam is 5.0 or more)\n\n"
            "The tests that matched:\n" +
                Lf(kRules) +
                "\n\nIf your message was not spam, please reach the recipient another way and\n"
                "ask the mail administrator to let your mail through.\n\n");
  EXPECT_EQ(parts[2].type, "text/plain");
  EXPECT_EQ(parts[2].filename, "msg-1.txt");
  EXPECT_EQ(Lf(parts[2].payload), Lf(MessageText()) + "\n");
  // The built-in subject quotes the message subject.
  EXPECT_NE(Bounce().find("Subject: Your message \"Quarterly figures\" was not delivered\r\n"), std::string::npos);
}

// BounceRefusal returns an empty text when a bounce is allowed, and otherwise the reason; the
// bounce file exists exactly when that text is empty. An empty or "<>" sender is refused, as is
// CR, LF or NUL in it. So is an Auto-Submitted field in either header block, in any letter case
// and with or without a space, unless its value starts with "no". X-Auto-Submitted does not count.
TEST_F(BounceTest, NoBounceToANullSenderOrAnAutomaticMessage) {
  struct Case {
    std::string sender;
    std::string headers;      ///< intake's header block
    std::string spamHeaders;  ///< the scanner's
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"", "", "", "the envelope sender is empty"},
      {"<>", "", "", "the envelope sender is empty"},
      {"a@example.org", "Auto-Submitted: auto-replied\r\n", "", "the message is marked Auto-Submitted"},
      {"a@example.org", "Auto-Submitted: auto-generated (vacation)\r\n", "", "the message is marked Auto-Submitted"},
      {"a@example.org", "", "X-A: 1\r\nauto-submitted:auto-notified\r\n", "the message is marked Auto-Submitted"},
      {"a@example.org", "Auto-Submitted: no\r\n", "", ""},
      {"a@example.org", "Auto-Submitted: No (a person wrote it)\r\n", "", ""},
      {"a@example.org", "X-Auto-Submitted: auto-replied\r\n", "", ""},
      {"a@example.org\r\nBcc: victim@example.net", "", "", "the envelope sender holds control characters"},
      {std::string("a@example.org\0", 14), "", "", "the envelope sender holds control characters"},
  };
  for (const Case& c : cases) {
    ClearIncoming();
    message->Sender = c.sender;
    message->Headers = c.headers;
    message->SpamHeaders = c.spamHeaders;
    EXPECT_EQ(Reports::BounceRefusal(*message), c.refusal) << c.sender << c.headers << c.spamHeaders;
    Reports::CreateSpamBounceEmail(*message);
    EXPECT_EQ(fs::exists(Folders::IncomingMailFolder() / "msg-1_Bounce"), c.refusal.empty());
  }
  // Each case calls both BounceRefusal and CreateSpamBounceEmail, yet 2 and 3 log lines match the
  // 2 and 3 refused cases, so one line is logged per refused case.
  EXPECT_EQ(LogWith("No spam bounce for message msg-1: the envelope sender is empty").size(), 2u);
  EXPECT_EQ(LogWith("No spam bounce for message msg-1: the message is marked Auto-Submitted").size(), 3u);
}

// In Attach mode the triggered rules in the bounce are the rows under the table separator in the
// scanner output, up to the empty line, not the X-Spam-Report field.
TEST_F(BounceTest, AttachModeTakesTheRulesFromTheScannerOutput) {
  Vars::Prefs().Set("Spam_Action", "Attach");
  ASSERT_TRUE(platform::WriteFileAtomic(message->MessageTempFile,
                                        "Subject: wrapped\r\n\r\n" + std::string(Reports::kRuleTableLine) +
                                            "\r\n 7.3 QVT_ONE    rule\r\n\r\nrest\r\n"));
  UseTemplate("Subject: s\r\n\r\n[!QV_triggered_rules!]");
  Reports::CreateSpamBounceEmail(*message);
  EXPECT_EQ(Bounce(), ExpectedBounce("s", "\r\n\r\n 7.3 QVT_ONE    rule"));
}

}  // namespace
}  // namespace spamtest
