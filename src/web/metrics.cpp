/*
 * Collects the service's figures and renders them as Prometheus text. Receipts and requests are
 * counted in families owned by the registry as they happen. Scrape copies those out, then appends
 * families built on the spot from the totals of the transmit, exchange, database and lottery
 * modules. Those appended families live for one scrape and are not registered, so nothing is
 * counted twice.
 */
#include "web/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <string>
#include <utility>
#include <vector>

#include "transmit/receipt_rows.h"
#include "web/app_state.h"

namespace kvitra::web {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Receipt latencies: from a few milliseconds (one durable commit) to the 30 s an exchange
// service may take.
const prometheus::Histogram::BucketBoundaries kReceiptBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// Fills the member that matches the type; the serializer picks the member by the family's type, so
// both must be given the same one. A value of 7 passed as Gauge sits in m.gauge and leaves
// m.counter at 0, which is what a Counter family would print.
ClientMetric Sample(std::vector<ClientMetric::Label> labels, double value, MetricType type) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  return m;
}

}  // namespace

// The references point into families the registry owns, so registry_ must be declared, and thereby
// built, before them. The histogram gets its single unlabelled series here and shows up before the
// first receipt; the labelled counters appear once their labels are first used.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      receipts_(prometheus::BuildCounter()
                    .Name("kvitra_receipts_total")
                    .Help("Posted receipts by outcome")
                    .Register(*registry_)),
      receipt_seconds_(prometheus::BuildHistogram()
                           .Name("kvitra_receipt_duration_seconds")
                           .Help("Time from a posted receipt to its answer")
                           .Register(*registry_)
                           .Add({}, kReceiptBuckets)),
      requests_(prometheus::BuildCounter()
                    .Name("kvitra_http_requests_total")
                    .Help("HTTP requests by route and answer status")
                    .Register(*registry_)) {}

void Metrics::CountReceipt(std::string_view outcome, std::chrono::nanoseconds took) {
  // Add returns the existing counter when the same labels come again, so repeated outcomes add up
  // in one series.
  receipts_.Add({{"outcome", std::string(outcome)}}).Increment();
  // Converted to fractional seconds, the unit of the buckets: 40 ms is observed as 0.04 and first
  // counted under the 0.05 bound.
  receipt_seconds_.Observe(std::chrono::duration<double>(took).count());
}

// The middleware keeps a pointer to this object, which therefore has to outlive the server using
// it.
Middleware Metrics::CountRequests() {
  return [this](RequestContext& ctx, const Next& next) -> HandlerResult {
    // Counting waits for the inner layers, since the status is not known earlier. An exception
    // passing through here skips the count.
    HandlerResult result = next(ctx);
    // A returned error may not have been written as an answer yet, so its own status is taken
    // instead of the response's.
    const int status = result ? ctx.response().status : result.error().status;
    // The pattern, not the path, is the label: requests for different ids on one route share a
    // series, which keeps the number of series bounded.
    const std::string& route = ctx.RoutePattern();
    requests_
        .Add({{"route", route.empty() ? "unmatched" : route}, {"status", std::to_string(status)}})
        .Increment();
    return result;
  };
}

std::string Metrics::Scrape(AppState& state) {
  std::vector<MetricFamily> families = registry_->Collect();
  auto add = [&](std::string name, std::string help, MetricType type,
                 std::vector<ClientMetric> samples) {
    families.push_back({std::move(name), std::move(help), type, std::move(samples)});
  };

  // Taken once, so the three families below come from the same reading. These are running totals,
  // hence counters.
  const transmit::SendCounts sends = state.transmit.Counts();
  add("kvitra_send_passes_total",
      "Send passes by outcome: ok (every request answered), incomplete (a batch or a check "
      "failed), error (the pass stopped)",
      MetricType::Counter,
      {Sample({{"outcome", "ok"}}, static_cast<double>(sends.passes_ok), MetricType::Counter),
       Sample({{"outcome", "incomplete"}}, static_cast<double>(sends.passes_incomplete),
              MetricType::Counter),
       Sample({{"outcome", "error"}}, static_cast<double>(sends.passes_failed),
              MetricType::Counter)});
  add("kvitra_send_batches_total", "Receipt batches sent to the central server by outcome",
      MetricType::Counter,
      {Sample({{"outcome", "accepted"}}, static_cast<double>(sends.batches_accepted),
              MetricType::Counter),
       Sample({{"outcome", "failed"}}, static_cast<double>(sends.batches_failed),
              MetricType::Counter)});
  add("kvitra_confirmation_checks_total", "Confirmation checks by outcome", MetricType::Counter,
      {Sample({{"outcome", "answered"}}, static_cast<double>(sends.checks_answered),
              MetricType::Counter),
       Sample({{"outcome", "failed"}}, static_cast<double>(sends.checks_failed),
              MetricType::Counter)});

  std::vector<ClientMetric> calls;
  // One sample for each pair of service and outcome; with no calls recorded the family has no
  // samples.
  for (const auto& [key, count] : state.exchange_calls.CallCounts()) {
    calls.push_back(Sample({{"service", key.first}, {"outcome", key.second}},
                           static_cast<double>(count), MetricType::Counter));
  }
  add("kvitra_exchange_calls_total", "Exchange service calls by service and outcome",
      MetricType::Counter, std::move(calls));

  // Without a database, or when the row count fails, the family is left out rather than shown as
  // 0, which would read as an empty table. The rest of the scrape is still answered.
  if (auto db = state.database.GetDatabase()) {
    if (auto rows = transmit::CountRowStates(**db)) {
      add("kvitra_receipt_rows", "Stored receipt rows by transmission state", MetricType::Gauge,
          {Sample({{"state", "pending"}}, static_cast<double>(rows->pending), MetricType::Gauge),
           Sample({{"state", "awaiting_confirmation"}},
                  static_cast<double>(rows->awaiting_confirmation), MetricType::Gauge),
           Sample({{"state", "rejected"}}, static_cast<double>(rows->rejected),
                  MetricType::Gauge)});
    }
  }
  add("kvitra_lottery_numbers_left", "Lottery numbers left in the pool", MetricType::Gauge,
      {Sample({}, static_cast<double>(state.lottery.CountLotteries()), MetricType::Gauge)});

  return prometheus::TextSerializer().Serialize(families);
}

Handler HandleMetrics(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    return ctx.Blob(200, kMetricsContentType, state.metrics.Scrape(state));
  };
}

}  // namespace kvitra::web
