/*
 * Runs a WebSocket client wholly on the calling thread: handlers run only while an operation is
 * inside runUntil(), so nothing moves between calls and no locks are needed. start() queues the
 * connection and the upgrade, which the first wait then carries out. After the upgrade, sending,
 * reading and waiting for the end each make sure that a read is outstanding. Messages that arrive
 * during any of them collect in the inbox until they are read or dropped.
 */
#include "tests/tools/roomserver/wire_client.h"

// Boost 1.74's coroutine header uses std::exchange without including <utility>, so it
// comes first.
// clang-format off
#include <utility>
// clang-format on

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "platform/foundation/json.h"

namespace roomserver::test {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

}  // namespace

// Handlers hold a plain pointer to this object, so it must stay at one address; hence the
// unique_ptr. `ioc` comes first because `ws` is built on it and must be destroyed before it.
struct WireClient::Impl {
  enum class Upgrade { Pending, Done, Failed };

  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  Upgrade upgrade = Upgrade::Pending;
  // Beast allows one read at a time; this flag lets each operation call readNext() without
  // checking.
  bool reading = false;
  bool ended = false;
  int closeCode = 0;
  std::deque<Json::Value> inbox;

  // Runs handlers until `done` holds, nothing is left to run, or the time-out passes.
  template <class Done>
  bool runUntil(Done done, Timeout timeout) {
    auto deadline = Clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero time-out.
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      // An io_context that has run out of work stays stopped, and running it would return at once
      // without this.
      ioc.restart();
      // No handler run and the context stopped means no work is left, so waiting longer cannot
      // help. No handler run without a stop means time is up, which the next turn finds.
      if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped()) return done();
    }
    return true;
  }

  void begin(uint16_t port, const std::string& target) {
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws).async_connect(endpoint, [this, port, target](beast::error_code ec) {
      if (ec) {
        upgrade = Upgrade::Failed;
        return;
      }
      // The decorator and the size limit must be set before the handshake starts, since the
      // decorator alters the request it sends.
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "janus-protocol");
      }));
      // Raises Beast's default limit of 16 MiB to 64 MiB; a longer message fails the read and so
      // ends the connection here.
      ws.read_message_max(64 * 1024 * 1024);
      ws.async_handshake("127.0.0.1:" + std::to_string(port), target, [this](beast::error_code e) {
        upgrade = e ? Upgrade::Failed : Upgrade::Done;
      });
    });
  }

  void readNext() {
    if (reading || ended || upgrade != Upgrade::Done) return;
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        ended = true;
        // Stays 0 when the connection broke without a close frame.
        closeCode = ws.reason().code;
        return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      auto parsed = platform::jsonParse(text);
      inbox.push_back(parsed ? *parsed : Json::Value(text));
      readNext();
    });
  }
};

WireClient::WireClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing cancels what is outstanding, and poll() then runs the cancelled handlers while the Impl
// they point to is still there.
WireClient::~WireClient() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->ioc.restart();
  impl_->ioc.poll();
}

std::unique_ptr<WireClient> WireClient::start(uint16_t port, const std::string& target) {
  auto impl = std::make_unique<Impl>();
  impl->begin(port, target);
  return std::unique_ptr<WireClient>(new WireClient(std::move(impl)));
}

std::unique_ptr<WireClient> WireClient::connect(uint16_t port, const std::string& target,
                                                Timeout timeout) {
  auto client = start(port, target);
  if (!client->waitUpgraded(timeout)) return nullptr;
  return client;
}

bool WireClient::waitUpgraded(Timeout timeout) {
  // The result is not needed: a failed upgrade and one still pending both leave upgraded() false.
  waitUpgradeEnded(timeout);
  return upgraded();
}

bool WireClient::waitUpgradeEnded(Timeout timeout) {
  Impl& d = *impl_;
  return d.runUntil([&] { return d.upgrade != Impl::Upgrade::Pending; }, timeout);
}

bool WireClient::upgraded() const { return impl_->upgrade == Impl::Upgrade::Done; }

bool WireClient::send(const std::string& text, Timeout timeout) {
  Impl& d = *impl_;
  if (!upgraded() || d.ended) return false;
  // Reading goes on during the write, so a server that is itself busy sending is not left waiting
  // for this side to take its data.
  d.readNext();
  bool written = false;
  bool failed = false;
  d.ws.text(true);
  // The write uses the caller's `text` and two local flags by reference, so this function may not
  // return before the handler has run.
  d.ws.async_write(net::buffer(text), [&](beast::error_code ec, size_t) {
    written = true;
    failed = static_cast<bool>(ec);
  });
  if (!d.runUntil([&] { return written; }, timeout)) {
    // The write cannot be left running over `text` and the flags: end the connection.
    beast::error_code ignored;
    beast::get_lowest_layer(d.ws).socket().close(ignored);
    d.runUntil([&] { return written; }, kDefaultTimeout);
    return false;
  }
  return !failed;
}

bool WireClient::send(const Json::Value& message, Timeout timeout) {
  return send(platform::jsonCompact(message).value_or(""), timeout);
}

// Messages that came before the end are still handed out after it. Absent means either that time
// ran out or that the connection ended with the inbox empty.
std::optional<Json::Value> WireClient::read(Timeout timeout) {
  Impl& d = *impl_;
  d.readNext();
  d.runUntil([&] { return !d.inbox.empty() || d.ended; }, timeout);
  if (d.inbox.empty()) return std::nullopt;
  Json::Value message = std::move(d.inbox.front());
  d.inbox.pop_front();
  return message;
}

std::optional<Json::Value> WireClient::readReply(const std::string& transaction, Timeout timeout) {
  // One deadline covers all the reads: with 5000 ms given, an unrelated message after 1200 ms
  // leaves 3800 ms for the rest.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now());
    if (left <= Timeout::zero()) return std::nullopt;
    auto message = read(left);
    if (!message) return std::nullopt;
    if (platform::jsonString(*message, "transaction") == transaction) return message;
  }
}

// Absent when the upgrade never succeeded or the connection is still open at the time-out. A
// result of 0 means an end without a close code.
std::optional<int> WireClient::waitClosed(Timeout timeout) {
  Impl& d = *impl_;
  if (!upgraded()) return std::nullopt;
  d.readNext();
  if (!d.runUntil(
          [&] {
            // Emptied at each check, so unread messages from before the call are lost too and a
            // long wait does not pile them up.
            d.inbox.clear();
            return d.ended;
          },
          timeout)) {
    return std::nullopt;
  }
  return d.closeCode;
}

}  // namespace roomserver::test
