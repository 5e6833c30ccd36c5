// Items of "Received Mail" that are not what a mail server hands over: links,
// FIFOs, folders, forks that never end, files of gigabytes, envelopes no
// delivery could write back. Each is put there with a normal message beside
// it; the intake must neither open nor follow the item, nor hang, nor grow,
// and must deliver the normal message. Cycles run on the test thread with a
// manual clock and both scanners off, so a taken-in message goes straight
// back to "Incoming Mail".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "../support/mail_files.h"
#include "intake/process_waiting.h"
#include "intake_fixture.h"

namespace intaketest {
namespace {

const char* const kSecret = "SECRET-OUTSIDE-THE-TREE-2718";

Envelope NoFork() {
  Envelope envelope;
  envelope.fork = false;
  return envelope;
}

class HostileItemTest : public IntakeTest {
 public:
  using IntakeTest::WriteMessage;
  void SetUp() override {
    IntakeTest::SetUp();
    Vars::Prefs().Set("Virus_Scanning", "Off");
    Vars::Prefs().Set("Spam_Scanning", "Off");
    outside = home / "outside";
    fs::create_directories(outside);
    secret = outside / "secret";
    ASSERT_TRUE(platform::WriteFileAtomic(secret, std::string("Subject: ") + kSecret + "\r\n\r\n" + kSecret, 0600));
  }

  static fs::path Received() { return Folders::QVIncomingFolder(); }

  /// The fork file of a normal envelope, for an item that is no regular file.
  void WriteForkOf(const std::string& name) {
    const fs::path scratch = home / "scratch";
    WriteMessage(home, "scratch");
    ASSERT_EQ(::rename(platform::ForkPath(scratch).c_str(), platform::ForkPath(Received() / name).c_str()), 0);
    fs::remove(scratch);
  }

  fs::path outside, secret;
  ProcessWaiting intake;
};

struct HostileCase {
  const char* name;
  std::function<void(HostileItemTest&, const fs::path& item)> place;
  /// Where the item ends: "Corrupted" (under `keptAs`, its own name when
  /// empty) or "Incoming".
  const char* ends;
  const char* logText;  ///< a level-1 line about it holds this
  const char* keptAs = "";
};

TEST_F(HostileItemTest, NothingThatIsNotAMessageIsOpenedAndTheNextMessageIsDelivered) {
  const HostileCase cases[] = {
      {"link-with-fork",
       [](HostileItemTest& t, const fs::path& item) {
         fs::create_symlink(t.secret, item);
         t.WriteForkOf(item.filename().string());
       },
       "Corrupted", "is a symbolic link, not a message"},
      {"link-without-fork", [](HostileItemTest& t, const fs::path& item) { fs::create_symlink(t.secret, item); },
       "Corrupted", "is a symbolic link, not a message"},
      {"link-to-folder", [](HostileItemTest& t, const fs::path& item) { fs::create_directory_symlink(t.outside, item); },
       "Corrupted", "is a symbolic link, not a message"},
      {"fifo-as-message",
       [](HostileItemTest& t, const fs::path& item) {
         ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);
         t.WriteForkOf(item.filename().string());
       },
       "Corrupted", "is a FIFO, not a message"},
      {"fifo-as-fork",
       [](HostileItemTest& t, const fs::path& item) {
         t.WriteMessage(item.parent_path(), item.filename().string(), kPlainMessage, NoFork());
         ASSERT_EQ(::mkfifo(platform::ForkPath(item).c_str(), 0600), 0);
       },
       "Corrupted", "has a damaged resource fork (._fifo-as-fork is a FIFO)"},
      {"folder-with-fork",
       [](HostileItemTest& t, const fs::path& item) {
         fs::create_directory(item);
         ASSERT_TRUE(platform::WriteFileAtomic(item / "inner", "x"));
         t.WriteForkOf(item.filename().string());
       },
       "Corrupted", "is a folder, not a message"},
      {"fork-link-to-dev-zero",
       [](HostileItemTest& t, const fs::path& item) {
         t.WriteMessage(item.parent_path(), item.filename().string(), kPlainMessage, NoFork());
         fs::create_symlink("/dev/zero", platform::ForkPath(item));
       },
       "Corrupted", "(._fork-link-to-dev-zero is a symbolic link)"},
      {"fork-of-gigabytes",
       [](HostileItemTest& t, const fs::path& item) {
         t.WriteMessage(item.parent_path(), item.filename().string());
         ASSERT_EQ(::truncate(platform::ForkPath(item).c_str(), off_t{3} << 30), 0);  // sparse
       },
       "Corrupted", "(._fork-of-gigabytes is over 1048576 bytes)"},
      {"long-sender",
       [](HostileItemTest& t, const fs::path& item) {
         Envelope envelope;
         envelope.rawSender = std::string(1, '\xFF') + std::string(300, 's') + "@x.example";
         t.WriteMessage(item.parent_path(), item.filename().string(), kPlainMessage, envelope);
       },
       "Corrupted", "has an envelope sender longer than 255 bytes"},
      {"name-taken-in-corrupted",
       [](HostileItemTest& t, const fs::path& item) {
         t.WriteMessage(item.parent_path(), item.filename().string(), kPlainMessage, NoFork());
         ASSERT_TRUE(platform::WriteFileAtomic(Folders::CorruptedMailFolder() / item.filename(), "older"));
       },
       "Corrupted", "It is kept there as name-taken-in-corrupted-1.", "name-taken-in-corrupted-1"},
      // Over `MaxScanSize` by its 64-bit size: handed back unscanned with the
      // size line, never read whole.
      {"data-over-4-GiB",
       [](HostileItemTest& t, const fs::path& item) {
         t.WriteMessage(item.parent_path(), item.filename().string());
         ASSERT_EQ(::truncate(item.c_str(), (off_t{4} << 30) + 10), 0);  // sparse
         Vars::Prefs().Set("MaxScanSize", int32_t{100000});
       },
       "Incoming", "SKIPPED: Message size limit (97.65625k) exceded on message data-over-4-GiB"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Vars::Prefs().Set("MaxScanSize", int32_t{0});
    const fs::path item = Received() / c.name;
    c.place(*this, item);
    if (HasFatalFailure()) return;
    WriteMessage(Received(), std::string("next-") + c.name);
    const int32_t received = Counts::ReceivedTotal;

    for (int cycle = 0; cycle < 3 && !Names(Received()).empty(); ++cycle) ASSERT_TRUE(intake.Cycle());
    EXPECT_TRUE(Names(Received()).empty());
    EXPECT_TRUE(Names(Folders::QVTempFolder()).empty());
    EXPECT_EQ(Counts::ReceivedTotal, received + 2);

    const fs::path next = Folders::IncomingMailFolder() / (std::string("next-") + c.name);
    EXPECT_EQ(ReadText(next), kPlainMessage) << "the next message is delivered";
    const std::string keptAs = *c.keptAs ? c.keptAs : c.name;
    const fs::path ended = std::string(c.ends) == "Corrupted" ? Folders::CorruptedMailFolder() / keptAs
                                                                : Folders::IncomingMailFolder() / c.name;
    EXPECT_NE(platform::InspectItem(ended).kind, platform::ItemKind::Missing) << ended;
    const auto log = TakeLog();
    EXPECT_TRUE(Contains(log, c.logText)) << ::testing::PrintToString(log);
    // A link is moved as it is: still a link, pointing where it pointed.
    if (fs::is_symlink(fs::symlink_status(ended))) {
      EXPECT_TRUE(fs::read_symlink(ended).string().starts_with(outside.string()));
    }
    // Clean up the gigabytes at once.
    if (platform::InspectItem(ended).size > (1u << 30)) fs::remove(ended);
    if (platform::InspectItem(platform::ForkPath(ended)).size > (1u << 30)) fs::remove(platform::ForkPath(ended));
  }
  EXPECT_TRUE(testsupport::FilesHolding(home / "Quorvane Files", kSecret).empty());
  EXPECT_TRUE(testsupport::FilesHolding(Folders::IncomingMailFolder(), kSecret).empty());
  EXPECT_TRUE(platform::FolderItems(Folders::WorkingFolder()).empty());
}

TEST_F(HostileItemTest, AnItemThatCannotBeSetAsideIsLoggedOnceAndLeftAlone) {
  ASSERT_EQ(::mkfifo((Received() / "fifo").c_str(), 0600), 0);
  fs::remove_all(Folders::CorruptedMailFolder());
  ASSERT_TRUE(intake.Cycle());
  ASSERT_TRUE(intake.Cycle());
  const auto log = TakeLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.find("could not be moved") != line.npos; }),
            1);
  EXPECT_EQ(Counts::ReceivedTotal, 1);
  EXPECT_EQ(platform::InspectItem(Received() / "fifo").kind, platform::ItemKind::Fifo);
}

}  // namespace
}  // namespace intaketest
