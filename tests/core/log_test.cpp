// Tests of the log: line format, level filter, console feed and the writer.
#include <atomic>
#include <thread>

#include "core_fixture.h"
#include "platform/text.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;

class LogTest : public CoreTest {
 protected:
  // Starts the writer, waits for what is queued, stops it, returns the file.
  std::string DrainAndRead() {
    // Lines written while no writer runs stay queued. Starting and then stopping the writer writes
    // them all before the file is read.
    LogModule::StartWriter();
    LogModule::StopWriter();
    return ReadFile(LogModule::LogFilePath());
  }
};

// The time every line carries while a test leaves the fixture's clock alone, as the expectations
// below rely on.
const std::string kStamp = "2026-03-02 09:30:05";

// FormatFileEntry drops trailing blanks and line ends and splits the rest at LF, CR LF or CR. It
// indents each continuation with five TABs and ends every line with the given character. Leading
// blanks and empty inner lines are kept.
TEST(LogFormat, EntriesAreTrimmedAndContinuationLinesIndented) {
  struct Case {
    const char* entry;
    char eol;
    const char* written;
  } cases[] = {
      {"S\tfirst\nsecond\n", '\r', "S\tfirst\r\t\t\t\t\tsecond\r"},
      {"S\tfirst\nsecond\n", '\n', "S\tfirst\n\t\t\t\t\tsecond\n"},
      {"S\ta\r\nb\rc", '\r', "S\ta\r\t\t\t\t\tb\r\t\t\t\t\tc\r"},
      {"S\tone line", '\n', "S\tone line\n"},
      {"S\t  padded \t\r\n\r\n", '\r', "S\t  padded\r"},
      {"S\ta\n\nb", '\n', "S\ta\n\t\t\t\t\t\n\t\t\t\t\tb\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogModule::FormatFileEntry(c.entry, c.eol), c.written) << c.entry;
  }
}

TEST_F(LogTest, NewFileBeginsWithTheOpeningLineAndKeepsCallOrder) {
  LogEverything(13);
  LogModule::WriteLog(1, "first\nsecond\n");
  clock.Advance(std::chrono::seconds(2));
  LogModule::WriteLog(2, "third");
  // The writer has not run yet, so the opening line gets the first queued line's time, 09:30:05,
  // rather than the time of writing. "third" keeps 09:30:07.
  clock.Advance(std::chrono::seconds(3));  // written later: the opening line takes the first line's time
  EXPECT_EQ(DrainAndRead(), kStamp + "\t-- START OF LOG --\r" + kStamp +
                                "\tfirst\r\t\t\t\t\tsecond\r2026-03-02 09:30:07\tthird\r");
}

TEST_F(LogTest, LineEndingFollowsThePreferenceAndDefaultsToLF) {
  LogEverything(13);
  LogModule::WriteLog(1, "cr line");
  EXPECT_EQ(DrainAndRead(), kStamp + "\t-- START OF LOG --\r" + kStamp + "\tcr line\r");

  // Removing the file makes the next write open a new one, so the second expectation starts with
  // its own start line.
  fs::remove(LogModule::LogFilePath());
  // Without the preference, lines end in LF, and writing then stores 10 as the preference.
  Vars::Prefs().Remove("Log_Line_Endings");
  LogModule::WriteLog(1, "lf line");
  EXPECT_EQ(DrainAndRead(), kStamp + "\t-- START OF LOG --\n" + kStamp + "\tlf line\n");
  EXPECT_EQ(Vars::Prefs().Get("Log_Line_Endings"), PrefValue(int32_t{10}));
}

// A fresh installation's log ends its lines with LF; a preferences file that
// stores CR keeps it.
TEST_F(LogTest, FreshLogEndsLinesWithLFAndAStoredCRIsKept) {
  struct Case {
    const char* name;
    const char* prefsLine;  // "" for no preferences file
    const char* eol;
  } cases[] = {
      {"no preferences file", "", "\n"},
      {"a file without the key", "Logging_Level\t3\n", "\n"},
      {"a file that stores 13", "Logging_Level\t3\nLog_Line_Endings\t13\n", "\r"},
      {"a file that stores 10", "Logging_Level\t3\nLog_Line_Endings\t10\n", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vars::Prefs().Clear();
    fs::remove(LogModule::LogFilePath());
    fs::remove(PrefsPath());
    if (*c.prefsLine != '\0') {
      // The case's line is parsed in and saved. The dictionary is then cleared, so OpenPrefs reads
      // only what the file holds.
      Vars::Prefs().Set("Logging_Level", "3");
      Setup::ParsePrefsText(c.prefsLine, Vars::Prefs());
      ASSERT_TRUE(Setup::SavePrefs());
      Vars::Prefs().Clear();
      // Drops whatever was queued while saving, so the file holds just the start line and the one
      // line.
      LogModule::DiscardPending();
    }
    Setup::OpenPrefs();
    LogModule::WriteLog(1, "a line");
    const std::string eol = c.eol;
    EXPECT_EQ(DrainAndRead(), kStamp + "\t-- START OF LOG --" + eol + kStamp + "\ta line" + eol);
  }
}

// Control characters of outside text never reach the file or the console as
// they are: a terminal showing the log cannot be steered by a sender.
TEST_F(LogTest, ControlCharactersOfOutsideTextAreEscaped) {
  LogEverything(10);
  Vars::Prefs().Set("logWindow_open", true);
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"subject \x1B[2J\x1B[1Aerased", "subject \\x1B[2J\\x1B[1Aerased"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"back\bspace and bell\a", "back\\x08space and bell\\x07"},
      {"del\x7F", "del\\x7F"},
      {"line\xE2\x80\xA8sep and para\xE2\x80\xA9sep", "line\\u2028sep and para\\u2029sep"},
      {"c1 byte \x9B" "31m and c1 char \xC2\x9B" "0m", "c1 byte \\x9B31m and c1 char \\u009B0m"},
      {"kept: \xC3\xBC \xE2\x80\x94 \xF0\x9F\x93\xA7 \xFF tab\there", "kept: \xC3\xBC \xE2\x80\x94 \xF0\x9F\x93\xA7 \xFF tab\there"},
      {"two\nlines", "two\n\t\t\t\t\tlines"},
      {"From: evil\xE2\x80\xAEgro.elpmaxe@ecnanif", "From: evil\\u202Egro.elpmaxe@ecnanif"},
  };
  std::string expected = kStamp + "\t-- START OF LOG --\n";
  for (const Case& c : cases) {
    LogModule::WriteLog(1, c.text);
    expected += kStamp + "\t" + c.written + "\n";
  }
  EXPECT_EQ(DrainAndRead(), expected);
  const std::vector<std::string> rows = console->Rows();
  // One console row per case, escaped the same way as the file.
  ASSERT_EQ(rows.size(), std::size(cases));
  EXPECT_EQ(rows[0], kStamp + "\tsubject \\x1B[2J\\x1B[1Aerased");
  EXPECT_EQ(rows[4], kStamp + "\tline\\u2028sep and para\\u2029sep");

  fs::remove(LogModule::LogFilePath());
  // WriteLogNow escapes too, though it goes straight to the file.
  LogModule::WriteLogNow(1, "now \x1B]0;title\x07");
  EXPECT_EQ(ReadFile(LogModule::LogFilePath()), kStamp + "\tnow \\x1B]0;title\\x07\n");
}

TEST_F(LogTest, DeletedFileIsRecreatedWithTheOpeningLineFirst) {
  LogEverything(10);
  LogModule::StartWriter();
  LogModule::WriteLog(1, "before");
  LogModule::Flush();
  // The file is deleted while the writer runs. The next line must recreate it with a start line
  // stamped at the new time, 09:31:05.
  fs::remove(LogModule::LogFilePath());
  clock.Advance(std::chrono::minutes(1));
  LogModule::WriteLog(1, "after");
  LogModule::StopWriter();
  EXPECT_EQ(ReadFile(LogModule::LogFilePath()),
            "2026-03-02 09:31:05\t-- START OF LOG --\n2026-03-02 09:31:05\tafter\n");
}

TEST_F(LogTest, LevelFilterAndConsoleFeed) {
  // A line reaches the file when its level is at most Logging_Level and that level is above 0. It
  // reaches the console when the console is open and its level is 1 or 2, whatever Logging_Level
  // says.
  struct Case {
    int32_t loggingLevel;
    bool consoleOpen;
    int32_t level;
    bool inFile;
    bool onConsole;
  } cases[] = {
      {0, true, 1, false, true},  {0, true, 2, false, true},   {0, true, 3, false, false},
      {2, true, 2, true, true},   {2, true, 3, false, false},  {3, true, 3, true, false},
      {1, true, 2, false, true},  {1, false, 1, true, false},  {3, false, 2, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string text = "line " + std::to_string(++n);
    SCOPED_TRACE(text);
    Vars::Prefs().Set("Logging_Level", c.loggingLevel);
    Vars::Prefs().Set("logWindow_open", c.consoleOpen);
    const size_t rowsBefore = console->Rows().size();
    LogModule::WriteLog(c.level, text);
    // With no writer running, a line that passed the filter stays queued, so PendingLines shows
    // whether it was taken. DiscardPending clears it for the next case.
    EXPECT_EQ(LogModule::PendingLines(), c.inFile ? 1u : 0u);
    LogModule::DiscardPending();
    const std::vector<std::string> rows = console->Rows();
    ASSERT_EQ(rows.size(), rowsBefore + (c.onConsole ? 1 : 0));
    if (c.onConsole) {
      EXPECT_EQ(rows.back(), kStamp + "\t" + text);
    }
  }
  // A console row keeps the text untrimmed.
  Vars::Prefs().Set("logWindow_open", "True");  // as loaded from the file
  LogModule::WriteLog(1, " two\nlines\n");
  EXPECT_EQ(console->Rows().back(), kStamp + "\t two\nlines\n");
}

TEST_F(LogTest, LevelZeroCreatesNoFile) {
  // With Logging_Level 0 nothing is queued, so starting and stopping the writer does not even
  // create the file.
  Vars::Prefs().Set("Logging_Level", int32_t{0});
  LogModule::WriteLog(1, "not written");
  LogModule::StartWriter();
  LogModule::StopWriter();
  EXPECT_FALSE(fs::exists(LogModule::LogFilePath()));
}

TEST_F(LogTest, WriteLogNowWritesAtOnceWithPlainLineEnds) {
  LogEverything(13);
  // WriteLogNow writes at once with no start line and follows the level filter. Each line of a
  // multi-line entry gets the line end but no indent.
  LogModule::WriteLogNow(1, "-- END OF LOG --");
  LogModule::WriteLogNow(1, "a\nb");
  LogModule::WriteLogNow(3, "detail");
  Vars::Prefs().Set("Logging_Level", int32_t{2});
  LogModule::WriteLogNow(3, "filtered");
  EXPECT_EQ(ReadFile(LogModule::LogFilePath()),
            kStamp + "\t-- END OF LOG --\r" + kStamp + "\ta\rb\r" + kStamp + "\tdetail\r");
}

TEST_F(LogTest, LinesThatCannotReachTheFileGoToStandardError) {
  LogEverything(10);
  // Without the logs folder the writer cannot open the file, so the queued line must come out on
  // standard error, stamped and LF-ended.
  fs::remove_all(Folders::LogsFolder());
  LogModule::WriteLog(1, "kept somewhere");
  testing::internal::CaptureStderr();
  LogModule::StartWriter();
  LogModule::StopWriter();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(kStamp + "\tkept somewhere\n"), std::string::npos) << err;
}

TEST_F(LogTest, ArchiveHoldingTheFileLockDelaysLinesToTheNextFile) {
  LogEverything(10);
  LogModule::StartWriter();
  LogModule::WriteLog(1, "old file");
  LogModule::Flush();
  {
    // Holding the lock plays the part of a rotation: the queued line cannot be written, the end
    // line goes straight into the old file, and that file is renamed away. After release, the
    // waiting line opens a new file.
    std::lock_guard hold(LogModule::LogFileLock());
    LogModule::WriteLog(1, "during rotation");
    LogModule::WriteLogNow(1, "-- END OF LOG --");
    fs::rename(LogModule::LogFilePath(), Folders::LogsFolder() / "2026-03-02.log");
  }
  LogModule::StopWriter();
  EXPECT_EQ(ReadFile(Folders::LogsFolder() / "2026-03-02.log"),
            kStamp + "\t-- START OF LOG --\n" + kStamp + "\told file\n" + kStamp + "\t-- END OF LOG --\n");
  EXPECT_EQ(ReadFile(LogModule::LogFilePath()),
            kStamp + "\t-- START OF LOG --\n" + kStamp + "\tduring rotation\n");
}

// Several threads log and count at once while the writer drains; every line
// arrives once, each thread's lines in order, and no count is lost.
TEST_F(LogTest, StressLoggingAndCountingFromManyThreads) {
  LogEverything(10);
  Vars::Prefs().Set("logWindow_open", true);
  constexpr int kThreads = 6;
  constexpr int kLines = 2000;
  LogModule::StartWriter();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        // Levels cycle 1, 2, 3; all of them reach the file, since every level is logged.
        LogModule::WriteLog(1 + i % 3, "T" + std::to_string(t) + " " + std::to_string(i));
        // The counters, the queue and the preferences are changed from every thread at once while
        // the writer drains.
        ++Counts::ReceivedTotal;
        Vars::VirusQueue.Append(nullptr);
        ++Counts::VirusQueuedTotal;
        if (i % 100 == 0) Vars::Prefs().Set("last_archive", int32_t{i});
      }
    });
  }
  std::thread display([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) (void)Counts::CurrentTexts();  // the display refresher
  });
  std::thread consumer([&] {  // a dispatcher taking from the queue
    int taken = 0;
    // Takes exactly as many entries as the producers add. The queue and VirusQueuedTotal both end
    // at zero only if no update is lost.
    while (taken < kThreads * kLines) {
      if (Vars::VirusQueue.Empty()) {
        std::this_thread::yield();
        continue;
      }
      Vars::VirusQueue.TakeFirst();
      --Counts::VirusQueuedTotal;
      ++taken;
    }
  });
  go = true;
  for (auto& thread : threads) thread.join();
  display.join();
  consumer.join();
  LogModule::StopWriter();

  EXPECT_EQ(Counts::ReceivedTotal.load(), kThreads * kLines);
  EXPECT_EQ(Counts::VirusQueuedTotal.load(), 0);
  EXPECT_TRUE(Vars::VirusQueue.Empty());
  const std::string log = ReadFile(LogModule::LogFilePath());
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (const std::string& line : platform::Split(log, "\n")) {
    if (line.empty() || line.find("-- START OF LOG --") != std::string::npos) continue;
    ++lines;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    // tab + 2 skips the TAB and the "T"; stoi stops at the following space.
    const int t = std::stoi(line.substr(tab + 2));
    const int i = std::stoi(line.substr(line.find(' ', tab) + 1));
    // Each thread's numbers must come in the order 0, 1, 2 and so on, with none missing or
    // repeated.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
  // Levels 1 and 2 went to the console: two lines of every three.
  const size_t consoleLines = console->Rows().size();
  // Per thread, i % 3 == 2 holds 666 times in 0..1999, leaving 1334 lines of levels 1 and 2. Six
  // threads give 8004 console rows.
  EXPECT_EQ(consoleLines, static_cast<size_t>(kThreads * (kLines - kLines / 3)));
}

}  // namespace
}  // namespace coretest
