// List files: pattern conversion, parsing, creation from defaults, reloads.
#include <gmock/gmock.h>

#include <map>
#include <set>

#include "intake_fixture.h"

namespace intaketest {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Dots are escaped, each '*' becomes ".*", other regex characters pass through unchanged, and a
// backslash is doubled. Example: "a\.b" becomes "a\\.b".
TEST(PatternToKey, Table) {
  struct Case {
    std::string pattern, key;
  } cases[] = {
      {"192.168.1.1", R"(192\.168\.1\.1)"},
      {"*", ".*"},
      {"*.example.com", R"(.*\.example\.com)"},
      {"abuse@*", "abuse@.*"},
      {"a+b@x", R"(a+b@x)"},
      {R"(a\.b)", R"(a\\.b)"},
      {"^x[0-9]?(y|z)$", "^x[0-9]?(y|z)$"},
  };
  for (const Case& c : cases) EXPECT_EQ(ListModule::PatternToKey(c.pattern), c.key) << c.pattern;
}

// Lines may end in LF, CR or CRLF, and a '#' after leading blanks starts a comment. The key runs
// up to the first TAB and the action up to the second. A line with no action gets ALL, or is
// skipped when actionRequired is true. Keys are converted with PatternToKey, and keys that differ
// only in case merge: A@X VIRUS followed by a@x SPAM gives one entry, A@X SPAM, in the first
// entry's position.
TEST(ParseListText, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool actionRequired;
    Entries want;
  };
  const Case cases[] = {
      {"LF lines", "a\tSPAM\nb\tVIRUS\n", false, {{"a", "SPAM"}, {"b", "VIRUS"}}},
      {"CR lines, last without end", "a\tSPAM\rb", false, {{"a", "SPAM"}, {"b", "ALL"}}},
      {"CRLF lines", "a\tSPAM\r\n\r\nb\tHAM\r\n", true, {{"a", "SPAM"}, {"b", "HAM"}}},
      {"comments and blank lines", "# c\n   \n  # indented\nx#y\tALL\n", false, {{"x#y", "ALL"}}},
      {"no TAB: ALL in lists", "abuse@*\n", false, {{"abuse@.*", "ALL"}}},
      {"no TAB: skipped in training", "abuse@*\n", true, {}},
      {"third field ignored", "a\tSPAM\tjunk\n", false, {{"a", "SPAM"}}},
      {"two TABs: empty action", "a\t\tSPAM\n", false, {{"a", ""}}},
      {"blanks around the TAB stay", "a \t SPAM\n", false, {{"a ", " SPAM"}}},
      {"trailing TAB trimmed", "a\t\n", false, {{"a", "ALL"}}},
      {"leading TAB trimmed", "\tSPAM\n", false, {{"SPAM", "ALL"}}},
      {"leading TAB in training", "\tSPAM\n", true, {}},
      {"keys merge across case, later action", "A@X\tVIRUS\nb\tALL\na@x\tSPAM\n", false,
       {{R"(A@X)", "SPAM"}, {"b", "ALL"}}},
      {"empty text", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ListModule::ParseListText(c.text, c.actionRequired), c.want);
  }
}

// The first UpdateLists creates all five files from their templates. It adds the abuse@* line and
// the two training addresses taken from the old preferences, then deletes those preferences, but
// it loads nothing, so no Reloaded line appears. The second call loads every file in Lists()
// order, and the third finds no date change.
TEST_F(IntakeTest, FirstStartCreatesListsFromDefaultsAndLoadsThemLater) {
  Vars::Prefs().Set("Spam_Training_Email", "learn-spam@x.org");
  Vars::Prefs().Set("Ham_Training_Email", "learn-ham@x.org");
  ListModule::UpdateLists();

  const fs::path lists = Folders::ListsFolder();
  EXPECT_THAT(Names(lists), ElementsAre("SpamTraps", "Training-Addresses", "Whitelist-IPs", "Whitelist-Recipients",
                                        "Whitelist-Senders"));
  EXPECT_EQ(ReadText(lists / "Whitelist-IPs"), ListModule::WhitelistIPs_template());
  EXPECT_EQ(ReadText(lists / "Whitelist-Recipients"),
            ListModule::WhitelistRecipients_template() + "\nabuse@*\tSPAM\n");
  EXPECT_EQ(ReadText(lists / "Training-Addresses"),
            ListModule::TrainingAddresses_template() + "\nlearn-spam@x.org\tSPAM\nlearn-ham@x.org\tHAM\n");
  EXPECT_FALSE(Vars::Prefs().Has("Spam_Training_Email"));
  EXPECT_FALSE(Vars::Prefs().Has("Ham_Training_Email"));
  EXPECT_EQ(ListModule::WhitelistRecipients.Count(), 0u);
  EXPECT_FALSE(Contains(TakeLog(), "Reloaded"));

  ListModule::UpdateLists();
  EXPECT_THAT(TakeLog(), ElementsAre("ACTION: Reloaded 'Whitelist-IPs'", "ACTION: Reloaded 'Whitelist-Recipients'",
                                     "ACTION: Reloaded 'Whitelist-Senders'", "ACTION: Reloaded 'SpamTraps'",
                                     "ACTION: Reloaded 'Training-Addresses'"));
  // The default texts hold only comments.
  EXPECT_THAT(ListModule::WhitelistRecipients.Entries(), ElementsAre(Pair("abuse@.*", "SPAM")));
  EXPECT_THAT(ListModule::TrainingAddresses.Entries(),
              ElementsAre(Pair(R"(learn-spam@x\.org)", "SPAM"), Pair(R"(learn-ham@x\.org)", "HAM")));
  EXPECT_THAT(ListModule::WhitelistIPs.Entries(), IsEmpty());
  EXPECT_THAT(ListModule::WhitelistSenders.Entries(), IsEmpty());
  EXPECT_THAT(ListModule::SpamTraps.Entries(), IsEmpty());

  ListModule::UpdateLists();  // nothing changed: nothing read, nothing logged
  EXPECT_THAT(TakeLog(), IsEmpty());
}

// An empty old address is removed from the preferences and adds no entry, even when the load runs
// twice.
TEST_F(IntakeTest, EmptyOldTrainingAddressYieldsNoEntry) {
  Vars::Prefs().Set("Spam_Training_Email", "");
  ListModule::LoadTrainingAddresses();
  ListModule::LoadTrainingAddresses();
  EXPECT_THAT(ListModule::TrainingAddresses.Entries(), IsEmpty());
  EXPECT_FALSE(Vars::Prefs().Has("Spam_Training_Email"));
}

// While the list file cannot be written, the old address stays in the preferences, so it is not
// lost. Once the folder exists, the file is written with the address and the preference is
// deleted.
TEST_F(IntakeTest, OldTrainingAddressesStayInThePreferencesUntilTheirFileIsWritten) {
  Vars::Prefs().Set("Spam_Training_Email", "learn-spam@x.org");
  // A file in the folder's place: the list file cannot be created.
  const fs::path lists = Folders::ListsFolder();
  fs::remove_all(lists);
  ASSERT_TRUE(platform::WriteFileAtomic(lists, "not a folder"));
  ListModule::LoadTrainingAddresses();
  EXPECT_TRUE(Contains(TakeLog(), "ERROR: Could not create the list file " + (lists / "Training-Addresses").string()));
  EXPECT_EQ(Vars::Prefs().GetText("Spam_Training_Email"), "learn-spam@x.org");

  fs::remove(lists);
  fs::create_directory(lists);
  ListModule::LoadTrainingAddresses();
  EXPECT_EQ(ReadText(lists / "Training-Addresses"), ListModule::TrainingAddresses_template() + "\nlearn-spam@x.org\tSPAM\n");
  EXPECT_FALSE(Vars::Prefs().Has("Spam_Training_Email"));
}

// Any change of the file's date triggers a reload, whether the new date is later or earlier; the
// new contents replace the old entries completely. WriteList moves each write one more second
// ahead, and an offset of -3600 puts it an hour back.
TEST_F(IntakeTest, ListsReloadWhenTheirDateChanges) {
  WriteList("SpamTraps", "trap1@x\n");
  ListModule::LoadSpamTraps();
  EXPECT_THAT(ListModule::SpamTraps.Entries(), ElementsAre(Pair("trap1@x", "ALL")));

  // A newer file replaces the list whole.
  WriteList("SpamTraps", "trap2@x\n");
  ListModule::LoadSpamTraps();
  EXPECT_THAT(ListModule::SpamTraps.Entries(), ElementsAre(Pair("trap2@x", "ALL")));

  // An older copy put back is a change too.
  WriteList("SpamTraps", "trap3@x\n", -3600);
  ListModule::LoadSpamTraps();
  EXPECT_THAT(ListModule::SpamTraps.Entries(), ElementsAre(Pair("trap3@x", "ALL")));

  // An edit that keeps the date is not noticed.
  const fs::path file = Folders::ListsFolder() / "SpamTraps";
  // The date is restored after the write, so the contents change while the date stays the same.
  const auto date = fs::last_write_time(file);
  ASSERT_TRUE(platform::WriteFileAtomic(file, "trap4@x\n"));
  fs::last_write_time(file, date);
  ListModule::LoadSpamTraps();
  EXPECT_THAT(ListModule::SpamTraps.Entries(), ElementsAre(Pair("trap3@x", "ALL")));

  // A deleted file is recreated; the old entries stay until the next call.
  fs::remove(file);
  // The first call after the deletion only recreates the file from the template. The following
  // call loads that template, which holds only comments, and the list becomes empty.
  ListModule::LoadSpamTraps();
  EXPECT_EQ(ReadText(file), ListModule::SpamTraps_template());
  EXPECT_THAT(ListModule::SpamTraps.Entries(), ElementsAre(Pair("trap3@x", "ALL")));
  ListModule::LoadSpamTraps();
  EXPECT_THAT(ListModule::SpamTraps.Entries(), IsEmpty());
}

// A folder standing in the file's place cannot be read. The old entries stay, and two loads
// produce only one error line.
TEST_F(IntakeTest, UnreadableListKeepsItsEntriesAndIsLoggedOnce) {
  WriteList("Whitelist-IPs", "10.0.0.1\n");
  ListModule::LoadWhitelistIPs();
  // A folder in the file's place cannot be read as a list.
  const fs::path file = Folders::ListsFolder() / "Whitelist-IPs";
  fs::remove(file);
  fs::create_directory(file);
  TakeLog();
  ListModule::LoadWhitelistIPs();
  ListModule::LoadWhitelistIPs();
  const auto log = TakeLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("ERROR: Could not read the list file"); }),
            1);
  EXPECT_THAT(ListModule::WhitelistIPs.Entries(), ElementsAre(Pair(R"(10\.0\.0\.1)", "ALL")));
}

TEST_F(IntakeTest, AListFileThatCannotBeCreatedIsLoggedOnce) {
  // A file in the folder's place: no list file can be made in it.
  fs::remove_all(Folders::ListsFolder());
  ASSERT_TRUE(platform::WriteFileAtomic(Folders::ListsFolder(), "not a folder"));
  TakeLog();
  // Three cycles over five lists would give fifteen errors if every attempt were logged; only five
  // are expected, one per list.
  for (int cycle = 0; cycle < 3; ++cycle) ListModule::UpdateLists();
  const auto log = TakeLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("ERROR: Could not create the list file"); }),
            5);
  // Once the folder is back, the files are made.
  fs::remove(Folders::ListsFolder());
  fs::create_directory(Folders::ListsFolder());
  // With the folder back in place, a single update creates all five files.
  ListModule::UpdateLists();
  EXPECT_EQ(Names(Folders::ListsFolder()).size(), 5u);
}

// Every list type of the table: its missing file is made from its default
// text, an entry added to the file is loaded, and the check that reads the
// list finds it in the message text meant for it, at the right step, setting
// the flag its check names.
TEST_F(IntakeTest, EveryListTypeIsCreatedLoadedAndReadByItsCheck) {
  const std::string ip = "192.0.2.7", sender = "sender@example.org", recipient = "first@example.com";
  struct Want {
    std::string target;
    bool Message::*flag;
    bool training;
  };
  const std::map<std::string, Want> wants = {
      {"Whitelist-IPs", {ip, &Message::ExemptSpam, false}},
      {"Whitelist-Senders", {sender, &Message::ExemptSpam, false}},
      {"Whitelist-Recipients", {recipient, &Message::ExemptSpam, false}},
      {"SpamTraps", {recipient, &Message::IsSpamTrap, false}},
      {"Training-Addresses", {recipient, &Message::TrainedSpam, true}},
  };
  std::set<std::string> files;
  std::set<const ListDictionary*> dictionaries;
  for (const ListModule::ListSpec& spec : ListModule::Lists()) {
    SCOPED_TRACE(spec.fileName);
    EXPECT_TRUE(files.insert(spec.fileName).second);
    EXPECT_TRUE(dictionaries.insert(&spec.dictionary).second);
    ASSERT_TRUE(wants.contains(spec.fileName));
    const Want& want = wants.at(spec.fileName);

    // Resetting the dictionaries and the folder makes each spec start with no files at all.
    ListModule::ResetLists();
    fs::remove_all(Folders::ListsFolder());
    fs::create_directory(Folders::ListsFolder());
    const fs::path file = Folders::ListsFolder() / spec.fileName;
    // The first call creates the files and the second loads them; the created text only has to
    // begin with the default, because the creation can add lines after it.
    ListModule::UpdateLists();  // makes the files
    const std::string created = ReadText(file);
    EXPECT_TRUE(created.starts_with(spec.defaultText())) << created;
    ListModule::UpdateLists();  // loads them

    // WriteList gives the file a fresh date, so the next update reloads only this list and logs
    // one line.
    WriteList(spec.fileName, created + want.target + "\tSPAM\n");
    TakeLog();
    ListModule::UpdateLists();
    EXPECT_THAT(TakeLog(), ElementsAre(std::string("ACTION: Reloaded '") + spec.fileName + "'"));
    // The entry is stored under its converted key, with the dots of the address escaped.
    EXPECT_EQ(spec.dictionary.Value(ListModule::PatternToKey(want.target)), "SPAM");

    Message message;
    message.SenderIP = ip;
    message.Sender = sender;
    // Recipients holds an empty string before the real recipient; the checks still find the entry
    // on the second one.
    message.Recipients = {"", recipient};
    MessageModule::CheckTrainingLists(message);
    const auto trainingLog = TakeLog();
    MessageModule::CheckRoutingLists(message);
    const auto routingLog = TakeLog();
    const std::string hit = std::string("Matched in ") + spec.fileName + ": " + want.target + ", Search Pattern: ";
    // Training-Addresses is read only by CheckTrainingLists; the other four lists are read only by
    // CheckRoutingLists.
    EXPECT_EQ(Contains(trainingLog, hit), want.training);
    EXPECT_EQ(Contains(routingLog, hit), !want.training);
    // Only the flag named for the list may be set. A SPAM entry in a whitelist sets ExemptSpam
    // alone.
    for (bool Message::*flag : {&Message::ExemptVirus, &Message::ExemptSpam, &Message::IsSpamTrap,
                                &Message::TrainedSpam, &Message::TrainedHam}) {
      EXPECT_EQ(message.*flag, flag == want.flag);
    }
  }
  // Together with the uniqueness checks, this shows that Lists() covers exactly the five files of
  // the table.
  EXPECT_EQ(files.size(), wants.size());
}

TEST_F(IntakeTest, RoutingReadsTheListsInItsOrder) {
  Message message;
  // With the lists empty, the Searching lines alone show the fixed order in which routing reads
  // its four lists.
  MessageModule::CheckRoutingLists(message);
  EXPECT_THAT(TakeLog(), ElementsAre("Searching Whitelist-IPs...", "Searching Whitelist-Senders...",
                                     "Searching Whitelist-Recipients...", "Searching SpamTraps..."));
  MessageModule::CheckTrainingLists(message);
  EXPECT_THAT(TakeLog(), ElementsAre("Searching Training-Addresses..."));
}

TEST_F(IntakeTest, RulesDownloadList) {
  const fs::path file = Folders::SAFolder() / "Update Rules List";
  // A missing rules file is created with a single comment line and gives no rules.
  ListModule::LoadRulesUpdaters();
  EXPECT_EQ(ReadText(file), "## Enter SpamAssassin Rules to periodically update here. \n");
  EXPECT_TRUE(ListModule::RulesList().empty());

  ASSERT_TRUE(platform::WriteFileAtomic(file, "# rules\r\nold.cf\t24\thttp://x/old.cf\r\n"));
  // The date is moved an hour back, so the next write, stamped with the current time, counts as a
  // change.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ListModule::LoadRulesUpdaters();
  // Each line holds name, frequency and URL separated by TABs. The short line has too few fields
  // and is skipped, the extra fourth field is ignored, and a frequency of 12.6 becomes 13.
  ASSERT_TRUE(platform::WriteFileAtomic(file, "a.cf\t12.6\thttp://x/a.cf\nshort\t5\nb.cf\t1\thttp://x/b.cf\textra\n"));
  ListModule::LoadRulesUpdaters();

  const auto rules = ListModule::RulesList();
  // A reload adds or updates rules but never removes one, which is why old.cf keeps its frequency
  // of 24.
  ASSERT_EQ(rules.size(), 3u);  // old.cf stays although the file no longer names it
  const RulesDownloader& a = rules.at("a.cf");
  EXPECT_EQ(a.URL, "http://x/a.cf");
  EXPECT_EQ(a.Frequency, 13);
  // A rule that was just loaded is due for download now, at the manual clock's time.
  EXPECT_EQ(a.NextDownLoad.SQLDateTime(), clock.Now().SQLDateTime());
  EXPECT_EQ(rules.at("b.cf").URL, "http://x/b.cf");
  EXPECT_EQ(rules.at("old.cf").Frequency, 24);
  const auto log = TakeLog();
  EXPECT_TRUE(Contains(log, "a.cf Monday, March 2, 2026 http://x/a.cf"));
  EXPECT_TRUE(Contains(log, "ACTION: Reloaded 'Rules Downloader'"));
}

}  // namespace
}  // namespace intaketest
