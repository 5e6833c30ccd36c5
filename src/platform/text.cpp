// text.cpp - byte-oriented text helpers: trimming, number conversion that
// ignores the process locale, ASCII case folding, splitting, base64.
#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace platform {

namespace {

// Only these four bytes are trimmed; form feed, vertical tab and non-ASCII spaces stay.
bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Only ASCII letters change; bytes 0x80 and above pass through, so UTF-8 characters are left
// intact.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// strtod in the "C" locale, whatever locale the program has set.
double ParseDouble(const std::string& number) {
  // Made once, on first use, and kept for the life of the process. strtod_l with it reads '.' as
  // the decimal point even when the program's locale uses ','.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(number.c_str(), nullptr, cLocale);
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string TrimLeft(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsTrimmed(text[start])) ++start;
  return std::string(text.substr(start));
}

std::string TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsTrimmed(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

// Both scans share the bounds, so an all-blank text gives "" without the end passing the start.
std::string Trim(std::string_view text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && IsTrimmed(text[start])) ++start;
  while (end > start && IsTrimmed(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

// Scans by hand for the longest prefix that forms a decimal number, and hands only that slice to
// ParseDouble, so strtod never sees hexadecimal, "inf" or "nan". For example, " -3.5e2x" is cut to
// "-3.5e2" and gives -350, while "0x1A" is cut to "0".
double Val(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  // A sign or point with no digits, such as "-.", counts as no number.
  if (digits == 0) return 0.0;
  size_t end = i;
  // An exponent is kept only when a digit follows its optional sign, so "12e" and "12e+" both read
  // as 12.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      end = j;
    }
  }
  return ParseDouble(std::string(text.substr(start, end - start)));
}

int32_t ValInt(std::string_view text) {
  // Truncates first, so 2.9 gives 2 and -2.9 gives -2. The clamps catch magnitudes beyond the
  // range, so "3e9" and "1e999" (infinity) both give 2147483647.
  const double value = std::trunc(Val(text));
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

std::string Str(int64_t value) { return std::to_string(value); }

std::string Str(double value) {
  if (value == 0.0) return "0";  // also -0
  // Whole numbers that a 64-bit integer holds exactly are written as integers.
  if (std::trunc(value) == value && std::fabs(value) < 1e15) return Str(static_cast<int64_t>(value));
  char buffer[64];
  // The general format with 15 significant digits drops trailing zeros and uses exponent form for
  // extreme magnitudes: 2.5 gives "2.5" and 1e20 gives "1e+20".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  return std::string(buffer, result.ptr);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperChar(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

size_t FindIgnoreCase(std::string_view haystack, std::string_view needle, size_t from) {
  // This check runs before the subtraction below so that haystack.size() - from cannot wrap. An
  // empty needle matches at `from`.
  if (from > haystack.size() || needle.size() > haystack.size() - from) return std::string_view::npos;
  const size_t last = haystack.size() - needle.size();
  for (size_t i = from; i <= last; ++i) {
    if (EqualsIgnoreCase(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> fields;
  // An empty separator would match everywhere, so the whole text is returned as one field.
  if (separator.empty()) {
    fields.emplace_back(text);
    return fields;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    fields.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // The part after the last separator is always added, so "a,,b" split at "," gives "a", "", "b",
  // and "a," gives "a", "".
  fields.emplace_back(text.substr(start));
  return fields;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would never advance the search, so the text comes back unchanged.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    // The search resumes past the replaced occurrence, never inside `to`, so "aa" with "a"
    // replaced by "ab" gives "abab".
    const size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string ReplaceFirstIgnoreCase(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  const size_t at = FindIgnoreCase(text, from);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out.append(to).append(text.substr(at + from.size()));
  return out;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

/// The well-formed UTF-8 sequence at the start of `text`: its length (1 to 4)
/// and code point; length 0 when the first byte begins none.
size_t Utf8Sequence(std::string_view text, char32_t& codePoint) {
  // Reads byte 0 without a check, so callers pass non-empty text.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  // For some leads, low and high narrow the second byte's range. E0 80 80 is refused because E0
  // needs at least A0 there.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // C0 and C1 would begin only overlong forms, F5 to FF code points past U+10FFFF, and 80 to BF
    // are continuation bytes, so none of them begins a sequence.
    return 0;
  }
  // A sequence cut by the end of the text gives 0 before any missing byte is read. E2 82 AC
  // decodes as 2, then (2<<6)|2 = 130, then (130<<6)|0x2C = 0x20AC.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  return length;
}

/// Whether a character may stand in one line of a header.
bool FitsInHeaderLine(char32_t c) {
  return c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0x2028 && c != 0x2029;
}

}  // namespace

// Each bad byte becomes one U+FFFD and the scan moves on by one byte, so a cut "E2 82" gives two
// replacements.
std::string ValidUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    char32_t codePoint;
    const size_t length = Utf8Sequence(text, codePoint);
    valid.append(length == 0 ? kReplacement : text.substr(0, length));
    text.remove_prefix(std::max<size_t>(length, 1));
  }
  return valid;
}

std::string HeaderSafe(std::string_view text, size_t maxBytes) {
  std::string safe;
  safe.reserve(std::min(text.size(), maxBytes));
  // Appending may pass maxBytes by up to one sequence; the cut below then trims back to a sequence
  // start.
  while (!text.empty() && safe.size() <= maxBytes) {
    char32_t codePoint;
    const size_t length = Utf8Sequence(text, codePoint);
    // Invalid bytes become U+FFFD, while well-formed control characters and separators are dropped
    // with no replacement.
    if (length == 0 || FitsInHeaderLine(codePoint)) safe.append(length == 0 ? kReplacement : text.substr(0, length));
    text.remove_prefix(std::max<size_t>(length, 1));
  }
  if (safe.size() > maxBytes) {
    size_t cut = maxBytes;
    // Step back over continuation bytes to the start of the cut sequence.
    while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
    safe.resize(cut);
  }
  return safe;
}

// CR LF counts as one line end, so "a\r\nb\rc\n" with "\n" gives "a\nb\nc\n".
std::string NormalizeLineEndings(std::string_view text, std::string_view lineEnd) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.append(lineEnd);
    } else if (c == '\n') {
      out.append(lineEnd);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, std::string_view lineEnd) {
  std::string out;
  if (bytes.empty()) return out;
  // Each group of up to three bytes becomes four characters, so 4 bytes give (4+2)/3*4 = 8. The
  // reserve adds one lineEnd for each 76 characters, plus one.
  const size_t encodedSize = (bytes.size() + 2) / 3 * 4;
  out.reserve(encodedSize + (encodedSize / 76 + 1) * lineEnd.size());
  size_t lineLength = 0;
  auto put = [&](char c) {
    out.push_back(c);
    // The line end follows the 76th character of each line, so a text of exactly 76 characters
    // already ends with one, and the check after the loop adds none.
    if (++lineLength == 76) {
      out.append(lineEnd);
      lineLength = 0;
    }
  };
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    // Casting to uint8_t first keeps bytes above 0x7F from sign-extending into the group.
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (n > 1) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (n > 2) group |= static_cast<uint8_t>(bytes[i + 2]);
    put(kBase64Alphabet[(group >> 18) & 63]);
    put(kBase64Alphabet[(group >> 12) & 63]);
    // A final group of one byte ends in "==" and one of two bytes in "=". "M" (0x4D) gives sextets
    // 19 and 16, which is "TQ==".
    put(n > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=');
    put(n > 2 ? kBase64Alphabet[group & 63] : '=');
  }
  if (lineLength > 0) out.append(lineEnd);
  return out;
}

// Blanks and line ends may fall anywhere, even inside a group. bytes is cleared first; on false it
// keeps whatever groups were decoded before the failure.
bool Base64Decode(std::string_view text, std::string& bytes) {
  bytes.clear();
  uint32_t group = 0;
  int count = 0;    // sextets in the current group
  int padding = 0;  // '=' seen
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') {
      // Padding only completes a group holding two or three sextets.
      if (count + padding < 2) return false;
      // With the check above, "AB==" passes, while "ABC==" fails at its second '=' (three sextets
      // plus two pads make five).
      if (++padding + count > 4) return false;
      continue;
    } else {
      return false;
    }
    if (padding > 0) return false;  // data after padding
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
      bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
      bytes.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      count = 0;
    }
  }
  // Padding must fill the group to four, so "AB=" fails here, while "AB" and "AB==" pass.
  if (padding > 0 && count + padding != 4) return false;
  // A trailing group of two or three sextets (padded or not) holds one or two bytes.
  if (count == 1) return false;
  if (count == 2) {
    // Two sextets hold 12 bits whose top 8 are the byte: "TQ" gives 19*64+16 = 1232, and 1232>>4 =
    // 77, 'M'. Three sextets hold two bytes above 2 spare bits.
    bytes.push_back(static_cast<char>((group >> 4) & 0xFF));
  } else if (count == 3) {
    bytes.push_back(static_cast<char>((group >> 10) & 0xFF));
    bytes.push_back(static_cast<char>((group >> 2) & 0xFF));
  }
  return true;
}

namespace {

// TAB is kept; CR, LF, the other C0 bytes and DEL are controls, and no byte 0x80 or above is one.
bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 32 && byte != '\t') || byte == 127;
}

}  // namespace

std::string StripControls(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (!IsControl(c)) clean.push_back(c);
  }
  return clean;
}

namespace {

/// Whether a character steers how text is shown rather than being shown: the
/// C1 controls, the line and paragraph separators, and the bidirectional
/// marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A
/// to U+202E, U+2066 to U+2069), which reorder what follows them on a line.
bool IsFormatControl(uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
         (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Writes `digits` hex digits of `value`, most significant first; 0x1B with 2 digits gives "1B".
  auto hex = [](std::string& out, unsigned value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0x0F];
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Reads past the end as 0, which is no continuation byte, so a sequence cut by the end stops
    // the loop below.
    const auto next = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7F ||
        (byte >= 0x80 && byte <= 0x9F)) {
      // A lone byte 0x80..0x9F is never the start of a UTF-8 character; a
      // continuation byte of a valid sequence is consumed below with its lead.
      out += "\\x";
      hex(out, byte, 2);
    } else if (byte >= 0xC2 && byte <= 0xF4) {
      // The lead byte of a UTF-8 sequence: its continuation bytes go with it,
      // so they are not taken for stray C1 bytes.
      const size_t length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
      uint32_t code = byte & (byte < 0xE0 ? 0x1F : byte < 0xF0 ? 0x0F : 0x07);
      size_t k = 1;
      for (; k < length && (next(k) & 0xC0) == 0x80; ++k) code = (code << 6) | (next(k) & 0x3F);
      // When a continuation byte is missing, only the lead is copied; the bytes after it are
      // looked at afresh, so a stray 0x80–0x9F among them is escaped.
      if (k < length) {
        out += static_cast<char>(byte);  // a broken sequence: the lead alone
      } else if (IsFormatControl(code)) {
        out += "\\u";
        hex(out, code, 4);
        // Skips the continuation bytes taken with the lead; the loop's own ++i then moves past the
        // last of them.
        i += length - 1;
      } else {
        out.append(text.substr(i, length));
        i += length - 1;
      }
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

bool HasControls(std::string_view text) {
  for (const char c : text) {
    if (IsControl(c)) return true;
  }
  return false;
}

// A line end is CR LF, a lone CR or a lone LF. When a blank or TAB follows it, the line end is
// dropped and the blank kept, so "a\r\n b" becomes "a b".
std::string UnfoldHeader(std::string_view text) {
  std::string unfolded;
  unfolded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    size_t lineEnd = 0;  // length of a line end at i
    if (text[i] == '\r') lineEnd = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    if (text[i] == '\n') lineEnd = 1;
    if (lineEnd > 0 && i + lineEnd < text.size() && (text[i + lineEnd] == ' ' || text[i + lineEnd] == '\t')) {
      i += lineEnd - 1;
      continue;
    }
    unfolded.push_back(text[i]);
  }
  // Line ends not followed by a blank, and the other controls, go here, so "a\r\nb" becomes "ab".
  return StripControls(unfolded);
}

}  // namespace platform
