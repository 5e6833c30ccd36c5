// proxy_config.h - the four proxy lines of freshclam's configuration, and the
// proxy address form of the http_proxy environment setting.
//
// A line is managed when it begins (at its very first character, case
// counting) with a key or with "#" and the key; the whole line is replaced by
// the key's active form when its value is given, else by its sample form. A key
// that no line holds, not even indented, gets its line once at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy_settings {

/// What the four managed lines are written from.
struct ProxyLines {
  std::optional<std::string> host;  ///< the proxy's host; none: server and port in sample form
  uint32_t port = 0;                ///< written in full with the host
  /// Both given: the account and password lines are active.
  std::optional<std::string> account;
  std::optional<std::string> password;

  bool HasCredentials() const { return account.has_value() && password.has_value(); }
};

/// The example host of the sample server line.
inline constexpr const char* kSampleHost = "proxy.example.com";

/// The configuration text with its managed lines rewritten (LF separated; a
/// CR before an LF stays on the unmanaged lines only).
std::string RewriteProxyLines(std::string_view text, const ProxyLines& lines);

/// The longest host, account and password written into the file.
inline constexpr size_t kMaxValueBytes = 255;

/// Why the values cannot be written into the file ("the proxy's port is
/// outside 1 to 65535", ...); "" when they can. A value may hold no control
/// character (below 0x20, or DEL), which would end or break its line, and no
/// more than kMaxValueBytes; an active port lies in 1..65535.
std::string ValueFault(const ProxyLines& lines);

/// A proxy as an http_proxy address gives it.
struct ProxyAddress {
  std::string host;
  uint32_t port = 0;
  std::optional<std::string> account;  ///< user and password of the address, percent-decoded
  std::optional<std::string> password;
};

/// The port taken for an address that names none (libcurl's, which freshclam
/// uses, for a proxy without a port).
inline constexpr uint32_t kDefaultProxyPort = 1080;

/// Parses "[http://][user[:password]@]host[:port][/...]"; nullopt for another
/// scheme, an empty host or a port that is not a number below 2^32.
std::optional<ProxyAddress> ParseProxyAddress(std::string_view address);

}  // namespace proxy_settings
