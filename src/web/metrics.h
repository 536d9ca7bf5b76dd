// The service's figures in the Prometheus text format, for GET /metrics. Receipts and HTTP
// requests are counted here as they happen; send passes, batches and exchange calls are counted
// by their modules, and rows by state and lottery numbers left are read at each scrape.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "web/request_context.h"

namespace kvitra::web {

struct AppState;

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One posted receipt: its outcome ("SUCCESS", "ERROR", "PAYMENT") and how long it took.
  void CountReceipt(std::string_view status, std::chrono::nanoseconds took);
  // Middleware that counts every routed request by its route pattern and answer status.
  Middleware CountRequests();

  // The text of one scrape: what is counted here and what the state's modules hold.
  std::string Scrape(AppState& state);

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& receipts_;
  prometheus::Histogram& receipt_seconds_;
  prometheus::Family<prometheus::Counter>& requests_;
};

// GET /metrics.
Handler HandleMetrics(AppState& state);

}  // namespace kvitra::web
