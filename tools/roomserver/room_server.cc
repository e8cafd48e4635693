#include "tools/roomserver/room_server.h"

// Boost 1.74's coroutine header uses std::exchange without including <utility>, so it
// comes first.
// clang-format off
#include <utility>
// clang-format on

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "source/kcp_proxy_server.h"
#include "tools/roomserver/connection_listener.h"
#include "tools/roomserver/room_core.h"

namespace roomserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using platform::log::Level;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::map<std::string, std::string> parseQuery(std::string_view target) {
  std::map<std::string, std::string> query;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return query;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    query.emplace(std::move(key), std::move(value));
  }
  return query;
}

bool offersSubProtocol(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == kSubProtocol) return true;
  }
  return false;
}

// What a connection reports to the server, on the I/O thread.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  virtual void connectionUpgraded(uint64_t id, const std::string& target,
                                  const std::string& remote) = 0;
  virtual void connectionText(uint64_t id, std::string text) = 0;
  virtual void connectionEnded(uint64_t id, bool wasOpen) = 0;
};

class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() = default;
  virtual void run() = 0;
  virtual void send(std::string text) = 0;
  virtual void close(int code, std::string reason) = 0;
  virtual void reset() = 0;
};

// One WebSocket connection over `Next` (a TCP stream, or TLS over one). Every member runs on
// the server's single I/O thread.
template <class Next>
class WsConnection : public ConnectionBase {
 public:
  template <class... Args>
  WsConnection(uint64_t id, ConnectionEvents& events, size_t maxMessage, Args&&... args)
      : id_(id), events_(events), maxMessage_(maxMessage), ws_(std::forward<Args>(args)...) {}

  void run() override {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      readUpgrade();
    } else {
      auto self = shared();
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->finish();
        self->readUpgrade();
      });
    }
  }

  void send(std::string text) override {
    if (ended_ || closing_) return;
    queue_.push_back(std::move(text));
    if (open_ && !writing_) writeNext();
  }

  void close(int code, std::string reason) override {
    if (ended_ || closing_) return;
    if (!open_) return reset();
    closing_ = true;
    closeCode_ = code;
    closeReason_ = std::move(reason);
    if (!writing_) closeNow();
  }

  void reset() override {
    if (ended_) return;
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.set_option(net::socket_base::linger(true, 0), ec);
    socket.close(ec);
    // The pending operations now fail and end the connection.
  }

 private:
  std::shared_ptr<WsConnection> shared() {
    return std::static_pointer_cast<WsConnection>(shared_from_this());
  }

  void readUpgrade() {
    parser_.emplace();
    parser_->body_limit(16 * 1024);
    auto self = shared();
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self](beast::error_code ec, size_t) { self->upgradeRead(ec); });
  }

  void upgradeRead(beast::error_code ec) {
    if (ec) return finish();
    auto request = parser_->release();
    if (!websocket::is_upgrade(request)) return refuse(request, "WebSocket upgrade expected");
    auto offered = request[http::field::sec_websocket_protocol];
    if (!offersSubProtocol(std::string_view(offered.data(), offered.size()))) {
      return refuse(request, std::string("sub-protocol ") + kSubProtocol + " required");
    }
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "roomserver");
      res.set(http::field::sec_websocket_protocol, kSubProtocol);
    }));
    ws_.read_message_max(maxMessage_);
    target_ = std::string(request.target());
    beast::error_code remoteError;
    auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(remoteError);
    remote_ = remoteError ? "" : remote.address().to_string();
    auto self = shared();
    ws_.async_accept(request, [self](beast::error_code ec) { self->accepted(ec); });
  }

  void refuse(const http::request<http::string_body>& request, std::string why) {
    platform::log::logf(Level::Info, "[roomserver] upgrade refused: %s", why.c_str());
    response_.emplace(http::status::bad_request, request.version());
    response_->set(http::field::server, "roomserver");
    response_->set(http::field::content_type, "text/plain");
    response_->keep_alive(false);
    response_->body() = std::move(why);
    response_->prepare_payload();
    auto self = shared();
    http::async_write(ws_.next_layer(), *response_, [self](beast::error_code, size_t) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->finish();
    });
  }

  void accepted(beast::error_code ec) {
    if (ec) return finish();
    open_ = true;
    events_.connectionUpgraded(id_, target_, remote_);
    readNext();
    if (!queue_.empty() && !writing_) writeNext();
  }

  void readNext() {
    auto self = shared();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) { self->readDone(ec); });
  }

  void readDone(beast::error_code ec) {
    if (ec) return finish();
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      events_.connectionText(id_, std::move(text));
    } else {
      platform::log::logf(Level::Info, "[roomserver] binary frame of %zu bytes ignored",
                          buffer_.size());
      buffer_.consume(buffer_.size());
    }
    if (!ended_) readNext();
  }

  void writeNext() {
    writing_ = true;
    ws_.text(true);
    auto self = shared();
    ws_.async_write(net::buffer(queue_.front()),
                    [self](beast::error_code ec, size_t) { self->written(ec); });
  }

  void written(beast::error_code ec) {
    writing_ = false;
    if (ec) return;  // the read side sees the failure and ends the connection
    queue_.pop_front();
    if (!queue_.empty()) return writeNext();
    if (closing_) closeNow();
  }

  void closeNow() {
    auto self = shared();
    ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(closeCode_), closeReason_),
        [self](beast::error_code) {});
  }

  void finish() {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    events_.connectionEnded(id_, open_);
  }

  uint64_t id_;
  ConnectionEvents& events_;
  size_t maxMessage_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::string target_;
  std::string remote_;
  std::deque<std::string> queue_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  int closeCode_ = 1000;
  std::string closeReason_;
};

using PlainConnection = WsConnection<beast::tcp_stream>;
using TlsConnection = WsConnection<beast::ssl_stream<beast::tcp_stream>>;

void fillFromRequest(Json::Value& message, const ReceivedRequest& request) {
  if (!message.isObject() || !request.message.isObject()) return;
  if (!message.isMember("transaction") && !request.transaction.empty()) {
    message["transaction"] = request.transaction;
  }
  if (!message.isMember("session_id")) {
    if (const Json::Value* sid = platform::jsonMember(request.message, "session_id")) {
      message["session_id"] = *sid;
    }
  }
  if (platform::jsonString(message, "janus") == "event" && !message.isMember("sender")) {
    if (const Json::Value* handle = platform::jsonMember(request.message, "handle_id")) {
      message["sender"] = *handle;
    }
  }
}

}  // namespace

// ---- scripted responses ------------------------------------------------------------------

ScriptedResponse ScriptedResponse::reply(Json::Value message) {
  ScriptedResponse r;
  r.messages.push_back(std::move(message));
  return r;
}

ScriptedResponse ScriptedResponse::error(int code, std::string reason) {
  Json::Value m(Json::objectValue);
  m["janus"] = "error";
  m["error"]["code"] = code;
  m["error"]["reason"] = std::move(reason);
  return reply(std::move(m));
}

ScriptedResponse ScriptedResponse::pluginError(int code, std::string text) {
  Json::Value m(Json::objectValue);
  m["janus"] = "event";
  m["plugindata"]["plugin"] = "janus.plugin.videoroom";
  m["plugindata"]["data"]["videoroom"] = "event";
  m["plugindata"]["data"]["error_code"] = code;
  m["plugindata"]["data"]["error"] = std::move(text);
  return reply(std::move(m));
}

ScriptedResponse ScriptedResponse::drop() { return ScriptedResponse(); }

ScriptedResponse ScriptedResponse::close(int code, std::string reason) {
  ScriptedResponse r;
  r.then = Then::Close;
  r.closeCode = code;
  r.closeReason = std::move(reason);
  return r;
}

ScriptedResponse ScriptedResponse::reset() {
  ScriptedResponse r;
  r.then = Then::Reset;
  return r;
}

// ---- the server --------------------------------------------------------------------------

struct RoomServer::Impl : ConnectionEvents {
  std::unique_ptr<platform::KcpProxyServer> kcp;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  RoomServerOptions options;
  std::unique_ptr<ssl::context> tls;
  std::shared_ptr<ConnectionListener> listener;
  std::unique_ptr<net::steady_timer> expiry;
  std::unique_ptr<RoomCore> core;
  // I/O thread only.
  std::map<uint64_t, std::shared_ptr<ConnectionBase>> connections;
  // Upgraded connections that have not logged in yet, closed when their deadline passes.
  std::map<uint64_t, std::unique_ptr<net::steady_timer>> loginDeadlines;
  uint64_t nextConnection = 1;
  bool stopping = false;
  std::atomic<bool> running{false};
  std::atomic<uint16_t> boundPort{0};

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  // What tests read back, bounded so that a server that runs for days keeps the latest only.
  static constexpr size_t kMaxRecords = 20000;
  template <typename T>
  static void keepRecord(std::deque<T>& kept, T record) {
    if (kept.size() == kMaxRecords) kept.pop_front();
    kept.push_back(std::move(record));
  }
  std::deque<ReceivedRequest> records;
  std::map<uint64_t, std::deque<Json::Value>> sent;  // by connection
  std::vector<uint64_t> open;
  std::map<std::string, std::deque<std::pair<ScriptedResponse, int>>> scripts;
  RequestHook hook;

  // Runs `f` on the I/O thread and waits for its result (inline when already there, or when
  // the thread is not running).
  template <class F>
  auto onIo(F f) -> decltype(f()) {
    if (!running || ioc.get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    net::post(ioc, [&task] { task(); });
    return result.get();
  }

  bool listen() {
    beast::error_code ec;
    auto address = net::ip::make_address(options.bindAddress, ec);
    if (ec) {
      platform::log::logf(Level::Error, "[roomserver] bad bind address %s",
                          options.bindAddress.c_str());
      return false;
    }
    if (!listener) {
      ConnectionListener::Options limits;
      limits.maxConnections = options.maxConnections;
      listener = ConnectionListener::create(
          ioc, limits, [this](tcp::socket socket) { connectionAccepted(std::move(socket)); });
    }
    tcp::endpoint endpoint(address, boundPort != 0 ? boundPort.load() : options.port);
    std::string error;
    if (!listener->listen(endpoint, &error)) {
      platform::log::logf(Level::Error, "[roomserver] cannot listen on %s:%u: %s",
                          options.bindAddress.c_str(), static_cast<unsigned>(endpoint.port()),
                          error.c_str());
      return false;
    }
    boundPort = listener->port();
    return true;
  }

  void connectionAccepted(tcp::socket socket) {
    if (stopping) return;
    // Replies often go out as two small frames (an event, then "webrtcup"); without this the
    // second waits for the client's delayed acknowledgement of the first.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    uint64_t id = nextConnection++;
    std::shared_ptr<ConnectionBase> c;
    if (tls) {
      c = std::make_shared<TlsConnection>(id, *this, options.maxMessageBytes, std::move(socket),
                                          *tls);
    } else {
      c = std::make_shared<PlainConnection>(id, *this, options.maxMessageBytes, std::move(socket));
    }
    connections[id] = c;
    c->run();
  }

  void awaitLogIn(uint64_t id) {
    auto timer = std::make_unique<net::steady_timer>(ioc);
    timer->expires_after(options.loginTimeout);
    timer->async_wait([this, id](beast::error_code ec) {
      if (ec || stopping) return;
      loginDeadlines.erase(id);
      if (core->hasLoggedIn(id)) return;
      auto it = connections.find(id);
      if (it == connections.end()) return;
      platform::log::logf(Level::Info, "[roomserver] connection %llu closed: no log-in in %lld ms",
                          static_cast<unsigned long long>(id),
                          static_cast<long long>(options.loginTimeout.count()));
      it->second->close(static_cast<int>(websocket::close_code::policy_error), "log-in time-out");
    });
    loginDeadlines[id] = std::move(timer);
  }

  void scheduleExpiry() {
    auto interval = std::clamp(options.sessionTimeout / 4, std::chrono::milliseconds(5),
                               std::chrono::milliseconds(1000));
    expiry->expires_after(interval);
    expiry->async_wait([this](beast::error_code ec) {
      if (ec || stopping) return;
      core->expireSessions(std::chrono::steady_clock::now());
      scheduleExpiry();
    });
  }

  void coreSend(uint64_t connection, const Json::Value& message) {
    auto text = platform::jsonCompact(message);
    if (!text) return;
    if (options.keepRecords) {
      std::lock_guard lock(mutex);
      keepRecord(sent[connection], message);
    }
    auto it = connections.find(connection);
    if (it != connections.end()) it->second->send(*text);
  }

  // ConnectionEvents
  void connectionUpgraded(uint64_t id, const std::string& target,
                          const std::string& remote) override {
    {
      std::lock_guard lock(mutex);
      open.push_back(id);
    }
    platform::log::logf(Level::Info, "[roomserver] connection %llu opened from %s",
                        static_cast<unsigned long long>(id), remote.c_str());
    core->connectionOpened(id, parseQuery(target), remote);
    awaitLogIn(id);
  }

  void connectionText(uint64_t id, std::string text) override {
    ReceivedRequest record;
    record.connection = id;
    record.text = std::move(text);
    auto parsed = platform::jsonParse(record.text);
    if (parsed) {
      record.message = *parsed;
      if (parsed->isObject()) {
        record.kind = requestKind(*parsed);
        record.transaction = platform::jsonString(*parsed, "transaction").value_or("");
      }
    }
    if (platform::log::threshold() <= Level::Debug) {
      std::string shown = platform::log::maskSecretsInText(record.text);
      platform::log::logf(Level::Debug, "[roomserver] %llu received %s",
                          static_cast<unsigned long long>(id), shown.c_str());
    }
    RequestHook currentHook;
    {
      std::lock_guard lock(mutex);
      if (options.keepRecords) keepRecord(records, record);
      currentHook = hook;
    }
    std::optional<ScriptedResponse> scripted;
    if (currentHook) scripted = currentHook(record);
    if (!scripted) {
      std::lock_guard lock(mutex);
      auto it = scripts.find(record.kind);
      if (it != scripts.end() && !it->second.empty()) {
        auto& [response, times] = it->second.front();
        scripted = response;
        if (times > 0 && --times == 0) it->second.pop_front();
      }
    }
    if (scripted) {
      for (Json::Value m : scripted->messages) {
        fillFromRequest(m, record);
        coreSend(id, m);
      }
    }
    if (!scripted || scripted->passThrough) {
      if (!parsed) {
        core->handleUnparsable(id);
      } else {
        core->handleMessage(id, *parsed, std::chrono::steady_clock::now());
      }
    }
    if (scripted) {
      auto it = connections.find(id);
      if (it == connections.end()) return;
      if (scripted->then == ScriptedResponse::Then::Close) {
        it->second->close(scripted->closeCode, scripted->closeReason);
      } else if (scripted->then == ScriptedResponse::Then::Reset) {
        it->second->reset();
      }
    }
  }

  void connectionEnded(uint64_t id, bool wasOpen) override {
    // Keep the object alive until the handler that reported the end has returned.
    auto it = connections.find(id);
    if (it == connections.end()) return;
    auto keep = it->second;
    connections.erase(it);
    loginDeadlines.erase(id);
    if (listener) listener->connectionEnded();
    net::post(ioc, [keep] {});
    {
      std::lock_guard lock(mutex);
      open.erase(std::remove(open.begin(), open.end(), id), open.end());
    }
    if (wasOpen && !stopping) {
      platform::log::logf(Level::Info, "[roomserver] connection %llu ended",
                          static_cast<unsigned long long>(id));
      core->connectionClosed(id);
    }
  }

  void shutdown() {
    stopping = true;
    if (listener) listener->close();
    loginDeadlines.clear();
    if (expiry) expiry->cancel();
    auto all = connections;
    for (auto& [id, c] : all) c->reset();
  }
};

RoomServer::RoomServer() : impl_(std::make_shared<Impl>()) {}

RoomServer::~RoomServer() { stop(); }

std::optional<uint16_t> RoomServer::start(const RoomServerOptions& options) {
  Impl& d = *impl_;
  if (d.running) return d.boundPort;
  d.options = options;
  d.stopping = false;
  d.boundPort = 0;
  if (!options.tlsCertFile.empty() || !options.tlsKeyFile.empty()) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1,
                         ec);
    if (!ec) context->use_certificate_chain_file(options.tlsCertFile, ec);
    if (!ec) context->use_private_key_file(options.tlsKeyFile, ssl::context::pem, ec);
    if (ec) {
      platform::log::logf(Level::Error, "[roomserver] TLS set-up failed: %s", ec.message().c_str());
      return std::nullopt;
    }
    d.tls = std::move(context);
  } else {
    d.tls.reset();
  }
  RoomCore::Options coreOptions;
  coreOptions.token = options.token;
  coreOptions.sessionTimeout = options.sessionTimeout;
  coreOptions.media = options.media;
  d.core = std::make_unique<RoomCore>(coreOptions,
                                      [&d](uint64_t c, const Json::Value& m) { d.coreSend(c, m); });
  d.ioc.restart();
  if (!d.listen()) return std::nullopt;
  d.expiry = std::make_unique<net::steady_timer>(d.ioc);
  d.scheduleExpiry();
  d.work.emplace(net::make_work_guard(d.ioc));
  d.running = true;
  d.thread = std::thread([&d] { d.ioc.run(); });
  platform::log::logf(Level::Info, "[roomserver] listening on %s", url().c_str());
  if (options.kcpPort && !startKcp(*options.kcpPort)) {
    stop();
    return std::nullopt;
  }
  return d.boundPort;
}

bool RoomServer::startKcp(uint16_t udpPort) {
  Impl& d = *impl_;
  platform::KcpProxyServer::Options kcp;
  kcp.udpAddress = d.options.bindAddress;
  kcp.udpPort = udpPort;
  kcp.targetHost = d.options.bindAddress;
  kcp.targetPort = d.boundPort;
  kcp.limits = d.options.kcpLimits;
  d.kcp = platform::KcpProxyServer::start(kcp);
  if (!d.kcp) {
    platform::log::logf(Level::Error, "[roomserver] KCP side could not bind UDP port %u",
                        static_cast<unsigned>(udpPort));
    return false;
  }
  platform::log::logf(Level::Info, "[roomserver] KCP on udp %s:%u", d.options.bindAddress.c_str(),
                      static_cast<unsigned>(d.kcp->udpPort()));
  return true;
}

void RoomServer::stop() {
  Impl& d = *impl_;
  d.kcp.reset();
  if (!d.running) return;
  net::post(d.ioc, [&d] { d.shutdown(); });
  d.work.reset();
  d.thread.join();
  d.running = false;
  d.connections.clear();
  d.loginDeadlines.clear();
  d.listener.reset();
  d.expiry.reset();
  d.core.reset();
  std::lock_guard lock(d.mutex);
  d.open.clear();
}

uint16_t RoomServer::port() const { return impl_->boundPort; }

uint16_t RoomServer::kcpPort() const { return impl_->kcp ? impl_->kcp->udpPort() : 0; }

std::string RoomServer::url() const {
  std::string host = impl_->options.bindAddress;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" +
         std::to_string(impl_->boundPort) + "/janus";
}

void RoomServer::script(const std::string& kind, ScriptedResponse response, int times) {
  if (times == 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[kind].emplace_back(std::move(response), times);
}

void RoomServer::setRequestHook(RequestHook hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

void RoomServer::clearScripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
  impl_->hook = nullptr;
}

std::vector<uint64_t> RoomServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

std::optional<uint64_t> RoomServer::connectionOfUser(const std::string& roomName,
                                                     int64_t userId) const {
  Impl& d = *impl_;
  return d.onIo([&]() -> std::optional<uint64_t> {
    return d.core ? d.core->connectionOfUser(roomName, userId) : std::nullopt;
  });
}

void RoomServer::send(uint64_t connection, const Json::Value& message) {
  Impl& d = *impl_;
  if (!d.running) return;
  net::post(d.ioc, [&d, connection, message] { d.coreSend(connection, message); });
}

void RoomServer::sendText(uint64_t connection, const std::string& text) {
  Impl& d = *impl_;
  if (!d.running) return;
  net::post(d.ioc, [&d, connection, text] {
    auto it = d.connections.find(connection);
    if (it != d.connections.end()) it->second->send(text);
  });
}

void RoomServer::closeConnection(uint64_t connection, int code, const std::string& reason) {
  Impl& d = *impl_;
  if (!d.running) return;
  net::post(d.ioc, [&d, connection, code, reason] {
    auto it = d.connections.find(connection);
    if (it != d.connections.end()) it->second->close(code, reason);
  });
}

void RoomServer::resetConnection(uint64_t connection) {
  Impl& d = *impl_;
  if (!d.running) return;
  net::post(d.ioc, [&d, connection] {
    auto it = d.connections.find(connection);
    if (it != d.connections.end()) it->second->reset();
  });
}

void RoomServer::stopListening() {
  Impl& d = *impl_;
  d.onIo([&d] {
    if (d.listener) d.listener->close();
  });
}

bool RoomServer::resumeListening() {
  Impl& d = *impl_;
  if (!d.running) return false;
  return d.onIo([&d] { return d.listener && d.listener->listening() ? true : d.listen(); });
}

std::vector<ReceivedRequest> RoomServer::requests(uint64_t connection) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ReceivedRequest> out;
  for (const auto& r : impl_->records) {
    if (r.connection == connection) out.push_back(r);
  }
  return out;
}

std::vector<ReceivedRequest> RoomServer::allRequests() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->records.begin(), impl_->records.end()};
}

std::vector<ReceivedRequest> RoomServer::requestsOfKind(const std::string& kind) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ReceivedRequest> out;
  for (const auto& r : impl_->records) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

std::vector<Json::Value> RoomServer::sentMessages(uint64_t connection) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sent.find(connection);
  if (it == impl_->sent.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool RoomServer::waitFor(const std::function<bool()>& predicate,
                         std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool RoomServer::waitForRequests(const std::string& kind, size_t count,
                                 std::chrono::milliseconds timeout) const {
  return waitFor([&] { return requestsOfKind(kind).size() >= count; }, timeout);
}

size_t RoomServer::sessionCount() const {
  Impl& d = *impl_;
  return d.onIo([&d]() -> size_t { return d.core ? d.core->sessionCount() : 0; });
}

std::vector<int64_t> RoomServer::roomUsers(const std::string& roomName) const {
  Impl& d = *impl_;
  return d.onIo([&]() -> std::vector<int64_t> {
    return d.core ? d.core->roomUsers(roomName) : std::vector<int64_t>();
  });
}

std::set<MediaRelay::Route> RoomServer::mediaRoutes() const {
  Impl& d = *impl_;
  return d.onIo([&d]() -> std::set<MediaRelay::Route> {
    return d.core ? d.core->mediaRoutes() : std::set<MediaRelay::Route>();
  });
}

uint64_t RoomServer::forwardedPackets(const std::string& roomName, int64_t userId) const {
  Impl& d = *impl_;
  return d.onIo(
      [&]() -> uint64_t { return d.core ? d.core->forwardedPackets(roomName, userId) : 0; });
}

uint64_t RoomServer::dataMessagesReceived(const std::string& roomName, int64_t userId,
                                          bool subscriber) const {
  Impl& d = *impl_;
  return d.onIo([&]() -> uint64_t {
    return d.core ? d.core->dataMessagesReceived(roomName, userId, subscriber) : 0;
  });
}

}  // namespace roomserver
