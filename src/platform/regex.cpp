// regex.cpp - PCRE2 (8-bit, byte mode) behind Regex.
//
// Every pattern is compiled caseless, multi-line ("^" and "$" also match at
// line starts and ends) with CR, LF and CR LF as line ends, so "." matches
// neither CR nor LF. Each search makes its own match data, so one compiled
// pattern serves any number of threads.
#include "platform/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace platform {

struct Regex::Code {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;  // the limits; nullptr: PCRE2's defaults
  uint32_t captureCount = 0;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

const std::string kEmpty;

struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

}  // namespace

const std::string& RegexMatch::Group(size_t n) const { return n < groups.size() ? groups[n] : kEmpty; }

std::optional<Regex> Regex::Compile(std::string_view pattern, std::string* error, RegexLimits limits) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) {
    if (error) *error = "out of memory";
    return std::nullopt;
  }
  pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_MULTILINE, &errorCode, &errorOffset, context);
  pcre2_compile_context_free(context);
  if (code == nullptr) {
    if (error) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(errorCode, message, sizeof message);
      *error = std::string(reinterpret_cast<const char*>(message)) + " at offset " + std::to_string(errorOffset);
    }
    return std::nullopt;
  }
  auto compiled = std::make_shared<Code>();
  compiled->pattern = std::string(pattern);
  compiled->code = code;
  if (limits.match != 0 || limits.depth != 0 || limits.heapKb != 0) {
    compiled->context = pcre2_match_context_create(nullptr);
    if (compiled->context == nullptr) {
      if (error) *error = "out of memory";
      return std::nullopt;
    }
    if (limits.match != 0) pcre2_set_match_limit(compiled->context, limits.match);
    if (limits.depth != 0) pcre2_set_depth_limit(compiled->context, limits.depth);
    if (limits.heapKb != 0) pcre2_set_heap_limit(compiled->context, limits.heapKb);
  }
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &compiled->captureCount);
  Regex regex;
  regex.code_ = std::move(compiled);
  return regex;
}

std::optional<RegexMatch> Regex::Search(std::string_view subject, size_t start) const {
  if (!code_ || start > subject.size()) return std::nullopt;
  MatchData match(code_->code);
  if (match.data == nullptr) return std::nullopt;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                             match.data, code_->context);
  if (rc <= 0) return std::nullopt;  // no match, or an error such as the match limit
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
  const uint32_t pairs = pcre2_get_ovector_count(match.data);
  RegexMatch result;
  const size_t groupCount = static_cast<size_t>(code_->captureCount) + 1;
  result.groups.resize(groupCount);
  result.matched.resize(groupCount, false);
  for (size_t n = 0; n < groupCount && n < pairs; ++n) {
    const PCRE2_SIZE from = ovector[2 * n];
    const PCRE2_SIZE to = ovector[2 * n + 1];
    if (from == PCRE2_UNSET || to < from) continue;  // \K can put the end before the start
    result.groups[n] = std::string(subject.substr(from, to - from));
    result.matched[n] = true;
  }
  result.position = ovector[0];
  result.length = ovector[1] >= ovector[0] ? ovector[1] - ovector[0] : 0;
  return result;
}

MatchOutcome Regex::Test(std::string_view subject) const {
  if (!code_) return MatchOutcome::Failed;
  // Whether it matches needs no groups: one pair of offsets, made once per
  // thread, serves every pattern (a result of 0 means a match whose groups did
  // not fit).
  struct OnePair {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~OnePair() { pcre2_match_data_free(data); }
  };
  thread_local OnePair pair;
  if (pair.data == nullptr) return MatchOutcome::Failed;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             pair.data, code_->context);
  if (rc >= 0) return MatchOutcome::Match;
  return rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL ? MatchOutcome::NoMatch : MatchOutcome::Failed;
}

std::string Regex::Replace(std::string_view subject, std::string_view replacement, bool all) const {
  std::string out;
  size_t copied = 0;  // subject bytes already in `out`
  size_t from = 0;
  while (from <= subject.size()) {
    const auto match = Search(subject, from);
    if (!match || match->position < copied) break;
    out.append(subject.substr(copied, match->position - copied));
    for (size_t i = 0; i < replacement.size(); ++i) {
      if (replacement[i] == '\\' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
          replacement[i + 1] <= '9') {
        out.append(match->Group(static_cast<size_t>(replacement[i + 1] - '0')));
        ++i;
      } else {
        out.push_back(replacement[i]);
      }
    }
    copied = match->position + match->length;
    if (!all) break;
    if (match->length == 0) {
      // An empty match: keep the byte after it and search on from the next one.
      if (copied < subject.size()) out.push_back(subject[copied]);
      copied += 1;
      from = copied;
    } else {
      from = copied;
    }
  }
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

const std::string& Regex::Pattern() const { return code_ ? code_->pattern : kEmpty; }

}  // namespace platform
