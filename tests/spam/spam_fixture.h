// spam_fixture.h - the spam pipeline's sandbox: a data tree and mail server,
// message files with envelopes as the mail server writes them, a stand-in
// spamc and daemon, log and mail readers.
//
// The stand-in spamc echoes the message it is given behind a line of its own
// (kCheckerLine, as spamd adds its headers), so a test writes the answer it wants (an X-Spam-Status line, or none for a 0/0 answer) into the
// message itself. Marker headers steer it further: "X-Fake-Plain: 1" echoes
// the message alone; "X-Fake-Exit: N" ends it
// with exit code N; "X-Fake-Empty-Until: N" gives no output for the first N
// scans of that message; "X-Fake-Sleep: S" makes it take S seconds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "intake/list_module.h"
#include "intake/message.h"
#include "intake/message_module.h"
#include "platform/folders.h"
#include "platform/fork_store.h"
#include "platform/stop.h"
#include "../support/mail_files.h"
#include "../support/wait.h"
#include "spamd_fixture.h"

namespace spamtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const char* const kAdmin = "admin@example.test";

/// A plain message of the mail server's kind (CR LF line ends) with extra
/// header lines put first.
inline std::string MessageText(const std::string& extraHeaders = "", const std::string& subject = "Quarterly figures",
                               const std::string& body = "The figures are attached.\r\n") {
  return extraHeaders + "Received: from gateway (192.0.2.7) by mail.example.com\r\n" +
         "From: sender@example.org\r\n"
         "To: user@example.com\r\n"
         "Subject: " +
         subject +
         "\r\n"
         "Message-ID: <figures-1@example.org>\r\n"
         "Date: Mon, 02 Mar 2026 09:30:00 +0000\r\n"
         "\r\n" +
         body;
}

/// The test's manual clock, but every sleep also lets a millisecond of real
/// time pass, so threads that wait in sleep loops leave the processor to the
/// threads and programs they wait for.
class PacedClock final : public platform::Clock {
 public:
  explicit PacedClock(platform::ManualClock& manual) : manual_(manual) {}
  platform::LocalDateTime Now() const override { return manual_.Now(); }
  uint32_t Ticks() const override { return manual_.Ticks(); }
  bool Sleep(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(1ms);
    return manual_.Sleep(duration);
  }

 private:
  platform::ManualClock& manual_;
};

/// Real time run kSpeed times fast: a sleep of d lasts d / kSpeed of real
/// time, and time passes alike for every thread. Where the code bounds a wait
/// in the process clock's time, the PacedClock runs the bound out in as much
/// real time as the sleeps take (each thread's sleep moves the shared clock
/// on, a millisecond at a time): a bound on a real child, which may be slow to
/// start on a busy machine, then ends before the child does. This one keeps
/// a bound real: half an hour lasts 90 seconds. The manual clock's own
/// advances count too, so a test jumps over a long wait with Advance().
///
/// Where a test checks a delay, real time must not move the ticks: a thread
/// given time to act too early would find the delay's end brought nearer by
/// every moment the test itself took. Hold() stops that: from then on only
/// Advance() moves the ticks, while sleeps still last their share of real
/// time, and Sleeps() counts the sleeps begun, so the test can wait for a
/// thread's next steps.
class FastClock final : public platform::Clock {
 public:
  static constexpr int kSpeed = 20;
  explicit FastClock(platform::ManualClock& manual) : manual_(manual) {}
  platform::LocalDateTime Now() const override { return manual_.Now(); }
  uint32_t Ticks() const override {
    const int64_t held = held_;
    return manual_.Ticks() + static_cast<uint32_t>(held >= 0 ? held : RealTicks());
  }
  /// Real time stops moving the ticks on (see above).
  void Hold() { held_ = RealTicks(); }
  /// The sleeps begun so far, by every thread.
  size_t Sleeps() const { return sleeps_; }
  bool Sleep(std::chrono::milliseconds duration) override {
    ++sleeps_;
    const std::stop_token stop = platform::ThisThreadStop();
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, stop, duration / kSpeed, [] { return false; });
    return !stop.stop_requested();
  }

 private:
  int64_t RealTicks() const {
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    return real.count() * kSpeed * 60 / 1000;
  }

  platform::ManualClock& manual_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> held_{-1};  ///< the real ticks where Hold() stopped them; -1: not held
  std::atomic<size_t> sleeps_{0};
  std::mutex mutex_;
  std::condition_variable_any woken_;
};

using testsupport::WaitFor;

/// Seconds since the day began of a log line's stamp ("YYYY-MM-DD HH:MM:SS").
inline int64_t StampSeconds(const std::string& line) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  EXPECT_EQ(std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%d", &hour, &minute, &second), 3) << line;
  return hour * 3600 + minute * 60 + second;
}

using testsupport::Envelope;
using testsupport::MimePart;
using testsupport::ReadEnvelope;

class SpamTest : public spamdtest::SpamdTest {
 protected:
  explicit SpamTest(bool realClock = false) : SpamdTest(realClock), realClock_(realClock) {}

  void SetUp() override {
    SpamdTest::SetUp();
    if (HasFatalFailure()) return;
    if (!realClock_) UsePacedClock();
    fs::create_directories(fs::path(home) / "server");
    ASSERT_TRUE(Folders::SetMailServer(fs::path(home) / "server" / "EIMS Server X"));
    auto& prefs = Vars::Prefs();
    prefs.Set("admin_email", kAdmin);
    prefs.Set("Virus_Scanning", "Off");
    prefs.Set("Spam_Scanning", "On");
    prefs.Set("MaxScanSize", int32_t{0});
    prefs.Set("Skip_SMTPAuth", true);
    prefs.Set("Skip_Relays", true);
    prefs.Set("Can_Spam_Score", 0.0);
    prefs.Set("Spam_Admin_Report", false);
    prefs.Set("Bounce_Canned_Spam", false);
    prefs.Set("Spamtraps_ReportToDBs", true);
    Vars::SpamAssassinVersion.Set("4.0.1");
    Counts::InitializeCounts();
    Vars::SpamQueue.Clear();
    ListModule::ResetLists();
    States::BayesMaintenanceInProgress = false;
    States::SpamdRestartAttempts = 0;
    DrainWakes();
  }

  void TearDown() override {
    spamd::spamd_stop();
    Vars::SpamQueue.Clear();
    ListModule::ResetLists();
    States::SARestartInProgress = false;
    States::BayesMaintenanceInProgress = false;
    SpamdTest::TearDown();
  }

  /// Time from here on is the manual clock's, paced (see PacedClock).
  void UsePacedClock() { platform::SetClock(&paced); }
  /// Time from here on is real time run fast (see FastClock).
  void UseFastClock() { platform::SetClock(&fast); }

  /// Forgets wakes left for the dispatcher and the learning thread.
  static void DrainWakes() {
    Vars::SpamScanner.SuspendFor(0ms);
    Vars::LearnerReporter.SuspendFor(0ms);
  }

  // ---- Stand-ins -------------------------------------------------------------

  /// The line the stand-in spamc puts before the message it echoes.
  static constexpr const char* kCheckerLine = "X-Spam-Checker-Version: stand-in\r\n";

  /// Installs the stand-in spamc as SpamAssassin's program folder.
  void UseFakeSpamc() {
    const fs::path folder = FakeProgram("fake-sa", "spamc", R"(dir=$(dirname "$0")
echo "$*" >> "$dir/spamc.args"
tmp=$(mktemp)
cat > "$tmp"
sum=$(cksum < "$tmp" | cut -d' ' -f1)
count=$(cat "$dir/count.$sum" 2>/dev/null || echo 0)
count=$((count + 1))
echo "$count" > "$dir/count.$sum"
until=$(sed -n 's/^X-Fake-Empty-Until: \([0-9]*\).*/\1/p' "$tmp" | head -n 1)
code=$(sed -n 's/^X-Fake-Exit: \([0-9]*\).*/\1/p' "$tmp" | head -n 1)
pause=$(sed -n 's/^X-Fake-Sleep: \([0-9.]*\).*/\1/p' "$tmp" | head -n 1)
[ -n "$pause" ] && sleep "$pause"
plain=$(sed -n 's/^X-Fake-Plain: \([0-9]*\).*/\1/p' "$tmp" | head -n 1)
if [ -z "$until" ] || [ "$count" -gt "$until" ]; then
  [ -z "$plain" ] && printf 'X-Spam-Checker-Version: stand-in\r\n'
  cat "$tmp"
fi
rm -f "$tmp"
exit ${code:-0}
)");
    Vars::SpamAssassinPath.Set(folder.string() + "/");
  }

  /// The argument lines the stand-in spamc was run with.
  std::vector<std::string> SpamcRuns() {
    std::vector<std::string> runs;
    for (const std::string& line : platform::Split(spamdtest::ReadFile(fs::path(home) / "fake-sa" / "spamc.args"), "\n")) {
      if (!line.empty()) runs.push_back(line);
    }
    return runs;
  }

  /// Starts a stand-in daemon through the program's own start, so that it is
  /// the program's daemon: a script that answers spamc's PING on the socket it
  /// is given and does nothing else; while the file DeafMarker() exists, one
  /// started then binds its socket and never listens. The stand-in spamc
  /// stays in use.
  void UseFakeDaemon() {
    const fs::path tools = fs::path(Vars::SpamAssassinPath.Get()).parent_path();
    const fs::path folder = FakeProgram("fake-daemon", "spamd", R"([ "$1" = -V ] && { echo "SpamAssassin Server version 4.0.1"; exit 0; }
for arg; do case "$arg" in --socketpath=*) socket=${arg#--socketpath=};; esac; done
exec /usr/bin/python3 -c '
import os, signal, socket, sys
try:
    os.unlink(sys.argv[1])
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
if os.path.exists(sys.argv[2]):
    signal.pause()
server.listen(8)
while True:
    peer, _ = server.accept()
    peer.settimeout(5)
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = peer.recv(256)
            if not chunk:
                break
            request += chunk
        peer.sendall(b"SPAMD/1.5 0 PONG\r\n")
    except OSError:
        pass
    peer.close()
' "$socket" "$(dirname "$0")/deaf"
)");
    spamd::find_spamassassin_in({{folder, tools}});
    // The start waits for the stand-in's first answer on the test's clock,
    // which may run far ahead of the interpreter's start: real time here.
    platform::Clock& testClock = platform::GetClock();
    platform::SetClock(nullptr);
    spamd::spamd_start();
    platform::SetClock(&testClock);
    ASSERT_TRUE(spamd::spamd_status()) << LogText();
    ASSERT_TRUE(spamd::spamd_answers()) << LogText();
  }
  /// The file that makes the stand-in daemons started while it exists deaf.
  fs::path DeafMarker() const { return fs::path(home) / "fake-daemon" / "deaf"; }

  // ---- Messages --------------------------------------------------------------

  /// Writes a received message file into "Temp" with its envelope.
  fs::path Received(const std::string& name, const std::string& data,
                    const std::string& sender = "sender@example.org",
                    const std::vector<std::string>& recipients = {"user@example.com"}) {
    const fs::path file = Folders::QVTempFolder() / name;
    EXPECT_TRUE(platform::WriteFileAtomic(file, data));
    platform::ResourceFile fork;
    fork.Add({std::string(platform::kSenderType), platform::kEnvelopeId, "", 0, *platform::EncodePString(sender)});
    fork.Add({std::string(platform::kRecipientsType), platform::kEnvelopeId, "", 0,
              *platform::EncodeStringList(recipients)});
    fork.Add({std::string(platform::kFlagsType), platform::kEnvelopeId, "", 0, std::string(2, '\0')});
    EXPECT_TRUE(platform::WriteResourceFork(file, fork));
    return file;
  }

  /// The record intake makes of a received file (envelope, headers, IP and
  /// subject read), not queued.
  std::shared_ptr<Message> Record(const std::string& name, const std::string& data,
                                  const std::string& sender = "sender@example.org",
                                  const std::vector<std::string>& recipients = {"user@example.com"}) {
    auto message = std::make_shared<Message>();
    message->MessageFile = Received(name, data, sender, recipients);
    message->MessageSize = static_cast<int32_t>(data.size());
    MessageModule::GetResources(*message);
    MessageModule::GetHeaders(*message);
    MessageModule::GetIPSubject(*message);
    return message;
  }

  /// Puts a record on the spam queue as intake does (gauge, queue, wake).
  void Queue(std::shared_ptr<Message> message) { MessageModule::HandToSpamQueue(std::move(message)); }

  /// Waits (up to `limit` of real time) until no message is queued or in a
  /// scan.
  bool WaitUntilSettled(std::chrono::seconds limit = 60s) {
    return WaitFor(
        [] { return Counts::SpamQueuedTotal == 0 && Vars::SpamQueue.Empty() && States::SpamScannersRunning == 0; },
        limit);
  }

  // ---- Reading results -------------------------------------------------------

  /// The log's lines without their time stamps.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (const std::string& line : platform::Split(LogText(), "\n")) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) lines.push_back(line.substr(tab + 1));
    }
    return lines;
  }
  /// The log lines that contain the text.
  std::vector<std::string> LogWith(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : LogLines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  /// Position of the first log line holding the text; -1 when none.
  long LogIndex(const std::string& text) {
    const auto lines = LogLines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }

  /// The item names of a folder.
  static std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::path& item : platform::FolderItems(folder)) names.push_back(item.filename().string());
    return names;
  }

  /// The parts of a mail file, depth first, as Python's email package parses
  /// it; fails the test when the parser reports defects.
  std::vector<MimePart> ParseMime(const fs::path& mail) {
    testsupport::ParsedMail parsed = testsupport::ParseMime(mail, fs::path(home) / "mime-parts");
    EXPECT_EQ(parsed.defects, "DEFECTS 0") << mail;
    for (MimePart& part : parsed.parts) {
      if (part.filename == "-") part.filename.clear();
    }
    return parsed.parts;
  }

  /// The text with CR LF line ends made LF, as the parser gives text parts.
  static std::string Lf(const std::string& text) { return platform::NormalizeLineEndings(text, "\n"); }

  PacedClock paced{clock};
  FastClock fast{clock};

 private:
  bool realClock_;
};

/// The sandbox with the stand-in spamc and a stand-in daemon running.
class StandInTest : public SpamTest {
 protected:
  void SetUp() override {
    SpamTest::SetUp();
    if (HasFatalFailure()) return;
    UseFakeSpamc();
    UseFakeDaemon();
  }
};

}  // namespace spamtest
