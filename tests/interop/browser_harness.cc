/*
 * Serves a directory of test pages over HTTP, starts a browser on one of them and trades JSON
 * messages with its script over a WebSocket. open() starts the page server, then the socket
 * server, then the browser, whose URL carries the socket's port. Incoming text goes through
 * onText(), which queues it as a message or keeps it as the page's error. receive() waits for
 * either, under the same mutex and condition variable.
 */
#include "tests/interop/browser_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/interop/loopback_network.h"

namespace interop {
namespace {

// Set once, before any test starts a thread: whether the loopback-only network could be made.
std::string& networkProblem() {
  // Starts non-empty, so unavailable() refuses a browser until SetUp() below has succeeded.
  static std::string problem = "the loopback-only network was not set up";
  return problem;
}

class LoopbackOnlyNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    networkProblem() = enterLoopbackOnlyNetwork(error) ? "" : error;
  }
};

// Registered during static initialization, so SetUp() runs before the first test; GoogleTest owns
// and deletes the object.
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoopbackOnlyNetworkEnvironment);

std::string contentType(const std::filesystem::path& file) {
  if (file.extension() == ".html") return "text/html; charset=utf-8";
  if (file.extension() == ".js") return "text/javascript; charset=utf-8";
  return "text/plain; charset=utf-8";
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

Json::Value message(const std::string& type) {
  Json::Value m(Json::objectValue);
  m["type"] = type;
  return m;
}

std::string jsonText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

BrowserHarness::BrowserHarness() = default;

// The socket's handler uses the mutex and the inbox, which are declared after socket_ and would be
// destroyed before it, so the socket must go explicitly here.
BrowserHarness::~BrowserHarness() {
  browser_.stop();
  socket_.reset();
}

std::string BrowserHarness::unavailable() {
  if (ChromiumProcess::executable().empty())
    return "no chromium is installed (scripts/install-deps installs it)";
  if (!networkProblem().empty())
    return "the browser runs only in a loopback-only network, and " + networkProblem();
  return "";
}

bool BrowserHarness::open(const std::string& page, std::string& error) {
  if (auto why = unavailable(); !why.empty()) {
    error = why;
    return false;
  }
  // Every file is loaded, not just `page`, so that the page can fetch its scripts from the same
  // server.
  for (const auto& entry : std::filesystem::directory_iterator(RTC_INTEROP_PAGES)) {
    const auto& file = entry.path();
    pages_.add("/" + file.filename().string(), {contentType(file), readFile(file)});
  }
  if (!pages_.start(error)) return false;
  platform::test::WebSocketTestServer::Options options;
  options.protocols = {};
  socket_ = std::make_unique<platform::test::WebSocketTestServer>(options);
  socket_->setMessageHandler([this](platform::test::WebSocketTestServer::Connection&,
                                    const std::string& text) { onText(text); });
  const std::string url = pages_.url("/" + page) + "?ws=" + std::to_string(socket_->port());
  if (!browser_.start(url, error)) return false;
  if (receive("hello", std::chrono::seconds(30))) return true;
  error = "the page did not say hello within 30 s" +
          (pageError().empty() ? "" : " (page error: " + pageError() + ")") +
          "; the browser wrote:\n" + browser_.logTail();
  return false;
}

void BrowserHarness::onText(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  bool parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  std::lock_guard<std::mutex> lock(mutex_);
  // isObject() comes first because JsonCpp rejects a string key on an array or a number. Only
  // objects with a string "type" reach the inbox, which receive() relies on.
  if (!parsed || !value.isObject() || !value["type"].isString()) {
    if (pageError_.empty()) pageError_ = "not a message: " + text;
  } else if (value["type"].asString() == "error") {
    if (pageError_.empty())
      pageError_ = value["message"].isString() ? value["message"].asString() : text;
  } else {
    inbox_.push_back(std::move(value));
  }
  changed_.notify_all();
}

std::optional<Json::Value> BrowserHarness::receive(const std::string& type,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Json::Value> found;
  // The inbox is searched before the error is checked, so a message already queued is still
  // delivered after an error. With "a" and "b" queued, asking for "b" leaves "a". The error is
  // never cleared, so later calls without a match return at once.
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
      if ((*it)["type"].asString() == type) {
        found = std::move(*it);
        inbox_.erase(it);
        return true;
      }
    return !pageError_.empty();
  });
  return found;
}

void BrowserHarness::send(const Json::Value& message) {
  // Before open() has created the socket, the message is dropped, not queued.
  if (socket_) socket_->sendToAll(jsonText(message));
}

std::string BrowserHarness::pageError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pageError_;
}

}  // namespace interop
