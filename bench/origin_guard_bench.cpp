// What deciding who may call costs per request: a till's post (loopback Host, no Origin), which
// must not touch the settings, and a browser-based till's post from a listed origin, which
// looks the settings file up (a stat while it is unchanged). Each iteration also builds the
// request's context, as the server does; ContextOnly is that alone. The floor is reading the
// typical consumer receipt's body, one small step of the same post.
#include <benchmark/benchmark.h>

#include <string>

#include "core/clock.h"
#include "read_receipt_floor.h"
#include "support/temp_dir.h"
#include "web/origin_guard.h"

namespace {

using namespace kvitra;
using bench::ReadReceiptFloor;

web::Request TillPost() {
  web::Request post;
  post.method = "POST";
  post.target = post.path = "/rest/receipt";
  post.headers = {
      {"Host", "127.0.0.1:8080"}, {"Content-Type", "application/json"}, {"Content-Length", "1500"}};
  post.local_port = 8080;
  return post;
}

void Run(benchmark::State& state, const web::Request& request, bool guarded) {
  testing::TempDir dir;
  const std::string ini =
      dir.Write("kvitra.ini", "[http]\nport = 8080\nallowedOrigins = https://pos.example\n");
  const web::Middleware guard =
      web::OriginGuard(SettingsSource::ForFile(ini), {.listen_host = "127.0.0.1"});
  const web::Next answer = [](web::RequestContext&) -> web::HandlerResult { return {}; };
  SystemClock clock;
  for (auto _ : state) {
    web::RequestContext ctx(request, clock);
    auto result = guarded ? guard(ctx, answer) : answer(ctx);
    benchmark::DoNotOptimize(result);
    if (!result) {
      state.SkipWithError("request refused");
      break;
    }
  }
}

void ContextOnly(benchmark::State& state) { Run(state, TillPost(), false); }

void TillPostGuarded(benchmark::State& state) { Run(state, TillPost(), true); }

void ListedOriginGuarded(benchmark::State& state) {
  web::Request post = TillPost();
  post.headers.emplace_back("Origin", "https://pos.example");
  post.headers.emplace_back("Sec-Fetch-Site", "cross-site");
  Run(state, post, true);
}

BENCHMARK(ReadReceiptFloor);
BENCHMARK(ContextOnly);
BENCHMARK(TillPostGuarded);
BENCHMARK(ListedOriginGuarded);

}  // namespace

BENCHMARK_MAIN();
