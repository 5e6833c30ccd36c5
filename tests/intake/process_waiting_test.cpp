// The intake thread's cycle: pauses, batches, hidden entries, failed moves and
// the nightly trigger. Cycles run on the test thread with a manual clock, so
// every pause shows as clock time.
#include <gmock/gmock.h>

#include "core/services.h"
#include "intake/message_module.h"
#include "intake/process_waiting.h"
#include "platform/fork_store.h"
#include "intake_fixture.h"

namespace intaketest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Scanning is switched off for every test here, so the cycles hand files on without virus or spam
// checks.
class CycleTest : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    Vars::Prefs().Set("Virus_Scanning", "Off");
    Vars::Prefs().Set("Spam_Scanning", "Off");
  }

  /// Runs one cycle and returns the milliseconds it paused.
  int64_t TimedCycle() {
    // The clock counts 60 ticks a second; 60 ticks convert to 1000 ms. The unsigned subtraction is
    // done before widening, so a counter that wraps still gives the right difference.
    const uint32_t before = clock.Ticks();
    EXPECT_TRUE(intake.Cycle());
    return static_cast<int64_t>(clock.Ticks() - before) * 1000 / 60;
  }

  // Received Mail is the folder that the cycle reads new files from.
  fs::path Received() const { return Folders::QVIncomingFolder(); }

  ProcessWaiting intake;
};

TEST_F(CycleTest, EmptyFolderPausesAndLeavesTheListsAlone) {
  // An empty folder costs one 1000 ms idle pause and writes no list files.
  EXPECT_EQ(TimedCycle(), 1000);
  EXPECT_THAT(Names(Folders::ListsFolder()), IsEmpty());
}

TEST_F(CycleTest, HiddenEntryIsDeletedAfterTheListsAreUpdated) {
  // A dot-named entry costs a 100 ms pause and is deleted. It is not counted as received, yet the
  // five list files are written before the idle pause.
  ASSERT_TRUE(platform::WriteFileAtomic(Received() / ".hidden", "x"));
  EXPECT_EQ(TimedCycle(), 100 + 1000);
  EXPECT_FALSE(fs::exists(Received() / ".hidden"));
  EXPECT_EQ(Names(Folders::ListsFolder()).size(), 5u);
  EXPECT_EQ(Counts::ReceivedTotal, 0);
}

TEST_F(CycleTest, SixtyFilesTakeTwoCyclesOfAtMostFifty) {
  for (int i = 0; i < 60; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "m%02d", i);
    WriteMessage(Received(), name);
  }
  // Fifty files at 100 + 100 ms each make 10000 ms. The idle pause is skipped because ten files
  // are still waiting, and the first of those is m50.
  EXPECT_EQ(TimedCycle(), 50 * (100 + 100));  // no idle pause: files still wait
  EXPECT_EQ(Names(Received()).size(), 10u);
  EXPECT_EQ(Names(Received()).front(), "m50");
  const auto log = TakeLog();
  std::vector<std::string> released;
  for (const auto& line : log) {
    if (line.ends_with(" released.")) released.push_back(line);
  }
  ASSERT_EQ(released.size(), 50u);
  EXPECT_EQ(released.front(), "Message object m49 released.");  // highest position first
  EXPECT_EQ(released.back(), "Message object m00 released.");

  // The last ten files cost 10 × 200 = 2000 ms, plus 1000 ms of idle pause, because the folder is
  // now empty.
  EXPECT_EQ(TimedCycle(), 10 * (100 + 100) + 1000);
  EXPECT_THAT(Names(Received()), IsEmpty());
  EXPECT_EQ(Names(Folders::IncomingMailFolder()).size(), 60u);
  EXPECT_EQ(Counts::ReceivedTotal, 60);
  EXPECT_EQ(Counts::DeliveredTotal, 60);
  EXPECT_THAT(Names(Folders::QVTempFolder()), IsEmpty());
}

// A name already taken in Temp blocks the move, so the received file stays in Received Mail and
// neither copy is changed. The other file is still delivered.
TEST_F(CycleTest, FileThatCannotMoveIntoTempStaysAndIsTriedWithoutSpinning) {
  WriteMessage(Received(), "dup", "Subject: the received one\r\n\r\n");
  WriteMessage(Received(), "ok");
  WriteMessage(Folders::QVTempFolder(), "dup", "Subject: still in flight\r\n\r\n");

  EXPECT_EQ(TimedCycle(), 100 + 200 + 1000);  // only the stuck file is left: idle pause
  EXPECT_TRUE(fs::exists(Folders::IncomingMailFolder() / "ok"));
  EXPECT_EQ(ReadText(Received() / "dup"), "Subject: the received one\r\n\r\n");
  EXPECT_EQ(ReadText(Folders::QVTempFolder() / "dup"), "Subject: still in flight\r\n\r\n");
  EXPECT_FALSE(fs::exists(Folders::IncomingMailFolder() / "dup"));
  EXPECT_EQ(Counts::ReceivedTotal, 1);

  // On the next cycle the stuck file costs nothing beyond the idle pause, and the error line is
  // logged once across both cycles.
  EXPECT_EQ(TimedCycle(), 1000);
  const auto log = TakeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "ERROR: Message file dup could not be moved from Received Mail to Temp; it stays in "
                       "Received Mail"),
            1);

  // Once the Temp copy is gone, the next cycle moves the waiting file and delivers it with its own
  // content.
  ASSERT_TRUE(platform::DeleteFileAndFork(Folders::QVTempFolder() / "dup"));
  TimedCycle();
  EXPECT_EQ(ReadText(Folders::IncomingMailFolder() / "dup"), "Subject: the received one\r\n\r\n");
  EXPECT_THAT(Names(Received()), IsEmpty());
}

TEST_F(CycleTest, AHandBackThatFailedIsTriedAgainUntilItIsMadeAndLoggedOnce) {
  // "Incoming Mail" is out of reach for a while (gone; as root no mode keeps
  // the program out), then back.
  const fs::path incoming = Folders::IncomingMailFolder();
  // Renaming Incoming Mail away makes every hand-over fail until it is renamed back.
  const fs::path away = home / "server" / "away";
  ASSERT_EQ(::rename(incoming.c_str(), away.c_str()), 0);
  WriteMessage(Received(), "late");
  TimedCycle();
  EXPECT_TRUE(fs::exists(Folders::QVTempFolder() / "late"));
  // The file has left Received Mail for Temp, but its hand-over to Incoming Mail is still pending.
  EXPECT_EQ(MessageModule::PendingHandOvers(), 1u);
  for (int i = 0; i < 5; ++i) TimedCycle();  // failing all the while
  EXPECT_EQ(Counts::DeliveredTotal, 0);

  ASSERT_EQ(::rename(away.c_str(), incoming.c_str()), 0);
  // The loop stops as soon as nothing is pending; the 70 cycles are only a bound.
  for (int i = 0; i < 70 && MessageModule::PendingHandOvers() > 0; ++i) TimedCycle();
  EXPECT_EQ(MessageModule::PendingHandOvers(), 0u);
  EXPECT_EQ(ReadText(incoming / "late"), kPlainMessage);
  EXPECT_TRUE(fs::exists(platform::ForkPath(incoming / "late")));
  EXPECT_THAT(Names(Folders::QVTempFolder()), IsEmpty());
  EXPECT_EQ(Counts::SkippedTotal, 1);
  EXPECT_EQ(Counts::DeliveredTotal, 1);
  const auto log = TakeLog();
  // The whole run of failures yields one ERROR line, and the success yields one INFO line.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.starts_with("ERROR: Message file late"); }),
            1)
      << "one line for the whole run of failures";
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) {
                            return line.starts_with("INFO: Message file late was moved to Incoming Mail on attempt ");
                          }),
            1);
}

// The archive and then the maintenance hook run only when logging is on, in any case, at 00:00,
// and when last_archive is before today. The archive sets last_archive to today first, so the hook
// sees 62.
TEST_F(CycleTest, NightlyArchiveAndMaintenance) {
  struct Case {
    const char* name;
    const char* logging;
    int lastArchiveOffset;  // added to today's day of the year
    int hour, minute;
    bool runs;
  };
  const Case cases[] = {
      {"just after midnight", "On", -1, 0, 0, true},
      {"switch read without case", "on", -1, 0, 0, true},
      {"logging off", "Off", -1, 0, 0, false},
      {"already archived today", "On", 0, 0, 0, false},
      {"a minute late", "On", -1, 0, 1, false},
      {"before midnight", "On", -1, 23, 59, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last field is the day of the year: March 3 of 2026 is 31 + 28 + 3 = 62.
    const platform::LocalDateTime night{2026, 3, 3, c.hour, c.minute, 30, 62};
    clock.Set(night);
    Vars::Prefs().Set("Logging", c.logging);
    Vars::Prefs().Set("last_archive", int32_t{62 + c.lastArchiveOffset});
    std::vector<int32_t> archiveSeenByMaintenance;
    Services::DailyMaintenance.Set(
        [&] { archiveSeenByMaintenance.push_back(Vars::Prefs().GetInt("last_archive")); });

    intake.Cycle();
    intake.Cycle();  // later in the same minute: never twice

    // The hook is cleared because it captures a vector that goes away at the end of this
    // iteration.
    Services::DailyMaintenance.Set(nullptr);
    if (c.runs) {
      EXPECT_THAT(archiveSeenByMaintenance, ElementsAre(62));  // the archive ran first
    } else {
      EXPECT_THAT(archiveSeenByMaintenance, IsEmpty());
      // When the nightly run does not happen, last_archive is left at the value set for the case.
      EXPECT_EQ(Vars::Prefs().GetInt("last_archive"), 62 + c.lastArchiveOffset);
    }
  }
}

}  // namespace
}  // namespace intaketest
