// Matching a message's texts against the list dictionaries.
#include <gmock/gmock.h>

#include "intake/message_module.h"
#include "intake_fixture.h"

namespace intaketest {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Entries are Set in the order given. The checks walk them in that order and stop at the first key
// that matches, so the order decides the outcome of several cases.
ListDictionary Dictionary(std::initializer_list<std::pair<std::string, std::string>> entries) {
  ListDictionary list;
  for (const auto& [key, value] : entries) list.Set(key, value);
  return list;
}

// Each key is searched for inside the target, ignoring case, and the matched value names the flags
// to set. Example for "first match ends the walk": the key a@ matches first and its value NONE
// sets nothing, so the later ALL entry is never reached. A value with a stray leading blank also
// sets nothing, yet it still ends the walk.
TEST_F(IntakeTest, ExemptionsTable) {
  struct Case {
    const char* name;
    ListDictionary list;
    std::string target;
    bool virus, spam;
  };
  Case cases[] = {
      {"VIRUS", Dictionary({{"a@x", "VIRUS"}}), "a@x", true, false},
      {"SPAM", Dictionary({{"a@x", "SPAM"}}), "a@x", false, true},
      {"ALL", Dictionary({{"a@x", "ALL"}}), "a@x", true, true},
      {"values ignore case", Dictionary({{"a@x", "all"}}), "a@x", true, true},
      {"target case ignored", Dictionary({{"a@x", "Virus"}}), "A@X", true, false},
      {"search, not whole match", Dictionary({{R"(192\.168\.1\.1)", "ALL"}}), "192.168.1.100", true, true},
      {"any-run key matches empty text", Dictionary({{".*", "ALL"}}), "", true, true},
      {"no match", Dictionary({{"b@y", "ALL"}}), "a@x", false, false},
      {"first match ends the walk", Dictionary({{"a@", "NONE"}, {"a@x", "ALL"}}), "a@x", false, false},
      {"stray blank names no flag", Dictionary({{"a@x", " SPAM"}, {"x", "ALL"}}), "a@x", false, false},
      {"earlier non-match skipped", Dictionary({{"zzz", "ALL"}, {"x$", "SPAM"}}), "a@x", false, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Message for each case, so no flag carries over from the case before.
    Message message;
    MessageModule::CheckExemptions(c.list, c.target, "Whitelist-Senders", message);
    EXPECT_EQ(message.ExemptVirus, c.virus);
    EXPECT_EQ(message.ExemptSpam, c.spam);
  }
}

// Every check logs a Searching line. A hit adds a Matched line with the target, the key and the
// value, keeping the value's case as written.
TEST_F(IntakeTest, CheckLogLines) {
  Message message;
  ListDictionary empty;
  // An empty dictionary logs only the Searching line.
  MessageModule::CheckExemptions(empty, "1.2.3.4", "Whitelist-IPs", message);
  EXPECT_THAT(TakeLog(), ElementsAre("Searching Whitelist-IPs..."));

  ListDictionary whitelist = Dictionary({{"a@x", "Spam"}});
  MessageModule::CheckExemptions(whitelist, "a@x", "Whitelist-Senders", message);
  EXPECT_THAT(TakeLog(), ElementsAre("Searching Whitelist-Senders...",
                                     "Matched in Whitelist-Senders: a@x, Search Pattern: a@x Spam"));

  ListDictionary traps = Dictionary({{"trap@", "whatever"}});
  // A spam-trap hit sets IsSpamTrap whatever the entry's value is.
  MessageModule::CheckSpamTraps(traps, "trap@x", message);
  EXPECT_TRUE(message.IsSpamTrap);
  EXPECT_THAT(TakeLog(), ElementsAre("Searching SpamTraps...", "Matched in SpamTraps: trap@x, Search Pattern: trap@"));
}

// HAM and SPAM are recognised in any case; ALL and an empty value set neither training flag.
TEST_F(IntakeTest, TrainingTable) {
  struct Case {
    std::string value;
    bool ham, spam;
  } cases[] = {{"HAM", true, false}, {"spam", false, true}, {"ALL", false, false}, {"", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ListDictionary list = Dictionary({{"learn@", c.value}});
    Message message;
    MessageModule::CheckTrainingAddresses(list, "learn@x", "Training-Addresses", message);
    EXPECT_EQ(message.TrainedHam, c.ham);
    EXPECT_EQ(message.TrainedSpam, c.spam);
  }
}

// An invalid key sits between an entry that does not match and one that does. Each of the three
// checks logs the bad key, drops it from the dictionary and still reaches the matching entry after
// it.
TEST_F(IntakeTest, InvalidKeysAreLoggedOnceAndRemovedWithoutHidingTheNextEntry) {
  struct Case {
    const char* name;
    std::function<void(ListDictionary&, Message&)> check;
    std::string errorLine;
    std::function<bool(const Message&)> hit;
  };
  const Case cases[] = {
      {"whitelist",
       [](ListDictionary& l, Message& m) { MessageModule::CheckExemptions(l, "a@x", "Whitelist-Senders", m); },
       "ERROR: Invalid search pattern ((a) ignored in Whitelist-Senders", [](const Message& m) { return m.ExemptSpam; }},
      {"spam traps", [](ListDictionary& l, Message& m) { MessageModule::CheckSpamTraps(l, "a@x", m); },
       "ERROR: Invalid search pattern ((a) removed from SpamTraps", [](const Message& m) { return m.IsSpamTrap; }},
      {"training",
       [](ListDictionary& l, Message& m) { MessageModule::CheckTrainingAddresses(l, "a@x", "Training-Addresses", m); },
       "ERROR: Invalid search pattern ((a) removed from Training-Addresses",
       [](const Message& m) { return m.TrainedSpam; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Discards earlier log lines, so the count below covers this case only.
    TakeLog();
    ListDictionary list = Dictionary({{"zzz", "SPAM"}, {"(a", "SPAM"}, {"a@x", "SPAM"}});
    Message first;
    c.check(list, first);
    EXPECT_TRUE(c.hit(first));  // the entry after the bad one is still examined
    EXPECT_THAT(list.Entries(), ElementsAre(Pair("zzz", "SPAM"), Pair("a@x", "SPAM")));
    Message second;
    // The second check must not log the error again, because the bad key is already gone.
    c.check(list, second);
    EXPECT_TRUE(c.hit(second));
    const auto log = TakeLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), c.errorLine), 1);
  }
}

// A key that backtracks without end (nested repetitions, as nested stars in a
// list file give) reaches the search's match limit on an address that almost
// matches: the failed search is the key's error line and removal, like an
// invalid key, and the walk goes on with the next entry.
TEST_F(IntakeTest, AKeyWhoseSearchFailsIsLoggedAndRemoved) {
  // Forty 'a's followed by "!b@x" nearly match the nested key, which drives its search to the
  // match limit.
  const std::string target = std::string(40, 'a') + "!b@x";
  const std::string nested = "(a+)+b";  // from a list line such as "(a+)+b"
  // The assertion makes sure this search really fails under kListKeyLimits; everything the test
  // checks afterwards rests on that.
  ASSERT_EQ(platform::Regex::Compile(nested, nullptr, kListKeyLimits)->Test(target), platform::MatchOutcome::Failed);
  const std::string star = ListModule::PatternToKey("(a*)*b@*");
  ListDictionary list = Dictionary({{nested, "SPAM"}, {star, "ALL"}, {"b@x", "VIRUS"}});
  Message message;
  // The failing key is removed, and the walk still reaches the b@x entry, whose VIRUS value sets
  // ExemptVirus. The converted star key stays in the list, which is why Count is 2.
  MessageModule::CheckExemptions(list, target, "Whitelist-Senders", message);
  EXPECT_TRUE(message.ExemptVirus);
  const auto log = TakeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "ERROR: Invalid search pattern (" + nested + ") ignored in Whitelist-Senders"), 1);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_FALSE(list.Value(nested).has_value());
}

// Flags add up across calls. Each check only sets flags and never clears them, and an empty list
// leaves them as they are.
TEST_F(IntakeTest, FlagsOfSeveralListsAddUp) {
  ListDictionary ips = Dictionary({{R"(10\.0\.0\.1)", "VIRUS"}});
  ListDictionary senders = Dictionary({{"a@x", "SPAM"}});
  ListDictionary none;
  Message message;
  MessageModule::CheckExemptions(ips, "10.0.0.1", "Whitelist-IPs", message);
  MessageModule::CheckExemptions(senders, "a@x", "Whitelist-Senders", message);
  MessageModule::CheckExemptions(none, "r@y", "Whitelist-Recipients", message);
  EXPECT_TRUE(message.ExemptVirus);
  EXPECT_TRUE(message.ExemptSpam);
}

}  // namespace
}  // namespace intaketest
