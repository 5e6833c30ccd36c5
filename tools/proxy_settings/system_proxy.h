// system_proxy.h - the system's HTTP proxy and its password on Linux.
//
// The proxy: GNOME's proxy settings (GSettings schema "org.gnome.system.proxy")
// when that schema is installed and its mode is "manual"; else the http_proxy
// (or HTTP_PROXY) environment setting; else none. The password: the Secret
// Service's network-password item for the proxy's server and port.
//
// Nothing here asks the user anything: a locked keyring, a missing session bus
// or Secret Service count as no item found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proxy_config.h"

namespace proxy_settings {

/// The proxy that is switched on, nullopt when none is (or it has no host).
/// Account and password are those of an environment address.
std::optional<ProxyAddress> SystemHttpProxy();

struct NetworkPassword {
  std::string account;
  std::string password;
};

/// The first network-password item (schema "org.gnome.keyring.NetworkPassword")
/// whose server and port match and whose account and secret are readable.
std::optional<NetworkPassword> FindNetworkPassword(const std::string& server, uint16_t port);

}  // namespace proxy_settings
