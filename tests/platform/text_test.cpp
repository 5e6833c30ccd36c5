// Tests of the text helpers: trimming, number conversion, case, splitting, base64.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

namespace platform {
namespace {

// Only the ends are trimmed, so the inner blank of "abc d" stays, and an input made only of
// trimmed characters comes back empty. TrimLeft and TrimRight each leave the other end as it was,
// tab or newline included.
TEST(TextTest, Trim) {
  EXPECT_EQ(Trim(" \t\r\nabc d\r\n \t"), "abc d");
  EXPECT_EQ(Trim("\v x \f"), "\v x \f");  // only blank, tab, CR and LF are trimmed
  EXPECT_EQ(Trim(" \r\n\t "), "");
  EXPECT_EQ(TrimLeft("\t a \n"), "a \n");
  EXPECT_EQ(TrimRight("\t a \n"), "\t a");
}

// Val skips leading blanks and tabs but not a newline ("\n5" gives 0). It reads a sign, digits,
// one fraction and an exponent, and stops at the first character that does not fit. Text with no
// number gives 0.
TEST(TextTest, Val) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"42", 42},         {"  \t-12abc", -12},  {"+3", 3},          {"2.5", 2.5},
      {".5", 0.5},        {"5.", 5},            {"1e3", 1000},      {"1e", 1},
      {"1E-2x", 0.01},    {"7.3.4", 7.3},       {"", 0},            {"abc", 0},
      {"-", 0},           {".", 0},             {"- 3", 0},         {"\n5", 0},
      {"0x1A", 0},        {"1,5", 1},           {"  1 000", 1},     {"inf", 0},
  };
  // Traces from the table: "1e" gives 1 because an exponent without digits is dropped, "7.3.4"
  // stops at the second dot, "- 3" fails because the sign must touch a digit, and "1,5" stops at
  // the comma.
  for (const auto& c : cases) {
    EXPECT_EQ(Val(c.text), c.want) << "Val(\"" << c.text << "\")";
  }
}

TEST(TextTest, ValIgnoresTheProcessLocale) {
  // The result of setlocale is copied into a std::string because the next setlocale call may
  // overwrite the buffer it points to.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  EXPECT_EQ(Val("2.5"), 2.5);
  EXPECT_EQ(Str(2.5), "2.5");
  // The saved locale is put back so later tests run with the numeric locale they started with.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// ValInt cuts the fraction toward zero, so 7.9 gives 7 and -7.9 gives -7. Values beyond the int32
// range are held at its limits, and text that is no number gives 0.
TEST(TextTest, ValInt) {
  EXPECT_EQ(ValInt("7.9"), 7);
  EXPECT_EQ(ValInt("-7.9"), -7);
  EXPECT_EQ(ValInt("99999999999"), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ValInt("-99999999999"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(ValInt("1e999"), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ValInt("x"), 0);
}

// Str prints at most 15 significant digits, so 0.1 + 0.2 reads "0.3" and one third ends after
// fifteen 3s. Negative zero prints as "0", and 1e20 switches to exponent form while the 12-digit
// 123456789012 stays plain.
TEST(TextTest, Str) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {5.0, "5"},           {-12.0, "-12"},      {7.3, "7.3"},   {2.5, "2.5"},  {0.0, "0"},
      {-0.0, "0"},          {0.1 + 0.2, "0.3"},  {1.0 / 3, "0.333333333333333"},
      {123456789012.0, "123456789012"},          {-0.25, "-0.25"}, {1e20, "1e+20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(c.value), c.want) << "Str(" << c.value << ")";
  }
  // The integer overloads print every digit, including values beyond the 32-bit range.
  EXPECT_EQ(Str(int64_t{-9000000000}), "-9000000000");
  EXPECT_EQ(Str(int32_t{-5}), "-5");
  EXPECT_EQ(Str(uint32_t{4000000000u}), "4000000000");
}

// Only ASCII letters change case. FindIgnoreCase("X-Spam-Status: YES", "yes") gives 15, the index
// of "Y". An empty needle matches at a start equal to the length (3), while a start past the end
// gives npos.
TEST(TextTest, CaseHelpers) {
  EXPECT_EQ(Lower("AbC-\xC4"), "abc-\xC4");  // bytes beyond ASCII stay as they are
  EXPECT_EQ(Upper("aBc1"), "ABC1");
  EXPECT_TRUE(EqualsIgnoreCase("On", "oN"));
  EXPECT_FALSE(EqualsIgnoreCase("On", "Onn"));
  EXPECT_EQ(FindIgnoreCase("X-Spam-Status: YES", "yes"), 15u);
  EXPECT_EQ(FindIgnoreCase("abcabc", "ABC", 1), 3u);
  EXPECT_EQ(FindIgnoreCase("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(FindIgnoreCase("abc", "", 3), 3u);
  EXPECT_EQ(FindIgnoreCase("abc", "a", 9), std::string_view::npos);
}

// Empty fields are kept, so n separators always give n + 1 fields. An empty separator returns the
// input whole, and ReplaceAll with an empty pattern returns its input unchanged.
TEST(TextTest, SplitAndReplace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a\tb\t\tc", "\t"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", "\t"), (V{""}));
  EXPECT_EQ(Split("\t", "\t"), (V{"", ""}));
  EXPECT_EQ(Split("a<>b<>", "<>"), (V{"a", "b", ""}));
  EXPECT_EQ(Split("abc", ""), (V{"abc"}));
  EXPECT_EQ(ReplaceAll("*.example.com", ".", "\\."), "*\\.example\\.com");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");  // left to right, no overlap
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  // Only the first match is replaced, and it is found without regard to case.
  EXPECT_EQ(ReplaceFirstIgnoreCase("a Version b version", " VERSION ", " "), "a b version");
  EXPECT_EQ(ReplaceFirstIgnoreCase("abc", "x", "y"), "abc");
}

TEST(TextTest, NormalizeLineEndings) {
  // A CRLF, a lone CR and a lone LF each become one target ending. "\n\r" is an LF followed by a
  // CR, so it yields two endings.
  EXPECT_EQ(NormalizeLineEndings("a\r\nb\rc\nd\n\re", "\r\n"), "a\r\nb\r\nc\r\nd\r\n\r\ne");
  EXPECT_EQ(NormalizeLineEndings("a\r\n\r\n", "\n"), "a\n\n");
  EXPECT_EQ(NormalizeLineEndings("\r", "\r"), "\r");
}

TEST(TextTest, Base64Encode) {
  EXPECT_EQ(Base64Encode(""), "");
  // Each encoded line ends with the given ending, CRLF by default. Empty input gets no ending at
  // all.
  EXPECT_EQ(Base64Encode("f"), "Zg==\r\n");
  EXPECT_EQ(Base64Encode("fo", "\n"), "Zm8=\n");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy\r\n");
  // 57 bytes fill one line of 76 exactly; 58 begin a second line.
  std::string full;
  // "aaa" encodes to "YWFh", so 19 groups hold 57 bytes in 76 characters.
  for (int i = 0; i < 19; ++i) full += "YWFh";
  EXPECT_EQ(Base64Encode(std::string(57, 'a'), "\n"), full + "\n");
  const std::string two = Base64Encode(std::string(58, 'a'), "\n");
  // 76 characters, one ending, "YQ==" for the 58th byte, and a second ending make 82.
  EXPECT_EQ(two.size(), 76u + 1 + 4 + 1);
  EXPECT_EQ(two.substr(77), "YQ==\n");
}

TEST(TextTest, Base64RoundTripAndErrors) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  // The lengths cover each padding case (0 to 3), the line boundary (56 to 58) and many lines
  // (1000).
  for (size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 1000u}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes.substr(0, n)), back)) << n;
    EXPECT_EQ(back, bytes.substr(0, n)) << n;
  }
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"Zm9v YmFy\r\n", true, "foobar"}, {"Zg", true, "f"},       {"Zm8", true, "fo"},
      {"Z", false, ""},                  {"Zg=", false, ""},      {"Zg==Zg==", false, ""},
      {"Zm9v=", false, ""},              {"Zm9*", false, ""},     {"Zg===", false, ""},
      {"=", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Base64Decode(c.text, out), c.ok) << c.text;
    // After a refusal the test does not check what out holds.
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

TEST(TextTest, ControlCharactersStayOutOfHeaderText) {
  struct Case {
    std::string in, stripped, unfolded;
  };
  // The NUL case is built with an explicit length of 19; a string made from the bare literal would
  // end at the NUL. CR and LF are dropped outright, so "\r\nBcc:" joins the address and cannot
  // start a header line of its own.
  const Case cases[] = {
      {"plain text\twith tab", "plain text\twith tab", "plain text\twith tab"},
      {"a@b\r\nBcc: x@y", "a@bBcc: x@y", "a@bBcc: x@y"},
      {std::string("nul\0bell\a del\x7F end", 19), "nulbell del end", "nulbell del end"},
      {"folded\r\n\tcontinued\r\n more", "folded\tcontinued more", "folded\tcontinued more"},
      {"lone\rcr\nlf", "lonecrlf", "lonecrlf"},
      {"high \xE9 bytes stay", "high \xE9 bytes stay", "high \xE9 bytes stay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripControls(c.in), c.stripped);
    EXPECT_EQ(UnfoldHeader(c.in), c.unfolded);
    // HasControls must be true exactly when stripping would change the text.
    EXPECT_EQ(HasControls(c.in), c.in != c.stripped);
  }
}

// Characters that reorder or hide what follows them on a line are written
// out like the controls, so a sender's text cannot make a log line read
// otherwise than it was written; their neighbours and other non-ASCII text
// pass untouched.
TEST(TextTest, DirectionAndFormatControlsAreEscapedAndOtherTextIsKept) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  // The kept cases sit right beside escaped code points (U+061B and U+061D around U+061C, U+2064
  // and U+206A around U+2066 to U+2069). Escaping so matches single code points, not ranges. In a
  // cut-short sequence the lead byte \xE2 stays raw and the lone continuation byte is written as
  // \x80.
  const Case cases[] = {
      {"arabic letter mark U+061C", "a\xD8\x9C" "b", "a\\u061Cb"},
      {"left-to-right mark U+200E", "a\xE2\x80\x8E" "b", "a\\u200Eb"},
      {"right-to-left mark U+200F", "a\xE2\x80\x8F" "b", "a\\u200Fb"},
      {"left-to-right embedding U+202A", "a\xE2\x80\xAA" "b", "a\\u202Ab"},
      {"right-to-left embedding U+202B", "a\xE2\x80\xAB" "b", "a\\u202Bb"},
      {"pop directional formatting U+202C", "a\xE2\x80\xAC" "b", "a\\u202Cb"},
      {"left-to-right override U+202D", "a\xE2\x80\xAD" "b", "a\\u202Db"},
      {"right-to-left override U+202E", "a\xE2\x80\xAE" "b", "a\\u202Eb"},
      {"left-to-right isolate U+2066", "a\xE2\x81\xA6" "b", "a\\u2066b"},
      {"right-to-left isolate U+2067", "a\xE2\x81\xA7" "b", "a\\u2067b"},
      {"first strong isolate U+2068", "a\xE2\x81\xA8" "b", "a\\u2068b"},
      {"pop directional isolate U+2069", "a\xE2\x81\xA9" "b", "a\\u2069b"},
      {"an override in a sender address", "evil\xE2\x80\xAEgro.elpmaxe@ecnanif",
       "evil\\u202Egro.elpmaxe@ecnanif"},
      {"two in a row", "\xE2\x80\xAE\xE2\x81\xA6", "\\u202E\\u2066"},
      {"arabic semicolon U+061B kept", "a\xD8\x9B" "b", "a\xD8\x9B" "b"},
      {"arabic triple dot U+061D kept", "a\xD8\x9D" "b", "a\xD8\x9D" "b"},
      {"zero width joiner U+200D kept", "a\xE2\x80\x8D" "b", "a\xE2\x80\x8D" "b"},
      {"hyphen U+2010 kept", "a\xE2\x80\x90" "b", "a\xE2\x80\x90" "b"},
      {"narrow no-break space U+202F kept", "a\xE2\x80\xAF" "b", "a\xE2\x80\xAF" "b"},
      {"invisible plus U+2064 kept", "a\xE2\x81\xA4" "b", "a\xE2\x81\xA4" "b"},
      {"inhibit symmetric swapping U+206A kept", "a\xE2\x81\xAA" "b", "a\xE2\x81\xAA" "b"},
      {"hebrew and arabic letters kept", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},
      {"accents, a dash and an emoji kept", "\xC3\xBC \xE2\x80\x94 \xF0\x9F\x93\xA7", "\xC3\xBC \xE2\x80\x94 \xF0\x9F\x93\xA7"},
      {"a sequence cut short stays as bytes", "a\xE2\x80", "a\xE2\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace platform
