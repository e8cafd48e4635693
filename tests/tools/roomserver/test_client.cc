/*
 * Drives a room server over a WebSocket, plain or TLS, with the network work on a background
 * thread while the test thread waits for messages. Connecting and both handshakes run on the
 * caller's thread; then the first read is queued and the thread starts to run the io_context.
 * Sending and closing are posted to that thread, which owns the stream, the read buffer and the
 * outgoing queue. Received messages go into a list under a mutex, and a condition variable wakes
 * the waiting calls, which mark what they match as taken. The free functions at the end build
 * requests, an SDP offer and a query target, and look up values in replies.
 */
#include "tests/tools/roomserver/test_client.h"

// Boost 1.74's coroutine header uses std::exchange without including <utility>, so it
// comes first.
// clang-format off
#include <utility>
// clang-format on

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "platform/foundation/json.h"

namespace roomserver::test {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

}  // namespace

// Members are destroyed in reverse order, so the streams go before the TLS context and the
// io_context they refer to. After a successful connect exactly one of `plain` and `secure` holds a
// stream.
struct TestClient::Impl {
  net::io_context ioc;
  std::unique_ptr<ssl::context> tlsContext;
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  beast::flat_buffer buffer;
  // Touched on the io thread alone, so it needs no lock. The front entry is the text being written
  // and must stay in place until the write ends.
  std::deque<std::string> outgoing;
  bool writing = false;
  std::thread thread;

  // Guards the fields from `messages` down to `code`, which the io thread writes and the test's
  // thread reads.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json::Value> messages;
  // Runs parallel to `messages`: both grow by one under the same lock and neither shrinks, so an
  // index stays valid for the client's life.
  std::vector<bool> taken;
  // Every message before this one is taken; a long-lived client's waits skip them.
  size_t firstUntaken = 0;
  bool ended = false;
  bool clean = false;
  int code = 0;

  // The two stream types differ, so `f` must be a generic lambda that compiles for both. `secure`
  // is dereferenced without a test, so call this only once connect() has made a stream.
  template <class F>
  void withStream(F f) {
    if (plain) {
      f(*plain);
    } else {
      f(*secure);
    }
  }

  // Keeps one read outstanding: each handler stores its message and starts the next read. The
  // chain ends at the first error, which also leaves the io_context without read work so that its
  // thread can finish.
  void readNext() {
    withStream([this](auto& ws) {
      ws.async_read(buffer, [this, &ws](beast::error_code ec, size_t) {
        if (ec) {
          std::lock_guard lock(mutex);
          ended = true;
          // True only when the WebSocket closing handshake was completed; a dropped or reset
          // connection sets `ended` but leaves this false. The code is 0 when no close frame came.
          clean = ec == websocket::error::closed;
          code = ws.reason().code;
          changed.notify_all();
          return;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        // Beast appends to the buffer, so without this the next message would come out with this
        // one in front of it.
        buffer.consume(buffer.size());
        auto parsed = platform::jsonParse(text);
        {
          // The lock covers just the two lists and is released before the next read is started.
          std::lock_guard lock(mutex);
          // Text that does not parse is kept as a JSON string, so a test can still see it and
          // match on it.
          messages.push_back(parsed ? *parsed : Json::Value(text));
          taken.push_back(false);
          changed.notify_all();
        }
        readNext();
      });
    });
  }

  // Beast allows one write at a time on a stream, so a text queued during a write waits until that
  // write's handler calls here again.
  void writeNext() {
    if (writing || outgoing.empty()) return;
    writing = true;
    withStream([this](auto& ws) {
      ws.text(true);
      // The buffer points into the deque's front string. Adding at the back of a deque does not
      // move it, so further sends during the write are harmless to it.
      ws.async_write(net::buffer(outgoing.front()), [this](beast::error_code ec, size_t) {
        writing = false;
        if (ec) return;
        outgoing.pop_front();
        writeNext();
      });
    });
  }
};

TestClient::TestClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Connects and upgrades with blocking calls, so on return the client is ready or `error` says why
// it is not. Nothing runs on another thread until both handshakes have succeeded.
std::unique_ptr<TestClient> TestClient::connect(const Options& options, std::string* error) {
  auto impl = std::make_shared<Impl>();
  beast::error_code ec;
  tcp::socket socket(impl->ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), options.port), ec);
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  std::string protocols;
  // Joins the offered protocols for one header: {"a", "b"} gives "a, b". With none given the
  // header is left out.
  for (const auto& p : options.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
  auto decorate = [protocols](websocket::request_type& req) {
    if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
  };
  websocket::response_type response;
  std::string host = "127.0.0.1:" + std::to_string(options.port);
  if (options.tls) {
    impl->tlsContext = std::make_unique<ssl::context>(ssl::context::tls_client);
    // Takes whatever certificate the server presents, so a self-signed one will do for a test.
    impl->tlsContext->set_verify_mode(ssl::verify_none);
    impl->secure.emplace(beast::tcp_stream(std::move(socket)), *impl->tlsContext);
    // TLS has to be set up before the WebSocket upgrade, which is sent through it.
    impl->secure->next_layer().handshake(ssl::stream_base::client, ec);
    if (!ec) {
      impl->secure->set_option(websocket::stream_base::decorator(decorate));
      impl->secure->handshake(response, host, options.target, ec);
    }
  } else {
    impl->plain.emplace(beast::tcp_stream(std::move(socket)));
    impl->plain->set_option(websocket::stream_base::decorator(decorate));
    impl->plain->handshake(response, host, options.target, ec);
  }
  if (ec) {
    // The number is the HTTP status of the server's answer, so a refused upgrade shows, for
    // example, as 403.
    if (error) *error = ec.message() + " (" + std::to_string(response.result_int()) + ")";
    return nullptr;
  }
  // Must come before the thread starts: run() returns at once when there is no work, and the
  // pending read is what keeps it going.
  impl->readNext();
  // The thread holds a plain pointer; the destructor joins it before the Impl can go.
  impl->thread = std::thread([raw = impl.get()] { raw->ioc.run(); });
  return std::unique_ptr<TestClient>(new TestClient(impl));
}

// Closing the socket on the io thread makes the pending read fail, so no further read is started,
// run() runs out of work and the join returns. No closing handshake is made; call close() first
// for that.
TestClient::~TestClient() {
  Impl* d = impl_.get();
  net::post(d->ioc, [d] {
    d->withStream([](auto& ws) {
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    });
  });
  d->thread.join();
}

void TestClient::send(const Json::Value& message) {
  sendText(platform::jsonCompact(message).value_or(""));
}

// Returns at once and reports no failure. The text is copied into the task, so the caller's string
// may go.
void TestClient::sendText(const std::string& text) {
  Impl* d = impl_.get();
  net::post(d->ioc, [d, text] {
    d->outgoing.push_back(text);
    d->writeNext();
  });
}

// Starts the closing handshake with the normal code and does not wait; waitClosed() tells when the
// connection has ended.
void TestClient::close() {
  Impl* d = impl_.get();
  net::post(d->ioc, [d] {
    d->withStream(
        [](auto& ws) { ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
  });
}

// Takes the first untaken message that matches, whether it came before the call or during it, and
// leaves the others for later waits. The predicate runs with the mutex held, so it must not call
// this client's waiting or reading methods.
std::optional<Json::Value> TestClient::waitFor(
    const std::function<bool(const Json::Value&)>& predicate, std::chrono::milliseconds timeout) {
  Impl* d = impl_.get();
  std::unique_lock lock(d->mutex);
  // Kept across wake-ups, so one wait shows each message to the predicate at most once.
  size_t scanned = d->firstUntaken;
  std::optional<Json::Value> found;
  d->changed.wait_for(lock, timeout, [&] {
    for (; scanned < d->messages.size(); ++scanned) {
      if (!d->taken[scanned] && predicate(d->messages[scanned])) {
        d->taken[scanned] = true;
        found = d->messages[scanned];
        return true;
      }
    }
    return false;
  });
  while (d->firstUntaken < d->taken.size() && d->taken[d->firstUntaken]) ++d->firstUntaken;
  return found;
}

// Messages of other kinds that are passed over stay untaken, so the order of waits need not follow
// the order of arrival.
std::optional<Json::Value> TestClient::waitForKind(const std::string& kind,
                                                   std::chrono::milliseconds timeout) {
  return waitFor([&](const Json::Value& m) { return platform::jsonString(m, "janus") == kind; },
                 timeout);
}

std::optional<Json::Value> TestClient::waitForReply(const std::string& transaction,
                                                    const std::string& kind,
                                                    std::chrono::milliseconds timeout) {
  // An empty `kind` accepts the first message with the transaction. Where a request is answered
  // twice, say by an ack and then an event, give the kind to get the one meant.
  return waitFor(
      [&](const Json::Value& m) {
        return platform::jsonString(m, "transaction") == transaction &&
               (kind.empty() || platform::jsonString(m, "janus") == kind);
      },
      timeout);
}

// Untaken messages that came before the call count too, and one that matches ends the wait at once
// with false. Nothing is marked as taken, so a later waitFor() can still fetch it.
bool TestClient::noneWithin(const std::function<bool(const Json::Value&)>& predicate,
                            std::chrono::milliseconds time) {
  Impl* d = impl_.get();
  std::unique_lock lock(d->mutex);
  return !d->changed.wait_for(lock, time, [&] {
    for (size_t i = d->firstUntaken; i < d->messages.size(); ++i) {
      if (!d->taken[i] && predicate(d->messages[i])) return true;
    }
    return false;
  });
}

// True for any end of the connection, not just an orderly one; closedCleanly() and closeCode() are
// settled from then on.
bool TestClient::waitClosed(std::chrono::milliseconds timeout) {
  Impl* d = impl_.get();
  std::unique_lock lock(d->mutex);
  return d->changed.wait_for(lock, timeout, [d] { return d->ended; });
}

bool TestClient::closedCleanly() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clean;
}

int TestClient::closeCode() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->code;
}

// A copy of the whole history, taken messages included.
std::vector<Json::Value> TestClient::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->messages;
}

// ---- request builders ----------------------------------------------------------------------

std::string newTransaction() {
  static std::atomic<uint64_t> counter{0};
  std::string text = "t" + std::to_string(++counter);
  // Pads to twelve characters: 1 gives "t1xxxxxxxxxx" and 10 gives "t10xxxxxxxxx". As the filler
  // is not a digit, the two stay distinct.
  text.resize(12, 'x');
  return text;
}

// Names the room by application and room name, where subscriberSetup() needs the room's number.
Json::Value publisherSetup(const std::string& appId, const std::string& roomName, int64_t userId,
                           const std::string& display, bool partialSdp) {
  Json::Value m(Json::objectValue);
  m["janus"] = "setup";
  m["transaction"] = newTransaction();
  m["version"] = "qrtc_v2";
  m["enable_multistream"] = true;
  Json::Value& b = m["body"];
  b["plugin"] = "janus.plugin.videoroom";
  b["session_config"]["userevent"] = true;
  b["session_config"]["sessionevent"] = true;
  b["session_config"]["partialsdp"] = partialSdp;
  b["app_id"] = appId;
  b["room_name"] = roomName;
  b["id"] = static_cast<Json::Int64>(userId);
  b["display"] = display;
  b["ptype"] = "publisher";
  b["room_config"]["publishers"] = 6;
  b["room_config"]["videocodec"] = "H264";
  b["room_config"]["audiocodec"] = "opus";
  b["encryptmode"] = "dtls";
  return m;
}

Json::Value subscriberSetup(const std::string& appId, int64_t roomId, int64_t userId,
                            const std::string& token, const Json::Value& feeds) {
  Json::Value m(Json::objectValue);
  m["janus"] = "setup";
  m["transaction"] = newTransaction();
  m["version"] = "qrtc_v2";
  m["enable_multistream"] = true;
  Json::Value& b = m["body"];
  b["plugin"] = "janus.plugin.videoroom";
  b["app_id"] = appId;
  b["room"] = static_cast<Json::Int64>(roomId);
  b["id"] = static_cast<Json::Int64>(userId);
  b["display"] = "sub";
  b["token"] = token;
  b["ptype"] = "subscriber";
  b["feeds"] = feeds;
  b["encryptmode"] = "dtls";
  return m;
}

// `body` is a copy, and a "request" already in it is overwritten. A `handleId` of 0 leaves the
// member out, for messages that address the session alone.
Json::Value pluginMessage(uint64_t sessionId, uint64_t handleId, const std::string& request,
                          Json::Value body) {
  Json::Value m(Json::objectValue);
  m["janus"] = "message";
  m["transaction"] = newTransaction();
  m["session_id"] = static_cast<Json::UInt64>(sessionId);
  if (handleId) m["handle_id"] = static_cast<Json::UInt64>(handleId);
  body["request"] = request;
  m["body"] = body;
  return m;
}

Json::Value keepalive(uint64_t sessionId) {
  Json::Value m(Json::objectValue);
  m["janus"] = "keepalive";
  m["transaction"] = newTransaction();
  m["session_id"] = static_cast<Json::UInt64>(sessionId);
  return m;
}

// A section's index in `types` is its mid, so the BUNDLE line and the sections agree: {"audio",
// "video"} gives "a=group:BUNDLE 0 1" and then mids 0 and 1.
std::string offerSdp(const std::vector<std::string>& types) {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
  for (size_t i = 0; i < types.size(); ++i) sdp += " " + std::to_string(i);
  sdp += "\r\na=msid-semantic: WMS stream\r\n";
  for (size_t i = 0; i < types.size(); ++i) {
    const auto& t = types[i];
    if (t == "audio") {
      sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    } else if (t == "video") {
      sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n";
    } else {
      sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    }
    sdp += "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:secretsecretsecretsecret\r\n";
    sdp += "a=fingerprint:sha-256 00:11\r\na=setup:actpass\r\na=mid:" + std::to_string(i) + "\r\n";
    if (t != "data") sdp += "a=sendonly\r\na=rtcp-mux\r\n";
  }
  return sdp;
}

// The token goes in as it is, without percent-encoding, so it must hold only characters that may
// stand in a query.
std::string queryTarget(const std::string& token, int64_t userId, bool compulsive) {
  std::string target = "/janus?appid=app&roomname=room&uid=" + std::to_string(userId) +
                       "&token=" + token + "&enable_multistream=true";
  if (compulsive) target += "&compulsive=true";
  return target;
}

// Stops at the first missing member and returns a shared null value. The result can refer to `v`
// itself, so do not keep it when `v` is a temporary.
const Json::Value& at(const Json::Value& v, std::initializer_list<const char*> path) {
  static const Json::Value null;
  const Json::Value* cur = &v;
  for (const char* key : path) {
    cur = platform::jsonMember(*cur, key);
    if (!cur) return null;
  }
  return *cur;
}

// 0 stands for no usable id: a missing member, zero and a negative number all give it, while 42
// gives 42.
uint64_t idAt(const Json::Value& v, std::initializer_list<const char*> path) {
  auto n = platform::jsonAsInt64(at(v, path));
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

}  // namespace roomserver::test
