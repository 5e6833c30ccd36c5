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

#include "../support/mail_files.h"
#include "core_fixture.h"
#include "platform/fork_store.h"
#include "platform/process.h"
#include "platform/text.h"

namespace coretest {

using testsupport::Envelope;
using testsupport::MimePart;
using testsupport::ParsedMail;
using testsupport::ReadEnvelope;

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

  /// Parses the mail with Python's email package.
  ParsedMail ParseMime(const std::filesystem::path& mail) { return testsupport::ParseMime(mail, home / "mime-parts"); }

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
