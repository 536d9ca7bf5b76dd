// What counting a posted receipt for GET /metrics costs: the request counter (route and status
// labels), the receipt counter and the latency histogram. The floor is reading the typical
// consumer receipt's body, one small step of the same post; the whole post takes about 2 ms at
// one client (receipt_load_bench). Unrouted, the request is counted under "unmatched", which
// costs the same as a route's name.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/clock.h"
#include "read_receipt_floor.h"
#include "web/metrics.h"

namespace {

using namespace kvitra;
using bench::ReadReceiptFloor;

void CountOnePost(benchmark::State& state) {
  web::Metrics metrics;
  const web::Middleware count = metrics.CountRequests();
  const web::Next answer = [](web::RequestContext&) -> web::HandlerResult { return {}; };
  SystemClock clock;
  web::Request post;
  post.method = "POST";
  post.path = "/rest/receipt";
  web::RequestContext ctx(std::move(post), clock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(count(ctx, answer));
    metrics.CountReceipt("SUCCESS", std::chrono::microseconds(2100));
  }
}

BENCHMARK(ReadReceiptFloor);
BENCHMARK(CountOnePost);

}  // namespace

BENCHMARK_MAIN();
