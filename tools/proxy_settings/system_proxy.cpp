// system_proxy.cpp - GSettings, the environment and libsecret.
#include "system_proxy.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>

namespace proxy_settings {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpProxySchema = "org.gnome.system.proxy.http";

// This deleter and the two below let unique_ptr release GObjects, schemas and g_malloc'd text on
// every return path.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;

/// The installed schema, when it has the keys named.
SchemaPtr Schema(const char* id, std::initializer_list<const char*> keys) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  // TRUE also searches the parent sources of the default source.
  SchemaPtr schema(g_settings_schema_source_lookup(source, id, TRUE));
  if (!schema) return nullptr;
  for (const char* key : keys) {
    // A schema that lacks any of the named keys counts as not installed, so no GSettings is ever
    // created or read for a key it lacks.
    if (!g_settings_schema_has_key(schema.get(), key)) return nullptr;
  }
  return schema;
}

/// GNOME's HTTP proxy when its mode is "manual".
std::optional<ProxyAddress> DesktopProxy() {
  SchemaPtr proxySchema = Schema(kProxySchema, {"mode"});
  SchemaPtr httpSchema = Schema(kHttpProxySchema, {"host", "port"});
  if (!proxySchema || !httpSchema) return std::nullopt;
  GObjectPtr<GSettings> proxy(g_settings_new_full(proxySchema.get(), nullptr, nullptr));
  const GText mode(g_settings_get_string(proxy.get(), "mode"));
  // g_strcmp0 also accepts a null mode, which then compares unequal.
  if (g_strcmp0(mode.get(), "manual") != 0) return std::nullopt;
  GObjectPtr<GSettings> http(g_settings_new_full(httpSchema.get(), nullptr, nullptr));
  const GText host(g_settings_get_string(http.get(), "host"));
  ProxyAddress address;
  // A desktop proxy carries no account or password. An empty host is passed up, and
  // SystemHttpProxy rejects it.
  address.host = host ? host.get() : "";
  address.port = static_cast<uint32_t>(g_settings_get_int(http.get(), "port"));
  return address;
}

std::optional<ProxyAddress> EnvironmentProxy() {
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    const char* value = std::getenv(name);
    // The lowercase name wins. A set value that fails to parse gives nullopt without HTTP_PROXY
    // being tried.
    if (value != nullptr && *value != '\0') return ParseProxyAddress(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProxyAddress> SystemHttpProxy() {
  std::optional<ProxyAddress> proxy = DesktopProxy();
  // The environment is read only when the schema is missing or the mode is not "manual". A manual
  // mode with an empty host gives nullopt at the next line without the environment being tried.
  if (!proxy) proxy = EnvironmentProxy();
  if (proxy && proxy->host.empty()) return std::nullopt;
  return proxy;
}

std::optional<NetworkPassword> FindNetworkPassword(const std::string& server, uint16_t port) {
  const SecretSchema* schema = SECRET_SCHEMA_COMPAT_NETWORK;
  GError* error = nullptr;
  // SECRET_SERVICE_NONE connects without opening a session or loading collections; on failure the
  // error is dropped and no item is returned.
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (!service) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GHashTable* attributes = secret_attributes_build(schema, "server", server.c_str(), "port", static_cast<int>(port), nullptr);
  // Without SECRET_SEARCH_UNLOCK, locked items stay locked, and only unlocked items have their
  // secrets loaded.
  GList* items = secret_service_search_sync(service.get(), schema, attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  // If the search fails, items is null and the loop runs zero times.
  g_clear_error(&error);

  std::optional<NetworkPassword> found;
  for (GList* entry = items; entry != nullptr && !found; entry = entry->next) {
    auto* item = static_cast<SecretItem*>(entry->data);
    SecretValue* secret = secret_item_get_secret(item);
    if (secret == nullptr) continue;  // locked: not readable without asking
    GHashTable* itemAttributes = secret_item_get_attributes(item);
    const auto* account = static_cast<const gchar*>(g_hash_table_lookup(itemAttributes, "user"));
    gsize length = 0;
    const gchar* password = secret_value_get(secret, &length);
    // The password is copied with its length, so embedded NUL bytes are kept.
    if (account != nullptr && password != nullptr) found = NetworkPassword{account, std::string(password, length)};
    g_hash_table_unref(itemAttributes);
    secret_value_unref(secret);
  }
  // Each list entry holds a reference to its item, released here together with the list.
  g_list_free_full(items, g_object_unref);
  service.reset();
  // Drops the process-wide default service connection, after the local reference to it has been
  // released.
  secret_service_disconnect();
  return found;
}

}  // namespace proxy_settings
