// environment.h - the environment of a child that must not see the program's.
//
// A child run as another user (a daemon's), or handed to the desktop, gets
// only what is listed here: a fixed PATH of system folders, the locale, the
// HOME and TMPDIR it is given, and those of the program's own variables that
// the caller names (the proxy settings for a program that downloads, the
// desktop session's for the opener). Nothing else of the program's
// environment, and no QUORVANE_* variable, leaves the program this way.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using Environment = std::vector<std::pair<std::string, std::string>>;

/// The PATH every such child gets.
inline constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

/// The locale's variables, which every such child takes along when set.
inline constexpr std::array<std::string_view, 15> kLocaleVariables = {
    "LANG",       "LANGUAGE", "LC_ALL",   "LC_CTYPE",  "LC_NUMERIC",   "LC_TIME",        "LC_COLLATE", "LC_MONETARY",
    "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};

/// The proxy settings a program that downloads may take along.
inline constexpr std::array<std::string_view, 6> kProxyVariables = {"http_proxy",  "https_proxy", "no_proxy",
                                                                    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"};

/// PATH, the program's locale (kLocaleVariables), HOME and TMPDIR (each
/// left out when empty), and the program's own values of `names` that are set
/// (never a QUORVANE_* one). For ProcessOptions::environment with
/// inheritEnvironment false.
Environment AllowListedEnvironment(const std::filesystem::path& home, const std::filesystem::path& tmpdir,
                                   std::span<const std::string_view> names = {});

/// Whether `name` is one of the program's own settings (QUORVANE_*), which no
/// child is given.
bool IsOwnSetting(std::string_view name);

}  // namespace platform
