#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/roomserver/collector_report.h"

namespace roomserver {

// The log collector for tests and the demo: an HTTP server on its own port and I/O thread
// that answers "GET /collect?message=..." with 200 and keeps each report whose text and
// envelope are sound (decodeCollectTarget), and answers anything else with 400, 404 or 405
// and keeps nothing of it.
class LogCollector {
 public:
  struct Options {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    size_t maxConnections = 256;
    // Reports beyond this many are answered but not kept.
    size_t maxReports = 100000;
  };
  // Called on the collector's thread for every report kept.
  using ReportHandler = std::function<void(const CollectedReport&)>;

  LogCollector();
  ~LogCollector();
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  // Binds and starts serving; the bound port, or absent when the address cannot be used
  // (logged).
  std::optional<uint16_t> start(const Options& options);
  // Drops every connection and stops the thread. Also done by the destructor.
  void stop();
  uint16_t port() const;
  // "http://<address>:<port>", what clients are given as the collector.
  std::string url() const;

  // Set before start().
  void setReportHandler(ReportHandler handler);
  // What was kept, in order of arrival; callable from any thread.
  std::vector<CollectedReport> reports() const;
  // Requests answered with an error status.
  size_t rejectedRequests() const;
  // Waits until `predicate` holds for the reports kept, checking at each arrival; false when
  // the timeout passes first.
  bool waitFor(const std::function<bool(const std::vector<CollectedReport>&)>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForReports(size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A report handler that hands `print` one line for the first report of each kind, such as
// "collector: roomEvent report received from user 1001": the kind is the key of the report's
// message, "error" for an error report.
LogCollector::ReportHandler firstReportOfEachKind(std::function<void(const std::string&)> print);

}  // namespace roomserver
