// Tests of the folder tree, the counters and their display, the timers'
// settings and the service hooks.
#include <algorithm>
#include <set>

#include "core/services.h"
#include "core_fixture.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;

// Lists every item under root as a path relative to it, with folders marked by a trailing slash,
// so that one set comparison checks the whole tree at once; the root itself is never listed.
std::set<std::string> TreeBelow(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  return found;
}

class FolderTreeTest : public CoreTest {};

TEST_F(FolderTreeTest, FirstStartCreatesTheWholeTree) {
  const fs::path root = home / "Quorvane Files";
  EXPECT_EQ(Folders::ApplicationDocsFolder(), root);
  // The complete tree expected after a first start: any extra or missing file or folder fails the
  // comparison, and listing order does not matter because both sides are sets.
  const std::set<std::string> expected = {
      "Temp/", ".tempfolder/", "Mail/", "Support/", "Lists/", "SpamAssassin/",
      "SpamAssassin/Rules/", "SpamAssassin/Bayes/", "SpamAssassin/LearnSpam/",
      "SpamAssassin/.spamcache/", "SpamAssassin/.hamcache/", "SpamAssassin/LearnHam/",
      "Mail/Quarantined/", "Mail/Suspicious/", "Mail/Archived/", "Mail/Corrupted/", "Mail/Spam/",
      "Logs/", "Templates/"};
  EXPECT_EQ(TreeBelow(root), expected);
  // Only a selection of the accessors is checked, each against its place under the root.
  const std::pair<fs::path, const char*> accessors[] = {
      {Folders::QVTempFolder(), "Temp"},
      {Folders::WorkingFolder(), ".tempfolder"},
      {Folders::SupportFolder(), "Support"},
      {Folders::RulesFolder(), "SpamAssassin/Rules"},
      {Folders::LearnHamCache(), "SpamAssassin/.hamcache"},
      {Folders::CorruptedMailFolder(), "Mail/Corrupted"},
      {Folders::SpamArchiveFolder(), "Mail/Spam"},
      {Folders::LogsFolder(), "Logs"},
      {Folders::TemplatesFolder(), "Templates"},
  };
  for (const auto& [path, relative] : accessors) EXPECT_EQ(path, root / relative);
}

TEST_F(FolderTreeTest, RestartEmptiesOnlyTheWorkingFolder) {
  // Temp's message and its fork, together with the rules file, stand for state that must survive a
  // restart; only the working folder's content, nested folders included, may be cleared.
  WriteFile(Folders::QVTempFolder() / "12345", "message in flight");
  WriteFile(Folders::QVTempFolder() / "._12345", "its fork");
  WriteFile(Folders::RulesFolder() / "local.cf", "rules");
  WriteFile(Folders::WorkingFolder() / "scratch file", "x");
  fs::create_directories(Folders::WorkingFolder() / "sub dir" / "deeper");
  WriteFile(Folders::WorkingFolder() / "sub dir" / "deeper" / "f", "y");
  // A link in the scratch folder goes, but not what it points to.
  fs::create_directory_symlink(Folders::ListsFolder(), Folders::WorkingFolder() / "link");
  // This file is written to the link's target after the link exists, so its survival shows that
  // clearing removed the link without following it.
  WriteFile(Folders::ListsFolder() / "SpamTraps", "trap@example.org");

  // An empty result means every folder of the tree exists or was made.
  EXPECT_TRUE(Setup::InitializeFolderTree().empty());
  EXPECT_TRUE(fs::is_empty(Folders::WorkingFolder()));
  EXPECT_EQ(ReadFile(Folders::QVTempFolder() / "12345"), "message in flight");
  EXPECT_EQ(ReadFile(Folders::QVTempFolder() / "._12345"), "its fork");
  EXPECT_EQ(ReadFile(Folders::RulesFolder() / "local.cf"), "rules");
  EXPECT_EQ(ReadFile(Folders::ListsFolder() / "SpamTraps"), "trap@example.org");
}

TEST_F(FolderTreeTest, FoldersThatCannotBeMadeAreReported) {
  // Plain files put where Logs and the SpamAssassin folder belong make those folders fail, and
  // with SpamAssassin go its six subfolders, so 1 + 1 + 6 = 8 paths are reported.
  fs::remove_all(Folders::LogsFolder());
  WriteFile(Folders::LogsFolder(), "a file where a folder belongs");
  fs::remove_all(Folders::SAFolder());
  WriteFile(Folders::SAFolder(), "blocks six folders");
  const std::vector<fs::path> failed = Setup::InitializeFolderTree();
  EXPECT_EQ(failed.size(), 8u);
  EXPECT_NE(std::find(failed.begin(), failed.end(), Folders::LogsFolder()), failed.end());
  EXPECT_NE(std::find(failed.begin(), failed.end(), Folders::BayesFolder()), failed.end());
  // One failure does not stop the rest of the tree: Templates is still made.
  EXPECT_TRUE(fs::is_directory(Folders::TemplatesFolder()));
}

TEST_F(FolderTreeTest, MailServerFoldersAreMadeBesideTheApplication) {
  // The mail folders derive from the application's parent folder: for server/EIMS Server X, the
  // mail folder is server/Mail Folder, holding Received Mail and Incoming Mail.
  const fs::path server = home / "Applications" / "EIMS Server";
  fs::create_directories(server);
  WriteFile(server / "EIMS Server X", "app");
  EXPECT_TRUE(Folders::SetMailServer(server / "EIMS Server X"));
  EXPECT_EQ(Folders::EIMSApp(), server / "EIMS Server X");
  EXPECT_EQ(Folders::EIMSFolder(), server);
  EXPECT_EQ(Folders::MailFolder(), server / "Mail Folder");
  EXPECT_EQ(Folders::QVIncomingFolder(), server / "Mail Folder" / "Received Mail");
  EXPECT_EQ(Folders::IncomingMailFolder(), server / "Mail Folder" / "Incoming Mail");
  EXPECT_TRUE(fs::is_directory(Folders::QVIncomingFolder()));
  EXPECT_TRUE(fs::is_directory(Folders::IncomingMailFolder()));

  WriteFile(Folders::QVIncomingFolder() / "m1", "kept");  // existing folders keep their files
  EXPECT_TRUE(Folders::SetMailServer(server / "EIMS Server X"));
  EXPECT_EQ(ReadFile(Folders::QVIncomingFolder() / "m1"), "kept");

  // An application path whose folder does not exist is rejected with false.
  EXPECT_FALSE(Folders::SetMailServer(home / "no such folder" / "app"));
}

// Traced cases: 1 of 3 shows one decimal, 33.3%; a whole result drops ".0", so 1 of 4 is 25%;
// under one percent the leading zero goes, so 1 of 200 is .5%; 1 of 3000 (.033) rounds to 0% while
// 1 of 1999 (.05) rounds up to .1%; 9999 of 10000 rounds to 100%; a zero whole always gives 0%; a
// part over the whole passes 100%.
TEST(CountsPercent, MaskedToTheTenth) {
  struct Case {
    int32_t part, whole;
    const char* text;
  } cases[] = {
      {0, 0, "0%"},       {5, 0, "0%"},      {0, 10, "0%"},      {1, 3, "33.3%"},
      {3, 12, "25%"},     {1, 4, "25%"},     {1, 8, "12.5%"},    {2, 3, "66.7%"},
      {1, 200, ".5%"},    {7, 7, "100%"},    {1, 3000, "0%"},    {1, 2000, ".1%"},
      {1, 1999, ".1%"},   {999, 1000, "99.9%"}, {9999, 10000, "100%"}, {3, 2, "150%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Counts::FormatPercent(c.part, c.whole), c.text) << c.part << " of " << c.whole;
  }
}

class CountsTest : public CoreTest {};

TEST_F(CountsTest, TheTextsShowEveryCounterInItsFieldAndBothPercentages) {
  // Each counter gets a distinct value from 1 to 13 in field order, so a counter shown in the
  // wrong field is caught.
  int32_t value = 1;
  for (auto* counter : {&Counts::ReceivedTotal, &Counts::SkippedTotal, &Counts::DeliveredTotal,
                        &Counts::VirusQueuedTotal, &Counts::VirusScannedTotal, &Counts::InfectedTotal,
                        &Counts::SuspiciousTotal, &Counts::VirusSkippedTotal, &Counts::SpamQueuedTotal,
                        &Counts::SpamScannedTotal, &Counts::SpamTotal, &Counts::SpamTrapsTriggered,
                        &Counts::SpamSkippedTotal}) {
    counter->store(value++);
  }
  // The percentages are infected over virus-scanned, 6 of 5 = 120%, and spam over spam-scanned, 11
  // of 10 = 110%; suspicious and trap counts do not enter them.
  const CounterTexts expected{"1", "2", "3", "4", "5", "6", "7", "8", "120%",
                              "9", "10", "11", "12", "13", "110%"};
  EXPECT_EQ(Counts::CurrentTexts(), expected);
}

TEST_F(CountsTest, ResetKeepsTheQueueGauges) {
  Counts::ReceivedTotal = 40;
  Counts::VirusScannedTotal = 12;
  Counts::InfectedTotal = 3;
  Counts::SpamScannedTotal = 9;
  Counts::SpamTotal = 3;
  Counts::VirusQueuedTotal = 4;
  Counts::SpamQueuedTotal = 2;
  // Totals go to zero and their percentages to 0%, but the queued gauges stay, since their
  // messages still wait.
  Counts::ResetCounts();
  CounterTexts texts = Counts::CurrentTexts();
  EXPECT_EQ(texts.ReceivedCount, "0");
  EXPECT_EQ(texts.VirusPercent, "0%");
  EXPECT_EQ(texts.SpamPercent, "0%");
  EXPECT_EQ(texts.VirusQueuedCount, "4");
  EXPECT_EQ(texts.SpamQueuedCount, "2");
  --Counts::VirusQueuedTotal;  // queued messages go on counting down
  EXPECT_EQ(Counts::CurrentTexts().VirusQueuedCount, "3");
  // Unlike ResetCounts, InitializeCounts clears the queue gauges as well.
  Counts::InitializeCounts();
  EXPECT_EQ(Counts::CurrentTexts().SpamQueuedCount, "0");
}

TEST(TriggerSettings, FiresOnlyWhileEnabledAndTellsChanges) {
  // A fire before enabling or after disabling does nothing, and the repeated enable is not told
  // again, so the listener hears exactly true then false.
  Trigger trigger(std::chrono::milliseconds(60000));
  int fired = 0;
  std::vector<bool> told;
  trigger.SetAction([&] { ++fired; });
  trigger.SetListener([&](bool on) { told.push_back(on); });
  trigger.Fire();
  trigger.SetEnabled(true);
  trigger.SetEnabled(true);
  trigger.Fire();
  trigger.Fire();
  trigger.SetEnabled(false);
  trigger.Fire();
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  // 60000 ms is one minute and 86400000 ms is 24 hours.
  EXPECT_EQ(Setup::WinnowTrigger.Period(), std::chrono::milliseconds(60000));
  EXPECT_EQ(Setup::MaintenanceTrigger.Period(), std::chrono::milliseconds(86400000));
}

TEST(ServiceHooks, UnsetHooksAreNoOps) {
  // An unset hook returns a value-initialized result, 0 for int, instead of failing; setting
  // nullptr unsets it again.
  Hook<int(int)> hook;
  EXPECT_EQ(hook(4), 0);
  hook.Set([](int x) { return x * 2; });
  EXPECT_EQ(hook(4), 8);
  hook.Set(nullptr);
  EXPECT_FALSE(hook.IsSet());
  Services::DailyMaintenance();  // unwired: nothing happens
}

}  // namespace
}  // namespace coretest
