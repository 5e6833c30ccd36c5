// log_archive_test.cpp - the nightly rotation, gzip and the log mail.
#include "core/log_archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "mail_fixture.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;

class LogArchiveTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // The clock's last field is 61 and last_archive is set to 60 below. Every rotation test
    // expects archiveLog to store 61, whether the rotation finishes or is refused.
    clock.Set(platform::LocalDateTime{2026, 3, 2, 0, 0, 0, 61});
    // The 13 passed here makes log lines end in CR, which is why the expected file texts below end
    // their lines with "\r".
    LogEverything(13);
    Vars::Prefs().Set("last_archive", int32_t{60});
    Vars::Prefs().Set("email_logs", false);
  }

  static fs::path Logs(const std::string& name) { return Folders::LogsFolder() / name; }

  // Runs the system gzip to decompress to standard output. The output is returned even when gzip
  // fails, so the caller's comparison still shows what came back beside the failed exit status.
  static std::string Gunzip(const fs::path& file) {
    const platform::ProcessResult run = platform::RunProcess({"gzip", "-dc", file.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    return run.output;
  }

  // gzip -t only tests integrity, so this tells a well-formed gzip stream from a file that merely
  // has the .gz name.
  static bool GzipAccepts(const fs::path& file) { return platform::RunProcess({"gzip", "-t", file.string()}).exitStatus == 0; }

  /// Regular files directly in the data root (scratch files left behind).
  static std::vector<fs::path> FilesInDataRoot() {
    std::vector<fs::path> files;
    // Only the top level is listed and folders are skipped. An empty result means no scratch copy
    // was left beside the subfolders.
    for (const auto& entry : fs::directory_iterator(Folders::ApplicationDocsFolder())) {
      if (!entry.is_directory()) files.push_back(entry.path());
    }
    return files;
  }

  /// Writes the lines through the log writer and waits until they are in the file.
  static void LogAndFlush(const std::vector<std::string>& lines) {
    // Starting the writer first sends the lines through the queue as in normal running. Flush
    // returns only once they are in the file, so a following ReadFile sees them all.
    LogModule::StartWriter();
    for (const std::string& line : lines) LogModule::WriteLog(1, line);
    LogModule::Flush();
  }
};

TEST_F(LogArchiveTest, RotationArchivesMailsAndRestartsTheLog) {
  Vars::Prefs().Set("email_logs", true);
  LogAndFlush({"INFECTED: one", "INFECTED: two infected: three", "ACTION: New ClamAV database installed: daily.cld",
               "HAM(1.0/5.0): clean"});
  // Read after the flush, so it holds the start line and the four lines. The archive must be
  // exactly this plus the end line.
  const std::string before = ReadFile(LogModule::LogFilePath());

  LogModule::archiveLog();

  const fs::path archive = Logs("2026-03-02.log.gz");
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_TRUE(GzipAccepts(archive));
  // The end line carries the clock's time and a CR like every other line. Nothing else is added or
  // lost between the live file and the compressed one.
  EXPECT_EQ(Gunzip(archive), before + "2026-03-02 00:00:00\t-- END OF LOG --\r");
  // Neither the uncompressed dated copy nor the live log survives the rotation; the log is
  // recreated only by the next write.
  EXPECT_FALSE(fs::exists(Logs("2026-03-02.log")));
  EXPECT_FALSE(fs::exists(LogModule::LogFilePath()));
  EXPECT_EQ(Vars::Prefs().GetInt("last_archive"), 61);

  const fs::path mail = OnlyMail();
  const auto envelope = ReadEnvelope(mail);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->sender, "admin@example.test");
  EXPECT_EQ(envelope->recipients, std::vector<std::string>{"admin@example.test"});
  EXPECT_NE(ReadFile(mail).find("\r\nSubject: [Quorvane] Log\r\n"), std::string::npos);
  const ParsedMail parsed = ParseMime(mail);
  EXPECT_EQ(parsed.defects, "DEFECTS 0");
  ASSERT_EQ(parsed.parts.size(), 3u);
  // Two INFECTED lines holding three occurrences give 3 viruses, the database line gives 1 update,
  // and the HAM line counts as nothing.
  EXPECT_EQ(parsed.parts[1].payload,
            "Quorvane Log Summary:\n     Viruses Found: 3\n     Suspicious Emails: 0\n"
            "     Database Updates: 1\n\n     Spam Emails: 0\n     Spamtraps Triggered: 0\n\n");
  EXPECT_EQ(parsed.parts[2].filename, "2026-03-02.log.gz");
  EXPECT_EQ(parsed.parts[2].payload, ReadFile(archive));
  EXPECT_TRUE(FilesInDataRoot().empty());

  // One second later the first new line opens a fresh file whose start line takes that line's
  // time, 00:00:01.
  clock.Advance(std::chrono::seconds(1));
  LogAndFlush({"first line of the day"});
  EXPECT_EQ(ReadFile(LogModule::LogFilePath()),
            "2026-03-02 00:00:01\t-- START OF LOG --\r2026-03-02 00:00:01\tfirst line of the day\r");
}

TEST_F(LogArchiveTest, WithoutMailOrWithoutLog) {
  struct Case {
    const char* name;
    bool log;
    bool archived;
  };
  // The first case has a log but mail turned off, so only the archive appears. The second has no
  // log, so nothing is archived. In both cases last_archive still moves to 61.
  const Case cases[] = {{"email_logs false", true, true}, {"no log at midnight", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty logs folder, so an earlier case's archive cannot make this
    // one refuse to rotate.
    fs::remove_all(Folders::LogsFolder());
    fs::create_directory(Folders::LogsFolder());
    Vars::Prefs().Set("last_archive", int32_t{60});
    if (c.log) LogAndFlush({"a line"});
    LogModule::StopWriter();

    LogModule::archiveLog();

    EXPECT_EQ(fs::exists(Logs("2026-03-02.log.gz")), c.archived);
    EXPECT_FALSE(fs::exists(Logs("2026-03-02.log")));
    EXPECT_FALSE(fs::exists(LogModule::LogFilePath()));
    EXPECT_TRUE(IncomingMails().empty());
    EXPECT_EQ(Vars::Prefs().GetInt("last_archive"), 61);
  }
}

TEST_F(LogArchiveTest, ExistingArchiveIsNeverReplaced) {
  // Either the plain dated name or its .gz form blocks the rotation.
  for (const char* taken : {"2026-03-02.log", "2026-03-02.log.gz"}) {
    SCOPED_TRACE(taken);
    fs::remove_all(Folders::LogsFolder());
    fs::create_directory(Folders::LogsFolder());
    WriteFile(Logs(taken), "earlier archive");
    WriteFile(LogModule::LogFilePath(), "today's log\r");

    LogModule::archiveLog();

    // The earlier archive and today's log are both left byte for byte, while last_archive is still
    // set to 61.
    EXPECT_EQ(ReadFile(Logs(taken)), "earlier archive");
    EXPECT_EQ(ReadFile(LogModule::LogFilePath()), "today's log\r");
    EXPECT_EQ(Vars::Prefs().GetInt("last_archive"), 61);
  }
  // Two rows, one per case: the message names the .log file even when the .gz name was the one
  // taken.
  EXPECT_EQ(ConsoleRowsWith("ERROR: The log archive 2026-03-02.log already exists").size(), 2u);
}

TEST_F(LogArchiveTest, LinesLoggedDuringTheRotationAreKeptWhole) {
  Vars::Prefs().Set("email_logs", true);
  LogAndFlush({"before the rotation"});
  // The logger runs from before the rotation until after it.
  std::atomic<bool> rotated{false};
  std::atomic<int> logged{0};
  std::thread logger([&] {
    // The loop variable counts only once rotated is true, so the thread keeps logging through the
    // whole rotation and stops 50 lines after it.
    for (int after = 0; after < 50; after += rotated ? 1 : 0) {
      LogModule::WriteLog(3, "line " + std::to_string(logged) + " with some text to make batches larger");
      ++logged;
    }
  });
  while (logged < 20) std::this_thread::yield();
  LogModule::archiveLog();
  rotated = true;
  logger.join();
  LogModule::Flush();

  const std::string archived = Gunzip(Logs("2026-03-02.log.gz"));
  const std::string current = ReadFile(LogModule::LogFilePath());
  EXPECT_TRUE(archived.ends_with("\t-- END OF LOG --\r"));
  EXPECT_TRUE(current.starts_with("2026-03-02 00:00:00\t-- START OF LOG --\r"));
  std::multiset<std::string> seen;
  for (const std::string* text : {&archived, &current}) {
    for (const std::string& line : platform::Split(*text, "\r")) {
      if (line.empty()) continue;
      // The clock never moves here, so every line carries the same 19-character stamp; substr(20)
      // drops it and the TAB.
      ASSERT_TRUE(line.starts_with("2026-03-02 00:00:00\t")) << line;
      seen.insert(line.substr(20));
    }
  }
  // Each logged line must appear exactly once over both files: none lost, doubled or cut at the
  // rotation.
  for (int i = 0; i < logged; ++i) {
    ASSERT_EQ(seen.count("line " + std::to_string(i) + " with some text to make batches larger"), 1u) << i;
  }
  // Besides: "before the rotation", the end line and the start line of each file.
  EXPECT_EQ(seen.size(), logged + 4u);
}

TEST_F(LogArchiveTest, LogSummaryCountsEveryOccurrenceIgnoringCase) {
  struct Case {
    const char* log;
    const char* counts;  // viruses, suspicious, updates, spam, spamtraps
  };
  // In the third case, spam is 2 from the two SPAM( lines in either letter case. SPAMTRAP adds
  // only to the spamtraps count, and HAM adds to none.
  const Case cases[] = {
      {"", "00000"},
      {"INFECTED: a\rinfected: b INFECTED: c\rACTION: New ClamAV database installed: main.cvd", "30100"},
      {"SPAM(9.0/5.0): x\rspam(7/5)\rSPAMTRAP: y\rSUSPICIOUS: z\rHAM(0/5)", "01021"},
  };
  for (const Case& c : cases) {
    // Each digit of counts is pasted in as one character, so a case can only hold counts 0 to 9.
    // The summary returned here ends its lines in CR LF.
    const std::string want = std::string("Quorvane Log Summary:\r\n     Viruses Found: ") + c.counts[0] +
                             "\r\n     Suspicious Emails: " + c.counts[1] + "\r\n     Database Updates: " +
                             c.counts[2] + "\r\n\r\n     Spam Emails: " + c.counts[3] +
                             "\r\n     Spamtraps Triggered: " + c.counts[4] + "\r\n";
    EXPECT_EQ(LogModule::LogSummary(c.log), want) << c.log;
  }
}

TEST_F(LogArchiveTest, MailingTheCurrentLogLeavesItInPlace) {
  const std::string log = "2026-03-02 00:00:00\tINFECTED: x\r";
  WriteFile(LogModule::LogFilePath(), log);
  // Scratch copies left by a run that ended in the middle of a mail.
  WriteFile(Folders::ApplicationDocsFolder() / "Quorvane.log", "stale");
  WriteFile(Folders::ApplicationDocsFolder() / "Quorvane.log.gz", "stale");

  LogModule::emailLog(LogModule::kLogFileName, true);

  EXPECT_EQ(ReadFile(LogModule::LogFilePath()), log);
  EXPECT_TRUE(FilesInDataRoot().empty());
  const ParsedMail parsed = ParseMime(OnlyMail());
  ASSERT_EQ(parsed.parts.size(), 3u);
  EXPECT_EQ(parsed.parts[2].filename, "Quorvane.log.gz");
  const fs::path received = home / "received.gz";
  WriteFile(received, parsed.parts[2].payload);
  EXPECT_EQ(Gunzip(received), log);

  // A log that does not exist sends nothing, so the count stays at the one mail above.
  LogModule::emailLog("missing.log", true);
  EXPECT_EQ(IncomingMails().size(), 1u);
}

TEST_F(LogArchiveTest, CompressLog) {
  std::string large;
  uint32_t seed = 1;
  // A linear congruential sequence, keeping only its top byte, gives 3 MiB that deflate barely
  // shrinks, so compression runs many rounds.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) {  // incompressible: many deflate rounds
    seed = seed * 1103515245 + 12345;
    large.push_back(static_cast<char>(seed >> 24));
  }
  struct Case {
    std::string content;
    bool deleteFile;
  };
  // The empty file is kept to show CompressLog leaves its source when asked; the other two are
  // deleted after compressing.
  const Case cases[] = {{"", false}, {"a log line\r", true}, {large, true}};
  for (const Case& c : cases) {
    const fs::path file = Logs("2026-03-01.log");  // its path holds blanks
    fs::remove(Logs("2026-03-01.log.gz"));
    WriteFile(file, c.content);
    const auto compressed = LogModule::CompressLog(file, c.deleteFile);
    ASSERT_EQ(compressed, Logs("2026-03-01.log.gz"));
    EXPECT_TRUE(GzipAccepts(*compressed));
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print the 3 MiB strings.
    EXPECT_TRUE(Gunzip(*compressed) == c.content);
    EXPECT_EQ(fs::exists(file), !c.deleteFile);
  }

  WriteFile(Logs("2026-03-01.log"), "new");
  WriteFile(Logs("2026-03-01.log.gz"), "old");
  // When the .gz already exists, CompressLog returns an empty result, touches neither file and
  // logs one error.
  EXPECT_FALSE(LogModule::CompressLog(Logs("2026-03-01.log"), true));
  EXPECT_EQ(ReadFile(Logs("2026-03-01.log")), "new");
  EXPECT_EQ(ReadFile(Logs("2026-03-01.log.gz")), "old");
  EXPECT_EQ(ConsoleRowsWith("ERROR: Cannot write ").size(), 1u);
}

}  // namespace
}  // namespace coretest
