// Tests of the regular-expression semantics: case, line ends, groups, replace.
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

// Compiles a pattern the test expects to be valid; on failure it records the error text as a test
// failure and returns the regex for "^$", so the caller still gets a usable object instead of
// dereferencing an empty optional.
Regex Must(std::string_view pattern) {
  std::string error;
  auto regex = Regex::Compile(pattern, &error);
  EXPECT_TRUE(regex.has_value()) << pattern << ": " << error;
  return regex ? *regex : *Regex::Compile("^$");
}

// Each case gives whether Search finds a match, its byte offset in the subject and the text of
// group 0; the match length must equal that text's size.
TEST(RegexTest, SearchSemantics) {
  struct Case {
    const char* pattern;
    std::string subject;
    bool found;
    size_t position;
    std::string group0;
  } cases[] = {
      // case ignored, not anchored
      {"SPAM", "this is spam", true, 8, "spam"},
      {".*\\.example\\.com", "user@MAIL.Example.COM", true, 0, "user@MAIL.Example.COM"},
      // "." matches neither CR nor LF
      {"Subject: (.*)", "From: a\r\nSubject: hello there\r\nTo: b", true, 9, "Subject: hello there"},
      {"a.b", "a\rb", false, 0, ""},
      {"a.b", "a\nb", false, 0, ""},
      {"a.b", "a\tb", true, 0, "a\tb"},
      // first match from the start
      {"[0-9]+", "ab 12 34", true, 3, "12"},
      // "^" and "$" at line boundaries of CR, LF or CR LF text
      {"^X-Spam-Status: (Yes|No)", "Received: x\r\nX-Spam-Status: No, score=1.0", true, 13, "X-Spam-Status: No"},
      {"^b$", "a\rb\rc", true, 2, "b"},
      {"^b", "ab", false, 0, ""},
      // bytes beyond ASCII are bytes, not an error
      {"caf.", "caf\xE9 \xFF", true, 0, "caf\xE9"},
      {"\\x00", std::string("a\0b", 3), true, 1, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    const Regex regex = Must(c.pattern);
    const auto match = regex.Search(c.subject);
    // ASSERT stops the test at the first wrong case, since the lines below dereference the match.
    ASSERT_EQ(match.has_value(), c.found) << "pattern " << c.pattern;
    if (!match) continue;
    EXPECT_EQ(match->position, c.position) << "pattern " << c.pattern;
    EXPECT_EQ(match->Group(0), c.group0) << "pattern " << c.pattern;
    EXPECT_EQ(match->length, c.group0.size());
  }
}

// Groups return the subject's own text, uppercase here, because case is ignored; numbers past the
// pattern's three groups yield empty strings.
TEST(RegexTest, GroupsAndStart) {
  const Regex freshclam = Must("daily\\.(cvd|inc) (updated|is up to date) \\(version: ([0-9]*),");
  const auto match = freshclam.Search("DAILY.CVD IS UP TO DATE (version: 27432, sigs: 2)");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->Group(1), "CVD");
  EXPECT_EQ(match->Group(2), "IS UP TO DATE");
  EXPECT_EQ(match->Group(3), "27432");
  EXPECT_EQ(match->Group(4), "");
  EXPECT_EQ(match->Group(99), "");

  const Regex optional = Must("a(x)?(b)(c)?");
  const auto m = optional.Search("zab");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->groups.size(), 4u);  // every group has a slot, matched or not
  EXPECT_EQ(m->matched, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(m->Group(2), "b");

  // The second argument is a start offset: from 2 the search skips "12" and finds "34" at 3, while
  // 5 (the subject length) and 99 leave no digit to match.
  const Regex digits = Must("[0-9]+");
  EXPECT_EQ(digits.Search("12 34", 2)->Group(0), "34");
  EXPECT_EQ(digits.Search("12 34", 3)->position, 3u);
  EXPECT_FALSE(digits.Search("12 34", 5));
  EXPECT_FALSE(digits.Search("12 34", 99));
  // An offset equal to the length still lets an empty match at the end succeed.
  EXPECT_TRUE(Must("$").Search("ab", 2));
}

// Cases: unbalanced group, unclosed set, reversed bounds, nothing to repeat, trailing backslash;
// each must fail and fill the error text.
TEST(RegexTest, InvalidPatterns) {
  for (const char* pattern : {"(", "[a-", "a{2,1}", "*x", "+@example\\.com", "\\"}) {
    std::string error;
    EXPECT_FALSE(Regex::Compile(pattern, &error)) << pattern;
    EXPECT_FALSE(error.empty()) << pattern;
  }
  EXPECT_FALSE(Regex::Compile("("));  // without an error text too
}

// Without the third argument only the first match is replaced; with true, every match is.
TEST(RegexTest, Replace) {
  const Regex word = Must("(b+)");
  EXPECT_EQ(word.Replace("abbcb", "<\\1>"), "a<bb>cb");
  EXPECT_EQ(word.Replace("abbcb", "<\\1>", true), "a<bb>c<b>");
  // "\0" inserts the whole match, "\9" names a group the pattern lacks and inserts nothing, "\x"
  // is copied as written.
  EXPECT_EQ(word.Replace("abbcb", "[\\0\\9\\x]", true), "a[bb\\x]c[b\\x]");
  EXPECT_EQ(word.Replace("xyz", "-", true), "xyz");
  // An empty match at each of the four positions, the end included, gives "-a-b-c-".
  EXPECT_EQ(Must("x*").Replace("abc", "-", true), "-a-b-c-");
  EXPECT_EQ(Must("^").Replace("a\nb", "> ", true), "> a\n> b");
  EXPECT_EQ(Must(" version ").Replace("SpamAssassin Version 4.0.0", " "), "SpamAssassin 4.0.0");
}

TEST(RegexTest, SharedAcrossThreads) {
  const Regex regex = Must("\\(([0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3})\\)");
  EXPECT_EQ(regex.Pattern(), "\\(([0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3})\\)");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([regex, t, &wrong] {  // a copy shares the compiled code
      for (int i = 0; i < 2000; ++i) {
        const std::string ip = std::to_string(t) + "." + std::to_string(i % 256) + ".0.1";
        const auto match = regex.Search("Received: from x (" + ip + ") by y");
        // Any miss or wrong group bumps an atomic counter shared by the four threads.
        if (!match || match->Group(1) != ip) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace platform
