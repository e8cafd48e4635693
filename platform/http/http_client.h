#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
  // Sent exactly as given: the query is not re-encoded.
  std::string url;
  std::string method = "GET";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
  long statusCode = 0;
};

// HTTP(S) requests on libcurl, performed on DispatchQueue::global(). TLS verifies the peer's
// certificate and host name against the system trust store, plus an optional extra CA file.
// Only http and https URLs are accepted; redirects are not followed.
class HttpClient {
 public:
  struct Options {
    // A PEM file of further trusted certificates, added to the system store.
    std::string extraCaFile;
    // Limit for the whole request, connection included.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  };

  // Called on the pool thread that ran the request: the response (absent when none arrived),
  // the body received, and the transport error (absent on success).
  using Handler = std::function<void(std::optional<HttpResponse> response, std::string data,
                                     std::optional<std::string> error)>;
  // Called with true only for status 200, and the body received.
  using PostHandler = std::function<void(bool success, std::string data)>;

  explicit HttpClient(Options options);
  HttpClient() : HttpClient(Options{}) {}

  // The process-wide client (system trust store, default timeout).
  static std::shared_ptr<HttpClient> shared();

  // Starts the request at once; the handler, if any, runs when it ends.
  void sendAsyncRequest(HttpRequest request, Handler handler) const;
  // A GET of `url` as built.
  void get(std::string url, Handler handler) const;
  // A POST of `data` to `url`. An error is logged as "Error posting data", a status other
  // than 200 as "Received bad response" with the body text.
  void sendAsyncPostToURL(std::string url, std::string data, PostHandler handler) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace platform
