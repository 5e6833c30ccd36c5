// regex.h - regular expressions on PCRE2 with the semantics the system expects:
// case ignored, not anchored, first match from the start, numbered groups, and
// "." matching neither CR nor LF (PCRE2_CASELESS with PCRE2_NEWLINE_ANYCRLF).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// One match: the whole match is group 0.
struct RegexMatch {
  size_t position = 0;  ///< byte offset of the whole match
  size_t length = 0;
  /// groups[n] is the text of group n, empty when the group did not take part.
  std::vector<std::string> groups;
  /// Whether group n took part in the match.
  std::vector<bool> matched;
  const std::string& Group(size_t n) const;  ///< "" for a group out of range
};

/// What a search found out.
enum class MatchOutcome { Match, NoMatch, Failed };

/// Bounds of one search, so that a pattern that backtracks without end (nested
/// stars) fails in bounded time instead; 0 keeps PCRE2's own default.
struct RegexLimits {
  uint32_t match = 0;   ///< PCRE2's match limit: calls of its internal match()
  uint32_t depth = 0;   ///< PCRE2's depth limit: backtracking depth
  uint32_t heapKb = 0;  ///< PCRE2's heap limit in kibibytes
};

/// A compiled pattern. Copies share the compiled code; safe to use from several
/// threads at once.
class Regex {
 public:
  /// Compiles; nullopt when the pattern is invalid (the reason in `error`).
  /// Every search of the pattern keeps within `limits`.
  static std::optional<Regex> Compile(std::string_view pattern, std::string* error = nullptr,
                                      RegexLimits limits = {});

  /// Whether the pattern matches anywhere in the subject; Failed when the
  /// search could not be made (a limit reached, or another PCRE2 error), which
  /// Search() and Matches() report as no match.
  MatchOutcome Test(std::string_view subject) const;

  /// The first match at or after byte `start`; nullopt when none.
  std::optional<RegexMatch> Search(std::string_view subject, size_t start = 0) const;
  bool Matches(std::string_view subject) const { return Search(subject).has_value(); }
  /// Replaces the first match (or every match) with `replacement`, in which
  /// "\0".."\9" stand for the groups.
  std::string Replace(std::string_view subject, std::string_view replacement, bool all = false) const;
  const std::string& Pattern() const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace platform
