// text.h - text helpers with the semantics the rest of the system relies on.
//
// Text is bytes: nothing here converts character sets. Case-insensitive
// operations fold ASCII letters only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// Removes blanks, tabs, CR and LF from both ends.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

/// Reads the number at the start of the text (after leading blanks and tabs:
/// an optional sign, digits, an optional fraction and exponent); 0 when none.
double Val(std::string_view text);
/// Val() as a 32-bit integer: truncated toward zero, clamped to the range.
int32_t ValInt(std::string_view text);

/// A number as text: whole numbers without a decimal point ("5", "-12"), other
/// numbers with up to 15 significant digits and no trailing zeros ("2.5").
std::string Str(double value);
std::string Str(int64_t value);
inline std::string Str(int32_t value) { return Str(static_cast<int64_t>(value)); }
inline std::string Str(uint32_t value) { return Str(static_cast<int64_t>(value)); }

/// ASCII lower and upper case.
std::string Lower(std::string_view text);
std::string Upper(std::string_view text);
/// Compares ignoring ASCII letter case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
/// Position of `needle` in `haystack` from `from`, ignoring case; npos when none.
size_t FindIgnoreCase(std::string_view haystack, std::string_view needle, size_t from = 0);

/// Splits at every occurrence of `separator` (which must not be empty); an
/// empty text gives one empty field.
std::vector<std::string> Split(std::string_view text, std::string_view separator);
/// Replaces every occurrence of `from` (not empty) with `to`, left to right.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
/// Replaces the first occurrence of `from`, ignoring case.
std::string ReplaceFirstIgnoreCase(std::string_view text, std::string_view from, std::string_view to);
/// The text as valid UTF-8: every byte that does not belong to a well-formed
/// sequence (a stray continuation byte, a cut or overlong sequence, a
/// surrogate, a code point above U+10FFFF) becomes U+FFFD.
std::string ValidUtf8(std::string_view text);
/// Outside text made safe for one line of a generated mail's header: valid
/// UTF-8 (ValidUtf8), every control character (C0 with line ends and tabs,
/// DEL, C1) and the line and paragraph separators U+2028 and U+2029 removed,
/// and the rest cut to at most `maxBytes` bytes, never inside a sequence.
std::string HeaderSafe(std::string_view text, size_t maxBytes);
/// Makes every line end (CR LF, lone CR, lone LF) the given one.
std::string NormalizeLineEndings(std::string_view text, std::string_view lineEnd);

/// The text without CR, LF and the other control characters (bytes 0 to 31
/// but TAB, and 127): what outside text may carry into a header line.
std::string StripControls(std::string_view text);
/// The text with every control character but TAB, CR and LF written out, so
/// that it cannot steer a terminal or viewer showing it: C0 bytes and DEL as
/// "\x1B", stray bytes 0x80 to 0x9F (C1 controls outside UTF-8) as "\x9B",
/// and in UTF-8 the C1 characters U+0080 to U+009F, the separators U+2028 and
/// U+2029 and the direction controls (U+061C, U+200E, U+200F, U+202A to
/// U+202E, U+2066 to U+2069) as "\u202E". Every other byte stays as it is,
/// invalid UTF-8 included.
std::string EscapeControls(std::string_view text);
/// Whether the text holds any byte StripControls() removes.
bool HasControls(std::string_view text);
/// A folded header field made one line: every line end followed by a blank or
/// TAB is removed, then StripControls().
std::string UnfoldHeader(std::string_view text);

/// Base64 of the bytes in lines of at most 76 characters, each followed by
/// `lineEnd` (the last line too); an empty input gives an empty text.
std::string Base64Encode(std::string_view bytes, std::string_view lineEnd = "\r\n");
/// Decodes base64, skipping line ends and blanks; false on any other character
/// or a bad length.
bool Base64Decode(std::string_view text, std::string& bytes);

}  // namespace platform
