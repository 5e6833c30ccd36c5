// proxy_config.cpp - rewriting the proxy lines, reading a proxy address.
#include "proxy_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "platform/text.h"

namespace proxy_settings {

namespace {

struct ManagedKey {
  std::string_view key;
  std::string activeLine;  ///< "" when the value is not given
  std::string sampleLine;
};

// True when the line begins with the key at its very first character, or after exactly one "#".
// Indentation is not skipped here and "##key" does not match, so such lines are neither rewritten
// nor counted present by this test alone.
bool IsManagedBy(std::string_view line, std::string_view key) {
  if (line.starts_with("#")) line.remove_prefix(1);
  return line.starts_with(key);
}

/// The text of "%XX" escapes decoded; nullopt for a broken escape.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    unsigned value = 0;
    // A "%" needs two more characters after it: "%4" (size 2, i 0) gives 2 >= 2 and fails, while
    // "%41" (size 3) passes.
    if (i + 2 >= text.size()) return std::nullopt;
    // Only two characters are parsed, in base 16, and the end check also rejects "%4G", where only
    // one digit converts. "%41" gives 0x41, the byte 'A'.
    const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
    decoded += static_cast<char>(value);
    // Moves past the two hex digits; the loop's ++i then moves past the last one.
    i += 2;
  }
  return decoded;
}

}  // namespace

std::string RewriteProxyLines(std::string_view text, const ProxyLines& lines) {
  // With no host, all four lines take their sample form; the credential lines become active only
  // with a host and both account and password.
  const bool proxyOn = lines.host.has_value();
  const bool credentials = proxyOn && lines.HasCredentials();
  const std::array<ManagedKey, 4> keys = {{
      {"HTTPProxyServer", proxyOn ? "HTTPProxyServer " + *lines.host : "", std::string("#HTTPProxyServer ") + kSampleHost},
      {"HTTPProxyPort", proxyOn ? "HTTPProxyPort " + std::to_string(lines.port) : "", "#HTTPProxyPort 1234"},
      {"HTTPProxyUsername", credentials ? "HTTPProxyUsername " + *lines.account : "", "#HTTPProxyUsername myusername"},
      {"HTTPProxyPassword", credentials ? "HTTPProxyPassword " + *lines.password : "", "#HTTPProxyPassword tokrel"},
  }};

  std::vector<std::string> fileLines = platform::Split(text, "\n");
  std::array<bool, 4> present{};
  // Each line is tested against all four keys in turn, and a line already rewritten is still
  // tested against the later keys.
  for (std::string& line : fileLines) {
    for (size_t k = 0; k < keys.size(); ++k) {
      const ManagedKey& managed = keys[k];
      if (IsManagedBy(line, managed.key)) {
        // The whole line is replaced, so anything after the key, a trailing comment or a CR
        // included, is lost.
        line = managed.activeLine.empty() ? managed.sampleLine : managed.activeLine;
        present[k] = true;
      } else if (IsManagedBy(platform::TrimLeft(line), managed.key)) {
        present[k] = true;  // indented: left alone, but the key is there
      }
    }
  }

  // Keys that occur nowhere get their line at the end, before the final line
  // end (or after the last line, which then gets one).
  std::vector<std::string> added;
  // Missing keys are appended in the fixed order server, port, username, password.
  for (size_t k = 0; k < keys.size(); ++k) {
    if (!present[k]) added.push_back(keys[k].activeLine.empty() ? keys[k].sampleLine : keys[k].activeLine);
  }
  if (!added.empty()) {
    // An empty last element is the final line end once rejoined. When the last element holds text,
    // an empty one is added so the result ends with a line end.
    if (!fileLines.back().empty()) fileLines.emplace_back();
    // For "A\n" split as ["A", ""], this gives ["A", server, port, user, password, ""], which
    // joins to "A\n...password line\n".
    fileLines.insert(fileLines.end() - 1, added.begin(), added.end());
  }

  std::string result;
  for (size_t i = 0; i < fileLines.size(); ++i) {
    if (i > 0) result += '\n';
    result += fileLines[i];
  }
  return result;
}

std::string ValueFault(const ProxyLines& lines) {
  // No host means every line is written in sample form, so no value is checked, not even the port.
  if (!lines.host) return "";
  const auto holdsControl = [](const std::optional<std::string>& value) {
    return value && std::any_of(value->begin(), value->end(), [](char c) {
             // The cast keeps bytes above 0x7f, which are negative in a signed char, from counting
             // as control characters.
             return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
           });
  };
  const auto tooLong = [](const std::optional<std::string>& value) {
    return value && value->size() > kMaxValueBytes;
  };
  // The order of the checks decides which message comes back when several values are at fault:
  // control characters, then host length, port, and account or password length.
  if (holdsControl(lines.host) || holdsControl(lines.account) || holdsControl(lines.password)) {
    return "the proxy's host, account or password holds a control character";
  }
  if (tooLong(lines.host)) return "the proxy's host is over " + std::to_string(kMaxValueBytes) + " bytes";
  if (lines.port < 1 || lines.port > 65535) return "the proxy's port is outside 1 to 65535";
  if (tooLong(lines.account) || tooLong(lines.password)) {
    return "the proxy's account or password is over " + std::to_string(kMaxValueBytes) + " bytes";
  }
  return "";
}

std::optional<ProxyAddress> ParseProxyAddress(std::string_view address) {
  if (const size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    if (!platform::EqualsIgnoreCase(address.substr(0, scheme), "http")) return std::nullopt;
    address.remove_prefix(scheme + 3);
  }
  // The path, query and fragment are dropped before the user info and port are looked for.
  address = address.substr(0, address.find_first_of("/?#"));

  ProxyAddress proxy;
  // The last "@" ends the user info, so "a:b@c@host" gives the user info "a:b@c".
  if (const size_t at = address.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = address.substr(0, at);
    // The first colon splits the account from the password, so the password may hold colons.
    const size_t colon = userInfo.find(':');
    if (colon != std::string_view::npos) {
      auto account = PercentDecoded(userInfo.substr(0, colon));
      auto password = PercentDecoded(userInfo.substr(colon + 1));
      // User info without a colon, or with a broken escape, drops both credentials but still
      // parses the host.
      if (account && password) {
        proxy.account = std::move(*account);
        proxy.password = std::move(*password);
      }
    }
    address.remove_prefix(at + 1);
  }

  // The port follows the last colon outside the brackets of an IPv6 address.
  const size_t bracket = address.rfind(']');
  const size_t colon = address.rfind(':');
  std::string_view host = address;
  proxy.port = kDefaultProxyPort;
  // "[::1]:3128" has "]" at 4 and ":" at 5, which gives port 3128; "[::1]" has its last colon
  // inside the brackets, so it keeps the default port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = address.substr(0, colon);
    const std::string_view digits = address.substr(colon + 1);
    // Parsing into uint32_t rejects a sign and any value above 4294967295. "host:" leaves the
    // digits empty and is rejected.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), proxy.port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  proxy.host = std::string(host);
  return proxy;
}

}  // namespace proxy_settings
