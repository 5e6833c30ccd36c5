// Tests of the settings dictionary, its conversions and the preferences file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <set>

#include "core_fixture.h"
#include "platform/text.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;

// RC4 written out here from the published algorithm, independent of the
// program's cipher, to check the file's bytes.
std::string ReferenceRC4(const std::string& key, const std::string& bytes) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  // Key scheduling: the 256-byte table starts as the identity and is shuffled by the key bytes,
  // cycling through the key.
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  // The key stream is XORed onto a copy of the input, so the same call enciphers and deciphers;
  // the tests use it both ways.
  std::string out = bytes;
  int i = 0, j = 0;
  for (char& c : out) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    c = static_cast<char>(static_cast<unsigned char>(c) ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

// The phrase used when the environment gives none or an empty one, as
// PassPhraseComesFromTheEnvironment expects.
const std::string kPassPhrase = "tvq9382helmwickspargolint";

TEST(PreferencesDictionary, KeysIgnoreLetterCase) {
  Preferences prefs;
  prefs.Set("admin_email", "a@example.org");
  prefs.Set("logWindow_top", int32_t{10});
  struct Case {
    const char* key;
    bool present;
  } cases[] = {{"admin_email", true}, {"Admin_Email", true},   {"ADMIN_EMAIL", true},
               {"LogWindow_top", true}, {"logwindow_TOP", true}, {"admin_emai", false}};
  for (const Case& c : cases) EXPECT_EQ(prefs.Has(c.key), c.present) << c.key;

  // Setting under another spelling replaces the value of the existing entry. The count stays 2,
  // and the snapshot keeps the spelling the entry was first stored with.
  prefs.Set("Admin_Email", "b@example.org");  // the same entry, replaced
  EXPECT_EQ(prefs.Count(), 2u);
  EXPECT_EQ(prefs.GetText("admin_email"), "b@example.org");
  EXPECT_EQ(prefs.Snapshot()[0].first, "admin_email");  // first spelling kept

  EXPECT_TRUE(prefs.Remove("ADMIN_email"));
  EXPECT_FALSE(prefs.Has("admin_email"));
  EXPECT_FALSE(prefs.Remove("admin_email"));
  // After a removal the other key is still found, in any letter case.
  EXPECT_EQ(prefs.GetInt("logWindow_TOP"), 10);  // index still right after a removal
}

TEST(PreferencesDictionary, MissingKeyReadsAsEmptyValue) {
  Preferences prefs;
  EXPECT_FALSE(prefs.Get("nothing").has_value());
  EXPECT_EQ(prefs.GetText("nothing"), "");
  EXPECT_FALSE(prefs.GetBool("nothing"));
  EXPECT_EQ(prefs.GetInt("nothing"), 0);
  EXPECT_EQ(prefs.GetNumber("nothing"), 0.0);
}

TEST(PrefValueConversions, EveryKindToEveryForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Texts of numbers drop a trailing .0. ToInt cuts toward zero (2.5 to 2, -2.5 to -2) and clamps
  // to the int32 range (3876201600 to 2147483647, -1e12 to -2147483648). A text is true as "True"
  // in any letter case or as a nonzero leading number ("12abc" gives 12, "  7.9" gives 7). "On"
  // and "junk" read false and 0.
  struct Case {
    PrefValue value;
    std::string text;
    bool boolean;
    int32_t integer;
    double number;
  } cases[] = {
      {true, "True", true, 1, 1.0},
      {false, "False", false, 0, 0.0},
      {int32_t{-1}, "-1", true, -1, -1.0},
      {int32_t{5242880}, "5242880", true, 5242880, 5242880.0},
      {int32_t{0}, "0", false, 0, 0.0},
      {5.0, "5", true, 5, 5.0},
      {0.0, "0", false, 0, 0.0},
      {2.5, "2.5", true, 2, 2.5},
      {-2.5, "-2.5", true, -2, -2.5},
      {3876201600.0, "3876201600", true, 2147483647, 3876201600.0},
      {-1e12, "-1000000000000", true, -2147483647 - 1, -1e12},
      {"True", "True", true, 0, 0.0},
      {"false", "false", false, 0, 0.0},
      {"On", "On", false, 0, 0.0},
      {"", "", false, 0, 0.0},
      {"12abc", "12abc", true, 12, 12.0},
      {"  7.9", "  7.9", true, 7, 7.9},
      {"junk", "junk", false, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value " + c.value.ToText());
    EXPECT_EQ(c.value.ToText(), c.text);
    EXPECT_EQ(c.value.ToBool(), c.boolean);
    EXPECT_EQ(c.value.ToInt(), c.integer);
    EXPECT_EQ(c.value.ToNumber(), c.number);
  }
  // NaN has no integer value, and ToInt gives 0 for it.
  EXPECT_EQ(PrefValue(nan).ToInt(), 0);
}

TEST(PrefValueConversions, TextFormReadsBackAsTheSameValue) {
  // Saving writes each value as text, so the text form of every kind must read back to the same
  // value in that kind's own form.
  const PrefValue values[] = {true,   false,  int32_t{-1}, int32_t{2147483647}, int32_t{-2147483647 - 1},
                              5.0,    0.1,    -0.0,        1e-7,               3876201600.123456,
                              1e300,  6.02e23};
  for (const PrefValue& value : values) {
    const PrefValue asText(value.ToText());
    SCOPED_TRACE(value.ToText());
    switch (value.kind()) {
      case PrefValue::Kind::Boolean:
        EXPECT_EQ(asText.ToBool(), value.ToBool());
        break;
      case PrefValue::Kind::Integer:
        EXPECT_EQ(asText.ToInt(), value.ToInt());
        break;
      default:
        EXPECT_EQ(asText.ToNumber(), value.ToNumber());
    }
  }
}

class PrefsFileTest : public CoreTest {};

TEST_F(PrefsFileTest, NoFileGivesTheFreshSetAndTheFillIns) {
  setenv("EMAIL", "admin@example.org", 1);
  // With no file the fresh set is loaded and the fill-ins are added; the EMAIL variable supplies
  // admin_email.
  Setup::OpenPrefs();
  unsetenv("EMAIL");
  Preferences& prefs = Vars::Prefs();
  for (const PrefDefault& row : Setup::FreshSet()) {
    EXPECT_EQ(prefs.Get(row.key), row.value) << row.key;
  }
  // Keys in both tables keep the fresh value; the others get their fill-in.
  for (const PrefDefault& row : Setup::FillIns()) EXPECT_TRUE(prefs.Has(row.key)) << row.key;
  // These fresh values differ from the fill-ins of the same keys (email_logs true, MaxScanSize
  // 2097152 in the next tests), so they show which table won.
  EXPECT_EQ(prefs.Get("email_logs"), PrefValue(false));
  EXPECT_EQ(prefs.Get("MaxScanSize"), PrefValue(int32_t{5242880}));
  EXPECT_EQ(prefs.Get("VirusTimeout"), PrefValue(int32_t{30}));
  EXPECT_EQ(prefs.Get("Logging_Level"), PrefValue(int32_t{1}));
  EXPECT_EQ(prefs.GetText("admin_email"), "admin@example.org");
  // logWindow_left is in neither table, so it stays absent.
  EXPECT_FALSE(prefs.Has("logWindow_left"));
  // Opening alone writes nothing; the file appears only after a save.
  EXPECT_FALSE(fs::exists(PrefsPath()));  // nothing written until a save
}

TEST_F(PrefsFileTest, AdminAddressFallsBackToPostmasterAtHostName) {
  unsetenv("EMAIL");
  char host[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  Setup::ResetAdminEmail();
  EXPECT_EQ(Vars::Prefs().GetText("admin_email"), std::string("postmaster@") + host);

  // The variable's text is taken as is, blanks and display name included. Setting it adds no other
  // key.
  setenv("EMAIL", "  Boss <boss@example.org>", 1);  // taken unchanged
  Setup::ResetAdminEmail();
  unsetenv("EMAIL");
  EXPECT_EQ(Vars::Prefs().GetText("admin_email"), "  Boss <boss@example.org>");
  EXPECT_EQ(Vars::Prefs().Count(), 1u);
}

// Writes plain text the way the file format lays it down, enciphered with the
// default pass phrase by the reference cipher.
void WriteOldStyleFile(const fs::path& path, const std::string& plain) {
  // Produces the bytes of a file of plain, unescaped lines, enciphered under the default phrase.
  WriteFile(path, ReferenceRC4(kPassPhrase, plain));
}

TEST_F(PrefsFileTest, FileWithSomeKeysGetsTheFillInsAndKeepsItsValues) {
  WriteOldStyleFile(PrefsPath(),
                    "Winnow_URL\t\n"
                    "Admin_Email\tme@example.org\n"
                    "Spam_Threshold\t6.5\n"
                    "Old_Layout_Key\tkept\n");
  Setup::OpenPrefs();
  Preferences& prefs = Vars::Prefs();
  // A key present with an empty value is not a missing key, so its fill-in is not applied.
  EXPECT_EQ(prefs.GetText("Winnow_URL"), "");  // present, empty: left alone
  EXPECT_EQ(prefs.GetText("admin_email"), "me@example.org");
  EXPECT_EQ(prefs.GetNumber("Spam_Threshold"), 6.5);
  EXPECT_EQ(prefs.GetText("Old_Layout_Key"), "kept");
  struct Expected {
    const char* key;
    PrefValue value;
  } fillIns[] = {
      {"email_logs", true},           {"MaxScanSize", int32_t{2097152}},
      {"VirusTimeout", int32_t{60}},  {"Can_Spam_Score", 0.0},
      {"Winnow_Last_Update", int32_t{-1}}, {"Winnow_Next_Update", int32_t{-1}},
      {"last_archive", int32_t{0}},   {"logWindow_open", false},
      // Keys that only the fresh set gives are filled in too.
      {"statusWindow_left", int32_t{50}}, {"Infected_Action", "Quarantine"},
      {"AutoUpdate", "On"},           {"Logging", "On"},
      {"admin_password", "NONE"},
  };
  // Every key the file lacks gets its fill-in, including keys only the fresh set names. The file
  // itself stays in place.
  for (const Expected& e : fillIns) EXPECT_EQ(prefs.Get(e.key), e.value) << e.key;
  EXPECT_TRUE(fs::exists(PrefsPath()));
}

TEST_F(PrefsFileTest, ZeroByteFileTakesFillInsNotTheFreshValues) {
  // An empty file deciphers to empty, accepted text. It counts as a file with no keys: fill-ins
  // apply, not the fresh set, and it stays in place.
  WriteFile(PrefsPath(), "");
  Setup::OpenPrefs();
  EXPECT_EQ(Vars::Prefs().Get("email_logs"), PrefValue(true));
  EXPECT_EQ(Vars::Prefs().Get("MaxScanSize"), PrefValue(int32_t{2097152}));
  EXPECT_EQ(Vars::Prefs().Get("statusWindow_top"), PrefValue(int32_t{50}));
  EXPECT_TRUE(fs::exists(PrefsPath()));  // a valid (empty) file is not set aside
}

TEST(PrefsText, LinesSplitAsTheFileFormatSays) {
  // Lines without a TAB or without a final LF are skipped, and a value ends at the next TAB. A
  // later key in another letter case replaces the value under the first spelling. Keys and values
  // are trimmed of blanks and CR. Two TABs mark an escaped line whose key and value decode \t, \n,
  // \r, \xHH and \\. An escape that does not fit stays as written.
  struct Case {
    const char* plain;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"NoTab\n", {}},  // unreadable: skipped
      {"k\tone\ttwo\tthree\n", {{"k", "one"}}},
      {"k\tfirst\nK\tsecond\n", {{"k", "second"}}},
      {"\n\na\tb\n\n", {{"a", "b"}}},
      {"a\tb\r\nc\td\r\n", {{"a", "b"}, {"c", "d"}}},  // CR LF line ends: nothing left behind
      {" a \t On \r\n", {{"a", "On"}}},
      {"a\tline1\nline2\n", {{"a", "line1"}}},
      {"\tvalue\n", {{"", "value"}}},
      {"k\tv\nlast\tno end", {{"k", "v"}}},  // cut short: skipped
      // Two TABs in a row open an escaped line.
      {"k\t\ta\\tb\\nc\\rd\\x01e\\\\f\n", {{"k", "a\tb\nc\rd\x01" "e\\f"}}},
      {"k\\tx\t\t\\q\\x4\\\n", {{"k\tx", "\\q\\x4\\"}}},  // unknown escapes stay
      {"k\t\tv\tdropped\n", {{"k", "v"}}},
  };
  for (const Case& c : cases) {
    Preferences prefs;
    Setup::ParsePrefsText(c.plain, prefs);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [key, value] : prefs.Snapshot()) got.emplace_back(key, value.ToText());
    EXPECT_EQ(got, c.entries) << "plain: " << c.plain;
  }
}

TEST(PrefsText, RecognisesPreferencesTextAndRejectsJunk) {
  // One readable line is enough for the text to be accepted, and text with no TAB anywhere is
  // refused. An odd control byte in a value is tolerated, but a sole line holding DEL and SOH is
  // refused.
  struct Case {
    std::string plain;
    bool accepted;
  } cases[] = {
      {"", true},
      {"a\tb\n", true},
      {"a\tb\r\nc\t\xC3\xA9t\xC3\xA9\r\n", true},
      // Damaged in place or cut short: the readable lines still count.
      {"a\tb", true},
      {"noTab\na\tb\n", true},
      {"no tab anywhere\n", false},
      // A file written before values were escaped may hold the odd control
      // byte in a value; its other lines still count.
      {std::string("a\tb\0c\n", 6), true},
      {"a\tb\x01\nc\td\n", true},
      {"a\tb\x7F\x01\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Setup::IsPrefsText(c.plain), c.accepted) << c.plain;

  // Text deciphered with the wrong key is rejected.
  const std::string plain = "statusWindow_left\t50\nadmin_email\tpostmaster@host\n";
  // Deciphering with the wrong key leaves the bytes enciphered, and that result must be refused.
  EXPECT_FALSE(Setup::IsPrefsText(ReferenceRC4("another key", ReferenceRC4(kPassPhrase, plain))));
}

TEST_F(PrefsFileTest, SavedFileDeciphersToTheLineFormat) {
  Preferences& prefs = Vars::Prefs();
  prefs.Set("statusWindow_left", int32_t{50});
  prefs.Set("email_logs", false);
  prefs.Set("Spam_Threshold", 5.0);
  prefs.Set("Winnow_Next_Update", 3876201600.5);
  prefs.Set("admin_email", "postmaster@host");
  ASSERT_TRUE(Setup::SavePrefs());

  const std::string bytes = ReadFile(PrefsPath());
  // The deciphered bytes hold one key TAB value LF line per entry, in insertion order. Booleans
  // are written as True or False, and numbers without a trailing .0.
  EXPECT_EQ(ReferenceRC4(kPassPhrase, bytes),
            "statusWindow_left\t50\n"
            "email_logs\tFalse\n"
            "Spam_Threshold\t5\n"
            "Winnow_Next_Update\t3876201600.5\n"
            "admin_email\tpostmaster@host\n");
  struct stat info {};
  ASSERT_EQ(stat(PrefsPath().c_str(), &info), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the file itself is left in the folder: no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Folders::SupportFolder()), fs::directory_iterator()), 1);

  prefs.Clear();
  ASSERT_TRUE(Setup::SavePrefs());
  // Clearing and saving leaves an empty file rather than no file.
  EXPECT_EQ(fs::file_size(PrefsPath()), 0u);  // an empty dictionary is an empty file
}

TEST_F(PrefsFileTest, ValuesWithControlBytesComeBackExactly) {
  Preferences& prefs = Vars::Prefs();
  const std::string values[] = {
      "tab\there",      "line\nfeed",   "cr\r\nlf",  std::string("nul\0byte", 8),
      "\x01\x1B\x7F",    "\tleading tab", "back\\slash\\n", "\\x41 not a byte",
      "trailing\\",     "",
  };
  // Values holding control bytes take the escaped line form, so they survive the TAB and LF
  // layout. A value without one, backslash and all, keeps the plain form.
  for (size_t i = 0; i < std::size(values); ++i) prefs.Set("Value_" + std::to_string(i), values[i]);
  prefs.Set("Key\twith\ncontrols", "plain");
  prefs.Set("Plain_Key", "a\\b");  // no control byte: the line stays as it always was
  ASSERT_TRUE(Setup::SavePrefs());
  const std::string plain = ReferenceRC4(kPassPhrase, ReadFile(PrefsPath()));
  EXPECT_NE(plain.find("\nPlain_Key\ta\\b\n"), std::string::npos) << plain;
  // Value_0 is written with two TABs, and its TAB as \t.
  EXPECT_NE(plain.find("Value_0\t\ttab\\there\n"), std::string::npos) << plain;

  prefs.Clear();
  Setup::OpenPrefs();
  // The escaped lines must pass the file check; otherwise the file would be set aside.
  EXPECT_TRUE(fs::exists(PrefsPath()));  // not set aside
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(prefs.GetText("Value_" + std::to_string(i)), values[i]) << i;
  }
  EXPECT_EQ(prefs.GetText("Key\twith\ncontrols"), "plain");
  EXPECT_EQ(prefs.GetText("Plain_Key"), "a\\b");
}

TEST_F(PrefsFileTest, UnescapedFileWithAControlByteKeepsItsGoodValues) {
  // Written before values were escaped: one value holds a control byte, one
  // an LF (its tail became a line of its own).
  WriteOldStyleFile(PrefsPath(),
                    "MaxScanSize\t100\n"
                    "admin_email\tme@example.org\x03\n"
                    "Winnow_URL\thttp://a\\b\nsecond line\n"
                    "Spam_Threshold\t6.5\n");
  // Such lines are read as plain text: a control byte other than TAB or LF stays in the value, and
  // a backslash is no escape.
  Setup::OpenPrefs();
  Preferences& prefs = Vars::Prefs();
  EXPECT_TRUE(fs::exists(PrefsPath()));
  EXPECT_EQ(prefs.GetInt("MaxScanSize"), 100);
  EXPECT_EQ(prefs.GetText("admin_email"), "me@example.org\x03");
  EXPECT_EQ(prefs.GetText("Winnow_URL"), "http://a\\b");  // a backslash of an old file stays
  // The value's tail after the LF has no TAB and is dropped.
  EXPECT_FALSE(prefs.Has("second line"));  // a line without a TAB is skipped
  EXPECT_EQ(prefs.GetNumber("Spam_Threshold"), 6.5);
}

TEST_F(PrefsFileTest, EveryKindComesBackThroughTheFile) {
  Preferences& prefs = Vars::Prefs();
  // The .75 fraction checks that a number's fraction survives the text form.
  const double stamp = platform::LocalDateTime{2026, 3, 2, 23, 59, 58, 61}.TotalSeconds() + 0.75;
  prefs.Set("Bounce_Canned_Spam", true);
  prefs.Set("Skip_Relays", false);
  prefs.Set("MaxScanSize", int32_t{5242880});
  prefs.Set("Winnow_Last_Update", int32_t{-1});
  prefs.Set("Winnow_Next_Update", stamp);
  prefs.Set("Can_Spam_Score", 15.0);
  prefs.Set("Spam_Threshold", 4.3);
  prefs.Set("Winnow_URL", "http://rules.example.org/x?a=1&b=2");
  prefs.Set("Utf8_Text", "gr\xC3\xBC\xC3\x9F");
  prefs.Set("Empty", "");
  const auto before = prefs.Snapshot();
  ASSERT_TRUE(Setup::SavePrefs());

  prefs.Clear();
  Setup::OpenPrefs();
  EXPECT_TRUE(prefs.GetBool("Bounce_Canned_Spam"));
  EXPECT_FALSE(prefs.GetBool("Skip_Relays"));
  EXPECT_EQ(prefs.GetInt("MaxScanSize"), 5242880);
  EXPECT_EQ(prefs.GetNumber("MaxScanSize"), 5242880.0);
  EXPECT_EQ(prefs.GetNumber("Winnow_Last_Update"), -1.0);
  EXPECT_EQ(prefs.GetNumber("Winnow_Next_Update"), stamp);
  EXPECT_EQ(std::floor(prefs.GetNumber("Winnow_Next_Update")), std::floor(stamp));
  EXPECT_EQ(prefs.GetInt("Can_Spam_Score"), 15);
  EXPECT_EQ(prefs.GetNumber("Spam_Threshold"), 4.3);
  for (const auto& [key, value] : before) {
    // Loading brings every value back as text, equal to the text form of what was saved.
    EXPECT_EQ(prefs.Get(key), PrefValue(value.ToText())) << key;  // every value now text
  }
}

// Text that does not read as preferences is renamed aside and the fresh set is used. One level-1
// error names the kept file.
TEST_F(PrefsFileTest, DamagedFileIsSetAsideAndTheFreshSetUsed) {
  const std::string plain = "MaxScanSize\t100\nemail_logs\tTrue\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"other key", ReferenceRC4("some other pass phrase", plain)},
      {"noise", std::string("\x13\x88\xfe\x01\x00\x42\x99\x07\x10\x20\xaa\xbb", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vars::Prefs().Clear();
    LogModule::DiscardPending();
    // Each case starts with an empty support folder, so the only file found afterwards is the one
    // set aside.
    for (const auto& entry : fs::directory_iterator(Folders::SupportFolder())) fs::remove(entry.path());
    WriteFile(PrefsPath(), c.bytes);

    Setup::OpenPrefs();
    EXPECT_EQ(Vars::Prefs().Get("MaxScanSize"), PrefValue(int32_t{5242880}));  // fresh set
    EXPECT_EQ(Vars::Prefs().Get("email_logs"), PrefValue(false));
    EXPECT_FALSE(fs::exists(PrefsPath()));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(Folders::SupportFolder())) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    // The set-aside name adds ".unreadable-" and the clock's date and time to the file name.
    EXPECT_EQ(kept[0].filename(), "Quorvane Prefs.unreadable-20260302-093005");
    EXPECT_EQ(ReadFile(kept[0]), c.bytes);  // the old bytes, whole

    // One level-1 line says so.
    Vars::Prefs().Set("Log_Line_Endings", int32_t{10});
    LogModule::StartWriter();
    LogModule::StopWriter();
    const std::string log = ReadFile(LogModule::LogFilePath());
    EXPECT_NE(log.find("ERROR: The preferences file is damaged or was enciphered with another key; "
                       "it was kept as \"Quorvane Prefs.unreadable-20260302-093005\""),
              std::string::npos)
        << log;
    fs::remove(LogModule::LogFilePath());
  }
}

// A file damaged in place or cut short keeps every line that reads; only the
// settings of the lines that do not take their fill-ins, and one level-1 line
// names those lines.
TEST_F(PrefsFileTest, DamagedFileKeepsItsReadableLines) {
  const std::string good =
      "MaxScanSize\t100\n"
      "Virus_Scanning\tOff\n"
      "Spam_Threshold\t7.5\n"
      "email_logs\tFalse\n";
  std::string flipped = good;
  flipped[good.find("Spam_Threshold") + 3] = '\x05';  // a damaged byte in a key
  // Cutting 5 bytes leaves "email_logs\tF" without an LF, so that line is dropped and email_logs
  // takes its fill-in, true. The damaged key leaves Spam_Threshold at its fill-in, 5.0. Line
  // numbers count from 1 in the deciphered text.
  struct Case {
    const char* name;
    std::string plain;
    std::vector<std::pair<const char*, PrefValue>> values;
    const char* logged;
  } cases[] = {
      {"cut short by 5 bytes", good.substr(0, good.size() - 5),
       {{"MaxScanSize", "100"}, {"Virus_Scanning", "Off"}, {"Spam_Threshold", "7.5"}, {"email_logs", true}},
       "line 4 could not be read"},
      {"a bad first line", "\x93garbage without a tab\n" + good,
       {{"MaxScanSize", "100"}, {"Virus_Scanning", "Off"}, {"Spam_Threshold", "7.5"}, {"email_logs", "False"}},
       "line 1 could not be read"},
      {"a damaged key", flipped,
       {{"MaxScanSize", "100"}, {"Virus_Scanning", "Off"}, {"Spam_Threshold", 5.0}, {"email_logs", "False"}},
       "line 3 could not be read"},
      {"two bad lines", "junk\n" + good + "more junk\n",
       {{"MaxScanSize", "100"}, {"email_logs", "False"}},
       "lines 1 and 6 could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vars::Prefs().Clear();
    fs::remove(LogModule::LogFilePath());
    WriteOldStyleFile(PrefsPath(), c.plain);

    Setup::OpenPrefs();
    for (const auto& [key, value] : c.values) EXPECT_EQ(Vars::Prefs().Get(key), value) << key;
    // No case's text holds statusWindow_left, so its value shows that fill-ins still run on a
    // damaged file.
    EXPECT_EQ(Vars::Prefs().Get("statusWindow_left"), PrefValue(int32_t{50}));
    EXPECT_EQ(std::distance(fs::directory_iterator(Folders::SupportFolder()), fs::directory_iterator()), 1);
    // The file is neither rewritten nor set aside; its bytes are unchanged.
    EXPECT_EQ(ReadFile(PrefsPath()), ReferenceRC4(kPassPhrase, c.plain));  // not set aside

    LogEverything(10);
    LogModule::StartWriter();
    LogModule::StopWriter();
    const std::string log = ReadFile(LogModule::LogFilePath());
    EXPECT_NE(log.find(std::string("\tERROR: The preferences file is damaged: ") + c.logged +
                       "; what they held has its default value, every other setting is kept.\n"),
              std::string::npos)
        << log;
  }
}

// Values are read without the blanks and line ends around them; a scanning
// switch that reads neither On nor Off stays on and says so.
TEST_F(PrefsFileTest, ValuesAreTrimmedAndScanningSwitchesFailOn) {
  // Only On and Off, in any letter case and after trimming, are kept as switch values. Anything
  // else, the empty text included, is replaced by On, and one warning is logged per key.
  struct Case {
    std::string stored;   // the value as the file holds it
    std::string loaded;   // the value after loading
    bool on;              // what the switch reads
    bool warned;
  } cases[] = {
      {"On", "On", true, false},        {"Off", "Off", false, false},   {"On\r", "On", true, false},
      {"On ", "On", true, false},       {" Off\r", "Off", false, false}, {"off", "off", false, false},
      {"", "On", true, true},           {"Of", "On", true, true},       {"yes", "On", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.stored + "]");
    Vars::Prefs().Clear();
    fs::remove(LogModule::LogFilePath());
    // Winnow_URL carries blanks and a CR around its value to show that every value is trimmed, not
    // only the switches.
    WriteOldStyleFile(PrefsPath(), "Virus_Scanning\t" + c.stored + "\nSpam_Scanning\t" + c.stored + "\n" +
                                       "Winnow_URL\t http://rules.example.org/x \r\n");
    Setup::OpenPrefs();
    for (const char* key : {"Virus_Scanning", "Spam_Scanning"}) {
      EXPECT_EQ(Vars::Prefs().GetText(key), c.loaded) << key;
      EXPECT_EQ(Vars::Prefs().GetSwitch(key), c.on) << key;
    }
    EXPECT_EQ(Vars::Prefs().GetText("Winnow_URL"), "http://rules.example.org/x");

    LogEverything(10);
    LogModule::StartWriter();
    LogModule::StopWriter();
    const std::string log = ReadFile(LogModule::LogFilePath());
    // The warning quotes the stored value in trimmed form.
    const std::string warning = "\tWARNING: The preferences file holds \"" + platform::Trim(c.stored) +
                                "\" for Virus_Scanning, which is neither On nor Off; it is taken as On.\n";
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << log;
    EXPECT_EQ(log.find("for Spam_Scanning, which is neither") != std::string::npos, c.warned) << log;
  }
  // Set at run time, a switch reads the same way.
  Vars::Prefs().Set("AutoUpdate", "damaged");
  // A value set at run time that is neither On nor Off reads On; a missing key reads off.
  EXPECT_TRUE(Vars::Prefs().GetSwitch("AutoUpdate"));
  Vars::Prefs().Remove("AutoUpdate");
  EXPECT_FALSE(Vars::Prefs().GetSwitch("AutoUpdate"));
}

TEST(PrefValueConversions, IsNumberTakesOnlyWholeNumberTexts) {
  // IsNumber wants the whole trimmed text to be a finite number, so "5 x", an embedded LF, inf,
  // nan and booleans fail. IsNumber(true) also wants a whole value inside int32, so "-0.5" and
  // "3000000000" fail it while "6.0" and "1e3" pass.
  struct Case {
    PrefValue value;
    bool number;
    bool whole;
  } cases[] = {
      {5.5, true, false},          {int32_t{-3}, true, true},     {"6.0", true, true},
      {" 7 \r", true, true},        {"-0.5", true, false},         {"1e3", true, true},
      {"5\nrequired_score 50", false, false}, {"5 x", false, false}, {"", false, false},
      {"inf", false, false},        {"nan", false, false},          {true, false, false},
      {"3000000000", true, false},  {std::numeric_limits<double>::infinity(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.IsNumber(), c.number) << c.value.ToText();
    EXPECT_EQ(c.value.IsNumber(true), c.whole) << c.value.ToText();
  }
}

TEST_F(PrefsFileTest, SetAsideNeverReplacesAnEarlierOne) {
  WriteFile(PrefsPath(), "junk without a line end");
  WriteFile(Folders::SupportFolder() / "Quorvane Prefs.unreadable-20260302-093005", "earlier");
  // A set-aside file of the same name stays as it is; the new one gets "-2" appended.
  Setup::OpenPrefs();
  EXPECT_EQ(ReadFile(Folders::SupportFolder() / "Quorvane Prefs.unreadable-20260302-093005"), "earlier");
  EXPECT_EQ(ReadFile(Folders::SupportFolder() / "Quorvane Prefs.unreadable-20260302-093005-2"),
            "junk without a line end");
}

TEST_F(PrefsFileTest, PassPhraseComesFromTheEnvironment) {
  setenv(Setup::kPrefsPassPhraseVariable, "site specific phrase", 1);
  // The file is enciphered with the phrase from the variable and reads back with it.
  EXPECT_EQ(Setup::PrefsPassPhrase(), "site specific phrase");
  Vars::Prefs().Set("Spam_Action", "Mark");
  ASSERT_TRUE(Setup::SavePrefs());
  EXPECT_EQ(ReferenceRC4("site specific phrase", ReadFile(PrefsPath())), "Spam_Action\tMark\n");

  Vars::Prefs().Clear();
  Setup::OpenPrefs();
  EXPECT_EQ(Vars::Prefs().GetText("Spam_Action"), "Mark");

  setenv(Setup::kPrefsPassPhraseVariable, "", 1);  // empty: the default
  EXPECT_EQ(Setup::PrefsPassPhrase(), kPassPhrase);
}

// A file saved by an earlier build of the program, after a fresh start and the
// changes a running program makes (window, Winnow, archive, window places),
// plus an old key and one escaped value: it loads into the same values and is
// saved back byte for byte.
TEST_F(PrefsFileTest, FileOfAnEarlierBuildLoadsAndSavesUnchanged) {
  // The stored file is read from the source tree; an empty read means it was not found.
  const std::string before = ReadFile(fs::path(QV_SOURCE_DIR) / "tests/core/data/prefs_written_before.bin");
  ASSERT_FALSE(before.empty());
  WriteFile(PrefsPath(), before);
  Setup::OpenPrefs();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"statusWindow_left", "120"}, {"statusWindow_top", "80"}, {"admin_password", "NONE"},
      {"Infected_Action", "Quarantine"}, {"Suspicious_Action", "Quarantine"}, {"AutoUpdate", "On"},
      {"VirusScanner", "ClamAV"}, {"Spam_Scanning", "On"}, {"verbose_logs", "False"},
      {"email_logs", "False"}, {"Logging", "On"}, {"VirusTimeout", "30"}, {"Log_Line_Endings", "13"},
      {"Skip_SMTPAuth", "True"}, {"Skip_Relays", "True"},
      {"PathToEIMS", "Macintosh HD:Applications:EIMS Server:EIMS Server X"},
      {"notify_virus_errors", "False"}, {"notify_virus_updates", "False"}, {"notify_infected", "False"},
      {"notify_suspicious", "False"}, {"update_interval_dat", "1"}, {"Report_Spam", "False"},
      {"Spam_Report", "False"}, {"Spam_Admin_Report", "False"}, {"Spamtraps_Immediate_Learn", "True"},
      {"Spamtraps_ReportToDBs", "True"}, {"Spam_Use_DCC", "False"}, {"Bayes_Auto_Learn", "1"},
      {"Use_Auto_Whitelist", "1"}, {"Winnow_Downloads_Enabled", "False"}, {"Winnow_Frequency", "4"},
      {"Winnow_Last_Update", "3876201600.25"}, {"Winnow_Next_Update", "3876216000"},
      {"Winnow_Notify_Updates", "False"}, {"Winnow_Notify_Errors", "False"}, {"last_archive", "61"},
      {"logWindow_open", "False"}, {"Virus_Scanning", "Off"}, {"Spam_Threshold", "6.5"},
      {"Can_Spam_Score", "12"}, {"MaxScanSize", "1048576"}, {"Spam_Action", "Mark"},
      {"Bounce_Canned_Spam", "True"}, {"Use_Bayes", "0"}, {"Logging_Level", "3"},
      {"Winnow_URL", "http://rules.example.org/GetWinnowRules.php?id=7&x=1"}, {"logWindow_left", "300"},
      {"LogWindow_top", "200"}, {"logWindow_width", "488"}, {"logWindow_height", "260"},
      {"Admin_Email", "Boss <boss@example.org>"}, {"Old_Layout_Key", "kept"}, {"Odd_Value", "tab\there"},
      {"Utf8_Text", "gr\xC3\xBC\xC3\x9F"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [key, value] : Vars::Prefs().Snapshot()) got.emplace_back(key, value.ToText());
  // The snapshot follows the file's line order, and each key keeps the file's spelling.
  EXPECT_EQ(got, expected);
  // The file spells the key Admin_Email, yet it is found under admin_email.
  EXPECT_EQ(Vars::Prefs().GetText("admin_email"), "Boss <boss@example.org>");

  ASSERT_TRUE(Setup::SavePrefs());
  // Compared with == so that a mismatch prints the deciphered new file instead of two binary
  // strings.
  EXPECT_TRUE(ReadFile(PrefsPath()) == before) << ReferenceRC4(kPassPhrase, ReadFile(PrefsPath()));
}

// A fresh installation's first save, as an earlier build wrote it: the key
// table gives the same keys, values and order.
TEST_F(PrefsFileTest, FreshInstallationSavesAsAnEarlierBuildDid) {
  // EMAIL fixes admin_email so that the saved bytes can match the stored ones.
  setenv("EMAIL", "admin@example.org", 1);
  Setup::OpenPrefs();
  unsetenv("EMAIL");
  ASSERT_TRUE(Setup::SavePrefs());
  const std::string before = ReadFile(fs::path(QV_SOURCE_DIR) / "tests/core/data/prefs_fresh_start.bin");
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(ReadFile(PrefsPath()) == before) << ReferenceRC4(kPassPhrase, ReadFile(PrefsPath()));
}

TEST(PrefKeyTable, EveryKeyOnceWithDefaultsOfItsType) {
  std::set<std::string> names;
  size_t fresh = 0;
  size_t fillIns = 0;
  std::set<int> freshPlaces;
  for (size_t i = 0; i < PrefKeys().size(); ++i) {
    const PrefKey& row = PrefKeys()[i];
    SCOPED_TRACE(row.name);
    // Each row sits at the index of its id, and KeyOf maps the id back to that row.
    EXPECT_EQ(static_cast<size_t>(row.id), i) << "rows in the order of the ids";
    EXPECT_EQ(KeyOf(row.id).name, row.name);
    // Names are lowercased, so two keys that differ only in letter case collide.
    EXPECT_TRUE(names.insert(platform::Lower(row.name)).second) << "one row per key, in any letter case";
    for (const std::optional<PrefValue>& value : {row.fresh, row.fillIn}) {
      if (!value) continue;
      switch (row.type) {
        case PrefType::Text: EXPECT_EQ(value->kind(), PrefValue::Kind::Text); break;
        case PrefType::Switch: EXPECT_EQ(value->ToText(), "On"); break;
        case PrefType::Boolean: EXPECT_EQ(value->kind(), PrefValue::Kind::Boolean); break;
        case PrefType::Integer: EXPECT_EQ(value->kind(), PrefValue::Kind::Integer); break;
        case PrefType::Number: EXPECT_TRUE(value->IsNumber()); break;  // the time stamps begin as the integer -1
      }
    }
    // A freshPosition above 0 marks a row of the fresh set, and no two rows share a position.
    EXPECT_EQ(row.fresh.has_value(), row.freshPosition > 0);
    if (row.fresh) {
      ++fresh;
      EXPECT_TRUE(freshPlaces.insert(row.freshPosition).second);
    }
    if (row.fillIn) ++fillIns;
  }
  // 14 fresh rows and 39 fill-ins, and FreshSet and FillIns return that many entries.
  EXPECT_EQ(fresh, 14u);
  EXPECT_EQ(fillIns, 39u);
  EXPECT_EQ(Setup::FreshSet().size(), fresh);
  EXPECT_EQ(Setup::FreshSet().front().key, std::string("statusWindow_left"));
  EXPECT_EQ(Setup::FillIns().size(), fillIns);
  // A key reached by its id and by its name in another letter case is one entry.
  Preferences prefs;
  // Setting by id and reading by name in another letter case reach the same entry.
  prefs.Set(Pref::admin_email, "a@example.org");
  EXPECT_EQ(prefs.GetText("Admin_Email"), "a@example.org");
  EXPECT_EQ(prefs.Count(), 1u);
}

TEST_F(PrefsFileTest, FailedSaveLeavesTheOldFileWhole) {
  Vars::Prefs().Set("Spam_Action", "Mark");
  ASSERT_TRUE(Setup::SavePrefs());
  const std::string old = ReadFile(PrefsPath());

  // A file-size limit makes the write of the new text fail (even as root).
  Vars::Prefs().Set("Winnow_URL", std::string(4096, 'x'));
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error instead, and SavePrefs can report it.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved_ok = Setup::SavePrefs();
  // The limit and the handler are restored before any expectation, so a failing check does not
  // leave the process under the small limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved_ok);
  // The old file stays whole, and no temporary file is left beside it.
  EXPECT_EQ(ReadFile(PrefsPath()), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(Folders::SupportFolder()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace coretest
