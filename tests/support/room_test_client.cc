/*
 * Drives a room server over one WebSocket connection and builds the JSON requests and SDP offers
 * for it. connect() does the TCP connect and the upgrade on the calling thread, then starts a
 * thread for the io_context; from then on the transport is used only there, and sends and closes
 * are posted to it. Incoming messages and the end of the connection are stored under one mutex,
 * and the waiting methods sleep on a condition variable until a match comes or the time runs out.
 */
#include "tests/support/room_test_client.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dispatch/progress.h"
#include "platform/foundation/json.h"
#include "tests/support/room_test_client_transport.h"

namespace roomserver::test {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

}  // namespace

// Members are destroyed in reverse order, so the transport and its socket go before the io_context
// they depend on. The thread must be joined by then.
struct TestClient::Impl {
  net::io_context ioc;
  std::unique_ptr<TestClientTransport> transport;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json::Value> messages;
  // Grows in step with messages: taken[i] is set once waitFor() has handed out messages[i]. With
  // {true, false, true} firstUntaken stays at 1; when message 1 is taken too, it moves to 3.
  std::vector<bool> taken;
  // Every message before this one is taken; a long-lived client's waits skip them.
  size_t firstUntaken = 0;
  bool ended = false;
  bool clean = false;
  int code = 0;

  void received(std::string text) {
    auto parsed = platform::jsonParse(text);
    std::lock_guard lock(mutex);
    // Text that does not parse is kept as a JSON string, so received() still shows it.
    messages.push_back(parsed ? *parsed : Json::Value(text));
    taken.push_back(false);
    changed.notify_all();
  }

  // Wakes waitFor() as well, but that looks only at messages and goes on waiting until its
  // timeout.
  void end(bool cleanly, int closeCode) {
    std::lock_guard lock(mutex);
    ended = true;
    clean = cleanly;
    code = closeCode;
    changed.notify_all();
  }
};

TestClient::TestClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<TestClient> TestClient::connect(const Options& options, std::string* error) {
  auto impl = std::make_shared<Impl>();
  boost::system::error_code ec;
  tcp::socket socket(impl->ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), options.port), ec);
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  TestClientTransport::Handshake handshake{"127.0.0.1:" + std::to_string(options.port),
                                           options.target, options.protocols};
  impl->transport = options.tls ? connectTls(std::move(socket), handshake, error)
                                : connectPlain(std::move(socket), handshake, error);
  if (!impl->transport) return nullptr;
  // The callbacks hold a plain pointer because Impl owns the transport that keeps them; a
  // shared_ptr here would be a cycle. The destructor joins the thread before it lets Impl go, so
  // the pointer stays valid.
  Impl* raw = impl.get();
  // The first read is started before the thread, so the io_context has work from the beginning;
  // running one without work returns at once.
  impl->transport->startReading({[raw](std::string text) { raw->received(std::move(text)); },
                                 [raw](bool clean, int code) { raw->end(clean, code); }});
  impl->thread = std::thread([raw = impl.get()] { platform::runReportingProgress(raw->ioc); });
  return std::unique_ptr<TestClient>(new TestClient(impl));
}

// The transport has no lock of its own, so even the final close is posted to the I/O thread. After
// the join no callback can reach Impl any more.
TestClient::~TestClient() {
  Impl* d = impl_.get();
  // A WebSocket close still in progress can keep its operations suspended after the socket is
  // gone, so the thread is stopped rather than left to run out of work.
  net::post(d->ioc, [d] {
    d->transport->closeSocket();
    d->ioc.stop();
  });
  d->thread.join();
}

void TestClient::send(const Json::Value& message) {
  sendText(platform::jsonCompact(message).value_or(""));
}

// Returns before anything is written. The text is copied into the posted work, so the caller's
// string need not outlive the call.
void TestClient::sendText(const std::string& text) {
  Impl* d = impl_.get();
  net::post(d->ioc, [d, text] { d->transport->write(text); });
}

void TestClient::close() {
  Impl* d = impl_.get();
  net::post(d->ioc, [d] { d->transport->close(); });
}

// Messages that arrived before the call count too. The predicate runs with the mutex held, so it
// must not call back into this client, for instance received(), or it would deadlock.
std::optional<Json::Value> TestClient::waitFor(
    const std::function<bool(const Json::Value&)>& predicate, std::chrono::milliseconds timeout) {
  Impl* d = impl_.get();
  std::unique_lock lock(d->mutex);
  // Kept across wakeups, so one call tests a message at most once.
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

std::optional<Json::Value> TestClient::waitForKind(const std::string& kind,
                                                   std::chrono::milliseconds timeout) {
  return waitFor([&](const Json::Value& m) { return platform::jsonString(m, "janus") == kind; },
                 timeout);
}

// An empty kind accepts any. When several messages carry the same transaction, kind picks among
// them and the others stay untaken for later waits.
std::optional<Json::Value> TestClient::waitForReply(const std::string& transaction,
                                                    const std::string& kind,
                                                    std::chrono::milliseconds timeout) {
  return waitFor(
      [&](const Json::Value& m) {
        return platform::jsonString(m, "transaction") == transaction &&
               (kind.empty() || platform::jsonString(m, "janus") == kind);
      },
      timeout);
}

// Takes nothing, so a message that makes this false can still be fetched with waitFor(). False
// comes as soon as a match is there; true always costs the whole time.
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

bool TestClient::waitClosed(std::chrono::milliseconds timeout) {
  Impl* d = impl_.get();
  std::unique_lock lock(d->mutex);
  return d->changed.wait_for(lock, timeout, [d] { return d->ended; });
}

// Also false while the connection is still up, so call waitClosed() first; closeCode() is likewise
// 0 until then.
bool TestClient::closedCleanly() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clean;
}

int TestClient::closeCode() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->code;
}

// Gives a copy of the whole history, taken messages included.
std::vector<Json::Value> TestClient::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->messages;
}

// ---- request builders ----------------------------------------------------------------------

std::string newTransaction() {
  static std::atomic<uint64_t> counter{0};
  std::string text = "t" + std::to_string(++counter);
  // Pads to 12 characters: the first call gives "t1xxxxxxxxxx". As the filler is no digit, 1 and
  // 11 stay distinct.
  text.resize(12, 'x');
  return text;
}

namespace {

// What the publisher and the subscriber log-in have in common.
Json::Value setupRequest() {
  Json::Value m(Json::objectValue);
  m["janus"] = "setup";
  m["transaction"] = newTransaction();
  m["version"] = "qrtc_v2";
  m["enable_multistream"] = true;
  m["body"]["plugin"] = "janus.plugin.videoroom";
  return m;
}

}  // namespace

Json::Value publisherSetup(const std::string& appId, const std::string& roomName, int64_t userId,
                           const std::string& display, bool partialSdp) {
  Json::Value m = setupRequest();
  // Refers into m, so what is set here joins the plugin name that setupRequest() put in the body.
  Json::Value& b = m["body"];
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

// Names the room by number and passes a token, where publisherSetup() uses the room's name. The
// feeds go in just as the caller built them.
Json::Value subscriberSetup(const std::string& appId, int64_t roomId, int64_t userId,
                            const std::string& token, const Json::Value& feeds) {
  Json::Value m = setupRequest();
  Json::Value& b = m["body"];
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

Json::Value pluginMessage(uint64_t sessionId, uint64_t handleId, const std::string& request,
                          Json::Value body) {
  Json::Value m(Json::objectValue);
  m["janus"] = "message";
  m["transaction"] = newTransaction();
  m["session_id"] = static_cast<Json::UInt64>(sessionId);
  // A zero handle leaves the field out, so the message addresses the session alone.
  if (handleId) m["handle_id"] = static_cast<Json::UInt64>(handleId);
  // The body was passed by value, so the caller's object is unchanged; a "request" it already had
  // is overwritten.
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

std::string offerSdp(const std::vector<std::string>& types) {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
  // The group lists the same indices that become the mids below: {"audio", "data"} gives "BUNDLE 0
  // 1", then mid 0 and mid 1.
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

// The token is inserted as it is, so the caller must pass one already fit for a query string.
std::string queryTarget(const std::string& token, int64_t userId, bool compulsive) {
  std::string target = "/janus?appid=app&roomname=room&uid=" + std::to_string(userId) +
                       "&token=" + token + "&enable_multistream=true";
  if (compulsive) target += "&compulsive=true";
  return target;
}

const Json::Value& at(const Json::Value& v, std::initializer_list<const char*> path) {
  // Static because it is returned by reference. When the path is found, the result points into v
  // instead and lasts only as long as v.
  static const Json::Value null;
  const Json::Value* cur = &v;
  for (const char* key : path) {
    cur = platform::jsonMember(*cur, key);
    if (!cur) return null;
  }
  return *cur;
}

uint64_t idAt(const Json::Value& v, std::initializer_list<const char*> path) {
  auto n = platform::jsonAsInt64(at(v, path));
  // Zero stands for "no id": 7 gives 7, while -3 or a value that cannot be read as an integer
  // gives 0.
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

}  // namespace roomserver::test
