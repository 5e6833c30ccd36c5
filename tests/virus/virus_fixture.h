// virus_fixture.h - the intake sandbox plus what the virus tests need: a status
// recorder, a signature folder of our own for a real clamd, the fake ClamAV
// programs, readers of the administrator mails, and clean-up of every process
// a test started.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../intake/intake_fixture.h"
#include "core/status.h"
#include "platform/process.h"
#include "platform/text.h"
#include "virus/clamd.h"
#include "virus/signature_update.h"
#include "virus/virus_scan.h"
#include "../support/reachable.h"
#include "../support/wait.h"

namespace virustest {

using testsupport::WaitFor;

namespace fs = std::filesystem;

inline const fs::path kData = fs::path(QV_SOURCE_DIR) / "tests" / "virus" / "data";
inline const char* const kStandIn = QV_BINARY_DIR "/tools/mailserver_standin/mailserver_standin";

/// The marker strings of tests/virus/data/signatures/quorvane-test.ndb and the
/// names clamd reports for them.
/// Waits until the signature update under way (if any) has ended.
inline void WaitForSignatureUpdate() { ASSERT_TRUE(WaitFor([] { return !UpdateFreshClam::InProgress(); })); }

inline const char* const kMarker = "QUORVANE-VIRUS-TEST-MARKER";
inline const char* const kMarkerName = "Quorvane.Test.Marker.UNOFFICIAL";
inline const char* const kOkNamedMarker = "QUORVANE-OK-NAMED-TEST-MARKER";
inline const char* const kOkNamedMarkerName = "OK.Quorvane.Marker.UNOFFICIAL";

/// A message whose attachment carries the marker only in base64 (clamd finds
/// it after decoding the MIME part).
inline std::string InfectedMessage(const std::string& marker = kMarker) {
  return "Received: from relay (192.0.2.7) by mail.example.com\r\n"
         "From: sender@example.org\r\n"
         "Subject: invoice\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
         "\r\n"
         "--b1\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "See the attachment.\r\n"
         "--b1\r\n"
         "Content-Type: application/octet-stream; name=\"invoice.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"invoice.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         platform::Base64Encode("payload " + marker + " end\n") + "--b1--\r\n";
}

/// Every write to the status window, in order.
class RecordingStatus : public StatusSurface {
 public:
  struct Event {
    std::string field;  ///< "MessageText", "Progress", "VirusBox", "DATVersionText", "SpamBox"
    std::string value;  ///< the text, or "shown"/"hidden"
  };

  void SetMessageText(const std::string& text) override { Add("MessageText", text); }
  void SetProgressVisible(bool visible) override { Add("Progress", visible ? "shown" : "hidden"); }
  void SetCaption(StatusCaption caption, const std::string& text) override {
    Add(caption == StatusCaption::VirusBox ? "VirusBox" : caption == StatusCaption::SpamBox ? "SpamBox" : "DATVersionText",
        text);
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  /// The values written to one field, in order.
  std::vector<std::string> Values(const std::string& field) {
    std::vector<std::string> values;
    for (const Event& event : Events()) {
      if (event.field == field) values.push_back(event.value);
    }
    return values;
  }
  /// The field's last value, nullopt when it was never written.
  std::optional<std::string> Last(const std::string& field) {
    const auto values = Values(field);
    if (values.empty()) return std::nullopt;
    return values.back();
  }

 private:
  void Add(std::string field, std::string value) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(field), std::move(value)});
  }
  std::mutex mutex_;
  std::vector<Event> events_;
};

/// A generated mail found in "Incoming Mail".
struct AdminMail {
  std::string subject;
  std::string text;
};

class VirusTest : public intaketest::IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    // As root the daemon runs as "clamav", which must pass through the sandbox
    // to its folder and to the signatures.
    ::chmod(home.c_str(), 0711);
    StatusSurface::Install(status);
    Vars::Prefs().Set("admin_email", "admin@example.test");
    Vars::Prefs().Set("VirusTimeout", int32_t{30});
    Vars::Prefs().Set("Infected_Action", "Quarantine");
    Vars::Prefs().Set("notify_infected", false);
    Vars::Prefs().Set("notify_virus_errors", false);
    signatures = home / "signatures";
    fs::create_directories(signatures);
    fs::copy_file(kData / "signatures" / "quorvane-test.ndb", signatures / "quorvane-test.ndb");
    setenv(clamd::kDatabaseVariable, signatures.c_str(), 1);
    unsetenv(clamd::kSbinVariable);
    unsetenv(clamd::kBinVariable);
    unsetenv(clamd::kFreshclamConfVariable);
    setenv("QV_FAKE_PIDS", (home / "fake-pids").c_str(), 1);
    // A fake daemon runs as the daemon's user too.
    platform::WriteFileAtomic(home / "fake-pids", "", 0666);
  }

  void TearDown() override {
    dispatcher.Stop();
    UpdateFreshClam::Stop();
    clamd::clamd_stop();
    for (const pid_t pid : FakePids()) EXPECT_FALSE(platform::ProcessExists(pid)) << "fake process " << pid;
    for (const char* name : {clamd::kDatabaseVariable, clamd::kSbinVariable, clamd::kBinVariable,
                             clamd::kFreshclamConfVariable, "QV_FAKE_PIDS", "QV_FAKE_FRESHCLAM_OUTPUT",
                             "QV_FAKE_FRESHCLAM_EXIT"}) {
      unsetenv(name);
    }
    StatusSurface::Install(nullptr);
    IntakeTest::TearDown();
  }

  /// Points the program lookup at the fake ClamAV programs.
  static void UseFakeBin() { setenv(clamd::kBinVariable, (kData / "fake-bin").c_str(), 1); }
  /// Puts a socket of the daemon's user where clamd's belongs, without a
  /// daemon: a scan hands it to the fake clamdscan as it would clamd's.
  static void PlaceDaemonSocket() {
    ASSERT_TRUE(clamd::PrepareDaemonFiles());
    if (platform::InspectItem(clamd::SocketPath()).kind == platform::ItemKind::Socket) return;  // clamd's
    const platform::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, clamd::SocketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (const auto user = clamd::DaemonUser()) {
      ASSERT_EQ(::lchown(clamd::SocketPath().c_str(), user->first, user->second), 0);
    }
  }
  static void UseFakeSbin() { setenv(clamd::kSbinVariable, testsupport::Reachable(kData / "fake-sbin").c_str(), 1); }
  /// Points the daemon's lookup at a stand-in that binds its socket and never
  /// listens there.
  static void UseDeafSbin() { setenv(clamd::kSbinVariable, testsupport::Reachable(kData / "deaf-sbin").c_str(), 1); }

  /// The process ids the fake programs noted.
  std::vector<pid_t> FakePids() {
    std::vector<pid_t> pids;
    for (const std::string& line : platform::Split(platform::ReadWholeFile(home / "fake-pids").value_or(""), "\n")) {
      const auto fields = platform::Split(line, " ");
      if (fields.size() == 2) pids.push_back(static_cast<pid_t>(platform::ValInt(fields[1])));
    }
    return pids;
  }


  /// The generated mails in "Incoming Mail" (files named "mail_...").
  static std::vector<AdminMail> AdminMails() {
    std::vector<AdminMail> mails;
    for (const std::string& name : intaketest::Names(Folders::IncomingMailFolder())) {
      if (!name.starts_with("mail_")) continue;
      AdminMail mail;
      mail.text = intaketest::ReadText(Folders::IncomingMailFolder() / name);
      const size_t at = mail.text.find("\r\nSubject: ");
      if (at != std::string::npos) {
        const size_t start = at + 11;
        mail.subject = mail.text.substr(start, mail.text.find("\r\n", start) - start);
      }
      mails.push_back(std::move(mail));
    }
    return mails;
  }

  /// Checks that exactly one generated mail with this subject, holding the
  /// text, went out, or none when the subject is "".
  static void ExpectAdminMail(const std::string& subject, const std::string& text) {
    const auto mails = AdminMails();
    if (subject.empty()) {
      EXPECT_EQ(mails.size(), 0u) << mails.front().subject;
      return;
    }
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, subject);
    EXPECT_NE(mails[0].text.find(text), std::string::npos) << mails[0].text;
  }

  /// Removes every file from "Incoming Mail".
  static void EmptyIncoming() {
    for (const std::string& name : intaketest::Names(Folders::IncomingMailFolder())) {
      platform::DeleteFileAndFork(Folders::IncomingMailFolder() / name);
    }
  }

  /// A message record for a file in "Temp", as intake builds it.
  std::shared_ptr<Message> TempMessage(const std::string& name, const std::string& data = intaketest::kPlainMessage) {
    auto message = std::make_shared<Message>();
    message->MessageFile = InTemp(name, data);
    message->FileName = name;
    message->Sender = "sender@example.org";
    message->Recipients = {"", "user@example.com"};
    message->SenderIP = "192.0.2.7";
    return message;
  }

  /// Starts the program's clamd on the test signatures and checks that it runs.
  void StartDaemon() {
    clamd::clamd_start();
    ASSERT_NE(clamd::clamd_IsRunning(), 0) << intaketest::ReadText(clamd::DaemonOutputPath());
  }

  std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>();
  fs::path signatures;
  /// The virus dispatcher with its six workers, as the program's start makes
  /// one; producers wake it through Vars::VirusScanner.
  VirusDispatchThread dispatcher;
};

}  // namespace virustest
