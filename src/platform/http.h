// http.h - a synchronous HTTP and HTTPS GET on libcurl, bounded in every way.
//
// Only the http and https schemes are spoken; redirects are not followed. TLS
// certificates and host names are always verified (against the system's CA
// store, or the test CA file). Every request is bounded: a connect limit, a
// total limit (in real time and on the process clock, whichever passes
// first), a limit on time without progress, and a cap on the body size.
// The process's proxy environment (http_proxy, https_proxy, no_proxy) applies.
//
// Failures come back as values, never logged here: `status` is the HTTP status
// code of a complete answer and 0 when none came (no connection, time-out, TLS
// failure, a body over the cap, a setting libcurl refused: then nothing is
// sent); `error` says why.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
  std::string url;
  /// Request headers as name and value; nothing else of the program's own is
  /// sent (no Accept, no Expect).
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::seconds connectTimeout{15};
  /// The whole request, from the start to the last byte of the body.
  std::chrono::seconds totalTimeout{60};
  /// Ends the request when no byte arrives for this long; 0: no such limit.
  std::chrono::seconds stallTimeout{0};
  /// Bodies longer than this are refused (error TooLarge).
  size_t maxBodyBytes = 1024 * 1024;
  /// Polled while the request runs (about once a second and on every piece
  /// received); true ends it (error Cancelled). Unset: never.
  std::function<bool()> cancelled;
};

enum class HttpError {
  None,         ///< a complete answer (of any status code)
  BadUrl,       ///< not an http or https address
  Connect,      ///< no connection (refused, unknown host)
  Timeout,      ///< a limit of time was reached
  TooLarge,     ///< the body is longer than maxBodyBytes
  Tls,          ///< the TLS handshake or the certificate check failed
  Cancelled,    ///< `cancelled` said so
  Other,        ///< any other failure (libcurl refused a setting: errorText names it)
};

struct HttpResult {
  long status = 0;  ///< HTTP status code of a complete answer; 0 otherwise
  std::string body;  ///< the complete body; "" unless status is set
  HttpError error = HttpError::None;
  std::string errorText;  ///< libcurl's description of the failure ("" when none)
  /// The status code the server announced before the request failed (0 when
  /// it sent none), e.g. 200 for a body refused as too large.
  long announcedStatus = 0;
};

/// Performs one GET and waits for its end.
HttpResult HttpGet(const HttpRequest& request);

/// Trusts the certificates in this PEM file in place of the system's CA
/// store; "" restores the system's. For tests with a certificate of their own.
void SetHttpCaFileForTests(const std::string& caFile);

}  // namespace platform
