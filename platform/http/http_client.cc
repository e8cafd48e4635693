/*
 * Runs each request as one blocking curl transfer on the global queue and passes the result to a
 * callback on that same thread. The GET and POST helpers only build a request and hand it to
 * sendAsyncRequest, which calls perform with a fresh curl handle. The queued work owns copies of
 * the options and the request, so the client object may be gone before the transfer starts. The
 * POST helper wraps the caller's handler to reduce the outcome to a success flag and the body.
 */
#include "platform/http/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <mutex>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/utf8.h"
#include "platform/log/log.h"

namespace platform {
namespace {

// Response and error may both be set: a transfer that times out after the status line has a
// status, an error and whatever part of the body arrived.
struct Outcome {
  std::optional<HttpResponse> response;
  std::string data;
  std::optional<std::string> error;
};

// Global setup must come before the first handle is created. call_once makes threads that arrive
// together wait until it has finished, and later calls cost little.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // curl treats any count other than the one it passed in as a write error and aborts the
  // transfer.
  return size * count;
}

// Adds the extra CA file to the store that curl has already filled from the system's.
CURLcode addExtraCa(CURL*, void* sslCtx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslCtx), file->c_str(), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Outcome perform(const HttpClient::Options& options, const HttpRequest& request) {
  initCurlOnce();
  Outcome outcome;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    outcome.error = "cannot create an HTTP request";
    return outcome;
  }
  CURL* h = curl.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // curl keeps only the pointer, so the buffer has to live until the transfer is over. It starts
  // empty, which lets the end of this function tell whether curl wrote a message.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The URL goes out as built: no dot-segment removal, no re-encoding.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect therefore comes back as an ordinary response with its 3xx status, which the POST
  // helper counts as a failure.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which is unsuitable when several threads run
  // transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.extraCaFile.empty()) {
    // A cached store would be shared beyond this request; the extra CA belongs to it alone.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addExtraCa);
    // Passes the address of the string, not a copy; the options outlive the transfer because the
    // caller holds them until perform returns.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options.extraCaFile);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &outcome.data);

  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // With an explicit size the body may contain null bytes. curl does not copy the data set
    // below, so the request must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    // Replaces only the method word on the request line. Setting a body below makes curl handle
    // the transfer as a POST, still under this name.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // On failure the append returns null and leaves the old list intact, still owned by headers,
    // so the early return frees it.
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) {
      outcome.error = "cannot add an HTTP header";
      return outcome;
    }
    // Ownership is given up first because the extended list still contains the old nodes, and
    // reset alone would free them.
    headers.release();
    headers.reset(extended);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status stays 0 when no HTTP response arrived, for example after a refused connection, and
  // the response is then left absent.
  if (status != 0) outcome.response = HttpResponse{status};
  if (code != CURLE_OK) {
    // Prefers the detailed message in the buffer and falls back to curl's general text for the
    // code.
    outcome.error = errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(code);
  }
  return outcome;
}

}  // namespace

HttpClient::HttpClient(Options options) : options_(std::move(options)) { initCurlOnce(); }

std::shared_ptr<HttpClient> HttpClient::shared() {
  // Never destroyed: requests on the global queue may still start while the process exits.
  static const auto* client = new std::shared_ptr<HttpClient>(std::make_shared<HttpClient>());
  return *client;
}

void HttpClient::sendAsyncRequest(HttpRequest request, Handler handler) const {
  DispatchQueue::global()->async(
      [options = options_, request = std::move(request), handler = std::move(handler)] {
        Outcome outcome = perform(options, request);
        // Without a handler the request is still performed and its result is dropped.
        if (handler) {
          handler(std::move(outcome.response), std::move(outcome.data), std::move(outcome.error));
        }
      });
}

void HttpClient::get(std::string url, Handler handler) const {
  HttpRequest request;
  request.url = std::move(url);
  sendAsyncRequest(std::move(request), std::move(handler));
}

void HttpClient::sendAsyncPostToURL(std::string url, std::string data, PostHandler handler) const {
  HttpRequest request;
  request.url = std::move(url);
  request.method = "POST";
  request.body = std::move(data);
  sendAsyncRequest(std::move(request), [handler = std::move(handler)](
                                           std::optional<HttpResponse> response, std::string body,
                                           std::optional<std::string> error) {
    // The transport error is tested before the status, so a 200 whose body was cut off counts as a
    // failure. The handler still gets the bytes that arrived.
    if (error) {
      log::logf(log::Level::Error, "(%s:%d %s): Error posting data: %s", __FILE_NAME__, __LINE__,
                "sendAsyncPostToURL", error->c_str());
      if (handler) handler(false, std::move(body));
      return;
    }
    if (!response || response->statusCode != 200) {
      // Only the log line uses this replacement, for a body that is empty or not UTF-8; the
      // handler receives the body unchanged.
      std::string text = "(null)";
      if (!body.empty() && isValidUtf8(body)) text = body;
      log::logf(log::Level::Error, "(%s:%d %s): Received bad response: %s", __FILE_NAME__, __LINE__,
                "sendAsyncPostToURL", text.c_str());
      if (handler) handler(false, std::move(body));
      return;
    }
    if (handler) handler(true, std::move(body));
  });
}

}  // namespace platform
