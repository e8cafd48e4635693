/*
 * Runs the room logic behind a WebSocket listener, with an optional KCP proxy in front of the same
 * port, and lets tests script, record and disturb the traffic. One I/O thread owns the
 * connections, timers and core; public methods reach them by posting to that thread, while
 * records, scripts and the open list are shared under a mutex. A received text is parsed,
 * recorded, offered to the hook, then to the scripts, and goes to the core unless one of these
 * answered without pass-through. What the core sends comes back through coreSend, which
 * serializes, records and writes it. The server must be started before its connections can be
 * used, and stop joins the thread before tearing the state down.
 */
#include "tools/roomserver/room_server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch/progress.h"
#include "platform/foundation/json.h"
#include "platform/foundation/utf8.h"
#include "platform/log/log.h"
#include "platform/websocket/web_socket_server_connection.h"
#include "source/kcp_proxy_server.h"
#include "tools/roomserver/connection_listener.h"
#include "tools/roomserver/record_log.h"
#include "tools/roomserver/room_core.h"

namespace roomserver {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using platform::log::Level;
using error_code = boost::system::error_code;
using platform::WebSocketServerConnection;

// The WebSocket close code for a connection that broke the server's rules.
constexpr int kPolicyViolationCode = 1008;
// The largest body an upgrade request may carry.
constexpr size_t kMaxUpgradeBodyBytes = 16 * 1024;

// Gives -1 for a character that is no hex digit, which percentDecode uses to leave a malformed
// escape as it stands.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%2F" as 2 * 16 + 15 = 47, which is '/'. A cut-off or malformed escape such as "%4" or
// "%zz" is copied literally, and '+' stays a plus sign.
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

// Splits at '&' and '=' before decoding, so an escaped separator stays inside its value:
// "?a=x%26y" gives a = "x&y". A key without '=' gets an empty value, and empty pairs, as in
// "a=1&&b=2", are skipped.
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
    // emplace keeps an existing entry, so the first of several equal keys wins: "a=1&a=2" gives a
    // = "1".
    query.emplace(std::move(key), std::move(value));
  }
  return query;
}

// Looks through the comma-separated list of offered protocols. Only spaces around an item are
// trimmed and the comparison is exact, so a different letter case does not match.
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
  // Called once the upgrade is done; `target` is the request target with its query still encoded.
  virtual void connectionUpgraded(uint64_t id, const std::string& target,
                                  const std::string& remote) = 0;
  virtual void connectionText(uint64_t id, std::string text) = 0;
  // `wasOpen` tells whether the connection had been upgraded, and so whether the core was ever
  // told about it.
  virtual void connectionEnded(uint64_t id, bool wasOpen) = 0;
};

// Answers the upgrade of one connection and passes its events on with the connection's id.
class ConnectionHandler : public platform::WebSocketServerConnectionHandler {
 public:
  // Keeps a reference to `events`, which therefore has to outlive the connection that uses this
  // handler.
  ConnectionHandler(uint64_t id, ConnectionEvents& events) : id_(id), events_(events) {}

  // Accepts only a real upgrade that offers the server's sub-protocol; anything else is refused
  // with HTTP status 400 and the reason.
  platform::WebSocketUpgradeAnswer upgradeRequested(
      const platform::WebSocketUpgradeRequest& request) override {
    if (!request.isUpgrade) return refuse("WebSocket upgrade expected");
    if (!offersSubProtocol(request.offeredProtocols)) {
      return refuse(std::string("sub-protocol ") + kSubProtocol + " required");
    }
    return platform::WebSocketUpgradeAnswer::acceptWith(kSubProtocol);
  }

  void opened(const platform::WebSocketUpgradeRequest& request) override {
    events_.connectionUpgraded(id_, request.target, request.remoteAddress);
  }

  void messageReceived(std::string data, bool text) override {
    if (text) {
      events_.connectionText(id_, std::move(data));
    } else {
      // Messages are JSON text, so a binary frame is logged and dropped without an answer, and the
      // connection stays open.
      platform::log::logf(Level::Info, "[roomserver] binary frame of %zu bytes ignored",
                          data.size());
    }
  }

  void ended(bool wasOpen) override { events_.connectionEnded(id_, wasOpen); }

 private:
  static platform::WebSocketUpgradeAnswer refuse(std::string why) {
    // Logged first, because the next line moves the text away.
    platform::log::logf(Level::Info, "[roomserver] upgrade refused: %s", why.c_str());
    return platform::WebSocketUpgradeAnswer::refuse(400, std::move(why));
  }

  uint64_t id_;
  ConnectionEvents& events_;
};

// Completes a scripted message so that the client can match it to its request. Members that the
// script set itself are kept, which lets a test send a deliberately wrong transaction or session.
// Nothing is filled in when either side is not a JSON object, for instance after unparsable text.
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
  // Only events get a sender, copied from the handle that the request addressed; an envelope error
  // goes without one.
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

// An envelope error: its "janus" kind is "error", so fillFromRequest adds the transaction and
// session but no sender.
ScriptedResponse ScriptedResponse::error(int code, std::string reason) {
  Json::Value m(Json::objectValue);
  m["janus"] = "error";
  m["error"]["code"] = code;
  m["error"]["reason"] = std::move(reason);
  return reply(std::move(m));
}

// A plug-in error travels as an "event", so fillFromRequest also adds the sender from the
// request's handle.
ScriptedResponse ScriptedResponse::pluginError(int code, std::string text) {
  Json::Value m(Json::objectValue);
  m["janus"] = "event";
  m["plugindata"]["plugin"] = "janus.plugin.videoroom";
  m["plugindata"]["data"]["videoroom"] = "event";
  m["plugindata"]["data"]["error_code"] = code;
  m["plugindata"]["data"]["error"] = std::move(text);
  return reply(std::move(m));
}

// Holds no messages and no closing action, so the script itself sends nothing for the request.
ScriptedResponse ScriptedResponse::drop() { return ScriptedResponse(); }

// Sends no message; handleRequest closes the connection with this code and reason as its last
// step.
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
  // Declared before the timers, listener and connections, since members are destroyed in reverse
  // order and those objects need the context while they are torn down.
  net::io_context ioc;
  // Keeps the I/O thread's run from ending while nothing is pending; stop resets it so that the
  // thread can finish.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  RoomServerOptions options;
  std::unique_ptr<ssl::context> tls;
  std::shared_ptr<ConnectionListener> listener;
  std::unique_ptr<net::steady_timer> expiry;
  std::unique_ptr<RoomCore> core;
  // I/O thread only.
  std::map<uint64_t, std::shared_ptr<WebSocketServerConnection>> connections;
  // The request being handled now, if any.
  struct Handling {
    uint64_t connection = 0;
    std::string transaction;  // empty when absent or not writable
    bool answeredWithError = false;
  };
  // Set only while connectionText runs, so that notWritten can tell a reply to the current request
  // from a message sent for another reason.
  std::optional<Handling> handling;
  // Upgraded connections that have not logged in yet, closed when their deadline passes.
  std::map<uint64_t, std::unique_ptr<net::steady_timer>> loginDeadlines;
  // Not reset by start, so an id is not used again after a restart of the same server object.
  uint64_t nextConnection = 1;
  // Set on the I/O thread by shutdown; timer callbacks that are already queued check it and return
  // without touching the core.
  bool stopping = false;
  // Atomic because callers' threads read it to decide whether to post work or do without the I/O
  // thread.
  std::atomic<bool> running{false};
  // The port really bound, also when the options ask for port 0. It is non-zero from the first
  // successful listen until the next start, which makes a resumed listener take the same port.
  std::atomic<uint16_t> boundPort{0};

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  // What tests read back (only when they ask for it), bounded so that a flood of large
  // frames or a server that runs for days keeps the latest only. A request counts twice its
  // text: the text and the parsed value are both kept.
  static constexpr size_t kMaxRecords = 20000;
  // 64 MiB. As a request counts twice its text, about 32 requests of 1 MiB each reach it.
  static constexpr size_t kMaxRequestBytes = 64 << 20;
  static constexpr size_t kMaxSentBytesPerConnection = 16 << 20;
  RecordLog<ReceivedRequest> records{kMaxRecords, kMaxRequestBytes};
  // By connection, dropped when the connection ends.
  std::map<uint64_t, RecordLog<Json::Value>> sent;
  // Upgraded connections only, in the order of their upgrades; `connections` also holds those
  // still in their handshake.
  std::vector<uint64_t> open;
  // Responses by request kind, used from the front. The number is how many uses are left; a
  // negative one never runs out.
  std::map<std::string, std::deque<std::pair<ScriptedResponse, int>>> scripts;
  RequestHook hook;

  // Runs `f` on the I/O thread and waits for its result (inline when already there, or when
  // the thread is not running).
  template <class F>
  auto onIo(F f) -> decltype(f()) {
    // Posting from the I/O thread and then waiting would block the very thread that has to run the
    // task, hence the inline call there.
    if (!running || ioc.get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    // The task lives on the caller's stack and is captured by reference; this works because the
    // caller stays in result.get() until the task has run. An exception from `f` reaches the
    // caller through the future.
    net::post(ioc, [&task, echo = platform::ProgressEcho()] {
      task();
      echo.callDone();
    });
    return result.get();
  }

  // Used by start, before the I/O thread exists, and by resumeListening on that thread. The
  // listener object is created once per start and reused, so it carries on after stopListening.
  bool listen() {
    error_code ec;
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
    // With options.port 0 the first call binds a port chosen by the system, say 50123; after
    // stopListening the next call asks for 50123 again, so clients can reconnect to the same URL.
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
    // Returning here destroys the socket, which closes it.
    if (stopping) return;
    // Replies often go out as two small frames (an event, then "webrtcup"); without this the
    // second waits for the client's delayed acknowledgement of the first.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    uint64_t id = nextConnection++;
    platform::WebSocketServerSettings settings;
    settings.serverName = "roomserver";
    settings.limitHandshakeTime = true;
    settings.maxRequestBodyBytes = kMaxUpgradeBodyBytes;
    settings.maxMessageBytes = options.maxMessageBytes;
    auto handler = std::make_shared<ConnectionHandler>(id, *this);
    auto c = tls ? WebSocketServerConnection::overTls(std::move(socket), *tls, settings, handler)
                 : WebSocketServerConnection::overTcp(std::move(socket), settings, handler);
    // Stored before start(), so that an end reported early still finds the connection in the map.
    connections[id] = c;
    c->start();
  }

  // Gives the connection loginTimeout to log in. A log-in does not cancel the timer; the core is
  // asked when the deadline passes, and a connection that has logged in by then is left alone even
  // if it has since left the room.
  void awaitLogIn(uint64_t id) {
    auto timer = std::make_unique<net::steady_timer>(ioc);
    timer->expires_after(options.loginTimeout);
    timer->async_wait([this, id](error_code ec) {
      // Erasing the timer, as connectionEnded does, cancels the wait and brings `ec` here.
      if (ec || stopping) return;
      // Destroys the timer whose callback is running. That is allowed, as asio has already taken
      // the handler out of the timer.
      loginDeadlines.erase(id);
      if (core->hasLoggedIn(id)) return;
      auto it = connections.find(id);
      if (it == connections.end()) return;
      platform::log::logf(Level::Info, "[roomserver] connection %llu closed: no log-in in %lld ms",
                          static_cast<unsigned long long>(id),
                          static_cast<long long>(options.loginTimeout.count()));
      it->second->close(kPolicyViolationCode, "log-in time-out");
    });
    loginDeadlines[id] = std::move(timer);
  }

  // Sweeps four times per session time-out, but at least every second and at most every 5 ms:
  // 60000 ms would give 15000 and becomes 1000, 100 ms gives 25, and 10 ms gives 2 and becomes 5.
  void scheduleExpiry() {
    auto interval = std::clamp(options.sessionTimeout / 4, std::chrono::milliseconds(5),
                               std::chrono::milliseconds(1000));
    expiry->expires_after(interval);
    expiry->async_wait([this](error_code ec) {
      if (ec || stopping) return;
      // The timer runs on the steady clock, but silence is judged by the core's clock, so a test
      // that supplies `now` can move sessions past their time-out without waiting for it.
      core->expireSessions(core->now());
      scheduleExpiry();
    });
  }

  // The way out for the core's messages, scripted replies and RoomServer::send. Runs on the I/O
  // thread. A message for a connection that has gone is neither recorded nor sent.
  void coreSend(uint64_t connection, const Json::Value& message) {
    auto text = platform::jsonCompact(message);
    if (!text) return notWritten(connection, message);
    if (options.keepRecords && connections.count(connection)) {
      std::lock_guard lock(mutex);
      // Creates the connection's log with its limits on the first message and finds the existing
      // one afterwards.
      auto kept = sent.try_emplace(connection, kMaxRecords, kMaxSentBytesPerConnection).first;
      kept->second.add(message, text->size());
    }
    auto it = connections.find(connection);
    if (it != connections.end()) it->second->send(*text);
  }

  // A message that cannot be written as JSON (text that is not UTF-8, a number JSON has no
  // form for) is not sent; when it answers the request being handled, the request gets an
  // error in its place, so that the client is not left waiting.
  void notWritten(uint64_t connection, const Json::Value& message) {
    auto kind = platform::jsonString(message, "janus").value_or("");
    // The kind may itself be the text that is not valid UTF-8, so it is replaced before it goes to
    // the log.
    if (!platform::isValidUtf8(kind)) kind = "?";
    platform::log::logf(Level::Warning,
                        "[roomserver] message \"%s\" to connection %llu cannot be written as "
                        "JSON; not sent",
                        kind.c_str(), static_cast<unsigned long long>(connection));
    // Only the requesting connection gets the substitute error, and at most one per request.
    // Messages to other participants, or sent outside a request, are just logged.
    if (!handling || handling->connection != connection || handling->answeredWithError) return;
    // Set before coreSend is called again: if the error could not be written either, the second
    // pass through here would stop at the check above instead of recursing without end.
    handling->answeredWithError = true;
    Json::Value error(Json::objectValue);
    error["janus"] = "error";
    if (!handling->transaction.empty()) error["transaction"] = handling->transaction;
    error["error"]["code"] = codes::kReplyNotWritten;
    error["error"]["reason"] = "Reply could not be written";
    coreSend(connection, error);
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
    // The core has to know the connection before its first message arrives and before the log-in
    // deadline asks about it.
    core->connectionOpened(id, parseQuery(target), remote);
    awaitLogIn(id);
  }

  void connectionText(uint64_t id, std::string text) override {
    ReceivedRequest record;
    record.connection = id;
    record.text = std::move(text);
    auto parsed = platform::jsonParse(record.text);
    // For text that is not JSON, the kind and transaction stay empty and the text is still
    // recorded; handleRequest then looks under the empty kind for a script.
    if (parsed) {
      record.message = *parsed;
      if (parsed->isObject()) {
        record.kind = requestKind(*parsed);
        record.transaction = platform::jsonString(*parsed, "transaction").value_or("");
      }
    }
    // Masking goes over the whole text, so it is done only when the line will be logged.
    if (platform::log::threshold() <= Level::Debug) {
      std::string shown = platform::log::maskSecretsInText(record.text);
      platform::log::logf(Level::Debug, "[roomserver] %llu received %s",
                          static_cast<unsigned long long>(id), shown.c_str());
    }
    {
      // Recorded before it is handled, so a test that waits for a request may wake before the
      // reply has been sent.
      std::lock_guard lock(mutex);
      if (options.keepRecords) records.add(record, 2 * record.text.size());
    }
    // A transaction that is not valid UTF-8 is left out, as it would make the substitute error in
    // notWritten unwritable too.
    handling = Handling{id, platform::isValidUtf8(record.transaction) ? record.transaction : ""};
    handleRequest(record, parsed);
    handling.reset();
  }

  // The hook decides first; a script is looked up only when the hook is unset or returns nothing.
  // Scripted messages go out before the core's own answer, and a close or reset comes last.
  void handleRequest(const ReceivedRequest& record, const std::optional<Json::Value>& parsed) {
    const uint64_t id = record.connection;
    RequestHook currentHook;
    {
      std::lock_guard lock(mutex);
      // Copied so that the hook runs without the lock. The mutex is not recursive, and a hook that
      // calls script() or requests() would otherwise deadlock.
      currentHook = hook;
    }
    std::optional<ScriptedResponse> scripted;
    if (currentHook) scripted = currentHook(record);
    if (!scripted) {
      std::lock_guard lock(mutex);
      auto it = scripts.find(record.kind);
      if (it != scripts.end() && !it->second.empty()) {
        auto& [response, times] = it->second.front();
        // Copied before the entry may be popped, since `response` refers into the queue.
        scripted = response;
        // With times = 2 the first use leaves 1 and the second reaches 0 and removes the entry. A
        // negative count is not touched, so that entry stays in front of later ones until
        // clearScripts.
        if (times > 0 && --times == 0) it->second.pop_front();
      }
    }
    if (scripted) {
      // Each message is copied, because filling in the request's transaction must not change the
      // scripted response.
      for (Json::Value m : scripted->messages) {
        fillFromRequest(m, record);
        coreSend(id, m);
      }
    }
    if (!scripted || scripted->passThrough) {
      if (!parsed) {
        core->handleUnparsable(id);
      } else {
        core->handleMessage(id, *parsed, core->now());
      }
    }
    if (scripted) {
      // Looked up afresh, as the connection may have ended while the messages were sent or the
      // core handled the request.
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
    // An end for a connection no longer in the map is ignored, so the listener and the core hear
    // of it only once.
    if (it == connections.end()) return;
    auto keep = it->second;
    connections.erase(it);
    loginDeadlines.erase(id);
    if (listener) listener->connectionEnded();
    // The posted empty handler owns a reference, so the connection is released no earlier than a
    // later turn of the I/O loop, not beneath its own caller.
    net::post(ioc, [keep] {});
    {
      std::lock_guard lock(mutex);
      open.erase(std::remove(open.begin(), open.end(), id), open.end());
      // What was sent is dropped with the connection, while its received requests stay readable.
      sent.erase(id);
    }
    // A connection that failed its handshake was never announced to the core. During a stop the
    // core is not told either, as it is about to be destroyed.
    if (wasOpen && !stopping) {
      platform::log::logf(Level::Info, "[roomserver] connection %llu ended",
                          static_cast<unsigned long long>(id));
      core->connectionClosed(id);
    }
  }

  // Runs on the I/O thread. `stopping` is set first, so that the ends and timer callbacks that
  // follow leave the core alone.
  void shutdown() {
    stopping = true;
    if (listener) listener->close();
    loginDeadlines.clear();
    if (expiry) expiry->cancel();
    // Iterates over a copy, because a reset can lead to connectionEnded, which erases from
    // `connections`.
    auto all = connections;
    for (auto& [id, c] : all) c->reset();
  }
};

RoomServer::RoomServer() : impl_(std::make_shared<Impl>()) {}

RoomServer::~RoomServer() { stop(); }

// Gives the bound port, or nothing on failure. On a running server the new options are ignored and
// the present port is returned. Scripts and the hook are kept, so they can be set before the
// start.
std::optional<uint16_t> RoomServer::start(const RoomServerOptions& options) {
  Impl& d = *impl_;
  if (d.running) return d.boundPort;
  d.options = options;
  d.stopping = false;
  d.boundPort = 0;
  {
    std::lock_guard lock(d.mutex);
    // Cleared here and not in stop, so the requests of a finished run can still be read.
    d.records = RecordLog<ReceivedRequest>(Impl::kMaxRecords, Impl::kMaxRequestBytes);
  }
  // Either file name turns TLS on; naming only one makes the set-up fail instead of falling back
  // to plain WebSocket.
  if (!options.tlsCertFile.empty() || !options.tlsKeyFile.empty()) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1,
                         ec);
    // Each step runs only if the previous one succeeded, so `ec` keeps the first error.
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
  coreOptions.now = options.now;
  coreOptions.media = options.media;
  coreOptions.mediaNetwork = options.mediaNetwork;
  // Queues the core's tasks on the I/O thread, which keeps the core on the single thread it
  // requires.
  coreOptions.post = [&d](std::function<void()> task) { net::post(d.ioc, std::move(task)); };
  d.core = std::make_unique<RoomCore>(coreOptions,
                                      [&d](uint64_t c, const Json::Value& m) { d.coreSend(c, m); });
  // A context whose run has ended stays stopped until it is restarted; without this a start after
  // a stop would run nothing.
  d.ioc.restart();
  // Binds on the caller's thread before the I/O thread exists, so a failure can be returned
  // directly and there is no thread to join.
  if (!d.listen()) return std::nullopt;
  d.expiry = std::make_unique<net::steady_timer>(d.ioc);
  d.scheduleExpiry();
  d.work.emplace(net::make_work_guard(d.ioc));
  d.running = true;
  d.thread = std::thread([&d] { platform::runReportingProgress(d.ioc); });
  platform::log::logf(Level::Info, "[roomserver] listening on %s", url().c_str());
  // Comes after listening, because the proxy needs the TCP port that was really bound. If it
  // fails, the whole server is stopped again.
  if (options.kcpPort && !startKcp(*options.kcpPort)) {
    stop();
    return std::nullopt;
  }
  return d.boundPort;
}

// Starts a UDP side that forwards to this server's own TCP port, so its clients arrive as ordinary
// connections of the listener.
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

// May be called repeatedly or on a server that never started. It joins the I/O thread, so it must
// not be called from a hook, which runs on that thread.
void RoomServer::stop() {
  Impl& d = *impl_;
  // The proxy goes first, as it feeds connections into the listener that is closed next.
  d.kcp.reset();
  if (!d.running) return;
  net::post(d.ioc, [&d] { d.shutdown(); });
  // The posted shutdown is itself pending work, so the run cannot end before it has been executed.
  d.work.reset();
  d.thread.join();
  d.running = false;
  // After the join no other thread runs handlers, so the I/O thread's state can be cleared from
  // here.
  d.connections.clear();
  d.loginDeadlines.clear();
  d.listener.reset();
  d.expiry.reset();
  d.core.reset();
  std::lock_guard lock(d.mutex);
  d.open.clear();
  d.sent.clear();
}

// 0 before the first start; after a stop it still gives the last port.
uint16_t RoomServer::port() const { return impl_->boundPort; }

uint16_t RoomServer::kcpPort() const { return impl_->kcp ? impl_->kcp->udpPort() : 0; }

std::string RoomServer::url() const {
  std::string host = impl_->options.bindAddress;
  // An IPv6 address needs brackets to set it apart from the port: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" +
         std::to_string(impl_->boundPort) + "/janus";
}

// Queues behind earlier responses for the same kind. A positive `times` is the number of uses, a
// negative one has no limit.
void RoomServer::script(const std::string& kind, ScriptedResponse response, int times) {
  // An entry with 0 would never be counted down and so would act as unlimited.
  if (times == 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[kind].emplace_back(std::move(response), times);
}

void RoomServer::setRequestHook(RequestHook hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

// A hook that is running at this moment finishes, since handleRequest works on its own copy.
void RoomServer::clearScripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
  impl_->hook = nullptr;
}

std::vector<uint64_t> RoomServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

// Like the other queries below, asks the core on its own thread and waits; when the server is
// stopped there is no core and the result is empty or 0.
std::optional<uint64_t> RoomServer::connectionOfUser(const std::string& roomName,
                                                     int64_t userId) const {
  Impl& d = *impl_;
  return d.onIo([&]() -> std::optional<uint64_t> {
    return d.core ? d.core->connectionOfUser(roomName, userId) : std::nullopt;
  });
}

std::optional<std::pair<uint64_t, uint64_t>> RoomServer::handlesOfUser(const std::string& roomName,
                                                                       int64_t userId) const {
  Impl& d = *impl_;
  return d.onIo([&]() -> std::optional<std::pair<uint64_t, uint64_t>> {
    return d.core ? d.core->handlesOfUser(roomName, userId) : std::nullopt;
  });
}

// Goes through coreSend, so the message is recorded like the core's own. It does not wait for the
// sending, and a message that cannot be written as JSON is only logged.
void RoomServer::send(uint64_t connection, const Json::Value& message) {
  Impl& d = *impl_;
  if (!d.running) return;
  net::post(d.ioc, [&d, connection, message] { d.coreSend(connection, message); });
}

// Sends the text as it is, past the JSON writer and the records, so a test can send malformed
// JSON; sentMessages does not show it.
void RoomServer::sendText(uint64_t connection, const std::string& text) {
  Impl& d = *impl_;
  if (!d.running) return;
  net::post(d.ioc, [&d, connection, text] {
    auto it = d.connections.find(connection);
    if (it != d.connections.end()) it->second->send(text);
  });
}

// Closes with a WebSocket code and reason; a connection that has already gone is ignored.
void RoomServer::closeConnection(uint64_t connection, int code, const std::string& reason) {
  Impl& d = *impl_;
  if (!d.running) return;
  net::post(d.ioc, [&d, connection, code, reason] {
    auto it = d.connections.find(connection);
    if (it != d.connections.end()) it->second->close(code, reason);
  });
}

// Ends the connection without a close code or reason, for tests of an abrupt loss.
void RoomServer::resetConnection(uint64_t connection) {
  Impl& d = *impl_;
  if (!d.running) return;
  net::post(d.ioc, [&d, connection] {
    auto it = d.connections.find(connection);
    if (it != d.connections.end()) it->second->reset();
  });
}

// Returns once the listener is closed. Existing connections go on, and the port number is kept for
// resumeListening.
void RoomServer::stopListening() {
  Impl& d = *impl_;
  d.onIo([&d] {
    if (d.listener) d.listener->close();
  });
}

// True at once when the server is already listening; false when it is not running or the port
// cannot be bound again.
bool RoomServer::resumeListening() {
  Impl& d = *impl_;
  if (!d.running) return false;
  return d.onIo([&d] { return d.listener && d.listener->listening() ? true : d.listen(); });
}

// Needs keepRecords, and still answers after the connection has ended, as far as the bounded log
// reaches back.
std::vector<ReceivedRequest> RoomServer::requests(uint64_t connection) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.select(
      [connection](const ReceivedRequest& r) { return r.connection == connection; });
}

std::vector<ReceivedRequest> RoomServer::allRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.all();
}

std::vector<ReceivedRequest> RoomServer::requestsOfKind(const std::string& kind) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.select([&kind](const ReceivedRequest& r) { return r.kind == kind; });
}

// Empty for an unknown or ended connection, and when records are not kept.
std::vector<Json::Value> RoomServer::sentMessages(uint64_t connection) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sent.find(connection);
  if (it == impl_->sent.end()) return {};
  return it->second.all();
}

bool RoomServer::waitFor(const std::function<bool()>& predicate,
                         std::chrono::milliseconds timeout) const {
  return platform::waitForProgress(predicate, timeout);
}

// Counts every kept request of the kind since the start, from all connections, not just those that
// arrive during the wait. Without keepRecords a count above 0 is never reached.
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
