// Binding bodies with many distinct field names (form fields, sibling XML elements, JSON
// members) at N and 8N fields: the time per field must stay flat, so the 8N run should take about
// eight times as long as the N run. Compare the two rows of each kind.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "core/clock.h"
#include "web/binding.h"

namespace {

using namespace kvitra;
using namespace kvitra::web;

std::string FormBody(int fields) {
  std::string body;
  for (int i = 0; i < fields; ++i) body += fmt::format("key{}=value&", i);
  return body + "operatorId=7";
}

std::string XmlBody(int fields) {
  std::string body = "<operator>";
  for (int i = 0; i < fields; ++i) body += fmt::format("<key{}>value</key{}>", i, i);
  return body + "<operatorId>7</operatorId></operator>";
}

std::string JsonBody(int fields) {
  std::string body = "{";
  for (int i = 0; i < fields; ++i) body += fmt::format(R"("key{}":"value",)", i);
  return body + R"("operatorId":7})";
}

void BindFields(benchmark::State& state, const char* content_type, std::string (*make_body)(int)) {
  static const SystemClock clock;
  const int fields = int(state.range(0));
  Request request;
  request.method = "POST";
  request.body = make_body(fields);
  request.headers = {{"Content-Type", content_type},
                     {"Content-Length", std::to_string(request.body.size())}};
  const RequestContext ctx(std::move(request), clock);
  for (auto _ : state) {
    int64_t operator_id = 0;
    const Status bound = Bind(ctx, [&](const JsonNode& root) -> JsonResult<void> {
      auto id = root.Find("operatorId")->AsInt64("operatorId");
      if (!id) return std::unexpected(id.error());
      operator_id = *id;
      return {};
    });
    if (!bound || operator_id != 7) {
      state.SkipWithError("the body did not bind");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * fields);
  state.SetBytesProcessed(state.iterations() * int64_t(ctx.Body().size()));
}

constexpr int kFields = 20'000;

BENCHMARK_CAPTURE(BindFields, form, "application/x-www-form-urlencoded", FormBody)
    ->Arg(kFields)
    ->Arg(8 * kFields)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BindFields, xml, "application/xml", XmlBody)
    ->Arg(kFields)
    ->Arg(8 * kFields)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BindFields, json, "application/json", JsonBody)
    ->Arg(kFields)
    ->Arg(8 * kFields)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
