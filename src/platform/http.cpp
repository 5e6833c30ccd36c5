// http.cpp - HttpGet on libcurl's easy interface.
#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace platform {

namespace {

// Allocated once and never deleted, so no destructor runs at exit and a request still running on
// another thread can still lock it.
std::mutex& CaFileMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::string& CaFile() {  // guarded by CaFileMutex()
  static auto* file = new std::string;
  return *file;
}

// call_once runs curl_global_init exactly once, before the first easy handle is made, and
// concurrent first callers wait until it has finished.
void InitializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by WriteBody and Progress for one request. The flags record which callback stopped
// the transfer, because libcurl reports every such stop with one generic code.
struct Transfer {
  std::string body;
  size_t limit = 0;
  bool tooLarge = false;
  const std::function<bool()>* cancelled = nullptr;
  bool wasCancelled = false;
  const Deadline* end = nullptr;  ///< the whole request's, on the process clock
  bool ranOut = false;
};

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // The deadline is checked before the cancel test, so when both hold the request counts as ranOut
  // (Timeout).
  if (transfer->end->Passed()) {
    transfer->ranOut = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  // The outer test checks that a function is set at all; an empty std::function means the request
  // is never cancelled.
  if (*transfer->cancelled && (*transfer->cancelled)()) {
    transfer->wasCancelled = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Comparing against the room left rather than summing avoids overflow; body never exceeds limit,
  // so the subtraction cannot wrap. Example: limit 10, body 8, a piece of 5 exceeds the room of 2
  // and is refused.
  if (bytes > transfer->limit - transfer->body.size()) {
    transfer->tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// Only reached when no callback flag explains the failure.
HttpError ErrorKind(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpError::None;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::BadUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError::TooLarge;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpError::Tls;
    default:
      return HttpError::Other;
  }
}

/// Sets options one after another; the first that libcurl refuses is kept,
/// and the later ones are skipped (a request is never sent half set up).
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}
  template <typename Value>
  void Set(CURLoption option, const char* name, Value value) {
    // After the first refusal every later Set does nothing, so refused_ and refusedName_ keep
    // naming that first option.
    if (refused_ != CURLE_OK) return;
    refused_ = curl_easy_setopt(handle_, option, value);
    if (refused_ != CURLE_OK) refusedName_ = name;
  }
  bool ok() const { return refused_ == CURLE_OK; }
  /// "libcurl refused CURLOPT_...: <reason>".
  std::string Failure() const {
    return std::string("libcurl refused ") + refusedName_ + ": " + curl_easy_strerror(refused_);
  }

 private:
  CURL* handle_;
  CURLcode refused_ = CURLE_OK;
  const char* refusedName_ = "";
};
// The option's name goes into the failure text.
#define QV_SET(options, option, value) (options).Set(option, #option, value)

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpResult HttpGet(const HttpRequest& request) {
  InitializeCurlOnce();
  HttpResult result;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.error = HttpError::Other;
    result.errorText = "libcurl could not make a handle";
    return result;
  }
  // The header list: the caller's, and an empty Accept so that curl adds none.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append returns the same head for an existing list. Resetting to that head would
  // free it, so it is released first. On failure nullptr comes back and the old list is kept.
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  addHeader("Accept:");

  // The whole request's limit is libcurl's and the process clock's: the
  // first to pass ends it.
  const Deadline end(request.totalTimeout);
  Transfer transfer;
  transfer.limit = request.maxBodyBytes;
  transfer.cancelled = &request.cancelled;
  transfer.end = &end;
  // Zeroed so that, after a failure, an empty buffer means libcurl wrote no text, and
  // curl_easy_strerror is used instead.
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  CURL* handle = curl.get();
  Options options(handle);
  QV_SET(options, CURLOPT_ERRORBUFFER, errorBuffer);
  QV_SET(options, CURLOPT_URL, request.url.c_str());
  // Other schemes fail with CURLE_UNSUPPORTED_PROTOCOL, which ErrorKind maps to BadUrl.
  QV_SET(options, CURLOPT_PROTOCOLS_STR, "http,https");
  QV_SET(options, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which a program with many threads needs.
  QV_SET(options, CURLOPT_NOSIGNAL, 1L);
  QV_SET(options, CURLOPT_HTTPHEADER, headers.get());
  QV_SET(options, CURLOPT_SSL_VERIFYPEER, 1L);
  QV_SET(options, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    std::lock_guard lock(CaFileMutex());
    // libcurl copies string options, so the lock only has to cover this call.
    if (!CaFile().empty()) QV_SET(options, CURLOPT_CAINFO, CaFile().c_str());
  }
  // Seconds to milliseconds: the default 15 s becomes 15000.
  QV_SET(options, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count() * 1000));
  QV_SET(options, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count() * 1000));
  if (request.stallTimeout.count() > 0) {
    // Less than 1 byte per second over stallTimeout seconds ends the transfer with
    // CURLE_OPERATION_TIMEDOUT, which maps to Timeout.
    QV_SET(options, CURLOPT_LOW_SPEED_LIMIT, 1L);
    QV_SET(options, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallTimeout.count()));
  }
  // Refuses an announced Content-Length over the cap before any body arrives
  // (CURLE_FILESIZE_EXCEEDED, TooLarge). WriteBody covers bodies whose length is not announced.
  QV_SET(options, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  QV_SET(options, CURLOPT_WRITEFUNCTION, &WriteBody);
  QV_SET(options, CURLOPT_WRITEDATA, &transfer);
  QV_SET(options, CURLOPT_XFERINFOFUNCTION, &Progress);
  QV_SET(options, CURLOPT_XFERINFODATA, &transfer);
  // Without this, libcurl never calls Progress, so neither the deadline nor cancellation would be
  // checked.
  QV_SET(options, CURLOPT_NOPROGRESS, 0L);
  if (!options.ok()) {
    result.error = HttpError::Other;
    result.errorText = options.Failure();
    return result;
  }

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  // status stays 0 when no response line arrived.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    result.status = status;
    result.body = std::move(transfer.body);
    return result;
  }
  result.announcedStatus = status;
  // The callback flags come first, because their aborts surface as CURLE_WRITE_ERROR or
  // CURLE_ABORTED_BY_CALLBACK, which ErrorKind would call Other.
  result.error = transfer.tooLarge       ? HttpError::TooLarge
                 : transfer.ranOut       ? HttpError::Timeout
                 : transfer.wasCancelled ? HttpError::Cancelled
                                         : ErrorKind(code);
  result.errorText = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  // Covers both the WriteBody refusal and CURLOPT_MAXFILESIZE.
  if (result.error == HttpError::TooLarge) {
    result.errorText = "the answer is longer than " + std::to_string(request.maxBodyBytes) + " bytes";
  } else if (transfer.ranOut) {
    result.errorText = "the request did not end within " + std::to_string(request.totalTimeout.count()) + " seconds";
  }
  return result;
}

// Only requests that set their options after this call see the new file.
void SetHttpCaFileForTests(const std::string& caFile) {
  std::lock_guard lock(CaFileMutex());
  CaFile() = caFile;
}

}  // namespace platform
