#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/interop/chromium_process.h"
#include "tests/interop/page_server.h"
#include "tests/support/web_socket_test_server.h"

namespace interop {

// Runs one page of tests/interop/pages in headless Chromium and talks to it: the page is served
// over HTTP on 127.0.0.1, and its script (through pages/harness.js) sends its results as JSON
// objects with a "type" over a WebSocket to this harness, which can send it objects back. The
// test process runs in a network of its own with loopback only (see loopback_network.h).
class BrowserHarness {
 public:
  BrowserHarness();
  ~BrowserHarness();
  BrowserHarness(const BrowserHarness&) = delete;
  BrowserHarness& operator=(const BrowserHarness&) = delete;

  // Why no browser can be used here; empty when one can.
  static std::string unavailable();

  // Loads `page` (a file name in pages/) and waits for its "hello"; false with `error` set when
  // the browser did not come up.
  bool open(const std::string& page, std::string& error);
  // The next message of `type` from the page; none when the time ran out or the page reported
  // an error (see pageError()). Messages of other types stay queued.
  std::optional<Json::Value> receive(const std::string& type, std::chrono::milliseconds timeout);
  void send(const Json::Value& message);
  // The first error the page reported ("type": "error"), empty while there is none.
  std::string pageError() const;
  // What the browser logged, for failure messages.
  std::string browserLog() const { return browser_.logTail(); }

 private:
  void onText(const std::string& text);

  PageServer pages_;
  std::unique_ptr<platform::test::WebSocketTestServer> socket_;
  ChromiumProcess browser_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Json::Value> inbox_;
  std::string pageError_;
};

// Json helpers for the tests' messages.
Json::Value message(const std::string& type);
std::string jsonText(const Json::Value& value);

}  // namespace interop
