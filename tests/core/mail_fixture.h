// mail_fixture.h - a core sandbox with a mail server's folders, and readers of
// the mails handed to it (envelope, and the MIME tree as Python's email
// package parses it).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "platform/fork_store.h"
#include "platform/process.h"
#include "platform/text.h"

namespace coretest {

/// The envelope of a message file, as the intake reads it.
struct Envelope {
  std::string sender;                   ///< 'STR ' decoded
  std::vector<std::string> recipients;  ///< 'STR#' decoded
  std::string senderBytes;              ///< 'STR ' as stored
  std::string recipientBytes;           ///< 'STR#' as stored
  std::string bodyKind;                 ///< 'BODY'
};

/// A leaf or multipart of a parsed mail: content type, file name, boundary
/// ("-" when none) and, for leaves, the decoded payload (the parser gives the
/// lines of a text payload LF ends).
struct MimePart {
  std::string type;
  std::string filename;
  std::string boundary;
  std::string payload;
};

struct ParsedMail {
  std::vector<MimePart> parts;  ///< depth first, the mail itself first
  std::string defects;          ///< "DEFECTS <n> ..." as the parser reports them
};

class MailTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(home / "EIMS");
    ASSERT_TRUE(Folders::SetMailServer(home / "EIMS" / "EIMS Server X"));
    Vars::Prefs().Set("admin_email", "admin@example.test");
    Vars::Prefs().Set("logWindow_open", true);  // levels 1 and 2 reach the console recorder
  }

  /// The message files in "Incoming Mail", in name order.
  static std::vector<std::filesystem::path> IncomingMails() {
    std::vector<std::filesystem::path> mails;
    for (const auto& entry : std::filesystem::directory_iterator(Folders::IncomingMailFolder())) {
      if (!platform::IsForkFile(entry.path())) mails.push_back(entry.path());
    }
    std::sort(mails.begin(), mails.end());
    return mails;
  }

  /// The one mail in "Incoming Mail" (fails the test when there is not exactly one).
  static std::filesystem::path OnlyMail() {
    const auto mails = IncomingMails();
    EXPECT_EQ(mails.size(), 1u);
    return mails.empty() ? std::filesystem::path() : mails.front();
  }

  static std::optional<Envelope> ReadEnvelope(const std::filesystem::path& file) {
    const platform::ForkRead fork = platform::ReadResourceFork(file);
    if (fork.status != platform::ForkStatus::Ok) return std::nullopt;
    const auto* sender = fork.resources.Find(platform::kSenderType, platform::kEnvelopeId);
    const auto* recipients = fork.resources.Find(platform::kRecipientsType, platform::kEnvelopeId);
    const auto* body = fork.resources.Find(platform::kBodyType, platform::kEnvelopeId);
    if (!sender || !recipients || !body) return std::nullopt;
    Envelope envelope;
    envelope.sender = platform::DecodePString(sender->data).value_or("<bad>");
    envelope.recipients = platform::DecodeStringList(recipients->data).value_or(std::vector<std::string>{"<bad>"});
    envelope.senderBytes = sender->data;
    envelope.recipientBytes = recipients->data;
    envelope.bodyKind = body->data;
    return envelope;
  }

  /// Parses the mail with Python's email package (tests/core/data/mime_parts.py).
  ParsedMail ParseMime(const std::filesystem::path& mail) {
    const std::filesystem::path out = home / "mime-parts";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    const platform::ProcessResult run = platform::RunProcess(
        {"python3", std::string(QV_SOURCE_DIR) + "/tests/core/data/mime_parts.py", mail.string(), out.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    ParsedMail parsed;
    for (const std::string& line : platform::Split(run.output, "\n")) {
      const auto fields = platform::Split(line, "\t");
      if (fields.size() == 5 && fields[0] == "PART") {
        parsed.parts.push_back({fields[2], fields[3], fields[4], ReadFile(out / ("part" + fields[1]))});
      } else if (line.starts_with("DEFECTS")) {
        parsed.defects = line;
      }
    }
    return parsed;
  }

  /// The console rows that contain the text.
  std::vector<std::string> ConsoleRowsWith(const std::string& text) {
    std::vector<std::string> rows;
    for (const std::string& row : console->Rows()) {
      if (row.find(text) != std::string::npos) rows.push_back(row);
    }
    return rows;
  }
};

}  // namespace coretest
