/*
 * Runs an HTTP server on one background thread that decodes reports from request targets and keeps
 * them in memory for other threads to read or wait on. The listener hands an accepted socket to a
 * session, which reads a request, asks the store for a status, writes an answer without a body and
 * reads again. The store is what the I/O thread and the callers share, under one mutex. A start()
 * builds a new Impl, so reports and counts begin empty, while stop() leaves the last ones
 * readable.
 */
#include "tools/roomserver/collector.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/log/log.h"
#include "tools/roomserver/connection_listener.h"

namespace roomserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using platform::log::Level;

namespace {

// A report's request line carries it whole; the largest reports are a few kilobytes.
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr std::chrono::seconds kIdleTimeout{10};

}  // namespace

namespace {

// The reports kept and the answers to requests; shared by the connections.
class ReportStore {
 public:
  ReportStore(size_t maxReports, LogCollector::ReportHandler handler)
      : maxReports_(maxReports), handler_(std::move(handler)) {}

  // Answers one request target; on the collector's thread.
  http::status handle(http::verb method, std::string_view target) {
    // The path is tested before the method, so a POST to another path gets 404 and a POST to
    // /collect gets 405.
    if (!isCollectPath(target)) return reject(http::status::not_found);
    if (method != http::verb::get) return reject(http::status::method_not_allowed);
    std::string error;
    auto report = decodeCollectTarget(target, &error);
    if (!report) {
      platform::log::logf(Level::Info, "[collector] report refused: %s", error.c_str());
      return reject(http::status::bad_request);
    }
    // Runs before the report is moved into the list and outside the mutex, so the handler may call
    // reports(). A thread woken by this arrival finds the handler already finished with it.
    if (handler_) handler_(*report);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // At the limit the report is dropped but the client still gets 200, and the drop does not
      // count as a rejection.
      if (reports_.size() < maxReports_) reports_.push_back(std::move(*report));
    }
    arrived_.notify_all();
    return http::status::ok;
  }

  std::vector<CollectedReport> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  size_t rejected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rejected_;
  }
  bool waitFor(const std::function<bool(const std::vector<CollectedReport>&)>& predicate,
               std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested once before any waiting, so reports kept earlier count too. It runs
    // with the mutex held and must not call reports() or rejectedRequests() on the same collector.
    return arrived_.wait_for(lock, timeout, [&] { return predicate(reports_); });
  }

 private:
  http::status reject(http::status status) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++rejected_;
    return status;
  }

  const size_t maxReports_;
  const LogCollector::ReportHandler handler_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<CollectedReport> reports_;
  size_t rejected_ = 0;
};

}  // namespace

// Members are destroyed in reverse order, so the listener and store references go before ioc.
// Handlers still pending in ioc, and the sessions they own, are destroyed with it, which is why
// sessions hold both only weakly.
struct LogCollector::Impl {
  net::io_context ioc;
  std::shared_ptr<ConnectionListener> listener;
  std::thread thread;
  std::string address;
  uint16_t port = 0;
  ReportHandler handler;
  // An empty store with room for nothing lets reports() and waitFor() work before the first
  // start().
  std::shared_ptr<ReportStore> store = std::make_shared<ReportStore>(0, nullptr);
};

namespace {

// One HTTP connection: requests answered in turn until the client closes, stays silent for
// the idle time-out or sends something that is not HTTP.
class CollectorSession : public std::enable_shared_from_this<CollectorSession> {
 public:
  CollectorSession(tcp::socket socket, std::weak_ptr<ReportStore> store,
                   std::weak_ptr<ConnectionListener> listener)
      : stream_(std::move(socket)), store_(std::move(store)), listener_(std::move(listener)) {}
  // Pending handlers own the session through shared_from_this(), so this runs once the last of
  // them is gone, whichever way the connection ended.
  ~CollectorSession() {
    if (auto listener = listener_.lock()) listener->connectionEnded();
  }

  void readNext() {
    // A parser serves one message only, so each request needs a new one. buffer_ is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // A request that carries a body fails the read, and the connection is closed without an
    // answer.
    parser_->body_limit(0);
    // Set once per request, so the ten seconds cover both waiting for the request and writing its
    // answer.
    stream_.expires_after(kIdleTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) return close();
    auto store = store_.lock();
    if (!store) return close();
    const auto& request = parser_->get();
    response_ = {};
    response_.version(request.version());
    const auto target = request.target();
    response_.result(
        store->handle(request.method(), std::string_view(target.data(), target.size())));
    response_.keep_alive(request.keep_alive());
    // Sets Content-Length to 0; without it a client on a kept-alive connection could not tell
    // where the answer ends.
    response_.prepare_payload();
    // The write refers to response_ until it completes, so the response is a member and the next
    // read starts only afterwards.
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code written, size_t) {
                        if (written || !self->response_.keep_alive()) return self->close();
                        self->readNext();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::empty_body> response_;
  std::weak_ptr<ReportStore> store_;
  std::weak_ptr<ConnectionListener> listener_;
};

}  // namespace

LogCollector::LogCollector() : impl_(std::make_shared<Impl>()) {}

LogCollector::~LogCollector() { stop(); }

void LogCollector::setReportHandler(ReportHandler handler) { impl_->handler = std::move(handler); }

std::optional<uint16_t> LogCollector::start(const Options& options) {
  stop();
  // Copied out of the old Impl because the next line replaces it. The store gets its own copy, so
  // a handler set while serving takes effect only at the next start().
  ReportHandler handler = impl_->handler;
  impl_ = std::make_shared<Impl>();
  impl_->handler = handler;
  impl_->store = std::make_shared<ReportStore>(options.maxReports, std::move(handler));
  boost::system::error_code ec;
  const auto address = net::ip::make_address(options.bindAddress, ec);
  if (ec) {
    platform::log::logf(Level::Error, "[collector] not an address: %s",
                        options.bindAddress.c_str());
    return std::nullopt;
  }
  // The listener belongs to Impl and holds this callback; a strong pointer here would form a cycle
  // and keep both alive.
  std::weak_ptr<Impl> weak = impl_;
  ConnectionListener::Options listenerOptions;
  listenerOptions.maxConnections = options.maxConnections;
  impl_->listener =
      ConnectionListener::create(impl_->ioc, listenerOptions, [weak](tcp::socket socket) {
        auto impl = weak.lock();
        if (!impl) return;
        std::make_shared<CollectorSession>(std::move(socket), impl->store, impl->listener)
            ->readNext();
      });
  std::string error;
  if (!impl_->listener->listen(tcp::endpoint(address, options.port), &error)) {
    platform::log::logf(Level::Error, "[collector] cannot listen on %s:%u: %s",
                        options.bindAddress.c_str(), static_cast<unsigned>(options.port),
                        error.c_str());
    impl_->listener.reset();
    return std::nullopt;
  }
  impl_->address = options.bindAddress;
  impl_->port = impl_->listener->port();
  // Started last, once the listener, address and port are set. The thread shares ownership of
  // Impl, so ioc outlives run().
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
  return impl_->port;
}

void LogCollector::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  // Posted so that the listener is closed on the thread that runs it. The join below waits for
  // that thread, so stop() must not be called from a report handler.
  net::post(impl_->ioc, [impl = impl_] {
    if (impl->listener) impl->listener->close();
    impl->ioc.stop();
  });
  impl_->thread.join();
}

uint16_t LogCollector::port() const { return impl_->port; }

std::string LogCollector::url() const {
  return "http://" + impl_->address + ":" + std::to_string(impl_->port);
}

std::vector<CollectedReport> LogCollector::reports() const { return impl_->store->reports(); }

size_t LogCollector::rejectedRequests() const { return impl_->store->rejected(); }

bool LogCollector::waitFor(
    const std::function<bool(const std::vector<CollectedReport>&)>& predicate,
    std::chrono::milliseconds timeout) const {
  return impl_->store->waitFor(predicate, timeout);
}

// A count above maxReports can never be reached: with a limit of 100, waiting for 101 always runs
// into the timeout.
bool LogCollector::waitForReports(size_t count, std::chrono::milliseconds timeout) const {
  return waitFor([count](const auto& reports) { return reports.size() >= count; }, timeout);
}

LogCollector::ReportHandler firstReportOfEachKind(std::function<void(const std::string&)> print) {
  // Copies of the returned handler share this set, so a kind stays seen across a restart of the
  // collector. It has no lock and relies on calls coming from one thread at a time.
  auto seen = std::make_shared<std::set<std::string>>();
  return [seen, print = std::move(print)](const CollectedReport& report) {
    const Json::Value& message = report.report["message"];
    // Member names come sorted, so a message with keys "b" and "a" is of kind "a"; an empty object
    // falls back to the tag.
    const auto keys = message.isObject() ? message.getMemberNames() : std::vector<std::string>();
    const std::string kind = message.isString() ? "error"
                             : keys.empty()     ? report.tag
                                                : keys.front();
    if (!seen->insert(kind).second) return;
    print("collector: " + kind + " report received from user " +
          std::to_string(report.report["userId"].asInt64()));
  };
}

}  // namespace roomserver
