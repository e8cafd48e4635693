/*
 * Runs HttpClient against real sockets on the loopback address and checks both ends: what the
 * server received and what the handler was given. LocalHttpServer handles one connection at a time
 * on its own thread and stores each request under a mutex before it replies, so a test that has
 * its response can read received() at once. The await helpers turn the asynchronous calls into
 * blocking ones through a promise. For HTTPS, TestCertificate supplies the server's identity and
 * also writes it to a file that a client can be told to trust. Tests declare the server before the
 * client, so the client is destroyed first.
 */
#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/progress.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;

// A self-signed certificate for "localhost" and 127.0.0.1, usable as its own trust anchor.
struct TestCertificate {
  // Both OpenSSL objects belong to this struct and are freed in its destructor, together with the
  // file at pemPath.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pemPath;

  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // CA:TRUE lets the certificate act as its own trust anchor. The alternative names are what a
    // client compares with the host in the URL.
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension made here still has to be freed.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above; changing one
    // afterwards would invalidate it.
    X509_sign(cert, key, EVP_sha256());
    // mkstemp writes the final name over the X characters, so the path must be a writable array
    // and is copied only after the call.
    char path[] = "/tmp/http_client_test_ca_XXXXXX";
    int fd = mkstemp(path);
    pemPath = path;
    FILE* file = fdopen(fd, "w");
    PEM_write_X509(file, cert);
    // fclose flushes the certificate and also closes fd, which fdopen took over. Without it a
    // client could find an incomplete file.
    fclose(file);
  }
  ~TestCertificate() {
    unlink(pemPath.c_str());
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A one-thread HTTP/1.1 server on 127.0.0.1 that records each request and answers every one
// with the configured reply, closing the connection afterwards.
class LocalHttpServer {
 public:
  // The defaults let a test pass {} when it does not care about the reply and gets status 200 with
  // "ok".
  struct Reply {
    int status = 200;
    std::string body = "ok";
    bool silent = false;  // accept, read, never answer
  };
  struct Received {
    std::string requestLine;
    std::string head;
    std::string body;
  };

  // The socket is already listening when the constructor returns, so a client may connect at once
  // even if the thread has not reached accept yet. A null tls means plain HTTP.
  explicit LocalHttpServer(Reply reply, const TestCertificate* tls = nullptr) : reply_(reply) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, which asks the system for a free one, so tests do not collide on a
    // fixed number. getsockname below reads back which port it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (tls != nullptr) {
      ssl_ = SSL_CTX_new(TLS_server_method());
      // OpenSSL takes its own references to the certificate and key, so the SSL_CTX can be freed
      // without touching the owner's pointers.
      SSL_CTX_use_certificate(ssl_, tls->cert);
      SSL_CTX_use_PrivateKey(ssl_, tls->key);
    }
    // Started last because run() uses listener_ and ssl_, which must be set by then.
    thread_ = std::thread([this] { run(); });
  }

  ~LocalHttpServer() {
    // The order matters: the flag ends the loops, join waits until the thread has left them, and
    // only then are the socket and TLS context it used released.
    stop_ = true;
    thread_.join();
    close(listener_);
    if (ssl_ != nullptr) SSL_CTX_free(ssl_);
  }

  int port() const { return port_; }
  std::string url(const std::string& target, const char* scheme = "http",
                  const char* host = "127.0.0.1") const {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port_) + target;
  }
  // Returns a copy, so the caller can look through it without the lock while the server thread
  // keeps adding.
  std::vector<Received> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The wait ends after 20 ms at the latest, so stop_ is checked regularly even when nobody
      // connects.
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }

  // Reads with a poll so that a stopping server never blocks on a silent client.
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  // Handles one connection from handshake to reply. The caller closes fd, so early returns need to
  // free only the SSL object.
  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ssl_ != nullptr) {
      ssl = SSL_new(ssl_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {  // a client that refuses the certificate ends here
        SSL_free(ssl);
        return;
      }
    }
    // Gives the number of bytes read, or zero or less at the end or on an error, which the loops
    // treat alike. TLS skips the poll because bytes that OpenSSL has already decrypted would not
    // show up on the socket.
    auto readSome = [&](char* buffer, int size) -> int {
      if (ssl != nullptr) return SSL_read(ssl, buffer, size);
      if (!waitReadable(fd)) return -1;
      return static_cast<int>(recv(fd, buffer, static_cast<size_t>(size), 0));
    };
    std::string data;
    char buffer[4096];
    size_t headEnd;
    // The search covers all data so far, so a blank line split over two reads is still found. If
    // the client leaves first, headEnd stays npos and nothing is recorded.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      int n = readSome(buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    if (headEnd != std::string::npos) {
      Received r;
      r.head = data.substr(0, headEnd);
      r.requestLine = r.head.substr(0, r.head.find("\r\n"));
      size_t length = 0;
      // The 16 skipped below is the length of "Content-Length: ". Without that header the body
      // length is taken as 0, as for a GET.
      auto at = r.head.find("Content-Length: ");
      if (at != std::string::npos) length = std::stoul(r.head.substr(at + 16));
      // The 4 is the blank line after the head. With a head of 100 bytes and a length of 7,
      // reading goes on until 111 bytes are there, some of which may have come with the head.
      while (data.size() < headEnd + 4 + length) {
        int n = readSome(buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
      }
      r.body = data.substr(headEnd + 4);
      {
        // Stored before the reply is sent; the other way round, a test could get its response and
        // still find the list without its request. The inner block releases the lock before
        // notifyProgress.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(r);
      }
      platform::notifyProgress();
      if (reply_.silent) {
        // Reading on keeps the connection open without an answer until the client hangs up or the
        // server stops. Returning would close the socket, and the client would see that instead of
        // its timeout.
        while (waitReadable(fd) && readSome(buffer, sizeof buffer) > 0) {
        }
      } else {
        // The length is taken from the real body, and "Connection: close" announces what run()
        // does after each reply.
        std::string response = "HTTP/1.1 " + std::to_string(reply_.status) +
                               " Status\r\nContent-Length: " + std::to_string(reply_.body.size()) +
                               "\r\nConnection: close\r\n\r\n" + reply_.body;
        if (ssl != nullptr) {
          SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        } else {
          // MSG_NOSIGNAL turns a client that has already gone into an error result; otherwise
          // SIGPIPE could end the test program.
          send(fd, response.data(), response.size(), MSG_NOSIGNAL);
        }
      }
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  Reply reply_;
  int listener_ = -1;
  int port_ = 0;
  SSL_CTX* ssl_ = nullptr;
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::thread thread_;
};

// The three handler arguments as one value, so that a single promise can carry them.
struct Result {
  std::optional<HttpResponse> response;
  std::string data;
  std::optional<std::string> error;
};

// The handler shares ownership of the promise, so it does not depend on this function's frame for
// the object it fulfils.
Result await(const HttpClient& client, HttpRequest request) {
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  client.sendAsyncRequest(std::move(request),
                          [promise](std::optional<HttpResponse> response, std::string data,
                                    std::optional<std::string> error) {
                            promise->set_value(Result{response, std::move(data), std::move(error)});
                          });
  EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
  return future.get();
}

Result awaitGet(const HttpClient& client, const std::string& url) {
  HttpRequest request;
  request.url = url;
  return await(client, request);
}

// Five seconds is well under the 20 seconds await allows, so a stuck request ends with the
// client's own error before the wait runs out.
HttpClient::Options fastOptions() {
  HttpClient::Options options;
  options.timeout = 5s;
  return options;
}

TEST(HttpClient, GetSendsTheTargetAsBuilt) {
  LocalHttpServer server({200, "{\"ok\":true}"});
  HttpClient client(fastOptions());
  // Base64 in a query keeps "+", "/" and "="; an encoded query stays encoded; dot segments
  // are not folded.
  const std::string targets[] = {
      "/collect?message=W1JUQ19MT0ddeyJhIjoxfQ+/==",
      "/collect?message=a%20b%2Fc%3D%25&x=%E4%B8%96",
      "/a/../b/./c?q=1",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    Result result = awaitGet(client, server.url(target));
    // The text after << is evaluated only when the check fails, and then error does hold a value.
    EXPECT_FALSE(result.error) << *result.error;
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 200);
    EXPECT_EQ(result.data, "{\"ok\":true}");
  }
  auto received = server.received();
  // The loop below indexes three entries, so a different count must end the test first.
  ASSERT_EQ(received.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(received[i].requestLine, "GET " + targets[i] + " HTTP/1.1");
}

TEST(HttpClient, StatusCodesAreReportedWithoutError) {
  for (int status : {204, 404, 500}) {
    SCOPED_TRACE(status);
    // A 204 reply has no body in HTTP, so that row sends and expects none.
    LocalHttpServer server({status, status == 204 ? "" : "failure text"});
    HttpClient client(fastOptions());
    Result result = awaitGet(client, server.url("/x"));
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, status);
    EXPECT_EQ(result.data, status == 204 ? "" : "failure text");
  }
}

TEST(HttpClient, TransportFailuresGiveAnErrorAndNoResponse) {
  int closedPort;
  {
    // The server lives just long enough to be given a free port. Once the block ends nothing
    // listens there, so the connection is refused.
    LocalHttpServer server({});
    closedPort = server.port();
  }
  HttpClient client(fastOptions());
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(closedPort) + "/refused",
      "file:///etc/hostname",  // only http and https
      "ftp://127.0.0.1/x",
      "not a url",
      "",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // Malformed addresses and other schemes must also reach the handler; if it were not called,
    // the wait in await would fail.
    Result result = awaitGet(client, url);
    EXPECT_TRUE(result.error);
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.data, "");
  }
}

TEST(HttpClient, TimeoutEndsASilentRequest) {
  // The third field makes the server read the request and never answer, so only the client's 300
  // ms limit can end the exchange.
  LocalHttpServer server({200, "", true});
  HttpClient::Options options;
  options.timeout = 300ms;
  HttpClient client(options);
  auto start = std::chrono::steady_clock::now();
  Result result = awaitGet(client, server.url("/slow"));
  EXPECT_TRUE(result.error);
  EXPECT_FALSE(result.response);
  // The bound is loose enough for a slow machine and only shows that the configured limit took
  // effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HttpClient, HandlerIsOptional) {
  LocalHttpServer server({});
  HttpClient client(fastOptions());
  client.get(server.url("/fire-and-forget"), nullptr);
  // With no handler there is nothing to wait on from the client, so the server's record shows when
  // the request arrived.
  platform::test::waitUntil([&] { return !server.received().empty(); });
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].requestLine, "GET /fire-and-forget HTTP/1.1");
}

TEST(HttpClient, RequestHeadersAndMethod) {
  LocalHttpServer server({});
  HttpClient client(fastOptions());
  HttpRequest request;
  request.url = server.url("/put");
  request.method = "PUT";
  request.body = "payload";
  request.headers = {{"Content-Type", "application/json"}, {"X-Test", "1"}};
  Result result = await(client, request);
  EXPECT_FALSE(result.error);
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].requestLine, "PUT /put HTTP/1.1");
  // The leading line break ties the match to the start of a header line.
  EXPECT_NE(received[0].head.find("\r\nContent-Type: application/json"), std::string::npos);
  EXPECT_NE(received[0].head.find("\r\nX-Test: 1"), std::string::npos);
  EXPECT_EQ(received[0].body, "payload");
}

// LogCapture lowers the threshold to verbose, so lines of other levels may be present and are
// filtered out before counting.
std::vector<std::string> errorLines(const platform::test::LogCapture& logs) {
  std::vector<std::string> errors;
  for (const auto& line : logs.lines()) {
    if (line.level == platform::log::Level::Error) errors.push_back(line.text);
  }
  return errors;
}

// The same bridge as await, for the post call whose handler gets a success flag and the body.
std::pair<bool, std::string> awaitPost(const HttpClient& client, const std::string& url,
                                       const std::string& data) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  client.sendAsyncPostToURL(url, data, [promise](bool success, std::string body) {
    promise->set_value({success, std::move(body)});
  });
  EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
  return future.get();
}

TEST(HttpClient, PostSucceedsOnlyWithStatus200) {
  struct Case {
    int status;
    std::string body;
    bool success;
    std::string logged;  // fragment of the one error line, empty for none
  };
  // 201 is a success in HTTP but not for this call. The body still reaches the handler on failure,
  // and an empty one is logged as "(null)".
  const Case cases[] = {
      {200, "done", true, ""},
      {201, "created", false, "): Received bad response: created"},
      {500, "", false, "): Received bad response: (null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LocalHttpServer server({c.status, c.body});
    HttpClient client(fastOptions());
    platform::test::LogCapture logs;
    auto [success, body] = awaitPost(client, server.url("/post"), "{\"a\":1}");
    EXPECT_EQ(success, c.success);
    EXPECT_EQ(body, c.body);
    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].requestLine, "POST /post HTTP/1.1");
    EXPECT_EQ(received[0].body, "{\"a\":1}");
    // The log is read right after the handler has fired, so the client must write its error line
    // before calling the handler.
    auto errors = errorLines(logs);
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind("(http_client.cc:", 0), 0u) << errors[0];
      EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
    }
  }
}

TEST(HttpClient, PostTransportErrorIsLogged) {
  int closedPort;
  {
    LocalHttpServer server({});
    closedPort = server.port();
  }
  HttpClient client(fastOptions());
  platform::test::LogCapture logs;
  auto [success, body] =
      awaitPost(client, "http://127.0.0.1:" + std::to_string(closedPort) + "/post", "x");
  EXPECT_FALSE(success);
  EXPECT_EQ(body, "");
  auto errors = errorLines(logs);
  // Exactly one line: a failed transfer must not be reported as a bad response as well.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("): Error posting data: "), std::string::npos) << errors[0];
}

TEST(HttpClient, HttpsVerifiesTheCertificate) {
  // Declared before the server, so it is destroyed after it, and its file exists for the whole
  // test.
  TestCertificate certificate;
  LocalHttpServer server({200, "secure"}, &certificate);

  // Not in the system store: refused.
  HttpClient untrusting(fastOptions());
  Result refused = awaitGet(untrusting, server.url("/s", "https", "localhost"));
  EXPECT_TRUE(refused.error);
  EXPECT_FALSE(refused.response);

  // Trusted through the extra CA file, with the host name checked.
  HttpClient::Options options = fastOptions();
  options.extraCaFile = certificate.pemPath;
  HttpClient trusting(options);
  // The query holds "+", "/" and "=", which must arrive unchanged over TLS too, as the last check
  // shows.
  Result accepted = awaitGet(trusting, server.url("/s?message=a+b/c==", "https", "localhost"));
  EXPECT_FALSE(accepted.error) << *accepted.error;
  ASSERT_TRUE(accepted.response);
  EXPECT_EQ(accepted.response->statusCode, 200);
  EXPECT_EQ(accepted.data, "secure");

  // A missing CA file is an error, not a silent fallback.
  HttpClient::Options missing = fastOptions();
  missing.extraCaFile = "/nonexistent/ca.pem";
  // The temporary client lives until the end of the full expression, which is after awaitGet has
  // returned.
  Result broken = awaitGet(HttpClient(missing), server.url("/s", "https", "localhost"));
  EXPECT_TRUE(broken.error);

  auto received = server.received();
  ASSERT_FALSE(received.empty());
  // The accepted request is the last record, because a connection whose handshake fails leaves
  // serve() before anything is stored.
  EXPECT_EQ(received.back().requestLine, "GET /s?message=a+b/c== HTTP/1.1");
}

TEST(HttpClient, SharedClientIsOneInstance) {
  // Both calls must give the same pointer, and the shared client has no extra CA file set.
  EXPECT_EQ(HttpClient::shared(), HttpClient::shared());
  EXPECT_TRUE(HttpClient::shared()->options().extraCaFile.empty());
}

}  // namespace
